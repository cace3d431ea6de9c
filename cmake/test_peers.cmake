# cpp-httplib plays outside HTTP peers (the online service, the TLS update feed) on 127.0.0.1 in the
# unit tests. Its TLS half is switched on for the whole test program, so every file that includes it
# sees the same classes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
add_library(ardeno_test_peers INTERFACE)
target_compile_definitions(ardeno_test_peers INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(ardeno_test_peers INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
