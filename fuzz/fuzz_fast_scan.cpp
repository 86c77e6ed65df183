// File: fuzz_fast_scan.cpp
// Bytes loaded as a DOM document three ways: with the load's own scanner off (libxml2 alone),
// and with it on, from memory and from a mapped file. The trees, node by node, or the verdicts
// (code, message, line, column) must be the same; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../platform/xmlparser/src/dom/FastScanSwitch.h"
#include "KvFuzzSupport.h"

namespace {

void Run(const std::uint8_t* data, std::size_t size) {
  kvfuzz::WriteScratchFile("scan.xml", data, size);
  const std::string path = kvfuzz::ScratchDir() + "/scan.xml";
  KVXML::detail::SetFastScan(false);
  const std::string reference = KVXML::detail::DescribeLoad(path, true);
  KVXML::detail::SetFastScan(true);
  const std::string whole = KVXML::detail::DescribeLoad(path, false);
  const std::string mapped = KVXML::detail::DescribeLoad(path, true);
  KVFUZZ_CHECK(whole == reference, "scanned from memory:\n%s\nlibxml2:\n%s", whole.c_str(),
               reference.c_str());
  KVFUZZ_CHECK(mapped == reference, "scanned from the file:\n%s\nlibxml2:\n%s", mapped.c_str(),
               reference.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::RunInput(data, size, Run, "the scanned load");
}
