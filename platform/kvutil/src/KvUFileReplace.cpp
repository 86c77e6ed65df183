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
#include <dirent.h>
#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KvUFileReplaceSeam.h"

namespace {

std::atomic<KvUFileReplaceHook> g_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};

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
      // The dead save may have left the target half written: put the old content back.
      int copy_error = 0;
      const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      struct stat out_st;
      if (out < 0) {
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
};

// The file a save of `path` writes: a symbolic link is followed to what it points to.
Resolved Resolve(const char* path) {
  Resolved r;
  r.path = path ? path : "";
  if (r.path.empty()) {
    r.error = ENOENT;
    return r;
  }
  if (::lstat(r.path.c_str(), &r.st) == 0) {
    if (S_ISLNK(r.st.st_mode)) {
      char* real = ::realpath(r.path.c_str(), nullptr);
      if (!real) {
        r.error = errno;
        return r;
      }
      r.path = real;
      std::free(real);
      if (::stat(r.path.c_str(), &r.st) != 0) {
        r.error = errno;
        return r;
      }
    }
    r.exists = true;
  } else if (errno != ENOENT) {
    r.error = errno;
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

bool KvUFileReplace::Recover(const char* path, int* error) {
  const Resolved target = Resolve(path);
  if (target.path.empty()) return true;
  const struct stat* st = target.exists && S_ISREG(target.st.st_mode) ? &target.st : nullptr;
  bool ok = CleanLeftOvers(FolderOf(target.path), BesidePrefix(NameOf(target.path)), target.path,
                           st, error);
  if (st) ok = CleanLeftOvers(TempFolder(), TempPrefix(*st), target.path, st, error) && ok;
  return ok;
}

// Which way a regular file is saved is decided here, before anything is written: beside and
// renamed where the folder is writable and a rename keeps the target what it is; in place
// otherwise.
std::FILE* KvUFileReplace::Open(const char* path) {
  if (m_file) return nullptr;
  Reset();
  Resolved target = Resolve(path);
  m_target_path = target.path;
  if (target.error) {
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

  // What dead saves of this target left: a half-written target gets its old content back first.
  int error = 0;
  const struct stat* st = target.exists ? &target.st : nullptr;
  if ((!FolderUnchanged(folder) && !CleanLeftOvers(folder, prefix, m_target_path, st, &error)) ||
      (st && !folder_writable &&
       !CleanLeftOvers(TempFolder(), TempPrefix(*st), m_target_path, st, &error))) {
    Fail(error);
    return nullptr;
  }

  if (!target.exists) {
    if (!folder_writable) {
      Fail(folder_error);
      return nullptr;
    }
    // A new file: readable and writable by everyone the umask leaves.
    const int fd = CreateLocked(folder + "/" + prefix, 0666, &m_temp_path);
    if (fd < 0) {
      Fail(-fd);
      return nullptr;
    }
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
      Fail(errno);
      ::unlink(m_temp_path.c_str());
      ::close(fd);
      m_temp_path.clear();
    }
    return m_file;
  }

  if (::faccessat(AT_FDCWD, m_target_path.c_str(), W_OK, AT_EACCESS) != 0) {
    Fail(errno);
    return nullptr;
  }
  bool in_place = !folder_writable || target.st.st_nlink > 1;
  if (!in_place) {
    // A sticky folder lets only the file's owner, the folder's owner or a privileged process
    // rename over a file.
    struct stat folder_st;
    const uid_t me = ::geteuid();
    if (::stat(folder.c_str(), &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) &&
        target.st.st_uid != me && folder_st.st_uid != me && !MayOverrideStickyFolder())
      in_place = true;
  }
  if (in_place) {
    if (!OpenInPlace(folder_writable ? folder : TempFolder(),
                     folder_writable ? prefix : TempPrefix(target.st), &error)) {
      Fail(error);
      return nullptr;
    }
    return m_file;
  }

  // Private until it has the target's owner and permission.
  const int fd = CreateLocked(folder + "/" + prefix, 0600, &m_temp_path);
  if (fd < 0) {
    Fail(-fd);
    return nullptr;
  }
  if (::fchown(fd, target.st.st_uid, target.st.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), target.st.st_gid) != 0) {
    // Only a privileged process may give a file away, and only to a group of its own.
  }
  if (::fchmod(fd, target.st.st_mode & 07777) != 0) {
    // The file keeps the private permission it was created with.
  }
  m_file = ::fdopen(fd, "wb");
  if (!m_file) {
    Fail(errno);
    ::unlink(m_temp_path.c_str());
    ::close(fd);
    m_temp_path.clear();
  }
  return m_file;
}

// The old content is copied to `copy_folder`, synced and named as a complete copy before the
// target is emptied; the target keeps its inode, owner, permission and other links.
bool KvUFileReplace::OpenInPlace(const std::string& copy_folder, const std::string& prefix,
                                 int* error) {
  struct stat st;
  const int in = ::open(m_target_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &st) != 0) {
    *error = errno;
    if (in >= 0) ::close(in);
    return false;
  }
  std::string temp;
  const int fd = CreateLocked(copy_folder + "/" + prefix, 0600, &temp);
  if (fd < 0) {
    *error = -fd;
    ::close(in);
    return false;
  }
  const auto drop = [&](int failure) {
    *error = failure ? failure : EIO;
    ::unlink(temp.c_str());
    ::close(fd);
    ::close(in);
    return false;
  };
  int failure = Step(KvUFileReplaceStep::kCopyOld);
  if (!failure) failure = CopyContent(in, fd, false);
  if (!failure) failure = Step(KvUFileReplaceStep::kSyncOld);
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (failure) return drop(failure);
  const std::string named = copy_folder + "/" + prefix + "old-" +
                            Hex(static_cast<std::uint64_t>(st.st_ino)) + "-" +
                            temp.substr(temp.size() - kSuffixLength);
  failure = Step(KvUFileReplaceStep::kNameOld);
  if (!failure && ::rename(temp.c_str(), named.c_str()) != 0) failure = errno;
  if (failure) return drop(failure);
  ::close(in);
  SyncFolder(copy_folder);
  m_old_path = named;
  m_old_fd = fd;

  failure = Step(KvUFileReplaceStep::kTruncate);
  int out = -1;
  bool emptied = false;
  if (!failure) {
    out = ::open(m_target_path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat out_st;
    if (out < 0)
      failure = errno;
    else if (::fstat(out, &out_st) != 0 || out_st.st_ino != st.st_ino || out_st.st_dev != st.st_dev)
      failure = ESTALE;  // replaced meanwhile: the copy is of another file
    else if (::ftruncate(out, 0) != 0)
      failure = errno;
    else
      emptied = true;
  }
  if (!failure) {
    m_target_fd = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (m_target_fd < 0) failure = errno;
  }
  if (!failure) {
    m_file = ::fdopen(out, "wb");
    if (!m_file) failure = errno;
  }
  if (failure) {
    *error = failure;
    bool restored = true;
    if (emptied) {
      // The old content goes back.
      if (m_target_fd < 0) std::swap(m_target_fd, out);
      restored = RestoreOld();
      ::close(m_target_fd);
      m_target_fd = -1;
    }
    if (out >= 0) ::close(out);
    if (restored && RemoveOld() == 0) return false;
    ::close(m_old_fd);  // a copy that stays is written back by the next save
    m_old_fd = -1;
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

  // In place: what the C runtime still holds is dropped with the file; a failed save then
  // writes the old content back through the second descriptor.
  if (KvUSysFile::fclose(m_file) != 0) NoteWriteFailure(errno);
  m_file = nullptr;
  if (!m_failed) {
    if (const int error = RemoveOld()) NoteWriteFailure(error);
  }
  if (m_failed) {
    m_previous_kept = RestoreOld();
    if (m_previous_kept) RemoveOld();
    if (m_old_fd >= 0) ::close(m_old_fd);  // a copy that stays is cleaned by the next save
    m_old_fd = -1;
  } else {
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
  m_previous_kept = RestoreOld();
  if (m_previous_kept) RemoveOld();
  if (m_old_fd >= 0) ::close(m_old_fd);
  m_old_fd = -1;
  ::close(m_target_fd);
  m_target_fd = -1;
}
