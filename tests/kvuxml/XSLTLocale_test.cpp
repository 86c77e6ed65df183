// File: tests/kvuxml/XSLTLocale_test.cpp
// KvUXSLTProcessor formats numbers with a full stop whatever locale the caller set, process-wide
// or for its thread alone, in the worker and in process, and leaves the caller's locale as it
// was. Runs in de_DE.UTF-8 and fr_FR.UTF-8 (scripts/deps.sh generates both).
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <locale.h>

#include <string>
#include <thread>
#include <tuple>

#include "KvTestSupport.h"

namespace {

using Isolation = KvUXSLTProcessor::Isolation;

// The four values, split by "|", cover number output by different routes: a computed quotient, an
// attribute read as a number and doubled, a very small literal, and format-number.
const char kSheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:value-of select=\"3 div 2\"/>|"
    "<xsl:value-of select=\"/r/@v * 2\"/>|<xsl:value-of select=\"0.000001\"/>|<xsl:value-of "
    "select=\"format-number(1234.5, '#,##0.00')\"/></xsl:template></xsl:stylesheet>";
// With v="2.25" the second value is 2.25 * 2 = 4.5. The comma in 1,234.50 is the grouping sign of
// the format-number pattern, not a decimal comma.
const char kExpected[] = "1.5|4.5|1e-06|1,234.50";

// Process sets the locale with setlocale, which every thread without a locale of its own sees;
// Thread sets it with uselocale, for the calling thread alone.
enum class Scope { Process, Thread };

class XSLTLocaleTest
    : public kvtest::TempDirTest,
      public ::testing::WithParamInterface<std::tuple<const char*, Scope, Isolation>> {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    kvtest::WriteFile(Path("source.xml"), "<r v=\"2.25\"/>");
    kvtest::WriteFile(Path("sheet.xsl"), kSheet);
    KvUXSLTProcessor::SetIsolation(std::get<2>(GetParam()));
  }
  void TearDown() override {
    // The isolation is a static setting that outlives the test, so it is put back for the tests
    // that follow.
    KvUXSLTProcessor::SetIsolation(Isolation::WorkerProcess);
    kvtest::TempDirTest::TearDown();
  }
};

TEST_P(XSLTLocaleTest, NumbersHaveAFullStopAndTheCallersLocaleStays) {
  const char* name = std::get<0>(GetParam());
  const Scope scope = std::get<1>(GetParam());
  // Made for both scopes: under Process it only shows that the locale is installed.
  locale_t own = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (!own) GTEST_SKIP() << name << " is not installed (scripts/deps.sh generates it)";
  std::string output, during, after, process_after;
  bool transformed = false;
  // If CoInitialize fails, the early return leaves `transformed` false and the assertion after the
  // join reports it.
  std::thread caller([&] {
    if (FAILED(CoInitialize(nullptr))) return;
    locale_t previous = static_cast<locale_t>(0);
    if (scope == Scope::Process)
      std::setlocale(LC_ALL, name);
    else
      previous = uselocale(own);
    during = localeconv()->decimal_point;
    transformed = KvUXSLTProcessor::TransformToFile(
        WPath("source.xml").c_str(), WPath("sheet.xsl").c_str(), WPath("out.txt").c_str());
    // Read before the locale is reset below, or the checks would see the test's own cleanup.
    after = localeconv()->decimal_point;
    process_after = kvtest::CurrentLocale();
    if (scope == Scope::Process)
      std::setlocale(LC_ALL, "C");
    else
      uselocale(previous);
    CoUninitialize();
  });
  caller.join();
  // Only after the join: the thread has by then stopped using `own`, which must not be freed while
  // in use.
  freelocale(own);
  ASSERT_TRUE(transformed);
  EXPECT_EQ(kvtest::ReadFile(Path("out.txt")), kExpected);
  // Shows that the comma locale was in force; otherwise the output check would prove nothing.
  EXPECT_EQ(during, ",");
  EXPECT_EQ(after, ",") << "the caller's locale is back";
  EXPECT_EQ(process_after, scope == Scope::Process ? std::string(name) : std::string("C"));
}

INSTANTIATE_TEST_SUITE_P(
    Locales, XSLTLocaleTest,
    ::testing::Combine(::testing::Values("de_DE.UTF-8", "fr_FR.UTF-8"),
                       ::testing::Values(Scope::Process, Scope::Thread),
                       ::testing::Values(Isolation::WorkerProcess, Isolation::InProcess)),
    [](const auto& info) {
      // Gives names such as de_process_worker; the full locale name has a hyphen and a dot, which
      // test names may not contain.
      std::string name = std::get<0>(info.param);
      name = name.substr(0, 2);
      name += std::get<1>(info.param) == Scope::Process ? "_process" : "_thread";
      name += std::get<2>(info.param) == Isolation::WorkerProcess ? "_worker" : "_in_process";
      return name;
    });

}  // namespace
