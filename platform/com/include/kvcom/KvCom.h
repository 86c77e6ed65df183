// File: kvcom/KvCom.h
// The COM-like runtime the library and the parser stand-in meet on: result codes, GUIDs,
// IUnknown, BSTR, VARIANT, per-thread initialisation, the class registry and object creation.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)

// ---------------------------------------------------------------------------------------------
// Basic types
using HRESULT = std::int32_t;
using ULONG = unsigned long;
using DWORD = std::uint32_t;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT KvMakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }

// Codes of the runtime. The values are those the platform's callers know.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = KvMakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = KvMakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = KvMakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = KvMakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = KvMakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = KvMakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = KvMakeHResult(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = KvMakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = KvMakeHResult(0x80070057u);
constexpr HRESULT DISP_E_TYPEMISMATCH = KvMakeHResult(0x80020005u);
// A conversion whose value does not fit the target type.
constexpr HRESULT DISP_E_OVERFLOW = KvMakeHResult(0x8002000Au);
constexpr HRESULT REGDB_E_CLASSNOTREG = KvMakeHResult(0x80040154u);
// COM has not been initialised on the calling thread.
constexpr HRESULT CO_E_NOTINITIALIZED = KvMakeHResult(0x800401F0u);

// ---------------------------------------------------------------------------------------------
// GUIDs. Every interface and class tag carries its identifier as `static constexpr GUID uuid`;
// KV_UUIDOF(T) names it.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

#define KV_UUIDOF(T) (T::uuid)

// ---------------------------------------------------------------------------------------------
// IUnknown: reference counting and interface queries. Objects delete themselves on the last
// Release.
struct IUnknown {
  static constexpr GUID uuid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// A byte stream: the source a document is parsed from, or the sink an output is written to.
// Read answers S_OK with *done < count only at the end of the stream (0 bytes: the end);
// Write answers S_OK with every byte taken, or a failure code (nothing more should be written).
struct ISequentialStream : IUnknown {
  static constexpr GUID uuid = {
      0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
  virtual HRESULT Read(void* data, ULONG count, ULONG* done) = 0;
  virtual HRESULT Write(const void* data, ULONG count, ULONG* done) = 0;

 protected:
  ~ISequentialStream() = default;
};

// ---------------------------------------------------------------------------------------------
// BSTR: a length-prefixed, zero-terminated wide string. A null BSTR is the empty text.
BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, unsigned int length);  // text may be null: zeros
void SysFreeString(BSTR text);
unsigned int SysStringLen(BSTR text);  // 0 for null

// ---------------------------------------------------------------------------------------------
// VARIANT
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

struct VARIANT {
  VARTYPE vt;
  union {
    BSTR bstrVal;
    IUnknown* punkVal;
    VARIANT_BOOL boolVal;
    std::int8_t cVal;
    std::uint8_t bVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int64_t llVal;
    std::uint64_t ullVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    double dblVal;
    HRESULT scode;
  };
};

void VariantInit(VARIANT* v);
// Frees a held BSTR, releases a held IUnknown, and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Converts src into dst (which may be src). Supported targets: VT_BSTR from every scalar type
// above (booleans as "-1"/"0", numbers in decimal, doubles in the shortest exact form) and the
// integer and boolean types from each other and from decimal text. DISP_E_TYPEMISMATCH else.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, std::uint16_t flags, VARTYPE vt);

// ---------------------------------------------------------------------------------------------
// Initialisation, counted per thread: the first CoInitialize on a thread answers S_OK, each
// further one S_FALSE; every successful call is matched by one CoUninitialize.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
bool KvComIsInitialisedOnThread();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// A class factory: creates a new object and answers its interface `iid` in *out (one
// reference), or a failure code with *out null.
using KvComClassFactory = HRESULT (*)(const IID& iid, void** out);

// Registers (or replaces) the factory of a class. Thread-safe; registration is process-wide.
void KvComRegisterClass(const CLSID& clsid, KvComClassFactory factory);
void KvComUnregisterClass(const CLSID& clsid);

// Creates an object of a registered class. CO_E_NOTINITIALIZED on a thread without COM,
// REGDB_E_CLASSNOTREG for an unknown class, E_POINTER for a null out, E_INVALIDARG when an
// outer object is given (aggregation is not supported).
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** out);
// Puts an object into its running state. In-process objects are always running: S_OK for a
// non-null object, E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);

// ---------------------------------------------------------------------------------------------
// Error information of the calling thread, the stand-in's SetErrorInfo/GetErrorInfo: a parser
// method that fails may leave a description here for the wrapper that raises _com_error.
void KvComSetErrorInfo(const wchar_t* description);
// Takes the description left by the last failing call on this thread (null when none) and
// clears it. The caller frees the answer with SysFreeString.
BSTR KvComTakeErrorInfo();

// Registers our own text for a result code, used by _com_error::ErrorMessage. The parser
// stand-in registers the texts of its codes.
void KvComRegisterErrorText(HRESULT hr, const wchar_t* text);
// The registered or built-in text of a code, or null.
const wchar_t* KvComFindErrorText(HRESULT hr);

#pragma GCC visibility pop
