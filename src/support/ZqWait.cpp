// Thread deadlines, the interrupt check and the waits built on them.
#include "support/ZqWait.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "support/ZqFunctions.h"

namespace zq {

namespace {

thread_local std::optional<TWaitClock::time_point> tDeadline;
thread_local bool tInterruptible = false;
// When data that keeps flowing is next checked for an interrupt (see
// CheckInterruptInFlow); a point long past means no flow is under way.
thread_local TWaitClock::time_point tFlowCheckAt{};
std::atomic<TInterruptCheck> gInterruptCheck{nullptr};

constexpr auto kInterruptSlice = std::chrono::milliseconds(kInterruptSliceMs);

// Milliseconds until `at`, never negative.
int64_t MillisecondsUntil(TWaitClock::time_point at) noexcept {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - TWaitClock::now()).count();
  // A wait rounded down to 0 would spin until the point; round up instead.
  if (left <= 0 && at > TWaitClock::now()) return 1;
  return std::max<int64_t>(left, 0);
}

// Whether the embedder asks this (interruptible) thread to stop. The check
// may run the embedder's own code (Python's signal handlers), which may
// call in again: such a call starts with its own deadline only, never the
// one of the wait it interrupted, which is back once the check returns.
bool InterruptAsked() noexcept {
  if (!tInterruptible) return false;
  TInterruptCheck check = gInterruptCheck.load(std::memory_order_acquire);
  if (check == nullptr) return false;
  const std::optional<TWaitClock::time_point> deadline = tDeadline;
  tDeadline.reset();
  const bool asked = check();
  tDeadline = deadline;
  tFlowCheckAt = TWaitClock::now() + kInterruptSlice;
  return asked;
}

// The end of a wait of timeoutMs from now (unset: none), under the deadline.
std::optional<TWaitClock::time_point> WaitEnd(int64_t timeoutMs) noexcept {
  std::optional<TWaitClock::time_point> end = tDeadline;
  if (timeoutMs >= 0) {
    auto own = TWaitClock::now() + std::chrono::milliseconds(timeoutMs);
    if (!end || own < *end) end = own;
  }
  return end;
}

// The next slice of a wait that ends at `end`: -1 for none, else the
// milliseconds to wait now (0 once the end has come).
int64_t NextSlice(const std::optional<TWaitClock::time_point>& end) noexcept {
  int64_t slice = end ? MillisecondsUntil(*end) : -1;
  if (tInterruptible && (slice < 0 || slice > kInterruptSliceMs)) slice = kInterruptSliceMs;
  return slice;
}

}  // namespace

TWaitDeadline::TWaitDeadline(std::optional<TWaitClock::time_point> deadline) noexcept : previous_(tDeadline) {
  if (deadline && (!tDeadline || *deadline < *tDeadline)) tDeadline = deadline;
}

std::optional<TWaitClock::time_point> DeadlineAfter(int32_t seconds) noexcept {
  if (seconds <= 0) return std::nullopt;
  return TWaitClock::now() + std::chrono::seconds(seconds);
}

TWaitDeadline::~TWaitDeadline() { tDeadline = previous_; }

void TightenThreadDeadline(TWaitClock::time_point at) noexcept {
  if (tDeadline && at < *tDeadline) tDeadline = at;
}

std::optional<TWaitClock::time_point> ThreadDeadline() noexcept { return tDeadline; }

bool ThreadDeadlinePassed() noexcept { return tDeadline && TWaitClock::now() >= *tDeadline; }

int64_t BoundedWaitMs(int64_t timeoutMs) noexcept {
  if (!tDeadline) return timeoutMs;
  int64_t left = MillisecondsUntil(*tDeadline);
  return timeoutMs < 0 ? left : std::min(timeoutMs, left);
}

void SetInterruptCheck(TInterruptCheck check) noexcept { gInterruptCheck.store(check, std::memory_order_release); }

TInterruptibleScope::TInterruptibleScope(bool on) noexcept : previous_(tInterruptible) { tInterruptible = on; }

TInterruptibleScope::~TInterruptibleScope() { tInterruptible = previous_; }

bool ThreadInterruptible() noexcept { return tInterruptible; }

void SetThreadInterruptible(bool on) noexcept { tInterruptible = on; }

void CheckInterrupt() {
  if (InterruptAsked()) throw EInterrupted();
}

void CheckInterruptInFlow() {
  if (!tInterruptible) return;
  const auto now = TWaitClock::now();
  if (now < tFlowCheckAt) return;
  // Reached within a slice of the mark: the flow went on for a slice with
  // no wait that checked. Long after it: a new flow starts here.
  const bool flowing = now - tFlowCheckAt < kInterruptSlice;
  tFlowCheckAt = now + kInterruptSlice;
  if (flowing) CheckInterrupt();
}

int WaitDescriptor(int fd, short events, int64_t timeoutMs, short* revents) {
  const auto end = WaitEnd(timeoutMs);
  for (;;) {
    const int64_t slice = NextSlice(end);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(slice, INT32_MAX)));
    if (r > 0) {
      if (revents) *revents = p.revents;
      // Data that trickles in never lets a slice end.
      CheckInterruptInFlow();
      return 1;
    }
    if (r < 0 && errno != EINTR) return -1;
    // A slice ended or a signal came: the embedder decides first, so that
    // an interrupt at the very end still reaches the caller as one.
    CheckInterrupt();
    if (end && TWaitClock::now() >= *end) return 0;
  }
}

bool WaitEvent(TEvent& event, int64_t timeoutMs) {
  const auto end = WaitEnd(timeoutMs);
  for (;;) {
    const int64_t slice = NextSlice(end);
    const uint32_t wait = slice < 0 ? kInfinite : static_cast<uint32_t>(std::min<int64_t>(slice, kInfinite - 1));
    if (event.WaitFor(wait) == TWaitResult::wrSignaled) return true;
    CheckInterrupt();
    if (end && TWaitClock::now() >= *end) return event.IsSet();
  }
}

}  // namespace zq
