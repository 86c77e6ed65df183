// File: tests/kvuxml/XSLTBounded_test.cpp
// KvUXSLTProcessor's bounds from outside: style sheets whose one instruction runs long or takes
// much memory end in a worker at the limit that names itself; output FIFOs and pipes that are
// not read, and endless inputs, end at their limits too. The costly forms of the cases run when
// KVUXML_HOSTILE_LONG is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvFifo.h"
#include "KvHostile.h"
#include "KvTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Isolation = KvUXSLTProcessor::Isolation;

bool LongRun() {
  const char* value = std::getenv("KVUXML_HOSTILE_LONG");
  return value && *value && std::string(value) != "0";
}

std::string Sheet(const std::string& body, const std::string& namespaces = "") {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"" +
         namespaces + ">\n" + body + "\n</xsl:stylesheet>\n";
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class XSLTBoundedTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    KvUXSLTProcessor::SetMaxSeconds(KvUXSLTProcessor::kDefaultMaxSeconds);
    KvUXSLTProcessor::SetMaxMemoryBytes(KvUXSLTProcessor::kDefaultMaxMemoryBytes);
    KvUXSLTProcessor::SetIsolation(Isolation::WorkerProcess);
    CoUninitialize();
    kvtest::TempDirTest::TearDown();
  }

  struct Outcome {
    bool result = true;
    std::string log;
    double seconds = 0;
    int output_error = 0;
  };
  Outcome Transform(const std::string& xml, const std::string& xsl, const std::string& out) {
    Outcome outcome;
    kvtest::LogCapture log;
    const Clock::time_point start = Clock::now();
    outcome.result = KvUXSLTProcessor::TransformToFile(
        kvtest::Wide(xml).c_str(), kvtest::Wide(xsl).c_str(), kvtest::Wide(out).c_str());
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.output_error = KvUXSLTProcessor::GetLastOutputError();
    outcome.log = log.Text();
    return outcome;
  }
};

// ---------------------------------------------------------------------------------------------
// One instruction that runs long or takes much memory, stopped from outside.

struct HostileCase {
  const char* name;
  std::function<std::string(bool long_run)> source;
  std::string sheet;
  double seconds;       // the time limit set (long run: the same)
  unsigned memory_mib;  // the memory limit set (0: the default)
  const char* named;    // the text of the limit in the log
};

std::string Elements(const char* name, std::size_t count) {
  return "<r>" + Repeat(std::string("<") + name + "/>", count) + "</r>";
}

std::vector<HostileCase> HostileCases() {
  const std::string time = "time limit of";
  return {
      // Twice per level, all inside one XPath expression: 2^60 calls.
      {"recursive_function", [](bool) { return std::string("<r/>"); },
       Sheet("<func:function name=\"my:f\"><xsl:param name=\"n\"/><func:result select=\"$n = 0 "
             "or (my:f($n - 1) and my:f($n - 1))\"/></func:function><xsl:template "
             "match=\"/\"><r><xsl:value-of select=\"my:f(60)\"/></r></xsl:template>",
             " xmlns:func=\"http://exslt.org/functions\" xmlns:my=\"urn:kvtest\" "
             "extension-element-prefixes=\"func\""),
       1, 0, "time limit of 1 seconds"},
      {"cubic_xpath", [](bool long_run) { return Elements("e", long_run ? 3000 : 1000); },
       Sheet("<xsl:template match=\"/\"><r><xsl:value-of select=\"count(//e[count(//e[count(//e) "
             "&gt; 0]) &gt; 0])\"/></r></xsl:template>"),
       1, 0, "time limit of 1 seconds"},
      {"quadratic_key", [](bool long_run) { return Elements("e", long_run ? 150000 : 70000); },
       Sheet("<xsl:key name=\"k\" match=\"e\" use=\"count(preceding-sibling::e)\"/>"
             "<xsl:template match=\"/\"><r><xsl:value-of select=\"count(key('k', 5))\"/></r>"
             "</xsl:template>"),
       1, 0, "time limit of 1 seconds"},
      {"quadratic_sort", [](bool long_run) { return Elements("e", long_run ? 150000 : 70000); },
       Sheet("<xsl:template match=\"/\"><r><xsl:for-each select=\"//e\"><xsl:sort "
             "select=\"count(preceding-sibling::e)\" data-type=\"number\"/><xsl:value-of "
             "select=\"position()\"/></xsl:for-each></r></xsl:template>"),
       1, 0, "time limit of 1 seconds"},
      // 2 (long: 12) million tokens of one string, each a node, in one XPath expression.
      {"tokenize_memory",
       [](bool long_run) { return "<r>" + Repeat("a ", long_run ? 12500000 : 2000000) + "</r>"; },
       Sheet("<xsl:template match=\"/\"><r><xsl:value-of select=\"count(str:tokenize(string(/r), "
             "' '))\"/></r></xsl:template>",
             " xmlns:str=\"http://exslt.org/strings\""),
       20, 100, "more memory than its limit of 104857600 bytes"},
      // The source tree alone: 1 (long: 7) million small elements copied whole.
      {"source_tree_memory",
       [](bool long_run) { return Elements("a", long_run ? 7000000 : 1000000); },
       Sheet("<xsl:template match=\"/\"><xsl:copy-of select=\".\"/></xsl:template>"), 20, 100,
       "more memory than its limit of 104857600 bytes"},
  };
}

class XSLTHostileTest : public XSLTBoundedTest,
                        public ::testing::WithParamInterface<HostileCase> {};

TEST_P(XSLTHostileTest, EndsAtTheLimitThatNamesItself) {
  const HostileCase& c = GetParam();
  kvtest::WriteFile(Path("source.xml"), c.source(LongRun()));
  kvtest::WriteFile(Path("sheet.xsl"), c.sheet);
  kvtest::WriteFile(Path("out.xml"), "before");
  KvUXSLTProcessor::SetMaxSeconds(c.seconds);
  if (c.memory_mib) KvUXSLTProcessor::SetMaxMemoryBytes(c.memory_mib * 1048576ull);
  const Outcome outcome = Transform(Path("source.xml"), Path("sheet.xsl"), Path("out.xml"));
  EXPECT_FALSE(outcome.result);
  EXPECT_NE(outcome.log.find(c.named), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.log.rfind("Caught exception in transformNode: HR = 0x80a10006 - ", 0), 0u)
      << outcome.log;
  // Generous: the worker is killed at the limit, whatever the machine's load.
  EXPECT_LT(outcome.seconds, c.seconds + 10) << outcome.log;
  EXPECT_EQ(kvtest::ReadFile(Path("out.xml")), "before");
  if (c.memory_mib && kvtest::hostile::AddressSpaceLimited()) {
    // The worker's peak stays near its address-space limit (limit + 64 MiB for its code); the
    // sanitizers' shadow memory would not.
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(static_cast<unsigned long long>(usage.ru_maxrss) * 1024,
              (c.memory_mib + 64 + 32) * 1048576ull);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, XSLTHostileTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

// The shipped report on an exchange file of many empty comments (long: 100,000) is quick.
TEST_F(XSLTBoundedTest, ShippedReportTakesManyCommentsQuickly) {
  const std::string comments = Repeat("<!---->", LongRun() ? 100000 : 60000);
  kvtest::WriteFile(
      Path("exchange.xml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<exchange "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"schemas/kvuxml-500.xsd\" units=\"mm\" filename=\"a.xml\" "
      "filepath=\"/d\"><other>" +
          comments + "</other><catalogue name=\"c\" revision=\"1\"><part id=\"1\" name=\"n\" " +
          "count=\"1\" mass=\"1\" active=\"1\">" + comments + "</part></catalogue></exchange>\n");
  KvUXSLTProcessor::SetMaxSeconds(5);
  const Outcome outcome = Transform(
      Path("exchange.xml"), kvtest::ProjectDir() + "/data/xslt/report.xsl", Path("out.html"));
  ASSERT_TRUE(outcome.result) << outcome.log;
  EXPECT_NE(kvtest::ReadFile(Path("out.html")).find("<span class=\"tag\">other</span>"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Outputs that are not read and inputs that do not end, in the worker and in process.

class XSLTStreamsTest : public XSLTBoundedTest, public ::testing::WithParamInterface<Isolation> {
 protected:
  void SetUp() override {
    XSLTBoundedTest::SetUp();
    KvUXSLTProcessor::SetIsolation(GetParam());
    kvtest::WriteFile(Path("source.xml"), "<r><item>x</item></r>");
    // 1 MiB of text: more than a pipe holds.
    kvtest::WriteFile(
        Path("big.xsl"),
        Sheet("<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:call-template "
              "name=\"d\"><xsl:with-param name=\"s\" select=\"'0123456789abcdef'\"/>"
              "<xsl:with-param name=\"n\" select=\"16\"/></xsl:call-template></xsl:template>"
              "<xsl:template name=\"d\"><xsl:param name=\"s\"/><xsl:param name=\"n\"/>"
              "<xsl:choose><xsl:when test=\"$n = 0\"><xsl:value-of select=\"$s\"/></xsl:when>"
              "<xsl:otherwise><xsl:call-template name=\"d\"><xsl:with-param name=\"s\" "
              "select=\"concat($s, $s)\"/><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
              "</xsl:call-template></xsl:otherwise></xsl:choose></xsl:template>"));
  }
};

// Opens the FIFO for reading after `seconds` and drains it, so that a writer that does not
// keep its deadline still ends (and the test fails on its time instead of hanging).
class LateReader {
 public:
  LateReader(std::string path, double seconds) : m_path(std::move(path)) {
    m_thread = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; }))
        return;
      lock.unlock();
      const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      while (fd >= 0 && read(fd, buffer, sizeof buffer) > 0) {
      }
      if (fd >= 0) close(fd);
    });
  }
  ~LateReader() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::string m_path;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

TEST_P(XSLTStreamsTest, OutputFifoWithoutReaderEndsAtTheTimeLimit) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  KvUXSLTProcessor::SetMaxSeconds(1);
  struct Row {
    const char* name;
    bool reader_that_never_reads;
  };
  for (const Row& row : {Row{"no reader", false}, Row{"a reader that never reads", true}}) {
    SCOPED_TRACE(row.name);
    // A reader that has the FIFO open and never reads it: the writes fill the pipe and wait.
    const int idle = row.reader_that_never_reads
                         ? open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                         : -1;
    Outcome outcome;
    {
      LateReader rescue(Path("fifo"), 20);
      outcome = Transform(Path("source.xml"), Path("big.xsl"), Path("fifo"));
    }
    if (idle >= 0) close(idle);
    EXPECT_FALSE(outcome.result);
    EXPECT_LT(outcome.seconds, 10);
    EXPECT_EQ(outcome.output_error, ETIMEDOUT);
    EXPECT_NE(outcome.log.find("within the time limit of 1 seconds"), std::string::npos)
        << outcome.log;
  }
}

TEST_P(XSLTStreamsTest, OutputPipeThatIsNotReadEndsAtTheTimeLimit) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* output = fdopen(ends[1], "wb");
  ASSERT_NE(output, nullptr);
  KvUXSLTProcessor::SetMaxSeconds(1);
  kvtest::LogCapture log;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(KvUXSLTProcessor::TransformToStream(WPath("source.xml").c_str(),
                                                   WPath("big.xsl").c_str(), output));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10);
  EXPECT_EQ(KvUXSLTProcessor::GetLastOutputError(), ETIMEDOUT);
  EXPECT_NE(log.Text().find("within the time limit of 1 seconds"), std::string::npos) << log.Text();
  std::fclose(output);
  close(ends[0]);
}

// The limit of inputs read to their end (a pipe, a FIFO, standard input) holds for the source
// of a transformation, with its own message.
TEST_P(XSLTStreamsTest, EndlessSourceEndsAtTheInputLimit) {
  kvtest::WriteFile(Path("count.xsl"),
                    Sheet("<xsl:template match=\"/\"><r><xsl:value-of select=\"count(//a)\"/></r>"
                          "</xsl:template>"));
  const unsigned long long before = KVXML::SetStreamedInputLimit(64 << 10);
  kvtest::FifoServer fifo(Path("source.fifo"), {"<r>" + Repeat("<a/>", 100000) + "</r>"});
  ASSERT_TRUE(fifo.Made());
  const Outcome outcome = Transform(Path("source.fifo"), Path("count.xsl"), Path("out.xml"));
  KVXML::SetStreamedInputLimit(before);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.log.rfind("Failed to load XML file:\n", 0), 0u) << outcome.log;
  EXPECT_NE(outcome.log.find("is longer than 65536 bytes"), std::string::npos) << outcome.log;
  EXPECT_FALSE(kvtest::FileExists(Path("out.xml")));
}

INSTANTIATE_TEST_SUITE_P(Modes, XSLTStreamsTest,
                         ::testing::Values(Isolation::WorkerProcess, Isolation::InProcess),
                         [](const ::testing::TestParamInfo<Isolation>& info) {
                           return info.param == Isolation::WorkerProcess ? "Worker" : "InProcess";
                         });

}  // namespace
