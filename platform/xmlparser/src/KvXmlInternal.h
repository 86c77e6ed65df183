// File: KvXmlInternal.h
// Internal to the parser stand-in: what the DOM, the SAX reader and the XSLT transform share.
// libxml2 types never leave platform/xmlparser.
#pragma once

#include <kvxml/KVXML.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace KVXML {
namespace detail {

// The libxml2 parser policy, in one place: no network, no external entities or DTDs (every
// external load goes through our loader, which refuses all but the schema files of the schema
// cache), internal entities expanded under libxml2's limits (never XML_PARSE_HUGE), big line
// numbers. Installs the process-wide loader once; thread-safe.
void EnsureParserPolicy();
int ParseOptions();

// A new libxml2 document equal to the loaded document that `node` belongs to (the caller
// frees it with xmlFreeDoc), or null when that document holds nothing. Builds from the loaded
// tree: the file is not read again.
xmlDocPtr BuildLibxmlDocument(IXMLDOMNode* node);
// The UTF-8 path the node's document was loaded from; empty when none.
std::string DocumentPath(IXMLDOMNode* node);
struct FileStamp;
// The state of the file the document was loaded from (size -1 when it was no regular file).
FileStamp DocumentStamp(IXMLDOMNode* node);
// Sets the parse error of the node's document (what get_parseError answers afterwards).
void SetParseError(IXMLDOMNode* node, long code, const std::wstring& reason);

// Puts the allocator of libxml2 in place that lets a transformation count its memory against
// its limit (KvXmlTransform.cpp); called once, before libxml2 is set up.
void InstallTransformAllocator();

// The XSLT transform behind IXMLDOMNode::transformNode (KvXmlTransform.cpp).
HRESULT Transform(IXMLDOMNode* source, IXMLDOMNode* stylesheet, BSTR* output);
// The same behind transformNodeToObject: the output goes to an ISequentialStream.
HRESULT TransformToObject(IXMLDOMNode* source, IXMLDOMNode* stylesheet, VARIANT output);
HRESULT TransformFileToObject(const wchar_t* source_path, IXMLDOMNode* stylesheet, VARIANT output,
                              std::wstring* description);

}  // namespace detail
}  // namespace KVXML
