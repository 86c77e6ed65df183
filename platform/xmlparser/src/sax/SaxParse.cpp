// File: sax/SaxParse.cpp
// One parse of the SAX reader: libxml2's SAX2 callbacks turned into the handler's calls, with
// XML Schema validation plugged into the event flow.
#include <kvcom/KvComTest.h>
#include <kvutil/KvUStrings.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlschemas.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../input/KvXmlExpansion.h"
#include "../kernel/Limits.h"
#include "../schema/TextRun.h"
#include "Sax.h"

namespace KVXML {
namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
// One parseURL: the libxml2 callbacks turned into the handler's calls.
class SaxParse;
thread_local SaxParse* t_parse = nullptr;

struct WideName {
  std::wstring uri;
  std::wstring local;
  std::wstring qname;
};

class SaxParse final : public CallScopedComBase<SaxParse, ISAXLocator, ISAXAttributes> {
 public:
  SaxParse(ISAXContentHandler* content, ISAXErrorHandler* errors)
      : m_content(content), m_errors(errors), m_previous(t_parse) {
    t_parse = this;
  }
  ~SaxParse() { t_parse = m_previous; }
  SaxParse(const SaxParse&) = delete;
  SaxParse& operator=(const SaxParse&) = delete;

  void SetSettings(const ReaderSettings* settings) {
    m_settings = settings;
    m_characters = settings->characters;
    m_elements = settings->elements;
  }
  HRESULT Run(const InputBytes& input, const std::wstring& system_id, const SchemaHandle& schema,
              const ParseFailure& schema_failure);

  // The validation of the schema `schema`; false when it cannot start.
  bool StartValidation(const SchemaHandle& schema);
  void UpdateLean();
  void TakeUpSettings();

  // ISAXLocator
  HRESULT getColumnNumber(int* column) override {
    KV_COM_FAULT_POINT("ISAXLocator::getColumnNumber");
    if (!column) return E_POINTER;
    *column = m_fixed ? m_fixed_column : LiveColumn();
    return S_OK;
  }
  HRESULT getLineNumber(int* line) override {
    KV_COM_FAULT_POINT("ISAXLocator::getLineNumber");
    if (!line) return E_POINTER;
    *line = m_fixed ? m_fixed_line : LiveLine();
    return S_OK;
  }
  HRESULT getPublicId(const wchar_t** id) override {
    KV_COM_FAULT_POINT("ISAXLocator::getPublicId");
    if (!id) return E_POINTER;
    *id = L"";
    return S_OK;
  }
  HRESULT getSystemId(const wchar_t** id) override {
    KV_COM_FAULT_POINT("ISAXLocator::getSystemId");
    if (!id) return E_POINTER;
    *id = m_system_id.c_str();
    return S_OK;
  }

  // ISAXAttributes: the attributes of the current startElement, converted when asked.
  HRESULT getLength(int* length) override {
    KV_COM_FAULT_POINT("ISAXAttributes::getLength");
    if (!length) return E_POINTER;
    *length = m_nb_attributes;
    return S_OK;
  }
  HRESULT getURI(int index, const wchar_t** uri, int* length) override {
    KV_COM_FAULT_POINT("ISAXAttributes::getURI");
    const WideName* name = AttributeName(index);
    return Answer(name ? &name->uri : nullptr, uri, length);
  }
  HRESULT getLocalName(int index, const wchar_t** name, int* length) override {
    KV_COM_FAULT_POINT("ISAXAttributes::getLocalName");
    const WideName* n = AttributeName(index);
    return Answer(n ? &n->local : nullptr, name, length);
  }
  HRESULT getQName(int index, const wchar_t** name, int* length) override {
    KV_COM_FAULT_POINT("ISAXAttributes::getQName");
    const WideName* n = AttributeName(index);
    return Answer(n ? &n->qname : nullptr, name, length);
  }
  HRESULT getValue(int index, const wchar_t** value, int* length) override {
    KV_COM_FAULT_POINT("ISAXAttributes::getValue");
    if (index < 0 || index >= m_nb_attributes) return Answer(nullptr, value, length);
    if (m_values.size() < static_cast<std::size_t>(m_nb_attributes))
      m_values.resize(static_cast<std::size_t>(m_nb_attributes));
    std::wstring& text = m_values[static_cast<std::size_t>(index)];
    if (!(m_value_done & (1ull << (index & 63))) || index >= 64) {
      const xmlChar** a = m_attributes + 5 * index;
      text.clear();
      AppendUtf8AsWide(text, reinterpret_cast<const char*>(a[3]),
                       static_cast<std::size_t>(a[4] - a[3]));
      if (index < 64) m_value_done |= 1ull << index;
    }
    return Answer(&text, value, length);
  }

 private:
  static HRESULT Answer(const std::wstring* text, const wchar_t** out, int* length) {
    if (!out || !length) return E_POINTER;
    if (!text) {
      *out = nullptr;
      *length = 0;
      return E_INVALIDARG;
    }
    *out = text->c_str();
    *length = static_cast<int>(text->size());
    return S_OK;
  }

  int LiveLine() const {
    if (m_validation_text.Flushing()) return m_validation_text.Line();
    return m_ctxt && m_ctxt->input ? m_ctxt->input->line : 0;
  }
  int LiveColumn() const {
    if (m_validation_text.Flushing()) return m_validation_text.Column();
    return m_ctxt && m_ctxt->input ? m_ctxt->input->col : 0;
  }

  const WideName* Name(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    const auto a = reinterpret_cast<std::uintptr_t>(local);
    const auto b = reinterpret_cast<std::uintptr_t>(prefix);
    const auto c = reinterpret_cast<std::uintptr_t>(uri);
    // Interned names are not aligned: every bit of the pointers counts.
    const std::uint64_t h = (a ^ (b << 1) ^ (c << 2)) * 0x9E3779B97F4A7C15ull;
    Slot& slot = m_slots[(h >> 56) & 255];
    if (slot.name && slot.local == local && slot.prefix == prefix && slot.uri == uri)
      return slot.name;
    auto& entry = m_names[Key{local, prefix, uri}];
    if (!entry) {
      entry = std::make_unique<WideName>();
      const char* l = reinterpret_cast<const char*>(local);
      const char* p = reinterpret_cast<const char*>(prefix);
      const char* u = reinterpret_cast<const char*>(uri);
      if (u) AppendUtf8AsWide(entry->uri, u, std::strlen(u));
      if (l) AppendUtf8AsWide(entry->local, l, std::strlen(l));
      if (p && *p) {
        AppendUtf8AsWide(entry->qname, p, std::strlen(p));
        entry->qname += L':';
      }
      entry->qname += entry->local;
    }
    slot = {local, prefix, uri, entry.get()};
    return entry.get();
  }

  const WideName* AttributeName(int index) {
    if (index < 0 || index >= m_nb_attributes) return nullptr;
    const xmlChar** a = m_attributes + 5 * index;
    return Name(a[0], a[1], a[2]);
  }

  // A handler's answer: a failure ends the parse.
  bool Check(HRESULT hr) {
    if (SUCCEEDED(hr)) return true;
    Stop(hr);
    return false;
  }
  void Stop(HRESULT hr) {
    if (m_stopped) return;
    m_stopped = true;
    m_lean = false;
    Direct(false);
    m_result = hr;
    if (ParserStopDeferred())
      m_stop_pending = true;
    else if (m_ctxt)
      xmlStopParser(m_ctxt);
  }
  // A stop that had to wait (ParserStopDeferred) happens at the next callback.
  void StopIfPending() {
    if (!m_stop_pending) return;
    m_stop_pending = false;
    if (m_ctxt) xmlStopParser(m_ctxt);
  }

  // Reports an error to the error handler; errors (not warnings) end the parse.
  // `unplaced`: the error belongs to no place of the document (line and column 0).
  void Report(HRESULT code, const std::string& message, int level, int line, int column,
              bool unplaced = false) {
    if (m_stopped) return;
    std::wstring text;
    AppendUtf8AsWide(text, message.data(), message.size());
    m_fixed = true;
    m_fixed_line = line > 0 || unplaced ? line : LiveLine();
    m_fixed_column = column > 0 || unplaced ? column : LiveColumn();
    HRESULT answer = S_OK;
    if (m_errors) {
      if (level == XML_ERR_WARNING)
        answer = m_errors->ignorableWarning(this, text.c_str(), code);
      else if (code == KVXML_E_SCHEMA_VIOLATION || code == KVXML_E_SCHEMA_LOAD)
        answer = m_errors->error(this, text.c_str(), code);
      else
        answer = m_errors->fatalError(this, text.c_str(), code);
    }
    m_fixed = false;
    if (level != XML_ERR_WARNING)
      Stop(code);
    else
      Check(answer);
  }

  // libxml2 entry points; the parse is found through the thread, since schema validation
  // puts its own data between the parser and us.
  static SaxParse* P() { return t_parse; }
  static void OnStartDocument(void*) {
    SaxParse* p = P();
    StartParserDocument(p->m_ctxt);
    if (!p->m_stopped && p->m_content) p->Check(p->m_content->startDocument());
  }
  static void OnEndDocument(void*) {
    SaxParse* p = P();
    p->StopIfPending();
    p->FlushValidationText();
    p->FinishIds();
    if (!p->m_stopped && p->m_content) p->Check(p->m_content->endDocument());
  }
  static void OnInternalSubset(void*, const xmlChar* name, const xmlChar* external_id,
                               const xmlChar* system_id) {
    P()->m_subset = true;
    P()->m_lean = false;
    P()->Direct(false);
    xmlSAX2InternalSubset(P()->m_ctxt, name, external_id, system_id);
  }
  static void OnEntityDecl(void*, const xmlChar* name, int type, const xmlChar* public_id,
                           const xmlChar* system_id, xmlChar* content) {
    xmlSAX2EntityDecl(P()->m_ctxt, name, type, public_id, system_id, content);
  }
  static void OnAttributeDecl(void*, const xmlChar* elem, const xmlChar* fullname, int type,
                              int def, const xmlChar* default_value, xmlEnumerationPtr tree) {
    xmlSAX2AttributeDecl(P()->m_ctxt, elem, fullname, type, def, default_value, tree);
  }
  static void OnElementDecl(void*, const xmlChar* name, int type, xmlElementContentPtr content) {
    xmlSAX2ElementDecl(P()->m_ctxt, name, type, content);
  }
  static void OnUnparsedEntityDecl(void*, const xmlChar* name, const xmlChar* public_id,
                                   const xmlChar* system_id, const xmlChar* notation) {
    xmlSAX2UnparsedEntityDecl(P()->m_ctxt, name, public_id, system_id, notation);
  }
  static xmlEntityPtr OnGetEntity(void*, const xmlChar* name) {
    SaxParse* p = P();
    if (p->m_stopped) return nullptr;
    xmlEntityPtr entity = xmlSAX2GetEntity(p->m_ctxt, name);
    if (entity && !p->m_budget.Reference(entity)) {
      p->ExpansionExceeded();
      return nullptr;
    }
    return entity;
  }
  static xmlEntityPtr OnGetParameterEntity(void*, const xmlChar* name) {
    return ParameterEntity(P()->m_ctxt, name);
  }
  static int OnIsStandalone(void*) { return xmlSAX2IsStandalone(P()->m_ctxt); }
  static int OnHasInternalSubset(void*) { return xmlSAX2HasInternalSubset(P()->m_ctxt); }
  static int OnHasExternalSubset(void*) { return xmlSAX2HasExternalSubset(P()->m_ctxt); }

  // The schema validator's own handlers see every event after the content handler; its text
  // comes whole, once per run of character data.
  void ValidateText(const xmlChar* chars, int length) {
    if (!m_validation.characters || m_stopped) return;
    // Text that a tag ends, with none gathered before it, is the whole run: it goes straight on.
    if (m_validation_text.Empty() && EndsAtTag(m_ctxt, chars, length))
      m_validation.characters(m_validation_data, chars, length);
    else
      m_validation_text.Add(chars, length, LiveLine(), LiveColumn());
  }
  void FlushValidationText() {
    if (!m_validation_text.Empty()) FlushGatheredText();
  }
  __attribute__((noinline)) void FlushGatheredText() {
    if (m_stopped || !m_validation.characters)
      m_validation_text.Clear();
    else
      m_validation_text.Flush(m_validation.characters, m_validation_data);
  }
  void Validate(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                const xmlChar** attributes) {
    FlushValidationText();
    if (m_validation.startElementNs && !m_stopped)
      m_validation.startElementNs(m_validation_data, localname, prefix, uri, nb_namespaces,
                                  namespaces, nb_attributes, nb_defaulted, attributes);
  }

  static void OnStartElementNs(void*, const xmlChar* localname, const xmlChar* prefix,
                               const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                               int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    SaxParse* p = P();
    if (p->m_lean) {  // an element's validation, nothing else
      p->FlushValidationText();
      p->Direct(true);
      if (!p->m_stopped)
        p->m_validation.startElementNs(p->m_validation_data, localname, prefix, uri, nb_namespaces,
                                       namespaces, nb_attributes, nb_defaulted, attributes);
      if (p->m_ids)
        p->StartIds(localname, uri, nb_namespaces, namespaces, nb_attributes, attributes);
      return;
    }
    p->StartElementNs(localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                      nb_defaulted, attributes);
  }
  // The start tag's handling apart from the lean case, out of line: the lean one then needs
  // little of a stack frame.
  __attribute__((noinline)) void StartElementNs(const xmlChar* localname, const xmlChar* prefix,
                                                const xmlChar* uri, int nb_namespaces,
                                                const xmlChar** namespaces, int nb_attributes,
                                                int nb_defaulted, const xmlChar** attributes) {
    SaxParse* p = this;
    p->StopIfPending();
    // Without a document type declaration nothing is expanded or defaulted: an element cannot
    // deliver more than its bytes.
    if (p->m_subset) p->DeliverAttributes(nb_namespaces, namespaces, nb_attributes, attributes);
    // The open element's wide names, for its end tag (none when the handler is not told).
    const bool told = p->m_content && p->m_elements;
    const WideName* name = told ? p->Name(localname, prefix, uri) : nullptr;
    p->m_open.push_back({name, told ? nb_namespaces : 0});
    if (told)
      for (int i = 0; i < nb_namespaces; ++i) p->m_prefixes.push_back(namespaces[2 * i]);
    if (!p->m_stopped && told &&
        p->StartElement(name, nb_namespaces, namespaces, nb_attributes, attributes))
      return;
    if (p->m_open.size() == 1) p->TakeUpSettings();
    p->Validate(localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                attributes);
    if (p->m_ids) p->StartIds(localname, uri, nb_namespaces, namespaces, nb_attributes, attributes);
  }
  // The check of IDs beside the validator, once the validator has seen the tag.
  void StartIds(const xmlChar* localname, const xmlChar* uri, int nb_namespaces,
                const xmlChar** namespaces, int nb_attributes, const xmlChar** attributes) {
    std::string error;
    if (!m_stopped && !m_ids->Start(localname, uri, nb_namespaces, namespaces, nb_attributes,
                                    attributes, LiveLine(), LiveColumn(), &error))
      Report(KVXML_E_SCHEMA_VIOLATION, error, XML_ERR_ERROR, 0, 0);
  }
  void EndIds() {
    std::string error;
    if (!m_stopped && !m_ids->End(LiveLine(), LiveColumn(), &error))
      Report(KVXML_E_SCHEMA_VIOLATION, error, XML_ERR_ERROR, 0, 0);
  }
  // The check of IDs beside the validator: the IDREFs once the document has ended.
  void FinishIds() {
    if (!m_ids || m_stopped) return;
    std::string error;
    long line = 0;
    long column = 0;
    if (!m_ids->Finish(&error, &line, &column))
      Report(KVXML_E_SCHEMA_VIOLATION, error, XML_ERR_ERROR, static_cast<int>(line),
             static_cast<int>(column));
  }
  // The content handler's part of a start tag; true when it ended the parse.
  bool StartElement(const WideName* name, int nb_namespaces, const xmlChar** namespaces,
                    int nb_attributes, const xmlChar** attributes) {
    for (int i = 0; i < nb_namespaces; ++i) {
      const WideName* ns = Name(nullptr, namespaces[2 * i], namespaces[2 * i + 1]);
      // The prefix is the name's qualified form without the separator.
      const std::wstring& q = ns->qname;
      const int plen = q.empty() ? 0 : static_cast<int>(q.size() - 1);
      if (!Check(m_content->startPrefixMapping(q.c_str(), plen, ns->uri.c_str(),
                                               static_cast<int>(ns->uri.size()))))
        return true;
    }
    m_attributes = attributes;
    m_nb_attributes = nb_attributes;
    m_value_done = 0;
    const HRESULT hr =
        m_content->startElement(name->uri.c_str(), static_cast<int>(name->uri.size()),
                                name->local.c_str(), static_cast<int>(name->local.size()),
                                name->qname.c_str(), static_cast<int>(name->qname.size()), this);
    m_attributes = nullptr;
    m_nb_attributes = 0;
    return !Check(hr);
  }
  static void OnEndElementNs(void*, const xmlChar* localname, const xmlChar* prefix,
                             const xmlChar* uri) {
    SaxParse* p = P();
    if (p->m_lean) {  // open elements are not tracked then: the parse ends if it stops
      p->FlushValidationText();
      p->Direct(true);
      if (!p->m_stopped) p->m_validation.endElementNs(p->m_validation_data, localname, prefix, uri);
      if (p->m_ids) p->EndIds();
      return;
    }
    p->EndElementNs(localname, prefix, uri);
  }
  __attribute__((noinline)) void EndElementNs(const xmlChar* localname, const xmlChar* prefix,
                                              const xmlChar* uri) {
    SaxParse* p = this;
    p->StopIfPending();
    if (p->m_open.empty()) return;
    const OpenElement open = p->m_open.back();
    p->m_open.pop_back();
    const std::size_t first = p->m_prefixes.size() - static_cast<std::size_t>(open.namespaces);
    if (!p->m_stopped && p->m_content && open.name) {
      const WideName* name = open.name;
      if (p->Check(p->m_content->endElement(
              name->uri.c_str(), static_cast<int>(name->uri.size()), name->local.c_str(),
              static_cast<int>(name->local.size()), name->qname.c_str(),
              static_cast<int>(name->qname.size())))) {
        for (std::size_t i = first; i < p->m_prefixes.size(); ++i) {
          const WideName* ns = p->Name(nullptr, p->m_prefixes[i], nullptr);
          const std::wstring& q = ns->qname;
          const int plen = q.empty() ? 0 : static_cast<int>(q.size() - 1);
          if (!p->Check(p->m_content->endPrefixMapping(q.c_str(), plen))) break;
        }
      }
    }
    p->m_prefixes.resize(first);
    p->FlushValidationText();
    if (p->m_validation.endElementNs && !p->m_stopped)
      p->m_validation.endElementNs(p->m_validation_data, localname, prefix, uri);
    if (p->m_ids) p->EndIds();
  }
  // Entity expansion beyond what libxml2 bounds itself: the text and attribute values
  // delivered may not grow far beyond the input read so far.
  void ExpansionExceeded() { Report(KVXML_E_LIMIT, m_budget.Message(), XML_ERR_FATAL, 0, 0); }
  void DeliverAttributes(int nb_namespaces, const xmlChar** namespaces, int nb_attributes,
                         const xmlChar** attributes) {
    std::size_t bytes = 0;
    for (int i = 0; i < nb_namespaces; ++i)
      if (namespaces[2 * i + 1])
        bytes += std::strlen(reinterpret_cast<const char*>(namespaces[2 * i + 1]));
    for (int i = 0; i < nb_attributes; ++i)
      bytes += static_cast<std::size_t>(attributes[5 * i + 4] - attributes[5 * i + 3]);
    if (!m_budget.Deliver(bytes)) ExpansionExceeded();
  }
  // Indentation (a line feed and spaces) comes as wide text without conversion.
  static const wchar_t* Indentation(const xmlChar* chars, int length) {
    static const std::wstring kIndent = L"\n" + std::wstring(kSaxIndentWithoutConversion, L' ');
    if (length < 1 || length > kSaxIndentWithoutConversion + 1 || chars[0] != '\n') return nullptr;
    for (int i = 1; i < length; ++i)
      if (chars[i] != ' ') return nullptr;
    return kIndent.c_str();
  }
  void Text(const xmlChar* chars, int length, bool blank) {
    if (m_subset && !m_budget.Deliver(static_cast<std::size_t>(length))) ExpansionExceeded();
    if (!m_stopped && m_content && m_characters) {
      std::size_t n = 0;
      const wchar_t* text = Indentation(chars, length);
      if (text)
        n = static_cast<std::size_t>(length);
      else
        text = m_text.Convert(reinterpret_cast<const char*>(chars),
                              static_cast<std::size_t>(length), &n);
      Check(blank ? m_content->ignorableWhitespace(text, static_cast<int>(n))
                  : m_content->characters(text, static_cast<int>(n)));
    }
  }
  // Text that a tag ends, with none gathered before it, while the parse only validates.
  bool LeanText(const xmlChar* chars, int length) const {
    return m_lean && m_validation_text.Empty() && EndsAtTag(m_ctxt, chars, length);
  }
  // Apart from the lean case, out of line: the lean one then needs no stack frame.
  __attribute__((noinline)) void Characters(const xmlChar* chars, int length, bool blank) {
    if (!blank) StopIfPending();
    Text(chars, length, blank);
    ValidateText(chars, length);
    if (m_ids) m_ids->Text(chars, length);
    // Gathered text is handed on before the next tag is judged: tags come through us again.
    if (!m_validation_text.Empty()) Direct(false);
  }
  // While the parse only validates and no text is gathered, the parser calls the validator's
  // own start and end tag handlers, with its data (none of our callbacks reads theirs).
  void Direct(bool on) {
    on = on && m_lean && !m_ids;  // the check of IDs sees every tag
    if (on == m_direct || !m_ctxt || !m_ctxt->sax) return;
    m_direct = on;
    m_ctxt->sax->startElementNs = on ? m_validation.startElementNs : OnStartElementNs;
    m_ctxt->sax->endElementNs = on ? m_validation.endElementNs : OnEndElementNs;
    m_ctxt->userData = on ? m_validation_data : this;
  }
  static void OnCharacters(void*, const xmlChar* chars, int length) {
    SaxParse* p = P();
    if (p->LeanText(chars, length)) {
      if (p->m_ids) p->m_ids->Text(chars, length);
      return p->m_validation.characters(p->m_validation_data, chars, length);
    }
    p->Characters(chars, length, false);
  }
  static void OnCdataBlock(void*, const xmlChar* chars, int length) {
    SaxParse* p = P();
    p->Text(chars, length, false);
    p->FlushValidationText();  // a CDATA section is judged as one, apart from the text around it
    if (p->m_validation.cdataBlock && !p->m_stopped)
      p->m_validation.cdataBlock(p->m_validation_data, chars, length);
    if (p->m_ids) p->m_ids->Text(chars, length);
  }
  static void OnIgnorableWhitespace(void*, const xmlChar* chars, int length) {
    SaxParse* p = P();
    if (p->LeanText(chars, length)) {
      if (p->m_ids) p->m_ids->Text(chars, length);
      return p->m_validation.characters(p->m_validation_data, chars, length);
    }
    p->Characters(chars, length, true);
  }
  static void OnProcessingInstruction(void*, const xmlChar* target, const xmlChar* data) {
    SaxParse* p = P();
    if (p->m_stopped || !p->m_content) return;
    std::wstring t;
    std::wstring d;
    if (target)
      AppendUtf8AsWide(t, reinterpret_cast<const char*>(target),
                       std::strlen(reinterpret_cast<const char*>(target)));
    if (data)
      AppendUtf8AsWide(d, reinterpret_cast<const char*>(data),
                       std::strlen(reinterpret_cast<const char*>(data)));
    p->Check(p->m_content->processingInstruction(t.c_str(), static_cast<int>(t.size()), d.c_str(),
                                                 static_cast<int>(d.size())));
  }
  // Schema errors go to `error`; what breaks well-formedness (namespaces included) to
  // `fatalError`; errors libxml2 only reports (an entity that only an unread external subset
  // could declare) are warnings, as refused external loads are.
  static void OnError(void*, xmlErrorPtr error) {
    SaxParse* p = P();
    if (!p || !error) return;
    int level = error->level;
    const bool schema = error->domain == XML_FROM_SCHEMASV || error->domain == XML_FROM_SCHEMASP;
    if (!schema && level == XML_ERR_ERROR && error->domain != XML_FROM_NAMESPACE)
      level = XML_ERR_WARNING;
    std::string message = TrimMessage(error->message);
    if (IsFacetFailure(error->message) && p->m_schema)
      message = FacetFailureMessage(p->m_schema->schema.get());
    HRESULT code = MapError(error);
    // An input read as the parse goes that failed to read: libxml2 sees only its end, and the
    // error that follows is the input's own failure.
    if (p->m_input && p->m_input->Failure().Failed() && level >= XML_ERR_ERROR) {
      code = p->m_input->Failure().code;
      message = p->m_input->Failure().message;
      level = XML_ERR_FATAL;
    }
    // A pipe or device that closed before the document ended is named.
    xmlParserInputPtr in = p->m_ctxt ? p->m_ctxt->input : nullptr;
    if (p->m_input && p->m_input->Streamed() && level == XML_ERR_FATAL && in && in->cur &&
        (in->cur >= in->end || *in->cur == 0))
      message += " (the input \"" + p->m_input->Path() + "\" ended after " +
                 std::to_string(p->m_input->BytesRead()) + " bytes)";
    p->Report(code, message, level, error->line, error->int2);
  }
  static void OnRefused(void* context, const std::string& url) {
    auto* p = static_cast<SaxParse*>(context);
    const ParseFailure refused = RefusedLoadFailure(url);
    p->Report(refused.code, refused.message, XML_ERR_WARNING, 0, 0);
  }
  static int SchemaLocator(void*, const char** file, unsigned long* line) {
    SaxParse* p = P();
    if (file) *file = nullptr;
    if (line) *line = p ? static_cast<unsigned long>(p->LiveLine()) : 0;
    return 0;
  }

  static void InstallHandlers(xmlSAXHandler* sax) {
    std::memset(sax, 0, sizeof(*sax));
    sax->initialized = XML_SAX2_MAGIC;
    sax->startDocument = OnStartDocument;
    sax->endDocument = OnEndDocument;
    sax->internalSubset = OnInternalSubset;
    sax->entityDecl = OnEntityDecl;
    sax->attributeDecl = OnAttributeDecl;
    sax->elementDecl = OnElementDecl;
    sax->unparsedEntityDecl = OnUnparsedEntityDecl;
    sax->getEntity = OnGetEntity;
    sax->getParameterEntity = OnGetParameterEntity;
    sax->isStandalone = OnIsStandalone;
    sax->hasInternalSubset = OnHasInternalSubset;
    sax->hasExternalSubset = OnHasExternalSubset;
    sax->startElementNs = OnStartElementNs;
    sax->endElementNs = OnEndElementNs;
    sax->characters = OnCharacters;
    sax->cdataBlock = OnCdataBlock;
    sax->ignorableWhitespace = OnIgnorableWhitespace;
    sax->processingInstruction = OnProcessingInstruction;
    sax->serror = OnError;
  }

  struct Key {
    const void* a;
    const void* b;
    const void* c;
    bool operator==(const Key& o) const { return a == o.a && b == o.b && c == o.c; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.a) * 31 ^ std::hash<const void*>()(k.b) * 7 ^
             std::hash<const void*>()(k.c);
    }
  };
  struct Slot {
    const xmlChar* local = nullptr;
    const xmlChar* prefix = nullptr;
    const xmlChar* uri = nullptr;
    const WideName* name = nullptr;
  };

  ISAXContentHandler* m_content;
  ISAXErrorHandler* m_errors;
  SaxParse* m_previous;
  const ReaderSettings* m_settings = nullptr;
  bool m_characters = true;  // characters and ignorableWhitespace are called
  bool m_elements = true;    // startElement, endElement and the prefix mappings are called
  SchemaHandle m_schema;     // held while it validates, whatever the handler does with its cache
  xmlSchemaValidCtxtPtr m_vctxt = nullptr;
  SaxPlugHandle m_plug;
  const InputBytes* m_input = nullptr;
  xmlParserCtxtPtr m_ctxt = nullptr;
  std::wstring m_system_id;
  bool m_stopped = false;
  bool m_stop_pending = false;
  HRESULT m_result = S_OK;
  bool m_fixed = false;
  int m_fixed_line = 0;
  int m_fixed_column = 0;
  const xmlChar** m_attributes = nullptr;
  int m_nb_attributes = 0;
  std::uint64_t m_value_done = 0;
  std::vector<std::wstring> m_values;
  WideScratch m_text;
  ExpansionBudget m_budget;
  bool m_subset = false;  // the document has an internal DTD subset
  // The parse only validates: the handler takes no element or text calls, the document has no
  // DTD subset, and nothing stopped it. Element and text events then go to the validator
  // without the rest of their handling, none of which would act.
  bool m_lean = false;
  bool m_direct = false;            // the parser calls the validator's tag handlers itself
  xmlSAXHandler m_validation = {};  // the validator's handlers; unset without validation
  void* m_validation_data = nullptr;
  TextRun m_validation_text;       // character data not yet handed to the validator
  std::unique_ptr<IdCheck> m_ids;  // while validating against a schema that declares IDs
  struct OpenElement {
    const WideName* name;  // null without a content handler
    int namespaces;        // declarations of the element, in m_prefixes
  };
  std::vector<OpenElement> m_open;
  std::vector<const xmlChar*> m_prefixes;
  std::unordered_map<Key, std::unique_ptr<WideName>, KeyHash> m_names;
  Slot m_slots[256];
};

HRESULT SaxParse::Run(const InputBytes& input, const std::wstring& system_id,
                      const SchemaHandle& schema, const ParseFailure& schema_failure) {
  ScopedCLocale numbers;  // a schema may be taken up during the parse too
  m_system_id = system_id;
  m_input = &input;
  if (m_content && !Check(m_content->putDocumentLocator(this))) return m_result;
  if (schema_failure.Failed()) {
    Report(schema_failure.code, schema_failure.message, XML_ERR_ERROR, 0, 0);
    return m_result;
  }
  xmlSAXHandler handlers;
  InstallHandlers(&handlers);
  if (schema && !StartValidation(schema)) {
    Report(E_OUTOFMEMORY, "cannot start the schema validation", XML_ERR_ERROR, 0, 0);
    return m_result;
  }
  ParseFailure open_failure;
  ScopedLoadGuard guard;
  guard.SetNotifier(OnRefused, this);
  m_ctxt = CreateInputParser(input, &handlers, this, &open_failure);
  m_budget.SetParser(m_ctxt);
  m_subset = false;
  UpdateLean();
  if (!m_ctxt) {
    Report(open_failure.code, open_failure.message, XML_ERR_FATAL, 0, 0);
  } else {
    xmlParseDocument(m_ctxt);
    if (!m_stopped && !m_ctxt->wellFormed) m_result = KVXML_E_NOT_WELL_FORMED;
    Direct(false);
    ReleaseFileParser(m_ctxt);
    m_ctxt = nullptr;
  }
  m_plug.reset();
  GiveBackValidation(m_vctxt);
  return m_result;
}

bool SaxParse::StartValidation(const SchemaHandle& schema) {
  xmlSAXHandlerPtr validation = nullptr;  // plugged without a handler of ours: called directly
  m_vctxt = TakeValidation(schema);
  if (m_vctxt) {
    xmlSchemaSetValidStructuredErrors(m_vctxt, OnError, this);
    m_plug.reset(xmlSchemaSAXPlug(m_vctxt, &validation, &m_validation_data));
  }
  if (!m_plug || !validation) {
    m_plug.reset();
    GiveBackValidation(m_vctxt);
    m_vctxt = nullptr;
    return false;
  }
  xmlSchemaValidateSetLocator(m_vctxt, SchemaLocator, this);
  m_validation = *validation;
  m_schema = schema;
  if (schema->ids) m_ids.reset(new IdCheck(*schema->ids));
  return true;
}

void SaxParse::UpdateLean() {
  m_lean = !m_stopped && !m_subset && m_validation.startElementNs && m_validation.endElementNs &&
           m_validation.characters && !(m_content && (m_elements || m_characters));
  Direct(m_lean && m_validation_text.Empty());
}

// A handler told of the document element's start may have changed the reader's settings: they
// hold from that element on (its end tag included), and a schema turned on there validates it
// and its content.
void SaxParse::TakeUpSettings() {
  if (!m_settings || m_stopped) return;
  m_characters = m_settings->characters;
  if (m_elements && !m_settings->elements) m_open.back().name = nullptr;
  m_elements = m_settings->elements;
  if (m_settings->validate && !m_plug) {
    ParseFailure failure;
    const SchemaHandle schema = PickSchema(m_settings->cache, &failure);
    // As when the parse starts with the schema: the failure belongs to no place.
    if (!schema) return Report(failure.code, failure.message, XML_ERR_ERROR, 0, 0, true);
    if (!StartValidation(schema))
      return Report(E_OUTOFMEMORY, "cannot start the schema validation", XML_ERR_ERROR, 0, 0, true);
  }
  UpdateLean();
}

}  // namespace

bool InputIsValid(const InputBytes& input, const SchemaHandle& schema) {
  try {
    SaxParse parse(nullptr, nullptr);
    return parse.Run(input, std::wstring(), schema, ParseFailure()) == S_OK;
  } catch (...) {
    return false;
  }
}

HRESULT RunSaxParse(ISAXContentHandler* content, ISAXErrorHandler* errors,
                    const ReaderSettings* settings, const InputBytes& input,
                    const std::wstring& system_id, const SchemaHandle& schema,
                    const ParseFailure& schema_failure) {
  SaxParse parse(content, errors);
  parse.SetSettings(settings);
  return parse.Run(input, system_id, schema, schema_failure);
}

}  // namespace detail
}  // namespace KVXML
