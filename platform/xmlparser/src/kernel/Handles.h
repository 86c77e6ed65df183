// File: kernel/Handles.h
// Owning handles of the libxml2 objects the parser module frees itself: each a std::unique_ptr
// whose deleter is the object's own free function.
#pragma once

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <memory>

namespace KVXML {
namespace detail {

struct FreeDoc {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct FreeParserContext {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct FreeSchema {
  void operator()(xmlSchemaPtr schema) const { xmlSchemaFree(schema); }
};
struct FreeSchemaParser {
  void operator()(xmlSchemaParserCtxtPtr ctxt) const { xmlSchemaFreeParserCtxt(ctxt); }
};
struct FreeValidation {
  void operator()(xmlSchemaValidCtxtPtr ctxt) const { xmlSchemaFreeValidCtxt(ctxt); }
};
// Unplugging also clears the validation context for its next run.
struct UnplugSax {
  void operator()(xmlSchemaSAXPlugPtr plug) const { xmlSchemaSAXUnplug(plug); }
};
struct FreeXmlString {
  void operator()(void* text) const { xmlFree(text); }
};

using DocHandle = std::unique_ptr<xmlDoc, FreeDoc>;
using ParserContextHandle = std::unique_ptr<xmlParserCtxt, FreeParserContext>;
using LibxmlSchemaHandle = std::unique_ptr<xmlSchema, FreeSchema>;
using SchemaParserHandle = std::unique_ptr<xmlSchemaParserCtxt, FreeSchemaParser>;
using ValidationHandle = std::unique_ptr<xmlSchemaValidCtxt, FreeValidation>;
using SaxPlugHandle = std::unique_ptr<xmlSchemaSAXPlugStruct, UnplugSax>;
using XmlStringHandle = std::unique_ptr<xmlChar, FreeXmlString>;  // xmlGetProp and the like
using CharStringHandle = std::unique_ptr<char, FreeXmlString>;    // xmlURIUnescapeString

}  // namespace detail
}  // namespace KVXML
