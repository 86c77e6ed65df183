// File: tools/KvToolValidate.cpp
// kvuxml validate: each file against the schema it names (or one given schema), in worker
// processes, reported in the order of the arguments as text, JSON lines or SARIF.
//
// The parser library takes a process-wide lock for its name dictionary, so worker threads of
// one process wait for each other; worker processes do not. The workers take the next file
// from a counter in shared memory and send each verdict back through a pipe of their own; the
// parent prints the verdicts in argument order. A worker that overruns the time limit on a
// file is killed, the file is reported as timed out, and a new worker goes on with the rest.

#include <fcntl.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvxml/KVXML.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "KvTool.h"

#ifndef KVUXML_VERSION
#define KVUXML_VERSION "unknown"
#endif

namespace kvtool {
namespace {

const char kValidateUsage[] =
    "Usage: kvuxml validate [OPTIONS] FILE...\n"
    "\n"
    "Validates each FILE against the XML Schema its document element names in\n"
    "xsi:noNamespaceSchemaLocation. Only the file name of that location is used: the schema\n"
    "is looked up by that name in DIR, by default in the shipped schemas. A DIR that holds a\n"
    "schema table (schema-table.txt) has its file versions in force. With --schema every\n"
    "FILE is validated against that one schema instead, whatever it names; a FILE that names\n"
    "none is then judged on its content alone. A FILE of '-' is standard input; pipes, FIFOs\n"
    "and process substitutions may be given as files: such an input is read once, into memory\n"
    "(at most 512 MiB).\n"
    "\n"
    "One line per file, in the order of the arguments, starting with the path as given:\n"
    "  FILE: valid, file version V\n"
    "  FILE:LINE:COLUMN: error: MESSAGE (code 0xXXXXXXXX)   the first error the parser reported\n"
    "                                                       (a file that is not well-formed\n"
    "                                                       says so before anything about\n"
    "                                                       schemas)\n"
    "  FILE: error: schema not found: expected DIR/NAME ...\n"
    "  FILE: error: cannot be read: REASON\n"
    "  FILE: error: timed out: ...\n"
    "\n"
    "Options:\n"
    "  --schemas DIR       look schemas up in DIR (a relative DIR is taken from the current\n"
    "                      directory), with the schema table DIR/schema-table.txt when there\n"
    "                      is one\n"
    "  --schema FILE       validate every FILE against this schema file (not with --schemas)\n"
    "  --jobs N, -j N, -jN validate with N worker processes (default: one per core)\n"
    "  --timeout SECONDS   give up on a file that has no verdict after SECONDS (an input that\n"
    "                      blocks, such as a FIFO without a writer); the others go on; the\n"
    "                      compilation of its schema counts\n"
    "  --trust-patterns    use a schema even when one of its patterns is refused for a\n"
    "                      matching time that could grow faster than the value's length\n"
    "                      (for schemas you answer for)\n"
    "  --format FORMAT     text (the default); json: one JSON object per file and line, with\n"
    "                      file, valid, code, line, column (null when the verdict has no\n"
    "                      position), message (and version, hresult); sarif: one SARIF 2.1.0\n"
    "                      log of the files that are not valid, with the exit status and a\n"
    "                      rule per verdict code; columns in Unicode code points\n"
    "  -q, --quiet         text: print only the files that are not valid (json and sarif\n"
    "                      are unchanged)\n"
    "  --                  the arguments that follow are files, even when they start with -\n"
    "  -h, --help          this text\n"
    "\n"
    "While more than 8 files are checked and standard error is a terminal, a progress line\n"
    "is shown there. On a terminal the lines are coloured, unless NO_COLOR is set.\n"
    "\n"
    "File names are bytes. On a terminal, control characters, bidirectional controls and bytes\n"
    "that are not UTF-8 are shown escaped (\\u009B, \\u202E, \\xFF). In JSON, \"file\" has each\n"
    "byte that is not UTF-8 as U+FFFD, and then \"file_bytes\" holds the exact name with every\n"
    "byte outside A-Z a-z 0-9 - . _ ~ / as %XX (as in a URI); SARIF's artifact URIs are\n"
    "percent-encoded the same way.\n"
    "\n"
    "Exit status: 0 when every file is valid, 1 when any is not valid, cannot be read or timed\n"
    "out, or when the output cannot be written, 2 for a usage error.\n";

// How long the parent lets verdicts gather in the pipes before it reads them.
constexpr long kGatherNanoseconds = 1000000;

// More files than this get a progress line (when standard error is a terminal).
constexpr std::size_t kProgressThreshold = 8;

std::string Hex(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  return text;
}

// The parser's message on one line: line breaks become blanks, trailing blanks go, control
// characters are escaped.
std::string OneLine(const std::string& message) {
  std::string text = message;
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? std::string("the parser gave no message") : EscapeControls(text, false);
}

std::string OneLine(const wchar_t* message) {
  return OneLine(Narrow(message));
}

std::string VersionText(KvUQDFileVersion::FileVersion version) {
  if (version == KvUQDFileVersion::NoVersion) return "unknown";
  return std::to_string(static_cast<long>(version));
}

// The kind of a parser error, by its code.
const char* ErrorKind(long hresult) {
  if (hresult == KVXML::KVXML_E_SCHEMA_VIOLATION) return "schema-violation";
  if (hresult == KVXML::KVXML_E_SCHEMA_LOAD) return "schema-error";
  if (hresult == KVXML::KVXML_E_NOT_WELL_FORMED || hresult == KVXML::KVXML_E_ENCODING)
    return "not-well-formed";
  if (hresult == KVXML::KVXML_E_LIMIT) return "limit-exceeded";
  if (hresult == KVXML::KVXML_E_ACCESS_DENIED) return "load-refused";
  if (hresult == KVXML::KVXML_E_FILE_NOT_FOUND) return "cannot-read";
  return "not-valid";
}

// Fills the verdict's text line from its parts.
FileVerdict& Finish(FileVerdict& verdict) {
  std::string position;
  if (verdict.error_line > 0) {
    position = ":" + std::to_string(verdict.error_line) + ":" +
               std::to_string(verdict.error_column > 0 ? verdict.error_column : 1);
  }
  verdict.line = EscapeControls(verdict.file, false) + position + ": " + verdict.message;
  return verdict;
}

FileVerdict Failure(const std::string& file, const std::string& code, const std::string& text) {
  FileVerdict verdict;
  verdict.file = file;
  verdict.code = code;
  verdict.message = "error: " + text;
  return Finish(verdict);
}

FileVerdict ParserError(const std::string& file, long hresult, const std::string& message, int line,
                        int column) {
  FileVerdict verdict;
  verdict.file = file;
  verdict.code = ErrorKind(hresult);
  verdict.hresult = hresult;
  verdict.error_line = line > 0 ? line : 0;
  verdict.error_column = line > 0 ? (column > 0 ? column : 1) : 0;
  verdict.message = "error: " + OneLine(message) + " (code " + Hex(hresult) + ")";
  return Finish(verdict);
}

FileVerdict SchemaNotFound(const KvUXMLSchemaValidatorQD& validator, const std::string& path,
                           const InputCheck& input, const std::string& schema_dir) {
  const std::string uri = Narrow(validator.GetSchemaURI());
  const std::string prefix = "schema not found: ";
  // A file that is not well-formed says so first: its first error, where it is.
  if (input.regular) {
    const XmlLook whole = LookAtXml(input.path, true);
    if (whole.error)
      return ParserError(path, whole.error_code, whole.error_message, whole.error_line,
                         whole.error_column);
  }
  if (uri.empty()) {
    // A regular file may be read again to tell a file that names no schema from one that is
    // not well-formed before its document element; the bytes of a pipe are gone.
    if (input.regular) {
      const XmlLook look = LookAtXml(input.path, false);
      if (!look.root_seen && look.error)
        return ParserError(path, look.error_code, look.error_message, look.error_line,
                           look.error_column);
      if (look.root_seen && !look.has_schema_location)
        return Failure(path, "no-schema-location",
                       prefix +
                           "the document element names no schema "
                           "(xsi:noNamespaceSchemaLocation); name one, or pass --schema FILE");
      if (look.root_seen)
        return Failure(path, "schema-not-found", prefix + "the schema location is empty");
    }
    return Failure(path, "schema-not-found",
                   prefix +
                       "the document element names no schema (xsi:noNamespaceSchemaLocation), "
                       "or the file is not well-formed XML up to it");
  }
  const std::size_t slash = uri.rfind('/');
  const std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
  const std::string shown = EscapeControls(uri, false);
  if (name.empty())
    return Failure(path, "schema-not-found",
                   prefix + "the schema location \"" + shown + "\" names no file");
  return Failure(path, "schema-not-found",
                 prefix + "expected " + schema_dir + "/" + EscapeControls(name, false) +
                     " (named by \"" + shown + "\"); put the schema there or pass --schemas DIR");
}

}  // namespace

FileVerdict ValidateFile(KvUXMLSchemaValidatorQD& validator, const std::string& path,
                         const std::string& schema_dir) {
  InputCheck input = CheckInput(path);
  auto refused = [&path](const std::string& error) {
    const char* code = error.rfind("cannot be read", 0) == 0       ? "cannot-read"
                       : error.find("empty") != std::string::npos  ? "empty-file"
                       : error.find("larger") != std::string::npos ? "limit-exceeded"
                                                                   : "failed";
    return Failure(path, code, error);
  };
  if (!input.error.empty()) return refused(input.error);
  // A pipe, FIFO or device is read once into memory, so that a file that names no schema can be
  // read again for its first parse error.
  StableInput stable;
  if (!input.regular) {
    std::string error;
    if (!stable.Open(input, &error)) return refused(error);
    input.path = stable.Path();
    input.regular = true;
  }
  KvUXMLSchemaValidator::ValidationResult result;
  try {
    result = validator.ValidateURL(Wide(input.path).c_str());
  } catch (const _com_error& e) {
    return Failure(path, "failed", "COM error " + Hex(e.Error()) + ": " + OneLine(e.Description()));
  }
  switch (result) {
    case KvUXMLSchemaValidator::ResultValid:
    case KvUXMLSchemaValidator::ResultWarnings: {
      FileVerdict verdict;
      verdict.file = path;
      verdict.valid = true;
      verdict.code = result == KvUXMLSchemaValidator::ResultValid ? "valid" : "valid-with-warnings";
      verdict.version = static_cast<long>(validator.GetFileVersion());
      verdict.message =
          (result == KvUXMLSchemaValidator::ResultValid ? "valid, file version "
                                                        : "valid with warnings, file version ") +
          VersionText(validator.GetFileVersion());
      return Finish(verdict);
    }
    case KvUXMLSchemaValidator::ResultNotValid:
      return ParserError(path, validator.GetErrorCode(), Narrow(validator.GetErrorMessage()),
                         validator.GetErrorLine(), validator.GetErrorColumn());
    case KvUXMLSchemaValidator::ResultSchemaNotFound:
      return SchemaNotFound(validator, path, input, schema_dir);
    case KvUXMLSchemaValidator::ResultUnknownFormat:
      return Failure(path, "unknown-format", "the file's format is not recognised");
    case KvUXMLSchemaValidator::ResultFailed:
      break;
  }
  return Failure(path, "failed", "the XML parser's SAX reader or schema cache cannot be created");
}

namespace {

enum class Format { Text, Json, Sarif };

struct Options {
  std::string schemas;  // empty: the shipped schemas
  std::string schema;   // empty: the schema each file names
  unsigned jobs = 0;    // 0: one per core
  double timeout = 0;   // seconds; 0: none
  bool trust_patterns = false;
  Format format = Format::Text;
  bool quiet = false;  // text: only the files that are not valid
  std::vector<std::string> files;
};

// Fills `options`; answers kExitOk, or the exit status to end with (help or a usage error).
int ParseOptions(const std::vector<std::string>& args, Options* options, bool* done) {
  *done = true;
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
      return kExitOk;
    }
    if (arg == "--trust-patterns") {
      options->trust_patterns = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    } else if (arg.size() > 2 && arg.rfind("-j", 0) == 0) {
      name = "-j";
      value = arg.substr(2);
      has_value = true;
    }
    if (name != "--schemas" && name != "--schema" && name != "--jobs" && name != "-j" &&
        name != "--timeout" && name != "--format")
      return UsageError("validate", "unknown option '" + arg + "'");
    if (!has_value) {
      if (i + 1 == args.size())
        return UsageError("validate", "option '" + name + "' needs a value");
      value = args[++i];
    }
    std::error_code error;
    if (name == "--schemas") {
      if (value.empty() || !std::filesystem::is_directory(value, error))
        return UsageError("validate", "--schemas: '" + value + "' is not a directory");
      options->schemas = AbsolutePath(value);
    } else if (name == "--schema") {
      const InputCheck check = CheckInput(value);
      if (value.empty() || !check.error.empty() || !check.regular)
        return UsageError("validate",
                          "--schema: '" + value + "' " +
                              (check.error.empty() ? std::string("is not a file") : check.error));
      options->schema = AbsolutePath(value);
    } else if (name == "--timeout") {
      if (!ParseSeconds(value, &options->timeout))
        return UsageError("validate",
                          "--timeout: '" + value + "' is not a positive number of seconds");
    } else if (name == "--format") {
      if (value == "text") {
        options->format = Format::Text;
      } else if (value == "json") {
        options->format = Format::Json;
      } else if (value == "sarif") {
        options->format = Format::Sarif;
      } else {
        return UsageError("validate", "--format: '" + value + "' is not text, json or sarif");
      }
    } else {
      unsigned jobs = 0;
      const char* end = value.data() + value.size();
      const auto parsed = std::from_chars(value.data(), end, jobs);
      if (value.empty() || parsed.ec != std::errc() || parsed.ptr != end || jobs == 0)
        return UsageError("validate", "--jobs: '" + value + "' is not a positive whole number");
      options->jobs = jobs;
    }
  }
  if (options->files.empty()) return UsageError("validate", "no files given");
  if (!options->schema.empty() && !options->schemas.empty())
    return UsageError("validate",
                      "--schema and --schemas exclude each other: --schema names the one schema "
                      "for every file, --schemas the folder of the schemas the files name");
  if (!options->schemas.empty() && !LoadSchemaTableOf(options->schemas, "validate"))
    return kExitFailed;
  *done = false;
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

// ---- Output ---------------------------------------------------------------------------------

// JSON text of `text` (UTF-8): quotes, backslashes and line feeds escaped, C0 and C1 control
// characters and the bidirectional controls as \uXXXX, each byte that is not UTF-8 as U+FFFD
// (and `lossy` set), so that the line is valid UTF-8 whatever a file name holds.
std::string Json(const std::string& text, bool* lossy = nullptr) {
  std::wstring wide;
  KvUUtf8::AppendPathWide(wide, text.data(), text.size());
  std::string out = "\"";
  char escape[16];
  for (const wchar_t w : wide) {
    const char32_t c = static_cast<char32_t>(w);
    if (KvUUtf8::PathByte(w) >= 0) {
      out += "\\ufffd";
      if (lossy) *lossy = true;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsBidiControl(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      KvUUtf8::AppendUtf8(out, &w, 1);
    }
  }
  return out + "\"";
}

// The message without the "error: " that the text line puts before it.
std::string Bare(const std::string& message) {
  return message.rfind("error: ", 0) == 0 ? message.substr(7) : message;
}

// Every byte of `path` outside A-Z a-z 0-9 - . _ ~ / as %XX: exact, and ASCII.
std::string PercentEncoded(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("-._~/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JsonLine(const FileVerdict& v) {
  bool lossy = false;
  const std::string file = Json(v.file, &lossy);
  const bool placed = v.error_line > 0;
  std::string line = "{\"file\":" + file;
  if (lossy) line += ",\"file_bytes\":" + Json(PercentEncoded(v.file));
  line += std::string(",\"valid\":") + (v.valid ? "true" : "false") + ",\"code\":" + Json(v.code) +
          ",\"line\":" + (placed ? std::to_string(v.error_line) : "null") +
          ",\"column\":" + (placed ? std::to_string(v.error_column) : "null") +
          ",\"message\":" + Json(Bare(v.message));
  if (v.valid && v.version >= 0) line += ",\"version\":" + std::to_string(v.version);
  if (v.hresult != 0) line += ",\"hresult\":" + Json(Hex(v.hresult));
  return line + "}";
}

// A relative path as a URI reference; an absolute one as a file: URI.
std::string FileUri(const std::string& path) {
  return (path.rfind('/', 0) == 0 ? "file://" : "") + PercentEncoded(path);
}

struct RuleText {
  const char* id;
  const char* text;  // one sentence
  const char* help;  // what to do about it
};
const RuleText kRules[] = {
    {"schema-violation", "The file does not follow its schema.",
     "The parser's message names the element or attribute and the rule of the schema it breaks."},
    {"not-well-formed", "The file is not well-formed XML.",
     "Mend the markup at the position given; nothing is validated before it is well-formed."},
    {"schema-error", "The schema cannot be compiled.",
     "The schema the file names (or --schema gives) has an error of its own."},
    {"limit-exceeded", "A limit of the parser was exceeded.",
     "The file is deeper, longer or larger than the parser accepts."},
    {"load-refused", "A load from outside was refused.",
     "The file or its schema asks for a file or a network resource that is not allowed."},
    {"not-valid", "The parser reported an error.", "The parser's message says what it found."},
    {"no-schema-location", "The document element names no schema.",
     "Name the schema in xsi:noNamespaceSchemaLocation, or pass --schema FILE."},
    {"schema-not-found", "The named schema is not in the schema directory.",
     "Put the schema into the schema directory, or pass --schemas DIR."},
    {"cannot-read", "The file cannot be read.", "The message gives the system's reason."},
    {"empty-file", "The file is empty.", "An XML document has at least a document element."},
    {"timed-out", "No verdict within the time limit.",
     "The input blocks (a FIFO without a writer) or is too slow to validate; see --timeout."},
    {"unknown-format", "The file's format is not recognised.",
     "The file is not one of the documents the schema table knows."},
    {"failed", "The validation could not run.", "The message says what stopped it."},
};

std::size_t RuleIndex(const std::string& code) {
  for (std::size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i) {
    if (code == kRules[i].id) return i;
  }
  return sizeof kRules / sizeof kRules[0] - 1;  // "failed"
}

// One SARIF 2.1.0 log: the tool with a rule per verdict code, the invocation with its exit
// status, and a result per file that is not valid. A verdict without a position (a file that
// cannot be read, names no schema, ...) has a location without a region.
std::string Sarif(const std::vector<FileVerdict>& verdicts, int exit_status) {
  std::string out =
      "{\n  \"$schema\": \"https://json.schemastore.org/sarif-2.1.0.json\",\n"
      "  \"version\": \"2.1.0\",\n  \"runs\": [\n    {\n      \"tool\": {\n        \"driver\": {\n"
      "          \"name\": \"kvuxml\",\n          \"version\": \"" KVUXML_VERSION
      "\",\n          \"rules\": [";
  bool first = true;
  for (const RuleText& rule : kRules) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "            {\"id\": " + Json(rule.id) +
           ", \"shortDescription\": {\"text\": " + Json(rule.text) +
           "}, \"fullDescription\": {\"text\": " + Json(std::string(rule.text) + " " + rule.help) +
           "}, \"defaultConfiguration\": {\"level\": \"error\"}}";
  }
  bool completed = true;  // every file got a verdict of its own
  for (const FileVerdict& v : verdicts) {
    if (v.code == "failed" || v.code == "timed-out") completed = false;
  }
  out += "\n          ]\n        }\n      },\n";
  out += std::string("      \"invocations\": [{\"executionSuccessful\": ") +
         (completed ? "true" : "false") + ", \"exitCode\": " + std::to_string(exit_status) +
         "}],\n";
  out += "      \"columnKind\": \"unicodeCodePoints\",\n      \"results\": [";
  first = true;
  for (const FileVerdict& v : verdicts) {
    if (v.valid) continue;
    out += first ? "\n" : ",\n";
    first = false;
    std::string region;
    if (v.error_line > 0)
      region = ", \"region\": {\"startLine\": " + std::to_string(v.error_line) +
               ", \"startColumn\": " + std::to_string(v.error_column > 0 ? v.error_column : 1) +
               "}";
    out += "        {\"ruleId\": " + Json(v.code) +
           ", \"ruleIndex\": " + std::to_string(RuleIndex(v.code)) +
           ", \"level\": \"error\", \"message\": {\"text\": " + Json(Bare(v.message)) +
           "}, \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": " +
           Json(FileUri(v.file)) + "}" + region + "}}]}";
  }
  out += first ? "]\n" : "\n      ]\n";
  out += "    }\n  ]\n}\n";
  return out;
}

// The verdict's line for a terminal: the place in bold, "error" in red, as compilers show them.
std::string ColouredVerdict(const FileVerdict& v) {
  if (v.line.size() < v.message.size() + 2) return v.line;
  const std::string where = v.line.substr(0, v.line.size() - v.message.size() - 2);
  std::string text = v.message;
  if (text.rfind("error:", 0) == 0) text = "\033[1;31merror\033[0m" + text.substr(5);
  return "\033[1m" + where + ":\033[0m " + text;
}

// Prints the verdicts in argument order as they become ready.
class Printer {
 public:
  Printer(const Options& options, std::size_t count)
      : m_format(options.format),
        m_quiet(options.quiet),
        m_colour(options.format == Format::Text && UseColour(STDOUT_FILENO)),
        m_verdicts(count),
        m_finished(count, 0),
        m_progress(count > kProgressThreshold && ::isatty(STDERR_FILENO) == 1, count) {
    m_progress.Update(0, true);
  }

  void Add(std::size_t index, FileVerdict verdict) {
    if (index >= m_verdicts.size() || m_finished[index]) return;
    m_verdicts[index] = std::move(verdict);
    m_finished[index] = 1;
    ++m_checked;
    bool cleared = false;
    while (m_printed < m_verdicts.size() && m_finished[m_printed]) {
      if (!cleared) m_progress.Clear();
      cleared = true;
      const FileVerdict& v = m_verdicts[m_printed];
      m_all_valid = m_all_valid && v.valid;
      if (m_format == Format::Text && !(m_quiet && v.valid)) {
        const std::string line = m_colour ? ColouredVerdict(v) : v.line;
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
      } else if (m_format == Format::Json) {
        const std::string line = JsonLine(v);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
      }
      ++m_printed;
    }
    if (m_progress.IsShown() && m_printed < m_verdicts.size()) {
      if (cleared) FlushStandardOutput();
      m_progress.Update(m_checked, false);
    }
  }
  bool Finished(std::size_t index) const { return m_finished[index] != 0; }
  bool Done() const { return m_printed == m_verdicts.size(); }
  std::size_t Unfinished() const { return m_verdicts.size() - m_checked; }
  bool ProgressShown() const { return m_progress.IsShown(); }
  void Tick() { m_progress.Update(m_checked, false); }

  // Ends the output; answers the exit status (a failure when the output could not be written).
  int End() {
    m_progress.Clear();
    const int status = m_all_valid ? kExitOk : kExitFailed;
    if (m_format == Format::Sarif) std::fputs(Sarif(m_verdicts, status).c_str(), stdout);
    return CheckStandardOutput("validate") ? status : kExitFailed;
  }

 private:
  Format m_format;
  bool m_quiet;
  bool m_colour;
  std::vector<FileVerdict> m_verdicts;
  std::vector<char> m_finished;
  std::size_t m_printed = 0;
  std::size_t m_checked = 0;
  bool m_all_valid = true;
  Progress m_progress;
};

// ---- Validation in this process -------------------------------------------------------------

// Validates files on the calling thread, which has COM.
class Checker {
 public:
  Checker(const Options& options, const std::string& schema_dir)
      : m_options(options), m_schema_dir(schema_dir) {
    if (!options.schemas.empty()) m_validator.SetSchemaDirectory(Wide(options.schemas).c_str());
    m_validator.SetTrustedPatterns(options.trust_patterns);
    if (!options.schema.empty())
      m_schema_ok = m_validator.SetSchemaFile(Wide(options.schema).c_str());
  }
  FileVerdict Check(const std::string& file) {
    if (!m_schema_ok)
      return Failure(file, "failed", "the schema '" + m_options.schema + "' cannot be read");
    try {
      return ValidateFile(m_validator, file, m_schema_dir);
    } catch (const std::exception& e) {
      return Failure(file, "failed", std::string("validation stopped: ") + e.what());
    }
  }

 private:
  const Options& m_options;
  const std::string& m_schema_dir;
  KvUXMLSchemaValidatorQD m_validator;
  bool m_schema_ok = true;
};

int ValidateHere(const Options& options, const std::string& schema_dir) {
  KvUXMLCore::Initialise();
  int status;
  {
    Printer printer(options, options.files.size());
    Checker checker(options, schema_dir);
    for (std::size_t i = 0; i < options.files.size(); ++i)
      printer.Add(i, checker.Check(options.files[i]));
    status = printer.End();
  }
  KvUXMLCore::Terminate();
  return status;
}

// ---- Worker processes ----------------------------------------------------------------------

std::int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Shared between the parent and its workers (an anonymous shared mapping). The counter and
// each worker's slot have a cache line of their own: a worker writes its slot for every file
// it takes, and that must not slow the others' taking of the next file.
constexpr std::size_t kCacheLine = 64;
struct alignas(kCacheLine) Slot {
  std::atomic<std::int64_t> index{-1};   // the file being validated, -1 before the first
  std::atomic<std::int64_t> started{0};  // when it was taken, NowNanoseconds()
};
struct Shared {
  alignas(kCacheLine) std::atomic<std::uint64_t> next{0};  // the next file to take
  Slot slots[1];  // one per worker; the mapping holds `jobs` of them
};

// A verdict on the pipe: the index, then the fields, each string as its length and bytes.
void PutNumber(std::string& out, std::int64_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void PutText(std::string& out, const std::string& text) {
  PutNumber(out, static_cast<std::int64_t>(text.size()));
  out += text;
}

std::string Encode(std::size_t index, const FileVerdict& v) {
  std::string body;
  PutNumber(body, static_cast<std::int64_t>(index));
  PutNumber(body, v.valid ? 1 : 0);
  PutNumber(body, v.error_line);
  PutNumber(body, v.error_column);
  PutNumber(body, v.hresult);
  PutNumber(body, v.version);
  PutText(body, v.code);
  PutText(body, v.message);
  PutText(body, v.line);
  std::string record;
  PutNumber(record, static_cast<std::int64_t>(body.size()));
  return record + body;
}

class Reader {
 public:
  Reader(const std::string& data, std::size_t at) : m_data(data), m_at(at) {}
  std::int64_t Number() {
    std::int64_t value = 0;
    if (m_at + sizeof value > m_data.size()) throw std::runtime_error("short record");
    std::memcpy(&value, m_data.data() + m_at, sizeof value);
    m_at += sizeof value;
    return value;
  }
  std::string Text() {
    const std::int64_t size = Number();
    if (size < 0 || m_at + static_cast<std::size_t>(size) > m_data.size())
      throw std::runtime_error("short record");
    std::string text = m_data.substr(m_at, static_cast<std::size_t>(size));
    m_at += static_cast<std::size_t>(size);
    return text;
  }

 private:
  const std::string& m_data;
  std::size_t m_at;
};

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void WorkerMain(const Options& options, const std::string& schema_dir, Shared* shared,
                             Slot* slot, int out) {
  KvUXMLCore::Initialise();
  {
    Checker checker(options, schema_dir);
    const std::uint64_t count = options.files.size();
    for (;;) {
      const std::uint64_t i = shared->next.fetch_add(1);
      if (i >= count) break;
      slot->started.store(NowNanoseconds());
      slot->index.store(static_cast<std::int64_t>(i));
      const FileVerdict verdict = checker.Check(options.files[i]);
      if (!WriteAll(out, Encode(i, verdict))) _exit(1);
    }
  }
  KvUXMLCore::Terminate();
  _exit(0);
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
};

class Pool {
 public:
  Pool(const Options& options, const std::string& schema_dir, unsigned jobs)
      : m_options(options), m_schema_dir(schema_dir), m_workers(jobs) {
    m_size = sizeof(Shared) + sizeof(Slot) * jobs;
    void* memory =
        ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    m_shared = new (memory) Shared;
    for (unsigned j = 0; j < jobs; ++j) new (&m_shared->slots[j]) Slot;
  }
  ~Pool() {
    for (Worker& worker : m_workers) Stop(worker);
    ::munmap(m_shared, m_size);
  }

  // Starts worker `j`; false with the reason when the system refuses.
  bool Start(std::size_t j, std::string* reason) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      *reason = std::strerror(errno);
      return false;
    }
    m_shared->slots[j].index.store(-1);
    FlushStandardOutput();  // nothing buffered is written twice, and a failure is kept
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      *reason = std::strerror(errno);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return false;
    }
    if (pid == 0) {
      // A worker ends with its parent, however the parent ends (a signal, SIGKILL included):
      // the kernel kills it then, and a parent gone before this line is seen here.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(kExitFailed);
      ::close(pipe_fds[0]);
      for (const Worker& other : m_workers) {
        if (other.fd >= 0) ::close(other.fd);
      }
      WorkerMain(m_options, m_schema_dir, m_shared, &m_shared->slots[j], pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    m_workers[j].pid = pid;
    m_workers[j].fd = pipe_fds[0];
    m_workers[j].buffer.clear();
    return true;
  }

  // Runs until every file has its verdict in `printer`.
  void Run(Printer& printer) {
    m_printer = &printer;
    const std::int64_t limit =
        m_options.timeout > 0 ? static_cast<std::int64_t>(std::ceil(m_options.timeout * 1e9)) : 0;
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    while (!m_printer->Done()) {
      fds.clear();
      owners.clear();
      // With a time limit the workers' clocks are looked at every tenth of a second at least:
      // one may just have taken a file.
      int wait_ms = m_printer->ProgressShown() || limit > 0 ? 100 : -1;
      const std::int64_t now = NowNanoseconds();
      for (std::size_t j = 0; j < m_workers.size(); ++j) {
        if (m_workers[j].fd < 0) continue;
        fds.push_back({m_workers[j].fd, POLLIN, 0});
        owners.push_back(j);
        if (limit > 0 && Busy(j)) {
          const std::int64_t left = m_shared->slots[j].started.load() + limit - now;
          const int ms =
              left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 60000));
          wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        }
      }
      if (fds.empty()) {
        // No worker left, yet files lack a verdict: the workers could not be restarted.
        FailRemaining("no worker process is left to validate it");
        return;
      }
      const int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno != EINTR) {
        FailRemaining(std::string("cannot wait for the workers: ") + std::strerror(errno));
        return;
      }
      for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) Drain(owners[k]);
      }
      // Let verdicts gather for a moment: a worker that writes to a pipe no one waits on goes
      // on at once, while waking this process for every small file costs as much as the file.
      // Near the end the last verdicts are awaited at once.
      if (ready > 0 && m_printer->Unfinished() > 4 * m_workers.size()) {
        const timespec pause{0, kGatherNanoseconds};
        ::nanosleep(&pause, nullptr);
      }
      if (limit > 0) {
        const std::int64_t later = NowNanoseconds();
        for (std::size_t j = 0; j < m_workers.size(); ++j) {
          if (m_workers[j].fd < 0 || !Busy(j)) continue;
          if (later - m_shared->slots[j].started.load() < limit) continue;
          Drain(j);  // a verdict may have arrived just now
          if (m_workers[j].fd < 0 || !Busy(j)) continue;
          if (NowNanoseconds() - m_shared->slots[j].started.load() < limit) continue;
          TimedOut(j);
        }
      }
      m_printer->Tick();
    }
  }

 private:
  // True while worker `j` is on a file that has no verdict yet.
  bool Busy(std::size_t j) const {
    const std::int64_t index = m_shared->slots[j].index.load();
    return index >= 0 && static_cast<std::size_t>(index) < m_options.files.size() &&
           !m_printer->Finished(static_cast<std::size_t>(index));
  }

  // Reads what worker `j` has sent; at its end, reaps it and restarts it when files are left.
  void Drain(std::size_t j) {
    Worker& worker = m_workers[j];
    char chunk[1 << 16];
    for (;;) {
      // The pipe does not block: an empty one answers EAGAIN.
      const ssize_t n = ::read(worker.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;
      worker.buffer.append(chunk, static_cast<std::size_t>(n));
      Parse(worker);
    }
    // The worker closed its pipe: it has ended.
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(worker.fd);
    worker.fd = -1;
    worker.pid = -1;
    if (Busy(j)) {
      const std::size_t index = static_cast<std::size_t>(m_shared->slots[j].index.load());
      std::string how = WIFSIGNALED(status)
                            ? std::string("by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + ")"
                            : "with status " + std::to_string(WEXITSTATUS(status));
      m_printer->Add(index, Failure(m_options.files[index], "failed",
                                    "validation stopped: the worker process ended " + how));
    }
    Restart(j);
  }

  void Parse(Worker& worker) {
    std::size_t at = 0;
    while (worker.buffer.size() - at >= sizeof(std::int64_t)) {
      std::int64_t size = 0;
      std::memcpy(&size, worker.buffer.data() + at, sizeof size);
      if (worker.buffer.size() - at - sizeof size < static_cast<std::size_t>(size)) break;
      Reader in(worker.buffer, at + sizeof size);
      const std::size_t index = static_cast<std::size_t>(in.Number());
      FileVerdict v;
      v.file = index < m_options.files.size() ? m_options.files[index] : std::string();
      v.valid = in.Number() != 0;
      v.error_line = static_cast<int>(in.Number());
      v.error_column = static_cast<int>(in.Number());
      v.hresult = static_cast<long>(in.Number());
      v.version = static_cast<long>(in.Number());
      v.code = in.Text();
      v.message = in.Text();
      v.line = in.Text();
      m_printer->Add(index, std::move(v));
      at += sizeof size + static_cast<std::size_t>(size);
    }
    worker.buffer.erase(0, at);
  }

  void TimedOut(std::size_t j) {
    const std::size_t index = static_cast<std::size_t>(m_shared->slots[j].index.load());
    Stop(m_workers[j]);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", m_options.timeout);
    m_printer->Add(index, Failure(m_options.files[index], "timed-out",
                                  std::string("timed out: no verdict within ") + seconds +
                                      " s (an input that blocks, such as a FIFO without a "
                                      "writer, or a file or its schema too slow to check)"));
    Restart(j);
  }

  void Restart(std::size_t j) {
    if (m_shared->next.load() >= m_options.files.size()) return;
    std::string reason;
    if (!Start(j, &reason)) m_restart_error = reason;
  }

  void Stop(Worker& worker) {
    if (worker.pid > 0) {
      ::kill(worker.pid, SIGKILL);
      while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (worker.fd >= 0) ::close(worker.fd);
    worker.pid = -1;
    worker.fd = -1;
    worker.buffer.clear();
  }

  void FailRemaining(const std::string& why) {
    const std::string text =
        m_restart_error.empty() ? why : why + " (cannot start one: " + m_restart_error + ")";
    for (std::size_t i = 0; i < m_options.files.size(); ++i) {
      if (!m_printer->Finished(i))
        m_printer->Add(i, Failure(m_options.files[i], "failed", "validation stopped: " + text));
    }
  }

  const Options& m_options;
  const std::string& m_schema_dir;
  Printer* m_printer = nullptr;  // while Run runs
  std::vector<Worker> m_workers;
  Shared* m_shared = nullptr;
  std::size_t m_size = 0;
  std::string m_restart_error;
};

// Compiles the schema the first file is validated against, here, before the workers are forked:
// they inherit it, copy-on-write, instead of each compiling its own. Only the start of a regular
// first file is read, up to its document element. Nothing is done under a time limit: this
// process has none, and a schema that includes a file that blocks must not hang it. Whatever
// fails is left to the workers to report.
void CompileAheadOfWorkers(const Options& options) {
  if (options.timeout > 0) return;
  std::string schema = options.schema;
  if (schema.empty()) {
    if (options.files.front() == "-") return;
    const InputCheck input = CheckInput(options.files.front());
    if (!input.error.empty() || !input.regular) return;
    const XmlLook look = LookAtXml(input.path, false);
    if (!look.has_schema_location) return;
    // Looked up as the validator looks it up: the location's file name in the schema folder.
    const std::size_t slash = look.schema_location.rfind('/');
    const std::string name =
        look.schema_location.substr(slash == std::string::npos ? 0 : slash + 1);
    KvUWideStringBuffer path;
    const std::wstring folder = Wide(options.schemas.empty() ? "schemas" : options.schemas);
    if (name.empty() || !KvUResource::FindDataFile(folder.c_str(), Wide(name).c_str(), &path, 0))
      return;
    schema = Narrow(path.GetString());
  }
  KVXML::IXMLDOMSchemaCollectionPtr cache;
  if (FAILED(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)))) return;
  _bstr_t no_namespace(L"");
  if (FAILED(cache->add(no_namespace.GetBSTR(), _variant_t(Wide(schema).c_str()))))
    SysFreeString(KvComTakeErrorInfo());
}

int ValidateInWorkers(const Options& options, const std::string& schema_dir, unsigned jobs) {
  // The parser stays started in this process until the workers are done.
  struct Started {
    Started() { KvUXMLCore::Initialise(); }
    ~Started() { KvUXMLCore::Terminate(); }
  } started_here;
  CompileAheadOfWorkers(options);
  // The verdicts' table is made once the workers run: they need none of it.
  std::optional<Printer> printer;
  try {
    Pool pool(options, schema_dir, jobs);
    std::string reason;
    unsigned started = 0;
    for (unsigned j = 0; j < jobs; ++j) {
      // Fewer workers than asked for when the system refuses more processes.
      if (!pool.Start(j, &reason)) break;
      ++started;
    }
    printer.emplace(options, options.files.size());
    if (started == 0) {
      printer->End();
      PrintError("validate", "cannot start a worker process: " + reason);
      return kExitFailed;
    }
    pool.Run(*printer);
  } catch (const std::exception& e) {
    if (!printer) printer.emplace(options, options.files.size());
    printer->End();
    PrintError("validate", std::string("cannot start the workers: ") + e.what());
    return kExitFailed;
  }
  return printer->End();
}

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

  // One job without a time limit needs no worker: it runs here.
  if (jobs == 1 && options.timeout <= 0) return ValidateHere(options, schema_dir);
  return ValidateInWorkers(options, schema_dir, jobs);
}

}  // namespace kvtool
