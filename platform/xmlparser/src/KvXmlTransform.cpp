// File: KvXmlTransform.cpp
// The XSLT transform behind IXMLDOMNode::transformNode and transformNodeToObject, over
// libxslt: both documents parsed from their files into libxml2 trees (or rebuilt from the
// loaded trees when they have no regular file), the style sheet compiled and applied under a
// restrictive security policy and the limits of the thread's settings, and the result
// serialised as its xsl:output asks, always in UTF-8, piece by piece into its sink.
#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUStrings.h>
#include <libexslt/exslt.h>
#include <libxml/SAX2.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <limits.h>
#include <locale.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "KvXmlBudget.h"
#include "KvXmlCommon.h"
#include "KvXmlInternal.h"
#include "input/KvXmlMarkupScan.h"
#include "xslt/KvXmlArena.h"

namespace KVXML {

namespace {
thread_local const TransformSettings* t_settings = nullptr;
thread_local const std::vector<TransformParameter>* t_parameters = nullptr;
}  // namespace

TransformParametersScope::TransformParametersScope(
    const std::vector<TransformParameter>& parameters)
    : m_previous(t_parameters) {
  t_parameters = &parameters;
}

TransformParametersScope::~TransformParametersScope() {
  t_parameters = m_previous;
}

const std::vector<TransformParameter>* TransformParametersScope::Current() {
  return t_parameters;
}

TransformSettingsScope::TransformSettingsScope(const TransformSettings& settings)
    : m_previous(t_settings) {
  t_settings = &settings;
}

TransformSettingsScope::~TransformSettingsScope() {
  t_settings = m_previous;
}

namespace detail {
namespace {

// ---------------------------------------------------------------------------------------------
// The memory a transformation allocates through libxml2 (its result tree, variables and
// strings) is counted while it is applied, on its own thread, against its limit. Past it the
// transformation is stopped at its next instruction and the limit is named. Only a large
// allocation (a string or buffer that would take the count past the limit) is refused outright:
// libxslt does not survive a failed small allocation everywhere, while the large ones it asks
// for are the strings and buffers whose failure it checks. Other threads, and the same thread
// outside a transformation, only pay one thread-local test.
struct AllocationBudget {
  static constexpr std::size_t kRefusable = std::size_t(1) << 20;
  long long used = 0;
  long long limit = 0;
  bool exceeded = false;

  bool Take(std::size_t bytes) {
    if (used + static_cast<long long>(bytes) <= limit) return true;
    exceeded = true;
    return bytes < kRefusable;
  }
};

thread_local AllocationBudget* t_allocation = nullptr;

// A process that only transforms: what ends it when libxml2 cannot have its memory, and the
// process-wide count of libxml2's memory against a cap (0: not counted).
std::atomic<void (*)()> g_on_exhausted{nullptr};
std::atomic<long long> g_process_cap{0};
std::atomic<long long> g_process_used{0};

void Exhausted() {
  if (void (*handler)() = g_on_exhausted.load(std::memory_order_relaxed)) handler();
}

// Counts `bytes` more against the process cap; past it the process is ended.
void TakeFromProcess(long long bytes) {
  const long long cap = g_process_cap.load(std::memory_order_relaxed);
  if (cap == 0) return;
  if (g_process_used.fetch_add(bytes, std::memory_order_relaxed) + bytes > cap) Exhausted();
}

void* CountedMalloc(std::size_t size) {
  AllocationBudget* budget = t_allocation;
  if (budget && !budget->Take(size)) return nullptr;
  void* p = HeapMalloc(size);
  if (!p) {
    Exhausted();
    return nullptr;
  }
  if (!budget && g_process_cap.load(std::memory_order_relaxed) == 0) return p;
  const long long usable = static_cast<long long>(HeapUsableSize(p));
  if (budget) budget->used += usable;
  TakeFromProcess(usable);
  return p;
}

void* CountedRealloc(void* old, std::size_t size) {
  AllocationBudget* budget = t_allocation;
  const bool counted = budget || g_process_cap.load(std::memory_order_relaxed) != 0;
  const std::size_t before = counted && old ? HeapUsableSize(old) : 0;
  if (budget && size > before && !budget->Take(size - before)) return nullptr;
  void* p = HeapRealloc(old, size);
  if (!p) {
    if (size != 0) Exhausted();
    return nullptr;
  }
  if (!counted) return p;
  const long long grown =
      static_cast<long long>(HeapUsableSize(p)) - static_cast<long long>(before);
  if (budget) budget->used += grown;
  TakeFromProcess(grown);
  return p;
}

void CountedFree(void* p) {
  if (p && t_allocation) t_allocation->used -= static_cast<long long>(HeapUsableSize(p));
  if (p && g_process_cap.load(std::memory_order_relaxed) != 0)
    g_process_used.fetch_sub(static_cast<long long>(HeapUsableSize(p)), std::memory_order_relaxed);
  HeapFree(p);
}

char* CountedStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* p = static_cast<char*>(CountedMalloc(size));
  if (p) std::memcpy(p, text, size);
  return p;
}

// Counts the calling thread's libxml2 allocations against `limit` bytes while it lives.
class AllocationScope {
 public:
  explicit AllocationScope(unsigned long long limit) : m_previous(t_allocation) {
    if (limit == 0) return;
    m_budget.limit = static_cast<long long>(std::min<unsigned long long>(limit, 1ull << 62));
    m_budget.used = 0;
    t_allocation = &m_budget;
  }
  ~AllocationScope() { t_allocation = m_previous; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
  bool Exceeded() const { return m_budget.exceeded; }
  long long Used() const { return m_budget.used; }

 private:
  AllocationBudget m_budget;
  AllocationBudget* m_previous;
};

const TransformSettings& CurrentSettings() {
  static const TransformSettings defaults;
  return t_settings ? *t_settings : defaults;
}

// libxslt copies or sets an attribute by first looking for one of the same name on the
// element: quadratic in the attributes of one element. An element past this bound, in the
// source or in the result, is refused rather than left to run for minutes.
constexpr std::size_t kMaxAttributesPerElement = 10000;

// Messages collected beyond this are cut: a style sheet that emits xsl:message in a loop must
// not grow an error description without bound.
constexpr std::size_t kMaxMessageBytes = 8 * 1024;

// What one transform on this thread has heard from libxslt and libxml2.
struct TransformRun {
  std::string messages;
  bool truncated = false;
  bool security_refused = false;
  // The transform being applied, and whether libxslt reported an error while it ran (it puts
  // the context's state off XSLT_STATE_OK before it reports one; xsl:message does not).
  xsltTransformContextPtr context = nullptr;
  bool error_reported = false;
  // A limit that stopped the transformation, with its message; set once.
  bool limit_reached = false;
  // Set by the watchdog's thread when the wall-clock budget is spent.
  std::atomic<bool> out_of_time{false};
  double max_seconds = 0;
  // Folders the style sheet may include from (each lexically normal and canonical).
  std::vector<std::string> include_roots;

  // Stops the transformation for a limit: the message names the limit.
  void Limit(xsltTransformContextPtr ctxt, const std::string& what) {
    if (ctxt) ctxt->state = XSLT_STATE_STOPPED;
    if (limit_reached) return;
    limit_reached = true;
    // The limit comes first: what libxslt said once it was reached follows.
    if (!truncated && messages.size() + what.size() <= kMaxMessageBytes) {
      messages.insert(0, what);
    } else {
      Append(what);
    }
  }
  std::string TimeMessage() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The transformation took longer than its time limit of %g seconds.\n",
                  max_seconds);
    return text;
  }

  void Append(const char* text, std::size_t length) {
    if (truncated) return;
    if (messages.size() + length > kMaxMessageBytes) {
      messages.append(text, kMaxMessageBytes - messages.size());
      messages.append("\n...");
      truncated = true;
      return;
    }
    messages.append(text, length);
  }
  void Append(const std::string& text) { Append(text.data(), text.size()); }
  void Refuse(const std::string& what) {
    security_refused = true;
    Append(what);
  }
};

// libxslt's generic error function is process-wide: it is set once to CollectMessage, which
// hands each message to the transform running on the calling thread.
thread_local TransformRun* t_run = nullptr;

void CollectMessage(void*, const char* format, ...) {
  if (!t_run || !format) return;
  if (t_run->context && t_run->context->state != XSLT_STATE_OK) t_run->error_reported = true;
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    t_run->Append(small, static_cast<std::size_t>(length));
  } else {
    std::string big(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, copy);
    big.resize(static_cast<std::size_t>(length));
    t_run->Append(big);
  }
  va_end(copy);
}

void CollectStructured(void*, xmlErrorPtr error) {
  if (!t_run || !error || !error->message) return;
  std::string text;
  if (error->file && error->line > 0) {
    text.append(error->file).append(":").append(std::to_string(error->line)).append(": ");
  }
  text.append(error->message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  t_run->Append(text);
}

void IgnoreMessage(void*, const char*, ...) {}

// Every access that the security preferences ask about is refused; libxslt reports the
// refusal itself ("... refused") and the transform fails.
int RefuseAccess(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char*) {
  if (t_run) t_run->security_refused = true;
  return 0;
}

// The local file a style-sheet URI names (its path, unescaped), or false for anything that is
// not a local file: other schemes, a host other than the local one, an unparsable URI.
bool LocalFilePath(const xmlChar* uri_text, std::string* path) {
  std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> uri(
      xmlParseURI(reinterpret_cast<const char*>(uri_text)), &xmlFreeURI);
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

// `path` with "." and ".." steps and repeated slashes taken out, without looking at the disk;
// empty for a relative path.
std::string LexicalPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::vector<std::string> steps;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string step = path.substr(at, next - at);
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

bool IsWithin(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

bool WithinAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots)
    if (IsWithin(path, root)) return true;
  return false;
}

// Adds a folder the style sheet may include from, as written and as resolved on the disk.
void AddIncludeRoot(std::vector<std::string>* roots, const std::string& folder) {
  const std::string lexical = LexicalPath(AbsolutePath(folder));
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
  const std::string lexical = LexicalPath(AbsolutePath(path));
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
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    t_run->Append(std::string("The style sheet is too large: ") + shown + "\n");
    return nullptr;
  }
  const std::string over_limit = RefuseDocument(bytes.data(), bytes.size());
  if (!over_limit.empty()) {
    t_run->Append(std::string("The style sheet ") + shown + " is refused: " + over_limit + "\n");
    return nullptr;
  }
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (!parser) return nullptr;
  // Share the style sheet's dictionary, as libxslt expects of its included documents.
  UseDictionary(parser, dict);
  // The parser's own messages quote the file's text: they are kept out of the run's messages,
  // which keep the position only.
  TransformRun* const run = t_run;
  TransformRun muted;
  t_run = &muted;
  // External entities and DTDs of the included file are refused as in a loaded document: the
  // first refusal stops the parse and the include fails.
  ScopedLoadGuard guard(std::string(), parser);
  xmlDocPtr doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()),
                                    reinterpret_cast<const char*>(uri), nullptr,
                                    ParseOptions() | XML_PARSE_NOCDATA);
  const int error_line = parser->lastError.line;
  xmlFreeParserCtxt(parser);
  t_run = run;
  if (!guard.Refused().empty()) {
    if (doc) xmlFreeDoc(doc);
    run->Refuse(RefusedLoadFailure(guard.Refused()).message + "\n");
    return nullptr;
  }
  if (!doc) {
    run->Append(std::string("The style sheet ") + shown + " is not well-formed XML (line " +
                std::to_string(error_line) + ")\n");
    return nullptr;
  }
  if (!IsStylesheet(doc)) {
    xmlFreeDoc(doc);
    run->Append(std::string("The file ") + shown + " is not an XSLT style sheet\n");
    return nullptr;
  }
  return doc;
}

void EnsureXsltSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    EnsureParserPolicy();
    xsltInit();
    exsltRegisterAll();
    xsltSetGenericErrorFunc(nullptr, CollectMessage);
    xsltSetGenericDebugFunc(nullptr, IgnoreMessage);
    xsltSetLoaderFunc(LoadDocument);
  });
}

// Routes libxml2's per-thread error handlers, and libxslt's messages for this thread, into one
// TransformRun while it lives; restores the previous handlers afterwards.
class MessageScope {
 public:
  explicit MessageScope(TransformRun* run)
      : m_previous_run(t_run),
        m_generic(xmlGenericError),
        m_generic_context(xmlGenericErrorContext),
        m_structured(xmlStructuredError),
        m_structured_context(xmlStructuredErrorContext) {
    t_run = run;
    xmlSetGenericErrorFunc(nullptr, CollectMessage);
    xmlSetStructuredErrorFunc(nullptr, CollectStructured);
  }
  ~MessageScope() {
    xmlSetStructuredErrorFunc(m_structured_context, m_structured);
    xmlSetGenericErrorFunc(m_generic_context, m_generic);
    t_run = m_previous_run;
  }
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  TransformRun* m_previous_run;
  xmlGenericErrorFunc m_generic;
  void* m_generic_context;
  xmlStructuredErrorFunc m_structured;
  void* m_structured_context;
};

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct StyleFree {
  void operator()(xsltStylesheetPtr style) const { xsltFreeStylesheet(style); }
};
struct ContextFree {
  void operator()(xsltTransformContextPtr context) const { xsltFreeTransformContext(context); }
};
struct PrefsFree {
  void operator()(xsltSecurityPrefsPtr prefs) const { xsltFreeSecurityPrefs(prefs); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using StylePtr = std::unique_ptr<xsltStylesheet, StyleFree>;
using ContextPtr = std::unique_ptr<xsltTransformContext, ContextFree>;
using PrefsPtr = std::unique_ptr<xsltSecurityPrefs, PrefsFree>;

// Gives the style sheet its file as base URI, escaped, so that relative xsl:include and
// xsl:import references resolve beside it whatever characters its path holds.
void SetBaseUri(xmlDocPtr doc, const std::string& path) {
  if (path.empty()) return;
  xmlChar* escaped = xmlURIEscapeStr(reinterpret_cast<const xmlChar*>(path.c_str()),
                                     reinterpret_cast<const xmlChar*>("/"));
  if (!escaped) return;
  if (doc->URL) xmlFree(const_cast<xmlChar*>(doc->URL));
  doc->URL = escaped;
}

// Serialised output, in pieces that each end on a character boundary, so that the wide
// result can be made without a second whole copy of the UTF-8 text.
struct OutputPieces {
  static constexpr std::size_t kPieceBytes = 1 << 20;
  std::vector<std::string> pieces;

  void Write(const char* bytes, std::size_t length) {
    if (pieces.empty()) NewPiece();
    pieces.back().append(bytes, length);
    if (pieces.back().size() < kPieceBytes) return;
    // The piece is full: move a character that is not complete yet into the next one.
    std::string& full = pieces.back();
    std::size_t back = 0;
    while (back < 3 && back + 1 < full.size() &&
           (static_cast<unsigned char>(full[full.size() - 1 - back]) & 0xC0) == 0x80)
      ++back;
    std::size_t lead_at = full.size() - 1 - back;
    unsigned char lead = static_cast<unsigned char>(full[lead_at]);
    std::size_t needed = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string tail;
    if (back + 1 < needed) {
      tail = full.substr(lead_at);
      full.resize(lead_at);
    }
    NewPiece();
    pieces.back().append(tail);
  }
  void NewPiece() {
    pieces.emplace_back();
    pieces.back().reserve(kPieceBytes + 64 * 1024);
  }
};

// The UTF-8 pieces as one BSTR, decoded in place: ASCII runs are widened directly, other runs
// go through the codec. The length is counted from the lead bytes first; text that is not
// well-formed UTF-8 (not expected from libxml2's serialiser) may decode to another length and
// is then decoded as a whole instead.
HRESULT ToBstr(const OutputPieces& output, BSTR* result) {
  std::size_t count = 0;
  for (const std::string& piece : output.pieces)
    for (char c : piece) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (count > std::numeric_limits<unsigned int>::max() - 1) return E_OUTOFMEMORY;
  BSTR text = SysAllocStringLen(nullptr, static_cast<unsigned int>(count));
  if (!text) return E_OUTOFMEMORY;
  std::size_t at = 0;
  bool fits = true;
  std::wstring run;
  for (const std::string& piece : output.pieces) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const unsigned char* end = p + piece.size();
    while (fits && p < end) {
      const unsigned char* ascii = p;
      while (p < end && *p < 0x80) ++p;
      if (at + static_cast<std::size_t>(p - ascii) > count) {
        fits = false;
        break;
      }
      for (const unsigned char* c = ascii; c < p; ++c) text[at++] = static_cast<wchar_t>(*c);
      if (p == end) break;
      const unsigned char* other = p;
      while (p < end && *p >= 0x80) ++p;
      run.clear();
      KvUUtf8::AppendWide(run, reinterpret_cast<const char*>(other),
                          static_cast<std::size_t>(p - other));
      if (at + run.size() > count) {
        fits = false;
        break;
      }
      std::memcpy(text + at, run.data(), run.size() * sizeof(wchar_t));
      at += run.size();
    }
    if (!fits) break;
  }
  if (!fits || at != count) {
    SysFreeString(text);
    std::wstring wide;
    for (const std::string& piece : output.pieces)
      KvUUtf8::AppendWide(wide, piece.data(), piece.size());
    if (wide.size() > std::numeric_limits<unsigned int>::max() - 1) return E_OUTOFMEMORY;
    text = SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
    if (!text) return E_OUTOFMEMORY;
  }
  *result = text;
  return S_OK;
}

HRESULT Fail(TransformRun& run, HRESULT code, const char* message) {
  if (run.messages.empty()) run.Append(message, std::strlen(message));
  return code;
}

bool HasCrowdedElement(xmlDocPtr doc) {
  xmlNodePtr node = xmlDocGetRootElement(doc);
  while (node) {
    if (node->type == XML_ELEMENT_NODE) {
      std::size_t count = 0;
      for (xmlAttrPtr a = node->properties; a; a = a->next)
        if (++count > kMaxAttributesPerElement) return true;
    }
    if (node->children && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node && !node->next) {
      node = node->parent;
      if (node && node->type == XML_DOCUMENT_NODE) node = nullptr;
    }
    if (node) node = node->next;
  }
  return false;
}

HRESULT FailureCode(const TransformRun& run, HRESULT otherwise) {
  return run.security_refused ? KVXML_E_XSLT_SECURITY : otherwise;
}

// ---------------------------------------------------------------------------------------------
// The limits inside the engine. Every XSLT instruction of the compiled style sheet runs
// through GuardedInstruction, which stops the transformation once the watchdog has said that
// the time is up, and after an instruction that adds attributes to a result element counts
// them. The functions of libxslt that the instructions had are kept by type: they are the same
// for every style sheet.
constexpr int kInstructionTypes = 64;
std::atomic<xsltTransformFunction> g_instruction[kInstructionTypes];

std::string AttributeLimitMessage() {
  return "An element of the transformation result would carry more than " +
         std::to_string(kMaxAttributesPerElement) + " attributes, more than the transform takes.\n";
}

bool IsCrowded(xmlNodePtr element) {
  if (!element || element->type != XML_ELEMENT_NODE) return false;
  std::size_t count = 0;
  for (xmlAttrPtr a = element->properties; a; a = a->next)
    if (++count > kMaxAttributesPerElement) return true;
  return false;
}

void GuardedInstruction(xsltTransformContextPtr ctxt, xmlNodePtr node, xmlNodePtr inst,
                        xsltElemPreCompPtr comp) {
  TransformRun* run = t_run;
  if (!run || !comp || ctxt->state == XSLT_STATE_STOPPED) return;
  if (run->out_of_time.load(std::memory_order_relaxed)) {
    run->Limit(ctxt, run->TimeMessage());
    return;
  }
  if (t_allocation && t_allocation->exceeded) {
    // The limit is named once the transformation has returned.
    ctxt->state = XSLT_STATE_STOPPED;
    return;
  }
  const int type = static_cast<int>(comp->type);
  if (type < 0 || type >= kInstructionTypes) return;
  xsltTransformFunction original = g_instruction[type].load(std::memory_order_relaxed);
  if (!original) return;
  original(ctxt, node, inst, comp);
  if ((type == XSLT_FUNC_ATTRIBUTE || type == XSLT_FUNC_COPY || type == XSLT_FUNC_COPYOF) &&
      IsCrowded(ctxt->insert))
    run->Limit(ctxt, AttributeLimitMessage());
}

void GuardInstructions(xsltStylesheetPtr style) {
  for (; style; style = style->next) {
    for (xsltElemPreCompPtr comp = style->preComps; comp; comp = comp->next) {
      const int type = static_cast<int>(comp->type);
      if (!comp->func || comp->func == GuardedInstruction || type <= 0 ||
          type >= kInstructionTypes || comp->type == XSLT_FUNC_EXTENSION)
        continue;
      g_instruction[type].store(comp->func, std::memory_order_relaxed);
      comp->func = GuardedInstruction;
    }
    GuardInstructions(style->imports);
  }
}

// Where the serialised output goes: into pieces for a BSTR, or into a caller's byte stream.
// The output's size and the time are checked as it is written.
struct OutputSink {
  TransformRun* run = nullptr;
  xsltTransformContextPtr context = nullptr;
  OutputPieces* pieces = nullptr;
  ISequentialStream* stream = nullptr;
  unsigned long long limit = 0;
  unsigned long long written = 0;
  HRESULT stream_failure = S_OK;

  static int WriteCallback(void* self, const char* bytes, int length) {
    return length < 0 ? -1 : static_cast<OutputSink*>(self)->Write(bytes, length);
  }
  static int CloseCallback(void*) { return 0; }

  int Write(const char* bytes, int length) {
    if (run->out_of_time.load(std::memory_order_relaxed)) {
      run->Limit(nullptr, run->TimeMessage());
      return -1;
    }
    const auto size = static_cast<unsigned long long>(length);
    if (limit && written + size > limit) {
      run->Limit(nullptr, "The transformation output exceeds its size limit of " +
                              std::to_string(limit) + " bytes.\n");
      return -1;
    }
    written += size;
    if (stream) {
      ULONG done = 0;
      const HRESULT hr = stream->Write(bytes, static_cast<ULONG>(length), &done);
      if (FAILED(hr) || done != static_cast<ULONG>(length)) {
        stream_failure = FAILED(hr) ? hr : E_FAIL;
        return -1;
      }
      return length;
    }
    try {
      pieces->Write(bytes, static_cast<std::size_t>(length));
    } catch (...) {
      return -1;
    }
    return length;
  }
};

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
// policy; null when it is not a regular file of a sensible size or does not parse (the loaded
// document serves then). The parser's messages are not kept: the load already reported any.
xmlDocPtr ParseStylesheetFile(const std::string& path, const FileStamp& loaded, xmlDictPtr dict) {
  constexpr long long kMaxBytes = 64 << 20;
  if (loaded.size > kMaxBytes) return nullptr;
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
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (!parser) return nullptr;
  UseDictionary(parser, dict);
  TransformRun* const run = t_run;
  TransformRun muted;
  t_run = &muted;
  xmlDocPtr doc = nullptr;
  {
    ScopedLoadGuard guard(std::string(), parser);
    doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()), path.c_str(),
                            nullptr, ParseOptions() | XML_PARSE_NOCDATA);
    if (doc && !guard.Refused().empty()) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
  }
  xmlFreeParserCtxt(parser);
  t_run = run;
  return doc;
}

// The tree builder of libxml2 with the DOM's white-space rule applied as the file is parsed:
// a run of character data made of blanks only becomes a text node only when it is its
// element's sole child; every other run is kept as it comes. Elements with more attributes
// than the transform takes are noted.
struct SourceBuilder {
  std::string pending;  // a run of blanks so far, not yet handed on
  bool in_run = false;  // character data seen since the last other event
  bool run_blank = false;
  bool crowded = false;
  bool declared = false;  // a document type declaration was met (and the parse stopped)

  static SourceBuilder& Of(void* ctx) {
    return *static_cast<SourceBuilder*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  }
  static bool Blank(const xmlChar* text, int length) {
    for (int i = 0; i < length; ++i)
      if (text[i] != ' ' && text[i] != '\n' && text[i] != '\t' && text[i] != '\r') return false;
    return true;
  }
  // Another event than character data: a pending run of blanks is not a sole child.
  void EndRun() {
    in_run = false;
    pending.clear();
  }

  static void Characters(void* ctx, const xmlChar* text, int length) {
    SourceBuilder& b = Of(ctx);
    if (!b.in_run) {
      b.in_run = true;
      b.run_blank = true;
    }
    if (b.run_blank && Blank(text, length)) {
      b.pending.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
      return;
    }
    if (b.run_blank) {
      b.run_blank = false;
      if (!b.pending.empty()) {
        xmlSAX2Characters(ctx, reinterpret_cast<const xmlChar*>(b.pending.data()),
                          static_cast<int>(b.pending.size()));
        b.pending.clear();
      }
    }
    xmlSAX2Characters(ctx, text, length);
  }
  static void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                           int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    SourceBuilder& b = Of(ctx);
    b.EndRun();
    if (static_cast<std::size_t>(nb_attributes) > kMaxAttributesPerElement) b.crowded = true;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                          nb_defaulted, attributes);
  }
  static void EndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri) {
    SourceBuilder& b = Of(ctx);
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(ctx);
    if (b.in_run && b.run_blank && !b.pending.empty() && parser->node && !parser->node->children)
      xmlSAX2Characters(ctx, reinterpret_cast<const xmlChar*>(b.pending.data()),
                        static_cast<int>(b.pending.size()));
    b.EndRun();
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  }
  static void Comment(void* ctx, const xmlChar* text) {
    Of(ctx).EndRun();
    xmlSAX2Comment(ctx, text);
  }
  static void Instruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    Of(ctx).EndRun();
    xmlSAX2ProcessingInstruction(ctx, target, data);
  }
  static void CData(void* ctx, const xmlChar* text, int length) {
    Of(ctx).EndRun();
    xmlSAX2CDataBlock(ctx, text, length);
  }

  // Only a file without a document type declaration is taken: the parse ends at one, before
  // any of its entities is expanded.
  static void RefuseDeclaration(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Of(ctx).declared = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  }

  void Install(xmlParserCtxtPtr parser, bool plain) {
    parser->_private = this;
    xmlSAXHandlerPtr sax = parser->sax;
    if (plain) sax->internalSubset = RefuseDeclaration;
    sax->characters = Characters;
    sax->ignorableWhitespace = Characters;
    sax->startElementNs = StartElement;
    sax->endElementNs = EndElement;
    sax->comment = Comment;
    sax->processingInstruction = Instruction;
    sax->cdataBlock = CData;
  }
};

// An open file handed to the parser in the few kilobytes it asks for at a time, read from the
// disk in larger blocks. The file is closed by its opener. A block stays below the size that
// the C library maps on its own: freeing a mapped block raises that size for the rest of the
// process, and the large blocks of later transformations then come from the heap.
struct BlockReader {
  static constexpr std::size_t kBlockBytes = 64 << 10;
  int fd;
  std::unique_ptr<char[]> block{new char[kBlockBytes]};
  std::size_t at = 0;
  std::size_t end = 0;
  // Markup over the parser's limits fails this parse before libxml2 sees it (the load into a
  // document then reports it).
  MarkupScan scan = MarkupScan();

  static int Read(void* self, char* buffer, int length) {
    auto& r = *static_cast<BlockReader*>(self);
    if (length <= 0) return 0;
    if (r.at == r.end) {
      ssize_t got;
      do {
        got = read(r.fd, r.block.get(), kBlockBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return -1;
      r.at = 0;
      r.end = static_cast<std::size_t>(got);
      if (got == 0) return 0;
      r.scan.Admit(r.block.get(), r.end);
      if (r.scan.Refused()) return -1;
    }
    const std::size_t n = std::min(r.end - r.at, static_cast<std::size_t>(length));
    std::memcpy(buffer, r.block.get() + r.at, n);
    r.at += n;
    return static_cast<int>(n);
  }
  static int Close(void*) { return 0; }
};

// The source document parsed from the open file `fd` (closed here) straight into the tree the
// transform needs, with the dictionary `dict`, its internal DTD subset (attributes declared as
// ID, unparsed entities) and the DOM's white-space rule. Null when it does not parse under the
// parser's policy. When `plain` is asked for, also null unless the file parses without a
// single message and has no document type declaration: a file whose load the DOM judges no
// differently from libxml2.
xmlDocPtr ParseSource(int fd, const std::string& path, xmlDictPtr dict, bool plain, bool* crowded) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (!parser) {
    close(fd);
    return nullptr;
  }
  UseDictionary(parser, dict);
  TransformRun* const run = t_run;
  TransformRun muted;
  t_run = &muted;
  xmlDocPtr doc = nullptr;
  SourceBuilder builder;
  builder.Install(parser, plain);
  {
    ScopedLoadGuard guard(std::string(), parser);
    // Short texts (most attribute values) are kept inside their nodes: the transform only reads
    // the source tree.
    BlockReader reader{fd};
    doc = xmlCtxtReadIO(parser, BlockReader::Read, BlockReader::Close, &reader, path.c_str(),
                        nullptr, ParseOptions() | XML_PARSE_COMPACT);
    const bool refused = !guard.Refused().empty() || !parser->wellFormed;
    const bool unplain =
        plain && (builder.declared || !parser->nsWellFormed || !muted.messages.empty() ||
                  (doc && (doc->intSubset || doc->extSubset)));
    if (doc && (refused || unplain)) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
  }
  xmlFreeParserCtxt(parser);
  close(fd);
  t_run = run;
  *crowded = builder.crowded;
  return doc;
}

// The source document parsed again from its file, when it is still the regular file that was
// loaded; null otherwise (the loaded document serves then).
xmlDocPtr ParseSourceFile(const std::string& path, const FileStamp& loaded, xmlDictPtr dict,
                          bool* crowded) {
  const int fd = OpenLoadedFile(path, loaded);
  return fd < 0 ? nullptr : ParseSource(fd, path, dict, false, crowded);
}

// A source tree parsed before the style sheet, with the size it took.
struct PreparedSource {
  DocPtr doc;
  long long bytes = 0;
  bool crowded = false;
};

// Counts what `parse` allocates as the size of the source tree it answers.
template <typename Parse>
void ParseCounted(PreparedSource* source, Parse parse) {
  AllocationScope allocations(std::numeric_limits<unsigned long long>::max());
  source->doc.reset(parse(&source->crowded));
  source->bytes = allocations.Used();
}

std::string MemoryMessage(unsigned long long limit) {
  return "The transformation needs more memory than its limit of " + std::to_string(limit) +
         " bytes.\n";
}

// `text` as an XPath string literal: in the quotes it does not hold, or, holding both, as a
// concat() of pieces each in the other quote.
std::string XPathLiteral(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  std::size_t at = 0;
  while (at < text.size()) {
    const char quote = text[at] == '\'' ? '"' : '\'';
    std::size_t end = text.find(quote == '"' ? '"' : '\'', at);
    if (end == std::string::npos) end = text.size();
    out += quote + text.substr(at, end - at) + quote + ", ";
    at = end;
  }
  out += "'')";
  return out;
}

// Applies `stylesheet` to `source`, or to the tree `prepared` holds when it holds one (whose
// dictionary the style sheet then shares).
HRESULT RunTransform(IXMLDOMNode* source, IXMLDOMNode* stylesheet, TransformRun& run,
                     OutputSink& sink, PreparedSource* prepared) {
  const TransformSettings& settings = CurrentSettings();
  run.max_seconds = settings.max_seconds;
  sink.limit = settings.max_output_bytes;
  // The watchdog only raises a flag; the transform's own thread stops at its next instruction
  // or output write.
  kvxml::KvXmlWatchdog watchdog(settings.max_seconds,
                                [&run] { run.out_of_time.store(true, std::memory_order_relaxed); });

  const std::string sheet_path = DocumentPath(stylesheet);
  // The style sheet's file is parsed again when it is a regular one, so that libxslt's
  // messages carry its line numbers; else the loaded document is taken as it is.
  DocPtr style_doc(ParseStylesheetFile(sheet_path, DocumentStamp(stylesheet),
                                       prepared->doc ? prepared->doc->dict : nullptr));
  if (!style_doc) style_doc.reset(BuildLibxmlDocument(stylesheet));
  if (!style_doc) return Fail(run, KVXML_E_NOT_STYLESHEET, "The style sheet document is empty.");
  if (!IsStylesheet(style_doc.get())) {
    return Fail(run, KVXML_E_NOT_STYLESHEET,
                "The document is not an XSLT style sheet: its root element is neither "
                "xsl:stylesheet nor xsl:transform and carries no xsl:version.");
  }
  SetBaseUri(style_doc.get(), AbsolutePath(sheet_path));
  const std::string sheet_folder = LexicalPath(AbsolutePath(sheet_path));
  if (!sheet_folder.empty())
    AddIncludeRoot(&run.include_roots, sheet_folder.substr(0, sheet_folder.rfind('/') + 1));
  for (const std::string& folder : settings.include_folders)
    AddIncludeRoot(&run.include_roots, folder);

  // On success the compiled style sheet owns its document.
  StylePtr style(xsltParseStylesheetDoc(style_doc.get()));
  if (!style)
    return Fail(run, FailureCode(run, KVXML_E_TRANSFORM), "The style sheet cannot be compiled.");
  style_doc.release();
  if (style->errors != 0)
    return Fail(run, FailureCode(run, KVXML_E_TRANSFORM), "The style sheet cannot be compiled.");
  GuardInstructions(style.get());
  // The output is handed on as text that is written in UTF-8: serialise (and declare) it so.
  if (style->encoding) xmlFree(style->encoding);
  style->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));

  // The source tree's own size is counted: the memory limit grows with it.
  if (!prepared->doc) {
    ParseCounted(prepared, [&](bool* crowded) {
      xmlDocPtr doc =
          ParseSourceFile(DocumentPath(source), DocumentStamp(source), style->dict, crowded);
      if (!doc) {
        doc = BuildLibxmlDocument(source);
        *crowded = doc && HasCrowdedElement(doc);
      }
      return doc;
    });
  }
  const unsigned long long source_bytes =
      static_cast<unsigned long long>(std::max(0LL, prepared->bytes));
  const bool crowded = prepared->crowded;
  DocPtr source_doc(std::move(prepared->doc));
  if (!source_doc) return Fail(run, KVXML_E_TRANSFORM, "The source document is empty.");
  // The source tree is counted in the limit: applying the style sheet may hold what is left.
  const unsigned long long memory_limit = settings.max_memory_bytes;
  if (memory_limit != 0 && source_bytes >= memory_limit) {
    run.Limit(nullptr, MemoryMessage(memory_limit));
    return Fail(run, KVXML_E_LIMIT, "A limit of the transform was reached.");
  }
  if (crowded) {
    return Fail(run, KVXML_E_LIMIT,
                "An element of the source document carries more than 10000 attributes, more "
                "than the transform takes.");
  }

  ContextPtr context(xsltNewTransformContext(style.get(), source_doc.get()));
  PrefsPtr prefs(xsltNewSecurityPrefs());
  if (!context || !prefs) return E_OUTOFMEMORY;
  for (xsltSecurityOption option :
       {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
        XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK}) {
    if (xsltSetSecurityPrefs(prefs.get(), option, RefuseAccess) != 0) return E_OUTOFMEMORY;
  }
  if (xsltSetCtxtSecurityPrefs(prefs.get(), context.get()) != 0) return E_OUTOFMEMORY;
  xsltSetTransformErrorFunc(context.get(), nullptr, CollectMessage);
  xsltSetCtxtParseOptions(context.get(), ParseOptions());

  run.context = context.get();
  bool out_of_memory = false;
  DocPtr result;
  // The parameters as XPath expressions, in the array libxslt evaluates them from.
  // libxslt refuses a name given twice: the last value given for a name is taken.
  std::vector<std::string> expressions;
  std::vector<const char*> parameters;
  const std::vector<TransformParameter>& given = settings.parameters;
  for (std::size_t i = 0; i < given.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < given.size() && !later; ++j)
      later = given[j].name == given[i].name;
    if (later) continue;
    expressions.push_back(given[i].is_xpath ? given[i].value : XPathLiteral(given[i].value));
    parameters.push_back(given[i].name.c_str());
  }
  for (std::size_t i = 0; i < expressions.size(); ++i)
    parameters.insert(parameters.begin() + static_cast<std::ptrdiff_t>(2 * i + 1),
                      expressions[i].c_str());
  parameters.push_back(nullptr);
  {
    AllocationScope allocations(memory_limit == 0 ? 0 : memory_limit - source_bytes);
    result.reset(xsltApplyStylesheetUser(style.get(), source_doc.get(), parameters.data(), nullptr,
                                         nullptr, context.get()));
    out_of_memory = allocations.Exceeded();
  }
  run.context = nullptr;
  if (out_of_memory) run.Limit(nullptr, MemoryMessage(memory_limit));
  const xsltTransformState state = context->state;
  // The source tree is no longer needed: it is freed on a thread of its own while the output
  // is serialised (the serialiser only reads the dictionary both trees share).
  context.reset();
  std::thread freeing;
  if (settings.keep_trees) {
    source_doc.release();
  } else if (state == XSLT_STATE_OK && result && !run.limit_reached && !run.security_refused) {
    try {
      freeing = std::thread([doc = source_doc.get()] { xmlFreeDoc(doc); });
      source_doc.release();
    } catch (const std::system_error&) {
    }
  }
  source_doc.reset();
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{freeing};
  if (run.limit_reached) return Fail(run, KVXML_E_LIMIT, "A limit of the transform was reached.");
  if (run.security_refused) return Fail(run, KVXML_E_XSLT_SECURITY, "Access refused.");
  // Stopped without an error: xsl:message terminate="yes".
  if (state == XSLT_STATE_STOPPED && !run.error_reported)
    return Fail(run, KVXML_E_XSLT_TERMINATED, "The transformation was terminated.");
  if (state != XSLT_STATE_OK || !result)
    return Fail(run, KVXML_E_TRANSFORM, "The transformation failed.");

  // The text is written as libxml2 serialises it, in pieces: no whole copy of it is held here.
  xmlOutputBufferPtr buffer =
      xmlOutputBufferCreateIO(OutputSink::WriteCallback, OutputSink::CloseCallback, &sink, nullptr);
  if (!buffer) return E_OUTOFMEMORY;
  int saved = xsltSaveResultTo(buffer, result.get(), style.get());
  int closed = xmlOutputBufferClose(buffer);
  if (freeing.joinable()) freeing.join();
  if (settings.keep_trees) {
    result.release();
    style.release();
  }
  result.reset();
  style.reset();
  if (FAILED(sink.stream_failure)) return sink.stream_failure;
  if (run.limit_reached) return Fail(run, KVXML_E_LIMIT, "A limit of the transform was reached.");
  if (saved < 0 || closed < 0)
    return Fail(run, KVXML_E_TRANSFORM, "The transformation result cannot be serialised.");
  return S_OK;
}

// The collected messages as a description: without a final line break.
std::wstring Describe(const TransformRun& run) {
  std::string text = run.messages;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return KvUUtf8::ToWide(text.c_str());
}

// The "C" locale on the calling thread while the object lives, whatever the process or the
// thread had: numbers are formatted with a decimal point. The thread's own locale (or the
// process's) is back afterwards.
class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale) m_previous = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (m_previous) uselocale(m_previous);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t m_previous = static_cast<locale_t>(0);
};

// One transformation into `sink`, with the failure handling of both entry points.
HRESULT TransformInto(IXMLDOMNode* source, IXMLDOMNode* stylesheet, OutputSink& sink,
                      TransformRun& run, PreparedSource* prepared, std::wstring* described) {
  CLocaleScope c_locale;
  EnsureXsltSetUp();
  if (source) SetParseError(source, 0, std::wstring());
  sink.run = &run;
  HRESULT hr;
  {
    MessageScope scope(&run);
    try {
      hr = RunTransform(source, stylesheet, run, sink, prepared);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) return hr;
  // A failure of the caller's stream is the output's, not the transformation's.
  if (hr == sink.stream_failure) return hr;
  if (run.messages.empty() && hr == E_OUTOFMEMORY) run.Append(std::string("Out of memory."));
  std::wstring description = Describe(run);
  if (source) SetParseError(source, hr, description);
  KvComSetErrorInfo(description.c_str());
  if (described) *described = std::move(description);
  return hr;
}

}  // namespace

void InstallTransformAllocator() {
  xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
}

}  // namespace detail

void SetAllocationFailureHandler(void (*on_exhausted)(), unsigned long long cap_bytes) {
  detail::g_on_exhausted.store(on_exhausted);
  detail::g_process_cap.store(
      static_cast<long long>(std::min<unsigned long long>(cap_bytes, 1ull << 62)));
}

namespace detail {

HRESULT Transform(IXMLDOMNode* source, IXMLDOMNode* stylesheet, BSTR* output) {
  if (!output) return E_POINTER;
  *output = nullptr;
  if (!source || !stylesheet) return E_INVALIDARG;
  TransformRun run;
  OutputPieces pieces;
  OutputSink sink;
  sink.pieces = &pieces;
  PreparedSource none;
  HRESULT hr = TransformInto(source, stylesheet, sink, run, &none, nullptr);
  if (FAILED(hr)) return hr;
  try {
    return ToBstr(pieces, output);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace {

// The caller's byte stream behind `output`, or null.
ISequentialStream* StreamOf(const VARIANT& output) {
  if (output.vt != VT_UNKNOWN || !output.punkVal) return nullptr;
  ISequentialStream* stream = nullptr;
  if (FAILED(output.punkVal->QueryInterface(KV_UUIDOF(ISequentialStream),
                                            reinterpret_cast<void**>(&stream))))
    return nullptr;
  return stream;
}

HRESULT TransformIntoStream(IXMLDOMNode* source, IXMLDOMNode* stylesheet, ISequentialStream* stream,
                            PreparedSource* prepared, std::wstring* described) {
  TransformRun run;
  OutputSink sink;
  sink.stream = stream;
  const HRESULT hr = TransformInto(source, stylesheet, sink, run, prepared, described);
  stream->Release();
  return hr;
}

}  // namespace

HRESULT TransformToObject(IXMLDOMNode* source, IXMLDOMNode* stylesheet, VARIANT output) {
  if (!source || !stylesheet) return E_INVALIDARG;
  if (output.vt != VT_UNKNOWN || !output.punkVal) return E_INVALIDARG;
  ISequentialStream* stream = StreamOf(output);
  if (!stream) return E_NOINTERFACE;
  PreparedSource none;
  return TransformIntoStream(source, stylesheet, stream, &none, nullptr);
}

HRESULT TransformFileToObject(const wchar_t* source_path, IXMLDOMNode* stylesheet, VARIANT output,
                              std::wstring* description) {
  if (description) description->clear();
  if (!source_path || !stylesheet) return E_INVALIDARG;
  if (output.vt != VT_UNKNOWN || !output.punkVal) return E_INVALIDARG;
  EnsureXsltSetUp();
  const std::string path = PathFromWide(source_path, std::wcslen(source_path));
  struct stat info;
  const int fd = OpenRegularFile(path, &info);
  if (fd < 0) return S_FALSE;
  // A file too large for one tree's texts is left to the load, which names the limit.
  if (static_cast<unsigned long long>(info.st_size) > 0xFFFFFFFFull) {
    close(fd);
    return S_FALSE;
  }
  PreparedSource prepared;
  {
    TransformRun muted;
    MessageScope scope(&muted);
    try {
      ParseCounted(&prepared,
                   [&](bool* crowded) { return ParseSource(fd, path, nullptr, true, crowded); });
    } catch (const std::bad_alloc&) {
      return S_FALSE;
    }
  }
  if (!prepared.doc) return S_FALSE;
  ISequentialStream* stream = StreamOf(output);
  if (!stream) return E_NOINTERFACE;
  return TransformIntoStream(nullptr, stylesheet, stream, &prepared, description);
}

}  // namespace detail

HRESULT TransformFileToObject(const wchar_t* source_path, IXMLDOMNode* stylesheet, VARIANT output,
                              std::wstring* description) {
  return detail::TransformFileToObject(source_path, stylesheet, output, description);
}

}  // namespace KVXML
