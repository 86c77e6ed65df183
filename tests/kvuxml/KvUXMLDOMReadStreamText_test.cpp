// File: tests/kvuxml/KvUXMLDOMReadStreamText_test.cpp
// The read stream reads each value from the document's own text, where the values of an
// element's attributes and of the texts that follow lie side by side: every reader stops at the
// end of its own value, and a warm stream reads the same values again alike.
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMReadStream.h>

#include <cstdint>
#include <string>

#include "KvTestSupport.h"

namespace {

class KvUXMLDOMReadStreamTextTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    KvUOption::SetBoolean("general.xml.validate", false);
  }
  void TearDown() override {
    CoUninitialize();
    TempDirTest::TearDown();
  }

  // Opens a document of `body` inside the element "model" and enters it.
  void OpenIn(KvUXMLDOMReadStream& stream, const std::string& body) {
    KvUWideStringBuffer schema, location;
    ASSERT_TRUE(KvUXMLStream::GetVersionSchema(KvUQDFileVersion::Version500, &schema));
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
    kvtest::WriteFile(Path("doc.xml"),
                      "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:noNamespaceSchemaLocation=\"" +
                          kvtest::Utf8(location.Str()) + "\">" + body + "</model>");
    ASSERT_TRUE(stream.Open(WPath("doc.xml").c_str(), true));
    ASSERT_TRUE(stream.BeginDocument(L"model", true));
  }
};

TEST_F(KvUXMLDOMReadStreamTextTest, EachValueEndsWhereItsTextEnds) {
  KvUXMLDOMReadStream stream;
  // Digits follow each value directly in the document's text: the next attribute's value, the
  // next element's text, and the document's last text, which ends the tree's text.
  OpenIn(stream,
         "<e i=\"-12\" j=\"34\" n=\"18446744073709551615\" m=\"9\" b=\"0\" c=\"7\" d=\"2.5\" "
         "f=\"1e3\" g=\"05\" s=\"AB\" t=\"CD\" w=\"\xC3\xA9\" x=\"1\"/>"
         "<t>-7</t><u>8.25</u><v>6</v>");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first read" : "read again");
    ASSERT_TRUE(stream.BeginElement(L"e", false));
    std::int32_t i = 0;
    std::uint64_t n = 0;
    bool b = true;
    double d = 0, f = 0;
    KvUStringBuffer s;
    KvUString s2;
    KvUWideString w;
    KvUWideStringBuffer wb;
    EXPECT_TRUE(stream.AttributeReq(L"i", &i));
    EXPECT_EQ(i, -12);
    EXPECT_TRUE(stream.AttributeReq(L"n", &n));
    EXPECT_EQ(n, UINT64_MAX);
    EXPECT_TRUE(stream.AttributeReq(L"b", &b));
    EXPECT_FALSE(b) << "\"0\" followed by \"7\" stays 0";
    EXPECT_TRUE(stream.AttributeReq(L"d", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(stream.AttributeReq(L"f", &f));
    EXPECT_EQ(f, 1000.0);
    EXPECT_TRUE(stream.AttributeReq(L"s", &s));
    EXPECT_EQ(s.Str(), "AB");
    EXPECT_TRUE(stream.AttributeReq(L"t", &s2));
    EXPECT_STREQ(s2.GetString(), "CD");
    EXPECT_TRUE(stream.AttributeReq(L"w", &w));
    EXPECT_STREQ(w.GetString(), L"\u00e9");
    EXPECT_TRUE(stream.AttributeReq(L"x", &wb));
    EXPECT_EQ(wb.Str(), L"1");
    EXPECT_TRUE(stream.EndElement(L"e"));

    std::int32_t t = 0, v = 0;
    double u = 0;
    ASSERT_TRUE(stream.BeginElement(L"t", false));
    EXPECT_TRUE(stream.CharacterDataReq(&t));
    EXPECT_EQ(t, -7);
    EXPECT_TRUE(stream.EndElement(L"t"));
    ASSERT_TRUE(stream.BeginElement(L"u", false));
    EXPECT_TRUE(stream.CharacterDataReq(&u));
    EXPECT_EQ(u, 8.25);
    EXPECT_TRUE(stream.EndElement(L"u"));
    ASSERT_TRUE(stream.BeginElement(L"v", false));
    EXPECT_TRUE(stream.CharacterDataReq(&v));
    EXPECT_EQ(v, 6);
    EXPECT_TRUE(stream.EndElement(L"v"));
  }
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

// A conversion that fails names the value's own text, not what follows it.
TEST_F(KvUXMLDOMReadStreamTextTest, ConversionMessageNamesOnlyTheValue) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, "<e a=\"x\" b=\"9\"/>");
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  std::int32_t a = 0;
  EXPECT_FALSE(stream.AttributeReq(L"a", &a));
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  EXPECT_NE(message.Str().find(L"text: \"x\" cannot"), std::wstring::npos)
      << kvtest::Utf8(message.Str());
}

}  // namespace
