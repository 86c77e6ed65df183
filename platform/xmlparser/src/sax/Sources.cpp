// File: sax/Sources.cpp
// The input sources: the bytes of an input read once, handed to every parse of one operation.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "../schema/Schema.h"

namespace KVXML {
namespace detail {

namespace {

// Wraps bytes already opened or read, and optionally a schema, as a COM stream that can be handed
// from one parse to the next. The Create functions below build such objects; InputOf recognizes
// them and takes the shared input out directly, so a parse of one does not go through Read. Any
// other stream is drained through ISequentialStream, and a string is opened as a path. Each object
// has its own read position, guarded by a mutex, while several objects may share one input. The
// destructor is private, so lifetime runs through reference counts alone.
class SourceObject final : public ComBase<SourceObject, ISequentialStream> {
 public:
  SourceObject(InputRef input, SchemaHandle schema)
      : m_input(std::move(input)), m_schema(std::move(schema)) {}

  // The bytes from the start, as read; an input that could not be read reads as a failure.
  HRESULT Read(void* data, ULONG count, ULONG* done) override {
    // Zeroed before the checks, so a failed call reports no bytes.
    if (done) *done = 0;
    if (m_input->Failure().Failed()) return m_input->Failure().code;
    if (!data && count) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    // With 10 bytes of input and m_at at 8, a request for 4 copies 2 and moves m_at to 10. The
    // next call copies 0 and still returns S_OK, so a caller must take a count of 0 as the end.
    const std::size_t left = m_input->Size() - m_at;
    const std::size_t n = left < count ? left : count;
    if (n) std::memcpy(data, m_input->Data() + m_at, n);
    m_at += n;
    if (done) *done = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG* done) override {
    if (done) *done = 0;
    return E_NOTIMPL;
  }

  const InputRef& Input() const { return m_input; }
  const SchemaHandle& Schema() const { return m_schema; }

 private:
  ~SourceObject() override = default;
  InputRef m_input;
  SchemaHandle m_schema;
  std::mutex m_mutex;
  std::size_t m_at = 0;
};

SourceObject* OwnSource(IUnknown* unknown) {
  return ImplementationOf<SourceObject>(unknown);
}

}  // namespace

// Returns null and fills failure when the variant is neither a string nor a usable stream. The
// schema argument may be null; otherwise it is reset first, so a schema from an earlier call
// cannot linger.
InputRef InputOf(const VARIANT& source, SchemaHandle* schema, ParseFailure* failure) {
  if (schema) schema->reset();
  if (source.vt == VT_BSTR)
    return InputRef(
        InputBytes::OpenFile(PathFromWide(source.bstrVal, SysStringLen(source.bstrVal)), false));
  if (source.vt == VT_UNKNOWN && source.punkVal) {
    // Asked before QueryInterface, because a SourceObject is an ISequentialStream too and would
    // otherwise be read as a plain stream, losing its schema and depending on its position.
    if (SourceObject* own = OwnSource(source.punkVal)) {
      if (schema) *schema = own->Schema();
      return own->Input();
    }
    void* p = nullptr;
    if (SUCCEEDED(source.punkVal->QueryInterface(KV_UUIDOF(ISequentialStream), &p)) && p) {
      auto* stream = static_cast<ISequentialStream*>(p);
      InputRef input;
      try {
        input = InputRef(InputBytes::ReadStream(stream, "stream"));
      } catch (...) {
        // The reference from QueryInterface is held by a raw pointer, so it has to be given back
        // before the exception goes on.
        stream->Release();
        throw;
      }
      stream->Release();
      return input;
    }
  }
  failure->code = E_INVALIDARG;
  failure->message = "no file or stream to read";
  return InputRef();
}

}  // namespace detail

HRESULT CreateFileSource(const wchar_t* path, ISequentialStream** source) {
  if (!source) return E_POINTER;
  *source = nullptr;
  const std::wstring wide(path ? path : L"");
  try {
    // ReadFile is used here, where CreateFileStreamSource uses OpenFile and passes keep_first
    // along.
    detail::InputRef input(
        detail::InputBytes::ReadFile(detail::PathFromWide(wide.c_str(), wide.size())));
    *source = new detail::SourceObject(input, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CreateFileStreamSource(const wchar_t* path, ISequentialStream** source, bool keep_first) {
  if (!source) return E_POINTER;
  *source = nullptr;
  const std::wstring wide(path ? path : L"");
  try {
    detail::InputRef input(
        detail::InputBytes::OpenFile(detail::PathFromWide(wide.c_str(), wide.size()), keep_first));
    *source = new detail::SourceObject(input, nullptr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The result is a new object over the same input with its own position at 0; the source given is
// left unchanged. Both arguments must be this library's own implementations, or the call ends in
// E_INVALIDARG.
HRESULT CreateValidatingSource(ISequentialStream* source, IXMLDOMSchemaCollection* schemas,
                               ISequentialStream** validating) {
  if (!validating) return E_POINTER;
  *validating = nullptr;
  detail::SourceObject* own = detail::OwnSource(source);
  auto* cache = detail::ImplementationOf<detail::SchemaCache>(schemas);
  if (!own || !cache) return E_INVALIDARG;
  detail::ParseFailure failure;
  detail::SchemaHandle schema = cache->Pick(&failure);
  // The code recorded by Pick is preferred; the general one covers a null schema for which no
  // failure was noted.
  if (!schema) return failure.Failed() ? failure.code : KVXML_E_SCHEMA_LOAD;
  try {
    *validating = new detail::SourceObject(own->Input(), schema);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace KVXML
