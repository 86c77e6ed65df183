// File: StyleSheetInclude_test.cpp
// Style sheets included or imported from the style sheet's folder: the file actually opened
// decides, however links and ".." lead there.
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUStrings.h>
#include <kvxml/KVXML.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "KvTestSupport.h"

namespace {

using KVXML::IXMLDOMDocumentPtr;

std::string Sheet(const std::string& body) {
  return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>" + body +
         "</xsl:stylesheet>";
}

class StyleSheetIncludeTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KVXML::RegisterClasses();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }
  static IXMLDOMDocumentPtr Load(const std::string& path) {
    IXMLDOMDocumentPtr document;
    EXPECT_EQ(document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)), S_OK);
    document->Putasync(VARIANT_FALSE);
    EXPECT_EQ(document->Load(_variant_t(kvtest::Wide(path).c_str())), VARIANT_TRUE) << path;
    return document;
  }
  // Transforms a small source with `sheet`: the output, or the error's code and text.
  HRESULT Transform(const std::string& sheet, std::string* text) {
    kvtest::WriteFile(Path("source.xml"), "<r/>");
    IXMLDOMDocumentPtr source = Load(Path("source.xml"));
    IXMLDOMDocumentPtr style = Load(sheet);
    try {
      *text = KvUUtf8::ToUtf8(source->TransformNode(style));
      return S_OK;
    } catch (const _com_error& e) {
      *text = KvUUtf8::ToUtf8(e.Description());
      return e.Error();
    }
  }
};

TEST_F(StyleSheetIncludeTest, TheFileActuallyOpenedMustLieInTheFolder) {
  // sheets/inc/d leads to outside/sub; outside/secret.xsl is what "inc/d/../secret.xsl" opens.
  ASSERT_EQ(mkdir(Path("sheets").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("sheets/inc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("outside/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("outside/sub").c_str(), Path("sheets/inc/d").c_str()), 0);
  const std::string secret = Sheet("<xsl:template name='t'>secret</xsl:template>");
  const std::string inner = Sheet("<xsl:template name='t'>inner</xsl:template>");
  kvtest::WriteFile(Path("outside/secret.xsl"), secret);
  kvtest::WriteFile(Path("outside/sub/other.xsl"), secret);
  kvtest::WriteFile(Path("sheets/inc/inner.xsl"), inner);
  // The same name inside, which a check on paper would take for the file opened.
  kvtest::WriteFile(Path("sheets/inc/secret.xsl"), inner);
  ASSERT_EQ(symlink(Path("outside/secret.xsl").c_str(), Path("sheets/inc/leak.xsl").c_str()), 0);
  ASSERT_EQ(symlink(Path("sheets/inc/inner.xsl").c_str(), Path("sheets/inc/ok.xsl").c_str()), 0);
  struct Case {
    std::string href;
    HRESULT code;
    const char* text;
  };
  const Case cases[] = {
      {"inc/inner.xsl", S_OK, "inner"},
      {"inc/ok.xsl", S_OK, "inner"},  // a link that stays inside
      // A relative href has its ".." resolved before it is opened: the file inside.
      {"inc/d/../secret.xsl", S_OK, "inner"},
      // An absolute one is opened as written: through the link, then up.
      {Path("sheets/inc/d/../secret.xsl"), KVXML::KVXML_E_XSLT_SECURITY,
       "non-local style sheet refused"},
      {"inc/d/other.xsl", KVXML::KVXML_E_XSLT_SECURITY, "non-local style sheet refused"},
      {"inc/leak.xsl", KVXML::KVXML_E_XSLT_SECURITY, "non-local style sheet refused"},
  };
  for (const char* element : {"include", "import"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(element) + " " + c.href);
      kvtest::WriteFile(Path("sheets/main.xsl"),
                        Sheet(std::string("<xsl:") + element + " href='" + c.href +
                              "'/><xsl:output method='text'/><xsl:template match='/'>"
                              "<xsl:call-template name='t'/></xsl:template>"));
      std::string text;
      EXPECT_EQ(Transform(Path("sheets/main.xsl"), &text), c.code) << text;
      if (c.code == S_OK) {
        EXPECT_EQ(text, c.text);
      } else {
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
