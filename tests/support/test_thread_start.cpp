// Starting a thread of ours from a thread other than the main one: a signal
// for the process that comes meanwhile is still taken by the main thread
// (where Python runs its handlers and where only a signal taken there ends
// a blocking call), however long the main thread takes to get to it; the
// new thread starts with it blocked; the starting thread's mask is as it
// was, and a signal sent to that thread alone stays with it.
//
// The kernel decides who takes the signal. Each case runs in a child
// process whose main thread waits in a vfork-style clone for 300 ms (a wait
// that only a fatal signal ends), so the signal meant for it waits in the
// process's queue for longer than any start takes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/ProcessLocks.h"

namespace zq::thread_start_cases {
namespace {

std::atomic<pid_t> gTakenBy{0};
std::atomic<int> gTakenCount{0};

void Record(int) {
  gTakenBy.store(static_cast<pid_t>(syscall(SYS_gettid)));
  gTakenCount.fetch_add(1);
}

bool Blocks(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// Exit codes of the child.
enum : int {
  kTakenByMain = 0,
  kTakenElsewhere = 10,
  kTakenByStarter = 15,
  kNotTaken = 11,
  kNewThreadTookSignals = 12,
  kStarterMaskChanged = 13,
  kSetupFailed = 14,
};

// How the signal comes: to the process, from inside a thread started through
// StartThread while its starter waits to join it (the next start finds it
// waiting); or to the starting thread alone, inside a blocking scope.
enum class TSend { ToProcess, ToStarter };

std::atomic<pid_t> gStarter{0};

// The vfork-style child: it tells through the pipe that the main thread is
// held, sleeps, and ends, with system calls alone (it runs on the main
// thread's memory and must touch nothing of it).
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) int HoldMainThread(void* arg) {
  const int fd = *static_cast<int*>(arg);
  const char byte = 1;
  syscall(SYS_write, fd, &byte, 1);
  const timespec hold{0, 300000000};
  syscall(SYS_nanosleep, &hold, nullptr);
  syscall(SYS_exit, 0);
  return 0;
}

int RunChild(TSend send) {
  struct sigaction action {};
  action.sa_handler = Record;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return kSetupFailed;
  int held[2];
  if (pipe(held) != 0) return kSetupFailed;
  const pid_t pid = getpid();

  std::atomic<int> result{-1};
  std::thread starter([&] {
    char byte;
    if (read(held[0], &byte, 1) != 1) {
      result = kSetupFailed;
      return;
    }
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    gStarter.store(self);
    bool newThreadBlocked = true;
    if (send == TSend::ToStarter) {
      TAsyncSignalsBlocked blocked;
      syscall(SYS_tgkill, pid, self, SIGUSR1);
    }
    // The signal comes from inside the first new thread while this thread
    // waits to join it; the next start finds it waiting.
    for (int i = 0; i < 3 && send == TSend::ToProcess; ++i) {
      std::thread t = StartThread([&, i] {
        newThreadBlocked = newThreadBlocked && Blocks(SIGUSR1) && Blocks(SIGINT);
        if (i == 0) kill(pid, SIGUSR1);
      });
      t.join();
    }
    if (!newThreadBlocked)
      result = kNewThreadTookSignals;
    else if (Blocks(SIGUSR1) || Blocks(SIGINT))
      result = kStarterMaskChanged;
  });
  // The main thread is held until the clone ends; the signal is taken on the
  // way out of it.
  const size_t stackSize = 64 * 1024;
  void* stack = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return kSetupFailed;
  const pid_t clone = ::clone(HoldMainThread, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &held[1]);
  if (clone > 0) waitpid(clone, nullptr, 0);
  starter.join();
  munmap(stack, stackSize);
  if (clone <= 0) return kSetupFailed;
  if (result.load() != -1) return result.load();
  if (gTakenCount.load() == 0) {
    // Taken by the main thread's next blocking call.
    const timespec pause{0, 50000000};
    nanosleep(&pause, nullptr);
  }
  if (gTakenCount.load() == 0) return kNotTaken;
  if (gTakenBy.load() == pid) return kTakenByMain;
  return gTakenBy.load() == gStarter.load() ? kTakenByStarter : kTakenElsewhere;
}

int ChildStatus(TSend send) {
  const pid_t child = fork();
  if (child == 0) _exit(RunChild(send));
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace
}  // namespace zq::thread_start_cases

// ThreadSanitizer does not follow a child of a process with threads that
// starts threads of its own: these cases run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define ZQ_SKIP_THREAD_START_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not support fork() with threads running"
#else
#define ZQ_SKIP_THREAD_START_UNDER_TSAN() static_cast<void>(0)
#endif

TEST(ThreadStart, ASignalForTheProcessThatComesDuringAStartGoesToTheMainThread) {
  ZQ_SKIP_THREAD_START_UNDER_TSAN();
  using namespace zq::thread_start_cases;
  EXPECT_EQ(ChildStatus(TSend::ToProcess), kTakenByMain);
}

TEST(ThreadStart, ASignalSentToTheStartingThreadAloneStaysWithIt) {
  ZQ_SKIP_THREAD_START_UNDER_TSAN();
  using namespace zq::thread_start_cases;
  EXPECT_EQ(ChildStatus(TSend::ToStarter), kTakenByStarter);
}
