// File: src/kvuxml/KvUXSLTProcessor.cpp
// The XSLT processor: loads the source and the style sheet into two parser documents,
// transforms, and writes the transform text as UTF-8 into the output file.
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>

#include <cstdio>
#include <string>

namespace {

KvUComponent s_component;

// Parser texts for the log: UTF-8 is this platform's narrow encoding.
std::string Narrow(const wchar_t* text) {
  return KvUUtf8::ToUtf8(text);
}

// A new DOMDocument60 with async and validation on parse switched off; null after logging
// "Failed to instantiate <name> ..." when it cannot be created.
KVXML::IXMLDOMDocumentPtr CreateDocument(const char* name) {
  KVXML::IXMLDOMDocumentPtr document;
  HRESULT hr = document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60), nullptr, CLSCTX_ALL);
  if (FAILED(hr)) {
    KvUError::Log(
        "Failed to instantiate %s as KVXML::DOMDocument60 in XSLT processor, HRESULT = %d\n", name,
        static_cast<int>(hr));
    return nullptr;
  }
  document->Putasync(VARIANT_FALSE);
  document->PutvalidateOnParse(VARIANT_FALSE);
  return document;
}

// Loads `path`: true when the answer is VARIANT_TRUE, else false with the parse error's
// reason in `reason`.
bool LoadDocument(const KVXML::IXMLDOMDocumentPtr& document, const wchar_t* path,
                  std::string* reason) {
  if (document->Load(_variant_t(path)) == VARIANT_TRUE) return true;
  KVXML::IXMLDOMParseErrorPtr error = document->GetparseError();
  *reason = Narrow(error->Getreason());
  return false;
}

}  // namespace

KvUXSLTProcessor& KvUXSLTProcessor::operator=(const KvUXSLTProcessor&) {
  return *this;
}

KvUXSLTProcessor& KvUXSLTProcessor::operator=(KvUXSLTProcessor&&) noexcept {
  return *this;
}

void KvUXSLTProcessor::Initialise() {
  (void)s_component.Initialise("KvUXSLTProcessor");
}

void KvUXSLTProcessor::Terminate() {
  (void)s_component.Terminate();
}

bool KvUXSLTProcessor::IsInitialised() {
  return s_component.GetCount() != 0;
}

bool KvUXSLTProcessor::TransformToFile(const wchar_t* xmlPath, const wchar_t* xslPath,
                                       const wchar_t* outputPath) {
  KVXML::RegisterClasses();
  bool result = true;
  _bstr_t transformed;
  {
    KVXML::IXMLDOMDocumentPtr pXMLDom = CreateDocument("pXMLDom");
    if (!pXMLDom) return false;
    std::string reason;
    if (!LoadDocument(pXMLDom, xmlPath, &reason)) {
      KvUError::Log("Failed to load XML file:\n%s\n", reason.c_str());
      return false;
    }

    KVXML::IXMLDOMDocumentPtr pXSLDoc = CreateDocument("pXSLDoc");
    if (!pXSLDoc) return false;
    if (!LoadDocument(pXSLDoc, xslPath, &reason)) {
      KvUError::Log("Failed to load XSL file:\n%s\n", reason.c_str());
      return false;
    }

    try {
      KVXML::IXMLDOMNode* source = pXMLDom;
      transformed = source->TransformNode(pXSLDoc);
    } catch (const _com_error& e) {
      KvUError::Log("Caught exception in transformNode: HR = 0x%08x - %s\n",
                    static_cast<unsigned>(e.Error()), Narrow(e.Description()).c_str());
      result = false;
    }

    KVXML::IXMLDOMParseErrorPtr error = pXMLDom->GetparseError();
    if (error->GeterrorCode() != 0) {
      KvUError::Log("Failed to transformNode:\n%s\n", Narrow(error->Getreason()).c_str());
      result = false;
    }
    error = nullptr;
    pXMLDom = nullptr;
    pXSLDoc = nullptr;
  }
  if (!result) return false;

  std::FILE* file = KvUSysFile::fopenW(outputPath, 1, 1, 1, 3, 0, 0x180);
  if (!file) return false;
  KvUStringBuffer utf8;
  // Converted straight from the result: the wide text and its UTF-8 form are the only two
  // copies held, and the wide one goes before the write.
  KvUWideString::ExtractUTF8String(transformed, &utf8);
  transformed = _bstr_t();
  const int written = std::fputs(utf8.GetString(), file);
  // Buffered bytes reach the file only when it is closed: a failing close is a failed write.
  const int closed = KvUSysFile::fclose(file);
  return written >= 0 && closed == 0;
}
