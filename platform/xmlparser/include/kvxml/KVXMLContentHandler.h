// File: kvxml/KVXMLContentHandler.h
// A SAX content handler that does nothing: every callback answers S_OK. A handler that needs a
// few callbacks derives from it and overrides only those.
#pragma once

#include <kvxml/KVXML.h>

namespace KVXML {

// Counts its references but never deletes itself: it lives where it is declared (on the stack
// or as a member) and must outlive the parse it is handed to. QueryInterface answers the
// content handler and IUnknown.
class NoOpContentHandler : public ISAXContentHandler {
 public:
  NoOpContentHandler() = default;
  NoOpContentHandler(const NoOpContentHandler&) = delete;
  NoOpContentHandler& operator=(const NoOpContentHandler&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == KV_UUIDOF(ISAXContentHandler) || iid == KV_UUIDOF(IUnknown)) {
      *out = static_cast<ISAXContentHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return m_refs == 0 ? 0 : --m_refs; }
  // The references taken and not yet released.
  ULONG References() const { return m_refs; }

  HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
  HRESULT startDocument() override { return S_OK; }
  HRESULT endDocument() override { return S_OK; }
  HRESULT startPrefixMapping(const wchar_t*, int, const wchar_t*, int) override { return S_OK; }
  HRESULT endPrefixMapping(const wchar_t*, int) override { return S_OK; }
  HRESULT startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int,
                       ISAXAttributes*) override {
    return S_OK;
  }
  HRESULT endElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int) override {
    return S_OK;
  }
  HRESULT characters(const wchar_t*, int) override { return S_OK; }
  HRESULT ignorableWhitespace(const wchar_t*, int) override { return S_OK; }
  HRESULT processingInstruction(const wchar_t*, int, const wchar_t*, int) override { return S_OK; }
  HRESULT skippedEntity(const wchar_t*, int) override { return S_OK; }

 protected:
  ~NoOpContentHandler() = default;

 private:
  ULONG m_refs = 0;
};

// The same, and an error handler whose callbacks answer S_OK too: for a handler that is both.
// One reference count serves both interfaces.
class NoOpSaxHandler : public NoOpContentHandler, public ISAXErrorHandler {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out && iid == KV_UUIDOF(ISAXErrorHandler)) {
      *out = static_cast<ISAXErrorHandler*>(this);
      AddRef();
      return S_OK;
    }
    return NoOpContentHandler::QueryInterface(iid, out);
  }
  ULONG AddRef() override { return NoOpContentHandler::AddRef(); }
  ULONG Release() override { return NoOpContentHandler::Release(); }

  HRESULT error(ISAXLocator*, const wchar_t*, HRESULT) override { return S_OK; }
  HRESULT fatalError(ISAXLocator*, const wchar_t*, HRESULT) override { return S_OK; }
  HRESULT ignorableWarning(ISAXLocator*, const wchar_t*, HRESULT) override { return S_OK; }

 protected:
  ~NoOpSaxHandler() = default;
};

}  // namespace KVXML
