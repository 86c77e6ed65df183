// File: schema/Schema.h
// Inside the schema folder and to the SAX reader: the compiled schema, the schema cache and the
// per-thread validation contexts.
#pragma once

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

class SchemaCache final
    : public ComBase<SchemaCache, IXMLDOMSchemaCollection, ISchemaCacheSettings> {
 public:
  // Compiles the schema file that `schema` names (VT_BSTR) for `namespace_uri`, from the
  // process-wide cache while its files are as they were; the failure's code otherwise, with its
  // message as the error info.
  HRESULT add(BSTR namespace_uri, VARIANT schema) override;
  // "trusted-patterns" true: schemas whose patterns the pattern check refuses are used.
  HRESULT putFeature(const wchar_t* name, VARIANT_BOOL value) override;
  // The schema a validation uses: the one of no namespace, else the only one added. Null with
  // `failure` set when there is none or it could not be compiled.
  SchemaHandle Pick(ParseFailure* failure) const;

 private:
  struct Slot {
    SchemaHandle schema;
    ParseFailure failure;
  };
  ~SchemaCache() override = default;
  std::map<std::wstring, Slot> m_slots;
  bool m_trusted_patterns = false;
};

// The schema a validation with `cache` uses (SchemaCache::Pick); without a cache there is none:
// null with `failure` set.
SchemaHandle PickSchema(const SchemaCache* cache, ParseFailure* failure);

// A validation context for `schema` from the calling thread's pool; null when none can be made.
xmlSchemaValidCtxtPtr TakeValidation(const SchemaHandle& schema);
// Ends the use of a context from TakeValidation.
void GiveBackValidation(xmlSchemaValidCtxtPtr vctxt);

}  // namespace detail
}  // namespace KVXML
