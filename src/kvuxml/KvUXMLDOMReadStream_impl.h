// File: src/kvuxml/KvUXMLDOMReadStream_impl.h
// The read stream's private record (its parser objects and validator) and the small helpers
// its source shares with nobody else.
#pragma once

#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvxml/KVXML.h>

#include <memory>

struct KvUXMLDOMReadStream::Impl {
  std::unique_ptr<KvUXMLSchemaValidatorQD> m_validator;
  KVXML::IXMLDOMDocumentPtr m_dom_document;
  KVXML::IXMLDOMElementPtr m_current_element;
  KVXML::IXMLDOMElementPtr m_last_found_element;
  // Scratch text of the readers, kept so that reading many values allocates once.
  KvUWideStringBuffer m_text;
};

namespace kvuxml_detail {

// Owns one BSTR. Built from a text it allocates a copy (raising _com_error(E_OUTOFMEMORY) when
// it cannot); `&` frees the held text and answers the address for an out parameter, so that a
// call reads as `node->get_baseName(&bs_name)`.
class KvBstr {
 public:
  KvBstr() = default;
  explicit KvBstr(const wchar_t* text) : m_text(SysAllocString(text ? text : L"")) {
    if (!m_text) KvComIssueError(E_OUTOFMEMORY);
  }
  KvBstr(const KvBstr&) = delete;
  KvBstr& operator=(const KvBstr&) = delete;
  ~KvBstr() { SysFreeString(m_text); }

  BSTR* operator&() {
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
  }
  operator BSTR() const { return m_text; }  // NOLINT: passed to the raw methods
  const wchar_t* Text() const { return m_text ? m_text : L""; }
  unsigned int Length() const { return SysStringLen(m_text); }

 private:
  BSTR m_text = nullptr;
};

}  // namespace kvuxml_detail
