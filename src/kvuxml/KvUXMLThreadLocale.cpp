// File: src/kvuxml/KvUXMLThreadLocale.cpp
// Per-thread "C" locale holds of the streams.
#include "KvUXMLThreadLocale.h"

#include <kvcom/KvCLocale.h>
#include <kvutil/KvUServices.h>
#include <locale.h>

namespace {

struct ThreadHolds {
  int count = 0;
  locale_t saved = static_cast<locale_t>(nullptr);  // the thread's locale before the first hold
};

// The record's address serves as the hold, so ReleaseCLocale recognises the owning thread by
// comparing pointers.
ThreadHolds& Holds() {
  thread_local ThreadHolds holds;
  return holds;
}

}  // namespace

namespace kvuxml {

void* HoldCLocale() {
  ThreadHolds& holds = Holds();
  // A nested hold must not save again, or "C" would replace the locale to restore.
  if (holds.count++ == 0) {
    const locale_t c_locale = KvCLocale();
    // Null means nothing was switched, so the last release restores nothing.
    holds.saved = c_locale ? uselocale(c_locale) : static_cast<locale_t>(nullptr);
  }
  return &holds;
}

void ReleaseCLocale(void* hold) {
  if (!hold) return;
  ThreadHolds& holds = Holds();
  if (hold != &holds) {
    KvUSysError::LogUTF8String(
        "Warning, an XML stream was closed on another thread than the one that opened it; that "
        "thread keeps the \"C\" locale.");
    return;
  }
  // With two holds, the first release leaves 1 and returns, the second reaches 0 and restores; at
  // 0 the count never goes negative.
  if (holds.count == 0 || --holds.count > 0) return;
  if (holds.saved) uselocale(holds.saved);
  holds.saved = static_cast<locale_t>(nullptr);
}

}  // namespace kvuxml
