// File: kvutil/KvUNameDict.h
// The host's name dictionary. Streams constructed with a host state attach themselves to it;
// it remembers which streams did, so that hosts and tests can see it.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#pragma GCC visibility push(default)

class KvUXMLDOMStream;

class KvUNameDict {
 public:
  void AttachToXMLDOMStream(KvUXMLDOMStream* stream);
  // True when `stream` has attached itself (streams are not detached: a pointer may be reused).
  bool IsAttached(const KvUXMLDOMStream* stream) const;
  std::size_t GetAttachCount() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<const KvUXMLDOMStream*> m_streams;
};

#pragma GCC visibility pop
