// File: tests/tools/KvUXMLTool_test.cpp
// The kvuxml tool end to end: each subcommand run as a process on fixture files, checked by
// its exit status, the lines it prints and the files it makes.

#include <KvTestSupport.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::FileExists;
using kvtest::ReadFile;
using kvtest::WriteFile;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A catalogue of file version 75, valid against the shipped schema. Line 3 holds the
// catalogue's attributes, so a bad revision is reported on line 3.
std::string Catalogue(const std::string& revision, const std::string& schema = "kvuxml-75.xsd") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<exchange xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"schemas/" +
         schema +
         "\">\n"
         "  <catalogue name=\"K &quot;1&quot;&#9;\xC3\xBC\" revision=\"" +
         revision +
         "\">\n"
         "    <!-- a comment between the elements -->\n"
         "    <part id=\"18446744073709551615\" name=\"Schraube\" count=\"-2\" mass=\"0.5\" "
         "active=\"1\">\n"
         "      <note>a &lt;b&gt; &amp; c</note>\n"
         "      <face>7</face>\n"
         "      <face>-8</face>\n"
         "    </part>\n"
         "  </catalogue>\n"
         "</exchange>\n";
}

const char kNoSchema[] = "<?xml version=\"1.0\"?>\n<exchange><catalogue/></exchange>\n";
const char kUnknownSchema[] =
    "<exchange xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"types/nowhere.xsd\"/>\n";
// Well-formed up to the document element, broken on line 4.
const char kMalformed[] =
    "<?xml version=\"1.0\"?>\n"
    "<exchange xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:noNamespaceSchemaLocation=\"schemas/kvuxml-75.xsd\">\n"
    "  <catalogue name=\"K\" revision=\"1\">\n"
    "  </catalog>\n"
    "</exchange>\n";

const char kStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    "  <xsl:output method=\"text\" encoding=\"UTF-8\"/>\n"
    "  <xsl:template match=\"/\">\n"
    "    <xsl:for-each select=\"//part\"><xsl:value-of select=\"@name\"/>=<xsl:value-of "
    "select=\"@count\"/>;</xsl:for-each>\n"
    "  </xsl:template>\n"
    "</xsl:stylesheet>\n";

class KvUXMLToolTest : public kvtest::TempDirTest {
 protected:
  // Runs the tool in the test's directory, standard input empty.
  RunResult Run(const std::vector<std::string>& args) {
    const std::string out = Path(".stdout");
    const std::string err = Path(".stderr");
    std::string command = "cd " + ShellQuote(Dir()) + " && " + ShellQuote(KVUXML_TOOL_PATH);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    command += " <" + ShellQuote("/dev/null") + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
  }

  // Runs the tool with standard error on a terminal (a pseudo-terminal whose output is
  // returned as `err`) and standard output into a file.
  RunResult RunOnTerminal(const std::vector<std::string>& args) {
    const std::string out = Path(".stdout");
    std::vector<std::string> argv_text = {KVUXML_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    RunResult result;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return result;
    }
    if (pid == 0) {
      const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0 || ::chdir(Dir().c_str()) != 0) _exit(126);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
      result.err.append(buffer, n);
    ::close(terminal);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile(out);
    std::filesystem::remove(out);
    return result;
  }

  // The shipped schema of version 75.
  static std::string Schema75() {
    return kvtest::ReadFile(kvtest::ProjectDir() + "/data/schemas/kvuxml-75.xsd");
  }
};

TEST_F(KvUXMLToolTest, TopLevel_HelpVersionAndUnknownCommand) {
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kvuxml <command>", 0), 0u) << help.out;

  RunResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kvuxml [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;

  RunResult none = Run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("Usage: kvuxml <command>", 0), 0u) << none.err;

  RunResult unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("kvuxml: unknown command 'frobnicate'"), std::string::npos)
      << unknown.err;
  EXPECT_TRUE(unknown.out.empty());
}

TEST_F(KvUXMLToolTest, SubcommandHelp_PrintsUsageAndSucceeds) {
  for (const char* command : {"validate", "transform", "inspect", "demo"}) {
    SCOPED_TRACE(command);
    for (const char* option : {"--help", "-h"}) {
      RunResult result = Run({command, option});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.rfind(std::string("Usage: kvuxml ") + command, 0), 0u) << result.out;
      EXPECT_TRUE(result.err.empty()) << result.err;
    }
  }
  // Nothing else happens with --help: no demo folder is made.
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    ADD_FAILURE() << "unexpected file " << entry.path();
}

TEST_F(KvUXMLToolTest, UsageErrors_ExitTwoAndNameTheProblem) {
  WriteFile(Path("ok.xml"), Catalogue("1"));
  WriteFile(Path("afile"), "x");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"validate"}, "kvuxml validate: no files given"},
      {{"validate", "--jobs", "0", "ok.xml"}, "--jobs: '0' is not a positive whole number"},
      {{"validate", "--jobs", "-3", "ok.xml"}, "--jobs: '-3' is not a positive whole number"},
      {{"validate", "--jobs=2x", "ok.xml"}, "--jobs: '2x' is not a positive whole number"},
      {{"validate", "ok.xml", "--jobs"}, "option '--jobs' needs a value"},
      {{"validate", "--schemas", "missing-dir", "ok.xml"},
       "--schemas: 'missing-dir' is not a directory"},
      {{"validate", "--schemas", "afile", "ok.xml"}, "--schemas: 'afile' is not a directory"},
      {{"validate", "--fast", "ok.xml"}, "unknown option '--fast'"},
      {{"transform", "a.xml", "b.xsl"}, "kvuxml transform: expects three arguments"},
      {{"transform", "a", "b", "c", "d"}, "kvuxml transform: expects three arguments"},
      {{"inspect"}, "kvuxml inspect: expects exactly one FILE"},
      {{"inspect", "ok.xml", "ok.xml"}, "kvuxml inspect: expects exactly one FILE"},
      {{"inspect", "--deep", "ok.xml"}, "unknown option '--deep'"},
      {{"demo", "one", "two"}, "kvuxml demo: expects at most one DIR"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    RunResult result = Run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help' for its usage"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST_F(KvUXMLToolTest, Validate_MixedBatchReportsEachFileInArgumentOrder) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  WriteFile(Path("malformed.xml"), kMalformed);
  WriteFile(Path("noschema.xml"), kNoSchema);
  WriteFile(Path("unknown.xml"), kUnknownSchema);
  std::filesystem::create_directory(Path("folder.xml"));
  const std::vector<std::string> files = {"good.xml",     "bad.xml",       "missing.xml",
                                          "noschema.xml", "malformed.xml", "folder.xml",
                                          "unknown.xml",  "good.xml"};
  const std::string schemas = kvtest::ProjectDir() + "/data/schemas";
  // Each line's expected form: the error lines quote the parser, so those are patterns.
  const std::vector<std::string> expected = {
      "good\\.xml: valid, file version 75",
      "bad\\.xml:3:[0-9]+: error: .*'revision'.*'oops'.* \\(code 0x[0-9A-F]{8}\\)",
      "missing\\.xml: error: cannot be read: No such file or directory",
      "noschema\\.xml: error: schema not found: the document element names no schema "
      "\\(xsi:noNamespaceSchemaLocation\\).*",
      // The parser does not always know where a well-formedness error lies while a schema
      // is plugged in; then the line has no position.
      "malformed\\.xml(:4:[0-9]+)?: error: .* \\(code 0x[0-9A-F]{8}\\)",
      "folder\\.xml: error: cannot be read: is a directory, not a file",
      "unknown\\.xml: error: schema not found: expected " + schemas +
          "/nowhere\\.xsd \\(named by \"types/nowhere\\.xsd\"\\); put the schema there or pass "
          "--schemas DIR",
      "good\\.xml: valid, file version 75",
  };
  for (const char* jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> args = {"validate", "--jobs", jobs};
    args.insert(args.end(), files.begin(), files.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    // Standard error is no terminal here: no progress line, and nothing else.
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
}

TEST_F(KvUXMLToolTest, Validate_ManyFilesKeepArgumentOrderAndAllValidExitsZero) {
  std::vector<std::string> args = {"validate", "-j", "8"};
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".xml";
    WriteFile(Path(name), Catalogue(std::to_string(i)));
    args.push_back(name);
  }
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0) << result.out;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 60u);
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ(lines[i], "f" + std::to_string(i) + ".xml: valid, file version 75");
  EXPECT_TRUE(result.err.empty()) << result.err;

  // One invalid file among them turns the status to 1.
  WriteFile(Path("f30.xml"), Catalogue("x"));
  EXPECT_EQ(Run(args).status, 1);
}

TEST_F(KvUXMLToolTest, Validate_ProgressOnlyOnATerminalAndForMoreThanAFewFiles) {
  std::vector<std::string> many = {"validate", "--jobs", "2"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".xml";
    WriteFile(Path(name), Catalogue(std::to_string(i)));
    many.push_back(name);
  }
  RunResult shown = RunOnTerminal(many);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.err.find("validating: 0 of 40 files checked"), std::string::npos) << shown.err;
  // The line is cleared at the end; the verdicts on standard output carry no control codes.
  const std::string clear = "\r\033[K";
  ASSERT_GE(shown.err.size(), clear.size());
  EXPECT_EQ(shown.err.substr(shown.err.size() - clear.size()), clear);
  const std::vector<std::string> lines = Lines(shown.out);
  ASSERT_EQ(lines.size(), 40u) << shown.out;
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(lines[i], "f" + std::to_string(i) + ".xml: valid, file version 75");

  const std::vector<std::string> few(many.begin(), many.begin() + 3 + 8);
  RunResult quiet = RunOnTerminal(few);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  EXPECT_EQ(Lines(quiet.out).size(), 8u);
}

TEST_F(KvUXMLToolTest, Validate_SchemasOptionLooksSchemasUpInThatDirectory) {
  // A schema under a name the shipped schemas do not have: its location names no version.
  std::filesystem::create_directory(Path("mine"));
  WriteFile(Path("mine/own.xsd"), Schema75());
  WriteFile(Path("own.xml"), Catalogue("5", "own.xsd"));
  WriteFile(Path("shipped.xml"), Catalogue("5"));

  for (const std::string& dir : {std::string("mine"), Path("mine")}) {
    SCOPED_TRACE(dir);
    RunResult result = Run({"validate", "--schemas", dir, "own.xml", "shipped.xml"});
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], "own.xml: valid, file version unknown");
    // The expected place is the absolute directory, also for a relative --schemas.
    EXPECT_EQ(lines[1], "shipped.xml: error: schema not found: expected " +
                            std::filesystem::canonical(Path("mine")).string() +
                            "/kvuxml-75.xsd (named by \"schemas/kvuxml-75.xsd\"); put the "
                            "schema there or pass --schemas DIR");
  }
  RunResult equals_form = Run({"validate", "--schemas=" + Path("mine"), "--", "own.xml"});
  EXPECT_EQ(equals_form.status, 0) << equals_form.out;
  // Without the option the shipped schemas are used: own.xsd is not among them.
  RunResult fallback = Run({"validate", "own.xml", "shipped.xml"});
  EXPECT_EQ(fallback.status, 1);
  const std::vector<std::string> lines = Lines(fallback.out);
  ASSERT_EQ(lines.size(), 2u) << fallback.out;
  EXPECT_EQ(lines[0].rfind("own.xml: error: schema not found: expected ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "shipped.xml: valid, file version 75");
}

TEST_F(KvUXMLToolTest, Transform_WritesOutputAndReportsFailures) {
  WriteFile(Path("in.xml"), Catalogue("1"));
  WriteFile(Path("style.xsl"), kStylesheet);
  WriteFile(Path("broken.xsl"), "<xsl:stylesheet");

  RunResult ok = Run({"transform", "in.xml", "style.xsl", "out.txt"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadFile(Path("out.txt")), "Schraube=-2;");
  EXPECT_TRUE(ok.out.empty());

  // Inputs are checked first: each problem in the system's words.
  std::filesystem::create_directory(Path("folder"));
  WriteFile(Path("empty.xml"), "");
  const struct {
    const char* input;
    const char* reason;
  } inputs[] = {{"nothere.xml", "No such file or directory"},
                {"folder", "Is a directory"},
                {"empty.xml", "the file is empty"}};
  for (const auto& [input, reason] : inputs) {
    SCOPED_TRACE(input);
    RunResult result = Run({"transform", input, "style.xsl", "out2.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string("kvuxml transform: cannot read '") + input + "': " + reason + "\n");
    RunResult as_sheet = Run({"transform", "in.xml", input, "out2.txt"});
    EXPECT_EQ(as_sheet.err,
              std::string("kvuxml transform: cannot read '") + input + "': " + reason + "\n");
  }
  EXPECT_FALSE(FileExists(Path("out2.txt")));

  // A document that does not load: its file and line first, then the library's log line.
  RunResult bad_xsl = Run({"transform", "in.xml", "broken.xsl", "out3.txt"});
  EXPECT_EQ(bad_xsl.status, 1);
  EXPECT_EQ(bad_xsl.err.rfind("broken.xsl:1: ", 0), 0u) << bad_xsl.err;
  EXPECT_NE(bad_xsl.err.find("\nFailed to load XSL file:"), std::string::npos) << bad_xsl.err;
  EXPECT_FALSE(FileExists(Path("out3.txt")));

  // A transformation error: the style sheet's line first, and its text once, not repeated by
  // a "Failed to transformNode" block.
  WriteFile(Path("undeclared.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
            "<xsl:template match=\"/\">\n"
            "  <xsl:value-of select=\"$nope\"/>\n"
            "</xsl:template>\n</xsl:stylesheet>\n");
  RunResult runtime = Run({"transform", "in.xml", "undeclared.xsl", "out4.txt"});
  EXPECT_EQ(runtime.status, 1);
  const std::vector<std::string> lines = Lines(runtime.err);
  ASSERT_GE(lines.size(), 3u) << runtime.err;
  EXPECT_EQ(lines[0], "undeclared.xsl:3: runtime error: Variable 'nope' has not been declared.");
  EXPECT_EQ(lines[1].rfind("Caught exception in transformNode: HR = 0x80a10010 - ", 0), 0u);
  EXPECT_EQ(runtime.err.find("Failed to transformNode"), std::string::npos) << runtime.err;
  EXPECT_EQ(lines.back(),
            "kvuxml transform: transforming 'in.xml' with 'undeclared.xsl' into "
            "'out4.txt' failed: see the log lines above");
}

// The output cannot be written: the tool says why in the system's words, and a previous output
// stays as it was.
TEST_F(KvUXMLToolTest, Transform_OutputFailuresGiveTheSystemsReason) {
  WriteFile(Path("in.xml"), Catalogue("1"));
  WriteFile(Path("style.xsl"), kStylesheet);
  std::filesystem::create_directory(Path("folder"));
  const struct {
    std::string output;
    std::string reason;
  } rows[] = {{"nodir/out.txt", "the folder '" + Path("nodir") + "' does not exist"},
              {"folder", "cannot write 'folder': Is a directory"},
              {"/dev/full", "cannot write '/dev/full': No space left on device"}};
  for (const auto& [output, reason] : rows) {
    SCOPED_TRACE(output);
    RunResult result = Run({"transform", "in.xml", "style.xsl", output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kvuxml transform: transforming 'in.xml' with 'style.xsl' into '" +
                              output + "' failed: " + reason + "\n");
  }
  // A read-only output in a folder the user may not write, as an ordinary user.
  std::filesystem::create_directory(Path("locked"));
  WriteFile(Path("locked/out.txt"), "before");
  std::filesystem::permissions(Path("locked/out.txt"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
  std::filesystem::permissions(Dir(), std::filesystem::perms::all);
  for (const char* file : {"in.xml", "style.xsl"})
    std::filesystem::permissions(Path(file), std::filesystem::perms::all);
  const std::string command =
      "cd " + ShellQuote(Dir()) + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
      ShellQuote(KVUXML_TOOL_PATH) + " transform in.xml style.xsl locked/out.txt 2>&1";
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  }
  EXPECT_EQ(text,
            "kvuxml transform: transforming 'in.xml' with 'style.xsl' into "
            "'locked/out.txt' failed: cannot write 'locked/out.txt': Permission denied\n");
  EXPECT_EQ(ReadFile(Path("locked/out.txt")), "before");
}

// '-' reads standard input for XML or XSL and writes standard output for OUT; the limits and
// the include folders are options.
TEST_F(KvUXMLToolTest, Transform_StandardStreamsAndOptions) {
  WriteFile(Path("in.xml"), Catalogue("1"));
  WriteFile(Path("style.xsl"), kStylesheet);
  auto shell = [&](const std::string& line) {
    const std::string command = "cd " + ShellQuote(Dir()) + " && " + line;
    std::string text;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    pclose(pipe);
    return text;
  };
  const std::string tool = ShellQuote(KVUXML_TOOL_PATH);
  EXPECT_EQ(shell("cat in.xml | " + tool + " transform - style.xsl -"), "Schraube=-2;");
  EXPECT_EQ(shell("cat style.xsl | " + tool + " transform in.xml - - | cat"), "Schraube=-2;");
  EXPECT_EQ(shell(tool + " transform in.xml style.xsl - 2>&1 >/dev/null"), "");
  EXPECT_FALSE(FileExists(Path("-")));

  RunResult small = Run({"transform", "--max-output-mb", "0.000001", "in.xml", "style.xsl", "o"});
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("The transformation output exceeds its size limit of 1 bytes."),
            std::string::npos)
      << small.err;
  EXPECT_FALSE(FileExists(Path("o")));
  RunResult bad = Run({"transform", "--max-seconds", "soon", "in.xml", "style.xsl", "o"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--max-seconds expects a number of 0 or more, not 'soon'"),
            std::string::npos);

  std::filesystem::create_directories(Path("sheets"));
  std::filesystem::create_directories(Path("shared"));
  WriteFile(Path("shared/part.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template name=\"p\">shared</xsl:template></xsl:stylesheet>");
  WriteFile(Path("sheets/main.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:include href=\"../shared/part.xsl\"/><xsl:output method=\"text\"/>"
            "<xsl:template match=\"/\"><xsl:call-template name=\"p\"/></xsl:template>"
            "</xsl:stylesheet>");
  RunResult refused = Run({"transform", "in.xml", "sheets/main.xsl", "o"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Loading of a non-local style sheet refused"), std::string::npos)
      << refused.err;
  RunResult allowed =
      Run({"transform", "--allow-include", "shared", "in.xml", "sheets/main.xsl", "o"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(ReadFile(Path("o")), "shared");
}

TEST_F(KvUXMLToolTest, Inspect_PrintsVersionPathsAttributesAndText) {
  WriteFile(Path("c.xml"), Catalogue("3"));
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "--validate" : "without validation");
    RunResult result =
        validate ? Run({"inspect", "--validate", "c.xml"}) : Run({"inspect", "c.xml"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string("c.xml: file version 75") + (validate ? ", valid" : "") +
                              "\n"
                              "exchange.\n"
                              "  @xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
                              "  @xsi:noNamespaceSchemaLocation=\"schemas/kvuxml-75.xsd\"\n"
                              "exchange.catalogue.\n"
                              "  @name=\"K \\\"1\\\"\\t\xC3\xBC\"\n"
                              "  @revision=\"3\"\n"
                              "exchange.catalogue.part.\n"
                              "  @id=\"18446744073709551615\"\n"
                              "  @name=\"Schraube\"\n"
                              "  @count=\"-2\"\n"
                              "  @mass=\"0.5\"\n"
                              "  @active=\"1\"\n"
                              "exchange.catalogue.part.note.\n"
                              "  text: \"a <b> & c\"\n"
                              "exchange.catalogue.part.face.\n"
                              "  text: \"7\"\n"
                              "exchange.catalogue.part.face.\n"
                              "  text: \"-8\"\n");
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
}

TEST_F(KvUXMLToolTest, Inspect_FailuresGiveTheStreamCodeAndMessage) {
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  WriteFile(Path("noroot.xml"), "<?xml version=\"1.0\"?>\n");

  RunResult missing = Run({"inspect", "nothere.xml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("kvuxml inspect: nothere.xml: error 10 (ParsingFailed): The XML "
                             "file is invalid."),
            std::string::npos)
      << missing.err;
  EXPECT_TRUE(missing.out.empty());

  // Without --validate the bad value is only text: the tree is printed.
  RunResult unvalidated = Run({"inspect", "bad.xml"});
  EXPECT_EQ(unvalidated.status, 0) << unvalidated.err;
  EXPECT_NE(unvalidated.out.find("  @revision=\"oops\"\n"), std::string::npos);

  RunResult invalid = Run({"inspect", "--validate", "bad.xml"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.err.find("kvuxml inspect: bad.xml: error 9 (NotValid): The XML file is "
                             "invalid.\n\n  Line 3, column "),
            std::string::npos)
      << invalid.err;
  EXPECT_NE(invalid.err.find("'oops'"), std::string::npos) << invalid.err;
  EXPECT_TRUE(invalid.out.empty());
}

TEST_F(KvUXMLToolTest, Demo_WritesValidatesReadsBackAndTransforms) {
  RunResult result = Run({"demo", "out/demo"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string folder = std::filesystem::canonical(Path("out/demo")).string();
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(lines[0], "kvuxml demo: working in " + folder);
  // Written as the newest version, and validated as the version written.
  std::smatch wrote;
  ASSERT_TRUE(std::regex_match(
      lines[1], wrote,
      std::regex(
          "  1\\. wrote     catalogue\\.xml: 12 parts, file version ([0-9]+), [0-9]+ bytes")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("  2\\. validated catalogue\\.xml against .*/schemas/kvuxml-" +
                           wrote[1].str() + "\\.xsd: valid, file version " + wrote[1].str())))
      << lines[2];
  EXPECT_EQ(lines[3].rfind("  3. read back catalogue.xml: 12 parts, 36 faces, ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("  4. transformed catalogue.xml with ", 0), 0u);
  EXPECT_EQ(lines[5], "Files:");
  EXPECT_EQ(lines[6], "  " + folder + "/catalogue.xml");
  EXPECT_EQ(lines[7], "  " + folder + "/catalogue.html");

  // The files are what the tool says: the XML validates on its own, the report names parts.
  RunResult check = Run({"validate", "out/demo/catalogue.xml"});
  EXPECT_EQ(check.status, 0) << check.out;
  const std::string xml = ReadFile(folder + "/catalogue.xml");
  const std::string html = ReadFile(folder + "/catalogue.html");
  const std::size_t name_at = xml.find("<part id=\"");
  ASSERT_NE(name_at, std::string::npos);
  const std::size_t name_start = xml.find("name=\"", name_at) + 6;
  const std::string first_name = xml.substr(name_start, xml.find('"', name_start) - name_start);
  EXPECT_NE(html.find(first_name), std::string::npos) << first_name;

  // Run again into the same folder: the files are replaced, the run succeeds.
  EXPECT_EQ(Run({"demo", "out/demo"}).status, 0);
}

TEST_F(KvUXMLToolTest, Demo_DefaultFolderIsNewForEachRun) {
  ASSERT_EQ(Run({"demo"}).status, 0);
  ASSERT_EQ(Run({"demo"}).status, 0);
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kvuxml-demo-", 0) != 0) continue;
    folders.push_back(name);
    EXPECT_TRUE(FileExists(entry.path().string() + "/catalogue.xml")) << name;
    EXPECT_TRUE(FileExists(entry.path().string() + "/catalogue.html")) << name;
  }
  EXPECT_EQ(folders.size(), 2u);
}

TEST_F(KvUXMLToolTest, Demo_FolderThatCannotBeMadeFails) {
  WriteFile(Path("taken"), "a file, not a folder");
  RunResult result = Run({"demo", "taken"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("kvuxml demo: cannot create the folder 'taken'"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(Path("taken")), "a file, not a folder");
}

}  // namespace
