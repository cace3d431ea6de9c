# Caption apply into JPEG originals against exiftool: bench/iptc_write (see bench/README.md).
add_executable(bench_iptc_write ${CMAKE_SOURCE_DIR}/bench/iptc_write/iptc_write_bench.cpp)
target_link_libraries(bench_iptc_write PRIVATE ardeno_core ardeno_libgen)
set_target_properties(bench_iptc_write PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench OUTPUT_NAME iptc_write)
