// File: KvXmlTransform.cpp
// The XSLT transform behind IXMLDOMNode::transformNode, over libxslt: both loaded documents
// rebuilt as libxml2 trees, the style sheet compiled and applied under a restrictive security
// policy, and the result serialised as its xsl:output asks, always in UTF-8.
#include <kvutil/KvUStrings.h>
#include <libexslt/exslt.h>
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
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvXmlCommon.h"
#include "KvXmlInternal.h"

namespace KVXML {
namespace detail {
namespace {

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

// The loader of libxslt: style sheets included or imported at compile time are read from local
// files only and parsed under the parser's entity policy; document() loads at run time are
// refused.
xmlDocPtr LoadDocument(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType type) {
  const char* shown = uri ? reinterpret_cast<const char*>(uri) : "";
  if (type == XSLT_LOAD_DOCUMENT) {
    if (t_run) t_run->Refuse(std::string("document() refused: ") + shown + "\n");
    return nullptr;
  }
  std::string path;
  if (!uri || !LocalFilePath(uri, &path)) {
    if (t_run)
      t_run->Refuse(std::string("Loading of a non-local style sheet refused: ") + shown + "\n");
    return nullptr;
  }
  // Only regular files: a device or a pipe named by a hostile href would never end.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (t_run) t_run->Append(std::string("Cannot read the style sheet ") + shown + "\n");
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    if (t_run) t_run->Append(std::string("Cannot read the style sheet ") + path + "\n");
    return nullptr;
  }
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    if (t_run) t_run->Append(std::string("The style sheet is too large: ") + path + "\n");
    return nullptr;
  }
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (!parser) return nullptr;
  if (dict) {
    // Share the style sheet's dictionary, as libxslt expects of its included documents.
    if (parser->dict) xmlDictFree(parser->dict);
    parser->dict = dict;
    xmlDictReference(dict);
  }
  // External entities and DTDs of the included file are refused as in a loaded document: the
  // first refusal stops the parse and the include fails.
  ScopedLoadGuard guard(std::string(), parser);
  xmlDocPtr doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()),
                                    reinterpret_cast<const char*>(uri), nullptr,
                                    ParseOptions() | XML_PARSE_NOCDATA);
  xmlFreeParserCtxt(parser);
  if (!guard.Refused().empty()) {
    if (doc) xmlFreeDoc(doc);
    if (t_run) t_run->Refuse(RefusedLoadFailure(guard.Refused()).message + "\n");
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

  static int WriteCallback(void* context, const char* bytes, int length) {
    if (length < 0) return -1;
    try {
      static_cast<OutputPieces*>(context)->Write(bytes, static_cast<std::size_t>(length));
    } catch (...) {
      return -1;
    }
    return length;
  }
  static int CloseCallback(void*) { return 0; }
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

// libxslt copies an element's attributes one at a time, each time looking for one of the same
// name: quadratic in the attributes of one element. A source past this bound is refused
// rather than left to run for minutes.
constexpr std::size_t kMaxAttributesPerElement = 10000;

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

HRESULT RunTransform(IXMLDOMNode* source, IXMLDOMNode* stylesheet, TransformRun& run,
                     BSTR* output) {
  DocPtr style_doc(BuildLibxmlDocument(stylesheet));
  if (!style_doc) return Fail(run, KVXML_E_NOT_STYLESHEET, "The style sheet document is empty.");
  if (!IsStylesheet(style_doc.get())) {
    return Fail(run, KVXML_E_NOT_STYLESHEET,
                "The document is not an XSLT style sheet: its root element is neither "
                "xsl:stylesheet nor xsl:transform and carries no xsl:version.");
  }
  SetBaseUri(style_doc.get(), DocumentPath(stylesheet));

  // On success the compiled style sheet owns its document.
  StylePtr style(xsltParseStylesheetDoc(style_doc.get()));
  if (!style)
    return Fail(run, FailureCode(run, KVXML_E_TRANSFORM), "The style sheet cannot be compiled.");
  style_doc.release();
  if (style->errors != 0)
    return Fail(run, FailureCode(run, KVXML_E_TRANSFORM), "The style sheet cannot be compiled.");
  // The output is handed on as text that is written in UTF-8: serialise (and declare) it so.
  if (style->encoding) xmlFree(style->encoding);
  style->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));

  DocPtr source_doc(BuildLibxmlDocument(source));
  if (!source_doc) return Fail(run, KVXML_E_TRANSFORM, "The source document is empty.");
  if (HasCrowdedElement(source_doc.get())) {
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
  DocPtr result(xsltApplyStylesheetUser(style.get(), source_doc.get(), nullptr, nullptr, nullptr,
                                        context.get()));
  run.context = nullptr;
  const xsltTransformState state = context->state;
  // The source tree is no longer needed: free it before the output is serialised.
  context.reset();
  source_doc.reset();
  if (run.security_refused) return Fail(run, KVXML_E_XSLT_SECURITY, "Access refused.");
  // Stopped without an error: xsl:message terminate="yes".
  if (state == XSLT_STATE_STOPPED && !run.error_reported)
    return Fail(run, KVXML_E_XSLT_TERMINATED, "The transformation was terminated.");
  if (state != XSLT_STATE_OK || !result)
    return Fail(run, KVXML_E_TRANSFORM, "The transformation failed.");

  OutputPieces pieces;
  xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(
      OutputPieces::WriteCallback, OutputPieces::CloseCallback, &pieces, nullptr);
  if (!buffer) return E_OUTOFMEMORY;
  int saved = xsltSaveResultTo(buffer, result.get(), style.get());
  int closed = xmlOutputBufferClose(buffer);
  result.reset();
  style.reset();
  if (saved < 0 || closed < 0)
    return Fail(run, KVXML_E_TRANSFORM, "The transformation result cannot be serialised.");
  return ToBstr(pieces, output);
}

// The collected messages as a description: without a final line break.
std::wstring Describe(const TransformRun& run) {
  std::string text = run.messages;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return KvUUtf8::ToWide(text.c_str());
}

}  // namespace

HRESULT Transform(IXMLDOMNode* source, IXMLDOMNode* stylesheet, BSTR* output) {
  if (!output) return E_POINTER;
  *output = nullptr;
  if (!source || !stylesheet) return E_INVALIDARG;
  EnsureXsltSetUp();
  SetParseError(source, 0, std::wstring());

  TransformRun run;
  HRESULT hr;
  {
    MessageScope scope(&run);
    try {
      hr = RunTransform(source, stylesheet, run, output);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) return hr;
  if (run.messages.empty() && hr == E_OUTOFMEMORY) run.Append(std::string("Out of memory."));
  std::wstring description = Describe(run);
  SetParseError(source, hr, description);
  KvComSetErrorInfo(description.c_str());
  return hr;
}

}  // namespace detail
}  // namespace KVXML
