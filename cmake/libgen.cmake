# The synthetic library generator (bench/libgen): a library the tests link, and the benchmarks with the
# make_library program (bench/make_library).
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
add_library(ardeno_libgen STATIC ${CMAKE_SOURCE_DIR}/bench/libgen/libgen.cpp)
target_include_directories(ardeno_libgen PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ardeno_libgen PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBPNG Threads::Threads)
