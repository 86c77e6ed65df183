// File: bench/harness/kvuxml_harness_libxml2.cpp
// The harness's peer for the validation jobs: libxml2 used directly, in a program that links
// libxml2 alone, so that it starts as fast as the library's own validation program does. The
// job is timed from process start to exit.
//
//   kvuxml_harness_libxml2 validate SCHEMA FILE...   the schema compiled once, each file
//                                                    validated by libxml2's SAX validation
//
// Exit status 0 only when the schema compiled and every file is valid.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libxml2SchemaValidation.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "validate") != 0) {
    std::fprintf(stderr, "usage: kvuxml_harness_libxml2 validate SCHEMA FILE...\n");
    return 2;
  }
  const std::vector<std::string> files(argv + 3, argv + argc);
  if (!kvbench::ValidateWithLibxml2(argv[2], files)) {
    std::fprintf(stderr, "libxml2: the schema did not compile or a file is not valid\n");
    return 1;
  }
  return 0;
}
