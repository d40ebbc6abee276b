// Counts every heap allocation of the process, ours and the client
// library's, at malloc: benchmarks report allocations per row from it.
// Include from exactly one source file of a benchmark executable (it
// defines the C allocation functions).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
