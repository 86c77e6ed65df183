// File: kvuxml/KvUXMLExchangeElement.h
// The "exchange" document element of exchange files: the length unit of the data (from file
// version 76) and the name and folder of the host document's file (from 414), written to or
// read from any element stream by the same calls.
#pragma once

#include <kvcom/KvExport.h>
#include <kvodapi/KvOaUnit.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvuxml/KvUXMLEnumLookup.h>

class KvOpState;

class KV_EXPORT KvUXMLExchangeElement {
 public:
  // The unit comes from the user's preference when `use_unit_pref` (and no schema location is
  // written), else from the state's document; metre without a state or document. The source
  // file is the document's file name, or empty.
  KvUXMLExchangeElement(bool use_unit_pref, KvOpState* state);
  KvUXMLExchangeElement(const KvUXMLExchangeElement& other) = default;
  KvUXMLExchangeElement(KvUXMLExchangeElement&& other);
  KvUXMLExchangeElement& operator=(const KvUXMLExchangeElement& other) = default;
  KvUXMLExchangeElement& operator=(KvUXMLExchangeElement&& other);
  ~KvUXMLExchangeElement() = default;

  // Opens "exchange" and writes or reads its attributes for the stream's file version. Reading
  // replaces the unit (metre when absent or unknown) and never the source file. Reports
  // nothing: failures show in the stream's own error state.
  void Begin(KvUXMLDOMStream* stream);
  // Closes "exchange".
  void End(KvUXMLDOMStream* stream);
  KvOaUnit::Linear GetLinearUnits() const { return m_units; }
  const wchar_t* GetSourceFile() const { return m_source_file.GetString(); }

  // Appends the eleven unit texts ("m" ... "uin") in the order of their values.
  static void EnumerateAllUnits(KvUXMLEnumLookup<KvOaUnit::Linear>& lookup);

 private:
  static bool SerializeUnits(KvUXMLDOMStream* stream, const wchar_t* name, KvOaUnit::Linear* value);

  bool m_use_unit_pref;
  KvOaUnit::Linear m_units;
  KvUWideString m_source_file;
};
