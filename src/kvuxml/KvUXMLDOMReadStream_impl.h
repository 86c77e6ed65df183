// File: src/kvuxml/KvUXMLDOMReadStream_impl.h
// The read stream's private record (its parser objects and validator) and the small helpers
// its source shares with nobody else.
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvxml/KVXML.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct KvUXMLDOMReadStream::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The UTF-8 form of an element or attribute name, the form the tree walk compares. A
  // serialisation routine asks for the same few names again and again, so their forms are kept
  // instead of being made anew for each step or read.
  KVXML::DOMTextView Utf8Name(const wchar_t* text) {
    if (!text) text = L"";
    // Names are mostly literals, found again at the same address: a small table by address
    // points at the name kept for it. The text decides all the same.
    std::uint8_t& slot = m_slots[SlotOf(text)];
    if (slot < m_names.size()) {
      const Name& name = m_names[slot];
      if (name.address == text && SameText(name.text, text)) return View(name);
    }
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      Name& name = m_names[i];
      if (!SameText(name.text, text)) continue;
      name.address = text;
      slot = static_cast<std::uint8_t>(i);
      return View(name);
    }
    if (m_names.size() == kNameCapacity) m_names.pop_back();
    slot = static_cast<std::uint8_t>(m_names.size());
    Name name{text, text, std::string()};
    KvUUtf8::AppendUtf8(name.utf8, text, name.text.size());
    m_names.push_back(std::move(name));
    return View(m_names.back());
  }

  // The table of virtual members of a plain read stream, against which a derived stream's is
  // compared to learn whether it replaces a text reader.
  const void* m_own_table = nullptr;
  std::unique_ptr<KvUXMLSchemaValidatorQD> m_validator;
  KVXML::IXMLDOMDocumentPtr m_dom_document;
  KVXML::DOMNodeRef m_current_element;
  KVXML::DOMNodeRef m_last_found_element;
  // Scratch texts of the readers, kept so that reading many values allocates once.
  KvUWideStringBuffer m_text;
  std::string m_utf8;

 private:
  struct Name {
    const wchar_t* address;  // where the text was last asked for
    std::wstring text;
    std::string utf8;
  };
  static KVXML::DOMTextView View(const Name& name) {
    KVXML::DOMTextView view;
    view.data = name.utf8.data();
    view.length = name.utf8.size();
    return view;
  }
  static bool SameText(const std::wstring& kept, const wchar_t* text) {
    const std::size_t length = kept.size();
    for (std::size_t i = 0; i < length; ++i)
      if (kept[i] != text[i]) return false;
    return text[length] == L'\0';
  }

  static std::size_t SlotOf(const wchar_t* text) {
    const auto address = reinterpret_cast<std::uintptr_t>(text);
    return (address ^ (address >> 7)) / sizeof(wchar_t) % kSlots;
  }

  static constexpr std::size_t kNameCapacity = 64;
  static constexpr std::size_t kSlots = 128;
  std::vector<Name> m_names;
  // Index into m_names by the address a name was asked for at; a stale or foreign index only
  // costs the full search.
  std::uint8_t m_slots[kSlots] = {};
};

// One text as the tree walk answered it: UTF-8 where it lies in the document, or in a scratch
// buffer of the stream, valid while the document and that buffer are left alone.
struct KvUXMLDOMReadStream::TextRead {
  TextRead() = default;
  TextRead(const TextRead&) = delete;
  TextRead& operator=(const TextRead&) = delete;

  void Take(const KVXML::DOMTextView& view) {
    text = view.data;
    length = view.length;
    found = true;
  }

  const char* text = "";  // not terminated by a zero
  std::size_t length = 0;
  bool found = false;  // false: there is no such text (an absent attribute)
};

namespace kvuxml {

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

}  // namespace kvuxml
