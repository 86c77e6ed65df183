// File: src/kvuxml/KvUXMLSchemaValidatorQD.cpp
// The versioned validator: the file version of the schema location the last validation found.

#include <kvuxml/KvUXMLSchemaValidatorQD.h>

KvUXMLSchemaValidatorQD::~KvUXMLSchemaValidatorQD() = default;

KvUQDFileVersion::FileVersion KvUXMLSchemaValidatorQD::GetFileVersion() const {
  return KvUXMLStream::GetSchemaVersion(GetSchemaURI());
}
