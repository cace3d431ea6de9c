# HTTP(S) and FTP through libcurl; every handle limits its protocols itself.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(ardeno_core PUBLIC PkgConfig::CURL)
