// File: tests/tools/KvUXMLTool_test.cpp
// The kvuxml tool end to end: each subcommand run as a process on fixture files, checked by
// its exit status, the lines it prints and the files it makes.

#include <KvTestSupport.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::FileExists;
using kvtest::ReadFile;
using kvtest::WriteFile;

// What one run left behind. The default status of -1 lies outside the 0 to 255 a process can exit
// with, so a run that never started or did not exit normally cannot pass for one of the statuses
// 0, 1 or 2 that the tests expect.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps the text in single quotes, inside which the shell takes every byte as it stands except the
// quote itself. That one is written by closing the quotes, adding an escaped quote and opening
// them again, so it's becomes 'it'\''s'. An empty text gives '' and so still arrives as an
// argument of its own.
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

// Splits at line feeds. A final line feed adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines and an empty text gives none. Where the last line feed matters, the tests compare the
// whole text instead.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A catalogue of file version 75, valid against the shipped schema. Line 3 holds the
// catalogue's attributes, so a bad revision is reported on line 3.
std::string Catalogue(const std::string& revision, const std::string& schema = "kvuxml-75.xsd") {
  // The values are chosen for the printing and the round trips: an id of 2^64 - 1, negative
  // numbers, a quote and a tab as references, and a two-byte UTF-8 letter. Both arguments are
  // pasted in unescaped. Other tests search this text for name="Schraube" and for the content of
  // the note in order to replace them, so those spellings have to stay.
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

// Well-formed and without a schema location, so a failure on it comes from the missing name of a
// schema and not from the parser.
const char kNoSchema[] = "<?xml version=\"1.0\"?>\n<exchange><catalogue/></exchange>\n";
// The text has to end in "/>" and a line feed: Malformed_TheFirstParseErrorComesBeforeSchemas cuts
// off exactly those three characters to turn the closed element into a broken one.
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

// Writes name=count; for each part, so a Catalogue document gives exactly "Schraube=-2;". The text
// output method leaves out an XML declaration, and the blanks between the xsl elements are not
// copied, which is why the tests can compare the whole output.
const char kStylesheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    "  <xsl:output method=\"text\" encoding=\"UTF-8\"/>\n"
    "  <xsl:template match=\"/\">\n"
    "    <xsl:for-each select=\"//part\"><xsl:value-of select=\"@name\"/>=<xsl:value-of "
    "select=\"@count\"/>;</xsl:for-each>\n"
    "  </xsl:template>\n"
    "</xsl:stylesheet>\n";

// Offers three ways to start the tool, all in the test's own directory and all returning a
// RunResult: Run for plain arguments, RunOnTerminal where the tool must see a terminal, and
// RunShell for scripts with pipes, FIFOs and redirections. Each removes its capture files before
// it returns, since some tests list the directory and count or refuse what they find there.
class KvUXMLToolTest : public kvtest::TempDirTest {
 protected:
  // Runs the tool in the test's directory, standard input empty.
  RunResult Run(const std::vector<std::string>& args) {
    // The shell opens the capture files after its cd, so these have to be absolute paths.
    const std::string out = Path(".stdout");
    const std::string err = Path(".stderr");
    // Each argument is quoted by itself, so blanks, empty arguments and bytes that are not UTF-8
    // reach the tool unchanged. With && the tool is not started in the wrong directory if the cd
    // fails.
    std::string command = "cd " + ShellQuote(Dir()) + " && " + ShellQuote(KVUXML_TOOL_PATH);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    command += " <" + ShellQuote("/dev/null") + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    const int raw = std::system(command.c_str());
    RunResult result;
    // std::system returns a wait status, not an exit code. If it cannot start a shell it returns
    // -1, for which WIFEXITED is false, so the status becomes -1 here too. A tool killed by a
    // signal may show as 128 plus the signal's number, because the shell in between reports it
    // that way.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
  }

  // Runs the tool with standard error on a terminal (a pseudo-terminal whose output is
  // returned as `err`) and standard output into a file; with `output_on_terminal` standard
  // output too goes to the terminal (and both come back as `out`). `environment` entries
  // ("NAME=VALUE") are set for the tool.
  RunResult RunOnTerminal(const std::vector<std::string>& args, bool output_on_terminal = false,
                          std::vector<std::string> environment = {}) {
    const std::string out = Path(".stdout");
    std::vector<std::string> argv_text = {KVUXML_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv_text must be complete before this loop. The pointers lead into its strings, and a later
    // insertion could move them and leave argv dangling. Filling the array before the fork also
    // keeps that work out of the child.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    RunResult result;
    int terminal = -1;
    // In the child, standard input, output and error are all the new terminal; the parent gets the
    // other end in `terminal`. Unlike in Run, standard input is therefore a terminal as well and
    // not /dev/null.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return result;
    }
    if (pid == 0) {
      // putenv keeps the pointer instead of copying the text, so the entries have to stay alive
      // until execv; `environment` belongs to this call and does. Only the child's environment
      // changes, so later runs do not see the setting.
      for (std::string& entry : environment) ::putenv(entry.data());
      // Standard output is taken off the terminal before the exec, so the tool finds a file there
      // while standard error stays a terminal.
      if (!output_on_terminal) {
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 and 127 follow the shell's convention for a command that could not be run, and
        // differ from the tool's own 0, 1 and 2. _exit is used because exit would run the test
        // program's exit handlers and flush its copied buffers a second time from the child.
        if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0) _exit(126);
      }
      if (::chdir(Dir().c_str()) != 0) _exit(126);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    // Everything is read before waitpid: a tool that fills the terminal's buffer would otherwise
    // wait for a reader while the parent waits for the tool. On Linux the read fails with EIO once
    // the child's side is closed instead of returning 0, and both end the loop. The terminal turns
    // each "\n" into "\r\n", so text captured here has carriage returns that a file would not
    // have.
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
      result.err.append(buffer, n);
    ::close(terminal);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // With both streams on one terminal there is a single mixed text, which is handed over as
    // `out`. The clear is needed because a moved-from string may hold anything.
    if (output_on_terminal) {
      result.out = std::move(result.err);
      result.err.clear();
    } else {
      result.out = ReadFile(out);
      std::filesystem::remove(out);
    }
    return result;
  }

  // Runs `script` with bash in the test's directory; $KVUXML names the tool.
  RunResult RunShell(const std::string& script) {
    const std::string out = Path(".stdout");
    const std::string err = Path(".stderr");
    // The assignment stands before bash and so lands in its environment, where the script finds
    // $KVUXML. The script is passed as one quoted argument. bash is named because the scripts use
    // process substitution, which a plain sh need not have. The status is that of the script's
    // last command, and standard input is not redirected as it is in Run.
    const std::string command =
        "cd " + ShellQuote(Dir()) + " && KVUXML=" + ShellQuote(KVUXML_TOOL_PATH) + " bash -c " +
        ShellQuote(script) + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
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
  // rfind with a start position of 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The tests below use the same form throughout.
  EXPECT_EQ(help.out.rfind("Usage: kvuxml <command>", 0), 0u) << help.out;

  RunResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The libraries' versions are those loaded.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("kvuxml [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                       "libxml2 2\\.[0-9]+\\.[0-9]+\n"
                                                       "libxslt 1\\.[0-9]+\\.[0-9]+\n")))
      << version.out;

  // Running without arguments is a usage error: the same usage text as for --help, but on standard
  // error and with status 2 instead of 0.
  RunResult none = Run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("Usage: kvuxml <command>", 0), 0u) << none.err;

  RunResult unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("kvuxml: unknown command 'frobnicate'"), std::string::npos)
      << unknown.err;
  // A refused command line leaves standard output empty, so a program reading the pipe cannot
  // mistake the message for a result.
  EXPECT_TRUE(unknown.out.empty());

  // An option where a command belongs is an unknown option, and the usage follows.
  RunResult option = Run({"--frobnicate"});
  EXPECT_EQ(option.status, 2);
  EXPECT_EQ(option.err.rfind("kvuxml: unknown option '--frobnicate'\n\nUsage: kvuxml <command>", 0),
            0u)
      << option.err;
  EXPECT_TRUE(option.out.empty());

  // The usage names only the data folders an installed tool has.
  EXPECT_EQ(help.out.find("data/"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("source tree"), std::string::npos) << help.out;
}

TEST_F(KvUXMLToolTest, SubcommandHelp_PrintsUsageAndSucceeds) {
  for (const char* command : {"validate", "transform", "inspect", "format", "demo"}) {
    SCOPED_TRACE(command);
    // Only the first words of the usage are compared, so its text may grow, but it has to name the
    // subcommand asked for and go to standard output with standard error empty.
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
  // ok.xml is valid, so in the rows below only the command line can be at fault. afile exists but
  // is no directory, which tells that case apart from the path that is missing.
  WriteFile(Path("ok.xml"), Catalogue("1"));
  WriteFile(Path("afile"), "x");
  // `message` is a piece to be found in standard error, not the whole text. The rows include
  // values that look like something else: "-3" after --jobs is taken as its value and not as an
  // option, "2x" is refused although it starts with a number, and --jobs in last place has no
  // value left to take.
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
      {{"validate", "--schema", "afile", "--schemas", ".", "ok.xml"},
       "--schema and --schemas exclude each other"},
      {{"inspect", "--schemas", "afile", "ok.xml"}, "--schemas: 'afile' is not a directory"},
      {{"transform", "a.xml", "b.xsl"}, "kvuxml transform: expects three arguments"},
      {{"transform", "a", "b", "c", "d"}, "kvuxml transform: expects three arguments"},
      {{"inspect"}, "kvuxml inspect: expects exactly one FILE"},
      {{"inspect", "ok.xml", "ok.xml"}, "kvuxml inspect: expects exactly one FILE"},
      {{"inspect", "--deep", "ok.xml"}, "unknown option '--deep'"},
      {{"demo", "one", "two"}, "kvuxml demo: expects at most one DIR"},
  };
  // Each row has to end with status 2, name its problem, point to the --help of the command and
  // print nothing on standard output.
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
  // One file for each kind of verdict. good.xml stands first and last, so a file given twice must
  // get its line twice, and a failure in the middle must not stop the files after it.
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
      "folder\\.xml: error: cannot be read: Is a directory",
      "unknown\\.xml: error: schema not found: expected " + schemas +
          "/nowhere\\.xsd \\(named by \"types/nowhere\\.xsd\"\\); put the schema there or pass "
          "--schemas DIR",
      "good\\.xml: valid, file version 75",
  };
  // One worker, fewer workers than the eight files, and more workers than files: the output has to
  // be the same for all three.
  for (const char* jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> args = {"validate", "--jobs", jobs};
    args.insert(args.end(), files.begin(), files.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = Lines(result.out);
    // An ASSERT and not an EXPECT, because the loop below indexes `expected` by the lines received
    // and would run past its end if there were more of them.
    ASSERT_EQ(lines.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    // Standard error is no terminal here: no progress line, and nothing else.
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
}

TEST_F(KvUXMLToolTest, Validate_ManyFilesKeepArgumentOrderAndAllValidExitsZero) {
  std::vector<std::string> args = {"validate", "-j", "8"};
  // The revision differs from file to file and is valid in each. With eight jobs the files can
  // finish in a different order than they were given, so the line by line comparison below shows
  // that the output is put back in order.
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
  // The other 59 files are unchanged, so the new status comes from f30.xml alone.
  EXPECT_EQ(Run(args).status, 1);
}

TEST_F(KvUXMLToolTest, Validate_ProgressOnlyOnATerminalAndForMoreThanAFewFiles) {
  std::vector<std::string> many = {"validate", "--jobs", "2"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".xml";
    WriteFile(Path(name), Catalogue(std::to_string(i)));
    many.push_back(name);
  }
  // Standard output goes to a file here and only standard error is the terminal, so `err` holds
  // just the progress line and `out` just the verdicts.
  RunResult shown = RunOnTerminal(many);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.err.find("validating: 0 of 40 files checked"), std::string::npos) << shown.err;
  // The line is cleared at the end; the verdicts on standard output carry no control codes.
  const std::string clear = "\r\033[K";
  // Checked first because the subtraction below is unsigned: with a shorter text it would wrap
  // around to a huge position and substr would throw. The sequence itself is a carriage return
  // followed by the control code that erases to the end of the line.
  ASSERT_GE(shown.err.size(), clear.size());
  EXPECT_EQ(shown.err.substr(shown.err.size() - clear.size()), clear);
  const std::vector<std::string> lines = Lines(shown.out);
  ASSERT_EQ(lines.size(), 40u) << shown.out;
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(lines[i], "f" + std::to_string(i) + ".xml: valid, file version 75");

  // The first three entries are "validate", "--jobs" and "2", so this takes those and eight file
  // names. Together with the 40 files above it fixes only that 8 files show no progress and 40 do,
  // not where the limit lies between them.
  const std::vector<std::string> few(many.begin(), many.begin() + 3 + 8);
  RunResult quiet = RunOnTerminal(few);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  EXPECT_EQ(Lines(quiet.out).size(), 8u);
}

TEST_F(KvUXMLToolTest, Validate_SchemasOptionLooksSchemasUpInThatDirectory) {
  // A schema under a name the shipped schemas do not have: its location names no version.
  std::filesystem::create_directory(Path("mine"));
  // The content is the shipped schema, only the name is new. The document is therefore valid,
  // while its version stays unknown because nothing connects the name own.xsd with one.
  WriteFile(Path("mine/own.xsd"), Schema75());
  WriteFile(Path("own.xml"), Catalogue("5", "own.xsd"));
  WriteFile(Path("shipped.xml"), Catalogue("5"));

  for (const std::string& dir : {std::string("mine"), Path("mine")}) {
    SCOPED_TRACE(dir);
    RunResult result = Run({"validate", "--schemas", dir, "own.xml", "shipped.xml"});
    // The directory given replaces the shipped one and does not add to it: shipped.xml names
    // kvuxml-75.xsd, which is not in mine, and so fails.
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
  // The value attached with = has to work like the separate one, and -- ends the options so that
  // what follows is a file.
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
  // Compared as a whole: there is no declaration and no line feed at the end.
  EXPECT_EQ(ReadFile(Path("out.txt")), "Schraube=-2;");
  EXPECT_TRUE(ok.out.empty());

  // Inputs are checked first: each problem in the system's words.
  std::filesystem::create_directory(Path("folder"));
  WriteFile(Path("empty.xml"), "");
  // Each of these is used once as the document and once as the style sheet, and both uses must
  // give the same message word for word.
  const struct {
    const char* input;
    const char* reason;
  } inputs[] = {{"nothere.xml", "cannot be read: No such file or directory"},
                {"folder", "cannot be read: Is a directory"},
                {"empty.xml", "the file is empty (0 bytes), no XML document"}};
  for (const auto& [input, reason] : inputs) {
    SCOPED_TRACE(input);
    // The output name is the same for every failing run in the loop, so one look at out2.txt
    // afterwards covers them all.
    RunResult result = Run({"transform", input, "style.xsl", "out2.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("kvuxml transform: ") + input + ": error: " + reason + "\n");
    RunResult as_sheet = Run({"transform", "in.xml", input, "out2.txt"});
    EXPECT_EQ(as_sheet.err,
              std::string("kvuxml transform: ") + input + ": error: " + reason + "\n");
  }
  EXPECT_FALSE(FileExists(Path("out2.txt")));

  // A document that does not load: its file and line first, then the library's log line.
  RunResult bad_xsl = Run({"transform", "in.xml", "broken.xsl", "out3.txt"});
  EXPECT_EQ(bad_xsl.status, 1);
  // The position comes first on the text, then the library's line after a line feed, which is why
  // the second search begins with "\n".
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
  // Three lines at least: the place in the style sheet, the exception with its result code, and
  // last the tool's own summary naming both inputs and the output. The ASSERT keeps lines[0],
  // lines[1] and lines.back() valid.
  ASSERT_GE(lines.size(), 3u) << runtime.err;
  // $nope is used on the third line of the text written above, and a variable that was never
  // declared is found only when the transformation runs, not when the style sheet loads.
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
  // Three different moments of failure: the folder for the output is missing, the output name is
  // taken by a directory, and the write itself fails, since /dev/full accepts an open but answers
  // each write with "No space left on device".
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
    // The whole of standard error is compared, so the reason must appear once and without any
    // further line from the library.
    EXPECT_EQ(result.err, "kvuxml transform: transforming 'in.xml' with 'style.xsl' into '" +
                              output + "' failed: " + reason + "\n");
  }
  // A read-only output in a folder the user may not write, as an ordinary user.
  std::filesystem::create_directory(Path("locked"));
  WriteFile(Path("locked/out.txt"), "before");
  // Read permission for everybody and write permission for nobody. The previous content must still
  // be readable for the comparison at the end.
  std::filesystem::permissions(Path("locked/out.txt"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
  // The run below has another user id, which must be able to enter the test's directory and read
  // both inputs; otherwise it would fail on those and not on the output.
  std::filesystem::permissions(Dir(), std::filesystem::perms::all);
  for (const char* file : {"in.xml", "style.xsl"})
    std::filesystem::permissions(Path(file), std::filesystem::perms::all);
  // setpriv switches to user and group 65534 and drops the other groups, which takes the
  // privileges of root. It is needed because root may write a file whatever its permission bits
  // say. 2>&1 sends the message into the pipe that is read below.
  const std::string command =
      "cd " + ShellQuote(Dir()) + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
      ShellQuote(KVUXML_TOOL_PATH) + " transform in.xml style.xsl locked/out.txt 2>&1";
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    // pclose waits for the command and returns a wait status, so the exit code has to be taken out
    // with WEXITSTATUS. If popen fails, `text` stays empty and the comparison below reports it.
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
  // Returns what the command line wrote to its standard output. The exit status is dropped, so a
  // line that is to show something on standard error has to redirect it itself.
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
  // Here the document comes from standard input and the result goes to standard output; the next
  // line does the same with the style sheet and with a pipe as the output.
  EXPECT_EQ(shell("cat in.xml | " + tool + " transform - style.xsl -"), "Schraube=-2;");
  EXPECT_EQ(shell("cat style.xsl | " + tool + " transform in.xml - - | cat"), "Schraube=-2;");
  // The redirections work from left to right: standard error first gets the pipe, then standard
  // output alone goes to /dev/null. What is read back is therefore only standard error, which has
  // to be empty when the result goes to standard output.
  EXPECT_EQ(shell(tool + " transform in.xml style.xsl - 2>&1 >/dev/null"), "");
  // A "-" taken as a name would have left a file called that.
  EXPECT_FALSE(FileExists(Path("-")));

  // A millionth of a megabyte comes out as a limit of 1 byte, and the result "Schraube=-2;" has
  // 12, so the limit is sure to be hit. No partial output may stay behind.
  RunResult small = Run({"transform", "--max-output-mb", "0.000001", "in.xml", "style.xsl", "o"});
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("The transformation output exceeds its size limit of 1 bytes."),
            std::string::npos)
      << small.err;
  EXPECT_FALSE(FileExists(Path("o")));
  // A value that is not a number is a matter of the command line and gives 2, while a limit that
  // was exceeded above gives 1.
  RunResult bad = Run({"transform", "--max-seconds", "soon", "in.xml", "style.xsl", "o"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--max-seconds expects a number of 0 or more, not 'soon'"),
            std::string::npos);

  std::filesystem::create_directories(Path("sheets"));
  std::filesystem::create_directories(Path("shared"));
  WriteFile(Path("shared/part.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template name=\"p\">shared</xsl:template></xsl:stylesheet>");
  // The included sheet lies beside the folder of main.xsl and not below it. That is what makes the
  // include one to refuse unless its folder is allowed.
  WriteFile(Path("sheets/main.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:include href=\"../shared/part.xsl\"/><xsl:output method=\"text\"/>"
            "<xsl:template match=\"/\"><xsl:call-template name=\"p\"/></xsl:template>"
            "</xsl:stylesheet>");
  RunResult refused = Run({"transform", "in.xml", "sheets/main.xsl", "o"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Loading of a non-local style sheet refused"), std::string::npos)
      << refused.err;
  // The same command with the one folder added succeeds, so the refusal above came from the place
  // of the included file and not from its content.
  RunResult allowed =
      Run({"transform", "--allow-include", "shared", "in.xml", "sheets/main.xsl", "o"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(ReadFile(Path("o")), "shared");
}

TEST_F(KvUXMLToolTest, Inspect_PrintsVersionPathsAttributesAndText) {
  WriteFile(Path("c.xml"), Catalogue("3"));
  // Validation may add only ", valid" to the first line; the printed tree has to be the same with
  // and without it.
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "--validate" : "without validation");
    RunResult result =
        validate ? Run({"inspect", "--validate", "c.xml"}) : Run({"inspect", "c.xml"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Values are shown decoded and then escaped for printing: &quot; becomes \" and &#9; becomes
    // \t, while the two-byte letter stays as it is and &lt;b&gt; reads <b>. The comment and the
    // blanks between the elements do not appear. Each path ends in a dot, and the two face
    // elements keep their order under the same path.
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

  // A missing file is the tool's own check, before the stream: the system's reason.
  RunResult missing = Run({"inspect", "nothere.xml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "kvuxml inspect: nothere.xml: error: cannot be read: No such file or directory\n");
  EXPECT_TRUE(missing.out.empty());

  // Without --validate the bad value is only text: the tree is printed.
  RunResult unvalidated = Run({"inspect", "bad.xml"});
  EXPECT_EQ(unvalidated.status, 0) << unvalidated.err;
  EXPECT_NE(unvalidated.out.find("  @revision=\"oops\"\n"), std::string::npos);

  // The same file that printed its tree a moment ago: with --validate the value "oops" stops the
  // run, and nothing of the tree may reach standard output.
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
  // Neither out nor out/demo exists yet, so both levels have to be created.
  RunResult result = Run({"demo", "out/demo"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // canonical needs an existing path and so can only be asked after the run. It also resolves
  // symbolic links, as the folder printed by the tool is expected to be.
  const std::string folder = std::filesystem::canonical(Path("out/demo")).string();
  const std::vector<std::string> lines = Lines(result.out);
  // One heading, four numbered steps, "Files:" and the two paths make eight lines.
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(lines[0], "kvuxml demo: working in " + folder);
  // Written as the newest version, and validated as the version written.
  std::smatch wrote;
  // The version is captured here and put into the pattern of the next line. The test thus holds no
  // version number of its own and goes on working when a newer one is added; what it asks is that
  // the schema used and the version validated are those written.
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
  // Finds the first name=" behind the first <part id=" and steps over its six characters; the name
  // then runs up to the next quote. Searching from the part on keeps an earlier name attribute,
  // such as that of the catalogue, from being taken.
  const std::size_t name_start = xml.find("name=\"", name_at) + 6;
  const std::string first_name = xml.substr(name_start, xml.find('"', name_start) - name_start);
  EXPECT_NE(html.find(first_name), std::string::npos) << first_name;

  // Run again into the same folder: the files are replaced, the run succeeds.
  EXPECT_EQ(Run({"demo", "out/demo"}).status, 0);
}

TEST_F(KvUXMLToolTest, Demo_DefaultFolderIsNewForEachRun) {
  // Two runs in the same directory, one right after the other: the second must neither fail nor
  // reuse the folder of the first, so two are counted at the end.
  ASSERT_EQ(Run({"demo"}).status, 0);
  ASSERT_EQ(Run({"demo"}).status, 0);
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    const std::string name = entry.path().filename().string();
    // Only folders with the tool's own prefix count; anything else in the directory is passed
    // over.
    if (name.rfind("kvuxml-demo-", 0) != 0) continue;
    folders.push_back(name);
    EXPECT_TRUE(FileExists(entry.path().string() + "/catalogue.xml")) << name;
    EXPECT_TRUE(FileExists(entry.path().string() + "/catalogue.html")) << name;
  }
  EXPECT_EQ(folders.size(), 2u);
}

TEST_F(KvUXMLToolTest, Demo_FolderThatCannotBeMadeFails) {
  WriteFile(Path("taken"), "a file, not a folder");
  // The command line is well formed, so this is a failure of the work with status 1 and not a
  // usage error with 2. The file in the way must keep its content.
  RunResult result = Run({"demo", "taken"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("kvuxml demo: cannot create the folder 'taken'"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(Path("taken")), "a file, not a folder");
}

// What the tool checks itself before the library sees a file: each problem has its own line,
// with the system's reason where there is one, in every command that reads it.
TEST_F(KvUXMLToolTest, InputChecks_EachProblemGetsItsOwnMessage) {
  WriteFile(Path("empty.xml"), "");
  WriteFile(Path("garbage.xml"), "\n  this is no XML");
  WriteFile(Path("broken.xml"), "<?xml version=\"1.0\"?>\n<exchange a=1/>\n");
  WriteFile(Path("noschema.xml"), kNoSchema);
  WriteFile(Path("secret.xml"), Catalogue("1"));
  // Only the owner may read it. The runs below use another user id, for which the file exists but
  // cannot be opened.
  std::filesystem::permissions(Path("secret.xml"), std::filesystem::perms::owner_read);
  std::filesystem::permissions(Dir(), std::filesystem::perms::all);
  std::filesystem::create_directory(Path("folder.xml"));
  // Both commands are expected to find the same problem, but their lines differ in wording:
  // validate writes "error:" after a position where inspect does not, and for a missing schema
  // location each gives its own advice.
  const struct {
    const char* file;
    const char* validate;  // the line of `validate`, after "FILE"
    const char* inspect;   // what `inspect` (with and without --validate) says after "FILE"
  } cases[] = {
      {"missing.xml", ": error: cannot be read: No such file or directory",
       ": error: cannot be read: No such file or directory"},
      {"folder.xml", ": error: cannot be read: Is a directory",
       ": error: cannot be read: Is a directory"},
      {"secret.xml", ": error: cannot be read: Permission denied",
       ": error: cannot be read: Permission denied"},
      {"empty.xml", ": error: the file is empty (0 bytes), no XML document",
       ": error: the file is empty (0 bytes), no XML document"},
      {"garbage.xml", ":2:3: error: Start tag expected, '<' not found (code 0x80A10001)",
       ":2:3: Start tag expected, '<' not found (code 0x80A10001)"},
      {"broken.xml", ":2:13: error: AttValue: \" or ' expected (code 0x80A10001)",
       ":2:13: AttValue: \" or ' expected (code 0x80A10001)"},
      {"noschema.xml",
       ": error: schema not found: the document element names no schema "
       "(xsi:noNamespaceSchemaLocation); name one, or pass --schema FILE",
       ": error: the document element names no schema (xsi:noNamespaceSchemaLocation); "
       "inspect reads the files the library writes, which name one"},
  };
  // The unreadable file must be unreadable: run as an unprivileged user.
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file;
    RunResult validate = RunShell(as_nobody + "\"$KVUXML\" validate " + file);
    EXPECT_EQ(validate.status, 1);
    EXPECT_EQ(validate.out, file + c.validate + "\n");
    // The check comes before the stream and before validation, so the option may change nothing in
    // the message. The empty entry is the run without it.
    for (const char* option : {"", "--validate "}) {
      SCOPED_TRACE(option);
      RunResult inspect = RunShell(as_nobody + "\"$KVUXML\" inspect " + option + file);
      EXPECT_EQ(inspect.status, 1);
      EXPECT_TRUE(inspect.out.empty()) << inspect.out;
      // Searched for and not compared as a whole, because inspect puts more text, such as its own
      // name, before the file's.
      EXPECT_NE(inspect.err.find(file + c.inspect + "\n"), std::string::npos) << inspect.err;
      // Never the library's puzzles for these.
      EXPECT_EQ(inspect.err.find("Unknown XML stream file open error"), std::string::npos);
      EXPECT_EQ(inspect.err.find("(the stream gave no message)"), std::string::npos);
    }
  }
}

TEST_F(KvUXMLToolTest, Validate_JobsInEveryForm) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back("f" + std::to_string(i) + ".xml");
    // File 7 gets a revision that is no number and is the only invalid one. Its line is left out
    // of `expected` and checked apart.
    WriteFile(Path(files.back()), Catalogue(i == 7 ? "x" : std::to_string(i)));
  }
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    expected += i == 7 ? "" : files[i] + ": valid, file version 75\n";
  }
  // The short option with its value attached and apart, the long one with = and apart, and one
  // job: five spellings that must lead to the same lines in the same order.
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{"-j4"}, {"-j", "4"}, {"--jobs=4"}, {"--jobs", "4"}, {"-j1"}}) {
    SCOPED_TRACE(jobs.front());
    std::vector<std::string> args = {"validate"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    args.insert(args.end(), files.begin(), files.end());
    RunResult result = Run(args);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 12u) << result.out;
    EXPECT_EQ(lines[7].rfind("f7.xml:3:", 0), 0u) << lines[7];
    // Removed only after its check above. The 11 lines left are joined again and have to equal
    // `expected`, which shows that f7.xml stood in its place between f6.xml and f8.xml.
    lines.erase(lines.begin() + 7);
    std::string rest;
    for (const std::string& line : lines) rest += line + "\n";
    EXPECT_EQ(rest, expected);
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
  // With the value attached to the short option, the message must show only the value, "0" and not
  // "j0", and names the option in its long form.
  EXPECT_NE(Run({"validate", "-j0", "f1.xml"}).err.find("--jobs: '0' is not a positive"),
            std::string::npos);
  EXPECT_NE(Run({"validate", "-jx", "f1.xml"}).err.find("--jobs: 'x' is not a positive"),
            std::string::npos);
}

// --schema: every file against that schema, whatever it names; one that names none is judged
// on its content.
TEST_F(KvUXMLToolTest, Validate_SchemaOptionChecksEveryFileAgainstThatSchema) {
  WriteFile(Path("given.xsd"), Schema75());
  // Names a schema that exists nowhere. It can be valid only if --schema takes the place of the
  // document's own location.
  WriteFile(Path("named-good.xml"), Catalogue("1", "nowhere.xsd"));
  WriteFile(Path("plain-good.xml"),
            "<exchange><catalogue name=\"n\" revision=\"1\"/></exchange>\n");
  WriteFile(Path("plain-bad.xml"), "<exchange>\n<catalogue revision=\"1\"/></exchange>\n");
  WriteFile(Path("other.xml"), "<other/>\n");
  RunResult result = Run({"validate", "--schema", "given.xsd", "-j2", "named-good.xml",
                          "plain-good.xml", "plain-bad.xml", "other.xml"});
  EXPECT_EQ(result.status, 1);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  // The location names no shipped version; the file is still valid against the given schema.
  EXPECT_EQ(lines[0], "named-good.xml: valid, file version unknown");
  EXPECT_EQ(lines[1], "plain-good.xml: valid, file version unknown");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("plain-bad\\.xml:2:[0-9]+: error: .*'name'.*"
                                                    "\\(code 0x80A10002\\)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("other\\.xml:1:[0-9]+: error: .*'other'.*"
                                                    "\\(code 0x80A10002\\)")))
      << lines[3];
  // Without --schema the same files have no schema to be checked against.
  RunResult without = Run({"validate", "plain-good.xml"});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.out.find("names no schema"), std::string::npos) << without.out;

  // A schema that cannot be read is refused with the command line, status 2, before a file is
  // checked. A document that cannot be read is a verdict and gives 1.
  RunResult missing = Run({"validate", "--schema", "none.xsd", "plain-good.xml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--schema: 'none.xsd' cannot be read: No such file or directory"),
            std::string::npos)
      << missing.err;
}

// A schema with a pattern the check refuses is used only with --trust-patterns, by the
// validation here and by workers alike.
TEST_F(KvUXMLToolTest, Validate_TrustPatternsUsesASchemaWithARefusedPattern) {
  // In \S+@\S+ the \S matches @ as well, so a text with several of them can be divided in more
  // than one way: a@b@c fits with the first or the second @ as the middle. That is what the check
  // objects to, although the pattern is a common one.
  WriteFile(Path("mail.xsd"),
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"m\">"
            "<xs:simpleType><xs:restriction base=\"xs:string\"><xs:pattern value=\"\\S+@\\S+\"/>"
            "</xs:restriction></xs:simpleType></xs:element></xs:schema>\n");
  WriteFile(Path("good.xml"), "<m>a@b</m>\n");
  WriteFile(Path("bad.xml"), "<m>a b</m>\n");
  for (const char* jobs : {"-j1", "-j2"}) {
    SCOPED_TRACE(jobs);
    // The document matches the pattern, so the failure comes from the refused schema alone.
    RunResult refused = Run({"validate", jobs, "--schema", "mail.xsd", "good.xml"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("pattern '\\S+@\\S+' can match one text along many paths"),
              std::string::npos)
        << refused.out;
    // With the option the pattern is really applied and not skipped: a@b passes, while "a b",
    // which has a blank and no @, fails on the facet.
    RunResult trusted =
        Run({"validate", jobs, "--trust-patterns", "--schema", "mail.xsd", "good.xml", "bad.xml"});
    EXPECT_EQ(trusted.status, 1);
    const std::vector<std::string> lines = Lines(trusted.out);
    ASSERT_EQ(lines.size(), 2u) << trusted.out;
    EXPECT_EQ(lines[0], "good.xml: valid, file version unknown");
    EXPECT_NE(lines[1].find("[facet 'pattern']"), std::string::npos) << lines[1];
  }
}

// A schema that does not compile is reported for every file that needs it, the same with one
// job as with workers: the one the first file names and the one given by --schema.
TEST_F(KvUXMLToolTest, Validate_AnUncompilableSchemaIsReportedForEveryFileWithAnyJobs) {
  ASSERT_EQ(::mkdir(Path("own").c_str(), 0700), 0);
  // Well-formed XML, but the element's type is not defined anywhere, so the failure comes when the
  // schema is compiled and not when it is read.
  const std::string broken =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <xs:element name=\"exchange\" type=\"nowhere\"/>\n"
      "</xs:schema>\n";
  WriteFile(Path("own/broken.xsd"), broken);
  // A working schema next to the broken one, so that good.xml can be valid in the same run.
  WriteFile(Path("own/kvuxml-75.xsd"), Schema75());
  WriteFile(Path("broken.xsd"), broken);
  WriteFile(Path("named.xml"), Catalogue("1", "broken.xsd"));
  WriteFile(Path("good.xml"), Catalogue("1"));
  const std::string error = ": error: .*nowhere.* \\(code 0x[0-9A-F]{8}\\)";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected;  // patterns of the lines of named, good, named
  };
  // With the folder, only the files naming broken.xsd fail and good.xml is still checked. With
  // --schema all three depend on the broken schema and all three fail.
  const Case cases[] = {
      {{"--schemas", "own"},
       {"named\\.xml" + error, "good\\.xml: valid, file version 75", "named\\.xml" + error}},
      {{"--schema", "broken.xsd"},
       {"named\\.xml" + error, "good\\.xml" + error, "named\\.xml" + error}},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"-j1", "-j3"}) {
      SCOPED_TRACE(c.options[1] + " " + jobs);
      std::vector<std::string> args = {"validate", jobs};
      args.insert(args.end(), c.options.begin(), c.options.end());
      // named.xml comes twice with another file between, so an error that was reported only the
      // first time the schema failed would show.
      args.insert(args.end(), {"named.xml", "good.xml", "named.xml"});
      RunResult result = Run(args);
      EXPECT_EQ(result.status, 1);
      const std::vector<std::string> lines = Lines(result.out);
      ASSERT_EQ(lines.size(), c.expected.size()) << result.out;
      for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.expected[i]))) << lines[i];
    }
  }
}

// The machine-readable formats, read back with a JSON parser.
TEST_F(KvUXMLToolTest, Validate_JsonLinesAndSarifCarryFileLineColumnCodeAndMessage) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  WriteFile(Path("bad file.xml"), Catalogue("oops"));
  WriteFile(Path("noschema.xml"), kNoSchema);
  // The name with a blank is quoted for the shell; it also tests that the JSON gives it as it is
  // and that SARIF writes the blank as %20.
  const std::string files = "good.xml 'bad file.xml' missing.xml noschema.xml";
  // The tool's status is saved in a file because that of python3, which runs after it, would take
  // its place. The Python code is inside single quotes and so uses double quotes only. Messages
  // are cut to 24 characters, which leaves "cannot be read: No such " of the longer text.
  RunResult json = RunShell(
      "\"$KVUXML\" validate --format json -j3 " + files +
      " > out.json; echo $? > status; python3 -c '\n"
      "import json\n"
      "rows = [json.loads(l) for l in open(\"out.json\")]\n"
      "for r in rows: print(r[\"file\"], r[\"valid\"], r[\"code\"], r[\"line\"], r[\"column\"], "
      "r[\"message\"][:24], sep=\"|\")\n'");
  EXPECT_EQ(ReadFile(Path("status")), "1\n");
  const std::vector<std::string> rows = Lines(json.out);
  ASSERT_EQ(rows.size(), 4u) << json.out << json.err;
  // A verdict without a position has null for it.
  EXPECT_EQ(rows[0], "good.xml|True|valid|None|None|valid, file version 75");
  // The column is left open except that it must be 1 or more, since columns count from 1.
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("bad file\\.xml\\|False\\|schema-violation\\|"
                                                   "3\\|[1-9][0-9]*\\|.*")))
      << rows[1];
  EXPECT_EQ(rows[2], "missing.xml|False|cannot-read|None|None|cannot be read: No such ");
  EXPECT_EQ(rows[3], "noschema.xml|False|no-schema-location|None|None|schema not found: the do");

  // Where a result has no region, the script puts in "-" for the line and 0 for the column, so it
  // prints "-|False"; a real position prints its line and True. Each ruleId is also looked up
  // among the rules the log declares.
  RunResult sarif = RunShell(
      "\"$KVUXML\" validate --format sarif " + files +
      " > out.sarif; echo $? > status; python3 -c '\n"
      "import json\n"
      "log = json.load(open(\"out.sarif\"))\n"
      "print(log[\"version\"], len(log[\"runs\"]))\n"
      "run = log[\"runs\"][0]\n"
      "print(run[\"tool\"][\"driver\"][\"name\"])\n"
      "rules = {r[\"id\"] for r in run[\"tool\"][\"driver\"][\"rules\"]}\n"
      "for r in run[\"results\"]:\n"
      "  loc = r[\"locations\"][0][\"physicalLocation\"]\n"
      "  reg = loc.get(\"region\", {\"startLine\": \"-\", \"startColumn\": 0})\n"
      "  print(r[\"ruleId\"] in rules, r[\"ruleId\"], r[\"level\"], r[\"message\"][\"text\"][:14], "
      "loc[\"artifactLocation\"][\"uri\"], reg[\"startLine\"], reg[\"startColumn\"] > 0, "
      "sep=\"|\")\n'");
  EXPECT_EQ(ReadFile(Path("status")), "1\n");
  const std::vector<std::string> lines = Lines(sarif.out);
  // The version with the number of runs, the tool's name, and one line for each of the three files
  // that are not valid.
  ASSERT_EQ(lines.size(), 5u) << sarif.out << sarif.err;
  EXPECT_EQ(lines[0], "2.1.0 1");
  EXPECT_EQ(lines[1], "kvuxml");
  // Only the files that are not valid are results; a whole-file error has no region.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("True\\|schema-violation\\|error\\|.*\\|bad%20file\\.xml\\|3\\|True")))
      << lines[2];
  EXPECT_EQ(lines[3], "True|cannot-read|error|cannot be read|missing.xml|-|False");
  EXPECT_EQ(lines[4], "True|no-schema-location|error|schema not fou|noschema.xml|-|False");
}

// Standard input, pipes, FIFOs and process substitution given as files: real pipes.
TEST_F(KvUXMLToolTest, Inspect_ReadsPipesOnce) {
  WriteFile(Path("good.xml"), Catalogue("4"));
  RunResult file = Run({"inspect", "--validate", "good.xml"});
  ASSERT_EQ(file.status, 0) << file.err;
  // Everything from the first line feed on. The first line names the input, which differs from
  // case to case, while the tree below it must be the same however the document arrives.
  const std::string tree = file.out.substr(file.out.find('\n'));
  // `shown` is how the output has to begin. For process substitution that is only "/dev/fd/",
  // because bash picks the number after it.
  const struct {
    const char* script;
    const char* shown;
  } cases[] = {
      {"cat good.xml | \"$KVUXML\" inspect --validate -", "-"},
      {"cat good.xml | \"$KVUXML\" inspect --validate /dev/stdin", "/dev/stdin"},
      {"\"$KVUXML\" inspect --validate <(cat good.xml)", "/dev/fd/"},
      {"mkfifo f && (cat good.xml > f &) && \"$KVUXML\" inspect --validate f", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult result = RunShell(c.script);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind(c.shown, 0), 0u) << result.out;
    EXPECT_NE(result.out.find(": file version 75, valid\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(tree), std::string::npos) << result.out;
    // Only the last script makes the FIFO. Removing a file that is not there is no error, so the
    // same line serves all cases.
    std::filesystem::remove(Path("f"));
  }
  // A FIFO whose writer offers a valid document to the first open and an invalid one to the
  // next: the verdict and the values are those of the one read.
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  // The two writers offer different documents one after the other. A tool that opened the FIFO
  // once to validate and again to print would get the invalid one the second time and fail, or
  // show "oops". The tool's status is kept in s, since the clean-up after it would replace it.
  RunResult changing = RunShell(
      "mkfifo f; { cat good.xml > f; sleep 0.5; cat bad.xml > f; } & "
      "\"$KVUXML\" inspect --validate f; s=$?; "
      // A read-write open never blocks: it lets the second writer finish, whenever it comes.
      "exec 3<>f; wait; exec 3<&-; exit $s");
  EXPECT_EQ(changing.status, 0) << changing.err;
  EXPECT_EQ(changing.out, "f: file version 75, valid" + tree);
  std::filesystem::remove(Path("f"));

  // An empty pipe is no document.
  RunResult empty = RunShell("\"$KVUXML\" inspect - < /dev/null");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("-: error: the input is empty"), std::string::npos) << empty.err;
}

// A pipe is read once, into memory, and validated from there.
TEST_F(KvUXMLToolTest, Validate_ReadsPipes) {
  WriteFile(Path("good.xml"), Catalogue("4"));
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  // The first line of output is the whole result here, so it is compared exactly. In the third
  // case the number bash picks is replaced by FD first; that pipeline ends with the status of sed,
  // so only the text is checked for all cases.
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"cat good.xml | \"$KVUXML\" validate -", "-: valid, file version 75\n"},
      {"cat good.xml | \"$KVUXML\" validate -j2 good.xml /dev/stdin",
       "good.xml: valid, file version 75\n/dev/stdin: valid, file version 75\n"},
      {"\"$KVUXML\" validate <(cat good.xml) | sed 's|/dev/fd/[0-9]*|FD|'",
       "FD: valid, file version 75\n"},
      {"mkfifo f && (cat good.xml > f &) && \"$KVUXML\" validate --timeout 5 f",
       "f: valid, file version 75\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult result = RunShell(c.script);
    EXPECT_EQ(result.out, c.expected);
    std::filesystem::remove(Path("f"));
  }
  RunResult bad = RunShell("cat bad.xml | \"$KVUXML\" validate -");
  EXPECT_EQ(bad.status, 1);
  // In these patterns a dot does not match a line feed, so the whole output must be one single
  // line.
  EXPECT_TRUE(std::regex_match(bad.out, std::regex("-:3:[0-9]+: error: .*'oops'.*\n"))) << bad.out;
}

// A FIFO that no one writes to: with a time limit it is reported, and the other files' verdicts
// come in argument order.
TEST_F(KvUXMLToolTest, Timeout_BlockedInputIsReportedAndTheBatchGoesOn) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  // Opening a FIFO for reading blocks until someone opens it for writing. Nobody does, so only the
  // time limit can end the wait.
  ASSERT_EQ(::mkfifo(Path("stuck").c_str(), 0600), 0);
  for (const char* jobs : {"-j1", "-j3"}) {
    SCOPED_TRACE(jobs);
    // The stuck input comes twice among good ones, so the batch has to recover from a timeout more
    // than once and go on to the last file.
    RunResult result = Run({"validate", "--timeout", "0.5", jobs, "good.xml", "stuck", "good.xml",
                            "stuck", "good.xml"});
    EXPECT_EQ(result.status, 1);
    const std::string stuck =
        "stuck: error: timed out: no verdict within 0.5 s (an input that blocks, such as a FIFO "
        "without a writer, or a file or its schema too slow to check)\n";
    const std::string good = "good.xml: valid, file version 75\n";
    EXPECT_EQ(result.out, good + stuck + good + stuck + good);
  }
  RunResult inspect = Run({"inspect", "--timeout=0.5", "stuck"});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_NE(inspect.err.find("kvuxml inspect: stuck: error: timed out: not inspected within 0.5 s"),
            std::string::npos)
      << inspect.err;
  // A limit that is no number is refused as a usage error, with status 2, before the first file.
  const auto usage = Run({"validate", "--timeout", "soon", "good.xml"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--timeout: 'soon' is not a positive number of seconds"),
            std::string::npos);
}

// A worker that dies on a file: that file is reported, a new worker goes on with the rest.
TEST_F(KvUXMLToolTest, Workers_ADeadWorkerIsReportedAndReplaced) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  ASSERT_EQ(::mkfifo(Path("stuck").c_str(), 0600), 0);
  // The worker is a child of the tool and is looked for up to 100 times at 0.05 s, about 5 s. Half
  // a second more lets it finish good.xml and block on the FIFO, so that the kill hits it there.
  // The limit of 60 s is far longer than all this, so it is not the timeout that ends the wait.
  // `wait $p` gives the script the tool's own status.
  RunResult result = RunShell(
      "\"$KVUXML\" validate -j1 --timeout 60 good.xml stuck good.xml & p=$!; "
      "for i in $(seq 100); do w=$(pgrep -P $p); [ -n \"$w\" ] && break; sleep 0.05; done; "
      "sleep 0.5; kill -KILL $w; wait $p");
  EXPECT_EQ(result.status, 1);
  // The last line can only come from a second worker, as the first was killed on the file before.
  // The first verdict must not be lost with the worker that gave it.
  EXPECT_EQ(result.out,
            "good.xml: valid, file version 75\n"
            "stuck: error: validation stopped: the worker process ended by signal 9 (Killed)\n"
            "good.xml: valid, file version 75\n");
}

// Text from the file is printed with its control characters escaped.
TEST_F(KvUXMLToolTest, Inspect_EscapesControlCharacters) {
  std::string xml = Catalogue("1");
  // The replacement below is written as two literals on purpose: a hex escape takes in all hex
  // digits that follow, so a "b" right after \x9B would become part of the number.
  const std::string from = "name=\"Schraube\"";
  // ESC [ 2 J is C1 CSI (U+009B) as a character reference; NEL and DEL too.
  xml.replace(xml.find(from), from.size(),
              "name=\"a&#x9B;2J&#x85;&#x7F;\xC2\x9B"
              "b\"");
  // 19 is the length of the text searched for, counted with its references as they are written.
  xml.replace(xml.find("a &lt;b&gt; &amp; c"), 19, "x&#x9B;31m");
  WriteFile(Path("c.xml"), xml);
  RunResult result = Run({"inspect", "c.xml"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("  @name=\"a\\u009B2J\\u0085\\u007F\\u009Bb\"\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  text: \"x\\u009B31m\"\n"), std::string::npos) << result.out;
  // Goes through the output byte by byte. Bytes from 0x80 up have to be let through, since the
  // catalogue's name holds a UTF-8 letter; the two-byte forms of the control characters U+009B and
  // U+0085 are therefore searched for separately below.
  for (const char c : result.out) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and fail the
    // comparison with 0x20.
    const unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7F)) << static_cast<int>(u);
  }
  EXPECT_EQ(result.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(result.out.find("\xC2\x85"), std::string::npos);
}

// Every command checks that its output arrived: a full disk fails the run with the system's
// reason, for small outputs (written at exit) and for large ones (written on the way).
TEST_F(KvUXMLToolTest, Output_AWriteErrorExitsOneWithTheSystemsReason) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  std::string many;
  // At 33 bytes a line, 400 valid files give 13,200 bytes of output, enough to make it the large
  // case.
  for (int i = 0; i < 400; ++i) many += " good.xml";
  // `name` is empty for the options of the tool itself, whose message begins with "kvuxml" alone
  // and no command.
  const struct {
    std::string command;
    const char* name;  // the command as the message names it
  } cases[] = {
      {"validate good.xml", "validate"},
      {"validate -j2 good.xml good.xml", "validate"},
      {"validate --format json good.xml", "validate"},
      {"validate --format sarif good.xml", "validate"},
      {"validate -j3" + many, "validate"},
      {"inspect good.xml", "inspect"},
      {"demo out", "demo"},
      {"validate --help", "validate"},
      {"--help", ""},
      {"--version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The redirection gives the tool a standard output that opens normally and fails on writing,
    // so a tool that did not check the result of its last flush would exit with 0.
    RunResult result = RunShell("\"$KVUXML\" " + c.command + " > /dev/full");
    EXPECT_EQ(result.status, 1) << result.err;
    const std::string who = *c.name ? std::string("kvuxml ") + c.name : "kvuxml";
    EXPECT_NE(result.err.find(who + ": cannot write the output (standard output): No space left "
                                    "on device\n"),
              std::string::npos)
        << result.err;
    // Said once.
    EXPECT_EQ(result.err.find("cannot write"), result.err.rfind("cannot write")) << result.err;
  }
  // The transform's output on standard output is the transform's own report, said once.
  WriteFile(Path("s.xsl"), kStylesheet);
  // Here the document is fine and the transformation works; only the writing fails. The message
  // names the output as it was given, '-', and the general line about standard output must not
  // follow it.
  RunResult transform = RunShell("\"$KVUXML\" transform good.xml s.xsl - > /dev/full");
  EXPECT_EQ(transform.status, 1);
  EXPECT_NE(transform.err.find("cannot write '-': No space left on device\n"), std::string::npos)
      << transform.err;
  EXPECT_EQ(transform.err.find("cannot write"), transform.err.rfind("cannot write"))
      << transform.err;
}

// A file that is not well-formed reports where, before anything about schemas: whether it
// names no schema, one that is not there, or one that is.
TEST_F(KvUXMLToolTest, Malformed_TheFirstParseErrorComesBeforeSchemas) {
  // The text has 24 characters, and the wrong end tag is noticed after its last one, hence column
  // 25 below.
  WriteFile(Path("noschema.xml"), "<exchange><a></exchange>");
  // Takes the last three characters, the "/>" and the line feed, and puts "><a></b>" there: the
  // document element stays open, and a is closed by the wrong tag.
  WriteFile(Path("unknown.xml"),
            std::string(kUnknownSchema).replace(std::strlen(kUnknownSchema) - 3, 3, "><a></b>"));
  WriteFile(Path("named.xml"), kMalformed);
  const struct {
    const char* file;
    const char* position;
  } cases[] = {{"noschema.xml", "1:25"}, {"unknown.xml", "1:"}, {"named.xml", "4:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* jobs : {"-j1", "-j2"}) {
      // The file is given twice, so the answer must be the same when it has been seen before. Both
      // lines have to report the parse error and neither may mention a schema.
      RunResult result = Run({"validate", jobs, c.file, c.file});
      EXPECT_EQ(result.status, 1);
      const std::string line = std::string(c.file) + ":" + c.position +
                               "[0-9]*: error: Opening and ending tag mismatch: .*\\(code "
                               "0x80A10001\\)";
      const std::vector<std::string> lines = Lines(result.out);
      ASSERT_EQ(lines.size(), 2u) << result.out;
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(line))) << lines[0];
      EXPECT_EQ(result.out.find("schema not found"), std::string::npos) << result.out;
    }
    RunResult json = Run({"validate", "--format", "json", c.file});
    EXPECT_NE(json.out.find("\"code\":\"not-well-formed\""), std::string::npos) << json.out;
  }
  // Piped, too: the pipe is read once and kept.
  RunResult piped = RunShell("cat noschema.xml | \"$KVUXML\" validate -j1 - -");
  EXPECT_EQ(piped.status, 1);
  EXPECT_TRUE(std::regex_match(
      piped.out, std::regex("-:1:25: error: Opening and ending tag mismatch: .*\n-: error: the "
                            "input is empty \\(0 bytes\\), no XML document\n")))
      << piped.out;
  RunResult inspect = Run({"inspect", "noschema.xml"});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_TRUE(std::regex_match(inspect.err,
                               std::regex("kvuxml inspect: noschema\\.xml:1:25: error: Opening and "
                                          "ending tag mismatch: .*\n")))
      << inspect.err;
}

// The pids of the processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  // Linux lists every process as a directory of /proc named by its number, and the stat file in it
  // names the parent. Other entries are not numbers and are skipped.
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(ReadFile(entry.path().string() + "/stat"));
    std::string pid, comm, state;
    long ppid = 0;
    // The command name is in parentheses and may hold blanks: the fields after its last ')'.
    const std::string text = stat.str();
    // For "1234 (my tool) S 1200 ..." the text after the bracket gives the state S and then the
    // parent 1200. The last bracket is taken because the name may hold one itself. A text without
    // one, such as an empty one, is skipped: processes can end while the directory is being read.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// True while `pid` runs (a zombie has ended).
bool Running(pid_t pid) {
  // The state letter stands two places after the last bracket, past one blank, so "77 (kvuxml) Z
  // 1" gives Z. A process that is gone leaves no such text and counts as ended, as do Z and X.
  // Zombies have to count, because a worker whose parent died is collected by another process, at
  // a time the test cannot know.
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// The workers of validate -jN end with their parent, however it ends: they are not left
// blocked on their inputs.
TEST_F(KvUXMLToolTest, Workers_EndWithTheirParent) {
  ASSERT_EQ(::mkfifo(Path("stuck1").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("stuck2").c_str(), 0600), 0);
  // SIGINT and SIGTERM could be handled by the tool, SIGKILL cannot. With it the tool has no
  // chance to stop its workers, so they must notice the loss of their parent in another way.
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    // Forked directly and not started with Run, because a shell in between would be the process
    // known here: the signal would go to it, and the workers would not be its children.
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      // The child gives up the test's own standard output and error, so that workers left behind
      // could not hold them open or write into the test's report. The limit of 120 s is much
      // longer than the waiting below, so the workers do not end because of it.
      if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
          ::chdir(Dir().c_str()) != 0)
        _exit(126);
      ::execl(KVUXML_TOOL_PATH, KVUXML_TOOL_PATH, "validate", "-j2", "--timeout", "120", "stuck1",
              "stuck2", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::vector<pid_t> workers;
    // Looks every 25 ms, at most 200 times, so for about 5 s. Both FIFOs have no writer, so the
    // two workers stay once they are there.
    for (int i = 0; i < 200 && workers.size() < 2; ++i) {
      ::usleep(25000);
      workers = ChildrenOf(tool);
    }
    ASSERT_EQ(workers.size(), 2u);
    ::usleep(200000);  // the workers are blocked on their FIFOs by now
    ASSERT_EQ(::kill(tool, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    // The tool has to die of the signal itself and not exit with a code of its own, so that a
    // shell or script that started it can tell it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    for (const pid_t worker : workers) {
      bool ended = false;
      // The workers are no children of this process, so waitpid cannot wait for them; they are
      // polled for up to 5 s each.
      for (int i = 0; i < 200 && !ended; ++i) {
        ended = !Running(worker);
        if (!ended) ::usleep(25000);
      }
      EXPECT_TRUE(ended) << "worker " << worker << " outlived its parent";
      // A worker that is still there has failed the test already and is killed, so that it does
      // not go on blocking after the test has ended.
      if (!ended) ::kill(worker, SIGKILL);
    }
  }
}

// File names are bytes: one that is not UTF-8 is found, and each output shows it safely: the
// terminal escaped, JSON as U+FFFD with the exact bytes beside, SARIF percent-encoded.
TEST_F(KvUXMLToolTest, FileNames_ThatAreNotUtf8AreFoundAndShownSafely) {
  // 0xFF is no UTF-8, 0x9B would be an 8-bit CSI, U+202E a right-to-left override.
  const std::string name = "n\xFF\x9B\xE2\x80\xAE.xml";
  WriteFile(Path(name), Catalogue("1"));
  RunResult text = Run({"validate", name});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "n\\xFF\\x9B\\u202E.xml: valid, file version 75\n");

  RunResult json = RunShell(
      "\"$KVUXML\" validate --format json n*.xml > out.json; python3 -c '\n"
      "import json\n"
      "row = json.loads(open(\"out.json\", encoding=\"utf-8\", errors=\"strict\").read())\n"
      "print(ascii(row[\"file\"]), row[\"file_bytes\"], row[\"valid\"])\n'");
  // In JSON each of the two bad bytes becomes one U+FFFD, which loses which byte it was;
  // file_bytes keeps the name exactly, percent-encoded. Python's ascii() prints the characters as
  // escapes, so the comparison does not depend on the locale.
  EXPECT_EQ(json.out, "'n\\ufffd\\ufffd\\u202e.xml' n%FF%9B%E2%80%AE.xml True\n") << json.err;
  // The existing file is valid and so no result. The missing one is added to have a name in the
  // log at all, and its byte 0xFF must appear as %FF.
  RunResult sarif = RunShell(
      "\"$KVUXML\" validate --format sarif n*.xml missing\xFF.xml > out.sarif; python3 -c '\n"
      "import json\n"
      "log = json.loads(open(\"out.sarif\", encoding=\"utf-8\", errors=\"strict\").read())\n"
      "for r in log[\"runs\"][0][\"results\"]:\n"
      "  print(r[\"locations\"][0][\"physicalLocation\"][\"artifactLocation\"][\"uri\"])\n'");
  EXPECT_EQ(sarif.out, "missing%FF.xml\n") << sarif.err;

  RunResult inspect = Run({"inspect", name});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.out.rfind("n\\xFF\\x9B\\u202E.xml: file version 75\n", 0), 0u) << inspect.out;

  // Written under such a name by the write stream, validated, read back and transformed.
  const std::string folder = "d\xFE\xC3";
  RunResult demo = Run({"demo", folder});
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_TRUE(FileExists(Path(folder + "/catalogue.html")));
  WriteFile(Path("s.xsl"), kStylesheet);
  RunResult transform = Run({"transform", name, "s.xsl", "o\xFF.txt"});
  EXPECT_EQ(transform.status, 0) << transform.err;
  EXPECT_EQ(ReadFile(Path("o\xFF.txt")), "Schraube=-2;");

  // Error lines, the tool's and the library's, name such files escaped too.
  const std::string broken = "b\x9B\xE2\x80\xAE.xml";
  // An unfinished start tag: both commands below have to get as far as a parse error, whose text
  // carries the file's name.
  WriteFile(Path(broken), "<a");
  RunResult failed = Run({"transform", broken, "s.xsl", "o.txt"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("b\\x9B\\u202E.xml"), std::string::npos) << failed.err;
  RunResult inspect_failed = Run({"inspect", broken});
  EXPECT_EQ(inspect_failed.status, 1);
  EXPECT_NE(inspect_failed.err.find("b\\x9B\\u202E.xml"), std::string::npos) << inspect_failed.err;

  // No raw byte that a terminal would take for a control reaches it.
  for (const RunResult* result : {&text, &inspect, &demo, &failed, &inspect_failed}) {
    // Both streams of each run are searched, because names appear in results as well as in errors.
    // The JSON run is not in the list: its text was printed by Python and not by the tool.
    for (const std::string* stream : {&result->out, &result->err}) {
      EXPECT_EQ(stream->find("\x9B"), std::string::npos) << *stream;
      EXPECT_EQ(stream->find("\xE2\x80\xAE"), std::string::npos) << *stream;
      EXPECT_EQ(stream->find("\xFF"), std::string::npos) << *stream;
    }
  }
}

// --quiet prints only the failures; the machine-readable formats stay whole.
TEST_F(KvUXMLToolTest, Validate_QuietPrintsOnlyFailures) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  for (const char* option : {"-q", "--quiet"}) {
    SCOPED_TRACE(option);
    // With nothing to report the output is empty, and only the status of 0 tells that the files
    // were checked and found valid.
    RunResult all_good = Run({"validate", option, "good.xml", "good.xml"});
    EXPECT_EQ(all_good.status, 0);
    EXPECT_EQ(all_good.out, "");
    RunResult mixed = Run({"validate", option, "-j2", "good.xml", "bad.xml", "good.xml"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_TRUE(std::regex_match(mixed.out, std::regex("bad\\.xml:3:[0-9]+: error: .*\n")))
        << mixed.out;
    // Two files, two rows: in this format the valid one is listed despite the option, so a reader
    // always gets one row for each file.
    RunResult json = Run({"validate", option, "--format", "json", "good.xml", "bad.xml"});
    EXPECT_EQ(Lines(json.out).size(), 2u) << json.out;
  }
}

// An application's own documents: the schema table of --schemas DIR gives their versions to
// validate and inspect; without it, inspect says which versions the table in force knows.
TEST_F(KvUXMLToolTest, SchemasOption_ReadsTheFoldersSchemaTable) {
  const std::string schemas = kvtest::ProjectDir() + "/examples/settings/data/schemas";
  // ZZ serves twice. As it stands it is no number and makes bad.xml invalid, and it is also the
  // mark that is replaced by 5 to get good.xml, so the two files differ in this value only.
  const std::string settings =
      "<settings xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"schemas/settings-1.xsd\">\n"
      "  <user name=\"u\"/>\n  <autosave enabled=\"1\" minutes=\"ZZ\"/>\n  <view zoom=\"1\"/>\n"
      "</settings>\n";
  WriteFile(Path("bad.xml"), settings);
  std::string good = settings;
  good.replace(good.find("ZZ"), 2, "5");
  WriteFile(Path("good.xml"), good);

  // The version 1 is not among those built in, as the message checked further down lists them, so
  // it can come only from the table in the folder.
  RunResult validate = Run({"validate", "--schemas", schemas, "good.xml"});
  EXPECT_EQ(validate.status, 0) << validate.err;
  EXPECT_EQ(validate.out, "good.xml: valid, file version 1\n");

  RunResult inspect = Run({"inspect", "--schemas", schemas, "--validate", "good.xml"});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.out.rfind("good.xml: file version 1, valid\nsettings.\n", 0), 0u)
      << inspect.out;

  // The same valid file without the folder: its location leads to no known version, which is an
  // error for inspect, and the message lists the versions there are.
  RunResult unknown = Run({"inspect", "good.xml"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("error 11 (UnknownFileVersion)"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("\n  the built-in schema table knows the file versions 50, 75, 76, "
                             "200, 413, 414, 500\n"),
            std::string::npos)
      << unknown.err;
  RunResult known = Run({"inspect", "--schemas", schemas, "--validate", "bad.xml"});
  EXPECT_EQ(known.status, 1);
  EXPECT_NE(known.err.find("error 9 (NotValid)"), std::string::npos) << known.err;
  EXPECT_NE(known.err.find("\n  validated against the schema " + schemas + "/settings-1.xsd\n"),
            std::string::npos)
      << known.err;
  // A folder whose table is refused cannot be used: said, with the library's reason above it.
  ASSERT_EQ(::mkdir(Path("own").c_str(), 0700), 0);
  // Two lines give the same version, 1, different schemas. The table is ambiguous and is refused
  // as a whole, not used as far as the first line.
  WriteFile(Path("own/schema-table.txt"), "1 a.xsd\n1 b.xsd\n");
  for (const char* command : {"validate", "inspect"}) {
    RunResult refused = Run({command, "--schemas", "own", "good.xml"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("schema-table.txt:"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("own/schema-table.txt is refused (see the line above)"),
              std::string::npos)
        << refused.err;
    // The refusal comes before the first file, so there is no verdict at all on standard output.
    EXPECT_TRUE(refused.out.empty()) << refused.out;
  }
  // The schema looked for and not found is named too.
  RunResult missing = Run({"inspect", "--validate", "good.xml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("looked for the schema "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("/schemas/settings-1.xsd\n"), std::string::npos) << missing.err;
}

// On a terminal the place is bold and "error" red, as compilers show them; NO_COLOR and
// output that is not a terminal have none.
TEST_F(KvUXMLToolTest, Colour_OnlyOnATerminalAndWithoutNoColor) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  // Standard output is on the terminal as well here, because validate writes its verdicts there
  // and colours them only then. Both streams come back in `out`.
  RunResult coloured = RunOnTerminal({"validate", "good.xml", "bad.xml"}, true);
  EXPECT_EQ(coloured.status, 1);
  EXPECT_NE(coloured.out.find("\033[1mgood.xml:\033[0m valid"), std::string::npos) << coloured.out;
  EXPECT_TRUE(std::regex_search(coloured.out,
                                std::regex("\033\\[1mbad\\.xml:3:[0-9]+:\033\\[0m \033\\[1;31merror"
                                           "\033\\[0m: ")))
      << coloured.out;
  // inspect writes this message to standard error, so the colours have to work for that stream
  // too. The command's name belongs to the bold part.
  RunResult error = RunOnTerminal({"inspect", "missing.xml"}, true);
  EXPECT_NE(error.out.find("\033[1mkvuxml inspect: missing.xml:\033[0m \033[1;31merror\033[0m: "),
            std::string::npos)
      << error.out;

  // Two different values, as it is the presence of the variable that counts and not what it says.
  // Both streams are still on the terminal, so nothing else could have turned the colours off.
  for (const char* setting : {"NO_COLOR=1", "NO_COLOR=yes"}) {
    RunResult plain = RunOnTerminal({"validate", "good.xml", "bad.xml"}, true, {setting});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
  }
  RunResult piped = Run({"validate", "good.xml", "bad.xml"});
  EXPECT_EQ(piped.out.find('\033'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.err.find('\033'), std::string::npos) << piped.err;
}

// The SARIF log of every kind of verdict follows the SARIF 2.1.0 format, checked by a checker
// of the test's own (which must also refuse broken copies of the log): columns in code points,
// the invocation with its exit code, a rule per code with its text, regions only where a
// position is known.
TEST_F(KvUXMLToolTest, Sarif_FollowsTheFormatForEveryKindOfVerdict) {
  WriteFile(Path("good.xml"), Catalogue("1"));
  WriteFile(Path("bad.xml"), Catalogue("oops"));
  WriteFile(Path("malformed.xml"), kMalformed);
  WriteFile(Path("noschema.xml"), kNoSchema);
  WriteFile(Path("unknown.xml"), kUnknownSchema);
  WriteFile(Path("empty.xml"), "");
  // A file whose name is no UTF-8 but whose content has an error with a position, so one result
  // needs both the encoded name and a region.
  WriteFile(Path("n\xFF.xml"), Catalogue("oops"));
  ASSERT_EQ(::mkfifo(Path("stuck").c_str(), 0600), 0);
  // One file for each kind of verdict, and the FIFO with a limit of 1 s for the timeout. && lets
  // the second script run only if the checker has accepted the log, so "ok" comes first in the
  // expected text. ruleIndex is used as a position in the list of rules, which must lead to a rule
  // whose full text is longer than its short one.
  RunResult result = RunShell(
      "\"$KVUXML\" validate --format sarif -j3 --timeout 1 good.xml bad.xml malformed.xml "
      "noschema.xml unknown.xml empty.xml missing.xml n?.xml stuck > out.sarif; echo $? > status; "
      "python3 " +
      ShellQuote(kvtest::ProjectDir() + "/tests/tools/sarif/check_sarif.py") +
      " --self-test out.sarif && python3 -c '\n"
      "import json\n"
      "run = json.load(open(\"out.sarif\"))[\"runs\"][0]\n"
      "rules = run[\"tool\"][\"driver\"][\"rules\"]\n"
      "print(run[\"columnKind\"], run[\"invocations\"])\n"
      "for r in run[\"results\"]:\n"
      "  loc = r[\"locations\"][0][\"physicalLocation\"]\n"
      "  rule = rules[r[\"ruleIndex\"]]\n"
      "  print(loc[\"artifactLocation\"][\"uri\"], r[\"ruleId\"], \"region\" in loc,\n"
      "        len(rule[\"fullDescription\"][\"text\"]) > "
      "len(rule[\"shortDescription\"][\"text\"]))\n"
      "'");
  EXPECT_EQ(ReadFile(Path("status")), "1\n");
  // good.xml is absent because only failures are results. Only the verdicts that have a position
  // have a region. The run counts as not successful although its exit code is the ordinary 1: some
  // files, such as the missing and the stuck one, could not be checked at all.
  EXPECT_EQ(result.out,
            "ok\n"
            "unicodeCodePoints [{'executionSuccessful': False, 'exitCode': 1}]\n"
            "bad.xml schema-violation True True\n"
            "malformed.xml not-well-formed True True\n"
            "noschema.xml no-schema-location False True\n"
            "unknown.xml schema-not-found False True\n"
            "empty.xml empty-file False True\n"
            "missing.xml cannot-read False True\n"
            "n%FF.xml schema-violation True True\n"
            "stuck timed-out False True\n")
      << result.err;

  // A run in which every file got its verdict ran successfully, whatever the verdicts.
  RunResult complete = RunShell(
      "\"$KVUXML\" validate --format sarif good.xml bad.xml > all.sarif; python3 -c '\n"
      "import json\n"
      "print(json.load(open(\"all.sarif\"))[\"runs\"][0][\"invocations\"])'");
  // The same exit code as above, but now a successful run: bad.xml was checked to the end and
  // found invalid, which is a result and not a failure of the tool.
  EXPECT_EQ(complete.out, "[{'executionSuccessful': True, 'exitCode': 1}]\n") << complete.err;
}

// format lays a document out as the write stream does: the write stream's own file comes back
// byte for byte, and a file written any other way gets that layout with every value kept.
TEST_F(KvUXMLToolTest, Format_LaysOutAsTheWriteStreamAndKeepsEveryValue) {
  ASSERT_EQ(Run({"demo", "demo"}).status, 0);
  RunResult same = Run({"format", "demo/catalogue.xml"});
  EXPECT_EQ(same.status, 0) << same.err;
  // demo lets the write stream make the file, so this compares the two layouts byte by byte, down
  // to whether a line feed ends the file.
  EXPECT_EQ(same.out, ReadFile(Path("demo/catalogue.xml")));

  // Holds what a layout could easily lose: another encoding, references for tab, line feed and
  // carriage return, runs of blanks in a value, a CDATA section, an element holding only blanks,
  // and comments and instructions inside and outside the document element.
  WriteFile(Path("f.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"r.xsl\"?>\n<!-- top -->\n"
            "<r xmlns:p=\"urn:p\" a=\"x&#9;y&#10;z&#13;\" b=\"  two  blanks \"><p:e p:k=\"1\"/>"
            "<!-- inside --><t>line1&#13;\nline2 &lt;&amp;&gt; <![CDATA[<raw&>]]> \xFC</t>   "
            "<w>   </w>\n\n   <e></e><?pi data?></r>\n<!-- after -->\n");
  RunResult formatted = Run({"format", "f.xml"});
  EXPECT_EQ(formatted.status, 0) << formatted.err;
  // The byte 0xFC becomes its two-byte UTF-8 form, CDATA becomes escaped text, and the empty pair
  // of tags becomes <e/>. The three blanks in w stay because they are its text, while those
  // between elements give way to the indentation. Line breaks in a text are written as references,
  // so they cannot be taken for layout.
  EXPECT_EQ(formatted.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"r.xsl\"?>\n<!-- top -->\n"
            "\n<r xmlns:p=\"urn:p\" a=\"x&#9;y&#10;z&#13;\" b=\"  two  blanks \">"
            "\n  <p:e p:k=\"1\"/>"
            "\n  <!-- inside -->"
            "\n  <t>line1&#13;&#10;line2 &lt;&amp;&gt; &lt;raw&amp;&gt; \xC3\xBC</t>"
            "\n  <w>   </w>"
            "\n  <e/>"
            "\n  <?pi data?>"
            "\n</r>\n<!-- after -->");

  // The values, as the read stream gives them, are those of the original.
  std::string catalogue = Catalogue("1");
  // Replaces only the letter a at the start of the note, so the text begins with a carriage return
  // and a tab, which have to survive the formatting.
  catalogue.replace(catalogue.find("a &lt;b&gt;"), 1, "&#13;\t");
  std::string squeezed;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Drops each line feed with the blanks after it, except a last one at the very end of the
    // text: "<a>\n  <b>" becomes "<a><b>". The document is then on one line and has no indentation
    // that format could simply have kept.
    if (catalogue[i] == '\n' && i + 1 < catalogue.size()) {
      while (i + 1 < catalogue.size() && catalogue[i + 1] == ' ') ++i;
      continue;
    }
    squeezed += catalogue[i];
  }
  WriteFile(Path("c.xml"), squeezed);
  ASSERT_EQ(Run({"format", "-o", "c2.xml", "c.xml"}).status, 0);
  RunResult before = Run({"inspect", "--validate", "c.xml"});
  RunResult after = Run({"inspect", "--validate", "c2.xml"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(after.status, 0) << after.err;
  // Compared from the first line feed on, because the first lines name two different files.
  EXPECT_EQ(after.out.substr(after.out.find('\n')), before.out.substr(before.out.find('\n')));
  EXPECT_NE(before.out.find("text: \"\\r\\t <b> & c\""), std::string::npos) << before.out;
  // Formatting a formatted file changes nothing.
  ASSERT_EQ(Run({"format", "-i", "c2.xml"}).status, 0);
  // c2.xml has been formatted a second time in place, and formatting it once more to standard
  // output must give the same bytes again.
  EXPECT_EQ(ReadFile(Path("c2.xml")), Run({"format", "c2.xml"}).out);
  EXPECT_EQ(Run({"format", "-"}).status, 1);  // standard input is empty here
  // cmp compares the piped result with the file made from the same document by name, and "same" is
  // printed only if it finds no difference.
  RunResult piped = RunShell("cat c.xml | \"$KVUXML\" format - | cmp - c2.xml && echo same");
  EXPECT_EQ(piped.out, "same\n") << piped.err;
}

// What re-indenting would change is refused with the element's path, and nothing is written;
// -i replaces the file safely.
TEST_F(KvUXMLToolTest, Format_RefusesWhatItCannotKeepAndReplacesSafely) {
  // In the first two, new line breaks would become part of a text; in the third the document
  // itself asks for its blanks to be kept; in the fourth the declaration with its entity would be
  // lost; the last does not parse. Paths in the messages end in a dot, as inspect prints them.
  const struct {
    const char* name;
    const char* xml;
    const char* reason;
  } cases[] = {
      {"mixed.xml", "<r><a>x<b/>y</a></r>", "the element r.a. holds text beside child elements"},
      {"comment.xml", "<r><a>x<!--c--></a></r>", "the element r.a. holds text beside"},
      {"preserve.xml", "<r xml:space=\"preserve\"><a> <b/> </a></r>",
       "the element r. keeps its blanks (xml:space=\"preserve\")"},
      {"doctype.xml", "<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>",
       "a document type declaration (DOCTYPE) would not be kept"},
      {"broken.xml", "<r><a></r>", "broken.xml:1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(c.name), c.xml);
    RunResult out = Run({"format", "-o", "out.xml", c.name});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find(c.reason), std::string::npos) << out.err;
    // The refusal has to come before the output is created, or at least leave nothing of it.
    EXPECT_FALSE(FileExists(Path("out.xml")));
    RunResult in_place = Run({"format", "-i", c.name});
    EXPECT_EQ(in_place.status, 1);
    // Compared with the original text, since here input and output are the same file and a partial
    // write would destroy the only copy.
    EXPECT_EQ(ReadFile(Path(c.name)), c.xml);
  }

  WriteFile(Path("ok.xml"), "<r><a  b='1'/><c>t</c></r>");
  RunResult replaced = Run({"format", "--in-place", "ok.xml"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(replaced.out.empty());
  // The missing declaration is added, the single quotes become double ones, the extra blank in the
  // tag goes, and each child gets a line of its own. No line feed follows the last tag.
  EXPECT_EQ(ReadFile(Path("ok.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n\n<r>\n  <a b=\"1\"/>\n  <c>t</c>\n</r>");
  RunResult nowhere = Run({"format", "-o", "no/such/folder/out.xml", "ok.xml"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("cannot write 'no/such/folder/out.xml': No such file or directory"),
            std::string::npos)
      << nowhere.err;
  // -i and -o name two different places for the result, -i has no file to replace when the input
  // is standard input, and the last has no input at all. All three are errors of the command line,
  // hence 2 and not 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"format", "-i", "-o", "x.xml", "ok.xml"}, {"format", "-i", "-"}, {"format"}}) {
    RunResult usage = Run(args);
    EXPECT_EQ(usage.status, 2) << usage.err;
  }
}

}  // namespace
