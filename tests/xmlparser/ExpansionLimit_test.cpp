// File: tests/xmlparser/ExpansionLimit_test.cpp
// The hostile files that must end at a limit of the parser, through the parser's DOM document
// and its SAX reader: each ends with the limit's own code (never with running out of memory),
// in a forked child under a time and an address-space limit.
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvxml/KVXML.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KvHostile.h"
#include "KvTestSupport.h"

namespace {

using namespace kvtest::hostile;

std::vector<Case> LimitCases() {
  std::vector<Case> cases;
  for (Case& c : Cases())
    if (c.expect.error == KVXML::KVXML_E_LIMIT) cases.push_back(std::move(c));
  return cases;
}

class ExpansionLimit : public kvtest::TempDirTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KVXML::RegisterClasses();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    Scene scene;
    scene.dir = Dir();
    WriteMarkerFiles(scene);
    kvtest::WriteFile(Path("input.xml"), GetParam().document(scene));
  }
  void TearDown() override {
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }

  // Runs `body` in a bounded child; fails the test unless the child ends normally.
  Report Bounded(const std::function<void(Report&)>& body) {
    const ChildResult result = RunBounded(LimitsFor(GetParam()), body);
    EXPECT_TRUE(result.Ok()) << result.Describe();
    return result.report;
  }
};

std::string Hex(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

TEST_P(ExpansionLimit, DomLoad_EndsWithTheLimitCode) {
  Report report = Bounded([&](Report& out) {
    KVXML::IXMLDOMDocumentPtr doc;
    if (doc.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)) != S_OK) {
      out["child-error"] = "no DOM document";
      return;
    }
    VARIANT_BOOL success = VARIANT_TRUE;
    out["hr"] = Hex(doc->load(_variant_t(kvtest::Wide(Path("input.xml")).c_str()), &success));
    out["success"] = success == VARIANT_TRUE ? "1" : "0";
    KVXML::IXMLDOMParseErrorPtr error = doc->GetparseError();
    out["code"] = Hex(error->GeterrorCode());
    out["reason"] = kvtest::Utf8(static_cast<const wchar_t*>(error->Getreason()));
  });
  EXPECT_EQ(report["hr"], Hex(S_FALSE));
  EXPECT_EQ(report["success"], "0");
  EXPECT_EQ(report["code"], Hex(KVXML::KVXML_E_LIMIT)) << report["reason"];
}

TEST_P(ExpansionLimit, SaxParse_EndsWithTheLimitCode) {
  Report report = Bounded([&](Report& out) {
    KVXML::ISAXXMLReaderPtr reader;
    if (reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)) != S_OK) {
      out["child-error"] = "no SAX reader";
      return;
    }
    out["hr"] = Hex(reader->parseURL(kvtest::Wide(Path("input.xml")).c_str()));
  });
  EXPECT_EQ(report["hr"], Hex(KVXML::KVXML_E_LIMIT));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpansionLimit, ::testing::ValuesIn(LimitCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
