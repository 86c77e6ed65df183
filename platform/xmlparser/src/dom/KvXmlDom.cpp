// File: dom/KvXmlDom.cpp
// DOMDocument60 over a compact tree of our own, built from libxml2's SAX2 parser: nodes in one
// array, names interned once per document, text and attribute values kept as UTF-8 and turned
// into wide text only when asked. Node objects handed out by navigation are small wrappers
// that point into the tree and keep it alive; the document's tree walk hands out node indices
// and UTF-8 views of the tree instead.
#include <kvcom/KvComTest.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../KvXmlCommon.h"
#include "../input/KvXmlExpansion.h"
#include "../kernel/ComObject.h"
#include "../kernel/Handles.h"
#include "../kernel/Limits.h"
#include "FastScan.h"
#include "KvXmlOffsets.h"
#include "KvXmlTree.h"

namespace KVXML {
namespace detail {

// An element or a document answers as the node it is too.
template <>
struct ParentInterface<IXMLDOMElement> {
  using Type = IXMLDOMNode;
};
template <>
struct ParentInterface<IXMLDOMDocument> {
  using Type = IXMLDOMNode;
};

namespace {

// ---------------------------------------------------------------------------------------------
// The builder: libxml2 SAX2 callbacks that fill a tree.
class Builder {
 public:
  explicit Builder(Tree* tree) : m_tree(tree) {
    TreeNode* doc = m_tree->nodes.Grow(1);
    std::memset(doc, 0, sizeof(*doc));
    doc->type = NODE_DOCUMENT;
    m_stack.push_back({0, 0});
  }

  void SetParser(xmlParserCtxtPtr ctxt) {
    m_ctxt = ctxt;
    m_budget.SetParser(ctxt);
  }
  xmlParserCtxtPtr Parser() const { return m_ctxt; }
  ParseFailure& Failure() { return m_failure; }
  // Fed by the scanner (no parser): the whole input of `bytes` counts as read.
  void ScanWhole(std::size_t bytes) { m_budget.SetBytesRead(bytes); }

  static void InstallHandlers(xmlSAXHandler* sax);

  void Fail(HRESULT code, std::string message, long line, long column) {
    if (m_failure.Failed()) return;
    m_failure.code = code;
    m_failure.message = std::move(message);
    m_failure.line = line;
    m_failure.column = column;
    if (m_ctxt && !ParserStopDeferred()) xmlStopParser(m_ctxt);
  }

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t last_child;
  };
  struct NameKey {
    const void* a;
    const void* b;
    bool operator==(const NameKey& o) const { return a == o.a && b == o.b; }
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const {
      const auto x = reinterpret_cast<std::uintptr_t>(k.a);
      const auto y = reinterpret_cast<std::uintptr_t>(k.b);
      // Interned names are not aligned: every bit of the pointers counts; the top bits of
      // the product are the best mixed.
      const std::uint64_t h =
          (static_cast<std::uint64_t>(x) ^ (static_cast<std::uint64_t>(y) << 1)) *
          0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>(h >> 32);
    }
  };
  struct CacheSlot {
    const void* a = nullptr;
    const void* b = nullptr;
    std::uint32_t id = 0;
  };

  std::uint32_t NameId(const void* a, const void* b, const char* prefix, const char* local,
                       const char* marker) {
    const NameKey key{a, b};
    CacheSlot& slot = m_cache[(NameKeyHash()(key) >> 24) & (kCacheSize - 1)];
    if (slot.a == a && slot.b == b && a) return slot.id;
    std::uint32_t id;
    auto it = m_names.find(key);
    if (it != m_names.end()) {
      id = it->second;
    } else {
      TreeName name;
      if (marker) name.qname = marker;
      if (prefix && *prefix) {
        name.qname += prefix;
        if (local) name.qname += ':';
      }
      name.local_offset = name.qname.size();
      if (local) name.qname += local;
      AppendUtf8AsWide(name.wide_qname, name.qname.data(), name.qname.size());
      AppendUtf8AsWide(name.wide_local, name.qname.data() + name.local_offset,
                       name.qname.size() - name.local_offset);
      id = static_cast<std::uint32_t>(m_tree->names.size());
      m_tree->names.push_back(std::move(name));
      m_names.emplace(key, id);
    }
    slot = {a, b, id};
    return id;
  }

  std::uint32_t NewNode(std::uint8_t type) {
    const std::size_t index = m_tree->nodes.size();
    if (index >= 0xFFFFFFF0u) throw std::bad_alloc();
    TreeNode* n = m_tree->nodes.Grow(1);
    std::memset(n, 0, sizeof(*n));
    n->type = type;
    Open& parent = m_stack.back();
    n->parent = parent.node;
    if (parent.last_child)
      m_tree->nodes[parent.last_child].next_sibling = static_cast<std::uint32_t>(index);
    else
      m_tree->nodes[parent.node].has_child = 1;  // this node is the next after its parent
    parent.last_child = static_cast<std::uint32_t>(index);
    return static_cast<std::uint32_t>(index);
  }

  // Ends the pending text run. `keep_blank` is true only at the end of an element: a run of
  // white space survives only as the element's sole child.
  void Flush(bool at_end) {
    if (!m_pending) return;
    m_pending = false;
    const std::size_t length = m_tree->text.size() - m_pending_start;
    if (m_pending_blank && (!at_end || m_stack.back().last_child != 0)) {
      m_tree->text.Resize(m_pending_start);
      return;
    }
    if (length > 0xFFFFFFFFu) {
      Fail(KVXML_E_LIMIT, "text node too long", 0, 0);
      return;
    }
    if (!Grow(sizeof(TreeNode))) return;
    const std::uint32_t index = NewNode(NODE_TEXT);
    TreeNode& n = m_tree->nodes[index];
    n.length = static_cast<std::uint32_t>(length);
    n.first = m_tree->node_text_high.Note(index, m_pending_start);
  }

  // Entity expansion beyond what libxml2 bounds itself: the tree may not grow far beyond the
  // input read so far. Every addition to the tree is counted before it is made.
  bool Grow(std::size_t bytes) {
    if (m_budget.Deliver(bytes)) return true;
    FailLimit();
    return false;
  }
  void FailLimit() {
    Fail(KVXML_E_LIMIT, m_budget.Message(), m_ctxt && m_ctxt->input ? m_ctxt->input->line : 0,
         m_ctxt && m_ctxt->input ? m_ctxt->input->col : 0);
  }

  // True for indentation the tree drops anyway: a run of blanks read whole from the input, with
  // a start tag after it, or the end tag of an element that has children.
  bool DroppedIndentation(const xmlChar* chars, int length) const {
    const xmlParserInputPtr input = m_ctxt ? m_ctxt->input : nullptr;
    if (m_pending || !input || !input->base || !input->end) return false;
    const xmlChar* after = chars + length;
    if (chars < input->base || after + 1 >= input->end || after[0] != '<') return false;
    if (after[1] == '!' || after[1] == '?') return false;
    if (after[1] == '/' && m_stack.back().last_child == 0) return false;
    for (int i = 0; i < length; ++i) {
      const xmlChar c = chars[i];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
    }
    return true;
  }

  void AppendText(const xmlChar* chars, int length) {
    if (m_failure.Failed() || length <= 0) return;
    if (DroppedIndentation(chars, length)) return;
    if (!Grow(static_cast<std::size_t>(length))) return;
    if (!m_pending) {
      m_pending = true;
      m_pending_blank = true;
      m_pending_start = m_tree->text.size();
    }
    const char* p = reinterpret_cast<const char*>(chars);
    if (m_pending_blank) {
      for (int i = 0; i < length; ++i) {
        const char c = p[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
          m_pending_blank = false;
          break;
        }
      }
    }
    m_tree->text.Append(p, static_cast<std::size_t>(length));
  }

  void AddTextNode(std::uint8_t type, const char* p, std::size_t length, std::uint32_t name) {
    if (length > 0xFFFFFFFFu) {
      Fail(KVXML_E_LIMIT, "text node too long", 0, 0);
      return;
    }
    if (!Grow(length + sizeof(TreeNode))) return;
    const std::uint64_t offset = m_tree->text.size();
    m_tree->text.Append(p, length);
    const std::uint32_t index = NewNode(type);
    TreeNode& n = m_tree->nodes[index];
    n.length = static_cast<std::uint32_t>(length);
    n.first = m_tree->node_text_high.Note(index, offset);
    if (type == NODE_PROCESSING_INSTRUCTION) m_tree->SetSmallField(index, name);
  }

  void OnStartElement(const xmlChar* localname, const xmlChar* prefix, int nb_namespaces,
                      const xmlChar** namespaces, int nb_attributes, const xmlChar** attributes) {
    if (m_failure.Failed()) return;
    Flush(false);
    if (m_failure.Failed()) return;
    const std::size_t total =
        static_cast<std::size_t>(nb_namespaces) + static_cast<std::size_t>(nb_attributes);
    std::size_t bytes = sizeof(TreeNode) + total * sizeof(TreeAttr);
    for (int i = 0; i < nb_namespaces; ++i)
      if (namespaces[2 * i + 1])
        bytes += std::strlen(reinterpret_cast<const char*>(namespaces[2 * i + 1]));
    for (int i = 0; i < nb_attributes; ++i)
      bytes += static_cast<std::size_t>(attributes[5 * i + 4] - attributes[5 * i + 3]);
    if (!Grow(bytes)) return;
    const std::uint32_t index = NewNode(NODE_ELEMENT);
    const std::uint32_t name = NameId(localname, prefix, reinterpret_cast<const char*>(prefix),
                                      reinterpret_cast<const char*>(localname), nullptr);
    const std::size_t first = m_tree->attrs.size();
    if (first + total >= 0xFFFFFFF0u) throw std::bad_alloc();
    std::size_t attr_index = first;
    TreeAttr* attr = total ? m_tree->attrs.Grow(total) : nullptr;
    for (int i = 0; i < nb_namespaces; ++i, ++attr) {
      const xmlChar* ns_prefix = namespaces[2 * i];
      const char* uri = reinterpret_cast<const char*>(namespaces[2 * i + 1]);
      const std::size_t length = uri ? std::strlen(uri) : 0;
      attr->name =
          NameId(ns_prefix ? ns_prefix : reinterpret_cast<const xmlChar*>(this), &m_cache,
                 reinterpret_cast<const char*>(ns_prefix), nullptr, ns_prefix ? "xmlns:" : "xmlns");
      attr->offset = m_tree->attr_text_high.Note(attr_index++, m_tree->attr_text.size());
      m_tree->attr_text.Append(uri, length);
    }
    for (int i = 0; i < nb_attributes; ++i, ++attr) {
      const xmlChar** a = attributes + 5 * i;
      const std::size_t length = static_cast<std::size_t>(a[4] - a[3]);
      attr->name = NameId(a[0], a[1], reinterpret_cast<const char*>(a[1]),
                          reinterpret_cast<const char*>(a[0]), nullptr);
      attr->offset = m_tree->attr_text_high.Note(attr_index++, m_tree->attr_text.size());
      m_tree->attr_text.Append(reinterpret_cast<const char*>(a[3]), length);
    }
    TreeNode& n = m_tree->nodes[index];
    n.name = name;
    m_tree->SetSmallField(index, static_cast<std::uint32_t>(total));
    n.first = static_cast<std::uint32_t>(first);
    if (m_stack.size() == 1 && m_tree->root == 0) m_tree->root = index;
    m_stack.push_back({index, 0});
  }

  void OnEndElement() {
    if (m_failure.Failed()) return;
    Flush(true);
    if (m_stack.size() > 1) m_stack.pop_back();
  }

  static Builder* From(void* ctx) { return static_cast<Builder*>(ctx); }

  // SAX2 entry points. The DTD ones hand the real parser context to libxml2's own handlers,
  // which keep the declarations in the parser's scratch document.
  static void StartDocument(void* ctx) { StartParserDocument(From(ctx)->m_ctxt); }
  static void EndDocument(void*) {}
  static void InternalSubset(void* ctx, const xmlChar* name, const xmlChar* external_id,
                             const xmlChar* system_id) {
    xmlSAX2InternalSubset(From(ctx)->m_ctxt, name, external_id, system_id);
  }
  static void EntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id,
                         const xmlChar* system_id, xmlChar* content) {
    xmlSAX2EntityDecl(From(ctx)->m_ctxt, name, type, public_id, system_id, content);
  }
  static void AttributeDecl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type,
                            int def, const xmlChar* default_value, xmlEnumerationPtr tree) {
    xmlSAX2AttributeDecl(From(ctx)->m_ctxt, elem, fullname, type, def, default_value, tree);
  }
  static void ElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
    xmlSAX2ElementDecl(From(ctx)->m_ctxt, name, type, content);
  }
  static void NotationDecl(void* ctx, const xmlChar* name, const xmlChar* public_id,
                           const xmlChar* system_id) {
    xmlSAX2NotationDecl(From(ctx)->m_ctxt, name, public_id, system_id);
  }
  static void UnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* public_id,
                                 const xmlChar* system_id, const xmlChar* notation) {
    xmlSAX2UnparsedEntityDecl(From(ctx)->m_ctxt, name, public_id, system_id, notation);
  }
  // Every reference to an internal entity counts its replacement text before libxml2 expands
  // it, in attribute values as in text.
  static xmlEntityPtr GetEntity(void* ctx, const xmlChar* name) {
    Builder* b = From(ctx);
    if (b->m_failure.Failed()) return nullptr;
    xmlEntityPtr entity = xmlSAX2GetEntity(b->m_ctxt, name);
    if (entity && !b->m_budget.Reference(entity)) {
      b->FailLimit();
      return nullptr;
    }
    return entity;
  }
  static xmlEntityPtr GetParameterEntity(void* ctx, const xmlChar* name) {
    return ParameterEntity(From(ctx)->m_ctxt, name);
  }
  static int IsStandalone(void* ctx) { return xmlSAX2IsStandalone(From(ctx)->m_ctxt); }
  static int HasInternalSubset(void* ctx) { return xmlSAX2HasInternalSubset(From(ctx)->m_ctxt); }
  static int HasExternalSubset(void* ctx) { return xmlSAX2HasExternalSubset(From(ctx)->m_ctxt); }
  static void StartElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar*, int nb_namespaces, const xmlChar** namespaces,
                             int nb_attributes, int, const xmlChar** attributes) {
    From(ctx)->OnStartElement(localname, prefix, nb_namespaces, namespaces, nb_attributes,
                              attributes);
  }
  static void EndElementNs(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    From(ctx)->OnEndElement();
  }
  static void Characters(void* ctx, const xmlChar* chars, int length) {
    From(ctx)->AppendText(chars, length);
  }
  static void CdataBlock(void* ctx, const xmlChar* chars, int length) {
    Builder* b = From(ctx);
    if (b->m_failure.Failed()) return;
    b->Flush(false);
    b->AddTextNode(NODE_CDATA_SECTION, reinterpret_cast<const char*>(chars),
                   static_cast<std::size_t>(length), 0);
  }
  static void Comment(void* ctx, const xmlChar* value) {
    Builder* b = From(ctx);
    if (b->m_failure.Failed()) return;
    b->Flush(false);
    const char* text = reinterpret_cast<const char*>(value);
    b->AddTextNode(NODE_COMMENT, text, text ? std::strlen(text) : 0, 0);
  }
  static void ProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    Builder* b = From(ctx);
    if (b->m_failure.Failed()) return;
    b->Flush(false);
    const std::uint32_t name =
        b->NameId(target, &b->m_names, nullptr, reinterpret_cast<const char*>(target), nullptr);
    const char* text = reinterpret_cast<const char*>(data);
    b->AddTextNode(NODE_PROCESSING_INSTRUCTION, text, text ? std::strlen(text) : 0, name);
  }
  // A load fails on what breaks well-formedness, namespaces included. Errors libxml2 only
  // reports (an entity that only an unread external subset could declare) and warnings do not
  // fail it.
  static void StructuredError(void* ctx, xmlErrorPtr error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    if (error->level != XML_ERR_FATAL && error->domain != XML_FROM_NAMESPACE) return;
    From(ctx)->Fail(MapError(error), TrimMessage(error->message), error->line, error->int2);
  }

  static constexpr std::size_t kCacheSize = 256;

  Tree* m_tree;
  xmlParserCtxtPtr m_ctxt = nullptr;
  std::vector<Open> m_stack;
  std::unordered_map<NameKey, std::uint32_t, NameKeyHash> m_names;
  CacheSlot m_cache[kCacheSize];
  bool m_pending = false;
  bool m_pending_blank = false;
  std::size_t m_pending_start = 0;
  ExpansionBudget m_budget;
  ParseFailure m_failure;
};

void Builder::InstallHandlers(xmlSAXHandler* sax) {
  std::memset(sax, 0, sizeof(*sax));
  sax->initialized = XML_SAX2_MAGIC;
  sax->startDocument = StartDocument;
  sax->endDocument = EndDocument;
  sax->internalSubset = InternalSubset;
  sax->entityDecl = EntityDecl;
  sax->attributeDecl = AttributeDecl;
  sax->elementDecl = ElementDecl;
  sax->notationDecl = NotationDecl;
  sax->unparsedEntityDecl = UnparsedEntityDecl;
  sax->getEntity = GetEntity;
  sax->getParameterEntity = GetParameterEntity;
  sax->isStandalone = IsStandalone;
  sax->hasInternalSubset = HasInternalSubset;
  sax->hasExternalSubset = HasExternalSubset;
  sax->startElementNs = StartElementNs;
  sax->endElementNs = EndElementNs;
  sax->characters = Characters;
  sax->ignorableWhitespace = Characters;
  sax->cdataBlock = CdataBlock;
  sax->comment = Comment;
  sax->processingInstruction = ProcessingInstruction;
  sax->serror = StructuredError;
}

void ReserveTree(Tree* tree, std::size_t size) {
  // Untouched reserved pages cost nothing; this spares most regrowth of the arrays.
  tree->text.Reserve(size / 2 + 4096);
  tree->attr_text.Reserve(size / 2 + 4096);
  tree->nodes.Reserve(size / 40 + 64);
  tree->attrs.Reserve(size / 64 + 64);
}

// The tree of a plain document held in memory, built by our own scanner; null whenever the
// scanner gave it up (libxml2 then parses it from its first byte).
Tree* ScanTree(const InputBytes& input) {
  Tree* tree = new Tree;
  tree->path = input.Path();
  tree->stamp = input.Stamp();
  bool built = false;
  try {
    const std::size_t size = input.HeldWhole() ? input.Size() : input.ExpectedSize();
    ReserveTree(tree, size);
    Builder builder(tree);
    builder.ScanWhole(size);
    xmlSAXHandler sax;
    Builder::InstallHandlers(&sax);
    built = (input.HeldWhole() ? FastScan(input.Data(), size, sax, &builder)
                               : FastScanFile(input.UnreadFile(), size, sax, &builder)) &&
            !builder.Failure().Failed() && tree->root != 0;
    if (built) {
      const TreeAttr end = {0, static_cast<std::uint32_t>(tree->attr_text.size())};
      tree->attrs.Append(&end, 1);
    }
  } catch (const std::bad_alloc&) {
    built = false;
  }
  if (!built) {
    tree->Release();
    return nullptr;
  }
  NoteFastScan();
  return tree;
}

// Parses the bytes of `input` into a new tree in one pass, validating them against `schema` when
// one is given; null with `failure` set when the load fails.
// `may_scan` false keeps the build with libxml2 (the plain build beside a validation).
Tree* BuildTreeInOnePass(const InputBytes& input, const SchemaHandle& schema, ParseFailure* failure,
                         bool may_scan = true) {
  if (may_scan && !schema && (input.HeldWhole() || input.UnreadFile() >= 0) && FastScanEnabled()) {
    if (Tree* tree = ScanTree(input)) return tree;
  }
  Tree* tree = new Tree;
  tree->path = input.Path();
  tree->stamp = input.Stamp();
  ParseFailure result;
  {
    Builder builder(tree);
    xmlSAXHandler sax;
    Builder::InstallHandlers(&sax);
    ScopedLoadGuard guard;
    if (!input.Failure().Failed()) ReserveTree(tree, input.ExpectedSize());
    ValidatingBuild validation(schema);
    void* user_data = &builder;
    xmlSAXHandler* handlers = validation.Wrap(&sax, &user_data);
    xmlParserCtxtPtr ctxt =
        handlers ? CreateInputParser(input, handlers, user_data, &result) : nullptr;
    if (!handlers) result = validation.Failure();
    if (ctxt) {
      builder.SetParser(ctxt);
      validation.SetParser(ctxt);
      bool reusable = true;
      try {
        xmlParseDocument(ctxt);
      } catch (const std::bad_alloc&) {
        builder.Fail(E_OUTOFMEMORY, "out of memory", 0, 0);
        reusable = false;
      }
      // An input that failed to read (past the limit of a pipe) ends the parse as if the
      // document stopped there: the parse error that follows is the input's own failure.
      if (input.Failure().Failed())
        result = input.Failure();
      else if (builder.Failure().Failed())
        result = builder.Failure();
      else if (validation.Failure().Failed())
        result = validation.Failure();
      else if (!ctxt->wellFormed || tree->root == 0) {
        result.code = KVXML_E_NOT_WELL_FORMED;
        result.message = "the document is not well-formed";
      }
      ReleaseFileParser(ctxt, reusable);
    }
  }
  if (result.Failed()) {
    tree->Release();
    *failure = std::move(result);
    return nullptr;
  }
  const TreeAttr end = {0, static_cast<std::uint32_t>(tree->attr_text.size())};
  try {
    tree->attrs.Append(&end, 1);
  } catch (...) {
    tree->Release();
    throw;
  }
  return tree;
}

// Inputs of at least this size held in memory are validated on a second thread while this one
// builds the tree, where the machine has a second core: the validation's cost then hides behind
// the build's instead of adding to it. The second thread parses the bytes again and sets up a
// parser and a validation of its own, which smaller inputs do not repay (measured: a 4 MB
// document no faster, a 10 MB one 9 % faster, 85 MB 12 %): kValidateBesideBytes.

bool ValidateBeside(const InputBytes& input) {
  static const bool several_cores = std::thread::hardware_concurrency() > 1;
  return several_cores && input.HeldWhole() && input.Size() >= kValidateBesideBytes;
}

// Parses the bytes of `input` into a new tree, validating them against `schema` when one is
// given; null with `failure` set when the load fails. A large valid input is built and validated
// at once on two threads; whenever either finds a fault, the one-pass build runs again, which
// gives the first fault of the document, as without the second thread.
Tree* BuildTree(const InputBytes& input, const SchemaHandle& schema, ParseFailure* failure) {
  if (schema && ValidateBeside(input)) {
    bool valid = false;
    std::thread validation;
    try {
      validation = std::thread([&] { valid = InputIsValid(input, schema); });
    } catch (const std::system_error&) {
      return BuildTreeInOnePass(input, schema, failure);  // no thread to be had
    }
    ParseFailure plain;
    Tree* tree = nullptr;
    try {
      tree = BuildTreeInOnePass(input, nullptr, &plain, false);
    } catch (...) {
      validation.join();
      throw;
    }
    validation.join();
    if (tree && valid) return tree;
    if (tree) tree->Release();
  }
  return BuildTreeInOnePass(input, schema, failure);
}

// ---------------------------------------------------------------------------------------------
// COM objects.
class ParseErrorObject final : public ComBase<ParseErrorObject, IXMLDOMParseError> {
 public:
  ParseErrorObject(long code, std::wstring reason, long line, long column)
      : m_code(code), m_reason(std::move(reason)), m_line(line), m_column(column) {}

  HRESULT get_errorCode(long* code) override {
    KV_COM_FAULT_POINT("IXMLDOMParseError::get_errorCode");
    if (!code) return E_POINTER;
    *code = m_code;
    return S_OK;
  }
  HRESULT get_reason(BSTR* reason) override {
    KV_COM_FAULT_POINT("IXMLDOMParseError::get_reason");
    if (!reason) return E_POINTER;
    *reason = nullptr;
    if (m_code == 0) return S_FALSE;
    *reason = SysAllocStringLen(m_reason.data(), static_cast<unsigned int>(m_reason.size()));
    return *reason ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_line(long* line) override {
    KV_COM_FAULT_POINT("IXMLDOMParseError::get_line");
    if (!line) return E_POINTER;
    *line = m_line;
    return S_OK;
  }
  HRESULT get_linepos(long* column) override {
    KV_COM_FAULT_POINT("IXMLDOMParseError::get_linepos");
    if (!column) return E_POINTER;
    *column = m_column;
    return S_OK;
  }

 private:
  ~ParseErrorObject() override = default;
  long m_code;
  std::wstring m_reason;
  long m_line;
  long m_column;
};

HRESULT MakeNode(Tree* tree, std::uint32_t index, IXMLDOMNode** out);

// The node operations, shared by the node wrapper and the document.
HRESULT NodeType(Tree* tree, std::uint32_t index, DOMNodeType* type) {
  if (!type) return E_POINTER;
  *type = tree ? static_cast<DOMNodeType>(tree->nodes[index].type) : NODE_DOCUMENT;
  return S_OK;
}

HRESULT NodeValue(Tree* tree, std::uint32_t index, VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  if (!tree) {
    value->vt = VT_NULL;
    return S_OK;
  }
  const TreeNode& n = tree->nodes[index];
  switch (n.type) {
    case NODE_TEXT:
    case NODE_CDATA_SECTION:
    case NODE_COMMENT:
    case NODE_PROCESSING_INSTRUCTION: {
      BSTR text = Utf8ToBstr(tree->Text(index), n.length);
      if (!text) return E_OUTOFMEMORY;
      value->vt = VT_BSTR;
      value->bstrVal = text;
      return S_OK;
    }
    default:
      value->vt = VT_NULL;
      return S_OK;
  }
}

HRESULT Link(Tree* tree, std::uint32_t index, IXMLDOMNode** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!tree || index == 0) return S_FALSE;
  return MakeNode(tree, index, out);
}

HRESULT BaseName(Tree* tree, std::uint32_t index, BSTR* name) {
  if (!name) return E_POINTER;
  const DOMNodeType type = tree ? static_cast<DOMNodeType>(tree->nodes[index].type) : NODE_DOCUMENT;
  if (type == NODE_ELEMENT || type == NODE_PROCESSING_INSTRUCTION) {
    const std::wstring& local = tree->names[tree->NameOf(index)].wide_local;
    *name = SysAllocStringLen(local.data(), static_cast<unsigned int>(local.size()));
  } else {
    *name = SysAllocString(FixedName(type));
  }
  return *name ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------------------------
// The tree walk of a document (IXMLDOMTreeWalk): the node calls on indices of the document's
// current tree, with the texts handed out where they lie. One per document, inside it; its
// references are the document's.
class TreeWalk final : public InnerComBase<IXMLDOMTreeWalk> {
 public:
  TreeWalk(IUnknown* owner, Tree* const* tree) : InnerComBase(owner), m_tree(tree) {}

  HRESULT documentElement(std::uint32_t* element) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::get_documentElement");
    const Tree* tree = *m_tree;
    *element = tree ? tree->root : 0;
    return *element ? S_OK : S_FALSE;
  }
  HRESULT firstChild(std::uint32_t node, std::uint32_t* child) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_firstChild");
    return Answer((*m_tree)->FirstChild(node), child);
  }
  HRESULT nextSibling(std::uint32_t node, std::uint32_t* sibling) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nextSibling");
    return Answer(node == 0 ? 0 : Nodes()[node].next_sibling, sibling);
  }
  HRESULT parentNode(std::uint32_t node, std::uint32_t* parent) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_parentNode");
    *parent = 0;
    return node == 0 ? S_FALSE : (*parent = Nodes()[node].parent, S_OK);
  }
  HRESULT baseName(std::uint32_t node, DOMTextView* name) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_baseName");
    const Tree& tree = **m_tree;
    const TreeNode& n = tree.nodes[node];
    if (n.type == NODE_ELEMENT || n.type == NODE_PROCESSING_INSTRUCTION) {
      const TreeName& found = tree.names[tree.NameOf(node)];
      name->data = found.qname.data() + found.local_offset;
      name->length = found.qname.size() - found.local_offset;
      return S_OK;
    }
    // The fixed names are ASCII: their UTF-8 is their wide text narrowed.
    const char* fixed = FixedUtf8Name(static_cast<DOMNodeType>(n.type));
    name->data = fixed;
    name->length = std::strlen(fixed);
    return S_OK;
  }
  HRESULT nodeType(std::uint32_t node, DOMNodeType* type) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeType");
    *type = static_cast<DOMNodeType>(Nodes()[node].type);
    return S_OK;
  }
  HRESULT nodeValue(std::uint32_t node, DOMTextView* value) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeValue");
    const Tree& tree = **m_tree;
    const TreeNode& n = tree.nodes[node];
    switch (n.type) {
      case NODE_TEXT:
      case NODE_CDATA_SECTION:
      case NODE_COMMENT:
      case NODE_PROCESSING_INSTRUCTION:
        value->data = tree.Text(node);
        value->length = n.length;
        return S_OK;
      default:
        *value = DOMTextView();
        return S_OK;
    }
  }
  HRESULT attribute(std::uint32_t element, const char* name, std::size_t length,
                    DOMTextView* value) override {
    KV_COM_FAULT_POINT("IXMLDOMElement::getAttribute");
    const Tree& tree = **m_tree;
    const TreeNode& n = tree.nodes[element];
    if (n.type != NODE_ELEMENT || length == 0) return S_FALSE;
    const std::size_t first = n.first;
    const std::uint32_t count = tree.AttrCount(element);
    std::size_t index;
    if (count > kIndexedAttributes) {
      const std::uint32_t* found =
          Indexed(tree, element, tree.attrs.data() + first, std::string_view(name, length));
      if (!found) return S_FALSE;
      index = first + *found;
    } else {
      if (count == 0) return S_FALSE;
      // Attributes are mostly asked for in the order they stand: the search starts after the
      // one found last when that was of this element.
      const std::size_t end = first + count;
      const std::size_t start = m_next_attr > first && m_next_attr < end ? m_next_attr : first;
      index = start;
      for (;;) {
        const std::string& qname = tree.names[tree.attrs[index].name].qname;
        if (qname.size() == length && SameBytes(qname.data(), name, length)) break;
        if (++index == end) index = first;
        if (index == start) return S_FALSE;
      }
      m_next_attr = index + 1;
    }
    value->data = tree.AttrText(index);
    value->length = tree.AttrLength(index);
    return S_OK;
  }
  bool isElement(std::uint32_t node) override {
    return *m_tree && Nodes()[node].type == NODE_ELEMENT;
  }

  // The document lets its tree go: nothing kept of it stays.
  void Forget() {
    m_index.clear();
    m_indexed_tree = nullptr;
  }

 private:
  // Beyond this many attributes a scan per lookup would make reading every attribute of the
  // element quadratic.
  static constexpr std::uint32_t kIndexedAttributes = 32;

  static const char* FixedUtf8Name(DOMNodeType type) {
    switch (type) {
      case NODE_TEXT:
        return "#text";
      case NODE_CDATA_SECTION:
        return "#cdata-section";
      case NODE_COMMENT:
        return "#comment";
      case NODE_DOCUMENT:
        return "#document";
      default:
        return "";
    }
  }
  // Names are short: a loop of our own beats a call of memcmp.
  static bool SameBytes(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static HRESULT Answer(std::uint32_t node, std::uint32_t* out) {
    *out = node;
    return node ? S_OK : S_FALSE;
  }
  const TreeNode* Nodes() const { return (*m_tree)->nodes.data(); }

  // The attributes of the last element with many of them, by name.
  const std::uint32_t* Indexed(const Tree& tree, std::uint32_t element, const TreeAttr* attrs,
                               std::string_view name) {
    if (m_indexed_tree != &tree || m_indexed_element != element) {
      m_index.clear();
      const std::uint32_t count = tree.AttrCount(element);
      m_index.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) m_index.emplace(tree.names[attrs[i].name].qname, i);
      m_indexed_tree = &tree;
      m_indexed_element = element;
    }
    const auto found = m_index.find(name);
    return found == m_index.end() ? nullptr : &found->second;
  }

  Tree* const* m_tree;  // the document's current tree
  const Tree* m_indexed_tree = nullptr;
  std::uint32_t m_indexed_element = 0;
  std::size_t m_next_attr = 0;  // in the attribute records: after the one found last
  std::unordered_map<std::string_view, std::uint32_t> m_index;
};

class NodeWrapper;

class DomDocument final : public ComBase<DomDocument, IXMLDOMDocument> {
 public:
  DomDocument() = default;

  // The document's walk, which shares its references.
  void* InnerInterface(const IID& iid) {
    return iid == KV_UUIDOF(IXMLDOMTreeWalk) ? static_cast<IXMLDOMTreeWalk*>(&m_walk) : nullptr;
  }

  HRESULT get_nodeType(DOMNodeType* type) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeType");
    return NodeType(nullptr, 0, type);
  }
  HRESULT get_nodeValue(VARIANT* value) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeValue");
    return NodeValue(nullptr, 0, value);
  }
  HRESULT get_parentNode(IXMLDOMNode** parent) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_parentNode");
    return Link(nullptr, 0, parent);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_firstChild");
    return Link(m_tree, m_tree ? m_tree->FirstChild(0) : 0, child);
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nextSibling");
    return Link(nullptr, 0, sibling);
  }
  HRESULT get_baseName(BSTR* name) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_baseName");
    return BaseName(nullptr, 0, name);
  }
  HRESULT transformNode(IXMLDOMNode* stylesheet, BSTR* output) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::transformNode");
    return Transform(this, stylesheet, output);
  }
  HRESULT transformNodeToObject(IXMLDOMNode* stylesheet, VARIANT output) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::transformNodeToObject");
    return TransformToObject(this, stylesheet, output);
  }

  HRESULT get_documentElement(IXMLDOMElement** element) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::get_documentElement");
    if (!element) return E_POINTER;
    *element = nullptr;
    if (!m_tree || m_tree->root == 0) return S_FALSE;
    IXMLDOMNode* node = nullptr;
    HRESULT hr = MakeNode(m_tree, m_tree->root, &node);
    if (FAILED(hr)) return hr;
    *element = static_cast<IXMLDOMElement*>(node);
    return S_OK;
  }
  HRESULT put_async(VARIANT_BOOL value) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::put_async");
    m_async = value != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_validateOnParse(VARIANT_BOOL value) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::put_validateOnParse");
    m_validate_on_parse = value != VARIANT_FALSE;  // kept; DTD validation is never done
    return S_OK;
  }
  HRESULT load(VARIANT source, VARIANT_BOOL* success) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::load");
    if (success) *success = VARIANT_FALSE;
    ParseFailure failure;
    SchemaHandle schema;
    InputRef input;
    try {
      input = InputOf(source, &schema, &failure);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (!input) return E_INVALIDARG;
    DropTree();
    Tree* tree = nullptr;
    try {
      tree = BuildTree(*input, schema, &failure);
    } catch (const std::bad_alloc&) {
      failure.code = E_OUTOFMEMORY;
      failure.message = "out of memory";
    }
    if (!tree) {
      SetError(failure.code, failure.message, failure.line, failure.column);
      return S_FALSE;
    }
    m_tree = tree;
    m_tree->owner = this;
    SetError(0, std::string(), 0, 0);
    if (success) *success = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_parseError(IXMLDOMParseError** error) override {
    KV_COM_FAULT_POINT("IXMLDOMDocument::get_parseError");
    if (!error) return E_POINTER;
    *error = new (std::nothrow)
        ParseErrorObject(m_error_code, m_error_reason, m_error_line, m_error_column);
    return *error ? S_OK : E_OUTOFMEMORY;
  }

  Tree* CurrentTree() const { return m_tree; }
  void SetError(long code, const std::string& reason, long line, long column) {
    m_error_code = code;
    m_error_reason.clear();
    AppendUtf8AsWide(m_error_reason, reason.data(), reason.size());
    m_error_line = line;
    m_error_column = column;
  }
  void SetErrorWide(long code, const std::wstring& reason) {
    m_error_code = code;
    m_error_reason = reason;
    m_error_line = 0;
    m_error_column = 0;
  }

 private:
  ~DomDocument() override { DropTree(); }
  void DropTree() {
    m_walk.Forget();
    if (!m_tree) return;
    m_tree->owner = nullptr;
    m_tree->Release();
    m_tree = nullptr;
  }

  Tree* m_tree = nullptr;
  TreeWalk m_walk{static_cast<IXMLDOMDocument*>(this), &m_tree};
  bool m_async = true;
  bool m_validate_on_parse = true;
  long m_error_code = 0;
  std::wstring m_error_reason;
  long m_error_line = 0;
  long m_error_column = 0;
};

// A node of a tree other than the document node of a live document. Answers IXMLDOMElement
// only for elements.
class NodeWrapper final : public ThreadOwnedComBase<NodeWrapper, IXMLDOMElement> {
 public:
  NodeWrapper(Tree* tree, std::uint32_t index) : m_tree(tree), m_index(index) { tree->AddRef(); }

  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  // IXMLDOMElement for element nodes only; IXMLDOMNode for all.
  bool OffersInterface(const IID& iid) const {
    return !(iid == KV_UUIDOF(IXMLDOMElement)) || m_tree->nodes[m_index].type == NODE_ELEMENT;
  }

  HRESULT get_nodeType(DOMNodeType* type) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeType");
    return NodeType(m_tree, m_index, type);
  }
  HRESULT get_nodeValue(VARIANT* value) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nodeValue");
    return NodeValue(m_tree, m_index, value);
  }
  HRESULT get_parentNode(IXMLDOMNode** parent) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_parentNode");
    if (!parent) return E_POINTER;
    *parent = nullptr;
    if (m_index == 0) return S_FALSE;
    const std::uint32_t up = m_tree->nodes[m_index].parent;
    if (up == 0 && m_tree->owner) {
      *parent = static_cast<IXMLDOMDocument*>(m_tree->owner);
      (*parent)->AddRef();
      return S_OK;
    }
    return MakeNode(m_tree, up, parent);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_firstChild");
    return Link(m_tree, m_tree->FirstChild(m_index), child);
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_nextSibling");
    return Link(m_tree, m_index == 0 ? 0 : m_tree->nodes[m_index].next_sibling, sibling);
  }
  HRESULT get_baseName(BSTR* name) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::get_baseName");
    return BaseName(m_tree, m_index, name);
  }
  HRESULT transformNode(IXMLDOMNode* stylesheet, BSTR* output) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::transformNode");
    return Transform(this, stylesheet, output);
  }
  HRESULT transformNodeToObject(IXMLDOMNode* stylesheet, VARIANT output) override {
    KV_COM_FAULT_POINT("IXMLDOMNode::transformNodeToObject");
    return TransformToObject(this, stylesheet, output);
  }
  HRESULT getAttribute(BSTR name, VARIANT* value) override {
    KV_COM_FAULT_POINT("IXMLDOMElement::getAttribute");
    if (!value) return E_POINTER;
    VariantInit(value);
    value->vt = VT_NULL;
    const TreeNode& n = m_tree->nodes[m_index];
    const std::size_t length = SysStringLen(name);
    if (n.type != NODE_ELEMENT || length == 0) return S_FALSE;
    const TreeAttr* attr = m_tree->attrs.data() + n.first;
    const std::uint32_t count = m_tree->AttrCount(m_index);
    if (count > kIndexedAttributes) return IndexedAttribute(count, attr, name, length, value);
    for (std::uint32_t i = 0; i < count; ++i, ++attr) {
      const std::wstring& qname = m_tree->names[attr->name].wide_qname;
      if (qname.size() != length || std::wmemcmp(qname.data(), name, length) != 0) continue;
      return AttributeValue(*attr, value);
    }
    return S_FALSE;
  }

  Tree* GetTree() const { return m_tree; }
  std::uint32_t Index() const { return m_index; }

 private:
  // Beyond this many attributes a scan per lookup would make reading every attribute of the
  // element quadratic.
  static constexpr std::uint32_t kIndexedAttributes = 32;

  HRESULT AttributeValue(const TreeAttr& attr, VARIANT* value) {
    const auto index = static_cast<std::size_t>(&attr - m_tree->attrs.data());
    BSTR text = Utf8ToBstr(m_tree->AttrText(index), m_tree->AttrLength(index));
    if (!text) return E_OUTOFMEMORY;
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
  }

  HRESULT IndexedAttribute(std::uint32_t count, const TreeAttr* attrs, const wchar_t* name,
                           std::size_t length, VARIANT* value) {
    if (m_tree->indexed_element != m_index) {
      m_tree->attr_index.clear();
      m_tree->attr_index.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i)
        m_tree->attr_index.emplace(m_tree->names[attrs[i].name].wide_qname, i);
      m_tree->indexed_element = m_index;
    }
    const auto found = m_tree->attr_index.find(std::wstring_view(name, length));
    if (found == m_tree->attr_index.end()) return S_FALSE;
    return AttributeValue(attrs[found->second], value);
  }

  ~NodeWrapper() override { m_tree->Release(); }

  Tree* m_tree;
  std::uint32_t m_index;
};

// Node wrappers come and go by the million during a walk: keep freed blocks per thread.
// The pool is plain data, so it is never destroyed: a node released while the thread ends,
// after the drain below has run, goes straight back to the heap.
constexpr std::size_t kPoolCap = 4096;
struct WrapperPool {
  void* head;
  std::size_t count;
};
thread_local WrapperPool t_pool = {nullptr, 0};

struct WrapperPoolDrain {
  ~WrapperPoolDrain() {
    while (t_pool.head) {
      void* next = *static_cast<void**>(t_pool.head);
      ::operator delete(t_pool.head);
      t_pool.head = next;
    }
    t_pool.count = kPoolCap;  // full from now on
  }
};
thread_local WrapperPoolDrain t_pool_drain;

void* NodeWrapper::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(NodeWrapper) && t_pool.head) {
    void* p = t_pool.head;
    t_pool.head = *static_cast<void**>(p);
    --t_pool.count;
    return p;
  }
  return ::operator new(sizeof(NodeWrapper) > size ? sizeof(NodeWrapper) : size, std::nothrow);
}

void NodeWrapper::operator delete(void* p) noexcept {
  if (!p) return;
  if (t_pool.count < kPoolCap) {
    (void)&t_pool_drain;  // registers the drain of this thread
    *static_cast<void**>(p) = t_pool.head;
    t_pool.head = p;
    ++t_pool.count;
    return;
  }
  ::operator delete(p);
}

HRESULT MakeNode(Tree* tree, std::uint32_t index, IXMLDOMNode** out) {
  NodeWrapper* node = new (std::nothrow) NodeWrapper(tree, index);
  if (!node) return E_OUTOFMEMORY;
  *out = static_cast<IXMLDOMElement*>(node);
  return S_OK;
}

// The tree behind a node of ours (the index in `index`), or null for foreign objects.
Tree* TreeOf(IXMLDOMNode* node, std::uint32_t* index, DomDocument** document) {
  *index = 0;
  if (document) *document = nullptr;
  if (!node) return nullptr;
  if (auto* doc = ImplementationOf<DomDocument>(node)) {
    if (document) *document = doc;
    return doc->CurrentTree();
  }
  if (auto* wrapper = ImplementationOf<NodeWrapper>(node)) {
    *index = wrapper->Index();
    if (document) *document = static_cast<DomDocument*>(wrapper->GetTree()->owner);
    return wrapper->GetTree();
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
HRESULT CreateDomDocument(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  EnsureParserPolicy();
  return CreateInstance<DomDocument>(iid, out);
}

Tree* TreeOfNode(IXMLDOMNode* node) {
  std::uint32_t ignored = 0;
  return TreeOf(node, &ignored, nullptr);
}

std::string DocumentPath(IXMLDOMNode* node) {
  std::uint32_t index = 0;
  Tree* tree = TreeOf(node, &index, nullptr);
  return tree ? tree->path : std::string();
}

FileStamp DocumentStamp(IXMLDOMNode* node) {
  std::uint32_t index = 0;
  Tree* tree = TreeOf(node, &index, nullptr);
  return tree ? tree->stamp : FileStamp();
}

void SetParseError(IXMLDOMNode* node, long code, const std::wstring& reason) {
  std::uint32_t index = 0;
  DomDocument* document = nullptr;
  TreeOf(node, &index, &document);
  if (document) document->SetErrorWide(code, reason);
}

std::string DescribeLoad(const std::string& path, bool as_read) {
  InputBytes* input = as_read ? InputBytes::OpenFile(path, false) : InputBytes::ReadFile(path);
  ParseFailure failure;
  Tree* tree = nullptr;
  try {
    tree = BuildTree(*input, nullptr, &failure);
  } catch (const std::bad_alloc&) {
    failure.code = E_OUTOFMEMORY;
  }
  input->Release();
  std::string out;
  if (!tree) {
    return "failure " + std::to_string(failure.code) + " line " + std::to_string(failure.line) +
           " column " + std::to_string(failure.column) + ": " + failure.message;
  }
  for (std::uint32_t i = 0; i < tree->nodes.size(); ++i) {
    const TreeNode& n = tree->nodes[i];
    out += std::to_string(i) + " type " + std::to_string(n.type) + " parent " +
           std::to_string(n.parent) + " next " + std::to_string(n.next_sibling) + " child " +
           std::to_string(n.has_child);
    if (n.type == NODE_ELEMENT || n.type == NODE_PROCESSING_INSTRUCTION)
      out += " name [" + tree->names[tree->NameOf(i)].qname + "] local " +
             std::to_string(tree->names[tree->NameOf(i)].local_offset);
    if (n.type == NODE_ELEMENT) {
      for (std::uint32_t a = 0; a < tree->AttrCount(i); ++a) {
        const std::size_t at = n.first + a;
        out += " @[" + tree->names[tree->attrs[at].name].qname + "]=[" +
               std::string(tree->AttrText(at), tree->AttrLength(at)) + "]";
      }
    } else if (n.type != NODE_DOCUMENT) {
      out += " value [" + std::string(tree->Text(i), n.length) + "]";
    }
    out += "\n";
  }
  out += "root " + std::to_string(tree->root) + "\n";
  tree->Release();
  return out;
}

}  // namespace detail
}  // namespace KVXML
