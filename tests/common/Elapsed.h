// Time passed since a steady-clock instant, for the tests that bound how
// long a wait took.
#pragma once

#include <chrono>
#include <cstdint>

namespace zqtest {

inline int64_t MsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

inline double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace zqtest
