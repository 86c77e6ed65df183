// File: KvComSupport.cpp
// The COM support classes: _com_error with its message rules, _bstr_t and _variant_t.
#include <kvcom/KvComSupport.h>

#include <cstdio>
#include <cwchar>

// ---------------------------------------------------------------------------------------------
// _com_error
namespace {

// Copies by stored length, so embedded nulls survive. A failed allocation gives null instead of
// raising, and a copied _com_error then answers ErrorMessage() as its description.
BSTR CopyBstr(BSTR text) {
  return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

BSTR MakeMessage(HRESULT hr) {
  if (const wchar_t* text = KvComFindErrorText(hr)) {
    std::size_t n = std::wcslen(text);
    // The system's texts end in a line break, which the message leaves out.
    if (n > 0 && text[n - 1] == L'\n') --n;
    if (n > 0 && text[n - 1] == L'\r') --n;
    return SysAllocStringLen(text, static_cast<unsigned int>(n));
  }
  const auto code = static_cast<std::uint32_t>(hr);
  char narrow[64];
  // Codes in this range are shown as their distance from 0x80040200: 0x80040205 gives "IDispatch
  // error #5", while 0x80040200 itself takes the hexadecimal form below.
  if (code > 0x80040200u && code <= 0x8004FFFFu)
    std::snprintf(narrow, sizeof narrow, "IDispatch error #%d",
                  static_cast<int>(code - 0x80040200u));
  else
    std::snprintf(narrow, sizeof narrow, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  wchar_t wide[64];
  std::size_t n = 0;
  // Both texts are plain ASCII, so widening each character is enough. The loop leaves n as the
  // length, and SysAllocStringLen adds the terminator.
  for (; narrow[n]; ++n) wide[n] = static_cast<unsigned char>(narrow[n]);
  return SysAllocStringLen(wide, static_cast<unsigned int>(n));
}

}  // namespace

// An empty description is stored as null, just like a missing one, so that Description() falls
// back to the message for the code.
_com_error::_com_error(HRESULT hr, const wchar_t* description)
    : m_hr(hr),
      m_description(description && *description ? SysAllocString(description) : nullptr) {}

_com_error::_com_error(const _com_error& other)
    : m_hr(other.m_hr), m_description(CopyBstr(other.m_description)) {}

_com_error& _com_error::operator=(const _com_error& other) {
  if (this == &other) return *this;
  BSTR description = CopyBstr(other.m_description);
  SysFreeString(m_description);
  SysFreeString(m_message);
  m_hr = other.m_hr;
  m_description = description;
  // The cached message belongs to the old code; null makes ErrorMessage() build a new one from
  // m_hr.
  m_message = nullptr;
  return *this;
}

_com_error::~_com_error() {
  SysFreeString(m_description);
  SysFreeString(m_message);
}

// Builds the message on first use and keeps it. The object owns the returned text, which ends with
// assignment or destruction. After a failed allocation the answer is "" and the next call tries
// again.
const wchar_t* _com_error::ErrorMessage() const {
  if (!m_message) m_message = MakeMessage(m_hr);
  return m_message ? m_message : L"";
}

const wchar_t* _com_error::Description() const {
  return m_description ? m_description : ErrorMessage();
}

[[noreturn]] void KvComIssueError(HRESULT hr) {
  BSTR info = KvComTakeErrorInfo();
  _com_error error(hr, info);
  // The error holds its own copy by now, and nothing after the throw would run, so the text must
  // be freed here.
  SysFreeString(info);
  throw error;
}

// Success codes other than S_OK, such as S_FALSE, pass through unchanged for the caller to test.
HRESULT KvComCheck(HRESULT hr) {
  if (FAILED(hr)) KvComIssueError(hr);
  return hr;
}

// ---------------------------------------------------------------------------------------------
// _bstr_t
namespace {

BSTR AllocOrRaise(const wchar_t* text, unsigned int length) {
  BSTR copy = SysAllocStringLen(text, length);
  if (!copy) KvComIssueError(E_OUTOFMEMORY);
  return copy;
}

BSTR CopyOrRaise(const wchar_t* text) {
  if (!text) return nullptr;
  const std::size_t n = std::wcslen(text);
  // The cast below keeps 32 bits: a length of 0x100000000 would become 0 and give an empty string.
  if (n > 0xFFFFFFFFu) KvComIssueError(E_OUTOFMEMORY);
  return AllocOrRaise(text, static_cast<unsigned int>(n));
}

}  // namespace

_bstr_t::_bstr_t(const wchar_t* text) : m_text(CopyOrRaise(text)) {}

_bstr_t::_bstr_t(const wchar_t* text, unsigned int length) : m_text(AllocOrRaise(text, length)) {}

// Without `copy` the object takes over `text` and frees it later; with it, the caller still owns
// the original.
_bstr_t::_bstr_t(BSTR text, bool copy)
    : m_text(copy && text ? AllocOrRaise(text, SysStringLen(text)) : text) {}

_bstr_t::_bstr_t(const _bstr_t& other)
    : m_text(other.m_text ? AllocOrRaise(other.m_text, SysStringLen(other.m_text)) : nullptr) {}

_bstr_t& _bstr_t::operator=(const _bstr_t& other) {
  if (this == &other) return *this;
  // Copying comes before freeing, so a raised E_OUTOFMEMORY leaves the old text in place.
  BSTR copy = other.m_text ? AllocOrRaise(other.m_text, SysStringLen(other.m_text)) : nullptr;
  SysFreeString(m_text);
  m_text = copy;
  return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept {
  if (this == &other) return *this;
  SysFreeString(m_text);
  m_text = std::exchange(other.m_text, nullptr);
  return *this;
}

_bstr_t& _bstr_t::operator=(const wchar_t* text) {
  // A pointer further into the own buffer is not caught here, but works because the copy is made
  // before the free.
  if (text == m_text && text) return *this;
  BSTR copy = CopyOrRaise(text);
  SysFreeString(m_text);
  m_text = copy;
  return *this;
}

_bstr_t::~_bstr_t() {
  SysFreeString(m_text);
}

void _bstr_t::Attach(BSTR text) {
  // Attaching the string already held must do nothing, or the free below would leave m_text
  // dangling.
  if (text == m_text) return;
  SysFreeString(m_text);
  m_text = text;
}

// Meant for out-parameters, which are overwritten without being freed. Each call therefore drops
// the current text, even if the caller only reads through the pointer.
BSTR* _bstr_t::GetAddress() {
  SysFreeString(m_text);
  m_text = nullptr;
  return &m_text;
}

// ---------------------------------------------------------------------------------------------
// _variant_t
_variant_t::_variant_t(const wchar_t* text) {
  VariantInit(this);
  BSTR copy = CopyOrRaise(text);
  vt = VT_BSTR;
  bstrVal = copy;
}

_variant_t::_variant_t(const _bstr_t& text) {
  VariantInit(this);
  BSTR source = text.GetBSTR();
  BSTR copy = source ? AllocOrRaise(source, SysStringLen(source)) : nullptr;
  vt = VT_BSTR;
  bstrVal = copy;
}

_variant_t::_variant_t(IUnknown* object, bool add_ref) {
  VariantInit(this);
  vt = VT_UNKNOWN;
  punkVal = object;
  // Without `add_ref` the variant takes over the caller's reference.
  if (object && add_ref) object->AddRef();
}

_variant_t::_variant_t(bool value) {
  VariantInit(this);
  vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a C++ bool can't be stored directly.
  boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(std::int32_t value) {
  VariantInit(this);
  vt = VT_I4;
  lVal = value;
}

_variant_t::_variant_t(const VARIANT& other) {
  // VariantCopy first clears its destination, so the type must be valid before the call; a stray
  // one could free garbage.
  VariantInit(this);
  const HRESULT hr = VariantCopy(this, &other);
  if (FAILED(hr)) KvComIssueError(hr);
}

_variant_t::_variant_t(const _variant_t& other) : VARIANT() {
  VariantInit(this);
  const HRESULT hr = VariantCopy(this, &other);
  if (FAILED(hr)) KvComIssueError(hr);
}

_variant_t& _variant_t::operator=(const _variant_t& other) {
  if (this == &other) return *this;
  const HRESULT hr = VariantCopy(this, &other);
  if (FAILED(hr)) KvComIssueError(hr);
  return *this;
}

void _variant_t::Clear() {
  const HRESULT hr = VariantClear(this);
  if (FAILED(hr)) KvComIssueError(hr);
}

void _variant_t::ChangeType(VARTYPE type, const _variant_t* src) {
  // Without `src` the value is converted in place; otherwise `src` stays as it is and the result
  // replaces this value.
  const HRESULT hr = VariantChangeType(this, src ? src : this, 0, type);
  if (FAILED(hr)) KvComIssueError(hr);
}

VARIANT _variant_t::Detach() {
  VARIANT given = *this;
  // The bitwise copy now owns the string or reference, so this object must forget it without
  // clearing. The caller has to call VariantClear on the result.
  vt = VT_EMPTY;
  ullVal = 0;
  return given;
}
