// File: platform/kvutil/src/KvUFileReplace.cpp
// The temporary file beside the target, its flush, sync and rename, and the folder's sync.
#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace {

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
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'A');
  for (char& c : suffix) {
    c = kDigits[x % 62];
    x /= 62;
  }
  return suffix;
}

std::FILE* OpenForWriting(const std::string& path, int creation) {
  return KvUSysFile::fopenW(KvUUtf8::ToWide(path.c_str()).c_str(), 1, creation, 2, 3, 0, 0x180);
}

void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

KvUFileReplace::~KvUFileReplace() {
  Discard();
}

void KvUFileReplace::NoteWriteFailure(int error) {
  if (m_failed) return;
  m_failed = true;
  m_error = error ? error : EIO;
}

// For a regular file, missing or present, the file opened is a new temporary beside it
// (".<name>.kvuxml-XXXXXX", with the permission and owner of the file it replaces); a device or
// pipe is written directly.
std::FILE* KvUFileReplace::Open(const char* path) {
  if (m_file) return nullptr;
  m_target_path = path ? path : "";
  m_temp_path.clear();
  m_error = 0;
  m_failed = false;
  if (m_target_path.empty()) {
    m_error = ENOENT;
    return nullptr;
  }
  const auto fail = [this](int error) -> std::FILE* {
    m_error = error ? error : EIO;
    return nullptr;
  };

  struct stat st;
  bool exists = false;
  if (::lstat(m_target_path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Replace what the link points to, not the link.
      char* real = ::realpath(m_target_path.c_str(), nullptr);
      if (!real) return fail(errno);
      m_target_path = real;
      std::free(real);
      if (::stat(m_target_path.c_str(), &st) != 0) return fail(errno);
    }
    exists = true;
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      errno = 0;
      m_file = OpenForWriting(m_target_path, 1);
      return m_file ? m_file : fail(errno);
    }
    if (::access(m_target_path.c_str(), W_OK) != 0) return fail(errno);
  }

  const std::size_t slash = m_target_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : m_target_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? m_target_path : m_target_path.substr(slash + 1);
  if (name.empty()) return fail(EISDIR);
  // Leave room for the dot and the suffix within the longest file name; cut on a character.
  if (name.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_temp_path = folder + "." + name + ".kvuxml-" + RandomSuffix();
    errno = 0;
    std::FILE* file = OpenForWriting(m_temp_path, 2);
    if (file) {
      if (exists) {
        // The saved file keeps the owner and permission of the one it replaces.
        const int fd = ::fileno(file);
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
          // Only the superuser may give a file away; the current owner then stays.
        }
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
          // The file keeps the permission it was created with.
        }
      }
      m_file = file;
      return file;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  m_temp_path.clear();
  return fail(error);
}

bool KvUFileReplace::Commit() {
  if (!m_file) return false;
  if (std::fflush(m_file) != 0) NoteWriteFailure(errno);
  const bool replace = Replaces();
  if (replace && !m_failed && ::fsync(::fileno(m_file)) != 0) NoteWriteFailure(errno);
  if (KvUSysFile::fclose(m_file) != 0) NoteWriteFailure(errno);
  m_file = nullptr;
  if (replace && !m_failed) {
    if (std::rename(m_temp_path.c_str(), m_target_path.c_str()) == 0) {
      SyncFolderOf(m_target_path);
      m_temp_path.clear();
      return true;
    }
    NoteWriteFailure(errno);
  }
  if (replace) {
    ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
  }
  return !m_failed;
}

void KvUFileReplace::Discard() {
  if (m_file) {
    KvUSysFile::fclose(m_file);
    m_file = nullptr;
  }
  if (!m_temp_path.empty()) {
    ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
  }
}
