// Waits of the calling thread: the deadline that every wait of one call must
// meet, and the interrupt check through which the embedding layer (the
// Python module: a signal whose handler raised) ends a wait early.
//
// Owns: the per-thread deadline (set by TWaitDeadline scopes), the per-thread
// interruptible mark (TInterruptibleScope), the process-wide interrupt check
// and EInterrupted, and the two waits built on them: WaitDescriptor (poll on
// one descriptor) and WaitEvent (a TEvent).
//
// Invariants:
// - A scope's deadline never extends an enclosing one: the earlier applies,
//   and leaving the scope restores the enclosing deadline.
// - A thread that no scope marks interruptible waits as asked, in one piece,
//   and never calls the check; a marked thread waits in slices of at most
//   kInterruptSliceMs and asks the check after every slice and after every
//   EINTR, so a signal is acted on within a slice wherever it was delivered.
// - The check runs only on the waiting thread, and only from these waits or
//   from CheckInterrupt; when it answers yes the wait throws EInterrupted and
//   nothing else: the reason stays with the embedder (a Python error set on
//   the thread's own state), which its entry points report as it is.
// - Time is the monotonic clock: a deadline is a point, not an idle time, so
//   bytes that keep arriving do not move it.
// - Data that keeps flowing is checked too: a ready descriptor and the
//   packet layers' loops (CheckInterruptInFlow) ask the check once a slice
//   of flow has passed without one, so a stream that never lets a wait
//   begin is interrupted within about a slice as well.
// - The check runs with no deadline on the thread: code it runs (a signal
//   handler of the embedder) that calls in again has its own deadlines only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/SysUtils.h"

namespace zq {

class TEvent;

// A wait ended because the embedder's interrupt check asked for it.
class EInterrupted : public Exception {
 public:
  EInterrupted() : Exception("The operation was interrupted") {}
  const char* ClassName() const noexcept override { return "EInterrupted"; }
};

using TWaitClock = std::chrono::steady_clock;

// Slice of a wait on an interruptible thread, in milliseconds.
inline constexpr int32_t kInterruptSliceMs = 100;

// For the lifetime of the scope every wait of this thread ends by
// `deadline` (or by an enclosing scope's, when that is earlier).
class TWaitDeadline {
 public:
  // Unset: no deadline of its own (the enclosing one stays).
  explicit TWaitDeadline(std::optional<TWaitClock::time_point> deadline) noexcept;
  ~TWaitDeadline();
  TWaitDeadline(const TWaitDeadline&) = delete;
  TWaitDeadline& operator=(const TWaitDeadline&) = delete;

 private:
  std::optional<TWaitClock::time_point> previous_;
};

// Inside a TWaitDeadline scope: moves the thread's deadline to `at` when
// that is earlier, until the innermost scope ends (which restores what it
// found). Without a scope it does nothing, so nothing outlives a call.
void TightenThreadDeadline(TWaitClock::time_point at) noexcept;

// The point `seconds` from now; unset when seconds <= 0 (no limit).
std::optional<TWaitClock::time_point> DeadlineAfter(int32_t seconds) noexcept;
// The calling thread's deadline, if a scope set one.
std::optional<TWaitClock::time_point> ThreadDeadline() noexcept;
// Whether the thread's deadline has passed (false without one).
bool ThreadDeadlinePassed() noexcept;
// How long a wait that asks for timeoutMs (negative: no limit) may last
// under the thread's deadline: negative when neither limits it, 0 when the
// deadline has passed.
int64_t BoundedWaitMs(int64_t timeoutMs) noexcept;

// The embedder's check: called on an interruptible thread while it waits,
// answers true when the wait must end now (having recorded why). It must
// not throw.
using TInterruptCheck = bool (*)();
// Installs the check (null removes it); process-wide.
void SetInterruptCheck(TInterruptCheck check) noexcept;

// Marks (or, with false, unmarks) the calling thread interruptible for the
// lifetime of the scope.
class TInterruptibleScope {
 public:
  explicit TInterruptibleScope(bool on = true) noexcept;
  ~TInterruptibleScope();
  TInterruptibleScope(const TInterruptibleScope&) = delete;
  TInterruptibleScope& operator=(const TInterruptibleScope&) = delete;

 private:
  bool previous_;
};

bool ThreadInterruptible() noexcept;
// The mark set directly, for owners whose extent is not one C++ scope.
void SetThreadInterruptible(bool on) noexcept;
// On an interruptible thread, asks the check; throws EInterrupted when it
// says to stop. Elsewhere does nothing.
void CheckInterrupt();

// For loops that move data without waiting (bytes already there keep
// coming): on an interruptible thread, once data has flowed for a slice
// without any wait's check, asks the check (throws EInterrupted when it
// says to stop). It reads the monotonic clock only, no system call;
// elsewhere it does nothing.
void CheckInterruptInFlow();

// Waits until fd reports one of `events`, for at most timeoutMs (negative:
// no limit) and never past the thread's deadline; EINTR does not end it.
// Returns 1 when ready (revents filled when given), 0 when the time ran
// out, -1 on a poll failure (errno set). Throws EInterrupted.
int WaitDescriptor(int fd, short events, int64_t timeoutMs, short* revents = nullptr);

// Waits until the event is set, for at most timeoutMs (negative: no limit)
// and never past the thread's deadline. True when set. Throws EInterrupted.
bool WaitEvent(TEvent& event, int64_t timeoutMs);

}  // namespace zq
