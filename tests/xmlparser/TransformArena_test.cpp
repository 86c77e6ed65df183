// File: TransformArena_test.cpp
// The transforming process's heap: blocks of every class keep their bytes through realloc,
// the C library's blocks pass through it, threads share blocks, and an address limit ends in null.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../../platform/xmlparser/src/xslt/KvXmlArena.h"
#include "KvHostile.h"

namespace {

using namespace KVXML::detail;

void Fill(void* block, std::size_t size, unsigned seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
}

// The first mismatching offset, or `size` when all of it holds the pattern.
std::size_t Check(const void* block, std::size_t size, unsigned seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != static_cast<unsigned char>(seed + i * 7)) return i;
  return size;
}

// Sizes at and around the edges of the classes, the largest class and past it.
std::vector<std::size_t> EdgeSizes() {
  std::vector<std::size_t> sizes = {0, 1, 7, 8, 9, 15, 16, 17, 120, 127, 128, 129, 160, 161};
  for (std::size_t p = 256; p <= (std::size_t(256) << 10); p *= 2)
    for (std::size_t s : {p - 1, p, p + 1, p + p / 4, p + p / 4 + 1}) sizes.push_back(s);
  sizes.push_back(std::size_t(3) << 20);
  return sizes;
}

TEST(TransformArena, BlocksOfEveryClassHoldTheirBytesAndDoNotOverlap) {
  for (std::size_t size : EdgeSizes()) {
    SCOPED_TRACE(size);
    std::vector<void*> blocks;
    for (unsigned i = 0; i < 40; ++i) {
      void* block = ArenaMalloc(size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
      EXPECT_GE(ArenaUsableSize(block), size);
      Fill(block, ArenaUsableSize(block), i);
      blocks.push_back(block);
    }
    for (unsigned i = 0; i < blocks.size(); ++i)
      EXPECT_EQ(Check(blocks[i], ArenaUsableSize(blocks[i]), i), ArenaUsableSize(blocks[i]));
    // Freed and taken again: a block comes back whole, still apart from the others.
    for (unsigned i = 0; i < blocks.size(); i += 2) ArenaFree(blocks[i]);
    for (unsigned i = 0; i < blocks.size(); i += 2) {
      blocks[i] = ArenaMalloc(size);
      ASSERT_NE(blocks[i], nullptr);
      Fill(blocks[i], size, i);
    }
    for (unsigned i = 0; i < blocks.size(); ++i) EXPECT_EQ(Check(blocks[i], size, i), size);
    for (void* block : blocks) ArenaFree(block);
  }
}

TEST(TransformArena, ReallocKeepsThePrefixAcrossClassesAndTheLargeBlocks) {
  // Grows and shrinks within a class, through the small classes, into the C library's large
  // blocks and back. After each step a block of the same size is taken beside it: a block that
  // grew over its class would overwrite one of them.
  const std::size_t steps[] = {1,         24,      23,      200,    300, 290,     4000, 4500,
                               300 << 10, 5 << 20, 2 << 20, 100000, 40,  1 << 20, 9,    0};
  void* block = nullptr;
  std::size_t kept = 0;
  std::vector<std::pair<void*, std::size_t>> beside;
  for (std::size_t size : steps) {
    SCOPED_TRACE(size);
    void* moved = ArenaRealloc(block, size);
    if (size == 0) {
      EXPECT_EQ(moved, nullptr);
      break;
    }
    ASSERT_NE(moved, nullptr);
    const std::size_t common = std::min(kept, size);
    EXPECT_EQ(Check(moved, common, 3), common);
    EXPECT_GE(ArenaUsableSize(moved), size);
    Fill(moved, size, 3);
    block = moved;
    kept = size;
    void* next = ArenaMalloc(size);
    ASSERT_NE(next, nullptr);
    Fill(next, size, 11);
    beside.push_back({next, size});
  }
  for (const auto& [other, size] : beside) {
    EXPECT_EQ(Check(other, size, 11), size);
    ArenaFree(other);
  }
}

TEST(TransformArena, BlocksOfTheCLibraryPassThrough) {
  // Had before the arena was chosen: freed, measured and resized as the C library's.
  for (std::size_t size : {std::size_t(10), std::size_t(5000), std::size_t(1) << 20}) {
    SCOPED_TRACE(size);
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    Fill(block, size, 5);
    EXPECT_GE(ArenaUsableSize(block), size);
    void* moved = ArenaRealloc(block, size * 2);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(Check(moved, size, 5), size);
    void* shrunk = ArenaRealloc(moved, 16);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(Check(shrunk, std::min<std::size_t>(size, 16), 5), std::min<std::size_t>(size, 16));
    ArenaFree(shrunk);
    void* other = std::malloc(size);
    ArenaFree(other);
  }
}

TEST(TransformArena, BlocksTakenOnOneThreadAreFreedAndReusedOnAnother) {
  std::vector<void*> blocks(20000);
  std::thread taker([&] {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = ArenaMalloc(8 + i % 300);
      if (blocks[i]) Fill(blocks[i], 8 + i % 300, static_cast<unsigned>(i));
    }
  });
  taker.join();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_NE(blocks[i], nullptr);
    ASSERT_EQ(Check(blocks[i], 8 + i % 300, static_cast<unsigned>(i)), 8 + i % 300);
    ArenaFree(blocks[i]);
  }
  // Taken again here while the other thread's fresh blocks are in use there.
  std::vector<void*> again(blocks.size());
  std::thread other([&] {
    for (std::size_t i = 0; i < 5000; ++i) Fill(ArenaMalloc(64), 64, 1);
  });
  for (std::size_t i = 0; i < again.size(); ++i) {
    again[i] = ArenaMalloc(8 + i % 300);
    ASSERT_NE(again[i], nullptr);
    Fill(again[i], 8 + i % 300, static_cast<unsigned>(i + 1));
  }
  other.join();
  for (std::size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(Check(again[i], 8 + i % 300, static_cast<unsigned>(i + 1)), 8 + i % 300);
}

TEST(TransformArena, AnAddressLimitEndsInNullWithinIt) {
  if (!kvtest::hostile::AddressSpaceLimited())
    GTEST_SKIP() << "the sanitizers' shadow memory takes the address space";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 64 MiB more than the address space in use now; each class maps 2 MiB at a time.
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const unsigned long long in_use = static_cast<unsigned long long>(pages) * 4096;
    limit.rlim_cur = in_use + (64ull << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    unsigned long long had = 0;
    for (;;) {
      void* block = ArenaMalloc(1000);
      if (!block) break;
      std::memset(block, 1, 1000);
      had += 1000;
      if (had > (128ull << 20)) _exit(2);  // the limit did not hold
    }
    _exit(had > (32ull << 20) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
