// File: Concurrency_test.cpp
// Several threads at once, each with its own COM initialisation: validating different files
// against the shipped schemas (whose compiled form the parser shares between them), writing
// files with write streams that keep the locale, and transforming files. Every result must be
// the one a single thread gets. The thread sanitizer build runs these (scripts/tsan.sh).
#include <kvcom/KvCom.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvuxml/KvUXSLTProcessor.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 8;

const char kSheet[] = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:for-each select="//part"><xsl:value-of select="concat(@id, ' ', @name, ' ', @mass, ' ', count(face))"/><xsl:text>&#10;</xsl:text></xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
)xsl";

// The shipped schemas of the versions the threads write, in turn.
const KvUQDFileVersion::FileVersion kVersions[] = {
    KvUQDFileVersion::Version50, KvUQDFileVersion::Version200, KvUQDFileVersion::Version500};

// A catalogue of `parts` parts written by one write stream that leaves the locale alone; the
// exchange attributes the schemas of later versions require come with it.
bool WriteCatalogue(const std::wstring& path, KvUQDFileVersion::FileVersion version, int seed,
                    int parts) {
  KvUXMLDOMWriteStream out(nullptr, true);
  if (!out.Open(path.c_str(), version, nullptr)) return false;
  bool ok = out.BeginDocument(L"exchange", true);
  KvUWideString units(L"mm"), file(L"parts.xml"), folder(L"/data");
  if (version >= KvUQDFileVersion::Version76) ok = ok && out.AttributeReq(L"units", &units);
  if (version >= KvUQDFileVersion::Version414)
    ok = ok && out.AttributeReq(L"filename", &file) && out.AttributeReq(L"filepath", &folder);
  KvUWideString name(L"Catalogue");
  std::int32_t revision = seed;
  ok = ok && out.BeginElement(L"catalogue", false) && out.AttributeReq(L"name", &name) &&
       out.AttributeReq(L"revision", &revision);
  for (int i = 0; ok && i < parts; ++i) {
    std::uint64_t id = static_cast<std::uint64_t>(seed) * 1000 + i;
    KvUWideString part_name(i % 2 ? L"Flügelmutter" : L"Schraube M6 – verzinkt");
    std::int32_t count = i - seed;
    double mass = 0.1 * i + seed;
    bool active = i % 3 == 0;
    ok = out.BeginElement(L"part", false) && out.AttributeReq(L"id", &id) &&
         out.AttributeReq(L"name", &part_name) && out.AttributeReq(L"count", &count) &&
         out.AttributeReq(L"mass", &mass) && out.AttributeReq(L"active", &active);
    for (std::int32_t face = 0; ok && face < 3; ++face)
      ok = out.BeginElement(L"face", false) && out.CharacterDataReq(&face) &&
           out.EndElement(L"face");
    ok = ok && out.EndElement(L"part");
  }
  ok = ok && out.EndElement(L"catalogue") && out.EndDocument(L"exchange");
  out.Close();
  return ok && !out.HasWriteFailed();
}

// A file whose part misses its required mass: not valid, at a known place.
std::string InvalidCatalogue() {
  return R"xsl(<?xml version="1.0" encoding="UTF-8" ?>
<exchange xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="schemas/kvuxml-500.xsd" units="mm" filename="a.xml" filepath="/data">
  <catalogue name="c" revision="1">
    <part id="1" name="p" count="1" active="1"/>
  </catalogue>
</exchange>
)xsl";
}

struct Verdict {
  int result = -1;
  long code = 0;
  int line = 0;
  int column = 0;
  std::wstring message;
  KvUQDFileVersion::FileVersion version = KvUQDFileVersion::NoVersion;

  bool operator==(const Verdict& o) const {
    return result == o.result && code == o.code && line == o.line && column == o.column &&
           message == o.message && version == o.version;
  }
};

Verdict Validate(const std::wstring& path) {
  KvUXMLSchemaValidatorQD validator;
  Verdict verdict;
  verdict.result = validator.ValidateURL(path.c_str());
  verdict.code = validator.GetErrorCode();
  verdict.line = validator.GetErrorLine();
  verdict.column = validator.GetErrorColumn();
  verdict.message = validator.GetErrorMessage();
  verdict.version = validator.GetFileVersion();
  return verdict;
}

class ConcurrencyTest : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }
};

TEST_F(ConcurrencyTest, ThreadsValidateWriteAndTransformAtOnce) {
  kvtest::WriteFile(Path("sheet.xsl"), kSheet);
  kvtest::WriteFile(Path("invalid.xml"), InvalidCatalogue());
  const std::wstring sheet = WPath("sheet.xsl");

  // What one thread gets, first: the verdict on the invalid file and each version's output.
  const Verdict invalid = Validate(WPath("invalid.xml"));
  ASSERT_EQ(invalid.result, KvUXMLSchemaValidator::ResultNotValid);
  ASSERT_EQ(invalid.line, 4);
  std::vector<std::string> expected_output;
  for (auto version : kVersions) {
    const std::wstring file = WPath("reference-" + std::to_string(version) + ".xml");
    ASSERT_TRUE(WriteCatalogue(file, version, 7, 40));
    ASSERT_EQ(Validate(file).result, KvUXMLSchemaValidator::ResultValid);
    const std::wstring output = WPath("reference-" + std::to_string(version) + ".txt");
    ASSERT_TRUE(KvUXSLTProcessor::TransformToFile(file.c_str(), sheet.c_str(), output.c_str()));
    expected_output.push_back(kvtest::ReadFile(kvtest::Utf8(output)));
    ASSERT_NE(expected_output.back().find("7039 Flügelmutter"), std::string::npos);
  }
  const std::string locale = kvtest::CurrentLocale();

  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string& failure = failures[t];
      if (CoInitialize(nullptr) != S_OK) {
        failure = "CoInitialize";
        return;
      }
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds && failure.empty(); ++round) {
        const std::size_t pick = static_cast<std::size_t>(t + round) % std::size(kVersions);
        const auto version = kVersions[pick];
        const std::string stem = "t" + std::to_string(t) + "-r" + std::to_string(round);
        const std::wstring file = WPath(stem + ".xml");
        const std::wstring output = WPath(stem + ".txt");
        if (!WriteCatalogue(file, version, 7, 40))
          failure = stem + ": writing";
        else if (Validate(file).result != KvUXMLSchemaValidator::ResultValid)
          failure = stem + ": not valid";
        else if (Validate(file).version != version)
          failure = stem + ": file version";
        else if (!(Validate(WPath("invalid.xml")) == invalid))
          failure = stem + ": another verdict";
        else if (!KvUXSLTProcessor::TransformToFile(file.c_str(), sheet.c_str(), output.c_str()))
          failure = stem + ": transform";
        else if (kvtest::ReadFile(kvtest::Utf8(output)) != expected_output[pick])
          failure = stem + ": another transform output";
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(kvtest::CurrentLocale(), locale);
}

// Each thread needs its own COM: a thread that has none cannot validate, whatever the others do.
TEST_F(ConcurrencyTest, ThreadWithoutComCannotValidate) {
  kvtest::WriteFile(Path("invalid.xml"), InvalidCatalogue());
  int result = -1;
  std::thread([&] {
    KvUXMLSchemaValidator validator;
    result = validator.ValidateURL(WPath("invalid.xml").c_str());
  }).join();
  EXPECT_EQ(result, KvUXMLSchemaValidator::ResultSchemaNotFound);
}

}  // namespace
