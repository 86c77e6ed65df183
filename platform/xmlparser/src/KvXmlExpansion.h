// File: KvXmlExpansion.h
// The bound on what one parse may deliver beyond the bytes it has read: internal entities
// expanded in text and in attribute values, default attributes copied onto every element. The
// DOM build and the SAX passes count with the same object and stop at the same limit.
#pragma once

#include <libxml/entities.h>
#include <libxml/parser.h>

#include <cstddef>

namespace KVXML {
namespace detail {

// Two counts, each checked as it grows against max(kSlack, kFactor * bytes read so far):
// - expanded: the replacement text of every internal entity reference, added when libxml2 asks
//   for the entity (the getEntity callback), before it copies a byte of it. An attribute value
//   is built in full before any callback sees it, so this is the only place where its growth
//   can be stopped; it also covers expansions that deliver nothing (comments in an entity).
// - delivered: what the consumer receives (text, attribute values, tree records).
// Once a count is over, Exceeded() stays true; the caller fails the parse with
// KVXML_E_LIMIT and kMessage.
class ExpansionBudget {
 public:
  static constexpr std::size_t kSlack = std::size_t(64) << 20;
  static constexpr std::size_t kFactor = 40;
  static constexpr const char* kMessage = "entity expansion exceeds the limit of the parser";

  // The parser whose input position measures the bytes read (the document's own context, also
  // while libxml2 parses an entity's content with a context of its own).
  void SetParser(xmlParserCtxtPtr ctxt) { m_ctxt = ctxt; }

  // An entity about to be expanded. False once over the limit.
  [[nodiscard]] bool Reference(const xmlEntity* entity) {
    if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->length > 0)
      m_expanded += static_cast<std::size_t>(entity->length);
    return Within(m_expanded);
  }
  // Bytes handed to the consumer. False once over the limit.
  [[nodiscard]] bool Deliver(std::size_t bytes) {
    m_delivered += bytes;
    return Within(m_delivered);
  }
  bool Exceeded() const { return m_exceeded; }

  // Bytes of the document read so far.
  std::size_t Consumed() const {
    if (!m_ctxt || !m_ctxt->input || !m_ctxt->input->cur || !m_ctxt->input->base) return 0;
    return static_cast<std::size_t>(m_ctxt->input->consumed) +
           static_cast<std::size_t>(m_ctxt->input->cur - m_ctxt->input->base);
  }

 private:
  bool Within(std::size_t count) {
    if (m_exceeded) return false;
    if (count < kSlack || count <= kFactor * Consumed()) return true;
    m_exceeded = true;
    return false;
  }

  xmlParserCtxtPtr m_ctxt = nullptr;
  std::size_t m_expanded = 0;
  std::size_t m_delivered = 0;
  bool m_exceeded = false;
};

}  // namespace detail
}  // namespace KVXML
