// A thread's parser context and validation context are reused from parse to
// parse: nothing of one parse (DTD declarations, open elements and namespaces,
// entity counts, errors) may show in the next. Each probe document must read on
// a thread that parsed something before exactly as on a thread that never
// parsed.
#include <string>
#include <thread>
#include <vector>

#include "KvXmlTestUtil.h"

using KVXML::IXMLDOMDocumentPtr;
using KVXML::IXMLDOMElementPtr;
using kvxmltest::Root;

namespace {

class ParserReuse : public kvxmltest::ParserTest {
protected:
  // What a load of `path` gives: success, error code, reason and position, and
  // for a loaded document the root's attribute "x" and the value of its first
  // child.
  static std::wstring Describe(const std::wstring &path) {
    IXMLDOMDocumentPtr doc;
    if (doc.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)) != S_OK)
      return L"no document";
    const bool loaded = doc->Load(_variant_t(path.c_str())) == VARIANT_TRUE;
    ParserTest::Error e = ErrorOf(doc);
    std::wstring out =
        (loaded ? L"loaded" : L"failed") + std::wstring(L" code=") +
        std::to_wstring(e.code) + L" reason=" + e.reason + L" at " +
        std::to_wstring(e.line) + L":" + std::to_wstring(e.column);
    if (!loaded)
      return out;
    IXMLDOMElementPtr root = Root(doc);
    _bstr_t name(L"x");
    _variant_t x;
    out += L" x:" + std::to_wstring(root->getAttribute(name.GetBSTR(), &x));
    if (x.vt == VT_BSTR)
      out += L"=" + std::wstring(x.bstrVal);
    for (const std::wstring &child : kvxmltest::Children(root))
      out += L" " + child;
    return out;
  }

  // Describe on a thread of its own, which has parsed nothing before.
  static std::wstring DescribeOnFreshThread(const std::wstring &path) {
    std::wstring out;
    std::thread([&] {
      CoInitialize(nullptr);
      out = Describe(path);
      CoUninitialize();
    }).join();
    return out;
  }
};

TEST_F(ParserReuse, NothingOfThePreviousParseCarriesOver) {
  const struct {
    const char *name;
    const char *xml;
  } before[] = {
      {"dtd_defaults_and_entities", "<!DOCTYPE a [<!ATTLIST a x CDATA "
                                    "\"d\"><!ENTITY e \"leak\">]><a>&e;</a>"},
      {"truncated_in_namespaces",
       "<p:a xmlns:p=\"urn:p\"><p:b><c xmlns=\"urn:d\">"},
      {"truncated_in_entity_text",
       "<!DOCTYPE a [<!ENTITY e \"leak\"><!ATTLIST a x CDATA \"d\">]><a "
       "xmlns:p=\"urn:p\">&e;<b>"},
      {"error_mid_document", "<a xmlns:p=\"urn:p\"><b x=\"1\" x=\"2\"/></a>"},
      {"deep_nesting_stopped", nullptr},
  };
  const struct {
    const char *name;
    const char *xml;
  } probes[] = {
      {"plain", "<a>text</a>"},
      {"undeclared_prefix", "<a><p:b/></a>"},
      {"undeclared_entity", "<a>&e;</a>"},
      {"own_default", "<!DOCTYPE a [<!ATTLIST a x CDATA \"own\">]><a/>"},
  };
  std::string deep;
  for (int i = 0; i < 300; ++i)
    deep += "<d xmlns:p=\"urn:p\">";
  std::vector<std::wstring> expected;
  for (const auto &probe : probes) {
    kvtest::WriteFile(Path(std::string(probe.name) + ".xml"), probe.xml);
    expected.push_back(
        DescribeOnFreshThread(WPath(std::string(probe.name) + ".xml")));
  }
  // The probes themselves must tell the cases apart, or the comparison shows
  // nothing.
  EXPECT_NE(expected[0], expected[1]);
  EXPECT_NE(expected[1], expected[2]);
  EXPECT_NE(expected[0], expected[3]);
  for (const auto &b : before) {
    SCOPED_TRACE(b.name);
    const std::string file = std::string("before_") + b.name + ".xml";
    kvtest::WriteFile(Path(file), b.xml ? b.xml : deep);
    for (std::size_t i = 0; i < std::size(probes); ++i) {
      SCOPED_TRACE(probes[i].name);
      Describe(WPath(file));
      EXPECT_EQ(Describe(WPath(std::string(probes[i].name) + ".xml")),
                expected[i]);
    }
  }
}

} // namespace
