// File: platform/xmlparser/src/xslt/KvXmlArena.h
// The heap of a process that only transforms: size classes on 2 MiB units, never given back.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace KVXML {
namespace detail {

// True once the process has chosen the arena; read on every allocation of libxml2.
extern bool g_arena_in_force;

// Puts the arena in force for the allocations that follow (blocks had before stay the C
// library's and are given back to it). Not undone; meant for a process about to end.
void ChooseArena();

// malloc, realloc, free and malloc_usable_size over the arena. A block the arena did not
// hand out (a large one, or one from before it was chosen) is passed to the C library.
// A failed allocation answers null, as the C library's does. Visible from a shared library
// too, for the allocator's own tests.
#pragma GCC visibility push(default)
void* ArenaMalloc(std::size_t size);
void* ArenaRealloc(void* block, std::size_t size);
void ArenaFree(void* block);
std::size_t ArenaUsableSize(void* block);
#pragma GCC visibility pop

// The heap libxml2's allocations come from: the arena where it is in force, else the C library.
inline void* HeapMalloc(std::size_t size) {
  return g_arena_in_force ? ArenaMalloc(size) : std::malloc(size);
}
inline void* HeapRealloc(void* block, std::size_t size) {
  return g_arena_in_force ? ArenaRealloc(block, size) : std::realloc(block, size);
}
inline void HeapFree(void* block) {
  if (g_arena_in_force)
    ArenaFree(block);
  else
    std::free(block);
}
inline std::size_t HeapUsableSize(void* block) {
  return g_arena_in_force ? ArenaUsableSize(block) : malloc_usable_size(block);
}

}  // namespace detail
}  // namespace KVXML
