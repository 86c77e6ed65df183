// File: KvOaUnit.cpp
// The user's unit preference, one atomic value for the whole process.
#include <kvodapi/KvOaUnit.h>

#include <atomic>

namespace {
std::atomic<std::int32_t> g_linear_unit_pref{KvOaUnit::Metre};
}  // namespace

KvOaUnit::Linear KvOaUnitProps::GetLinearUnitPref() {
  return static_cast<KvOaUnit::Linear>(g_linear_unit_pref.load(std::memory_order_relaxed));
}

void KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Linear unit) {
  g_linear_unit_pref.store(unit, std::memory_order_relaxed);
}
