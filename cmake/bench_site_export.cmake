# Site export throughput benchmark (bench/site_export/run drives it).
add_executable(ardeno_bench_site_export ${CMAKE_SOURCE_DIR}/bench/site_export/site_export_bench.cpp)
target_link_libraries(ardeno_bench_site_export PRIVATE ardeno_core)
