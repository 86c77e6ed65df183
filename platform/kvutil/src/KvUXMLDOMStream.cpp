// File: KvUXMLDOMStream.cpp
// The element stream base (error state, EndElement forwarding), the counted DOM and SAX stream
// services, the registered stream provider and the name dictionary.
#include <kvcom/KvComTest.h>
#include <kvutil/KvUNameDict.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvutil/KvUXMLDOMStreamProvider.h>

#include <algorithm>
#include <atomic>

// ---------------------------------------------------------------------------------------------
// KvUXMLDOMStream
KvUXMLDOMStream::~KvUXMLDOMStream() {
  // Takes this stream out of the dictionary's list, which would otherwise keep a dangling pointer
  // that ~KvUNameDict writes through.
  if (m_name_dict) m_name_dict->DetachFromXMLDOMStream(this);
}

bool KvUXMLDOMStream::EndElement(const KvUWideStringBuffer& name) {
  return EndElement(name.GetString());
}

bool KvUXMLDOMStream::EndElement(const KvUWideString& name) {
  const wchar_t* text = name.GetString();
  // A null string closes an element with an empty name, so the wide-pointer overload gets no null
  // from here.
  return EndElement(text ? text : L"");
}

void KvUXMLDOMStream::SetErrorCode(ErrorCode code, const KvUWideStringBuffer& message) {
  // The first failure wins; NoError records nothing.
  if (m_error_code != NoError || code == NoError) return;
  // Code and message change together, so the text belongs to the code: after A with "x", a call
  // with B and "y" still leaves A and "x".
  m_error_code = code;
  m_error_message = message;
}

void KvUXMLDOMStream::SetErrorCode(ErrorCode code, const KvUStringBuffer& message) {
  if (m_error_code != NoError || code == NoError) return;
  m_error_code = code;
  // Converted only once the guard has passed, so a later failure costs no conversion.
  m_error_message.SetString(KvUUtf8::ToWide(message.GetString()).c_str());
}

void KvUXMLDOMStream::GetErrorString(KvUWideStringBuffer* message) const {
  if (message) *message = m_error_message;
}

namespace {
// DOM and SAX services are counted apart: initialising one does not make the other report itself
// initialised.
KvUComponent g_dom_stream_services;
KvUComponent g_sax_stream_services;
}  // namespace

void KvUXMLDOMStream::Initialise() {
  KvPlatformTrace::Note("KvUXMLDOMStream::Initialise");
  g_dom_stream_services.Initialise("KvUXMLDOMStream");
}

void KvUXMLDOMStream::Terminate() {
  KvPlatformTrace::Note("KvUXMLDOMStream::Terminate");
  g_dom_stream_services.Terminate();
}

bool KvUXMLDOMStream::IsInitialised() {
  return g_dom_stream_services.GetCount() > 0;
}

void KvUXMLSAXStream::Initialise() {
  KvPlatformTrace::Note("KvUXMLSAXStream::Initialise");
  g_sax_stream_services.Initialise("KvUXMLSAXStream");
}

void KvUXMLSAXStream::Terminate() {
  KvPlatformTrace::Note("KvUXMLSAXStream::Terminate");
  g_sax_stream_services.Terminate();
}

bool KvUXMLSAXStream::IsInitialised() {
  return g_sax_stream_services.GetCount() > 0;
}

// ---------------------------------------------------------------------------------------------
// KvUXMLDOMStreamProvider
namespace {
std::atomic<KvUXMLDOMStreamProvider*> g_provider{nullptr};
}  // namespace

KvUXMLDOMStreamProvider::~KvUXMLDOMStreamProvider() = default;

// Stores the pointer alone: the former provider is not deleted, and null leaves none registered.
// The destructor does not clear the registration, so replace a provider here before destroying it.
bool KvUXMLDOMStreamProvider::SetImpl(KvUXMLDOMStreamProvider* provider) {
  g_provider.store(provider, std::memory_order_release);
  return true;
}

KvUXMLDOMStreamProvider* KvUXMLDOMStreamProvider::GetImpl() {
  // Pairs with the release store in SetImpl, so a thread that gets the provider also sees what was
  // written to it before it was registered.
  return g_provider.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// KvUNameDict
KvUNameDict::~KvUNameDict() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Streams may outlive the dictionary; with the link cleared, their destructors do not call back
  // into it.
  for (KvUXMLDOMStream* stream : m_streams) stream->m_name_dict = nullptr;
}

void KvUNameDict::AttachToXMLDOMStream(KvUXMLDOMStream* stream) {
  // Attaching again to the same dictionary does nothing, which keeps a stream in the list at most
  // once.
  if (!stream || stream->m_name_dict == this) return;
  // Done before this lock is taken, so the two dictionaries' mutexes are not held together.
  if (stream->m_name_dict) stream->m_name_dict->DetachFromXMLDOMStream(stream);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_streams.push_back(stream);
  stream->m_name_dict = this;
}

void KvUNameDict::DetachFromXMLDOMStream(KvUXMLDOMStream* stream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A stream that belongs to another dictionary is left as it is.
  if (!stream || stream->m_name_dict != this) return;
  stream->m_name_dict = nullptr;
  // Order does not matter: the last entry takes the place of the one that leaves.
  const auto it = std::find(m_streams.begin(), m_streams.end(), stream);
  if (it == m_streams.end()) return;
  *it = m_streams.back();
  // With A, B, C attached, detaching A leaves C, B; the last entry is copied onto itself and
  // dropped.
  m_streams.pop_back();
}

bool KvUNameDict::IsAttached(const KvUXMLDOMStream* stream) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Compares the pointer without following it; null answers false, as it is never added.
  return std::find(m_streams.begin(), m_streams.end(), stream) != m_streams.end();
}

std::size_t KvUNameDict::GetAttachCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_streams.size();
}
