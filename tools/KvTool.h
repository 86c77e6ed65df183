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

// Paths and texts on the command line and on the terminal are UTF-8.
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

// True for "-h" and "--help".
bool IsHelpOption(const std::string& arg);

// The verdict of validating one file: `valid` and the one line that reports it.
struct FileVerdict {
  bool valid = false;
  std::string line;
};

// Validates `path` (as given on the command line) with `validator`, whose schema directory is
// already set. `schema_dir` is the directory the schemas are expected in, for the message when
// the named schema is missing. Needs COM on the calling thread.
FileVerdict ValidateFile(KvUXMLSchemaValidatorQD& validator, const std::string& path,
                         const std::string& schema_dir);

// The directory a validator with the default schema directory expects schema files in.
std::string DefaultSchemaDirectory();

}  // namespace kvtool
