# cmake -DOUT=<file> -DINPUTS=<a;b;c> -P join_files.cmake
# Joins the inputs in the given order into OUT, each ending with a newline.
set(joined "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  string(APPEND joined "${text}")
  if(NOT joined MATCHES "\n$")
    string(APPEND joined "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${joined}")
file(RENAME "${OUT}.tmp" "${OUT}")
