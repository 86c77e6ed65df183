// File: kernel/Errors.cpp
// The translation of libxml2's errors into the parser module's codes.
#include "Errors.h"

#include <cstring>

namespace KVXML {
namespace detail {

namespace {

// Turns a libxml2 error into message text and an HRESULT, two independent steps that share no
// state. The HRESULT is chosen by error domain first, then by error code, and last by phrases in
// the raw message, where a null message matches none.
bool Contains(const char* text, const char* part) {
  return text && std::strstr(text, part) != nullptr;
}

}  // namespace

std::string TrimMessage(const char* message) {
  // libxml2's depth error names an option no caller can set: the message names the limit.
  if (message && std::strncmp(message, "Excessive depth in document", 27) == 0)
    return "the elements nest deeper than the depth limit of " +
           std::to_string(KVXML::kMaxElementDepth) + " levels below the document element";
  std::string text(message ? message : "");
  // Only the end is trimmed: "a\nb \n" becomes "a\nb".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

HRESULT MapError(const xmlError* error) {
  if (!error) return KVXML_E_NOT_WELL_FORMED;
  // The domain outranks the code: XML_ERR_NO_MEMORY from XML_FROM_SCHEMASP gives
  // KVXML_E_SCHEMA_LOAD, not E_OUTOFMEMORY.
  switch (error->domain) {
    case XML_FROM_SCHEMASV:
      return KVXML_E_SCHEMA_VIOLATION;
    case XML_FROM_SCHEMASP:
      return KVXML_E_SCHEMA_LOAD;
    case XML_FROM_I18N:
      return KVXML_E_ENCODING;
    default:
      break;
  }
  switch (error->code) {
    case XML_ERR_NO_MEMORY:
      return E_OUTOFMEMORY;
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_NAME_TOO_LONG:
      return KVXML_E_LIMIT;
    case XML_ERR_UNKNOWN_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
    case XML_ERR_ENCODING_NAME:
    case XML_ERR_INVALID_ENCODING:
      return KVXML_E_ENCODING;
    case XML_ERR_INVALID_CHAR:
      // The code alone does not separate undecodable bytes from a forbidden character, so the
      // wording decides; without either word the phrase tests below still apply.
      if (Contains(error->message, "UTF-8") || Contains(error->message, "encoding"))
        return KVXML_E_ENCODING;
      break;
    default:
      break;
  }
  // The last phrase matches the text TooLong builds in KvXmlPolicy.cpp; reworded there alone, an
  // error carrying it would fall through to KVXML_E_NOT_WELL_FORMED.
  if (Contains(error->message, "XML_PARSE_HUGE") || Contains(error->message, "amplification") ||
      Contains(error->message, "the limit of the parser"))
    return KVXML_E_LIMIT;
  return KVXML_E_NOT_WELL_FORMED;
}

}  // namespace detail
}  // namespace KVXML
