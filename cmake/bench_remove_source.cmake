# Removing a large source: how long the cascade over photos and memberships takes.
add_executable(bench_remove_source ${CMAKE_SOURCE_DIR}/bench/bench_remove_source.cpp)
target_link_libraries(bench_remove_source PRIVATE ardeno_core)
