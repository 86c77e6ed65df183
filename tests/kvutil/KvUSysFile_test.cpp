// File: KvUSysFile_test.cpp
// Opening files with the access, creation and translation modes, and splitting paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "KvTestSupport.h"

namespace {

class KvUSysFileTest : public kvtest::TempDirTest {};

// The arguments after the path are access 1 (write), creation 1 (create or empty) and translation
// 2; the last one is the permission, 0x180 for readable and writable.
std::FILE* OpenForWriting(const std::wstring& path) {
  // The write stream's and the XSLT processor's values.
  return KvUSysFile::fopenW(path.c_str(), 1, 1, 2, 3, 0, 0x180);
}

}  // namespace

TEST_F(KvUSysFileTest, WriteCreatesAMissingFileWithThePermission) {
  std::FILE* file = OpenForWriting(WPath("new.xml"));
  ASSERT_NE(file, nullptr);
  // Close-on-exec keeps the open file from being passed on to programs this process starts.
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  EXPECT_GE(std::fputs("<a/>", file), 0);
  // Closing writes out what is still buffered, so it has to come before the content is read back.
  EXPECT_EQ(KvUSysFile::fclose(file), 0);
  EXPECT_EQ(kvtest::ReadFile(Path("new.xml")), "<a/>");
}

// The permission pair (0x100 readable, 0x80 writable) is given to everyone the umask leaves.
TEST_F(KvUSysFileTest, CreatedFileHasThePermissionLessTheUmask) {
  struct Case {
    int permission;
    mode_t mask;
    mode_t mode;
  } cases[] = {
      {0x180, 022, 0644}, {0x180, 077, 0600}, {0x180, 0, 0666},
      {0x100, 022, 0444}, {0x80, 002, 0220},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.permission) + " umask " + std::to_string(c.mask));
    // A new name for each case, because the permission counts only when a file is created.
    const std::string name = "file" + std::to_string(n++) + ".xml";
    const pid_t child = ::fork();  // the umask is the whole process's
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::umask(c.mask);
      // Runs in the child, which reports through its exit status. It leaves with _exit so that the
      // test program's own exit handling does not run a second time.
      std::FILE* file = KvUSysFile::fopenW(WPath(name).c_str(), 1, 1, 2, 3, 0, c.permission);
      ::_exit(file && KvUSysFile::fclose(file) == 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child makes sure that the file exists and is closed before its mode is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat info;
    ASSERT_EQ(stat(Path(name).c_str(), &info), 0);
    // The mask drops the file type bits that stat puts in the same field.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

TEST_F(KvUSysFileTest, WriteEmptiesAnExistingFile) {
  kvtest::WriteFile(Path("old.xml"), "a much longer previous content");
  // Creation 1 also empties an existing file. The new text is shorter than the old one, so any
  // leftover would show up after "new".
  std::FILE* file = KvUSysFile::fopenW(WPath("old.xml").c_str(), 1, 1, 1, 3, 0, 0x180);
  ASSERT_NE(file, nullptr);
  std::fwrite("new", 1, 3, file);
  KvUSysFile::fclose(file);
  EXPECT_EQ(kvtest::ReadFile(Path("old.xml")), "new");
}

TEST_F(KvUSysFileTest, OtherModes) {
  kvtest::WriteFile(Path("there.txt"), "content\n");
  struct Case {
    const char* name;
    std::string file;
    // Access is 0 for reading, 1 for writing and 2 for both. Creation is 0 for a file that must
    // exist and 2 for one that must not; 1, which empties, is left out here.
    int access, creation;
    bool opens;
    int error;  // errno on failure
  } cases[] = {
      {"read an existing file", "there.txt", 0, 0, true, 0},
      {"read a missing file", "missing.txt", 0, 0, false, ENOENT},
      {"read and write an existing file", "there.txt", 2, 0, true, 0},
      {"create new: exists", "there.txt", 1, 2, false, EEXIST},
      {"create new: missing", "fresh.txt", 1, 2, true, 0},
      {"write an existing file in place", "there.txt", 1, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so that a value left by an earlier call cannot pass for this case's error.
    errno = 0;
    std::FILE* file =
        KvUSysFile::fopenW(WPath(c.file).c_str(), c.access, c.creation, 2, 3, 0, 0x180);
    EXPECT_EQ(file != nullptr, c.opens);
    if (file) {
      KvUSysFile::fclose(file);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_TRUE(kvtest::FileExists(Path("fresh.txt")));
  EXPECT_EQ(kvtest::ReadFile(Path("there.txt")), "content\n") << "no mode above emptied it";

  std::FILE* file = KvUSysFile::fopenW(WPath("there.txt").c_str(), 0, 0, 1, 3, 0, 0);
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  // The buffer has 16 zeroed bytes and the file 8, so the text stays terminated for the comparison
  // below.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 8u);
  EXPECT_STREQ(buffer, "content\n");
  KvUSysFile::fclose(file);
}

// WPath("") is the test's folder itself, which stands for a directory given as a file. The last
// four cases pair a usable path with a bad mode.
TEST_F(KvUSysFileTest, RefusesWhatCannotBeAFile) {
  struct Case {
    const char* name;
    std::wstring path;
    int access, creation, translation;
  } cases[] = {
      {"a directory for writing", WPath(""), 1, 1, 2},
      {"a directory for reading", WPath(""), 0, 0, 1},
      {"a missing folder", WPath("no/such/folder/file.xml"), 1, 1, 2},
      {"empty path", L"", 1, 1, 2},
      {"unknown access", WPath("a.xml"), 3, 1, 2},
      {"unknown creation", WPath("b.xml"), 1, 3, 2},
      {"unknown translation", WPath("c.xml"), 1, 1, 0},
      {"emptying without write access", WPath("d.xml"), 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KvUSysFile::fopenW(c.path.c_str(), c.access, c.creation, c.translation, 3, 0, 0x180),
              nullptr);
  }
  EXPECT_EQ(KvUSysFile::fopenW(nullptr, 1, 1, 2, 3, 0, 0x180), nullptr);
  // Modes must be checked before the file is opened: a refused call may not leave an empty file
  // behind.
  for (const char* name : {"a.xml", "b.xml", "c.xml", "d.xml"})
    EXPECT_FALSE(kvtest::FileExists(Path(name))) << name;
  EXPECT_EQ(KvUSysFile::fclose(nullptr), EOF);
}

TEST_F(KvUSysFileTest, PathIsWrittenAsUtf8) {
  // The three characters take 2, 3 and 4 bytes in UTF-8, which covers the multi-byte lengths.
  std::FILE* file = OpenForWriting(WPath("") + L"\u00e4\u20ac\U0001F600.xml");
  ASSERT_NE(file, nullptr);
  KvUSysFile::fclose(file);
  EXPECT_TRUE(kvtest::FileExists(Path("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.xml")));
}

// The split is at the last "/", which belongs to neither part: "a//b" gives "b" and "a/". The root
// is the exception and stays "/", so that "/file.xml" does not lose its folder.
TEST(KvUSysFile, SplitFilenameW) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* folder;
  } cases[] = {
      {nullptr, L"", L""},
      {L"", L"", L""},
      {L"file.xml", L"file.xml", L""},
      {L"dir/file.xml", L"file.xml", L"dir"},
      {L"/home/u/a b/\u00e9.xml", L"\u00e9.xml", L"/home/u/a b"},
      {L"/file.xml", L"file.xml", L"/"},
      {L"/", L"", L"/"},
      {L"dir/sub/", L"", L"dir/sub"},
      {L"a//b", L"b", L"a/"},
      {L"C:\\dir\\file.xml", L"C:\\dir\\file.xml", L""},  // only "/" separates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvtest::Utf8(c.path ? c.path : L"(null)"));
    // Both buffers start with old text, so the empty results, also those for a null path, show
    // that they are written every time.
    KvUWideStringBuffer name(L"old"), folder(L"old");
    KvUSysFile::SplitFilenameW(c.path, &name, &folder);
    EXPECT_EQ(name.Str(), c.name);
    EXPECT_EQ(folder.Str(), c.folder);
  }
}

TEST(KvUSysFile, SplitFilenameWIntoItsOwnBufferOrOneOut) {
  KvUWideStringBuffer path(L"/data/x.xml"), folder;
  // The input is the text of the very buffer that receives the name. Both parts must therefore be
  // taken from it before that buffer is overwritten.
  KvUSysFile::SplitFilenameW(path.GetString(), &path, &folder);
  EXPECT_EQ(path.Str(), L"x.xml");
  EXPECT_EQ(folder.Str(), L"/data");
  KvUWideStringBuffer name;
  // Either output may be null when the caller needs only the other part.
  KvUSysFile::SplitFilenameW(L"/data/y.xml", &name, nullptr);
  EXPECT_EQ(name.Str(), L"y.xml");
  KvUSysFile::SplitFilenameW(L"/data/y.xml", nullptr, &folder);
  EXPECT_EQ(folder.Str(), L"/data");
}
