// File: src/kvuxml/KvUXMLSchemaValidator_impl.h
// The schema validator's private record: the state of a running one-pass parse, its settings
// beyond the public fields, and the steps of a validation.
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <kvxml/KVXML.h>

struct KvUXMLSchemaValidator::Impl {
  // The parse of ValidateInOnePass while it runs: its reader, the result to answer when it ends
  // at the document element (ResultValid: it goes on), and the schemas it validates with.
  struct OnePass {
    KVXML::ISAXXMLReader* reader;
    ValidationResult early;
    KVXML::IXMLDOMSchemaCollectionPtr cache;
  };
  OnePass* one_pass = nullptr;            // never copied: it belongs to the parse that runs
  KvUWideStringBuffer given_schema_path;  // SetSchemaFile's path; empty: the named schema
  bool trusted_patterns = false;

  // The steps of a validation, on the validator `v`.
  static void Reset(KvUXMLSchemaValidator& v);
  // LocateSchema, then the schema given with SetSchemaFile in place of the one found.
  static bool FindSchema(KvUXMLSchemaValidator& v, ISequentialStream* source);
  // The first pass (Reset, FindSchema) and the parser objects of the validating pass:
  // ResultValid with `reader` and `cache` made, else the result to answer.
  static ValidationResult Start(KvUXMLSchemaValidator& v, ISequentialStream* source,
                                KVXML::ISAXXMLReaderPtr& reader,
                                KVXML::IXMLDOMSchemaCollectionPtr& cache);
  // The reader of the first pass, or null (with the reason kept) when it cannot be made.
  static KVXML::ISAXXMLReaderPtr NewLocatingReader(KvUXMLSchemaValidator& v);
  // ValidateSource for the named schema: both passes in one parse.
  static ValidationResult ValidateInOnePass(KvUXMLSchemaValidator& v, ISequentialStream* source);
  // At the document element of that parse: the schema found, compiled and given to the reader;
  // E_FAIL (ending the parse) when there is none or a parser object cannot be made.
  static HRESULT TakeUpSchema(KvUXMLSchemaValidator& v);
  // The verdict of a parse that failed without an error reported.
  static void NoteFailedParse(KvUXMLSchemaValidator& v, HRESULT parsed);
  static HRESULT RecordError(KvUXMLSchemaValidator& v, KVXML::ISAXLocator* locator,
                             const wchar_t* message, HRESULT code);
  // A new schema cache with the validator's settings.
  static HRESULT NewSchemaCache(const KvUXMLSchemaValidator& v,
                                KVXML::IXMLDOMSchemaCollectionPtr& cache);

  Impl() = default;
  Impl(const Impl& other)
      : given_schema_path(other.given_schema_path), trusted_patterns(other.trusted_patterns) {}
  Impl& operator=(const Impl& other) {
    given_schema_path = other.given_schema_path;
    trusted_patterns = other.trusted_patterns;
    return *this;
  }
};
