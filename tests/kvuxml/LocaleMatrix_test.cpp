// File: LocaleMatrix_test.cpp
// Writing, reading and validating under every locale a caller may have set: "C", de_DE.UTF-8
// and fr_FR.UTF-8 (both with a comma as decimal separator), for the whole process or for the
// calling thread only, and with another thread switching the process locale meanwhile. The
// numbers and the verdicts are those of "C" every time, and the caller keeps its locale.
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <locale.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KvTestSupport.h"

namespace {

constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

// The schema the written files name, in a data folder of the test's own: a mass of at most
// 1.2, so that 1.5 is invalid unless a comma-locale reading turns "1.5" into 1.
const char kSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    " <xs:element name='model'><xs:complexType>"
    "  <xs:attribute name='mass' use='required'><xs:simpleType>"
    "   <xs:restriction base='xs:double'><xs:maxInclusive value='1.2'/></xs:restriction>"
    "  </xs:simpleType></xs:attribute>"
    " </xs:complexType></xs:element>"
    "</xs:schema>";

enum class Mode { Process, Thread, ThreadWhileSwitched };

struct Case {
  const char* locale;
  Mode mode;
};

std::string Name(const Case& c) {
  const char* mode = c.mode == Mode::Process  ? "process"
                     : c.mode == Mode::Thread ? "thread"
                                              : "thread, switched meanwhile";
  return std::string(c.locale) + " (" + mode + ")";
}

std::string DecimalPoint() {
  return localeconv()->decimal_point;
}

class LocaleMatrixTest : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("data/schemas").c_str(), 0755), 0);
    kvtest::WriteFile(Path("data/schemas/kvuxml-500.xsd"), kSchema);
  }

  // Writes, reads back and validates under the calling thread's locale; every failure is
  // added to `failures`.
  void Run(const Case& c, std::string* failures) {
    const std::string point = DecimalPoint();
    const std::wstring file = WPath("model-" + std::to_string(m_round++) + ".xml");
    auto fail = [&](const std::string& what) { *failures += Name(c) + ": " + what + "\n"; };
    {
      KvUXMLDOMWriteStream out;
      double mass = 1.5;
      if (!out.Open(file.c_str(), kVersion, nullptr) || !out.BeginDocument(L"model", true) ||
          !out.AttributeReq(L"mass", &mass) || !out.EndDocument(L"model"))
        fail("write failed");
      out.Close();
    }
    if (kvtest::ReadFile(kvtest::Utf8(file)).find("mass=\"1.5\"") == std::string::npos)
      fail("written as " + kvtest::ReadFile(kvtest::Utf8(file)));
    if (DecimalPoint() != point) fail("locale after the write: " + DecimalPoint());

    {
      KvUXMLDOMReadStream in;
      double mass = 0;
      if (!in.Open(file.c_str(), true) || !in.BeginDocument(L"model", true) ||
          !in.AttributeReq(L"mass", &mass) || mass != 1.5)
        fail("read back as " + std::to_string(mass));
      in.Close();
    }
    if (DecimalPoint() != point) fail("locale after the read: " + DecimalPoint());

    {
      KvUXMLDOMReadStream in;
      if (in.Open(file.c_str(), false)) fail("the validated read opens a mass of 1.5");
      in.Close();
    }
    if (DecimalPoint() != point) fail("locale after the validated read: " + DecimalPoint());

    KvUXMLSchemaValidator validator;
    validator.SetSchemaDirectory(WPath("data/schemas").c_str());
    if (validator.ValidateURL(file.c_str()) != KvUXMLSchemaValidator::ResultNotValid)
      fail("the validator accepts a mass of 1.5");
    if (DecimalPoint() != point) fail("locale after the validation: " + DecimalPoint());
  }

  int m_round = 0;
};

TEST_F(LocaleMatrixTest, EveryLocaleGivesTheVerdictsOfC) {
  kvtest::ScopedEnv data("KVUXML_DATA_DIR", Path("data").c_str());
  KvUOption::SetBoolean("general.xml.validate", true);
  const Case cases[] = {
      {"C", Mode::Process},
      {"de_DE.UTF-8", Mode::Process},
      {"fr_FR.UTF-8", Mode::Process},
      {"C", Mode::Thread},
      {"de_DE.UTF-8", Mode::Thread},
      {"fr_FR.UTF-8", Mode::Thread},
      {"C", Mode::ThreadWhileSwitched},
      {"de_DE.UTF-8", Mode::ThreadWhileSwitched},
      {"fr_FR.UTF-8", Mode::ThreadWhileSwitched},
  };
  std::string failures;
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c));
    if (c.mode == Mode::Process) {
      ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr) << "scripts/deps.sh generates it";
      if (std::strcmp(c.locale, "C") != 0) {
        ASSERT_EQ(DecimalPoint(), ",");
      }
      Run(c, &failures);
      std::setlocale(LC_ALL, "C");
      continue;
    }
    // A thread of its own with the locale for itself alone; meanwhile another thread may
    // switch the process between the comma locales.
    std::atomic<bool> stop{false};
    std::thread switcher;
    if (c.mode == Mode::ThreadWhileSwitched)
      switcher = std::thread([&] {
        for (int i = 0; !stop.load(); ++i)
          std::setlocale(LC_NUMERIC, i % 2 ? "de_DE.UTF-8" : "fr_FR.UTF-8");
      });
    std::string thread_failures;
    std::thread worker([&] {
      if (CoInitialize(nullptr) != S_OK) {
        thread_failures = "CoInitialize\n";
        return;
      }
      const locale_t own = newlocale(LC_ALL_MASK, c.locale, static_cast<locale_t>(nullptr));
      if (!own) {
        thread_failures = std::string(c.locale) + " is not installed\n";
        CoUninitialize();
        return;
      }
      const locale_t before = uselocale(own);
      if (std::strcmp(c.locale, "C") != 0 && DecimalPoint() != ",")
        thread_failures = "the thread's locale is not in force\n";
      for (int round = 0; round < 3; ++round) Run(c, &thread_failures);
      if (uselocale(before) != own) thread_failures += "the thread's locale was replaced\n";
      freelocale(own);
      CoUninitialize();
    });
    worker.join();
    stop = true;
    if (switcher.joinable()) switcher.join();
    std::setlocale(LC_ALL, "C");
    failures += thread_failures;
  }
  KvUOption::SetBoolean("general.xml.validate", false);
  EXPECT_EQ(failures, "");
}

}  // namespace
