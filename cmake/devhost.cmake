# ardeno-dev: the loopback host (src/devhost) over the core library, serving the page files.
file(GLOB ARDENO_DEVHOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/devhost/*.cpp)
add_executable(ardeno-dev ${ARDENO_DEVHOST_SOURCES})
target_link_libraries(ardeno-dev PRIVATE ardeno_core ardeno_pagefiles)
