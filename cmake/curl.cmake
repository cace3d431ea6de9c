# libcurl: the FTP client of the site publish (and any other network client of the core). Every handle
# limits its protocols itself.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(ardeno_core PUBLIC PkgConfig::CURL)
