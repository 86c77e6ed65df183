// File: KvUPathCodec_test.cpp
// The codec's path form: any bytes survive the trip through wide text, and the file calls that
// take wide paths reach files whose names are not UTF-8.
#include <KvTestSupport.h>
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>

#include <random>
#include <string>

namespace {

std::wstring PathWide(const std::string& bytes) {
  std::wstring out;
  KvUUtf8::AppendPathWide(out, bytes.data(), bytes.size());
  return out;
}

std::string PathBytes(const std::wstring& wide) {
  std::string out;
  KvUUtf8::AppendPathUtf8(out, wide.data(), wide.size());
  return out;
}

}  // namespace

TEST(KvUPathCodec, AnyBytesComeBackAsTheyWere) {
  // Every byte alone and after each lead byte class, then random strings of bytes.
  for (int b = 1; b < 256; ++b) {
    for (const char* before : {"", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED", "a"}) {
      const std::string bytes = std::string(before) + static_cast<char>(b) + "/x";
      SCOPED_TRACE(b);
      EXPECT_EQ(PathBytes(PathWide(bytes)), bytes);
    }
  }
  std::mt19937 random(18);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(static_cast<std::size_t>(i % 13 + 1), 'x');
    for (char& c : bytes) c = static_cast<char>(byte(random));
    EXPECT_EQ(PathBytes(PathWide(bytes)), bytes);
    EXPECT_EQ(KvUUtf8::PathToUtf8(KvUUtf8::PathToWide(bytes.c_str()).c_str()), bytes);
  }
}

TEST(KvUPathCodec, WellFormedTextDecodesAsTextAndOnlyStrayBytesAsTheirStandIns) {
  const struct {
    const char* bytes;
    std::wstring wide;
  } cases[] = {
      {"plain/\xC3\xBC.xml", L"plain/\u00FC.xml"},
      {"\xEF\xBF\xBD", L"\uFFFD"},  // U+FFFD itself is text
      {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"n\xFF\x9B",
       std::wstring(L"n") + static_cast<wchar_t>(0xDCFF) + static_cast<wchar_t>(0xDC9B)},
      // A surrogate encoded in UTF-8 is no text: three stray bytes.
      {"\xED\xB2\x80",
       {static_cast<wchar_t>(0xDCED), static_cast<wchar_t>(0xDCB2), static_cast<wchar_t>(0xDC80)}},
      // A sequence cut short: its bytes, then the next character.
      {"\xE2\x82x", {static_cast<wchar_t>(0xDCE2), static_cast<wchar_t>(0xDC82), L'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(PathWide(c.bytes), c.wide);
    EXPECT_EQ(PathBytes(c.wide), c.bytes);
  }
  EXPECT_EQ(KvUUtf8::PathByte(static_cast<wchar_t>(0xDCFF)), 0xFF);
  EXPECT_EQ(KvUUtf8::PathByte(static_cast<wchar_t>(0xDC7F)), -1);  // no byte below 0x80 is stray
  EXPECT_EQ(KvUUtf8::PathByte(L'a'), -1);
  // Text keeps its replacement: the path form is for paths only.
  std::wstring text;
  KvUUtf8::AppendWide(text, "n\xFF", 2);
  EXPECT_EQ(text, L"n\uFFFD");
}

class KvUPathCodecFileTest : public kvtest::TempDirTest {};

TEST_F(KvUPathCodecFileTest, FilesWhoseNamesAreNotUtf8AreOpenedAndFound) {
  const std::string name = "n\xFF\x9B.xml";
  kvtest::WriteFile(Path(name), "<a/>");
  const std::wstring wide = KvUUtf8::PathToWide(Path(name).c_str());
  std::FILE* file = KvUSysFile::fopenW(wide.c_str(), 0, 0, 1, 3, 0, 0);
  ASSERT_NE(file, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 4u);
  KvUSysFile::fclose(file);

  KvUWideStringBuffer found;
  ASSERT_TRUE(KvUResource::FindDataFile(KvUUtf8::PathToWide(Dir().c_str()).c_str(),
                                        KvUUtf8::PathToWide(name.c_str()).c_str(), &found, 0));
  EXPECT_EQ(KvUUtf8::PathToUtf8(found.GetString()), Path(name));
}
