// File: KvUServices_test.cpp
// The utility module's services: localised texts, the data-file search, options, the log,
// memory and counted components.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"

namespace {

// Fixture for tests that change the static state of KvUResource: its texts and its data
// directories. Each test gets a temporary folder, and tests that name a program or package
// directory withdraw it themselves with a null argument, because TearDown clears only the texts.
class KvUResourceTest : public kvtest::TempDirTest {
 protected:
  void TearDown() override {
    // Loaded texts belong to the process, not to the fixture; a translation left behind would
    // answer lookups in later tests.
    KvUResource::ClearStrings();
    kvtest::TempDirTest::TearDown();
  }
  // A data directory of our own holding schemas/kvuxml-50.xsd.
  void MakeDataDir() {
    // Only one schema is put here. Its content "<own/>" tells this copy from the project's, and
    // the absence of kvuxml-414.xsd lets tests see the search move on to the next directory.
    std::filesystem::create_directories(Path("data/schemas"));
    kvtest::WriteFile(Path("data/schemas/kvuxml-50.xsd"), "<own/>");
  }
};

}  // namespace

TEST_F(KvUResourceTest, FindStringFallsBackUntilATranslationIsLoaded) {
  EXPECT_STREQ(KvUResource::FindString("diruri_xml_not_valid", L"built-in"), L"built-in");
  // With no translation and no fallback the answer is an empty string, not null, so callers can
  // use the result without a check.
  EXPECT_STREQ(KvUResource::FindString("diruri_xml_not_valid", nullptr), L"");
  EXPECT_STREQ(KvUResource::FindString(nullptr, L"fallback"), L"fallback");

  KvUResource::SetString("diruri_xml_not_valid", L"\u00fcbersetzt");
  // This pointer is kept on purpose while the text is replaced below. Callers hold such pointers
  // without a lock, so a replacement must not free or overwrite the old text.
  const wchar_t* text = KvUResource::FindString("diruri_xml_not_valid", L"built-in");
  EXPECT_STREQ(text, L"\u00fcbersetzt");
  KvUResource::SetString("diruri_xml_not_valid", L"replaced");
  EXPECT_STREQ(text, L"\u00fcbersetzt") << "an earlier answer stays readable";
  EXPECT_STREQ(KvUResource::FindString("diruri_xml_not_valid", L"built-in"), L"replaced");

  KvUResource::ClearStrings();
  EXPECT_STREQ(KvUResource::FindString("diruri_xml_not_valid", L"built-in"), L"built-in");
}

// Reads one text while another thread replaces it 2000 times. Each read must give one complete
// text, not a mixture or the fallback.
TEST_F(KvUResourceTest, FindStringWhileAnotherThreadReplacesTheText) {
  // Set before the thread starts, so the id has a text during the whole loop and "none" would be
  // an error.
  KvUResource::SetString("id", L"v0");
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) KvUResource::SetString("id", i % 2 ? L"odd" : L"even");
  });
  for (int i = 0; i < 2000; ++i) {
    // Building the string copies the characters through the returned pointer while the writer may
    // already be replacing the text.
    const std::wstring text = KvUResource::FindString("id", L"none");
    ASSERT_TRUE(text == L"v0" || text == L"odd" || text == L"even") << kvtest::Utf8(text);
  }
  writer.join();
}

TEST_F(KvUResourceTest, FindDataFileSearchesTheSettingFirst) {
  MakeDataDir();
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::ReadFile(kvtest::Utf8(path.Str())), "<own/>");
  EXPECT_EQ(KvUResource::GetDataDirectory(), Path("data"));

  // A file the setting's directory lacks comes from the project's data.
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-414.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), kvtest::ProjectDir() + "/data/schemas/kvuxml-414.xsd");
}

// Both answers pass over the missing directory, the file lookup as well as GetDataDirectory, which
// names the project's data instead.
TEST_F(KvUResourceTest, FindDataFileSkipsAMissingSettingDirectory) {
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("no-such-dir").c_str());
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), kvtest::ProjectDir() + "/data/schemas/kvuxml-50.xsd");
  EXPECT_EQ(KvUResource::GetDataDirectory(), kvtest::ProjectDir() + "/data");
}

// Lookups follow the files as they are now: a setting's directory made after a lookup, a file
// put there, made unreadable or removed again, each change shows in the next lookup.
TEST_F(KvUResourceTest, FindDataFileSeesChangesBetweenLookups) {
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  const std::string project = kvtest::ProjectDir() + "/data/schemas/kvuxml-50.xsd";
  KvUWideStringBuffer path;
  // This first lookup comes before the directory exists. If its result or the directory's absence
  // were remembered, the checks after MakeDataDir would fail.
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), project) << "the setting's directory is not there yet";

  MakeDataDir();
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), Path("data/schemas/kvuxml-50.xsd"));
  EXPECT_EQ(KvUResource::GetDataDirectory(), Path("data"));

  // Taking away the permissions must send the search on to the project's copy. Root can read the
  // file all the same, hence the access check before the expectations.
  std::filesystem::permissions(Path("data/schemas/kvuxml-50.xsd"), std::filesystem::perms::none);
  if (::access(Path("data/schemas/kvuxml-50.xsd").c_str(), R_OK) != 0) {  // not for root
    ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
    EXPECT_EQ(kvtest::Utf8(path.Str()), project) << "an unreadable file is passed over";
  }

  // Deleting needs write access to the folder, not to the file, so this works although the file's
  // own permissions are gone.
  std::filesystem::remove(Path("data/schemas/kvuxml-50.xsd"));
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), project);

  // Another data directory named by the setting, looked up at once.
  std::filesystem::create_directories(Path("other/schemas"));
  kvtest::WriteFile(Path("other/schemas/kvuxml-50.xsd"), "<other/>");
  // Declared in the same scope as the first setting. Locals are destroyed in reverse order, so
  // this one ends before the one it covers.
  kvtest::ScopedEnv other("KVUXML_DATA_DIR", Path("other").c_str());
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::ReadFile(kvtest::Utf8(path.Str())), "<other/>");
}

// The program's own data directory comes after the setting and before the installed data; a
// file it lacks is looked for further on.
TEST_F(KvUResourceTest, ProgramDataDirectoryIsSearchedAfterTheSetting) {
  MakeDataDir();
  kvtest::ScopedEnv none("KVUXML_DATA_DIR", "");
  const std::string project = kvtest::ProjectDir() + "/data";
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::SetDataDirectory(Path("data").c_str()));
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), Path("data/schemas/kvuxml-50.xsd"));
  EXPECT_EQ(KvUResource::GetDataDirectory(), Path("data"));
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-414.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), project + "/schemas/kvuxml-414.xsd");

  // A second directory with different content, so that the content read back shows which of the
  // two was used.
  std::filesystem::create_directories(Path("other/schemas"));
  kvtest::WriteFile(Path("other/schemas/kvuxml-50.xsd"), "<other/>");
  {
    // The inner block limits the setting: after it, the program's directory is the first one
    // searched again, which the checks further down rely on.
    kvtest::ScopedEnv setting("KVUXML_DATA_DIR", Path("other").c_str());
    ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
    EXPECT_EQ(kvtest::ReadFile(kvtest::Utf8(path.Str())), "<other/>") << "the setting wins";
  }

  {
    kvtest::LogCapture log;
    EXPECT_FALSE(KvUResource::SetDataDirectory(Path("no-such-dir").c_str()));
    EXPECT_NE(log.Text().find("The data directory " + Path("no-such-dir") + " does not exist"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(KvUResource::GetDataDirectory(), Path("data")) << "a refused directory changes nothing";
  // A null argument withdraws the program's directory. It is also the clean-up, as later tests
  // expect the project's data.
  ASSERT_TRUE(KvUResource::SetDataDirectory(nullptr));
  EXPECT_EQ(KvUResource::GetDataDirectory(), project);
}

// The installed headers record the data directory relative to where they lie; a relative
// header path is refused.
TEST_F(KvUResourceTest, PackageDataDirectoryIsFoundFromTheInstalledHeader) {
  kvtest::ScopedEnv none("KVUXML_DATA_DIR", "");
  std::filesystem::create_directories(Path("prefix/include/kvutil"));
  std::filesystem::create_directories(Path("prefix/share/kvuxml/schemas"));
  kvtest::WriteFile(Path("prefix/share/kvuxml/schemas/kvuxml-50.xsd"), "<installed/>");
  const std::string header = Path("prefix/include/kvutil/KvUInstalledData.h");
  EXPECT_FALSE(KvUResource::RecordPackageDataDirectory("include/kvutil/KvUInstalledData.h",
                                                       "../../share/kvuxml"));
  ASSERT_TRUE(KvUResource::RecordPackageDataDirectory(header.c_str(), "../../share/kvuxml"));
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::FindDataFile(L"schemas", L"kvuxml-50.xsd", &path, 60));
  EXPECT_EQ(kvtest::Utf8(path.Str()), Path("prefix/share/kvuxml/schemas/kvuxml-50.xsd"));
  // The answer has the ".." steps resolved; it is compared as text, so an unresolved path would
  // fail.
  EXPECT_EQ(KvUResource::GetDataDirectory(), Path("prefix/share/kvuxml"));
  // Two nulls withdraw the recorded directory, so that this test's temporary folder is not
  // searched later.
  ASSERT_TRUE(KvUResource::RecordPackageDataDirectory(nullptr, nullptr));
  EXPECT_EQ(KvUResource::GetDataDirectory(), kvtest::ProjectDir() + "/data");
}

TEST_F(KvUResourceTest, FindDataFileUsesAnAbsoluteFolderAsItIs) {
  MakeDataDir();
  KvUWideStringBuffer path;
  ASSERT_TRUE(KvUResource::FindDataFile(WPath("data/schemas").c_str(), L"kvuxml-50.xsd", &path, 0));
  EXPECT_EQ(kvtest::Utf8(path.Str()), Path("data/schemas/kvuxml-50.xsd"));
  // Only there: the data directories are not searched for an absolute folder.
  KvUWideStringBuffer unchanged(L"unchanged");
  // The project's data does hold kvuxml-414.xsd, so this failure shows that the search stayed in
  // the given folder. The output buffer must keep its old text when nothing is found.
  EXPECT_FALSE(
      KvUResource::FindDataFile(WPath("data/schemas").c_str(), L"kvuxml-414.xsd", &unchanged, 0));
  EXPECT_EQ(unchanged.Str(), L"unchanged");
}

TEST_F(KvUResourceTest, FindDataFileRefusesWhatIsNotAPlainReadableFile) {
  MakeDataDir();
  // A directory with a schema-like name: it exists under the right folder, so only a check of the
  // file type can refuse it.
  std::filesystem::create_directories(Path("data/schemas/sub.xsd"));
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  struct Case {
    // Some cases point at things that do exist, such as "schemas/kvuxml-50.xsd" with an empty
    // folder. They are refused because the name must be a single file name without any path in it.
    const char* why;
    const wchar_t* folder;
    const wchar_t* name;
  } cases[] = {
      {"null name", L"schemas", nullptr},
      {"empty name", L"schemas", L""},
      {"dot", L"schemas", L"."},
      {"dot dot", L"schemas", L".."},
      {"a path", L"", L"schemas/kvuxml-50.xsd"},
      {"climbs out", L"schemas", L"../schemas/kvuxml-50.xsd"},
      {"absolute name", L"schemas", L"/etc/passwd"},
      {"a directory", L"schemas", L"sub.xsd"},
      {"a folder as name", L"", L"schemas"},
      {"missing", L"schemas", L"kvuxml-999.xsd"},
      {"missing folder", L"no-such-folder", L"kvuxml-50.xsd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KvUWideStringBuffer path(L"unchanged");
    EXPECT_FALSE(KvUResource::FindDataFile(c.folder, c.name, &path, 60));
    EXPECT_EQ(path.Str(), L"unchanged");
  }
}

// ---------------------------------------------------------------------------------------------
TEST(KvUOption, UnsetKeysAreFalse) {
  EXPECT_FALSE(KvUOption::GetBoolean("test.option.never.set"));
  EXPECT_FALSE(KvUOption::GetBoolean(nullptr));
  KvUOption::SetBoolean("test.option", true);
  EXPECT_TRUE(KvUOption::GetBoolean("test.option"));
  KvUOption::SetBoolean("test.option", false);
  EXPECT_FALSE(KvUOption::GetBoolean("test.option"));
}

// Nothing is added between calls: no line break, no prefix. A caller that wants a new line must
// write it, as the first piece does.
TEST(KvULog, PiecesFormOneMessage) {
  kvtest::LogCapture log;
  KvUError::Log("Failed to load XML file:\n%s\n", "reason");
  KvUError::Log("value ");
  // The largest 64-bit value, 18446744073709551615, would come out as -1 if it were formatted as
  // signed.
  KvUError::LogNat64(UINT64_MAX);
  KvUSysError::LogUTF8String(" caf\xC3\xA9\n");
  // A null text adds nothing to the log, as the expected text below shows.
  KvUSysError::LogUTF8String(nullptr);
  EXPECT_EQ(log.Text(),
            "Failed to load XML file:\nreason\nvalue 18446744073709551615 caf\xC3\xA9\n");
}

// No LogCapture here, so the messages go to the default sink. The last call writes no line break,
// and the captured text must end with the bare "0".
TEST(KvULog, DefaultSinkWritesToStandardError) {
  testing::internal::CaptureStderr();
  KvUError::Log("to stderr %d\n", 7);
  KvUError::LogNat64(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 7\n0");
}

// Pieces from different threads may come in any order, but each must stay whole. With one digit
// for the thread and three for the count, each piece has 7 characters, for example "[2:045]", so 4
// threads with 200 pieces give 5600.
TEST(KvULog, ConcurrentMessagesAreNotInterleavedWithinAPiece) {
  kvtest::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) KvUError::Log("[%d:%03d]", t, i);
    });
  for (auto& thread : threads) thread.join();
  const std::string text = log.Text();
  EXPECT_EQ(text.size(), 4u * 200u * 7u);
  // Steps through the text piece by piece. One broken piece would move a bracket away from offset
  // 0 or 6 of its group.
  for (std::size_t at = 0; at + 7 <= text.size(); at += 7) {
    ASSERT_EQ(text[at], '[');
    ASSERT_EQ(text[at + 6], ']');
  }
}

// ---------------------------------------------------------------------------------------------
TEST(KvUMemory, AllocNeverAnswersNullAndHonoursAlignment) {
  for (std::size_t alignment :
       {std::size_t{1}, std::size_t{8}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(alignment);
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
      void* p = KvUMemory::Alloc(bytes, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
      // Writes the last byte to show that the full size is usable. Size 0 is left out because
      // bytes - 1 would wrap around to a huge index.
      if (bytes) static_cast<char*>(p)[bytes - 1] = 1;
      // The size and alignment passed back are the ones used for the allocation.
      KvUMemory::Dealloc(p, bytes, alignment);
    }
  }
  KvUMemory::Dealloc(nullptr, 10, 1);
}

// Follows the count step by step: a stop at 0 is refused and leaves it at 0, two starts give 2,
// the first stop gives 1 and returns false, the second gives 0 and returns true. After that, a
// start counts as a first one again.
TEST(KvUComponent, OnlyTheFirstStartAndLastStopReport) {
  static KvUComponent component;
  EXPECT_EQ(component.GetCount(), 0);
  EXPECT_FALSE(component.Terminate()) << "a stop without a start";
  EXPECT_EQ(component.GetCount(), 0);
  EXPECT_TRUE(component.Initialise("KvUXMLCore"));
  EXPECT_FALSE(component.Initialise("KvUXMLCore"));
  EXPECT_STREQ(component.GetName(), "KvUXMLCore");
  EXPECT_EQ(component.GetCount(), 2);
  EXPECT_FALSE(component.Terminate());
  EXPECT_TRUE(component.Terminate());
  EXPECT_EQ(component.GetCount(), 0);
  EXPECT_TRUE(component.Initialise("KvUXMLCore")) << "a new first start";
  EXPECT_TRUE(component.Terminate());
}

// Each thread pairs every start with a stop, so the count must end at 0. It may reach 0 many times
// on the way, so the number of first starts varies from run to run, but it must equal the number
// of last stops.
TEST(KvUComponent, CountsConcurrentStartsAndStops) {
  static KvUComponent component;
  std::atomic<int> firsts{0}, lasts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (component.Initialise("shared")) ++firsts;
        if (component.Terminate()) ++lasts;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(component.GetCount(), 0);
  // At least one start must have found the count at 0, namely the very first.
  EXPECT_GE(firsts.load(), 1);
  EXPECT_EQ(firsts.load(), lasts.load()) << "every first start is matched by one last stop";
}
