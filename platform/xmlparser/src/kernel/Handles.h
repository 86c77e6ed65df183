// File: kernel/Handles.h
// Owning handles for the libxml2 and libxslt objects of the parser module: each a
// std::unique_ptr whose deleter is the object's own free function.
#pragma once

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlschemas.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include <memory>

namespace KVXML {
namespace detail {

// ---- Documents, parser contexts, strings and URIs -------------------------------------------

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
// A document; also the result tree of a transform.
using DocHandle = std::unique_ptr<xmlDoc, DocFree>;

struct ParserFree {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
// A parser context of its own (never one of the thread's reused contexts).
using ParserHandle = std::unique_ptr<xmlParserCtxt, ParserFree>;

struct XmlFreeText {
  void operator()(void* text) const { xmlFree(text); }
};
// A string that libxml2 allocated for the caller (xmlGetProp and the like).
using XmlStringHandle = std::unique_ptr<xmlChar, XmlFreeText>;
// The same for the functions that answer char (xmlURIUnescapeString).
using CharStringHandle = std::unique_ptr<char, XmlFreeText>;

struct UriFree {
  void operator()(xmlURIPtr uri) const { xmlFreeURI(uri); }
};
// A parsed URI.
using UriHandle = std::unique_ptr<xmlURI, UriFree>;

// ---- Schemas and their validation ------------------------------------------------------------

struct SchemaFree {
  void operator()(xmlSchemaPtr schema) const { xmlSchemaFree(schema); }
};
using LibxmlSchemaHandle = std::unique_ptr<xmlSchema, SchemaFree>;

struct SchemaParserFree {
  void operator()(xmlSchemaParserCtxtPtr ctxt) const { xmlSchemaFreeParserCtxt(ctxt); }
};
using SchemaParserHandle = std::unique_ptr<xmlSchemaParserCtxt, SchemaParserFree>;

struct ValidationFree {
  void operator()(xmlSchemaValidCtxtPtr ctxt) const { xmlSchemaFreeValidCtxt(ctxt); }
};
using ValidationHandle = std::unique_ptr<xmlSchemaValidCtxt, ValidationFree>;

// Unplugging also clears the validation context for its next run.
struct SaxUnplug {
  void operator()(xmlSchemaSAXPlugPtr plug) const { xmlSchemaSAXUnplug(plug); }
};
using SaxPlugHandle = std::unique_ptr<xmlSchemaSAXPlugStruct, SaxUnplug>;

// ---- Style sheets and transform contexts -----------------------------------------------------

struct StylesheetFree {
  void operator()(xsltStylesheetPtr style) const { xsltFreeStylesheet(style); }
};
// A compiled style sheet; it owns the document it was compiled from.
using StylesheetHandle = std::unique_ptr<xsltStylesheet, StylesheetFree>;

struct TransformContextFree {
  void operator()(xsltTransformContextPtr context) const { xsltFreeTransformContext(context); }
};
// The context of one application of a style sheet.
using TransformContextHandle = std::unique_ptr<xsltTransformContext, TransformContextFree>;

struct SecurityPrefsFree {
  void operator()(xsltSecurityPrefsPtr prefs) const { xsltFreeSecurityPrefs(prefs); }
};
// The security preferences of one transform context.
using SecurityPrefsHandle = std::unique_ptr<xsltSecurityPrefs, SecurityPrefsFree>;

}  // namespace detail
}  // namespace KVXML
