// File: KvUSchemaTable_test.cpp
// An application's own schema table: read from a table file, beside or instead of the
// built-in rows, and refused as a whole, with the built-in table in force, when a line is bad.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "KvTestSupport.h"

using KvUQDFileVersion::FileVersion;

namespace {

// The cast turns a plain number into the enum type, so the tests can use application versions such
// as 1, 2 and 3 without naming an enumerator.
FileVersion V(int version) {
  return static_cast<FileVersion>(version);
}

// Version to schema file name. A failed lookup gives "none", and the buffer starts with the same
// word, so a call that succeeded without writing would also show up as "none".
std::wstring SchemaOf(int version) {
  KvUWideStringBuffer schema(L"none");
  if (!KvUXMLStream::GetVersionSchema(V(version), &schema)) return L"none";
  return schema.Str();
}

// Goes through both steps, version to schema name and schema name to location. This makes the
// optional third field of a row visible: a row without one gives "schemas/" plus its name, a row
// with one gives that field.
std::wstring LocationOf(int version) {
  KvUWideStringBuffer schema;
  if (!KvUXMLStream::GetVersionSchema(V(version), &schema)) return L"none";
  KvUWideStringBuffer location;
  KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return location.Str();
}

// The buffer starts as "unset", so an empty result proves that the call wrote it. Empty means that
// no table file is in use.
std::string TableFile() {
  KvUStringBuffer path("unset");
  KvUXMLStream::GetSchemaTableFile(&path);
  return path.Str();
}

// The built-in table is in force: its rows, its range, and none of the own rows below.
void ExpectBuiltIn() {
  EXPECT_EQ(TableFile(), "");
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/kvuxml-414.xsd"), V(414));
  EXPECT_EQ(SchemaOf(500), L"kvuxml-500.xsd");
  // Version 1 exists only in the tables written below, so finding it here would mean that a row
  // survived a refusal or a reset.
  EXPECT_EQ(SchemaOf(1), L"none");
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-1.xsd"), KvUQDFileVersion::NoVersion);
  // The range has to go back as well: a loaded table may have moved the earliest version to 1 or
  // the latest down to 3.
  EXPECT_EQ(KvUXMLStream::GetEarliestVersion(), V(50));
  EXPECT_EQ(KvUXMLStream::GetLatestVersion(), V(500));
}

// A folder holding own-1.xsd, own-2.xsd and own-3.xsd, and the table file.
class KvUSchemaTableTest : public kvtest::TempDirTest {
 protected:
  // The base set-up runs first because Path() names files in the folder it provides. The three
  // schemas must exist, since a row whose schema cannot be found is refused; with them in place,
  // each bad line fails only for the reason its case names.
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    for (const char* name : {"own-1.xsd", "own-2.xsd", "own-3.xsd"})
      kvtest::WriteFile(Path(name), "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'/>");
  }
  // The table is held by static functions and outlives the test object, so it is reset here.
  // Without that, the next test would start with own rows in force.
  void TearDown() override {
    KvUXMLStream::UseBuiltInSchemaTable();
    kvtest::TempDirTest::TearDown();
  }
  // Writes the text to the same file each time, so a second call in one test replaces the first
  // table's text. The message is handed over on success too, where it is expected to be empty.
  bool Load(const std::string& text, std::string* message = nullptr) {
    kvtest::WriteFile(Path("schema-table.txt"), text);
    KvUStringBuffer out;
    const bool taken = KvUXMLStream::LoadSchemaTable(WPath("schema-table.txt").c_str(), &out);
    if (message) *message = out.Str();
    return taken;
  }
};

}  // namespace

// The text mixes a comment line, both line endings, leading blanks, a tab, a comment after a row
// and an empty line. "earliest 1" is needed because "builtin" brings a lower limit of 50, which
// would refuse versions 1 and 2.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_OwnRowsBesideTheBuiltInOnes) {
  std::string message = "unset";
  ASSERT_TRUE(
      Load("# an application's settings\n"
           "builtin\n"
           "earliest 1\n"
           "1 own-1.xsd\r\n"
           "  2\town-2.xsd   http://example.invalid/own/own-2.xsd  # its own place\n"
           "\n",
           &message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(TableFile(), Path("schema-table.txt"));
  EXPECT_EQ(SchemaOf(1), L"own-1.xsd");
  EXPECT_EQ(LocationOf(1), L"schemas/own-1.xsd");
  EXPECT_EQ(LocationOf(2), L"http://example.invalid/own/own-2.xsd");
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-1.xsd"), V(1));
  // A row with its own location is recognised by that location. The default form
  // "schemas/own-2.xsd" then no longer leads to version 2.
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"http://example.invalid/own/own-2.xsd"), V(2));
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-2.xsd"), KvUQDFileVersion::NoVersion);
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/kvuxml-500.xsd"), V(500));
  // The range spans both sources: 1 comes from the own rows, 500 from the built-in ones.
  EXPECT_EQ(KvUXMLStream::GetEarliestVersion(), V(1));
  EXPECT_EQ(KvUXMLStream::GetLatestVersion(), V(500));
  // The schemas beside the table are found where the validator looks for schemas.
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"own-2.xsd", &path, 60));
  EXPECT_EQ(path.Str(), WPath("own-2.xsd"));
  EXPECT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-500.xsd", &path, 60));

  KvUXMLStream::UseBuiltInSchemaTable();
  ExpectBuiltIn();
  // The table's folder is searched only while the table is in force, so the same lookup now fails.
  EXPECT_FALSE(KvUResource::FindDataFile(L"schemas", L"own-2.xsd", &path, 60));
}

// Without a "builtin" line the built-in rows are dropped. The rows come in falling order and there
// is no "earliest" line, so 2 and 3 show that the range is taken from the lowest and highest
// version, not from the first and last row.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_OwnRowsInsteadOfTheBuiltInOnes) {
  ASSERT_TRUE(Load("3 own-3.xsd\n2 own-2.xsd\n"));
  EXPECT_EQ(SchemaOf(500), L"none");
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/kvuxml-500.xsd"), KvUQDFileVersion::NoVersion);
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-3.xsd"), V(3));
  EXPECT_EQ(KvUXMLStream::GetEarliestVersion(), V(2));
  EXPECT_EQ(KvUXMLStream::GetLatestVersion(), V(3));
}

// Each text has one bad line. The message must start with file and line, contain the reason, be
// logged and stay available afterwards, and the built-in table must be in force after every case.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_BadLine_RefusedWithFileAndLine) {
  const struct Case {
    const char* name;
    std::string text;
    int line;
    const char* reason;
  } cases[] = {
      {"repeated version", "1 own-1.xsd\n# x\n1 own-2.xsd\n", 3,
       "version 1 is given twice (first on line 1)"},
      {"repeated row", "1 own-1.xsd\n1 own-1.xsd\n", 2, "version 1 is given twice"},
      {"built-in row", "builtin\n500 kvuxml-500.xsd\n", 2,
       "version 500 is already in the built-in"},
      {"built-in schema", "builtin\n600 kvuxml-500.xsd\n", 2,
       "the schema 'kvuxml-500.xsd' is already that of the built-in version 500"},
      {"built-in version", "builtin\n500 own-1.xsd\n", 2, "version 500 is already in the built-in"},
      {"schema of two versions", "1 own-1.xsd\n2 own-1.xsd\n", 2,
       "the schema 'own-1.xsd' is already that of version 1"},
      {"path as the name", "1 sub/own-1.xsd\n", 1, "is not a plain file name"},
      {"parent as the name", "1 ..\n", 1, "is not a plain file name"},
      {"backslash in the name", "1 sub\\own-1.xsd\n", 1, "is not a plain file name"},
      {"below the built-in earliest", "builtin\n10 own-1.xsd\n", 2,
       "version 10 is below the earliest version 50"},
      {"below the given earliest", "earliest 2\n2 own-2.xsd\n1 own-1.xsd\n", 3,
       "version 1 is below the earliest version 2"},
      {"missing schema", "1 own-1.xsd\n2 gone.xsd\n", 2, "the schema 'gone.xsd' is neither"},
      {"location of another file", "1 own-1.xsd schemas/other.xsd\n", 1,
       "does not end in the schema's name"},
      {"one field", "1\n", 1, "a row is: version, schema file name"},
      {"four fields", "1 own-1.xsd a/own-1.xsd extra\n", 1, "(4 fields given)"},
      {"negative version", "-1 own-1.xsd\n", 1, "the version '-1' is not a whole number"},
      {"version too large", "2147483648 own-1.xsd\n", 1, "is not a whole number"},
      {"version with letters", "12a own-1.xsd\n", 1, "the version '12a' is not"},
      {"unknown word", "version=1 own-1.xsd\n", 1, "'version=1' is neither a version"},
      {"earliest twice", "earliest 1\nearliest 2\n", 2, "'earliest' is given twice"},
      {"earliest without value", "earliest\n", 1, "'earliest' takes one version"},
      {"builtin with value", "builtin yes\n", 1, "'builtin' takes no value"},
      {"not UTF-8", "1 own-1.xsd\n2 own-\xff.xsd\n", 2, "the line is not UTF-8"},
      {"no rows", "# nothing\n\n", 2, "the table names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LogCapture log;
    std::string message;
    EXPECT_FALSE(Load(c.text, &message));
    const std::string where = Path("schema-table.txt") + ":" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix, for example the file's path followed by ":3: ".
    EXPECT_EQ(message.rfind(where, 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find("(the built-in schema table stays in force)"), std::string::npos);
    EXPECT_NE(log.Text().find(message), std::string::npos) << log.Text();
    // The last message can also be asked for later, by code that did not make the load call
    // itself.
    KvUStringBuffer kept;
    KvUXMLStream::GetSchemaTableMessage(&kept);
    EXPECT_EQ(kept.Str(), message);
    ExpectBuiltIn();
  }
}

// A refused load does not fall back to the own table loaded before it. Version 1 is gone
// afterwards, although both texts contain the same valid first row.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_RefusedAfterAGoodOne_BuiltInInForce) {
  ASSERT_TRUE(Load("1 own-1.xsd\n"));
  EXPECT_EQ(SchemaOf(1), L"own-1.xsd");
  EXPECT_FALSE(Load("1 own-1.xsd\n1 own-2.xsd\n"));
  ExpectBuiltIn();
}

// A file that cannot be read has no line to name, so the message goes straight from the path to
// the reason. A folder given as the table file is refused too.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_MissingFile_Named) {
  KvUStringBuffer message;
  EXPECT_FALSE(KvUXMLStream::LoadSchemaTable(WPath("none.txt").c_str(), &message));
  EXPECT_EQ(message.Str(), Path("none.txt") +
                               ": No such file or directory (the built-in schema table stays in "
                               "force)");
  ExpectBuiltIn();
  EXPECT_FALSE(KvUXMLStream::LoadSchemaTable(kvtest::Wide(Dir()).c_str(), &message));
  EXPECT_NE(message.Str().find("not a regular file"), std::string::npos) << message.Str();
  ExpectBuiltIn();
}

// A null path makes the loader look for schemas/schema-table.txt in the data directory, here the
// one named by the environment variable.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_TableOfTheDataDirectory_Found) {
  std::filesystem::create_directories(Path("data/schemas"));
  kvtest::WriteFile(Path("data/schemas/schema-table.txt"), "builtin\nearliest 1\n1 own-1.xsd\n");
  kvtest::WriteFile(Path("data/schemas/own-1.xsd"), "<x/>");
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  KvUStringBuffer message("unset");
  ASSERT_TRUE(KvUXMLStream::LoadSchemaTable(nullptr, &message)) << message.Str();
  EXPECT_EQ(message.Str(), "");
  EXPECT_EQ(TableFile(), Path("data/schemas/schema-table.txt"));
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-1.xsd"), V(1));
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/kvuxml-76.xsd"), V(76));
}

// A setting that names a missing directory is an error for the table, whereas FindDataFile passes
// over such a directory and searches on.
TEST_F(KvUSchemaTableTest, LoadSchemaTable_MissingDataDirectory_Named) {
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("no-such-folder").c_str());
  kvtest::LogCapture log;
  KvUStringBuffer message;
  EXPECT_FALSE(KvUXMLStream::LoadSchemaTable(nullptr, &message));
  const std::string expected = "the data directory '" + Path("no-such-folder") +
                               "' (named by KVUXML_DATA_DIR) does not exist";
  EXPECT_EQ(message.Str(), expected);
  EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
  ExpectBuiltIn();
}

TEST_F(KvUSchemaTableTest, SetDataDirectory_TheNamedDirectorysTableTakesEffect) {
  // The setting is searched before the program's own directory, so it has to be absent here. The
  // optional allows it to be put back before the test ends.
  std::optional<kvtest::ScopedEnv> unset(std::in_place, "KVUXML_DATA_DIR", nullptr);
  std::filesystem::create_directories(Path("app/schemas"));
  kvtest::WriteFile(Path("app/schemas/own-3.xsd"),
                    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'/>");
  kvtest::WriteFile(Path("app/schemas/schema-table.txt"), "3 own-3.xsd\n");
  ExpectBuiltIn();  // read before the program names its directory

  // No load call follows: naming the directory is enough to replace a table that was already read.
  ASSERT_TRUE(KvUResource::SetDataDirectory(Path("app").c_str()));
  EXPECT_EQ(TableFile(), Path("app/schemas/schema-table.txt"));
  EXPECT_EQ(KvUXMLStream::GetSchemaVersion(L"schemas/own-3.xsd"), V(3));
  // The order matters. The program's directory is dropped and the environment restored first, so
  // that the reload below no longer finds the table in "app".
  ASSERT_TRUE(KvUResource::SetDataDirectory(nullptr));
  unset.reset();
  KvUXMLStream::LoadSchemaTable(nullptr, nullptr);
  ExpectBuiltIn();
}
