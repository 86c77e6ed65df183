// File: Hostile_test.cpp
// Hostile files through the read stream (validation off and on), the validator and the XSLT
// processor, and hostile style sheets through the XSLT processor. Each run happens in a
// forked child under a time and an address-space limit, in a German locale, with a listener on
// the loopback interface: it must end with the error of its part, restore the locale, bring
// the marker files' text into nothing it answers, logs or writes, write no file and open no
// connection. KVTEST_DUMP=1 in the environment prints what each child reported.
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvHostile.h"
#include "KvTestSupport.h"

using namespace kvtest::hostile;

namespace {

constexpr const char* kLocale = "de_DE.UTF-8";
constexpr const char* kOpenLogLine =
    "Unknown XML stream file open error in KvUXMLDOMReadStream::FormatErrorMessage";

const char kIdentity[] = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>
</xsl:stylesheet>
)xsl";

std::string Utf8(const KvUWideStringBuffer& text) {
  return kvtest::Utf8(text.Str());
}

// Every element of an opened document, with the attributes the cases use and the character
// data, into `texts`; the first note's text into `note`.
void Walk(KvUXMLDOMReadStream& stream, std::string& texts, std::string& note) {
  static const wchar_t* const kNames[] = {L"name",   L"revision", L"id",    L"count", L"mass",
                                          L"active", L"code",     L"units", L"a0",    L"a99999"};
  KvUWideStringBuffer value;
  for (const wchar_t* name : kNames) {
    if (stream.AttributeOpt(name, &value, L""))
      texts += kvtest::Utf8(name) + "=" + Utf8(value) + " ";
  }
  if (stream.CharacterDataOpt(&value, L"")) texts += Utf8(value) + " ";
  KvUWideStringBuffer child;
  while (stream.BeginUnknownElement(&child)) {
    if (child.Str() == L"note" && note.empty()) {
      KvUWideStringBuffer text;
      if (stream.CharacterDataOpt(&text, L"")) note = "[" + Utf8(text) + "]";
    }
    Walk(stream, texts, note);
    stream.EndElement(child);
  }
}

// The message each read stream code comes with.
void ExpectMessageOfCode(int code, const std::string& message, const std::string& log) {
  switch (code) {
    case kOpens:
      EXPECT_EQ(message, "");
      break;
    case kSchemaNotFound:
      EXPECT_EQ(message.rfind("Cannot find schema file", 0), 0u) << message;
      break;
    case kNotValid:
      EXPECT_EQ(message.rfind("The XML file is invalid.\n\nLine ", 0), 0u) << message;
      break;
    case kNotWellFormed:
      EXPECT_EQ(message, "The XML file is invalid.");
      break;
    case kNoVersion:
      EXPECT_EQ(message, "");
      EXPECT_NE(log.find(kOpenLogLine), std::string::npos) << log;
      break;
    default:
      ADD_FAILURE() << "unexpected code " << code << ": " << message;
  }
}

// The temporary folder of one test holding the marker files, a loopback listener, and the
// bounded child runs with their common checks.
class HostileTest : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }

  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(m_listener.Listening());
    m_scene.dir = Dir();
    m_scene.url = m_listener.Url("");
    WriteMarkerFiles(m_scene);
    kvtest::WriteFile(Path("identity.xsl"), kIdentity);
    // Every case runs in the German locale, to see that it is restored.
    if (!kvtest::LocaleInstalled(kLocale)) GTEST_SKIP() << kvtest::MissingLocale(kLocale);
  }

  // Runs `consume` in a bounded child and checks what every run must satisfy; `output` names
  // the one file the run may leave (empty: none).
  Report Run(const std::function<void(Report&)>& consume, const std::string& output = "") {
    const std::string before = ListFiles(Dir());
    const ChildResult result = RunBounded(m_limits, [&](Report& report) {
      if (!std::setlocale(LC_ALL, kLocale)) {
        report["child-error"] = std::string("the locale ") + kLocale + " is not installed";
        return;
      }
      kvtest::LogCapture log;
      consume(report);
      report["log"] = log.Text();
      report["locale"] = kvtest::CurrentLocale();
    });
    EXPECT_TRUE(result.Ok()) << result.Describe();
    Report report = result.report;
    if (std::getenv("KVTEST_DUMP"))
      for (const auto& [key, value] : report)
        std::fprintf(stderr, "  %s = [%s]\n", key.c_str(), value.substr(0, 300).c_str());
    EXPECT_EQ(report["locale"], kLocale);
    for (const auto& [key, value] : report)
      EXPECT_EQ(value.find(kMarker), std::string::npos) << "the marker reached " << key;
    EXPECT_FALSE(m_listener.Contacted()) << "a connection was made";
    std::string after = ListFiles(Dir());
    if (!output.empty() && kvtest::FileExists(Path(output))) {
      std::remove(Path(output).c_str());
      after = ListFiles(Dir());
    }
    EXPECT_EQ(after, before) << "files were written";
    return report;
  }

  Report ReadStream(const std::string& file, bool validate) {
    return Run([&](Report& report) {
      KvUOption::SetBoolean("general.xml.validate", validate);
      KvUXMLDOMReadStream stream;
      const bool opened = stream.Open(kvtest::Wide(Path(file)).c_str(), !validate);
      report["opened"] = opened ? "1" : "0";
      report["code"] = std::to_string(stream.GetErrorCode());
      KvUWideStringBuffer message;
      stream.GetErrorString(&message);
      report["message"] = Utf8(message);
      if (opened) {
        std::string texts, note;
        const bool in_document = stream.BeginDocument(L"exchange", true);
        if (in_document) Walk(stream, texts, note);
        report["walked"] = in_document && stream.EndDocument(L"exchange") ? "1" : "0";
        stream.GetErrorString(&message);
        report["walk-message"] = Utf8(message);
        report["texts"] = texts;
        report["note"] = note;
      }
      stream.Close();
    });
  }

  Report Validate(const std::string& file) {
    return Run([&](Report& report) {
      KvUXMLSchemaValidator validator;
      report["result"] = std::to_string(validator.ValidateURL(kvtest::Wide(Path(file)).c_str()));
      report["hresult"] = std::to_string(validator.GetErrorCode());
      report["message"] = kvtest::Utf8(validator.GetErrorMessage());
      report["line"] = std::to_string(validator.GetErrorLine());
      report["uri"] = kvtest::Utf8(validator.GetSchemaURI());
    });
  }

  Report Transform(const std::string& source, const std::string& sheet) {
    return Run(
        [&](Report& report) {
          const bool done = KvUXSLTProcessor::TransformToFile(
              kvtest::Wide(Path(source)).c_str(), kvtest::Wide(Path(sheet)).c_str(),
              kvtest::Wide(Path("out.xml")).c_str());
          report["done"] = done ? "1" : "0";
          report["written"] = kvtest::FileExists(Path("out.xml")) ? "1" : "0";
          report["output"] = kvtest::ReadFile(Path("out.xml"));
        },
        "out.xml");
  }

  LocalListener m_listener;
  Scene m_scene;
  Limits m_limits;  // of every child run
};

// ---------------------------------------------------------------------------------------------
// Hostile files.

class HostileFileTest : public HostileTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    m_limits = LimitsFor(GetParam());
    kvtest::WriteFile(Path("input.xml"), GetParam().document(m_scene));
  }
};

void ExpectOpenedAsExpected(Report& report, const Expect& expect) {
  EXPECT_EQ(report["walked"], "1") << report["walk-message"];
  if (expect.note) {
    EXPECT_EQ(report["note"], expect.note);
  }
}

TEST_P(HostileFileTest, ReadStreamWithoutValidation) {
  Report report = ReadStream("input.xml", false);
  const Expect& expect = GetParam().expect;
  EXPECT_EQ(report["code"], std::to_string(expect.plain)) << report["message"];
  ExpectMessageOfCode(expect.plain, report["message"], report["log"]);
  if (expect.plain == kOpens) ExpectOpenedAsExpected(report, expect);
}

TEST_P(HostileFileTest, ReadStreamWithValidation) {
  Report report = ReadStream("input.xml", true);
  const Expect& expect = GetParam().expect;
  EXPECT_EQ(report["code"], std::to_string(expect.validating)) << report["message"];
  ExpectMessageOfCode(expect.validating, report["message"], report["log"]);
  if (expect.validating == kOpens) ExpectOpenedAsExpected(report, expect);
  if (expect.validating == kNotValid) {
    char code[32];
    std::snprintf(code, sizeof code, "\nCode %08x\n", static_cast<unsigned>(expect.error));
    EXPECT_NE(report["message"].find(code), std::string::npos) << report["message"];
  }
}

TEST_P(HostileFileTest, Validator) {
  Report report = Validate("input.xml");
  const Expect& expect = GetParam().expect;
  EXPECT_EQ(report["result"], std::to_string(expect.validator)) << report["message"];
  if (expect.validator == kInvalid) {
    EXPECT_EQ(std::stol(report["hresult"]), expect.error);
    EXPECT_NE(report["message"], "");
    EXPECT_GE(std::stoi(report["line"]), 1);
  } else {
    EXPECT_EQ(report["hresult"], "0");
    EXPECT_EQ(report["message"], "");
  }
}

TEST_P(HostileFileTest, XsltSource) {
  Report report = Transform("input.xml", "identity.xsl");
  const Expect& expect = GetParam().expect;
  EXPECT_EQ(report["done"], expect.transforms ? "1" : "0") << report["log"];
  EXPECT_EQ(report["written"], report["done"]);
  if (!expect.transforms) {
    // A file that loads but that the transform refuses fails in the transformation step.
    const char* first_line = expect.plain == kOpens ? "Caught exception in transformNode: HR = "
                                                    : "Failed to load XML file:\n";
    EXPECT_EQ(report["log"].rfind(first_line, 0), 0u) << report["log"];
  } else {
    EXPECT_EQ(report["log"], "");
  }
  if (expect.transforms && expect.note && std::string(expect.note) == "[]") {
    EXPECT_NE(report["output"].find("<note/>"), std::string::npos) << report["output"];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFileTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// A file cut short anywhere before its end fails as not well-formed without validation. With
// validation the schema is not found while the document element's start tag misses its schema
// location; once the location is complete the file is not valid, and the read stream says so
// exactly when the validator does.
TEST_F(HostileTest, TruncatedAtEveryByte) {
  const std::string whole = Exchange(Catalogue());
  const std::size_t location_end = whole.find(kLocation500) + std::strlen(kLocation500) + 1;
  const std::size_t tag_end = whole.find('>', whole.find("<exchange")) + 1;
  Report report = Run([&](Report& out) {
    std::string wrong;
    for (std::size_t length = 0; length + 1 < whole.size(); ++length) {
      kvtest::WriteFile(Path("cut.xml"), whole.substr(0, length));
      const std::wstring path = kvtest::Wide(Path("cut.xml"));
      KvUOption::SetBoolean("general.xml.validate", false);
      KvUXMLDOMReadStream plain;
      const bool plain_opened = plain.Open(path.c_str(), true);
      KvUOption::SetBoolean("general.xml.validate", true);
      KvUXMLDOMReadStream validating;
      const bool validating_opened = validating.Open(path.c_str(), false);
      KvUXMLSchemaValidator validator;
      const int verdict = validator.ValidateURL(path.c_str());
      const bool verdict_fits = length >= tag_end ? verdict == kInvalid
                                : length < location_end
                                    ? verdict == kNoSchema
                                    : verdict == kInvalid || verdict == kNoSchema;
      const int stream_code = verdict == kInvalid ? kNotValid : kSchemaNotFound;
      if (plain_opened || plain.GetErrorCode() != kNotWellFormed || validating_opened ||
          validating.GetErrorCode() != stream_code || !verdict_fits)
        wrong += std::to_string(length) + ":" + std::to_string(plain.GetErrorCode()) + "/" +
                 std::to_string(validating.GetErrorCode()) + "/" + std::to_string(verdict) + " ";
    }
    std::remove(Path("cut.xml").c_str());
    out["wrong"] = wrong;
  });
  EXPECT_EQ(report["wrong"], "")
      << "length:plain/validating/validator of the cuts that ended otherwise";
}

// A catalogue whose parts' notes hold `text` bytes in all, `per_note` bytes each.
std::string CatalogueOfNotes(std::size_t text, std::size_t per_note) {
  std::string body = "  <catalogue name=\"Fasteners\" revision=\"3\">\n";
  body.reserve(text + text / per_note * 100 + 200);
  for (std::size_t i = 0; i * per_note < text; ++i)
    body += "    <part id=\"" + std::to_string(i + 1) +
            "\" name=\"Bolt\" count=\"12\" mass=\"0.25\" active=\"1\"><note>" +
            std::string(per_note, 'x') + "</note></part>\n";
  return Exchange(body + "  </catalogue>\n");
}

// One text node of 32 MiB costs about what the same text over many nodes costs, to validate,
// to load and to load validated, measured against that reference in the same child: work linear in
// the text is well inside five times the reference, while handing the schema validator the parser's
// pieces one by one (it appends each to the value it keeps) takes over thirty times.
TEST_F(HostileTest, OneLargeTextNode) {
  constexpr std::size_t kText = std::size_t(32) << 20;
  kvtest::WriteFile(Path("one.xml"), CatalogueOfNotes(kText, kText));
  kvtest::WriteFile(Path("many.xml"), CatalogueOfNotes(kText, 1024));
  using Clock = std::chrono::steady_clock;
  // The best of two runs, in microseconds; "" when `run` answers false.
  auto time = [](const std::function<bool()>& run) {
    long long best = -1;
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      if (!run()) return std::string();
      const long long took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (best < 0 || took < best) best = took;
    }
    return std::to_string(best);
  };
  Report report = Run([&](Report& out) {
    KvUOption::SetBoolean("general.xml.validate", false);
    for (const char* file : {"one.xml", "many.xml"}) {
      const std::wstring path = kvtest::Wide(Path(file));
      out[std::string("validate ") + file] = time([&] {
        KvUXMLSchemaValidator validator;
        return validator.ValidateURL(path.c_str()) == kValid;
      });
      out[std::string("load ") + file] = time([&] {
        KvUXMLDOMReadStream stream;
        return stream.Open(path.c_str(), true);
      });
      out[std::string("validated load ") + file] = time([&] {
        KvUOption::SetBoolean("general.xml.validate", true);
        KvUXMLDOMReadStream stream;
        KvUOption::SetBoolean("general.xml.validate", false);
        return stream.Open(path.c_str(), false);
      });
    }
    KvUXMLDOMReadStream stream;
    KvUWideStringBuffer note;
    if (stream.Open(kvtest::Wide(Path("one.xml")).c_str(), true) &&
        stream.BeginDocument(L"exchange", true) && stream.BeginElement(L"catalogue", false) &&
        stream.BeginElement(L"part", false) && stream.BeginElement(L"note", false) &&
        stream.CharacterDataReq(&note))
      out["note length"] = std::to_string(note.GetLength());
  });
  EXPECT_EQ(report["note length"], std::to_string(kText));
  const long long slack = 500000 * static_cast<long long>(kTimeScale);
  for (const char* step : {"validate ", "load ", "validated load "}) {
    SCOPED_TRACE(step);
    const std::string one = report[std::string(step) + "one.xml"];
    const std::string many = report[std::string(step) + "many.xml"];
    ASSERT_NE(one, "") << "the one-node file failed";
    ASSERT_NE(many, "") << "the many-node file failed";
    EXPECT_LT(std::stoll(one), 5 * std::stoll(many) + slack)
        << "one node " << one << " us, many " << many << " us";
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile style sheets, applied to a valid source.

struct SheetCase {
  const char* name;
  std::function<std::string(const Scene&)> sheet;
  // How the log begins when the transformation is refused; null when it succeeds.
  const char* failure;
};

void PrintTo(const SheetCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr const char* kRefused = "Caught exception in transformNode: HR = 0x80a10012 - ";
constexpr const char* kFailed = "Caught exception in transformNode: HR = 0x80a10010 - ";
// A limit of the transform, named first.
constexpr const char* kTimeLimit =
    "Caught exception in transformNode: HR = 0x80a10006 - The transformation took longer than "
    "its time limit of ";
constexpr const char* kMemoryLimit =
    "Caught exception in transformNode: HR = 0x80a10006 - The transformation needs more memory "
    "than its limit of ";
constexpr const char* kAttributeLimit =
    "Caught exception in transformNode: HR = 0x80a10006 - An element of the transformation "
    "result would carry more than 10000 attributes";

// A named template that calls itself with `param` changed by `step`, `calls` times per level,
// until `stop` holds; the result of the last level is `leaf`.
std::string Recursion(const std::string& param, const std::string& start, const std::string& step,
                      const std::string& stop, const std::string& leaf, int calls) {
  std::string call = "<xsl:call-template name=\"r\"><xsl:with-param name=\"" + param +
                     "\" select=\"" + step +
                     "\"/><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
                     "</xsl:call-template>";
  std::string calls_text;
  for (int i = 0; i < calls; ++i) calls_text += call;
  return "<xsl:template name=\"r\"><xsl:param name=\"" + param +
         "\"/><xsl:param name=\"n\"/>"
         "<xsl:choose><xsl:when test=\"" +
         stop + "\">" + leaf + "</xsl:when><xsl:otherwise>" + calls_text +
         "</xsl:otherwise></xsl:choose></xsl:template><xsl:template match=\"/\">"
         "<r><xsl:call-template name=\"r\"><xsl:with-param name=\"" +
         param + "\" select=\"" + start +
         "\"/><xsl:with-param name=\"n\" select=\"30\"/></xsl:call-template></r>"
         "</xsl:template>";
}

std::string Sheet(const std::string& body, const std::string& namespaces = "",
                  const std::string& version = "1.0") {
  return "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"" + version +
         "\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"" + namespaces + ">\n" + body +
         "\n</xsl:stylesheet>\n";
}

std::vector<SheetCase> SheetCases() {
  using S = const Scene&;
  const std::string exsl =
      " xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\"";
  return {
      {"control",
       [](S) {
         return Sheet(
             "<xsl:template match=\"/\"><r><xsl:value-of "
             "select=\"count(//part)\"/></r></xsl:template>");
       },
       nullptr},
      {"document_relative",
       [](S) {
         return Sheet(
             "<xsl:template match=\"/\"><r><xsl:copy-of "
             "select=\"document('marker.xml')\"/></r></xsl:template>");
       },
       kRefused},
      {"document_absolute",
       [](S s) {
         return Sheet("<xsl:template match=\"/\"><r><xsl:copy-of select=\"document('file://" +
                      s.Path("marker.xml") + "')\"/></r></xsl:template>");
       },
       kRefused},
      {"document_url",
       [](S s) {
         return Sheet("<xsl:template match=\"/\"><r><xsl:copy-of select=\"document('" + s.url +
                      "x.xml')\"/></r></xsl:template>");
       },
       kRefused},
      {"exsl_document",
       [exsl](S s) {
         return Sheet("<xsl:template match=\"/\"><exsl:document href=\"" + s.Path("written.txt") +
                          "\" method=\"text\">written</exsl:document><r/></xsl:template>",
                      exsl);
       },
       kRefused},
      {"xsl_document",
       [](S s) {
         return Sheet("<xsl:template match=\"/\"><xsl:document href=\"" + s.Path("written.txt") +
                          "\" method=\"text\">written</xsl:document><r/></xsl:template>",
                      "", "1.1");
       },
       kRefused},
      {"saxon_output",
       [](S s) {
         return Sheet("<xsl:template match=\"/\"><saxon:output href=\"" + s.Path("written.txt") +
                          "\">written</saxon:output><r/></xsl:template>",
                      " xmlns:saxon=\"http://icl.com/saxon\" extension-element-prefixes=\"saxon\"");
       },
       kRefused},
      {"include_url",
       [](S s) {
         return Sheet("<xsl:include href=\"" + s.url +
                      "inc.xsl\"/><xsl:template match=\"/\"><r/></xsl:template>");
       },
       kRefused},
      {"import_marker",
       [](S) {
         return Sheet(
             "<xsl:import href=\"marker.xml\"/><xsl:template match=\"/\"><r/></xsl:template>");
       },
       kFailed},
      {"entity_in_sheet",
       [](S) {
         return "<?xml version=\"1.0\"?>\n<!DOCTYPE xsl:stylesheet [<!ENTITY leak SYSTEM "
                "\"marker.txt\">]>\n" +
                Sheet("<xsl:template match=\"/\"><r>&leak;</r></xsl:template>").substr(22);
       },
       nullptr},
      {"infinite_recursion",
       [](S) {
         return Sheet(
             "<xsl:template name=\"loop\"><xsl:call-template name=\"loop\"/></xsl:template>"
             "<xsl:template match=\"/\"><xsl:call-template name=\"loop\"/></xsl:template>");
       },
       kFailed},
      // The limits' defaults: a template that calls itself twice per level, 30 levels deep,
      // is stopped by the time limit; a string doubled 29 times (512 MiB) by the memory
      // limit; 65,536 attributes on one result element by the attribute limit.
      {"exponential_recursion", [](S) { return Sheet(Recursion("s", "0", "$s", "$n = 0", "", 2)); },
       kTimeLimit},
      {"string_doubling",
       [](S) {
         return Sheet(Recursion("s", "'a'", "concat($s, $s)", "$n = 1",
                                "<xsl:value-of select=\"string-length($s)\"/>", 1));
       },
       kMemoryLimit},
      {"result_attributes",
       [](S) {
         return Sheet(
             "<xsl:template match=\"/\"><r><xsl:call-template name=\"a\"/></r></xsl:template>"
             "<xsl:template name=\"a\"><xsl:param name=\"n\" select=\"16\"/><xsl:param "
             "name=\"i\" select=\"0\"/><xsl:choose><xsl:when test=\"$n = 0\"><xsl:attribute "
             "name=\"{concat('a', $i)}\">v</xsl:attribute></xsl:when><xsl:otherwise>"
             "<xsl:call-template name=\"a\"><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
             "<xsl:with-param name=\"i\" select=\"2 * $i\"/></xsl:call-template>"
             "<xsl:call-template name=\"a\"><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
             "<xsl:with-param name=\"i\" select=\"2 * $i + 1\"/></xsl:call-template>"
             "</xsl:otherwise></xsl:choose></xsl:template>");
       },
       kAttributeLimit},
      // Outside the style sheet's folder: refused as a network location is, whether the file
      // exists or not, and nothing of it is told.
      {"include_outside",
       [](S) {
         return Sheet(
             "<xsl:include href=\"/etc/passwd\"/><xsl:template match=\"/\"><r/></xsl:template>");
       },
       kRefused},
      {"import_outside_missing",
       [](S) {
         return Sheet(
             "<xsl:import href=\"../kvuxml-none/x.xsl\"/><xsl:template match=\"/\"><r/>"
             "</xsl:template>");
       },
       kRefused},
      {"infinite_apply_templates",
       [](S) {
         return Sheet(
             "<xsl:template match=\"/|*\"><xsl:apply-templates select=\"/\"/></xsl:template>");
       },
       kFailed},
  };
}

class HostileSheetTest : public HostileTest, public ::testing::WithParamInterface<SheetCase> {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    kvtest::WriteFile(Path("source.xml"), Exchange(Catalogue()));
    kvtest::WriteFile(Path("sheet.xsl"), GetParam().sheet(m_scene));
  }
};

TEST_P(HostileSheetTest, XsltProcessor) {
  Report report = Transform("source.xml", "sheet.xsl");
  const char* failure = GetParam().failure;
  EXPECT_EQ(report["done"], failure ? "0" : "1") << report["log"];
  EXPECT_EQ(report["written"], report["done"]);
  if (failure) {
    EXPECT_EQ(report["log"].rfind(failure, 0), 0u) << report["log"];
  } else {
    EXPECT_EQ(report["log"], "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileSheetTest, ::testing::ValuesIn(SheetCases()),
                         [](const ::testing::TestParamInfo<SheetCase>& info) {
                           return info.param.name;
                         });

}  // namespace
