# Test peers that the browser tests start themselves.
add_executable(ardeno-e2e-media ${CMAKE_SOURCE_DIR}/tools/e2e_media_server.cpp)
target_link_libraries(ardeno-e2e-media PRIVATE ardeno_core)
