// File: kvuxml/KvUXMLExchangeElement.cpp
// The "exchange" document element and the table of unit texts.
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLExchangeElement.h>

namespace {

// Both limits are inclusive: Begin compares with >=, so a stream at exactly this version already
// gets the units attribute.
constexpr KvUQDFileVersion::FileVersion kFirstVersionWithUnits = KvUQDFileVersion::Version76;
constexpr KvUQDFileVersion::FileVersion kFirstVersionWithSourceFile = KvUQDFileVersion::Version414;

}  // namespace

// Units and file name are taken from the state here, once. With a null state the element keeps
// metres and an empty file name, even when use_unit_pref is true.
KvUXMLExchangeElement::KvUXMLExchangeElement(bool use_unit_pref, KvOpState* state)
    : m_use_unit_pref(use_unit_pref), m_units(KvOaUnit::Metre), m_source_file(L"") {
  if (!state) return;
  const KvOpDocument* document = state->GetDocument();
  // The preference wins over the document's units and needs no document. Without either, metres
  // stay.
  if (use_unit_pref) {
    m_units = KvOaUnitProps::GetLinearUnitPref();
  } else if (document) {
    m_units = document->GetLinearUnits();
  }
  if (document) m_source_file = document->GetFilename();
}

// The move forms copy, as the copy forms do: the source keeps its values.
KvUXMLExchangeElement::KvUXMLExchangeElement(KvUXMLExchangeElement&& other)
    : KvUXMLExchangeElement(static_cast<const KvUXMLExchangeElement&>(other)) {}

KvUXMLExchangeElement& KvUXMLExchangeElement::operator=(KvUXMLExchangeElement&& other) {
  return *this = static_cast<const KvUXMLExchangeElement&>(other);
}

// Opens the document element and leaves it open for the caller, who must close it with End. Stream
// results are dropped, so a failure here is not reported.
void KvUXMLExchangeElement::Begin(KvUXMLDOMStream* stream) {
  (void)stream->BeginDocument(L"exchange", !m_use_unit_pref);
  const KvUQDFileVersion::FileVersion version = stream->GetVersion();
  if (version >= kFirstVersionWithUnits) (void)SerializeUnits(stream, L"units", &m_units);
  if (version >= kFirstVersionWithSourceFile) {
    KvUWideStringBuffer filename;
    KvUWideStringBuffer filepath;
    // The parts go into local buffers, so m_source_file stays unchanged whatever the stream does
    // with them.
    KvUSysFile::SplitFilenameW(m_source_file.GetString(), &filename, &filepath);
    (void)stream->AttributeOpt(L"filename", &filename, L"");
    (void)stream->AttributeOpt(L"filepath", &filepath, L"");
  }
}

// The name must stay the same as the one Begin opens.
void KvUXMLExchangeElement::End(KvUXMLDOMStream* stream) {
  (void)stream->EndDocument(L"exchange");
}

// Adds to the caller's lookup without clearing it. These spellings, "yrd" and "mils" included, are
// the texts SerializeUnits works with.
void KvUXMLExchangeElement::EnumerateAllUnits(KvUXMLEnumLookup<KvOaUnit::Linear>& lookup) {
  lookup.Add(KvOaUnit::Metre, L"m");
  lookup.Add(KvOaUnit::Centimetre, L"cm");
  lookup.Add(KvOaUnit::Millimetre, L"mm");
  lookup.Add(KvOaUnit::Foot, L"ft");
  lookup.Add(KvOaUnit::Inch, L"in");
  lookup.Add(KvOaUnit::Yard, L"yrd");
  lookup.Add(KvOaUnit::Kilometre, L"km");
  lookup.Add(KvOaUnit::Mile, L"mi");
  lookup.Add(KvOaUnit::Micrometre, L"um");
  lookup.Add(KvOaUnit::Mil, L"mils");
  lookup.Add(KvOaUnit::Microinch, L"uin");
}

bool KvUXMLExchangeElement::SerializeUnits(KvUXMLDOMStream* stream, const wchar_t* name,
                                           KvOaUnit::Linear* value) {
  KvUXMLEnumLookup<KvOaUnit::Linear> lookup;
  EnumerateAllUnits(lookup);
  return lookup.Serialize(name, value, stream);
}
