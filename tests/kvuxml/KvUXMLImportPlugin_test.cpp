// File: KvUXMLImportPlugin_test.cpp
// The import plugin base: opening a file classifies the stream's failure into a log line, a
// message for the progress reporter and a plugin status.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLImportPlugin.h>

#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

// Checks how an import plugin's OpenURL turns the outcome of opening a file into a returned
// status, a log line and a message to the progress reporter. A test writes a small file, opens it
// through a derived class that makes OpenURL callable, and compares the stream's error code, the
// captured log and the recorded reports. Some tests provoke the codes with real content, another
// presets them on the stream. Whether files are validated hangs on a global option, which the
// fixture switches off again. The last test covers construction, copying and the defaults of the
// base.
class TestPlugin : public KvUXMLImportPlugin {
 public:
  using KvUXMLImportPlugin::KvUXMLImportPlugin;
  using KvUXMLImportPlugin::OpenURL;
};

// Records every message; answers `answer` (OpenURL does not look at it).
class RecordingProgress : public KvOpProgress {
 public:
  // The message is kept as a string of its own, so it can be examined after OpenURL has returned.
  struct Call {
    int level;
    std::wstring message;
    bool show;
  };
  bool ReportMessage(int level, const wchar_t* message, bool show) override {
    // A null message is recorded as marker text, since building a string from a null pointer is
    // undefined.
    calls.push_back({level, message ? message : L"(null)", show});
    return answer;
  }
  std::vector<Call> calls;
  bool answer = false;
};

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". The tests use it to demand exactly one log line, not just at least one.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Gives an empty string for a version without a schema.
std::string Location(KvUQDFileVersion::FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(version, &schema)) {
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  }
  return kvtest::Utf8(location.GetString());
}

std::string Exchange(const std::string& location, const std::string& attributes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<exchange"
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:noNamespaceSchemaLocation=\"" +
         location + "\"\n    " + attributes + "/>\n";
}

class KvUXMLImportPluginTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KvUXMLCore::Initialise();
  }
  void TearDown() override {
    // The option is global and would otherwise stay as the last row of a test left it.
    KvUOption::SetBoolean("general.xml.validate", false);
    KvUXMLCore::Terminate();
    kvtest::TempDirTest::TearDown();
  }

  TestPlugin m_plugin{0u, "xml-import", 1};
};

// A schema problem rejects the file, a parsing problem fails it, and an unknown file version is
// passed as OK though the stream holds an error code.
TEST_F(KvUXMLImportPluginTest, OpenURL_FilesClassifiedByTheStreamsError) {
  const std::string valid = Exchange(Location(KvUQDFileVersion::Version414),
                                     "units=\"cm\" filename=\"a.kvd\" filepath=\"/p\"");
  // Line 3 lacks the source file that version 414 requires.
  const std::string invalid = Exchange(Location(KvUQDFileVersion::Version414), "units=\"cm\"");
  // The location is well formed but names a schema that is not in the schema directory.
  const std::string no_schema = Exchange("schemas/kvuxml-9999.xsd", "units=\"cm\"");
  struct Case {
    const char* label;
    std::string content;
    bool validate;
    KvUXMLDOMStream::ErrorCode code;
    KvOpPlugin::ExportStatus status;
    const char* log;         // null: no line of OpenURL's own
    const wchar_t* message;  // null: no message reported
    // Set for the validity error, whose text goes on after "column " with details that the row
    // does not spell out.
    bool message_is_prefix;
  };
  const Case cases[] = {
      {"valid", valid, true, KvUXMLDOMStream::NoError, KvOpPlugin::ExportOK, nullptr, nullptr,
       false},
      {"schema missing", no_schema, true, KvUXMLDOMStream::SchemaNotFound,
       KvOpPlugin::ExportRejected, "xml-import: XML schema not found", L"Cannot find schema file",
       false},
      {"not valid", invalid, true, KvUXMLDOMStream::NotValid, KvOpPlugin::ExportRejected,
       "xml-import: XML not valid", L"The XML file is invalid.\n\nLine 3, column ", true},
      {"not XML", "not XML at all", false, KvUXMLDOMStream::ParsingFailed, KvOpPlugin::ExportFailed,
       "xml-import: XML parsing failed", L"The XML file is invalid.", false},
      // The validator's first pass finds no schema location in it.
      {"not XML, validation on", "not XML at all", true, KvUXMLDOMStream::SchemaNotFound,
       KvOpPlugin::ExportRejected, "xml-import: XML schema not found", L"Cannot find schema file",
       false},
      {"no file version", "<exchange units=\"cm\"/>", false, KvUXMLDOMStream::UnknownFileVersion,
       KvOpPlugin::ExportOK, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kvtest::WriteFile(Path("in.xml"), c.content);
    // Set on every pass and before OpenURL, so that a row does not inherit the choice of the row
    // before.
    KvUOption::SetBoolean("general.xml.validate", c.validate);
    KvUXMLDOMReadStream stream;
    RecordingProgress progress;
    // Created anew for each row, so the counts below cover this one call.
    kvtest::LogCapture log;
    EXPECT_EQ(m_plugin.OpenURL(&stream, WPath("in.xml").c_str(), "xml-import", &progress),
              c.status);
    EXPECT_EQ(stream.GetErrorCode(), c.code);
    if (c.log) {
      // Exactly one line: a failure logged twice would also fail here.
      EXPECT_EQ(Count(log.Text(), c.log), 1u) << log.Text();
    } else {
      // The fragment ": XML " is common to the log lines expected from OpenURL, so a count of zero
      // rules them out without forbidding other logging.
      EXPECT_EQ(Count(log.Text(), ": XML "), 0u) << log.Text();
    }
    if (!c.message) {
      EXPECT_TRUE(progress.calls.empty());
    } else {
      // Stops the test here, as the checks below index the first call.
      ASSERT_EQ(progress.calls.size(), 1u);
      EXPECT_EQ(progress.calls[0].level, 0);
      EXPECT_TRUE(progress.calls[0].show);
      KvUWideStringBuffer expected;
      // The stream's own error text is the reference: the plugin must pass it on unchanged.
      stream.GetErrorString(&expected);
      EXPECT_EQ(progress.calls[0].message, expected.GetString());
      if (c.message_is_prefix) {
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a "starts with" check.
        EXPECT_EQ(progress.calls[0].message.rfind(c.message, 0), 0u)
            << kvtest::Utf8(progress.calls[0].message);
      } else {
        EXPECT_EQ(progress.calls[0].message, c.message);
      }
    }
  }
}

// The status OK does not mean that a file can be read. With an unknown version the failure shows
// in the stream's code and in the calls that follow, so a caller has to check those.
TEST_F(KvUXMLImportPluginTest, OpenURL_OpenFileIsReadyAndUnknownVersionFailsLaterCalls) {
  const std::string valid = Exchange(Location(KvUQDFileVersion::Version414),
                                     "units=\"cm\" filename=\"a.kvd\" filepath=\"/p\"");
  kvtest::WriteFile(Path("good.xml"), valid);
  kvtest::WriteFile(Path("unversioned.xml"), "<exchange units=\"cm\"/>");
  // Shared by both openings, so the one check at the end covers the two of them.
  RecordingProgress progress;
  kvtest::LogCapture log;

  KvUXMLDOMReadStream good;
  ASSERT_EQ(m_plugin.OpenURL(&good, WPath("good.xml").c_str(), "xml-import", &progress),
            KvOpPlugin::ExportOK);
  // OpenURL leaves the stream at the start: the document element can be entered at once and its
  // attributes read.
  EXPECT_TRUE(good.BeginDocument(L"exchange", true));
  KvUWideStringBuffer units;
  EXPECT_TRUE(good.AttributeReq(L"units", &units));
  EXPECT_STREQ(units.GetString(), L"cm");

  KvUXMLDOMReadStream unversioned;
  ASSERT_EQ(
      m_plugin.OpenURL(&unversioned, WPath("unversioned.xml").c_str(), "xml-import", &progress),
      KvOpPlugin::ExportOK);
  EXPECT_EQ(unversioned.GetErrorCode(), KvUXMLDOMStream::UnknownFileVersion);
  // The error set during opening makes the first read call fail.
  EXPECT_FALSE(unversioned.BeginDocument(L"exchange", true));
  EXPECT_TRUE(progress.calls.empty());
}

// Every code the stream can hold, with and without a message: a stream that failed before
// OpenURL keeps its first error, so each code reaches the classification as it is.
TEST_F(KvUXMLImportPluginTest, OpenURL_EveryCodeMapsToItsStatusLogLineAndMessage) {
  struct Case {
    KvUXMLDOMStream::ErrorCode code;
    KvOpPlugin::ExportStatus status;
    const char* log;  // null: nothing logged by OpenURL
  };
  // Four codes are classified: unknown format, missing schema and invalid content are rejected,
  // and failed parsing is failed. The remaining rows give OK and no log line, although the stream
  // is in error.
  const Case cases[] = {
      {KvUXMLDOMStream::ComError, KvOpPlugin::ExportOK, nullptr},
      {KvUXMLDOMStream::ComCallFailed, KvOpPlugin::ExportOK, nullptr},
      {KvUXMLDOMStream::RequiredAttributeNotFound, KvOpPlugin::ExportOK, nullptr},
      {KvUXMLDOMStream::CharacterDataConversionFailed, KvOpPlugin::ExportOK, nullptr},
      {KvUXMLDOMStream::UnknownFormat, KvOpPlugin::ExportRejected, "plug: XML format unknown"},
      {KvUXMLDOMStream::SchemaNotFound, KvOpPlugin::ExportRejected, "plug: XML schema not found"},
      {KvUXMLDOMStream::NotValid, KvOpPlugin::ExportRejected, "plug: XML not valid"},
      {KvUXMLDOMStream::ParsingFailed, KvOpPlugin::ExportFailed, "plug: XML parsing failed"},
      {KvUXMLDOMStream::UnknownFileVersion, KvOpPlugin::ExportOK, nullptr},
      {KvUXMLDOMStream::WrongRootElement, KvOpPlugin::ExportOK, nullptr},
  };
  // The file itself is sound, so a status other than OK can come only from the preset code.
  kvtest::WriteFile(Path("in.xml"), Exchange(Location(KvUQDFileVersion::Version76), "units=\"m\""));
  for (const Case& c : cases) {
    // The text decides whether there is a report: a classified code with an empty message is
    // logged but not reported.
    for (const wchar_t* message : {L"", L"Earlier failure \u00e4"}) {
      SCOPED_TRACE(testing::Message()
                   << "code " << c.code << ", message " << kvtest::Utf8(message));
      KvUXMLDOMReadStream stream;
      // Must come before OpenURL, which then finds the stream already failed and keeps this code.
      stream.SetErrorCode(c.code, KvUWideStringBuffer(message));
      RecordingProgress progress;
      kvtest::LogCapture log;
      EXPECT_EQ(m_plugin.OpenURL(&stream, WPath("in.xml").c_str(), "plug", &progress), c.status);
      EXPECT_EQ(stream.GetErrorCode(), c.code);
      if (!c.log) {
        EXPECT_EQ(Count(log.Text(), ": XML "), 0u) << log.Text();
        // Holds for both messages: a code that is not classified is not reported even when it
        // carries text.
        EXPECT_TRUE(progress.calls.empty());
        continue;
      }
      EXPECT_EQ(Count(log.Text(), c.log), 1u) << log.Text();
      if (*message == L'\0') {
        EXPECT_TRUE(progress.calls.empty());
      } else {
        ASSERT_EQ(progress.calls.size(), 1u);
        EXPECT_EQ(progress.calls[0].message, message);
      }
    }
  }
}

// The reporter is optional. Without one the message is dropped, while the status and the log line
// stay the same.
TEST_F(KvUXMLImportPluginTest, OpenURL_NullProgressStillGivesStatusAndLogLine) {
  kvtest::WriteFile(Path("in.xml"), "not XML at all");
  KvUXMLDOMReadStream stream;
  kvtest::LogCapture log;
  EXPECT_EQ(m_plugin.OpenURL(&stream, WPath("in.xml").c_str(), "xml-import", nullptr),
            KvOpPlugin::ExportFailed);
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
  EXPECT_EQ(Count(log.Text(), "xml-import: XML parsing failed"), 1u) << log.Text();
}

// Needs no fixture, since nothing is opened. Type, name and interface version are followed through
// copy, move and assignment.
TEST(KvUXMLImportPlugin, Construction_ValuesReachTheFrameworkBase) {
  TestPlugin plugin(0x12u, "xml-import", 5);
  TestPlugin copied(plugin);
  TestPlugin moved(std::move(copied));
  TestPlugin assigned;
  assigned = moved;
  // The moved-from object is left out of the list; its values are not relied on.
  for (const TestPlugin* p : {&plugin, &moved, &assigned}) {
    EXPECT_EQ(p->GetType(), 0x12u);
    EXPECT_STREQ(p->GetName(), "xml-import");
    EXPECT_EQ(p->GetInterfaceVersion(), 5);
  }
  KvUWideStringBuffer name;
  // The display name is the plugin's name as wide text.
  assigned.IGetDisplayName(&name);
  EXPECT_STREQ(name.GetString(), L"xml-import");

  TestPlugin empty;
  // A default plugin has an empty name rather than a null one, as a null would fail this
  // comparison.
  EXPECT_STREQ(empty.GetName(), "");
  EXPECT_EQ(empty.GetType(), 0u);
  // An import plugin is an export plugin to the host; nothing is written by default.
  KvOpExportPlugin* base = &empty;
  EXPECT_TRUE(base->ShouldLogUsage());
  // The default export fails whatever it is given, here with null arguments, so a plugin that only
  // imports need not override it.
  EXPECT_EQ(base->IExport(0, nullptr, nullptr, nullptr), KvOpPlugin::ExportFailed);
}

}  // namespace
