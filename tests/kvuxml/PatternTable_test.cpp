// File: tests/kvuxml/PatternTable_test.cpp
// The table of schema patterns: everyday ones are accepted and match hostile 64 KiB values in
// bounded child processes; slow ones are refused with their name and reason; the validator's
// trusted-patterns setting lets a refused one through; a value libxml2's matcher gives up on is
// reported as not checked against the named pattern.
//
// KVUXML_PATTERN_TABLE_LONG=1 runs the long form: values of 1 Mi pieces mixing each row's hostile
// pieces, and every refused row trusted against its hostile values, which must then outlast the
// bound (showing that the refusals and the hostile values are not idle).

#include <kvcom/KvCom.h>
#include <kvuxml/KvUXMLSchemaValidator.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KvHostile.h"
#include "KvTestSupport.h"

namespace {

using Result = KvUXMLSchemaValidator::ValidationResult;

// A hostile value: `prefix`, then `unit` repeated 64 Ki times (at least 64 KiB), then `suffix`.
struct Hostile {
  std::string prefix;
  std::string unit;
  std::string suffix;
};

struct Row {
  const char* pattern;  // UTF-8, as in the schema
  // Empty: accepted; else the reason's end the refusal gives ("(exponential)", "(polynomial,
  // degree 2)").
  const char* refusal;
  std::vector<Hostile> hostile;
};

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      // Everyday patterns, matched in linear time.
      {"-?\\d+(\\.\\d+)?", "", {{"-", "1", "x"}, {"1.", "1", "."}, {"", "\xD9\xA3", "."}}},
      {"[+-]?\\d+(\\.\\d+)?([eE][+-]?\\d+)?", "", {{"+", "9", "e"}, {"1.", "5", "E+"}}},
      {"(\\w|-)+", "", {{"", "a-", "!"}, {"", "\xC3\xA9-", " "}}},
      {"\\w+(-\\w+)*", "", {{"", "a-", "-"}, {"", "\xD0\xB6-", "--"}}},
      {"(\\p{L}|\\p{N})+", "", {{"", "a1", "!"}, {"", "\xE4\xB8\xAD\xD9\xA3", "-"}}},
      {"\\s*\\S+\\s*", "", {{" ", "x", " x"}, {"", "\t", "x \t y"}}},
      {"[A-Z]+\\s+[A-Z]+", "", {{"", "A", " A a"}, {"A", " ", "a"}}},
      {"[^,]+(,[^,]+)*", "", {{"", "a,", ","}, {"", "\xF0\x90\x80\x80,", ",,"}}},
      {"(\\w+)\\s+(\\w+)", "", {{"", "a", " a b"}, {"a", " ", "!"}}},
      {"\\s+\\d+", "", {{"", " ", "x"}, {" ", "1", "x"}}},
      {"^[^bcd]*(c+)", "", {{"^", "a", "b"}, {"^", "c", "b"}}},
      {"(a+b?)*c", "", {{"", "a", "!"}, {"", "ab", "!"}}},
      {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
       "",
       {{"a@", "a.", "!"}, {"a@a", ".aa", "."}}},
      {"([a-z]+\\.)*[a-z]+", "", {{"", "a.", ".."}}},
      {"(\\d{1,3}\\.){3}\\d{1,3}", "", {{"", "1", ""}, {"1.1.1.", "1", "."}}},
      {"\\i\\c*", "", {{"a", "b", " "}, {"_", "\xE0\xA4\x95", "!"}}},
      // Classes read exactly: disjoint ones after subtraction, negation, categories and blocks.
      {"[a-z-[aeiou]]+[aeiou]+", "", {{"", "b", "a1"}, {"b", "a", "b"}}},
      {"[a-z-[b-d]]*[b-d]*x", "", {{"", "a", "b!"}, {"a", "c", "!"}}},
      {"\\d*[a-z]*x", "", {{"", "1", "a!"}, {"1", "a", "!"}}},
      {"[\\d\\s]+[a-z]+", "", {{"", "1 ", "A"}, {"1", "a", "1"}}},
      {"\\P{L}*\\p{L}+", "", {{"", "1a", "1"}, {"", "\xD9\xA3", "\xD0\xB6!"}}},
      {"\\p{IsBasicLatin}+\\p{IsGreek}*", "", {{"", "a", "\xCE\xB1\xCE\xB2!"}}},
      {"\xC3\xA9*\\d*x", "", {{"", "\xC3\xA9", "1!"}}},
      {"[\xE4\xB8\x80-\xE9\xBE\xA5]+\\s[\xE4\xB8\x80-\xE9\xBE\xA5]+",
       "",
       {{"", "\xE4\xB8\xAD", " \xE4\xB8\xADx"}}},
      {"[\xF0\x90\x80\x80-\xF0\x90\x83\xBF]+(-[\xF0\x90\x80\x80-\xF0\x90\x83\xBF]+)*",
       "",
       {{"", "\xF0\x90\x80\x80-", "-"}, {"", "\xF0\x90\x83\xBF", "\xF0\x90\x84\x80"}}},
      // Slow ones.
      {"\\S+@\\S+", "(polynomial, degree 2)", {{"", "@", " "}}},
      {".+@.+\\..+", "(polynomial, degree 3)", {{"", "@.", "\n"}}},
      {".*\xF0\x90\x80\x80*c", "(polynomial, degree 2)", {{"", "\xF0\x90\x80\x80", "!"}}},
      {"(a|aa){0,40}b", "(exponential)", {{"", "a", "!"}}},
      {"([a-z0-9]+[-.]?){1,16}", "(exponential)", {{"", "a", "!"}}},
      {"(a*)*(a*)*(a*)*c", "(polynomial, degree 3)", {{"", "a", "!"}}},
      {"a*a*c", "(polynomial, degree 2)", {{"", "a", "!"}}},
      {"(a|aa)*c", "(exponential)", {{"", "a", "!"}}},
      {"\\w+\\p{L}*x", "(polynomial, degree 2)", {{"", "a", "!"}}},
      {"[^a]*[^b]*c", "(polynomial, degree 2)", {{"", "x", "\n"}}},
      {"[a-z-[aeiou]]*[b-d]*x", "(polynomial, degree 2)", {{"", "b", "!"}}},
      {"\\w*\\d*x", "(polynomial, degree 2)", {{"", "1", "!"}}},
      {"[\\w.-]*\\d*x", "(polynomial, degree 2)", {{"", "1", "!"}}},
      {"\xC3\xA9*\\w*x", "(polynomial, degree 2)", {{"", "\xC3\xA9", "!"}}},
      {"(\xD0\xB6|\xD0\xB6\xD0\xB6)+", "(exponential)", {{"", "\xD0\xB6", "!"}}},
      {"[\xE4\xB8\xAD-\xE4\xB8\xAD]*\xE4\xB8\xAD*",
       "(polynomial, degree 2)",
       {{"", "\xE4\xB8\xAD", "!"}}},
  };
  return rows;
}

bool LongForm() {
  const char* value = std::getenv("KVUXML_PATTERN_TABLE_LONG");
  return value && *value && std::string(value) != "0";
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Schema(const std::string& pattern) {
  return "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"v\">"
         "<xs:simpleType><xs:restriction base=\"xs:string\"><xs:pattern value=\"" +
         Escaped(pattern) + "\"/></xs:restriction></xs:simpleType></xs:element></xs:schema>";
}

std::string Document(const std::string& value) {
  return "<v>" + Escaped(value) + "</v>";
}

std::string Build(const Hostile& h, std::size_t units) {
  std::string value = h.prefix;
  for (std::size_t i = 0; i < units; ++i) value += h.unit;
  return value + h.suffix;
}

// The long form's values: the row's pieces mixed at random, so that runs of one unit meet runs
// of another.
std::string Mixed(const Row& row, std::size_t units, unsigned seed) {
  std::mt19937 random(seed);
  std::string value = row.hostile[0].prefix;
  for (std::size_t done = 0; done < units;) {
    const Hostile& h = row.hostile[random() % row.hostile.size()];
    const std::size_t run = 1 + random() % 64;
    for (std::size_t i = 0; i < run; ++i) value += h.unit;
    done += run;
  }
  return value + row.hostile[random() % row.hostile.size()].suffix;
}

class PatternTableTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    CoUninitialize();
    TempDirTest::TearDown();
  }
  // Validates `value` against `pattern` in a child process bounded to `seconds`.
  kvtest::hostile::ChildResult Validate(const std::string& pattern, const std::string& value,
                                        bool trusted, unsigned seconds) {
    kvtest::WriteFile(Path("p.xsd"), Schema(pattern));
    kvtest::WriteFile(Path("v.xml"), Document(value));
    kvtest::hostile::Limits limits;
    limits.seconds = seconds * kvtest::hostile::kTimeScale;
    return kvtest::hostile::RunBounded(limits, [&](kvtest::hostile::Report& report) {
      KvUXMLSchemaValidator validator;
      validator.SetTrustedPatterns(trusted);
      if (!validator.SetSchemaFile(WPath("p.xsd").c_str())) {
        report["child-error"] = "schema file not taken";
        return;
      }
      report["result"] = std::to_string(validator.ValidateURL(WPath("v.xml").c_str()));
      report["message"] = kvtest::Utf8(validator.GetErrorMessage());
    });
  }
};

// The bound: a hostile value of 64 KiB is judged in well under this many seconds.
constexpr unsigned kBoundSeconds = 5;

TEST_F(PatternTableTest, ValidateURL_AcceptedPatternsMatchHostileValuesInBoundedTime) {
  const std::size_t units = LongForm() ? std::size_t(1) << 20 : std::size_t(64) << 10;
  for (const Row& row : Table()) {
    if (*row.refusal) continue;
    SCOPED_TRACE(row.pattern);
    std::vector<std::string> values;
    for (const Hostile& h : row.hostile) values.push_back(Build(h, units));
    if (LongForm())
      for (unsigned seed = 1; seed <= 4; ++seed) values.push_back(Mixed(row, units, seed));
    for (const std::string& value : values) {
      SCOPED_TRACE(value.substr(0, 16) + "..." + value.substr(value.size() - 8));
      const kvtest::hostile::ChildResult run =
          Validate(row.pattern, value, false, kBoundSeconds * (LongForm() ? 16 : 1));
      ASSERT_TRUE(run.Ok()) << run.Describe();
      // Every hostile value breaks the pattern at its end: the matcher tries all it can.
      EXPECT_EQ(run.report.at("result"), std::to_string(Result::ResultNotValid));
      // The verdict is the pattern's own, not a refusal of the schema or a matcher giving up.
      EXPECT_NE(run.report.at("message").find("[facet 'pattern']"), std::string::npos)
          << run.report.at("message");
    }
  }
}

TEST_F(PatternTableTest, ValidateURL_SlowPatternsAreRefusedWithTheirNameAndReason) {
  for (const Row& row : Table()) {
    if (!*row.refusal) continue;
    SCOPED_TRACE(row.pattern);
    const kvtest::hostile::ChildResult run = Validate(row.pattern, "x", false, kBoundSeconds);
    ASSERT_TRUE(run.Ok()) << run.Describe();
    EXPECT_EQ(run.report.at("result"), std::to_string(Result::ResultNotValid));
    const std::string& message = run.report.at("message");
    EXPECT_NE(message.find(std::string("pattern '") + row.pattern +
                           "' can match one text along many paths " + row.refusal),
              std::string::npos)
        << message;
  }
}

TEST_F(PatternTableTest, SetTrustedPatterns_RefusedPatternsAreSlowOnTheirHostileValues) {
  if (!LongForm()) GTEST_SKIP() << "long form only (KVUXML_PATTERN_TABLE_LONG=1)";
  for (const Row& row : Table()) {
    if (!*row.refusal) continue;
    SCOPED_TRACE(row.pattern);
    const kvtest::hostile::ChildResult run =
        Validate(row.pattern, Build(row.hostile[0], std::size_t(64) << 10), true, kBoundSeconds);
    // Killed at the bound, or given up by libxml2's matcher, which is then reported so.
    if (run.Ok()) {
      EXPECT_NE(run.report.at("message").find("could not be checked against the pattern"),
                std::string::npos)
          << run.report.at("message");
    } else {
      EXPECT_EQ(run.signal, SIGALRM) << run.Describe();
    }
  }
}

TEST_F(PatternTableTest, SetTrustedPatterns_TheSchemaIsUsedAndTheSettingCopied) {
  struct Case {
    const char* value;
    bool trusted;
    Result result;
  };
  const Case cases[] = {
      {"a@b", false, Result::ResultNotValid},
      {"a@b", true, Result::ResultValid},
      {"a b", true, Result::ResultNotValid},
  };
  kvtest::WriteFile(Path("p.xsd"), Schema("\\S+@\\S+"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.trusted ? " trusted" : ""));
    kvtest::WriteFile(Path("v.xml"), Document(c.value));
    KvUXMLSchemaValidator first;
    first.SetTrustedPatterns(c.trusted);
    ASSERT_TRUE(first.SetSchemaFile(WPath("p.xsd").c_str()));
    const KvUXMLSchemaValidator copy(first);
    for (KvUXMLSchemaValidator validator : {first, copy}) {
      EXPECT_EQ(validator.GetTrustedPatterns(), c.trusted);
      EXPECT_EQ(validator.ValidateURL(WPath("v.xml").c_str()), c.result);
      // The named schema, in the one-pass validation, follows the setting too.
      KvUXMLSchemaValidator named(validator);
      named.SetSchemaFile(nullptr);
      named.SetSchemaDirectory(kvtest::Wide(Dir()).c_str());
      kvtest::WriteFile(Path("n.xml"),
                        "<v xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xsi:noNamespaceSchemaLocation=\"p.xsd\">" +
                            std::string(c.value) + "</v>");
      EXPECT_EQ(named.ValidateURL(WPath("n.xml").c_str()), c.result);
      if (!c.trusted) {
        EXPECT_NE(kvtest::Utf8(named.GetErrorMessage()).find("pattern '\\S+@\\S+'"),
                  std::string::npos)
            << kvtest::Utf8(named.GetErrorMessage());
      }
    }
  }
}

TEST_F(PatternTableTest, ValidateURL_AValueTheMatcherGivesUpOnNamesThePattern) {
  struct Case {
    const char* pattern;
    std::string value;
  };
  const Case cases[] = {
      {"(a|aa){0,40}b", std::string(79, 'a') + "b"},
      {"([a-z0-9]+[-.]?){1,16}", std::string(4000, 'a') + "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const kvtest::hostile::ChildResult run = Validate(c.pattern, c.value, true, 30);
    ASSERT_TRUE(run.Ok()) << run.Describe();
    EXPECT_EQ(run.report.at("result"), std::to_string(Result::ResultNotValid));
    const std::string& message = run.report.at("message");
    EXPECT_EQ(message.find("Internal error"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("the value could not be checked against the pattern '") +
                           c.pattern + "'"),
              std::string::npos)
        << message;
  }
}

}  // namespace
