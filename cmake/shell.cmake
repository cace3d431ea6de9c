# The desktop program `ardeno`: a GTK 3 window with a WebKitGTK web view and a native menu bar, over the
# window's GTK-free half (cmake/shell_logic.cmake) and the page files; then its smoke test, which drives
# the program whole under a virtual X server.
pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
if(WEBKITGTK_FOUND)
  # The page interface script is compiled in as a string.
  set(ARDENO_PAGE_INTERFACE_JS ${CMAKE_SOURCE_DIR}/src/shell/gtk/page_interface.js)
  file(READ ${ARDENO_PAGE_INTERFACE_JS} ARDENO_PAGE_INTERFACE_SOURCE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARDENO_PAGE_INTERFACE_JS})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/shell/page_interface_js.cpp
       CONTENT "// Generated from src/shell/gtk/page_interface.js.\nextern const char kPageInterfaceScript[];\nconst char kPageInterfaceScript[] = R\"ARDENO_JS(${ARDENO_PAGE_INTERFACE_SOURCE})ARDENO_JS\";\n"
       @ONLY)

  file(GLOB ARDENO_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
  add_executable(ardeno ${ARDENO_SHELL_GTK_SOURCES} ${CMAKE_BINARY_DIR}/generated/shell/page_interface_js.cpp)
  target_link_libraries(ardeno PRIVATE ardeno_shell_logic ardeno_pagefiles PkgConfig::WEBKITGTK)
  if(ARDENO_SANITIZE)
    # The JavaScript engine is built without RTTI and shares inline library code with us (shared_ptr's
    # release), which the vptr check then misreads as a bad object. Our objects come first in the link,
    # so their uninstrumented copies are the ones used.
    target_compile_options(ardeno PRIVATE -fno-sanitize=vptr)
  endif()
else()
  message(STATUS "webkit2gtk-4.1 not found: the desktop program ardeno is not built")
endif()

if(ARDENO_TESTS AND TARGET ardeno)
  add_test(NAME shell_smoke
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/shell/smoke.py $<TARGET_FILE:ardeno>
                   ${CMAKE_BINARY_DIR}/artefacts/shell)
  set_tests_properties(shell_smoke PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
elseif(ARDENO_TESTS)
  # Without WebKitGTK there is no window to test: a visible skip here, a failure in CI, where every
  # test must run.
  add_test(NAME shell_smoke
           COMMAND /bin/sh -c "echo 'shell_smoke: webkit2gtk-4.1 was not found when this build was configured, so the window was not built' >&2; [ \"$CI\" = true ] && exit 1; exit 77")
  set_tests_properties(shell_smoke PROPERTIES SKIP_RETURN_CODE 77)
endif()
