// File: src/kvuxml/KvUXMLOverride.h
// Whether an object's class replaces one virtual member of a library class: the streams read and
// write in place where a derived class keeps the library's member, whatever else it overrides.
#pragma once

#include <cstddef>
#include <cstring>

namespace kvuxml {

// The table of virtual members an object points at, as this compiler lays objects out.
inline const void* VirtualTableOf(const void* object) {
  const void* table = nullptr;
  std::memcpy(&table, object, sizeof table);
  return table;
}

// True when `object`, seen as its `Base` part, calls `Base`'s own `member`: its class (Base or
// one derived from it) does not override that member. `own_table` is the table of a plain
// `Base` (VirtualTableOf in Base's constructor). Answers false whenever it cannot tell, which
// costs speed and never correctness. `member` must be a virtual member of Base.
template <class Base, class Member>
bool KeepsOwnMember(const Base* object, const void* own_table, Member Base::*member) {
  const void* table = VirtualTableOf(object);
  if (table == own_table) return true;
#if defined(__GXX_ABI_VERSION) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__))
  // A pointer to a virtual member holds its slot's offset in the table: offset + 1 in the first
  // word on x86, the offset itself with the low bit of the second word set on Arm.
  struct Representation {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(member) == sizeof(Representation), "unexpected member pointer layout");
  Representation r;
  std::memcpy(&r, &member, sizeof r);
  if (r.adjustment != 0 && r.adjustment != 1) return false;
#if defined(__aarch64__) || defined(__arm__)
  if ((r.adjustment & 1) == 0) return false;
  const std::ptrdiff_t offset = r.pointer;
#else
  if ((r.pointer & 1) == 0 || r.adjustment != 0) return false;
  const std::ptrdiff_t offset = r.pointer - 1;
#endif
  if (offset < 0 || offset % static_cast<std::ptrdiff_t>(sizeof(void*)) != 0) return false;
  const auto slot = static_cast<std::size_t>(offset) / sizeof(void*);
  const void* mine = nullptr;
  const void* theirs = nullptr;
  std::memcpy(&mine, static_cast<const char*>(own_table) + slot * sizeof(void*), sizeof mine);
  std::memcpy(&theirs, static_cast<const char*>(table) + slot * sizeof(void*), sizeof theirs);
  return mine == theirs;
#else
  (void)member;
  return false;
#endif
}

}  // namespace kvuxml
