// File: kvuxml/KvUXMLDOMStreamProviderImpl.cpp
// Start and stop of the stream provider, and its factory operations.
#include <kvcom/KvComTest.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMStreamProviderImpl.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <memory>

namespace {

// Registers one heap-allocated provider, takes it down again, and makes and deletes streams for
// callers. Start and stop do their work only when s_component answers true.
KvUComponent s_component;

}  // namespace

void KvUXMLDOMStreamProviderImpl::Initialise() {
  if (!s_component.Initialise("KvUXMLDOMStreamProviderImpl")) return;
  KvUXMLCore::Initialise();
  KvUXMLDOMStream::Initialise();
  // SetImpl's answer is not looked at: the registered provider is deleted by Terminate.
  (void)KvUXMLDOMStreamProvider::SetImpl(new KvUXMLDOMStreamProviderImpl);
  KvPlatformTrace::Note("KvUXMLDOMStreamProvider::SetImpl");
}

void KvUXMLDOMStreamProviderImpl::Terminate() {
  if (!s_component.Terminate()) return;
  // Fetched before the registration is cleared, because the delete below needs the pointer.
  KvUXMLDOMStreamProvider* provider = KvUXMLDOMStreamProvider::GetImpl();
  (void)KvUXMLDOMStreamProvider::SetImpl(nullptr);
  KvPlatformTrace::Note("KvUXMLDOMStreamProvider::SetImpl(nullptr)");
  delete provider;
  // Reverse order of Initialise: the provider goes first, KvUXMLCore last.
  KvUXMLDOMStream::Terminate();
  KvUXMLCore::Terminate();
}

bool KvUXMLDOMStreamProviderImpl::IsInitialised() {
  return s_component.GetCount() > 0;
}

KvUXMLDOMStream* KvUXMLDOMStreamProviderImpl::CreateReadStream(const wchar_t* filename,
                                                               bool skip_validation) const {
  auto stream = std::make_unique<KvUXMLDOMReadStream>(nullptr);
  // On failure the unique_ptr deletes the stream and the caller gets null; on success release()
  // passes ownership to the caller.
  if (!stream->Open(filename, skip_validation)) return nullptr;
  return stream.release();
}

KvUXMLDOMStream* KvUXMLDOMStreamProviderImpl::CreateWriteStream(
    const wchar_t* filename, KvUQDFileVersion::FileVersion version, const wchar_t* stylesheet,
    bool keep_locale) const {
  // The null state makes the constructor skip attaching to a name dictionary; with keep_locale
  // true, Open takes no hold on the C locale.
  auto stream = std::make_unique<KvUXMLDOMWriteStream>(nullptr, keep_locale);
  if (!stream->Open(filename, version, stylesheet)) return nullptr;
  return stream.release();
}

// Null is allowed. A write stream still open is closed by its destructor, which can replace the
// target file.
void KvUXMLDOMStreamProviderImpl::DestroyStream(const KvUXMLDOMStream* stream) const {
  delete stream;
}
