// File: platform/xmlparser/src/xslt/KvXmlArena.cpp
// The transforming process's heap: 60 size classes, each on 2 MiB units of its own.
#include "KvXmlArena.h"

#include <kvxml/KVXML.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace KVXML {
namespace detail {

bool g_arena_in_force = false;

namespace {

// A unit is 2 MiB of address space on its own alignment, taken with mmap on demand (so that an
// address-space limit counts it) and never given back: the process ends instead. Its first bytes
// name the size class of the blocks that follow; a block carries no header.
constexpr std::uintptr_t kUnitBits = 21;
constexpr std::size_t kUnit = std::size_t(1) << kUnitBits;
constexpr std::size_t kUnitHeader = 64;
// Blocks above this go to the C library (which maps the large ones by themselves).
constexpr std::size_t kLargest = std::size_t(256) << 10;
constexpr int kClasses = 60;
// Units are backed by huge pages once the arena holds this much, and then only for a class that
// has filled a unit before: a small transformation does not fault in 2 MiB per class it uses.
constexpr std::size_t kHugeFrom = std::size_t(32) << 20;

struct UnitHeader {
  std::uint32_t block_size;
  std::uint32_t index;
};

struct SizeClass {
  void* free_list = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t units = 0;  // units taken so far
};

// 8-byte steps to 128, then four steps per doubling to kLargest.
int ClassOf(std::size_t size) {
  if (size <= 128) return size == 0 ? 0 : static_cast<int>((size + 7) / 8) - 1;
  const std::size_t m = size - 1;
  const int p = 63 - __builtin_clzll(m);
  const int step = static_cast<int>((m >> (p - 2)) & 3);
  return 16 + (p - 7) * 4 + step;
}

std::size_t SizeOfClass(int index) {
  if (index < 16) return static_cast<std::size_t>(index + 1) * 8;
  const int p = 7 + (index - 16) / 4;
  const int step = (index - 16) % 4;
  return (std::size_t(1) << p) + static_cast<std::size_t>(step + 1) * (std::size_t(1) << (p - 2));
}

// Which 2 MiB units of the address space are the arena's: one bitmap of 512 units per GiB.
constexpr std::uintptr_t kGigaBits = 30;
constexpr std::size_t kGigas = std::size_t(1) << (47 - kGigaBits);
std::atomic<std::atomic<std::uint64_t>*> g_units[kGigas];

bool Owned(const void* block) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t giga = at >> kGigaBits;
  if (giga >= kGigas) return false;
  const std::atomic<std::uint64_t>* bits = g_units[giga].load(std::memory_order_acquire);
  if (!bits) return false;
  const std::uintptr_t unit = (at >> kUnitBits) & 511;
  return (bits[unit >> 6].load(std::memory_order_relaxed) >> (unit & 63)) & 1;
}

// While units are mapped.
bool MarkOwned(const void* base) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t giga = at >> kGigaBits;
  if (giga >= kGigas) return false;
  std::atomic<std::uint64_t>* bits = g_units[giga].load(std::memory_order_relaxed);
  if (!bits) {
    void* fresh = std::calloc(8, sizeof(std::atomic<std::uint64_t>));
    if (!fresh) return false;
    bits = static_cast<std::atomic<std::uint64_t>*>(fresh);
    g_units[giga].store(bits, std::memory_order_release);
  }
  const std::uintptr_t unit = (at >> kUnitBits) & 511;
  bits[unit >> 6].fetch_or(std::uint64_t(1) << (unit & 63), std::memory_order_relaxed);
  return true;
}

// Each thread takes blocks from lists of its own and puts a freed block on its own lists,
// whichever thread took it: only the mapping of units is shared.
std::atomic<bool> g_mapping{false};
std::size_t g_mapped = 0;
char* g_hint = nullptr;
thread_local SizeClass t_classes[kClasses] __attribute__((tls_model("initial-exec")));

// A fresh unit on its alignment (on huge pages where `huge` asks and the arena is large), or
// null when the address space has none left.
char* MapUnitLocked(bool huge);

char* MapUnit(bool huge) {
  while (g_mapping.exchange(true, std::memory_order_acquire)) __builtin_ia32_pause();
  char* unit = MapUnitLocked(huge);
  g_mapping.store(false, std::memory_order_release);
  return unit;
}

char* MapUnitLocked(bool huge) {
  void* at = mmap(g_hint, kUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(at);
  if ((reinterpret_cast<std::uintptr_t>(base) & (kUnit - 1)) != 0) {
    munmap(base, kUnit);
    at = mmap(nullptr, 2 * kUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    char* wide = static_cast<char*>(at);
    const std::uintptr_t skip =
        (kUnit - (reinterpret_cast<std::uintptr_t>(wide) & (kUnit - 1))) & (kUnit - 1);
    base = wide + skip;
    if (skip != 0) munmap(wide, skip);
    munmap(base + kUnit, kUnit - skip);
  }
  if (!MarkOwned(base)) {
    munmap(base, kUnit);
    return nullptr;
  }
  g_mapped += kUnit;
  g_hint = base - kUnit;
#ifdef MADV_HUGEPAGE
  if (huge && g_mapped >= kHugeFrom) madvise(base, kUnit, MADV_HUGEPAGE);
#endif
  return base;
}

// The first block of a fresh unit for class `index`; out of line, so that the calls that find a
// block at hand stay short.
__attribute__((noinline)) void* TakeFromFreshUnit(int index) {
  SizeClass& c = t_classes[index];
  const std::size_t size = SizeOfClass(index);
  char* unit = MapUnit(c.units > 0);
  if (!unit) return nullptr;
  ++c.units;
  UnitHeader* header = reinterpret_cast<UnitHeader*>(unit);
  header->block_size = static_cast<std::uint32_t>(size);
  header->index = static_cast<std::uint32_t>(index);
  c.next = unit + kUnitHeader + size;
  c.end = unit + kUnit;
  return unit + kUnitHeader;
}

// A block of class `index` for the calling thread, or null.
void* Take(int index) {
  SizeClass& c = t_classes[index];
  if (void* block = c.free_list) {
    c.free_list = *static_cast<void**>(block);
    return block;
  }
  const std::size_t size = SizeOfClass(index);
  if (!c.next || static_cast<std::size_t>(c.end - c.next) < size) return TakeFromFreshUnit(index);
  void* block = c.next;
  c.next += size;
  return block;
}

const UnitHeader& HeaderOf(const void* block) {
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block) & ~(kUnit - 1);
  return *reinterpret_cast<const UnitHeader*>(base);
}

std::size_t BlockSize(const void* block) {
  return HeaderOf(block).block_size;
}

}  // namespace

void ChooseArena() {
  g_arena_in_force = true;
}

void* ArenaMalloc(std::size_t size) {
  if (size > kLargest) return std::malloc(size);
  return Take(ClassOf(size));
}

void ArenaFree(void* block) {
  if (!block) return;
  if (!Owned(block)) {
    std::free(block);
    return;
  }
  SizeClass& c = t_classes[HeaderOf(block).index];
  *static_cast<void**>(block) = c.free_list;
  c.free_list = block;
}

void* ArenaRealloc(void* block, std::size_t size) {
  if (!block) return ArenaMalloc(size);
  if (size == 0) {
    ArenaFree(block);
    return nullptr;
  }
  if (!Owned(block)) {
    // The C library's block stays the C library's, unless it shrinks into a class.
    if (size > kLargest) return std::realloc(block, size);
    void* moved = ArenaMalloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    std::free(block);
    return moved;
  }
  const std::size_t had = BlockSize(block);
  // Kept where it fits and does not waste more than half of its block.
  if (size <= had && (size > had / 2 || had <= 16)) return block;
  void* moved = ArenaMalloc(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, std::min(size, had));
  ArenaFree(block);
  return moved;
}

std::size_t ArenaUsableSize(void* block) {
  if (!block) return 0;
  return Owned(block) ? BlockSize(block) : malloc_usable_size(block);
}

}  // namespace detail

void UseTransformArena() {
  detail::ChooseArena();
}

}  // namespace KVXML
