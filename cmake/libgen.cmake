# The synthetic library generator: a library the tests link, and the make-library tool for benchmarks.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
add_library(ardeno_libgen STATIC ${CMAKE_SOURCE_DIR}/bench/libgen/libgen.cpp)
target_include_directories(ardeno_libgen PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ardeno_libgen PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBPNG Threads::Threads)
add_executable(make-library ${CMAKE_SOURCE_DIR}/bench/make_library.cpp)
target_link_libraries(make-library PRIVATE ardeno_libgen)
