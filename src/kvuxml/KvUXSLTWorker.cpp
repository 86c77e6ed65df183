// File: src/kvuxml/KvUXSLTWorker.cpp
// The transformation worker: finding its executable, starting it, reading its output and its
// status back under the deadline, and the worker's own side (its limits and its report).
#include "KvUXSLTWorker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVUXML_HUGE_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVUXML_HUGE_SHADOW 1
#endif
#endif

namespace kvuxml {
namespace {

// The request and the report of one worker: the library and its worker must speak the same.
constexpr const char kProtocol[] = "1";
// The worker's status descriptor; its output goes to standard output.
constexpr int kStatusFd = 3;
// Exit statuses of the worker besides 0 (it reported on its status descriptor).
constexpr int kExitMemory = 3;
constexpr int kExitUsage = 2;
// Address space the worker may hold beyond the memory limit: its code, libraries and stacks.
[[maybe_unused]] constexpr unsigned long long kAddressAllowance = 64ull << 20;

std::string RealPath(const std::string& path) {
  if (path.empty()) return std::string();
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string result(real);
  std::free(real);
  return result;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string Beside(const std::string& folder, const char* relative) {
  if (folder.empty()) return std::string();
  return (std::filesystem::path(folder) / relative / kWorkerName).lexically_normal().string();
}

bool IsProgram(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

void Anchor() {}

}  // namespace

// Defined only in the programs of the build tree (cmake/KvUBuildTreeData.cpp.in).
extern "C" __attribute__((weak, visibility("default"))) const char* KvUBuildTreeXsltWorker();

namespace {

}  // namespace

std::string FindWorker(std::string* looked) {
  std::vector<std::string> candidates;
  if (const char* named = std::getenv("KVUXML_XSLT_WORKER"); named && *named)
    candidates.push_back(named);
  static const std::string executable = RealPath("/proc/self/exe");
  // Programs of the build tree (linked with its record) take the worker built beside them.
  if (KvUBuildTreeXsltWorker) candidates.push_back(KvUBuildTreeXsltWorker());
  // The installed worker, from where the shared library, the executable or the data lie.
  static const std::string library = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0 || !info.dli_fname)
      return std::string();
    const std::string found = RealPath(info.dli_fname);
    return found == executable ? std::string() : found;
  }();
  if (!library.empty()) candidates.push_back(Beside(FolderOf(library), KVUXML_LIB_TO_WORKER));
  if (!executable.empty()) candidates.push_back(Beside(FolderOf(executable), KVUXML_BIN_TO_WORKER));
  const std::string data = KvUResource::GetDataDirectory();
  if (!data.empty()) candidates.push_back(Beside(data, KVUXML_DATA_TO_WORKER));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (IsProgram(candidate)) return candidate;
    const bool named_before =
        std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                  candidate) != candidates.begin() + static_cast<std::ptrdiff_t>(i);
    if (looked && !named_before) *looked += (looked->empty() ? "" : ", ") + candidate;
  }
  return std::string();
}

namespace {

// A descriptor closed when the object ends.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pipe whose ends lie above the descriptors the worker is given, close-on-exec.
bool MakePipe(Fd* read_end, Fd* write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end->fd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  write_end->fd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[0]);
  ::close(ends[1]);
  return read_end->fd >= 0 && write_end->fd >= 0;
}

// `value` in the form the worker reads back, whatever the caller's locale.
std::string Number(double value) {
  char text[64];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

// Logs a failure of the transformation as the transformation itself logs one.
void LogFailure(unsigned hresult, const std::string& reason) {
  KvUError::Log("Caught exception in transformNode: HR = 0x%08x - %s\n", hresult, reason.c_str());
  KvUError::Log("Failed to transformNode:\n%s\n", reason.c_str());
}

std::string TimeReason(double seconds) {
  return "The transformation took longer than its time limit of " + Number(seconds) + " seconds.";
}

std::string MemoryReason(unsigned long long bytes) {
  return "The transformation needs more memory than its limit of " + std::to_string(bytes) +
         " bytes.";
}

constexpr unsigned kLimitCode = 0x80A10006u;  // KVXML_E_LIMIT
constexpr unsigned kFailCode = 0x80004005u;   // E_FAIL

// What a worker said on its status descriptor.
struct Status {
  bool reported = false;
  bool memory = false;
  bool transformed = false;
  long load_line = 0;
  std::vector<std::string> log;
};

Status ParseStatus(const std::string& text) {
  Status status;
  if (text.compare(0, 7, "memory\n") == 0) {
    status.memory = true;
    return status;
  }
  std::size_t at = 0;
  auto line = [&]() {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::string();
    std::string out = text.substr(at, end - at);
    at = end + 1;
    return out;
  };
  int ok = 0;
  long load_line = 0;
  if (std::sscanf(line().c_str(), "ok %d %ld", &ok, &load_line) != 2) return status;
  status.transformed = ok == 1;
  status.load_line = load_line;
  for (;;) {
    const std::string head = line();
    if (head == "end") {
      status.reported = true;
      return status;
    }
    unsigned long long length = 0;
    if (std::sscanf(head.c_str(), "log %llu", &length) != 1 || length > text.size() - at)
      return status;
    status.log.push_back(text.substr(at, length));
    at += length;
  }
}

}  // namespace

WorkerOutcome RunInWorker(const WorkerJob& job) {
  WorkerOutcome outcome;
  std::string looked;
  const std::string worker = FindWorker(&looked);
  if (worker.empty()) {
    LogFailure(kFailCode, std::string("The transformation worker ") + kWorkerName +
                              " is not installed (looked for " + looked + ").");
    return outcome;
  }
  const KVXML::TransformSettings& s = job.settings;
  std::vector<std::string> args = {worker,
                                   "--protocol",
                                   kProtocol,
                                   "--parent",
                                   std::to_string(::getpid()),
                                   "--max-seconds",
                                   Number(s.max_seconds),
                                   "--max-output",
                                   std::to_string(s.max_output_bytes),
                                   "--max-memory",
                                   std::to_string(s.max_memory_bytes),
                                   "--input-limit",
                                   std::to_string(KVXML::GetStreamedInputLimit())};
  for (const std::string& folder : s.include_folders) {
    args.push_back("--include");
    args.push_back(folder);
  }
  for (const KVXML::TransformParameter& parameter : s.parameters) {
    args.push_back(parameter.is_xpath ? "--xpath-param" : "--param");
    args.push_back(parameter.name);
    args.push_back(parameter.value);
  }
  args.push_back("--");
  args.push_back(job.xml);
  args.push_back(job.xsl);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  // The caller's environment, with the C library's heap on transparent huge pages (where the
  // system gives them on request): the trees take a fifth fewer page faults, about 5 % of the
  // time of a large transformation. A setting of the caller's own is kept.
  std::vector<std::string> variables;
  bool tuned = false;
  for (char** variable = environ; variable && *variable; ++variable) {
    std::string text = *variable;
    if (text.compare(0, 15, "GLIBC_TUNABLES=") == 0) {
      if (text.find("glibc.malloc.hugetlb") == std::string::npos)
        text += text.size() > 15 ? ":glibc.malloc.hugetlb=1" : "glibc.malloc.hugetlb=1";
      tuned = true;
    }
    variables.push_back(std::move(text));
  }
  if (!tuned) variables.push_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);

  Fd data_read, data_write, status_read, status_write;
  if (!MakePipe(&data_read, &data_write) || !MakePipe(&status_read, &status_write)) {
    LogFailure(kFailCode, std::string("The transformation worker cannot be started: ") +
                              std::strerror(errno) + ".");
    return outcome;
  }
  // The output comes in large pieces: a larger pipe takes fewer reads (the system may refuse).
  (void)::fcntl(data_read.fd, F_SETPIPE_SZ, 1 << 20);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, data_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, status_write.fd, kStatusFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, kStatusFd + 1);
#endif
  // Whatever the calling thread blocks or ignores, the worker starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, worker.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  data_write.Close();
  status_write.Close();
  if (spawned != 0) {
    LogFailure(kFailCode, "The transformation worker " + worker +
                              " cannot be started: " + std::strerror(spawned) + ".");
    return outcome;
  }

  const bool has_deadline = job.deadline != std::chrono::steady_clock::time_point{};
  std::string status_text;
  std::vector<char> buffer(1 << 20);
  bool output_failed = false;
  bool timed_out = false;
  pollfd fds[2] = {{data_read.fd, POLLIN, 0}, {status_read.fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            job.deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 1) {
        status_text.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (!job.output(buffer.data(), static_cast<std::size_t>(got))) {
        output_failed = true;
      }
    }
    if (output_failed) break;
    if (has_deadline && std::chrono::steady_clock::now() >= job.deadline && fds[0].fd >= 0) {
      timed_out = true;
      break;
    }
  }
  const bool stopped = timed_out || output_failed;
  if (stopped) ::kill(pid, SIGKILL);
  int wait_status = 0;
  rusage usage{};
  while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (output_failed) return outcome;  // the output's failure is the output's own report
  if (timed_out) {
    LogFailure(kLimitCode, TimeReason(s.max_seconds));
    return outcome;
  }
  const Status status = ParseStatus(status_text);
  const unsigned long long peak = static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
  if (status.memory || (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kExitMemory) ||
      (!status.reported && s.max_memory_bytes != 0 && peak >= s.max_memory_bytes / 10 * 9)) {
    LogFailure(kLimitCode, MemoryReason(s.max_memory_bytes));
    return outcome;
  }
  for (const std::string& piece : status.log) KvULog::Write(piece);
  if (!status.reported) {
    std::string how = WIFSIGNALED(wait_status)
                          ? "was killed by signal " + std::to_string(WTERMSIG(wait_status))
                          : "ended with exit status " + std::to_string(WEXITSTATUS(wait_status));
    LogFailure(kFailCode, "The transformation worker " + how + " before it finished.");
    return outcome;
  }
  outcome.transformed = status.transformed;
  outcome.load_line = status.load_line;
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// The worker's side.
namespace {

// Writes all of `text` to the status descriptor; async-signal-safe.
void Report(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(kStatusFd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Memory that could not be had: the limit is named and the worker ends at once (libxml2 does
// not survive every failed allocation, and nothing of this process needs to be kept).
[[noreturn]] void OutOfMemory() {
  Report("memory\n", 7);
  ::_exit(kExitMemory);
}

// True when this process's address space has reached its limit at some point (within the
// little a failed allocation leaves unused): a failure then is the memory limit's.
bool ReachedAddressLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  unsigned long long peak_kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmPeak: %llu kB", &peak_kb) == 1) break;
  std::fclose(status);
  return peak_kb * 1024 + (32ull << 20) >= static_cast<unsigned long long>(limit.rlim_cur);
}

// True when a log line says that memory ran out ("out of memory", "Out of memory.").
bool SaysOutOfMemory(const std::vector<std::string>& log) {
  for (const std::string& piece : log)
    if (piece.find("ut of memory") != std::string::npos) return true;
  return false;
}

bool ParseUnsigned(const char* text, unsigned long long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

}  // namespace kvuxml

extern "C" int kvuxml_xslt_worker_main(int argc, char** argv) {
  using namespace kvuxml;
  // Before libxml2 allocates anything: its memory from the arena, never freed.
  KVXML::UseTransformArena();
  KVXML::TransformSettings settings;
  unsigned long long memory = 0, input_limit = 0, parent = 0;
  std::string xml, xsl;
  bool protocol = false, paths = false;
  // Options each take one value (a parameter two), up to "--" and the two paths.
  int i = 1;
  while (i < argc) {
    const std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--" && i + 2 == argc - 1) {
      xml = argv[i + 1];
      xsl = argv[i + 2];
      paths = true;
      break;
    }
    if (!next) break;
    unsigned long long number = 0;
    if (arg == "--protocol") {
      protocol = std::strcmp(next, kProtocol) == 0;
    } else if (arg == "--parent" && ParseUnsigned(next, &number)) {
      parent = number;
    } else if (arg == "--max-seconds") {
      std::from_chars(next, next + std::strlen(next), settings.max_seconds);
    } else if (arg == "--max-output" && ParseUnsigned(next, &number)) {
      settings.max_output_bytes = number;
    } else if (arg == "--max-memory" && ParseUnsigned(next, &number)) {
      memory = number;
    } else if (arg == "--input-limit" && ParseUnsigned(next, &number)) {
      input_limit = number;
    } else if (arg == "--include") {
      settings.include_folders.push_back(next);
    } else if ((arg == "--param" || arg == "--xpath-param") && i + 2 < argc) {
      settings.parameters.push_back({next, argv[i + 2], arg == "--xpath-param"});
      ++i;
    } else {
      break;
    }
    i += 2;
  }
  if (!protocol || !paths) {
    const std::string text =
        "The transformation worker does not understand the request of this library.\n";
    const std::string status = "ok 0 0\nlog " + std::to_string(text.size()) + "\n" + text + "end\n";
    Report(status.data(), status.size());
    return kExitUsage;
  }
  // The worker ends with the process that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent != 0 && static_cast<unsigned long long>(::getppid()) != parent) return kExitUsage;

  // One arena: the threads of the transformation reserve no address space of their own.
  ::mallopt(M_ARENA_MAX, 1);
  unsigned long long cap = 0;
  if (memory != 0) {
#ifdef KVUXML_HUGE_SHADOW
    // The sanitizers' shadow memory takes terabytes of address space: libxml2's memory is
    // counted instead.
    cap = memory;
#else
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    const rlim_t wanted = static_cast<rlim_t>(memory + kAddressAllowance);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_AS, &limit);
#endif
  }
  KVXML::SetAllocationFailureHandler(OutOfMemory, cap);
  std::set_new_handler(OutOfMemory);
  if (input_limit != 0) KVXML::SetStreamedInputLimit(input_limit);
  // Bounded from outside: the transformation's own count between instructions is not needed.
  settings.max_memory_bytes = 0;
  settings.keep_trees = true;

  std::vector<std::string> log;
  KvULog::SetSink([&log](const std::string& piece) { log.push_back(piece); });
  long load_line = 0;
  bool transformed = false;
  if (SUCCEEDED(CoInitialize(nullptr))) {
    transformed = TransformInProcessToDescriptor(xml, xsl, 1, settings, &load_line);
    // Memory that our own code could not have (a tree of the parser's own) ends in a failure
    // of the load or the transformation that says so: the limit is named instead.
    if (!transformed && memory != 0 && cap == 0 && (SaysOutOfMemory(log) || ReachedAddressLimit()))
      OutOfMemory();
  } else {
    log.push_back("The transformation worker cannot initialise COM.\n");
  }
  std::string status =
      "ok " + std::string(transformed ? "1" : "0") + " " + std::to_string(load_line) + "\n";
  for (const std::string& piece : log)
    status += "log " + std::to_string(piece.size()) + "\n" + piece;
  status += "end\n";
  Report(status.data(), status.size());
  // Nothing needs freeing: the process ends here.
  ::_exit(0);
}
