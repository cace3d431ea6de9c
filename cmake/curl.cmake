# libcurl: the FTP client of the site publish and the HTTP(S) client of the online service. Every handle
# limits its protocols itself.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(ardeno_core PUBLIC PkgConfig::CURL)
