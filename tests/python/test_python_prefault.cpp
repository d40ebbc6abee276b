// Arena prefaulting: the scope's hooks driven as the object allocator
// drives them (an arena of one size at a time, freed in any order, some
// after the scope), with the kernel's view of the mappings as the judge.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "python/Python_ArenaPrefault.h"

namespace zq {
namespace {

constexpr size_t kArena = 1u << 20;

PyObjectArenaAllocator Hooks() {
  PyObjectArenaAllocator hooks{};
  PyObject_GetArenaAllocator(&hooks);
  return hooks;
}

bool SameHooks(const PyObjectArenaAllocator& a, const PyObjectArenaAllocator& b) {
  return a.ctx == b.ctx && a.alloc == b.alloc && a.free == b.free;
}

// Whether a page is mapped, by the kernel's word (mincore fails with ENOMEM
// on an unmapped address).
bool Mapped(const void* p) {
  unsigned char resident = 0;
  return mincore(const_cast<void*>(p), 4096, &resident) == 0 || errno != ENOMEM;
}

int Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(PythonArenaPrefault, RegionArenasAreHandedOnceAndGoBackToTheKernel) {
  if (Cpus() < 2) GTEST_SKIP() << "one processor: no helpers, no region";
  const PyObjectArenaAllocator before = Hooks();
  std::vector<uint8_t*> arenas;
  TPythonArenaPrefault::TStats stats;
  {
    // 40 MB of rows: a region of 39 arenas; 60 are taken, the rest from
    // the hooks that were in place.
    TPythonArenaPrefault scope(100000, 400);
    const PyObjectArenaAllocator hooks = Hooks();
    ASSERT_FALSE(SameHooks(hooks, before));
    {
      // A nested scope counts only: it opens nothing of its own.
      TPythonArenaPrefault nested(100000, 400);
      EXPECT_TRUE(SameHooks(Hooks(), hooks));
    }
    EXPECT_TRUE(SameHooks(Hooks(), hooks));
    for (int i = 0; i < 60; ++i) {
      auto* a = static_cast<uint8_t*>(hooks.alloc(hooks.ctx, kArena));
      ASSERT_NE(a, nullptr);
      std::memset(a, i + 1, kArena);
      arenas.push_back(a);
      // Now and then the builder is slower than the helpers.
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One arena freed while the scope is open.
    hooks.free(hooks.ctx, arenas[5], kArena);
    EXPECT_FALSE(Mapped(arenas[5]));
  }
  stats = TPythonArenaPrefault::LastStats();
  EXPECT_EQ(stats.Arenas, 39u);
  EXPECT_EQ(stats.ArenaSize, kArena);
  EXPECT_GE(stats.Helpers, 1);
  EXPECT_EQ(stats.HandedReady + stats.HandedOwn, 39u);
  EXPECT_GT(stats.HandedReady, 0u) << "no arena was ready when the builder came";
  // Every arena is its own memory, its contents as written: a helper
  // touching an arena after it was handed out would not change them, but
  // an arena handed out twice would.
  std::vector<uint8_t*> sorted(arenas);
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) ASSERT_GE(static_cast<size_t>(sorted[i] - sorted[i - 1]), kArena);
  for (size_t i = 0; i < arenas.size(); ++i) {
    if (i == 5) continue;
    const uint8_t want = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(std::all_of(arenas[i], arenas[i] + kArena, [want](uint8_t b) { return b == want; })) << i;
  }
  // The region's arenas were all handed out; while they are out the hooks
  // stay (their free must see them).
  const auto* base = static_cast<const uint8_t*>(stats.Base);
  size_t fromRegion = 0;
  for (uint8_t* a : arenas) fromRegion += a >= base && a < base + stats.Arenas * kArena;
  EXPECT_EQ(fromRegion, 39u);
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 1u);
  EXPECT_FALSE(SameHooks(Hooks(), before));
  // Freed in another order than taken, through the hooks in place.
  const PyObjectArenaAllocator hooks = Hooks();
  for (size_t i = arenas.size(); i-- > 0;) {
    if (i == 5) continue;
    hooks.free(hooks.ctx, arenas[i], kArena);
    EXPECT_FALSE(Mapped(arenas[i])) << i;
  }
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 0u);
  EXPECT_TRUE(SameHooks(Hooks(), before));
  for (size_t i = 0; i < stats.Arenas; ++i) EXPECT_FALSE(Mapped(base + i * kArena)) << i;
}

TEST(PythonArenaPrefault, WhatTheScopeDidNotUseIsUnmappedAtItsEnd) {
  if (Cpus() < 2) GTEST_SKIP() << "one processor: no helpers, no region";
  const PyObjectArenaAllocator before = Hooks();
  uint8_t* taken;
  {
    TPythonArenaPrefault scope(100000, 400);
    const PyObjectArenaAllocator hooks = Hooks();
    taken = static_cast<uint8_t*>(hooks.alloc(hooks.ctx, kArena));
    ASSERT_NE(taken, nullptr);
    // Long enough for the helpers to touch ahead of the builder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const TPythonArenaPrefault::TStats stats = TPythonArenaPrefault::LastStats();
  ASSERT_EQ(stats.Arenas, 39u);
  const auto* base = static_cast<const uint8_t*>(stats.Base);
  for (size_t i = 0; i < stats.Arenas; ++i) {
    const uint8_t* a = base + i * kArena;
    EXPECT_EQ(Mapped(a), a == taken) << i;
  }
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 1u);
  const PyObjectArenaAllocator hooks = Hooks();
  // The kernel may map the addresses the region gave back for something
  // else, such as an arena of the hooks that were in place: freeing that
  // one unmaps it, whatever the region's record says of the address.
  void* reused = const_cast<uint8_t*>(base) + (taken == base ? kArena : 0);
  void* again = mmap(reused, kArena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, reused);
  hooks.free(hooks.ctx, again, kArena);
  EXPECT_FALSE(Mapped(reused));
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 1u);
  hooks.free(hooks.ctx, taken, kArena);
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 0u);
  EXPECT_TRUE(SameHooks(Hooks(), before));

  // A scope in which no arena is asked for opens no region and leaves the
  // hooks as they were; so does a fetch too small to be worth it.
  { TPythonArenaPrefault scope(100000, 400); }
  EXPECT_TRUE(SameHooks(Hooks(), before));
  EXPECT_EQ(TPythonArenaPrefault::LiveRegions(), 0u);
  {
    TPythonArenaPrefault small(100, 64);
    EXPECT_TRUE(SameHooks(Hooks(), before));
  }
}

}  // namespace
}  // namespace zq
