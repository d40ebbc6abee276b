// The count of work in progress inside the library (see NativeWork.h). The
// count is an atomic rather than a lock's state, so a fork finds nothing
// held; its child step sets the count to the forking thread's own share.
#include "support/NativeWork.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "support/ProcessLocks.h"

namespace zq {

namespace {

std::atomic<int32_t> gWork{0};
thread_local int32_t tOwnWork = 0;

void KeepOwnWorkOnly() { gWork.store(tOwnWork, std::memory_order_release); }

const TProcessLockEntry kNativeWorkEntry(TProcessLockRank::NativeWork, {nullptr, nullptr, &KeepOwnWorkOnly});

}  // namespace

void BeginNativeWork() noexcept {
  ++tOwnWork;
  gWork.fetch_add(1, std::memory_order_acq_rel);
}

void EndNativeWork() noexcept {
  --tOwnWork;
  gWork.fetch_sub(1, std::memory_order_acq_rel);
}

int32_t NativeWorkCount() noexcept { return gWork.load(std::memory_order_acquire); }

bool WaitNativeWorkDone(uint32_t ms) noexcept {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (gWork.load(std::memory_order_acquire) > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zq
