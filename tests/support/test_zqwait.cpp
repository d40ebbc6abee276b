// Thread waits: a deadline scope bounds every wait of its thread and nests
// (the earlier point wins, leaving restores); an interruptible thread asks
// the installed check between slices and after a signal and ends its wait
// with EInterrupted; an unmarked thread never asks it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Elapsed.h"
#include "support/ZqFunctions.h"
#include "support/ZqWait.h"

using namespace zq;
using namespace std::chrono;
using zqtest::MsSince;

namespace {

std::atomic<int> gChecks{0};
std::atomic<bool> gStop{false};

bool CountingCheck() {
  ++gChecks;
  return gStop.load();
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

struct CheckInstalled {
  CheckInstalled() {
    gChecks = 0;
    gStop = false;
    SetInterruptCheck(&CountingCheck);
  }
  ~CheckInstalled() { SetInterruptCheck(nullptr); }
};

}  // namespace

TEST(ThreadWaits, DeadlineScopesNestAndTheEarlierPointWins) {
  EXPECT_FALSE(ThreadDeadline().has_value());
  EXPECT_EQ(BoundedWaitMs(-1), -1);
  EXPECT_EQ(BoundedWaitMs(5000), 5000);
  {
    TWaitDeadline outer(DeadlineAfter(1));
    EXPECT_LE(BoundedWaitMs(-1), 1000);
    EXPECT_EQ(BoundedWaitMs(10), 10);
    {
      TWaitDeadline later(DeadlineAfter(60));  // cannot extend the outer one
      EXPECT_LE(BoundedWaitMs(-1), 1000);
      TWaitDeadline none(std::nullopt);
      EXPECT_LE(BoundedWaitMs(-1), 1000);
    }
    {
      TWaitDeadline passed(TWaitClock::now() - seconds(1));
      EXPECT_TRUE(ThreadDeadlinePassed());
      EXPECT_EQ(BoundedWaitMs(-1), 0);
    }
    EXPECT_FALSE(ThreadDeadlinePassed());
  }
  EXPECT_FALSE(ThreadDeadline().has_value());
  EXPECT_FALSE(DeadlineAfter(0).has_value());
}

// Tightening moves the innermost scope's deadline earlier only, lasts until
// that scope ends, and without a scope does nothing.
TEST(ThreadWaits, TighteningLastsUntilTheScopeEnds) {
  TightenThreadDeadline(TWaitClock::now());
  EXPECT_FALSE(ThreadDeadline().has_value());
  {
    TWaitDeadline outer(DeadlineAfter(60));
    const auto before = *ThreadDeadline();
    TightenThreadDeadline(before + seconds(5));
    EXPECT_EQ(*ThreadDeadline(), before);
    TightenThreadDeadline(TWaitClock::now() + seconds(1));
    EXPECT_LE(BoundedWaitMs(-1), 1000);
  }
  EXPECT_FALSE(ThreadDeadline().has_value());
}

TEST(ThreadWaits, TheDeadlineEndsDescriptorAndEventWaitsThatAskedForLonger) {
  Pipe p;
  auto event = CreateEventObject(false);
  TWaitDeadline deadline(TWaitClock::now() + milliseconds(150));
  auto t0 = steady_clock::now();
  EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, -1), 0);
  EXPECT_GE(MsSince(t0), 140);
  EXPECT_LT(MsSince(t0), 5000);
  // Past the deadline a wait only tests.
  EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, 10000), 0);
  EXPECT_FALSE(WaitEvent(*event, -1));
  event->SetEvent();
  EXPECT_TRUE(WaitEvent(*event, -1));
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  short revents = 0;
  EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, 0, &revents), 1);
  EXPECT_TRUE(revents & POLLIN);
}

TEST(ThreadWaits, AnInterruptibleThreadAsksTheCheckAndStopsWhenItSaysSo) {
  CheckInstalled installed;
  Pipe p;
  auto event = CreateEventObject(false);
  TInterruptibleScope interruptible;
  std::thread stopper([] {
    std::this_thread::sleep_for(milliseconds(250));
    gStop = true;
  });
  auto t0 = steady_clock::now();
  EXPECT_THROW(WaitDescriptor(p.fds[0], POLLIN, -1), EInterrupted);
  EXPECT_LT(MsSince(t0), 250 + 3 * kInterruptSliceMs);
  EXPECT_GE(gChecks.load(), 2);  // asked between slices before the answer changed
  EXPECT_THROW(WaitEvent(*event, 60000), EInterrupted);
  EXPECT_THROW(CheckInterrupt(), EInterrupted);
  stopper.join();
  {
    TInterruptibleScope off(false);
    EXPECT_NO_THROW(CheckInterrupt());
    EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, 50), 0);
  }
  EXPECT_TRUE(ThreadInterruptible());
}

TEST(ThreadWaits, AnUnmarkedThreadWaitsInOnePieceAndNeverAsks) {
  CheckInstalled installed;
  gStop = true;
  Pipe p;
  EXPECT_FALSE(ThreadInterruptible());
  EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, 3 * kInterruptSliceMs), 0);
  auto event = CreateEventObject(false);
  EXPECT_FALSE(WaitEvent(*event, kInterruptSliceMs));
  EXPECT_NO_THROW(CheckInterrupt());
  EXPECT_EQ(gChecks.load(), 0);
}

TEST(ThreadWaits, ASignalIsCheckedAtOnceAndOtherwiseTheWaitGoesOn) {
  CheckInstalled installed;
  struct sigaction quiet {}, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART: poll sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  Pipe p;
  pthread_t self = pthread_self();
  std::thread kicker([self] {
    std::this_thread::sleep_for(milliseconds(50));
    pthread_kill(self, SIGUSR1);
  });
  // Not interruptible: the signal only resumes the wait, which still times out.
  EXPECT_EQ(WaitDescriptor(p.fds[0], POLLIN, 300), 0);
  kicker.join();
  EXPECT_EQ(gChecks.load(), 0);
  ::sigaction(SIGUSR1, &old, nullptr);
}
