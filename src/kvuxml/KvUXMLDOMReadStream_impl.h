// File: src/kvuxml/KvUXMLDOMReadStream_impl.h
// The read stream's private record (its parser objects and validator) and the small helpers
// its source shares with nobody else.
#pragma once

#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvxml/KVXML.h>

#include <cstddef>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct KvUXMLDOMReadStream::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (Name& name : m_names) SysFreeString(name.bstr);
  }

  // The COM string of an attribute name. A serialisation routine asks for the same few names
  // again and again, so their strings are kept instead of being made anew for each read.
  // Raises _com_error(E_OUTOFMEMORY) when a string cannot be made.
  BSTR AttributeName(const wchar_t* text) {
    if (!text) text = L"";
    // Names are mostly literals, found again at the same address; the text decides all the same.
    for (const Name& name : m_names)
      if (name.address == text && std::wcscmp(name.text.c_str(), text) == 0) return name.bstr;
    for (Name& name : m_names) {
      if (std::wcscmp(name.text.c_str(), text) != 0) continue;
      name.address = text;
      return name.bstr;
    }
    BSTR bstr = SysAllocString(text);
    if (!bstr) KvComIssueError(E_OUTOFMEMORY);
    if (m_names.size() == kNameCapacity) {
      SysFreeString(m_names.back().bstr);
      m_names.pop_back();
    }
    m_names.push_back(Name{text, text, bstr});
    return bstr;
  }

  std::unique_ptr<KvUXMLSchemaValidatorQD> m_validator;
  KVXML::IXMLDOMDocumentPtr m_dom_document;
  KVXML::IXMLDOMElementPtr m_current_element;
  KVXML::IXMLDOMElementPtr m_last_found_element;
  // Scratch text of the readers, kept so that reading many values allocates once.
  KvUWideStringBuffer m_text;

 private:
  struct Name {
    const wchar_t* address;  // where the text was last asked for
    std::wstring text;
    BSTR bstr;
  };
  static constexpr std::size_t kNameCapacity = 32;
  std::vector<Name> m_names;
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
