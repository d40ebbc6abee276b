// Arena prefaulting around bulk row building (see Python_ArenaPrefault.h).
#include "python/Python_ArenaPrefault.h"

#include <sys/mman.h>

#include <cerrno>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zq {

namespace {

// Values below which a fetch leaves the allocator alone: about 1 MiB of
// objects at the smallest (an int and a tuple slot per value).
constexpr long long kMinValues = 32 * 1024;

int g_depth = 0;
PyObjectArenaAllocator g_saved{};
bool g_populateWorks = true;

void* PrefaultAlloc(void* ctx, size_t size) {
  void* arena = g_saved.alloc(ctx, size);
  if (arena && g_populateWorks && madvise(arena, size, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    g_populateWorks = false;  // a kernel without it: plain faults, as before
  return arena;
}

void PrefaultFree(void* ctx, void* arena, size_t size) { g_saved.free(ctx, arena, size); }

}  // namespace

TPythonArenaPrefault::TPythonArenaPrefault(long long rows, long long columns) {
  if (!g_populateWorks || rows <= 0 || columns <= 0 || rows * (columns + 1) < kMinValues) return;
  active_ = true;
  if (g_depth++ > 0) return;
  PyObjectArenaAllocator current{};
  PyObject_GetArenaAllocator(&current);
  if (current.alloc == PrefaultAlloc) return;  // left in place by an outer scope's replacer
  g_saved = current;
  PyObjectArenaAllocator mine{current.ctx, PrefaultAlloc, PrefaultFree};
  PyObject_SetArenaAllocator(&mine);
}

TPythonArenaPrefault::~TPythonArenaPrefault() {
  if (!active_ || --g_depth > 0) return;
  PyObjectArenaAllocator current{};
  PyObject_GetArenaAllocator(&current);
  if (current.alloc == PrefaultAlloc) PyObject_SetArenaAllocator(&g_saved);
}

}  // namespace zq
