# Thumbnail throughput benchmark (bench/thumbnails/run drives it).
add_executable(ardeno_bench_thumbnails ${CMAKE_SOURCE_DIR}/bench/thumbnails/thumbnails_bench.cpp)
target_link_libraries(ardeno_bench_thumbnails PRIVATE ardeno_core)
