# Image codecs of the media area: libjpeg-turbo (its libjpeg interface decodes, TurboJPEG encodes),
# libpng and libwebp.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# Animated WebP files: their first frame on the full canvas.
pkg_check_modules(LIBWEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
target_link_libraries(ardeno_core PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBJPEG PkgConfig::LIBPNG PkgConfig::LIBWEBP
                                         PkgConfig::LIBWEBPDEMUX)
