# Image codecs of the media area: TurboJPEG, libpng and libwebp.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
target_link_libraries(ardeno_core PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBPNG PkgConfig::LIBWEBP)
