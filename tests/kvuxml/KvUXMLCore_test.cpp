// File: tests/kvuxml/KvUXMLCore_test.cpp
// The counted start and stop of the library core: which effects happen, in which order, and
// when COM is left to its earlier owner.
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComTest.h>
#include <kvuxml/KvUXMLCore.h>

#include <string>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// Records the platform's start, stop and COM events while it lives.
class TraceRecorder {
 public:
  TraceRecorder() {
    KvPlatformTrace::SetSink([this](const std::string& event) { m_events.push_back(event); });
  }
  ~TraceRecorder() { KvPlatformTrace::SetSink(nullptr); }
  // The events so far; forgets them.
  Events Take() {
    Events events;
    events.swap(m_events);
    return events;
  }

 private:
  Events m_events;
};

const Events kFirstStart = {"KvUXMLDOMStream::Initialise", "KvUXMLSAXStream::Initialise",
                            "CoInitialize"};
const Events kLastStopWithCom = {"CoUninitialize", "KvUXMLSAXStream::Terminate",
                                 "KvUXMLDOMStream::Terminate"};
const Events kLastStopWithoutCom = {"KvUXMLSAXStream::Terminate", "KvUXMLDOMStream::Terminate"};

class KvUXMLCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(KvUXMLCore::IsInitialised()) << "left started elsewhere"; }
};

TEST_F(KvUXMLCoreTest, NestedStarts_OnlyFirstStartAndLastStopWork) {
  TraceRecorder trace;
  KvUXMLCore::Initialise();
  EXPECT_EQ(trace.Take(), kFirstStart);
  EXPECT_TRUE(KvUXMLCore::IsInitialised());
  // COM is now initialised on this thread: a further CoInitialize only counts.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  trace.Take();

  KvUXMLCore::Initialise();
  KvUXMLCore::Terminate();
  EXPECT_TRUE(trace.Take().empty()) << "inner start and stop only count";
  EXPECT_TRUE(KvUXMLCore::IsInitialised());

  KvUXMLCore::Terminate();
  EXPECT_EQ(trace.Take(), kLastStopWithCom);
  EXPECT_FALSE(KvUXMLCore::IsInitialised());
  // The core gave COM back: the thread's next CoInitialize is a first one again.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST_F(KvUXMLCoreTest, ComAlreadyInitialised_LastStopLeavesComToItsOwner) {
  // A first cycle that owns COM, then one that finds COM initialised by the caller: the flag
  // must follow the most recent first start, not stick from the earlier one.
  TraceRecorder trace;
  KvUXMLCore::Initialise();
  KvUXMLCore::Terminate();
  trace.Take();

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  trace.Take();
  KvUXMLCore::Initialise();
  EXPECT_EQ(trace.Take(), kFirstStart) << "the core still asks for COM";
  KvUXMLCore::Terminate();
  EXPECT_EQ(trace.Take(), kLastStopWithoutCom);
  EXPECT_FALSE(KvUXMLCore::IsInitialised());

  // The caller's initialisation is intact: one more CoInitialize only counts.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  // The core's own CoInitialize, answered S_FALSE, is left unmatched by design; the thread's
  // count still holds it. Give it back so the next test finds the thread without COM.
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST_F(KvUXMLCoreTest, StopWithoutStart_DoesNothing) {
  TraceRecorder trace;
  KvUXMLCore::Terminate();
  EXPECT_TRUE(trace.Take().empty());
  EXPECT_FALSE(KvUXMLCore::IsInitialised());
  // The stray stop must not have eaten the next start.
  KvUXMLCore::Initialise();
  EXPECT_EQ(trace.Take(), kFirstStart);
  KvUXMLCore::Terminate();
  EXPECT_EQ(trace.Take(), kLastStopWithCom);
}

}  // namespace
