// File: tests/kvuxml/KvUXMLDOMReadStream_test.cpp
// The read stream: opening with and without validation, bad input, navigation, the text and
// typed readers, locale handling and the failure path of every guarded parser call.

#include <dirent.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvcom/KvComTest.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvxml/KVXML.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KvFifo.h"
#include "KvTestSupport.h"

namespace {

// Option key that switches schema validation on. The fixture sets it to false before and after a
// test, so a test that wants validation has to set it before it constructs its stream: the stream
// reads the option at construction, not in Open.
constexpr const char* kValidate = "general.xml.validate";
// Path relative to the project directory, used in two ways: as the prefix a located error message
// must start with, and as the file SourceLines opens to look up the reported line. Both uses break
// if the source moves or the stream reports its path in another form.
constexpr const char* kSourceFile = "src/kvuxml/KvUXMLDOMReadStream.cpp";

// Gives the schema location as UTF-8, ready to be pasted into a document. A version without a
// schema gives an empty string, and Doc then writes an empty location attribute; the mistake shows
// up later, when the document is opened.
std::string SchemaLocation(KvUQDFileVersion::FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (!KvUXMLStream::GetVersionSchema(version, &schema)) return std::string();
  KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return kvtest::Utf8(location.Str());
}

// A document whose element `root` carries both schema attributes (and `attributes`).
std::string Doc(const std::string& root, const std::string& body,
                const std::string& attributes = "",
                KvUQDFileVersion::FileVersion version = KvUQDFileVersion::Version500) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:noNamespaceSchemaLocation=\"" +
         SchemaLocation(version) + "\"" + attributes + ">" + body + "</" + root + ">\n";
}

std::wstring ErrorText(const KvUXMLDOMStream& stream) {
  KvUWideStringBuffer text;
  stream.GetErrorString(&text);
  return text.Str();
}

// Takes the stream as non-const because GetElementPath asks the parser for names and parents and
// can itself fail and record an error. The path is built of base names with a dot after each, as
// in "model.group.", and is empty when there is no current element.
std::wstring ElementPath(KvUXMLDOMStream& stream) {
  KvUWideStringBuffer path;
  EXPECT_TRUE(stream.GetElementPath(&path));
  return path.Str();
}

// Counts directory entries, which include ".", ".." and the descriptor that opendir itself uses.
// With descriptors 0, 1 and 2 open the result is 6, not 3. Compare two results with each other;
// the number alone is not the count of open files.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

bool SameDouble(double a, double b) {
  // NaN needs its own rule because two NaNs may differ in sign or payload bits and still mean the
  // same here. Every other value is compared bit by bit, so -0.0 and 0.0 count as different, which
  // == would not notice.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Gives a test a temporary directory, COM on the test's thread, no armed faults and validation
// switched off. The streams are locals of the test body, so they are destroyed before TearDown
// gives COM back; a stream kept as a fixture member would outlive that call.
class KvUXMLDOMReadStreamTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // SUCCEEDED accepts S_FALSE as well as S_OK, so the test also runs where COM was already
    // initialised on the thread. Either answer adds one to the thread's count, which the single
    // CoUninitialize in TearDown takes back.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    KvComFault::Reset();
    KvUOption::SetBoolean(kValidate, false);
  }
  void TearDown() override {
    // Faults, options and resource strings are not part of the fixture object, so whatever a test
    // changed would otherwise carry over to the next one. The fault is cleared first, before the
    // remaining cleanup runs.
    KvComFault::Reset();
    KvUOption::SetBoolean(kValidate, false);
    KvUResource::ClearStrings();
    CoUninitialize();
    TempDirTest::TearDown();
  }

  std::wstring Write(const std::string& name, const std::string& bytes) {
    // Loops call this again and again with the same name, such as "doc.xml", and count on the new
    // bytes replacing the old ones. The wide form of the path is returned because Open takes wide
    // text.
    kvtest::WriteFile(Path(name), bytes);
    return WPath(name);
  }
  // Writes the document, opens it without validation and enters its element `root`.
  void OpenIn(KvUXMLDOMReadStream& stream, const std::string& bytes,
              const wchar_t* root = L"model") {
    // The path is stored before anything can fail, since tests build their expected messages from
    // it. The ASSERT macros below end only this helper, not the test that called it, so a failed
    // open is followed by further failures in the test body.
    m_file = Write("doc.xml", bytes);
    ASSERT_TRUE(stream.Open(m_file.c_str(), true)) << kvtest::Utf8(ErrorText(stream));
    ASSERT_TRUE(stream.BeginDocument(root, true)) << kvtest::Utf8(ErrorText(stream));
  }

  // Path of the document last written by OpenIn, as the stream quotes it in its "in file"
  // messages. It is empty until OpenIn has run.
  std::wstring m_file;
};

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(KvUXMLDOMReadStreamTest, Open_FindsTheFileVersionAndSwitchesTheLocaleUntilClose) {
  kvtest::GermanLocale german;
  // Taken after the German locale is in force, so that the locale to be restored differs from the
  // "C" that the stream uses while it is open. Were both "C", a missing restore would go
  // unnoticed.
  const std::string before = kvtest::CurrentLocale();
  const std::wstring file = Write("v414.xml", Doc("model", "", "", KvUQDFileVersion::Version414));
  KvUXMLDOMReadStream stream;
  // A stream that was never opened answers null, while a closed one answers an empty string, as
  // checked below. Callers that turn the name into a string have to allow for the null.
  EXPECT_EQ(stream.GetFilename(), nullptr);
  ASSERT_TRUE(stream.Open(file.c_str(), false));
  EXPECT_EQ(stream.GetVersion(), KvUQDFileVersion::Version414);
  EXPECT_EQ(stream.GetMode(), KvUXMLDOMStream::ModeRead);
  EXPECT_EQ(std::wstring(stream.GetFilename()), file);
  // The switch is made for the calling thread alone: the thread reports "C" while the process-wide
  // locale checked next stays as it was. Other threads therefore keep their own number formats
  // while a file is being read.
  EXPECT_EQ(kvtest::ThreadLocale(), "C");
  EXPECT_EQ(kvtest::CurrentLocale(), before) << "the process keeps its locale";
  stream.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), before);
  EXPECT_EQ(std::wstring(stream.GetFilename()), L"");
  // A second Close restores nothing more.
  std::setlocale(LC_ALL, "C");
  // The locale was set to "C" just before, which makes a repeated restore visible: if Close put
  // the saved locale back a second time, the thread would report the German one again.
  stream.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), "C");
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

TEST_F(KvUXMLDOMReadStreamTest, Open_LocaleIsRestoredByDestructionReopenAndOverlappingStreams) {
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  const std::wstring file = Write("doc.xml", Doc("model", ""));
  {
    KvUXMLDOMReadStream stream;
    ASSERT_TRUE(stream.Open(file.c_str(), false));
  }
  EXPECT_EQ(kvtest::ThreadLocale(), before) << "destruction of an open stream";
  {
    // Opened again without Close: the locale found first is the one restored.
    KvUXMLDOMReadStream stream;
    ASSERT_TRUE(stream.Open(file.c_str(), false));
    // At this point the thread is already in "C" because of the first Open. If the second Open
    // saved the locale again it would save "C", and Close would then leave the thread there
    // instead of going back to the German one.
    ASSERT_TRUE(stream.Open(file.c_str(), false));
    stream.Close();
    EXPECT_EQ(kvtest::ThreadLocale(), before) << "reopen without Close";
  }
  {
    KvUXMLDOMReadStream first;
    KvUXMLDOMReadStream second;
    ASSERT_TRUE(first.Open(file.c_str(), false));
    ASSERT_TRUE(second.Open(file.c_str(), false));
    // The second stream found "C", set by the first, so closing it leads back to "C"; the first
    // one holds the German locale and brings it back. The order matters, because each stream
    // restores what it found when it was opened.
    second.Close();
    EXPECT_EQ(kvtest::ThreadLocale(), "C");
    first.Close();
    EXPECT_EQ(kvtest::ThreadLocale(), before) << "overlapping streams closed in reverse";
  }
}

TEST_F(KvUXMLDOMReadStreamTest, Open_WithoutRecognisedSchemaLocationIsUnknownFileVersion) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // All of these are well-formed, so parsing succeeds and the failure comes from looking up the
  // version. The last case binds the prefix "s" to the usual namespace and gives a known location,
  // yet it is refused: the attribute has to be written with the prefix "xsi".
  const Case cases[] = {
      {"no schema attribute", "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>"},
      {"unknown location",
       "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xsi:noNamespaceSchemaLocation=\"schemas/other.xsd\"/>"},
      {"location with another prefix",
       "<model xmlns:s=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "s:noNamespaceSchemaLocation=\"" +
           SchemaLocation(KvUQDFileVersion::Version500) + "\"/>"},
  };
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LogCapture log;
    KvUXMLDOMReadStream stream;
    EXPECT_FALSE(stream.Open(Write("doc.xml", c.bytes).c_str(), false));
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::UnknownFileVersion);
    // This code has no message for the caller; the text goes to the log instead, which is why a
    // LogCapture is in place before the stream is opened.
    EXPECT_EQ(ErrorText(stream), L"");
    EXPECT_NE(log.Text().find(
                  "Unknown XML stream file open error in KvUXMLDOMReadStream::FormatErrorMessage"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(stream.GetVersion(), KvUQDFileVersion::NoVersion);
    // Here the file had already been loaded and was closed again, so the name is empty and not
    // null. A failed validation behaves differently: it leaves the name of a fresh stream at null.
    EXPECT_EQ(std::wstring(stream.GetFilename()), L"");
    EXPECT_EQ(kvtest::ThreadLocale(), before);
  }
}

// Bad input: each case fails with its code and message, closes the file and restores the
// locale; the readable ones open and read their text.
TEST_F(KvUXMLDOMReadStreamTest, Open_BadInput) {
  const std::wstring invalid = L"The XML file is invalid.";
  // Builds 10,000 nested elements, properly closed, so the text is well-formed apart from its
  // depth. It is expected to be refused with ParsingFailed like a broken file, not to be loaded.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  for (int i = 0; i < 10000; ++i) deep += "</a>";
  const std::string good = Doc("model", "",
                               " text=\"Gr\xC3\xBC\xC3\x9F"
                               "e \xF0\x9D\x9B\xBC\"");
  // The declaration is exchanged because one that names UTF-8 would contradict the UTF-16 bytes.
  // Cutting at the position of "?>" plus 2 keeps the line break and the root element.
  const std::string utf16_body =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + good.substr(good.find("?>") + 2);
  // Encodes the text as UTF-16 by hand, starting with the byte order mark for the chosen byte
  // order. It takes each wchar_t as a whole code point, as on platforms where wchar_t has 32 bits.
  auto utf16 = [&](bool big_endian) {
    const std::wstring wide = kvtest::Wide(utf16_body);
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : wide) {
      auto unit = [&](unsigned u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
      };
      const auto cp = static_cast<unsigned>(c);
      if (cp >= 0x10000) {
        // Code points from 0x10000 up become two units. For U+1D6FC the rest after subtracting
        // 0x10000 is 0xD6FC: its upper bits are 0x35 and its lower ten bits 0x2FC, giving 0xD835
        // and 0xDEFC. In little-endian order the bytes are 35 D8 FC DE.
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::string file;  // empty: not written; "/": a directory
    std::string bytes;
    // Also selects the branch taken below: NoError means that the file must open and give back its
    // "text" attribute, while any other code means that Open must fail and clean up after itself.
    KvUXMLDOMStream::ErrorCode code;
  };
  // The binary case passes its length explicitly because its first byte is zero, and a string made
  // from the bare literal would be empty. Its 16 bytes are 7 raw bytes, the 8 of " garbage" and
  // the literal's closing zero.
  const Case cases[] = {
      {"missing file", "", "", KvUXMLDOMStream::ParsingFailed},
      {"directory", "/", "", KvUXMLDOMStream::ParsingFailed},
      {"empty file", "empty.xml", "", KvUXMLDOMStream::ParsingFailed},
      {"truncated", "truncated.xml", good.substr(0, good.size() / 2),
       KvUXMLDOMStream::ParsingFailed},
      {"binary", "binary.xml", std::string("\x00\x01\x02\xFF\xFE\x80\x7F garbage", 16),
       KvUXMLDOMStream::ParsingFailed},
      {"invalid UTF-8", "utf8.xml", Doc("model", "bad \xC3\x28 byte"),
       KvUXMLDOMStream::ParsingFailed},
      {"10,000-deep nesting", "deep.xml", Doc("model", deep), KvUXMLDOMStream::ParsingFailed},
      {"no element", "none.xml", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n",
       KvUXMLDOMStream::ParsingFailed},
      {"two document elements", "two.xml", good + "<model/>", KvUXMLDOMStream::ParsingFailed},
      // Without "xmlns:xsi" the prefix of the schema location is not bound: not namespace
      // well-formed, so the document never reaches BeginDocument's attribute check.
      {"schema location without xmlns:xsi", "unbound.xml",
       "<model xsi:noNamespaceSchemaLocation=\"" + SchemaLocation(KvUQDFileVersion::Version500) +
           "\"/>",
       KvUXMLDOMStream::ParsingFailed},
      {"BOM", "bom.xml", "\xEF\xBB\xBF" + good, KvUXMLDOMStream::NoError},
      {"UTF-16 LE", "utf16le.xml", utf16(false), KvUXMLDOMStream::NoError},
      {"UTF-16 BE", "utf16be.xml", utf16(true), KvUXMLDOMStream::NoError},
      {"non-ASCII path",
       "Pr\xC3\xBC"
       "fung \xE2\x9C\x93 \xF0\x9D\x9B\xBC.xml",
       good, KvUXMLDOMStream::NoError},
  };
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  // Baseline taken before the first file is opened. The count is compared at the end of each pass
  // while `stream` still exists, so a failed Open has to release its file by itself and cannot
  // leave that to the destructor.
  const std::size_t descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Default for the case without a file name; no case writes a file of this name, so it stays
    // missing.
    std::wstring file = WPath("missing.xml");
    if (c.file == "/") {
      file = WPath("folder.xml");
      ASSERT_EQ(mkdir(Path("folder.xml").c_str(), 0700), 0);
    } else if (!c.file.empty()) {
      file = Write(c.file, c.bytes);
    }
    KvUXMLDOMReadStream stream;
    const bool opened = stream.Open(file.c_str(), false);
    EXPECT_EQ(stream.GetErrorCode(), c.code) << kvtest::Utf8(ErrorText(stream));
    if (c.code == KvUXMLDOMStream::NoError) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(stream.GetVersion(), KvUQDFileVersion::Version500);
      ASSERT_TRUE(stream.BeginDocument(L"model", true));
      KvUWideString text;
      EXPECT_TRUE(stream.AttributeReq(L"text", &text));
      EXPECT_EQ(std::wstring(text.GetString()), L"Gr\u00fc\u00dfe \U0001D6FC");
      EXPECT_TRUE(stream.EndDocument(L"model"));
      stream.Close();
      // The validator reads the same encodings and paths.
      KvUOption::SetBoolean(kValidate, true);
      // Validation is switched on just around this construction, so that the streams of later
      // passes do not validate. This stream is not closed explicitly: its destructor at the end of
      // the block restores the locale and frees the descriptor before the two checks below.
      KvUXMLDOMReadStream validating;
      KvUOption::SetBoolean(kValidate, false);
      EXPECT_TRUE(validating.Open(file.c_str(), false)) << kvtest::Utf8(ErrorText(validating));
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(ErrorText(stream), invalid);
      EXPECT_EQ(std::wstring(stream.GetFilename()), L"");
      // After a failed Open the recorded error makes BeginDocument answer false. A stream that was
      // never opened has no error recorded, and there the same call raises a _com_error instead.
      EXPECT_FALSE(stream.BeginDocument(L"model", true));
    }
    EXPECT_EQ(kvtest::ThreadLocale(), before);
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST_F(KvUXMLDOMReadStreamTest, Open_ParsingFailedMessageIsLocalised) {
  // The message is looked up under this key when the error occurs, and the English sentence seen
  // in the other tests appears when no string is set. TearDown clears the string again so that
  // those tests keep their wording.
  KvUResource::SetString("diruri_xml_not_valid", L"Die XML-Datei ist ung\u00fcltig.");
  KvUXMLDOMReadStream stream;
  EXPECT_FALSE(stream.Open(WPath("missing.xml").c_str(), false));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
  EXPECT_EQ(ErrorText(stream), L"Die XML-Datei ist ung\u00fcltig.");
}

// Maps one more location to version 500, as a derived stream may.
class MappedStream : public KvUXMLDOMReadStream {
 protected:
  // Recognising a location and having a schema for it are separate matters. This override makes
  // the version lookup succeed for a location that has no schema, so the same file opens without
  // validation and fails with SchemaNotFound when validation is on.
  KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location) const override {
    if (KvUWideString::Equal(location, L"elsewhere/custom.xsd"))
      return KvUQDFileVersion::Version500;
    return KvUXMLDOMReadStream::GetSchemaVersion(location);
  }
};

TEST_F(KvUXMLDOMReadStreamTest, Open_ValidationMapsResultsToCodesAndMessages) {
  const std::string valid = Doc("model", "<item/>");
  // "exchange" of version 500 requires "units": this one is well-formed but not valid.
  const std::string not_valid = Doc("exchange", "\n  <catalogue name=\"x\" revision=\"no\"/>");
  const std::string custom =
      "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"elsewhere/custom.xsd\"/>";
  const std::string no_schema = "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>";
  const std::wstring valid_file = Write("valid.xml", valid);
  const std::wstring not_valid_file = Write("notvalid.xml", not_valid);
  const std::wstring custom_file = Write("custom.xml", custom);
  const std::wstring no_schema_file = Write("noschema.xml", no_schema);

  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  {
    SCOPED_TRACE("option off: never validates");
    MappedStream stream;
    EXPECT_TRUE(stream.Open(custom_file.c_str(), false));
    EXPECT_EQ(stream.GetVersion(), KvUQDFileVersion::Version500);
    KvUXMLDOMReadStream plain;
    // Without validation a well-formed document with a known schema location is enough, although
    // this one breaks its schema. The same file is refused further down once the option is on.
    EXPECT_TRUE(plain.Open(not_valid_file.c_str(), false));
  }
  KvUOption::SetBoolean(kValidate, true);
  {
    SCOPED_TRACE("valid file");
    KvUXMLDOMReadStream stream;
    EXPECT_TRUE(stream.Open(valid_file.c_str(), false)) << kvtest::Utf8(ErrorText(stream));
  }
  {
    SCOPED_TRACE("skip_validation");
    KvUXMLDOMReadStream stream;
    EXPECT_TRUE(stream.Open(not_valid_file.c_str(), true));
  }
  {
    SCOPED_TRACE("not valid: five lines");
    KvUXMLDOMReadStream stream;
    EXPECT_FALSE(stream.Open(not_valid_file.c_str(), false));
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NotValid);
    const std::string message = kvtest::Utf8(ErrorText(stream));
    char code[16];
    std::snprintf(code, sizeof code, "%08x",
                  static_cast<unsigned>(KVXML::KVXML_E_SCHEMA_VIOLATION));
    // The five lines are the heading, an empty line, the position, the code as eight lower-case
    // hex digits and one line of reason. The column and the reason are matched loosely because
    // they come from the validator.
    EXPECT_TRUE(std::regex_match(message, std::regex("The XML file is invalid\\.\n\nLine 2, "
                                                     "column [0-9]+\nCode " +
                                                     std::string(code) + "\n[^\n]+")))
        << message;
    // Null is turned into the text "(null)" because a wstring cannot be built from a null pointer.
    // Null is the expected answer: validation comes before the file is loaded, so the stream has
    // not taken over the name yet.
    EXPECT_EQ(std::wstring(stream.GetFilename() ? stream.GetFilename() : L"(null)"), L"(null)")
        << "a failed validation leaves the stream as it was";
    EXPECT_EQ(kvtest::ThreadLocale(), before);
  }
  {
    SCOPED_TRACE("schema not found");
    MappedStream stream;
    EXPECT_FALSE(stream.Open(custom_file.c_str(), false));
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::SchemaNotFound);
    EXPECT_EQ(ErrorText(stream), L"Cannot find schema file");
    KvUXMLDOMReadStream plain;
    // The same kind of file gives UnknownFileVersion when validation is off. Here the search for
    // the schema comes first and fails first, so the caller sees SchemaNotFound.
    EXPECT_FALSE(plain.Open(no_schema_file.c_str(), false));
    EXPECT_EQ(plain.GetErrorCode(), KvUXMLDOMStream::SchemaNotFound);
    EXPECT_EQ(ErrorText(plain), L"Cannot find schema file");
  }
  {
    SCOPED_TRACE("the validator cannot run");
    KvUXMLDOMReadStream stream;
    // The first reader finds the schema, the second one validates.
    KvComFault::FailCreate(KV_UUIDOF(KVXML::SAXXMLReader60), E_OUTOFMEMORY, 2);
    // The schema has been found by now, but no reader can be created to check the document. The
    // result is ParsingFailed with the general message, not NotValid, since nothing was learnt
    // about the document itself.
    EXPECT_FALSE(stream.Open(valid_file.c_str(), false));
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
    EXPECT_EQ(ErrorText(stream), L"The XML file is invalid.");
  }
  {
    SCOPED_TRACE("the option is read once, at construction");
    KvUXMLDOMReadStream validating;
    KvUOption::SetBoolean(kValidate, false);
    KvUXMLDOMReadStream plain;
    KvUOption::SetBoolean(kValidate, true);
    // The option is on during both calls. The results differ because the first stream was
    // constructed with it on and the second with it off; changing the option later does not affect
    // a stream that already exists.
    EXPECT_FALSE(validating.Open(not_valid_file.c_str(), false));
    EXPECT_TRUE(plain.Open(not_valid_file.c_str(), false));
  }
  EXPECT_EQ(kvtest::ThreadLocale(), before);
}

TEST_F(KvUXMLDOMReadStreamTest, Open_ValidatesAndLoadsTheSameBytes) {
  // A FIFO gives a valid document to its first reader and an invalid one to every later one:
  // the verdict and the values read are both about the first, read once.
  const std::string valid = Doc("model", "<item/>", " n=\"1\"");
  const std::string not_valid = Doc("exchange", "\n  <catalogue name=\"x\" revision=\"no\"/>");
  KvUOption::SetBoolean(kValidate, true);
  // What is read from a FIFO cannot be read again. A stream that validated in one pass and loaded
  // in another would be given the second document, whose root is "exchange", and
  // BeginDocument("model") below would fail.
  kvtest::FifoServer fifo(Path("pipe.xml"), {valid, not_valid});
  ASSERT_TRUE(fifo.Made());
  KvUXMLDOMReadStream stream;
  ASSERT_TRUE(stream.Open(WPath("pipe.xml").c_str(), false)) << kvtest::Utf8(ErrorText(stream));
  ASSERT_TRUE(stream.BeginDocument(L"model", true));
  std::int32_t n = 0;
  EXPECT_TRUE(stream.AttributeReq(L"n", &n));
  EXPECT_EQ(n, 1);
  stream.Close();
  EXPECT_EQ(fifo.Stop(), 1) << "the FIFO was opened once";

  // An invalid document from a FIFO is refused with the validation's message, read once too.
  kvtest::FifoServer second(Path("pipe2.xml"), {not_valid, valid});
  ASSERT_TRUE(second.Made());
  KvUXMLDOMReadStream refused;
  // The order is reversed this time: if the stream came back for a second read it would find the
  // valid document. The refusal together with a count of 1 shows that the verdict came from the
  // first bytes.
  EXPECT_FALSE(refused.Open(WPath("pipe2.xml").c_str(), false));
  EXPECT_EQ(refused.GetErrorCode(), KvUXMLDOMStream::NotValid);
  EXPECT_EQ(second.Stop(), 1);
}

TEST_F(KvUXMLDOMReadStreamTest, Open_AfterAFailureKeepsTheFirstError) {
  const std::wstring file = Write("doc.xml", Doc("model", "<item/>"));
  KvUXMLDOMReadStream stream;
  EXPECT_FALSE(stream.Open(WPath("missing.xml").c_str(), false));
  // Open answers true because this file did load, but the earlier error stays recorded and
  // BeginDocument still answers false. After a failure, use a new stream, and check GetErrorCode
  // as well as the result of Open.
  EXPECT_TRUE(stream.Open(file.c_str(), false));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
  EXPECT_FALSE(stream.BeginDocument(L"model", true));
}

TEST_F(KvUXMLDOMReadStreamTest, Open_AgainWithoutCloseStartsAFreshWalk) {
  const std::wstring first = Write("first.xml", Doc("model", "<a><b/></a>"));
  const std::wstring second = Write("second.xml", Doc("scene", "<c/>"));
  KvUXMLDOMReadStream stream;
  ASSERT_TRUE(stream.Open(first.c_str(), false));
  ASSERT_TRUE(stream.BeginDocument(L"model", true));
  ASSERT_TRUE(stream.BeginElement(L"a", false));
  ASSERT_FALSE(stream.BeginElement(L"missing", true));  // inside an absent element
  ASSERT_TRUE(stream.Open(second.c_str(), false));
  // Opening again has to drop the current element and also the level inside the absent element
  // "missing". If that level were kept, BeginElement("c") below would answer false as though it
  // were still inside "missing".
  EXPECT_EQ(ElementPath(stream), L"");
  ASSERT_TRUE(stream.BeginDocument(L"scene", true));
  EXPECT_TRUE(stream.BeginElement(L"c", false));
  EXPECT_EQ(ElementPath(stream), L"scene.c.");
  EXPECT_EQ(std::wstring(stream.GetFilename()), second);
}

TEST_F(KvUXMLDOMReadStreamTest, Construct_WithHostStateAttachesToItsNameDictionary) {
  // Declared before the stream on purpose: locals are destroyed in reverse order, so the stream
  // goes first, while the state and the dictionary it attached to still exist.
  KvOpState state;
  KvUXMLDOMReadStream with_state(&state);
  KvUXMLDOMReadStream without_state;
  EXPECT_TRUE(state.GetNameDict()->IsAttached(&with_state));
  EXPECT_FALSE(state.GetNameDict()->IsAttached(&without_state));
  EXPECT_EQ(with_state.GetState(), &state);
}

// ---------------------------------------------------------------------------------------------
// Navigation

TEST_F(KvUXMLDOMReadStreamTest, Navigation_WorkedExample) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model",
                     "\n  <item n=\"1\"/>\n  <group>\n    <part/>\n  </group>\n"
                     "  <item n=\"2\"/>\n"));
  EXPECT_EQ(ElementPath(stream), L"model.");

  // The group is found although an item comes before it, because BeginElement looks through the
  // children for the name and is not bound to the next one.
  EXPECT_TRUE(stream.BeginElement(L"group", false));
  // An optional element that is missing still has to be closed. "note" leads one level into absent
  // content and "size" a second one, without an error although it is required; the two EndElement
  // calls answer false and lead back out, after which "group" is the current element again.
  EXPECT_FALSE(stream.BeginElement(L"note", true));
  EXPECT_FALSE(stream.BeginElement(L"size", false));
  EXPECT_FALSE(stream.EndElement(L"size"));
  EXPECT_FALSE(stream.EndElement(L"note"));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  EXPECT_EQ(ElementPath(stream), L"model.group.");

  EXPECT_TRUE(stream.EndElement(L"group"));
  KvUWideStringBuffer name;
  // The unknown-element walk continues after the child that was closed last. That was "group", so
  // the next element is the item with n="2"; the first item is passed by.
  ASSERT_TRUE(stream.BeginUnknownElement(&name));
  EXPECT_EQ(name.Str(), L"item");
  KvUWideString value;
  EXPECT_TRUE(stream.AttributeReq(L"n", &value));
  EXPECT_EQ(std::wstring(value.GetString()), L"2") << "the item after group, not the first";
  EXPECT_TRUE(stream.EndElement(name));
  EXPECT_FALSE(stream.BeginUnknownElement(&name));

  // A search by name starts again at the first child, whatever the unknown-element walk has
  // reached. That is why the item with n="1" is found here, although the walk before had come to
  // its end.
  EXPECT_TRUE(stream.BeginElement(L"item", false));
  EXPECT_TRUE(stream.AttributeReq(L"n", &value));
  EXPECT_EQ(std::wstring(value.GetString()), L"1");
  EXPECT_TRUE(stream.EndElement(L"item"));
  EXPECT_TRUE(stream.EndDocument(L"model"));
  EXPECT_EQ(ElementPath(stream), L"");
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

TEST_F(KvUXMLDOMReadStreamTest, Navigation_MatchesElementsByBaseNameOnly) {
  struct Case {
    const char* name;
    const char* body;
    const wchar_t* wanted;
    bool found;
  };
  // Elements are compared by the part of the name after the prefix, exactly and with case. So
  // "x:item" in the file answers to "item", while asking for "x:item" finds nothing. Text,
  // comments and processing instructions are passed over, even when they carry the wanted name.
  const Case cases[] = {
      {"prefixed element matches its base name", "<x:item xmlns:x=\"urn:x\" n=\"hit\"/>", L"item",
       true},
      {"a prefixed name never matches", "<x:item xmlns:x=\"urn:x\" n=\"hit\"/>", L"x:item", false},
      {"case matters", "<Item n=\"hit\"/>", L"item", false},
      {"a longer name does not match", "<items n=\"hit\"/>", L"item", false},
      {"a processing instruction is no element", "<?item data?><item n=\"hit\"/>", L"item", true},
      {"text and comments before", "text<!--item--><item n=\"hit\"/>", L"item", true},
      {"a processing instruction alone", "<?item data?>", L"item", false},
      {"no children", "", L"item", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      KvUXMLDOMReadStream stream;
      OpenIn(stream, Doc("model", c.body));
      EXPECT_EQ(stream.BeginElement(c.wanted, true), c.found);
      if (c.found) {
        KvUWideString value;
        EXPECT_TRUE(stream.AttributeReq(L"n", &value));
        EXPECT_EQ(std::wstring(value.GetString()), L"hit");
        EXPECT_EQ(ElementPath(stream), L"model.item.");
      } else {
        // The path leaves out absent elements, so it still ends at "model." although one more
        // EndElement is owed.
        EXPECT_EQ(ElementPath(stream), L"model.") << "inside an absent element";
      }
      EXPECT_EQ(stream.EndElement(c.wanted), c.found);
      EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
    }
    // A second stream is needed because a missing required element records an error that stays,
    // and the checks above want NoError. Unlike the optional miss, this one leads into no absent
    // level.
    if (!c.found) {
      KvUXMLDOMReadStream stream;
      OpenIn(stream, Doc("model", c.body));
      EXPECT_FALSE(stream.BeginElement(c.wanted, false));
      EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::RequiredElementNotFound);
      EXPECT_EQ(ErrorText(stream), L"Required element \"" + std::wstring(c.wanted) +
                                       L"\", not found in file: \"" + m_file + L"\".");
      EXPECT_EQ(ElementPath(stream), L"model.") << "the current element is unchanged";
    }
  }
}

TEST_F(KvUXMLDOMReadStreamTest, BeginUnknownElement_PassesOverEverythingButElements) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model",
                     "lead<!--c1--><?pi x?><first/>mid<![CDATA[cd]]><!--c2--><x:second "
                     "xmlns:x=\"urn:x\"/>tail<?pi y?><!--c3-->"));
  std::vector<std::wstring> names;
  KvUWideStringBuffer name;
  // Ends when no further element child is left. The EndElement inside is given a wrong name and
  // still answers true: it closes the current element without comparing the name.
  while (stream.BeginUnknownElement(&name)) {
    names.push_back(name.Str());
    EXPECT_EQ(ElementPath(stream), L"model." + name.Str() + L".");
    EXPECT_TRUE(stream.EndElement(L"not the name"));
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"first", L"second"}));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  EXPECT_EQ(ElementPath(stream), L"model.");
  // Exhausted: nothing changes, and it stays exhausted.
  EXPECT_FALSE(stream.BeginUnknownElement(nullptr));
  EXPECT_TRUE(stream.EndDocument(L"model"));
}

TEST_F(KvUXMLDOMReadStreamTest, BeginUnknownElement_NullBufferAndAbsentParents) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<a><b/></a>"));
  EXPECT_FALSE(stream.BeginElement(L"missing", true));
  // A refused BeginUnknownElement adds no absent level, unlike a refused optional BeginElement.
  // The single EndElement below is therefore enough to come back to "model". Calling EndElement
  // after this refusal as well would close one element too many.
  EXPECT_FALSE(stream.BeginUnknownElement(nullptr)) << "inside an absent element";
  EXPECT_FALSE(stream.EndElement(L"missing"));
  ASSERT_TRUE(stream.BeginUnknownElement(nullptr));
  EXPECT_EQ(ElementPath(stream), L"model.a.");
  ASSERT_TRUE(stream.BeginUnknownElement(nullptr));
  EXPECT_EQ(ElementPath(stream), L"model.a.b.");
  EXPECT_FALSE(stream.BeginUnknownElement(nullptr)) << "no children";
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

TEST_F(KvUXMLDOMReadStreamTest, BeginDocument_WrongRootNamesBoth) {
  const std::wstring file = Write("doc.xml", Doc("scene", "<a/>"));
  KvUXMLDOMReadStream stream;
  ASSERT_TRUE(stream.Open(file.c_str(), false)) << kvtest::Utf8(ErrorText(stream));
  EXPECT_FALSE(stream.BeginDocument(L"model", true));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::WrongRootElement);
  EXPECT_EQ(
      ErrorText(stream),
      L"Root element, looking for \"model\", found \"scene\" found in file: \"" + file + L"\".");
  EXPECT_EQ(ElementPath(stream), L"") << "no current element";
  EXPECT_FALSE(stream.EndDocument(L"model"));
}

TEST_F(KvUXMLDOMReadStreamTest, BeginDocument_PrefixedRootMatchesItsBaseName) {
  KvUXMLDOMReadStream stream;
  // The file's root is written "p:model" while OpenIn asks for "model". The xmlns:p attribute is
  // needed, since an unbound prefix would make the document fail to parse.
  OpenIn(stream, Doc("p:model", "<a/>", " xmlns:p=\"urn:p\""));
  EXPECT_EQ(ElementPath(stream), L"model.");
}

TEST_F(KvUXMLDOMReadStreamTest, Navigation_WithoutCurrentElementRaisesComError) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<a/>"));
  EXPECT_TRUE(stream.EndDocument(L"model"));
  try {
    // With no error recorded and no current element the call raises E_POINTER instead of answering
    // false. Callers that go on after EndDocument, or before Open, therefore have to expect an
    // exception. ADD_FAILURE is reached when nothing was thrown.
    stream.BeginElement(L"a", false);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  KvUXMLDOMReadStream unopened;
  try {
    unopened.BeginDocument(L"model", true);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
}

TEST_F(KvUXMLDOMReadStreamTest, AfterAnErrorEveryCallAnswersFalseAndChangesNothing) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<a n=\"5\">7</a>"));
  ASSERT_TRUE(stream.BeginElement(L"a", false));
  // Required and missing, so the error is recorded here, while "a" stays the current element. The
  // calls below would succeed on "a" if the error did not stop them.
  EXPECT_FALSE(stream.BeginElement(L"zzz", false));
  ASSERT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::RequiredElementNotFound);
  const std::wstring message = ErrorText(stream);

  // Start values that differ from the file's contents and from the defaults passed below, so any
  // write would show. In the error state even the optional readers leave the variable alone and do
  // not store their default.
  std::int32_t i = -3;
  double d = -3.5;
  KvUWideString w(L"keep");
  KvUWideStringBuffer wb(L"keep");
  EXPECT_FALSE(stream.AttributeOpt(L"n", &i, 9));
  EXPECT_FALSE(stream.AttributeReq(L"n", &i));
  EXPECT_FALSE(stream.CharacterDataOpt(&d, 9.0));
  EXPECT_FALSE(stream.CharacterDataReq(&i));
  EXPECT_FALSE(stream.AttributeOpt(L"n", &w, L"default"));
  EXPECT_FALSE(stream.CharacterDataOpt(&wb, L"default"));
  EXPECT_EQ(i, -3);
  EXPECT_EQ(d, -3.5);
  EXPECT_EQ(std::wstring(w.GetString()), L"keep");
  EXPECT_EQ(wb.Str(), L"keep");
  EXPECT_FALSE(stream.BeginUnknownElement(nullptr));
  EXPECT_FALSE(stream.EndElement(L"a"));
  EXPECT_EQ(ElementPath(stream), L"model.a.") << "the path works in error and nothing moved";
  EXPECT_FALSE(stream.EndDocument(L"model"));
  EXPECT_EQ(ErrorText(stream), message);
}

// ---------------------------------------------------------------------------------------------
// Text readers

TEST_F(KvUXMLDOMReadStreamTest, CharacterData_FirstTextOrCdataNodeAsWritten) {
  struct Case {
    const char* name;
    const char* body;
    std::wstring text;
  };
  // The rule behind these cases: the first text or CDATA child counts, and the search passes over
  // comments and child elements to find it. Later pieces are not joined on, so
  // "before<!--c-->after" gives "before". Text inside a child element does not belong to its
  // parent.
  const Case cases[] = {
      {"no content", "<e/>", L""},
      {"plain", "<e>abc</e>", L"abc"},
      {"white space only is kept", "<e>  \t </e>", L"  \t "},
      {"not trimmed", "<e>  a b  </e>", L"  a b  "},
      {"comment first", "<e><!--c-->after</e>", L"after"},
      {"split by a comment", "<e>before<!--c-->after</e>", L"before"},
      {"child element first", "<e><c/>after</e>", L"after"},
      {"CDATA", "<e><![CDATA[<&>]]></e>", L"<&>"},
      {"only a child element", "<e><c>inner</c></e>", L""},
      {"references", "<e>&amp;&lt;&#13;&#x1F600;</e>", L"&<\r\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvUXMLDOMReadStream stream;
    OpenIn(stream, Doc("model", c.body));
    ASSERT_TRUE(stream.BeginElement(L"e", false));
    // Filled beforehand so that an untouched buffer would be noticed. An element without text
    // gives an empty string and the answer true; the default is not used, because the element
    // itself exists.
    KvUWideStringBuffer buffer(L"before");
    EXPECT_TRUE(stream.CharacterDataOpt(&buffer, L"default"));
    EXPECT_EQ(buffer.Str(), c.text);
    KvUWideString text;
    EXPECT_TRUE(stream.CharacterDataReq(&text));
    EXPECT_EQ(std::wstring(text.GetString()), c.text);
    EXPECT_TRUE(stream.CharacterDataReq(&buffer));
    EXPECT_EQ(buffer.Str(), c.text);
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  }
}

TEST_F(KvUXMLDOMReadStreamTest, Attribute_PresentEmptyAbsentAndPrefixed) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<e empty=\"\" v=\" a&amp;b \" x:p=\"pref\" xmlns:x=\"urn:x\"/>"));
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  KvUWideString w(L"x");
  KvUWideStringBuffer wb(L"x");
  // An attribute that is present but empty counts as found, so the default is not used.
  EXPECT_TRUE(stream.AttributeOpt(L"empty", &w, L"default"));
  EXPECT_EQ(std::wstring(w.GetString()), L"");
  EXPECT_TRUE(stream.AttributeReq(L"empty", &wb));
  EXPECT_EQ(wb.Str(), L"");
  EXPECT_TRUE(stream.AttributeReq(L"v", &wb));
  EXPECT_EQ(wb.Str(), L" a&b ");
  EXPECT_TRUE(stream.AttributeReq(L"x:p", &w)) << "the full name, prefix included";
  EXPECT_EQ(std::wstring(w.GetString()), L"pref");
  // Attributes go by their full written name, unlike elements, which go by the base name. "p"
  // alone therefore does not find "x:p", and the default is stored.
  EXPECT_FALSE(stream.AttributeOpt(L"p", &w, L"default"));
  EXPECT_EQ(std::wstring(w.GetString()), L"default");
  EXPECT_FALSE(stream.AttributeOpt(L"absent", &wb, L"default"));
  EXPECT_EQ(wb.Str(), L"default");
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

// Attribute names are the caller's text whatever memory holds it: a buffer reused for another
// name, and more names than a routine usually asks for.
TEST_F(KvUXMLDOMReadStreamTest, Attribute_NamesFromReusedBuffersAndManyNames) {
  std::string attributes;
  for (int i = 0; i < 80; ++i)
    attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i * 7) + "\"";
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<e" + attributes + "/>"));
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  // The second round asks for the same 80 names again, so a stream that remembers names from the
  // first round has to give the same values.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 80; ++i) {
      SCOPED_TRACE(i);
      // A new string in each pass, which may well land at the address of the previous one with
      // different text in it. A lookup that remembered names by pointer would return the value of
      // an earlier attribute.
      std::wstring name = L"a" + std::to_wstring(i);
      std::int32_t value = -1;
      EXPECT_TRUE(stream.AttributeReq(name.c_str(), &value));
      EXPECT_EQ(value, i * 7);
    }
  }
  wchar_t reused[] = L"a1";
  std::int32_t value = -1;
  EXPECT_TRUE(stream.AttributeReq(reused, &value));
  EXPECT_EQ(value, 7);
  // The same address now holds "a2", whose value is 2 * 7 = 14. A result of 7 would mean that the
  // stream had gone by the address and not by the text.
  reused[1] = L'2';
  EXPECT_TRUE(stream.AttributeReq(reused, &value));
  EXPECT_EQ(value, 14);
  reused[1] = L'x';
  EXPECT_FALSE(stream.AttributeOpt(reused, &value, 99));
  EXPECT_EQ(value, 99);
}

// Every required reader's "not found" error, each on a stream of its own.
TEST_F(KvUXMLDOMReadStreamTest, RequiredReaders_NotFoundMessages) {
  using Read = std::function<bool(KvUXMLDOMReadStream&)>;
  struct Case {
    const char* name;
    Read read;
    KvUXMLDOMStream::ErrorCode code;
    std::wstring message;  // {} stands for the file name
  };
  // Targets shared by the lambdas below. Their contents are not checked; this test is about codes
  // and messages.
  KvUWideStringBuffer wb;
  KvUWideString w;
  KvUStringBuffer nb;
  KvUString n;
  std::uint64_t u = 0;
  std::int32_t i = 0;
  double d = 0;
  bool b = false;
  // The name in parentheses depends on the type of the target, and both narrow string types report
  // "KvUString". The last two cases are not a missing text: an empty element gives the text "",
  // which then fails to convert, so the code is CharacterDataConversionFailed.
  const Case cases[] = {
      {"wide string buffer", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &wb); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (wide string buffer) attribute \"a\", not found in file: \"{}\"."},
      {"wide string", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &w); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (wide string) attribute \"a\", not found in file: \"{}\"."},
      {"string buffer", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &nb); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (KvUString) attribute \"a\", not found in file: \"{}\"."},
      {"string", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &n); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (KvUString) attribute \"a\", not found in file: \"{}\"."},
      {"nat64", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &u); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (nat64) attribute \"a\", not found in file: \"{}\"."},
      {"int32", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &i); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (int32) attribute \"a\", not found in file: \"{}\"."},
      {"float", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &d); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (float) attribute \"a\", not found in file: \"{}\"."},
      {"bool", [&](KvUXMLDOMReadStream& s) { return s.AttributeReq(L"a", &b); },
       KvUXMLDOMStream::RequiredAttributeNotFound,
       L"Required (bool) attribute \"a\", not found in file: \"{}\"."},
      {"int32 character data of an empty element",
       [&](KvUXMLDOMReadStream& s) { return s.CharacterDataReq(&i); },
       KvUXMLDOMStream::CharacterDataConversionFailed,
       L"Required (int32) character data, text: \"\" cannot be converted to int32 in file: "
       L"\"{}\"."},
      {"float character data of an empty element",
       [&](KvUXMLDOMReadStream& s) { return s.CharacterDataReq(&d); },
       KvUXMLDOMStream::CharacterDataConversionFailed,
       L"Required (float) character data, text: \"\" cannot be converted to float in file: "
       L"\"{}\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for each case, because the first error stays and would hide the message of
    // the next reader.
    KvUXMLDOMReadStream stream;
    OpenIn(stream, Doc("model", "<e/>"));
    ASSERT_TRUE(stream.BeginElement(L"e", false));
    EXPECT_FALSE(c.read(stream));
    EXPECT_EQ(stream.GetErrorCode(), c.code);
    std::wstring message = c.message;
    message.replace(message.find(L"{}"), 2, m_file);
    EXPECT_EQ(ErrorText(stream), message);
  }
}

TEST_F(KvUXMLDOMReadStreamTest, Readers_InsideAbsentElementsGiveDefaultsAndNoErrors) {
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<e a=\"1\">2</e>"));
  ASSERT_FALSE(stream.BeginElement(L"missing", true));
  // "e" does exist under "model", but it is looked for inside "missing". Everything in there
  // counts as absent, so even a required element gives false without an error, and it opens a
  // second absent level.
  ASSERT_FALSE(stream.BeginElement(L"e", false)) << "every element inside is absent";
  std::int32_t i = 0;
  double d = 0;
  bool b = false;
  std::uint64_t u = 0;
  KvUString n;
  KvUStringBuffer nb;
  KvUWideString w;
  KvUWideStringBuffer wb;
  EXPECT_FALSE(stream.AttributeOpt(L"a", &i, 41));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &d, 4.5));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &b, true));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &u, std::uint64_t{43}));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &n, "n"));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &nb, "nb"));
  EXPECT_FALSE(stream.AttributeOpt(L"a", &w, L"w"));
  EXPECT_FALSE(stream.CharacterDataOpt(&wb, L"wb"));
  EXPECT_EQ(i, 41);
  EXPECT_EQ(d, 4.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(u, 43u);
  EXPECT_STREQ(n.GetString(), "n");
  EXPECT_EQ(nb.Str(), "nb");
  EXPECT_EQ(std::wstring(w.GetString()), L"w");
  EXPECT_EQ(wb.Str(), L"wb");
  // Required readers inside an absent element answer false, leave the variable as it was and
  // record no error. The 7 shows that nothing was written, whereas the optional readers above
  // stored their defaults.
  i = 7;
  EXPECT_FALSE(stream.AttributeReq(L"a", &i));
  EXPECT_FALSE(stream.CharacterDataReq(&i));
  EXPECT_FALSE(stream.CharacterDataReq(&wb));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  // Two absent levels were opened, so two EndElement calls are needed before "e" can be found for
  // real.
  EXPECT_FALSE(stream.EndElement(L"e"));
  EXPECT_FALSE(stream.EndElement(L"missing"));
  ASSERT_TRUE(stream.BeginElement(L"e", false)) << "back in the existing element";
  EXPECT_TRUE(stream.AttributeReq(L"a", &i));
  EXPECT_EQ(i, 1);
}

// ---------------------------------------------------------------------------------------------
// Typed readers: the conversion table, read in a comma-decimal locale.

template <class T>
struct Row {
  // Pasted into the document as markup, so a row may use references such as "&amp;"; the value
  // then holds the resolved text.
  const char* text;
  bool converts;
  // Not looked at when `converts` is false; the check then expects the default.
  T value;
};

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
template <>
bool Same(const double& a, const double& b) {
  // With == the "NaN" row could not pass, and "-0" would also accept +0. The bitwise comparison
  // settles both.
  return SameDouble(a, b);
}
template <>
bool Same(const KvUStringBuffer& a, const KvUStringBuffer& b) {
  return a.Str() == b.Str();
}

std::string Print(const KvUStringBuffer& v) {
  return v.Str();
}
template <class T>
std::string Print(const T& v) {
  std::ostringstream out;
  // 17 significant digits are enough to tell neighbouring doubles apart, so a failure shows
  // 0.30000000000000004 and not a rounded 0.3.
  out.precision(17);
  out << v;
  return out.str();
}

class KvUXMLDOMReadStreamTypedTest : public KvUXMLDOMReadStreamTest {
 protected:
  // Each row as attribute "a" of <e>, read optional and then required.
  template <class T, class D>
  void CheckAttributes(const std::vector<Row<T>>& rows, const wchar_t* type_name, D def,
                       T expected_default) {
    // The German locale is active while the stream is opened and read, so a conversion that
    // followed the caller's locale would show up: "1,5" must give 1.0 and "1.5" must give 1.5. The
    // default comes as `def` and again as `expected_default` because a string buffer takes its
    // default as a plain character pointer.
    kvtest::GermanLocale german;
    const std::string locale = kvtest::CurrentLocale();
    for (const Row<T>& row : rows) {
      SCOPED_TRACE(std::string("attribute text \"") + row.text + "\"");
      // One stream for each row, since a required read that fails leaves an error which would
      // block the rows after it.
      KvUXMLDOMReadStream stream;
      OpenIn(stream, Doc("model", std::string("<e a=\"") + row.text + "\"/>"));
      ASSERT_TRUE(stream.BeginElement(L"e", false));
      T value{};
      EXPECT_EQ(stream.AttributeOpt(L"a", &value, def), row.converts);
      const T& wanted = row.converts ? row.value : expected_default;
      EXPECT_TRUE(Same(value, wanted)) << Print(value) << " wanted " << Print(wanted);
      // A failed conversion in an optional reader gives the default and the answer false but
      // records nothing. That is why the required read can follow on the same stream.
      EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);

      T required = expected_default;
      EXPECT_EQ(stream.AttributeReq(L"a", &required), row.converts);
      if (row.converts) {
        EXPECT_TRUE(Same(required, row.value)) << Print(required);
        EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
      } else {
        EXPECT_TRUE(Same(required, expected_default)) << "unchanged";
        EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::AttributeConversionFailed);
        // The message quotes the text as the parser delivers it. Comparing with the raw row text
        // works as long as rows that do not convert contain no references such as "&amp;".
        EXPECT_EQ(ErrorText(stream), std::wstring(L"Required (") + type_name +
                                         L") attribute \"a\", text: \"" + kvtest::Wide(row.text) +
                                         L"\" cannot be converted to " + type_name +
                                         L" in file: \"" + m_file + L"\".");
      }
      // Closing has to restore the locale even when an error is recorded, as it is after a row
      // that does not convert.
      stream.Close();
      EXPECT_EQ(kvtest::ThreadLocale(), locale);
    }
  }

  template <class T>
  void CheckCharacterData(const std::vector<Row<T>>& rows, const wchar_t* type_name, T def) {
    // Follows the same steps as CheckAttributes for the text of <e>. The empty row makes an
    // element without content, and the row of one blank relies on white space being kept, since
    // the message has to quote that blank.
    kvtest::GermanLocale german;
    for (const Row<T>& row : rows) {
      SCOPED_TRACE(std::string("character data \"") + row.text + "\"");
      KvUXMLDOMReadStream stream;
      OpenIn(stream, Doc("model", std::string("<e>") + row.text + "</e>"));
      ASSERT_TRUE(stream.BeginElement(L"e", false));
      T value{};
      EXPECT_EQ(stream.CharacterDataOpt(&value, def), row.converts);
      EXPECT_TRUE(Same(value, row.converts ? row.value : def)) << Print(value);
      T required = def;
      EXPECT_EQ(stream.CharacterDataReq(&required), row.converts);
      if (row.converts) {
        EXPECT_TRUE(Same(required, row.value)) << Print(required);
      } else {
        EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::CharacterDataConversionFailed);
        EXPECT_EQ(ErrorText(stream), std::wstring(L"Required (") + type_name +
                                         L") character data, text: \"" + kvtest::Wide(row.text) +
                                         L"\" cannot be converted to " + type_name +
                                         L" in file: \"" + m_file + L"\".");
      }
    }
  }
};

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint64_t kNat64Max = std::numeric_limits<std::uint64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit: "1.9" gives 1 and "0x10" gives 0. Values out of range are held at the nearest limit, so
// "99999999999" gives 2147483647. Without a digit at the start there is no value.
const std::vector<Row<std::int32_t>> kInt32Rows = {
    {"7", true, 7},
    {" 12abc", true, 12},
    {"+5", true, 5},
    {"-17", true, -17},
    {"007", true, 7},
    {"2147483647", true, kInt32Max},
    {"-2147483648", true, kInt32Min},
    {"99999999999", true, kInt32Max},
    {"-99999999999", true, kInt32Min},
    {"999999999999999999999999", true, kInt32Max},
    {"1.9", true, 1},
    {"0x10", true, 0},
    {"abc", false, 0},
    {"", false, 0},
    {" ", false, 0},
    {"-", false, 0},
    {"+-1", false, 0},
    {"\xEF\xBC\x91", false, 0},  // a full-width digit is no digit
};

TEST_F(KvUXMLDOMReadStreamTypedTest, Int32) {
  CheckAttributes(kInt32Rows, L"int32", std::int32_t{5}, std::int32_t{5});
  CheckCharacterData(kInt32Rows, L"int32", std::int32_t{5});
}

TEST_F(KvUXMLDOMReadStreamTypedTest, Nat64) {
  // A minus sign is accepted and wraps around modulo 2^64: "-5" gives 2^64 - 5, which is kNat64Max
  // - 4, and "-18446744073709551615" gives 1. Digits that go beyond 64 bits give the maximum, with
  // or without the sign.
  const std::vector<Row<std::uint64_t>> rows = {
      {"0", true, 0},
      {"18446744073709551615", true, kNat64Max},
      {"18446744073709551616", true, kNat64Max},
      {"-1", true, kNat64Max},
      {"-5", true, kNat64Max - 4},
      {"-18446744073709551615", true, 1},
      {"-18446744073709551616", true, kNat64Max},
      {"  42 tail", true, 42},
      {"9223372036854775808", true, std::uint64_t{1} << 63},
      {"x1", false, 0},
      {"", false, 0},
  };
  CheckAttributes(rows, L"nat64", std::uint64_t{99}, std::uint64_t{99});
}

TEST_F(KvUXMLDOMReadStreamTypedTest, Bool) {
  // Text that starts with a number goes by that number, with anything but zero being true and
  // trailing characters ignored, so " 0x" is false. Otherwise the text must be exactly "true" or
  // "false" in lower case, with white space allowed around it. The default is true, so a refused
  // row cannot be mistaken for a false one.
  const std::vector<Row<bool>> rows = {
      {"1", true, true},
      {"0", true, false},
      {"2", true, true},
      {"-1", true, true},
      {"-0", true, false},
      {" 0x", true, false},
      {"99999999999999999999999", true, true},
      {"true", true, true},
      {"false", true, false},
      {" \t\ntrue \r\n", true, true},
      {"  false\t", true, false},
      {"True", false, false},
      {"FALSE", false, false},
      {"truex", false, false},
      {"true 1", false, false},
      {"tru", false, false},
      {"+true", false, false},
      {"t r u e", false, false},
      {"", false, false},
      {"yes", false, false},
  };
  CheckAttributes(rows, L"bool", true, true);
}

TEST_F(KvUXMLDOMReadStreamTypedTest, Double) {
  // Reading stops at the first character that does not fit: "1,5" gives 1.0 and "5e" gives 5.0.
  // Too large a value becomes infinity. Hexadecimal forms count too: "0x1p-3" is 1/8, and
  // "-0X1.8P1" is -1.5 * 2 = -3.0.
  const std::vector<Row<double>> rows = {
      {"1.5", true, 1.5},
      {"1,5", true, 1.0},
      {"-0", true, -0.0},
      {"+.5", true, 0.5},
      {" 2.5x", true, 2.5},
      {"1e308", true, 1e308},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"1e309", true, kInf},
      {"4.9406564584124654e-324", true, 4.9406564584124654e-324},
      {"2.2250738585072014e-308", true, 2.2250738585072014e-308},
      {"0.30000000000000004", true, 0.30000000000000004},
      {"INF", true, kInf},
      {"-INF", true, -kInf},
      {"inf", true, kInf},
      {"infinity", true, kInf},
      {"NaN", true, kNaN},
      {"nan", true, kNaN},
      {"0x1p-3", true, 0.125},
      {"-0X1.8P1", true, -3.0},
      {"5e", true, 5.0},
      {".", false, 0},
      {"e5", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"\xE2\x88\x9E", false, 0},
  };
  CheckAttributes(rows, L"float", 9.25, 9.25);
  CheckCharacterData(rows, L"float", 9.25);
}

// Doubles read exactly as strtod reads them under "C" (value bits and whether a number was
// read), on both sides of the boundary between the usual decimal forms and the others.
TEST_F(KvUXMLDOMReadStreamTypedTest, Double_ReadsAsStrtodInTheCLocale) {
  // 400 digits after the point, for a value close to 3.33: a reader with a fixed-size digit buffer
  // or a digit limit would show itself here.
  const std::string long_digits = "0." + std::string(400, '3') + "e1";
  // 330 digits before the point go beyond the largest double, about 1.8e308, so the result is
  // infinity although no exponent is written.
  const std::string many_digits = std::string(330, '9') + ".5";
  const std::vector<std::string> texts = {
      "0",
      "-0.0",
      "+0",
      "+1.25",
      "+-1",
      "-+1",
      "--1",
      "-",
      "+",
      ".",
      "-.",
      ".e1",
      "-.5",
      "5.",
      "00012.500",
      "1e",
      "1e+",
      "1e-",
      "1E5",
      "1e+05",
      "2.5e-3x",
      "1.5.3",
      "7e1.5",
      "123456789012345678901234567890",
      "0.1000000000000000055511151231257827",
      "9007199254740993",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "1e-400",
      "-1e-400",
      "1e400",
      "-1e400",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "2.2250738585072011e-308",
      "0x",
      "0x1",
      "0xg",
      "-0x1.8p1",
      "0X.8",
      "0x1p",
      "inF",
      "-Infinity",
      "infinit",
      "nan(123)",
      "-nan",
      "NAN(",
      long_digits,
      many_digits,
  };
  // An explicit "C" locale lets strtod_l give the reference values while the German locale is
  // active; plain strtod would go by the current one.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  ASSERT_NE(c_locale, static_cast<locale_t>(nullptr));
  // The texts become the attributes a0, a1 and so on of one element and are pasted in unescaped,
  // so a new text must not contain quotes, "<" or "&".
  std::string attributes;
  for (std::size_t i = 0; i < texts.size(); ++i)
    attributes += " a" + std::to_string(i) + "=\"" + texts[i] + "\"";
  kvtest::GermanLocale german;
  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<e" + attributes + "/>"));
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text \"" + texts[i] + "\"");
    char* end = nullptr;
    const double wanted = strtod_l(texts[i].c_str(), &end, c_locale);
    // When nothing could be read, strtod_l sets `end` back to the start of the text. "+-1" is such
    // a case, and the stream must then answer false and store the default 9.25.
    const bool converts = end != texts[i].c_str();
    double value = 9.25;
    const std::wstring name = L"a" + std::to_wstring(i);
    // The optional reader is used because it records no error when a text does not convert; that
    // way one stream can serve the whole list.
    EXPECT_EQ(stream.AttributeOpt(name.c_str(), &value, 9.25), converts);
    EXPECT_TRUE(SameDouble(value, converts ? wanted : 9.25))
        << Print(value) << " wanted " << Print(wanted);
  }
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  freelocale(c_locale);
}

// A derived stream that reads its texts its own way: every other reader reads through it.
class SpelledNumberStream : public KvUXMLDOMReadStream {
 public:
  using KvUXMLDOMReadStream::AttributeOpt;
  using KvUXMLDOMReadStream::CharacterDataOpt;
  // Overriding one overload hides the others of the same name, so the using declarations above are
  // needed for callers to reach the typed ones. The text is exchanged only after a successful
  // read, so a default passes through unchanged.
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    const bool read = KvUXMLDOMReadStream::AttributeOpt(name, value, def);
    if (read && value->Str() == L"seven") value->SetString(L"7");
    return read;
  }
  // Gives "7.5" where the attribute reader gives "7", so the test can tell which of the two
  // overrides a value came through.
  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override {
    const bool read = KvUXMLDOMReadStream::CharacterDataOpt(value, def);
    if (read && value->Str() == L"seven") value->SetString(L"7.5");
    return read;
  }
};

TEST_F(KvUXMLDOMReadStreamTypedTest, Readers_GoThroughADerivedStreamsBufferReaders) {
  SpelledNumberStream stream;
  OpenIn(stream, Doc("model", "<e n=\"seven\" s=\"other\">seven</e>"));
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  std::int32_t n = 0;
  // "seven" is no number, so the 7 proves that the typed reader fetched its text through the
  // overridden buffer reader. The same holds for the unsigned and the wide string reads below.
  EXPECT_TRUE(stream.AttributeReq(L"n", &n));
  EXPECT_EQ(n, 7);
  std::uint64_t u = 0;
  EXPECT_TRUE(stream.AttributeOpt(L"n", &u, std::uint64_t{1}));
  EXPECT_EQ(u, 7u);
  KvUWideString wide;
  EXPECT_TRUE(stream.AttributeReq(L"n", &wide));
  EXPECT_STREQ(wide.GetString(), L"7");
  KvUStringBuffer narrow;
  EXPECT_TRUE(stream.AttributeOpt(L"s", &narrow, "dflt"));
  EXPECT_EQ(narrow.Str(), "other");
  double d = 0;
  EXPECT_TRUE(stream.CharacterDataReq(&d));
  EXPECT_EQ(d, 7.5);
  KvUWideStringBuffer text;
  EXPECT_TRUE(stream.CharacterDataReq(&text));
  EXPECT_EQ(text.Str(), L"7.5");
  EXPECT_FALSE(stream.AttributeOpt(L"absent", &n, 3));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
}

TEST_F(KvUXMLDOMReadStreamTypedTest, NarrowStrings) {
  auto buffer = [](const char* text) {
    KvUStringBuffer b;
    b.SetString(text);
    return b;
  };
  const std::vector<Row<KvUStringBuffer>> rows = {
      {"abc", true, buffer("abc")},
      {"", true, buffer("")},
      {" P-1 &amp; x ", true, buffer(" P-1 & x ")},
      {"caf\xC3\xA9", false, buffer("")},
      {"\xF0\x9F\x98\x80", false, buffer("")},
  };
  CheckAttributes(rows, L"KvUString", "dflt", buffer("dflt"));

  KvUXMLDOMReadStream stream;
  OpenIn(stream, Doc("model", "<e a=\"A-17\" b=\"\xC3\xA9\"/>"));
  ASSERT_TRUE(stream.BeginElement(L"e", false));
  KvUString n;
  EXPECT_TRUE(stream.AttributeReq(L"a", &n));
  EXPECT_STREQ(n.GetString(), "A-17");
  // The optional read stores its default and records nothing, so the required read of the same
  // attribute below still runs and can report its own error.
  EXPECT_FALSE(stream.AttributeOpt(L"b", &n, "dflt"));
  EXPECT_STREQ(n.GetString(), "dflt");
  EXPECT_FALSE(stream.AttributeReq(L"b", &n));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::AttributeConversionFailed);
  EXPECT_EQ(ErrorText(stream),
            L"Required (KvUString) attribute \"b\", text: \"\u00e9\" cannot be converted to "
            L"KvUString in file: \"" +
                m_file + L"\".");
}

// ---------------------------------------------------------------------------------------------
// Guarded parser calls: each failure records its code and the call's text with its line.

struct GuardedCase {
  const char* name;
  const char* method;  // null: the document's creation fails
  // Calls made by `setup` do not count, since the fault is armed after it. With 2, the first call
  // made by `act` succeeds and the second one fails.
  int nth;             // which call of the method fails, counted from arming
  // Runs up to the call under test (with the fault armed before `act`).
  std::function<void(KvUXMLDOMReadStream&, const std::wstring&)> setup;
  // Must answer false once the fault is armed. If the faulty call were not reached, the answer
  // would be true and the case would fail.
  std::function<bool(KvUXMLDOMReadStream&, const std::wstring&)> act;
  KvUXMLDOMStream::ErrorCode code;
  // The call as it is written in the stream's source, since the message quotes it. Renaming a
  // variable in such a call there means changing the text here.
  const char* command;
  bool located;  // the message names the source file and line
};

// The text of one line of our source, and the two after it (a call may be wrapped).
std::string SourceLines(int line) {
  // Lines are counted from 1, as in the messages. The source is read at run time from the project
  // directory; if it cannot be opened the result is empty and the search for the command fails.
  std::ifstream in(kvtest::ProjectDir() + "/" + kSourceFile);
  std::string text, out;
  for (int n = 1; std::getline(in, text); ++n)
    if (n >= line && n <= line + 2) out += text;
  return out;
}

std::string WithoutBlanks(std::string s) {
  // Removes spaces so that a call wrapped over several lines still matches: "load(filename_v," and
  // an indented "&success)" join up to "load(filename_v,&success)". Tabs are not removed.
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

TEST_F(KvUXMLDOMReadStreamTest, GuardedCalls_FailureRecordsCodeCommandAndLine) {
  using Stream = KvUXMLDOMReadStream;
  // The setup lambdas bring a stream to the state in which the call under test comes next. They
  // return void because the ASSERT macros require it, and a failed ASSERT leaves only the lambda;
  // the loop checks for that afterwards.
  auto none = [](Stream&, const std::wstring&) {};
  auto open = [](Stream& s, const std::wstring& f) { return s.Open(f.c_str(), true); };
  auto opened = [](Stream& s, const std::wstring& f) { ASSERT_TRUE(s.Open(f.c_str(), true)); };
  auto in_document = [](Stream& s, const std::wstring& f) {
    ASSERT_TRUE(s.Open(f.c_str(), true));
    ASSERT_TRUE(s.BeginDocument(L"model", true));
  };
  auto in_item = [](Stream& s, const std::wstring& f) {
    ASSERT_TRUE(s.Open(f.c_str(), true));
    ASSERT_TRUE(s.BeginDocument(L"model", true));
    ASSERT_TRUE(s.BeginElement(L"item", false));
  };
  // Opens and closes the first item, so that the next BeginUnknownElement continues from the last
  // closed element instead of starting at the first child.
  auto after_first = [](Stream& s, const std::wstring& f) {
    ASSERT_TRUE(s.Open(f.c_str(), true));
    ASSERT_TRUE(s.BeginDocument(L"model", true));
    ASSERT_TRUE(s.BeginUnknownElement(nullptr));
    ASSERT_TRUE(s.EndElement(L"item"));
  };
  auto in_group = [](Stream& s, const std::wstring& f) {
    ASSERT_TRUE(s.Open(f.c_str(), true));
    ASSERT_TRUE(s.BeginDocument(L"model", true));
    ASSERT_TRUE(s.BeginElement(L"group", false));
  };
  KvUWideStringBuffer text;
  std::int32_t number = 0;
  // Several cases fail the same parser method at different places, and the setup decides which
  // call is hit. For example, get_documentElement fails inside Open when nothing was opened
  // before, and inside BeginDocument when the stream is already open.
  const GuardedCase cases[] = {
      {"create the document", nullptr, 1, none, open, KvUXMLDOMStream::ComError,
       "m_pimpl->m_dom_document.CreateInstance(__uuidof(KVXML::DOMDocument60))", true},
      {"validate-on-parse", "IXMLDOMDocument::put_validateOnParse", 1, none, open,
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_dom_document->put_validateOnParse(0)", true},
      {"load", "IXMLDOMDocument::load", 1, none, open, KvUXMLDOMStream::ComCallFailed,
       "m_pimpl->m_dom_document->load(filename_v, &success)", true},
      {"file version: document element", "IXMLDOMDocument::get_documentElement", 1, none, open,
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_dom_document->get_documentElement(&element)",
       true},
      {"BeginDocument: document element", "IXMLDOMDocument::get_documentElement", 1, opened,
       [](Stream& s, const std::wstring&) { return s.BeginDocument(L"model", true); },
       KvUXMLDOMStream::ComCallFailed,
       "m_pimpl->m_dom_document->get_documentElement(&m_pimpl->m_current_element)", true},
      {"BeginDocument: base name", "IXMLDOMNode::get_baseName", 1, opened,
       [](Stream& s, const std::wstring&) { return s.BeginDocument(L"model", true); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_baseName(&bs_name)", true},
      {"BeginElement: first child", "IXMLDOMNode::get_firstChild", 1, in_document,
       [](Stream& s, const std::wstring&) { return s.BeginElement(L"group", false); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_firstChild(&next)", true},
      {"BeginElement: base name", "IXMLDOMNode::get_baseName", 1, in_document,
       [](Stream& s, const std::wstring&) { return s.BeginElement(L"group", false); },
       KvUXMLDOMStream::ComCallFailed, "next->get_baseName(&bs_name)", true},
      {"BeginElement: next sibling", "IXMLDOMNode::get_nextSibling", 1, in_document,
       [](Stream& s, const std::wstring&) { return s.BeginElement(L"group", false); },
       KvUXMLDOMStream::ComCallFailed, "next->get_nextSibling(&next2)", true},
      {"BeginUnknownElement: first child", "IXMLDOMNode::get_firstChild", 1, in_document,
       [](Stream& s, const std::wstring&) { return s.BeginUnknownElement(nullptr); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_firstChild(&next)", true},
      {"BeginUnknownElement: after the last closed", "IXMLDOMNode::get_nextSibling", 1, after_first,
       [](Stream& s, const std::wstring&) { return s.BeginUnknownElement(nullptr); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_last_found_element->get_nextSibling(&next)",
       true},
      // After the item comes a comment, then group: the second sibling call passes over it.
      {"BeginUnknownElement: passing over a comment", "IXMLDOMNode::get_nextSibling", 2,
       after_first, [](Stream& s, const std::wstring&) { return s.BeginUnknownElement(nullptr); },
       KvUXMLDOMStream::ComCallFailed, "next->get_nextSibling(&sibling)", true},
      {"BeginUnknownElement: base name", "IXMLDOMNode::get_baseName", 1, in_document,
       [&](Stream& s, const std::wstring&) { return s.BeginUnknownElement(&text); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_baseName(&bs_name)", true},
      {"EndElement: parent", "IXMLDOMNode::get_parentNode", 1, in_group,
       [](Stream& s, const std::wstring&) { return s.EndElement(L"group"); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_parentNode(&parent)", true},
      {"GetElementPath: base name", "IXMLDOMNode::get_baseName", 1, in_group,
       [&](Stream& s, const std::wstring&) { return s.GetElementPath(&text); },
       KvUXMLDOMStream::ComCallFailed, "el->get_baseName(&bs_name)", true},
      {"GetElementPath: parent", "IXMLDOMNode::get_parentNode", 1, in_group,
       [&](Stream& s, const std::wstring&) { return s.GetElementPath(&text); },
       KvUXMLDOMStream::ComCallFailed, "el->get_parentNode(&parent)", true},
      {"character data: first child", "IXMLDOMNode::get_firstChild", 1, in_item,
       [&](Stream& s, const std::wstring&) { return s.CharacterDataOpt(&text, L""); },
       KvUXMLDOMStream::ComCallFailed, "m_pimpl->m_current_element->get_firstChild(&child_node)",
       true},
      {"character data: node type", "IXMLDOMNode::get_nodeType", 1, in_item,
       [&](Stream& s, const std::wstring&) { return s.CharacterDataOpt(&text, L""); },
       KvUXMLDOMStream::ComCallFailed, "child_node->get_nodeType(&type)", true},
      {"character data: node value", "IXMLDOMNode::get_nodeValue", 1, in_item,
       [&](Stream& s, const std::wstring&) { return s.CharacterDataOpt(&text, L""); },
       KvUXMLDOMStream::ComCallFailed, "child_node->get_nodeValue(&value_v)", true},
      {"character data: next sibling", "IXMLDOMNode::get_nextSibling", 1, in_item,
       [&](Stream& s, const std::wstring&) { return s.CharacterDataOpt(&text, L""); },
       KvUXMLDOMStream::ComCallFailed, "child_node->get_nextSibling(&temp)", true},
      {"required int32 character data keeps the parser's code", "IXMLDOMNode::get_nodeType", 1,
       in_item, [&](Stream& s, const std::wstring&) { return s.CharacterDataReq(&number); },
       KvUXMLDOMStream::ComCallFailed, "child_node->get_nodeType(&type)", true},
      {"attribute", "IXMLDOMElement::getAttribute", 1, in_item,
       [&](Stream& s, const std::wstring&) { return s.AttributeOpt(L"n", &text, L""); },
       KvUXMLDOMStream::ComError, "m_pimpl->m_current_element->getAttribute(name_bs, &value_v)",
       false},
      {"required int32 attribute keeps the parser's code", "IXMLDOMElement::getAttribute", 1,
       in_item, [&](Stream& s, const std::wstring&) { return s.AttributeReq(L"n", &number); },
       KvUXMLDOMStream::ComError, "m_pimpl->m_current_element->getAttribute(name_bs, &value_v)",
       false},
  };
  // The layout makes the calls under test necessary. The comment inside <item> comes before its
  // text, so reading the text needs a next sibling; <item> comes before <group>, so finding the
  // group needs one too; and the comment between them gives BeginUnknownElement something to pass
  // over.
  const std::wstring file =
      Write("doc.xml",
            Doc("model", "<item n=\"3\"><!--c-->4</item><!--between--><group><part/></group>"));
  kvtest::LogCapture log;  // a failed file version logs its line
  for (const GuardedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the stream is constructed and set up, so that a fault left over from the
    // previous case cannot hit the preparation.
    KvComFault::Reset();
    KvUXMLDOMReadStream stream;
    c.setup(stream, file);
    // A fatal failure inside a setup lambda does not end the test by itself; going on would arm
    // the fault against a stream in the wrong state.
    if (HasFatalFailure()) return;
    ASSERT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
    if (c.method)
      KvComFault::FailMethod(c.method, E_FAIL, c.nth);
    else
      KvComFault::FailCreate(KV_UUIDOF(KVXML::DOMDocument60), E_FAIL, c.nth);
    EXPECT_FALSE(c.act(stream, file));
    // Disarmed before the results are read, so that the checks below do not run into the fault.
    KvComFault::Reset();
    EXPECT_EQ(stream.GetErrorCode(), c.code);
    const std::string message = kvtest::Utf8(ErrorText(stream));
    if (!c.located) {
      // The number is E_FAIL, 0x80004005, printed as a signed 32-bit value. Calls that are not
      // located quote the command and name no source file or line.
      EXPECT_EQ(message,
                "COM error: -2147467259, processing command: \"" + std::string(c.command) + "\"");
      continue;
    }
    std::smatch match;
    const std::string head = std::string(kSourceFile) + ": ";
    const std::string tail =
        ": COM error: -2147467259, processing command: " + std::string(c.command);
    // The size is compared first because the later subtraction would wrap around on a message that
    // is too short. Requiring more than head and tail together leaves at least one character for
    // the line number between them.
    ASSERT_TRUE(message.size() > head.size() + tail.size() &&
                message.compare(0, head.size(), head) == 0 &&
                message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << message;
    const std::string line =
        message.substr(head.size(), message.size() - head.size() - tail.size());
    // Makes sure that what is left is a plain positive number, so std::stoi below cannot throw
    // because of stray text.
    ASSERT_TRUE(std::regex_match(line, std::regex("[1-9][0-9]*"))) << message;
    // Checks that the reported line really holds the quoted call: the command, without spaces,
    // must occur in that line or the two after it. A line number taken from a shared helper
    // instead of the place of the call would fail here.
    EXPECT_NE(WithoutBlanks(SourceLines(std::stoi(line))).find(WithoutBlanks(c.command)),
              std::string::npos)
        << "line " << line << " of " << kSourceFile << " is not the call";
  }
}

}  // namespace
