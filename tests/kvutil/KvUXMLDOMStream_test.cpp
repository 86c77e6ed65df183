// File: KvUXMLDOMStream_test.cpp
// The element stream base: EndElement forwarding, the first recorded error, the counted stream
// services; the registered provider and the name dictionary.
#include <gtest/gtest.h>
#include <kvcom/KvComTest.h>
#include <kvutil/KvUNameDict.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvutil/KvUXMLDOMStreamProvider.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A stream that records the names EndElement(const wchar_t*) receives; all else fails.
class RecordingStream : public KvUXMLDOMStream {
 public:
  using KvUXMLDOMStream::EndElement;
  // Names are kept in order of arrival, so a test can check both their text and the number of
  // calls.
  std::vector<std::wstring> ended;

  StreamMode GetMode() const override { return ModeWrite; }
  const wchar_t* GetFilename() const override { return L""; }
  bool GetElementPath(KvUWideStringBuffer*) override { return false; }
  bool BeginDocument(const wchar_t*, bool) override { return false; }
  bool EndDocument(const wchar_t*) override { return false; }
  bool BeginElement(const wchar_t*, bool) override { return false; }
  bool BeginUnknownElement(KvUWideStringBuffer*) override { return false; }
  bool EndElement(const wchar_t* name) override {
    // A null name is stored as "(null)" because a wstring cannot be built from a null pointer. It
    // also keeps a forwarded null distinct from an empty name.
    ended.emplace_back(name ? name : L"(null)");
    return true;
  }
  // The attribute and character data overrides fail without writing to their output pointers, so a
  // caller's variable keeps its old value.
  bool AttributeReq(const wchar_t*, KvUWideStringBuffer*) override { return false; }
  bool AttributeReq(const wchar_t*, KvUWideString*) override { return false; }
  bool AttributeReq(const wchar_t*, KvUStringBuffer*) override { return false; }
  bool AttributeReq(const wchar_t*, KvUString*) override { return false; }
  bool AttributeReq(const wchar_t*, std::uint64_t*) override { return false; }
  bool AttributeReq(const wchar_t*, std::int32_t*) override { return false; }
  bool AttributeReq(const wchar_t*, double*) override { return false; }
  bool AttributeReq(const wchar_t*, bool*) override { return false; }
  bool AttributeOpt(const wchar_t*, KvUWideStringBuffer*, const wchar_t*) override { return false; }
  bool AttributeOpt(const wchar_t*, KvUWideString*, const wchar_t*) override { return false; }
  bool AttributeOpt(const wchar_t*, KvUStringBuffer*, const char*) override { return false; }
  bool AttributeOpt(const wchar_t*, KvUString*, const char*) override { return false; }
  bool AttributeOpt(const wchar_t*, std::uint64_t*, std::uint64_t) override { return false; }
  bool AttributeOpt(const wchar_t*, std::int32_t*, std::int32_t) override { return false; }
  bool AttributeOpt(const wchar_t*, double*, double) override { return false; }
  bool AttributeOpt(const wchar_t*, bool*, bool) override { return false; }
  bool CharacterDataReq(KvUWideStringBuffer*) override { return false; }
  bool CharacterDataReq(KvUWideString*) override { return false; }
  bool CharacterDataReq(std::int32_t*) override { return false; }
  bool CharacterDataReq(double*) override { return false; }
  bool CharacterDataOpt(KvUWideStringBuffer*, const wchar_t*) override { return false; }
  bool CharacterDataOpt(KvUWideString*, const wchar_t*) override { return false; }
  bool CharacterDataOpt(std::int32_t*, std::int32_t) override { return false; }
  bool CharacterDataOpt(double*, double) override { return false; }
};

std::wstring ErrorString(const KvUXMLDOMStream& stream) {
  // The starting text shows whether GetErrorString really writes: a stream without an error must
  // give back an empty string, not "unchanged".
  KvUWideStringBuffer message(L"unchanged");
  stream.GetErrorString(&message);
  return message.Str();
}

// Collects trace events for as long as the object lives. The sink holds a pointer to this object,
// so it must stay at the same address and must not be copied or moved while it is installed.
class TraceCapture {
 public:
  TraceCapture() {
    KvPlatformTrace::SetSink([this](const std::string& event) { events.push_back(event); });
  }
  // Without this, later events would be written into a destroyed vector. The sink is set to
  // nullptr and not to an earlier one, so two captures must not overlap.
  ~TraceCapture() { KvPlatformTrace::SetSink(nullptr); }
  std::vector<std::string> events;
};

// Creates no streams and has nothing to destroy. The registration test needs only two distinct
// provider addresses.
class NullProvider : public KvUXMLDOMStreamProvider {
 public:
  KvUXMLDOMStream* CreateReadStream(const wchar_t*, bool) const override { return nullptr; }
  KvUXMLDOMStream* CreateWriteStream(const wchar_t*, KvUQDFileVersion::FileVersion, const wchar_t*,
                                     bool) const override {
    return nullptr;
  }
  void DestroyStream(const KvUXMLDOMStream*) const override {}
};

}  // namespace

TEST(KvUXMLDOMStream, EndElementOverloadsForwardTheCharacters) {
  RecordingStream stream;
  KvUXMLDOMStream& base = stream;  // calls through the base, as callers do
  // The overloads for the string classes are reached through the base and end up in the one
  // override that records. The accented name shows that its characters arrive unchanged.
  EXPECT_TRUE(base.EndElement(KvUWideStringBuffer(L"buffer")));
  EXPECT_TRUE(base.EndElement(KvUWideString(L"\u00e9l\u00e9ment")));
  EXPECT_TRUE(base.EndElement(KvUWideStringBuffer()));
  EXPECT_TRUE(base.EndElement(KvUWideString()));  // no text ends as the empty name
  EXPECT_EQ(stream.ended, (std::vector<std::wstring>{L"buffer", L"\u00e9l\u00e9ment", L"", L""}));
}

TEST(KvUXMLDOMStream, ConstructedSound) {
  RecordingStream stream;
  // Checks the state before any call: no error, no version, a null state pointer and an empty
  // message.
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  EXPECT_EQ(stream.GetVersion(), KvUQDFileVersion::NoVersion);
  EXPECT_EQ(stream.GetState(), nullptr);
  EXPECT_EQ(ErrorString(stream), L"");
}

TEST(KvUXMLDOMStream, SetErrorCodeKeepsTheFirstFailure) {
  RecordingStream stream;
  // The later calls use another code, another message and the narrow overload, so neither form can
  // replace what was recorded first. Code and message have to stay together as a pair.
  stream.SetErrorCode(KvUXMLDOMStream::NotValid, KvUWideStringBuffer(L"first \u00e9"));
  stream.SetErrorCode(KvUXMLDOMStream::UnknownFileVersion, KvUWideStringBuffer(L"second"));
  stream.SetErrorCode(KvUXMLDOMStream::ComCallFailed, KvUStringBuffer("third"));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NotValid);
  EXPECT_EQ(ErrorString(stream), L"first \u00e9");
}

TEST(KvUXMLDOMStream, SetErrorCodeNarrowMessageIsConverted) {
  RecordingStream stream;
  // The narrow message is read as UTF-8, so the two bytes C3 A9 become one wide character.
  stream.SetErrorCode(KvUXMLDOMStream::ComCallFailed,
                      KvUStringBuffer("src/kvuxml/X.cpp: 7: COM error: -2147467259, caf\xC3\xA9"));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ComCallFailed);
  EXPECT_EQ(ErrorString(stream), L"src/kvuxml/X.cpp: 7: COM error: -2147467259, caf\u00e9");
}

TEST(KvUXMLDOMStream, NoErrorRecordsNothing) {
  RecordingStream stream;
  // Reporting NoError must not take the place reserved for the first failure, or the real error
  // that follows would be lost together with its message.
  stream.SetErrorCode(KvUXMLDOMStream::NoError, KvUWideStringBuffer(L"not a failure"));
  EXPECT_EQ(ErrorString(stream), L"");
  stream.SetErrorCode(KvUXMLDOMStream::WrongRootElement, KvUWideStringBuffer(L"real"));
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::WrongRootElement);
  EXPECT_EQ(ErrorString(stream), L"real");
}

TEST(KvUXMLDOMStream, ServicesAreCountedAndEveryCallTraced) {
  // The capture must be in place before the first Initialise, since the test expects that call as
  // the first event.
  TraceCapture trace;
  // The counts are static and outlive a single test, so this one works only if both services are
  // stopped when it starts.
  ASSERT_FALSE(KvUXMLDOMStream::IsInitialised());
  ASSERT_FALSE(KvUXMLSAXStream::IsInitialised());
  // The element and SAX services count separately. After three starts the counts are 2 and 1. The
  // SAX stop takes its count to 0 while the other stays at 2, and the element service then needs
  // two stops of its own.
  KvUXMLDOMStream::Initialise();
  KvUXMLSAXStream::Initialise();
  KvUXMLDOMStream::Initialise();
  EXPECT_TRUE(KvUXMLDOMStream::IsInitialised());
  EXPECT_TRUE(KvUXMLSAXStream::IsInitialised());
  KvUXMLSAXStream::Terminate();
  EXPECT_FALSE(KvUXMLSAXStream::IsInitialised());
  KvUXMLDOMStream::Terminate();
  EXPECT_TRUE(KvUXMLDOMStream::IsInitialised()) << "one start is left";
  KvUXMLDOMStream::Terminate();
  EXPECT_FALSE(KvUXMLDOMStream::IsInitialised());
  KvUXMLDOMStream::Terminate();  // one stop too many: traced, still stopped
  EXPECT_FALSE(KvUXMLDOMStream::IsInitialised());
  // Seven calls give seven events in call order, including the start that only raised the count
  // and the stop that found nothing running.
  EXPECT_EQ(trace.events,
            (std::vector<std::string>{"KvUXMLDOMStream::Initialise", "KvUXMLSAXStream::Initialise",
                                      "KvUXMLDOMStream::Initialise", "KvUXMLSAXStream::Terminate",
                                      "KvUXMLDOMStream::Terminate", "KvUXMLDOMStream::Terminate",
                                      "KvUXMLDOMStream::Terminate"}));
  // If the extra stop had taken the count to -1, this start would only bring it back to 0 and the
  // service would still count as stopped.
  KvUXMLDOMStream::Initialise();
  EXPECT_TRUE(KvUXMLDOMStream::IsInitialised()) << "the extra stop did not go below zero";
  // Brings the count back to zero so that later tests find the service stopped.
  KvUXMLDOMStream::Terminate();
}

TEST(KvUXMLDOMStreamProvider, SetImplRegistersOneProvider) {
  // The registration is shared by the whole process, so the test needs it empty at the start and
  // empties it again at the end.
  ASSERT_EQ(KvUXMLDOMStreamProvider::GetImpl(), nullptr);
  NullProvider first, second;
  EXPECT_TRUE(KvUXMLDOMStreamProvider::SetImpl(&first));
  EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), &first);
  // A second provider replaces the first directly, without clearing the registration in between.
  EXPECT_TRUE(KvUXMLDOMStreamProvider::SetImpl(&second));
  EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), &second);
  // The providers are local objects. The registration must be cleared before they go out of scope,
  // or GetImpl would keep returning the address of a destroyed one.
  EXPECT_TRUE(KvUXMLDOMStreamProvider::SetImpl(nullptr));
  EXPECT_EQ(KvUXMLDOMStreamProvider::GetImpl(), nullptr);
}

TEST(KvUNameDict, RemembersAttachedStreams) {
  KvUNameDict dict;
  RecordingStream a, b;
  dict.AttachToXMLDOMStream(&a);
  // Attaching null is ignored, which is why the count below is 1 and not 2.
  dict.AttachToXMLDOMStream(nullptr);
  EXPECT_TRUE(dict.IsAttached(&a));
  EXPECT_FALSE(dict.IsAttached(&b));
  EXPECT_EQ(dict.GetAttachCount(), 1u);
  dict.AttachToXMLDOMStream(&b);
  EXPECT_TRUE(dict.IsAttached(&b));
  EXPECT_EQ(dict.GetAttachCount(), 2u);
  dict.AttachToXMLDOMStream(&a);  // once only
  EXPECT_EQ(dict.GetAttachCount(), 2u);
}

TEST(KvUNameDict, StreamsLeaveWhenDestroyedAndOutliveTheirDictionary) {
  KvUNameDict dict;
  {
    // The inner scope destroys the stream while it is attached. It has to remove itself, or the
    // dictionary would keep a dangling pointer and still count it.
    RecordingStream gone;
    dict.AttachToXMLDOMStream(&gone);
    EXPECT_EQ(dict.GetAttachCount(), 1u);
  }
  EXPECT_EQ(dict.GetAttachCount(), 0u);
  // A stream attached to a second dictionary leaves the first.
  RecordingStream moved;
  // Locals are destroyed in reverse order, so this dictionary goes before the stream moved, which
  // is still attached to it. The end of the test therefore also checks that a dictionary may go
  // first.
  KvUNameDict other;
  dict.AttachToXMLDOMStream(&moved);
  // A stream belongs to one dictionary at a time, so attaching it here has to take it off the list
  // of the first.
  other.AttachToXMLDOMStream(&moved);
  EXPECT_FALSE(dict.IsAttached(&moved));
  EXPECT_TRUE(other.IsAttached(&moved));
  // A dictionary destroyed first lets its streams go: their destruction touches nothing freed
  // (the address sanitizer would report it).
  RecordingStream outliving;
  {
    // Held by a pointer in its own scope, this dictionary is destroyed while its stream lives on.
    auto early = std::make_unique<KvUNameDict>();
    early->AttachToXMLDOMStream(&outliving);
  }
  // Attaching again makes the stream leave its previous dictionary if it still knows one. The
  // destroyed dictionary must have cleared that link, or this call would reach into freed memory.
  dict.AttachToXMLDOMStream(&outliving);
  EXPECT_TRUE(dict.IsAttached(&outliving));
}
