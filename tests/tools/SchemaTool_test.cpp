// File: SchemaTool_test.cpp
// kvuxml validate and schemas: repeated IDs are errors placed in the file, in the tool's own
// process and in worker processes, and --timeout bounds a schema that compiles slowly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "KvTestSupport.h"

namespace {

// Runs the kvuxml validate command through a shell and checks its exit status, its combined output
// and the time it took. Each test writes a schema into the folder s, which the set-up creates and
// each command names with --schemas, puts the document beside that folder, and hands the remaining
// arguments to Validate. The document names its schema by bare file name, so the tool has to find
// it in s. Each test repeats its command with one job and with two and expects the same answer.
struct Outcome {
  int status = -1;
  std::string out;
  double seconds = 0;
};

class SchemaToolTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("s").c_str(), 0755), 0);
  }
  // Runs the tool in the test's folder (every argument is a plain word), killed after 120 s.
  Outcome Validate(const std::string& args) {
    // The && keeps the tool from starting in another folder when cd fails. Standard error joins
    // out.txt because 2>&1 follows the redirection of standard output, and the empty standard
    // input means the tool cannot wait for a terminal.
    const std::string command = "cd '" + Dir() + "' && timeout -s KILL 120 '" + KVUXML_TOOL_PATH +
                                "' validate --schemas s " + args + " >out.txt 2>&1 </dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int raw = std::system(command.c_str());
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // std::system returns a wait status, not an exit code, so it is decoded first; -1 means the
    // shell did not exit normally.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = kvtest::ReadFile(Path("out.txt"));
    return outcome;
  }
};

TEST_F(SchemaToolTest, ARepeatedIdIsAnErrorAtItsPlaceInEveryMode) {
  kvtest::WriteFile(Path("s/ids.xsd"),
                    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                    "<xs:element name='doc'><xs:complexType><xs:sequence>"
                    "<xs:element name='item' maxOccurs='unbounded'><xs:complexType>"
                    "<xs:attribute name='id' type='xs:ID'/></xs:complexType></xs:element>"
                    "</xs:sequence></xs:complexType></xs:element></xs:schema>");
  kvtest::WriteFile(Path("dup.xml"),
                    "<doc xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                    "xsi:noNamespaceSchemaLocation='ids.xsd'>\n<item id='a'/>\n<item id='a'/>\n"
                    "</doc>\n");
  for (const char* jobs : {"-j1", "-j2 --timeout 60"}) {
    SCOPED_TRACE(jobs);
    const Outcome outcome = Validate(std::string(jobs) + " dup.xml dup.xml");
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    const std::string line =
        "dup.xml:3:13: error: Element 'item', attribute 'id': the ID 'a' is not unique";
    const std::size_t first = outcome.out.find(line);
    EXPECT_NE(first, std::string::npos) << outcome.out;
    // The document is given twice, so the message is due twice; searching from first + 1 skips the
    // occurrence already found.
    EXPECT_NE(outcome.out.find(line, first + 1), std::string::npos) << outcome.out;
  }
}

// A sequence of 2,000 optional elements takes libxml2 many seconds to compile: --timeout
// stops its compilation too, on one job and on several.
TEST_F(SchemaToolTest, TheTimeoutCoversTheSchemaCompilation) {
  std::string elements;
  for (int i = 0; i < 2000; ++i)
    elements += "<xs:element name='e" + std::to_string(i) + "' minOccurs='0'/>";
  kvtest::WriteFile(Path("s/slow.xsd"),
                    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                    "<xs:element name='doc'><xs:complexType><xs:sequence>" +
                        elements + "</xs:sequence></xs:complexType></xs:element></xs:schema>");
  kvtest::WriteFile(Path("slow.xml"),
                    "<doc xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                    "xsi:noNamespaceSchemaLocation='slow.xsd'/>");
  for (const char* jobs : {"-j1", "-j2"}) {
    SCOPED_TRACE(jobs);
    // Both arguments share the slow schema, so on one job the limit of one second is met twice in
    // a row.
    const Outcome outcome = Validate(std::string(jobs) + " --timeout 1 slow.xml slow.xml");
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("slow.xml: error: timed out: no verdict within 1 s"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("a file or its schema too slow to check"), std::string::npos)
        << outcome.out;
    EXPECT_LT(outcome.seconds, 30) << "a safety bound, far above the two seconds asked for";
  }
}

}  // namespace
