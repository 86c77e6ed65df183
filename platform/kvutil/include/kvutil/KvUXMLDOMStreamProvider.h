// File: kvutil/KvUXMLDOMStreamProvider.h
// The abstract factory of element streams, and the one provider registered with the module.
#pragma once

#include <kvutil/KvUXMLDOMStream.h>

#pragma GCC visibility push(default)

class KvUXMLDOMStreamProvider {
 public:
  KvUXMLDOMStreamProvider() = default;
  KvUXMLDOMStreamProvider(const KvUXMLDOMStreamProvider&) = delete;
  KvUXMLDOMStreamProvider& operator=(const KvUXMLDOMStreamProvider&) = delete;

  virtual ~KvUXMLDOMStreamProvider();
  // An open read stream, or null.
  virtual KvUXMLDOMStream* CreateReadStream(const wchar_t* filename,
                                            bool skip_validation) const = 0;
  // An open write stream, or null.
  virtual KvUXMLDOMStream* CreateWriteStream(const wchar_t* filename,
                                             KvUQDFileVersion::FileVersion version,
                                             const wchar_t* stylesheet, bool keep_locale) const = 0;
  // Deletes a stream made by this provider; null is ignored.
  virtual void DestroyStream(const KvUXMLDOMStream* stream) const = 0;

  // Registers the one provider (null withdraws it); the caller keeps ownership. Answers true.
  static bool SetImpl(KvUXMLDOMStreamProvider* provider);
  static KvUXMLDOMStreamProvider* GetImpl();
};

#pragma GCC visibility pop
