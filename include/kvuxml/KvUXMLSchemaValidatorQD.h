// File: kvuxml/KvUXMLSchemaValidatorQD.h
// The schema validator that also tells the file version the document's schema location names.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>

class KV_EXPORT KvUXMLSchemaValidatorQD : public KvUXMLSchemaValidator {
 public:
  KvUXMLSchemaValidatorQD() = default;
  KvUXMLSchemaValidatorQD(const KvUXMLSchemaValidatorQD& other) = default;
  KvUXMLSchemaValidatorQD(KvUXMLSchemaValidatorQD&& other) : KvUXMLSchemaValidator(other) {}
  KvUXMLSchemaValidatorQD& operator=(const KvUXMLSchemaValidatorQD& other) = default;
  KvUXMLSchemaValidatorQD& operator=(KvUXMLSchemaValidatorQD&& other) {
    KvUXMLSchemaValidator::operator=(other);
    return *this;
  }
  ~KvUXMLSchemaValidatorQD() override;

  // The version of the schema location the last validation found (what
  // KvUXMLStream::GetSchemaVersion answers for it; -1 for none).
  KvUQDFileVersion::FileVersion GetFileVersion() const;
};
