// File: schema/SchemaLoad.cpp
// The files a schema being compiled reads: confined opens, the xml: namespace's schema and the
// place of an include in its schema document.
#include "SchemaLoad.h"

#include <fcntl.h>
#include <kvutil/KvUServices.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../KvXmlCommon.h"
#include "../kernel/Handles.h"

namespace KVXML {
namespace detail {

// Serves the files libxml2 asks for while a schema compiles and turns failed loads into messages
// placed in the schema text. LoadSchemaFile answers one fixed URL from a built-in text; it turns
// other URLs into local paths, checks them on paper with NormalPath and IsBelow, then again on the
// real path in OpenConfined. A load that gives no content leaves its reason in a SchemaLoadFailure
// and marks the thread's last error. SchemaLoadReport::Take pairs libxml2's error with the latest
// recorded reason, and Finish, run after the compilation, builds the messages. FindSchemaTag
// parses the schema document a second time to find where the tag begins.
const char kXmlNamespaceSchemaUrl[] = "http://www.w3.org/2001/xml.xsd";

namespace {

// The attributes of the xml: namespace: xml:lang (a language tag, or empty to say none),
// xml:space (default or preserve), xml:base (a URI reference), xml:id (an ID), and the group
// of all four.
const char kXmlNamespaceSchema[] =
    "<?xml version='1.0'?>\n"
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'\n"
    "           targetNamespace='http://www.w3.org/XML/1998/namespace'>\n"
    " <xs:attribute name='lang'>\n"
    "  <xs:simpleType>\n"
    "   <xs:union memberTypes='xs:language'>\n"
    "    <xs:simpleType>\n"
    "     <xs:restriction base='xs:string'><xs:enumeration value=''/></xs:restriction>\n"
    "    </xs:simpleType>\n"
    "   </xs:union>\n"
    "  </xs:simpleType>\n"
    " </xs:attribute>\n"
    " <xs:attribute name='space'>\n"
    "  <xs:simpleType>\n"
    "   <xs:restriction base='xs:NCName'>\n"
    "    <xs:enumeration value='default'/>\n"
    "    <xs:enumeration value='preserve'/>\n"
    "   </xs:restriction>\n"
    "  </xs:simpleType>\n"
    " </xs:attribute>\n"
    " <xs:attribute name='base' type='xs:anyURI'/>\n"
    " <xs:attribute name='id' type='xs:ID'/>\n"
    " <xs:attributeGroup name='specialAttrs'>\n"
    "  <xs:attribute ref='xml:base'/>\n"
    "  <xs:attribute ref='xml:lang'/>\n"
    "  <xs:attribute ref='xml:space'/>\n"
    "  <xs:attribute ref='xml:id'/>\n"
    " </xs:attributeGroup>\n"
    "</xs:schema>\n";

// The real path of an open descriptor, as the kernel knows it; empty when it cannot be had.
std::string DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX + 1];
  // readlink writes no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(target, static_cast<std::size_t>(n));
}

// libxml2 tells a schema it could not locate (an import of it is skipped) from one it could
// not parse (an error) by the domain of the thread's last error.
void MarkNotLocated(const std::string& url) {
  xmlError error;
  // Zeroed so that the string fields not set below are null when xmlCopyError duplicates them.
  std::memset(&error, 0, sizeof error);
  error.domain = XML_FROM_IO;
  error.code = XML_IO_LOAD_ERROR;
  error.level = XML_ERR_WARNING;
  std::string message = "failed to load \"" + url + "\"";
  error.message = &message[0];
  // The copy owns its strings, so `message` may go out of scope afterwards.
  xmlCopyError(&error, __xmlLastError());
}

// Gives an input made from memory or a descriptor the URL it stands for, so that error messages
// name it and relative locations inside it resolve against it. A null input passes through as
// null, which lets callers wrap a creation call directly.
xmlParserInputPtr InputWithName(xmlParserCtxtPtr ctxt, xmlParserInputPtr in, const char* url) {
  if (!in) return nullptr;
  if (in->filename) xmlFree(const_cast<char*>(in->filename));
  in->filename = reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(url)));
  in->directory = xmlParserGetDirectory(url);
  // The context gets its own duplicate, because context and input each free their directory.
  if (ctxt && !ctxt->directory && in->directory)
    ctxt->directory =
        reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(in->directory)));
  return in;
}

// The user data of the second parse in FindSchemaTag. The caller sets the context, the bytes and
// the line; OnStart fills `found` at the first matching tag and then ignores the rest.
struct TagSearch {
  xmlParserCtxtPtr ctxt = nullptr;
  const std::string* bytes = nullptr;
  long line = 0;
  SchemaTag found;
  bool done = false;
  static void OnStart(void* data, const xmlChar* local, const xmlChar*, const xmlChar* uri, int,
                      const xmlChar**, int nb_attributes, int, const xmlChar** attributes) {
    auto* search = static_cast<TagSearch*>(data);
    xmlParserInputPtr in = search->ctxt->input;
    if (search->done || !in || in->line != search->line || !in->base || !in->cur) return;
    static const char* const kNames[] = {"include", "import", "redefine", "override"};
    if (!uri ||
        std::strcmp(reinterpret_cast<const char*>(uri), "http://www.w3.org/2001/XMLSchema") != 0)
      return;
    bool named = false;
    for (const char* name : kNames)
      named = named || std::strcmp(reinterpret_cast<const char*>(local), name) == 0;
    if (!named) return;
    search->done = true;
    for (int i = 0; i < nb_attributes; ++i) {
      // SAX2 passes five pointers for an attribute: local name, prefix, namespace, and the start
      // and end of the value. The value has no terminating null, so its length is the difference
      // of the last two. A null namespace picks the plain schemaLocation.
      const xmlChar** a = attributes + 5 * i;
      if (!a[2] && std::strcmp(reinterpret_cast<const char*>(a[0]), "schemaLocation") == 0)
        search->found.location.assign(reinterpret_cast<const char*>(a[3]),
                                      static_cast<std::size_t>(a[4] - a[3]));
    }
    // The whole document is in memory: its "<" is the last one before the parser's place (an
    // attribute value holds none), its line and column counted from the start.
    const std::string& text = *search->bytes;
    std::size_t at = static_cast<std::size_t>(in->cur - in->base);
    // The parser's buffer need not match the file byte for byte, for example after a conversion to
    // UTF-8, so the offset is held within the text.
    if (at > text.size()) at = text.size();
    const std::size_t lt = text.rfind('<', at);
    if (lt == std::string::npos) return;
    long line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < lt; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    long column = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
    // advances the column by one.
    for (std::size_t i = line_start; i < lt; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;  // characters
    search->found.line = line;
    search->found.column = column;
    // Nothing after the tag is needed, so the rest of the document is not parsed.
    xmlStopParser(search->ctxt);
  }
  static void Quiet(void*, xmlErrorPtr) {}
};

}  // namespace

// Closes the descriptor on success and failure alike, so the caller must not close it again. Data
// is appended to `bytes`, which is not cleared first and keeps what was read before an error.
bool ReadAndClose(int fd, std::string* bytes) {
  char piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Works on the text alone and follows no links, so the result can differ from what the kernel
// would open; OpenConfined checks the real path for that reason. "/a/b/../c/./d" becomes "/a/c/d".
// A ".." at the root is dropped, and doubled slashes collapse. The result is empty when the
// current folder cannot be had, and IsBelow then answers false.
std::string NormalPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::string();
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::vector<std::string> steps;
  for (std::size_t at = 0; at <= absolute.size();) {
    std::size_t next = absolute.find('/', at);
    if (next == std::string::npos) next = absolute.size();
    const std::string step = absolute.substr(at, next - at);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = next + 1;
  }
  std::string out;
  for (const std::string& step : steps) out += "/" + step;
  return out.empty() ? "/" : out;
}

// The character after the prefix must be a slash: "/data/schemas2" starts with "/data/schemas" but
// is not below it. The root is handled apart because its own slash is already the last character
// of the prefix. An empty path or folder gives false, so an unresolved path is refused.
bool IsBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.empty()) return false;
  if (folder == "/") return path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Opens first and judges afterwards, so the type and the real path belong to the file held in the
// descriptor, even if the path is pointed elsewhere meanwhile. Each refusal closes the descriptor
// and leaves `fd` at -1, so only kOpened gives the caller something to close.
ConfinedFile OpenConfined(const std::string& path, const std::vector<std::string>& folders) {
  ConfinedFile file;
  // Not blocking: a FIFO without a writer opens at once, and is then refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    file.error = errno;
    file.outcome =
        errno == ENOENT || errno == ENOTDIR ? ConfinedFile::kNotFound : ConfinedFile::kUnreadable;
    return file;
  }
  if (::fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
    ::close(fd);
    file.outcome = ConfinedFile::kNotRegular;
    return file;
  }
  file.real = DescriptorPath(fd);
  if (file.real.empty()) {
    // Without /proc: the path resolved as the kernel resolves it, taken only when it names the
    // very file opened.
    char resolved[PATH_MAX];
    struct stat again;
    if (::realpath(path.c_str(), resolved) && ::stat(resolved, &again) == 0 &&
        again.st_dev == file.info.st_dev && again.st_ino == file.info.st_ino)
      file.real = resolved;
  }
  bool inside = false;
  // If neither way gave a real path, `real` is empty, IsBelow is false for every folder, and the
  // file is refused as outside.
  for (const std::string& folder : folders) inside = inside || IsBelow(file.real, folder);
  if (!inside) {
    ::close(fd);
    file.outcome = ConfinedFile::kOutside;
    return file;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.fd = fd;
  file.outcome = ConfinedFile::kOpened;
  return file;
}

std::string LocalPathOfUrl(const char* url) {
  if (!url) return std::string();
  std::string path(url);
  if (path.compare(0, 7, "file://") == 0) {
    path.erase(0, 7);
    if (path.compare(0, 9, "localhost") == 0) path.erase(0, 9);
  }
  if (path.find("://") != std::string::npos) return std::string();  // not a local file
  struct stat info;
  // The literal name is tried first, so a file really called "a%20b.xsd" is found; only when it
  // does not exist is "a b.xsd" used.
  if (::stat(path.c_str(), &info) != 0 && path.find('%') != std::string::npos) {
    const CharStringHandle unescaped(xmlURIUnescapeString(path.c_str(), 0, nullptr));
    if (unescaped) path = unescaped.get();
  }
  return path;
}

xmlParserInputPtr LoadSchemaFile(const char* url, xmlParserCtxtPtr ctxt, const std::string& folder,
                                 SchemaLoadFailure* failure, std::string* stamp_path,
                                 struct stat* opened) {
  const std::string name = url ? url : "";
  stamp_path->clear();
  // Compared before any path work: this schema needs no disk access, and `stamp_path` stays empty
  // because no file decides the answer.
  if (name == kXmlNamespaceSchemaUrl) {
    return InputWithName(
        ctxt, xmlNewStringInputStream(ctxt, reinterpret_cast<const xmlChar*>(kXmlNamespaceSchema)),
        url);
  }
  failure->url = name;
  const std::string path = LocalPathOfUrl(url);
  if (path.empty()) {
    failure->why = "refused (not a local file: schemas are never loaded from the network)";
  } else if (!IsBelow(NormalPath(path), folder)) {
    // Refused before its existence is looked at.
    failure->why = "refused (outside the schema folder " + folder + ")";
  } else {
    *stamp_path = path;  // whatever the answer, it holds while the path leads where it led
    // The check on paper has passed, but a link inside the folder may still lead out of it, which
    // this open detects.
    const ConfinedFile file = OpenConfined(path, {folder});
    switch (file.outcome) {
      case ConfinedFile::kOpened: {
        *opened = file.info;
        xmlParserInputBufferPtr buffer =
            xmlParserInputBufferCreateFd(file.fd, XML_CHAR_ENCODING_NONE);
        // Ownership moves step by step: the descriptor is closed here while no buffer exists, the
        // buffer closes it once made, and the input owns the buffer after that.
        if (!buffer) {
          ::close(file.fd);
          return nullptr;
        }
        xmlParserInputPtr in = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
        if (!in) {
          xmlFreeParserInputBuffer(buffer);  // closes the file
          return nullptr;
        }
        return InputWithName(ctxt, in, url);
      }
      case ConfinedFile::kNotFound:
        failure->why = "not found (" + path + ")";
        break;
      case ConfinedFile::kOutside:
        failure->why =
            "refused (outside the schema folder " + folder + ": it leads to " + file.real + ")";
        break;
      case ConfinedFile::kNotRegular:
        failure->why = "refused (not a regular file: " + path + ")";
        break;
      case ConfinedFile::kUnreadable:
        failure->why = "cannot be read (" + path + ": " + std::strerror(file.error) + ")";
        break;
    }
  }
  // Reached by both early refusals and by each outcome other than kOpened. Without the mark,
  // libxml2 would treat a missing import as a parse failure instead of skipping it.
  MarkNotLocated(name);
  return nullptr;
}

// Must be called as errors arrive, since it pairs the error with the guard's last failure at that
// moment. Errors with other codes, or arriving before any load failed, are left to the caller.
bool SchemaLoadReport::Take(const xmlError* error, bool first) {
  if (!error || !m_guard || m_guard->SchemaFailures().empty()) return false;
  Placed placed;
  switch (error->code) {
    case XML_SCHEMAP_SRC_INCLUDE:
      placed.kind = "xs:include";
      break;
    case XML_SCHEMAP_SRC_REDEFINE:
      placed.kind = "xs:redefine";
      break;
    case XML_SCHEMAP_WARN_UNLOCATED_SCHEMA:
    case XML_SCHEMAP_SRC_IMPORT:
      placed.kind = "xs:import";
      break;
    default:
      return false;
  }
  placed.file = error->file ? error->file : "";
  placed.line = error->line;
  placed.location = error->str1 ? error->str1 : "";
  placed.load = m_guard->SchemaFailures().back();
  placed.skipped = error->level < XML_ERR_ERROR;
  // The size before push_back is the index of the record about to be added. A skipped import is
  // only a warning and so never becomes the first error.
  if (first && !placed.skipped) m_first = static_cast<int>(m_placed.size());
  m_placed.push_back(placed);
  return true;
}

// Gives text such as "/s/top.xsd:4:3: xs:include of "part.xsd": not found (/s/part.xsd)". When the
// tag is not found again, libxml2's line and location stand in and the column is 0.
std::string SchemaLoadReport::Describe(const Placed& placed) const {
  SchemaTag tag = FindSchemaTag(placed.file, placed.line, m_guard->AllowedDirectory());
  if (!tag.line) tag.line = placed.line;
  if (tag.location.empty()) tag.location = placed.location;
  return placed.file + ":" + std::to_string(tag.line) + ":" + std::to_string(tag.column) + ": " +
         placed.kind + " of \"" + tag.location + "\": " + placed.load.why;
}

void SchemaLoadReport::Finish(ParseFailure* failure) {
  std::string skipped;
  for (const Placed& placed : m_placed) {
    if (!placed.skipped) continue;
    const std::string text = Describe(placed);
    KvUSysError::LogUTF8String(("Warning, " + text + "; the import is skipped\n").c_str());
    skipped += (skipped.empty() ? "" : "; ") + text;
  }
  // Skipped imports are logged above even when the compilation succeeded; from here on only a
  // failed one has a message to change.
  if (!failure->Failed()) return;
  if (m_first >= 0) {
    failure->message = Describe(m_placed[static_cast<std::size_t>(m_first)]);
    failure->line = m_placed[static_cast<std::size_t>(m_first)].line;
    failure->column = 0;
  } else if (!skipped.empty()) {
    failure->message += " (imports skipped: " + skipped + ")";
  }
}

SchemaTag FindSchemaTag(const std::string& url, long line, const std::string& folder) {
  TagSearch search;
  if (line <= 0) return search.found;
  const ConfinedFile file = OpenConfined(LocalPathOfUrl(url.c_str()), {folder});
  std::string bytes;
  // The order of the tests matters: the descriptor is read, and thereby closed, only if it was
  // opened. The size limit is there because libxml2 takes the length as an int.
  if (file.outcome != ConfinedFile::kOpened || !ReadAndClose(file.fd, &bytes) ||
      bytes.size() > static_cast<std::size_t>(INT_MAX))
    return search.found;
  const ParserHandle parser(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!parser) return search.found;
  xmlParserCtxtPtr ctxt = parser.get();
  search.ctxt = ctxt;
  search.bytes = &bytes;
  search.line = line;
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  // Without this mark libxml2 ignores startElementNs and the search would see no tags.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = TagSearch::OnStart;
  sax.serror = TagSearch::Quiet;
  // Copied into the context's own table, which libxml2 frees with the context; a pointer to the
  // local one would not do. Replacing the default handlers also means that no tree is built.
  std::memcpy(ctxt->sax, &sax, sizeof sax);
  ctxt->userData = &search;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  {
    ScopedLoadGuard refuse_all;  // the document's own external entities are never read
    // The return value is not needed: a stopped or broken parse leaves in `found` whatever was
    // reached, or zeros.
    xmlParseDocument(ctxt);
  }
  return search.found;
}

}  // namespace detail
}  // namespace KVXML
