// File: KvUXMLDOMStreamProviderImpl_test.cpp
// The stream provider: the order of effects of its start and stop, nested starts, a core the
// application already started, and streams that fail to open leaving nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <kvcom/KvComTest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMStreamProviderImpl.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"

namespace {

using Events = std::vector<std::string>;

// Records the platform's trace, each event with the state in force when it happened: P while
// the provider is started, C while the core is, R while a provider is registered.
class TraceRecorder {
 public:
  // The sink reads the three flags inside the call that raised the event, so the letters show how
  // far a start or stop had got at that moment. For example, "PC-" means that provider and core
  // already count as started while no provider is registered yet.
  TraceRecorder() {
    KvPlatformTrace::SetSink([this](const std::string& event) {
      std::string state;
      state += KvUXMLDOMStreamProviderImpl::IsInitialised() ? 'P' : '-';
      state += KvUXMLCore::IsInitialised() ? 'C' : '-';
      state += KvUXMLDOMStreamProvider::GetImpl() ? 'R' : '-';
      // The lock covers the list alone. The flags are read before it is taken, so no call into the
      // provider or the core happens while the mutex is held.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(event + " " + state);
    });
  }
  // The sink holds a pointer to this recorder, so it has to go before the members do. It is
  // replaced by no sink at all, not by an earlier one, so two recorders must not overlap.
  ~TraceRecorder() { KvPlatformTrace::SetSink(nullptr); }
  // The events so far; forgets them.
  Events Take() {
    // Swapping leaves the list empty, so a Take answers just the events since the previous Take,
    // and a test can compare a start and its stop separately.
    std::lock_guard<std::mutex> lock(m_mutex);
    Events events;
    events.swap(m_events);
    return events;
  }

 private:
  std::mutex m_mutex;
  Events m_events;
};

// Runs `body` on a thread of its own, which has no COM yet.
template <class F>
void OnFreshThread(F body) {
  // Joining keeps the locals the body refers to alive until it is done, and the thread's COM state
  // ends with the thread. A failed ASSERT inside the body leaves only the body, not the test that
  // called this.
  std::thread thread(body);
  thread.join();
}

TEST(KvUXMLDOMStreamProviderImpl, StartAndStop_EffectsInOrder) {
  // The core's state is shared by the whole process. Were it already running, the core's own
  // events would be absent from the lists below and the comparison would fail for a misleading
  // reason.
  ASSERT_FALSE(KvUXMLCore::IsInitialised()) << "another test left the core started";
  ASSERT_FALSE(KvUXMLDOMStreamProviderImpl::IsInitialised());
  OnFreshThread([] {
    TraceRecorder trace;
    KvUXMLDOMStreamProviderImpl::Initialise();
    // The first three events come from the core's start and the last two from the provider's own,
    // as the test with a core started by the application shows. Both flags are set before the
    // first effect, while registration comes last, when everything a provider needs is running.
    EXPECT_EQ(trace.Take(), (Events{
                                "KvUXMLDOMStream::Initialise PC-",
                                "KvUXMLSAXStream::Initialise PC-",
                                "CoInitialize PC-",
                                "KvUXMLDOMStream::Initialise PC-",
                                "KvUXMLDOMStreamProvider::SetImpl PCR",
                            }));
    EXPECT_TRUE(KvUXMLDOMStreamProviderImpl::IsInitialised());
    EXPECT_NE(dynamic_cast<KvUXMLDOMStreamProviderImpl*>(KvUXMLDOMStreamProvider::GetImpl()),
              nullptr);

    KvUXMLDOMStreamProviderImpl::Terminate();
    // The stop mirrors the start: the provider is unregistered first, its own stream start is
    // undone while the core still runs, and only then does the core take down COM and the two
    // stream classes in reverse order.
    EXPECT_EQ(trace.Take(), (Events{
                                "KvUXMLDOMStreamProvider::SetImpl(nullptr) -C-",
                                "KvUXMLDOMStream::Terminate -C-",
                                "CoUninitialize ---",
                                "KvUXMLSAXStream::Terminate ---",
                                "KvUXMLDOMStream::Terminate ---",
                            }));
    EXPECT_FALSE(KvUXMLDOMStreamProviderImpl::IsInitialised());
    EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), nullptr);
    // The DOM stream class was started twice, once by the core and once by the provider, so it
    // reports stopped only because both stops took place.
    EXPECT_FALSE(KvUXMLDOMStream::IsInitialised());
    EXPECT_FALSE(KvUXMLSAXStream::IsInitialised());
  });
}

TEST(KvUXMLDOMStreamProviderImpl, NestedStarts_OnlyTheFirstAndLastWork) {
  OnFreshThread([] {
    TraceRecorder trace;
    KvUXMLDOMStreamProviderImpl::Initialise();
    // Kept to show that the inner start and stop leave the very same provider object in place, not
    // merely some provider.
    KvUXMLDOMStreamProvider* registered = KvUXMLDOMStreamProvider::GetImpl();
    trace.Take();

    KvUXMLDOMStreamProviderImpl::Initialise();
    KvUXMLDOMStreamProviderImpl::Terminate();
    // The start count goes from 1 to 2 and back to 1 here. Effects belong to the steps between 0
    // and 1, so the trace stays empty.
    EXPECT_EQ(trace.Take(), Events{});
    EXPECT_TRUE(KvUXMLDOMStreamProviderImpl::IsInitialised());
    EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), registered);

    KvUXMLDOMStreamProviderImpl::Terminate();
    // Five is the length of the full stop sequence checked in StartAndStop_EffectsInOrder, so the
    // work deferred by the inner stop is done here in full.
    EXPECT_EQ(trace.Take().size(), 5u);
    EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), nullptr);

    // A stop without a start changes nothing.
    KvUXMLDOMStreamProviderImpl::Terminate();
    EXPECT_EQ(trace.Take(), Events{});
    EXPECT_FALSE(KvUXMLCore::IsInitialised());
  });
}

TEST(KvUXMLDOMStreamProviderImpl, CoreStartedByTheApplication_KeepsRunningAfterTheStop) {
  OnFreshThread([] {
    // Started before the recorder exists, so the core's own start is not in the trace and the next
    // list holds only what the provider adds.
    KvUXMLCore::Initialise();
    TraceRecorder trace;
    KvUXMLDOMStreamProviderImpl::Initialise();
    EXPECT_EQ(trace.Take(), (Events{
                                "KvUXMLDOMStream::Initialise PC-",
                                "KvUXMLDOMStreamProvider::SetImpl PCR",
                            }));
    KvUXMLDOMStreamProviderImpl::Terminate();
    EXPECT_EQ(trace.Take(), (Events{
                                "KvUXMLDOMStreamProvider::SetImpl(nullptr) -C-",
                                "KvUXMLDOMStream::Terminate -C-",
                            }));
    EXPECT_TRUE(KvUXMLCore::IsInitialised());
    // The core still holds its own start of the DOM stream class, so the Terminate event seen
    // above lowered a count and did not shut the class down.
    EXPECT_TRUE(KvUXMLDOMStream::IsInitialised());
    EXPECT_TRUE(KvUXMLSAXStream::IsInitialised());

    KvUXMLCore::Terminate();
    EXPECT_EQ(trace.Take(), (Events{
                                "CoUninitialize ---",
                                "KvUXMLSAXStream::Terminate ---",
                                "KvUXMLDOMStream::Terminate ---",
                            }));
  });
}

TEST(KvUXMLDOMStreamProviderImpl, ComAlreadyInitialised_LastStopLeavesIt) {
  OnFreshThread([] {
    // S_OK, unlike S_FALSE, means this call is the one that initialised COM on the thread. The
    // CoUninitialize at the end of the body is its counterpart.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    TraceRecorder trace;
    KvUXMLDOMStreamProviderImpl::Initialise();
    KvUXMLDOMStreamProviderImpl::Terminate();
    const Events events = trace.Take();
    // The state letters are part of the text that is counted, so these lines match the events only
    // in the states in which the first test saw them.
    EXPECT_EQ(std::count(events.begin(), events.end(), "CoUninitialize ---"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "CoInitialize PC-"), 1);
    CoUninitialize();
  });
}

// A provider registered in place of the provider's own is the one the last stop deletes.
class CountedProvider : public KvUXMLDOMStreamProviderImpl {
 public:
  // The counter belongs to the caller and is written from the destructor, so it must outlive the
  // provider.
  explicit CountedProvider(int* deleted) : m_deleted(deleted) {}
  ~CountedProvider() override { ++*m_deleted; }

 private:
  int* m_deleted;
};

TEST(KvUXMLDOMStreamProviderImpl, Terminate_DeletesWhateverProviderIsRegistered) {
  OnFreshThread([] {
    KvUXMLDOMStreamProviderImpl::Initialise();
    // The test frees the provider that Initialise registered before it puts another in its place.
    // From SetImpl on, the new one is left for Terminate to delete.
    delete KvUXMLDOMStreamProvider::GetImpl();
    int deleted = 0;
    KvUXMLDOMStreamProvider::SetImpl(new CountedProvider(&deleted));
    KvUXMLDOMStreamProviderImpl::Terminate();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), nullptr);
  });
}

// ---------------------------------------------------------------------------------------------
// Streams made by the registered provider.

// The number of file descriptors the process holds.
int OpenDescriptors() {
  // The descriptor that opendir itself opens is counted too. It is there in each call, so it
  // cancels out when two results are compared. The answer is -1 when the folder cannot be opened.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Answers an empty string for a version without a schema, because the location buffer is then
// never filled.
std::wstring SchemaLocation(KvUQDFileVersion::FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(version, &schema)) {
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  }
  return location.GetString();
}

// The attributes go into the tag as they are, so the caller passes them quoted and escaped. The
// document is a single empty element.
std::string ExchangeDocument(KvUQDFileVersion::FileVersion version, const std::string& attrs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<exchange"
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
         " xsi:noNamespaceSchemaLocation=\"" +
         kvtest::Utf8(SchemaLocation(version)) + "\" " + attrs + "/>\n";
}

class KvUXMLDOMStreamProviderImplStreamTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KvUXMLDOMStreamProviderImpl::Initialise();
    // The pointer is borrowed from the registry. It stays usable until the Terminate in TearDown,
    // so streams have to be destroyed within the test body.
    m_provider = KvUXMLDOMStreamProvider::GetImpl();
    ASSERT_NE(m_provider, nullptr);
  }
  void TearDown() override {
    // The option outlives the fixture, so a test that switched validation on has to be undone here
    // or the next test would read with it.
    KvUOption::SetBoolean("general.xml.validate", false);
    KvUXMLDOMStreamProviderImpl::Terminate();
    kvtest::TempDirTest::TearDown();
  }

  KvUXMLDOMStreamProvider* m_provider = nullptr;
};

TEST_F(KvUXMLDOMStreamProviderImplStreamTest,
       CreateReadStream_EveryFailedOpenGivesNullAndLeavesNothingOpen) {
  struct Case {
    const char* label;
    const char* content;  // null: no file
    bool validate;        // the option, at construction
  };
  // Held in a variable of its own because the table below stores only a pointer into it.
  const std::string invalid = ExchangeDocument(KvUQDFileVersion::Version414, "units=\"cm\"");
  const Case cases[] = {
      {"missing file", nullptr, false},
      {"not XML", "just some words\n", false},
      {"malformed XML", "<?xml version=\"1.0\"?>\n<exchange units=\"cm\">\n", false},
      {"no schema location", "<exchange units=\"cm\"/>", false},
      {"unknown schema location",
       "<exchange xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xsi:noNamespaceSchemaLocation=\"elsewhere/other.xsd\"/>",
       false},
      {"not valid against its schema", invalid.c_str(), true},
      {"missing file, validation on", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Path("in.xml");
    // The cases share one path, so the file of the case before has to go, or the missing file
    // cases would find it.
    std::filesystem::remove(path);
    if (c.content) kvtest::WriteFile(path, c.content);
    KvUOption::SetBoolean("general.xml.validate", c.validate);
    kvtest::LogCapture log;  // the read stream logs an unknown file version
    kvtest::GermanLocale german;
    const std::string locale = kvtest::CurrentLocale();
    // Counted right before the call, after the helpers above exist, so that a difference can only
    // come from the failed open.
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(m_provider->CreateReadStream(kvtest::Wide(path).c_str(), false), nullptr);
    EXPECT_EQ(kvtest::ThreadLocale(), locale);
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST_F(KvUXMLDOMStreamProviderImplStreamTest,
       CreateReadStream_OpensAndDestroyStreamRestoresTheLocale) {
  const std::string path = Path("in.xml");
  // Not valid at 414 (no source file), so only a skipped validation opens it.
  kvtest::WriteFile(path, ExchangeDocument(KvUQDFileVersion::Version414, "units=\"ft\""));
  // Validation is on, yet the call below passes true, which skips it for this one stream. In the
  // table above false was passed and the option decided.
  KvUOption::SetBoolean("general.xml.validate", true);
  kvtest::GermanLocale german;
  const std::string locale = kvtest::CurrentLocale();
  ASSERT_NE(locale, "C");

  KvUXMLDOMStream* stream = m_provider->CreateReadStream(kvtest::Wide(path).c_str(), true);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetMode(), KvUXMLDOMStream::ModeRead);
  EXPECT_EQ(stream->GetVersion(), KvUQDFileVersion::Version414);
  EXPECT_EQ(stream->GetState(), nullptr);
  EXPECT_EQ(kvtest::ThreadLocale(), "C");
  EXPECT_EQ(kvtest::CurrentLocale(), locale) << "the process keeps its locale";
  EXPECT_TRUE(stream->BeginDocument(L"exchange", true));
  KvUWideStringBuffer units;
  EXPECT_TRUE(stream->AttributeReq(L"units", &units));
  EXPECT_STREQ(units.GetString(), L"ft");
  m_provider->DestroyStream(stream);
  EXPECT_EQ(kvtest::ThreadLocale(), locale);

  // Destroying null is allowed and must not restore the locale a second time.
  m_provider->DestroyStream(nullptr);
  EXPECT_EQ(kvtest::ThreadLocale(), locale);
}

TEST_F(KvUXMLDOMStreamProviderImplStreamTest,
       CreateWriteStream_FailedOpenGivesNullAndLeavesNothing) {
  struct Case {
    const char* label;
    std::string path;
    // A plain integer, because the refused values, -1 and one below the earliest version, have no
    // named version. The cast happens at the call.
    std::int32_t version;
  };
  const Case cases[] = {
      {"version below the earliest", Path("out.xml"), KvUXMLStream::GetEarliestVersion() - 1},
      {"no version", Path("out.xml"), -1},
      {"folder missing", Path("missing/out.xml"), KvUQDFileVersion::Version414},
      {"path is a folder", Dir(), KvUQDFileVersion::Version414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kvtest::GermanLocale german;
    const std::string locale = kvtest::CurrentLocale();
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(m_provider->CreateWriteStream(kvtest::Wide(c.path).c_str(),
                                            static_cast<KvUQDFileVersion::FileVersion>(c.version),
                                            nullptr, false),
              nullptr);
    EXPECT_EQ(kvtest::ThreadLocale(), locale);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // The folder starts empty, so this also catches a temporary file or a folder made on the way
    // to the failure.
    EXPECT_TRUE(std::filesystem::is_empty(Dir()));
  }
}

TEST_F(KvUXMLDOMStreamProviderImplStreamTest, CreateWriteStream_WritesTheFileAndHonoursKeepLocale) {
  for (bool keep_locale : {false, true}) {
    SCOPED_TRACE(keep_locale);
    const std::string path = Path(keep_locale ? "kept.xml" : "switched.xml");
    kvtest::GermanLocale german;
    const std::string locale = kvtest::CurrentLocale();
    KvUXMLDOMStream* stream = m_provider->CreateWriteStream(
        kvtest::Wide(path).c_str(), KvUQDFileVersion::Version76, L"report.xsl", keep_locale);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetMode(), KvUXMLDOMStream::ModeWrite);
    EXPECT_EQ(stream->GetVersion(), KvUQDFileVersion::Version76);
    EXPECT_EQ(kvtest::ThreadLocale(), keep_locale ? locale : "C");
    EXPECT_TRUE(stream->BeginDocument(L"exchange", true));
    // A value with a fraction, because under the German locale a locale dependent format would
    // write a comma. The text must hold a point in both rounds, also when the thread keeps its own
    // locale.
    double mass = 1.5;
    EXPECT_TRUE(stream->AttributeReq(L"mass", &mass));
    EXPECT_TRUE(stream->EndDocument(L"exchange"));
    m_provider->DestroyStream(stream);
    EXPECT_EQ(kvtest::ThreadLocale(), locale);

    const std::string text = kvtest::ReadFile(path);
    // Searching backwards from position 0 can match only at the very start, so 0 means that the
    // file begins with this text.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                         "<?xml-stylesheet type=\"text/xsl\" href=\"report.xsl\"?>\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" mass=\"1.5\""), std::string::npos) << text;
  }
}

}  // namespace
