# The publish benchmark (bench/publish/run drives it beside lftp).
add_executable(ardeno_bench_publish ${CMAKE_SOURCE_DIR}/bench/publish/publish_bench.cpp)
target_link_libraries(ardeno_bench_publish PRIVATE ardeno_core)
