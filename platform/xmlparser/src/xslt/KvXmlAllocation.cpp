// File: xslt/KvXmlAllocation.cpp
// libxml2's allocator while transformations run: each allocation counted against the budget of
// its thread and, in a process that only transforms, against a process-wide cap.
#include "KvXmlAllocation.h"

#include <kvxml/KVXML.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../KvXmlInternal.h"
#include "KvXmlArena.h"

namespace KVXML {
namespace detail {
namespace {

// A process that only transforms: what ends it when libxml2 cannot have its memory, and the
// process-wide count of libxml2's memory against a cap (0: not counted).
std::atomic<void (*)()> g_on_exhausted{nullptr};
std::atomic<long long> g_process_cap{0};
std::atomic<long long> g_process_used{0};

void Exhausted() {
  if (void (*handler)() = g_on_exhausted.load(std::memory_order_relaxed)) handler();
}

// Counts `bytes` more against the process cap; past it the process is ended.
void TakeFromProcess(long long bytes) {
  const long long cap = g_process_cap.load(std::memory_order_relaxed);
  if (cap == 0) return;
  if (g_process_used.fetch_add(bytes, std::memory_order_relaxed) + bytes > cap) Exhausted();
}

void* CountedMalloc(std::size_t size) {
  AllocationBudget* budget = t_allocation;
  if (budget && !budget->Take(size)) return nullptr;
  void* p = HeapMalloc(size);
  if (!p) {
    Exhausted();
    return nullptr;
  }
  if (!budget && g_process_cap.load(std::memory_order_relaxed) == 0) return p;
  const long long usable = static_cast<long long>(HeapUsableSize(p));
  if (budget) budget->used += usable;
  TakeFromProcess(usable);
  return p;
}

void* CountedRealloc(void* old, std::size_t size) {
  AllocationBudget* budget = t_allocation;
  const bool counted = budget || g_process_cap.load(std::memory_order_relaxed) != 0;
  const std::size_t before = counted && old ? HeapUsableSize(old) : 0;
  if (budget && size > before && !budget->Take(size - before)) return nullptr;
  void* p = HeapRealloc(old, size);
  if (!p) {
    if (size != 0) Exhausted();
    return nullptr;
  }
  if (!counted) return p;
  const long long grown =
      static_cast<long long>(HeapUsableSize(p)) - static_cast<long long>(before);
  if (budget) budget->used += grown;
  TakeFromProcess(grown);
  return p;
}

void CountedFree(void* p) {
  if (p && t_allocation) t_allocation->used -= static_cast<long long>(HeapUsableSize(p));
  if (p && g_process_cap.load(std::memory_order_relaxed) != 0)
    g_process_used.fetch_sub(static_cast<long long>(HeapUsableSize(p)), std::memory_order_relaxed);
  HeapFree(p);
}

char* CountedStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* p = static_cast<char*>(CountedMalloc(size));
  if (p) std::memcpy(p, text, size);
  return p;
}

}  // namespace

void InstallTransformAllocator() {
  xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
}

}  // namespace detail

void SetAllocationFailureHandler(void (*on_exhausted)(), unsigned long long cap_bytes) {
  detail::g_on_exhausted.store(on_exhausted);
  detail::g_process_cap.store(
      static_cast<long long>(std::min<unsigned long long>(cap_bytes, 1ull << 62)));
}

}  // namespace KVXML
