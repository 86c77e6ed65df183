// File: kvcom/KvComTest.h
// Test seams of the platform layer: fault injection for object creation and interface methods,
// and a trace of the platform's start, stop and COM calls. Hosts never arm them.
#pragma once

#include <kvcom/KvCom.h>

#include <atomic>
#include <functional>
#include <string>

#pragma GCC visibility push(default)

namespace KvComFault {

// Makes the creation of `clsid` fail with `hr`, from its `from_call`-th attempt (1 = the next)
// for `count` attempts (-1: for ever).
void FailCreate(const CLSID& clsid, HRESULT hr, int from_call = 1, int count = 1);
// Makes the interface method `name` ("IXMLDOMNode::get_firstChild") fail in the same way.
void FailMethod(const char* name, HRESULT hr, int from_call = 1, int count = 1);
// Disarms every fault and forgets the counts.
void Reset();

// True while any fault is armed; the check points below cost one load otherwise.
bool Armed();
// S_OK, or the code armed for this attempt. Counts the attempt.
HRESULT CheckCreate(const CLSID& clsid);
HRESULT CheckMethod(const char* name);

}  // namespace KvComFault

// In a raw interface method: returns the injected code when a fault is armed for `name`.
#define KV_COM_FAULT_POINT(name)                              \
  do {                                                        \
    if (KvComFault::Armed()) {                                \
      const HRESULT kv_fault_hr_ = KvComFault::CheckMethod(name); \
      if (FAILED(kv_fault_hr_)) return kv_fault_hr_;          \
    }                                                         \
  } while (0)

namespace KvPlatformTrace {

// Receives one event text per call ("CoInitialize", "CoUninitialize",
// "KvUXMLDOMStream::Initialise", ...). Null stops the trace.
using Sink = std::function<void(const std::string& event)>;
void SetSink(Sink sink);
// Records an event when a sink is set.
void Note(const char* event);

}  // namespace KvPlatformTrace

#pragma GCC visibility pop
