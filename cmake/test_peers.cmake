# cpp-httplib plays outside HTTP peers (the online service) on 127.0.0.1 in the unit tests.
if(ARDENO_TESTS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(ardeno_test_peers INTERFACE)
  target_link_libraries(ardeno_test_peers INTERFACE PkgConfig::HTTPLIB)
endif()
