// File: SchemaLoad_test.cpp
// The files a schema may read while it is compiled: any below its own folder, nothing outside
// it however a path or a link leads there, the xml: namespace's schema from our own copy, and
// import hints that cannot be loaded skipped with a warning; the cache follows the links.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvXmlTestUtil.h"

using KVXML::ISAXXMLReaderPtr;
using KVXML::IXMLDOMSchemaCollectionPtr;

namespace {

const char kXsd[] = "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'";

// A schema of one simple type `t` of the given pattern.
std::string TypeSchema(const char* pattern) {
  return std::string(kXsd) + ">\n<xs:simpleType name='t'><xs:restriction base='xs:string'>" +
         "<xs:pattern value='" + pattern + "'/></xs:restriction></xs:simpleType>\n</xs:schema>";
}

// A top schema whose element `a` has the type `t` of the schema it includes from `location`.
std::string IncludingSchema(const std::string& location) {
  return std::string(kXsd) + ">\n  <xs:include schemaLocation='" + location +
         "'/>\n<xs:element name='a' type='t'/>\n</xs:schema>";
}

class SchemaLoadTest : public kvxmltest::ParserTest {
 protected:
  void SetUp() override {
    kvxmltest::ParserTest::SetUp();
    ASSERT_EQ(mkdir(Path("s").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("s/types").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("s/types/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  }

  // Compiles `schema`: its HRESULT, with the message in *message.
  HRESULT Compile(const std::string& schema, std::string* message) {
    IXMLDOMSchemaCollectionPtr cache;
    EXPECT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
    const HRESULT hr = cache->add(_bstr_t(L"").GetBSTR(), _variant_t(kvtest::Wide(schema).c_str()));
    message->clear();
    if (BSTR text = KvComTakeErrorInfo()) {
      *message = kvtest::Utf8(text);
      SysFreeString(text);
    }
    return hr;
  }

  // The verdict on `xml` against `schema`: S_OK or the first error's code.
  HRESULT Verdict(const std::string& schema, const std::string& xml) {
    IXMLDOMSchemaCollectionPtr cache;
    EXPECT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
    cache->add(_bstr_t(L"").GetBSTR(), _variant_t(kvtest::Wide(schema).c_str()));
    SysFreeString(KvComTakeErrorInfo());
    ISAXXMLReaderPtr reader;
    EXPECT_EQ(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)), S_OK);
    EXPECT_EQ(reader->putFeature(L"schema-validation", VARIANT_TRUE), S_OK);
    EXPECT_EQ(reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr())), S_OK);
    kvtest::WriteFile(Path("in.xml"), xml);
    return reader->parseURL(WPath("in.xml").c_str());
  }
};

TEST_F(SchemaLoadTest, IncludesLoadFromBelowTheSchemaFolderOnly) {
  kvtest::WriteFile(Path("s/types/common.xsd"), TypeSchema("[0-9]+"));
  kvtest::WriteFile(
      Path("s/types/deep/up.xsd"),
      std::string(kXsd) + "><xs:include schemaLocation='../common.xsd'/></xs:schema>");
  kvtest::WriteFile(Path("outside/common.xsd"), TypeSchema("[0-9]+"));
  kvtest::WriteFile(Path("secret.xsd"), TypeSchema("[0-9]+"));
  ASSERT_EQ(symlink(Path("outside/common.xsd").c_str(), Path("s/types/leak.xsd").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("s/types/out").c_str()), 0);
  ASSERT_EQ(symlink(Path("s/types/common.xsd").c_str(), Path("s/types/inner.xsd").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("s/types/fifo.xsd").c_str(), 0644), 0);  // no writer: a read would block
  struct Case {
    const char* location;
    const char* outcome;  // empty: compiles, else a part of the message
  };
  const Case cases[] = {
      {"types/common.xsd", ""},
      {"types/deep/up.xsd", ""},  // an include of an include, back up within the folder
      {"types/inner.xsd", ""},    // a link that stays inside
      {"types/missing.xsd", "not found"},
      {"../outside/common.xsd", "refused (outside the schema folder"},
      {"../secret.xsd", "refused (outside the schema folder"},
      {"types/leak.xsd", "refused (outside the schema folder"},        // a file link out
      {"types/out/common.xsd", "refused (outside the schema folder"},  // a folder link out
      {"http://example.com/t.xsd", "refused (not a local file"},
      {"types/fifo.xsd", "refused (not a regular file"},
      {"types", "refused (not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string top = Path("s/top-" + std::to_string(&c - cases) + ".xsd");
    kvtest::WriteFile(top, IncludingSchema(c.location));
    std::string message;
    const HRESULT hr = Compile(top, &message);
    if (!*c.outcome) {
      EXPECT_EQ(hr, S_OK) << message;
      EXPECT_EQ(Verdict(top, "<a>12</a>"), S_OK);
      EXPECT_EQ(Verdict(top, "<a>x</a>"), KVXML::KVXML_E_SCHEMA_VIOLATION);
      continue;
    }
    EXPECT_EQ(hr, KVXML::KVXML_E_SCHEMA_LOAD);
    EXPECT_NE(message.find(c.outcome), std::string::npos) << message;
    // Placed at the include's "<" (line 2, after a 2-space indent), named as written.
    const std::string where = ":2:3: xs:include of \"" + std::string(c.location) + "\": ";
    EXPECT_NE(message.find(top + where), std::string::npos) << message;
  }
}

TEST_F(SchemaLoadTest, ImportHintsThatCannotLoadAreSkippedWithAWarning) {
  kvtest::WriteFile(
      Path("outside/other.xsd"),
      std::string(kXsd) + " targetNamespace='urn:o'><xs:element name='o'/></xs:schema>");
  const char* const hints[] = {"missing.xsd", "../outside/other.xsd"};
  for (const char* hint : hints) {
    SCOPED_TRACE(hint);
    const std::string top = Path(std::string("s/import-") + (hint[0] == 'm' ? "1" : "2") + ".xsd");
    kvtest::WriteFile(top, std::string(kXsd) + " xmlns:o='urn:o'>\n<xs:import namespace='urn:o' " +
                               "schemaLocation='" + hint + "'/>\n" +
                               "<xs:element name='a'><xs:complexType><xs:sequence>" +
                               "<xs:any namespace='urn:o' processContents='lax'/>" +
                               "</xs:sequence></xs:complexType></xs:element></xs:schema>");
    kvtest::LogCapture log;
    std::string message;
    EXPECT_EQ(Compile(top, &message), S_OK) << message;
    EXPECT_NE(log.Text().find("Warning, " + top + ":2:1: "), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find(std::string("xs:import of \"") + hint + "\""), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("the import is skipped"), std::string::npos) << log.Text();
    EXPECT_EQ(Verdict(top, "<a><o:o xmlns:o='urn:o'/></a>"), S_OK);
  }
  // A skipped import whose components are needed: the compiler's error names it.
  kvtest::LogCapture log;
  const std::string needs = Path("s/needs.xsd");
  kvtest::WriteFile(needs, std::string(kXsd) + " xmlns:o='urn:o'>\n<xs:import namespace='urn:o' " +
                               "schemaLocation='gone.xsd'/>\n<xs:element ref='o:o'/></xs:schema>");
  std::string message;
  EXPECT_EQ(Compile(needs, &message), KVXML::KVXML_E_SCHEMA_LOAD);
  EXPECT_NE(
      message.find("imports skipped: " + needs + ":2:1: xs:import of \"gone.xsd\": not found"),
      std::string::npos)
      << message;
}

TEST_F(SchemaLoadTest, TheXmlNamespaceSchemaIsOurOwn) {
  const std::string top = Path("s/xml.xsd");
  kvtest::WriteFile(
      top, std::string(kXsd) +
               ">\n<xs:import namespace='http://www.w3.org/XML/1998/namespace' "
               "schemaLocation='http://www.w3.org/2001/xml.xsd'/>\n"
               "<xs:element name='a'><xs:complexType><xs:simpleContent>"
               "<xs:extension base='xs:string'>"
               "<xs:attributeGroup ref='xml:specialAttrs'/>"
               "</xs:extension></xs:simpleContent></xs:complexType></xs:element></xs:schema>");
  std::string message;
  ASSERT_EQ(Compile(top, &message), S_OK) << message;
  struct Case {
    const char* xml;
    HRESULT verdict;
  };
  const Case cases[] = {
      {"<a xml:lang='de-CH' xml:space='preserve' xml:base='http://x/y' xml:id='k1'>t</a>", S_OK},
      {"<a xml:lang=''/>", S_OK},
      {"<a xml:lang='not a language'/>", KVXML::KVXML_E_SCHEMA_VIOLATION},
      {"<a xml:space='keep'/>", KVXML::KVXML_E_SCHEMA_VIOLATION},
      {"<a xml:id='1x'/>", KVXML::KVXML_E_SCHEMA_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(Verdict(top, c.xml), c.verdict);
  }
}

TEST_F(SchemaLoadTest, ARetargetedLinkOnTheWayGivesANewVerdict) {
  ASSERT_EQ(mkdir(Path("s/digits").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("s/letters").c_str(), 0755), 0);
  kvtest::WriteFile(Path("s/digits/t.xsd"), TypeSchema("[0-9]+"));
  kvtest::WriteFile(Path("s/letters/t.xsd"), TypeSchema("[a-z]+"));
  const std::string top = Path("s/linked.xsd");
  kvtest::WriteFile(top, IncludingSchema("current/t.xsd"));
  // The folder link, then a link to the file through it: each is a step on the way.
  for (const bool file_link : {false, true}) {
    SCOPED_TRACE(file_link ? "file link" : "folder link");
    const std::string link = Path(file_link ? "s/current/t.xsd" : "s/current");
    if (file_link) {
      ASSERT_EQ(mkdir(Path("s/current").c_str(), 0755), 0);
    }
    const std::string digits = file_link ? Path("s/digits/t.xsd") : Path("s/digits");
    const std::string letters = file_link ? Path("s/letters/t.xsd") : Path("s/letters");
    ASSERT_EQ(symlink(digits.c_str(), link.c_str()), 0);
    EXPECT_EQ(Verdict(top, "<a>12</a>"), S_OK);
    EXPECT_EQ(Verdict(top, "<a>ab</a>"), KVXML::KVXML_E_SCHEMA_VIOLATION);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(letters.c_str(), link.c_str()), 0);
    EXPECT_EQ(Verdict(top, "<a>ab</a>"), S_OK);
    EXPECT_EQ(Verdict(top, "<a>12</a>"), KVXML::KVXML_E_SCHEMA_VIOLATION);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
}

TEST_F(SchemaLoadTest, AFailedCompilationIsKeptUntilAFileOnTheWayChanges) {
  const std::string top = Path("s/later.xsd");
  kvtest::WriteFile(top, IncludingSchema("types/later.xsd"));
  std::string message;
  EXPECT_EQ(Compile(top, &message), KVXML::KVXML_E_SCHEMA_LOAD);
  const std::string first = message;
  EXPECT_EQ(Compile(top, &message), KVXML::KVXML_E_SCHEMA_LOAD);
  EXPECT_EQ(message, first);
  // The missing file appears: the schema compiles now.
  kvtest::WriteFile(Path("s/types/later.xsd"), TypeSchema("[0-9]+"));
  EXPECT_EQ(Compile(top, &message), S_OK) << message;
}

}  // namespace
