// File: KvUWideStringBuffer_test.cpp
// The string classes: the wide printf, the double texts, UTF-8 and ASCII extraction, and the
// fixed strings' comparisons and searches.
#include <gtest/gtest.h>
#include <kvutil/KvUStrings.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

// Checks the string classes mainly through tables that pair an input with its exact expected text.
// For the printf-style tests, a case holds the wanted text and a callable that formats into the
// buffer it is given, and one runner executes the table. Float texts are checked in three ways:
// against fixed strings, by parsing them back to the same bits, and against a second
// implementation of the rule built on to_chars. The remaining tests cover extraction, comparison
// and searching, and how null differs from empty.
struct FormatCase {
  const wchar_t* expected;
  std::function<void(KvUWideStringBuffer&)> format;
};

void RunFormatCases(const FormatCase* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << kvtest::Utf8(cases[i].expected));
    // The buffer starts with text in it, so a case passes only when Format replaces the old
    // content. The case that formats an empty string depends on this.
    KvUWideStringBuffer buffer(L"previous text");
    cases[i].format(buffer);
    EXPECT_EQ(buffer.Str(), cases[i].expected);
  }
}

// The double that a text reads back as, parsed locale-independently.
double ReadBack(const std::wstring& text) {
  const std::string narrow = kvtest::Utf8(text);
  // The names for infinity and NaN are handled first, which leaves only ordinary numbers for
  // from_chars.
  if (narrow == "INF") return HUGE_VAL;
  if (narrow == "-INF") return -HUGE_VAL;
  if (narrow == "NaN") return std::nan("");
  double value = 0;
  const auto r = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  // Parsing must reach the end of the text, otherwise trailing characters would go unnoticed. A
  // number out of range leaves value at 0, which a later bit comparison with the nonzero original
  // then rejects.
  EXPECT_EQ(r.ptr, narrow.data() + narrow.size()) << narrow;
  return value;
}

// Comparing bytes tells -0.0 from 0.0, which == treats as equal. It also makes two NaNs equal only
// if their bit patterns match.
bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(KvUWideStringBuffer, FormatIntegers) {
  // Some expectations rest on less familiar printf rules. Precision 0 with the value 0 prints no
  // digits at all, and %#x puts no prefix on 0. A width of -4 passed through * means left-aligned
  // in 4 columns. %hhd narrows 255 to a signed char and prints -1.
  const FormatCase cases[] = {
      {L"42", [](auto& b) { b.Format(L"%d", 42); }},
      {L"-2147483648", [](auto& b) { b.Format(L"%d", INT_MIN); }},
      {L"18446744073709551615", [](auto& b) { b.Format(L"%I64u", UINT64_MAX); }},
      {L"0", [](auto& b) { b.Format(L"%I64u", std::uint64_t{0}); }},
      {L"-9223372036854775808", [](auto& b) { b.Format(L"%I64d", INT64_MIN); }},
      {L"18446744073709551615", [](auto& b) { b.Format(L"%llu", ULLONG_MAX); }},
      {L"-9223372036854775807", [](auto& b) { b.Format(L"%lld", -LLONG_MAX); }},
      {L"-5 4294967295", [](auto& b) { b.Format(L"%ld %lu", -5L, 4294967295UL); }},
      {L"4294967295", [](auto& b) { b.Format(L"%u", UINT_MAX); }},
      {L"   42|", [](auto& b) { b.Format(L"%5d|", 42); }},
      {L"42   |", [](auto& b) { b.Format(L"%-5d|", 42); }},
      {L"-0042", [](auto& b) { b.Format(L"%05d", -42); }},
      {L"+5 | 5", [](auto& b) { b.Format(L"%+d |% d", 5, 5); }},
      {L"007", [](auto& b) { b.Format(L"%.3d", 7); }},
      {L"[]", [](auto& b) { b.Format(L"[%.0d]", 0); }},
      {L"     007", [](auto& b) { b.Format(L"%08.3d", 7); }},  // precision cancels the 0 flag
      {L"ff FF 0xff 0XFF 0",
       [](auto& b) { b.Format(L"%x %X %#x %#X %#x", 255, 255, 255, 255, 0); }},
      {L"0000BEEF", [](auto& b) { b.Format(L"%08X", 0xBEEFu); }},
      {L"0x00ff", [](auto& b) { b.Format(L"%#06x", 255); }},
      {L"10 010 0", [](auto& b) { b.Format(L"%o %#o %#o", 8, 8, 0); }},
      {L"ffffffffffffffff", [](auto& b) { b.Format(L"%llx", ULLONG_MAX); }},
      {L"   7|7   |", [](auto& b) { b.Format(L"%*d|%-*d|", 4, 7, 4, 7); }},
      {L"7   |", [](auto& b) { b.Format(L"%*d|", -4, 7); }},
      {L"-1 255", [](auto& b) { b.Format(L"%hhd %hhu", 255, 255); }},
  };
  RunFormatCases(cases, sizeof cases / sizeof cases[0]);
}

TEST(KvUWideStringBuffer, FormatTextsAndCharacters) {
  // Here %s takes wide text, while %hs takes UTF-8 bytes and converts them. "%.3hs" stops before
  // the two bytes of the accented letter. An unknown conversion such as %q is copied as it stands
  // and uses up no argument, so the %d after it still receives 5.
  const FormatCase cases[] = {
      {L"wide \u00e9 \U0001F600", [](auto& b) { b.Format(L"%s", L"wide \u00e9 \U0001F600"); }},
      {L"long form", [](auto& b) { b.Format(L"%ls", L"long form"); }},
      {L"caf\u00e9", [](auto& b) { b.Format(L"%hs", "caf\xC3\xA9"); }},
      {L"    ab|ab    |", [](auto& b) { b.Format(L"%6s|%-6s|", L"ab", L"ab"); }},
      {L"ab", [](auto& b) { b.Format(L"%.2s", L"abcdef"); }},
      {L"caf", [](auto& b) { b.Format(L"%.3hs", "caf\xC3\xA9"); }},
      {L"(null)", [](auto& b) { b.Format(L"%s", static_cast<const wchar_t*>(nullptr)); }},
      {L"\u00e9|  x", [](auto& b) { b.Format(L"%c|%3c", L'\u00e9', L'x'); }},
      {L"100%", [](auto& b) { b.Format(L"%d%%", 100); }},
      {L"Line 3, column 14: no \"root\"",
       [](auto& b) { b.Format(L"Line %d, column %d: no \"%s\"", 3, 14, L"root"); }},
      {L"%q and 5", [](auto& b) { b.Format(L"%q and %d", 5); }},  // not a conversion
      {L"ends with %", [](auto& b) { b.Format(L"ends with %"); }},
      {L"", [](auto& b) { b.Format(L""); }},
  };
  RunFormatCases(cases, sizeof cases / sizeof cases[0]);
}

TEST(KvUWideStringBuffer, FormatFloats) {
  // %g changes to exponent form when the exponent is below -4 or reaches the precision, 6 by
  // default: 0.0001 stays fixed and 0.00001 becomes 1e-05, 100000 stays fixed and 1e6 does not.
  // With %08.2f the sign counts toward the width, so -1.5 gets three padding zeros.
  const FormatCase cases[] = {
      {L"1.500000", [](auto& b) { b.Format(L"%f", 1.5); }},
      {L"3.14", [](auto& b) { b.Format(L"%.2f", 3.14159); }},
      {L"2", [](auto& b) { b.Format(L"%.0f", 2.5); }},       // ties to even, as printf
      {L"1.00", [](auto& b) { b.Format(L"%.2f", 1.005); }},  // 1.005 is below 1.005 in binary
      {L"1.234568e+04", [](auto& b) { b.Format(L"%e", 12345.678); }},
      {L"1.2E-300", [](auto& b) { b.Format(L"%.1E", 1.2e-300); }},
      {L"0.0001 1e-05", [](auto& b) { b.Format(L"%g %g", 0.0001, 0.00001); }},
      {L"100000 1e+06", [](auto& b) { b.Format(L"%g %g", 100000.0, 1e6); }},
      {L"1E-10", [](auto& b) { b.Format(L"%G", 1e-10); }},
      {L"     3.142|", [](auto& b) { b.Format(L"%10.3f|", 3.14159); }},
      {L"-1.5    |", [](auto& b) { b.Format(L"%-8.1f|", -1.5); }},
      {L"+1.0", [](auto& b) { b.Format(L"%+.1f", 1.0); }},
      {L"-0001.50", [](auto& b) { b.Format(L"%08.2f", -1.5); }},
      {L"-0.000000", [](auto& b) { b.Format(L"%f", -0.0); }},
      {L"inf INF -inf nan",
       [](auto& b) { b.Format(L"%f %F %f %f", HUGE_VAL, HUGE_VAL, -HUGE_VAL, std::nan("")); }},
      {L"  inf", [](auto& b) { b.Format(L"%05f", HUGE_VAL); }},  // no zeros before inf
      {L"3.", [](auto& b) { b.Format(L"%#.0f", 3.0); }},
      {L"1.00", [](auto& b) { b.Format(L"%.*f", 2, 1.0); }},
  };
  RunFormatCases(cases, sizeof cases / sizeof cases[0]);
}

// The C library's wide printf in the "C" locale is the reference for the numeric conversions.
TEST(KvUWideStringBuffer, FormatNumbersAgreeWithTheCLibrary) {
  // swprintf takes its decimal separator from the process locale, so the reference texts are right
  // only while that locale is "C".
  ASSERT_EQ(kvtest::CurrentLocale(), "C");
  const wchar_t* flags[] = {L"", L"-", L"+", L" ", L"0", L"#", L"-+", L"0#", L"+0"};
  const wchar_t* widths[] = {L"", L"1", L"12"};
  const wchar_t* precisions[] = {L"", L".0", L".3", L".17"};
  const long long integers[] = {0, 1, -1, 255, -4096, LLONG_MAX, LLONG_MIN};
  const double doubles[] = {0.0,      -0.0, 1.0,           0.5,     2.5,
                            -123.456, 1e-7, 6.02214076e23, DBL_MAX, DBL_TRUE_MIN};
  // The loops build 9 * 3 * 4 = 108 specifications. Each one runs with 5 integer conversions on 7
  // values and 5 float conversions on 10 values, which is 9180 comparisons in total.
  for (const wchar_t* flag : flags)
    for (const wchar_t* width : widths)
      for (const wchar_t* precision : precisions) {
        const std::wstring spec = std::wstring(L"%") + flag + width + precision;
        for (const wchar_t* conv : {L"lld", L"llu", L"llx", L"llX", L"llo"})
          for (long long value : integers) {
            const std::wstring format = spec + conv;
            SCOPED_TRACE(kvtest::Utf8(format) + " " + std::to_string(value));
            // The longest integer text here is 22 octal digits plus a leading 0 from the # flag,
            // well within 512 characters.
            wchar_t expected[512];
            std::swprintf(expected, 512, format.c_str(), value);
            KvUWideStringBuffer buffer;
            buffer.Format(format.c_str(), value);
            EXPECT_EQ(buffer.Str(), expected);
          }
        for (const wchar_t* conv : {L"f", L"e", L"E", L"g", L"G"})
          for (double value : doubles) {
            const std::wstring format = spec + conv;
            SCOPED_TRACE(kvtest::Utf8(format) + " " + std::to_string(value));
            // DBL_MAX under %f has 309 digits before the point, and precision .17 adds 18
            // characters, so the float cases need far more room than the integer ones.
            std::wstring expected(1024, L'\0');
            const int n = std::swprintf(&expected[0], expected.size(), format.c_str(), value);
            // swprintf returns a negative number when the text does not fit. Going on would turn
            // it into a huge size in the resize below.
            ASSERT_GE(n, 0);
            // The string must shrink to the written length, or the comparison would include the
            // zero characters left over from its 1024.
            expected.resize(static_cast<std::size_t>(n));
            KvUWideStringBuffer buffer;
            buffer.Format(format.c_str(), value);
            EXPECT_EQ(buffer.Str(), expected);
          }
      }
}

TEST(KvUWideStringBuffer, FormatIgnoresTheProcessLocale) {
  kvtest::GermanLocale german;
  KvUWideStringBuffer buffer;
  buffer.Format(L"%.2f %g %e", 1.25, 0.5, 1.5);
  EXPECT_EQ(buffer.Str(), L"1.25 0.5 1.500000e+00");
  // Despite its name, FormatLocalizedFloat has to print a point under the German locale too.
  buffer.FormatLocalizedFloat(1234.5, 10, true);
  EXPECT_EQ(buffer.Str(), L"1234.5");
}

TEST(KvUWideStringBuffer, FormatMayQuoteItsOwnText) {
  KvUWideStringBuffer buffer(L"inner");
  // The argument points into the buffer that is being formatted, so Format must finish reading it
  // before it overwrites or releases the old text.
  buffer.Format(L"<%s>", buffer.GetString());
  EXPECT_EQ(buffer.Str(), L"<inner>");
}

TEST(KvUWideStringBuffer, FormatLocalizedFloatTexts) {
  // The precision counts significant digits. 1234.0 at 3 would give 1.23e+03, which reads back as
  // 1230, so the longer 1234 is expected. 123456.789 has nine digits and fits in 10. NaN is
  // printed without a sign even when it is negated.
  struct Case {
    double value;
    int precision;
    const wchar_t* text;
  } cases[] = {
      {0.1, 10, L"0.1"},
      {1.0 / 3.0, 10, L"0.3333333333333333"},  // 10 digits do not read back: shortest form
      {0.1 + 0.2, 10, L"0.30000000000000004"},
      {123456.789, 10, L"123456.789"},
      {1e20, 10, L"1e+20"},
      {0.0, 10, L"0"},
      {-0.0, 10, L"-0"},
      {-2.5, 10, L"-2.5"},
      {5e-324, 10, L"4.940656458e-324"},  // the smallest subnormal reads back from 10 digits
      {DBL_MIN, 10, L"2.2250738585072014e-308"},
      {DBL_MAX, 10, L"1.7976931348623157e+308"},  // 10 digits overflow: shortest form
      {-DBL_MAX, 10, L"-1.7976931348623157e+308"},
      {0.1, 17, L"0.10000000000000001"},  // the precision form, as it reads back
      {1234.0, 3, L"1234"},
      {0.125, 3, L"0.125"},
      {5.0, 0, L"5"},
      {HUGE_VAL, 10, L"INF"},
      {-HUGE_VAL, 10, L"-INF"},
      {std::nan(""), 10, L"NaN"},
      {-std::nan(""), 10, L"NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvtest::Utf8(c.text));
    KvUWideStringBuffer buffer;
    buffer.FormatLocalizedFloat(c.value, c.precision, true);
    EXPECT_EQ(buffer.Str(), c.text);
  }
}

TEST(KvUWideStringBuffer, FormatLocalizedFloatReadsBackBitForBit) {
  // The list leans on values that lose bits easily: neighbours of 1.0 and 0.1, both ends of the
  // range, subnormals and negative zero. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so the value really tested is 9007199254740992.
  const double values[] = {
      0.1,
      2.0 / 3.0,
      3.141592653589793,
      1.0000000000000002,
      9007199254740993.0,
      123456789012345678.0,
      6.02214076e23,
      1.7976931348623155e308,
      DBL_MAX,
      DBL_MIN,
      DBL_TRUE_MIN,
      2.225073858507201e-308,  // the largest subnormal
      1e-310,
      -0.0,
      -1e-5,
      std::nextafter(1.0, 2.0),
      std::nextafter(0.1, 0.0),
  };
  for (int german = 0; german < 2; ++german) {
    // The pointer is declared outside the if so that the German locale stays in force for the
    // whole second pass. It is released at the end of that pass.
    std::unique_ptr<kvtest::GermanLocale> locale;
    if (german) locale = std::make_unique<kvtest::GermanLocale>();
    for (double value : values) {
      for (int precision : {1, 6, 10, 15, 17}) {
        SCOPED_TRACE(testing::Message()
                     << value << " precision " << precision << (german ? " de_DE" : ""));
        KvUWideStringBuffer buffer;
        buffer.FormatLocalizedFloat(value, precision, true);
        // A decimal comma would show that the process locale had leaked into the text.
        EXPECT_EQ(buffer.Str().find(L','), std::wstring::npos);
        EXPECT_TRUE(SameBits(ReadBack(buffer.Str()), value)) << kvtest::Utf8(buffer.Str());
      }
    }
  }
}

// The text by its definition: the precision form when it reads back, else the shortest.
std::string DefinedFloatText(double value, int precision) {
  // The longest text, such as -1.7976931348623157e+308, has 24 characters, so 64 leave ample room.
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision);
  double back = 0;
  const auto parsed = std::from_chars(text, r.ptr, back);
  // Both conditions lead to the shortest form. DBL_MAX at 10 digits becomes 1.797693135e+308,
  // which is out of range, so ec is set and back stays 0. One third at 10 digits parses without
  // error but gives other bits.
  if (parsed.ec != std::errc() || !SameBits(back, value))
    r = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the end has to come from r.ptr.
  return std::string(text, r.ptr);
}

TEST(KvUWideStringBuffer, FormatLocalizedFloatMatchesItsDefinition) {
  // These fixed values sit where the form of the text tends to change: around the switch between
  // fixed and exponent notation, at runs of nines that may round up, and at the ends of the range.
  std::vector<double> values = {
      1e-5,    1e-4,    0.001,  9.5,     99.5,        999999999.5,
      1e15,    1e16,    1e17,   1e21,    1e22,        123456789012345.0,
      0.1,     0.2,     0.3,    1.0 / 3, 2.0 / 3,     9.999999999999999e14,
      DBL_MAX, DBL_MIN, 1e-307, 4e-320,  DBL_TRUE_MIN};
  for (int i = 1; i < 2000; ++i) {
    values.push_back(i * 0.37 + 0.001);
    values.push_back(i * 1e-3);
    // The divisor is a double, so the fraction is kept. The exponents run from -300 to 299, which
    // spreads the values over most of the range of a double.
    values.push_back(std::ldexp(1.0 + i / 4096.0, (i % 600) - 300));
  }
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;  // a fixed pseudo-random walk over bit patterns
  for (int i = 0; i < 20000; ++i) {
    // These shift and xor steps never turn a nonzero state into zero, so the walk cannot get stuck
    // as long as the seed is not zero.
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Patterns for infinity and NaN are dropped because their texts are names, not digits. A NaN's
    // payload would also be lost in the text, so the bit comparison would fail.
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    // 17 significant digits identify any double, so at the last precision the first form reads
    // back and the shortest form is not needed.
    for (int precision = 1; precision <= 17; ++precision) {
      KvUWideStringBuffer buffer;
      buffer.FormatLocalizedFloat(value, precision, true);
      const std::string expected = DefinedFloatText(value, precision);
      ASSERT_EQ(kvtest::Utf8(buffer.Str()), expected)
          << std::hexfloat << value << " precision " << precision;
      // This check does not depend on DefinedFloatText, so a mistake shared by both
      // implementations would still show up here.
      ASSERT_TRUE(SameBits(ReadBack(buffer.Str()), value));
    }
  }
}

TEST(KvUWideStringBuffer, ExtractUtf8AndAscii) {
  // The initial text must be gone afterwards, since extraction replaces the target and does not
  // append to it.
  KvUStringBuffer out("unchanged");
  KvUWideStringBuffer text(L"a\u00e9\U0001F600");
  text.ExtractUTF8String(&out);
  EXPECT_EQ(out.Str(), "a\xC3\xA9\xF0\x9F\x98\x80");

  // ASCII ends at 0x7F, which is still accepted. Empty text counts as ASCII too, so it succeeds
  // and clears the target.
  struct Case {
    const wchar_t* text;
    bool ascii;
  } cases[] = {{L"abc", true},
               {L"", true},
               {L"\x7F tail", true},
               {L"ab\u00e9", false},
               {L"\U0001F600", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kvtest::Utf8(c.text));
    KvUStringBuffer ascii("unchanged");
    EXPECT_EQ(KvUWideStringBuffer(c.text).TryExtractAsciiString(&ascii), c.ascii);
    // A failed attempt must leave the target exactly as it was, with no partial output from the
    // ASCII characters before the first other one.
    EXPECT_EQ(ascii.Str(), c.ascii ? kvtest::Utf8(c.text) : "unchanged");
  }
}

TEST(KvUWideString, EqualTreatsNullAsEmpty) {
  // This buffer held text before it was emptied, which is a different route to an empty string
  // than a literal. The table stores its pointer, so the buffer must outlive the loop.
  KvUWideStringBuffer emptied(L"x");
  emptied.SetEmptyString();
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {nullptr, nullptr, true}, {nullptr, L"", true},     {emptied.GetString(), L"", true},
      {L"abc", L"abc", true},   {L"abc", L"abd", false},  {L"abc", L"ab", false},
      {nullptr, L"a", false},   {L"\u00e9", L"e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kvtest::Utf8(c.a ? c.a : L"(null)") << " vs "
                                    << kvtest::Utf8(c.b ? c.b : L"(null)"));
    EXPECT_EQ(KvUWideString::Equal(c.a, c.b), c.equal);
  }
}

TEST(KvUWideString, NullTextAndFindLastChar) {
  KvUWideString none;
  // A KvUWideString keeps null apart from empty: without text its pointer is null, and searching
  // it finds nothing.
  EXPECT_EQ(none.GetString(), nullptr);
  EXPECT_EQ(none.FindLastChar(L'/'), nullptr);
  EXPECT_EQ(KvUWideString(static_cast<const wchar_t*>(nullptr)).GetString(), nullptr);
  EXPECT_STREQ(KvUWideString(KvUWideStringBuffer()).GetString(), L"") << "a buffer is never null";

  KvUWideString path(L"a/b/c.xml");
  // The result points into the string's own text, so subtracting GetString gives the index. In
  // a/b/c.xml the slashes are at 1 and 3, and the last one is wanted.
  const wchar_t* slash = path.FindLastChar(L'/');
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(slash - path.GetString(), 3);
  EXPECT_EQ(path.FindLastChar(L'\\'), nullptr);

  KvUWideString counted(L"abcdef", 2);
  EXPECT_STREQ(counted.GetString(), L"ab");

  KvUStringBuffer utf8("unchanged");
  // A null source empties the target and does not leave the old text in place.
  KvUWideString::ExtractUTF8String(nullptr, &utf8);
  EXPECT_EQ(utf8.Str(), "");
  KvUWideString::ExtractUTF8String(L"\u20ac", &utf8);
  EXPECT_EQ(utf8.Str(), "\xE2\x82\xAC");
}

TEST(KvUString, NullAndAssignments) {
  KvUString none;
  EXPECT_EQ(none.GetString(), nullptr);
  EXPECT_TRUE(none.IsEmpty());
  KvUString text("abc");
  EXPECT_STREQ(text.GetString(), "abc");
  // The cast gives nullptr the type const char*, so the assignment from plain text is called. It
  // brings the string back to null, not to "".
  text = static_cast<const char*>(nullptr);
  EXPECT_EQ(text.GetString(), nullptr);
  text = KvUStringBuffer();
  EXPECT_STREQ(text.GetString(), "");
}

TEST(KvUStringBuffer, FormatNarrow) {
  KvUStringBuffer buffer;
  // 0x80004005 is 2147500037 as an unsigned number. As a 32-bit int it is that minus 4294967296,
  // or -2147467259, the number expected in the message.
  buffer.Format("%s: %d: COM error: %d, processing command: %s", "src/kvuxml/X.cpp", 12,
                static_cast<int>(0x80004005u), "pDoc->load()");
  EXPECT_EQ(buffer.Str(),
            "src/kvuxml/X.cpp: 12: COM error: -2147467259, processing command: "
            "pDoc->load()");
  // A text this long shows that the result is not cut at some small fixed size: 1002 characters
  // here, then 1004 once the buffer quotes itself.
  const std::string long_text(1000, 'x');
  buffer.Format("[%s]", long_text.c_str());
  EXPECT_EQ(buffer.Str(), "[" + long_text + "]");
  buffer.Format("<%s>", buffer.GetString());  // its own text
  EXPECT_EQ(buffer.Str(), "<[" + long_text + "]>");
}

TEST(KvUStringBuffer, FormatIgnoresTheProcessLocale) {
  kvtest::GermanLocale german;
  KvUStringBuffer buffer;
  buffer.Format("%.2f %g", 1.5, 0.25);
  EXPECT_EQ(buffer.Str(), "1.50 0.25");
  // Formatting must not get its decimal point by switching the process locale and leaving it
  // changed.
  EXPECT_EQ(kvtest::CurrentLocale(), "de_DE.UTF-8") << "the process keeps its locale";
}
