// File: KvCom.cpp
// The COM-like runtime: BSTR storage, VARIANT handling and conversion, per-thread
// initialisation, the class registry, thread error information and the error text table.
#include <kvcom/KvCLocale.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComTest.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------------------------
// BSTR: a header holding the character count precedes the characters.
namespace {

// The length sits directly in front of the characters, so a BSTR points into its malloc block and
// not at its start. Keeping the count here lets a text contain zero characters.
struct BstrHeader {
  std::uint64_t length;  // characters, without the terminating zero
};
static_assert(sizeof(BstrHeader) % alignof(wchar_t) == 0, "BSTR characters must stay aligned");

// Valid just for pointers that SysAllocStringLen answered; for any other it would read foreign
// memory. It does not test for null, so SysFreeString and SysStringLen do that first.
BstrHeader* HeaderOf(BSTR text) {
  return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

// Longest BSTR we hand out; keeps the byte count far from overflow.
constexpr std::size_t kMaxBstrLength =
    (std::numeric_limits<unsigned int>::max() / 2) / sizeof(wchar_t);

}  // namespace

// `text` must have `length` readable characters; a null `text` gives a buffer of that length
// filled with zeros. Null is the answer for an excessive length as well as for exhausted memory.
// The caller owns the result and frees it with SysFreeString.
BSTR SysAllocStringLen(const wchar_t* text, unsigned int length) {
  if (length > kMaxBstrLength) return nullptr;
  // One extra character is reserved for the terminator. With a 4-byte wchar_t, length 3 needs 8 +
  // 4 * 4 = 24 bytes. The cast comes before the + 1 so that the sum is made in size_t.
  const std::size_t bytes =
      sizeof(BstrHeader) + (static_cast<std::size_t>(length) + 1) * sizeof(wchar_t);
  void* block = std::malloc(bytes);
  if (!block) return nullptr;
  auto* header = static_cast<BstrHeader*>(block);
  header->length = length;
  BSTR chars = reinterpret_cast<BSTR>(header + 1);
  if (text)
    std::memcpy(chars, text, static_cast<std::size_t>(length) * sizeof(wchar_t));
  else
    std::memset(chars, 0, static_cast<std::size_t>(length) * sizeof(wchar_t));
  // The terminator is not part of the stored length; it lets the text pass as an ordinary C
  // string.
  chars[length] = L'\0';
  return chars;
}

// Copies up to the first zero character; text with embedded zeros needs SysAllocStringLen. Null in
// gives null out, which a caller cannot tell from a failed allocation by the result alone.
BSTR SysAllocString(const wchar_t* text) {
  if (!text) return nullptr;
  const std::size_t length = std::wcslen(text);
  // Tested while still a size_t: the cast below would cut a huge length down to a small one that
  // passes the check in SysAllocStringLen.
  if (length > kMaxBstrLength) return nullptr;
  return SysAllocStringLen(text, static_cast<unsigned int>(length));
}

void SysFreeString(BSTR text) {
  // malloc answered the header's address, so that address and not the text's must go to free.
  if (text) std::free(HeaderOf(text));
}

// Reads the stored count without scanning, so embedded zeros are counted. A null BSTR has length
// 0, the same as an empty text.
unsigned int SysStringLen(BSTR text) {
  return text ? static_cast<unsigned int>(HeaderOf(text)->length) : 0u;
}

// ---------------------------------------------------------------------------------------------
// VARIANT
void VariantInit(VARIANT* v) {
  // Overwrites without releasing, so it suits raw storage. A VARIANT that already owns a text or
  // an object needs VariantClear, or that value leaks.
  if (!v) return;
  v->vt = VT_EMPTY;
  v->ullVal = 0;
}

// Gives up what the tag says is owned: a BSTR is freed, an interface loses one reference, other
// types own nothing. The value ends as VT_EMPTY, so clearing it twice is harmless.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN) {
    if (v->punkVal) v->punkVal->Release();
  }
  v->vt = VT_EMPTY;
  v->ullVal = 0;
  return S_OK;
}

// Acquires the new value completely before it gives up the old one. A failed allocation therefore
// leaves `dst` as it was.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT copy = *src;
  // A null BSTR needs no allocation and stays null in the copy, still tagged VT_BSTR.
  if (src->vt == VT_BSTR && src->bstrVal) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN && src->punkVal) {
    // Must come before VariantClear(dst): if both hold the same object and `dst` has the last
    // counted reference, the release would destroy it.
    src->punkVal->AddRef();
  }
  VariantClear(dst);
  *dst = copy;
  return S_OK;
}

namespace {

// Has to list the same types as the switches in StoreInteger. A type missing here is answered with
// DISP_E_TYPEMISMATCH by VariantChangeType before StoreInteger is reached.
bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

constexpr HRESULT kOverflow = DISP_E_OVERFLOW;

// A value on its way between types: signed or unsigned 64 bits, or a double.
struct Scalar {
  // `kind` tells which of `s`, `u` and `d` counts; the other two may hold leftovers, for instance
  // `d` after RoundToInteger has turned a Real into an integer.
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool overflow = false;  // text beyond the range of a double
};

// Signed integer types break out to the shared tail, which sets the kind; the other types return
// from their own case. VT_BSTR and VT_UNKNOWN answer false, so text has to go through ParseText.
bool ReadScalar(const VARIANT& v, Scalar* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->kind = Scalar::Signed;
      out->s = 0;
      return true;
    case VT_BOOL:
      out->kind = Scalar::Signed;
      // Whatever non-zero pattern boolVal holds becomes -1, the value ParseText gives for "true".
      out->s = v.boolVal ? -1 : 0;
      return true;
    case VT_I1:
      out->s = v.cVal;
      break;
    case VT_I2:
      out->s = v.iVal;
      break;
    case VT_I4:
      out->s = v.lVal;
      break;
    case VT_INT:
      out->s = v.intVal;
      break;
    case VT_I8:
      out->s = v.llVal;
      break;
    case VT_UI1:
      out->kind = Scalar::Unsigned;
      out->u = v.bVal;
      return true;
    case VT_UI2:
      out->kind = Scalar::Unsigned;
      out->u = v.uiVal;
      return true;
    case VT_UI4:
      out->kind = Scalar::Unsigned;
      out->u = v.ulVal;
      return true;
    case VT_UINT:
      out->kind = Scalar::Unsigned;
      out->u = v.uintVal;
      return true;
    case VT_UI8:
      out->kind = Scalar::Unsigned;
      out->u = v.ullVal;
      return true;
    case VT_R8:
      out->kind = Scalar::Real;
      out->d = v.dblVal;
      return true;
    default:
      return false;
  }
  out->kind = Scalar::Signed;
  return true;
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r';
}

// Folds the case of `a` alone, so `b` must be lower-case ASCII. `a` needs no terminator, and the
// folding does not depend on the locale.
bool EqualsNoCase(const wchar_t* a, std::size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    wchar_t c = a[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != static_cast<wchar_t>(b[i])) return false;
  }
  return true;
}

// Decimal text (surrounding white space allowed) as an integer or a double; "true"/"false" as
// -1/0. False when the text is none of these.
bool ParseText(BSTR text, Scalar* out) {
  // A null BSTR is read as empty text and so ends as "not a number" below, unlike VT_EMPTY, which
  // ReadScalar takes as 0.
  const wchar_t* begin = text ? text : L"";
  const wchar_t* end = begin + SysStringLen(text);
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  // The limit goes with narrow[401]: 400 characters plus room for the terminator that strtod_l
  // needs.
  if (n == 0 || n > 400) return false;
  if (EqualsNoCase(begin, n, "true")) {
    out->kind = Scalar::Signed;
    out->s = -1;
    return true;
  }
  if (EqualsNoCase(begin, n, "false")) {
    out->kind = Scalar::Signed;
    out->s = 0;
    return true;
  }
  char narrow[401];
  for (std::size_t i = 0; i < n; ++i) {
    // Refuses embedded zeros and everything outside ASCII, so the narrowing cast below loses
    // nothing.
    if (begin[i] <= 0 || begin[i] >= 0x80) return false;
    narrow[i] = static_cast<char>(begin[i]);
  }
  const char* first = narrow;
  const char* last = narrow + n;
  if (*first == '+') ++first;  // from_chars takes no plus sign
  // `first` differs from `narrow` just when a plus was skipped. This refuses "+", "++1" and "+-1";
  // without it the last would be read as -1.
  if (first == last || *first == '+' || (*first == '-' && first != narrow)) return false;
  // Integers are tried first because a double is exact only up to 2^53: "18446744073709551615"
  // keeps all its digits as Unsigned. "1.5" stops at the point, so r.ptr is not `last` and the
  // text goes on to the double path.
  if (*first == '-') {
    std::int64_t s = 0;
    auto r = std::from_chars(first, last, s);
    if (r.ec == std::errc() && r.ptr == last) {
      out->kind = Scalar::Signed;
      out->s = s;
      return true;
    }
  } else {
    std::uint64_t u = 0;
    auto r = std::from_chars(first, last, u);
    if (r.ec == std::errc() && r.ptr == last) {
      out->kind = Scalar::Unsigned;
      out->u = u;
      return true;
    }
  }
  // Fractional and overflowing forms go on as a double, so that an overflow is told apart from
  // a type mismatch. Only decimal digits, point, sign and exponent: no "inf" or "nan".
  for (const char* p = first; p < last; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' ||
          *p == '-'))
      return false;
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // Text left over means no number: "1e" and "1-2" both stop after the 1.
  if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell the two apart. Underflow reads as the nearest
    // double (zero or subnormal); overflow cannot be converted at all.
    narrow[n] = '\0';
    // from_chars leaves `d` unchanged when out of range, so the text is read again. "1e400" gives
    // infinity and sets `overflow`; "1e-400" gives 0 and is accepted. The "C" locale keeps the
    // point as decimal sign whatever the thread's locale is.
    d = strtod_l(first, nullptr, KvCLocale());
    if (std::isinf(d)) out->overflow = true;
  }
  out->kind = Scalar::Real;
  out->d = d;
  return true;
}

// Rounds half to even, as the platform does for float-to-integer conversion.
bool RoundToInteger(double d, Scalar* out) {
  // NaN has no integer value; StoreInteger reports the false answer as DISP_E_OVERFLOW.
  if (std::isnan(d)) return false;
  // 2.5 becomes 2 and 3.5 becomes 4.
  const double r = std::nearbyint(d);  // the default rounding mode is to nearest, ties to even
  // The upper bound is 2^63 and excluded: INT64_MAX has no exact double, and casting 2^63 to
  // int64_t would be undefined. Infinities fail this test and the next one.
  if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) {
    out->kind = Scalar::Signed;
    out->s = static_cast<std::int64_t>(r);
    return true;
  }
  // Just values from 2^63 to below 2^64 get this far and succeed; they fit the unsigned kind
  // alone.
  if (r >= 0 && r < 18446744073709551616.0) {
    out->kind = Scalar::Unsigned;
    out->u = static_cast<std::uint64_t>(r);
    return true;
  }
  return false;
}

// Checks the range against the target type first and writes `out` last, so a failure leaves `out`
// untouched.
HRESULT StoreInteger(const Scalar& value, VARTYPE vt, VARIANT* out) {
  Scalar v = value;
  // Rounding comes before the range check: for VT_I1, 127.4 becomes 127 and fits, while 127.5
  // becomes 128 and overflows.
  if (v.kind == Scalar::Real && !RoundToInteger(v.d, &v)) return kOverflow;
  // Range in terms of signed and unsigned limits.
  std::int64_t lo = 0;
  // The unsigned types set `hi` alone; `lo` stays 0, which turns negative values away.
  std::uint64_t hi = 0;
  switch (vt) {
    case VT_I1:
      lo = INT8_MIN, hi = INT8_MAX;
      break;
    case VT_I2:
      lo = INT16_MIN, hi = INT16_MAX;
      break;
    case VT_I4:
    case VT_INT:
      lo = INT32_MIN, hi = INT32_MAX;
      break;
    case VT_I8:
      lo = INT64_MIN, hi = INT64_MAX;
      break;
    case VT_UI1:
      hi = UINT8_MAX;
      break;
    case VT_UI2:
      hi = UINT16_MAX;
      break;
    case VT_UI4:
    case VT_UINT:
      hi = UINT32_MAX;
      break;
    case VT_UI8:
      hi = UINT64_MAX;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (v.kind == Scalar::Signed) {
    if (v.s < lo) return kOverflow;
    // The sign test guards the cast: -5 as an unsigned number would be huge and exceed every `hi`
    // but that of VT_UI8.
    if (v.s > 0 && static_cast<std::uint64_t>(v.s) > hi) return kOverflow;
  } else if (v.u > hi) {
    return kOverflow;
  }
  // A negative value travels as its two's complement pattern; the narrowing casts below bring -5
  // back as -5.
  const std::uint64_t bits = v.kind == Scalar::Signed ? static_cast<std::uint64_t>(v.s) : v.u;
  out->vt = vt;
  // Clears all 64 bits, so that a narrow member leaves no stale bytes beside it.
  out->ullVal = 0;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<std::int8_t>(bits);
      break;
    case VT_I2:
      out->iVal = static_cast<std::int16_t>(bits);
      break;
    case VT_I4:
      out->lVal = static_cast<std::int32_t>(bits);
      break;
    case VT_INT:
      out->intVal = static_cast<std::int32_t>(bits);
      break;
    case VT_I8:
      out->llVal = static_cast<std::int64_t>(bits);
      break;
    case VT_UI1:
      out->bVal = static_cast<std::uint8_t>(bits);
      break;
    case VT_UI2:
      out->uiVal = static_cast<std::uint16_t>(bits);
      break;
    case VT_UI4:
      out->ulVal = static_cast<std::uint32_t>(bits);
      break;
    case VT_UINT:
      out->uintVal = static_cast<std::uint32_t>(bits);
      break;
    // VT_UI8 alone arrives here; the first switch has already returned for unknown types.
    default:
      out->ullVal = bits;
      break;
  }
  return S_OK;
}

// No rounding takes place, so 0.4 is not zero and converts to VARIANT_TRUE. Negative zero counts
// as zero; NaN does not.
bool IsZero(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Signed:
      return v.s == 0;
    case Scalar::Unsigned:
      return v.u == 0;
    default:
      return v.d == 0;
  }
}

// Integers beyond 2^53 may lose their low digits: 9007199254740993 becomes 9007199254740992.
double ToDouble(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Signed:
      return static_cast<double>(v.s);
    case Scalar::Unsigned:
      return static_cast<double>(v.u);
    default:
      return v.d;
  }
}

// Builds the text in ASCII on the stack, then widens it into a new BSTR that `out` owns. `out` is
// written after the allocation has succeeded, so a failure leaves nothing to free.
HRESULT MakeText(const VARIANT& src, VARIANT* out) {
  char digits[64];
  const char* text = digits;
  std::size_t n = 0;
  Scalar v;
  // Handled ahead of ReadScalar, which would read VT_EMPTY as 0 and yield "0" where an empty text
  // is wanted.
  if (src.vt == VT_EMPTY) {
    n = 0;
  } else if (!ReadScalar(src, &v)) {
    return DISP_E_TYPEMISMATCH;
  } else if (src.vt == VT_BOOL) {
    text = src.boolVal ? "-1" : "0";
    n = std::strlen(text);
  } else if (v.kind == Scalar::Real) {
    // to_chars has spellings of its own for these values, so they are set by hand. ParseText
    // refuses all three, so they do not convert back to a number.
    if (std::isnan(v.d)) {
      text = "NaN";
      n = 3;
    } else if (std::isinf(v.d)) {
      text = v.d < 0 ? "-INF" : "INF";
      n = std::strlen(text);
    } else {
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // 0.1 as "0.1", and uses no locale. 64 characters are ample for that.
      auto r = std::to_chars(digits, digits + sizeof digits, v.d);
      n = static_cast<std::size_t>(r.ptr - digits);
    }
  } else if (v.kind == Scalar::Signed) {
    n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v.s).ptr - digits);
  } else {
    n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v.u).ptr - digits);
  }
  wchar_t wide[64];
  for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  BSTR result = SysAllocStringLen(wide, static_cast<unsigned int>(n));
  if (!result) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->ullVal = 0;
  out->bstrVal = result;
  return S_OK;
}

}  // namespace

// Converts into a local result and replaces `dst` at the end. So `dst` may be `src`, and a failure
// leaves `dst` unchanged. Text " 42 " to VT_I2, for example: ParseText trims it to Unsigned 42,
// StoreInteger finds it within 32767 and stores iVal. The flags have no effect.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, std::uint16_t /*flags*/, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  if (src->vt == vt) return VariantCopy(dst, src);

  VARIANT result;
  VariantInit(&result);
  // Remains the answer for targets that no branch handles, such as VT_UNKNOWN from another type,
  // and for sources that cannot be read.
  HRESULT hr = DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    hr = MakeText(*src, &result);
  } else if (IsIntegerType(vt) || vt == VT_BOOL || vt == VT_R8) {
    Scalar value;
    bool ok = false;
    if (src->vt == VT_BSTR)
      ok = ParseText(src->bstrVal, &value);
    else
      ok = ReadScalar(*src, &value);
    // Tested before the target is looked at, so "1e400" gives DISP_E_OVERFLOW even for VT_BOOL and
    // VT_R8.
    if (ok && value.overflow) {
      hr = kOverflow;
    } else if (ok) {
      if (vt == VT_BOOL) {
        result.vt = VT_BOOL;
        result.boolVal = IsZero(value) ? VARIANT_FALSE : VARIANT_TRUE;
        hr = S_OK;
      } else if (vt == VT_R8) {
        result.vt = VT_R8;
        result.dblVal = ToDouble(value);
        hr = S_OK;
      } else {
        hr = StoreInteger(value, vt, &result);
      }
    }
  } else if (vt == VT_EMPTY) {
    // `result` is already VT_EMPTY from VariantInit.
    hr = S_OK;
  }
  if (FAILED(hr)) return hr;
  VariantClear(dst);  // may be src: its value is no longer needed
  *dst = result;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and creation.
namespace {

// Depth of CoInitialize calls on this thread. Each thread has its own, so initialising one thread
// does not let another create objects.
thread_local int t_com_init_count = 0;

// `mutex` guards `classes`, which holds at most one entry per CLSID because KvComRegisterClass
// replaces an existing one.
struct ClassRegistry {
  std::mutex mutex;
  std::vector<std::pair<CLSID, KvComClassFactory>> classes;
};

ClassRegistry& Registry() {
  // Being created on first use, it also serves registrations made during static initialisation,
  // whatever their order.
  static ClassRegistry* registry = new ClassRegistry;  // lives until exit, never destroyed
  return *registry;
}

}  // namespace

HRESULT CoInitialize(void* /*reserved*/) {
  KvPlatformTrace::Note("CoInitialize");
  // The first call on a thread answers S_OK, nested ones S_FALSE, which is a success code too.
  // Both raise the count, so both need their CoUninitialize.
  return t_com_init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  KvPlatformTrace::Note("CoUninitialize");
  // A surplus call is ignored; a negative count would make a later CoInitialize miss its S_OK.
  if (t_com_init_count > 0) --t_com_init_count;
}

bool KvComIsInitialisedOnThread() {
  return t_com_init_count > 0;
}

// Registering a CLSID again replaces its factory for later creations. A null factory makes
// CoCreateInstance answer REGDB_E_CLASSNOTREG.
void KvComRegisterClass(const CLSID& clsid, KvComClassFactory factory) {
  ClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& entry : registry.classes) {
    if (entry.first == clsid) {
      entry.second = factory;
      return;
    }
  }
  registry.classes.emplace_back(clsid, factory);
}

void KvComUnregisterClass(const CLSID& clsid) {
  ClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto it = registry.classes.begin(); it != registry.classes.end(); ++it) {
    if (it->first == clsid) {
      registry.classes.erase(it);
      // Has to leave at once, as erase invalidates `it`. An unknown CLSID falls out of the loop
      // without effect.
      return;
    }
  }
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD /*context*/, const IID& iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Aggregation is not supported, so an outer object is refused.
  if (outer) return E_INVALIDARG;
  if (!KvComIsInitialisedOnThread()) return CO_E_NOTINITIALIZED;
  // Comes after the argument and initialisation checks, so calls that fail those are not counted
  // as attempts by CheckCreate.
  if (KvComFault::Armed()) {
    const HRESULT injected = KvComFault::CheckCreate(clsid);
    if (FAILED(injected)) return injected;
  }
  KvComClassFactory factory = nullptr;
  {
    // The factory is just copied under the lock and called after it is released. It may therefore
    // create or register other classes itself; with this non-recursive mutex still held, that
    // would deadlock.
    ClassRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& entry : registry.classes) {
      if (entry.first == clsid) {
        factory = entry.second;
        break;
      }
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  const HRESULT hr = factory(iid, out);
  // Clears whatever a failing factory may have written, so that callers find null with every
  // failure once `out` itself is valid.
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

// Has nothing to start and merely refuses null; _com_ptr_t::CreateInstance calls it between
// creating the object and asking for its interface.
HRESULT OleRun(IUnknown* object) {
  return object ? S_OK : E_INVALIDARG;
}

// ---------------------------------------------------------------------------------------------
// Thread error information.
namespace {
thread_local std::wstring t_error_info;
// Kept apart from the text so that an empty description differs from none at all.
thread_local bool t_has_error_info = false;
}  // namespace

void KvComSetErrorInfo(const wchar_t* description) {
  t_has_error_info = description != nullptr;
  if (description)
    t_error_info.assign(description);
  else
    t_error_info.clear();
}

// Hands the description over once: a second call answers null until KvComSetErrorInfo runs again.
// The caller owns the BSTR. The description is used up even if the allocation fails and null is
// the answer.
BSTR KvComTakeErrorInfo() {
  if (!t_has_error_info) return nullptr;
  t_has_error_info = false;
  BSTR taken =
      SysAllocStringLen(t_error_info.data(), static_cast<unsigned int>(t_error_info.size()));
  t_error_info.clear();
  return taken;
}

// ---------------------------------------------------------------------------------------------
// Error texts: built-in ones for the runtime's codes, plus those registered by other modules.
namespace {

struct BuiltInText {
  HRESULT hr;
  const wchar_t* text;
};

// Searched after the registered texts, so a module can override an entry by registering its code.
constexpr BuiltInText kBuiltInTexts[] = {
    {S_OK, L"No error"},
    {S_FALSE, L"Completed with a false result"},
    {E_NOTIMPL, L"Not implemented"},
    {E_NOINTERFACE, L"No such interface supported"},
    {E_POINTER, L"Invalid pointer"},
    {E_ABORT, L"Operation aborted"},
    {E_FAIL, L"Unspecified error"},
    {E_UNEXPECTED, L"Unexpected failure"},
    {E_ACCESSDENIED, L"Access denied"},
    {E_OUTOFMEMORY, L"Not enough memory"},
    {E_INVALIDARG, L"Invalid argument"},
    {DISP_E_TYPEMISMATCH, L"Type mismatch"},
    {DISP_E_OVERFLOW, L"Value out of range"},
    {REGDB_E_CLASSNOTREG, L"Class not registered"},
    {CO_E_NOTINITIALIZED, L"CoInitialize has not been called on this thread"},
};

struct TextTable {
  std::mutex mutex;
  // Points into `storage`, which owns the strings. Both are guarded by `mutex`.
  std::map<HRESULT, const std::wstring*> registered;
  // Every registered text stays allocated, so that an answer of KvComFindErrorText remains
  // valid when the code's text is replaced later.
  std::deque<std::unique_ptr<std::wstring>> storage;
};

TextTable& Texts() {
  static TextTable* table = new TextTable;  // lives until exit
  return *table;
}

}  // namespace

void KvComRegisterErrorText(HRESULT hr, const wchar_t* text) {
  TextTable& table = Texts();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!text) {
    // Withdraws the registration, after which a built-in text for the code shows again. The string
    // stays in `storage`, so pointers already given out remain valid.
    table.registered.erase(hr);
    return;
  }
  // Stored first, so that the string has its owner before the map refers to it.
  table.storage.push_back(std::make_unique<std::wstring>(text));
  table.registered[hr] = table.storage.back().get();
}

// Answers a pointer that the caller must not free, or null for an unknown code. The lock covers
// the registered texts alone, as the built-in table is constant.
const wchar_t* KvComFindErrorText(HRESULT hr) {
  {
    TextTable& table = Texts();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.registered.find(hr);
    if (it != table.registered.end()) return it->second->c_str();
  }
  for (const BuiltInText& entry : kBuiltInTexts)
    if (entry.hr == hr) return entry.text;
  return nullptr;
}
