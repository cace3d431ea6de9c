# The page files: index.html, each ES module of web/src under its path there (main.js is the entry and
# imports the rest; a module in a layer's folder is asked for as /base/html.js, as its importers name it),
# web/css/*.css joined into styles.css (in file-name order, so a numeric prefix fixes each file's place)
# and the pdf.js build from npm, Brotli-compressed into a generated table that the library
# `ardeno_pagefiles` serves.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(ARDENO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(ARDENO_WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(ARDENO_PDFJS_DIR ${CMAKE_SOURCE_DIR}/node_modules/pdfjs-dist/build)

file(GLOB_RECURSE ARDENO_WEB_JS CONFIGURE_DEPENDS ${ARDENO_WEB_DIR}/src/*.js)
file(GLOB ARDENO_WEB_CSS CONFIGURE_DEPENDS ${ARDENO_WEB_DIR}/css/*.css)
list(SORT ARDENO_WEB_JS)
list(SORT ARDENO_WEB_CSS)

if(NOT EXISTS ${ARDENO_PDFJS_DIR}/pdf.min.mjs OR NOT EXISTS ${ARDENO_PDFJS_DIR}/pdf.worker.min.mjs)
  message(FATAL_ERROR "pdf.js is missing from node_modules: run scripts/deps (it installs the npm packages)")
endif()

add_custom_command(
  OUTPUT ${ARDENO_WEB_OUT}/styles.css
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ARDENO_WEB_OUT}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ARDENO_WEB_OUT}/styles.css "-DINPUTS=${ARDENO_WEB_CSS}"
          -P ${CMAKE_SOURCE_DIR}/cmake/tools/join_files.cmake
  DEPENDS ${ARDENO_WEB_CSS} ${CMAKE_SOURCE_DIR}/cmake/tools/join_files.cmake
  COMMENT "Joining the page style sheet"
  VERBATIM)

# The generator always runs optimised code of its own; it is a build tool, not part of the program.
add_executable(ardeno_pagegen ${CMAKE_SOURCE_DIR}/src/pagefiles/embed_main.cpp)
target_link_libraries(ardeno_pagegen PRIVATE PkgConfig::BROTLIENC)

set(ARDENO_PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_table.cpp)
set(ARDENO_PAGE_FILES
  /index.html=${ARDENO_WEB_DIR}/index.html
  /styles.css=${ARDENO_WEB_OUT}/styles.css
  /vendor/pdfjs/pdf.min.mjs=${ARDENO_PDFJS_DIR}/pdf.min.mjs
  /vendor/pdfjs/pdf.worker.min.mjs=${ARDENO_PDFJS_DIR}/pdf.worker.min.mjs)

foreach(module IN LISTS ARDENO_WEB_JS)
  file(RELATIVE_PATH module_path ${ARDENO_WEB_DIR}/src ${module})
  list(APPEND ARDENO_PAGE_FILES /${module_path}=${module})
endforeach()

add_custom_command(
  OUTPUT ${ARDENO_PAGE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ardeno_pagegen ${ARDENO_PAGE_TABLE} ${ARDENO_PAGE_FILES}
  DEPENDS ardeno_pagegen
          ${ARDENO_WEB_DIR}/index.html ${ARDENO_WEB_JS} ${ARDENO_WEB_OUT}/styles.css
          ${ARDENO_PDFJS_DIR}/pdf.min.mjs ${ARDENO_PDFJS_DIR}/pdf.worker.min.mjs
  COMMENT "Compressing the page files"
  VERBATIM)

add_library(ardeno_pagefiles STATIC ${CMAKE_SOURCE_DIR}/src/pagefiles/lookup.cpp ${ARDENO_PAGE_TABLE})
target_include_directories(ardeno_pagefiles PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ardeno_pagefiles PUBLIC PkgConfig::BROTLIDEC)
