// File: KvCom_test.cpp
// The COM runtime: BSTR, VARIANT conversion, per-thread initialisation, the class registry
// and creation sequence, fault injection, the trace, error texts and the support classes.
#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvcom/KvComTest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A test interface and a class that implements it, counting its live objects.
struct IFake : IUnknown {
  // The four IDs here share their first, second and last fields and differ in the third alone (2
  // to 5), so a new one needs a third field of its own.
  static constexpr GUID uuid = {0x1F2E3D4C, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
  virtual int Value() = 0;
};
constexpr CLSID kFakeClass = {0x1F2E3D4C, 0x0001, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};
// No test registers this class, so creating it answers REGDB_E_CLASSNOTREG on a thread that has
// COM.
constexpr CLSID kOtherClass = {0x1F2E3D4C, 0x0001, 0x0004, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kNoSuchInterface = {0x1F2E3D4C, 0x0001, 0x0005, {1, 2, 3, 4, 5, 6, 7, 8}};

// An interface no object implements.
struct INoSuch : IUnknown {
  // FakeObject::QueryInterface does not know this ID, which makes the interface the way to provoke
  // E_NOINTERFACE.
  static constexpr GUID uuid = kNoSuchInterface;
};

// Raised by FakeObject's constructor and lowered by its destructor. Fixture tests must bring it
// back to zero; tests outside the fixture compare it with the value they started from.
std::atomic<int> g_live{0};

// Counts its own references and deletes itself when the last one goes. The private destructor
// keeps it off the stack and out of reach of an outside delete, so Release is the one way to end
// it.
class FakeObject final : public IFake {
 public:
  FakeObject() { ++g_live; }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    // Both IDs answer the same pointer, since IFake derives from IUnknown. A caller that asks for
    // either gets a reference of its own.
    if (iid == KV_UUIDOF(IUnknown) || iid == KV_UUIDOF(IFake)) {
      *out = static_cast<IFake*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local because m_refs no longer exists once the object has deleted
    // itself.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  int Value() override {
    // With a fault armed under this name, the method answers the fault's HRESULT in place of 42;
    // FailMethodForEverUntilReset relies on it. The name must match the one passed to FailMethod
    // exactly.
    KV_COM_FAULT_POINT("IFake::Value");
    return 42;
  }

 private:
  ~FakeObject() { --g_live; }
  // The creator holds the first reference, so a new object has to be released once even if nobody
  // else asked for it.
  ULONG m_refs = 1;
};

// The class factory handed to the registry, also called directly by tests. On success
// QueryInterface lifts the count from 1 to 2 and Release brings it back to 1, the caller's
// reference. When QueryInterface fails, the same Release takes it from 1 to 0 and destroys the
// object, so both outcomes share one path.
HRESULT CreateFake(const IID& iid, void** out) {
  auto* object = new FakeObject;
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// Runs `body` on a fresh thread, which starts without COM.
template <class F>
void OnNewThread(F body) {
  std::thread thread(body);
  // Joining before the return lets a body refer to the caller's locals, and its checks are
  // finished when the next line of the test runs.
  thread.join();
}

// Collects the platform trace while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    // The sink holds this object's address, so the destructor has to take it out before the events
    // go away. It sets null and does not bring back an earlier sink, so two captures must not
    // overlap.
    KvPlatformTrace::SetSink([this](const std::string& event) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(event);
    });
  }
  ~TraceCapture() { KvPlatformTrace::SetSink(nullptr); }
  std::vector<std::string> Events() {
    // Answers a copy made under the lock, so the caller can compare it while the sink may still be
    // adding events.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// Takes the length from the BSTR and not from the first zero, so embedded zeros survive into the
// comparison. A null BSTR has length 0 and reads as an empty string.
std::wstring BstrText(BSTR text) {
  return std::wstring(text ? text : L"", SysStringLen(text));
}

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixture test starts with kFakeClass registered and COM initialised on its thread. The
    // check wants S_OK exactly: a CoInitialize left open by an earlier test would answer S_FALSE.
    KvComRegisterClass(kFakeClass, CreateFake);
    ASSERT_EQ(CoInitialize(nullptr), S_OK) << "the test thread must start without COM";
  }
  void TearDown() override {
    CoUninitialize();
    // A fault may still be armed here, for example one without an end (count -1), and would
    // otherwise fire in a later test.
    KvComFault::Reset();
    KvComUnregisterClass(kFakeClass);
    // The test body's smart pointers are gone by now, so an object still counted has a reference
    // that was not given back.
    EXPECT_EQ(g_live.load(), 0) << "a test leaked an object";
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
TEST(Bstr, LengthCountsCharactersIncludingEmbeddedZeros) {
  // Null in gives null out, while a null BSTR still has a defined length of 0.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  BSTR empty = SysAllocString(L"");
  // Empty text is a real allocation holding just the terminator, distinct from null, and has to be
  // freed.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  SysFreeString(empty);

  BSTR astral = SysAllocString(L"a\U0001F600b");
  // wchar_t is 32 bits wide on this platform, so the emoji is one character and the total is 3.
  // With 16-bit units it would take a surrogate pair and give 4.
  EXPECT_EQ(SysStringLen(astral), 3u);
  SysFreeString(astral);

  BSTR embedded = SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(SysStringLen(embedded), 3u);
  EXPECT_EQ(BstrText(embedded), std::wstring(L"a\0b", 3));
  // Index 3 lies one past the counted characters: the allocation adds a terminator that the length
  // leaves out.
  EXPECT_EQ(embedded[3], L'\0');
  SysFreeString(embedded);

  // With no source text the call still reserves the asked length, here filled with zeros.
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  EXPECT_EQ(BstrText(zeros), std::wstring(4, L'\0'));
  SysFreeString(zeros);
  SysFreeString(nullptr);  // allowed
}

// ---------------------------------------------------------------------------------------------
namespace {

// Sets just the type tag; the helpers below then fill the union member that belongs to their tag.
VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT MakeBool(bool b) {
  VARIANT v = Make(VT_BOOL);
  // VARIANT_TRUE is -1, not 1, which is why the conversions below expect -1 for true.
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT MakeI4(std::int32_t i) {
  VARIANT v = Make(VT_I4);
  v.lVal = i;
  return v;
}
VARIANT MakeI8(std::int64_t i) {
  VARIANT v = Make(VT_I8);
  v.llVal = i;
  return v;
}
VARIANT MakeUI8(std::uint64_t i) {
  VARIANT v = Make(VT_UI8);
  v.ullVal = i;
  return v;
}
VARIANT MakeR8(double d) {
  VARIANT v = Make(VT_R8);
  v.dblVal = d;
  return v;
}
VARIANT MakeText(const wchar_t* text) {
  VARIANT v = Make(VT_BSTR);
  // The variant owns this BSTR, so the test has to pass it to VariantClear.
  v.bstrVal = SysAllocString(text);
  return v;
}

}  // namespace

// Reals are expected with the fewest digits that read back to the same double: 0.1 stays "0.1",
// while DBL_MAX needs 17 digits. The sign of negative zero is kept, and VT_EMPTY becomes empty
// text, unlike VT_NULL, which is a mismatch. The sources own no memory, so just the target is
// cleared.
TEST(VariantChangeType, ScalarsToText) {
  struct Case {
    VARIANT src;
    const wchar_t* text;
  } cases[] = {
      {MakeBool(true), L"-1"},
      {MakeBool(false), L"0"},
      {MakeI4(-123), L"-123"},
      {MakeI4(std::numeric_limits<std::int32_t>::min()), L"-2147483648"},
      {MakeI8(std::numeric_limits<std::int64_t>::min()), L"-9223372036854775808"},
      {MakeUI8(std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615"},
      {MakeR8(0.1), L"0.1"},
      {MakeR8(1.0 / 3.0), L"0.3333333333333333"},
      {MakeR8(-0.0), L"-0"},
      {MakeR8(5e-324), L"5e-324"},
      {MakeR8(DBL_MAX), L"1.7976931348623157e+308"},
      {MakeR8(HUGE_VAL), L"INF"},
      {MakeR8(std::nan("")), L"NaN"},
      {Make(VT_EMPTY), L""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    VARIANT dst;
    // The conversion releases what the target held, so the target must be a valid variant
    // beforehand.
    VariantInit(&dst);
    ASSERT_EQ(VariantChangeType(&dst, &c.src, 0, VT_BSTR), S_OK);
    ASSERT_EQ(dst.vt, VT_BSTR);
    EXPECT_EQ(BstrText(dst.bstrVal), c.text);
    VariantClear(&dst);
  }
}

// Range checks depend on the target: 3000000000 is above the int32 maximum 2147483647 but below
// the uint32 maximum 4294967295. Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// Text too small for a double counts as 0 and succeeds, while text too large is an overflow, even
// for a boolean. A nonzero integer turns into true, read back as -1.
TEST(VariantChangeType, ToIntegersAndBooleans) {
  struct Case {
    const char* name;
    VARIANT src;
    VARTYPE vt;
    // The exact answer expected. For a failing row the value after it is a filler and is not
    // compared.
    HRESULT hr;
    std::int64_t value;  // the integer read back, booleans as -1/0
  } cases[] = {
      {"text with spaces", MakeText(L" 42 "), VT_I4, S_OK, 42},
      {"negative text", MakeText(L"-17"), VT_I4, S_OK, -17},
      {"plus sign", MakeText(L"+5"), VT_I4, S_OK, 5},
      {"not a number", MakeText(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"empty text", MakeText(L""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"two signs", MakeText(L"+-5"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"text above int32", MakeText(L"3000000000"), VT_I4, DISP_E_OVERFLOW, 0},
      {"text fits uint32", MakeText(L"3000000000"), VT_UI4, S_OK, 3000000000},
      {"negative to unsigned", MakeText(L"-1"), VT_UI4, DISP_E_OVERFLOW, 0},
      {"half rounds to even (down)", MakeText(L"2.5"), VT_I4, S_OK, 2},
      {"half rounds to even (up)", MakeText(L"3.5"), VT_I4, S_OK, 4},
      {"true text", MakeText(L"True"), VT_BOOL, S_OK, -1},
      {"false text", MakeText(L"false"), VT_BOOL, S_OK, 0},
      {"zero text", MakeText(L"0"), VT_BOOL, S_OK, 0},
      {"int to byte overflow", MakeI4(300), VT_UI1, DISP_E_OVERFLOW, 0},
      {"int to short", MakeI4(-300), VT_I2, S_OK, -300},
      {"bool to int", MakeBool(true), VT_I4, S_OK, -1},
      {"int to bool", MakeI4(7), VT_BOOL, S_OK, -1},
      {"uint64 max to int64", MakeUI8(std::numeric_limits<std::uint64_t>::max()), VT_I8,
       DISP_E_OVERFLOW, 0},
      {"int64 min kept", MakeI8(std::numeric_limits<std::int64_t>::min()), VT_I8, S_OK,
       std::numeric_limits<std::int64_t>::min()},
      {"NaN to int", MakeR8(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
      {"text below the double range", MakeText(L"1e-400"), VT_I4, S_OK, 0},
      {"text above the double range", MakeText(L"1e400"), VT_I4, DISP_E_OVERFLOW, 0},
      {"huge text to bool", MakeText(L"-1e400"), VT_BOOL, DISP_E_OVERFLOW, 0},
      {"unknown to int", Make(VT_UNKNOWN), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"null to int", Make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset 99 makes a failed conversion visible: had it cleared or overwritten the target,
    // the type or the number would differ.
    VARIANT dst = MakeI4(99);
    ASSERT_EQ(VariantChangeType(&dst, &c.src, 0, c.vt), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(dst.vt, VT_I4) << "a failed conversion leaves the target as it was";
      EXPECT_EQ(dst.lVal, 99);
    } else {
      // Has to hold before the switch, which reads the union member picked by the expected type.
      ASSERT_EQ(dst.vt, c.vt);
      std::int64_t got = 0;
      // Widens the member to 64 bits with its own signedness, so -300 stays negative and
      // 3000000000 stays positive. VT_UI1 has no case because its one row fails to convert; a
      // succeeding row with a new target type needs a case here.
      switch (c.vt) {
        case VT_I2:
          got = dst.iVal;
          break;
        case VT_I4:
          got = dst.lVal;
          break;
        case VT_UI4:
          got = dst.ulVal;
          break;
        case VT_I8:
          got = dst.llVal;
          break;
        case VT_BOOL:
          got = dst.boolVal;
          break;
        default:
          FAIL() << "no reader for this type";
      }
      EXPECT_EQ(got, c.value);
    }
    VariantClear(&dst);
    // Frees the text that MakeText allocated for this row.
    VariantClear(&c.src);
  }
}

// Surrounding spaces and exponents are accepted, but a decimal comma and the words "inf" and "nan"
// are not. The largest uint64 has no exact double: it rounds to 2 to the power 64, as the literal
// in the table does.
TEST(VariantChangeType, ToDouble) {
  struct Case {
    const char* name;
    VARIANT src;
    HRESULT hr;
    double value;
  } cases[] = {
      {"decimal text", MakeText(L"0.1"), S_OK, 0.1},
      {"exponent text", MakeText(L" -2.5e3 "), S_OK, -2500.0},
      {"subnormal text", MakeText(L"5e-324"), S_OK, 5e-324},
      {"underflow reads as zero", MakeText(L"1e-400"), S_OK, 0.0},
      {"overflow", MakeText(L"1e400"), DISP_E_OVERFLOW, 0},
      {"decimal comma is not a number", MakeText(L"0,5"), DISP_E_TYPEMISMATCH, 0},
      {"infinity text is not a number", MakeText(L"inf"), DISP_E_TYPEMISMATCH, 0},
      {"NaN text is not a number", MakeText(L"nan"), DISP_E_TYPEMISMATCH, 0},
      {"uint64", MakeUI8(std::numeric_limits<std::uint64_t>::max()), S_OK, 18446744073709551615.0},
      {"bool", MakeBool(true), S_OK, -1.0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT dst;
    VariantInit(&dst);
    ASSERT_EQ(VariantChangeType(&dst, &c.src, 0, VT_R8), c.hr);
    if (SUCCEEDED(c.hr)) {
      ASSERT_EQ(dst.vt, VT_R8);
      // Compared without a tolerance, so the text "0.1" has to give the very double the compiler
      // makes of 0.1.
      EXPECT_EQ(dst.dblVal, c.value);
    }
    VariantClear(&dst);
    VariantClear(&c.src);
  }
}

TEST(VariantChangeType, UnknownAndNullToTextAreMismatches) {
  VARIANT null = Make(VT_NULL);
  VARIANT dst;
  VariantInit(&dst);
  EXPECT_EQ(VariantChangeType(&dst, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  VARIANT unknown = Make(VT_UNKNOWN);
  EXPECT_EQ(VariantChangeType(&dst, &unknown, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  // Neither failed call touched the target, which is still as VariantInit left it.
  EXPECT_EQ(dst.vt, VT_EMPTY);
}

TEST(VariantChangeType, InPlaceReplacesTheValue) {
  VARIANT v = MakeText(L"12");
  // Source and target are the same variant, so the number has to be read from the text before the
  // text is released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 12);
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrText(v.bstrVal), L"12");
  VariantClear(&v);
}

TEST(Variant, CopyDuplicatesTextAndReferencesObjects) {
  // This test runs outside the fixture, so the live count is checked against its starting value.
  const int base = g_live.load();
  VARIANT text = MakeText(L"abc");
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
  // Different pointers mean the text was duplicated; clearing the original below must leave the
  // copy readable.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(BstrText(copy.bstrVal), L"abc");
  VariantClear(&text);
  EXPECT_EQ(BstrText(copy.bstrVal), L"abc");

  IUnknown* object = nullptr;
  ASSERT_EQ(CreateFake(KV_UUIDOF(IUnknown), reinterpret_cast<void**>(&object)), S_OK);
  VARIANT held = Make(VT_UNKNOWN);
  // The variant takes over the reference from CreateFake without an AddRef. VariantCopy then makes
  // it 2, clearing held leaves 1, and clearing copy destroys the object.
  held.punkVal = object;
  ASSERT_EQ(VariantCopy(&copy, &held), S_OK);  // clears the text copy first
  EXPECT_EQ(copy.punkVal, object);
  VariantClear(&held);
  EXPECT_EQ(g_live.load(), base + 1) << "the copy keeps the object alive";
  VariantClear(&copy);
  EXPECT_EQ(g_live.load(), base);
  EXPECT_EQ(copy.vt, VT_EMPTY);
}

// ---------------------------------------------------------------------------------------------
TEST(CoInitialize, CountedPerThread) {
  // A fresh thread makes the counts start at zero whatever the test thread did before.
  OnNewThread([] {
    TraceCapture trace;
    EXPECT_FALSE(KvComIsInitialisedOnThread());
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // A repeated call answers S_FALSE but still counts, so it needs a CoUninitialize of its own.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_TRUE(KvComIsInitialisedOnThread());

    // Another thread has COM of its own, not this one's.
    OnNewThread([] {
      EXPECT_FALSE(KvComIsInitialisedOnThread());
      // A non-null start value, never dereferenced, proves that the failing call itself sets the
      // pointer to null.
      IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
      // The class is unregistered too, so this answer shows that the thread's initialisation is
      // checked before the registry.
      EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, KV_UUIDOF(IUnknown),
                                 reinterpret_cast<void**>(&out)),
                CO_E_NOTINITIALIZED);
      EXPECT_EQ(out, nullptr);
    });

    CoUninitialize();
    // One of the two initialisations is still open: the count went from 2 to 1.
    EXPECT_TRUE(KvComIsInitialisedOnThread());
    CoUninitialize();
    EXPECT_FALSE(KvComIsInitialisedOnThread());
    CoUninitialize();  // unbalanced: recorded, changes nothing
    // S_OK shows that the extra CoUninitialize left the count at 0 and did not push it below.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    // Repeated and unbalanced calls are recorded as well, seven events in call order. The refused
    // CoCreateInstance on the inner thread adds none.
    EXPECT_EQ(trace.Events(),
              (std::vector<std::string>{"CoInitialize", "CoInitialize", "CoUninitialize",
                                        "CoUninitialize", "CoUninitialize", "CoInitialize",
                                        "CoUninitialize"}));
  });
}

TEST_F(ComTest, CoCreateInstanceChecksItsArguments) {
  IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, KV_UUIDOF(IUnknown),
                             reinterpret_cast<void**>(&out)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_ALL, KV_UUIDOF(IUnknown), nullptr),
            E_POINTER);
  // A non-null outer object asks for aggregation, which is refused with E_INVALIDARG even though
  // the class is registered.
  FakeObject* outer = nullptr;
  ASSERT_EQ(CreateFake(KV_UUIDOF(IUnknown), reinterpret_cast<void**>(&outer)), S_OK);
  EXPECT_EQ(CoCreateInstance(kFakeClass, outer, CLSCTX_ALL, KV_UUIDOF(IUnknown),
                             reinterpret_cast<void**>(&out)),
            E_INVALIDARG);
  // Gives back the reference from CreateFake; without it TearDown would report a leaked object.
  outer->Release();
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

TEST_F(ComTest, CreateInstanceFollowsTheCreationSequence) {
  _com_ptr_t<IFake> fake;
  ASSERT_EQ(fake.CreateInstance(kFakeClass), S_OK);
  EXPECT_EQ(fake->Value(), 42);
  EXPECT_EQ(g_live.load(), 1);

  // An interface the object lacks: the answer of QueryInterface, an empty pointer, and the
  // object created on the way released again.
  _com_ptr_t<INoSuch> none;
  // The factory succeeds and only the requested interface is missing, so a live count above 1
  // afterwards would mean the intermediate object had leaked.
  EXPECT_EQ(none.CreateInstance(kFakeClass), E_NOINTERFACE);
  EXPECT_FALSE(none);
  EXPECT_EQ(g_live.load(), 1);

  // Assigning null releases the pointer's reference, which here is the last one.
  fake = nullptr;
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(fake.CreateInstance(kOtherClass), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(fake);
}

TEST_F(ComTest, QueryFromAndOutParameters) {
  _com_ptr_t<IFake> fake;
  ASSERT_EQ(fake.CreateInstance(kFakeClass), S_OK);
  _com_ptr_t<IUnknown> unknown;
  // The object now has two owners, so both pointers must be emptied before the live count can drop
  // to 0.
  EXPECT_EQ(unknown.QueryFrom(fake.GetInterfacePtr()), S_OK);
  EXPECT_TRUE(unknown);
  _com_ptr_t<INoSuch> none;
  EXPECT_EQ(none.QueryFrom(fake.GetInterfacePtr()), E_NOINTERFACE);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.QueryFrom(static_cast<IFake*>(nullptr)), E_POINTER);

  // Taking the address for an out parameter releases what the pointer held.
  unknown = nullptr;
  fake = nullptr;
  EXPECT_EQ(g_live.load(), 0);
  _com_ptr_t<IFake> out;
  ASSERT_EQ(CreateFake(KV_UUIDOF(IFake), reinterpret_cast<void**>(&out)), S_OK);
  // The second call passes the address of a pointer that already holds an object. That object is
  // released first, so one is alive afterwards and not two.
  ASSERT_EQ(CreateFake(KV_UUIDOF(IFake), reinterpret_cast<void**>(&out)), S_OK);
  EXPECT_EQ(g_live.load(), 1);
}

TEST_F(ComTest, EmptySmartPointerRaisesInvalidPointer) {
  _com_ptr_t<IFake> empty;
  try {
    (void)empty->Value();
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
    EXPECT_STREQ(e.Description(), L"Invalid pointer");
  }
  // Release on an empty pointer raises as well; assigning null is the form used above that needs
  // no check.
  EXPECT_THROW(empty.Release(), _com_error);
}

// ---------------------------------------------------------------------------------------------
TEST_F(ComTest, FailCreateFiresFromTheNthAttemptForCountAttempts) {
  // The last two arguments are the first failing attempt and the number of failures. With 2 and 2,
  // attempt 1 succeeds, 2 and 3 fail, and 4 and 5 succeed again.
  KvComFault::FailCreate(kFakeClass, E_OUTOFMEMORY, 2, 2);
  EXPECT_TRUE(KvComFault::Armed());
  std::vector<HRESULT> results;
  for (int i = 0; i < 5; ++i) {
    _com_ptr_t<IFake> fake;
    results.push_back(fake.CreateInstance(kFakeClass));
  }
  EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK, S_OK}));
  EXPECT_FALSE(KvComFault::Armed()) << "a spent fault disarms itself";
}

TEST_F(ComTest, FailCreateOnlyTouchesItsClass) {
  KvComFault::FailCreate(kOtherClass, E_FAIL);
  _com_ptr_t<IFake> fake;
  EXPECT_EQ(fake.CreateInstance(kFakeClass), S_OK);
  // Creating another class does not use up the fault, so it is still waiting for kOtherClass.
  EXPECT_TRUE(KvComFault::Armed());
  // Without counts the fault fires at the first attempt and once: this check takes it, and the
  // next one passes.
  EXPECT_EQ(KvComFault::CheckCreate(kOtherClass), E_FAIL);
  EXPECT_EQ(KvComFault::CheckCreate(kOtherClass), S_OK);
}

TEST_F(ComTest, FailMethodForEverUntilReset) {
  _com_ptr_t<IFake> fake;
  ASSERT_EQ(fake.CreateInstance(kFakeClass), S_OK);
  // A count of -1 does not run out, so the fault stays armed until Reset.
  KvComFault::FailMethod("IFake::Value", E_ACCESSDENIED, 1, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake->Value(), E_ACCESSDENIED);
  EXPECT_EQ(KvComFault::CheckMethod("IFake::Other"), S_OK);
  KvComFault::Reset();
  EXPECT_FALSE(KvComFault::Armed());
  EXPECT_EQ(fake->Value(), 42);
}

TEST_F(ComTest, FaultCountsAreSharedAcrossThreads) {
  // Four threads make 25 checks each, 100 in total, and the 50th alone must fail. Exactly one
  // failure, whichever thread meets it, shows that counting is shared and that no check is lost or
  // counted twice.
  KvComFault::FailMethod("IFake::Value", E_FAIL, 50, 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&failures] {
      for (int i = 0; i < 25; ++i)
        if (FAILED(KvComFault::CheckMethod("IFake::Value"))) ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_FALSE(KvComFault::Armed());
}

// ---------------------------------------------------------------------------------------------
TEST(ComError, ErrorMessageRules) {
  // The trailing line break is cut from the message, as the table expects. This code lies in the
  // IDispatch range and would read "IDispatch error #4148" if the registered text did not win.
  KvComRegisterErrorText(KvMakeHResult(0x80041234u), L"Registered text\r\n");
  // Codes above 0x80040200 up to 0x8004FFFF without a text of their own are numbered by their
  // distance from 0x80040200: 0x80040201 gives 1 and 0x8004FFFF gives 0xFDFF, which is 65023. The
  // base itself and 0x80050000 fall outside. Unknown codes print without leading zeros, so
  // 0x00012345 reads 0x12345.
  struct Case {
    std::uint32_t hr;
    const wchar_t* message;
  } cases[] = {
      {0x80004005u, L"Unspecified error"},
      {0x80004002u, L"No such interface supported"},
      {0x8007000Eu, L"Not enough memory"},
      {0x800401F0u, L"CoInitialize has not been called on this thread"},
      {0x80040154u, L"Class not registered"},
      {0x80041234u, L"Registered text"},
      {0x80040200u, L"Unknown error 0x80040200"},
      {0x80040201u, L"IDispatch error #1"},
      {0x8004FFFFu, L"IDispatch error #65023"},
      {0x80050000u, L"Unknown error 0x80050000"},
      {0x80070002u, L"Unknown error 0x80070002"},
      {0x00012345u, L"Unknown error 0x12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.hr);
    _com_error error(KvMakeHResult(c.hr));
    EXPECT_STREQ(error.ErrorMessage(), c.message);
    EXPECT_STREQ(error.Description(), c.message) << "no description given";
  }
  // Registering null removes the text, so it does not outlive this test.
  KvComRegisterErrorText(KvMakeHResult(0x80041234u), nullptr);
  EXPECT_EQ(KvComFindErrorText(KvMakeHResult(0x80041234u)), nullptr);
}

TEST(ComError, DescriptionAndCopies) {
  _com_error error(E_FAIL, L"parser said no");
  EXPECT_STREQ(error.Description(), L"parser said no");
  // The description given by the raiser does not replace the general text of the code; the two are
  // kept apart.
  EXPECT_STREQ(error.ErrorMessage(), L"Unspecified error");
  _com_error copy(error);
  _com_error assigned(E_POINTER);
  assigned = error;
  EXPECT_EQ(copy.Error(), E_FAIL);
  EXPECT_STREQ(copy.Description(), L"parser said no");
  EXPECT_STREQ(assigned.Description(), L"parser said no");
  EXPECT_STREQ(assigned.ErrorMessage(), L"Unspecified error");
  // An empty description counts as none and falls back to the text of the code.
  EXPECT_STREQ(_com_error(E_FAIL, L"").Description(), L"Unspecified error");
}

TEST(ComError, RegisteredTextPointerSurvivesReplacement) {
  const HRESULT hr = KvMakeHResult(0x80041235u);
  KvComRegisterErrorText(hr, L"first");
  // This pointer is kept across the replacement below: a text once handed out must stay readable,
  // since an error may still refer to it.
  const wchar_t* first = KvComFindErrorText(hr);
  KvComRegisterErrorText(hr, L"second");
  EXPECT_STREQ(first, L"first");
  EXPECT_STREQ(KvComFindErrorText(hr), L"second");
  KvComRegisterErrorText(hr, nullptr);
}

TEST(KvComCheck, RaisesWithTheThreadsErrorInfo) {
  // S_FALSE is a success code, so it is passed through and nothing is raised.
  EXPECT_EQ(KvComCheck(S_FALSE), S_FALSE);
  KvComSetErrorInfo(L"the element is not allowed here");
  try {
    KvComCheck(E_FAIL);
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_STREQ(e.Description(), L"the element is not allowed here");
  }
  // The info is used up by the raise, so a later unrelated error cannot pick up a stale
  // description. The next raise therefore falls back to the text of its code.
  EXPECT_EQ(KvComTakeErrorInfo(), nullptr) << "the raise took the error info";
  try {
    KvComIssueError(E_OUTOFMEMORY);
  } catch (const _com_error& e) {
    EXPECT_STREQ(e.Description(), L"Not enough memory");
  }
}

TEST(KvComCheck, ErrorInfoBelongsToItsThread) {
  KvComSetErrorInfo(L"main thread");
  // The other thread finds nothing to take, and its attempt does not use up this thread's info.
  OnNewThread([] { EXPECT_EQ(KvComTakeErrorInfo(), nullptr); });
  // Taking hands the BSTR over to the caller, who frees it, and leaves the thread without info.
  BSTR info = KvComTakeErrorInfo();
  EXPECT_EQ(BstrText(info), L"main thread");
  SysFreeString(info);
  EXPECT_EQ(KvComTakeErrorInfo(), nullptr);
}

// ---------------------------------------------------------------------------------------------
TEST(BstrT, OwnsItsText) {
  _bstr_t none;
  // An empty _bstr_t reads as L"" although its BSTR is null, so callers can use the text without a
  // null check.
  EXPECT_STREQ(static_cast<const wchar_t*>(none), L"");
  EXPECT_EQ(none.length(), 0u);
  EXPECT_EQ(none.GetBSTR(), nullptr);

  _bstr_t text(L"h\u00e9llo");
  _bstr_t copy(text);
  // The copy has a BSTR of its own, which is why assigning to text below does not change it.
  EXPECT_NE(copy.GetBSTR(), text.GetBSTR());
  EXPECT_STREQ(copy, L"h\u00e9llo");
  EXPECT_EQ(copy.length(), 5u);
  text = L"other";
  EXPECT_STREQ(copy, L"h\u00e9llo");
  text = text;  // self-assignment keeps the text
  EXPECT_STREQ(text, L"other");

  BSTR raw = SysAllocString(L"adopted");
  // Passing false adopts the BSTR without copying it, so raw must not be freed separately.
  _bstr_t adopted(raw, false);
  EXPECT_EQ(adopted.GetBSTR(), raw);
  // Ownership leaves the object here and returns with Attach; in between, the caller would have to
  // free the text.
  BSTR detached = adopted.Detach();
  EXPECT_EQ(detached, raw);
  EXPECT_EQ(adopted.GetBSTR(), nullptr);
  adopted.Attach(detached);
  // Meant for out parameters: the held text is released and the slot emptied first, so writing a
  // new BSTR into it leaks nothing and the object then owns it.
  BSTR* slot = adopted.GetAddress();
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(L"out");
  EXPECT_STREQ(adopted, L"out");

  _bstr_t counted(L"abcdef", 3);
  EXPECT_STREQ(counted, L"abc");
}

TEST(VariantT, ConstructorsAndChangeType) {
  _variant_t text(L"7");
  EXPECT_EQ(text.vt, VT_BSTR);
  text.ChangeType(VT_I4);
  EXPECT_EQ(text.vt, VT_I4);
  EXPECT_EQ(text.lVal, 7);

  _variant_t flag(true);
  // The bool has to pick VT_BOOL and not an integer type, or the text below would be "1" and not
  // "-1".
  EXPECT_EQ(flag.vt, VT_BOOL);
  EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
  _variant_t as_text;
  as_text.ChangeType(VT_BSTR, &flag);
  EXPECT_EQ(BstrText(as_text.bstrVal), L"-1");

  _variant_t word(L"word");
  try {
    // A failed conversion raises where VariantChangeType would answer an HRESULT, and the value
    // must survive it.
    word.ChangeType(VT_I4);
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    EXPECT_STREQ(e.Description(), L"Type mismatch");
  }
  EXPECT_EQ(BstrText(word.bstrVal), L"word") << "a failed conversion keeps the value";

  _variant_t copy(word);
  EXPECT_NE(copy.bstrVal, word.bstrVal);
  // The text now belongs to the plain VARIANT, which has no destructor, hence the explicit
  // VariantClear below. The emptied copy has nothing left to free.
  VARIANT detached = copy.Detach();
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(BstrText(detached.bstrVal), L"word");
  VariantClear(&detached);
}

TEST(VariantT, HoldsAReferenceToAnObject) {
  const int base = g_live.load();
  IUnknown* object = nullptr;
  ASSERT_EQ(CreateFake(KV_UUIDOF(IUnknown), reinterpret_cast<void**>(&object)), S_OK);
  {
    // The variant adds its own reference: creation makes 1, held 2, copy 3. The Release below
    // leaves 2, and the end of the block drops both and destroys the object.
    _variant_t held(object);
    _variant_t copy(held);
    object->Release();
    EXPECT_EQ(g_live.load(), base + 1);
  }
  EXPECT_EQ(g_live.load(), base);
}
