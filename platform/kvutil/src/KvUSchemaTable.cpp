// File: KvUSchemaTable.cpp
// The schema table: file versions, schema names and locations, built in or read from a table
// file of the data directories. KvUXMLStream's version statics answer from it.
#include "KvUSchemaTable.h"

#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvUUtf8Internal.h"

using KvUQDFileVersion::FileVersion;

namespace {

// Must stay listed by rising version: BuiltInTable copies this order into its rows without sorting
// and takes the first entry as the earliest version.
constexpr FileVersion kVersions[] = {
    KvUQDFileVersion::Version50,  KvUQDFileVersion::Version75,  KvUQDFileVersion::Version76,
    KvUQDFileVersion::Version200, KvUQDFileVersion::Version413, KvUQDFileVersion::Version414,
    KvUQDFileVersion::Version500,
};

constexpr const wchar_t* kSchemaFolder = L"schemas";
constexpr const wchar_t* kTableFileName = L"schema-table.txt";
constexpr std::size_t kMaxTableBytes = 1 << 20;

// A slash always joins the two parts, so "a.xsd" becomes "schemas/a.xsd" and an empty schema gives
// "schemas/".
std::wstring DefaultLocation(const std::wstring& schema) {
  return std::wstring(kSchemaFolder) + L"/" + schema;
}

// One version of the table with its schema's file name and the location written for it.
struct Row {
  FileVersion version;
  std::wstring schema;
  std::wstring location;
  int line;  // in the table file; 0 for a built-in row
};

// Handed out as a pointer to const and replaced as a whole, so a reader that holds one keeps a
// consistent table while another thread puts a new one in force. The rows are never empty, which
// GetLatestVersion relies on.
struct SchemaTable {
  std::vector<Row> rows;  // by rising version
  FileVersion earliest = KvUQDFileVersion::NoVersion;
  std::string source;  // the table file; empty for the built-in table
};

std::shared_ptr<const SchemaTable> BuiltInTable() {
  // Built once and shared, so going back to the built-in table costs only a pointer copy and
  // cannot fail on file content.
  static const std::shared_ptr<const SchemaTable> table = [] {
    auto built = std::make_shared<SchemaTable>();
    for (FileVersion version : kVersions) {
      const std::wstring schema = L"kvuxml-" + std::to_wstring(static_cast<int>(version)) + L".xsd";
      built->rows.push_back(Row{version, schema, DefaultLocation(schema), 0});
    }
    built->earliest = kVersions[0];
    return built;
  }();
  return table;
}

// The table in force, read from the data directories on first use.
struct TableState {
  // Guards the two members below. It is not recursive, so code that holds it must not call
  // Table().
  std::mutex mutex;
  // Null only until the first table is put in force; after that it is replaced but never cleared.
  std::shared_ptr<const SchemaTable> table;
  std::string message;
};

TableState& State() {
  // Never deleted, so code that runs during static destruction can still ask for the table.
  static TableState* state = new TableState;  // lives until exit
  return *state;
}

// The folder of the table file in force, under a lock of its own (see TableFolder).
struct FolderState {
  // Taken while the state's lock is already held, as in TakeTable. The reverse order, asking for
  // the state's lock while holding this one, could deadlock.
  std::mutex mutex;
  std::string folder;
};

FolderState& Folders() {
  static FolderState* state = new FolderState;  // lives until exit
  return *state;
}

void SetTableFolder(const std::string& folder) {
  FolderState& state = Folders();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.folder = folder;
}

// ---- Reading a table file

std::string Utf8(const std::wstring& text) {
  return KvUUtf8::ToUtf8(text.c_str());
}

// The name is appended to folder paths in SchemaExists, so a separator or a dot name would let a
// row point outside the folders that are searched.
bool IsPlainSchemaName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"/\\") == std::wstring::npos;
}

// A decimal version from 0 to 2^31 - 1.
bool ParseVersion(const std::string& text, FileVersion* version) {
  // Ten digits cannot overflow the long long below: 9999999999 is still summed correctly and then
  // refused by the range check. Leading zeros count towards the ten, so "0000000500" gives 500 but
  // the same number with eleven digits is refused.
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 2147483647LL) return false;
  *version = static_cast<FileVersion>(value);
  return true;
}

// Only picks which error a bad first word gets: "-5" or "12x" is reported as a bad version, "foo"
// as an unknown keyword. ParseVersion still does the real check.
bool LooksLikeNumber(const std::string& text) {
  return !text.empty() &&
         (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+');
}

// The words of a line up to a "#" that starts a word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested only where a word begins, so "500 a.xsd # note" gives two words while "a#b.xsd" stays
    // one word.
    if (i == line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsReadableFile(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file passes, while a folder of the same
  // name does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

// Gives "." for "t.txt", "/" for "/t.txt" and "a/b" for "a/b/t.txt", so the result can always be
// joined to a name with a slash.
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A schema is found beside the table or, as the validator finds it, in the "schemas" folder
// of the data directories.
bool SchemaExists(const std::string& table_folder, const std::wstring& schema) {
  if (IsReadableFile(table_folder + "/" + Utf8(schema))) return true;
  KvUWideStringBuffer path;
  return KvUResource::FindDataFile(kSchemaFolder, schema.c_str(), &path, 0);
}

// Reads one table file in two passes: Read first checks each line on its own and against the rows
// before it, then merges the rows with the built-in ones and checks the whole. The first fault
// found refuses the entire file, so a partly read table is never returned.
class TableReader {
 public:
  explicit TableReader(std::string path) : m_path(std::move(path)) {}

  // The table of the file, or null with the reason in `message`.
  std::shared_ptr<const SchemaTable> Read(std::string* message) {
    std::string bytes;
    // No line has been read yet, so m_line is 0 and the refusal names only the path and the reason
    // that Load left in m_reason.
    if (!Load(&bytes)) return Refuse(message);
    auto table = std::make_shared<SchemaTable>();
    table->source = m_path;
    bool builtin = false;
    FileVersion earliest = KvUQDFileVersion::NoVersion;
    int earliest_line = 0;
    std::vector<Row> own;
    int line_number = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(at, end - at);
      // Steps over the newline. For a last line without one this lands past the end and stops the
      // loop, and a file that ends in a newline yields no extra empty line.
      at = end + 1;
      ++line_number;
      // Set before any check of the line, because Refuse takes the line number from here. Blank
      // and comment lines are counted too, so the number matches what an editor shows.
      m_line = line_number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Covers the whole line, comments included, before any word is converted to wide text or
      // quoted in a message.
      if (!KvUUtf8::IsValid(line.data(), line.size()))
        return Refuse(message, "the line is not UTF-8");
      const std::vector<std::string> words = Words(line);
      if (words.empty()) continue;
      if (words[0] == "builtin") {
        if (words.size() != 1) return Refuse(message, "'builtin' takes no value");
        // Only noted here and acted on after the loop, so the word may stand anywhere in the file,
        // and repeating it changes nothing.
        builtin = true;
        continue;
      }
      if (words[0] == "earliest") {
        // The line number doubles as the "already given" flag, since real lines start at 1. The
        // version itself could not serve, as it has no spare value to rely on here.
        if (earliest_line != 0)
          return Refuse(message, "'earliest' is given twice (first on line " +
                                     std::to_string(earliest_line) + ")");
        if (words.size() != 2 || !ParseVersion(words[1], &earliest))
          return Refuse(message,
                        "'earliest' takes one version, a whole number from 0 to 2147483647");
        earliest_line = line_number;
        continue;
      }
      if (!LooksLikeNumber(words[0]))
        return Refuse(message, "'" + words[0] +
                                   "' is neither a version nor 'builtin' or 'earliest'; a row is: "
                                   "version, schema file name and optionally its location");
      Row row{KvUQDFileVersion::NoVersion, {}, {}, line_number};
      if (!ParseVersion(words[0], &row.version))
        return Refuse(message,
                      "the version '" + words[0] + "' is not a whole number from 0 to 2147483647");
      if (words.size() < 2 || words.size() > 3)
        return Refuse(message, "a row is: version, schema file name and optionally its location (" +
                                   std::to_string(words.size()) + " fields given)");
      row.schema = KvUUtf8::ToWide(words[1].c_str());
      if (!IsPlainSchemaName(row.schema))
        return Refuse(message, "the schema '" + words[1] +
                                   "' is not a plain file name (no '/' or '\\', not '.' or '..')");
      row.location =
          words.size() == 3 ? KvUUtf8::ToWide(words[2].c_str()) : DefaultLocation(row.schema);
      // Compares only the part after the last slash: for schema "a.xsd" both "a.xsd" and
      // "v5/a.xsd" are accepted, but "v5/b.xsd" is not. Since schema names are unique in a table,
      // this also keeps locations unique, so GetSchemaVersion can match at most one row.
      const std::size_t slash = row.location.rfind(L'/');
      const std::wstring last =
          slash == std::wstring::npos ? row.location : row.location.substr(slash + 1);
      if (last != row.schema)
        return Refuse(message, "the location '" + Utf8(row.location) +
                                   "' does not end in the schema's name '" + words[1] + "'");
      for (const Row& other : own) {
        if (other.version == row.version)
          return Refuse(message, "version " + words[0] + " is given twice (first on line " +
                                     std::to_string(other.line) + ")");
      }
      for (const Row& other : own) {
        if (other.schema == row.schema)
          return Refuse(message, "the schema '" + words[1] + "' is already that of version " +
                                     std::to_string(static_cast<int>(other.version)) + " (line " +
                                     std::to_string(other.line) + ")");
      }
      // Checks the schema's name, not the location written in the row; the location is text to be
      // matched and handed out, and no file is looked up under it.
      if (!SchemaExists(Folder(m_path), row.schema))
        return Refuse(
            message,
            "the schema '" + words[1] +
                "' is neither beside the table nor in the schemas folder of a data directory");
      own.push_back(std::move(row));
    }

    const SchemaTable& builtins = *BuiltInTable();
    // Own rows may add to the built-in ones but not replace them; a clash in version or in schema
    // name refuses the file. To redefine a built-in version, a table has to leave out "builtin"
    // and list every row it wants.
    if (builtin) {
      for (const Row& row : own) {
        // The loop over the lines is finished, so the number is set back to the row at fault;
        // otherwise the message would point at the end of the file.
        m_line = row.line;
        for (const Row& other : builtins.rows) {
          if (other.version == row.version)
            return Refuse(message, "version " + std::to_string(static_cast<int>(row.version)) +
                                       " is already in the built-in table");
        }
        for (const Row& other : builtins.rows) {
          if (other.schema == row.schema)
            return Refuse(message, "the schema '" + Utf8(row.schema) +
                                       "' is already that of the built-in version " +
                                       std::to_string(static_cast<int>(other.version)));
        }
      }
      table->rows = builtins.rows;
    }
    // A file with only comments, or with only an "earliest" line, ends here. This keeps the rows
    // non-empty for front() below and for GetLatestVersion.
    if (own.empty() && !builtin) {
      m_line = line_number;
      return Refuse(message, "the table names no version (and no 'builtin')");
    }
    table->rows.insert(table->rows.end(), own.begin(), own.end());
    // The file may list versions in any order. The sort has to come before front() is read as the
    // earliest version, and it needs no tie rule because versions are unique by now.
    std::sort(table->rows.begin(), table->rows.end(),
              [](const Row& a, const Row& b) { return a.version < b.version; });
    if (earliest_line != 0)
      table->earliest = earliest;
    else
      table->earliest = builtin ? builtins.earliest : table->rows.front().version;
    // Only the file's own rows are held to the limit. With "builtin" and "earliest 300", an own
    // row 250 is refused, while built-in rows below 300 stay in the table.
    for (const Row& row : own) {
      if (static_cast<std::int32_t>(row.version) < static_cast<std::int32_t>(table->earliest)) {
        m_line = row.line;
        return Refuse(message, "version " + std::to_string(static_cast<int>(row.version)) +
                                   " is below the earliest version " +
                                   std::to_string(static_cast<int>(table->earliest)));
      }
    }
    return table;
  }

 private:
  // Fills `bytes` and returns true, or leaves the reason in m_reason for Refuse. The file is
  // closed on each way out.
  bool Load(std::string* bytes) {
    std::FILE* file = std::fopen(m_path.c_str(), "rb");
    if (!file) {
      m_reason = std::strerror(errno);
      return false;
    }
    struct stat info;
    // Asked of the open file rather than the path, so the answer is about the very file that is
    // read. Opening a folder for reading can succeed, and this is where it is turned away.
    if (::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::fclose(file);
      m_reason = "not a regular file";
      return false;
    }
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes->append(buffer, n);
      // Checked after each piece, so memory stays within the limit plus one buffer even if the
      // file grows while it is read. A file of exactly 1 MiB is still accepted.
      if (bytes->size() > kMaxTableBytes) {
        std::fclose(file);
        m_reason = "larger than 1 MiB";
        return false;
      }
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells a complete
    // read from a broken one.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) m_reason = "read error";
    return !failed;
  }

  // Returns null so that callers can refuse in a single return statement. The text reads like
  // "t.txt:3: reason (...)", and without ":3" while no line has been read. An empty `reason` means
  // the one stored by Load.
  std::shared_ptr<const SchemaTable> Refuse(std::string* message, const std::string& reason = {}) {
    if (message) {
      *message = m_path;
      if (m_line > 0) *message += ":" + std::to_string(m_line);
      *message += ": " + (reason.empty() ? m_reason : reason) +
                  " (the built-in schema table stays in force)";
    }
    return nullptr;
  }

  std::string m_path;
  std::string m_reason;
  int m_line = 0;
};

// Takes the table of `path` (the built-in table when it is refused) and records the outcome.
// The caller holds the state's lock.
bool TakeTable(TableState& state, const std::string& path) {
  state.message.clear();
  // No table file is a normal case, not a failure: the built-in table is used and the message
  // stays empty.
  if (path.empty()) {
    state.table = BuiltInTable();
    SetTableFolder(std::string());
    return true;
  }
  std::shared_ptr<const SchemaTable> table = TableReader(path).Read(&state.message);
  if (!table) {
    state.table = BuiltInTable();
    SetTableFolder(std::string());
    return false;
  }
  state.table = std::move(table);
  // Absolute, so that the schemas beside it are still found after a change of directory.
  std::error_code code;
  // The overload with an error code does not throw; if the current directory cannot be determined,
  // the folder is taken from the path as given. The table's source keeps the path as given in
  // either case.
  const std::filesystem::path absolute = std::filesystem::absolute(path, code);
  SetTableFolder(Folder(code ? path : absolute.string()));
  return true;
}

// The table file of the data directories: the first one found, empty when there is none.
std::string FindTableFile(std::string* problem) {
  problem->clear();
  const std::string missing = KvUResource::GetMissingDataDirectory();
  // Only recorded: the search below goes on, so a table found in another data directory is still
  // loaded although the problem is reported.
  if (!missing.empty()) *problem = "the data directory " + missing + " does not exist";
  // The folder of the table in force is no data directory: searched again, it would find the
  // old table after the data directories changed.
  SetTableFolder(std::string());
  KvUWideStringBuffer path;
  if (!KvUResource::FindDataFile(kSchemaFolder, kTableFileName, &path, 0)) return std::string();
  return Utf8(path.Str());
}

// Reads the table file `path` (null: the one of the data directories) and puts it in force,
// or the built-in table when it is refused; the refusal, and a data directory that is missing,
// go to the log (after the lock is let go, since a log sink may ask for the table).
bool PutInForce(TableState& state, const wchar_t* path, std::string* message) {
  std::string log;
  bool taken;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::string problem;
    // A null path means searching the data directories; only that search can fill `problem`.
    const std::string file = path ? KvUUtf8::PathToUtf8(path) : FindTableFile(&problem);
    if (path && file.empty()) {
      state.table = BuiltInTable();
      state.message = "no schema table file named (the built-in schema table stays in force)";
      taken = false;
    } else {
      taken = TakeTable(state, file);
      if (!taken) log = "Error, schema table " + state.message + "\n";
    }
    if (!problem.empty()) {
      // Puts the missing directory before a table error in the log, while a table error keeps its
      // place in the message. The result turns false even if a table was loaded and is in force.
      log = "Error, " + problem + "\n" + log;
      if (state.message.empty()) state.message = problem;
      taken = false;
    }
    if (message) *message = state.message;
  }
  // Stays outside the block above: a log sink that asks for the table would otherwise wait for a
  // lock its own thread holds.
  if (!log.empty()) KvUSysError::LogUTF8String(log.c_str());
  return taken;
}

// Returns the table in force, reading it from the data directories if none has been set yet. The
// result is never null.
std::shared_ptr<const SchemaTable> Table() {
  TableState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // This early return also protects the first read: when PutInForce logs from inside call_once,
    // the table is already set, so a sink that comes back here does not enter call_once again,
    // which would deadlock.
    if (state.table) return state.table;
  }
  // One first read, even when several threads ask at once.
  static std::once_flag first;
  std::call_once(first, [&state] {
    bool loaded;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      // Load or UseBuiltIn may have set a table since the check above; a table chosen that way
      // must not be replaced by the default search.
      loaded = state.table != nullptr;
    }
    if (!loaded) PutInForce(state, nullptr, nullptr);
  });
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.table;
}

}  // namespace

// The location has to match a row's text exactly; nothing is normalised, so "./schemas/a.xsd" does
// not find "schemas/a.xsd". Null, empty and unknown locations give NoVersion.
FileVersion KvUSchemaTable::GetSchemaVersion(const wchar_t* location) {
  if (!location || !*location) return KvUQDFileVersion::NoVersion;
  const std::shared_ptr<const SchemaTable> table = Table();
  for (const Row& row : table->rows)
    if (row.location == location) return row.version;
  return KvUQDFileVersion::NoVersion;
}

// `schema` may be null to ask only whether the version is in the table; it is left untouched when
// the answer is false.
bool KvUSchemaTable::GetVersionSchema(FileVersion version, KvUWideStringBuffer* schema) {
  const std::shared_ptr<const SchemaTable> table = Table();
  for (const Row& row : table->rows) {
    if (row.version != version) continue;
    if (schema) schema->SetString(row.schema.c_str());
    return true;
  }
  return false;
}

void KvUSchemaTable::MakeSchemaLocation(const wchar_t* schema, KvUWideStringBuffer* location) {
  if (!location) return;
  std::wstring text;
  if (schema) {
    const std::shared_ptr<const SchemaTable> table = Table();
    for (const Row& row : table->rows) {
      if (row.schema == schema) {
        text = row.location;
        break;
      }
    }
  }
  // Reached for a null schema and for one the table does not know, since a row's location is never
  // empty. An unknown "x.xsd" gives "schemas/x.xsd", so a location does not prove that the schema
  // is in the table.
  if (text.empty()) text = DefaultLocation(schema ? schema : L"");
  location->Str().swap(text);
}

FileVersion KvUSchemaTable::GetEarliestVersion() {
  return Table()->earliest;
}

FileVersion KvUSchemaTable::GetLatestVersion() {
  // The last row is the highest version because both ways of building a table leave the rows
  // sorted and non-empty.
  return Table()->rows.back().version;
}

// A null path searches the data directories again. A refused file does not keep the previous
// table: the built-in one takes its place. `message` is overwritten on success too, with empty
// text.
bool KvUSchemaTable::Load(const wchar_t* path, KvUStringBuffer* message) {
  std::string text;
  const bool taken = PutInForce(State(), path, &text);
  if (message) message->Str() = text;
  return taken;
}

// Also settles the first use: with a table set, Table() no longer searches the data directories by
// itself.
void KvUSchemaTable::UseBuiltIn() {
  TableState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.table = BuiltInTable();
  state.message.clear();
  SetTableFolder(std::string());
}

// Takes only the folder lock and does not start a first read, so it can be called while a table is
// being loaded under the state's lock. The result is empty before any table file is taken.
std::string KvUSchemaTable::TableFolder() {
  FolderState& state = Folders();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.folder;
}

void KvUSchemaTable::GetFile(KvUStringBuffer* path) {
  if (!path) return;
  // Gives the path as it was passed or found, not made absolute, and empty text for the built-in
  // table.
  path->Str() = Table()->source;
}

void KvUSchemaTable::GetMessage(KvUStringBuffer* message) {
  if (!message) return;
  // Makes sure the first read has happened, so that its message exists. It must come before the
  // lock below, which Table() takes itself.
  Table();
  TableState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  message->Str() = state.message;
}
