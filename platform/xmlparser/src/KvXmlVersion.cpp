// File: KvXmlVersion.cpp
// The versions of the libxml2 and libxslt libraries the parser runs on, as loaded.
#include <libxml/parser.h>
#include <libxslt/xslt.h>

#include <cstdlib>
#include <string>

#include "kvxml/KVXML.h"

namespace KVXML {

namespace {

// "20914" as "2.9.14"; other text as it is.
std::string DottedVersion(const char* digits) {
  if (!digits) return "unknown";
  char* end = nullptr;
  const long number = std::strtol(digits, &end, 10);
  if (end == digits || *end != '\0' || number < 10000) return digits;
  return std::to_string(number / 10000) + "." + std::to_string(number / 100 % 100) + "." +
         std::to_string(number % 100);
}

}  // namespace

void GetLibraryVersions(std::string* libxml2, std::string* libxslt) {
  if (libxml2) *libxml2 = DottedVersion(xmlParserVersion);
  if (libxslt) *libxslt = DottedVersion(std::to_string(xsltLibxsltVersion).c_str());
}

}  // namespace KVXML
