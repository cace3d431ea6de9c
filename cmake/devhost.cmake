# ardeno-dev: the loopback host (src/devhost) over the core library.
file(GLOB ARDENO_DEVHOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/devhost/*.cpp)
add_executable(ardeno-dev ${ARDENO_DEVHOST_SOURCES})
target_link_libraries(ardeno-dev PRIVATE ardeno_core)

# The tests start the real host from the same build folder, so building them builds it too. The test
# target is defined after this file is read, hence the deferred call.
function(ardeno_devhost_for_tests)
  if(TARGET ardeno_tests)
    add_dependencies(ardeno_tests ardeno-dev)
  endif()
endfunction()
cmake_language(DEFER CALL ardeno_devhost_for_tests)
