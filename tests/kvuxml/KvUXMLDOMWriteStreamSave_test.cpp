// File: KvUXMLDOMWriteStreamSave_test.cpp
// The write stream's save of a file that a rename would break (a file with another hard link):
// written in place, the link kept; a failed save in place leaves the previous content and says
// so.
#include <gtest/gtest.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

class KvUXMLDOMWriteStreamSaveTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    // The second name makes the link count 2. Replacing the file by a rename would leave link.xml
    // with the old content, which is why this fixture exercises the other way of saving.
    kvtest::WriteFile(Path("out.xml"), "previous");
    ASSERT_EQ(::link(Path("out.xml").c_str(), Path("link.xml").c_str()), 0);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes a document of `parts` elements of 1000 characters to out.xml.
  bool Save(int parts) {
    // The result is taken after Close, because output is buffered and a write error may show up
    // only then. A refused Open counts as a failed save too.
    KvUXMLDOMWriteStream stream;
    if (!stream.Open(WPath("out.xml").c_str(), kVersion, nullptr)) return false;
    stream.BeginDocument(L"model", false);
    KvUWideStringBuffer text(std::wstring(1000, L'x').c_str());
    for (int i = 0; i < parts; ++i) {
      stream.BeginElement(L"part", false);
      stream.CharacterDataReq(&text);
      stream.EndElement(L"part");
    }
    stream.EndDocument(L"model");
    stream.Close();
    return !stream.HasWriteFailed();
  }
};

}  // namespace

TEST_F(KvUXMLDOMWriteStreamSaveTest, HardLinkedFile_WrittenInPlace_LinkKept) {
  struct stat before, after;
  ASSERT_EQ(::stat(Path("out.xml").c_str(), &before), 0);
  ASSERT_TRUE(Save(3));
  ASSERT_EQ(::stat(Path("out.xml").c_str(), &after), 0);
  // The same inode and a count of still 2 show that the content was written into the existing file
  // rather than into a new one under the old name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  const std::string saved = kvtest::ReadFile(Path("out.xml"));
  EXPECT_NE(saved.find("<model"), std::string::npos);
  EXPECT_EQ(kvtest::ReadFile(Path("link.xml")), saved);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.xml", "out.xml"}));
}

TEST_F(KvUXMLDOMWriteStreamSaveTest, HardLinkedFile_FailedSave_PreviousContentBack) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes beyond 64 KiB fail with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so it is set in a child. Without ignoring the signal
    // the child would be killed at the limit instead of seeing a write error.
    const rlimit limit = {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    kvtest::LogCapture log;
    // A thousand parts of 1000 characters make about a million bytes, far beyond the limit of
    // 65,536, so the save breaks off with part of the document written.
    if (Save(1000)) ::_exit(11);
    if (log.Text().find("the previous file is left as it was") == std::string::npos) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 no failure seen, 12 log";
  // Read by the parent, after the child has ended, so these lines see what is really in the files
  // and not the child's view of them.
  EXPECT_EQ(kvtest::ReadFile(Path("out.xml")), "previous");
  EXPECT_EQ(kvtest::ReadFile(Path("link.xml")), "previous");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.xml", "out.xml"})) << "no copy left";
}
