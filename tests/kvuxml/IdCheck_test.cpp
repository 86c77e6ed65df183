// File: IdCheck_test.cpp
// xs:ID values are unique and every xs:IDREF/xs:IDREFS names one, on the validator and on the
// validated read; the error is placed at the first repeated ID or the first IDREF to nothing
// (the parser's place at the end of its start tag, as for every validation error).
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <sys/stat.h>

#include <string>

#include "KvTestSupport.h"

namespace {

// IDs as attributes of local, referenced, extended and xsi:typed elements, as element text,
// and through the xml: namespace's xml:id.
const char kSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:import namespace='http://www.w3.org/XML/1998/namespace'\n"
    "            schemaLocation='http://www.w3.org/2001/xml.xsd'/>\n"
    " <xs:complexType name='item'>\n"
    "  <xs:attribute name='id' type='xs:ID'/>\n"
    "  <xs:attribute name='ref' type='xs:IDREF'/>\n"
    "  <xs:attribute name='refs' type='xs:IDREFS'/>\n"
    " </xs:complexType>\n"
    " <xs:complexType name='wider'><xs:complexContent><xs:extension base='item'>\n"
    "  <xs:sequence><xs:element name='key' type='xs:ID' minOccurs='0'/></xs:sequence>\n"
    " </xs:extension></xs:complexContent></xs:complexType>\n"
    " <xs:element name='shared' type='item'/>\n"
    " <xs:element name='doc'><xs:complexType><xs:choice maxOccurs='unbounded'>\n"
    "  <xs:element name='item' type='item'/>\n"
    "  <xs:element name='wide' type='wider'/>\n"
    "  <xs:element ref='shared'/>\n"
    "  <xs:element name='note'><xs:complexType>\n"
    "   <xs:attributeGroup ref='xml:specialAttrs'/>\n"
    "  </xs:complexType></xs:element>\n"
    " </xs:choice></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

std::string Document(const std::string& body) {
  return "<doc xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'\n"
         "     xsi:noNamespaceSchemaLocation='schemas/kvuxml-500.xsd'>\n" +
         body + "</doc>\n";
}

// One document body and the outcome expected of it. The line and column count from the start of
// the whole file, not of the body, and are compared only when an error is expected.
struct Case {
  const char* name;
  std::string body;
  // Matched as a substring, so a case may give just the telling part of the message.
  const char* error;  // empty: valid
  int line;
  int column;
};

class IdCheckTest : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    // mkdir creates a single level, so data has to exist before data/schemas.
    ASSERT_EQ(mkdir(Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("data/schemas").c_str(), 0755), 0);
    // The name must match the schemaLocation hint that Document() writes. The file lies under
    // data, not beside the documents, so the hint alone does not lead to it.
    kvtest::WriteFile(Path("data/schemas/kvuxml-500.xsd"), kSchema);
  }
};

TEST_F(IdCheckTest, RepeatedIdsAndIdrefsToNothingAreInvalidOnEveryPath) {
  const Case cases[] = {
      {"ids and references", "<item id='a'/><item id='b' ref='a' refs=' a  b '/>", "", 0, 0},
      {"repeated attribute", "<item id='a'/>\n<item id='b'/><item id=' a'/>",
       "the ID 'a' is not unique: it was given first at line 3, column 13", 4, 28},
      {"referenced element", "<shared id='s'/>\n<item id='s'/>", "the ID 's' is not unique", 4, 13},
      {"element text", "<wide id='w'><key>w</key></wide>",
       "Element 'key': the ID 'w' is not unique", 3, 26},
      {"extended type", "<wide id='x'/>\n<wide id='x'/>", "the ID 'x' is not unique", 4, 13},
      {"xsi:type", "<item id='t'/>\n<item xsi:type='wider' id='t'/>", "the ID 't' is not unique", 4,
       30},
      {"xml:id", "<note xml:id='n'/>\n<item id='n'/>", "the ID 'n' is not unique", 4, 13},
      {"IDREF to nothing", "<item id='a'/>\n<item ref='z'/>\n<item ref='y'/>",
       "Element 'item', attribute 'ref': the IDREF 'z' names no ID", 4, 14},
      {"IDREFS to nothing", "<item id='a' refs='a q'/>", "the IDREF 'q' names no ID", 3, 24},
  };
  // Names the parent of schemas, whereas SetSchemaDirectory below is given the schemas directory
  // itself.
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  // Needed for the Open() check below, which expects invalid documents to be refused.
  KvUOption::SetBoolean("general.xml.validate", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable must stay a reference into the array: subtracting cases from its address
    // gives the index, so each case gets its own file, doc-0.xml onwards.
    const std::wstring file = WPath(std::string("doc-") + std::to_string(&c - cases) + ".xml");
    kvtest::WriteFile(kvtest::Utf8(file), Document(c.body));
    const bool valid = !*c.error;

    KvUXMLSchemaValidator validator;
    validator.SetSchemaDirectory(WPath("data/schemas").c_str());
    const auto result = validator.ValidateURL(file.c_str());
    EXPECT_EQ(result,
              valid ? KvUXMLSchemaValidator::ResultValid : KvUXMLSchemaValidator::ResultNotValid)
        << kvtest::Utf8(validator.GetErrorMessage());
    if (!valid) {
      EXPECT_NE(kvtest::Utf8(validator.GetErrorMessage()).find(c.error), std::string::npos)
          << kvtest::Utf8(validator.GetErrorMessage());
      EXPECT_EQ(validator.GetErrorLine(), c.line);
      EXPECT_EQ(validator.GetErrorColumn(), c.column);
    }

    KvUXMLDOMReadStream in;
    // The second path reads the same file and must agree with the validator on both verdict and
    // message text; position is compared only on the validator.
    EXPECT_EQ(in.Open(file.c_str(), false), valid);
    if (!valid) {
      KvUWideStringBuffer message;
      in.GetErrorString(&message);
      EXPECT_NE(kvtest::Utf8(message.GetString()).find(c.error), std::string::npos)
          << kvtest::Utf8(message.GetString());
    }
    in.Close();
  }
  // The checks in the loop are EXPECTs, which do not return on failure, so a failed case still
  // reaches this reset.
  KvUOption::SetBoolean("general.xml.validate", false);
}

}  // namespace
