// File: kvuxml/KvUXMLEnumLookup.h
// A table of enumeration values and their attribute texts that writes a value as a named
// attribute, or reads the attribute back into a value, according to the stream's mode.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUArray.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLDOMStream.h>

#include <cstdint>

template <class E>
class KV_EXPORT KvUXMLEnumLookup {
 public:
  // Codes of the last failed Serialize.
  enum LookupError : std::int32_t {
    NoLookupError = 0,
    UnrecognisedText = 15,   // reading: the attribute's text is in no pair
    UnrecognisedValue = 16,  // writing: no pair has the value
    AttributeNotFound = 17,  // reading: the stream gave no attribute
  };

  KvUXMLEnumLookup() = default;
  KvUXMLEnumLookup(const KvUXMLEnumLookup&) = delete;
  KvUXMLEnumLookup& operator=(const KvUXMLEnumLookup&) = delete;

  // Appends a pair; earlier pairs win every search, so a duplicate never changes a result.
  void Add(E value, const KvUWideString& text) { m_entries.Emplace(value, text); }

  // Reading: sets `*value` from the attribute `name` (0 and false when the attribute is absent
  // or its text is in no pair). Writing: writes the text of `*value` (false and nothing written
  // when no pair has it). A failure is recorded here only, never in the stream or a log.
  bool Serialize(const wchar_t* name, E* value, KvUXMLDOMStream* stream) {
    const wchar_t* shown = name ? name : L"";
    KvUWideStringBuffer text;
    if (stream->GetMode() == KvUXMLDOMStream::ModeRead) {
      if (!stream->AttributeOpt(name, &text, L"")) {
        m_last_error_text.Format(L"Enum serialisation error: attribute \"%ls\" was not found.",
                                 shown);
        m_last_error = AttributeNotFound;
        *value = static_cast<E>(0);
        return false;
      }
      for (const Entry& entry : m_entries) {
        if (KvUWideString::Equal(entry.text.GetString(), text.GetString())) {
          *value = entry.value;
          return true;
        }
      }
      m_last_error_text.Format(L"Enum serialisation error: (\"%ls\") \"%ls\" is unrecognised.",
                               shown, text.GetString());
      m_last_error = UnrecognisedText;
      *value = static_cast<E>(0);
      return false;
    }
    for (const Entry& entry : m_entries) {
      if (entry.value == *value) {
        text.SetString(entry.text.GetString());
        return stream->AttributeReq(name, &text);
      }
    }
    m_last_error_text.Format(L"Enum serialisation error: (\"%ls\") %d is unrecognised.", shown,
                             static_cast<int>(*value));
    m_last_error = UnrecognisedValue;
    return false;
  }

  // 0 until a Serialize fails; then the code of the last failure.
  std::int32_t GetLastError() const { return m_last_error; }
  // Empty until a Serialize fails; then the message of the last failure.
  const wchar_t* GetLastErrorText() const { return m_last_error_text.GetString(); }
  std::size_t GetCount() const { return m_entries.GetCount(); }

 private:
  struct Entry {
    Entry(E v, const KvUWideString& t) : value(v), text(t) {}
    E value;
    KvUWideString text;
  };

  KvUArray<Entry> m_entries;
  KvUWideStringBuffer m_last_error_text;
  std::int32_t m_last_error = NoLookupError;
};
