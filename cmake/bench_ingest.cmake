# Ingest of camera JPEGs with a template against cp -p: bench/ingest (see bench/README.md).
add_executable(bench_ingest ${CMAKE_SOURCE_DIR}/bench/ingest/ingest_bench.cpp)
target_link_libraries(bench_ingest PRIVATE ardeno_core ardeno_libgen)
set_target_properties(bench_ingest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench OUTPUT_NAME ingest)
