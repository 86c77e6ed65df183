// File: sax/SaxReader.cpp
// SAXXMLReader60 over libxml2's SAX2 parser.
#include <kvcom/KvComTest.h>
#include <kvutil/KvUStrings.h>

#include <cstring>
#include <new>
#include <string>

#include "Sax.h"

namespace KVXML {
namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
class SaxReader final : public ComBase<SaxReader, ISAXXMLReader> {
 public:
  // Records a switch that later parses read from m_settings; nothing is parsed here. A name that
  // matches none of the comparisons below ends in E_INVALIDARG and changes no setting.
  HRESULT putFeature(const wchar_t* name, VARIANT_BOOL value) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::putFeature");
    if (!name) return E_INVALIDARG;
    // "character-data" false: characters and ignorableWhitespace are not called (a handler
    // that ignores them spares their conversion).
    if (std::wcscmp(name, L"character-data") == 0) {
      m_settings.characters = value != VARIANT_FALSE;
      return S_OK;
    }
    // "element-events" false: startElement, endElement and the prefix mappings are not called
    // (a handler that only wants the verdict spares the names' conversion).
    if (std::wcscmp(name, L"element-events") == 0) {
      m_settings.elements = value != VARIANT_FALSE;
      return S_OK;
    }
    if (std::wcscmp(name, L"schema-validation") != 0) return E_INVALIDARG;
    m_settings.validate = value != VARIANT_FALSE;
    return S_OK;
  }
  // "schemas" is the one property taken. An empty or null variant drops the current cache, so a
  // later validating parse starts with none.
  HRESULT putProperty(const wchar_t* name, VARIANT value) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::putProperty");
    if (!name || std::wcscmp(name, L"schemas") != 0) return E_INVALIDARG;
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
      Set<SchemaCache>(m_settings.cache, nullptr);
      return S_OK;
    }
    if (value.vt != VT_UNKNOWN || !value.punkVal) return E_INVALIDARG;
    // ImplementationOf gives null for an object that is not a SchemaCache, and the call is then
    // refused with the former cache still in place.
    SchemaCache* cache = ImplementationOf<SchemaCache>(value.punkVal);
    if (!cache) return E_INVALIDARG;
    Set(m_settings.cache, cache);
    return S_OK;
  }
  // Null is accepted and detaches the handler; Parse checks for it before touching the reference
  // count.
  HRESULT putContentHandler(ISAXContentHandler* handler) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::putContentHandler");
    Set(m_content, handler);
    return S_OK;
  }
  HRESULT putErrorHandler(ISAXErrorHandler* handler) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::putErrorHandler");
    Set(m_errors, handler);
    return S_OK;
  }
  HRESULT parseURL(const wchar_t* url) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::parseURL");
    if (!url) return E_INVALIDARG;
    const std::wstring system_id(url);
    InputRef input;
    try {
      // One parse: the file is read as it goes, nothing of it kept.
      input = InputRef(InputBytes::OpenFile(PathFromWide(url, system_id.size()), false));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return Parse(*input, system_id);
  }
  // InputOf decides what the variant stands for, and the input's own path becomes the system id
  // that parseURL would have taken from its argument.
  HRESULT parse(VARIANT source) override {
    KV_COM_FAULT_POINT("ISAXXMLReader::parse");
    ParseFailure failure;
    InputRef input;
    try {
      input = InputOf(source, nullptr, &failure);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // A null input means the variant held neither a path nor a stream; the details left in failure
    // are not passed on.
    if (!input) return E_INVALIDARG;
    std::wstring system_id;
    KvUUtf8::AppendPathWide(system_id, input->Path().data(), input->Path().size());
    return Parse(*input, system_id);
  }

 private:
  // Shared end of parseURL and parse. A failure to pick the schema does not return here: it
  // travels with the schema handle into RunSaxParse.
  HRESULT Parse(const InputBytes& input, const std::wstring& system_id) {
    ParseFailure schema_failure;
    SchemaHandle schema;
    if (m_settings.validate) schema = PickSchema(m_settings.cache, &schema_failure);
    // Handlers may be replaced from inside a callback: hold them for the parse.
    ISAXContentHandler* content = m_content;
    ISAXErrorHandler* errors = m_errors;
    if (content) content->AddRef();
    if (errors) errors->AddRef();
    HRESULT hr;
    try {
      hr = RunSaxParse(content, errors, &m_settings, input, system_id, schema, schema_failure);
    } catch (const std::bad_alloc&) {
      // Caught here so that the two releases below still run when memory gives out.
      hr = E_OUTOFMEMORY;
    }
    // The local pointers are released, not the members: a callback may have put another handler in
    // m_content, and that one has its own reference.
    if (content) content->Release();
    if (errors) errors->Release();
    return hr;
  }

  template <class T>
  static void Set(T*& slot, T* value) {
    // The new value is counted before the old one is released. Setting the object already held
    // takes its count from 1 to 2 and back to 1; the other order would reach 0 and destroy it.
    if (value) value->AddRef();
    if (slot) slot->Release();
    slot = value;
  }
  ~SaxReader() override {
    Set(m_content, static_cast<ISAXContentHandler*>(nullptr));
    Set(m_errors, static_cast<ISAXErrorHandler*>(nullptr));
    Set(m_settings.cache, static_cast<SchemaCache*>(nullptr));
  }

  ISAXContentHandler* m_content = nullptr;
  ISAXErrorHandler* m_errors = nullptr;
  // The cache inside is a counted reference, so it must be changed through Set and is given up in
  // the destructor.
  ReaderSettings m_settings;
};

}  // namespace

HRESULT CreateSaxReader(const IID& iid, void** out) {
  EnsureParserPolicy();
  return CreateInstance<SaxReader>(iid, out);
}

}  // namespace detail
}  // namespace KVXML
