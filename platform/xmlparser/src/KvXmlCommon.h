// File: KvXmlCommon.h
// What the DOM document, the SAX reader and the schema cache share inside the parser stand-in:
// the file input, the external-load guard, the mapping of libxml2 errors to our codes and the
// UTF-8 to BSTR conversion.
#pragma once

#include <libxml/xmlerror.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "KvXmlInternal.h"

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

// A local file opened for parsing. Answers a parser context reading it with `sax` (copied by
// libxml2) and `user_data`, with ParseOptions() in force; null with `failure` set when the file
// cannot be opened (KVXML_E_FILE_NOT_FOUND, KVXML_E_ACCESS_DENIED) or no context can be made.
xmlParserCtxtPtr CreateFileParser(const std::string& path, xmlSAXHandler* sax, void* user_data,
                                  ParseFailure* failure);
// Ends a parse of a context from CreateFileParser: frees its document, closes the file and
// frees the context or keeps it for the thread's next parse (never when `reusable` is false:
// a parse left by an exception).
void ReleaseFileParser(xmlParserCtxtPtr ctxt, bool reusable = true);

// xmlSAX2StartDocument for our handlers: the document it makes (the home of the DTD's
// declarations; no tree is built in it) keeps its names itself instead of referencing the
// parser's dictionary, whose reference count is guarded by libxml2's process-wide lock.
void StartParserDocument(xmlParserCtxtPtr ctxt);

// The stand-in's external-entity loader (installed by EnsureParserPolicy).
xmlParserInputPtr GuardedLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt);

// The external loads of the calling thread while it lives: every load is refused unless
// `allowed_directory` (a canonical directory, or empty) holds the file. A refused load gives
// no content; the first refusal is kept and stops `parser` when one is given, and every
// refusal is told to the notifier when one is set.
class ScopedLoadGuard {
 public:
  explicit ScopedLoadGuard(std::string allowed_directory = std::string(),
                           xmlParserCtxtPtr parser = nullptr);
  ~ScopedLoadGuard();
  ScopedLoadGuard(const ScopedLoadGuard&) = delete;
  ScopedLoadGuard& operator=(const ScopedLoadGuard&) = delete;

  void SetParser(xmlParserCtxtPtr parser) { m_parser = parser; }
  using Notifier = void (*)(void* context, const std::string& url);
  void SetNotifier(Notifier notifier, void* context) {
    m_notifier = notifier;
    m_notifier_context = context;
  }
  // The first refused load, or an empty text.
  const std::string& Refused() const { return m_refused; }

 private:
  friend xmlParserInputPtr GuardedLoader(const char*, const char*, xmlParserCtxtPtr);
  std::string m_allowed;
  xmlParserCtxtPtr m_parser;
  std::string m_refused;
  Notifier m_notifier = nullptr;
  void* m_notifier_context = nullptr;
  ScopedLoadGuard* m_previous;
};

// libxml2's lookup of a parameter entity. A reference to an external one, which is never
// read, counts as a parameter-entity reference for the rules on undeclared entities: the
// declarations it might hold are unknown, so an undeclared entity is no longer fatal.
xmlEntityPtr ParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name);

// The failure for a refused external load.
ParseFailure RefusedLoadFailure(const std::string& url);

// The canonical directory of a file path ("/a/b" for "/a/b/c.xsd"), empty when it cannot be
// resolved.
std::string CanonicalDirectory(const std::string& path);

// UTF-8 text as a new BSTR (null when out of memory). The text is well-formed UTF-8 from
// libxml2; anything else becomes U+FFFD.
BSTR Utf8ToBstr(const char* text, std::size_t length);
// Appends UTF-8 text to a wide buffer.
void AppendUtf8AsWide(std::wstring& out, const char* text, std::size_t length);

// A reusable buffer that turns UTF-8 pieces into wide text without allocating per piece.
class WideScratch {
 public:
  // `text` as wide characters, valid until the next call; the length in *out_length.
  const wchar_t* Convert(const char* text, std::size_t length, std::size_t* out_length);

 private:
  std::unique_ptr<wchar_t[]> m_data;
  std::size_t m_capacity = 0;
  std::wstring m_slow;
};

// A path given as wide text, as UTF-8; "file://" URLs become plain paths.
std::string PathFromWide(const wchar_t* path, std::size_t length);

}  // namespace detail
}  // namespace KVXML
