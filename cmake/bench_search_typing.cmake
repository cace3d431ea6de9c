# The text search at a million photos while the user types: bench/search_typing (see bench/README.md).
add_executable(bench_search_typing ${CMAKE_SOURCE_DIR}/bench/search_typing.cpp)
target_link_libraries(bench_search_typing PRIVATE ardeno_core)
target_include_directories(bench_search_typing PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(bench_search_typing PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench OUTPUT_NAME search_typing)
