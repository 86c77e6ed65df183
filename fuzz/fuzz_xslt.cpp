// File: fuzz_xslt.cpp
// The XSLT processor with fuzzed bytes, built twice from this one source: KVFUZZ_XSLT_SOURCE
// takes the bytes as the source document with a fixed style sheet (the shipped report),
// KVFUZZ_XSLT_STYLESHEET takes them as the style sheet with a fixed source (a catalogue). What
// must hold for any input: an output file exists exactly when the call answers true, nothing
// else appears in the scratch folder (no xsl:document or exsl:document writes), neither the
// output nor the log holds the secret file's text, and the locale is untouched.
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXSLTProcessor.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "KvFuzzSupport.h"

#if !defined(KVFUZZ_XSLT_SOURCE) && !defined(KVFUZZ_XSLT_STYLESHEET)
#error "define KVFUZZ_XSLT_SOURCE or KVFUZZ_XSLT_STYLESHEET"
#endif

namespace {

#ifdef KVFUZZ_XSLT_STYLESHEET
const char kSource[] = R"(<?xml version="1.0" encoding="UTF-8" ?>
<exchange xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="schemas/kvuxml-500.xsd" units="mm" filename="parts.xml" filepath="/home/user">
  <catalogue name="Fasteners" revision="3">
    <part id="1" name="Schraube M6 &#8211; verzinkt" count="12" mass="0.25" active="1" code="SCR-6">
      <note>zinc plated</note>
      <face>1</face>
      <face>2</face>
    </part>
    <part id="18446744073709551615" name="Fl&#252;gelmutter" count="-3" mass="-0" active="0"><face>7</face></part>
  </catalogue>
</exchange>
)";
#endif

const char* const kAllowed[] = {"secret.txt", "source.xml", "sheet.xsl", "out.txt", nullptr};

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(KvUUtf8::ToUtf8(path.c_str()), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef KVFUZZ_XSLT_SOURCE
std::wstring Stylesheet() {
  static const std::wstring path = [] {
    KvUWideStringBuffer found;
    if (!KvUResource::FindDataFile(L"xslt", L"report.xsl", &found, 60))
      kvfuzz::Fail("the shipped style sheet xslt/report.xsl is not found");
    return found.Str();
  }();
  return path;
}
#endif

void Run(const std::uint8_t* data, std::size_t size) {
#ifdef KVFUZZ_XSLT_SOURCE
  const std::wstring source = kvfuzz::WriteScratchFile("source.xml", data, size);
  const std::wstring sheet = Stylesheet();
#else
  static const std::wstring source = kvfuzz::WriteScratchFile(
      "source.xml", reinterpret_cast<const std::uint8_t*>(kSource), sizeof kSource - 1);
  const std::wstring sheet = kvfuzz::WriteScratchFile("sheet.xsl", data, size);
#endif
  const std::wstring output = kvfuzz::ScratchPath("out.txt");
  kvfuzz::RemoveScratchFile("out.txt");
  const bool done =
      KvUXSLTProcessor::TransformToFile(source.c_str(), sheet.c_str(), output.c_str());
  const bool written = kvfuzz::ScratchFileExists("out.txt");
  KVFUZZ_CHECK(done == written, "answered %d with output file %d", done, written);
  if (written) kvfuzz::CheckNoSecret(ReadAll(output), "the output");
  const std::string unexpected = kvfuzz::UnexpectedScratchFiles(kAllowed);
  KVFUZZ_CHECK(unexpected.empty(), "the transform wrote %s", unexpected.c_str());
  kvfuzz::CheckLocale("TransformToFile");
}

}  // namespace

// The processor guards only the transformation; any _com_error escaping it is a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::RunInput(data, size, Run, "TransformToFile");
}
