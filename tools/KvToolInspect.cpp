// File: tools/KvToolInspect.cpp
// kvuxml inspect: a file's version and element tree, walked with the read stream.
//
// The read stream reads attributes by name and has no call that lists them, so a SAX pass
// over the file first collects each element's attribute names, in document order; the walk
// then reads every value through the read stream.

#include <fcntl.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvxml/KVXML.h>
#include <kvxml/KVXMLContentHandler.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "KvTool.h"

namespace kvtool {
namespace {

// Prints a document's file version and element tree, and turns failures into a line on standard
// error and an exit status. RunInspect reads the arguments, then runs Inspect between the
// library's Initialise and Terminate. Inspect first turns the input into a path that can be read
// repeatedly, because the look at its start, the read stream and the SAX pass each parse it anew.
// The SAX pass yields a flat list of records, and TreePrinter moves one index through it while
// recursing through the stream, so both must meet the elements in the same order.
const char kInspectUsage[] =
    "Usage: kvuxml inspect [--validate] [--schemas DIR] [--timeout SECONDS] FILE\n"
    "\n"
    "Opens FILE with the library's read stream and prints its file version and its element\n"
    "tree: for each element, in document order, its path (as the stream names it, e.g.\n"
    "\"exchange.catalogue.part.\"), then its attributes as @NAME=\"VALUE\" and its character\n"
    "data as text: \"...\". The document element must carry xmlns:xsi and\n"
    "xsi:noNamespaceSchemaLocation, as every file the library writes does.\n"
    "\n"
    "The read stream finds attributes only by name, so their names come from a SAX pass over\n"
    "the file and their values from the read stream. Character data is the element's first\n"
    "text or CDATA node, as the read stream gives it.\n"
    "\n"
    "FILE may be '-' for standard input, a pipe or a FIFO: such an input is read once, into\n"
    "memory (at most 512 MiB), and every pass works on those bytes. Control characters of\n"
    "the file are shown escaped (\\u001B, \\u009B), as are bidirectional controls (\\u202E)\n"
    "and bytes of a file name that are not UTF-8 (\\xFF).\n"
    "\n"
    "Options:\n"
    "  --validate          validate FILE against its schema (the shipped schemas, or those\n"
    "                      of --schemas) before reading; a failure names the schema file\n"
    "                      looked for\n"
    "  --schemas DIR       the schemas of an application's own documents: DIR's schema\n"
    "                      table (schema-table.txt) gives the file versions, and --validate\n"
    "                      looks schemas up in DIR\n"
    "  --timeout SECONDS   give up when FILE is not inspected after SECONDS (an input that\n"
    "                      blocks, such as a FIFO without a writer)\n"
    "  -h, --help          this text\n"
    "\n"
    "On failure the read stream's error code and message go to standard error. Exit status:\n"
    "0 success, 1 failure, 2 usage error.\n";

// One element as the SAX pass met it.
struct ElementRecord {
  // PrintElement compares this with the name the stream gives before it uses the attribute list.
  std::wstring local_name;
  std::vector<std::wstring> attributes;  // qualified names, as written
};

// Collects the elements of a document in document order. Namespace declarations come as
// prefix mappings before their element and are listed with its attributes.
class ElementCollector final : public KVXML::NoOpContentHandler {
 public:
  std::vector<ElementRecord> records;

  // Rebuilds the attribute name from the prefix: xsi gives xmlns:xsi, and a null or empty prefix,
  // the default namespace, gives plain xmlns. The URI is ignored because values are read later
  // through the stream.
  HRESULT startPrefixMapping(const wchar_t* prefix, int prefix_length, const wchar_t*,
                             int) override {
    std::wstring name = L"xmlns";
    if (prefix && prefix_length > 0) name += L":" + std::wstring(prefix, prefix_length);
    m_pending_declarations.push_back(name);
    return S_OK;
  }
  HRESULT startElement(const wchar_t*, int, const wchar_t* local_name, int local_length,
                       const wchar_t*, int, KVXML::ISAXAttributes* attributes) override {
    ElementRecord record;
    record.local_name.assign(local_name ? local_name : L"", local_name ? local_length : 0);
    record.attributes = std::move(m_pending_declarations);
    // A moved-from vector has no guaranteed content, so this clear is what keeps one element's
    // declarations from showing up under the next.
    m_pending_declarations.clear();
    int count = 0;
    // When the count cannot be read, the element is still recorded with its declarations alone;
    // dropping it would shift the later records against the walk.
    if (attributes && SUCCEEDED(attributes->getLength(&count))) {
      // A set, not a scan of the names so far: an element may carry very many attributes.
      std::unordered_set<std::wstring> seen(record.attributes.begin(), record.attributes.end());
      for (int i = 0; i < count; ++i) {
        const wchar_t* qname = nullptr;
        int length = 0;
        if (FAILED(attributes->getQName(i, &qname, &length)) || !qname) continue;
        std::wstring name(qname, length);
        // The set starts with the declarations, so a reader that also reports xmlns:xsi as an
        // attribute does not get it listed twice. insert copies the name, which leaves it free to
        // be moved into the record.
        if (seen.insert(name).second) record.attributes.push_back(std::move(name));
      }
    }
    records.push_back(std::move(record));
    return S_OK;
  }

 private:
  std::vector<std::wstring> m_pending_declarations;
};

const char* ErrorCodeName(KvUXMLDOMStream::ErrorCode code) {
  switch (code) {
    case KvUXMLDOMStream::NoError:
      return "NoError";
    case KvUXMLDOMStream::ComError:
      return "ComError";
    case KvUXMLDOMStream::ComCallFailed:
      return "ComCallFailed";
    case KvUXMLDOMStream::RequiredAttributeNotFound:
      return "RequiredAttributeNotFound";
    case KvUXMLDOMStream::RequiredCharacterDataNotFound:
      return "RequiredCharacterDataNotFound";
    case KvUXMLDOMStream::AttributeConversionFailed:
      return "AttributeConversionFailed";
    case KvUXMLDOMStream::CharacterDataConversionFailed:
      return "CharacterDataConversionFailed";
    case KvUXMLDOMStream::UnknownFormat:
      return "UnknownFormat";
    case KvUXMLDOMStream::SchemaNotFound:
      return "SchemaNotFound";
    case KvUXMLDOMStream::NotValid:
      return "NotValid";
    case KvUXMLDOMStream::ParsingFailed:
      return "ParsingFailed";
    case KvUXMLDOMStream::UnknownFileVersion:
      return "UnknownFileVersion";
    case KvUXMLDOMStream::RequiredElementNotFound:
      return "RequiredElementNotFound";
    case KvUXMLDOMStream::NoDocumentElement:
      return "NoDocumentElement";
    case KvUXMLDOMStream::WrongRootElement:
      return "WrongRootElement";
  }
  // Reached for a value without a case above, so the result is never null and can be appended to a
  // string.
  return "unknown";
}

// A value between double quotes, with backslash escapes for what would break the line and
// \u00XX for the other control characters (C0, DEL and C1), which could drive the terminal.
std::string Quoted(const std::wstring& value) {
  std::wstring text = L"\"";
  // Room for a backslash, u, four hex digits and the terminator, 7 of the 8 characters. Four
  // digits are enough because the largest character escaped here is U+2069.
  wchar_t escape[8];
  for (const wchar_t c : value) {
    switch (c) {
      case L'"':
        text += L"\\\"";
        break;
      case L'\\':
        // Doubling the backslash keeps the output unambiguous: a real line feed prints as \n,
        // while the two characters backslash and n print as \\n.
        text += L"\\\\";
        break;
      case L'\n':
        text += L"\\n";
        break;
      case L'\r':
        text += L"\\r";
        break;
      case L'\t':
        text += L"\\t";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsBidiControl(static_cast<char32_t>(c))) {
          std::swprintf(escape, sizeof escape / sizeof escape[0], L"\\u%04X",
                        static_cast<unsigned>(c));
          text += escape;
        } else {
          text += c;
        }
    }
  }
  text += L'"';
  return Narrow(text.c_str());
}

// Holds references to the stream and the records, so both must outlive it. It serves a single
// walk, as the record index is never reset.
class TreePrinter {
 public:
  TreePrinter(KvUXMLDOMReadStream& stream, const std::vector<ElementRecord>& records)
      : m_stream(stream), m_records(records) {}

  // Prints the element the stream is in and everything inside it.
  bool PrintElement(const std::wstring& name) {
    KvUWideStringBuffer path;
    if (!m_stream.GetElementPath(&path)) return false;
    std::printf("%s\n", Narrow(path.GetString()).c_str());
    // The walk and the SAX pass meet the elements in the same order; the name check guards
    // against a file that changed between the two.
    const ElementRecord* record = m_next < m_records.size() ? &m_records[m_next] : nullptr;
    // The index advances once per element, match or not, before the children are visited. For a
    // root a with children b and c, where b holds d, the records are a, b, d, c, and the recursion
    // takes them in that order.
    ++m_next;
    KvUWideStringBuffer value;
    // Without a matching record the element still gets its path, text and children, only no
    // attributes, and the walk goes on.
    if (record && record->local_name == name) {
      for (const std::wstring& attribute : record->attributes) {
        if (m_stream.AttributeOpt(attribute.c_str(), &value, L""))
          std::printf("  @%s=%s\n", Narrow(attribute.c_str()).c_str(), Quoted(value.Str()).c_str());
        // A false return above only means that no line is printed; the error code decides whether
        // the walk ends.
        if (m_stream.GetErrorCode() != KvUXMLDOMStream::NoError) return false;
      }
    }
    if (!m_stream.CharacterDataOpt(&value, L"")) return false;
    if (!value.IsEmpty()) std::printf("  text: %s\n", Quoted(value.Str()).c_str());

    KvUWideStringBuffer child;
    // The loop ends when there are no more children but also when the stream fails, and the error
    // code checked after it tells the two apart. Each call has its own child buffer, so the
    // recursion leaves the name intact for EndElement.
    while (m_stream.BeginUnknownElement(&child)) {
      if (!PrintElement(child.Str()) || !m_stream.EndElement(child)) return false;
    }
    return m_stream.GetErrorCode() == KvUXMLDOMStream::NoError;
  }

 private:
  KvUXMLDOMReadStream& m_stream;
  const std::vector<ElementRecord>& m_records;
  std::size_t m_next = 0;
};

// Runs the SAX pass over the document. The parse result is not looked at: the elements met before
// a failure are returned, and PrintElement copes with a list that is too short. An empty list, for
// example when the reader cannot be created, is left for Inspect to report.
std::vector<ElementRecord> CollectElements(const std::wstring& path) {
  ElementCollector collector;
  KVXML::RegisterClasses();
  KVXML::ISAXXMLReaderPtr reader;
  if (FAILED(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)))) return {};
  reader->putContentHandler(&collector);
  reader->parseURL(path.c_str());
  // records is a member of a local object, which a plain return would copy.
  return std::move(collector.records);
}

// The parser's first error as "FILE:LINE:COLUMN: MESSAGE (code 0x...)".
std::string ParserErrorText(const std::string& file, const XmlLook& look) {
  char code[16];
  // The mask matters where long has 64 bits: a negative 32-bit code such as 0x80004005 is
  // sign-extended to 0xFFFFFFFF80004005, which would print sixteen digits and be cut by the
  // buffer. Masked, it takes 10 characters and the terminator.
  std::snprintf(code, sizeof code, "0x%08lX",
                static_cast<unsigned long>(look.error_code) & 0xFFFFFFFFul);
  std::string position;
  if (look.error_line > 0)
    position = ":" + std::to_string(look.error_line) + ":" +
               std::to_string(look.error_column > 0 ? look.error_column : 1);
  std::string message = look.error_message;
  for (char& c : message) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return file + position + ": " + EscapeControls(message, false) + " (code " + code + ")";
}

const char kNoSchemaLocation[] =
    "the document element names no schema (xsi:noNamespaceSchemaLocation)";

// Prints the stream's error; `detail`, when not empty, is a line of the tool's own under it.
int ReportStreamError(const KvUXMLDOMReadStream& stream, const std::string& file,
                      const std::string& detail = std::string()) {
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  // Multi-line messages (the validator's details) are indented under the first line.
  std::string text;
  // Starts false because the first line continues the file name and error code. Lines A and B come
  // out as A and an indented B, while empty lines get no indent.
  bool line_start = false;
  for (const char c : EscapeControls(Narrow(message.GetString()), true)) {
    if (line_start && c != '\n') text += "  ";
    text += c;
    line_start = c == '\n';
  }
  if (text.empty()) text = "(the stream gave no message)";
  if (!detail.empty()) text += "\n  " + detail;
  PrintError("inspect", file + ": error " + std::to_string(stream.GetErrorCode()) + " (" +
                            ErrorCodeName(stream.GetErrorCode()) + "): " + text);
  return kExitFailed;
}

// What the parser says about a file the stream could not open, for the line under its error.
std::string ExplainOpenFailure(const KvUXMLDOMReadStream& stream, const std::string& file,
                               const std::string& source) {
  const KvUXMLDOMStream::ErrorCode code = stream.GetErrorCode();
  if (code != KvUXMLDOMStream::ParsingFailed && code != KvUXMLDOMStream::SchemaNotFound)
    return std::string();
  // After a parsing failure the whole document is read, as the error may lie anywhere. For a
  // missing schema the start is enough; that pass is stopped on purpose at the document element,
  // so its error is used only when that element was not reached.
  const XmlLook look = LookAtXml(source, code == KvUXMLDOMStream::ParsingFailed);
  if (look.error && (code == KvUXMLDOMStream::ParsingFailed || !look.root_seen))
    return ParserErrorText(file, look);
  if (code == KvUXMLDOMStream::SchemaNotFound && look.root_seen && !look.has_schema_location)
    return kNoSchemaLocation;
  return std::string();
}

// The tool's line under an unknown file version: the versions the schema table in force knows,
// and where it was read from.
std::string KnownVersionsLine() {
  const long earliest = static_cast<long>(KvUXMLStream::GetEarliestVersion());
  const long latest = static_cast<long>(KvUXMLStream::GetLatestVersion());
  std::string versions;
  std::size_t count = 0;
  // The table's rows lie between its earliest and latest version.
  if (earliest >= 0 && latest >= earliest && latest - earliest <= 1000000) {
    KvUWideStringBuffer schema;
    // Versions without a schema are skipped: with rows for 3 and 5 only, the list reads 3, 5. The
    // bound on the range keeps this loop short, and a table outside it is described by its two
    // ends instead.
    for (long v = earliest; v <= latest; ++v) {
      if (!KvUXMLStream::GetVersionSchema(static_cast<KvUQDFileVersion::FileVersion>(v), &schema))
        continue;
      versions += (count++ == 0 ? "" : ", ") + std::to_string(v);
    }
  } else {
    versions = "from " + std::to_string(earliest) + " to " + std::to_string(latest);
  }
  KvUStringBuffer file;
  KvUXMLStream::GetSchemaTableFile(&file);
  const std::string where = file.IsEmpty()
                                ? std::string("the built-in schema table")
                                : "the schema table " + EscapeControls(file.Str(), false);
  // Only a count of exactly 1 gives the singular. The fallback above leaves the count at 0 and so
  // gets the plural.
  return where + " knows the file version" + (count == 1 ? " " : "s ") + versions;
}

// The line under a failed validation that names the schema file looked for.
std::string SchemaLine(const XmlLook& start, const std::string& schemas) {
  // The empty result makes Inspect add no line.
  if (!start.has_schema_location) return std::string();
  bool found = false;
  const std::string path = SchemaPathFor(start.schema_location, schemas, &found);
  return (found ? "validated against the schema " : "looked for the schema ") +
         EscapeControls(path, false);
}

// Does the whole job for one input and returns the exit status. The escaped argument in file
// serves for messages only; reading goes through the stable path. Nothing is printed to standard
// output here until the stream is open and the records are collected.
int Inspect(const std::string& argument, bool validate, const std::string& schemas) {
  const std::string file = EscapeControls(argument, false);
  const InputCheck input = CheckInput(argument);
  if (!input.error.empty()) {
    PrintError("inspect", file + ": error: " + input.error);
    return kExitFailed;
  }
  // Owns the descriptor that a /proc/self/fd path refers to, so it must stay in scope until the
  // last pass is done. Being declared before the stream, it is destroyed after it.
  StableInput stable;
  std::string error;
  if (!stable.Open(input, &error)) {
    PrintError("inspect", file + ": error: " + error);
    return kExitFailed;
  }
  // The stream tells the file version from the schema location; without one it fails with a
  // bare code. Say so first.
  const XmlLook start = LookAtXml(stable.Path(), false);
  // If not even the document element was reached, this branch is skipped, and a failure to open
  // the stream below brings the parser's explanation.
  if (start.root_seen && !start.has_schema_location) {
    // Not well-formed further on: that comes first.
    const XmlLook whole = LookAtXml(stable.Path(), true);
    if (whole.error) {
      std::string text = ParserErrorText(file, whole);
      // "FILE:LINE:COLUMN: error: MESSAGE", as validate reports it.
      const std::size_t colon = text.find(": ", file.size());
      if (colon != std::string::npos) text.insert(colon + 2, "error: ");
      PrintError("inspect", text);
      return kExitFailed;
    }
    PrintError("inspect", file + ": error: " + kNoSchemaLocation +
                              "; inspect reads the files the library writes, which name one");
    return kExitFailed;
  }
  const std::wstring path = Wide(stable.Path());
  // The stream reads the option when it is constructed.
  KvUOption::SetBoolean("general.xml.validate", validate);
  KvUXMLDOMReadStream stream;
  if (!schemas.empty()) stream.SetSchemaDirectory(Wide(schemas).c_str());
  if (!stream.Open(path.c_str(), !validate)) {
    std::string detail = ExplainOpenFailure(stream, file, stable.Path());
    const KvUXMLDOMStream::ErrorCode code = stream.GetErrorCode();
    std::string more;
    if (code == KvUXMLDOMStream::UnknownFileVersion) more = KnownVersionsLine();
    if (validate && (code == KvUXMLDOMStream::SchemaNotFound || code == KvUXMLDOMStream::NotValid))
      more = SchemaLine(start, schemas);
    // Either text may be empty, so the separator goes only between two of them; ReportStreamError
    // adds the break and indent before the first.
    if (!more.empty()) detail += (detail.empty() ? "" : "\n  ") + more;
    return ReportStreamError(stream, file, detail);
  }

  const std::vector<ElementRecord> records = CollectElements(path);
  // The root name used below comes from the first record, so the list must not be empty.
  if (records.empty()) {
    stream.Close();
    PrintError("inspect", file + ": the SAX pass found no elements");
    return kExitFailed;
  }
  std::printf("%s: file version %ld%s\n", file.c_str(), static_cast<long>(stream.GetVersion()),
              validate ? ", valid" : "");
  TreePrinter printer(stream, records);
  const std::wstring& root = records.front().local_name;
  // The steps stop at the first failure, so ReportStreamError reads the error code that step left
  // in the stream.
  const bool printed = stream.BeginDocument(root.c_str(), true) && printer.PrintElement(root) &&
                       stream.EndDocument(root.c_str());
  // Flushed ahead of a possible error line, so that the part of the tree already printed comes out
  // before it.
  FlushStandardOutput();
  const int status = printed ? kExitOk : ReportStreamError(stream, file);
  stream.Close();
  return status;
}

// The time limit: a timer whose signal ends the process with a line on standard error.
char g_timeout_line[4096];
// Set, like the line itself, before the handler is installed; the handler only reads them.
std::size_t g_timeout_length = 0;

// Runs in signal context, so it keeps to write and _exit, which are async-signal-safe, and to a
// line formatted beforehand. _exit also skips flushing stdio, whose locks the interrupted code may
// hold.
void OnTimeout(int) {
  const ssize_t ignored = ::write(STDERR_FILENO, g_timeout_line, g_timeout_length);
  (void)ignored;
  _exit(kExitFailed);
}

void StartTimeLimit(const std::string& file, double seconds) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", seconds);
  const std::string line = "kvuxml inspect: " + file + ": error: timed out: not inspected within " +
                           limit +
                           " s (an input that blocks, such as a FIFO without a writer, or a file "
                           "too slow to read)\n";
  // A line longer than the 4096-byte buffer is cut. The length is stored because the buffer gets
  // no terminator.
  g_timeout_length = std::min(line.size(), sizeof g_timeout_line);
  std::memcpy(g_timeout_line, line.data(), g_timeout_length);
  struct sigaction action {};
  action.sa_handler = OnTimeout;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  // Splits the limit into seconds and microseconds: 2.5 gives 2 and 500000. ParseSeconds allows at
  // most 1e7, so the casts stay in range.
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  // An all-zero value would disarm the timer, so a limit below one microsecond, such as 0.0000001,
  // is raised to one.
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  // ITIMER_REAL counts wall-clock time and so keeps running while the process is blocked on its
  // input. With no interval set it fires once.
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

// Takes the arguments in order and stops at the first bad one or at a help option. When an option
// is repeated, the last value holds.
int RunInspect(const std::vector<std::string>& args) {
  bool validate = false;
  std::string schemas;
  // 0 means no limit; ParseSeconds accepts only values above zero, so it cannot come from the
  // command line.
  double timeout = 0;
  std::vector<std::string> files;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!only_files && IsHelpOption(arg)) {
      std::fputs(kInspectUsage, stdout);
      return kExitOk;
    }
    if (!only_files && arg == "--") {
      only_files = true;
    } else if (!only_files && arg == "--validate") {
      validate = true;
    } else if (!only_files && (arg == "--schemas" || arg.rfind("--schemas=", 0) == 0)) {
      std::string value;
      if (arg == "--schemas") {
        if (i + 1 == args.size()) return UsageError("inspect", "option '--schemas' needs a value");
        // The next argument is the value whatever it looks like: "--schemas --validate" asks for a
        // directory named --validate.
        value = args[++i];
      } else {
        // 10 is the length of "--schemas=", and "--timeout=" below is just as long.
        value = arg.substr(10);
      }
      std::error_code error;
      // The overload with an error code returns false for a path that cannot be examined, where
      // the other one would throw.
      if (value.empty() || !std::filesystem::is_directory(value, error))
        return UsageError("inspect",
                          "--schemas: '" + EscapeControls(value, false) + "' is not a directory");
      schemas = AbsolutePath(value);
    } else if (!only_files && (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0)) {
      std::string value;
      if (arg == "--timeout") {
        if (i + 1 == args.size()) return UsageError("inspect", "option '--timeout' needs a value");
        value = args[++i];
      } else {
        value = arg.substr(10);
      }
      if (!ParseSeconds(value, &timeout))
        return UsageError("inspect",
                          "--timeout: '" + value + "' is not a positive number of seconds");
    } else if (!only_files && arg.size() > 1 && arg[0] == '-') {
      return UsageError("inspect", "unknown option '" + arg + "'");
    } else {
      // Also takes a lone "-", which the size test above keeps from being read as an option, and
      // whatever follows "--".
      files.push_back(arg);
    }
  }
  if (files.size() != 1) return UsageError("inspect", "expects exactly one FILE");
  if (!schemas.empty() && !LoadSchemaTableOf(schemas, "inspect")) return kExitFailed;
  // Armed before Inspect opens the input, because opening a FIFO without a writer can already
  // block.
  if (timeout > 0) StartTimeLimit(EscapeControls(files.front(), false), timeout);

  KvUXMLCore::Initialise();
  int status = kExitFailed;
  try {
    // The stream and the stable input are locals of Inspect, so they are gone before Terminate
    // runs, also when a COM error is thrown. In that case status keeps its initial kExitFailed.
    status = Inspect(files.front(), validate, schemas);
  } catch (const _com_error& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    PrintError("inspect", EscapeControls(files.front(), false) + ": COM error " + code + ": " +
                              Narrow(e.Description()));
  }
  KvUXMLCore::Terminate();
  return status;
}

}  // namespace kvtool
