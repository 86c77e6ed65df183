// File: kvuxml/KvUXMLSchemaValidator.h
// Validates a file against the XML Schema its document element names, found by file name in
// the schema directory: one SAX parse reads the schema location at the document element and
// validates the file from there; with a schema given (SetSchemaFile), and for a DOM load that
// validates, a first pass reads the location and a second validates.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUStrings.h>
#include <kvxml/KVXML.h>

#include <cstdint>
#include <memory>

class KV_EXPORT KvUXMLSchemaValidator : public KVXML::ISAXContentHandler,
                                        public KVXML::ISAXErrorHandler {
 public:
  enum ValidationResult : std::int32_t {
    ResultValid = 0,
    ResultWarnings = 1,
    ResultUnknownFormat = 2,
    ResultSchemaNotFound = 3,
    ResultNotValid = 4,
    ResultFailed = 5,
  };

  KvUXMLSchemaValidator();
  KvUXMLSchemaValidator(const KvUXMLSchemaValidator& other);
  KvUXMLSchemaValidator& operator=(const KvUXMLSchemaValidator& other);
  virtual ~KvUXMLSchemaValidator();

  // Schema files are looked up here from the next ValidateURL on ("schemas" at first).
  void SetSchemaDirectory(const wchar_t* directory);
  // From the next ValidateURL on, every file is validated against the schema file at `path`,
  // whatever schema the file names (a file that names none is then judged on its content);
  // null or empty goes back to the named schema. Answers false, and changes nothing, when
  // `path` is not a readable regular file.
  bool SetSchemaFile(const wchar_t* path);
  // From the next ValidateURL on, a schema is used even when one of its pattern facets is
  // refused for a matching time that could grow faster than the value's length (off at first:
  // such a schema does not compile). Only for schemas the application ships and answers for.
  void SetTrustedPatterns(bool trusted);
  bool GetTrustedPatterns() const;
  // Opens the file once and validates its bytes (KVXML::CreateFileStreamSource), read once; with
  // two passes the first pass's bytes are read again by the second.
  ValidationResult ValidateURL(const wchar_t* url);
  // ValidateURL over bytes already read: every pass judges the bytes of `source`.
  ValidationResult ValidateSource(ISequentialStream* source);
  // The first pass of ValidateSource and the schema it finds, ready for a DOM load that
  // validates in the same pass: ResultValid and in `validating` a source to load
  // (KVXML::CreateValidatingSource; the caller releases it), or the final result when the
  // schema is not found or the parser objects cannot be made. ResultValid with a null
  // `validating`: no single pass is possible, and ValidateSource gives the verdict.
  ValidationResult PrepareValidatedLoad(ISequentialStream* source, ISequentialStream** validating);
  // The document element's noNamespaceSchemaLocation as written, empty when none.
  const wchar_t* GetSchemaURI() const;
  // The first error of the last validation: code, message, 1-based line and column. The code
  // is a 32-bit HRESULT held in a long (64 bits here), so negative codes sign-extend: print it
  // as static_cast<unsigned long>(code) & 0xFFFFFFFF with "%08lX" (0x80A10002), not as the long.
  long GetErrorCode() const;
  const wchar_t* GetErrorMessage() const;
  int GetErrorLine() const;
  int GetErrorColumn() const;

  // Answers the content or error handler interface; no reference counting.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override { return 0; }
  ULONG Release() override { return 0; }

  HRESULT putDocumentLocator(KVXML::ISAXLocator* locator) override;
  HRESULT startDocument() override;
  HRESULT endDocument() override;
  HRESULT startPrefixMapping(const wchar_t* prefix, int prefix_length, const wchar_t* uri,
                             int uri_length) override;
  HRESULT endPrefixMapping(const wchar_t* prefix, int prefix_length) override;
  HRESULT startElement(const wchar_t* namespace_uri, int namespace_length,
                       const wchar_t* local_name, int local_length, const wchar_t* qname,
                       int qname_length, KVXML::ISAXAttributes* attributes) override;
  HRESULT endElement(const wchar_t* namespace_uri, int namespace_length, const wchar_t* local_name,
                     int local_length, const wchar_t* qname, int qname_length) override;
  HRESULT characters(const wchar_t* chars, int length) override;
  HRESULT ignorableWhitespace(const wchar_t* chars, int length) override;
  HRESULT processingInstruction(const wchar_t* target, int target_length, const wchar_t* data,
                                int data_length) override;
  HRESULT skippedEntity(const wchar_t* name, int length) override;

  HRESULT error(KVXML::ISAXLocator* locator, const wchar_t* message, HRESULT code) override;
  HRESULT fatalError(KVXML::ISAXLocator* locator, const wchar_t* message, HRESULT code) override;
  HRESULT ignorableWarning(KVXML::ISAXLocator* locator, const wchar_t* message,
                           HRESULT code) override;

 private:
  bool LocateSchema(ISequentialStream* source);

  std::int32_t m_root_seen = 0;
  std::int32_t m_result = ResultValid;
  std::int32_t m_error_hresult = 0;
  KvUWideStringBuffer m_error_message;
  std::int32_t m_error_line = 0;
  std::int32_t m_error_column = 0;
  KvUWideString m_schema_directory;
  KvUWideStringBuffer m_schema_uri;
  KvUWideStringBuffer m_schema_file;
  KvUWideStringBuffer m_schema_path;
  // What the validator keeps beyond the fields above (KvUXMLSchemaValidator.cpp).
  struct Impl;
  std::unique_ptr<Impl> m_pimpl;
};
