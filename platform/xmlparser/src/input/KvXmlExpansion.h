// File: input/KvXmlExpansion.h
// The bound on what one parse may deliver beyond the bytes it has read: internal entities
// expanded in text and in attribute values, default attributes copied onto every element. The
// DOM build and the SAX passes count with the same object and stop at the same limit.
#pragma once

#include <libxml/entities.h>
#include <libxml/parser.h>

#include <cstddef>
#include <string>
#include <unordered_set>

#include "../kernel/Limits.h"
#include "KvXmlMarkupScan.h"

namespace KVXML {
namespace detail {

// Two counts, each checked as it grows against
// max(kExpansionSlackBytes, kExpansionFactor * bytes read so far):
// - expanded: the replacement text of every internal entity reference, added when libxml2 asks
//   for the entity (the getEntity callback), before it copies a byte of it. An attribute value
//   is built in full before any callback sees it, so this is the only place where its growth
//   can be stopped; it also covers expansions that deliver nothing (comments in an entity).
// - delivered: what the consumer receives (text, attribute values, tree records).
// References to declared entities are counted too (kEntityReferences), and the markup of
// each entity's replacement text meets the limits of the scan ahead of the parser
// (input/KvXmlMarkupScan.h) when the entity is first referenced.
// Once a count is over, Exceeded() stays true; the caller fails the parse with
// KVXML_E_LIMIT and Message().
class ExpansionBudget {
 public:
  static constexpr const char* kMessage = "entity expansion exceeds the limit of the parser";

  // The parser whose input position measures the bytes read (the document's own context, also
  // while libxml2 parses an entity's content with a context of its own).
  void SetParser(xmlParserCtxtPtr ctxt) { m_ctxt = ctxt; }
  // Without a parser: the bytes read, all at once (a document scanned whole in memory).
  void SetBytesRead(std::size_t bytes) { m_read = bytes; }

  // An entity about to be expanded. False once over the limit.
  [[nodiscard]] bool Reference(const xmlEntity* entity) {
    if (m_exceeded) return false;
    // libxml2 also asks for each entity as it declares it, inside the document type: only the
    // references of the document's content are counted and their markup checked.
    const bool content = !m_ctxt || m_ctxt->inSubset == 0;
    if (content && entity && entity->etype != XML_INTERNAL_PREDEFINED_ENTITY &&
        ++m_references > kEntityReferences) {
      m_exceeded = true;
      m_message = "more than " + std::to_string(kEntityReferences) +
                  " entity references in one document, the limit of the parser";
      return false;
    }
    if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->length > 0) {
      m_expanded += static_cast<std::size_t>(entity->length);
      if (content && entity->content && m_scanned.insert(entity).second) {
        std::string refused = RefuseMarkup(reinterpret_cast<const char*>(entity->content),
                                           static_cast<std::size_t>(entity->length));
        if (!refused.empty()) {
          m_exceeded = true;
          m_message = "in the replacement text of the entity \"" +
                      std::string(reinterpret_cast<const char*>(entity->name)) + "\", " + refused;
          return false;
        }
      }
    }
    return Within(m_expanded);
  }
  // Why the budget is over.
  const std::string& Message() const { return m_message; }
  // Bytes handed to the consumer. False once over the limit.
  [[nodiscard]] bool Deliver(std::size_t bytes) {
    m_delivered += bytes;
    return Within(m_delivered);
  }
  bool Exceeded() const { return m_exceeded; }

  // Bytes of the document read so far.
  std::size_t Consumed() const {
    if (!m_ctxt || !m_ctxt->input || !m_ctxt->input->cur || !m_ctxt->input->base) return m_read;
    return static_cast<std::size_t>(m_ctxt->input->consumed) +
           static_cast<std::size_t>(m_ctxt->input->cur - m_ctxt->input->base);
  }

 private:
  bool Within(std::size_t count) {
    if (m_exceeded) return false;
    if (count < kExpansionSlackBytes || count <= kExpansionFactor * Consumed()) return true;
    m_exceeded = true;
    m_message = kMessage;
    return false;
  }

  xmlParserCtxtPtr m_ctxt = nullptr;
  std::size_t m_read = 0;
  std::size_t m_expanded = 0;
  std::size_t m_delivered = 0;
  bool m_exceeded = false;
  std::size_t m_references = 0;
  std::unordered_set<const xmlEntity*> m_scanned;  // entities whose markup was checked
  std::string m_message;
};

}  // namespace detail
}  // namespace KVXML
