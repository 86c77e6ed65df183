# The README quotes examples/quickstart/main.cpp whole: the block after the marker line
# "<!-- quickstart: examples/quickstart/main.cpp -->" must be the file, byte for byte.
# Usage: cmake -DSOURCE_DIR=<project> -P tests/readme/check_readme.cmake
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/examples/quickstart/main.cpp program)
set(marker "<!-- quickstart: examples/quickstart/main.cpp -->\n```cpp\n")
string(FIND "${readme}" "${marker}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md lacks the quickstart block")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR start "${start} + ${marker_length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```\n" end)
string(SUBSTRING "${rest}" 0 ${end} quoted)
if(NOT quoted STREQUAL program)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme-quickstart.cpp "${quoted}")
  message(FATAL_ERROR "README.md's quickstart differs from examples/quickstart/main.cpp "
    "(its copy: ${CMAKE_CURRENT_BINARY_DIR}/readme-quickstart.cpp)")
endif()
