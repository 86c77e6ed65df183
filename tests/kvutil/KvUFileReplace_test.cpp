// File: KvUFileReplace_test.cpp
// The safe replace of a saved file: which way each kind of target is saved (as an ordinary user
// where it matters), the permission of new and replaced files, and crash consistency at every
// step of both ways, with the process killed there or the step failing with ENOSPC or EIO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/kvutil/src/KvUFileReplaceSeam.h"
#include "KvTestSupport.h"

namespace {

constexpr uid_t kUser = 65534;  // the ordinary user the cases run as
constexpr const char* kChildVariable = "KVUXML_FILEREPLACE_CHILD";
constexpr const char* kReportVariable = "KVUXML_FILEREPLACE_REPORT_FD";

// One save (or one recovery) run in a child process.
struct Scenario {
  std::string target;
  std::string content = "new content, written in pieces";
  int pieces = 3;
  int kill_at = -1;  // the hook call at which the child kills itself
  int fail_at = -1;  // the hook call that fails with `error`
  int error = 0;
  bool fail_restore = false;  // writing the old content back fails with EIO as well
  int umask = -1;
  bool recover = false;  // only KvUFileReplace::Recover(target)
  bool discard = false;  // a later save that opens the target and gives up
  std::string tmpdir;    // TMPDIR of the child

  std::string Encode() const {
    std::ostringstream text;
    text << kill_at << '\n'
         << fail_at << '\n'
         << error << '\n'
         << fail_restore << '\n'
         << umask << '\n'
         << recover << '\n'
         << discard << '\n'
         << pieces << '\n'
         << tmpdir << '\n'
         << target << '\n'
         << content;
    return text.str();
  }
  static Scenario Decode(const std::string& encoded) {
    std::istringstream text(encoded);
    Scenario s;
    text >> s.kill_at >> s.fail_at >> s.error >> s.fail_restore >> s.umask >> s.recover >>
        s.discard >> s.pieces;
    text.ignore(1);
    std::getline(text, s.tmpdir);
    std::getline(text, s.target);
    std::getline(text, s.content, '\0');
    return s;
  }
};

struct HookState {
  const Scenario* scenario = nullptr;
  int calls = 0;
  std::string trace;
};

int Hook(KvUFileReplaceStep step, void* context) {
  HookState& state = *static_cast<HookState*>(context);
  const int call = state.calls++;
  if (!state.trace.empty()) state.trace += ',';
  state.trace += KvUFileReplaceStepName(step);
  if (call == state.scenario->kill_at) ::kill(::getpid(), SIGKILL);
  if (call == state.scenario->fail_at) return state.scenario->error;
  if (state.scenario->fail_restore && step == KvUFileReplaceStep::kRestore) return EIO;
  return 0;
}

// What the child saw, as "key=value" words.
std::string RunScenario(const Scenario& s) {
  if (s.umask >= 0) ::umask(static_cast<mode_t>(s.umask));
  if (!s.tmpdir.empty()) ::setenv("TMPDIR", s.tmpdir.c_str(), 1);
  std::ostringstream report;
  if (s.recover) {
    int error = 0;
    const bool ok = KvUFileReplace::Recover(s.target.c_str(), &error);
    report << "recover=" << ok << " error=" << error;
    return report.str();
  }
  HookState state;
  state.scenario = &s;
  KvUFileReplaceSetHook(&Hook, &state);
  KvUFileReplace replace;
  std::FILE* file = replace.Open(s.target.c_str());
  report << "open=" << (file != nullptr);
  if (file && s.discard) {
    replace.Discard();
    report << " kept=" << replace.PreviousKept();
  } else if (file) {
    report << " inplace=" << replace.InPlace() << " replaces=" << replace.Replaces();
    const std::size_t piece = (s.content.size() + s.pieces - 1) / s.pieces;
    for (std::size_t at = 0; at < s.content.size(); at += piece) {
      if (!replace.Write(s.content.data() + at, std::min(piece, s.content.size() - at))) break;
      std::fflush(file);  // each piece reaches the file before the next step
    }
    report << " commit=" << replace.Commit() << " kept=" << replace.PreviousKept();
  }
  report << " error=" << replace.GetError() << " trace=" << state.trace;
  KvUFileReplaceSetHook(nullptr, nullptr);
  return report.str();
}

// A child started by RunChild below as the ordinary user runs its scenario before main.
[[maybe_unused]] const bool g_child_ran = [] {
  const char* encoded = std::getenv(kChildVariable);
  const char* fd = std::getenv(kReportVariable);
  if (!encoded || !fd) return false;
  const std::string report = RunScenario(Scenario::Decode(encoded));
  const int out = std::atoi(fd);
  if (::write(out, report.data(), report.size()) < 0) ::_exit(3);
  ::_exit(0);
}();

struct ChildResult {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;
  std::map<std::string, std::string> report;

  int Get(const std::string& key) const {
    const auto it = report.find(key);
    return it == report.end() ? -1 : std::atoi(it->second.c_str());
  }
  std::string Describe() const {
    std::string text = killed ? "killed" : "exit " + std::to_string(exit_code);
    for (const auto& [key, value] : report) text += " " + key + "=" + value;
    return text;
  }
};

// Runs `s` in a forked child: as the ordinary user through setpriv (the test program started
// again, running the scenario before main), or as this process's user.
ChildResult RunChild(const Scenario& s, bool as_user) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!as_user) {
      const std::string report = RunScenario(s);
      if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    if (length <= 0) ::_exit(4);
    ::setenv(kChildVariable, s.Encode().c_str(), 1);
    ::setenv(kReportVariable, std::to_string(pipe_fds[1]).c_str(), 1);
    const std::string uid = "--reuid=" + std::to_string(kUser);
    const std::string gid = "--regid=" + std::to_string(kUser);
    const char* argv[] = {"setpriv", uid.c_str(), gid.c_str(), "--clear-groups", self, nullptr};
    ::execvp("setpriv", const_cast<char* const*>(argv));
    ::_exit(5);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  ChildResult result;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return result;
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) result.report[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return result;
}

struct stat Stat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class KvUFileReplaceTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);  // the ordinary user reaches the fixtures
    ASSERT_EQ(::geteuid(), 0u) << "the fixtures give files to other users";
  }

  // A folder with `mode` and `owner`.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = Path(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A file with `content`, `mode` and `owner`.
  static void Place(const std::string& path, const std::string& content, mode_t mode, uid_t owner) {
    kvtest::WriteFile(path, content);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The names in `folder` other than `expected`.
  static std::vector<std::string> Others(const std::string& folder,
                                         const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        others.push_back(name);
    }
    return others;
  }
};

using Names = std::vector<std::string>;

}  // namespace

// Each kind of target, saved as the ordinary user: where a rename keeps the target what it is,
// the new content is renamed over it; where it cannot, the target is written in place; what
// cannot be written is refused at Open.
TEST_F(KvUFileReplaceTest, Open_ChoosesRenameOrInPlace_AsOrdinaryUser) {
  const std::string own = Folder("own", 0755, kUser);
  const std::string locked = Folder("locked", 0755, 0);  // the user may not add files
  const std::string sticky = Folder("sticky", 01777, 0);
  const std::string tmp = Folder("tmp", 01777, 0);
  Place(own + "/a.xml", "old", 0640, kUser);
  Place(own + "/linked.xml", "old", 0644, kUser);
  ASSERT_EQ(::link((own + "/linked.xml").c_str(), (own + "/other-name.xml").c_str()), 0);
  Place(own + "/readonly.xml", "old", 0444, kUser);
  Place(locked + "/a.xml", "old", 0600, kUser);
  Place(locked + "/theirs.xml", "old", 0666, 0);
  Place(sticky + "/theirs.xml", "old", 0646, 0);
  Place(sticky + "/mine.xml", "old", 0604, kUser);

  struct Case {
    const char* name;
    std::string target;
    bool opens;
    bool in_place;
    int error;     // errno when refused
    mode_t mode;   // of the saved file
    uid_t owner;   // of the saved file
    Names folder;  // what the folder holds afterwards
  } cases[] = {
      {"own file, own folder", own + "/a.xml", true, false, 0, 0640, kUser, {}},
      {"a file with another hard link", own + "/linked.xml", true, true, 0, 0644, kUser, {}},
      {"a read-only file", own + "/readonly.xml", false, false, EACCES, 0444, kUser, {}},
      {"a new file in an own folder", own + "/new.xml", true, false, 0, 0644, kUser, {}},
      {"folder not writable, file writable", locked + "/a.xml", true, true, 0, 0600, kUser, {}},
      {"folder not writable, another user's writable file",
       locked + "/theirs.xml",
       true,
       true,
       0,
       0666,
       0,
       {}},
      {"a new file in a folder not writable", locked + "/new.xml", false, false, EACCES, 0, 0, {}},
      {"sticky folder, another user's file", sticky + "/theirs.xml", true, true, 0, 0646, 0, {}},
      {"sticky folder, own file", sticky + "/mine.xml", true, false, 0, 0604, kUser, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = kvtest::FileExists(c.target);
    const ino_t inode = existed ? Stat(c.target).st_ino : 0;
    Scenario s;
    s.target = c.target;
    s.umask = 022;
    s.tmpdir = tmp;
    const ChildResult r = RunChild(s, true);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.Get("open"), c.opens) << r.Describe();
    if (!c.opens) {
      EXPECT_EQ(r.Get("error"), c.error) << r.Describe();
      if (existed) {
        EXPECT_EQ(kvtest::ReadFile(c.target), "old");
      }
      if (!existed) {
        EXPECT_FALSE(kvtest::FileExists(c.target));
      }
      continue;
    }
    EXPECT_EQ(r.Get("commit"), 1) << r.Describe();
    EXPECT_EQ(r.Get("inplace"), c.in_place) << r.Describe();
    EXPECT_EQ(r.Get("replaces"), !c.in_place) << r.Describe();
    EXPECT_EQ(kvtest::ReadFile(c.target), s.content);
    const struct stat st = Stat(c.target);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    if (existed) {
      EXPECT_EQ(st.st_ino == inode, c.in_place) << "in place keeps the inode";
    }
  }
  EXPECT_EQ(kvtest::ReadFile(own + "/other-name.xml"), Scenario().content) << "the link is kept";
  EXPECT_EQ(Stat(own + "/other-name.xml").st_nlink, 2u);
  // Nothing is left beside the targets or in the temporary folder.
  EXPECT_EQ(Others(own, {"a.xml", "linked.xml", "other-name.xml", "readonly.xml", "new.xml"}),
            Names{});
  EXPECT_EQ(Others(locked, {"a.xml", "theirs.xml"}), Names{});
  EXPECT_EQ(Others(sticky, {"theirs.xml", "mine.xml"}), Names{});
  EXPECT_EQ(Others(tmp, {}), Names{});
}

// The permission of a new file is 0666 less the umask; a replaced file keeps its permission and
// its owner, whichever way it is saved.
TEST_F(KvUFileReplaceTest, Permission_NewFileFollowsTheUmask_ReplacedFileKeepsItsOwn) {
  for (const int mask : {022, 077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string folder = Path("umask" + std::to_string(mask));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Place(folder + "/kept.xml", "old", 0664, kUser);    // another user's file, renamed over
    Place(folder + "/linked.xml", "old", 0604, kUser);  // saved in place
    ASSERT_EQ(::link((folder + "/linked.xml").c_str(), (folder + "/second.xml").c_str()), 0);
    for (const std::string name : {"new.xml", "kept.xml", "linked.xml"}) {
      Scenario s;
      s.target = folder + "/" + name;
      s.umask = mask;
      const ChildResult r = RunChild(s, false);
      ASSERT_EQ(r.Get("commit"), 1) << name << ": " << r.Describe();
    }
    EXPECT_EQ(Stat(folder + "/new.xml").st_mode & 07777, static_cast<mode_t>(0666 & ~mask));
    EXPECT_EQ(Stat(folder + "/kept.xml").st_mode & 07777, 0664u);
    EXPECT_EQ(Stat(folder + "/kept.xml").st_uid, kUser) << "the superuser gives it back";
    EXPECT_EQ(Stat(folder + "/linked.xml").st_mode & 07777, 0604u);
    EXPECT_EQ(Stat(folder + "/linked.xml").st_uid, kUser);
  }
}

TEST_F(KvUFileReplaceTest, Open_RefusesWhatIsNoFile) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"a directory", Path("dir"), EISDIR},
      {"a missing folder", Path("missing/a.xml"), ENOENT},
      {"empty", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvUFileReplace replace;
    EXPECT_EQ(replace.Open(c.path.c_str()), nullptr);
    EXPECT_EQ(replace.GetError(), c.error);
    EXPECT_FALSE(replace.Commit());
  }
  KvUFileReplace twice;
  ASSERT_NE(twice.Open(Path("a.xml").c_str()), nullptr);
  EXPECT_EQ(twice.Open(Path("b.xml").c_str()), nullptr) << "one file at a time";
  twice.Discard();
  EXPECT_EQ(Others(Dir(), {"dir"}), Names{}) << "a discarded new file leaves nothing";
}

TEST_F(KvUFileReplaceTest, Discard_LeavesThePreviousContent) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "renamed");
    kvtest::WriteFile(Path("a.xml"), "previous content");
    if (in_place) {
      ASSERT_EQ(::link(Path("a.xml").c_str(), Path("b.xml").c_str()), 0);
    }
    {
      KvUFileReplace replace;
      ASSERT_NE(replace.Open(Path("a.xml").c_str()), nullptr);
      EXPECT_EQ(replace.InPlace(), in_place);
      EXPECT_TRUE(replace.Write("something else entirely", 23));
      std::fflush(replace.File());
      replace.Discard();
      EXPECT_TRUE(replace.PreviousKept());
    }
    EXPECT_EQ(kvtest::ReadFile(Path("a.xml")), "previous content");
    EXPECT_EQ(Others(Dir(), {"a.xml", "b.xml"}), Names{});
    ::unlink(Path("b.xml").c_str());
  }
}

// A dead save's files are cleaned by the next save only when they follow the save's naming,
// belong to this user and are locked by no running save.
TEST_F(KvUFileReplaceTest, Open_CleansOnlyDeadSavesLeftOvers) {
  kvtest::WriteFile(Path("a.xml"), "old");
  const std::string dead = Path(".a.xml.kvuxml-Dead01");
  kvtest::WriteFile(dead, "half");
  const std::string not_ours = Path(".a.xml.kvuxml-Other1");
  Place(not_ours, "another user's", 0600, kUser);
  const std::string other_naming = Path(".a.xml.kvuxml-notasuffix");
  kvtest::WriteFile(other_naming, "x");
  // A live save holds its temporary locked.
  KvUFileReplace live;
  ASSERT_NE(live.Open(Path("a.xml").c_str()), nullptr);
  const Names names = Others(
      Dir(), {"a.xml", ".a.xml.kvuxml-Dead01", ".a.xml.kvuxml-Other1", ".a.xml.kvuxml-notasuffix"});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(kvtest::FileExists(dead)) << "the live save's Open cleaned the dead one's file";

  KvUFileReplace later;
  ASSERT_NE(later.Open(Path("a.xml").c_str()), nullptr);
  EXPECT_TRUE(kvtest::FileExists(Path(names[0]))) << "the live save's temporary stays";
  EXPECT_TRUE(kvtest::FileExists(not_ours));
  EXPECT_TRUE(kvtest::FileExists(other_naming));
  EXPECT_TRUE(later.Write("later", 5));
  EXPECT_TRUE(later.Commit());
  EXPECT_TRUE(live.Write("live", 4));
  EXPECT_TRUE(live.Commit());
  EXPECT_EQ(kvtest::ReadFile(Path("a.xml")), "live");
}

// Crash consistency: the save is stopped at every step in turn, by SIGKILL there or by the
// step failing with ENOSPC or EIO, on each way of saving. After each, and after the recovery
// that the next save of the file runs, the target holds the whole old or the whole new content
// and nothing of the save is left.
TEST_F(KvUFileReplaceTest, CrashOrFailureAtEveryStep_OldOrNewContent_NothingLeft) {
  const std::string tmp = Folder("tmp", 01777, 0);
  struct Way {
    const char* name;
    std::string folder;
    bool as_user;
    bool in_place;
    bool link;  // the target has a second hard link
  } ways[] = {
      {"renamed", Folder("plain", 0755, 0), false, false, false},
      {"in place, hard link", Folder("links", 0755, 0), false, true, true},
      {"in place, sticky folder", Folder("sticky", 01777, 0), true, true, false},
      {"in place, folder not writable", Folder("locked", 0755, 0), true, true, false},
  };
  const std::string old_content = std::string(5000, 'o') + " the whole old content";
  const std::string new_content = std::string(7000, 'n') + " the whole new content";
  int steps = 0, outcome_old = 0, outcome_new = 0, lost = 0, partial_before_recovery = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const int steps_before = steps, old_before = outcome_old, new_before = outcome_new,
              lost_before = lost, partial_before = partial_before_recovery;
    const std::string target = way.folder + "/saved.xml";
    const std::string second = way.folder + "/second.xml";
    const auto reset = [&] {
      ::unlink(second.c_str());
      Place(target, old_content, 0666, 0);
      if (way.link) {
        ASSERT_EQ(::link(target.c_str(), second.c_str()), 0);
      }
    };
    Scenario s;
    s.target = target;
    s.content = new_content;
    s.tmpdir = tmp;
    s.pieces = 3;
    reset();
    const ChildResult dry = RunChild(s, way.as_user);
    ASSERT_EQ(dry.Get("commit"), 1) << dry.Describe();
    ASSERT_EQ(dry.Get("inplace"), way.in_place) << dry.Describe();
    const std::string trace = dry.report.at("trace");
    const int calls = static_cast<int>(std::count(trace.begin(), trace.end(), ',')) + 1;
    ASSERT_GE(calls, way.in_place ? 14 : 8) << trace;

    const auto check = [&](const std::string& what, const ChildResult& r, bool expect_new) {
      SCOPED_TRACE(what + ": " + r.Describe());
      ++steps;
      std::string content = kvtest::ReadFile(target);
      if (content != old_content && content != new_content) ++partial_before_recovery;
      if (!way.in_place) {
        EXPECT_TRUE(content == old_content || content == new_content);
      }
      // The next save of the file, as the same user, or the recovery alone.
      Scenario later = s;
      later.recover = steps % 2 == 0;
      later.discard = !later.recover;
      const ChildResult rr = RunChild(later, way.as_user);
      EXPECT_EQ(rr.Get(later.recover ? "recover" : "open"), 1) << rr.Describe();
      content = kvtest::ReadFile(target);
      if (content == old_content)
        ++outcome_old;
      else if (content == new_content)
        ++outcome_new;
      else
        ++lost;
      EXPECT_TRUE(content == old_content || content == new_content) << content.size();
      if (expect_new) {
        EXPECT_EQ(content, new_content);
      }
      if (way.link) {
        EXPECT_EQ(kvtest::ReadFile(second), content);
      }
      EXPECT_EQ(Others(way.folder, {"saved.xml", "second.xml"}), Names{});
      EXPECT_EQ(Others(tmp, {}), Names{});
    };
    for (int k = 0; k < calls; ++k) {
      reset();
      Scenario killed = s;
      killed.kill_at = k;
      const ChildResult r = RunChild(killed, way.as_user);
      EXPECT_TRUE(r.killed) << r.Describe();
      check("killed at call " + std::to_string(k), r, false);
    }
    for (const int error : {ENOSPC, EIO}) {
      for (int k = 0; k < calls; ++k) {
        reset();
        Scenario failing = s;
        failing.fail_at = k;
        failing.error = error;
        const ChildResult r = RunChild(failing, way.as_user);
        ASSERT_EQ(r.exit_code, 0) << r.Describe();
        const std::string what =
            "failing at call " + std::to_string(k) + " with " + std::strerror(error);
        if (r.Get("commit") == 1) {
          // Only a folder's sync and the end may fail after the content is in place.
          EXPECT_EQ(kvtest::ReadFile(target), new_content) << what;
          check(what, r, true);
          continue;
        }
        EXPECT_EQ(r.Get("error"), error) << what << ": " << r.Describe();
        if (r.Get("open") == 1) {
          EXPECT_EQ(r.Get("kept"), 1) << what << ": " << r.Describe();
        }
        EXPECT_EQ(kvtest::ReadFile(target), old_content) << what << ": " << r.Describe();
        check(what, r, false);
      }
    }
    if (way.in_place) {
      // A failed write whose old content cannot be written back either: the kept copy stays and
      // the next save writes it back.
      reset();
      Scenario twice = s;
      twice.fail_at =
          static_cast<int>(std::count(trace.begin(), trace.begin() + trace.find("write"), ',')) +
          1;  // the second write
      twice.error = ENOSPC;
      twice.fail_restore = true;
      const ChildResult r = RunChild(twice, way.as_user);
      EXPECT_EQ(r.Get("commit"), 0) << r.Describe();
      EXPECT_EQ(r.Get("kept"), 0) << r.Describe();
      check("failed write and failed restore", r, false);
    }
    std::cout << "[ figure   ] " << way.name << ": " << calls << " steps, " << steps - steps_before
              << " stops (SIGKILL, ENOSPC, EIO), old " << outcome_old - old_before << " new "
              << outcome_new - new_before << ", lost " << lost - lost_before
              << ", half-written before recovery " << partial_before_recovery - partial_before
              << "\n";
  }
  std::cout << "[ figure   ] steps tried " << steps << ", outcomes old " << outcome_old << " new "
            << outcome_new << ", files lost " << lost
            << " (in place, half-written before recovery: " << partial_before_recovery << ")\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(outcome_old + outcome_new, steps);
}
