// File: KvUUtf8_test.cpp
// The UTF-8 codec: round trips, what is not a scalar value, malformed input.
#include <gtest/gtest.h>
#include <kvutil/KvUStrings.h>

#include <string>

namespace {

// Exercises the UTF-8 codec in both directions and checks its validator against the same samples.
// The two helpers start from an empty string and pass an explicit length, so a zero character
// travels through like any other. The table tests compare the converted text with fixed
// expectations, first for well-formed characters, then for values and bytes that have to turn into
// U+FFFD. The last two tests cover whole texts, null input and appending.
std::string Encode(const std::wstring& text) {
  std::string out;
  KvUUtf8::AppendUtf8(out, text.data(), text.size());
  return out;
}

std::wstring Decode(const std::string& bytes) {
  std::wstring out;
  KvUUtf8::AppendWide(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace

TEST(KvUUtf8, EncodesEachLengthClass) {
  struct Case {
    // One element has to hold a whole code point up to 0x10FFFF, so the table relies on a 32-bit
    // wchar_t.
    wchar_t c;
    const char* bytes;
  } cases[] = {
      {L'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},  // a noncharacter, but a scalar value
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(Encode(std::wstring(1, c.c)), c.bytes);
    EXPECT_EQ(Decode(c.bytes), std::wstring(1, c.c));
    EXPECT_TRUE(KvUUtf8::IsValid(c.bytes, std::string(c.bytes).size()));
  }
}

TEST(KvUUtf8, NonScalarValuesEncodeAsReplacement) {
  const std::wstring bad[] = {
      std::wstring(1, static_cast<wchar_t>(0xD800)), std::wstring(1, static_cast<wchar_t>(0xDFFF)),
      std::wstring(1, static_cast<wchar_t>(0x110000)),
      std::wstring(1, static_cast<wchar_t>(-1)),  // 0xFFFFFFFF as a signed wchar_t
  };
  for (const std::wstring& text : bad) {
    SCOPED_TRACE(static_cast<unsigned>(text[0]));
    // The literal is split because b is a hex digit: written together, \xBDb would be read as a
    // single escape.
    EXPECT_EQ(Encode(L"a" + text + L"b"),
              "a\xEF\xBF\xBD"
              "b");
  }
}

TEST(KvUUtf8, MalformedInputDecodesToReplacement) {
  // The number of U+FFFD tells how bytes are grouped. F0 9F 98 is a good start of a sequence, so
  // it gives one replacement. E0 80 AF gives three, because 80 cannot follow E0 and each byte then
  // stands alone.
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"lone continuation", "a\x80z", L"a\uFFFDz"},
      {"invalid lead C0", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong two bytes", "\xC1\xBF", L"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead F5", "\xF5\x80", L"\uFFFD\uFFFD"},
      {"truncated at end", "ab\xE2\x82", L"ab\uFFFD"},
      {"truncated before ASCII", "\xF0\x9F\x98z", L"\uFFFDz"},
      {"truncated two-byte", "\xC3", L"\uFFFD"},
      {"embedded zero is kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.bytes), c.text);
    // Validity is derived from the expected text. This works while no case holds a correctly
    // encoded U+FFFD, which would be valid input and still take the first branch.
    if (c.text.find(L'\uFFFD') != std::wstring::npos)
      EXPECT_FALSE(KvUUtf8::IsValid(c.bytes.data(), c.bytes.size()));
    else
      EXPECT_TRUE(KvUUtf8::IsValid(c.bytes.data(), c.bytes.size()));
  }
}

TEST(KvUUtf8, RoundTripsMixedText) {
  const std::wstring text = L"plain \u00e4\u00f6\u00fc \u20ac \U0001F600 \U0010FFFF end";
  EXPECT_EQ(Decode(Encode(text)), text);
  // These forms take no length, so the text must not contain a zero character.
  EXPECT_EQ(KvUUtf8::ToWide(KvUUtf8::ToUtf8(text.c_str()).c_str()), text);
  EXPECT_EQ(KvUUtf8::ToUtf8(nullptr), "");
  EXPECT_EQ(KvUUtf8::ToWide(nullptr), L"");
}

TEST(KvUUtf8, AppendsToExistingText) {
  std::string out = "x";
  KvUUtf8::AppendUtf8(out, L"\u00e9", 1);
  EXPECT_EQ(out, "x\xC3\xA9");
  std::wstring wide = L"y";
  KvUUtf8::AppendWide(wide, "\xC3\xA9", 2);
  EXPECT_EQ(wide, L"y\u00e9");
}
