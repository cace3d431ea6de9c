# ardeno_add_bench(name): the C++ files of bench/<name>/ as the program build/<kind>/bench/<name>, over
# the core and the synthetic library generator, with includes from the repository's root
# (bench/libgen/libgen.hpp, bench/reference_shell.hpp, bench/publish_target.hpp). bench/README.md says how to run each.
function(ardeno_add_bench name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${name}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "ardeno_add_bench(${name}): bench/${name}/ holds no .cpp file")
  endif()
  add_executable(bench_${name} ${sources})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_${name} PRIVATE ardeno_core ardeno_libgen)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench OUTPUT_NAME ${name})
endfunction()
