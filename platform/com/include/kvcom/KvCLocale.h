// File: kvcom/KvCLocale.h
// The process's one "C" locale object, for conversions that must not follow the caller's
// locale (strtod_l, strtol_l) and for putting "C" in force on the calling thread for a scope.
#pragma once

#include <locale.h>

#pragma GCC visibility push(default)

// The "C" locale object: made on first use, shared by every thread, never freed. Null only
// when the system cannot make one (then conversions fall back to the thread's locale).
locale_t KvCLocale();

// Puts the "C" locale in force on the calling thread (uselocale) for its lifetime and then
// gives the thread back the locale it had, whatever the process locale or another thread does
// meanwhile. Nests.
class KvCLocaleScope {
 public:
  KvCLocaleScope();
  ~KvCLocaleScope();
  KvCLocaleScope(const KvCLocaleScope&) = delete;
  KvCLocaleScope& operator=(const KvCLocaleScope&) = delete;

 private:
  locale_t m_previous;
};

#pragma GCC visibility pop
