// File: input/KvXmlMarkupScan.h
// The limits on markup that libxml2 checks in quadratic time, enforced by a scan of the bytes
// before libxml2 reads them: attributes per element, attribute defaults of a document type.
#pragma once

#include <kvxml/KVXML.h>
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KVXML {
namespace detail {

// The limits (kernel/Limits.h): kElementAttributes, in force as SetElementAttributeLimit leaves
// it; kAttributeDefaults; kEntityReferences, which ExpansionBudget counts.
std::size_t ElementAttributeLimit();

// Reads a document's bytes as they come, piece by piece, just far enough to find start tags,
// attribute values and declarations; knows UTF-16 (either byte order) besides the encodings
// that keep ASCII as it is. Malformed markup is left to the parser: the scan only ever refuses
// markup that is over a limit.
class MarkupScan {
 public:
  // How many of the next `size` bytes may go to the parser: all of them, or, once markup over a
  // limit starts among them, none (Refused() then answers true, and so does every later call).
  std::size_t Admit(const char* data, std::size_t size);
  bool Refused() const { return !m_message.empty(); }
  // Which limit the markup is over.
  const std::string& Message() const { return m_message; }
  // Where the markup over the limit starts.
  std::uint64_t Line() const { return m_tag_line; }
  std::uint64_t Column() const { return m_tag_column; }

 private:
  enum class State : std::uint8_t {
    kText,
    kOpen,      // after '<'
    kSkim,      // after a start tag's '<', up to the next '<' (m_segment holds the bytes)
    kStartTag,  // inside a start tag, counting its attribute values
    kTagValue,  // inside an attribute value
    kEndTag,    // "</...": up to '>'
    kBang,      // after "<!": which markup
    kComment,   // up to "-->"
    kCData,     // up to "]]>"
    kPi,        // up to "?>"
    kDoctype,   // "<!DOCTYPE ...": up to '[' or '>'
    kDoctypeValue,
    kSubset,  // the internal subset, up to ']'
    kSubsetOpen,
    kSubsetBang,
    kDeclaration,  // a markup declaration of the subset, up to '>'
    kDeclarationValue,
    kSubsetEnd,  // after ']': up to '>'
  };

  void Scan(const char* data, std::size_t size);
  // Below this many bytes from a start tag's '<' to the next '<', the tag is within the limit.
  std::size_t SkimmedBytes() const;
  // Counts the values of the open start tag from `*at` on, to its '>' (the state is then
  // kText) or to `end`; false when they are over the limit.
  bool CountValues(const char** at, const char* end);
  void Refuse(const char* what, std::size_t limit, const char* which);
  // Moves `line` and `column` from `from` on to `to`.
  static void Advance(const char* from, const char* to, std::uint64_t* line, std::uint64_t* column);
  // Notes where `markup` (among the bytes from `data` on) starts.
  void Place(const char* data, const char* markup);

  std::size_t m_attribute_limit = ElementAttributeLimit();
  State m_state = State::kText;
  State m_after = State::kText;  // where a comment or processing instruction returns to
  char m_quote = 0;
  std::size_t m_values = 0;    // attribute values of the open start tag
  std::size_t m_defaults = 0;  // defaults of the document type so far
  bool m_attlist = false;      // the open declaration declares attributes
  int m_run = 0;               // '-', ']' or '?' just seen in a row
  std::string m_word;          // what follows "<!"
  std::string m_segment;       // kSkim: the bytes from the start tag's '<' on
  // Where the scan stands (line, column of the next byte), and where the open tag started.
  std::uint64_t m_line = 1, m_column = 1;
  std::uint64_t m_tag_line = 1, m_tag_column = 1;
  // The form of the bytes: 0 unknown yet, 1 one byte a character, 2 UTF-16 little-endian,
  // 3 UTF-16 big-endian; with the first bytes kept until the form is known, and the odd byte
  // of a UTF-16 unit split between two pieces.
  int m_form = 0;
  std::string m_head;
  std::string m_units;
  int m_odd = -1;
  std::string m_message;
};

// The markup `text` (an entity's replacement text, UTF-8) parses to, checked on its own: empty
// when it is within the limits, else the message.
std::string RefuseMarkup(const char* text, std::size_t size);
// The same for a whole document's bytes, in whatever form they come; the message then ends
// with the line and column where the markup over the limit starts.
std::string RefuseDocument(const char* bytes, std::size_t size);

// Puts a scan in front of the parser's input `input` of `ctxt`: every byte it reads from then
// on passes the scan first, and the bytes it holds already are scanned now. Markup over a limit
// fails the parse with a fatal error of the parser carrying the scan's message, which MapError
// turns into KVXML_E_LIMIT. False only when the input cannot be guarded (no buffer).
bool GuardParserInput(xmlParserCtxtPtr ctxt, xmlParserInputPtr input);

}  // namespace detail
}  // namespace KVXML
