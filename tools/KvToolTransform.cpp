// File: tools/KvToolTransform.cpp
// kvuxml transform: one XSLT transformation through the library's processor.

#include <fcntl.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "KvTool.h"

namespace kvtool {
namespace {

// Sent to standard output by --help, with exit status 0. The defaults it quotes are tied to the
// library's constants by the asserts below, so a changed constant stops the build until this text
// is changed too.
const char kTransformUsage[] =
    "Usage: kvuxml transform [OPTIONS] XML XSL OUT\n"
    "       kvuxml transform [OPTIONS] -o OUT XML XSL\n"
    "\n"
    "Applies the XSLT style sheet XSL to the file XML and writes the result as UTF-8 into\n"
    "OUT, which is replaced when it exists. OUT is only written when both files load and the\n"
    "transformation succeeds; when the output cannot be written in full (a full disk), the\n"
    "previous OUT stays as it was. '-' as XML or XSL reads standard input, '-' as OUT writes\n"
    "to standard output. A failure is reported with the file and line it concerns first, then\n"
    "the library's log line. Nothing is fetched over the network.\n"
    "\n"
    "The transformation runs in a worker process that is stopped at the limits below,\n"
    "even inside a single XPath expression; writing OUT (a FIFO, a pipe) counts in the\n"
    "time.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT     write the result to OUT ('-': standard output); XML and XSL\n"
    "                       are then the only arguments\n"
    "  --param NAME XPATH   set the style sheet's parameter NAME to the value of the\n"
    "                       XPath expression XPATH (evaluated against XML)\n"
    "  --stringparam NAME VALUE\n"
    "                       set the parameter NAME to the string VALUE as it is (it may\n"
    "                       hold both quote kinds); the last value for a NAME wins\n"
    "  --max-seconds N      stop a transformation that runs longer than N seconds\n"
    "                       (default 20; 0: no limit)\n"
    "  --max-output-mb N    stop a transformation whose output exceeds N MiB\n"
    "                       (default 1024; 0: no limit)\n"
    "  --max-memory-mb N    stop a transformation that holds more than N MiB: source\n"
    "                       tree, result tree, variables and strings together\n"
    "                       (default 1024; 0: no limit)\n"
    "  --allow-include DIR  let xsl:include and xsl:import read from DIR and below, besides\n"
    "                       the style sheet's own folder and the shipped data folder\n"
    "                       (may be repeated)\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when the transformation failed, 2 for a usage\n"
    "error.\n";
// The defaults that the text above shows.
static_assert(KvUXSLTProcessor::kDefaultMaxSeconds == 20, "--max-seconds default in the usage");
// The library counts bytes and the text counts MiB: 1024 << 20 is 1073741824 bytes, shown as 1024.
static_assert(KvUXSLTProcessor::kDefaultMaxOutputBytes == 1024ull << 20,
              "--max-output-mb default in the usage");
static_assert(KvUXSLTProcessor::kDefaultMaxMemoryBytes == 1024ull << 20,
              "--max-memory-mb default in the usage");

// A number of an option: N >= 0.
bool ParseNumber(const std::string& text, double* value) {
  // strtod converts nothing from an empty string and leaves end on the terminator, so the test
  // below would take it as 0, which means "no limit".
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno only on failure; a value left from an earlier call would refuse a good
  // number.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // "20s" fails because end stops at the 's'. Writing !(parsed >= 0) instead of parsed < 0 also
  // refuses NaN, and the upper bound refuses "inf". The bound also keeps the later conversion from
  // MiB to bytes within 64 bits.
  if (errno != 0 || *end != '\0' || !(parsed >= 0) || parsed > 1e12) return false;
  *value = parsed;
  return true;
}

// The first "FILE:LINE" or "file FILE line LINE" position in the library's messages, as
// "FILE:LINE: message", with FILE as given on the command line when it is one of them.
std::string FirstPosition(const std::string& log, const std::vector<std::string>& shown) {
  // The library may name a file by another spelling than the command line does, so both sides are
  // compared as absolute paths. A file that is neither argument, such as an included style sheet,
  // keeps the library's spelling.
  auto named = [&](const std::string& file) {
    for (const std::string& arg : shown)
      if (arg != "-" && AbsolutePath(arg) == AbsolutePath(file)) return arg;
    return file;
  };
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    // Moved on before the line is examined, because the libxslt branch reads its message from
    // here. After a last line without a line feed this is one past the size of the log.
    at = end + 1;
    // libxslt: "... error: file PATH line N element E", the message on the next line.
    const std::size_t file = line.find("file ");
    const std::size_t number = line.rfind(" line ");
    if (file != std::string::npos && number != std::string::npos && number > file + 5) {
      const std::string path = line.substr(file + 5, number - file - 5);
      const std::size_t digits = number + 6;
      std::size_t stop = digits;
      while (stop < line.size() && line[stop] >= '0' && line[stop] <= '9') ++stop;
      // Prose can hold both words too, so a digit must follow " line " and the path may hold no
      // blank. A line that fails here still gets the libxml2 test below.
      if (stop > digits && path.find(' ') == std::string::npos) {
        std::string message = line.substr(0, file);
        // The library's own line starts "Caught exception ... - ": the position line does not.
        if (const std::size_t dash = message.find(" - "); dash != std::string::npos)
          message = message.substr(dash + 3);
        while (!message.empty() && (message.back() == ' ' || message.back() == ':'))
          message.pop_back();
        std::size_t next_end = log.find('\n', at);
        if (next_end == std::string::npos) next_end = log.size();
        // substr throws when its start lies beyond the end, which happens when the position stands
        // on the last line; the message then goes without a second part.
        const std::string next = at < log.size() ? log.substr(at, next_end - at) : std::string();
        if (!next.empty()) message += ": " + next;
        return named(path) + ":" + line.substr(digits, stop - digits) + ": " + message;
      }
    }
    // libxml2: "PATH:N: message".
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0 && line[0] == '/') {
      std::size_t stop = colon + 1;
      while (stop < line.size() && line[stop] >= '0' && line[stop] <= '9') ++stop;
      // At least one digit and a closing colon are needed: "/a/b.xml:7: bad" is a position,
      // "/a/b.xml: bad" is not.
      if (stop > colon + 1 && stop < line.size() && line[stop] == ':')
        return named(line.substr(0, colon)) + line.substr(colon);
    }
  }
  // Empty means that no line matched; RunTransform then tries the line number of a failed load.
  return std::string();
}

// The library's log lines as they are, except that a "Failed to transformNode" block that only
// repeats the text of the "Caught exception in transformNode" line before it is left out.
std::string WithoutRepeat(const std::string& log) {
  const std::string caught = "Caught exception in transformNode: HR = 0x";
  const std::string failed = "Failed to transformNode:\n";
  const std::size_t c = log.find(caught);
  const std::size_t f = log.find(failed);
  if (c == std::string::npos || f == std::string::npos || f < c) return log;
  const std::size_t dash = log.find(" - ", c);
  if (dash == std::string::npos || dash > f) return log;
  // Runs up to the "Failed" heading and so includes its own line feed. From "... - bad\nFailed to
  // transformNode:\nbad\nrest" it takes "bad\n", and the result is "... - bad\nrest".
  const std::string described = log.substr(dash + 3, f - dash - 3);
  const std::string repeated = log.substr(f + failed.size());
  // Only an exact repeat is dropped. A remainder shorter than the description compares unequal as
  // well, so the substr below cannot start beyond the end.
  if (repeated.compare(0, described.size(), described) != 0) return log;
  std::string out = log.substr(0, f);
  out += log.substr(f + failed.size() + described.size());
  return out;
}

}  // namespace

// Arguments, input files and include folders are all checked before the library starts, so the
// early returns have nothing to undo. Between Initialise and Terminate there is no return
// statement; a new exit there would have to restore the log sink and end both library parts.
int RunTransform(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  double max_seconds = KvUXSLTProcessor::kDefaultMaxSeconds;
  double max_output_mb = static_cast<double>(KvUXSLTProcessor::kDefaultMaxOutputBytes >> 20);
  double max_memory_mb = static_cast<double>(KvUXSLTProcessor::kDefaultMaxMemoryBytes >> 20);
  std::vector<std::string> include_folders;
  std::vector<KVXML::TransformParameter> parameters;
  std::string output;
  bool has_output = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && IsHelpOption(arg)) {
      std::fputs(kTransformUsage, stdout);
      return kExitOk;
    }
    if (!options_done && (arg == "-o" || arg == "--output" || arg.rfind("--output=", 0) == 0)) {
      if (has_output) return UsageError("transform", "the output is given twice");
      if (arg.size() > 9 && arg[8] == '=') {
        output = arg.substr(9);
      } else {
        if (i + 1 >= args.size()) return UsageError("transform", arg + " needs a value");
        output = args[++i];
      }
      if (output.empty()) return UsageError("transform", arg + " needs a value");
      has_output = true;
      continue;
    }
    if (!options_done && (arg == "--param" || arg == "--stringparam")) {
      // Both following arguments must exist: with five arguments and the option at index 3, only
      // index 4 is left, and the option is refused.
      if (i + 2 >= args.size()) return UsageError("transform", arg + " needs a NAME and a value");
      const std::string& name = args[i + 1];
      if (name.empty() || name.find_first_of(" \t\n\r") != std::string::npos)
        return UsageError("transform", arg + ": '" + name + "' is not a parameter name");
      // The flag is true for --param, whose value is an XPath expression, and false for a literal
      // string. A repeated NAME is added again, in command-line order.
      parameters.push_back({name, args[i + 2], arg == "--param"});
      i += 2;
      continue;
    }
    // Only arguments that start with two dashes go on to the option code below; "-x" counts as a
    // file name here.
    if (options_done || arg == "-" || arg.rfind("--", 0) != 0) {
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    // Split at the first '=', so that a value may hold more of them: "--allow-include=/a=b" gives
    // "/a=b".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // The name is checked before a value is fetched, so an unknown option is reported as such and
    // not as one that lacks a value.
    if (name != "--max-seconds" && name != "--max-output-mb" && name != "--max-memory-mb" &&
        name != "--allow-include")
      return UsageError("transform", "unknown option '" + arg + "'");
    if (!has_value) {
      if (i + 1 >= args.size()) return UsageError("transform", name + " needs a value");
      value = args[++i];
    }
    if (name == "--allow-include") {
      include_folders.push_back(value);
      continue;
    }
    // The assignment below picks its target variable by name. Its last case can only be
    // --max-memory-mb, since other names have been refused or handled by then.
    double number = 0;
    if (!ParseNumber(value, &number))
      return UsageError("transform", name + " expects a number of 0 or more, not '" + value + "'");
    (name == "--max-seconds"     ? max_seconds
     : name == "--max-output-mb" ? max_output_mb
                                 : max_memory_mb) = number;
  }
  if (has_output) {
    if (files.size() != 2)
      return UsageError("transform", "expects two arguments with -o OUT: XML XSL");
    // From here on both forms of the command line have the same layout: files[0] is XML, files[1]
    // is XSL and files[2] is OUT.
    files.push_back(output);
  }
  if (files.size() != 3) return UsageError("transform", "expects three arguments: XML XSL OUT");
  // Standard input can be consumed only once.
  if (files[0] == "-" && files[1] == "-")
    return UsageError("transform", "only one of XML and XSL can be standard input");
  for (int i = 0; i < 2; ++i) {
    const InputCheck check = CheckInput(files[i]);
    if (!check.error.empty()) {
      PrintError("transform", files[i] + ": error: " + check.error);
      return kExitFailed;
    }
  }
  for (const std::string& folder : include_folders) {
    // With an error code, is_directory answers false for a folder that cannot be examined, where
    // the plain overload would throw.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      PrintError("transform", "--allow-include: '" + folder + "' is not a folder");
      return kExitUsage;
    }
  }

  KvUXMLCore::Initialise();
  KvUXSLTProcessor::Initialise();
  KvUXSLTProcessor::SetMaxSeconds(max_seconds);
  // MiB back to bytes: 1.5 becomes 1572864. The largest number ParseNumber lets through gives
  // about 1.05e18, which fits.
  KvUXSLTProcessor::SetMaxOutputBytes(static_cast<unsigned long long>(max_output_mb * 1048576.0));
  KvUXSLTProcessor::SetMaxMemoryBytes(static_cast<unsigned long long>(max_memory_mb * 1048576.0));
  for (const std::string& folder : include_folders)
    KvUXSLTProcessor::AllowIncludeFolder(Wide(AbsolutePath(folder)).c_str());

  // The library's log lines are held until the transformation ends: the position they name is
  // printed first.
  std::string log;
  KvULog::SetSink([&log](const std::string& piece) { log += piece; });
  bool written = false;
  std::string com_failure;
  // The parameters reach the processor's transformation through the parser's interface.
  KVXML::TransformParametersScope parameter_scope(parameters);
  try {
    const std::wstring xml = Wide(InputPath(files[0]));
    const std::wstring xsl = Wide(InputPath(files[1]));
    written =
        files[2] == "-"
            ? KvUXSLTProcessor::TransformToStream(xml.c_str(), xsl.c_str(), stdout)
            : KvUXSLTProcessor::TransformToFile(xml.c_str(), xsl.c_str(), Wide(files[2]).c_str());
  } catch (const _com_error& e) {
    char code[16];
    // long has 64 bits on 64-bit Linux, so a negative code is sign-extended. The mask keeps eight
    // digits, and with "0x" and the terminator they fit the buffer.
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    com_failure = std::string("COM error ") + code + ": " + Narrow(e.Description());
  }
  const int output_error = KvUXSLTProcessor::GetLastOutputError();
  KvUXSLTProcessor::Terminate();
  KvUXMLCore::Terminate();
  // Must come before the Write below: the sink set above would append the held text to log again
  // instead of printing it, and it refers to a local variable that ends with this function.
  InstallLogSink();
  const long load_line = KvUXSLTProcessor::GetLastLoadErrorLine();
  if (!log.empty()) {
    std::string position = FirstPosition(log, {files[0], files[1]});
    // A document that did not load: the log line names the document, the processor the line.
    for (int i = 0; i < 2 && position.empty() && load_line > 0; ++i) {
      // The log must begin with the heading. "Failed to load XSL file:\nbad tag\n" with load_line
      // 3 gives files[1] + ":3: bad tag"; text after the reason's first line is left to the full
      // log.
      const std::string head = i == 0 ? "Failed to load XML file:\n" : "Failed to load XSL file:\n";
      if (log.compare(0, head.size(), head) != 0) continue;
      std::string reason = log.substr(head.size());
      reason = reason.substr(0, reason.find('\n'));
      position = files[i] + ":" + std::to_string(load_line) + ": " + reason;
    }
    if (!position.empty()) std::fprintf(stderr, "%s\n", EscapeControls(position, false).c_str());
    KvULog::Write(WithoutRepeat(log));
  }
  if (!com_failure.empty()) PrintError("transform", com_failure);
  if (!written) {
    // Stays in place when there is no output error and the log or a COM error has already been
    // printed.
    std::string reason = "see the log lines above";
    if (files[2] == "-" && output_error != 0) OutputFailureReported();
    if (output_error == ETIMEDOUT) {
      reason = "'" + files[2] + "' was not read within the time limit (--max-seconds)";
    } else if (output_error != 0) {
      reason = "cannot write '" + files[2] + "': " + std::strerror(output_error);
      std::error_code error;
      // Made absolute first because a bare "out.html" has an empty parent path, which would be
      // reported as a folder that does not exist.
      const std::filesystem::path folder = std::filesystem::absolute(files[2], error).parent_path();
      if (files[2] != "-" && !std::filesystem::is_directory(folder, error))
        reason = "the folder '" + folder.string() + "' does not exist";
    } else if (log.empty() && com_failure.empty()) {
      reason = "the library gave no reason";
    }
    PrintError("transform", "transforming '" + files[0] + "' with '" + files[1] + "' into '" +
                                files[2] + "' failed: " + reason);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kvtool
