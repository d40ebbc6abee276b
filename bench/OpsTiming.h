// Operations per second for the benchmarks that print their own tables
// beside a reference tool: the operation runs once to warm up, then in
// batches until the given time has passed.
#pragma once

#include <chrono>
#include <functional>

namespace {

inline double OpsPerSecond(double seconds, const std::function<void()>& op, int batch = 16) {
  using Clock = std::chrono::steady_clock;
  op();
  const auto start = Clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < batch; ++i) op();
    count += batch;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(count) / elapsed;
}

}  // namespace
