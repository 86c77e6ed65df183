// File: bench/Libxml2SchemaValidation.cpp
#include "Libxml2SchemaValidation.h"

#include <libxml/xmlschemas.h>

namespace kvbench {

// Compiles the schema once, then runs each file through a validation context of its own; an empty
// list gives true once the schema has compiled.
bool ValidateWithLibxml2(const std::string& schema, const std::vector<std::string>& files) {
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(schema.c_str());
  xmlSchemaPtr compiled = parser ? xmlSchemaParse(parser) : nullptr;
  xmlSchemaFreeParserCtxt(parser);
  if (!compiled) return false;
  bool ok = true;
  for (const std::string& file : files) {
    xmlSchemaValidCtxtPtr context = xmlSchemaNewValidCtxt(compiled);
    // `ok` is tested last, so later files are still validated after one has failed.
    ok = context && xmlSchemaValidateFile(context, file.c_str(), 0) == 0 && ok;
    xmlSchemaFreeValidCtxt(context);
  }
  xmlSchemaFree(compiled);
  return ok;
}

}  // namespace kvbench
