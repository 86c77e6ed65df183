// File: kernel/Errors.h
// A parse's failure in the parser module's terms, and the translation of libxml2's errors into
// the module's HRESULT codes.
#pragma once

#include <kvxml/KVXML.h>
#include <libxml/xmlerror.h>

#include <string>

namespace KVXML {
namespace detail {

// An error of one parse, in our terms.
struct ParseFailure {
  HRESULT code = S_OK;
  std::string message;  // UTF-8, without the trailing line feed
  long line = 0;
  long column = 0;
  bool Failed() const { return code != S_OK; }
};

// libxml2's message without trailing line feeds and blanks.
std::string TrimMessage(const char* message);
// Our code for a libxml2 error: schema domains give the schema codes; "XML_PARSE_HUGE" limits
// and entity loops KVXML_E_LIMIT; encoding problems KVXML_E_ENCODING; the rest of the parser
// KVXML_E_NOT_WELL_FORMED.
HRESULT MapError(const xmlError* error);

}  // namespace detail
}  // namespace KVXML
