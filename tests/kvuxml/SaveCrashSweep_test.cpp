// File: tests/kvuxml/SaveCrashSweep_test.cpp
// The library's saves (write stream, transform output) stopped at every step of every way of
// saving, by SIGKILL, by the step failing with an errno, or by the process ending halfway
// through the content; then the next readers (read stream and transform source, one that may
// write the file and one that may not) see the whole old or the whole new document.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvutil/KvUFileReplace.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../../platform/kvutil/src/KvUFileReplaceSeam.h"
#include "KvTestSupport.h"

namespace {

constexpr uid_t kUser = 65534;  // the ordinary user that saves where it matters, and reads
constexpr std::int32_t kOld = 1, kNew = 2;

// The long form: KVUXML_SAVE_SWEEP=long (every errno, larger documents).
bool LongSweep() {
  const char* form = std::getenv("KVUXML_SAVE_SWEEP");
  return form && std::string(form) == "long";
}

// How a save is stopped.
struct Stop {
  int kill_at = -1;  // SIGKILL at this hook call
  int fail_at = -1;  // this hook call fails with `error`
  int error = 0;
  int exit_after_part = -1;  // the write stream's routine ends the process after this part
};

struct HookState {
  Stop stop;
  int calls = 0;
};
HookState g_hook_state;

int Hook(KvUFileReplaceStep, void*) {
  const int call = g_hook_state.calls++;
  if (call == g_hook_state.stop.kill_at) ::kill(::getpid(), SIGKILL);
  return call == g_hook_state.stop.fail_at ? g_hook_state.stop.error : 0;
}

// Runs `body` in a forked child as `uid` (0: this process's user) with TMPDIR `tmpdir`; the
// child's exit code, or -SIGKILL when killed.
template <typename Body>
int InChild(uid_t uid, const std::string& tmpdir, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1000;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// A document of `parts` parts, marked with its generation.
bool WriteDocument(const std::string& path, std::int32_t generation, int parts,
                   int exit_after_part) {
  KvUXMLDOMWriteStream stream;
  if (!stream.Open(kvtest::Wide(path).c_str(), KvUQDFileVersion::Version500, nullptr)) return false;
  stream.BeginDocument(L"model", true);
  stream.AttributeReq(L"generation", &generation);
  KvUWideStringBuffer text(std::wstring(200, generation == kOld ? L'o' : L'n').c_str());
  for (int i = 0; i < parts; ++i) {
    stream.BeginElement(L"part", false);
    stream.AttributeReq(L"n", &i);
    stream.CharacterDataReq(&text);
    stream.EndElement(L"part");
    if (i == exit_after_part) ::_exit(0);
  }
  stream.EndDocument(L"model");
  stream.Close();
  return !stream.HasWriteFailed();
}

// The generation the read stream finds in `path`, or 0 when it cannot open the file.
std::int32_t ReadGeneration(const std::string& path) {
  KvUXMLDOMReadStream in;
  if (!in.Open(kvtest::Wide(path).c_str(), true)) {
    KvUWideStringBuffer error;
    in.GetErrorString(&error);
    if (std::getenv("KVUXML_SWEEP_DEBUG"))
      std::cerr << in.GetErrorCode() << " " << kvtest::Utf8(error.Str()) << "\n";  // the reason
    return 0;
  }
  std::int32_t generation = 0;
  if (!in.BeginDocument(L"model", true) || !in.AttributeReq(L"generation", &generation)) return 0;
  return generation;
}

class SaveCrashSweepTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the ways of saving need files of other users: run as root";
    kvtest::TempDirTest::SetUp();
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = Path(name);
    EXPECT_TRUE(kvtest::MakeFolder(path, mode, owner)) << path;
    return path;
  }
};

}  // namespace

TEST_F(SaveCrashSweepTest, EverySaveStoppedAtEveryStep_NextReadersSeeOldOrNew) {
  const bool long_form = LongSweep();
  const int parts = long_form ? 2000 : 40;
  const std::string tmp = Folder("tmp", 01777, 0);
  const std::string private_tmp = Folder("reader", 0700, kUser);  // the reader's own outputs
  // The saved old and new documents, as bytes.
  const std::string old_path = Path("old.xml"), new_path = Path("new.xml");
  ASSERT_TRUE(WriteDocument(old_path, kOld, parts, -1));
  ASSERT_TRUE(WriteDocument(new_path, kNew, parts, -1));
  const std::string old_bytes = kvtest::ReadFile(old_path);
  // The transform makes the new document from the old one.
  const std::string sheet = Path("renew.xsl");
  kvtest::WriteFile(sheet,
                    "<xsl:stylesheet version=\"1.0\" "
                    "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates "
                    "select=\"@*|node()\"/></xsl:copy></xsl:template>"
                    "<xsl:template match=\"@generation\"><xsl:attribute "
                    "name=\"generation\">2</xsl:attribute></xsl:template>"
                    "<xsl:template match=\"text()\"><xsl:value-of "
                    "select=\"translate(., 'o', 'n')\"/></xsl:template></xsl:stylesheet>");
  ASSERT_EQ(::chmod(sheet.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(old_path.c_str(), 0644), 0);
  const std::string identity = Path("identity.xsl");
  kvtest::WriteFile(identity,
                    "<xsl:stylesheet version=\"1.0\" "
                    "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                    "<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template>"
                    "</xsl:stylesheet>");
  ASSERT_EQ(::chmod(identity.c_str(), 0644), 0);

  struct Way {
    const char* name;
    std::string folder;  // where the file lives
    uid_t saver;
    bool link;     // a second hard link
    bool symlink;  // saved through a symbolic link from another folder
  } ways[] = {
      {"renamed", Folder("plain", 0755, 0), 0, false, false},
      {"in place, hard link", Folder("links", 0755, 0), 0, true, false},
      {"in place, sticky folder", Folder("sticky", 01777, 0), kUser, false, false},
      {"in place, folder not writable", Folder("locked", 0755, 0), kUser, false, false},
      {"renamed, through a symbolic link", Folder("real", 0755, 0), 0, false, true},
  };
  const std::string via = Folder("via", 0755, 0);
  enum Saver { kWriteStream, kTransform };
  const std::vector<int> errors = long_form ? std::vector<int>{ENOSPC, EIO,   EDQUOT, EFBIG, EROFS,
                                                               EACCES, EPERM, ENOMEM, EINTR, ESTALE}
                                            : std::vector<int>{ENOSPC};
  int stops = 0, views = 0, lost = 0, half_on_disk = 0, final_old = 0, final_new = 0;
  for (const Way& way : ways) {
    const std::string file = way.folder + "/saved.xml";
    const std::string target = way.symlink ? via + "/saved.xml" : file;
    const std::string second = way.folder + "/second.xml";
    if (way.symlink) {
      ASSERT_EQ(::symlink(file.c_str(), target.c_str()), 0);
    }
    for (const Saver saver : {kWriteStream, kTransform}) {
      SCOPED_TRACE(std::string(way.name) +
                   (saver == kWriteStream ? ", write stream" : ", transform"));
      const auto reset = [&] {
        ::unlink(second.c_str());
        kvtest::WriteFile(file, old_bytes);
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        if (way.link) {
          ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
        }
      };
      const auto save = [&](const Stop& stop) {
        return InChild(way.saver, tmp, [&] {
          g_hook_state.stop = stop;
          KvUFileReplaceSetHook(&Hook, nullptr);
          const bool ok = saver == kWriteStream
                              ? WriteDocument(target, kNew, parts, stop.exit_after_part)
                              : KvUXSLTProcessor::TransformToFile(kvtest::Wide(old_path).c_str(),
                                                                  kvtest::Wide(sheet).c_str(),
                                                                  kvtest::Wide(target).c_str());
          KvUFileReplaceSetHook(nullptr, nullptr);
          return ok ? std::min(g_hook_state.calls, 99) : 100 + std::min(g_hook_state.calls, 99);
        });
      };
      reset();
      const int dry = save(Stop());
      ASSERT_GE(dry, 1) << "the save succeeds";
      ASSERT_LT(dry, 99);
      const std::string new_bytes = kvtest::ReadFile(file);
      ASSERT_EQ(ReadGeneration(file), kNew);
      const int calls = dry;

      const auto check = [&](const std::string& what, int result) {
        SCOPED_TRACE(what + ", the save's end: " + std::to_string(result));
        ++stops;
        const std::string on_disk = kvtest::ReadFile(file);
        if (on_disk != old_bytes && on_disk != new_bytes) ++half_on_disk;
        // Readers that may not write the file: the read stream, the transform's source.
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const int seen_by_stream = InChild(kUser, tmp, [&] { return ReadGeneration(target); });
        const std::string out = private_tmp + "/copy.xml";
        const int seen_by_transform = InChild(kUser, tmp, [&] {
          if (!KvUXSLTProcessor::TransformToFile(kvtest::Wide(target).c_str(),
                                                 kvtest::Wide(identity).c_str(),
                                                 kvtest::Wide(out).c_str()))
            return 0;
          return static_cast<int>(ReadGeneration(out));
        });
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        // A reader that may write it puts the old content back where a save left it half
        // written.
        const int seen_by_saver = InChild(way.saver, tmp, [&] { return ReadGeneration(target); });
        views += 3;
        for (const int seen : {seen_by_stream, seen_by_transform, seen_by_saver}) {
          EXPECT_TRUE(seen == kOld || seen == kNew) << "a reader saw " << seen;
          if (seen != kOld && seen != kNew) ++lost;
        }
        const std::string after = kvtest::ReadFile(file);
        EXPECT_TRUE(after == (seen_by_saver == kOld ? old_bytes : new_bytes))
            << "the file holds what the last reader saw";
        if (after == old_bytes)
          ++final_old;
        else if (after == new_bytes)
          ++final_new;
        else
          ++lost;
        if (way.link) {
          EXPECT_TRUE(kvtest::ReadFile(second) == after);
        }
        // What the stopped save left beside the file goes with the next save's cleaning.
        EXPECT_EQ(InChild(way.saver, tmp,
                          [&] { return KvUFileReplace::Recover(target.c_str()) ? 0 : 1; }),
                  0);
        for (const std::string& folder : {way.folder, tmp, via}) {
          for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "saved.xml" || name == "second.xml") << "left: " << name;
          }
        }
      };
      for (int k = 0; k < calls; ++k) {
        reset();
        Stop stop;
        stop.kill_at = k;
        const int result = save(stop);
        EXPECT_EQ(result, -SIGKILL) << "killed at call " << k << " of " << calls;
        check("killed at call " + std::to_string(k), result);
      }
      for (const int error : errors) {
        for (int k = 0; k < calls; ++k) {
          reset();
          Stop stop;
          stop.fail_at = k;
          stop.error = error;
          const int result = save(stop);
          check("call " + std::to_string(k) + " failing with " + std::strerror(error), result);
          if (result >= 100) {
            EXPECT_TRUE(kvtest::ReadFile(file) == old_bytes) << "a failed save keeps the old file";
          }
        }
      }
      if (saver == kWriteStream) {
        // The process ends halfway through the content, with part of it in the file.
        for (const int part : {0, parts / 2, parts - 1}) {
          reset();
          Stop stop;
          stop.exit_after_part = part;
          const int result = save(stop);
          EXPECT_EQ(result, 0);
          check("ended after part " + std::to_string(part), result);
        }
      }
    }
  }
  std::cout << "[ figure   ] " << (long_form ? "long" : "short")
            << " sweep of the library's saves: " << stops << " stops, " << views
            << " reader views, final old " << final_old << " new " << final_new << ", files lost "
            << lost << " (half-written on disk before the next reader: " << half_on_disk << ")\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(final_old + final_new, stops);
}
