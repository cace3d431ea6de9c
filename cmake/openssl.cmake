# SHA-256 of files through OpenSSL's EVP interface.
find_package(OpenSSL REQUIRED)
target_link_libraries(ardeno_core PUBLIC OpenSSL::Crypto)
