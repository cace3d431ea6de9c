# The window's pure half (access control, menu model, outbound queue, restart) as a library without
# GTK, so the unit tests link it; the window code itself is built only into the program (cmake/shell.cmake).
file(GLOB ARDENO_SHELL_LOGIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(ardeno_shell_logic STATIC ${ARDENO_SHELL_LOGIC_SOURCES})
target_link_libraries(ardeno_shell_logic PUBLIC ardeno_core)
