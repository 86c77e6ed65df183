// File: tests/kvuxml/Catalogue_test.cpp
// The example catalogue: its one routine writes a file that reads back into equal records,
// edge values included, with and without schema validation.
#include <Catalogue.h>
#include <KvTestSupport.h>
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Saves catalogues with SaveCatalogue, loads them with LoadCatalogue and compares the records,
// then checks what a load reports for a wrong root element, for schema errors and for broken XML.
// The fixture gives the tests a temporary folder and brackets them with Initialise and Terminate.
// RoundTrip does the save, load and comparison, and it leaves catalogue.xml behind, which the
// large-file test then damages. Validation is a process-wide option that some tests switch on and
// TearDown switches off again.
std::string SchemaLocation(KvUQDFileVersion::FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(version, &schema))
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return kvtest::Utf8(location.GetString());
}

class CatalogueTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    KvUXMLCore::Initialise();
  }
  void TearDown() override {
    // Done here and not at the end of the tests that set it, because a failed ASSERT leaves the
    // test body early while TearDown still runs.
    KvUOption::SetBoolean("general.xml.validate", false);
    KvUXMLCore::Terminate();
    TempDirTest::TearDown();
  }

  // Saves and loads `catalogue` and expects the same records back.
  void RoundTrip(Catalogue catalogue, KvUQDFileVersion::FileVersion version) {
    const std::wstring path = WPath("catalogue.xml");
    // An ASSERT in this helper ends the helper alone; the calling test carries on after it.
    ASSERT_TRUE(SaveCatalogue(path.c_str(), version, catalogue));
    Catalogue back;
    KvUWideStringBuffer error;
    ASSERT_TRUE(LoadCatalogue(path.c_str(), &back, &error))
        << kvtest::Utf8(error.Str()) << "\n"
        << kvtest::ReadFile(Path("catalogue.xml")).substr(0, 2000);
    EXPECT_EQ(back.name, catalogue.name);
    EXPECT_EQ(back.revision, catalogue.revision);
    // The sizes must match before the loop below indexes both lists.
    ASSERT_EQ(back.parts.size(), catalogue.parts.size());
    for (std::size_t i = 0; i < back.parts.size(); ++i)
      EXPECT_TRUE(back.parts[i] == catalogue.parts[i]) << "part " << i;
    // Covers the record as a whole. The edge test stores a NaN mass, so the records' == has to
    // count two NaN masses as equal.
    EXPECT_TRUE(back == catalogue);
  }
};

TEST_F(CatalogueTest, Sample_IsDeterministicAndVaried) {
  const Catalogue a = MakeSampleCatalogue(30, 7);
  // The same count and second argument must give equal records, as other tests rely on repeatable
  // data; 7 and 8 must differ.
  EXPECT_TRUE(a == MakeSampleCatalogue(30, 7));
  EXPECT_FALSE(a == MakeSampleCatalogue(30, 8));
  ASSERT_EQ(a.parts.size(), 30u);
  bool non_ascii = false;
  bool astral = false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    const Part& part = a.parts[i];
    // Parts 0, 3, 6 and so on carry a note, so samples hold both present and absent notes.
    EXPECT_EQ(part.note.has_value(), i % 3 == 0) << i;
    EXPECT_EQ(part.faces.size(), 3u);
    for (const wchar_t c : part.name) {
      // The flags gather over all names, so one such character anywhere is enough. The second test
      // relies on a wchar_t wide enough to hold a character above U+FFFF.
      non_ascii |= c >= 0x80;
      astral |= c >= 0x10000;
    }
  }
  EXPECT_TRUE(non_ascii);
  EXPECT_TRUE(astral);
}

TEST_F(CatalogueTest, RoundTrip_Sample) {
  RoundTrip(MakeSampleCatalogue(200, 3), KvUQDFileVersion::Version500);
}

TEST_F(CatalogueTest, RoundTrip_ValidatedAgainstItsSchema) {
  // Versions on both sides of the ones that add the exchange element's units and source file.
  KvUOption::SetBoolean("general.xml.validate", true);
  // 75 and 76 lie on either side of the units attribute, 413 and 500 on either side of the file
  // name and path.
  for (const auto version : {KvUQDFileVersion::Version75, KvUQDFileVersion::Version76,
                             KvUQDFileVersion::Version413, KvUQDFileVersion::Version500}) {
    SCOPED_TRACE(version);
    RoundTrip(MakeSampleCatalogue(50, 11), version);
  }
}

TEST_F(CatalogueTest, RoundTrip_EdgeValues) {
  Catalogue catalogue;
  // Parsers turn a raw CR LF into one LF, and raw tabs in attributes into blanks, so such a name
  // comes back intact only if these are written as references.
  catalogue.name = L"  \t\"Katalog\" & <Muster>\r\n";
  catalogue.revision = std::numeric_limits<std::int32_t>::min();
  // Values that text formats easily lose: the sign of zero, the infinities, NaN, the smallest and
  // largest magnitudes, and 0.1 + 0.2, which needs 17 digits (0.30000000000000004).
  const double values[] = {-0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           0.1 + 0.2,
                           1.0 / 3.0};
  // Counts down from the top of the unsigned range, so the ids differ and none fits a signed
  // 64-bit number.
  std::uint64_t id = std::numeric_limits<std::uint64_t>::max();
  for (const double mass : values) {
    Part part;
    part.id = id--;
    // Holds a character outside the BMP and "]]>", which XML forbids unescaped in character data.
    part.name = L"\U0001F529]]> \u00e9";
    part.count = std::numeric_limits<std::int32_t>::max();
    part.mass = mass;
    // signbit is true for -0.0 as well, where mass < 0 would be false.
    part.active = std::signbit(mass);
    part.faces = {{1}, {2}};
    catalogue.parts.push_back(part);
  }
  // A part with nothing inside, one with an empty note, one with a blank note, one with a code.
  catalogue.parts[0].faces.clear();
  // An empty note has to come back as present and empty, distinct from the parts that have no
  // note.
  catalogue.parts[1].note = L"";
  catalogue.parts[2].note = L"   ";
  catalogue.parts[3].code = "P-000001";
  catalogue.parts[4].faces = {{std::numeric_limits<std::int32_t>::min()}, {0}, {-1}};
  catalogue.parts[5].note = L"line\nbreak\tand tab";
  RoundTrip(catalogue, KvUQDFileVersion::Version500);
}

TEST_F(CatalogueTest, RoundTrip_EmptyCatalogue) {
  Catalogue catalogue;
  catalogue.name = L"";
  RoundTrip(catalogue, KvUQDFileVersion::Version500);
}

TEST_F(CatalogueTest, Load_OtherDocument_FailsWithItsMessage) {
  // Well-formed and naming a known schema, so the root element's name is what the load should
  // object to.
  kvtest::WriteFile(Path("other.xml"),
                    "<?xml version=\"1.0\"?>\n<model "
                    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xsi:noNamespaceSchemaLocation=\"" +
                        SchemaLocation(KvUQDFileVersion::Version500) + "\"/>");
  // Filled with two parts beforehand, to show that a failed load clears the caller's records.
  Catalogue catalogue = MakeSampleCatalogue(2, 1);
  KvUWideStringBuffer error;
  EXPECT_FALSE(LoadCatalogue(WPath("other.xml").c_str(), &catalogue, &error));
  EXPECT_NE(error.Str().find(L"Root element, looking for \"exchange\", found \"model\""),
            std::wstring::npos)
      << kvtest::Utf8(error.Str());
  EXPECT_TRUE(catalogue.parts.empty()) << "no stale records";
}

TEST_F(CatalogueTest, Load_LargeValidatedOnTwoThreads_ReportsTheFirstFault) {
  // A file this large is validated beside the build: whichever of the two finds a fault, the
  // fault reported is the first one in the document, with its line.
  KvUOption::SetBoolean("general.xml.validate", true);
  RoundTrip(MakeSampleCatalogue(40000, 5), KvUQDFileVersion::Version500);
  const std::string good = kvtest::ReadFile(Path("catalogue.xml"));
  ASSERT_GT(good.size(), std::size_t(8) << 20);
  // Starts past the first 2000 bytes, so the early fault lies some way into the records but far
  // ahead of the late one.
  const std::size_t early = good.find("<face>", 2000);
  const std::size_t late = good.rfind("<face>");
  ASSERT_NE(early, std::string::npos);
  // Counts from 1. Offsets come from the undamaged text; the inserted faults contain no line
  // breaks, so the numbers hold for the faulty file too.
  const auto line_of = [&](std::size_t at) {
    return std::to_string(1 + std::count(good.begin(), good.begin() + at, '\n'));
  };
  const std::string invalid = "<face>many";  // a schema error: not a number
  const std::string broken = "<face><";      // not well-formed
  struct Case {
    const char* name;
    std::size_t first;
    std::string first_text;
    std::size_t second;  // npos: one fault only
    std::string second_text;
    const char* code;
  };
  // The expected code follows the first fault's kind, whatever the second is: 80a10002 for a
  // schema error, 80a10001 for broken XML.
  const Case cases[] = {
      {"invalid late", late, invalid, std::string::npos, "", "Code 80a10002"},
      {"broken late", late, broken, std::string::npos, "", "Code 80a10001"},
      {"invalid early, broken late", early, invalid, late, broken, "Code 80a10002"},
      {"broken early, invalid late", early, broken, late, invalid, "Code 80a10001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    // The later fault goes in first, because replacing 6 characters with a longer text would shift
    // any offset behind it.
    if (c.second != std::string::npos) text.replace(c.second, 6, c.second_text);
    text.replace(c.first, 6, c.first_text);
    kvtest::WriteFile(Path("faulty.xml"), text);
    Catalogue back;
    KvUWideStringBuffer error;
    EXPECT_FALSE(LoadCatalogue(WPath("faulty.xml").c_str(), &back, &error));
    const std::string message = kvtest::Utf8(error.Str());
    EXPECT_NE(message.find(c.code), std::string::npos) << message;
    EXPECT_NE(message.find("Line " + line_of(c.first) + ","), std::string::npos) << message;
  }
}

TEST_F(CatalogueTest, Load_LargeValidatedFromSeveralThreadsAtOnce) {
  // Each caller's load starts a validation thread of its own; loads on several threads at once
  // give every one of them its own verdict.
  KvUOption::SetBoolean("general.xml.validate", true);
  Catalogue catalogue = MakeSampleCatalogue(40000, 9);
  ASSERT_TRUE(SaveCatalogue(WPath("good.xml").c_str(), KvUQDFileVersion::Version500, catalogue));
  std::string text = kvtest::ReadFile(Path("good.xml"));
  ASSERT_GT(text.size(), std::size_t(8) << 20);
  // The fault sits in the last face, so a load has to get nearly to the end of the file before it
  // can fail.
  text.replace(text.rfind("<face>"), 6, "<face>many");
  kvtest::WriteFile(Path("invalid.xml"), text);

  constexpr int kThreads = 3;
  // Each thread writes to its own element and the vector is not resized, so no lock is needed. An
  // empty string means success.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // COM is initialised per thread, so the main thread's state does not serve the workers.
      if (CoInitialize(nullptr) != S_OK) {
        failures[t] = "CoInitialize";
        return;
      }
      for (int round = 0; round < 2 && failures[t].empty(); ++round) {
        Catalogue back;
        KvUWideStringBuffer error;
        // Threads 0 and 2 load the good file first and the invalid one second, thread 1 the other
        // way round, so both kinds of load can overlap in either round.
        if ((t + round) % 2 == 0) {
          if (!LoadCatalogue(WPath("good.xml").c_str(), &back, &error) || !(back == catalogue))
            failures[t] = "good.xml: " + kvtest::Utf8(error.Str());
        } else if (LoadCatalogue(WPath("invalid.xml").c_str(), &back, &error) ||
                   kvtest::Utf8(error.Str()).find("Code 80a10002") == std::string::npos) {
          failures[t] = "invalid.xml: " + kvtest::Utf8(error.Str());
        }
      }
      CoUninitialize();
    });
  }
  // The failures are read after all joins, when no thread can still be writing to them.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(CatalogueTest, Save_UncreatablePath_False) {
  Catalogue catalogue = MakeSampleCatalogue(2, 1);
  // The folder "missing" does not exist, and saving is expected to fail instead of creating it.
  EXPECT_FALSE(SaveCatalogue(WPath("missing/catalogue.xml").c_str(), KvUQDFileVersion::Version500,
                             catalogue));
}

}  // namespace
