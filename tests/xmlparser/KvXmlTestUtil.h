// File: KvXmlTestUtil.h
// Helpers of the parser tests: a fixture with COM and the parser's classes, loading inline
// documents, and a compact description of a node's children.
#pragma once

#include <KvTestSupport.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvcom/KvComTest.h>
#include <kvxml/KVXML.h>

#include <string>
#include <vector>

namespace kvxmltest {

// Reduces COM calls to plain values that a test can compare. The fixture brings up COM and the
// parser's classes with no fault point armed; its loading methods create a document, run the load
// and leave the outcome in it, from where ErrorOf copies the parse error. The free functions then
// walk the loaded tree: Root gives the entry, Child steps down by name, and Children describes one
// level as strings built from BaseName and Value.
class ParserTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    KVXML::RegisterClasses();
    KvComFault::Reset();
  }
  void TearDown() override {
    KvComFault::Reset();
    // Pointers local to a test body are released by now; a fixture that keeps one as a member has
    // to release it before this call.
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }

  KVXML::IXMLDOMDocumentPtr NewDocument() {
    KVXML::IXMLDOMDocumentPtr doc;
    EXPECT_EQ(doc.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)), S_OK);
    return doc;
  }

  // Loads `path`: the load's HRESULT and success flag.
  HRESULT LoadFile(KVXML::IXMLDOMDocumentPtr& doc, const std::string& path, VARIANT_BOOL* success) {
    // Replaces whatever doc held, so neither a tree nor a parse error of an earlier load can show
    // in the result.
    doc = NewDocument();
    _variant_t source(kvtest::Wide(path).c_str());
    *success = VARIANT_FALSE;
    return doc->load(source, success);
  }

  // Writes `xml` to a file of the test's directory and loads it; fails the test unless the
  // load succeeds.
  KVXML::IXMLDOMDocumentPtr Load(const std::string& xml, const std::string& name = "doc.xml") {
    kvtest::WriteFile(Path(name), xml);
    KVXML::IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_FALSE;
    EXPECT_EQ(LoadFile(doc, Path(name), &success), S_OK) << xml;
    EXPECT_EQ(success, VARIANT_TRUE);
    return doc;
  }

  struct Error {
    long code = 0;
    std::wstring reason;
    long line = 0;
    long column = 0;
  };
  static Error ErrorOf(KVXML::IXMLDOMDocumentPtr& doc) {
    KVXML::IXMLDOMParseErrorPtr error = doc->GetparseError();
    Error e;
    e.code = error->GeterrorCode();
    e.reason = static_cast<const wchar_t*>(error->Getreason());
    EXPECT_EQ(error->get_line(&e.line), S_OK);
    EXPECT_EQ(error->get_linepos(&e.column), S_OK);
    return e;
  }
};

inline std::wstring BaseName(KVXML::IXMLDOMNode* node) {
  BSTR name = nullptr;
  EXPECT_EQ(node->get_baseName(&name), S_OK);
  // false hands the BSTR over without copying it, so owned frees it on return.
  _bstr_t owned(name, false);
  return std::wstring(owned);
}

inline std::wstring Value(KVXML::IXMLDOMNode* node) {
  _variant_t value;
  EXPECT_EQ(node->get_nodeValue(&value), S_OK);
  // A null value gets a spelling of its own, so that it cannot be taken for an empty string, which
  // comes back as no characters.
  if (value.vt == VT_NULL) return L"<null>";
  EXPECT_EQ(value.vt, VT_BSTR);
  return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : L"";
}

// The children of `node`, one text each: "element:name", "text:value", "cdata:value",
// "comment:value", "pi:target=value".
inline std::vector<std::wstring> Children(KVXML::IXMLDOMNode* node) {
  std::vector<std::wstring> out;
  KVXML::IXMLDOMNodePtr child;
  // SUCCEEDED also lets S_FALSE pass, the answer of a node without children; child then stays null
  // and the vector empty.
  EXPECT_TRUE(SUCCEEDED(node->get_firstChild(&child)));
  while (child) {
    KVXML::DOMNodeType type = KVXML::NODE_INVALID;
    EXPECT_EQ(child->get_nodeType(&type), S_OK);
    switch (type) {
      case KVXML::NODE_ELEMENT:
        out.push_back(L"element:" + BaseName(child));
        break;
      case KVXML::NODE_TEXT:
        out.push_back(L"text:" + Value(child));
        break;
      case KVXML::NODE_CDATA_SECTION:
        out.push_back(L"cdata:" + Value(child));
        break;
      case KVXML::NODE_COMMENT:
        out.push_back(L"comment:" + Value(child));
        break;
      case KVXML::NODE_PROCESSING_INSTRUCTION:
        out.push_back(L"pi:" + BaseName(child) + L"=" + Value(child));
        break;
      default:
        out.push_back(L"other");
    }
    KVXML::IXMLDOMNodePtr next;
    EXPECT_TRUE(SUCCEEDED(child->get_nextSibling(&next)));
    child = next;
  }
  return out;
}

// Expects a document element: on an empty document this records a test failure and returns null.
inline KVXML::IXMLDOMElementPtr Root(KVXML::IXMLDOMDocumentPtr& doc) {
  KVXML::IXMLDOMElementPtr root;
  EXPECT_EQ(doc->get_documentElement(&root), S_OK);
  return root;
}

// The first child element named `name` of `node`.
inline KVXML::IXMLDOMElementPtr Child(KVXML::IXMLDOMNode* node, const wchar_t* name) {
  KVXML::IXMLDOMNodePtr child;
  node->get_firstChild(&child);
  while (child) {
    KVXML::IXMLDOMElementPtr element;
    // The query passes over text, comments and other non-elements. Names are compared without
    // their prefix, so m:item is found as item; with no match the result is null.
    if (element.QueryFrom(child.GetInterfacePtr()) == S_OK && BaseName(child) == name)
      return element;
    KVXML::IXMLDOMNodePtr next;
    child->get_nextSibling(&next);
    child = next;
  }
  return nullptr;
}

}  // namespace kvxmltest
