// File: ConcurrencyLocale_test.cpp
// Read and write streams on several threads at once, each putting the "C" locale in force for
// its own thread only: a thread that opens no stream keeps the process locale (de_DE.UTF-8,
// comma as decimal separator) the whole time. The thread sanitizer build runs these
// (scripts/tsan.sh).
#include <kvcom/KvCom.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"

namespace {

constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

// The text printf gives 1.5 in the calling thread's locale.
std::string OneAndAHalf() {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  return text;
}

// Writes <model mass="1.5"><v>2.25</v></model>; false when a call fails.
bool WriteDocument(const std::wstring& path, std::string* seen_while_open) {
  KvUXMLDOMWriteStream out;
  if (!out.Open(path.c_str(), kVersion, nullptr)) return false;
  *seen_while_open = OneAndAHalf() + nl_langinfo(RADIXCHAR);
  double mass = 1.5;
  double v = 2.25;
  const bool ok = out.BeginDocument(L"model", true) && out.AttributeReq(L"mass", &mass) &&
                  out.BeginElement(L"v", false) && out.CharacterDataReq(&v) &&
                  out.EndElement(L"v") && out.EndDocument(L"model");
  out.Close();
  return ok && !out.HasWriteFailed();
}

// Reads the document back; false unless both values come back.
bool ReadDocument(const std::wstring& path, std::string* seen_while_open) {
  KvUXMLDOMReadStream in;
  if (!in.Open(path.c_str(), true)) return false;
  *seen_while_open = OneAndAHalf() + nl_langinfo(RADIXCHAR);
  double mass = 0;
  double v = 0;
  const bool ok = in.BeginDocument(L"model", true) && in.AttributeReq(L"mass", &mass) &&
                  in.BeginElement(L"v", false) && in.CharacterDataReq(&v) && in.EndElement(L"v") &&
                  in.EndDocument(L"model");
  in.Close();
  return ok && mass == 1.5 && v == 2.25;
}

class ConcurrencyLocaleTest : public kvtest::TempDirTest {
 protected:
  static void SetUpTestSuite() { KvUXMLCore::Initialise(); }
  static void TearDownTestSuite() { KvUXMLCore::Terminate(); }
};

// The calling thread sees the full stop between Open and Close, and its own locale after.
TEST_F(ConcurrencyLocaleTest, CallingThreadSeesCBetweenOpenAndClose) {
  kvtest::GermanLocale german;
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  {
    KvUXMLDOMWriteStream out;
    ASSERT_TRUE(out.Open(WPath("doc.xml").c_str(), kVersion, nullptr));
    EXPECT_STREQ(localeconv()->decimal_point, ".");
    EXPECT_EQ(OneAndAHalf(), "1.5");
    ASSERT_TRUE(out.BeginDocument(L"model", true));
    ASSERT_TRUE(out.EndDocument(L"model"));
    out.Close();
    EXPECT_STREQ(localeconv()->decimal_point, ",");
  }
  {
    KvUXMLDOMReadStream in;
    ASSERT_TRUE(in.Open(WPath("doc.xml").c_str(), true));
    EXPECT_STREQ(localeconv()->decimal_point, ".");
    EXPECT_EQ(kvtest::CurrentLocale(), "de_DE.UTF-8") << "the process keeps its locale";
  }  // destroyed without Close
  EXPECT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_EQ(OneAndAHalf(), "1,5");
}

TEST_F(ConcurrencyLocaleTest, ThreadsOpenAndCloseStreamsWhileAnotherKeepsItsLocale) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 40;
  kvtest::GermanLocale german;
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::atomic<long> wrong{0};
  // Checks the process locale as the other threads see it, the whole time they work.
  std::thread watcher([&] {
    while (!stop.load()) {
      const lconv* conv = localeconv();
      if (std::strcmp(conv->decimal_point, ",") != 0 || OneAndAHalf() != "1,5") ++wrong;
      ++checks;
    }
  });
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      std::string& failure = failures[static_cast<std::size_t>(t)];
      if (CoInitialize(nullptr) != S_OK) {
        failure = "CoInitialize";
        return;
      }
      ++ready;
      while (ready.load() < kWorkers) std::this_thread::yield();
      for (int round = 0; round < kRounds && failure.empty(); ++round) {
        const std::wstring file = WPath("t" + std::to_string(t) + ".xml");
        std::string seen;
        if (!WriteDocument(file, &seen))
          failure = "writing, round " + std::to_string(round);
        else if (seen != "1.5.")
          failure = "write stream open: " + seen;
        else if (!ReadDocument(file, &seen))
          failure = "reading, round " + std::to_string(round);
        else if (seen != "1.5.")
          failure = "read stream open: " + seen;
        else if (OneAndAHalf() != "1,5")
          failure = "after Close: " + OneAndAHalf();
      }
      CoUninitialize();
    });
  }
  for (auto& worker : workers) worker.join();
  stop = true;
  watcher.join();
  for (int t = 0; t < kWorkers; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
  EXPECT_EQ(kvtest::CurrentLocale(), "de_DE.UTF-8");
}

}  // namespace
