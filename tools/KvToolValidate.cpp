// File: tools/KvToolValidate.cpp
// kvuxml validate: each file against the schema it names, on worker threads, reported in the
// order of the arguments.

#include <kvcom/KvComSupport.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "KvTool.h"

namespace kvtool {
namespace {

const char kValidateUsage[] =
    "Usage: kvuxml validate [--schemas DIR] [--jobs N] FILE...\n"
    "\n"
    "Validates each FILE against the XML Schema its document element names in\n"
    "xsi:noNamespaceSchemaLocation. Only the file name of that location is used: the schema\n"
    "is looked up by that name in DIR, by default in the shipped schemas.\n"
    "\n"
    "One line per file, in the order of the arguments, starting with the path as given:\n"
    "  FILE: valid, file version V\n"
    "  FILE:LINE:COLUMN: error: MESSAGE (code 0xXXXXXXXX)   the first error the parser reported\n"
    "  FILE: error: schema not found: expected DIR/NAME ...\n"
    "  FILE: error: cannot be read: REASON\n"
    "\n"
    "Options:\n"
    "  --schemas DIR   look schemas up in DIR (a relative DIR is taken from the current\n"
    "                  directory)\n"
    "  --jobs N, -j N  validate N files at a time (default: one per core)\n"
    "  --              the arguments that follow are files, even when they start with -\n"
    "  -h, --help      this text\n"
    "\n"
    "While more than 8 files are checked and standard error is a terminal, a progress line\n"
    "is shown there. Exit status: 0 when every file is valid, 1 when any is not valid or\n"
    "cannot be read, 2 for a usage error.\n";

// How often the printing thread looks for finished files.
constexpr std::chrono::milliseconds kPollInterval(20);

// More files than this get a progress line (when standard error is a terminal).
constexpr std::size_t kProgressThreshold = 8;

std::string Hex(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  return text;
}

// The parser's message on one line: line breaks become blanks, trailing blanks go.
std::string OneLine(const wchar_t* message) {
  std::string text = Narrow(message);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? std::string("the parser gave no message") : text;
}

std::string VersionText(KvUQDFileVersion::FileVersion version) {
  if (version == KvUQDFileVersion::NoVersion) return "unknown";
  return std::to_string(static_cast<long>(version));
}

// Why `path` cannot be read, or empty when it can.
std::string Unreadable(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return "is a directory, not a file";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::generic_category().message(errno);
  std::fclose(file);
  return std::string();
}

std::string SchemaNotFound(const KvUXMLSchemaValidatorQD& validator, const std::string& path,
                           const std::string& schema_dir) {
  const std::string uri = Narrow(validator.GetSchemaURI());
  std::string line = path + ": error: schema not found: ";
  if (uri.empty()) {
    return line +
           "the document element names no schema (xsi:noNamespaceSchemaLocation), or the file "
           "is not well-formed XML up to it";
  }
  const std::size_t slash = uri.rfind('/');
  const std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
  if (name.empty()) return line + "the schema location \"" + uri + "\" names no file";
  return line + "expected " + schema_dir + "/" + name + " (named by \"" + uri +
         "\"); put the schema there or pass --schemas DIR";
}

}  // namespace

FileVerdict ValidateFile(KvUXMLSchemaValidatorQD& validator, const std::string& path,
                         const std::string& schema_dir) {
  FileVerdict verdict;
  if (const std::string reason = Unreadable(path); !reason.empty()) {
    verdict.line = path + ": error: cannot be read: " + reason;
    return verdict;
  }
  KvUXMLSchemaValidator::ValidationResult result;
  try {
    result = validator.ValidateURL(Wide(path).c_str());
  } catch (const _com_error& e) {
    verdict.line = path + ": error: COM error " + Hex(e.Error()) + ": " + OneLine(e.Description());
    return verdict;
  }
  switch (result) {
    case KvUXMLSchemaValidator::ResultValid:
    case KvUXMLSchemaValidator::ResultWarnings:
      verdict.valid = true;
      verdict.line =
          path +
          (result == KvUXMLSchemaValidator::ResultValid ? ": valid, file version "
                                                        : ": valid with warnings, file version ") +
          VersionText(validator.GetFileVersion());
      return verdict;
    case KvUXMLSchemaValidator::ResultNotValid: {
      std::string position;
      if (validator.GetErrorLine() > 0) {
        position = ":" + std::to_string(validator.GetErrorLine()) + ":" +
                   std::to_string(validator.GetErrorColumn() > 0 ? validator.GetErrorColumn() : 1);
      }
      verdict.line = path + position + ": error: " + OneLine(validator.GetErrorMessage()) +
                     " (code " + Hex(validator.GetErrorCode()) + ")";
      return verdict;
    }
    case KvUXMLSchemaValidator::ResultSchemaNotFound:
      verdict.line = SchemaNotFound(validator, path, schema_dir);
      return verdict;
    case KvUXMLSchemaValidator::ResultUnknownFormat:
      verdict.line = path + ": error: the file's format is not recognised";
      return verdict;
    case KvUXMLSchemaValidator::ResultFailed:
      break;
  }
  verdict.line = path + ": error: the XML parser's SAX reader or schema cache cannot be created";
  return verdict;
}

namespace {

struct Options {
  std::string schemas;  // empty: the shipped schemas
  unsigned jobs = 0;    // 0: one per core
  std::vector<std::string> files;
};

// Fills `options`; answers kExitOk, or the exit status to end with (help or a usage error).
int ParseOptions(const std::vector<std::string>& args, Options* options, bool* done) {
  *done = false;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      options->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (IsHelpOption(arg)) {
      std::fputs(kValidateUsage, stdout);
      *done = true;
      return kExitOk;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--schemas" && name != "--jobs" && name != "-j") {
      *done = true;
      return UsageError("validate", "unknown option '" + arg + "'");
    }
    if (!has_value) {
      if (i + 1 == args.size()) {
        *done = true;
        return UsageError("validate", "option '" + name + "' needs a value");
      }
      value = args[++i];
    }
    if (name == "--schemas") {
      std::error_code error;
      if (value.empty() || !std::filesystem::is_directory(value, error)) {
        *done = true;
        return UsageError("validate", "--schemas: '" + value + "' is not a directory");
      }
      options->schemas = AbsolutePath(value);
      continue;
    }
    unsigned jobs = 0;
    const char* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, jobs);
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != end || jobs == 0) {
      *done = true;
      return UsageError("validate", "--jobs: '" + value + "' is not a positive whole number");
    }
    options->jobs = jobs;
  }
  if (options->files.empty()) {
    *done = true;
    return UsageError("validate", "no files given");
  }
  return kExitOk;
}

// The progress line on standard error, redrawn at most every tenth of a second.
class Progress {
 public:
  Progress(bool shown, std::size_t total) : m_shown(shown), m_total(total) {}
  void Update(std::size_t checked, bool force) {
    if (!m_shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_last < std::chrono::milliseconds(100)) return;
    m_last = now;
    std::fprintf(stderr, "\r\033[Kvalidating: %zu of %zu files checked", checked, m_total);
    std::fflush(stderr);
    m_drawn = true;
  }
  // Clears the line, so that a line on standard output does not run into it.
  void Clear() {
    if (!m_drawn) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_drawn = false;
  }
  bool IsShown() const { return m_shown; }

 private:
  bool m_shown;
  bool m_drawn = false;
  std::size_t m_total;
  std::chrono::steady_clock::time_point m_last{};
};

}  // namespace

int RunValidate(const std::vector<std::string>& args) {
  Options options;
  bool done = false;
  const int status = ParseOptions(args, &options, &done);
  if (done) return status;

  const std::size_t count = options.files.size();
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  if (jobs > count) jobs = static_cast<unsigned>(count);
  const std::string schema_dir =
      options.schemas.empty() ? DefaultSchemaDirectory() : options.schemas;

  KvUXMLCore::Initialise();

  std::vector<FileVerdict> verdicts(count);
  std::vector<char> finished(count, 0);
  std::size_t finished_count = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::size_t> next{0};

  auto worker = [&]() {
    // COM belongs to each thread; the validator and its parser objects live on this one.
    const HRESULT com = CoInitialize(nullptr);
    KvUXMLSchemaValidatorQD validator;
    if (!options.schemas.empty()) validator.SetSchemaDirectory(Wide(options.schemas).c_str());
    for (std::size_t i = next++; i < count; i = next++) {
      FileVerdict verdict;
      if (FAILED(com)) {
        verdict.line = options.files[i] + ": error: COM cannot be initialised on this thread (" +
                       Hex(com) + ")";
      } else {
        try {
          verdict = ValidateFile(validator, options.files[i], schema_dir);
        } catch (const std::exception& e) {
          verdict.valid = false;
          verdict.line = options.files[i] + ": error: validation stopped: " + e.what();
        }
      }
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        verdicts[i] = std::move(verdict);
        finished[i] = 1;
        last = ++finished_count == count;
      }
      if (last) changed.notify_one();
    }
    if (SUCCEEDED(com)) CoUninitialize();
  };

  std::vector<std::thread> threads;
  threads.reserve(jobs);
  // Fewer workers than asked for when the system refuses more threads.
  std::string thread_error;
  for (unsigned j = 0; j < jobs; ++j) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      thread_error = e.what();
      break;
    }
  }
  if (threads.empty()) {
    PrintError("validate", "cannot start a worker thread: " + thread_error);
    KvUXMLCore::Terminate();
    return kExitFailed;
  }

  // The verdicts are printed in argument order, in batches of what is ready: the printing
  // thread looks every few milliseconds rather than being woken for every file.
  Progress progress(count > kProgressThreshold && ::isatty(STDERR_FILENO) == 1, count);
  progress.Update(0, true);
  bool all_valid = true;
  std::size_t printed = 0;
  std::vector<FileVerdict> ready;
  while (printed < count) {
    std::size_t checked = 0;
    ready.clear();
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!finished[printed])
        changed.wait_for(lock, kPollInterval, [&] { return finished_count == count; });
      for (std::size_t i = printed; i < count && finished[i]; ++i)
        ready.push_back(std::move(verdicts[i]));
      checked = finished_count;
    }
    if (!ready.empty()) progress.Clear();
    for (const FileVerdict& verdict : ready) {
      all_valid = all_valid && verdict.valid;
      std::fputs(verdict.line.c_str(), stdout);
      std::fputc('\n', stdout);
    }
    printed += ready.size();
    if (progress.IsShown() && printed < count) {
      std::fflush(stdout);
      progress.Update(checked, false);
    }
  }
  for (std::thread& thread : threads) thread.join();
  progress.Clear();
  std::fflush(stdout);

  KvUXMLCore::Terminate();
  return all_valid ? kExitOk : kExitFailed;
}

}  // namespace kvtool
