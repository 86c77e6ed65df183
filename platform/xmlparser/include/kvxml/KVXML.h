// File: kvxml/KVXML.h
// The XML parser's classes and interfaces (namespace KVXML): the DOM document, the SAX reader
// with schema validation, the schema cache and the XSLT transform. Raw methods answer HRESULT;
// the capitalised wrappers raise _com_error for every failure code.
#pragma once

#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace KVXML {

// ---------------------------------------------------------------------------------------------
// Result codes of the parser (facility 0x0A1). Stable: callers and files of logs keep them.
constexpr HRESULT KVXML_E_NOT_WELL_FORMED = KvMakeHResult(0x80A10001u);   // not well-formed XML
constexpr HRESULT KVXML_E_SCHEMA_VIOLATION = KvMakeHResult(0x80A10002u);  // instance invalid
constexpr HRESULT KVXML_E_SCHEMA_LOAD = KvMakeHResult(0x80A10003u);     // schema cannot be compiled
constexpr HRESULT KVXML_E_FILE_NOT_FOUND = KvMakeHResult(0x80A10004u);  // cannot open the file
constexpr HRESULT KVXML_E_ACCESS_DENIED = KvMakeHResult(0x80A10005u);   // external load refused
constexpr HRESULT KVXML_E_LIMIT = KvMakeHResult(0x80A10006u);      // a parser limit was exceeded
constexpr HRESULT KVXML_E_ENCODING = KvMakeHResult(0x80A10007u);   // encoding error
constexpr HRESULT KVXML_E_TRANSFORM = KvMakeHResult(0x80A10010u);  // XSLT run-time error
constexpr HRESULT KVXML_E_NOT_STYLESHEET = KvMakeHResult(0x80A10011u);   // no XSLT style sheet
constexpr HRESULT KVXML_E_XSLT_SECURITY = KvMakeHResult(0x80A10012u);    // refused by policy
constexpr HRESULT KVXML_E_XSLT_TERMINATED = KvMakeHResult(0x80A10013u);  // xsl:message
                                                                         // terminate="yes"

// A value for a top-level xsl:param of the style sheet: an XPath expression evaluated against
// the source document, or a string taken as it is (both quote kinds allowed). A name the style
// sheet does not declare is ignored; the last value given for a name wins.
struct TransformParameter {
  std::string name;  // a QName, UTF-8
  std::string value;
  bool is_xpath = false;
};

// Limits and permissions of the XSLT transforms run on a thread (transformNode and
// transformNodeToObject). The defaults are far above what an ordinary report needs and stop a
// runaway style sheet in seconds.
struct TransformSettings {
  static constexpr double kDefaultMaxSeconds = 20;
  static constexpr unsigned long long kDefaultMaxOutputBytes = 1ull << 30;
  // Wall-clock time of one transformation (compile, apply and serialise); 0 or less: none.
  double max_seconds = kDefaultMaxSeconds;
  // Bytes of serialised output; 0: none.
  unsigned long long max_output_bytes = kDefaultMaxOutputBytes;
  // Bytes of libxml2's memory that the transformation may hold at once, the source tree it
  // parses included (with the result tree, variables and strings); 0: none. Checked between
  // instructions: one instruction may go past it.
  static constexpr unsigned long long kDefaultMaxMemoryBytes = 1ull << 30;
  unsigned long long max_memory_bytes = kDefaultMaxMemoryBytes;
  // Folders (UTF-8, absolute) from which xsl:include and xsl:import may read, besides the
  // folder of the style sheet itself and the folders below it; each with its subfolders.
  std::vector<std::string> include_folders;
  // Values of the style sheet's top-level parameters (see TransformParameter).
  std::vector<TransformParameter> parameters;
  // Leaves the trees and the compiled style sheet unfreed at the end: for a process that exits
  // after its one transformation, where freeing them would only cost time.
  bool keep_trees = false;
};

// The parameters of the transforms that callers higher up start on the calling thread (the
// library's XSLT processor reads them), while the object lives; the list is read, not copied.
// The scope of TransformSettingsScope sets the parser's own parameters; this one the
// processor's, which builds its own settings.
class TransformParametersScope {
 public:
  explicit TransformParametersScope(const std::vector<TransformParameter>& parameters);
  ~TransformParametersScope();
  TransformParametersScope(const TransformParametersScope&) = delete;
  TransformParametersScope& operator=(const TransformParametersScope&) = delete;
  // The list in force on the calling thread; null without one.
  static const std::vector<TransformParameter>* Current();

 private:
  const std::vector<TransformParameter>* m_previous;
};

// For a process that does nothing but transform (the processor's worker): an allocation of
// libxml2 that fails ends the process through `on_exhausted`, which must not return. With
// `cap_bytes` above 0 libxml2's allocations are also counted process-wide, and one that would
// take the count past the cap counts as failed (where no address-space limit can be set).
void SetAllocationFailureHandler(void (*on_exhausted)(), unsigned long long cap_bytes);

// For the same process, before anything else of the library runs: libxml2's memory comes from an
// arena of size classes that is never given back (the process ends instead of freeing). The
// failure handler and the cap above apply to it as to the C library's heap. Cannot be undone.
void UseTransformArena();

// Puts `settings` in force for the transforms of the calling thread while the object lives;
// the settings are read, not copied, and must outlive the object. Without one, the defaults.
class TransformSettingsScope {
 public:
  explicit TransformSettingsScope(const TransformSettings& settings);
  ~TransformSettingsScope();
  TransformSettingsScope(const TransformSettingsScope&) = delete;
  TransformSettingsScope& operator=(const TransformSettingsScope&) = delete;

 private:
  const TransformSettings* m_previous;
};

// The deepest nesting of elements a document may have, counted below its document element
// (depth 0): the read side refuses a deeper document (KVXML_E_LIMIT) and the write stream
// refuses an element past it, so that every file written can be read. libxml2's own limit
// without XML_PARSE_HUGE, which is never set.
constexpr int kMaxElementDepth = 256;

// Registers the parser's classes with the COM runtime and its error texts. Idempotent and
// thread-safe; the library calls it before it creates parser objects.
void RegisterClasses();

// The versions of libxml2 and libxslt in use (those loaded, which may be newer than those built
// against), dotted: "2.9.14". Either out may be null.
void GetLibraryVersions(std::string* libxml2, std::string* libxslt);

// ---------------------------------------------------------------------------------------------
// Inputs read once. An operation that parses a file more than once (a validation's two passes,
// a validated load) reads its bytes once into a source and hands the source to each parse, so
// that every pass judges the same bytes.
//
// The longest input read from a pipe, FIFO, terminal or other device (whose size is not known
// beforehand) by default; longer ones fail with KVXML_E_LIMIT. Regular files are read whole.
constexpr unsigned long long kMaxStreamedInputBytes = 1ull << 30;
// Sets that limit for the whole process (0: the default); answers the limit it replaced.
unsigned long long SetStreamedInputLimit(unsigned long long bytes);
// The limit in force.
unsigned long long GetStreamedInputLimit();

// Markup that libxml2 checks in quadratic time is refused (KVXML_E_LIMIT, the message naming
// the limit) by a scan of every input's bytes before libxml2 reads them, on every path
// (documents, schemas and what they include, style sheets), and in entities' replacement
// texts when they are referenced: more than kMaxElementAttributes attributes on one element,
// namespace declarations included; more than kMaxAttributeDefaults attribute defaults declared
// in a document type. A document may reference the entities it declares kMaxEntityReferences
// times (the predefined ones and character references do not count).
constexpr std::size_t kMaxElementAttributes = 10000;
constexpr std::size_t kMaxAttributeDefaults = 10000;
constexpr std::size_t kMaxEntityReferences = 250000;
// Sets the attribute limit for the parses started afterwards in the whole process (0: the
// default); answers the limit it replaced.
std::size_t SetElementAttributeLimit(std::size_t count);

// Reads the local file `path` (a path or a "file://" URL; /dev/stdin and other devices too)
// once, opening it once. Answers S_OK and the source, or E_OUTOFMEMORY. A file that cannot be
// opened or read still gives a source: parsing it reports that failure, with the code and
// message a parse of the path reports ("cannot open the file ...").
HRESULT CreateFileSource(const wchar_t* path, ISequentialStream** source);
// As CreateFileSource for an operation that parses its input twice, the first time only up to a
// point (a validation finding its schema): the file is opened once and read as the parses ask;
// the bytes of the first parse are kept and read again by the second, which reads the rest of
// the file once without keeping it. Nothing more is kept than the first parse read; with
// `keep_first` false nothing at all, and the source can be parsed once (a load without
// validation).
HRESULT CreateFileStreamSource(const wchar_t* path, ISequentialStream** source,
                               bool keep_first = true);

struct IXMLDOMSchemaCollection;
// A source whose DOM load also validates the document against the schema of `schemas` (as
// given to the SAX reader's "schemas" property), in the same pass over the bytes: the load
// answers success only when the document is well-formed and valid; on the first schema error it
// stops with KVXML_E_SCHEMA_VIOLATION. Parsed by the SAX reader it is `source` itself.
HRESULT CreateValidatingSource(ISequentialStream* source, IXMLDOMSchemaCollection* schemas,
                               ISequentialStream** validating);

// ---------------------------------------------------------------------------------------------
// Class tags
struct DOMDocument60 {
  static constexpr CLSID uuid = {
      0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
};
struct SAXXMLReader60 {
  static constexpr CLSID uuid = {
      0x88D96A0C, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
};
struct XMLSchemaCache60 {
  static constexpr CLSID uuid = {
      0x88D96A07, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
};

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

struct IXMLDOMParseError;
class DOMNodeRef;
struct IXMLDOMNode;
struct IXMLDOMElement;
struct IXMLDOMDocument;
struct IXMLDOMSchemaCollection;
struct ISAXXMLReader;
struct ISAXContentHandler;
struct ISAXErrorHandler;
struct ISAXLocator;
struct ISAXAttributes;

using IXMLDOMParseErrorPtr = _com_ptr_t<IXMLDOMParseError>;
using IXMLDOMNodePtr = _com_ptr_t<IXMLDOMNode>;
using IXMLDOMElementPtr = _com_ptr_t<IXMLDOMElement>;
using IXMLDOMDocumentPtr = _com_ptr_t<IXMLDOMDocument>;
using IXMLDOMSchemaCollectionPtr = _com_ptr_t<IXMLDOMSchemaCollection>;
using ISAXXMLReaderPtr = _com_ptr_t<ISAXXMLReader>;

// ---------------------------------------------------------------------------------------------
// The last load or transform error of a document. errorCode 0: none. The reason is the
// parser's own message without a trailing line feed and without a position (line and linepos
// give it): "Opening and ending tag mismatch: a line 2 and b", "Detected an entity reference
// loop", "cannot open the file \"/x/y.xml\": no such file".
struct IXMLDOMParseError : IUnknown {
  static constexpr IID uuid = {
      0x3efaa426, 0x272f, 0x11d2, {0x83, 0x6f, 0x00, 0x00, 0xf8, 0x7a, 0x77, 0x82}};
  virtual HRESULT get_errorCode(long* code) = 0;
  virtual HRESULT get_reason(BSTR* reason) = 0;  // null when there is no error
  virtual HRESULT get_line(long* line) = 0;      // 1-based; 0 when unknown
  virtual HRESULT get_linepos(long* column) = 0;

  long GeterrorCode() {
    long code = 0;
    KvComCheck(get_errorCode(&code));
    return code;
  }
  _bstr_t Getreason() {
    BSTR reason = nullptr;
    KvComCheck(get_reason(&reason));
    return _bstr_t(reason, false);
  }
};

// A node of a document: elements, text, CDATA sections, comments, processing instructions and
// the document itself. Indentation between elements is no node; an element whose only content
// is white space keeps it as a text node.
struct IXMLDOMNode : IUnknown {
  static constexpr IID uuid = {
      0x2933bf80, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  // Text, CDATA, comment and processing-instruction data as VT_BSTR; VT_NULL for elements
  // and the document.
  virtual HRESULT get_nodeValue(VARIANT* value) = 0;
  // The node, or S_FALSE and null when there is none.
  virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
  // The local name without prefix; for text "#text", CDATA "#cdata-section", comments
  // "#comment", the document "#document", a processing instruction its target.
  virtual HRESULT get_baseName(BSTR* name) = 0;
  // The whole output of the style sheet applied to this node's document, as serialised by the
  // style sheet's xsl:output. On failure the code, with a description left in the thread's
  // error information, and the document's parse error set.
  virtual HRESULT transformNode(IXMLDOMNode* stylesheet, BSTR* output) = 0;

  // As transformNode, with the output written as UTF-8 bytes into the ISequentialStream of a
  // VT_UNKNOWN `output` while it is serialised, after the transformation has succeeded. A
  // failure code of the stream's Write ends the call with that code; the document's parse
  // error is then left clear (the output failed, not the transformation).
  virtual HRESULT transformNodeToObject(IXMLDOMNode* stylesheet, VARIANT output) = 0;

  _bstr_t TransformNode(IXMLDOMNode* stylesheet) {
    BSTR output = nullptr;
    KvComCheck(transformNode(stylesheet, &output));
    return _bstr_t(output, false);
  }
  void TransformNodeToObject(IXMLDOMNode* stylesheet, const _variant_t& output) {
    KvComCheck(transformNodeToObject(stylesheet, output));
  }
};

struct IXMLDOMElement : IXMLDOMNode {
  static constexpr IID uuid = {
      0x2933bf86, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
  // S_OK and VT_BSTR when present; S_FALSE and VT_NULL when absent. The full name is
  // compared, prefix included ("xsi:noNamespaceSchemaLocation").
  virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
};

struct IXMLDOMDocument : IXMLDOMNode {
  static constexpr IID uuid = {
      0x2933bf81, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
  // The document element, or S_FALSE and null.
  virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  // The same as a node handle of the document's tree walk (below); E_NOINTERFACE for a
  // document without one.
  HRESULT get_documentElement(DOMNodeRef* element);
  virtual HRESULT put_async(VARIANT_BOOL value) = 0;
  virtual HRESULT put_validateOnParse(VARIANT_BOOL value) = 0;
  // Loads a local file named by a VT_BSTR path (UTF-8 on disk), or the bytes of a VT_UNKNOWN
  // ISequentialStream (a source of CreateFileSource is parsed where it lies; another stream is
  // read to its end first, up to kMaxStreamedInputBytes). S_OK with *success VARIANT_TRUE, or
  // S_FALSE with VARIANT_FALSE and the parse error set. A new load replaces the document.
  virtual HRESULT load(VARIANT source, VARIANT_BOOL* success) = 0;
  virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;

  void Putasync(VARIANT_BOOL value) { KvComCheck(put_async(value)); }
  void PutvalidateOnParse(VARIANT_BOOL value) { KvComCheck(put_validateOnParse(value)); }
  VARIANT_BOOL Load(const _variant_t& source) {
    VARIANT_BOOL success = VARIANT_FALSE;
    KvComCheck(load(source, &success));
    return success;
  }
  IXMLDOMParseErrorPtr GetparseError() {
    IXMLDOMParseError* error = nullptr;
    KvComCheck(get_parseError(&error));
    return IXMLDOMParseErrorPtr(error, false);
  }
};

// ---------------------------------------------------------------------------------------------
// The tree walk: a short path through a loaded document for readers that navigate and read
// text, without a node object per step and without a string made per name or value. Nodes are
// handles (an index into the document's tree); names and texts are UTF-8 views into the tree,
// not terminated by a zero. Handles and views stay valid while the document is alive and keeps
// the tree it had when they were taken (until its next load); the walk counts no references
// for them. The calls fail at the same fault points as the node objects' calls of the same
// names, so that a reader's guarded calls can be failed one by one.

// A UTF-8 text of the tree.
struct DOMTextView {
  const char* data = "";
  std::size_t length = 0;
};

// Found by QueryInterface on the document (the reference belongs to the document: the walk
// lives as long as it does). Node 0 is the document node.
struct IXMLDOMTreeWalk : IUnknown {
  static constexpr IID uuid = {
      0x6b1f0c30, 0x93a4, 0x4d57, {0x8e, 0x21, 0x5a, 0x0c, 0x7d, 0x44, 0x19, 0xe3}};
  // S_OK and the document element, or S_FALSE and 0.
  virtual HRESULT documentElement(std::uint32_t* element) = 0;
  // S_OK and the node, or S_FALSE when there is none. The parent of a top-level node is the
  // document node (0); the document node has none.
  virtual HRESULT firstChild(std::uint32_t node, std::uint32_t* child) = 0;
  virtual HRESULT nextSibling(std::uint32_t node, std::uint32_t* sibling) = 0;
  virtual HRESULT parentNode(std::uint32_t node, std::uint32_t* parent) = 0;
  // As IXMLDOMNode::get_baseName, in UTF-8.
  virtual HRESULT baseName(std::uint32_t node, DOMTextView* name) = 0;
  virtual HRESULT nodeType(std::uint32_t node, DOMNodeType* type) = 0;
  // The text of a text, CDATA, comment or processing-instruction node; empty for others.
  virtual HRESULT nodeValue(std::uint32_t node, DOMTextView* value) = 0;
  // As IXMLDOMElement::getAttribute with a UTF-8 name: S_OK and the value, or S_FALSE.
  virtual HRESULT attribute(std::uint32_t element, const char* name, std::size_t length,
                            DOMTextView* value) = 0;
  // Whether the node is an element; no fault point (the node objects answer it by
  // QueryInterface).
  virtual bool isElement(std::uint32_t node) = 0;
};

// A node of a tree walk, or null. Its calls read as those of the node objects
// (`node->get_firstChild(&child)`); used while null it raises _com_error(E_POINTER), as an
// empty smart pointer does. A node that is absent comes back as a null handle with S_FALSE.
class DOMNodeRef {
 public:
  DOMNodeRef() = default;
  DOMNodeRef(std::nullptr_t) {}  // NOLINT: reads as the smart pointers' reset
  DOMNodeRef(IXMLDOMTreeWalk* walk, std::uint32_t node) : m_walk(walk), m_node(node) {}
  DOMNodeRef& operator=(std::nullptr_t) {
    m_walk = nullptr;
    m_node = 0;
    return *this;
  }
  explicit operator bool() const { return m_walk != nullptr; }
  bool operator==(const DOMNodeRef& o) const { return m_walk == o.m_walk && m_node == o.m_node; }
  DOMNodeRef* operator->() {
    if (!m_walk) KvComIssueError(E_POINTER);
    return this;
  }
  IXMLDOMTreeWalk* Walk() const { return m_walk; }
  std::uint32_t Node() const { return m_node; }
  bool IsElement() const { return m_walk && m_walk->isElement(m_node); }

  HRESULT get_firstChild(DOMNodeRef* child) { return Step(&IXMLDOMTreeWalk::firstChild, child); }
  HRESULT get_nextSibling(DOMNodeRef* sibling) {
    return Step(&IXMLDOMTreeWalk::nextSibling, sibling);
  }
  HRESULT get_parentNode(DOMNodeRef* parent) { return Step(&IXMLDOMTreeWalk::parentNode, parent); }
  HRESULT get_baseName(DOMTextView* name) { return m_walk->baseName(m_node, name); }
  HRESULT get_nodeType(DOMNodeType* type) { return m_walk->nodeType(m_node, type); }
  HRESULT get_nodeValue(DOMTextView* value) { return m_walk->nodeValue(m_node, value); }
  HRESULT getAttribute(const DOMTextView& name, DOMTextView* value) {
    return m_walk->attribute(m_node, name.data, name.length, value);
  }

 private:
  using Link = HRESULT (IXMLDOMTreeWalk::*)(std::uint32_t, std::uint32_t*);
  // A failure leaves `out` as it was.
  HRESULT Step(Link link, DOMNodeRef* out) {
    std::uint32_t node = 0;
    const HRESULT hr = (m_walk->*link)(m_node, &node);
    if (hr == S_OK)
      *out = DOMNodeRef(m_walk, node);
    else if (SUCCEEDED(hr))
      *out = nullptr;
    return hr;
  }

  IXMLDOMTreeWalk* m_walk = nullptr;
  std::uint32_t m_node = 0;
};

inline HRESULT IXMLDOMDocument::get_documentElement(DOMNodeRef* element) {
  *element = nullptr;
  void* p = nullptr;
  HRESULT hr = QueryInterface(KV_UUIDOF(IXMLDOMTreeWalk), &p);
  if (FAILED(hr)) return hr;
  auto* walk = static_cast<IXMLDOMTreeWalk*>(p);
  walk->Release();  // the document keeps the walk
  std::uint32_t node = 0;
  hr = walk->documentElement(&node);
  if (hr == S_OK) *element = DOMNodeRef(walk, node);
  return hr;
}

struct IXMLDOMSchemaCollection : IUnknown {
  static constexpr IID uuid = {
      0x373984c8, 0xb845, 0x449b, {0x91, 0xe7, 0x45, 0xac, 0x83, 0x03, 0x6a, 0xde}};
  // Adds the schema file named by a VT_BSTR path for a target namespace (empty: none).
  virtual HRESULT add(BSTR namespace_uri, VARIANT schema) = 0;
};

// The schema cache's own settings, asked of the cache with QueryInterface. Each holds for the
// schemas added after it is set.
struct ISchemaCacheSettings : IUnknown {
  static constexpr IID uuid = {
      0x5d2e8a41, 0x0c7b, 0x4f6e, {0x9a, 0x13, 0x27, 0xb4, 0x6e, 0x80, 0xd5, 0x3c}};
  // "trusted-patterns" (off at first): on, a schema is used even when the check of pattern
  // facets refuses one whose matching time could grow faster than the value's length (the
  // caller answers for the schema). E_INVALIDARG for another name.
  virtual HRESULT putFeature(const wchar_t* name, VARIANT_BOOL value) = 0;
};

// ---------------------------------------------------------------------------------------------
// SAX. Texts are pointer and length, without a terminating zero.
struct ISAXLocator : IUnknown {
  static constexpr IID uuid = {
      0x9b7e472a, 0x0de4, 0x4640, {0xbf, 0xf3, 0x84, 0xd3, 0x8a, 0x05, 0x1c, 0x31}};
  // 1-based; 0 for an error reported before the file is read (a schema that failed).
  virtual HRESULT getColumnNumber(int* column) = 0;
  virtual HRESULT getLineNumber(int* line) = 0;
  virtual HRESULT getPublicId(const wchar_t** id) = 0;
  virtual HRESULT getSystemId(const wchar_t** id) = 0;
};

struct ISAXAttributes : IUnknown {
  static constexpr IID uuid = {
      0xf078abe1, 0x45d2, 0x4832, {0x91, 0xea, 0x44, 0x66, 0xce, 0x2f, 0x25, 0xc9}};
  virtual HRESULT getLength(int* length) = 0;
  virtual HRESULT getURI(int index, const wchar_t** uri, int* length) = 0;
  virtual HRESULT getLocalName(int index, const wchar_t** name, int* length) = 0;
  virtual HRESULT getQName(int index, const wchar_t** name, int* length) = 0;
  virtual HRESULT getValue(int index, const wchar_t** value, int* length) = 0;
};

struct ISAXContentHandler : IUnknown {
  static constexpr IID uuid = {
      0x1545cdfa, 0x9e4e, 0x4497, {0xa8, 0xa4, 0x2b, 0xf7, 0xd0, 0x11, 0x2c, 0x44}};
  virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
  virtual HRESULT startDocument() = 0;
  virtual HRESULT endDocument() = 0;
  virtual HRESULT startPrefixMapping(const wchar_t* prefix, int prefix_length, const wchar_t* uri,
                                     int uri_length) = 0;
  virtual HRESULT endPrefixMapping(const wchar_t* prefix, int prefix_length) = 0;
  virtual HRESULT startElement(const wchar_t* namespace_uri, int namespace_length,
                               const wchar_t* local_name, int local_length, const wchar_t* qname,
                               int qname_length, ISAXAttributes* attributes) = 0;
  virtual HRESULT endElement(const wchar_t* namespace_uri, int namespace_length,
                             const wchar_t* local_name, int local_length, const wchar_t* qname,
                             int qname_length) = 0;
  virtual HRESULT characters(const wchar_t* chars, int length) = 0;
  virtual HRESULT ignorableWhitespace(const wchar_t* chars, int length) = 0;
  virtual HRESULT processingInstruction(const wchar_t* target, int target_length,
                                        const wchar_t* data, int data_length) = 0;
  virtual HRESULT skippedEntity(const wchar_t* name, int length) = 0;
};

struct ISAXErrorHandler : IUnknown {
  static constexpr IID uuid = {
      0xa60511c4, 0xccf5, 0x479e, {0x98, 0xa3, 0xdc, 0x8d, 0xc5, 0x45, 0xb7, 0xd0}};
  virtual HRESULT error(ISAXLocator* locator, const wchar_t* message, HRESULT code) = 0;
  virtual HRESULT fatalError(ISAXLocator* locator, const wchar_t* message, HRESULT code) = 0;
  virtual HRESULT ignorableWarning(ISAXLocator* locator, const wchar_t* message, HRESULT code) = 0;
};

// A synchronous SAX parse of a local file. A handler answering a failure code ends the parse;
// so does the first error or fatal error reported (nothing is called after it, endDocument
// included). Warnings let the parse go on. Schema violations and a schema that could not be
// compiled come to `error`, everything else (well-formedness, a file that cannot be opened, a
// refused external load, a parser limit) to `fatalError`. parseURL answers S_OK, the code of
// the error that ended the parse, or the handler's failure code. The locator and attributes
// handed to the callbacks are valid during the parse only and do not count references.
struct ISAXXMLReader : IUnknown {
  static constexpr IID uuid = {
      0xa4f96ed0, 0xf829, 0x476e, {0x81, 0xc0, 0xcd, 0xc7, 0xbd, 0x2a, 0x08, 0x02}};
  // "schema-validation"; "character-data" (default true) false: characters and
  // ignorableWhitespace are not called; "element-events" (default true) false: startElement,
  // endElement, startPrefixMapping and endPrefixMapping are not called. Features and schemas
  // set while the handler is told of the document element's start hold from that element on:
  // a schema turned on there validates the document element and its content.
  virtual HRESULT putFeature(const wchar_t* name, VARIANT_BOOL value) = 0;
  virtual HRESULT putProperty(const wchar_t* name, VARIANT value) = 0;  // "schemas": VT_UNKNOWN
  virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
  virtual HRESULT putErrorHandler(ISAXErrorHandler* handler) = 0;
  virtual HRESULT parseURL(const wchar_t* url) = 0;
  // parseURL over the bytes of a VT_UNKNOWN ISequentialStream (see IXMLDOMDocument::load); a
  // VT_BSTR is a path, as for parseURL.
  virtual HRESULT parse(VARIANT input) = 0;
};

// transformNodeToObject of the document the file `source_path` would load into, without that
// document: the file is parsed straight into the transform's own tree, once. S_FALSE, with
// nothing written, for a file the transform does not take so (not a regular file, a document
// type declaration, anything the parse reports): load the document and transform it then,
// which judges and reports the file as a load does. A failure's description is set as the
// error info and put in `description` (empty for a failure of the output stream itself).
HRESULT TransformFileToObject(const wchar_t* source_path, IXMLDOMNode* stylesheet, VARIANT output,
                              std::wstring* description);

}  // namespace KVXML

#pragma GCC visibility pop
