# Benchmark of the photo list at a million photos: bench/list_photos (see bench/README.md).
add_executable(bench_list_photos ${CMAKE_SOURCE_DIR}/bench/list_photos.cpp)
target_link_libraries(bench_list_photos PRIVATE ardeno_core)
target_include_directories(bench_list_photos PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(bench_list_photos PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench OUTPUT_NAME list_photos)
