// File: schema/Schema.h
// Inside the schema folder and to the SAX reader: the compiled schema, the schema cache and the
// per-thread validation contexts.
#pragma once

#include <kvcom/KvComTest.h>
#include <libxml/xmlschemas.h>

#include <map>
#include <memory>
#include <string>

#include "../KvXmlCommon.h"
#include "../kernel/ComObject.h"
#include "../kernel/Handles.h"
#include "IdCheck.h"
#include "PatternCheck.h"

namespace KVXML {
namespace detail {

// ---------------------------------------------------------------------------------------------
// Compiled schemas, shared read-only between threads; each validation has its own context.
struct CompiledSchema {
  explicit CompiledSchema(LibxmlSchemaHandle s)
      : schema(std::move(s)), ids(IdTables::Build(schema.get())) {}
  ~CompiledSchema() { ForgetSchemaPatterns(schema.get()); }
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;
  LibxmlSchemaHandle schema;
  std::unique_ptr<const IdTables> ids;  // null: no ID or IDREF to check
};

// The compiled schema of `path` from the process-wide cache, compiled when it is not there or
// one of its files changed; null with `failure` set when it cannot be had.
SchemaHandle CompileSchema(const std::string& path, ParseFailure* failure, bool trusted_patterns);

class SchemaCache final
    : public ComBase<SchemaCache, IXMLDOMSchemaCollection, ISchemaCacheSettings> {
 public:
  HRESULT add(BSTR namespace_uri, VARIANT schema) override {
    KV_COM_FAULT_POINT("IXMLDOMSchemaCollection::add");
    if (schema.vt != VT_BSTR) return E_INVALIDARG;
    const std::wstring ns(namespace_uri ? namespace_uri : L"", SysStringLen(namespace_uri));
    Slot& slot = m_slots[ns];
    slot.failure = ParseFailure();
    slot.schema = CompileSchema(PathFromWide(schema.bstrVal, SysStringLen(schema.bstrVal)),
                                &slot.failure, m_trusted_patterns);
    if (slot.schema) return S_OK;
    std::wstring text;
    AppendUtf8AsWide(text, slot.failure.message.data(), slot.failure.message.size());
    KvComSetErrorInfo(text.c_str());
    return slot.failure.code;
  }

  HRESULT putFeature(const wchar_t* name, VARIANT_BOOL value) override {
    if (!name || std::wcscmp(name, L"trusted-patterns") != 0) return E_INVALIDARG;
    m_trusted_patterns = value != VARIANT_FALSE;
    return S_OK;
  }

  // The schema a validation uses: the one of no namespace, else the only one added. Null with
  // `failure` set when there is none or it could not be compiled.
  SchemaHandle Pick(ParseFailure* failure) const {
    const Slot* slot = nullptr;
    auto it = m_slots.find(std::wstring());
    if (it != m_slots.end())
      slot = &it->second;
    else if (m_slots.size() == 1)
      slot = &m_slots.begin()->second;
    if (!slot) {
      failure->code = KVXML_E_SCHEMA_LOAD;
      failure->message = "no schema to validate against";
      return nullptr;
    }
    if (!slot->schema) *failure = slot->failure;
    return slot->schema;
  }

 private:
  struct Slot {
    SchemaHandle schema;
    ParseFailure failure;
  };
  ~SchemaCache() override = default;
  std::map<std::wstring, Slot> m_slots;
  bool m_trusted_patterns = false;
};

// A validation context for `schema` from the calling thread's pool; null when none can be made.
xmlSchemaValidCtxtPtr TakeValidation(const SchemaHandle& schema);
// Ends the use of a context from TakeValidation.
void GiveBackValidation(xmlSchemaValidCtxtPtr vctxt);

}  // namespace detail
}  // namespace KVXML
