// File: bench/harness/kvuxml_harness_core.cpp
// The harness's validation and XSLT jobs through the library, in a program that links the
// library alone: these jobs are timed from process start to exit, as the command-line tools
// they are compared with.
//
//   kvuxml_harness_core validate FILE...     KvUXMLSchemaValidatorQD, file after file
//   kvuxml_harness_core transform XML XSL OUT   KvUXSLTProcessor::TransformToFile
//
// Prints "seconds=S bytes=B" (the work alone and the input bytes); exit status 0 only when
// every file is valid or the transformation succeeded.
#include <kvcom/KvCom.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t FileBytes(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Written without stdio's buffer: the first output through stdout allocates it, and an
// allocation of that size right after a large transformation makes the C library merge every
// small block the freed trees left (about a second after an 84 MB source), a cost that neither
// the tool nor xsltproc pays, as they exit without allocating.
void PrintResult(Clock::time_point start, std::uint64_t bytes) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "seconds=%.6f bytes=%" PRIu64 "\n",
                              std::chrono::duration<double>(Clock::now() - start).count(), bytes);
  if (n > 0 && ::write(1, line, static_cast<std::size_t>(n)) < 0) std::perror("write");
}

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitialize(nullptr))) return 1;
  const auto start = Clock::now();
  if (argc >= 3 && std::strcmp(argv[1], "validate") == 0) {
    std::uint64_t bytes = 0;
    for (int i = 2; i < argc; ++i) {
      KvUXMLSchemaValidatorQD validator;
      const auto result = validator.ValidateURL(KvUUtf8::ToWide(argv[i]).c_str());
      if (result != KvUXMLSchemaValidator::ResultValid) {
        std::fprintf(stderr, "%s: validation result %d\n", argv[i], static_cast<int>(result));
        return 1;
      }
      bytes += FileBytes(argv[i]);
    }
    PrintResult(start, bytes);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "transform") == 0) {
    // The large sources need more than the default memory limit; the limits stay in force.
    KvUXSLTProcessor::SetMaxMemoryBytes(6ull << 30);
    if (!KvUXSLTProcessor::TransformToFile(KvUUtf8::ToWide(argv[2]).c_str(),
                                           KvUUtf8::ToWide(argv[3]).c_str(),
                                           KvUUtf8::ToWide(argv[4]).c_str())) {
      std::fprintf(stderr, "TransformToFile failed\n");
      return 1;
    }
    PrintResult(start, FileBytes(argv[2]));
    return 0;
  }
  std::fprintf(stderr, "usage: kvuxml_harness_core validate FILE... | transform XML XSL OUT\n");
  return 2;
}
