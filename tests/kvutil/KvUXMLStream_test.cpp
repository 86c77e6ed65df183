// File: KvUXMLStream_test.cpp
// The schema table and the escaping of text for XML files.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>

#include <string>

#include "KvTestSupport.h"

using KvUQDFileVersion::FileVersion;

namespace {

const FileVersion kVersions[] = {
    KvUQDFileVersion::Version50,  KvUQDFileVersion::Version75,  KvUQDFileVersion::Version76,
    KvUQDFileVersion::Version200, KvUQDFileVersion::Version413, KvUQDFileVersion::Version414,
    KvUQDFileVersion::Version500,
};

std::string Sanitised(const std::wstring& text) {
  KvUStringBuffer out("previous");
  KvUXMLStream::Sanitise(text.data(), text.size(), &out);
  return out.Str();
}

}  // namespace

TEST(KvUXMLStream, EveryVersionMapsToItsLocationAndBack) {
  for (FileVersion version : kVersions) {
    SCOPED_TRACE(static_cast<int>(version));
    KvUWideStringBuffer schema;
    ASSERT_TRUE(KvUXMLStream::GetVersionSchema(version, &schema));
    EXPECT_EQ(schema.Str(), L"kvuxml-" + std::to_wstring(static_cast<int>(version)) + L".xsd");
    KvUWideStringBuffer location;
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
    EXPECT_EQ(location.Str(), L"schemas/" + schema.Str());
    EXPECT_EQ(KvUXMLStream::GetSchemaVersion(location.GetString()), version);
    // The text after the last "/" is the schema's file name, which is shipped.
    const std::wstring file = location.Str().substr(location.Str().rfind(L'/') + 1);
    EXPECT_EQ(file, schema.Str());
    KvUWideStringBuffer path;
    EXPECT_TRUE(KvUResource::FindDataFile(L"schemas", file.c_str(), &path, 60))
        << kvtest::Utf8(file) << " is not in data/schemas";
  }
  EXPECT_EQ(KvUXMLStream::GetEarliestVersion(), KvUQDFileVersion::Version50);
  EXPECT_EQ(KvUXMLStream::GetLatestVersion(), KvUQDFileVersion::Version500);
}

TEST(KvUXMLStream, UnknownVersionsAndLocations) {
  for (int version : {-1, 0, 49, 51, 77, 415, 501, 2147483647}) {
    SCOPED_TRACE(version);
    KvUWideStringBuffer schema(L"unchanged");
    EXPECT_FALSE(KvUXMLStream::GetVersionSchema(static_cast<FileVersion>(version), &schema));
    EXPECT_EQ(schema.Str(), L"unchanged");
  }
  const wchar_t* locations[] = {
      nullptr,
      L"",
      L"kvuxml-414.xsd",           // the name without the folder
      L"schemas/kvuxml-414.xsd ",  // trailing space
      L"Schemas/kvuxml-414.xsd",   // case matters
      L"/schemas/kvuxml-414.xsd",  // a leading slash
      L"schemas/kvuxml-415.xsd",   // no such version
      L"http://example.invalid/schemas/kvuxml-414.xsd",
  };
  for (const wchar_t* location : locations) {
    SCOPED_TRACE(kvtest::Utf8(location ? location : L"(null)"));
    EXPECT_EQ(KvUXMLStream::GetSchemaVersion(location), KvUQDFileVersion::NoVersion);
  }
}

TEST(KvUXMLStream, SanitiseEscapesAndReplaces) {
  struct Case {
    const char* name;
    std::wstring text;
    std::string out;
  } cases[] = {
      {"plain", L"plain text 123", "plain text 123"},
      {"markup", L"a & b < c > d \"e\" 'f'", "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'"},
      {"white space", L"\t\n\r ", "&#9;&#10;&#13; "},
      {"entity text stays text", L"&amp;", "&amp;amp;"},
      {"non-ASCII", L"\u00e4\u20ac\U0001F600", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"C0 controls",
       std::wstring(L"a\x01\x08\x0B\x0C\x1F"
                    L"b"),
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"DEL is allowed", L"\x7F", "\x7F"},
      {"noncharacters FFFE FFFF", L"\uFFFE|\uFFFF", "\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"U+FFFD itself", L"\uFFFD", "\xEF\xBF\xBD"},
      {"last BMP and last plane", L"\uFFFC\U0010FFFF", "\xEF\xBF\xBC\xF4\x8F\xBF\xBF"},
      {"surrogate", std::wstring(1, static_cast<wchar_t>(0xD83D)), "\xEF\xBF\xBD"},
      {"above U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"},
      {"embedded zero", std::wstring(L"a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"empty", L"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitised(c.text), c.out);
  }
}

TEST(KvUXMLStream, SanitiseNarrowReadsUtf8) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"a<b", "a&lt;b"},
      {"caf\xC3\xA9 & \"x\"", "caf\xC3\xA9 &amp; &quot;x&quot;"},
      {"bad \xC3 lead", "bad \xEF\xBF\xBD lead"},
      {"overlong \xC0\xBC", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},  // never a hidden "<"
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"control \x01\t", "control \xEF\xBF\xBD&#9;"},
      {"noncharacter \xEF\xBF\xBE", "noncharacter \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KvUStringBuffer out;
    KvUXMLStream::Sanitise(c.text, &out);
    EXPECT_EQ(out.Str(), c.out);
  }
}

TEST(KvUXMLStream, SanitiseNullAndOwnText) {
  KvUStringBuffer out("previous");
  KvUXMLStream::Sanitise(static_cast<const wchar_t*>(nullptr), &out);
  EXPECT_EQ(out.Str(), "");
  out.SetString("previous");
  KvUXMLStream::Sanitise(static_cast<const char*>(nullptr), &out);
  EXPECT_EQ(out.Str(), "");
  out.SetString("a<b");
  KvUXMLStream::Sanitise(out.GetString(), &out);
  EXPECT_EQ(out.Str(), "a&lt;b");
  KvUXMLStream::Sanitise(L"x\"y", &out);
  EXPECT_EQ(out.Str(), "x&quot;y");
}
