# The six site themes, embedded into the core: each src/site/themes/<id>.html with the shared head script, style
# sheet and tail (lightbox, icons, script) put in at its three markers, as byte arrays in
# one generated source. The table order is the themes' fixed order.
set(ARDENO_THEME_DIR ${CMAKE_SOURCE_DIR}/src/site/themes)
set(ARDENO_THEME_IDS mono editorial noir gallery-white frontline album)
set(ARDENO_THEME_INPUTS ${ARDENO_THEME_DIR}/shared.css ${ARDENO_THEME_DIR}/shared-tail.html ${ARDENO_THEME_DIR}/shared-head.js)
foreach(id IN LISTS ARDENO_THEME_IDS)
  list(APPEND ARDENO_THEME_INPUTS ${ARDENO_THEME_DIR}/${id}.html)
endforeach()
set(ARDENO_THEME_TABLE ${CMAKE_BINARY_DIR}/generated/site_themes.cpp)
add_custom_command(
  OUTPUT ${ARDENO_THEME_TABLE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ARDENO_THEME_TABLE} -DDIR=${ARDENO_THEME_DIR} "-DIDS=${ARDENO_THEME_IDS}"
          -P ${CMAKE_SOURCE_DIR}/cmake/tools/embed_themes.cmake
  DEPENDS ${ARDENO_THEME_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/tools/embed_themes.cmake
  COMMENT "Embedding the site themes"
  VERBATIM)
target_sources(ardeno_core PRIVATE ${ARDENO_THEME_TABLE})
