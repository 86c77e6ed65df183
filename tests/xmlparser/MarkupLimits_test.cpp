// File: tests/xmlparser/MarkupLimits_test.cpp
// The limits on markup that libxml2 checks in quadratic time: where a refused element is
// reported, the limit that can be raised, and style sheets included by a transform.
#include <gtest/gtest.h>
#include <kvutil/KvUStrings.h>

#include <string>

#include "KvXmlTestUtil.h"

namespace {

using KVXML::IXMLDOMDocumentPtr;

std::string Crowded(const std::string& element, int count, const char* quote = "\"") {
  std::string out = "<" + element;
  for (int i = 0; i < count; ++i)
    out += " a" + std::to_string(i) + "=" + quote + std::to_string(i) + quote;
  return out;
}

class MarkupLimits : public kvxmltest::ParserTest {
 protected:
  Error LoadFails(const std::string& xml) {
    kvtest::WriteFile(Path("doc.xml"), xml);
    IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_TRUE;
    EXPECT_EQ(LoadFile(doc, Path("doc.xml"), &success), S_FALSE);
    EXPECT_EQ(success, VARIANT_FALSE);
    return ErrorOf(doc);
  }
};

// The error names the limit and points at the element's '<', wherever the 4 KB pieces the
// parser reads in cut the document; the element at the limit loads.
TEST_F(MarkupLimits, Load_RefusesTheElementPastTheLimitWhereItStarts) {
  for (const std::size_t lead : {0u, 1u, 4093u, 4095u, 4096u, 70000u}) {
    SCOPED_TRACE(lead);
    const std::string head = "<r>\n" + std::string(lead, ' ') + "\n  ";
    const Error e = LoadFails(head + Crowded("e", 10001) + "/></r>");
    EXPECT_EQ(e.code, KVXML::KVXML_E_LIMIT);
    EXPECT_EQ(e.reason,
              L"an element carries more than 10000 attributes (namespace declarations included), "
              L"the limit of the parser");
    EXPECT_EQ(e.line, 3);
    EXPECT_EQ(e.column, 3);
    Load(head + Crowded("e", 10000) + "/></r>");
  }
}

// However the values are written, 10,001 of them on one element are refused, and markup that
// only holds such text is not.
TEST_F(MarkupLimits, Load_CountsEveryFormOfValueAndNothingElse) {
  auto attributes = [](const std::string& one) {
    std::string out;
    for (int i = 0; i < 10001; ++i) out += " a" + std::to_string(i) + "=" + one;
    return out;
  };
  const struct {
    const char* name;
    std::string xml;
    bool refused;
  } rows[] = {
      {"values holding '>'", "<r" + attributes("\">\"") + "/>", true},
      {"single quotes holding '\"'", "<r" + attributes("'\"'") + "/>", true},
      {"a line per attribute", "<r" + attributes("\"\"\n") + "></r>", true},
      {"in a comment", "<r><!--" + attributes("\"\"") + "--></r>", false},
      {"in a CDATA section", "<r><![CDATA[<x" + attributes("\"\"") + ">]]></r>", false},
      {"in a processing instruction", "<r><?pi" + attributes("\"\"") + "?></r>", false},
      {"in text", "<r>" + attributes("\"\"") + "</r>", false},
      {"in an unused entity", "<!DOCTYPE r [<!ENTITY e '<x" + attributes("\"\"") + "/>'>]><r/>",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refused)
      EXPECT_EQ(LoadFails(row.xml).code, KVXML::KVXML_E_LIMIT);
    else
      Load(row.xml);
  }
}

// References to declared entities are counted per document; the predefined ones and character
// references are not.
TEST_F(MarkupLimits, Load_CountsReferencesToDeclaredEntities) {
  std::string refs;
  for (std::size_t i = 0; i < KVXML::kMaxEntityReferences; ++i) refs += "&e;";
  const std::string head = "<!DOCTYPE r [<!ENTITY e 'x'>]><r>";
  std::string predefined;
  for (int i = 0; i < 100000; ++i) predefined += "&amp;&#65;&lt;";
  Load(head + refs + predefined + "</r>");
  const Error e = LoadFails(head + refs + "<a>&e;</a></r>");
  EXPECT_EQ(e.code, KVXML::KVXML_E_LIMIT);
  EXPECT_EQ(e.reason, L"more than " + std::to_wstring(KVXML::kMaxEntityReferences) +
                          L" entity references in one document, the limit of the parser");
}

TEST_F(MarkupLimits, SetElementAttributeLimit_RaisesAndRestoresTheLimit) {
  const std::string xml = "<r>" + Crowded("e", 12000) + "/></r>";
  EXPECT_EQ(KVXML::SetElementAttributeLimit(12000), KVXML::kMaxElementAttributes);
  Load(xml);
  EXPECT_EQ(KVXML::SetElementAttributeLimit(0), 12000u);
  EXPECT_EQ(LoadFails(xml).code, KVXML::KVXML_E_LIMIT);
}

// A style sheet included by another is read through the scan too.
TEST_F(MarkupLimits, Transform_IncludedStylesheetPastTheLimitIsRefused) {
  const std::string open =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";
  kvtest::WriteFile(Path("crowded.xsl"), open + "<xsl:template match=\"/\">" +
                                             Crowded("out", 10001) +
                                             "/></xsl:template></xsl:stylesheet>");
  kvtest::WriteFile(Path("main.xsl"),
                    open + "<xsl:include href=\"crowded.xsl\"/></xsl:stylesheet>");
  IXMLDOMDocumentPtr source = Load("<r/>");
  IXMLDOMDocumentPtr sheet;
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(LoadFile(sheet, Path("main.xsl"), &success), S_OK);
  std::string description;
  HRESULT hr = S_OK;
  try {
    source->TransformNode(sheet);
  } catch (const _com_error& e) {
    hr = e.Error();
    description = KvUUtf8::ToUtf8(e.Description());
  }
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(description.find("crowded.xsl is refused: an element carries more than 10000"),
            std::string::npos)
      << description;
}

}  // namespace
