// File: kvcom/KvComSupport.h
// The COM support classes: _com_error, _bstr_t, _variant_t and the interface smart pointer
// _com_ptr_t. Wrappers raise _com_error for every failure code.
#pragma once

#include <kvcom/KvCom.h>

#include <memory>
#include <utility>

#pragma GCC visibility push(default)

// ---------------------------------------------------------------------------------------------
// _com_error: the exception of the COM support layer.
class _com_error {
 public:
  // `description` is the failing call's error information (may be null).
  explicit _com_error(HRESULT hr, const wchar_t* description = nullptr);
  _com_error(const _com_error& other);
  _com_error& operator=(const _com_error& other);
  ~_com_error();

  HRESULT Error() const { return m_hr; }
  // The system's text for the code: our table (KvComFindErrorText) without a final line break;
  // "IDispatch error #%d" (code less 0x80040200) for codes above 0x80040200 up to 0x8004FFFF;
  // "Unknown error 0x%0lX" otherwise. Never null.
  const wchar_t* ErrorMessage() const;
  // The error information given at construction, else ErrorMessage(). Never null.
  const wchar_t* Description() const;

 private:
  HRESULT m_hr;
  BSTR m_description;
  mutable BSTR m_message = nullptr;
};

// Raises _com_error for a failure code, with the error information the failing call left on
// this thread. Answers the code otherwise.
HRESULT KvComCheck(HRESULT hr);
[[noreturn]] void KvComIssueError(HRESULT hr);

// ---------------------------------------------------------------------------------------------
// _bstr_t: owns one BSTR. Allocation failure raises _com_error(E_OUTOFMEMORY).
class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const wchar_t* text);  // NOLINT: implicit by design, like the platform's
  _bstr_t(const wchar_t* text, unsigned int length);
  _bstr_t(BSTR text, bool copy);  // copy false: takes ownership
  _bstr_t(const _bstr_t& other);
  _bstr_t(_bstr_t&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
  _bstr_t& operator=(const _bstr_t& other);
  _bstr_t& operator=(_bstr_t&& other) noexcept;
  _bstr_t& operator=(const wchar_t* text);
  ~_bstr_t();

  // Never null: the empty text for a null BSTR.
  operator const wchar_t*() const { return m_text ? m_text : L""; }
  BSTR GetBSTR() const { return m_text; }
  unsigned int length() const { return SysStringLen(m_text); }
  void Attach(BSTR text);
  BSTR Detach() { return std::exchange(m_text, nullptr); }
  // Frees the held text and answers the address for an out parameter.
  BSTR* GetAddress();

 private:
  BSTR m_text = nullptr;
};

// ---------------------------------------------------------------------------------------------
// _variant_t: a VARIANT that clears itself.
class _variant_t : public VARIANT {
 public:
  _variant_t() { VariantInit(this); }
  _variant_t(const wchar_t* text);  // VT_BSTR copy; NOLINT
  _variant_t(const _bstr_t& text);  // VT_BSTR copy; NOLINT
  _variant_t(IUnknown* object, bool add_ref = true);  // VT_UNKNOWN
  _variant_t(bool value);                             // VT_BOOL; NOLINT
  _variant_t(std::int32_t value);                     // VT_I4; NOLINT
  _variant_t(const VARIANT& other);                   // copy; NOLINT
  _variant_t(const _variant_t& other);
  _variant_t& operator=(const _variant_t& other);
  ~_variant_t() { VariantClear(this); }

  void Clear();  // raises on failure
  // Converts in place; raises _com_error on failure.
  void ChangeType(VARTYPE vt, const _variant_t* src = nullptr);
  // Gives up the value without clearing it.
  VARIANT Detach();
};

// ---------------------------------------------------------------------------------------------
// _com_ptr_t<T>: interface smart pointer. Using an empty pointer through -> raises
// _com_error(E_POINTER).
template <class T>
class _com_ptr_t {
 public:
  _com_ptr_t() = default;
  _com_ptr_t(std::nullptr_t) {}  // NOLINT
  // Takes a reference of its own unless add_ref is false (then it adopts one).
  explicit _com_ptr_t(T* p, bool add_ref = true) : m_p(p) {
    if (m_p && add_ref) m_p->AddRef();
  }
  _com_ptr_t(const _com_ptr_t& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  _com_ptr_t(_com_ptr_t&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  _com_ptr_t& operator=(const _com_ptr_t& other) {
    if (other.m_p) other.m_p->AddRef();
    Reset(other.m_p);
    return *this;
  }
  _com_ptr_t& operator=(_com_ptr_t&& other) noexcept {
    if (this != std::addressof(other)) Reset(std::exchange(other.m_p, nullptr));
    return *this;
  }
  _com_ptr_t& operator=(T* p) {
    if (p) p->AddRef();
    Reset(p);
    return *this;
  }
  _com_ptr_t& operator=(std::nullptr_t) {
    Reset(nullptr);
    return *this;
  }
  ~_com_ptr_t() { Reset(nullptr); }

  // The creation sequence: CoCreateInstance for IUnknown, OleRun, QueryInterface for T,
  // release of the IUnknown. The first failing code is the answer and leaves the pointer
  // empty. A held interface is released first.
  HRESULT CreateInstance(const CLSID& clsid, IUnknown* outer = nullptr,
                         DWORD context = CLSCTX_ALL) {
    Reset(nullptr);
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(clsid, outer, context, KV_UUIDOF(IUnknown),
                                  reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) return hr;
    hr = OleRun(unknown);
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(KV_UUIDOF(T), reinterpret_cast<void**>(&m_p));
    unknown->Release();
    if (FAILED(hr)) m_p = nullptr;
    return hr;
  }

  // Asks `from` for T: S_OK and the interface, or the failure code and an empty pointer.
  template <class U>
  HRESULT QueryFrom(U* from) {
    Reset(nullptr);
    if (!from) return E_POINTER;
    HRESULT hr = from->QueryInterface(KV_UUIDOF(T), reinterpret_cast<void**>(&m_p));
    if (FAILED(hr)) m_p = nullptr;
    return hr;
  }

  T* operator->() const {
    if (!m_p) KvComIssueError(E_POINTER);
    return m_p;
  }
  T& operator*() const {
    if (!m_p) KvComIssueError(E_POINTER);
    return *m_p;
  }
  // Releases the held interface and answers the address for an out parameter.
  T** operator&() {
    Reset(nullptr);
    return &m_p;
  }
  operator T*() const { return m_p; }  // NOLINT
  explicit operator bool() const { return m_p != nullptr; }
  T* GetInterfacePtr() const { return m_p; }

  void Attach(T* p) { Reset(p); }
  T* Detach() { return std::exchange(m_p, nullptr); }
  // Releases the held interface; raises E_POINTER when empty, like the platform's.
  void Release() {
    if (!m_p) KvComIssueError(E_POINTER);
    Reset(nullptr);
  }

 private:
  void Reset(T* p) {
    T* old = std::exchange(m_p, p);
    if (old) old->Release();
  }
  T* m_p = nullptr;
};

using IUnknownPtr = _com_ptr_t<IUnknown>;

#pragma GCC visibility pop
