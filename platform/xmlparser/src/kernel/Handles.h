// File: kernel/Handles.h
// Owning handles for the libxml2 and libxslt objects of the parser module: each frees its
// object with the library's own function when it goes.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include <memory>

namespace KVXML {
namespace detail {

// ---- Documents, parser contexts, strings, URIs, style sheets and transform contexts --------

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

struct XmlStringFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
// A string that libxml2 allocated for the caller.
using XmlStringHandle = std::unique_ptr<xmlChar, XmlStringFree>;

struct UriFree {
  void operator()(xmlURIPtr uri) const { xmlFreeURI(uri); }
};
// A parsed URI.
using UriHandle = std::unique_ptr<xmlURI, UriFree>;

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
