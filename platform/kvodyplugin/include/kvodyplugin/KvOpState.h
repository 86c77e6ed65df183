// File: kvodyplugin/KvOpState.h
// The host's state: its name dictionary and its current document (file name, length unit).
#pragma once

#include <kvodapi/KvOaUnit.h>
#include <kvutil/KvUNameDict.h>
#include <kvutil/KvUStrings.h>

#include <memory>

#pragma GCC visibility push(default)

// A host document as the state reports it.
class KvOpDocument {
 public:
  KvOpDocument(const wchar_t* filename, KvOaUnit::Linear units)
      : m_filename(filename), m_units(units) {}
  // The full path of the document's file; never null.
  const wchar_t* GetFilename() const { return m_filename.GetString() ? m_filename.GetString() : L""; }
  KvOaUnit::Linear GetLinearUnits() const { return m_units; }

 private:
  KvUWideString m_filename;
  KvOaUnit::Linear m_units;
};

class KvOpState {
 public:
  KvUNameDict* GetNameDict() { return &m_name_dict; }
  // The current document, or null.
  const KvOpDocument* GetDocument() const { return m_document.get(); }
  void SetDocument(const wchar_t* filename, KvOaUnit::Linear units) {
    m_document = std::make_unique<KvOpDocument>(filename, units);
  }
  void ClearDocument() { m_document.reset(); }

 private:
  KvUNameDict m_name_dict;
  std::unique_ptr<KvOpDocument> m_document;
};

#pragma GCC visibility pop
