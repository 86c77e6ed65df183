// File: kvutil/KvUNameDict.h
// The host's name dictionary. Streams constructed with a host state attach themselves to it; it
// knows the streams that are attached now: a stream leaves it when it is destroyed, and a
// dictionary destroyed first lets its streams go.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#pragma GCC visibility push(default)

class KvUXMLDOMStream;

class KvUNameDict {
 public:
  KvUNameDict() = default;
  KvUNameDict(const KvUNameDict&) = delete;
  KvUNameDict& operator=(const KvUNameDict&) = delete;
  ~KvUNameDict();

  // Attaches `stream` (once: attaching it again changes nothing). A stream attached to another
  // dictionary leaves that one first.
  void AttachToXMLDOMStream(KvUXMLDOMStream* stream);
  // Called by the stream's destructor; a stream that is not attached is ignored.
  void DetachFromXMLDOMStream(KvUXMLDOMStream* stream);
  bool IsAttached(const KvUXMLDOMStream* stream) const;
  std::size_t GetAttachCount() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<KvUXMLDOMStream*> m_streams;
};

#pragma GCC visibility pop
