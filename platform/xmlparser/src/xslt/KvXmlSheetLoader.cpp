// File: xslt/KvXmlSheetLoader.cpp
// The one guarded loader of style sheets and of the files they include.
#include "KvXmlSheetLoader.h"

#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <libxml/uri.h>
#include <libxslt/xslt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../KvXmlInternal.h"
#include "../input/KvXmlMarkupScan.h"
#include "../kernel/Handles.h"
#include "../kernel/Limits.h"
#include "KvXmlTransformRun.h"

namespace KVXML {
namespace detail {
namespace {

// The local file a style-sheet URI names (its path, unescaped), or false for anything that is
// not a local file: other schemes, a host other than the local one, an unparsable URI.
bool LocalFilePath(const xmlChar* uri_text, std::string* path) {
  UriHandle uri(xmlParseURI(reinterpret_cast<const char*>(uri_text)));
  if (!uri || !uri->path || uri->path[0] == '\0') return false;
  if (uri->scheme && std::strcmp(uri->scheme, "file") != 0) return false;
  if (uri->server && uri->server[0] != '\0' && std::strcmp(uri->server, "localhost") != 0)
    return false;
  path->assign(uri->path);
  return true;
}

bool IsXsltName(xmlNodePtr node, const char* name) {
  return node->ns && xmlStrEqual(node->ns->href, XSLT_NAMESPACE) &&
         xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

bool WithinAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots)
    if (IsBelow(path, root)) return true;
  return false;
}

// One parse of a style sheet or an included file: the document, or why there is none.
struct SheetParse {
  DocHandle doc;
  std::string refused;  // the first external load refused (no document then)
  int error_line = 0;   // the line of the parser's last error
};

// The one guarded parse of style sheets and the files they include: `bytes` (at most
// kStylesheetBytes) as a document named `url`, with line numbers, into the dictionary `dict`
// (null: its own), external entities and DTDs refused as in a loaded document (the first
// refusal stops the parse). The parser's own messages quote the file's text: they are kept out
// of the run's messages, which keep the position only.
SheetParse ParseSheet(const std::string& bytes, const char* url, xmlDictPtr dict) {
  SheetParse parsed;
  if (bytes.size() > kStylesheetBytes) return parsed;
  ParserHandle parser(xmlNewParserCtxt());
  if (!parser) return parsed;
  UseDictionary(parser.get(), dict);
  TransformRun* const run = t_run;
  TransformRun muted;
  t_run = &muted;
  {
    ScopedLoadGuard guard(std::string(), parser.get());
    parsed.doc.reset(xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()),
                                       url, nullptr, ParseOptions() | XML_PARSE_NOCDATA));
    parsed.refused = guard.Refused();
  }
  parsed.error_line = parser->lastError.line;
  t_run = run;
  if (!parsed.refused.empty()) parsed.doc.reset();
  return parsed;
}

}  // namespace

// The file at `path` opened for reading when it is a regular file, with its state in `info`;
// -1 otherwise.
int OpenRegularFile(const std::string& path, struct stat* info) {
  if (path.empty()) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (KvUFileReplace::PrepareRead(fd, path.c_str()) != 0 || fstat(fd, info) != 0 ||
      !S_ISREG(info->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A style sheet is an xsl:stylesheet or xsl:transform document, or a literal result element
// carrying xsl:version (the simplified form).
bool IsStylesheet(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return false;
  if (IsXsltName(root, "stylesheet") || IsXsltName(root, "transform")) return true;
  return xmlHasNsProp(root, reinterpret_cast<const xmlChar*>("version"), XSLT_NAMESPACE) != nullptr;
}

// `path` made absolute against the current directory.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char here[PATH_MAX];
  if (!getcwd(here, sizeof here)) return path;
  return std::string(here) + "/" + path;
}

// `path` made absolute against the current directory, its "." and ".." steps and repeated
// slashes taken out without looking at the disk; empty for an empty path.
std::string LexicalPath(const std::string& path) {
  return path.empty() ? std::string() : NormalPath(path);
}

// Adds a folder the style sheet may include from, as written and as resolved on the disk.
void AddIncludeRoot(std::vector<std::string>* roots, const std::string& folder) {
  const std::string lexical = LexicalPath(folder);
  if (lexical.empty()) return;
  roots->push_back(lexical);
  char resolved[PATH_MAX];
  if (realpath(lexical.c_str(), resolved)) roots->push_back(resolved);
}

// Makes `parser` put its names into `dict` (null: its own dictionary).
void UseDictionary(xmlParserCtxtPtr parser, xmlDictPtr dict) {
  if (!dict) return;
  if (parser->dict) xmlDictFree(parser->dict);
  parser->dict = dict;
  xmlDictReference(dict);
}

// The loader of libxslt: style sheets included or imported at compile time are read from local
// files in the folders allowed for them only, and parsed under the parser's entity policy;
// document() loads at run time are refused. A file outside those folders is refused with the
// same error as a network location, before its existence is looked at, and nothing that an
// included file holds is quoted in a message unless it is a style sheet.
xmlDocPtr LoadDocument(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType type) {
  const char* shown = uri ? reinterpret_cast<const char*>(uri) : "";
  if (type == XSLT_LOAD_DOCUMENT) {
    if (t_run) t_run->Refuse(std::string("document() refused: ") + shown + "\n");
    return nullptr;
  }
  const std::string refused = std::string("Loading of a non-local style sheet refused: ") + shown;
  std::string path;
  if (!uri || !LocalFilePath(uri, &path)) {
    if (t_run) t_run->Refuse(refused + "\n");
    return nullptr;
  }
  const std::string lexical = LexicalPath(path);
  if (!t_run || !WithinAny(lexical, t_run->include_roots)) {
    if (t_run) t_run->Refuse(refused + "\n");
    return nullptr;
  }
  // The file actually opened must lie in an allowed folder, its links and ".." resolved as
  // the kernel resolved them. Only regular files: a device or a pipe named by a hostile href
  // would never end.
  const ConfinedFile file = OpenConfined(path, t_run->include_roots);
  if (file.outcome == ConfinedFile::kOutside) {
    t_run->Refuse(refused + "\n");
    return nullptr;
  }
  std::string bytes;
  if (file.outcome != ConfinedFile::kOpened || !ReadAndClose(file.fd, &bytes)) {
    t_run->Append(std::string("Cannot read the style sheet ") + shown + "\n");
    return nullptr;
  }
  if (bytes.size() > kStylesheetBytes) {
    t_run->Append(std::string("The style sheet is too large: ") + shown + "\n");
    return nullptr;
  }
  const std::string over_limit = RefuseDocument(bytes.data(), bytes.size());
  if (!over_limit.empty()) {
    t_run->Append(std::string("The style sheet ") + shown + " is refused: " + over_limit + "\n");
    return nullptr;
  }
  // The included file shares the style sheet's dictionary, as libxslt expects.
  SheetParse parsed = ParseSheet(bytes, reinterpret_cast<const char*>(uri), dict);
  if (!parsed.refused.empty()) {
    t_run->Refuse(RefusedLoadFailure(parsed.refused).message + "\n");
    return nullptr;
  }
  if (!parsed.doc) {
    t_run->Append(std::string("The style sheet ") + shown + " is not well-formed XML (line " +
                  std::to_string(parsed.error_line) + ")\n");
    return nullptr;
  }
  if (!IsStylesheet(parsed.doc.get())) {
    t_run->Append(std::string("The file ") + shown + " is not an XSLT style sheet\n");
    return nullptr;
  }
  return parsed.doc.release();
}

// The file at `path` opened again for reading, when it is still the regular file that was
// loaded (`loaded`, its state then): a file replaced or rewritten since is not read, so that the
// transform judges the bytes the load judged. -1 otherwise.
int OpenLoadedFile(const std::string& path, const FileStamp& loaded) {
  if (path.empty() || loaded.size < 0) return -1;
  struct stat info;
  const int fd = OpenRegularFile(path, &info);
  if (fd >= 0 && StampOf(loaded.path, info) != loaded) {
    close(fd);
    return -1;
  }
  return fd;
}

// The style sheet at `path` parsed from its file, with line numbers, under the parser's entity
// policy; null when it is not a regular file of at most kStylesheetBytes or does not parse (the
// loaded document serves then). The parser's messages are not kept: the load already reported any.
xmlDocPtr ParseStylesheetFile(const std::string& path, const FileStamp& loaded, xmlDictPtr dict) {
  if (loaded.size > static_cast<long long>(kStylesheetBytes)) return nullptr;
  const int fd = OpenLoadedFile(path, loaded);
  if (fd < 0) return nullptr;
  std::string bytes(static_cast<std::size_t>(loaded.size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return nullptr;
  return ParseSheet(bytes, path.c_str(), dict).doc.release();
}

}  // namespace detail
}  // namespace KVXML
