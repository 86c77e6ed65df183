// File: platform/kvutil/src/KvUFileReplace.cpp
// The temporary file beside the target, its flush, sync and rename, and the folder's sync; the
// in-place fallback with its kept copy of the old content; the cleaning of dead saves'
// left-overs.
//
// Names. Beside the target "name": ".name.kvuxml-XXXXXX" for a temporary (new content, or a
// copy of the old content being made) and ".name.kvuxml-old-I-XXXXXX" for a complete copy of
// the old content of the file with inode I (hexadecimal). When the target's folder is not
// writable the copy goes to the temporary folder ($TMPDIR, else /tmp) as ".kvuxml-D-XXXXXX"
// and ".kvuxml-D-old-I-XXXXXX" (D the device, hexadecimal). A save holds an exclusive flock on
// each of its files from before the file has its name until after it is removed or renamed, so
// a file that can be locked belongs to no running save.
//
// An in-place save holds an exclusive open-file-description lock on the whole target from before
// it copies the old content until the content is whole again; readers that call PrepareRead
// hold a shared one while they read. Before the target is emptied it carries the extended
// attribute "user.kvuxml.saving", which names the kept copy (and what it was made against);
// the attribute goes once the content is whole again. A marked target that no save holds locked
// is half written: PrepareRead, Recover and the next save write the kept copy back first. A
// failed save whose old content could not be written back stamps the mark with the size and
// modification time it left, so that the copy never goes back over content written since.
#include <dirent.h>
#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KvUFileReplaceSeam.h"

namespace {

std::atomic<KvUFileReplaceHook> g_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};
std::atomic<int> g_lock_wait_ms{30000};

// What GetErrorText says beyond the errno.
enum Reason : unsigned char { kSystem = 0, kBusy, kLinkRule, kHalfWritten };

// 0 to go on, or the errno the step is to fail with.
int Step(KvUFileReplaceStep step) {
  const KvUFileReplaceHook hook = g_hook.load(std::memory_order_acquire);
  return hook ? hook(step, g_hook_context.load(std::memory_order_acquire)) : 0;
}

constexpr std::size_t kSuffixLength = 6;
const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six letters or digits that differ between processes, calls and moments.
std::string RandomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x =
      (static_cast<std::uint64_t>(::getpid()) << 40) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::string suffix(kSuffixLength, 'A');
  for (char& c : suffix) {
    c = kDigits[x % 62];
    x /= 62;
  }
  return suffix;
}

bool IsSuffix(const std::string& text) {
  if (text.size() != kSuffixLength) return false;
  for (const char c : text)
    if (!std::strchr(kDigits, c) || c == '\0') return false;
  return true;
}

std::string Hex(std::uint64_t value) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kHex[value & 15]);
    value >>= 4;
  } while (value);
  return text;
}

// The folder part of a path as the system calls take it ("." for none).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ".name.kvuxml-": the start of every name a save gives its files beside `name`; a long name is
// cut (on a character) to leave room within the longest file name.
std::string BesidePrefix(std::string name) {
  if (name.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + ".kvuxml-";
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && dir[0] == '/' ? dir : "/tmp";
}

std::string TempPrefix(const struct stat& target) {
  return ".kvuxml-" + Hex(static_cast<std::uint64_t>(target.st_dev)) + "-";
}

// The process may rename over another user's file in a sticky folder.
bool MayOverrideStickyFolder() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

int SyncFolder(const std::string& folder) {
  if (const int error = Step(KvUFileReplaceStep::kFolderSync)) return error;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Copies the whole content of `from` over `to` (both from their start; `to` is cut to the
// copied length), then syncs `to` when `sync` is set. 0 or the errno of the failure.
int CopyContent(int from, int to, bool sync = true) {
  if (::ftruncate(to, 0) != 0) return errno;
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buffer.data() + done, got - done, offset + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
    offset += got;
  }
  return !sync || ::fsync(to) == 0 ? 0 : errno;
}

constexpr const char kMarkName[] = "user.kvuxml.saving";

long long MtimeNs(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
}

// The mark of a target being saved in place: the target it was set on, the kept copy (its
// identity, size and path) and, after a failed save that could not write the copy back, the
// size and modification time that save left.
struct Mark {
  std::uint64_t device = 0, inode = 0;
  std::uint64_t copy_device = 0, copy_inode = 0;
  long long copy_size = 0;
  bool left = false;
  long long left_size = 0, left_mtime_ns = 0;
  std::string copy_path;

  std::string Encode() const {
    std::ostringstream text;
    text << "1 " << device << ' ' << inode << ' ' << copy_device << ' ' << copy_inode << ' '
         << copy_size << ' ' << left << ' ' << left_size << ' ' << left_mtime_ns << '\n'
         << copy_path;
    return text.str();
  }
  bool Decode(const std::string& encoded) {
    std::istringstream text(encoded);
    int version = 0;
    text >> version >> device >> inode >> copy_device >> copy_inode >> copy_size >> left >>
        left_size >> left_mtime_ns;
    if (!text || version != 1 || text.get() != '\n') return false;
    std::getline(text, copy_path, '\0');
    return !copy_path.empty() && copy_path[0] == '/';
  }
  bool Names(const struct stat& st) const {
    return device == static_cast<std::uint64_t>(st.st_dev) &&
           inode == static_cast<std::uint64_t>(st.st_ino);
  }
};

// 1 with `mark` read from `fd`, 0 without one (or where the file system keeps no extended
// attributes), or minus the errno.
int ReadMark(int fd, Mark* mark) {
  char buffer[4608];
  const ssize_t got = ::fgetxattr(fd, kMarkName, buffer, sizeof buffer - 1);
  if (got < 0) return errno == ENODATA || errno == ENOTSUP || errno == ERANGE ? 0 : -errno;
  return mark->Decode(std::string(buffer, static_cast<std::size_t>(got))) ? 1 : 0;
}

int WriteMark(int fd, const Mark& mark) {
  const std::string text = mark.Encode();
  return ::fsetxattr(fd, kMarkName, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

int RemoveMark(int fd) {
  if (const int error = Step(KvUFileReplaceStep::kUnmark)) return error;
  if (::fremovexattr(fd, kMarkName) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  return 0;
}

// Takes an open-file-description lock of `type` on the whole of `fd`, waiting for other holders
// as long as SetLockWait allows: 0, or EBUSY when the wait ran out. A file system without
// such locks is not locked.
int LockWhole(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(g_lock_wait_ms.load(std::memory_order_relaxed));
  long pause_us = 500;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return 0;  // no locks here
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EBUSY;
    const long left_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
    const long us = std::min(pause_us, left_us);
    const timespec pause = {us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&pause, nullptr);
    pause_us = std::min(pause_us * 2, 50000l);
  }
}

void UnlockWhole(int fd) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

// Opens the kept copy that `mark` names when it is still that file: the descriptor, or -1 with
// `*error` ENOENT (gone, or another file by now) or the errno of the open (EACCES).
int OpenCopy(const Mark& mark, int* error) {
  const int fd = ::open(mark.copy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP ? ENOENT : errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != mark.copy_device ||
      static_cast<std::uint64_t>(st.st_ino) != mark.copy_inode || st.st_size != mark.copy_size) {
    ::close(fd);
    *error = ENOENT;
    return -1;
  }
  return fd;
}

// True when the kept copy still stands for the target `st`: a failed save stamped the state it
// left, and the target has been written since (the copy is older than the content).
bool MarkStale(const Mark& mark, const struct stat& st) {
  return mark.left && (st.st_size != mark.left_size || MtimeNs(st) != mark.left_mtime_ns);
}

// Removes the kept copy `copy` (open as `fd`) when it is this user's and no running save holds
// it.
void DropCopy(const std::string& copy, int fd) {
  struct stat st, named;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(copy.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino)
    ::unlink(copy.c_str());
}

// With `fd` open for reading and writing on the target and locked exclusively: settles the mark
// of a save that did not finish. Its kept copy is written back (unless content written since
// makes it stale), then the mark and the copy go. A mark that names another file (copied with
// the file) or a copy that is gone only loses the mark. 0, or the errno of the failure (the
// mark then stays), EACCES for a copy this process may not read.
int SettleMark(int fd) {
  Mark mark;
  const int found = ReadMark(fd, &mark);
  if (found <= 0) return found < 0 ? -found : 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  int copy_error = ENOENT;
  const int copy = mark.Names(st) ? OpenCopy(mark, &copy_error) : -1;
  if (copy < 0 && copy_error != ENOENT) return copy_error;  // a copy this process may not read
  if (copy >= 0 && !MarkStale(mark, st)) {
    int error = Step(KvUFileReplaceStep::kRestore);
    if (!error) error = CopyContent(copy, fd);
    if (error) {
      ::close(copy);
      return error;
    }
  }
  if (const int error = RemoveMark(fd)) {
    if (copy >= 0) ::close(copy);
    return error;
  }
  if (copy >= 0) {
    DropCopy(mark.copy_path, copy);
    ::close(copy);
  }
  return 0;
}

// Creates `prefix` + a fresh suffix with `mode` (less the umask), locked; the descriptor, or
// minus the errno.
int CreateLocked(const std::string& prefix, mode_t mode, std::string* path) {
  if (const int error = Step(KvUFileReplaceStep::kCreate)) return -error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path = prefix + RandomSuffix();
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      path->clear();
      return -error;
    }
    // A cleaner that took the name for a dead save's left-over between the open and the lock
    // has removed it, or is about to: try another name. (A file system without locks leaves
    // the file unlocked; the cleaners then never take it.)
    struct stat opened, named;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!taken && ::fstat(fd, &opened) == 0 && ::lstat(path->c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  path->clear();
  return -EEXIST;
}

// Folders whose left-overs this process has looked for, with their state after its last save
// there: while a folder's modification time has not moved since, no other process has created or
// removed a file in it, so there is nothing new to look for. Spares a read of the whole folder per
// save (a folder of thousands of files saved one by one).
struct FolderState {
  dev_t device = 0;
  ino_t inode = 0;
  long long mtime_ns = -1;
  bool operator==(const FolderState& o) const {
    return device == o.device && inode == o.inode && mtime_ns == o.mtime_ns;
  }
};

// Function-local, so that a save made while static objects are still being built finds them.
struct Folders {
  std::mutex mutex;
  std::unordered_map<std::string, FolderState> states;
};
Folders& KnownFolders() {
  static Folders folders;
  return folders;
}

bool StateOfFolder(const std::string& folder, FolderState* state) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return false;
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
  return true;
}

bool FolderUnchanged(const std::string& folder) {
  FolderState now;
  if (!StateOfFolder(folder, &now)) return false;
  Folders& known = KnownFolders();
  std::lock_guard<std::mutex> lock(known.mutex);
  const auto it = known.states.find(folder);
  return it != known.states.end() && it->second == now;
}

void RememberFolder(const std::string& folder) {
  FolderState now;
  if (!StateOfFolder(folder, &now)) return;
  Folders& known = KnownFolders();
  std::lock_guard<std::mutex> lock(known.mutex);
  if (known.states.size() >= 4096) known.states.clear();
  known.states[folder] = now;
}

// Remembers the target's folder when a save ends, however it ends.
struct RememberFolderAtEnd {
  std::string folder;
  ~RememberFolderAtEnd() { RememberFolder(folder); }
};

// Removes the left-overs of dead saves among `folder`'s files named `prefix`...: temporaries go;
// a complete copy of the old content of `target` (same inode) is written back into it and then
// goes. False when writing a copy back failed (the copy stays), with `*error` set.
bool CleanLeftOvers(const std::string& folder, const std::string& prefix, const std::string& target,
                    const struct stat* target_st, int* error) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;  // an unreadable folder: nothing to be found
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
      names.push_back(name);
  }
  const int dir_fd = ::dirfd(dir);
  bool ok = true;
  bool removed = false;
  for (const std::string& name : names) {
    const std::string rest = name.substr(prefix.size());
    bool kept_copy = false;
    std::uint64_t inode = 0;
    if (!IsSuffix(rest)) {
      // "old-I-XXXXXX"
      if (rest.compare(0, 4, "old-") != 0 || rest.size() < 4 + 2 + kSuffixLength) continue;
      const std::string hex = rest.substr(4, rest.size() - 4 - 1 - kSuffixLength);
      if (rest[rest.size() - 1 - kSuffixLength] != '-' ||
          !IsSuffix(rest.substr(rest.size() - kSuffixLength)) || hex.empty() ||
          hex.find_first_not_of("0123456789abcdef") != std::string::npos || hex.size() > 16)
        continue;
      inode = std::strtoull(hex.c_str(), nullptr, 16);
      kept_copy = true;
      // A copy of another file's content waits for that file's own save.
      if (!target_st || static_cast<std::uint64_t>(target_st->st_ino) != inode) continue;
    }
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    const bool stale = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                       opened.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (stale && kept_copy) {
      // A copy that the target's mark names is settled through the mark. Without a mark the
      // target was never emptied or is whole again, and the copy goes; only where the file
      // system keeps no marks is the copy written back.
      bool marked = false, unmarkable = false;
      const int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (in >= 0) {
        Mark mark;
        if (::fgetxattr(in, kMarkName, nullptr, 0) < 0 && errno == ENOTSUP)
          unmarkable = true;
        else if (ReadMark(in, &mark) > 0 &&
                 mark.copy_device == static_cast<std::uint64_t>(opened.st_dev) &&
                 mark.copy_inode == static_cast<std::uint64_t>(opened.st_ino))
          marked = true;
        ::close(in);
      }
      if (marked) {
        ::close(fd);
        continue;
      }
      int copy_error = 0;
      const int out = unmarkable ? ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
      struct stat out_st;
      if (!unmarkable) {
        // stale: removed below
      } else if (out < 0) {
        copy_error = errno;
      } else if (::fstat(out, &out_st) != 0 || out_st.st_ino != target_st->st_ino ||
                 out_st.st_dev != target_st->st_dev) {
        copy_error = ESTALE;
      } else {
        copy_error = CopyContent(fd, out);
      }
      if (out >= 0) ::close(out);
      if (copy_error) {
        ok = false;
        if (error) *error = copy_error;
        ::close(fd);
        continue;
      }
    }
    if (stale && ::unlinkat(dir_fd, name.c_str(), 0) == 0) removed = true;
    ::close(fd);
  }
  ::closedir(dir);
  if (removed) SyncFolder(folder);
  return ok;
}

struct Resolved {
  std::string path;
  bool exists = false;
  struct stat st = {};
  int error = 0;
  std::string refused_link;  // a link the rule of sticky folders does not let the save follow
};

// Whether a symbolic link owned by `link_uid` in the folder `folder` may be followed: not in a
// sticky, world-writable folder unless the link is the folder owner's or this user's (the rule
// the kernel applies to its own walks when links are protected).
bool MayFollowLink(const std::string& folder, uid_t link_uid) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link_uid == st.st_uid || link_uid == ::geteuid();
}

// Links followed on the way to the target before the walk gives up with ELOOP, as the kernel's
// own walks do.
constexpr int kMaxLinksFollowed = 40;

// Adds the names of `text` to the names still to walk (`rest`, the next one last).
void PushNames(const std::string& text, std::vector<std::string>* rest) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    if (slash > at) names.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  rest->insert(rest->end(), names.rbegin(), names.rend());
}

// The text of the symbolic link `link` (in the state `st`): 0, or the error.
int ReadLink(const std::string& link, const struct stat& st, std::string* target) {
  target->assign(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t got = ::readlink(link.c_str(), &(*target)[0], target->size());
  if (got < 0) return errno;
  if (static_cast<std::size_t>(got) >= target->size()) return ENAMETOOLONG;
  target->resize(static_cast<std::size_t>(got));
  return 0;
}

// The file a save of `path` writes: symbolic links are followed, each under the rule of sticky
// folders, to a path without links (the missing last name of a new file included).
Resolved Resolve(const char* path) {
  Resolved r;
  const std::string given = path ? path : "";
  if (given.empty()) {
    r.error = ENOENT;
    return r;
  }
  std::string done;
  if (given[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) {
      r.error = errno;
      r.path = given;
      return r;
    }
    done = cwd;
    std::free(cwd);
  }
  // The names still to walk, the next one last.
  std::vector<std::string> rest;
  PushNames(given, &rest);
  const bool trailing_slash = given.back() == '/';
  int links = 0;
  bool through_link = false;  // the last name is a link's
  while (!rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      const std::size_t slash = done.rfind('/');
      done = slash == std::string::npos ? "" : done.substr(0, slash);
      continue;
    }
    const std::string folder = done.empty() ? "/" : done;
    const std::string next = done + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      const int error = errno;
      if (error == ENOENT && rest.empty() && !through_link && !trailing_slash) {
        r.path = links == 0 ? given : next;  // a new file
        return r;
      }
      r.error = error;
      r.path = next;
      return r;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!MayFollowLink(folder, st.st_uid)) {
        r.error = EACCES;
        r.refused_link = next;
        r.path = next;
        return r;
      }
      if (++links > kMaxLinksFollowed) {
        r.error = ELOOP;
        r.path = next;
        return r;
      }
      std::string target;
      if ((r.error = ReadLink(next, st, &target)) != 0) {
        r.path = next;
        return r;
      }
      if (!target.empty() && target[0] == '/') done.clear();
      if (rest.empty()) through_link = true;
      PushNames(target, &rest);
      continue;
    }
    if (!rest.empty() && !S_ISDIR(st.st_mode)) {
      r.error = ENOTDIR;
      r.path = next;
      return r;
    }
    done = next;
    if (rest.empty()) {
      r.path = links == 0 ? given : done;
      r.st = st;
      r.exists = true;
    }
  }
  if (!r.exists) {
    // The path names a folder ("/", "a/..").
    r.path = done.empty() ? "/" : done;
    if (::stat(r.path.c_str(), &r.st) == 0) r.exists = true;
  }
  return r;
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* KvUFileReplaceStepName(KvUFileReplaceStep step) {
  switch (step) {
    case KvUFileReplaceStep::kCreate:
      return "create";
    case KvUFileReplaceStep::kCopyOld:
      return "copy-old";
    case KvUFileReplaceStep::kSyncOld:
      return "sync-old";
    case KvUFileReplaceStep::kNameOld:
      return "name-old";
    case KvUFileReplaceStep::kMark:
      return "mark";
    case KvUFileReplaceStep::kTruncate:
      return "truncate";
    case KvUFileReplaceStep::kWrite:
      return "write";
    case KvUFileReplaceStep::kFlush:
      return "flush";
    case KvUFileReplaceStep::kSync:
      return "sync";
    case KvUFileReplaceStep::kRename:
      return "rename";
    case KvUFileReplaceStep::kFolderSync:
      return "folder-sync";
    case KvUFileReplaceStep::kRestore:
      return "restore";
    case KvUFileReplaceStep::kUnmark:
      return "unmark";
    case KvUFileReplaceStep::kRemoveOld:
      return "remove-old";
    case KvUFileReplaceStep::kDone:
      return "done";
  }
  return "?";
}

void KvUFileReplaceSetHook(KvUFileReplaceHook hook, void* context) {
  g_hook_context.store(context, std::memory_order_release);
  g_hook.store(hook, std::memory_order_release);
}

KvUFileReplace::~KvUFileReplace() {
  Discard();
}

void KvUFileReplace::Reset() {
  m_target_path.clear();
  m_temp_path.clear();
  m_old_path.clear();
  m_old_fd = -1;
  m_target_fd = -1;
  m_error = 0;
  m_failed = false;
  m_in_place = false;
  m_previous_kept = true;
  m_reason = kSystem;
}

bool KvUFileReplace::Fail(int error) {
  m_error = error ? error : EIO;
  return false;
}

void KvUFileReplace::NoteWriteFailure(int error) {
  if (m_failed) return;
  m_failed = true;
  m_error = error ? error : EIO;
}

bool KvUFileReplace::Write(const void* data, std::size_t size) {
  if (!m_file || m_failed) return false;
  if (const int error = Step(KvUFileReplaceStep::kWrite)) {
    NoteWriteFailure(error);
    return false;
  }
  errno = 0;
  if (std::fwrite(data, 1, size, m_file) == size) return true;
  NoteWriteFailure(errno);
  return false;
}

void KvUFileReplace::SetLockWait(int milliseconds) {
  g_lock_wait_ms.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

namespace {

std::string WaitText() {
  const int ms = g_lock_wait_ms.load(std::memory_order_relaxed);
  return "it is being saved by another process (waited " +
         (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
         " for that save to end)";
}

// Settles the mark of a save of the regular file `path` that did not finish (see SettleMark),
// under the file's lock: 0, or the errno of the failure.
int SettleTarget(const std::string& path, int* reason) {
  const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return 0;
  Mark mark;
  const int found = ReadMark(in, &mark);
  ::close(in);
  if (found <= 0) return 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = LockWhole(fd, F_WRLCK);
  if (error && reason) *reason = kBusy;
  if (!error) error = SettleMark(fd);
  ::close(fd);
  return error;
}

}  // namespace

std::string KvUFileReplace::GetErrorText() const {
  if (m_error == 0) return std::string();
  switch (m_reason) {
    case kBusy:
      return WaitText();
    case kLinkRule:
      return "the symbolic link \"" + m_target_path +
             "\" is not followed: it lies in a sticky, world-writable folder and belongs neither "
             "to the folder's owner nor to this user (the rule of protected symbolic links)";
    case kHalfWritten:
      return "a save of it that did not finish left it half written, and its previous content "
             "cannot be written back: " +
             std::string(std::strerror(m_error));
    default:
      return std::strerror(m_error);
  }
}

bool KvUFileReplace::Recover(const char* path, int* error) {
  const Resolved target = Resolve(path);
  if (target.path.empty() || target.error) return true;
  const struct stat* st = target.exists && S_ISREG(target.st.st_mode) ? &target.st : nullptr;
  bool ok = true;
  if (st) {
    if (const int failure = SettleTarget(target.path, nullptr)) {
      ok = false;
      if (error) *error = failure;
    }
  }
  ok = CleanLeftOvers(FolderOf(target.path), BesidePrefix(NameOf(target.path)), target.path, st,
                      error) &&
       ok;
  if (st) ok = CleanLeftOvers(TempFolder(), TempPrefix(*st), target.path, st, error) && ok;
  return ok;
}

int KvUFileReplace::PrepareRead(int fd, const char* path, std::string* why) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  for (int round = 0; round < 3; ++round) {
    if (LockWhole(fd, F_RDLCK) != 0) {
      if (why) *why = WaitText();
      return EBUSY;
    }
    Mark mark;
    if (ReadMark(fd, &mark) <= 0 || !mark.Names(st)) return 0;
    // Half written by a save that did not finish: the old content goes back, by this process
    // when it may write the file.
    UnlockWhole(fd);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int writable = ::open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writable < 0 && errno == ENOENT && path)
      writable = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int write_error = writable < 0 ? errno : 0;
    struct stat opened;
    if (writable >= 0 && (::fstat(writable, &opened) != 0 || opened.st_dev != st.st_dev ||
                          opened.st_ino != st.st_ino))
      write_error = ESTALE;
    if (!write_error) write_error = LockWhole(writable, F_WRLCK);
    if (!write_error) write_error = SettleMark(writable);
    if (writable >= 0) ::close(writable);
    if (!write_error) continue;  // read under the shared lock again
    if (write_error == EBUSY) {
      if (why) *why = WaitText();
      return EBUSY;
    }
    // Else the kept copy itself is read.
    if (LockWhole(fd, F_RDLCK) != 0) {
      if (why) *why = WaitText();
      return EBUSY;
    }
    if (ReadMark(fd, &mark) <= 0 || !mark.Names(st) || ::fstat(fd, &opened) != 0 ||
        MarkStale(mark, opened))
      return 0;
    int copy_error = ENOENT;
    const int copy = OpenCopy(mark, &copy_error);
    if (copy >= 0) {
      const int moved = ::dup3(copy, fd, O_CLOEXEC);
      ::close(copy);
      if (moved >= 0) return 0;
      copy_error = errno;
    }
    if (copy_error == ENOENT) return 0;  // nothing is left to go back to
    if (why)
      *why =
          "a save of it that did not finish left it half written, and its previous content, "
          "kept in \"" +
          mark.copy_path + "\", can be neither written back (" + std::strerror(write_error) +
          ") nor read (" + std::strerror(copy_error) + ") by this process";
    return copy_error;
  }
  return 0;
}

// Which way a regular file is saved is decided here, before anything is written: beside and
// renamed where the folder is writable and a rename keeps the target what it is; in place
// otherwise.
namespace {

// A new locked temporary `prefix` plus a suffix (its path in *temp_path) as a stream; null with
// *error set and nothing left behind when it cannot be made.
std::FILE* CreateTemp(const std::string& prefix, mode_t mode, std::string* temp_path, int* error) {
  const int fd = CreateLocked(prefix, mode, temp_path);
  if (fd < 0) {
    *error = -fd;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file) return file;
  *error = errno;
  ::unlink(temp_path->c_str());
  ::close(fd);
  temp_path->clear();
  return nullptr;
}

// What dead saves of the target (in the state `st`, null when it does not exist) left: a
// half-written target gets its old content back first (false with *reason kBusy or
// kHalfWritten when it cannot), then the leftovers beside it, and in the temporary folder when
// its own folder is not writable, are removed. False with *error set when something fails.
bool SettleLeftOvers(const std::string& target_path, const std::string& folder,
                     const std::string& prefix, const struct stat* st, bool folder_writable,
                     int* error, Reason* reason) {
  int settled = kSystem;
  if (st && (*error = SettleTarget(target_path, &settled)) != 0) {
    *reason = settled == kBusy ? kBusy : kHalfWritten;
    return false;
  }
  return (FolderUnchanged(folder) || CleanLeftOvers(folder, prefix, target_path, st, error)) &&
         (!st || folder_writable ||
          CleanLeftOvers(TempFolder(), TempPrefix(*st), target_path, st, error));
}

// True when the target must be rewritten in place rather than replaced by a rename: its folder
// is not writable, it has other links, or its folder is sticky and the process may not rename
// over it (only the file's owner, the folder's owner or a privileged process may).
bool MustWriteInPlace(const std::string& folder, const struct stat& target, bool folder_writable) {
  if (!folder_writable || target.st_nlink > 1) return true;
  struct stat folder_st;
  const uid_t me = ::geteuid();
  return ::stat(folder.c_str(), &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) &&
         target.st_uid != me && folder_st.st_uid != me && !MayOverrideStickyFolder();
}

// The replacement takes the target's owner and permission, as far as the process may.
void TakeOverOwnerAndMode(int fd, const struct stat& target) {
  if (::fchown(fd, target.st_uid, target.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
    // Only a privileged process may give a file away, and only to a group of its own.
  }
  if (::fchmod(fd, target.st_mode & 07777) != 0) {
    // The file keeps the private permission it was created with.
  }
}

}  // namespace

std::FILE* KvUFileReplace::Open(const char* path) {
  if (m_file) return nullptr;
  Reset();
  Resolved target = Resolve(path);
  m_target_path = target.path;
  if (target.error) {
    if (!target.refused_link.empty()) m_reason = kLinkRule;
    Fail(target.error);
    return nullptr;
  }
  if (target.exists && S_ISDIR(target.st.st_mode)) {
    Fail(EISDIR);
    return nullptr;
  }
  if (target.exists && !S_ISREG(target.st.st_mode)) {
    // A device or a pipe: written directly, nothing to keep.
    m_previous_kept = false;
    errno = 0;
    m_file = KvUSysFile::fopenW(KvUUtf8::PathToWide(m_target_path.c_str()).c_str(), 1, 1, 2, 3, 0,
                                0x180);
    if (!m_file) Fail(errno);
    return m_file;
  }
  const std::string name = NameOf(m_target_path);
  if (name.empty()) {
    Fail(EISDIR);
    return nullptr;
  }
  const std::string folder = FolderOf(m_target_path);
  const std::string prefix = BesidePrefix(name);
  const bool folder_writable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  const int folder_error = errno;

  int error = 0;
  Reason reason = kSystem;
  if (!SettleLeftOvers(m_target_path, folder, prefix, target.exists ? &target.st : nullptr,
                       folder_writable, &error, &reason)) {
    m_reason = reason;
    Fail(error);
    return nullptr;
  }

  if (!target.exists) {
    if (!folder_writable) {
      Fail(folder_error);
      return nullptr;
    }
    // A new file: readable and writable by everyone the umask leaves.
    m_file = CreateTemp(folder + "/" + prefix, 0666, &m_temp_path, &error);
    if (!m_file) Fail(error);
    return m_file;
  }

  if (::faccessat(AT_FDCWD, m_target_path.c_str(), W_OK, AT_EACCESS) != 0) {
    Fail(errno);
    return nullptr;
  }
  if (MustWriteInPlace(folder, target.st, folder_writable)) {
    if (!OpenInPlace(folder_writable ? folder : TempFolder(),
                     folder_writable ? prefix : TempPrefix(target.st), &error)) {
      Fail(error);
      return nullptr;
    }
    return m_file;
  }

  // Private until it has the target's owner and permission.
  m_file = CreateTemp(folder + "/" + prefix, 0600, &m_temp_path, &error);
  if (!m_file) {
    Fail(error);
    return nullptr;
  }
  TakeOverOwnerAndMode(::fileno(m_file), target.st);
  return m_file;
}

namespace {

// Beside the target, the copy of its old content may be read by whoever may read the target (a
// reader that cannot write the old content back reads the copy).
void ShareCopyLikeTarget(int copy_fd, const struct stat& target) {
  mode_t mode = 0600 | (target.st_mode & 0004);
  if ((target.st_mode & 0040) && (::fchown(copy_fd, static_cast<uid_t>(-1), target.st_gid) == 0))
    mode |= 0040;
  if (::fchmod(copy_fd, mode) != 0) {
    // The copy stays private.
  }
}

// Marks the target (`target_fd`, in the state `target`) with where the complete copy of its old
// content (`copy_fd`, named `copy`) lies, and syncs it: 0, or the error.
int MarkTarget(int target_fd, const struct stat& target, int copy_fd, const std::string& copy) {
  struct stat copy_st;
  Mark mark;
  mark.device = static_cast<std::uint64_t>(target.st_dev);
  mark.inode = static_cast<std::uint64_t>(target.st_ino);
  mark.copy_path = copy[0] == '/' ? copy : std::string();
  if (mark.copy_path.empty()) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd) mark.copy_path = std::string(cwd) + "/" + copy;
    std::free(cwd);
  }
  int failure = Step(KvUFileReplaceStep::kMark);
  if (!failure && ::fstat(copy_fd, &copy_st) != 0) failure = errno;
  if (failure) return failure;
  mark.copy_device = static_cast<std::uint64_t>(copy_st.st_dev);
  mark.copy_inode = static_cast<std::uint64_t>(copy_st.st_ino);
  mark.copy_size = copy_st.st_size;
  failure = WriteMark(target_fd, mark);
  // Where the file system keeps no extended attributes, the copy is found by the next save's
  // look at the folder instead.
  if (failure == ENOTSUP) failure = 0;
  if (!failure && ::fsync(target_fd) != 0) failure = errno;
  return failure;
}

}  // namespace

// The target is locked for the whole save, and a mark left by a save that did not finish is
// settled first. The old content is copied to `copy_folder`, synced and named as a complete
// copy, and the target marked, before the target is emptied; the target keeps its inode, owner,
// permission and other links.
bool KvUFileReplace::OpenInPlace(const std::string& copy_folder, const std::string& prefix,
                                 int* error) {
  struct stat st;
  int out = ::open(m_target_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    *error = errno;
    return false;
  }
  const auto give_up = [&](int failure) {
    *error = failure ? failure : EIO;
    ::close(out);
    return false;
  };
  if (const int busy = LockWhole(out, F_WRLCK)) {
    m_reason = kBusy;
    return give_up(busy);
  }
  if (const int failure = SettleMark(out)) {
    m_reason = kHalfWritten;
    return give_up(failure);
  }
  if (::fstat(out, &st) != 0) return give_up(errno);
  std::string temp;
  const int fd = CreateLocked(copy_folder + "/" + prefix, 0600, &temp);
  if (fd < 0) return give_up(-fd);
  const auto drop = [&](int failure) {
    ::unlink(temp.c_str());
    ::close(fd);
    return give_up(failure);
  };
  int failure = Step(KvUFileReplaceStep::kCopyOld);
  if (!failure) failure = CopyContent(out, fd, false);
  if (!failure) failure = Step(KvUFileReplaceStep::kSyncOld);
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (failure) return drop(failure);
  if (copy_folder == FolderOf(m_target_path)) ShareCopyLikeTarget(fd, st);
  const std::string named = copy_folder + "/" + prefix + "old-" +
                            Hex(static_cast<std::uint64_t>(st.st_ino)) + "-" +
                            temp.substr(temp.size() - kSuffixLength);
  failure = Step(KvUFileReplaceStep::kNameOld);
  if (!failure && ::rename(temp.c_str(), named.c_str()) != 0) failure = errno;
  if (failure) return drop(failure);
  SyncFolder(copy_folder);
  m_old_path = named;
  m_old_fd = fd;
  m_target_fd = out;
  out = -1;

  failure = MarkTarget(m_target_fd, st, fd, named);
  bool emptied = false;
  if (!failure) failure = Step(KvUFileReplaceStep::kTruncate);
  if (!failure) {
    if (::ftruncate(m_target_fd, 0) != 0)
      failure = errno;
    else
      emptied = true;
  }
  if (!failure) {
    out = ::fcntl(m_target_fd, F_DUPFD_CLOEXEC, 0);
    if (out < 0) failure = errno;
  }
  if (!failure) {
    m_file = ::fdopen(out, "wb");
    if (!m_file) failure = errno;
  }
  if (failure) {
    *error = failure;
    if (out >= 0) ::close(out);
    PutBackOld(emptied);
    ::close(m_target_fd);
    m_target_fd = -1;
    return false;
  }
  m_in_place = true;
  return true;
}

bool KvUFileReplace::RestoreOld() {
  int failure = Step(KvUFileReplaceStep::kRestore);
  if (!failure) failure = CopyContent(m_old_fd, m_target_fd);
  return failure == 0;
}

// Removing the kept copy is the point where an in-place save is done. 0 or the errno.
int KvUFileReplace::RemoveOld() {
  if (m_old_fd < 0) return 0;
  int failure = Step(KvUFileReplaceStep::kRemoveOld);
  if (!failure && ::unlink(m_old_path.c_str()) != 0) failure = errno;
  if (failure) return failure;
  SyncFolder(FolderOf(m_old_path));
  ::close(m_old_fd);
  m_old_fd = -1;
  m_old_path.clear();
  return 0;
}

// After a failed in-place save (the target emptied when `emptied`): the old content goes back,
// then the mark and the kept copy. When it cannot go back, the mark is stamped with what the
// target holds now and the copy stays, for the next reader or save. True when the target holds
// its old content.
bool KvUFileReplace::PutBackOld(bool emptied) {
  const bool restored = !emptied || RestoreOld();
  if (restored) {
    if (RemoveMark(m_target_fd) == 0) RemoveOld();
  } else {
    Mark mark;
    struct stat st;
    if (ReadMark(m_target_fd, &mark) > 0 && ::fstat(m_target_fd, &st) == 0) {
      mark.left = true;
      mark.left_size = st.st_size;
      mark.left_mtime_ns = MtimeNs(st);
      WriteMark(m_target_fd, mark);
    }
  }
  if (m_old_fd >= 0) ::close(m_old_fd);  // a copy that stays is settled by the next reader
  m_old_fd = -1;
  return restored;
}

bool KvUFileReplace::Commit() {
  if (!m_file) return false;
  const RememberFolderAtEnd remember{FolderOf(m_target_path)};
  if (const int error = Step(KvUFileReplaceStep::kFlush))
    NoteWriteFailure(error);
  else if (std::fflush(m_file) != 0)
    NoteWriteFailure(errno);
  if (!Replaces() && !m_in_place) {
    // A device or pipe.
    if (KvUSysFile::fclose(m_file) != 0) NoteWriteFailure(errno);
    m_file = nullptr;
    m_previous_kept = false;
    return !m_failed;
  }
  if (!m_failed) {
    if (const int error = Step(KvUFileReplaceStep::kSync))
      NoteWriteFailure(error);
    else if (::fsync(::fileno(m_file)) != 0)
      NoteWriteFailure(errno);
  }

  if (Replaces()) {
    // The temporary stays locked until it is the target or gone.
    if (!m_failed) {
      if (const int error = Step(KvUFileReplaceStep::kRename))
        NoteWriteFailure(error);
      else if (std::rename(m_temp_path.c_str(), m_target_path.c_str()) != 0)
        NoteWriteFailure(errno);
    }
    if (m_failed) ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
    if (!m_failed) SyncFolder(FolderOf(m_target_path));  // the content is synced already
    KvUSysFile::fclose(m_file);
    m_file = nullptr;
    if (m_failed) return false;
    Step(KvUFileReplaceStep::kDone);
    return true;
  }

  // In place: what the C runtime still holds is dropped with the file (the second descriptor
  // keeps the target locked); the save is done once the mark is gone, else the old content is
  // written back through the second descriptor.
  if (KvUSysFile::fclose(m_file) != 0) NoteWriteFailure(errno);
  m_file = nullptr;
  if (!m_failed) {
    if (const int error = RemoveMark(m_target_fd)) NoteWriteFailure(error);
  }
  if (m_failed) {
    m_previous_kept = PutBackOld(true);
  } else {
    if (RemoveOld() != 0) {
      // An unmarked copy is stale: the next save's look at the folder removes it.
      ::close(m_old_fd);
      m_old_fd = -1;
    }
    m_old_path.clear();
  }
  ::close(m_target_fd);
  m_target_fd = -1;
  if (m_failed) return false;
  Step(KvUFileReplaceStep::kDone);
  return true;
}

void KvUFileReplace::Discard() {
  if (!m_file) return;
  const RememberFolderAtEnd remember{FolderOf(m_target_path)};
  const bool replaces = Replaces();
  if (replaces) {
    ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
  }
  KvUSysFile::fclose(m_file);
  m_file = nullptr;
  if (!m_in_place) {
    m_previous_kept = replaces;  // a device or pipe has what was written
    return;
  }
  m_previous_kept = PutBackOld(true);
  ::close(m_target_fd);
  m_target_fd = -1;
}
