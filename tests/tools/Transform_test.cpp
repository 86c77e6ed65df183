// File: tests/tools/Transform_test.cpp
// kvuxml transform's parameters (--param, --stringparam), its -o OUT, and its limits from
// outside: hostile style sheets, an output FIFO nobody reads and an endless standard input end
// at the limit that names itself. Each run is a child process under an alarm.
#include <KvHostile.h>
#include <KvTestSupport.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvtest::ReadFile;
using kvtest::WriteFile;

// Runs kvuxml transform as a child process and compares its exit status, output files and messages
// with what each table row expects. The set-up writes one small document and a sheet that prints
// its two parameters in brackets; the limit test writes larger inputs and sheets of its own. Run
// does the work for all tests: it forks, redirects the three standard streams, executes the tool,
// waits, and reads the captured streams back. The statuses seen here are 0 for success, 1 for a
// failed transformation and 2 for a wrong command line.
struct ToolOutcome {
  int status = -1;  // exit status, -1 when killed
  std::string out;
  std::string err;
  double seconds = 0;
};

class TransformToolTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    WriteFile(Path("in.xml"), "<r><item>1</item><item>2</item></r>");
    // The sheet prints [a][b]. Only a has a default, and b without a value prints as nothing, so a
    // run without parameters gives [default][].
    WriteFile(Path("params.xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:output method=\"text\"/><xsl:param name=\"a\" select=\"'default'\"/>"
              "<xsl:param name=\"b\"/><xsl:template match=\"/\">[<xsl:value-of select=\"$a\"/>]"
              "[<xsl:value-of select=\"$b\"/>]</xsl:template></xsl:stylesheet>");
  }

  // A style sheet whose result is <r> with the value of `xpath` (the EXSLT strings at hand).
  void WriteSheet(const std::string& name, const std::string& xpath) {
    // The expression is pasted into a double-quoted XML attribute, so it must be written as
    // attribute text: no double quote, and &lt; or &amp; for those characters.
    WriteFile(Path(name),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
              "xmlns:str=\"http://exslt.org/strings\"><xsl:template match=\"/\"><r><xsl:value-of "
              "select=\"" +
                  xpath + "\"/></r></xsl:template></xsl:stylesheet>");
  }

  // Runs the tool with `args` in the test's folder; standard input from `input` (a file of
  // the folder, or /dev/null), standard output and error into files.
  ToolOutcome Run(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    ToolOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit on each failure, so it never returns into the test
      // framework's copy of the process. Status 126 means the preparation failed, 127 that the
      // tool could not be executed.
      if (chdir(Dir().c_str()) != 0) _exit(126);
      // Opened after chdir, so a plain name is looked up in the test's folder while an absolute
      // path works unchanged. For a FIFO this open waits until a writer has opened the other end.
      const int in = open(input.c_str(), O_RDONLY);
      const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // A pending alarm survives execv, so the 60 seconds bound the tool itself and not only this
      // preparation.
      alarm(60);
      // execv takes pointers to mutable characters and a closing null pointer. The copies own the
      // bytes behind argv and must live until the call, so they are filled completely before any
      // pointer is taken.
      std::vector<std::string> copies = args;
      std::vector<char*> argv;
      std::string tool = KVUXML_TOOL_PATH;
      argv.push_back(&tool[0]);
      for (std::string& arg : copies) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadFile(Path("stdout.txt"));
    outcome.err = ReadFile(Path("stderr.txt"));
    return outcome;
  }
};

TEST_F(TransformToolTest, ParametersReachTheStyleSheet) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string output;
  };
  // A --stringparam value arrives as plain text, a --param value is evaluated as XPath: 1 + 2
  // gives [1 + 2] by the first and [3] by the second. count(//item) gives 2 for the two items of
  // in.xml.
  const Row rows[] = {
      {"defaults", {}, "[default][]"},
      {"string with both quotes", {"--stringparam", "a", "it's \"x\""}, "[it's \"x\"][]"},
      {"string taken as it is", {"--stringparam", "a", "1 + 2"}, "[1 + 2][]"},
      {"xpath", {"--param", "a", "1 + 2", "--param", "b", "count(//item)"}, "[3][2]"},
      {"xpath string literal", {"--param", "b", "'x'"}, "[default][x]"},
      {"the last value wins", {"--stringparam", "a", "x", "--stringparam", "a", "y"}, "[y][]"},
      {"undeclared names are ignored", {"--stringparam", "zzz", "x"}, "[default][]"},
      {"empty string", {"--stringparam", "a", ""}, "[][]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"transform"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    // Each row writes the same out.txt. Neighbouring rows expect different text, so a file left
    // over from the row before would not match.
    args.insert(args.end(), {"in.xml", "params.xsl", "out.txt"});
    const ToolOutcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(ReadFile(Path("out.txt")), row.output);
  }
  // An expression that does not compile fails the transformation, naming the parameter.
  const ToolOutcome bad = Run({"transform", "--param", "b", "1 +", "in.xml", "params.xsl", "o"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Evaluating user parameter b failed"), std::string::npos) << bad.err;
  EXPECT_FALSE(kvtest::FileExists(Path("o")));
}

TEST_F(TransformToolTest, OutputOption) {
  const ToolOutcome short_form = Run({"transform", "-o", "a.txt", "in.xml", "params.xsl"});
  EXPECT_EQ(short_form.status, 0) << short_form.err;
  EXPECT_EQ(ReadFile(Path("a.txt")), "[default][]");
  // Options may stand between the two file arguments; what remains after taking them out is the
  // document and then the sheet.
  const ToolOutcome long_form =
      Run({"transform", "in.xml", "--output=b.txt", "--stringparam", "b", "v", "params.xsl"});
  EXPECT_EQ(long_form.status, 0) << long_form.err;
  EXPECT_EQ(ReadFile(Path("b.txt")), "[default][v]");
  const ToolOutcome to_stdout = Run({"transform", "--output", "-", "in.xml", "params.xsl"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, "[default][]");

  struct Usage {
    std::vector<std::string> args;
    const char* message;
  };
  // Each of these is refused as a wrong command line, with status 2 instead of the 1 of a failed
  // transformation. With -o the output is already named, so a third file argument is one too many.
  const Usage usages[] = {
      {{"transform", "-o", "a", "in.xml", "params.xsl", "c"}, "expects two arguments with -o OUT"},
      {{"transform", "-o", "a", "-o", "b", "in.xml", "params.xsl"}, "the output is given twice"},
      {{"transform", "in.xml", "params.xsl", "-o"}, "-o needs a value"},
      {{"transform", "--param", "a"}, "--param needs a NAME and a value"},
      {{"transform", "--stringparam", "a b", "v", "in.xml", "params.xsl", "o"},
       "'a b' is not a parameter name"},
  };
  for (const Usage& usage : usages) {
    SCOPED_TRACE(usage.message);
    const ToolOutcome outcome = Run(usage.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(usage.message), std::string::npos) << outcome.err;
  }
}

// Bounded from outside: each ends at its limit, quickly, with the limit named.
TEST_F(TransformToolTest, LimitsHoldInsideOneInstruction) {
  std::string elements = "<r>";
  for (int i = 0; i < 1000; ++i) elements += "<e/>";
  WriteFile(Path("elements.xml"), elements + "</r>");
  // Three nested counts over 1,000 elements ask for about 1,000 x 1,000 x 1,000 node visits inside
  // a single XPath evaluation, so a limit tested only between instructions would come too late.
  WriteSheet("cubic.xsl", "count(//e[count(//e[count(//e) &gt; 0]) &gt; 0])");
  std::string words = "<r>";
  for (int i = 0; i < 2000000; ++i) words += "a ";
  WriteFile(Path("words.xml"), words + "</r>");
  // The text holds two million words. A limit of 104857600 bytes leaves about 52 bytes for each
  // token, less than a tree node with its text takes.
  WriteSheet("tokenize.xsl", "count(str:tokenize(string(/r), ' '))");
  WriteSheet("count.xsl", "count(//a)");
  // Standard input that does not end (a FIFO whose writer never closes it).
  ASSERT_EQ(mkfifo(Path("endless").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    // The alarm ends the writer by itself if the test stops before reaching the kill below. It
    // runs from the fork, so the rows before the endless one use up part of it.
    alarm(60);
    const int fd = open(Path("endless").c_str(), O_WRONLY);
    const std::string piece = "<a/><a/><a/><a/><a/><a/><a/><a/>";
    // The first block opens the root and is then filled with whole 32-byte pieces: 3 + 2,048 x 32
    // = 65,539 bytes.
    std::string block = "<r>";
    while (block.size() < (1 << 16)) block += piece;
    if (fd < 0 || write(fd, block.data(), block.size()) < 0) _exit(1);
    // Dropping the three bytes of <r> leaves 65,536 bytes of complete elements, so repeating the
    // block keeps the input well-formed as far as it goes, with a root that never closes.
    block = block.substr(3);
    while (write(fd, block.data(), block.size()) > 0) {
    }
    _exit(0);
  }
  // Opening a FIFO for writing waits until somebody reads it, and nobody does here, so only the
  // time limit can end that row.
  ASSERT_EQ(mkfifo(Path("unread").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* named;
  };
  // The memory messages give the limit in bytes: 100 x 1,024 x 1,024 = 104,857,600.
  const Row rows[] = {
      {"cubic XPath",
       {"transform", "--max-seconds", "1", "elements.xml", "cubic.xsl", "o"},
       "/dev/null",
       "time limit of 1 seconds"},
      {"tokenize",
       {"transform", "--max-memory-mb", "100", "words.xml", "tokenize.xsl", "o"},
       "/dev/null",
       "more memory than its limit of 104857600 bytes"},
      {"endless standard input",
       {"transform", "--max-memory-mb", "100", "-", "count.xsl", "o"},
       Path("endless"),
       "more memory than its limit of 104857600 bytes"},
      {"output FIFO without a reader",
       {"transform", "--max-seconds", "1", "elements.xml", "count.xsl", "unread"},
       "/dev/null",
       "within the time limit of 1 seconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Under the sanitizers the worker counts libxml2's memory only, not the parser's own tree
    // of standard input (its address space cannot be limited): the time limit ends that one.
    if (row.input != "/dev/null" && !kvtest::hostile::AddressSpaceLimited()) continue;
    const ToolOutcome outcome = Run(row.args, row.input);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(row.named), std::string::npos) << outcome.err;
    EXPECT_LT(outcome.seconds, 15);
    EXPECT_FALSE(kvtest::FileExists(Path("o")));
  }
  // The writer may still be waiting for a reader if its row was skipped, or may have ended with
  // its pipe. Until waitpid collects it the pid stays reserved, so the signal cannot reach another
  // process.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

}  // namespace
