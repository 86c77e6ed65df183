// File: tests/kvuxml/ValidationText_test.cpp
// Character data as the schema validator judges it: a run of text split by references,
// comments, processing instructions or the parser's own pieces is one value, a CDATA section
// is judged apart from the white space around it, and the first error names the position
// where the offending text was read.
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLSchemaValidator.h>

#include <string>

#include "KvHostile.h"
#include "KvTestSupport.h"

namespace {

using kvtest::hostile::Exchange;

std::string Catalogue(const std::string& content) {
  return Exchange("  <catalogue name=\"F\" revision=\"3\">\n" + content + "\n  </catalogue>\n");
}

std::string Part(const std::string& content) {
  return Catalogue("    <part id=\"1\" name=\"B\" count=\"1\" mass=\"1\" active=\"1\">" + content +
                   "</part>");
}

class ValidationText : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }
};

TEST_F(ValidationText, TextRunsAreJudgedWholeAtTheirPosition) {
  struct Case {
    const char* name;
    std::string document;
    int result;  // ValidationResult
    int line;    // of the first error
    int column;
    const char* message_part;
  };
  const std::string part = "<part id=\"1\" name=\"B\" count=\"1\" mass=\"1\" active=\"1\"/>";
  const Case cases[] = {
      {"text split by a reference in element-only content", Catalogue("    a&amp;b\n    " + part),
       4, 4, 6, "element-only"},
      {"white space then a CDATA section in element-only content", Catalogue("   \n <![CDATA[ ]]>"),
       4, 5, 15, "element-only"},
      {"long white space, then text that comes in several pieces",
       Catalogue("  " + std::string(5000, ' ') + "\n\n   x" + std::string(3000, 'y') + "\n    " +
                 part),
       4, 6, 2752, "element-only"},
      {"a value split by a comment and a character reference",
       Part("<face>1<!-- c -->2&#x41;</face>"), 4, 4, 88, "'12A' is not a valid value"},
      {"a value split by a CDATA section, then one with blanks",
       Part("<face>1<![CDATA[2]]>3</face><face> 4 </face>"), 4, 4, 101,
       "' 4 ' is not a valid value"},
      {"a value split by a processing instruction", Part("<face>1<?pi?>2</face>"), 0, 0, 0,
       nullptr},
      {"white space only in element-only content", Catalogue("  \n\t\n  " + part + "\n  "), 0, 0, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::WriteFile(Path("doc.xml"), c.document);
    KvUXMLSchemaValidator validator;
    EXPECT_EQ(validator.ValidateURL(kvtest::Wide(Path("doc.xml")).c_str()), c.result);
    const std::string message = kvtest::Utf8(validator.GetErrorMessage());
    if (!c.message_part) {
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_EQ(validator.GetErrorLine(), c.line);
    EXPECT_EQ(validator.GetErrorColumn(), c.column);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

}  // namespace
