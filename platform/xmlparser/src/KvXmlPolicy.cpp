// File: KvXmlPolicy.cpp
// The libxml2 settings of the parser stand-in in one place: initialisation, the options, the
// one external-entity loader, the file input, error mapping, text conversion and the class
// registration.
#include <fcntl.h>
#include <kvutil/KvUStrings.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KvXmlCommon.h"

namespace KVXML {
namespace detail {

HRESULT CreateDomDocument(const IID& iid, void** out);
HRESULT CreateSaxReader(const IID& iid, void** out);
HRESULT CreateSchemaCache(const IID& iid, void** out);

namespace {

thread_local ScopedLoadGuard* t_guard = nullptr;
// The loader in force before ours was installed; loads outside our parses go to it.
xmlExternalEntityLoader g_host_loader = nullptr;

// One parser context for each thread, reused from parse to parse: making and freeing a context
// (and the name dictionary in it) takes libxml2's process-wide dictionary lock, which threads
// validating many small files would otherwise queue on. Never shared between threads; a parse
// started while the thread's context is in use gets a context of its own.
constexpr std::size_t kKeptDictBytes = std::size_t(1) << 20;
struct ThreadParser {
  xmlParserCtxtPtr ctxt = nullptr;
  bool busy = false;
  ThreadParser() = default;
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ~ThreadParser() {
    if (ctxt) xmlFreeParserCtxt(ctxt);
  }
};
thread_local ThreadParser t_parser;

std::string ResolveLocalPath(const char* url) {
  if (!url) return std::string();
  std::string path(url);
  if (path.compare(0, 7, "file://") == 0) {
    path.erase(0, 7);
    if (path.compare(0, 9, "localhost") == 0) path.erase(0, 9);
  }
  if (path.find("://") != std::string::npos) return std::string();  // not a local file
  struct stat info;
  if (stat(path.c_str(), &info) != 0 && path.find('%') != std::string::npos) {
    char* unescaped = xmlURIUnescapeString(path.c_str(), 0, nullptr);
    if (unescaped) {
      path = unescaped;
      xmlFree(unescaped);
    }
  }
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::string();
  return resolved;
}

// The stand-in's only external-entity loader.
xmlParserInputPtr LoaderEntry(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  return GuardedLoader(url, id, ctxt);
}

// Reads the file in pieces that stay in the cache (libxml2 asks for 4 KB at a time; a read
// each time costs more system calls, a large buffer more cache misses).
struct ReadSource {
  int fd;
  char buffer[1 << 16];
  std::size_t begin = 0;
  std::size_t end = 0;
};

int ReadCallback(void* context, char* out, int length) {
  auto* source = static_cast<ReadSource*>(context);
  if (source->begin == source->end) {
    ssize_t got;
    do {
      got = ::read(source->fd, source->buffer, sizeof(source->buffer));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    source->begin = 0;
    source->end = static_cast<std::size_t>(got);
    if (got == 0) return 0;
  }
  std::size_t n = source->end - source->begin;
  if (n > static_cast<std::size_t>(length)) n = static_cast<std::size_t>(length);
  std::memcpy(out, source->buffer + source->begin, n);
  source->begin += n;
  return static_cast<int>(n);
}

int CloseCallback(void* context) {
  auto* source = static_cast<ReadSource*>(context);
  ::close(source->fd);
  delete source;
  return 0;
}

// Widens the ASCII run at the start of `text` into `out`; answers its length.
std::size_t WidenAscii(const char* text, std::size_t length, wchar_t* out) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= length) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(bytes) != 0) break;  // a byte with the top bit set
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    __m128i* w = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(w, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(w + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(w + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(w + 3, _mm_unpackhi_epi16(hi, zero));
    i += 16;
  }
#endif
  while (i < length && static_cast<unsigned char>(text[i]) < 0x80) {
    out[i] = static_cast<unsigned char>(text[i]);
    ++i;
  }
  return i;
}

bool Contains(const char* text, const char* part) {
  return text && std::strstr(text, part) != nullptr;
}

}  // namespace

xmlParserInputPtr GuardedLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  ScopedLoadGuard* guard = t_guard;
  if (guard && !guard->m_allowed.empty()) {
    const std::string path = ResolveLocalPath(url);
    const std::string& dir = guard->m_allowed;
    // Only files directly in that directory: no subdirectories, no way out through links.
    if (!path.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/' && path.find('/', dir.size() + 1) == std::string::npos) {
      struct stat info;
      if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return xmlNewInputFromFile(ctxt, path.c_str());
    }
  }
  // A load outside our parses belongs to the host's own use of libxml2 in the same process:
  // it keeps the loader it had before ours.
  if (!guard) return g_host_loader ? g_host_loader(url, id, ctxt) : nullptr;
  const std::string name = url ? url : (id ? id : "?");
  if (guard->m_refused.empty()) {
    guard->m_refused = name;
    if (guard->m_parser) xmlStopParser(guard->m_parser);
  }
  if (guard->m_notifier) guard->m_notifier(guard->m_notifier_context, name);
  return nullptr;
}

ScopedLoadGuard::ScopedLoadGuard(std::string allowed_directory, xmlParserCtxtPtr parser)
    : m_allowed(std::move(allowed_directory)), m_parser(parser), m_previous(t_guard) {
  t_guard = this;
}

ScopedLoadGuard::~ScopedLoadGuard() {
  t_guard = m_previous;
}

xmlEntityPtr ParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name) {
  xmlEntityPtr entity = xmlSAX2GetParameterEntity(ctxt, name);
  if (entity && entity->etype == XML_EXTERNAL_PARAMETER_ENTITY && ctxt) ctxt->hasPErefs = 1;
  return entity;
}

ParseFailure RefusedLoadFailure(const std::string& url) {
  ParseFailure failure;
  failure.code = KVXML_E_ACCESS_DENIED;
  failure.message = "loading of the external resource \"" + url + "\" refused";
  return failure;
}

std::string CanonicalDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::string();
  std::string dir(resolved);
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  dir.resize(slash == 0 ? 1 : slash);
  return dir;
}

void EnsureParserPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallTransformAllocator();
    xmlInitParser();
    g_host_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(LoaderEntry);
  });
}

int ParseOptions() {
  return XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_BIG_LINES;
}

std::string TrimMessage(const char* message) {
  std::string text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

HRESULT MapError(const xmlError* error) {
  if (!error) return KVXML_E_NOT_WELL_FORMED;
  switch (error->domain) {
    case XML_FROM_SCHEMASV:
      return KVXML_E_SCHEMA_VIOLATION;
    case XML_FROM_SCHEMASP:
      return KVXML_E_SCHEMA_LOAD;
    case XML_FROM_I18N:
      return KVXML_E_ENCODING;
    default:
      break;
  }
  switch (error->code) {
    case XML_ERR_NO_MEMORY:
      return E_OUTOFMEMORY;
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_NAME_TOO_LONG:
      return KVXML_E_LIMIT;
    case XML_ERR_UNKNOWN_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
    case XML_ERR_ENCODING_NAME:
    case XML_ERR_INVALID_ENCODING:
      return KVXML_E_ENCODING;
    case XML_ERR_INVALID_CHAR:
      if (Contains(error->message, "UTF-8") || Contains(error->message, "encoding"))
        return KVXML_E_ENCODING;
      break;
    default:
      break;
  }
  if (Contains(error->message, "XML_PARSE_HUGE") || Contains(error->message, "amplification"))
    return KVXML_E_LIMIT;
  return KVXML_E_NOT_WELL_FORMED;
}

xmlParserCtxtPtr CreateFileParser(const std::string& path, xmlSAXHandler* sax, void* user_data,
                                  ParseFailure* failure) {
  EnsureParserPolicy();
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = errno;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    fd = -1;
    error = EISDIR;
  }
  if (fd < 0) {
    failure->code =
        (error == EACCES || error == EPERM) ? KVXML_E_ACCESS_DENIED : KVXML_E_FILE_NOT_FOUND;
    const char* why = error == EISDIR   ? "it is a directory"
                      : error == EACCES ? "access denied"
                      : error == EPERM  ? "access denied"
                                        : "no such file";
    failure->message = "cannot open the file \"" + path + "\": " + why;
    return nullptr;
  }
  auto* source = new ReadSource;
  source->fd = fd;
  xmlParserCtxtPtr ctxt = nullptr;
  if (!t_parser.busy && t_parser.ctxt) {
    ctxt = t_parser.ctxt;
    xmlParserInputBufferPtr buffer =
        xmlParserInputBufferCreateIO(ReadCallback, CloseCallback, source, XML_CHAR_ENCODING_NONE);
    if (!buffer) {
      CloseCallback(source);
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    // The context was reset when its last parse ended; our handlers replace the previous ones.
    std::memcpy(ctxt->sax, sax, sizeof(xmlSAXHandler));
    ctxt->userData = user_data;
    xmlParserInputPtr input = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
    if (!input) {
      xmlFreeParserInputBuffer(buffer);  // closes the file
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    inputPush(ctxt, input);
  } else {
    // libxml2 frees the input (and so closes the file) when the context cannot be made.
    ctxt = xmlCreateIOParserCtxt(sax, user_data, ReadCallback, CloseCallback, source,
                                 XML_CHAR_ENCODING_NONE);
    if (!ctxt) {
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    if (!t_parser.busy) t_parser.ctxt = ctxt;
  }
  if (ctxt == t_parser.ctxt) t_parser.busy = true;
  xmlCtxtUseOptions(ctxt, ParseOptions());
  return ctxt;
}

void StartParserDocument(xmlParserCtxtPtr ctxt) {
  const int dict_names = ctxt->dictNames;
  ctxt->dictNames = 0;
  xmlSAX2StartDocument(ctxt);
  ctxt->dictNames = dict_names;
}

void ReleaseFileParser(xmlParserCtxtPtr ctxt, bool reusable) {
  if (!ctxt) return;
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (ctxt != t_parser.ctxt) {
    xmlFreeParserCtxt(ctxt);
    return;
  }
  t_parser.busy = false;
  if (reusable && ctxt->dict && xmlDictGetUsage(ctxt->dict) <= kKeptDictBytes) {
    // The reset closes the file now. The context is kept only when nothing of the parse is
    // left in it (stopped parses included): no input, no open element, namespace or entity
    // count, no attribute defaults of the document's DTD.
    xmlCtxtReset(ctxt);
    if (ctxt->inputNr == 0 && ctxt->nodeNr == 0 && ctxt->nameNr == 0 && ctxt->spaceNr == 0 &&
        ctxt->nsNr == 0 && ctxt->depth == 0 && ctxt->nbentities == 0 && ctxt->sizeentities == 0 &&
        ctxt->sizeentcopy == 0 && !ctxt->myDoc && !ctxt->attsDefault && !ctxt->attsSpecial)
      return;
  }
  t_parser.ctxt = nullptr;
  xmlFreeParserCtxt(ctxt);
}

void AppendUtf8AsWide(std::wstring& out, const char* text, std::size_t length) {
  // UTF-8 never has fewer bytes than characters: widen the ASCII run in place.
  const std::size_t old = out.size();
  out.resize(old + length);
  const std::size_t i = WidenAscii(text, length, &out[old]);
  if (i == length) return;
  out.resize(old + i);
  KvUUtf8::AppendWide(out, text + i, length - i);
}

const wchar_t* WideScratch::Convert(const char* text, std::size_t length, std::size_t* out_length) {
  if (length + 1 > m_capacity) {
    m_capacity = length + 1 > 256 ? length + 1 : 256;
    m_data.reset(new wchar_t[m_capacity]);
  }
  wchar_t* w = m_data.get();
  const std::size_t i = WidenAscii(text, length, w);
  if (i == length) {
    w[i] = 0;
    *out_length = length;
    return w;
  }
  m_slow.assign(w, i);
  KvUUtf8::AppendWide(m_slow, text + i, length - i);
  *out_length = m_slow.size();
  return m_slow.c_str();
}

BSTR Utf8ToBstr(const char* text, std::size_t length) {
  BSTR out = SysAllocStringLen(nullptr, static_cast<unsigned int>(length));
  if (!out) return nullptr;
  if (WidenAscii(text, length, out) == length) return out;
  SysFreeString(out);
  thread_local std::wstring wide;
  wide.clear();
  AppendUtf8AsWide(wide, text, length);
  return SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
}

std::string PathFromWide(const wchar_t* path, std::size_t length) {
  std::string out;
  if (path) KvUUtf8::AppendUtf8(out, path, length);
  if (out.compare(0, 7, "file://") == 0) {
    out.erase(0, 7);
    if (out.compare(0, 9, "localhost") == 0) out.erase(0, 9);
  }
  return out;
}

}  // namespace detail

void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::EnsureParserPolicy();
    KvComRegisterClass(KV_UUIDOF(DOMDocument60), detail::CreateDomDocument);
    KvComRegisterClass(KV_UUIDOF(SAXXMLReader60), detail::CreateSaxReader);
    KvComRegisterClass(KV_UUIDOF(XMLSchemaCache60), detail::CreateSchemaCache);
    KvComRegisterErrorText(KVXML_E_NOT_WELL_FORMED, L"The XML document is not well-formed.");
    KvComRegisterErrorText(KVXML_E_SCHEMA_VIOLATION,
                           L"The XML document does not conform to its schema.");
    KvComRegisterErrorText(KVXML_E_SCHEMA_LOAD, L"The XML schema cannot be compiled.");
    KvComRegisterErrorText(KVXML_E_FILE_NOT_FOUND, L"The XML file cannot be opened.");
    KvComRegisterErrorText(KVXML_E_ACCESS_DENIED, L"Loading an external resource was refused.");
    KvComRegisterErrorText(KVXML_E_LIMIT, L"A limit of the XML parser was exceeded.");
    KvComRegisterErrorText(KVXML_E_ENCODING, L"The XML document has an encoding error.");
    KvComRegisterErrorText(KVXML_E_TRANSFORM, L"The XSLT transformation failed.");
    KvComRegisterErrorText(KVXML_E_NOT_STYLESHEET, L"The document is not an XSLT style sheet.");
    KvComRegisterErrorText(KVXML_E_XSLT_SECURITY,
                           L"The XSLT operation was refused by the security policy.");
    KvComRegisterErrorText(KVXML_E_XSLT_TERMINATED,
                           L"The XSLT transformation was terminated by the style sheet.");
  });
}

}  // namespace KVXML
