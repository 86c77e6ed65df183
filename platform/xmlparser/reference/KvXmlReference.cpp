// File: platform/xmlparser/reference/KvXmlReference.cpp
// libxml2's own tree validation, for the differential tests.
#include "KvXmlReference.h"

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

namespace KVXML {
namespace reference {
namespace {

// Drops each error it is handed; the verdict rests on return values alone.
void Quiet(void*, xmlErrorPtr) {}

}  // namespace

TreeVerdict ValidateTree(const std::string& schema_path, const std::string& instance_path) {
  xmlSetStructuredErrorFunc(nullptr, Quiet);
  TreeVerdict verdict = TreeVerdict::kSchemaError;
  xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewParserCtxt(schema_path.c_str());
  xmlSchemaSetParserStructuredErrors(pctxt, Quiet, nullptr);
  xmlSchemaPtr schema = xmlSchemaParse(pctxt);
  // The compiled schema outlives the context that parsed it.
  xmlSchemaFreeParserCtxt(pctxt);
  if (schema) {
    // Stands when the instance cannot be read or is not well-formed.
    verdict = TreeVerdict::kInvalid;
    if (xmlDocPtr doc = xmlReadFile(instance_path.c_str(), nullptr, XML_PARSE_NONET)) {
      xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(schema);
      xmlSchemaSetValidStructuredErrors(vctxt, Quiet, nullptr);
      // Only 0 means valid; a positive error code and the -1 of an internal failure both leave
      // kInvalid.
      if (xmlSchemaValidateDoc(vctxt, doc) == 0) verdict = TreeVerdict::kValid;
      xmlSchemaFreeValidCtxt(vctxt);
      xmlFreeDoc(doc);
    }
    xmlSchemaFree(schema);
  }
  // Null sends later errors back to libxml2's generic handler.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  return verdict;
}

}  // namespace reference
}  // namespace KVXML
