// File: tools/KvTool.h
// The kvuxml command-line tool: its subcommands and the small helpers they share.
#pragma once

#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <string>
#include <vector>

namespace kvtool {

// Exit statuses of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Each subcommand gets the arguments after its name.
int RunValidate(const std::vector<std::string>& args);
int RunTransform(const std::vector<std::string>& args);
int RunInspect(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunFormat(const std::vector<std::string>& args);

// Paths and texts on the command line and on the terminal are UTF-8, or bytes that are not: the
// codec's path form keeps such bytes through the wide text the library takes.
std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text);
// An absolute form of `path` (relative to the current directory), as text.
std::string AbsolutePath(const std::string& path);

// Sends the library's log to standard error and remembers whether its last line ended.
void InstallLogSink();
// Writes "kvuxml <command>: <message>" and a line feed to standard error.
void PrintError(const char* command, const std::string& message);
// A usage error: the message, then a pointer to the subcommand's --help. Answers kExitUsage.
int UsageError(const char* command, const std::string& message);

// Flushes standard output; false, after "kvuxml <command>: cannot write the output ...: <the
// system's reason>" on standard error, when anything written to it failed. Said once.
bool CheckStandardOutput(const char* command);
// Flushes standard output, keeping the system's reason of the first failure for
// CheckStandardOutput. False when it failed.
bool FlushStandardOutput();
// A command that has reported a failed write of standard output itself says so here.
void OutputFailureReported();

// True when text for the descriptor `fd` may be coloured: it is a terminal and NO_COLOR is unset
// or empty.
bool UseColour(int fd);
// A line "WHERE: error: TEXT" (or warning) with WHERE in bold and the word in red (magenta for
// a warning), as compilers show them; other lines as they are.
std::string Coloured(const std::string& line);

// Puts the schema table of the schema folder `dir` in force when the folder holds one
// (schema-table.txt). False, after a line on standard error, when that table is refused.
bool LoadSchemaTableOf(const std::string& dir, const char* command);
// The full path of the schema a validator whose schema folder is `schemas` (empty: the shipped
// schemas) looks for when a file names `location`: found, or where it was expected.
std::string SchemaPathFor(const std::string& location, const std::string& schemas, bool* found);

// True for "-h" and "--help".
bool IsHelpOption(const std::string& arg);

// The verdict of validating one file: `valid` and the one line that reports it, and the same
// verdict in parts for the machine-readable formats.
struct FileVerdict {
  bool valid = false;
  std::string line;
  std::string file;    // the path as given
  std::string code;    // what kind of verdict: "valid", "schema-violation", "cannot-read", ...
  int error_line = 0;  // 1-based position of the first error; 0 when it has none
  int error_column = 0;
  long hresult = 0;     // the parser's code, 0 when none
  long version = -1;    // the file version of a valid file, -1 for none
  std::string message;  // the line's text after "FILE[:LINE:COLUMN]: "
};

// Validates `path` (as given on the command line) with `validator`, whose schema directory is
// already set. `schema_dir` is the directory the schemas are expected in, for the message when
// the named schema is missing. Needs COM on the calling thread.
FileVerdict ValidateFile(KvUXMLSchemaValidatorQD& validator, const std::string& path,
                         const std::string& schema_dir);

// The directory a validator with the default schema directory expects schema files in.
std::string DefaultSchemaDirectory();

// ---- Inputs (KvToolInput.cpp) -------------------------------------------------------------

// The path an input argument stands for: "-" is standard input, "/dev/stdin".
std::string InputPath(const std::string& argument);

// What the tool finds about an input argument before the library sees it.
struct InputCheck {
  std::string path;      // what to hand the library: InputPath(argument)
  bool regular = false;  // a regular file, which may be read more than once
  // Empty when the input may be handed over; otherwise the reason, to follow "FILE: error: ":
  // "cannot be read: " and the system's reason (strerror: "No such file or directory", "Is a
  // directory", "Permission denied", ...), or "the file is empty (0 bytes), no XML document".
  std::string error;
};
// Looks at `argument` without reading from it: a pipe or a device is never opened here.
InputCheck CheckInput(const std::string& argument);

// The input opened once: a path that reads the same bytes on every pass. A regular file is
// reached through its open descriptor (a file put in its place meanwhile is not read); a pipe,
// FIFO or device is read once into an anonymous memory file (at most 512 MiB).
class StableInput {
 public:
  StableInput() = default;
  StableInput(const StableInput&) = delete;
  StableInput& operator=(const StableInput&) = delete;
  ~StableInput();
  // False with the reason (to follow "FILE: error: ") when the input cannot be read or is empty.
  bool Open(const InputCheck& input, std::string* error);
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
};

// What a SAX pass over a file shows: its document element, schema location and first error.
struct XmlLook {
  bool root_seen = false;
  std::string root_name;  // local name
  bool has_schema_location = false;
  std::string schema_location;  // the noNamespaceSchemaLocation value as written
  bool error = false;           // the parser's first error (well-formedness, limits, ...)
  long error_code = 0;
  int error_line = 0;
  int error_column = 0;
  std::string error_message;
};
// Reads `path` (which must be safe to read again: a regular file) up to its document element,
// or to its end when `whole_document`. Needs COM on the calling thread.
XmlLook LookAtXml(const std::string& path, bool whole_document);

// `text` (UTF-8, or bytes that are not) made safe for a terminal: C0 and C1 control characters
// and DEL as \u00XX, the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) as \u202A ..., each byte that is not UTF-8 as \xFF; line feeds are kept
// when asked.
std::string EscapeControls(const std::string& text, bool keep_line_feeds);
// True for the bidirectional controls EscapeControls escapes.
bool IsBidiControl(char32_t c);

// Parses a --timeout value: a positive number of seconds, fractions allowed. False if not.
bool ParseSeconds(const std::string& text, double* seconds);

}  // namespace kvtool
