// File: schema/SchemaLoad.h
// How a schema being compiled reads the files it includes and imports: confined to the top
// schema's folder and the folders below it, checked on the file actually opened, with a schema
// of our own for the xml: namespace, and messages that place a failed include.
#pragma once

#include <libxml/parser.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace KVXML {
namespace detail {

// The location that names the xml: namespace's schema; answered by a schema of our own.
extern const char kXmlNamespaceSchemaUrl[];

// `path` with "." and ".." resolved on paper, absolute from the current folder.
std::string NormalPath(const std::string& path);
// True when `path` is `folder` or lies below it (both absolute, without "." or "..").
bool IsBelow(const std::string& path, const std::string& folder);

// A local file opened for reading when the file actually opened (the real path of its
// descriptor, every link and ".." resolved as the kernel resolved them) lies in one of
// `folders` (canonical) or below it.
struct ConfinedFile {
  enum Outcome { kOpened, kNotFound, kOutside, kNotRegular, kUnreadable };
  Outcome outcome = kNotFound;
  int fd = -1;          // kOpened: open for reading (blocking), the caller's to close
  struct stat info {};  // kOpened: its state
  std::string real;     // kOpened, kOutside: the real path of what was opened
  int error = 0;        // kUnreadable: errno
};
// Never follows a device or a FIFO into a blocking open.
ConfinedFile OpenConfined(const std::string& path, const std::vector<std::string>& folders);

// Reads an open descriptor to its end, then closes it; false on a read error.
bool ReadAndClose(int fd, std::string* bytes);

// A local path for a URL the parser gives ("file://" removed, %-escapes undone where the
// plain text names no file); empty for any other scheme.
std::string LocalPathOfUrl(const char* url);

// What happened to one load a schema asked for that gave no content.
struct SchemaLoadFailure {
  std::string url;
  std::string why;  // "not found (path)", "refused (outside the schema folder dir)", ...
};

// The loader's answer while a schema is compiled with `folder` its top schema's canonical
// folder: the file's content, or null with `failure` set. `stamp_path` gets the path whose
// state decides the load again (empty: none).
xmlParserInputPtr LoadSchemaFile(const char* url, xmlParserCtxtPtr ctxt, const std::string& folder,
                                 SchemaLoadFailure* failure, std::string* stamp_path,
                                 struct stat* opened);

class ScopedLoadGuard;
struct ParseFailure;

// The include and import messages of one schema compilation, each placed at its xs:include or
// xs:import (file, line and column) with what its load met.
class SchemaLoadReport {
 public:
  explicit SchemaLoadReport(const ScopedLoadGuard* guard) : m_guard(guard) {}
  // True when `error` is libxml2's word on a load that gave no content: it is kept, and
  // `first` says that it is the compilation's first error.
  bool Take(const xmlError* error, bool first);
  // Once the compilation ended: logs every import skipped; the message of `failure` is that of
  // its include when the first error was one, else it names the imports skipped.
  void Finish(ParseFailure* failure);

 private:
  struct Placed {
    std::string file;
    long line = 0;
    std::string location;
    std::string kind;  // "xs:include", "xs:import", "xs:redefine"
    SchemaLoadFailure load;
    bool skipped = false;
  };
  std::string Describe(const Placed& placed) const;
  const ScopedLoadGuard* m_guard;
  std::vector<Placed> m_placed;
  int m_first = -1;  // the record of the first error, when it is one
};

// Where the xs:include, xs:import, xs:redefine or xs:override whose start tag ends on `line`
// of the schema document `url` begins (its "<"), and its schemaLocation as written; zeros and
// an empty text when it is not found.
struct SchemaTag {
  long line = 0;
  long column = 0;
  std::string location;
};
SchemaTag FindSchemaTag(const std::string& url, long line, const std::string& folder);

}  // namespace detail
}  // namespace KVXML
