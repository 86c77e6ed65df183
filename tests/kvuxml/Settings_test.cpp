// File: tests/kvuxml/Settings_test.cpp
// The settings example with its own schema table: the write stream's schema attributes, the
// validator's schema lookup and the version found from a location all follow the table; a
// refused table leaves the built-in one in force and nothing is written.
#include <KvTestSupport.h>
#include <Settings.h>
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Result = KvUXMLSchemaValidator::ValidationResult;

std::string SettingsTable() {
  return kvtest::ProjectDir() + "/examples/settings/data/schemas/schema-table.txt";
}

// The language is something a version 1 file may not hold, so a version 1 round trip has to give
// back AsVersion1 of this, not the sample itself. The second recent file has non-ASCII letters and
// markup characters that must be escaped.
Settings Sample() {
  Settings settings;
  settings.user = L"Zo\u00eb";
  settings.language = L"fr";
  settings.autosave = false;
  settings.autosave_minutes = 90;
  settings.zoom = 0.75;
  settings.recent_files = {L"/tmp/a.kvx", L"/tmp/\u00e9t\u00e9 & <hiver>.kvx"};
  return settings;
}

// The schema table and the validate option are set through static calls and outlive a test, so
// TearDown puts both back for the tests that follow.
class SettingsTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    KvUXMLCore::Initialise();
    KvUOption::SetBoolean("general.xml.validate", true);
  }
  void TearDown() override {
    KvUXMLStream::UseBuiltInSchemaTable();
    KvUOption::SetBoolean("general.xml.validate", false);
    KvUXMLCore::Terminate();
    TempDirTest::TearDown();
  }
  // SetUp leaves the built-in table in force, so a test that works with settings files calls this
  // first.
  void UseSettingsTable() {
    KvUStringBuffer message;
    ASSERT_TRUE(KvUXMLStream::LoadSchemaTable(kvtest::Wide(SettingsTable()).c_str(), &message))
        << message.Str();
  }
  // Uses a new validator for each call, so no result carries over from an earlier file. The
  // version is optional and is filled in whatever the result was.
  Result Validate(const std::string& name, KvUQDFileVersion::FileVersion* version = nullptr) {
    KvUXMLSchemaValidatorQD validator;
    const Result result = validator.ValidateURL(WPath(name).c_str());
    if (version) *version = validator.GetFileVersion();
    return result;
  }
};

}  // namespace

TEST_F(SettingsTest, RoundTrip_BothVersionsValidatedAndVersionFound) {
  UseSettingsTable();
  const struct {
    KvUQDFileVersion::FileVersion version;
    const char* location;
    Settings expected;
  } cases[] = {
      {kSettingsVersion1, "schemas/settings-1.xsd", AsVersion1(Sample())},
      {kSettingsVersion2, "https://schemas.example.invalid/settings/settings-2.xsd", Sample()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    Settings written = Sample();
    const std::string name = "settings-" + std::to_string(c.version) + ".xml";
    ASSERT_TRUE(SaveSettings(WPath(name).c_str(), c.version, written));
    const std::string text = kvtest::ReadFile(Path(name));
    // Matches the whole start tag as text, so the order of the two attributes and the absence of
    // others are checked as well.
    EXPECT_NE(
        text.find(std::string("<settings xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                              " xsi:noNamespaceSchemaLocation=\"") +
                  c.location + "\">"),
        std::string::npos)
        << text;

    KvUQDFileVersion::FileVersion found = KvUQDFileVersion::NoVersion;
    EXPECT_EQ(Validate(name, &found), KvUXMLSchemaValidator::ResultValid);
    EXPECT_EQ(found, c.version);

    Settings read;
    KvUWideStringBuffer error;
    // Reset so that the version the validator found above cannot pass for the one LoadSettings has
    // to find itself.
    found = KvUQDFileVersion::NoVersion;
    ASSERT_TRUE(LoadSettings(WPath(name).c_str(), &read, &found, &error))
        << kvtest::Utf8(error.Str());
    EXPECT_EQ(found, c.version);
    EXPECT_TRUE(read == c.expected);
  }
}

TEST_F(SettingsTest, Validate_EachVersionAgainstItsOwnSchema) {
  UseSettingsTable();
  const std::string head =
      "<?xml version=\"1.0\"?>\n<settings "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"";
  const std::string v1 = head + "schemas/settings-1.xsd\">";
  const std::string v2 = head + "https://schemas.example.invalid/settings/settings-2.xsd\">";
  const std::string body = "<autosave enabled=\"1\" minutes=\"5\"/><view zoom=\"2\"/>";
  // The middle documents are each right for the other version: a language is valid in 2 but not in
  // 1, and a missing recent element is valid in 1 but not in 2. Checking against the wrong schema
  // would therefore flip a result. The last differs from the first in its zoom, 11 instead of 2.
  const struct {
    const char* name;
    std::string text;
    Result result;
  } cases[] = {
      {"version 1", v1 + "<user name=\"a\"/>" + body + "</settings>", Result::ResultValid},
      {"version 1 with a language",
       v1 + "<user name=\"a\" language=\"de\"/>" + body + "</settings>", Result::ResultNotValid},
      {"version 2 without recent files",
       v2 + "<user name=\"a\" language=\"de\"/>" + body + "</settings>", Result::ResultNotValid},
      {"version 2", v2 + "<user name=\"a\" language=\"de\"/>" + body + "<recent/></settings>",
       Result::ResultValid},
      {"zoom out of range",
       v1 + "<user name=\"a\"/><autosave enabled=\"1\" minutes=\"5\"/>"
            "<view zoom=\"11\"/></settings>",
       Result::ResultNotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::WriteFile(Path("file.xml"), c.text);
    EXPECT_EQ(Validate("file.xml"), c.result);
  }
}

TEST_F(SettingsTest, SaveSettings_RefusedTable_BuiltInInForceNothingWritten) {
  UseSettingsTable();
  Settings settings = Sample();
  // Written while the settings table is still in force; the end of the test needs a file whose
  // schema the built-in table lacks.
  ASSERT_TRUE(SaveSettings(WPath("before.xml").c_str(), kSettingsVersion2, settings));

  // The settings table with its version 2 given twice.
  std::string table = kvtest::ReadFile(SettingsTable());
  ASSERT_FALSE(table.empty());
  table += "2 settings-1.xsd\n";
  kvtest::WriteFile(Path("schema-table.txt"), table);
  // Must exist before the load, because the refusal is expected in the log as well as in the
  // message.
  kvtest::LogCapture log;
  KvUStringBuffer message;
  EXPECT_FALSE(KvUXMLStream::LoadSchemaTable(WPath("schema-table.txt").c_str(), &message));
  EXPECT_NE(message.Str().find(Path("schema-table.txt") + ":"), std::string::npos);
  EXPECT_NE(message.Str().find("version 2 is given twice"), std::string::npos) << message.Str();
  EXPECT_NE(log.Text().find(message.Str()), std::string::npos);

  // Had the earlier settings table stayed in force after the refusal, both saves would succeed.
  // The built-in table knows neither version, and the save has to fail without leaving a file
  // behind.
  for (const auto version : {kSettingsVersion1, kSettingsVersion2}) {
    EXPECT_FALSE(SaveSettings(WPath("after.xml").c_str(), version, settings));
    EXPECT_FALSE(kvtest::FileExists(Path("after.xml")));
  }
  // A file written under the settings table names a schema the built-in table does not know.
  EXPECT_EQ(Validate("before.xml"), KvUXMLSchemaValidator::ResultSchemaNotFound);
  Settings read;
  KvUQDFileVersion::FileVersion found = kSettingsVersion1;
  EXPECT_FALSE(LoadSettings(WPath("before.xml").c_str(), &read, &found, nullptr));
}

// Readers of the table see the one table or the other while it is swapped, never a mixture
// or a torn row.
TEST_F(SettingsTest, LookUp_TableSwappedWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The table may change between two calls, so each answer is judged alone against what either
    // table would give, never against the answer before it.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto own = KvUXMLStream::GetSchemaVersion(L"schemas/settings-1.xsd");
        if (own != kSettingsVersion1 && own != KvUQDFileVersion::NoVersion) ++wrong;
        // This location has to be found under both tables, so no swap may ever make it unknown.
        if (KvUXMLStream::GetSchemaVersion(L"schemas/kvuxml-500.xsd") !=
            KvUQDFileVersion::Version500)
          ++wrong;
        KvUWideStringBuffer schema;
        // False is a proper answer, given while the built-in table is in force. Only when the
        // version is found must the name be the right one.
        if (KvUXMLStream::GetVersionSchema(kSettingsVersion2, &schema) &&
            schema.Str() != L"settings-2.xsd")
          ++wrong;
        const auto earliest = KvUXMLStream::GetEarliestVersion();
        if (earliest != kSettingsVersion1 && earliest != KvUQDFileVersion::Version50) ++wrong;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const bool loaded =
        KvUXMLStream::LoadSchemaTable(kvtest::Wide(SettingsTable()).c_str(), nullptr);
    EXPECT_TRUE(loaded);
    // Leaves the loop, not the test: the readers must still be stopped and joined, since
    // destroying a joinable std::thread ends the program.
    if (!loaded) break;
    KvUXMLStream::UseBuiltInSchemaTable();
  }
  // Has to come before the joins, as the readers loop until they see it.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}
