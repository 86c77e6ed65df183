// File: kvuxml/KvUXMLDOMStreamProviderImpl.h
// The library's stream factory, registered with the utility module while the provider is
// started: modules get open read and write streams knowing only KvUXMLDOMStream.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUXMLDOMStreamProvider.h>

class KV_EXPORT KvUXMLDOMStreamProviderImpl : public KvUXMLDOMStreamProvider {
 public:
  KvUXMLDOMStreamProviderImpl() = default;
  ~KvUXMLDOMStreamProviderImpl() override = default;

  // The first start also starts the core, takes a start of the DOM stream services of its own
  // and registers a new provider; later starts only count.
  static void Initialise();
  // The last stop withdraws and deletes whatever provider is registered, then gives back the
  // provider's own start of the DOM stream services and its start of the core.
  static void Terminate();
  static bool IsInitialised();

  // An open read stream without host state, or null (the stream and its error are dropped).
  KvUXMLDOMStream* CreateReadStream(const wchar_t* filename, bool skip_validation) const override;
  // An open write stream without host state, or null when Open refuses the version or the file.
  KvUXMLDOMStream* CreateWriteStream(const wchar_t* filename, KvUQDFileVersion::FileVersion version,
                                     const wchar_t* stylesheet, bool keep_locale) const override;
  // Deletes the stream (closing it and restoring the locale); null is ignored.
  void DestroyStream(const KvUXMLDOMStream* stream) const override;
};
