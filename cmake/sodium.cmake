# Secrets at rest (crypto_secretbox) for the stored FTP password and the service token.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(ardeno_core PUBLIC PkgConfig::SODIUM)
