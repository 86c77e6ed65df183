// File: tests/kvuxml/KvUXSLTProcessor_test.cpp
// KvUXSLTProcessor: the component count, TransformToFile's output file and every line it logs.
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "KvTestSupport.h"

namespace {

const char kSource[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root><item n=\"1\">Gr\xC3\xBC\xC3\x9F"
    "e</item><item n=\"2\">b&amp;c</item></root>\n";

std::string Sheet(const std::string& body) {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n" +
         body + "\n</xsl:stylesheet>\n";
}

// Line feeds written as they are, no final line break added, no byte-order mark.
const std::string kTextSheet = Sheet(
    "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each "
    "select=\"//item\"><xsl:value-of select=\".\"/><xsl:text>&#10;</xsl:text>"
    "</xsl:for-each>\xE2\x82\xAC</xsl:template>");
const std::string kTextOutput =
    "Gr\xC3\xBC\xC3\x9F"
    "e\nb&c\n\xE2\x82\xAC";

class KvUXSLTProcessorTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    kvtest::WriteFile(Path("source.xml"), kSource);
    kvtest::WriteFile(Path("text.xsl"), kTextSheet);
  }
  void TearDown() override {
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }

  bool Transform(const std::string& xml, const std::string& xsl, const std::string& output) {
    return KvUXSLTProcessor::TransformToFile(WPath(xml).c_str(), WPath(xsl).c_str(),
                                             WPath(output).c_str());
  }
};

TEST_F(KvUXSLTProcessorTest, TransformToFile_WritesTheTextExactly) {
  kvtest::LogCapture log;
  ASSERT_TRUE(Transform("source.xml", "text.xsl", "out.txt"));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), kTextOutput);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(KvUXSLTProcessorTest, TransformToFile_ReplacesAnExistingOutput) {
  kvtest::WriteFile(Path("out.txt"), std::string(4096, 'x'));
  ASSERT_TRUE(Transform("source.xml", "text.xsl", "out.txt"));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), kTextOutput);
}

// Empty transform text gives an empty file: nothing is added.
TEST_F(KvUXSLTProcessorTest, TransformToFile_EmptyResultGivesAnEmptyFile) {
  kvtest::WriteFile(Path("empty.xsl"),
                    Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"/>"));
  ASSERT_TRUE(Transform("source.xml", "empty.xsl", "out.txt"));
  EXPECT_TRUE(kvtest::FileExists(Path("out.txt")));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), "");
}

// Both documents load with validation on parse off: a DTD that the source breaks is not
// checked.
TEST_F(KvUXSLTProcessorTest, TransformToFile_DoesNotValidateAgainstADtd) {
  kvtest::WriteFile(Path("dtd.xml"),
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE root [<!ELEMENT root (other)>]>\n" +
                        std::string(kSource).substr(std::string(kSource).find("<root>")));
  ASSERT_TRUE(Transform("dtd.xml", "text.xsl", "out.txt"));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), kTextOutput);
}

// Every failure before the write: its log text, false, and no output file.
TEST_F(KvUXSLTProcessorTest, TransformToFile_LogsEachFailureAndWritesNothing) {
  kvtest::WriteFile(Path("broken.xsl"), "<xsl:stylesheet version=\"1.0\"");
  kvtest::WriteFile(Path("terminate.xsl"),
                    Sheet("<xsl:template match=\"/\"><xsl:message terminate=\"yes\">stop "
                          "\xC3\xBC</xsl:message></xsl:template>"));
  kvtest::WriteFile(Path("plain.xml"), "<root/>");
  struct Row {
    const char* name;
    const char* xml;
    const char* xsl;
    std::string prefix;  // the log starts so
    std::string exact;   // or is exactly this, when given
  };
  const Row rows[] = {
      {"missing_source", "missing.xml", "text.xsl", "Failed to load XML file:\n", ""},
      {"missing_stylesheet", "source.xml", "missing.xsl", "Failed to load XSL file:\n", ""},
      {"malformed_stylesheet", "source.xml", "broken.xsl", "Failed to load XSL file:\n", ""},
      {"terminated", "source.xml", "terminate.xsl", "",
       "Caught exception in transformNode: HR = 0x80a10013 - stop \xC3\xBC\n"
       "Failed to transformNode:\nstop \xC3\xBC\n"},
      {"not_a_stylesheet", "source.xml", "plain.xml",
       "Caught exception in transformNode: HR = "
       "0x80a10011 - The document is not an XSLT style sheet",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kvtest::LogCapture log;
    EXPECT_FALSE(Transform(row.xml, row.xsl, "out.txt"));
    if (!row.exact.empty()) {
      EXPECT_EQ(log.Text(), row.exact);
    } else {
      EXPECT_EQ(log.Text().compare(0, row.prefix.size(), row.prefix), 0) << log.Text();
      // The parser's reason follows, then the line feed of the format.
      EXPECT_GT(log.Text().size(), row.prefix.size() + 1) << log.Text();
      EXPECT_EQ(log.Text().back(), '\n');
    }
    EXPECT_FALSE(kvtest::FileExists(Path("out.txt")));
  }
}

// The counts of read and write calls this process has made so far.
struct IoCalls {
  long long reads = -1, writes = -1;
};
IoCalls CountIoCalls() {
  IoCalls calls;
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return calls;
  char name[32];
  long long value = 0;
  while (std::fscanf(io, "%31s %lld", name, &value) == 2) {
    if (std::string(name) == "syscr:") calls.reads = value;
    if (std::string(name) == "syscw:") calls.writes = value;
  }
  std::fclose(io);
  return calls;
}

// A source and an output of 4 MiB each are read and written in large blocks, not in the few
// kilobytes the parser asks for or the serialiser hands over at a time.
TEST_F(KvUXSLTProcessorTest, TransformToFile_ReadsAndWritesInLargeBlocks) {
  std::string big = "<root>";
  while (big.size() < (4u << 20)) big += "<item>" + std::string(100, 'x') + "</item>\n";
  big += "</root>";
  kvtest::WriteFile(Path("big.xml"), big);
  const IoCalls before = CountIoCalls();
  ASSERT_GE(before.reads, 0) << "no /proc/self/io";
  ASSERT_TRUE(Transform("big.xml", "text.xsl", "out.txt"));
  const IoCalls after = CountIoCalls();
  EXPECT_GT(std::filesystem::file_size(Path("out.txt")), 3u << 20);
  EXPECT_LT(after.reads - before.reads, 200);
  EXPECT_LT(after.writes - before.writes, 200);
}

// A failed transformation leaves an existing output file as it was.
TEST_F(KvUXSLTProcessorTest, TransformToFile_FailureKeepsAnExistingOutput) {
  kvtest::WriteFile(Path("out.txt"), "before");
  kvtest::WriteFile(Path("bad.xsl"),
                    Sheet("<xsl:template match=\"/\"><xsl:value-of select=\"$nope\"/>"
                          "</xsl:template>"));
  kvtest::LogCapture log;
  EXPECT_FALSE(Transform("source.xml", "bad.xsl", "out.txt"));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), "before");
  EXPECT_NE(log.Text().find("Caught exception in transformNode: HR = 0x80a10010 - "),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("Variable 'nope' has not been declared."), std::string::npos);
  EXPECT_NE(log.Text().find("\nFailed to transformNode:\n"), std::string::npos);
}

// Output that cannot be opened or written: false, and nothing logged although the
// transformation ran.
TEST_F(KvUXSLTProcessorTest, TransformToFile_UnwritableOutputIsFalseWithoutALogLine) {
  std::filesystem::create_directory(Path("folder"));
  const struct {
    std::string target;
    int error;  // the system's reason that the processor answers
  } targets[] = {
      {Path("missing/out.txt"), ENOENT}, {Path("folder"), EISDIR}, {"/dev/full", ENOSPC}};
  for (const auto& [target, error] : targets) {
    SCOPED_TRACE(target);
    kvtest::LogCapture log;
    EXPECT_FALSE(KvUXSLTProcessor::TransformToFile(
        WPath("source.xml").c_str(), WPath("text.xsl").c_str(), kvtest::Wide(target).c_str()));
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(KvUXSLTProcessor::GetLastOutputError(), error);
  }
  ASSERT_TRUE(Transform("source.xml", "text.xsl", "out.txt"));
  EXPECT_EQ(KvUXSLTProcessor::GetLastOutputError(), 0);
  EXPECT_FALSE(kvtest::FileExists(Path("missing")));
}

// The text is written as it is serialised; a write that fails part way (here the file size
// limit of the process, as a full disk would) answers false with the system's reason and
// leaves the previous output whole, with no other file left beside it.
TEST_F(KvUXSLTProcessorTest, TransformToFile_FailedWriteKeepsThePreviousOutput) {
  kvtest::WriteFile(
      Path("big.xsl"),
      Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each "
            "select=\"(//node())[1]\"><xsl:call-template name=\"d\"><xsl:with-param name=\"s\" "
            "select=\"'0123456789abcdef'\"/><xsl:with-param name=\"n\" select=\"16\"/>"
            "</xsl:call-template></xsl:for-each></xsl:template><xsl:template name=\"d\">"
            "<xsl:param name=\"s\"/><xsl:param name=\"n\"/><xsl:choose><xsl:when test=\"$n = "
            "0\"><xsl:value-of select=\"$s\"/></xsl:when><xsl:otherwise><xsl:call-template "
            "name=\"d\"><xsl:with-param name=\"s\" select=\"concat($s, $s)\"/><xsl:with-param "
            "name=\"n\" select=\"$n - 1\"/></xsl:call-template></xsl:otherwise></xsl:choose>"
            "</xsl:template>"));
  kvtest::WriteFile(Path("out.txt"), "before");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      kvtest::LogCapture log;
      if (Transform("source.xml", "big.xsl", "out.txt")) code |= 1;
      if (KvUXSLTProcessor::GetLastOutputError() != EFBIG) code |= 2;
      if (!log.Text().empty()) code |= 4;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered true, 2: another reason, 4: logged";
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), "before");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 4u) << "source.xml, text.xsl, big.xsl and out.txt only";
  // Without the limit the 1 MiB text arrives whole.
  ASSERT_TRUE(Transform("source.xml", "big.xsl", "out.txt"));
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")).size(), 16u << 16);
}

// The limits set on the processor hold every transformation: past one, the transformation
// fails with a log line naming it, and an existing output stays as it was.
TEST_F(KvUXSLTProcessorTest, TransformToFile_LimitsAreNamedInTheLog) {
  kvtest::WriteFile(Path("out.txt"), "before");
  EXPECT_EQ(KvUXSLTProcessor::GetMaxSeconds(), KvUXSLTProcessor::kDefaultMaxSeconds);
  EXPECT_EQ(KvUXSLTProcessor::GetMaxOutputBytes(), KvUXSLTProcessor::kDefaultMaxOutputBytes);
  KvUXSLTProcessor::SetMaxOutputBytes(8);
  {
    kvtest::LogCapture log;
    EXPECT_FALSE(Transform("source.xml", "text.xsl", "out.txt"));
    EXPECT_EQ(log.Text().rfind("Caught exception in transformNode: HR = 0x80a10006 - The "
                               "transformation output exceeds its size limit of 8 bytes.\n",
                               0),
              0u)
        << log.Text();
  }
  KvUXSLTProcessor::SetMaxOutputBytes(KvUXSLTProcessor::kDefaultMaxOutputBytes);
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), "before");
  KvUXSLTProcessor::SetMaxSeconds(0.2);
  kvtest::WriteFile(
      Path("forever.xsl"),
      Sheet("<xsl:template name=\"t\"><xsl:param name=\"n\" select=\"0\"/><xsl:if "
            "test=\"$n &lt; 40\"><xsl:call-template name=\"t\"><xsl:with-param name=\"n\" "
            "select=\"$n + 1\"/></xsl:call-template><xsl:call-template name=\"t\"><xsl:with-param "
            "name=\"n\" select=\"$n + 1\"/></xsl:call-template></xsl:if></xsl:template>"
            "<xsl:template match=\"/\"><r><xsl:call-template name=\"t\"/></r></xsl:template>"));
  {
    kvtest::LogCapture log;
    EXPECT_FALSE(Transform("source.xml", "forever.xsl", "out.txt"));
    EXPECT_NE(log.Text().find("time limit of 0.2 seconds"), std::string::npos) << log.Text();
  }
  KvUXSLTProcessor::SetMaxSeconds(KvUXSLTProcessor::kDefaultMaxSeconds);
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), "before");
}

// The output can go to a stream the caller holds open.
TEST_F(KvUXSLTProcessorTest, TransformToStream_WritesTheTextExactly) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(KvUXSLTProcessor::TransformToStream(WPath("source.xml").c_str(),
                                                  WPath("text.xsl").c_str(), file));
  std::rewind(file);
  std::string text(4096, '\0');
  text.resize(std::fread(&text[0], 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text, kTextOutput);
}

// A thread without COM: the first creation fails and its HRESULT is logged in decimal.
TEST_F(KvUXSLTProcessorTest, TransformToFile_WithoutComLogsTheNegativeHresult) {
  kvtest::LogCapture log;
  bool result = true;
  std::thread([&] { result = Transform("source.xml", "text.xsl", "out.txt"); }).join();
  EXPECT_FALSE(result);
  EXPECT_EQ(log.Text(),
            "Failed to instantiate pXMLDom as KVXML::DOMDocument60 in XSLT processor, HRESULT = "
            "-2147221008\n");
  EXPECT_FALSE(kvtest::FileExists(Path("out.txt")));
}

TEST_F(KvUXSLTProcessorTest, TransformToFile_ThreadsTransformAtOnce) {
  constexpr int kThreads = 6;
  std::vector<char> results(kThreads, 0);  // not vector<bool>: each thread writes its own byte
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (FAILED(CoInitialize(nullptr))) return;
      bool all = true;
      for (int round = 0; round < 5; ++round)
        all = Transform("source.xml", "text.xsl", "out" + std::to_string(i) + ".txt") && all;
      results[i] = all;
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]);
    EXPECT_EQ(kvtest::ReadFile(Path("out" + std::to_string(i) + ".txt")), kTextOutput);
  }
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// The shipped report: an exchange file becomes a table with a row per part; any other document
// is listed generically. Either way the page refers to nothing outside itself.
TEST_F(KvUXSLTProcessorTest, TransformToFile_ShippedReport) {
  const std::string report = kvtest::ProjectDir() + "/data/xslt/report.xsl";
  kvtest::WriteFile(
      Path("exchange.xml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<exchange "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"schemas/kvuxml-500.xsd\" units=\"mm\" "
      "filename=\"parts.xml\" filepath=\"/data\"><catalogue name=\"Fasteners\" revision=\"3\">"
      "<part id=\"1\" name=\"Bolt &lt;M6&gt; &amp; nut\" count=\"12\" mass=\"0.25\" active=\"1\" "
      "code=\"B-6\"><note>zinc</note><face>1</face><face>2</face></part>"
      "<part id=\"2\" name=\"Fl\xC3\xBCgel\" count=\"3\" mass=\"1\" "
      "active=\"0\"><face>7</face></part>"
      "</catalogue></exchange>\n");
  kvtest::WriteFile(Path("other.xml"),
                    "<model kind=\"plate\"><layer index=\"1\">steel</layer></model>");
  ASSERT_TRUE(KvUXSLTProcessor::TransformToFile(
      WPath("exchange.xml").c_str(), kvtest::Wide(report).c_str(), WPath("exchange.html").c_str()));
  ASSERT_TRUE(KvUXSLTProcessor::TransformToFile(
      WPath("other.xml").c_str(), kvtest::Wide(report).c_str(), WPath("other.html").c_str()));
  const std::string exchange = kvtest::ReadFile(Path("exchange.html"));
  const std::string other = kvtest::ReadFile(Path("other.html"));

  EXPECT_EQ(Occurrences(exchange, "<tr"), 3u) << exchange;  // the header and two parts
  EXPECT_NE(exchange.find("<td>Bolt &lt;M6&gt; &amp; nut</td>"), std::string::npos);
  EXPECT_NE(exchange.find("<td>Fl\xC3\xBCgel</td>"), std::string::npos);
  EXPECT_NE(exchange.find("<td>1, 2</td>"), std::string::npos);
  EXPECT_NE(exchange.find("<td>zinc</td>"), std::string::npos);
  EXPECT_NE(exchange.find("<dd>parts.xml</dd>"), std::string::npos);
  EXPECT_NE(exchange.find("<dd>mm</dd>"), std::string::npos);

  EXPECT_NE(other.find(">model<"), std::string::npos) << other;
  EXPECT_NE(other.find(">kind<"), std::string::npos);
  EXPECT_NE(other.find("\"plate\""), std::string::npos);
  EXPECT_NE(other.find(">steel<"), std::string::npos);

  for (const std::string* page : {&exchange, &other}) {
    EXPECT_EQ(page->compare(0, 15, "<!DOCTYPE html>"), 0);
    EXPECT_NE(page->find("charset=UTF-8"), std::string::npos);
    for (const char* outside : {"src=", "href=", "url(", "@import", "<link", "<script"})
      EXPECT_EQ(page->find(outside), std::string::npos) << outside;
  }
}

TEST(KvUXSLTProcessor, Initialise_CountsStartsAndStops) {
  ASSERT_FALSE(KvUXSLTProcessor::IsInitialised());
  KvUXSLTProcessor::Initialise();
  KvUXSLTProcessor::Initialise();
  KvUXSLTProcessor::Terminate();
  EXPECT_TRUE(KvUXSLTProcessor::IsInitialised());
  KvUXSLTProcessor::Terminate();
  EXPECT_FALSE(KvUXSLTProcessor::IsInitialised());
  // A stop without a start changes nothing.
  KvUXSLTProcessor::Terminate();
  KvUXSLTProcessor::Initialise();
  EXPECT_TRUE(KvUXSLTProcessor::IsInitialised());
  KvUXSLTProcessor::Terminate();
  EXPECT_FALSE(KvUXSLTProcessor::IsInitialised());
}

TEST(KvUXSLTProcessor, Assignment_AnswersTheObject) {
  KvUXSLTProcessor a;
  KvUXSLTProcessor b;
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(a = std::move(b)), &a);
}

}  // namespace
