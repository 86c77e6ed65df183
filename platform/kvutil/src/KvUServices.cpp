// File: KvUServices.cpp
// The utility module's services: localised texts, data files, options, the log, files, memory
// and counted components.
#include <dlfcn.h>
#include <fcntl.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "KvUSchemaTable.h"

// Programs built in the project's build tree (tests, examples, the tool before installation)
// are linked with a definition of this (cmake/KvUBuildTreeData.cpp.in) that names the project's
// data/ folder, their last data directory. The libraries and the installed tool have none, so
// they hold no path of the source or build tree.
extern "C" __attribute__((weak, visibility("default"))) const char* KvUBuildTreeDataDirectory();

// Where the installed data lies relative to the installed libraries and programs.
#ifndef KVUXML_LIB_TO_DATA
#define KVUXML_LIB_TO_DATA "../share/kvuxml"
#endif
#ifndef KVUXML_BIN_TO_DATA
#define KVUXML_BIN_TO_DATA "../share/kvuxml"
#endif

// ---------------------------------------------------------------------------------------------
// Localised texts
namespace {

struct ResourceTable {
  std::mutex mutex;
  std::map<std::string, const std::wstring*> strings;
  // Texts are never freed while the process runs, so that an answer of FindString stays valid
  // even when another thread replaces or clears the translation.
  std::deque<std::unique_ptr<std::wstring>> storage;
};

ResourceTable& Resources() {
  static ResourceTable* table = new ResourceTable;  // lives until exit
  return *table;
}

}  // namespace

const wchar_t* KvUResource::FindString(const char* id, const wchar_t* fallback) {
  if (id) {
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.strings.find(id);
    if (it != table.strings.end()) return it->second->c_str();
  }
  return fallback ? fallback : L"";
}

void KvUResource::SetString(const char* id, const wchar_t* text) {
  if (!id) return;
  ResourceTable& table = Resources();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!text) {
    table.strings.erase(id);
    return;
  }
  table.storage.push_back(std::make_unique<std::wstring>(text));
  table.strings[id] = table.storage.back().get();
}

void KvUResource::ClearStrings() {
  ResourceTable& table = Resources();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.strings.clear();
}

// ---------------------------------------------------------------------------------------------
// Data files
namespace {

bool IsDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A regular file that the process may read. Not remembered: the file may go, or its mode
// change, between two lookups.
bool IsReadableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash == 0 ? 1 : slash);
}

// `relative` to the folder `dir`, without "." and ".." steps.
std::string Beside(const std::string& dir, const char* relative) {
  std::string joined = (std::filesystem::path(dir) / relative).lexically_normal().string();
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string RealPath(const char* path) {
  if (!path || !*path) return std::string();
  char* real = ::realpath(path, nullptr);
  if (!real) return std::string();
  std::string result(real);
  std::free(real);
  return result;
}

// The running executable, read once: it stays the same while the process runs.
const std::string& ExecutablePath() {
  static const std::string path = RealPath("/proc/self/exe");
  return path;
}

// The shared library that holds this module, read once; empty when the module is linked into
// the executable itself.
const std::string& SharedLibraryPath() {
  static const std::string path = [] {
    static const int anchor = 0;
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0) return std::string();
    std::string found = RealPath(info.dli_fname);
    return found == ExecutablePath() ? std::string() : found;
  }();
  return path;
}

struct DataDirectorySettings {
  std::mutex mutex;
  std::string program;  // SetDataDirectory
  std::string package;  // recorded by the installed headers
};

DataDirectorySettings& Settings() {
  static DataDirectorySettings* settings = new DataDirectorySettings;  // lives until exit
  return *settings;
}

// The data directories in the order they are searched, whether they exist or not; empty
// entries stand for none.
struct DataDirectoryList {
  std::string setting;  // KVUXML_DATA_DIR
  std::string program;  // named by the program
  std::string library;  // beside the installed shared library
  std::string package;  // where the installed headers the program was built with lie
  std::string shipped;  // beside the installed executable
  std::string source;   // the project's data/, for programs of the build tree

  const std::string* begin() const { return &setting; }
  const std::string* end() const { return &source + 1; }
};

DataDirectoryList AllDataDirectories() {
  DataDirectoryList list;
  if (const char* env = std::getenv("KVUXML_DATA_DIR"); env && *env) list.setting = env;
  {
    DataDirectorySettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    list.program = settings.program;
    list.package = settings.package;
  }
  // Where the library and the executable lie does not change while the process runs.
  static const std::string library =
      SharedLibraryPath().empty() ? std::string()
                                  : Beside(DirectoryOf(SharedLibraryPath()), KVUXML_LIB_TO_DATA);
  static const std::string shipped =
      ExecutablePath().empty() ? std::string()
                               : Beside(DirectoryOf(ExecutablePath()), KVUXML_BIN_TO_DATA);
  list.library = library;
  list.shipped = shipped;
  if (KvUBuildTreeDataDirectory) list.source = KvUBuildTreeDataDirectory();
  return list;
}

// The data directories in the order they are searched; only those that exist.
std::vector<std::string> DataDirectories() {
  std::vector<std::string> dirs;
  for (const std::string& dir : AllDataDirectories())
    if (IsDirectory(dir)) dirs.push_back(dir);
  return dirs;
}

// A plain file name: not empty, not "." or "..", no "/".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool KvUResource::FindDataFile(const wchar_t* folder, const wchar_t* name,
                               KvUWideStringBuffer* path, unsigned /*flags*/) {
  if (!name) return false;
  const std::string file = KvUUtf8::PathToUtf8(name);
  if (!IsPlainName(file)) return false;
  const std::string sub = KvUUtf8::PathToUtf8(folder);
  auto found = [&](const std::string& candidate) {
    if (!IsReadableFile(candidate)) return false;
    if (path) {
      path->Str().clear();
      KvUUtf8::AppendPathWide(path->Str(), candidate.data(), candidate.size());
    }
    return true;
  };
  if (!sub.empty() && sub[0] == '/') return found(Join(sub, file));
  // A data directory that is missing holds no file: the file's own test stands for the test of
  // its directory, which spares a system call per directory and lookup.
  for (const std::string& dir : AllDataDirectories()) {
    if (dir.empty()) continue;
    if (found(Join(sub.empty() ? dir : Join(dir, sub), file))) return true;
  }
  // The schemas an application's schema table names may lie beside the table.
  if (sub == "schemas") {
    const std::string folder = KvUSchemaTable::TableFolder();
    if (!folder.empty() && found(Join(folder, file))) return true;
  }
  return false;
}

bool KvUResource::SetDataDirectory(const char* directory) {
  std::string dir = directory ? directory : "";
  if (!dir.empty() && !IsDirectory(dir)) {
    KvUError::Log("The data directory %s does not exist; the data directories stay as they were.\n",
                  dir.c_str());
    return false;
  }
  {
    DataDirectorySettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.program = std::move(dir);
  }
  // The schema table of the newly named data directory takes the place of the one in force.
  KvUXMLStream::LoadSchemaTable(nullptr, nullptr);
  return true;
}

bool KvUResource::RecordPackageDataDirectory(const char* header, const char* relative) {
  std::string dir;
  if (header) {
    if (!relative || header[0] != '/') return false;
    dir = Beside(DirectoryOf(header), relative);
  }
  DataDirectorySettings& settings = Settings();
  std::lock_guard<std::mutex> lock(settings.mutex);
  settings.package = std::move(dir);
  return true;
}

std::string KvUResource::GetDataDirectory() {
  const std::vector<std::string> dirs = DataDirectories();
  return dirs.empty() ? std::string() : dirs.front();
}

std::string KvUResource::GetMissingDataDirectory() {
  const DataDirectoryList list = AllDataDirectories();
  if (list.setting.empty() || IsDirectory(list.setting)) return std::string();
  return "'" + list.setting + "' (named by KVUXML_DATA_DIR)";
}

// ---------------------------------------------------------------------------------------------
// Options
namespace {

struct OptionTable {
  std::mutex mutex;
  std::map<std::string, bool> values;
};

OptionTable& Options() {
  static OptionTable* table = new OptionTable;  // lives until exit
  return *table;
}

}  // namespace

bool KvUOption::GetBoolean(const char* key) {
  if (!key) return false;
  OptionTable& table = Options();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.values.find(key);
  return it != table.values.end() && it->second;
}

void KvUOption::SetBoolean(const char* key, bool value) {
  if (!key) return;
  OptionTable& table = Options();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.values[key] = value;
}

// ---------------------------------------------------------------------------------------------
// The log
namespace {

struct LogState {
  // Recursive, so that a sink may itself log.
  std::recursive_mutex mutex;
  KvULog::Sink sink;
};

LogState& Log() {
  static LogState* state = new LogState;  // lives until exit
  return *state;
}

}  // namespace

void KvULog::SetSink(Sink sink) {
  LogState& state = Log();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.sink = std::move(sink);
}

void KvULog::Write(const std::string& piece) {
  LogState& state = Log();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.sink) {
    state.sink(piece);
    return;
  }
  if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), stderr);
}

void KvUError::Log(const char* format, ...) {
  if (!format) return;
  KvUStringBuffer text;
  std::va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  KvULog::Write(text.Str());
}

void KvUError::LogNat64(std::uint64_t value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  KvULog::Write(std::string(digits, r.ptr));
}

void KvUSysError::LogUTF8String(const char* text) {
  KvULog::Write(text ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Files
std::FILE* KvUSysFile::fopenW(const wchar_t* path, int access, int creation, int translation,
                              int /*share*/, int /*flags*/, int permission) {
  if (!path || !*path) {
    errno = EINVAL;
    return nullptr;
  }
  int oflags = O_CLOEXEC;
  const char* mode = nullptr;
  switch (access) {
    case 0:
      oflags |= O_RDONLY;
      mode = "rb";
      break;
    case 1:
      oflags |= O_WRONLY;
      mode = "wb";
      break;
    case 2:
      oflags |= O_RDWR;
      mode = "r+b";
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  switch (creation) {
    case 0:
      break;
    case 1:
      // Emptying a file needs write access; a read-only open that would empty it is refused.
      if (access == 0) {
        errno = EINVAL;
        return nullptr;
      }
      oflags |= O_CREAT | O_TRUNC;
      break;
    case 2:
      oflags |= O_CREAT | O_EXCL;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (translation != 1 && translation != 2) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string utf8 = KvUUtf8::PathToUtf8(path);
  // The permission pair of the original platform: 0x100 readable, 0x80 writable. Other users'
  // access comes from the umask here, as it comes from the folder there.
  mode_t allowed = 0;
  if (permission & 0x100) allowed |= 0444;
  if (permission & 0x80) allowed |= 0222;
  const int fd = ::open(utf8.c_str(), oflags, allowed);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

int KvUSysFile::fclose(std::FILE* file) {
  return file ? std::fclose(file) : EOF;
}

void KvUSysFile::SplitFilenameW(const wchar_t* path, KvUWideStringBuffer* name,
                                KvUWideStringBuffer* folder) {
  const std::wstring text = path ? path : L"";  // path may be one of the outs
  const std::size_t slash = text.rfind(L'/');
  if (slash == std::wstring::npos) {
    if (name) name->SetString(text.c_str());
    if (folder) folder->SetEmptyString();
    return;
  }
  if (name) name->SetString(text.c_str() + slash + 1);
  if (folder) {
    if (slash == 0)
      folder->SetString(L"/");
    else
      folder->SetString(text.c_str(), slash);
  }
}

// ---------------------------------------------------------------------------------------------
// Memory
void* KvUMemory::Alloc(std::size_t bytes, std::size_t alignment) {
  if (alignment > alignof(std::max_align_t))
    return ::operator new(bytes, std::align_val_t(alignment));
  return ::operator new(bytes);
}

// The size is not handed on: sized deallocation is optional in C++17 (clang leaves it off
// unless asked), and the unsized forms free the same blocks.
void KvUMemory::Dealloc(void* pointer, std::size_t, std::size_t alignment) {
  if (!pointer) return;
  if (alignment > alignof(std::max_align_t))
    ::operator delete(pointer, std::align_val_t(alignment));
  else
    ::operator delete(pointer);
}

// ---------------------------------------------------------------------------------------------
// Components
bool KvUComponent::Initialise(const char* name) {
  if (name) m_name.store(name);
  return m_count.fetch_add(1) == 0;
}

bool KvUComponent::Terminate() {
  int count = m_count.load();
  while (count > 0) {
    if (m_count.compare_exchange_weak(count, count - 1)) return count == 1;
  }
  return false;
}
