// File: dom/KvXmlDomExport.cpp
// A loaded tree copied into a libxml2 document, for the transform: elements with their
// namespaces and attributes, text, CDATA sections, comments and processing instructions.
#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../KvXmlInternal.h"
#include "../kernel/Handles.h"
#include "KvXmlTree.h"

namespace KVXML {
namespace detail {

namespace {

bool IsNamespaceDeclaration(const std::string& qname) {
  return qname.compare(0, 5, "xmlns") == 0 && (qname.size() == 5 || qname[5] == ':');
}

// A libxml2 copy of the element `index` of `tree`, added to `parent`: its namespace
// declarations first, then its name's namespace, then its other attributes in order. Null when
// out of memory.
xmlNodePtr CopyElement(const Tree& tree, std::uint32_t index, xmlDocPtr doc, xmlNodePtr parent) {
  const TreeNode& n = tree.nodes[index];
  const TreeName& name = tree.names[n.name];
  xmlNodePtr copy = xmlNewDocNode(
      doc, nullptr, reinterpret_cast<const xmlChar*>(name.qname.c_str() + name.local_offset),
      nullptr);
  if (!copy) return nullptr;
  xmlAddChild(parent, copy);
  const TreeAttr* attrs = tree.attrs.data() + n.first;
  const std::uint32_t count = tree.AttrCount(index);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string& q = tree.names[attrs[i].name].qname;
    if (!IsNamespaceDeclaration(q)) continue;
    std::string uri(tree.AttrText(n.first + i), tree.AttrLength(n.first + i));
    xmlNewNs(copy, reinterpret_cast<const xmlChar*>(uri.c_str()),
             q.size() > 6 ? reinterpret_cast<const xmlChar*>(q.c_str() + 6) : nullptr);
  }
  const std::string prefix = name.qname.substr(0, name.local_offset ? name.local_offset - 1 : 0);
  xmlSetNs(copy, xmlSearchNs(
                     doc, copy,
                     prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str())));
  xmlAttrPtr last_prop = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const TreeName& an = tree.names[attrs[i].name];
    const std::string& q = an.qname;
    if (IsNamespaceDeclaration(q)) continue;
    std::string value(tree.AttrText(n.first + i), tree.AttrLength(n.first + i));
    xmlNsPtr ns = nullptr;
    if (an.local_offset) {
      const std::string ap = q.substr(0, an.local_offset - 1);
      ns = xmlSearchNs(doc, copy, reinterpret_cast<const xmlChar*>(ap.c_str()));
    }
    // Made unattached and linked here: attaching walks the whole list each time.
    xmlAttrPtr prop =
        xmlNewNsProp(nullptr, ns, reinterpret_cast<const xmlChar*>(q.c_str() + an.local_offset),
                     reinterpret_cast<const xmlChar*>(value.c_str()));
    if (!prop) return nullptr;
    prop->parent = copy;
    xmlSetTreeDoc(reinterpret_cast<xmlNodePtr>(prop), doc);
    if (last_prop) {
      last_prop->next = prop;
      prop->prev = last_prop;
    } else {
      copy->properties = prop;
    }
    last_prop = prop;
  }
  return copy;
}

// A libxml2 copy of the node `index` of `tree` that is no element (text, CDATA section,
// comment, processing instruction), unlinked; null for other kinds or when out of memory.
xmlNodePtr CopyLeaf(const Tree& tree, std::uint32_t index, xmlDocPtr doc) {
  const TreeNode& n = tree.nodes[index];
  const char* text = tree.Text(index);
  switch (n.type) {
    case NODE_TEXT:
      return xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(text),
                              static_cast<int>(n.length));
    case NODE_CDATA_SECTION:
      return xmlNewCDataBlock(doc, reinterpret_cast<const xmlChar*>(text),
                              static_cast<int>(n.length));
    case NODE_COMMENT: {
      std::string value(text, n.length);
      return xmlNewDocComment(doc, reinterpret_cast<const xmlChar*>(value.c_str()));
    }
    case NODE_PROCESSING_INSTRUCTION: {
      std::string value(text, n.length);
      return xmlNewDocPI(
          doc, reinterpret_cast<const xmlChar*>(tree.names[tree.NameOf(index)].qname.c_str()),
          reinterpret_cast<const xmlChar*>(value.c_str()));
    }
    default:
      return nullptr;
  }
}

// Makes `copy` the last child of `parent` directly: xmlAddChild would merge neighbouring text
// nodes.
void LinkLast(xmlNodePtr parent, xmlNodePtr copy) {
  copy->parent = parent;
  if (!parent->children) {
    parent->children = parent->last = copy;
  } else {
    copy->prev = parent->last;
    parent->last->next = copy;
    parent->last = copy;
  }
}

}  // namespace

xmlDocPtr BuildLibxmlDocument(IXMLDOMNode* node) {
  Tree* tree = TreeOfNode(node);
  if (!tree || tree->root == 0) return nullptr;
  DocHandle doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc) return nullptr;
  if (!tree->path.empty())
    doc->URL = xmlStrdup(reinterpret_cast<const xmlChar*>(tree->path.c_str()));
  std::vector<xmlNodePtr> made(1, reinterpret_cast<xmlNodePtr>(doc.get()));
  // Walk in document order without recursion; `made` maps open ancestors to their copies.
  std::uint32_t index = tree->FirstChild(0);
  while (index != 0) {
    const TreeNode& n = tree->nodes[index];
    xmlNodePtr parent = made.back();
    if (n.type == NODE_ELEMENT) {
      xmlNodePtr copy = CopyElement(*tree, index, doc.get(), parent);
      if (!copy) return nullptr;
      if (n.has_child) {
        made.push_back(copy);
        index = index + 1;
        continue;
      }
    } else if (xmlNodePtr copy = CopyLeaf(*tree, index, doc.get())) {
      LinkLast(parent, copy);
    }
    // Next in document order: the sibling, else the nearest ancestor's sibling.
    std::uint32_t at = index;
    while (at != 0 && tree->nodes[at].next_sibling == 0) {
      at = tree->nodes[at].parent;
      if (at != 0) made.pop_back();
    }
    index = at == 0 ? 0 : tree->nodes[at].next_sibling;
  }
  return doc.release();
}

}  // namespace detail
}  // namespace KVXML
