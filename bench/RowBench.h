// Shared by the row benchmarks: the MariaDB C client library loaded with
// dlopen (so the build does not depend on it; only the functions the
// benchmarks call are resolved) and the rows/s and allocations-per-row
// counters. Include after AllocCounter.h.
#pragma once

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>

namespace {

struct LibMariaDb {
  void* handle = nullptr;
  void* (*init)(void*) = nullptr;
  void* (*connect)(void*, const char*, const char*, const char*, const char*, unsigned, const char*,
                   unsigned long) = nullptr;
  int (*query)(void*, const char*) = nullptr;
  void* (*store_result)(void*) = nullptr;
  void* (*use_result)(void*) = nullptr;
  char** (*fetch_row)(void*) = nullptr;
  unsigned long* (*fetch_lengths)(void*) = nullptr;
  void (*free_result)(void*) = nullptr;
  void (*close)(void*) = nullptr;

  bool Load() {
    handle = dlopen("libmariadb.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    init = reinterpret_cast<decltype(init)>(dlsym(handle, "mysql_init"));
    connect = reinterpret_cast<decltype(connect)>(dlsym(handle, "mysql_real_connect"));
    query = reinterpret_cast<decltype(query)>(dlsym(handle, "mysql_query"));
    store_result = reinterpret_cast<decltype(store_result)>(dlsym(handle, "mysql_store_result"));
    use_result = reinterpret_cast<decltype(use_result)>(dlsym(handle, "mysql_use_result"));
    fetch_row = reinterpret_cast<decltype(fetch_row)>(dlsym(handle, "mysql_fetch_row"));
    fetch_lengths = reinterpret_cast<decltype(fetch_lengths)>(dlsym(handle, "mysql_fetch_lengths"));
    free_result = reinterpret_cast<decltype(free_result)>(dlsym(handle, "mysql_free_result"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "mysql_close"));
    return init && connect && query && store_result && use_result && fetch_row && fetch_lengths &&
           free_result && close;
  }
};

void Report(benchmark::State& state, uint64_t rows, uint64_t allocs) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["allocs/row"] = rows ? static_cast<double>(allocs) / static_cast<double>(rows) : 0;
}

}  // namespace
