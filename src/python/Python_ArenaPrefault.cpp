// Arena prefaulting around bulk row building (see Python_ArenaPrefault.h).
#include "python/Python_ArenaPrefault.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zq {

namespace {

// Bytes below which a fetch leaves the allocator alone.
constexpr size_t kMinBytes = 1u << 20;
// Below this a fetch is over in milliseconds, and the helpers' start and
// the unmapping of what they touched ahead weigh against what they save.
constexpr size_t kMinRegionBytes = 16u << 20;
// Helpers stay at most this far ahead of the builder, so an estimate that
// was too high costs little touching that is thrown away.
constexpr size_t kAheadBytes = 64u << 20;
// A helper makes an arena present in about three times what the builder
// takes to fill one with rows (on the virtual machines where it matters).
constexpr int kMaxHelpers = 3;

enum : uint8_t { kUntouched = 0, kTouching = 1, kReady = 2, kHanded = 3, kGone = 4 };

// A mapping cut into arenas of one size; shared by the builder (under the
// GIL) and the helpers (claim, touch, mark ready).
struct TRegion {
  uint8_t* Base = nullptr;
  size_t ArenaSize = 0;
  size_t Count = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> State;
  std::atomic<size_t> NextClaim{0};  // arenas below were claimed by someone
  std::atomic<size_t> Handed{0};     // arenas handed out so far
  std::atomic<bool> Stop{false};
  size_t Scan = 0;  // builder: arenas below are handed out or gone
  size_t Live = 0;  // handed out and not freed (GIL)
  size_t HandedReady = 0, HandedOwn = 0;

  uint8_t* Arena(size_t i) const { return Base + i * ArenaSize; }
  // Handed out (and perhaps freed since): no helper or builder takes it.
  bool Out(size_t i, std::memory_order order) const {
    const uint8_t s = State[i].load(order);
    return s == kHanded || s == kGone;
  }
  // The builder takes arena i.
  uint8_t* Hand(size_t i, bool ready) {
    State[i].store(kHanded, std::memory_order_relaxed);
    ++(ready ? HandedReady : HandedOwn);
    ++Live;
    Handed.fetch_add(1, std::memory_order_relaxed);
    return Arena(i);
  }
  bool Holds(const void* p) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= Base && b < Base + Count * ArenaSize;
  }
};

int g_depth = 0;
PyObjectArenaAllocator g_saved{};
bool g_installed = false;
bool g_populateWorks = true;
// Never destroyed: an arena may be freed, or a scope left open, as the
// process exits (a thread object destroyed while joinable would end it).
auto& g_regions = *new std::vector<std::unique_ptr<TRegion>>;  // open or with arenas out
TRegion* g_open = nullptr;                                      // the outermost scope's region
size_t g_pendingBytes = 0;  // the open scope's estimate, until its first arena
auto& g_helpers = *new std::vector<std::thread>;
TPythonArenaPrefault::TStats g_last{};

void Populate(void* arena, size_t size) {
  if (g_populateWorks && madvise(arena, size, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    g_populateWorks = false;  // a kernel without it: plain faults, as before
}

// Makes an arena present and reads one byte of each page, so the first
// touch of each page is paid here rather than by the builder.
void Touch(uint8_t* arena, size_t size) {
  if (madvise(arena, size, MADV_POPULATE_WRITE) != 0) return;  // the builder faults them itself
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  unsigned sink = 0;
  for (size_t at = 0; at < size; at += page) sink += *static_cast<volatile uint8_t*>(arena + at);
  (void)sink;
}

void Helper(TRegion* r) {
  for (;;) {
    if (r->Stop.load(std::memory_order_acquire)) return;
    const size_t next = r->NextClaim.load(std::memory_order_relaxed);
    if (next >= r->Count) return;
    // Not too far ahead of the builder.
    if ((next - std::min(next, r->Handed.load(std::memory_order_relaxed))) * r->ArenaSize >= kAheadBytes) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const size_t i = r->NextClaim.fetch_add(1, std::memory_order_acq_rel);
    if (i >= r->Count) return;
    r->State[i].store(kTouching, std::memory_order_relaxed);
    Touch(r->Arena(i), r->ArenaSize);
    r->State[i].store(kReady, std::memory_order_release);
  }
}

// An arena of the open region for the builder: a ready one if any, else a
// fresh one it populates itself, else one a helper is finishing; nullptr
// when the region is used up or made for another size.
void* TakeArena(TRegion* r, size_t size) {
  if (size != r->ArenaSize) return nullptr;
  for (;;) {
    const size_t claimed = std::min(r->NextClaim.load(std::memory_order_acquire), r->Count);
    while (r->Scan < claimed && r->Out(r->Scan, std::memory_order_acquire)) ++r->Scan;
    bool pending = false;
    for (size_t i = r->Scan; i < claimed; ++i) {
      const uint8_t s = r->State[i].load(std::memory_order_acquire);
      if (s == kReady) return r->Hand(i, true);
      // Claimed by a helper that has not marked it yet, or touching it.
      if (s == kUntouched || s == kTouching) pending = true;
    }
    const size_t i = r->NextClaim.fetch_add(1, std::memory_order_acq_rel);
    if (i < r->Count) {
      uint8_t* arena = r->Hand(i, false);
      Populate(arena, size);
      return arena;
    }
    if (!pending) return nullptr;
    std::this_thread::yield();
  }
}

int HelperCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min(cpus - 1, kMaxHelpers);
}

void OpenRegion(size_t bytes, size_t arenaSize);

void* PrefaultAlloc(void* ctx, size_t size) {
  if (g_pendingBytes > 0 && g_depth > 0) {
    // The scope's first arena: its size is the allocator's arena size.
    const size_t bytes = g_pendingBytes;
    g_pendingBytes = 0;
    OpenRegion(bytes, size);
  }
  if (g_open && g_depth > 0) {
    if (void* arena = TakeArena(g_open, size)) return arena;
  }
  void* arena = g_saved.alloc(ctx, size);
  if (arena && g_depth > 0) Populate(arena, size);
  return arena;
}

void RestoreIfIdle() {
  if (!g_installed || g_depth > 0 || !g_regions.empty()) return;
  PyObjectArenaAllocator current{};
  PyObject_GetArenaAllocator(&current);
  // Hooks set over ours may still call them: then ours stay as they are.
  if (current.alloc != PrefaultAlloc) return;
  PyObject_SetArenaAllocator(&g_saved);
  g_installed = false;
}

void DropRegion(TRegion* r) {
  for (auto it = g_regions.begin(); it != g_regions.end(); ++it) {
    if (it->get() == r) {
      g_regions.erase(it);
      return;
    }
  }
}

void PrefaultFree(void* ctx, void* arena, size_t size) {
  for (const auto& region : g_regions) {
    TRegion* r = region.get();
    if (!r->Holds(arena)) continue;
    const size_t i = static_cast<size_t>(static_cast<uint8_t*>(arena) - r->Base) / r->ArenaSize;
    // The addresses of a region's arenas that went back to the kernel may
    // have been mapped again since, for another region or arena: only an
    // arena still out is this region's.
    if (size != r->ArenaSize || r->Arena(i) != arena ||
        r->State[i].load(std::memory_order_acquire) != kHanded)
      continue;
    munmap(arena, size);
    r->State[i].store(kGone, std::memory_order_relaxed);
    if (--r->Live == 0 && r != g_open) {
      DropRegion(r);
      RestoreIfIdle();
    }
    return;
  }
  g_saved.free(ctx, arena, size);
}

void Install() {
  if (g_installed) return;
  PyObjectArenaAllocator current{};
  PyObject_GetArenaAllocator(&current);
  g_installed = true;
  if (current.alloc == PrefaultAlloc) return;  // left in place by an earlier scope
  g_saved = current;
  PyObjectArenaAllocator mine{current.ctx, PrefaultAlloc, PrefaultFree};
  PyObject_SetArenaAllocator(&mine);
}

void OpenRegion(size_t bytes, size_t arenaSize) {
  if (bytes < kMinRegionBytes || arenaSize == 0 || arenaSize % 4096 != 0) return;
  const int helpers = HelperCount();
  if (helpers <= 0) return;
  auto r = std::make_unique<TRegion>();
  r->ArenaSize = arenaSize;
  r->Count = (bytes + arenaSize - 1) / arenaSize;
  void* base = mmap(nullptr, r->Count * r->ArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  r->Base = static_cast<uint8_t*>(base);
  r->State = std::make_unique<std::atomic<uint8_t>[]>(r->Count);
  for (size_t i = 0; i < r->Count; ++i) r->State[i].store(kUntouched, std::memory_order_relaxed);
  TRegion* region = r.get();
  g_regions.push_back(std::move(r));
  g_open = region;
  g_last.Base = region->Base;
  g_last.ArenaSize = region->ArenaSize;
  g_last.Arenas = region->Count;
  try {
    for (int h = 0; h < helpers; ++h) {
      g_helpers.emplace_back(Helper, region);
      ++g_last.Helpers;
    }
  } catch (const std::system_error&) {
    // No thread to be had: the builder populates the arenas itself.
  }
}

void CloseRegion() {
  TRegion* r = g_open;
  if (!r) return;
  g_open = nullptr;
  r->Stop.store(true, std::memory_order_release);
  for (std::thread& t : g_helpers) t.join();
  g_helpers.clear();
  g_last.HandedReady = r->HandedReady;
  g_last.HandedOwn = r->HandedOwn;
  // What was not handed out goes now, in runs.
  for (size_t i = 0; i < r->Count;) {
    if (r->Out(i, std::memory_order_relaxed)) {
      ++i;
      continue;
    }
    size_t end = i;
    for (; end < r->Count && !r->Out(end, std::memory_order_relaxed); ++end) r->State[end].store(kGone, std::memory_order_relaxed);
    munmap(r->Arena(i), (end - i) * r->ArenaSize);
    i = end;
  }
  if (r->Live == 0) DropRegion(r);
}

}  // namespace

TPythonArenaPrefault::TPythonArenaPrefault(long long rows, size_t bytesPerRow) {
  if (!g_populateWorks || rows <= 0 || bytesPerRow == 0 ||
      static_cast<unsigned long long>(rows) > (1ull << 40) / bytesPerRow)
    return;
  const size_t bytes = static_cast<size_t>(rows) * bytesPerRow;
  if (bytes < kMinBytes) return;
  active_ = true;
  if (g_depth++ > 0) return;
  Install();
  g_last = {};
  g_pendingBytes = bytes;
}

TPythonArenaPrefault::~TPythonArenaPrefault() {
  if (!active_ || --g_depth > 0) return;
  g_pendingBytes = 0;
  CloseRegion();
  RestoreIfIdle();
}

TPythonArenaPrefault::TStats TPythonArenaPrefault::LastStats() { return g_last; }

size_t TPythonArenaPrefault::LiveRegions() { return g_regions.size(); }

}  // namespace zq
