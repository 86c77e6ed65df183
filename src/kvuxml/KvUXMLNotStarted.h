// File: src/kvuxml/KvUXMLNotStarted.h
// The reason given when a parser object cannot be made because COM was never started on the
// calling thread: the caller forgot KvUXMLCore::Initialise, or uses the library on a thread of
// its own without starting COM there.
#pragma once

#include <kvcom/KvCom.h>

namespace kvuxml {

inline const char* NotStartedReason(HRESULT hr) {
  if (hr != CO_E_NOTINITIALIZED) return nullptr;
  return "COM is not started on this thread: call KvUXMLCore::Initialise() on the thread that "
         "starts the library, and CoInitialize(nullptr) on any other thread that opens streams "
         "or validates";
}

}  // namespace kvuxml
