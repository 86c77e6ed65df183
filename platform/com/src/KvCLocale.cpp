// File: KvCLocale.cpp
// The process's one "C" locale object and the scope that puts it in force on a thread.
#include <kvcom/KvCLocale.h>

locale_t KvCLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

KvCLocaleScope::KvCLocaleScope()
    : m_previous(KvCLocale() ? uselocale(KvCLocale()) : static_cast<locale_t>(nullptr)) {}

KvCLocaleScope::~KvCLocaleScope() {
  if (m_previous) uselocale(m_previous);
}
