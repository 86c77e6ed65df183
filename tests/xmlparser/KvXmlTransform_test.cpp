// File: tests/xmlparser/KvXmlTransform_test.cpp
// transformNode of the parser's DOM document over libxslt: the serialised output of each
// xsl:output method, the result codes and descriptions of failing transformations, and the
// security policy against hostile style sheets.
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUStrings.h>
#include <kvxml/KVXML.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KvHostile.h"
#include "KvTestSupport.h"

namespace {

using KVXML::IXMLDOMDocumentPtr;

// Runs style sheets through the DOM document's transform calls and checks the text, result code
// and description that come back. RunSheet writes the shared source and one sheet into the test's
// directory, and Run loads both afresh and gathers the results in an Outcome, so that table rows
// compare plain strings. Tests that need the raw HRESULT, the same document twice or an output
// stream call the interfaces themselves and free the BSTRs they get. Limits and include folders
// hold only while a scope object lives, so the order of scopes and runs matters.
const char kSource[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root><item n=\"1\">Gr\xC3\xBC\xC3\x9F"
    "e</item><item n=\"2\">b&amp;c</item></root>\n";

// Wraps templates in a complete style sheet. namespaces is pasted straight after the closing quote
// of the xsl declaration, so a caller has to begin it with a space; it may hold further attributes
// such as extension-element-prefixes.
std::string Sheet(const std::string& body, const std::string& namespaces = "") {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"" +
         namespaces + ">\n" + body + "\n</xsl:stylesheet>\n";
}

// The text of the files hostile style sheets point at: it must never show in an answer.
constexpr const char* kMarker = "KVXML-TRANSFORM-MARKER-5e0a7d";

// The marker lies there both as plain text and inside well-formed XML, so that an include, an
// entity and document() each find something they could leak.
void WriteMarkerFiles(const std::string& dir) {
  kvtest::WriteFile(dir + "/marker.txt", kMarker);
  kvtest::WriteFile(dir + "/marker.xml", std::string("<leak>") + kMarker + "</leak>");
}

using kvtest::hostile::LocalListener;

// What one run gives, in plain values. hr stays S_OK unless the run fails, and output is filled
// only when the wrapper does not throw, so a failed transformation has a description and no
// output.
struct Outcome {
  HRESULT hr = S_OK;
  std::string output;       // UTF-8
  std::string description;  // the _com_error's, UTF-8
  long parse_code = 0;      // the source document's parse error afterwards
  std::string parse_reason;
};

// Prepares COM and a temporary directory for each test. Load and Run are static, take full paths
// and keep nothing in the fixture, so worker threads can call them side by side; RunSheet writes
// fixed file names and suits one thread.
class KvXmlTransformTest : public kvtest::TempDirTest {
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
    // Without an instance the property calls below would go through a null pointer; Run sees the
    // null and gives up with E_UNEXPECTED.
    if (!document) return document;
    document->Putasync(VARIANT_FALSE);
    document->PutvalidateOnParse(VARIANT_FALSE);
    EXPECT_EQ(document->Load(_variant_t(kvtest::Wide(path).c_str())), VARIANT_TRUE) << path;
    return document;
  }

  // Transforms the two files through the wrapper, as the library calls it.
  static Outcome Run(const std::string& source_path, const std::string& sheet_path) {
    Outcome outcome;
    IXMLDOMDocumentPtr source = Load(source_path);
    IXMLDOMDocumentPtr sheet = Load(sheet_path);
    if (!source || !sheet) {
      outcome.hr = E_UNEXPECTED;
      return outcome;
    }
    try {
      // The wrapper turns a failing HRESULT into a _com_error, which carries the description
      // along; the raw transformNode returns the code instead.
      _bstr_t text = source->TransformNode(sheet);
      outcome.output = KvUUtf8::ToUtf8(text);
    } catch (const _com_error& e) {
      outcome.hr = e.Error();
      outcome.description = KvUUtf8::ToUtf8(e.Description());
    }
    // Read after success and failure alike: a transformation records a failure in the source
    // document, not in the sheet, and the code is 0 after a success.
    KVXML::IXMLDOMParseErrorPtr error = source->GetparseError();
    outcome.parse_code = error->GeterrorCode();
    outcome.parse_reason = KvUUtf8::ToUtf8(error->Getreason());
    return outcome;
  }

  Outcome RunSheet(const std::string& sheet) {
    kvtest::WriteFile(Path("source.xml"), kSource);
    kvtest::WriteFile(Path("sheet.xsl"), sheet);
    return Run(Path("source.xml"), Path("sheet.xsl"));
  }
};

TEST_F(KvXmlTransformTest, TransformNode_SerialisesAsOutputAsksInUtf8) {
  // Copies each node and attribute and goes on into it, so the output differs from the source only
  // by what the serialiser does, here the declaration and the encoding.
  const std::string identity =
      "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates "
      "select=\"@*|node()\"/></xsl:copy></xsl:template>";
  const std::string list =
      "<xsl:template match=\"/\"><list><xsl:for-each select=\"//item\"><i><xsl:value-of "
      "select=\".\"/></i></xsl:for-each></list></xsl:template>";
  struct Row {
    const char* name;
    std::string sheet;
    std::string expected;
  };
  // The literals break off after \x9F because a hex escape swallows the hex digits that follow,
  // and the e of the word is one. The html row prints only the first item: value-of takes the
  // first node of a set in XSLT 1.0, while the text row loops and gets both. Text output is not
  // escaped, hence the bare ampersand there and the escaped one in the XML rows.
  const Row rows[] = {
      // A declared encoding other than UTF-8 is not what the text is written in: the
      // declaration names UTF-8 and the characters stay characters.
      {"xml_declares_utf8",
       Sheet("<xsl:output method=\"xml\" encoding=\"ISO-8859-1\"/>" + identity),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><item n=\"1\">Gr\xC3\xBC\xC3\x9F"
       "e</item><item n=\"2\">b&amp;c</item></root>\n"},
      {"xml_omit_declaration", Sheet("<xsl:output omit-xml-declaration=\"yes\"/>" + list),
       "<list><i>Gr\xC3\xBC\xC3\x9F"
       "e</i><i>b&amp;c</i></list>\n"},
      {"xml_indent", Sheet("<xsl:output indent=\"yes\" encoding=\"UTF-16\"/>" + list),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list>\n  <i>Gr\xC3\xBC\xC3\x9F"
       "e</i>\n  <i>b&amp;c</i>\n</list>\n"},
      {"html_meta_names_utf8",
       Sheet("<xsl:output method=\"html\" encoding=\"ISO-8859-1\"/><xsl:template "
             "match=\"/\"><html><head><title>t</title></head><body><p><xsl:value-of "
             "select=\"//item\"/></p></body></html></xsl:template>"),
       "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
       "charset=UTF-8\">\n<title>t</title>\n</head>\n<body><p>Gr\xC3\xBC\xC3\x9F"
       "e</p></body>\n</html>\n"},
      {"text",
       Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each "
             "select=\"//item\"><xsl:value-of select=\".\"/>;</xsl:for-each>"
             "</xsl:template>"),
       "Gr\xC3\xBC\xC3\x9F"
       "e;b&c;"},
      {"text_empty", Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"/>"), ""},
      {"simplified_stylesheet",
       "<out xsl:version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
       "<xsl:value-of select=\"count(//item)\"/></out>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<out>2</out>\n"},
      // The EXSLT functions are available.
      {"exslt_functions",
       Sheet("<xsl:output method=\"text\"/><xsl:variable name=\"v\"><a>1</a><a>2</a>"
             "</xsl:variable><xsl:template match=\"/\"><xsl:value-of "
             "select=\"count(exsl:node-set($v)/a)\"/>,<xsl:value-of "
             "select=\"str:padding(3, '-')\"/></xsl:template>",
             " xmlns:exsl=\"http://exslt.org/common\" xmlns:str=\"http://exslt.org/strings\""),
       "2,---"},
      // An astral character survives the trip to wide text.
      {"astral_character",
       Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\">&#x1F600;</xsl:template>"),
       "\xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunSheet(row.sheet);
    EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
    EXPECT_EQ(outcome.output, row.expected);
    EXPECT_EQ(outcome.parse_code, 0);
  }
}

TEST_F(KvXmlTransformTest, TransformNode_FailureAnswersOurCodeWithLibxsltText) {
  struct Row {
    const char* name;
    std::string sheet;
    HRESULT code;
    const char* text;  // part of the description
  };
  // The recursion row calls a template that never stops, and the processor's own depth check ends
  // it, so the code is the general transform error and not the limit code. In the terminating row
  // both messages are gathered and joined by a line break, the earlier harmless one included.
  const Row rows[] = {
      {"compile_error",
       Sheet("<xsl:template match=\"/\"><xsl:value-of select=\"1 +\"/></xsl:template>"),
       KVXML::KVXML_E_TRANSFORM, "could not compile select expression '1 +'"},
      {"runtime_error",
       Sheet("<xsl:template match=\"/\"><xsl:value-of select=\"$nope\"/></xsl:template>"),
       KVXML::KVXML_E_TRANSFORM, "Variable 'nope' has not been declared."},
      {"unknown_function",
       Sheet("<xsl:template match=\"/\"><xsl:value-of select=\"nope()\"/></xsl:template>"),
       KVXML::KVXML_E_TRANSFORM, "nope"},
      {"infinite_recursion",
       Sheet("<xsl:template match=\"/\"><xsl:call-template name=\"r\"/></xsl:template>"
             "<xsl:template name=\"r\"><x><xsl:call-template name=\"r\"/></x></xsl:template>"),
       KVXML::KVXML_E_TRANSFORM, "infinite template recursion"},
      {"message_terminate",
       Sheet("<xsl:template match=\"/\"><xsl:message>first</xsl:message><xsl:message "
             "terminate=\"yes\">stop here</xsl:message></xsl:template>"),
       KVXML::KVXML_E_XSLT_TERMINATED, "first\nstop here"},
      {"not_a_stylesheet",
       "<root><xsl:template "
       "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/></root>",
       KVXML::KVXML_E_NOT_STYLESHEET, "not an XSLT style sheet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunSheet(row.sheet);
    EXPECT_EQ(outcome.hr, row.code);
    EXPECT_NE(outcome.description.find(row.text), std::string::npos) << outcome.description;
    // The source document's parse error carries the same failure, for the processor's log.
    EXPECT_EQ(outcome.parse_code, row.code);
    EXPECT_EQ(outcome.parse_reason, outcome.description);
    EXPECT_EQ(outcome.output, "");
  }
}

TEST_F(KvXmlTransformTest, TransformNode_PrintsNothingAndClearsThePreviousFailure) {
  ::testing::internal::CaptureStderr();
  // libxslt sends messages and errors to stderr unless told otherwise. The sheet raises both, a
  // message and an undeclared variable, and neither may be printed.
  const Outcome failed =
      RunSheet(Sheet("<xsl:template match=\"/\"><xsl:message>noise</xsl:message><xsl:value-of "
                     "select=\"$nope\"/></xsl:template>"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.hr, KVXML::KVXML_E_TRANSFORM);
  EXPECT_EQ(printed, "");

  // The same source document transformed again, successfully: its parse error is cleared.
  kvtest::WriteFile(Path("good.xsl"), Sheet("<xsl:output method=\"text\"/>"
                                            "<xsl:template match=\"/\">ok</xsl:template>"));
  kvtest::WriteFile(Path("bad.xsl"), Sheet("<xsl:template match=\"/\"><xsl:message "
                                           "terminate=\"yes\">x</xsl:message></xsl:template>"));
  // source.xml was written by RunSheet above. One source object serves both transformations,
  // because its stored parse error is what has to change.
  IXMLDOMDocumentPtr source = Load(Path("source.xml"));
  IXMLDOMDocumentPtr bad = Load(Path("bad.xsl"));
  IXMLDOMDocumentPtr good = Load(Path("good.xsl"));
  BSTR text = nullptr;
  EXPECT_EQ(source->transformNode(bad, &text), KVXML::KVXML_E_XSLT_TERMINATED);
  EXPECT_EQ(text, nullptr);
  // The raw call leaves its error description behind for a caller to take; with no wrapper to do
  // so, it is taken and freed here.
  SysFreeString(KvComTakeErrorInfo());
  EXPECT_EQ(source->GetparseError()->GeterrorCode(), KVXML::KVXML_E_XSLT_TERMINATED);
  ASSERT_EQ(source->transformNode(good, &text), S_OK);
  EXPECT_EQ(KvUUtf8::ToUtf8(text), "ok");
  SysFreeString(text);
  EXPECT_EQ(source->GetparseError()->GeterrorCode(), 0);
}

TEST_F(KvXmlTransformTest, TransformNode_IncludesAndImportsBesideTheStylesheet) {
  // Folder names that are no valid URI as they stand.
  for (const std::string folder : {"with space", "100%",
                                   "gr\xC3\xBC\xC3\x9F"
                                   "e#1"}) {
    SCOPED_TRACE(folder);
    // In a URI % starts an escape and # a fragment, so 100% and the name with #1 would be misread
    // or cut short unless the path is escaped before it serves as the base of the includes.
    const std::string dir = Path(folder);
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/sub"));
    kvtest::WriteFile(dir + "/main.xsl",
                      Sheet("<xsl:import href=\"imported.xsl\"/><xsl:include "
                            "href=\"sub/included.xsl\"/><xsl:output method=\"text\"/>"
                            "<xsl:template match=\"/\"><xsl:call-template name=\"inc\"/>|"
                            "<xsl:apply-templates select=\"//item\"/></xsl:template>"));
    kvtest::WriteFile(dir + "/imported.xsl", Sheet("<xsl:template match=\"item\">[<xsl:value-of "
                                                   "select=\"@n\"/>]</xsl:template>"));
    // An include of an include resolves against the included file.
    kvtest::WriteFile(dir + "/sub/included.xsl", Sheet("<xsl:include href=\"deeper.xsl\"/>"));
    kvtest::WriteFile(dir + "/sub/deeper.xsl",
                      Sheet("<xsl:template name=\"inc\">included</xsl:template>"));
    kvtest::WriteFile(Path("source.xml"), kSource);
    const Outcome outcome = Run(Path("source.xml"), dir + "/main.xsl");
    EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
    // inc comes from deeper.xsl, two includes away, and gives included; the bar is text of
    // main.xsl; the imported template then prints the n of both items in brackets.
    EXPECT_EQ(outcome.output, "included|[1][2]");
  }
}

// Style sheets that try to read, write or reach what they must not. Each is refused, and
// nothing it names is created or shows in the output or the description.
TEST_F(KvXmlTransformTest, TransformNode_RefusesHostileStylesheets) {
  // A local port that notices connections: a refusal that came only after contacting the address
  // would show there.
  LocalListener listener;
  ASSERT_TRUE(listener.Listening());
  const std::string url = listener.Url("leak.xsl");
  WriteMarkerFiles(Dir());
  const std::string marker = kMarker;
  // extension-element-prefixes makes the processor treat these elements as instructions. Without
  // it they would be copied to the result as ordinary elements, and the rows would test nothing.
  const std::string exsl =
      " xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\"";
  const std::string saxon =
      " xmlns:saxon=\"http://icl.com/saxon\" extension-element-prefixes=\"saxon\"";
  const std::string xalan =
      " xmlns:xalan=\"org.apache.xalan.xslt.extensions.Redirect\" "
      "extension-element-prefixes=\"xalan\"";
  const std::string xt = " xmlns:xt=\"http://www.jclark.com/xt\" extension-element-prefixes=\"xt\"";
  // Builds a template that writes a text to href with the given element. xsl:document needs no
  // extra namespace, as Sheet declares xsl already; the x beside it gives the main result some
  // content.
  auto write = [&](const std::string& element, const std::string& href) {
    return "<xsl:template match=\"/\"><" + element + " href=\"" + href +
           "\" method=\"text\">written</" + element + "><x/></xsl:template>";
  };
  struct Row {
    const char* name;
    std::string sheet;
    HRESULT code;
    const char* text;
  };
  const Row rows[] = {
      {"document_relative",
       Sheet("<xsl:template match=\"/\"><x><xsl:copy-of select=\"document('marker.xml')\"/>"
             "</x></xsl:template>"),
       KVXML::KVXML_E_XSLT_SECURITY, "marker.xml refused"},
      {"document_absolute",
       Sheet("<xsl:template match=\"/\"><x><xsl:copy-of select=\"document('" + Path("marker.xml") +
             "')\"/></x></xsl:template>"),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"document_of_the_stylesheet",
       Sheet("<xsl:template match=\"/\"><x><xsl:copy-of select=\"document('')\"/></x>"
             "</xsl:template>"),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"document_network",
       Sheet("<xsl:template match=\"/\"><x><xsl:copy-of select=\"document('" + url +
             "')\"/></x></xsl:template>"),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"exsl_document", Sheet(write("exsl:document", Path("written.txt")), exsl),
       KVXML::KVXML_E_XSLT_SECURITY, "File write for"},
      {"xsl_document_new_folder", Sheet(write("xsl:document", Path("made/written.txt"))),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"saxon_output", Sheet(write("saxon:output", Path("written.txt")), saxon),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"xalan_write", Sheet(write("xalan:write", Path("written.txt")), xalan),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"xt_document", Sheet(write("xt:document", Path("written.txt")), xt),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"exsl_document_network", Sheet(write("exsl:document", url), exsl),
       KVXML::KVXML_E_XSLT_SECURITY, "refused"},
      {"include_network", Sheet("<xsl:include href=\"" + url + "\"/><xsl:template match=\"/\"/>"),
       KVXML::KVXML_E_XSLT_SECURITY, "non-local style sheet refused"},
      // A local include is allowed, but a file that is no style sheet does not compile, and
      // its text is not quoted.
      {"include_text_file", Sheet("<xsl:include href=\"marker.txt\"/><xsl:template match=\"/\"/>"),
       KVXML::KVXML_E_TRANSFORM, "unable to load"},
      // A device outside the style sheet's folder is refused as a network location would be.
      {"include_device", Sheet("<xsl:include href=\"/dev/zero\"/><xsl:template match=\"/\"/>"),
       KVXML::KVXML_E_XSLT_SECURITY, "non-local style sheet refused: /dev/zero"},
      {"include_xml_file", Sheet("<xsl:include href=\"marker.xml\"/><xsl:template match=\"/\"/>"),
       KVXML::KVXML_E_TRANSFORM, "marker.xml is not an XSLT style sheet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // /dev/zero never ends, so reading it in place of refusing it would keep this call from
    // returning.
    const Outcome outcome = RunSheet(row.sheet);
    EXPECT_EQ(outcome.hr, row.code);
    EXPECT_NE(outcome.description.find(row.text), std::string::npos) << outcome.description;
    // Checked on the description because an error text that quotes the offending input would give
    // the file away as surely as the output.
    EXPECT_EQ(outcome.description.find(marker), std::string::npos);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(kvtest::FileExists(Path("written.txt")));
    // The folder counts as well: the refusal has to come before the path to the target is created.
    EXPECT_FALSE(kvtest::FileExists(Path("made")));
    EXPECT_FALSE(listener.Contacted());
  }
}

// An included style sheet meets the size cap of the style sheet itself (64 MiB): one of exactly
// the cap is included, one byte more is refused before it is parsed.
TEST_F(KvXmlTransformTest, TransformNode_IncludedStylesheetsMeetTheStylesheetSizeCap) {
  constexpr std::size_t kCap = std::size_t(64) << 20;
  kvtest::WriteFile(Path("source.xml"), kSource);
  kvtest::WriteFile(Path("main.xsl"), Sheet("<xsl:output method=\"text\"/>"
                                            "<xsl:include href=\"big.xsl\"/>"));
  const std::string sheet = Sheet("<xsl:template match=\"/\">included</xsl:template>");
  // Padded with comments after the root element, each short enough for the parser.
  const std::string comment = "<!--" + std::string(std::size_t(1) << 16, ' ') + "-->";
  for (const std::size_t size : {kCap, kCap + 1}) {
    SCOPED_TRACE(size);
    std::string big = sheet;
    big.reserve(size);
    while (big.size() + 2 * comment.size() <= size) big += comment;
    big += "<!--" + std::string(size - big.size() - 7, ' ') + "-->";
    ASSERT_EQ(big.size(), size);
    kvtest::WriteFile(Path("big.xsl"), big);
    const Outcome outcome = Run(Path("source.xml"), Path("main.xsl"));
    if (size <= kCap) {
      EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
      EXPECT_EQ(outcome.output, "included");
    } else {
      EXPECT_TRUE(FAILED(outcome.hr));
      EXPECT_NE(outcome.description.find("The style sheet is too large"), std::string::npos)
          << outcome.description;
      EXPECT_EQ(outcome.output, "");
    }
  }
}

// Entities of style sheets, included ones among them, follow the documents' policy: internal
// ones expand, external ones are never loaded.
TEST_F(KvXmlTransformTest, TransformNode_ExternalEntitiesOfStylesheetsAreNeverRead) {
  WriteMarkerFiles(Dir());
  // inner is declared inside the sheet and leak points at marker.txt, so a run that read both
  // would print in followed by the marker in brackets.
  const std::string body =
      "<xsl:output method=\"text\"/><xsl:template match=\"/\">&inner;[&leak;]</xsl:template>";
  kvtest::WriteFile(Path("included.xsl"),
                    "<!DOCTYPE xsl:stylesheet [<!ENTITY inner \"in\"><!ENTITY leak SYSTEM "
                    "\"marker.txt\">]>\n" +
                        Sheet(body));
  kvtest::WriteFile(Path("source.xml"), kSource);

  // The external entity is never read, whether the style sheet is loaded as the DOM document
  // (the DOM's policy decides whether that load fails) or included from another, which is
  // refused.
  IXMLDOMDocumentPtr direct;
  ASSERT_EQ(direct.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)), S_OK);
  // Either outcome of the load is accepted; what counts is that the marker appears neither in the
  // output nor, after a refused load, in the reason.
  if (direct->Load(_variant_t(WPath("included.xsl").c_str())) == VARIANT_TRUE) {
    IXMLDOMDocumentPtr source = Load(Path("source.xml"));
    BSTR text = nullptr;
    if (SUCCEEDED(source->transformNode(direct, &text))) {
      EXPECT_EQ(KvUUtf8::ToUtf8(text).find(kMarker), std::string::npos);
    }
    SysFreeString(text);
    SysFreeString(KvComTakeErrorInfo());
  } else {
    EXPECT_EQ(KvUUtf8::ToUtf8(direct->GetparseError()->Getreason()).find(kMarker),
              std::string::npos);
  }
  kvtest::WriteFile(Path("main.xsl"), Sheet("<xsl:include href=\"included.xsl\"/>"));
  const Outcome included = Run(Path("source.xml"), Path("main.xsl"));
  EXPECT_EQ(included.hr, KVXML::KVXML_E_XSLT_SECURITY);
  EXPECT_NE(included.description.find("marker.txt\" refused"), std::string::npos)
      << included.description;
  EXPECT_EQ(included.description.find(kMarker), std::string::npos);

  // Internal entities expand in an included style sheet.
  kvtest::WriteFile(Path("inner.xsl"), "<!DOCTYPE xsl:stylesheet [<!ENTITY inner \"in\">]>\n" +
                                           Sheet("<xsl:output method=\"text\"/><xsl:template "
                                                 "match=\"/\">&inner;</xsl:template>"));
  kvtest::WriteFile(Path("main2.xsl"), Sheet("<xsl:include href=\"inner.xsl\"/>"));
  // The same route without the external entity, which shows that the refusal above was due to that
  // one and not to the document type declaration as such.
  const Outcome internal = Run(Path("source.xml"), Path("main2.xsl"));
  EXPECT_EQ(internal.hr, S_OK) << internal.description;
  EXPECT_EQ(internal.output, "in");
}

// Output of several megabytes with characters of every UTF-8 length: it is collected in
// pieces, so the wide text must come out whole wherever a piece ends.
TEST_F(KvXmlTransformTest, TransformNode_LargeOutputArrivesWhole) {
  const std::string unit = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  std::string source = "<root>";
  std::string expected;
  // With i % 7 leading x characters an item has 10 to 16 bytes plus a line end, so the characters
  // of several bytes do not keep starting at the same offsets.
  for (int i = 0; i < 200000; ++i) {
    // Items of varying length move the characters across the piece boundaries.
    const std::string text = std::string(static_cast<std::size_t>(i % 7), 'x') + unit;
    source += "<i>" + text + "</i>";
    expected += text + "\n";
  }
  source += "</root>";
  kvtest::WriteFile(Path("big.xml"), source);
  kvtest::WriteFile(Path("sheet.xsl"),
                    Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each "
                          "select=\"//i\"><xsl:value-of select=\".\"/><xsl:text>&#10;</xsl:text>"
                          "</xsl:for-each></xsl:template>"));
  // 200000 items of 10 bytes and a line end, plus 599994 x characters, make 2799994 bytes, above
  // the 2097152 asked for. The check keeps the test from shrinking unnoticed to a size that needs
  // few pieces.
  ASSERT_GT(expected.size(), 2u << 20);
  IXMLDOMDocumentPtr document = Load(Path("big.xml"));
  IXMLDOMDocumentPtr sheet = Load(Path("sheet.xsl"));
  BSTR text = nullptr;
  ASSERT_EQ(document->transformNode(sheet, &text), S_OK);
  std::wstring wide_expected;
  KvUUtf8::AppendWide(wide_expected, expected.data(), expected.size());
  EXPECT_EQ(SysStringLen(text), wide_expected.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both texts of several megabytes,
  // as EXPECT_EQ would.
  EXPECT_TRUE(std::wstring(text, SysStringLen(text)) == wide_expected);
  SysFreeString(text);
}

// Transforms on several threads at once keep their outputs and their messages apart.
TEST_F(KvXmlTransformTest, TransformNode_ThreadsKeepTheirMessagesApart) {
  kvtest::WriteFile(Path("source.xml"), kSource);
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    const std::string n = std::to_string(i);
    // Odd sheets end with a message that names their thread, even ones print that text and send a
    // harmless message besides: sheet3 has to fail with thread 3, sheet4 to return thread 4.
    kvtest::WriteFile(Path("sheet" + n + ".xsl"),
                      i % 2 ? Sheet("<xsl:template match=\"/\"><xsl:message terminate=\"yes\">"
                                    "thread " +
                                    n + "</xsl:message></xsl:template>")
                            : Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\">"
                                    "<xsl:message>noise</xsl:message>thread " +
                                    n + "</xsl:template>"));
  }
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Leaves the slot as it was, with S_OK and no output, which neither branch of the check
      // below accepts.
      if (FAILED(CoInitialize(nullptr))) return;
      // Repeating the run gives the threads more chance to overlap; each round overwrites the
      // slot, and the last one is checked.
      for (int round = 0; round < 10; ++round)
        outcomes[i] = Run(Path("source.xml"), Path("sheet" + std::to_string(i) + ".xsl"));
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const std::string expected = "thread " + std::to_string(i);
    if (i % 2) {
      EXPECT_EQ(outcomes[i].hr, KVXML::KVXML_E_XSLT_TERMINATED);
      // Equality, not a search: a message from another thread mixed in before or after would go
      // unnoticed otherwise.
      EXPECT_EQ(outcomes[i].description, expected);
    } else {
      EXPECT_EQ(outcomes[i].hr, S_OK);
      EXPECT_EQ(outcomes[i].output, expected);
    }
  }
}

}  // namespace

namespace {

// A byte stream into a string, or one whose writes fail after `fail_after` bytes.
class StringStream final : public ISequentialStream {
 public:
  std::string bytes;
  // The largest size_t, which no real output exceeds, so by default writes do not fail.
  std::size_t fail_after = static_cast<std::size_t>(-1);
  int writes = 0;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == KV_UUIDOF(IUnknown) || iid == KV_UUIDOF(ISequentialStream)) {
      *out = static_cast<ISequentialStream*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack and outlasts the call, so references are not counted:
  // Release never answers 0 and never deletes, and QueryInterface need not add one.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void* data, ULONG count, ULONG* done) override {
    ++writes;
    // A piece that would pass the mark is refused whole: with a mark of 100000 and 99000 bytes
    // held, 2000 more add nothing. bytes thus never grows beyond fail_after.
    if (bytes.size() + count > fail_after) return E_ACCESSDENIED;
    bytes.append(static_cast<const char*>(data), count);
    *done = count;
    return S_OK;
  }
};

// Doubles the two characters ab twenty times by calling itself with n one lower, then prints the
// result: 2 * 2^20 = 2097152 bytes from a small sheet and only 21 nested calls.
const char kDoubling[] =
    "<xsl:output method=\"text\"/>"
    "<xsl:template name=\"d\"><xsl:param name=\"s\"/><xsl:param name=\"n\"/><xsl:choose>"
    "<xsl:when test=\"$n = 0\"><xsl:value-of select=\"$s\"/></xsl:when><xsl:otherwise>"
    "<xsl:call-template name=\"d\"><xsl:with-param name=\"s\" select=\"concat($s, $s)\"/>"
    "<xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template></xsl:otherwise>"
    "</xsl:choose></xsl:template>"
    "<xsl:template match=\"/\"><xsl:call-template name=\"d\"><xsl:with-param name=\"s\" "
    "select=\"'ab'\"/><xsl:with-param name=\"n\" select=\"20\"/></xsl:call-template>"
    "</xsl:template>";

}  // namespace

// The output reaches the stream in pieces as it is serialised, never as one whole text; a
// failing stream ends the call with its own code and leaves the parse error clear.
TEST_F(KvXmlTransformTest, TransformNodeToObject_StreamsTheOutput) {
  kvtest::WriteFile(Path("source.xml"), kSource);
  kvtest::WriteFile(Path("sheet.xsl"), Sheet(kDoubling));
  IXMLDOMDocumentPtr source = Load(Path("source.xml"));
  IXMLDOMDocumentPtr sheet = Load(Path("sheet.xsl"));
  StringStream stream;
  ASSERT_EQ(source->transformNodeToObject(sheet, _variant_t(static_cast<IUnknown*>(&stream))),
            S_OK);
  EXPECT_EQ(stream.bytes.size(), 2u << 20);
  // Nothing but a and b: no declaration, no byte order mark and no stray bytes where two pieces
  // meet.
  EXPECT_EQ(stream.bytes.find_first_not_of("ab"), std::string::npos);
  // At least 17 writes for 2097152 bytes, so pieces average less than 124000 bytes; one whole text
  // would be a single write.
  EXPECT_GT(stream.writes, 16);

  StringStream failing;
  failing.fail_after = 100000;
  EXPECT_EQ(source->transformNodeToObject(sheet, _variant_t(static_cast<IUnknown*>(&failing))),
            E_ACCESSDENIED);
  EXPECT_EQ(source->GetparseError()->GeterrorCode(), 0);

  // A boolean holds no stream, so it is refused as an argument, unlike a stream that fails while
  // it is being written.
  EXPECT_EQ(source->transformNodeToObject(sheet, _variant_t(true)), E_INVALIDARG);
}

// The limits of the settings in force: output size, time, attributes of a result element.
// Each stops the transformation with KVXML_E_LIMIT and a description naming the limit.
TEST_F(KvXmlTransformTest, TransformNode_LimitsOfTheSettings) {
  struct Row {
    const char* name;
    std::string sheet;
    // 0 sets no limit, here and for bytes: such a row runs on until the limit it is meant for
    // stops it.
    double seconds;
    unsigned long long bytes;
    const char* text;
  };
  // Each call below 40 makes two more, which comes to 2^41 - 1 calls, far more than can run in the
  // time allowed. They nest only 41 deep and print nothing, so neither the recursion check nor a
  // size limit can end the run before the clock does.
  const std::string forever =
      "<xsl:template name=\"t\"><xsl:param name=\"n\" select=\"0\"/><xsl:if test=\"$n &lt; 40\">"
      "<xsl:call-template name=\"t\"><xsl:with-param name=\"n\" select=\"$n + 1\"/>"
      "</xsl:call-template><xsl:call-template name=\"t\"><xsl:with-param name=\"n\" "
      "select=\"$n + 1\"/></xsl:call-template></xsl:if></xsl:template>"
      "<xsl:template match=\"/\"><r><xsl:call-template name=\"t\"/></r></xsl:template>";
  const Row rows[] = {
      {"output_size", Sheet(kDoubling), 0, 1000000, "size limit of 1000000 bytes"},
      {"time", Sheet(forever), 0.3, 0, "time limit of 0.3 seconds"},
      {"result_attributes",
       Sheet("<xsl:template match=\"/\"><r><xsl:for-each select=\"//i\"><xsl:attribute "
             "name=\"{concat('a', position())}\">v</xsl:attribute></xsl:for-each></r>"
             "</xsl:template>"),
       0, 0, "more than 10000 attributes"},
  };
  std::string many = "<many>";
  // One more than the 10000 attributes a result element may have; the sheet makes an attribute for
  // each i.
  for (int i = 0; i < 10001; ++i) many += "<i/>";
  kvtest::WriteFile(Path("many.xml"), many + "</many>");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KVXML::TransformSettings settings;
    settings.max_seconds = row.seconds;
    settings.max_output_bytes = row.bytes;
    // The settings are in force while scope lives. It covers the Run below and ends with the row,
    // so no limit carries over into the next.
    KVXML::TransformSettingsScope scope(settings);
    kvtest::WriteFile(Path("sheet.xsl"), row.sheet);
    const Outcome outcome = Run(Path("many.xml"), Path("sheet.xsl"));
    EXPECT_EQ(outcome.hr, KVXML::KVXML_E_LIMIT) << outcome.description;
    EXPECT_NE(outcome.description.find(row.text), std::string::npos) << outcome.description;
    EXPECT_EQ(outcome.parse_code, KVXML::KVXML_E_LIMIT);
    EXPECT_EQ(outcome.output, "");
  }
  // 10,000 attributes are still taken.
  kvtest::WriteFile(Path("sheet.xsl"),
                    Sheet("<xsl:template match=\"/\"><r><xsl:for-each select=\"//i[position() "
                          "&lt;= 10000]\"><xsl:attribute name=\"{concat('a', position())}\">v"
                          "</xsl:attribute></xsl:for-each></r></xsl:template>"));
  const Outcome taken = Run(Path("many.xml"), Path("sheet.xsl"));
  EXPECT_EQ(taken.hr, S_OK) << taken.description;
  // The tag closes right after a10000, which shows that this is the last attribute and that it was
  // kept.
  EXPECT_NE(taken.output.find("a10000=\"v\"/>"), std::string::npos);
}

// xsl:include and xsl:import read from the style sheet's folder and below, and from the
// folders the settings name; any other file is refused as a network location is, whether it
// exists or not, also through "..", an absolute path or a symbolic link.
TEST_F(KvXmlTransformTest, TransformNode_IncludesOnlyFromAllowedFolders) {
  ASSERT_TRUE(std::filesystem::create_directories(Path("sheets/sub")));
  ASSERT_TRUE(std::filesystem::create_directories(Path("other")));
  const std::string part = Sheet("<xsl:template name=\"inc\">inc</xsl:template>");
  kvtest::WriteFile(Path("sheets/sub/part.xsl"), part);
  kvtest::WriteFile(Path("other/part.xsl"), part);
  // The link lies in the allowed folder and its target does not; judging the name without
  // following it would let it in.
  std::filesystem::create_symlink(Path("other/part.xsl"), Path("sheets/link.xsl"));
  kvtest::WriteFile(Path("source.xml"), kSource);
  struct Row {
    const char* name;
    std::string href;
    bool allowed;  // with the default settings
  };
  const Row rows[] = {
      {"below", "sub/part.xsl", true},
      {"below_absolute", Path("sheets/sub/part.xsl"), true},
      {"sibling", "../other/part.xsl", false},
      {"sibling_missing", "../other/missing.xsl", false},
      {"through_below", "sub/../../other/part.xsl", false},
      {"absolute", Path("other/part.xsl"), false},
      {"symbolic_link", "link.xsl", false},
      {"system_file", "/etc/passwd", false},
  };
  for (const Row& row : rows) {
    for (const char* element : {"xsl:include", "xsl:import"}) {
      SCOPED_TRACE(std::string(row.name) + " " + element);
      kvtest::WriteFile(Path("sheets/main.xsl"),
                        Sheet(std::string("<") + element + " href=\"" + row.href +
                              "\"/><xsl:output method=\"text\"/><xsl:template match=\"/\">"
                              "<xsl:call-template name=\"inc\"/></xsl:template>"));
      const Outcome outcome = Run(Path("source.xml"), Path("sheets/main.xsl"));
      if (row.allowed) {
        EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
        EXPECT_EQ(outcome.output, "inc");
      } else {
        EXPECT_EQ(outcome.hr, KVXML::KVXML_E_XSLT_SECURITY);
        // sibling_missing gets the same wording as a file that exists, so a style sheet cannot
        // learn from the answer what lies outside its folder.
        EXPECT_NE(outcome.description.find("Loading of a non-local style sheet refused: "),
                  std::string::npos)
            << outcome.description;
        EXPECT_EQ(outcome.description.find("root:"), std::string::npos);
      }
      // Named in the settings, the other folder is allowed.
      KVXML::TransformSettings settings;
      settings.include_folders.push_back(Path("other"));
      // Opened only now, so the run above went by the default folders and this one by the enlarged
      // list.
      KVXML::TransformSettingsScope scope(settings);
      const Outcome named = Run(Path("source.xml"), Path("sheets/main.xsl"));
      // Naming the folder does not help these two: one file does not exist, and the other lies
      // outside both folders. The causes differ, so only success is ruled out.
      if (std::string(row.name) == "sibling_missing" || std::string(row.name) == "system_file") {
        EXPECT_NE(named.hr, S_OK);
      } else {
        EXPECT_EQ(named.hr, S_OK) << named.description;
        EXPECT_EQ(named.output, "inc");
      }
    }
  }
}

// Attributes declared as ID in the internal DTD subset (a prefixed one too, and in a template's
// match pattern) and unparsed entities reach the transformation as xsltproc gives them on the
// same files; an external DTD is still never read, so what it declares is not known.
TEST_F(KvXmlTransformTest, TransformNode_DtdIdsAndUnparsedEntities) {
  // Used twice, as the internal subset of one file and as the external DTD of the other, so the
  // two sources differ only in where the declarations stand.
  const std::string subset =
      "<!NOTATION png SYSTEM \"image/png\">\n"
      "<!ENTITY pic SYSTEM \"pic.png\" NDATA png>\n"
      "<!ENTITY far SYSTEM \"http://example.org/far.png\" NDATA png>\n"
      "<!ATTLIST item key ID #IMPLIED>\n"
      "<!ATTLIST p:item p:key ID #IMPLIED>\n"
      "<!ATTLIST r pic ENTITY #IMPLIED>\n";
  const std::string body =
      "<r xmlns:p=\"urn:p\" pic=\"pic\">\n  <item key=\"a\">first</item>\n"
      "  <item key=\"b\">second</item>\n  <p:item p:key=\"pa\">third</p:item>\n"
      "  <item key=\"c\">fourth</item>\n</r>\n";
  kvtest::WriteFile(Path("internal.xml"),
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n" + subset + "]>\n" + body);
  kvtest::WriteFile(Path("ids.dtd"), subset);
  kvtest::WriteFile(Path("external.xml"),
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"ids.dtd\">\n" + body);
  // For the internal file, b gives second, pa gives third, three of the four listed IDs exist, far
  // keeps its absolute address, pic is resolved against the source's folder, which substring-after
  // strips again, and none is empty. The templates then run in document order, so pa, the third
  // item, answers before c, the fourth; the other two match only the empty template.
  kvtest::WriteFile(
      Path("ids.xsl"),
      Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\">[<xsl:value-of "
            "select=\"id('b')\"/>][<xsl:value-of select=\"id('pa')\"/>][<xsl:value-of "
            "select=\"count(id('a c pa nothere'))\"/>][<xsl:value-of "
            "select=\"unparsed-entity-uri('far')\"/>][<xsl:value-of "
            "select=\"substring-after(unparsed-entity-uri(/r/@pic), '" +
                Dir() +
                "/')\"/>][<xsl:value-of "
                "select=\"unparsed-entity-uri('none')\"/>]<xsl:apply-templates "
                "select=\"//item | //p:item\"/></xsl:template><xsl:template "
                "match=\"id('c')\">(matched c)</xsl:template><xsl:template "
                "match=\"id('pa')\">(matched pa)</xsl:template><xsl:template match=\"*\"/>",
            " xmlns:p=\"urn:p\""));
  // Recorded from xsltproc 1.1.35 on these files.
  const struct {
    const char* source;
    const char* expected;
  } rows[] = {
      {"internal.xml",
       "[second][third][3][http://example.org/far.png][pic.png][](matched pa)(matched c)"},
      {"external.xml", "[][][0][][][]"},
  };
  // Without the declarations the key attributes are no IDs and the entities are unknown, so
  // external.xml gives empty brackets and a count of 0, still with S_OK.
  for (const auto& [source, expected] : rows) {
    SCOPED_TRACE(source);
    const Outcome outcome = Run(Path(source), Path("ids.xsl"));
    EXPECT_EQ(outcome.hr, S_OK) << outcome.description;
    EXPECT_EQ(outcome.output, expected);
    // Where xsltproc is installed, it gives the same when it too reads no external DTD.
    if (access("/usr/bin/xsltproc", X_OK) == 0) {
      // --novalid keeps xsltproc from loading the DTD and --nonet from using the network, which
      // matches what the transformation under test does. The quotes let the paths hold spaces.
      const std::string command = "/usr/bin/xsltproc --nonet --novalid '" + Path("ids.xsl") +
                                  "' '" + Path(source) + "' 2>/dev/null";
      std::string theirs;
      if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
          theirs.append(buffer, n);
        pclose(pipe);
      }
      EXPECT_EQ(outcome.output, theirs);
    }
  }
}

// The source the transformation reads from its file has the loaded document's white space:
// blank text only as an element's sole child, whatever splits a run. A document whose file is
// gone by the time of the transformation is taken from the loaded tree: both give the same.
TEST_F(KvXmlTransformTest, TransformNode_SourceKeepsTheDomsWhiteSpace) {
  // Each element tries one way to form or split a blank run. f is only an entity of two spaces and
  // stays; g is one blank, the entity and one blank, four spaces as a single run; h holds a t and
  // keeps its blanks; in e and i an instruction stands beside the blanks, so they go; in j the
  // line end is normalised to one \n; k has a line break inside its tag only.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY sp \"  \"><!ENTITY t \"t\">]>\n"
      "<r>\n  <a> </a>\n  <b>x <!--c--> y</b>\n  <c>  <d/>  </c>\n  <e><?p q?>  </e>\n"
      "  <f>&sp;</f><g> &sp; </g><h> &t; </h><i>\t<?p d?>\n</i><j>\r\n</j><k\n/>\n</r>\n";
  kvtest::WriteFile(Path("ws.xml"), text);
  kvtest::WriteFile(Path("copy.xsl"),
                    Sheet("<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template>"));
  const Outcome from_file = Run(Path("ws.xml"), Path("copy.xsl"));
  ASSERT_EQ(from_file.hr, S_OK) << from_file.description;
  EXPECT_EQ(from_file.output,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><a> </a><b>x <!--c--> y</b><c><d/></c>"
            "<e><?p q?></e><f>  </f><g>    </g><h> t </h><i><?p d?></i><j>\n</j><k/></r>\n");

  IXMLDOMDocumentPtr source = Load(Path("ws.xml"));
  IXMLDOMDocumentPtr sheet = Load(Path("copy.xsl"));
  // With the file gone after the load, the transformation can only use the tree in memory, the
  // second of the two ways a source is supplied.
  ASSERT_TRUE(std::filesystem::remove(Path("ws.xml")));
  _bstr_t copied = source->TransformNode(sheet);
  EXPECT_EQ(KvUUtf8::ToUtf8(copied), from_file.output);
}

TEST_F(KvXmlTransformTest, TransformNode_FilesChangedAfterTheLoadAreNotReadAgain) {
  // Prints the text of r and the number of x elements. The loaded source gives loaded/1, the
  // changed one would give LATER!/0, and the sheet written later would print other.
  const std::string sheet_text = Sheet(
      "<xsl:output method=\"text\"/>"
      "<xsl:template match=\"/\"><xsl:value-of select=\"/r\"/>"
      "<xsl:text>/</xsl:text><xsl:value-of select=\"count(//x)\"/></xsl:template>");
  // The same size and modification time, or a new file put in the old one's place: either way
  // the transform works on what was loaded.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "rewritten in place");
    kvtest::WriteFile(Path("src.xml"), "<r>loaded<x/></r>");
    kvtest::WriteFile(Path("t.xsl"), sheet_text);
    IXMLDOMDocumentPtr source = Load(Path("src.xml"));
    IXMLDOMDocumentPtr sheet = Load(Path("t.xsl"));
    ASSERT_TRUE(source && sheet);
    const auto mtime = std::filesystem::last_write_time(Path("src.xml"));
    // As many bytes as the first text, since LATER! is as long as loaded and y as x, so the size
    // does not betray the change.
    const std::string changed = "<r>LATER!<y/></r>";
    if (replace) {
      kvtest::WriteFile(Path("new.xml"), changed);
      std::filesystem::rename(Path("new.xml"), Path("src.xml"));
    } else {
      kvtest::WriteFile(Path("src.xml"), changed);
    }
    // Restores the time noted before the change, so a check of size and time alone would take the
    // file for the loaded one.
    std::filesystem::last_write_time(Path("src.xml"), mtime);
    kvtest::WriteFile(Path("t.xsl"), Sheet("<xsl:template match=\"/\">other</xsl:template>"));
    _bstr_t text = source->TransformNode(sheet);
    EXPECT_EQ(KvUUtf8::ToUtf8(text), "loaded/1");
  }
}

// A file transformed straight from the disk gives what the loaded document gives, blank text
// and failures included; a file the load could judge otherwise (a document type declaration,
// a namespace error, anything not well-formed, not a regular file) is left to the load, with
// nothing written.
TEST_F(KvXmlTransformTest, TransformFileToObject_TakesPlainFilesAndLeavesTheRestToTheLoad) {
  kvtest::WriteFile(Path("copy.xsl"),
                    Sheet("<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template>"));
  kvtest::WriteFile(Path("stop.xsl"), Sheet("<xsl:template match=\"/\"><xsl:message "
                                            "terminate=\"yes\">halt</xsl:message></xsl:template>"));
  struct Row {
    const char* name;
    const char* text;  // null: no such file
    const char* sheet;
    // true: transformed without a DOM document of the source; false: answered with S_FALSE, so
    // that the caller loads the file instead.
    bool straight;
  };
  const Row rows[] = {
      {"plain", kSource, "copy.xsl", true},
      {"blank_text", "<r>\n  <a> </a>\n  <b>x <!--c--> y</b>\n  <c>  <d/>  </c>\n</r>", "copy.xsl",
       true},
      {"terminated", kSource, "stop.xsl", true},
      {"declaration", "<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>", "copy.xsl", false},
      {"namespace_error", "<p:r/>", "copy.xsl", false},
      {"not_well_formed", "<r>", "copy.xsl", false},
      {"missing", nullptr, "copy.xsl", false},
  };
  IXMLDOMDocumentPtr sheets[] = {Load(Path("copy.xsl")), Load(Path("stop.xsl"))};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Path(std::string(row.name) + ".xml");
    if (row.text) kvtest::WriteFile(path, row.text);
    IXMLDOMDocumentPtr& sheet = sheets[std::string(row.sheet) == "copy.xsl" ? 0 : 1];
    StringStream stream;
    // Filled beforehand so that a success has to clear it: the comparison below expects an empty
    // description then.
    std::wstring description = L"stale";
    const HRESULT hr =
        KVXML::TransformFileToObject(kvtest::Wide(path).c_str(), sheet,
                                     _variant_t(static_cast<IUnknown*>(&stream)), &description);
    if (!row.straight) {
      EXPECT_EQ(hr, S_FALSE);
      // No byte may have reached the stream, or a caller that goes on to load the document would
      // write its output after leftovers.
      EXPECT_EQ(stream.bytes, "");
      continue;
    }
    // The ordinary way, through a loaded document, supplies the expected values, so the two ways
    // are held together without a written result. For the terminated row both give the same code,
    // the message halt and no output.
    const Outcome loaded = Run(path, Path(row.sheet));
    EXPECT_EQ(hr, loaded.hr);
    EXPECT_EQ(stream.bytes, loaded.output);
    EXPECT_EQ(KvUUtf8::ToUtf8(description.c_str()), loaded.description);
  }
}
