// File: tools/kvuxml_main.cpp
// The kvuxml tool's entry point: the subcommand dispatch, --help and --version, and the
// helpers the subcommands share.

#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>

#include <atomic>
#include <cstdio>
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

// The text goes over as a C string, so anything after an embedded NUL is dropped.
std::wstring Wide(const std::string& text) {
  return KvUUtf8::ToWide(text.c_str());
}

std::string Narrow(const wchar_t* text) {
  return KvUUtf8::ToUtf8(text);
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
    std::fwrite(piece.data(), 1, piece.size(), stderr);
    // An empty piece leaves the flag as it was, and back() must not be called on an empty string.
    // The pieces "load" and "ed\n" set it to false, then true.
    if (!piece.empty()) g_log_line_ended = piece.back() == '\n';
  });
}

// The exchange reads the old flag and sets it to true in one step, so two threads reporting at
// once cannot both add the missing newline. True stays correct afterwards because the message ends
// its own line.
void PrintError(const char* command, const std::string& message) {
  // A log line left open by the library is ended first, so the message starts a line.
  if (!g_log_line_ended.exchange(true)) std::fputc('\n', stderr);
  std::fprintf(stderr, "kvuxml %s: %s\n", command, message.c_str());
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

// Without a data directory the result stays relative, so it depends on the current directory at
// the time it is used.
std::string DefaultSchemaDirectory() {
  const std::string data = KvUResource::GetDataDirectory();
  return data.empty() ? std::string("schemas") : AbsolutePath(data + "/schemas");
}

}  // namespace kvtool

namespace {

// Keep this in step with the dispatch in main and with the kExit values.
const char kUsage[] =
    "Usage: kvuxml <command> [options] [arguments]\n"
    "\n"
    "Works on the XML files of the kvuxml library: validation against the schema a file\n"
    "names, XSLT transformation, a look inside a file, and a demonstration of the library.\n"
    "\n"
    "Commands:\n"
    "  validate [--schemas DIR | --schema XSD] [-jN] [--timeout S] [--format F] FILE...\n"
    "                                                validate files against their schemas\n"
    "  transform XML XSL OUT                         apply an XSLT style sheet\n"
    "  inspect [--validate] [--timeout S] FILE       print a file's version and element tree\n"
    "  demo [DIR]                                    write, validate, read back and transform\n"
    "                                                a sample catalogue\n"
    "\n"
    "Options:\n"
    "  -h, --help      this text; 'kvuxml <command> --help' describes a command\n"
    "  --version       the tool's version\n"
    "\n"
    "Data files (schemas, style sheets) are looked up in $KVUXML_DATA_DIR, then in\n"
    "../share/kvuxml beside the executable, then in the source tree's data/ folder.\n"
    "An input FILE of '-' is standard input.\n"
    "Exit status: 0 success, 1 failure (a file not valid, unreadable or timed out), 2 usage\n"
    "error.\n";

}  // namespace

int main(int argc, char** argv) {
  // This check must come first: argv[1] and the range starting at argv + 2 are valid only from two
  // arguments up.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kvtool::kExitUsage;
  }
  const std::string command = argv[1];
  // For "kvuxml inspect --validate a.xml", args holds "--validate" and "a.xml"; with a command
  // alone it is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (kvtool::IsHelpOption(command)) {
    std::fputs(kUsage, stdout);
    return kvtool::kExitOk;
  }
  if (command == "--version") {
    std::printf("kvuxml %s\n", KVUXML_VERSION);
    return kvtool::kExitOk;
  }
  // The library's log lines go to standard error, as with the default sink.
  kvtool::InstallLogSink();
  // Each subcommand's return value becomes the process exit status.
  if (command == "validate") return kvtool::RunValidate(args);
  if (command == "transform") return kvtool::RunTransform(args);
  if (command == "inspect") return kvtool::RunInspect(args);
  if (command == "demo") return kvtool::RunDemo(args);
  // Names match exactly, so "Validate" ends up here. UsageError is not suitable, as it would point
  // to the help of a command that does not exist.
  std::fprintf(stderr, "kvuxml: unknown command '%s'\n", command.c_str());
  std::fputs("Run 'kvuxml --help' for the list of commands.\n", stderr);
  return kvtool::kExitUsage;
}
