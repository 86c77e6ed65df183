// File: tools/kvuxml_main.cpp
// The kvuxml tool's entry point: the subcommand dispatch, --help and --version, and the
// helpers the subcommands share.

#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>
#include <kvxml/KVXML.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "KvTool.h"

#ifndef KVUXML_VERSION
// Applies only when the build has not defined KVUXML_VERSION. A build that sets it must supply a
// quoted string, since --version passes it to printf as %s.
#define KVUXML_VERSION "unknown"
#endif

namespace kvtool {

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  KvUUtf8::AppendPathWide(wide, text.data(), text.size());
  return wide;
}

std::string Narrow(const wchar_t* text) {
  return KvUUtf8::PathToUtf8(text);
}

// Normalizing works on the text alone: the path need not exist and symbolic links are not
// resolved. With /work as the current directory, "data/../schemas" becomes "/work/schemas". If the
// current directory cannot be determined, the path comes back unchanged instead of an exception
// being thrown.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

namespace {
// False while the library's last log piece on standard error has not ended its line.
std::atomic<bool> g_log_line_ended{true};
}  // namespace

void InstallLogSink() {
  KvULog::SetSink([](const std::string& piece) {
    // Paths and texts of files in the library's lines must not drive the terminal either.
    const std::string safe = EscapeControls(piece, true);
    std::fwrite(safe.data(), 1, safe.size(), stderr);
    if (!piece.empty()) g_log_line_ended = piece.back() == '\n';
  });
}

void PrintError(const char* command, const std::string& message) {
  // A log line left open by the library is ended first, so the message starts a line.
  if (!g_log_line_ended.exchange(true)) std::fputc('\n', stderr);
  std::string line = command && *command ? std::string("kvuxml ") + command : "kvuxml";
  // Escaping is idempotent (its output is printable ASCII where it changes anything), so a
  // message escaped by its command stays as it is.
  line += ": " + EscapeControls(message, true);
  if (UseColour(STDERR_FILENO)) line = Coloured(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Returns the exit status so that a caller can report and leave in one return statement.
int UsageError(const char* command, const std::string& message) {
  PrintError(command, message);
  std::fprintf(stderr, "Run 'kvuxml %s --help' for its usage.\n", command);
  return kExitUsage;
}

bool IsHelpOption(const std::string& arg) {
  return arg == "-h" || arg == "--help";
}

namespace {
// The first failure to write standard output, once a command has reported it itself.
bool g_output_failure_reported = false;
// The system's reason for the first flush of standard output that failed; 0 when none did.
int g_output_errno = 0;
}  // namespace

bool FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0) return true;
  if (g_output_errno == 0) g_output_errno = errno != 0 ? errno : EIO;
  return false;
}

void OutputFailureReported() {
  g_output_failure_reported = true;
}

bool CheckStandardOutput(const char* command) {
  const bool flushed = FlushStandardOutput();
  if (flushed && !std::ferror(stdout)) return true;
  if (g_output_failure_reported) return false;
  g_output_failure_reported = true;
  // A write that failed on the way, whose data stdio dropped, leaves only the error flag.
  PrintError(command, std::string("cannot write the output (standard output): ") +
                          std::strerror(g_output_errno != 0 ? g_output_errno : EIO));
  return false;
}

bool UseColour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour && *no_colour) return false;
  return ::isatty(fd) == 1;
}

std::string Coloured(const std::string& line) {
  static const char kBold[] = "\033[1m";
  static const char kRed[] = "\033[1;31m";
  static const char kMagenta[] = "\033[1;35m";
  static const char kReset[] = "\033[0m";
  // The first line only: the lines under it are details.
  const std::size_t first_end = std::min(line.find('\n'), line.size());
  for (const char* word : {"error", "warning"}) {
    const std::string marker = std::string(": ") + word;
    std::size_t at = line.find(marker);
    // "error" followed by ":" or " " and a code ("error 9 (NotValid):").
    while (at != std::string::npos && at < first_end) {
      const std::size_t after = at + marker.size();
      if (after < line.size() && (line[after] == ':' || line[after] == ' ')) break;
      at = line.find(marker, at + 1);
    }
    if (at == std::string::npos || at >= first_end) continue;
    const std::size_t word_start = at + 2;
    const std::size_t word_end = word_start + std::strlen(word);
    return kBold + line.substr(0, at + 1) + kReset + " " + (word[0] == 'e' ? kRed : kMagenta) +
           line.substr(word_start, word_end - word_start) + kReset + line.substr(word_end);
  }
  return line;
}

bool LoadSchemaTableOf(const std::string& dir, const char* command) {
  const std::string table = dir + "/schema-table.txt";
  std::error_code error;
  if (!std::filesystem::exists(table, error)) return true;
  KvUStringBuffer message;
  if (KvUXMLStream::LoadSchemaTable(Wide(table).c_str(), &message)) return true;
  // The library's log line, just written, says why.
  PrintError(command, "the schema table " + EscapeControls(table, false) +
                          " is refused (see the line above); the schemas of " +
                          EscapeControls(dir, false) + " cannot be used");
  return false;
}

std::string SchemaPathFor(const std::string& location, const std::string& schemas, bool* found) {
  const std::size_t slash = location.rfind('/');
  const std::string name = location.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folder = schemas.empty() ? std::string("schemas") : schemas;
  KvUWideStringBuffer path;
  *found = !name.empty() &&
           KvUResource::FindDataFile(Wide(folder).c_str(), Wide(name).c_str(), &path, 0);
  if (*found) return AbsolutePath(Narrow(path.GetString()));
  return (schemas.empty() ? DefaultSchemaDirectory() : schemas) + "/" + name;
}

// Without a data directory the result stays relative, so it depends on the current directory at
// the time it is used.
std::string DefaultSchemaDirectory() {
  const std::string data = KvUResource::GetDataDirectory();
  return data.empty() ? std::string("schemas") : AbsolutePath(data + "/schemas");
}

}  // namespace kvtool

namespace {

const char kUsage[] =
    "Usage: kvuxml <command> [options] [arguments]\n"
    "\n"
    "Works on the XML files of the kvuxml library: validation against the schema a file\n"
    "names, XSLT transformation, re-indenting, a look inside a file, and a demonstration of\n"
    "the library.\n"
    "\n"
    "Commands:\n"
    "  validate [--schemas DIR | --schema XSD] [-jN] [--timeout S] [--format F] [-q]\n"
    "           FILE...\n"
    "                                                validate files against their schemas\n"
    "  transform [options] XML XSL OUT               apply an XSLT style sheet\n"
    "  inspect [--validate] [--schemas DIR] [--timeout S] FILE\n"
    "                                                print a file's version and element tree\n"
    "  format [-o OUT | -i] FILE                     re-indent a file as the library writes\n"
    "                                                them, every value kept\n"
    "  demo [DIR]                                    write, validate, read back and transform\n"
    "                                                a sample catalogue\n"
    "\n"
    "Options:\n"
    "  -h, --help      this text; 'kvuxml <command> --help' describes a command\n"
    "  --version       the tool's version and those of libxml2 and libxslt\n"
    "\n"
    "Data files (schemas, style sheets) are looked up in $KVUXML_DATA_DIR, then in\n"
    "../share/kvuxml beside the executable (the installed data).\n"
    "An input FILE of '-' is standard input.\n"
    "Exit status: 0 success, 1 failure (a file not valid, unreadable or timed out, or output\n"
    "that cannot be written), 2 usage error.\n";

}  // namespace

namespace {

int Dispatch(const std::string& command, const std::vector<std::string>& args) {
  if (kvtool::IsHelpOption(command)) {
    std::fputs(kUsage, stdout);
    return kvtool::kExitOk;
  }
  if (command == "--version") {
    std::string libxml2, libxslt;
    KVXML::GetLibraryVersions(&libxml2, &libxslt);
    std::printf("kvuxml %s\nlibxml2 %s\nlibxslt %s\n", KVUXML_VERSION, libxml2.c_str(),
                libxslt.c_str());
    return kvtool::kExitOk;
  }
  // The library's log lines go to standard error, as with the default sink.
  kvtool::InstallLogSink();
  if (command == "validate") return kvtool::RunValidate(args);
  if (command == "transform") return kvtool::RunTransform(args);
  if (command == "inspect") return kvtool::RunInspect(args);
  if (command == "format") return kvtool::RunFormat(args);
  if (command == "demo") return kvtool::RunDemo(args);
  if (!command.empty() && command[0] == '-') {
    std::fprintf(stderr, "kvuxml: unknown option '%s'\n\n",
                 kvtool::EscapeControls(command, false).c_str());
  } else {
    std::fprintf(stderr, "kvuxml: unknown command '%s'\n\n",
                 kvtool::EscapeControls(command, false).c_str());
  }
  std::fputs(kUsage, stderr);
  return kvtool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kvtool::kExitUsage;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  int status = Dispatch(command, args);
  // Whatever the command wrote to standard output must have reached it.
  if (!kvtool::CheckStandardOutput(command[0] == '-' ? "" : command.c_str()) &&
      status == kvtool::kExitOk)
    status = kvtool::kExitFailed;
  return status;
}
