// File: KvUXMLStream_test.cpp
// The schema table and the escaping of text for XML files.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>

#include <algorithm>
#include <string>

#include "KvTestSupport.h"

using KvUQDFileVersion::FileVersion;

namespace {

// Checks how file versions map to schema names and back, then how text is escaped for XML. The
// table below drives the mapping test, which takes a version to its schema name, on to a location
// and back to the version. The escaping tests cover wide and narrow text written into a string
// buffer, and SanitiseTo, which writes into memory the caller supplies and returns the end of what
// it wrote. Wide cases mostly go through Sanitised, so the buffer form and the raw form are held
// to the same expected bytes.
const FileVersion kVersions[] = {
    KvUQDFileVersion::Version50,  KvUQDFileVersion::Version75,  KvUQDFileVersion::Version76,
    KvUQDFileVersion::Version200, KvUQDFileVersion::Version413, KvUQDFileVersion::Version414,
    KvUQDFileVersion::Version500,
};

std::string Sanitised(const std::wstring& text) {
  // The buffer starts filled, so a Sanitise that appended instead of replacing would leave
  // "previous" in the result, even for empty text.
  KvUStringBuffer out("previous");
  // The length is passed explicitly, so a zero inside the text counts as a character and does not
  // end it.
  KvUXMLStream::Sanitise(text.data(), text.size(), &out);
  return out.Str();
}

}  // namespace

TEST(KvUXMLStream, EveryVersionMapsToItsLocationAndBack) {
  for (FileVersion version : kVersions) {
    SCOPED_TRACE(static_cast<int>(version));
    KvUWideStringBuffer schema;
    ASSERT_TRUE(KvUXMLStream::GetVersionSchema(version, &schema));
    // The number of the enum value is part of the name: 500 gives "kvuxml-500.xsd", and its
    // location is "schemas/kvuxml-500.xsd".
    EXPECT_EQ(schema.Str(), L"kvuxml-" + std::to_wstring(static_cast<int>(version)) + L".xsd");
    KvUWideStringBuffer location;
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
    EXPECT_EQ(location.Str(), L"schemas/" + schema.Str());
    EXPECT_EQ(KvUXMLStream::GetSchemaVersion(location.GetString()), version);
    // The text after the last "/" is the schema's file name, which is shipped.
    const std::wstring file = location.Str().substr(location.Str().rfind(L'/') + 1);
    EXPECT_EQ(file, schema.Str());
    KvUWideStringBuffer path;
    // Ties the table to the data folder: a version whose schema file is absent from data/schemas
    // fails here even if its names map correctly.
    EXPECT_TRUE(KvUResource::FindDataFile(L"schemas", file.c_str(), &path, 60))
        << kvtest::Utf8(file) << " is not in data/schemas";
  }
  // These two must agree with the ends of kVersions, so a new first or last version means changing
  // the table and these lines together.
  EXPECT_EQ(KvUXMLStream::GetEarliestVersion(), KvUQDFileVersion::Version50);
  EXPECT_EQ(KvUXMLStream::GetLatestVersion(), KvUQDFileVersion::Version500);
}

TEST(KvUXMLStream, UnknownVersionsAndLocations) {
  // Most of these sit right beside a real version, such as 49 and 51 around 50 or 415 after 414,
  // so a lookup that rounds to the nearest version or accepts a range would be caught.
  for (int version : {-1, 0, 49, 51, 77, 415, 501, 2147483647}) {
    SCOPED_TRACE(version);
    // Filled beforehand to show that a failed lookup leaves the caller's buffer as it was.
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
  // The match is exact: a prefix, a different case or one extra blank gives NoVersion, and so do
  // null and empty text.
  for (const wchar_t* location : locations) {
    SCOPED_TRACE(kvtest::Utf8(location ? location : L"(null)"));
    EXPECT_EQ(KvUXMLStream::GetSchemaVersion(location), KvUQDFileVersion::NoVersion);
  }
}

TEST(KvUXMLStream, SanitiseEscapesAndReplaces) {
  // Expected texts are UTF-8 bytes. Tab, line feed and carriage return become numeric references
  // because an XML parser turns raw ones in attributes into spaces. Characters that XML 1.0 does
  // not allow become U+FFFD, the bytes EF BF BD, one for each character. Some literals are split
  // before "b" because a hex escape would otherwise take the "b" as another digit.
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
  // Malformed UTF-8 gives one U+FFFD per bad byte: C0 BC gives two and ED A0 80 three. EF BF BE is
  // a well-formed encoding of a forbidden character, so it gives one. After a lone lead byte the
  // following blank survives.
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
  // The cast picks the wide overload, since a bare nullptr would fit both. Null text empties the
  // buffer instead of leaving the old content.
  KvUXMLStream::Sanitise(static_cast<const wchar_t*>(nullptr), &out);
  EXPECT_EQ(out.Str(), "");
  out.SetString("previous");
  KvUXMLStream::Sanitise(static_cast<const char*>(nullptr), &out);
  EXPECT_EQ(out.Str(), "");
  out.SetString("a<b");
  // Source and destination are the same buffer here, so the text has to be read before the buffer
  // is cleared or reallocated.
  KvUXMLStream::Sanitise(out.GetString(), &out);
  EXPECT_EQ(out.Str(), "a&lt;b");
  KvUXMLStream::Sanitise(L"x\"y", &out);
  EXPECT_EQ(out.Str(), "x&quot;y");
}

TEST(KvUXMLStream, SanitiseToEveryPositionOfTheText) {
  // One character that is not plain, at each place of plain texts of every length up to 20:
  // its escape lands where it stands, whatever part of the text it falls in.
  struct Case {
    const char* name;
    wchar_t c;
    std::string out;
  } cases[] = {
      {"ampersand", L'&', "&amp;"},
      {"less-than", L'<', "&lt;"},
      {"greater-than", L'>', "&gt;"},
      {"quote", L'"', "&quot;"},
      {"tab", L'\t', "&#9;"},
      {"C0 control", L'\x01', "\xEF\xBF\xBD"},
      {"two-byte letter", L'\u00e9', "\xC3\xA9"},
      {"three-byte letter", L'\u20ac', "\xE2\x82\xAC"},
      {"astral", static_cast<wchar_t>(0x1F600), "\xF0\x9F\x98\x80"},
      // Its low 16 bits are "A": a test on narrowed characters must not take it for one.
      {"astral ending in an ASCII code", static_cast<wchar_t>(0x10041), "\xF0\x90\x81\x81"},
      {"negative", static_cast<wchar_t>(-1), "\xEF\xBF\xBD"},
      {"noncharacter", static_cast<wchar_t>(0xFFFE), "\xEF\xBF\xBD"},
      {"surrogate", static_cast<wchar_t>(0xDC00), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Lengths 1 to 20 with every position give 210 texts per character, enough to put it at the
    // start, middle and end of any block the code might handle at once.
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(std::string(c.name) + ", length " + std::to_string(length) + ", at " +
                     std::to_string(at));
        std::wstring text(length, L'x');
        text[at] = c.c;
        // For "&" at 2 in a text of length 5 this is "xx&amp;xx".
        const std::string expected =
            std::string(at, 'x') + c.out + std::string(length - at - 1, 'x');
        // Room for six bytes a character, and a guard after it that must stay untouched.
        std::string room(KvUXMLStream::kMaxSanitisedBytes * length + 8, '#');
        // The result is delimited by the returned end, not by a terminating zero.
        char* const end = KvUXMLStream::SanitiseTo(&room[0], text.data(), length);
        EXPECT_EQ(std::string(&room[0], end), expected);
        EXPECT_EQ(room.substr(KvUXMLStream::kMaxSanitisedBytes * length), std::string(8, '#'));
        EXPECT_EQ(Sanitised(text), expected);
      }
    }
  }
}

TEST(KvUXMLStream, SanitiseLongTextInPiecesAndWhole) {
  // Longer than the chunks the string form is built in, with escapes across their borders.
  std::wstring text;
  std::string expected;
  // Gives 12000 characters in and 24000 bytes out, as each round of four characters becomes 2 + 2
  // + 4 bytes.
  for (int i = 0; i < 3000; ++i) {
    text += L"ab\u00e9<";
    expected += "ab\xC3\xA9&lt;";
  }
  EXPECT_EQ(Sanitised(text), expected);
  std::string pieces(KvUXMLStream::kMaxSanitisedBytes * text.size(), '\0');
  char* out = &pieces[0];
  // Seven is no multiple of the four-character pattern, so successive pieces start at different
  // places in it. The last piece has just two characters.
  for (std::size_t at = 0; at < text.size(); at += 7) {
    const std::size_t n = std::min<std::size_t>(7, text.size() - at);
    // The returned end is where the next piece starts, so the pieces join without gaps.
    out = KvUXMLStream::SanitiseTo(out, text.data() + at, n);
  }
  EXPECT_EQ(std::string(&pieces[0], out), expected);
  // Null text writes nothing and returns the start, even with a length that is not zero.
  EXPECT_EQ(KvUXMLStream::SanitiseTo(&pieces[0], nullptr, 5), &pieces[0]);
}
