// File: KvUFileReplace_test.cpp
// The safe replace of a saved file: which way each kind of target is saved (as an ordinary user
// where it matters), the permission of new and replaced files, crash consistency at every step
// of every way, with the process killed there or the step failing with an errno, as the next
// reader (one that may write the file and one that may not) and the next save see it; the lock
// of an in-place save, stale kept copies, and symbolic links in sticky folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
  bool recover = false;   // only KvUFileReplace::Recover(target)
  bool discard = false;   // a later save that opens the target and gives up
  bool read = false;      // only a reader: open, KvUFileReplace::PrepareRead, read it all
  int lock_wait_ms = -1;  // KvUFileReplace::SetLockWait in the child
  int pause_fd = -1;      // at hook call `kill_at`, write a byte here and wait for one back
                          // (no kill) instead
  std::string tmpdir;     // TMPDIR of the child
  std::string again;      // a second save in the same process, without faults (one line)

  std::string Encode() const {
    std::ostringstream text;
    text << kill_at << '\n'
         << fail_at << '\n'
         << error << '\n'
         << fail_restore << '\n'
         << umask << '\n'
         << recover << '\n'
         << discard << '\n'
         << read << '\n'
         << lock_wait_ms << '\n'
         << pause_fd << '\n'
         << pieces << '\n'
         << tmpdir << '\n'
         << again << '\n'
         << target << '\n'
         << content;
    return text.str();
  }
  static Scenario Decode(const std::string& encoded) {
    std::istringstream text(encoded);
    Scenario s;
    text >> s.kill_at >> s.fail_at >> s.error >> s.fail_restore >> s.umask >> s.recover >>
        s.discard >> s.read >> s.lock_wait_ms >> s.pause_fd >> s.pieces;
    text.ignore(1);
    std::getline(text, s.tmpdir);
    std::getline(text, s.again);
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
  if (call == state.scenario->kill_at && state.scenario->pause_fd >= 0) {
    // Paused: the parent reads the byte, and lets the save go on with a byte of its own (or by
    // closing its end).
    char byte = 'p';
    if (::write(state.scenario->pause_fd, &byte, 1) != 1) ::_exit(6);
    if (::read(state.scenario->pause_fd, &byte, 1) < 0) ::_exit(7);
  } else if (call == state.scenario->kill_at) {
    ::kill(::getpid(), SIGKILL);
  }
  if (call == state.scenario->fail_at) return state.scenario->error;
  if (state.scenario->fail_restore && step == KvUFileReplaceStep::kRestore) return EIO;
  return 0;
}

// What the child saw, as "key=value" words.
std::string RunScenario(const Scenario& s) {
  if (s.umask >= 0) ::umask(static_cast<mode_t>(s.umask));
  if (!s.tmpdir.empty()) ::setenv("TMPDIR", s.tmpdir.c_str(), 1);
  std::ostringstream report;
  if (s.lock_wait_ms >= 0) KvUFileReplace::SetLockWait(s.lock_wait_ms);
  if (s.read) {
    const int fd = ::open(s.target.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    const int error = fd < 0 ? errno : KvUFileReplace::PrepareRead(fd, s.target.c_str(), &why);
    std::string content;
    char buffer[65536];
    for (ssize_t got; error == 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      content.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0) ::close(fd);
    report << "read=" << (error == 0) << " error=" << error << " size=" << content.size()
           << " hash=" << std::hash<std::string>()(content)
           << " busy=" << (why.find("being saved") != std::string::npos)
           << " half=" << (why.find("half written") != std::string::npos);
    return report.str();
  }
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
  const std::string text = replace.GetErrorText();
  KvUFileReplaceSetHook(nullptr, nullptr);
  if (!s.again.empty()) {
    KvUFileReplace second;
    report << " again="
           << (second.Open(s.target.c_str()) != nullptr &&
               second.Write(s.again.data(), s.again.size()) && second.Commit());
  }
  report << " error=" << replace.GetError() << " trace=" << state.trace
         << " busy=" << (text.find("being saved by another process") != std::string::npos)
         << " linkrule=" << (text.find("protected symbolic links") != std::string::npos);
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

// Reads the report of `child` from `pipe_fd` and waits for its end.
ChildResult FinishChild(pid_t child, int pipe_fd);

// Runs `s` in a forked child: as user `uid` through setpriv (the test program started again,
// running the scenario before main), or as this process's user for uid 0. A scenario with a
// pause descriptor gets the child's end of a socket pair there; `*pause` (when not null) is the
// parent's end.
ChildResult RunChildAs(Scenario s, uid_t uid, int* pause = nullptr);

ChildResult RunChild(const Scenario& s, bool as_user) {
  return RunChildAs(s, as_user ? kUser : 0);
}

ChildResult RunChildAs(Scenario s, uid_t uid, int* pause) {
  const bool as_user = uid != 0;
  int pair[2] = {-1, -1};
  if (pause) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
    s.pause_fd = pair[1];
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (pause) ::close(pair[0]);
    if (!as_user) {
      const std::string report = RunScenario(s);
      if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    if (length <= 0) ::_exit(4);
    ::setenv(kChildVariable, s.Encode().c_str(), 1);
    ::setenv(kReportVariable, std::to_string(pipe_fds[1]).c_str(), 1);
    const std::string uid_arg = "--reuid=" + std::to_string(uid);
    const std::string gid_arg = "--regid=" + std::to_string(uid);
    const char* argv[] = {"setpriv", uid_arg.c_str(), gid_arg.c_str(), "--clear-groups",
                          self,      nullptr};
    ::execvp("setpriv", const_cast<char* const*>(argv));
    ::_exit(5);
  }
  ::close(pipe_fds[1]);
  if (pause) {
    ::close(pair[1]);
    // Waits for the child to reach its pause, then hands the socket to the caller, whose byte
    // lets the child go on.
    char byte = 0;
    if (::read(pair[0], &byte, 1) != 1) {
      ::close(pair[0]);
      pair[0] = -1;
    }
    *pause = pair[0];
    ChildResult paused;
    paused.exit_code = child;  // the pid, for FinishChild
    paused.report["pipe"] = std::to_string(pipe_fds[0]);
    return paused;
  }
  return FinishChild(child, pipe_fds[0]);
}

ChildResult FinishChild(pid_t child, int pipe_fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fd);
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
    EXPECT_TRUE(kvtest::MakeFolder(path, mode, owner)) << path;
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

// The long form of the stop-at-every-step sweep: KVUXML_SAVE_SWEEP=long.
bool LongSweep() {
  const char* form = std::getenv("KVUXML_SAVE_SWEEP");
  return form && std::string(form) == "long";
}

// Crash consistency: the save is stopped at every step in turn, by SIGKILL there or by the
// step failing with an errno, on each way of saving. After each stop, the next reader sees the
// whole old or the whole new content, whether it may write the file (it writes the old content
// back where a save left it half written) or not (it reads the kept copy); after the next save
// of the file (or Recover) nothing of the save is left.
TEST_F(KvUFileReplaceTest, CrashOrFailureAtEveryStep_NextReaderSeesOldOrNew_NothingLost) {
  const std::string tmp = Folder("tmp", 01777, 0);
  struct Way {
    const char* name;
    std::string folder;
    bool as_user;
    bool in_place;
    bool link;     // the target has a second hard link
    bool symlink;  // the target is saved through a symbolic link from another folder
  } ways[] = {
      {"renamed", Folder("plain", 0755, 0), false, false, false, false},
      {"in place, hard link", Folder("links", 0755, 0), false, true, true, false},
      {"in place, sticky folder", Folder("sticky", 01777, 0), true, true, false, false},
      {"in place, folder not writable", Folder("locked", 0755, 0), true, true, false, false},
      {"renamed, through a symbolic link", Folder("real", 0755, 0), false, false, false, true},
  };
  const std::string via = Folder("via", 0755, 0);  // holds the symbolic link
  const bool long_form = LongSweep();
  const std::size_t scale = long_form ? 15 : 1;  // the scenario goes through the environment
  const std::string old_content = std::string(5000 * scale, 'o') + " the whole old content";
  const std::string new_content = std::string(7000 * scale, 'n') + " the whole new content";
  const std::vector<int> errors = long_form ? std::vector<int>{ENOSPC, EIO,   EDQUOT, EFBIG, EROFS,
                                                               EACCES, EPERM, ENOMEM, EINTR, ESTALE}
                                            : std::vector<int>{ENOSPC, EIO};
  const std::size_t old_hash = std::hash<std::string>()(old_content);
  const std::size_t new_hash = std::hash<std::string>()(new_content);
  int stops = 0, outcome_old = 0, outcome_new = 0, lost = 0, half_on_disk = 0, views = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const int stops_before = stops, old_before = outcome_old, new_before = outcome_new,
              lost_before = lost, half_before = half_on_disk;
    const std::string file = way.folder + "/saved.xml";  // where the content lives
    const std::string second = way.folder + "/second.xml";
    const std::string target = way.symlink ? via + "/saved.xml" : file;  // what is saved
    if (way.symlink) {
      ASSERT_EQ(::symlink(file.c_str(), target.c_str()), 0);
    }
    const auto reset = [&] {
      ::unlink(second.c_str());
      Place(file, old_content, 0666, 0);
      if (way.link) {
        ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
      }
    };
    Scenario s;
    s.target = target;
    s.content = new_content;
    s.tmpdir = tmp;
    s.pieces = long_form ? 12 : 3;
    reset();
    const ChildResult dry = RunChild(s, way.as_user);
    ASSERT_EQ(dry.Get("commit"), 1) << dry.Describe();
    ASSERT_EQ(dry.Get("inplace"), way.in_place) << dry.Describe();
    const std::string trace = dry.report.at("trace");
    const int calls = static_cast<int>(std::count(trace.begin(), trace.end(), ',')) + 1;
    ASSERT_GE(calls, way.in_place ? 16 : 8) << trace;

    // old, new or lost, as a reader saw it.
    const auto view = [&](const ChildResult& r) {
      if (r.Get("read") != 1) return std::string("refused");
      const std::string size = r.report.count("size") ? r.report.at("size") : "";
      const std::string hash = r.report.count("hash") ? r.report.at("hash") : "";
      if (size == std::to_string(old_content.size()) && hash == std::to_string(old_hash))
        return std::string("old");
      if (size == std::to_string(new_content.size()) && hash == std::to_string(new_hash))
        return std::string("new");
      return std::string("lost");
    };
    const auto check = [&](const std::string& what, const ChildResult& r, bool expect_new) {
      SCOPED_TRACE(what + ": " + r.Describe());
      ++stops;
      const std::string on_disk = kvtest::ReadFile(file);
      if (on_disk != old_content && on_disk != new_content) ++half_on_disk;
      if (!way.in_place) {
        EXPECT_TRUE(on_disk == old_content || on_disk == new_content);
      }
      Scenario reader = s;
      reader.read = true;
      // A reader that may not write the file reads the kept copy; one that may writes it back.
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      const ChildResult may_not = RunChildAs(reader, kUser);
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      const ChildResult may = RunChild(reader, way.as_user);
      views += 2;
      const std::string seen_first = view(may_not), seen_then = view(may);
      EXPECT_TRUE(seen_first == "old" || seen_first == "new")
          << seen_first << " " << may_not.Describe();
      EXPECT_TRUE(seen_then == "old" || seen_then == "new") << seen_then << " " << may.Describe();
      if (seen_first != "old" && seen_first != "new") ++lost;
      if (seen_then != "old" && seen_then != "new") ++lost;
      if (expect_new) {
        EXPECT_EQ(seen_then, "new");
      }
      EXPECT_EQ(kvtest::ReadFile(file), seen_then == "old" ? old_content : new_content)
          << "the reader that may write left the file as it read it";
      // The next save of the file, as the same user, or the recovery alone.
      Scenario later = s;
      later.recover = stops % 2 == 0;
      later.discard = !later.recover;
      const ChildResult rr = RunChild(later, way.as_user);
      EXPECT_EQ(rr.Get(later.recover ? "recover" : "open"), 1) << rr.Describe();
      const std::string content = kvtest::ReadFile(file);
      if (content == old_content)
        ++outcome_old;
      else if (content == new_content)
        ++outcome_new;
      else
        ++lost;
      EXPECT_EQ(content, seen_then == "old" ? old_content : new_content) << content.size();
      if (way.link) {
        EXPECT_EQ(kvtest::ReadFile(second), content);
      }
      EXPECT_EQ(Others(way.folder, {"saved.xml", "second.xml"}), Names{});
      EXPECT_EQ(Others(tmp, {}), Names{});
      if (way.symlink) {
        EXPECT_EQ(Others(via, {"saved.xml"}), Names{});
      }
    };
    for (int k = 0; k < calls; ++k) {
      reset();
      Scenario killed = s;
      killed.kill_at = k;
      const ChildResult r = RunChild(killed, way.as_user);
      EXPECT_TRUE(r.killed) << r.Describe();
      check("killed at call " + std::to_string(k), r, false);
    }
    for (const int error : errors) {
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
          // Only a folder's sync, removing the unmarked copy and the end may fail after the
          // content is in place.
          EXPECT_EQ(kvtest::ReadFile(file), new_content) << what;
          check(what, r, true);
          continue;
        }
        EXPECT_EQ(r.Get("error"), error) << what << ": " << r.Describe();
        if (r.Get("open") == 1) {
          EXPECT_EQ(r.Get("kept"), 1) << what << ": " << r.Describe();
        }
        EXPECT_EQ(kvtest::ReadFile(file), old_content) << what << ": " << r.Describe();
        check(what, r, false);
      }
    }
    if (way.in_place) {
      // A failed write whose old content cannot be written back either: the kept copy stays and
      // the next reader writes it back.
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
    std::cout << "[ figure   ] " << way.name << ": " << calls << " steps, " << stops - stops_before
              << " stops, final old " << outcome_old - old_before << " new "
              << outcome_new - new_before << ", lost " << lost - lost_before
              << ", half-written on disk before the next reader " << half_on_disk - half_before
              << "\n";
  }
  std::cout << "[ figure   ] " << (long_form ? "long" : "short") << " sweep: stops " << stops
            << ", reader views " << views << ", outcomes old " << outcome_old << " new "
            << outcome_new << ", files lost " << lost
            << " (half-written on disk before the next reader: " << half_on_disk << ")\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(outcome_old + outcome_new, stops);
}

namespace {

// The hook call of the first step named `name` in a dry run's trace.
int CallOf(const std::string& trace, const std::string& name) {
  const std::size_t at = ("," + trace + ",").find("," + name + ",");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::count(trace.begin(), trace.begin() + at, ','));
}

}  // namespace

// A kept copy never goes back over content written after it was made: neither after a save in
// the same process (which may skip its look at the folder) nor after another program's write,
// and neither through a reader nor through Recover in a new process.
TEST_F(KvUFileReplaceTest, StaleKeptCopy_NeverWrittenOverNewerContent) {
  const std::string folder = Folder("links", 0755, 0);
  const std::string target = folder + "/saved.xml";
  const std::string second = folder + "/second.xml";
  struct Case {
    const char* name;
    std::string again;    // a later save by the same process
    std::string foreign;  // or a later write by another program
  } cases[] = {
      {"a later save in the same process", "the newest content, saved again", ""},
      {"a later write by another program", "", "written by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(second.c_str());
    Place(target, "the original content", 0644, 0);
    ASSERT_EQ(::link(target.c_str(), second.c_str()), 0);
    Scenario s;
    s.target = target;
    s.content = "content of a save that fails";
    const ChildResult dry_run = [&] {
      Scenario dry = s;
      dry.content = "the original content";  // the file stays as it was
      return RunChild(dry, false);
    }();
    // The sync fails, and writing the old content back fails too: the copy stays.
    s.fail_at = CallOf(dry_run.report.at("trace"), "sync");
    ASSERT_GE(s.fail_at, 0) << dry_run.Describe();
    s.error = EIO;
    s.fail_restore = true;
    s.again = c.again;
    const ChildResult r = RunChild(s, false);
    ASSERT_EQ(r.Get("commit"), 0) << r.Describe();
    ASSERT_EQ(r.Get("kept"), 0) << r.Describe();
    if (!c.again.empty()) {
      EXPECT_EQ(r.Get("again"), 1) << r.Describe();
    }
    if (!c.foreign.empty()) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.foreign.data(), c.foreign.size()),
                static_cast<ssize_t>(c.foreign.size()));
      ::close(fd);
    }
    const std::string newest = c.again.empty() ? c.foreign : c.again;
    Scenario reader = s;
    reader.read = true;
    const ChildResult read = RunChild(reader, false);
    EXPECT_EQ(read.Get("read"), 1) << read.Describe();
    EXPECT_EQ(read.report.at("hash"), std::to_string(std::hash<std::string>()(newest)));
    Scenario recover = s;
    recover.recover = true;
    EXPECT_EQ(RunChild(recover, false).Get("recover"), 1);
    EXPECT_EQ(kvtest::ReadFile(target), newest);
    EXPECT_EQ(kvtest::ReadFile(second), newest);
    EXPECT_EQ(Others(folder, {"saved.xml", "second.xml"}), Names{}) << "the stale copy is gone";
  }
}

// An in-place save holds the file locked from start to end: a second in-place save waits for
// it (and with a short wait fails, saying the file is being saved elsewhere), and so does a
// reader; the second save's content then replaces the first's whole. Saves by rename are not
// locked: the last one wins.
TEST_F(KvUFileReplaceTest, InPlaceSave_LocksTheFile_RenameLastWriterWins) {
  const std::string folder = Folder("links", 0755, 0);
  const std::string target = folder + "/saved.xml";
  const std::string second = folder + "/second.xml";
  const std::string plain = folder + "/plain.xml";
  Place(target, "the original content", 0644, 0);
  ASSERT_EQ(::link(target.c_str(), second.c_str()), 0);
  Place(plain, "the original content", 0644, 0);
  Scenario first;
  first.target = target;
  first.content = std::string(4000, 'a') + " first";
  first.pieces = 4;
  const ChildResult dry = RunChild(first, false);
  ASSERT_EQ(dry.Get("inplace"), 1) << dry.Describe();
  // The first save stops between its second and third piece, the file half written.
  const std::string trace = dry.report.at("trace");
  first.kill_at = CallOf(trace, "write") + 2;
  int pause = -1;
  const ChildResult paused = RunChildAs(first, 0, &pause);
  ASSERT_GE(pause, 0) << "the first save reached its pause";

  Scenario hasty;
  hasty.target = target;
  hasty.content = "a hasty save";
  hasty.lock_wait_ms = 200;
  const ChildResult refused = RunChild(hasty, false);
  EXPECT_EQ(refused.Get("open"), 0) << refused.Describe();
  EXPECT_EQ(refused.Get("error"), EBUSY) << refused.Describe();
  EXPECT_EQ(refused.Get("busy"), 1) << "the error says the file is being saved elsewhere";
  Scenario reader = hasty;
  reader.read = true;
  const ChildResult blocked = RunChild(reader, false);
  EXPECT_EQ(blocked.Get("read"), 0) << blocked.Describe();
  EXPECT_EQ(blocked.Get("busy"), 1) << blocked.Describe();

  // A rename save meanwhile is not held up.
  Scenario rename = hasty;
  rename.target = plain;
  EXPECT_EQ(RunChild(rename, false).Get("commit"), 1);

  // A patient save waits for the first to end.
  Scenario patient;
  patient.target = target;
  patient.content = std::string(3000, 'b') + " second";
  ChildResult waited;
  std::atomic<bool> ended{false};
  std::thread later([&] {
    waited = RunChild(patient, false);
    ended = true;
  });
  ::usleep(300 * 1000);
  EXPECT_EQ(kvtest::ReadFile(target).find('b'), std::string::npos) << "the second save waits";
  EXPECT_FALSE(ended.load()) << "the second save has not ended";
  ASSERT_EQ(::write(pause, "g", 1), 1);
  ::close(pause);
  const ChildResult finished =
      FinishChild(paused.exit_code, std::atoi(paused.report.at("pipe").c_str()));
  later.join();
  EXPECT_EQ(finished.Get("commit"), 1) << finished.Describe();
  EXPECT_EQ(waited.Get("commit"), 1) << waited.Describe();
  EXPECT_TRUE(kvtest::ReadFile(target) == patient.content) << "the later save's content, whole";
  EXPECT_TRUE(kvtest::ReadFile(second) == patient.content);
  EXPECT_EQ(kvtest::ReadFile(plain), rename.content);
  EXPECT_EQ(Others(folder, {"saved.xml", "second.xml", "plain.xml"}), Names{});
}

// In a sticky, world-writable folder a symbolic link is followed only when it belongs to the
// folder's owner or to the saver, as the kernel's rule of protected links has it, for the last
// name and for a folder on the way; elsewhere links are followed. The refusal names the rule.
TEST_F(KvUFileReplaceTest, StickyFolder_OtherUsersLinkNotFollowed) {
  constexpr uid_t kFolderOwner = 65533;
  const std::string victim_folder = Folder("victim", 0755, 0);
  const std::string victim = victim_folder + "/report.html";
  const std::string sticky = Folder("sticky", 01777, kFolderOwner);
  const std::string sticky_closed = Folder("sticky-closed", 01755, kFolderOwner);
  const std::string open_folder = Folder("open", 0777, kFolderOwner);
  const auto link = [&](const std::string& at, const std::string& to, uid_t owner) {
    EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
    return at;
  };
  struct Case {
    const char* name;
    std::string path;
    bool followed;
  } cases[] = {
      {"sticky world-writable folder, another user's link",
       link(sticky + "/report.html", victim, kUser), false},
      {"sticky world-writable folder, a link to a folder on the way",
       link(sticky + "/out", victim_folder, kUser) + "/report.html", false},
      {"sticky world-writable folder, the folder owner's link",
       link(sticky + "/owners.html", victim, kFolderOwner), true},
      {"sticky world-writable folder, the saver's own link", link(sticky + "/mine.html", victim, 0),
       true},
      {"sticky folder that is not world-writable", link(sticky_closed + "/r.html", victim, kUser),
       true},
      {"world-writable folder that is not sticky", link(open_folder + "/r.html", victim, kUser),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place(victim, "the victim's content", 0644, 0);
    Scenario s;
    s.target = c.path;
    const ChildResult r = RunChild(s, false);
    EXPECT_EQ(r.Get("open"), c.followed) << r.Describe();
    if (c.followed) {
      EXPECT_EQ(r.Get("commit"), 1) << r.Describe();
      EXPECT_EQ(kvtest::ReadFile(victim), s.content);
      continue;
    }
    EXPECT_EQ(r.Get("error"), EACCES) << r.Describe();
    EXPECT_EQ(r.Get("linkrule"), 1) << "the error names the rule: " << r.Describe();
    EXPECT_EQ(kvtest::ReadFile(victim), "the victim's content");
  }
  struct stat st;
  ASSERT_EQ(::lstat((sticky + "/report.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the refused link is left alone";
  EXPECT_EQ(Others(sticky, {"report.html", "out", "owners.html", "mine.html"}), Names{});
}

// The readers of a file that a killed in-place save left half written: one that may write it
// writes the old content back; one that may not reads the kept copy when it may read that, and
// otherwise fails saying where the old content is; a copy of the file that took its mark along
// is read as it is (the mark names another file).
TEST_F(KvUFileReplaceTest, HalfWrittenFile_EachKindOfReader) {
  constexpr uid_t kStranger = 65533;
  const std::string tmp = Folder("tmp", 01777, 0);
  const std::string locked = Folder("locked", 0755, 0);
  const std::string target = locked + "/saved.xml";
  const std::string old_content = std::string(3000, 'o') + " old";
  Place(target, old_content, 0666, 0);
  Scenario s;
  s.target = target;
  s.content = std::string(9000, 'n') + " new";
  s.tmpdir = tmp;
  const ChildResult dry = RunChild(s, true);
  ASSERT_EQ(dry.Get("inplace"), 1) << dry.Describe();
  Place(target, old_content, 0666, 0);
  s.kill_at = CallOf(dry.report.at("trace"), "write") + 1;  // after the first piece
  ASSERT_TRUE(RunChild(s, true).killed);
  const std::string half = kvtest::ReadFile(target);
  ASSERT_NE(half, old_content) << "the file is half written";
  // A copy of the file with its attributes.
  const std::string copied = Path("copied.xml");
  ASSERT_EQ(std::system(("cp --preserve=xattr '" + target + "' '" + copied + "'").c_str()), 0);
  ASSERT_EQ(::chmod(copied.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);  // from here on only root may write it

  Scenario reader = s;
  reader.kill_at = -1;
  reader.read = true;
  const ChildResult stranger = RunChildAs(reader, kStranger);
  EXPECT_EQ(stranger.Get("read"), 0) << stranger.Describe();
  EXPECT_EQ(stranger.Get("error"), EACCES) << stranger.Describe();
  EXPECT_EQ(stranger.Get("half"), 1) << "the error says why: " << stranger.Describe();
  const ChildResult saver = RunChildAs(reader, kUser);
  EXPECT_EQ(saver.Get("read"), 1) << saver.Describe();
  EXPECT_EQ(saver.report.at("hash"), std::to_string(std::hash<std::string>()(old_content)))
      << "the saver may read its own copy";
  EXPECT_EQ(kvtest::ReadFile(target), half) << "a reader that may not write changes nothing";
  Scenario copy_reader = reader;
  copy_reader.target = copied;
  const ChildResult of_copy = RunChildAs(copy_reader, 0);
  EXPECT_EQ(of_copy.report.at("hash"), std::to_string(std::hash<std::string>()(half)));
  const ChildResult root = RunChildAs(reader, 0);
  EXPECT_EQ(root.report.at("hash"), std::to_string(std::hash<std::string>()(old_content)));
  EXPECT_EQ(kvtest::ReadFile(target), old_content) << "written back";
  EXPECT_EQ(RunChildAs(reader, kStranger).report.at("hash"),
            std::to_string(std::hash<std::string>()(old_content)));
}
