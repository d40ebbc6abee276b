// The registry of process-wide locks and the fork handlers (see
// ProcessLocks.h). The registry's own lock is taken first by a fork, so that
// no registration is half done across it; entries are kept sorted by rank.
#include "support/ProcessLocks.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zq {

namespace {

struct TEntry {
  TProcessLockRank Rank;
  void* Lock;  // the mutex; null for steps
  void (*Take)(void*);
  void (*Release)(void*);
  void (*Renew)(void*);
  TForkSteps Steps;
};

template <class M>
struct TMutexOps {
  static void Take(void* m) { static_cast<M*>(m)->lock(); }
  static void Release(void* m) { static_cast<M*>(m)->unlock(); }
  // A new, free lock over the one the fork took. The old one is not
  // destroyed first: destroying a held lock is undefined, and the standard
  // library's mutexes own nothing beyond their bytes.
  static void Renew(void* m) { ::new (m) M(); }
};

struct TRegistry {
  std::mutex Lock;
  std::vector<TEntry> Entries;  // sorted by rank, equal ranks in registration order
};

void PrepareFork();
void ParentAfterFork();
void ChildAfterFork();

TRegistry& Registry() {
  // Made by the first registration, at load time, before any thread of ours
  // exists; never freed, since a fork may come during static destruction.
  static TRegistry* registry = [] {
    auto* r = new TRegistry();
    r->Entries.reserve(static_cast<size_t>(TProcessLockRank::Count) + 8);
    pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
    return r;
  }();
  return *registry;
}

void TakeEntry(const TEntry& e) {
  if (e.Lock)
    e.Take(e.Lock);
  else if (e.Steps.Prepare)
    e.Steps.Prepare();
}

void ReleaseEntry(const TEntry& e) {
  if (e.Lock)
    e.Release(e.Lock);
  else if (e.Steps.Parent)
    e.Steps.Parent();
}

void PrepareFork() {
  TRegistry& r = Registry();
  r.Lock.lock();
  for (const TEntry& e : r.Entries) TakeEntry(e);
}

void ParentAfterFork() {
  TRegistry& r = Registry();
  for (auto it = r.Entries.rbegin(); it != r.Entries.rend(); ++it) ReleaseEntry(*it);
  r.Lock.unlock();
}

// Counts the forks that made this process (a child starts one above its
// parent); a thread's number, given at its first hold of an object lock,
// stays the same in a child for the thread that forked.
std::atomic<uint32_t> gForkGeneration{1};
std::atomic<uint32_t> gLastThreadNumber{0};
thread_local uint32_t tThreadNumber = 0;

uint64_t HoldOfThisThread() noexcept {
  if (tThreadNumber == 0) tThreadNumber = gLastThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<uint64_t>(gForkGeneration.load(std::memory_order_relaxed)) << 32 | tThreadNumber;
}

void ChildAfterFork() {
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
  // In rank order: a child step finds every lock of an earlier rank free,
  // and its own rank's state whole.
  TRegistry& r = Registry();
  for (const TEntry& e : r.Entries) {
    if (e.Lock)
      e.Renew(e.Lock);
    else if (e.Steps.Child)
      e.Steps.Child();
  }
  ::new (&r.Lock) std::mutex();
}

void Add(const TEntry& entry) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  auto at = std::upper_bound(r.Entries.begin(), r.Entries.end(), entry.Rank,
                             [](TProcessLockRank rank, const TEntry& e) { return rank < e.Rank; });
  r.Entries.insert(at, entry);
}

template <class M>
void AddLock(M& lock, TProcessLockRank rank) {
  Add({rank, &lock, &TMutexOps<M>::Take, &TMutexOps<M>::Release, &TMutexOps<M>::Renew, {}});
}

// Entries of one rank, copied under the registry lock.
std::vector<TEntry> EntriesAt(TProcessLockRank rank) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  std::vector<TEntry> found;
  for (const TEntry& e : r.Entries)
    if (e.Rank == rank) found.push_back(e);
  return found;
}

constexpr const char* kRankNames[] = {
    "SecurePoolRegistry", "SecurePoolRegistrySteps", "SshHttpTransportFactory", "TlsTunnelFactory",
    "TlsCertificateImporter", "TlsTicketKeys", "KeyStoreState", "CrlDownloader", "CrlCache",
    "SystemStorages", "SystemStoreState", "MySqlClientLibrary", "MySqlIOHandlerFactories",
    "MySqlCharsetConverters", "PoolManagerList", "ConnectionStringParams", "Asn1Descriptions",
    "EcPrimeEngines", "RandomGeneratorSlots", "RandomGenerators", "SharedModuli",
    "OpenSslLibraries", "SspiLoader", "ParserClassTables", "TlsMemoryPool",
    "AsyncProcessorStart", "AsyncProcessorSteps", "AsyncPendingEvents", "ExceptionHook",
    "DefaultEncodings", "CodePages", "ThreadIdentity", "ThreadStarts"};
static_assert(std::size(kRankNames) == static_cast<size_t>(TProcessLockRank::Count));

}  // namespace

bool TObjectLock::Claim(uint64_t& seen) noexcept {
  const uint64_t me = HoldOfThisThread();
  seen = hold_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == me) {
      ++depth_;
      return true;
    }
    const bool own = seen != 0 && static_cast<uint32_t>(seen) == static_cast<uint32_t>(me);
    const bool stale = seen != 0 && (seen >> 32) != (me >> 32);
    if (seen != 0 && !stale) return false;
    // Free, or held before a fork: by this very thread (its holds go on in
    // the child, nested as they were), or by a thread that is not here.
    if (hold_.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_acquire)) {
      depth_ = own ? depth_ + 1 : 1;
      return true;
    }
  }
}

void TObjectLock::lock() noexcept {
  uint64_t seen;
  while (!Claim(seen)) hold_.wait(seen, std::memory_order_acquire);
}

bool TObjectLock::try_lock() noexcept {
  uint64_t seen;
  return Claim(seen);
}

void TObjectLock::unlock() noexcept {
  if (--depth_ != 0) return;
  hold_.store(0, std::memory_order_release);
  hold_.notify_all();
}

std::mutex& ThreadStartLock() {
  static std::mutex lock;
  return lock;
}

namespace {
const TProcessLockEntry kThreadStartEntry(ThreadStartLock(), TProcessLockRank::ThreadStarts);
}  // namespace

TAsyncSignalsBlocked::TAsyncSignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  // Signals of a fault of the thread itself are never blocked (one blocked
  // while it comes ends the process without its handler).
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

namespace {

// Signals 1 to 64 as bits (bit n-1 for signal n), as the status files of
// /proc write them.
uint64_t SignalBits(const sigset_t& set) {
  uint64_t bits = 0;
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig)
    if (sigismember(&set, sig) == 1) bits |= uint64_t{1} << (sig - 1);
  return bits;
}

// Reads the signal lines named in `keys` ("ShdPnd:", "SigBlk:", ...) of a
// task's status file into `bits`, in order; false unless all were read.
template <size_t N>
bool StatusSignals(const char* path, const char* const (&keys)[N], uint64_t (&bits)[N]) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  size_t found = 0;
  char line[256];
  while (found < N && std::fgets(line, sizeof line, f)) {
    for (size_t i = 0; i < N; ++i) {
      const size_t length = std::strlen(keys[i]);
      if (std::strncmp(line, keys[i], length) != 0) continue;
      char* end = nullptr;
      bits[i] = std::strtoull(line + length, &end, 16);
      if (end != line + length) ++found;
    }
  }
  std::fclose(f);
  return found == N;
}

}  // namespace

TAsyncSignalsBlocked::~TAsyncSignalsBlocked() {
  // A signal for the process that came while this thread blocked it went to
  // the main thread, which the kernel woke for it; until that thread runs it
  // waits in the process's queue, and unblocking here would take it on this
  // thread instead, where Python's handler only trips a flag and the main
  // thread sleeps on. So a thread other than the main one first moves each
  // such signal to the main thread's own queue, where no other thread can
  // take it. (A signal the main thread blocks stays where it is, for
  // whichever thread takes it; so does one sent to this thread alone.) What
  // is left is the moment between the last look and the unblocking, which
  // every thread start on a thread other than the main one has: the C
  // library blocks and restores its caller's signals around it too.
  const pid_t pid = getpid();
  if (static_cast<pid_t>(syscall(SYS_gettid)) != pid) {
    const uint64_t unblocked = ~SignalBits(previous_);
    for (int round = 0; round < 64; ++round) {
      sigset_t pending;
      if (sigpending(&pending) != 0) break;
      const uint64_t waiting = SignalBits(pending) & unblocked;
      if (waiting == 0) break;
      static constexpr const char* kThreadKeys[] = {"ShdPnd:", "SigPnd:"};
      static constexpr const char* kMainKeys[] = {"SigBlk:"};
      uint64_t thread[2], main[1];
      char mainStatus[64];
      std::snprintf(mainStatus, sizeof mainStatus, "/proc/self/task/%d/status", static_cast<int>(pid));
      if (!StatusSignals("/proc/thread-self/status", kThreadKeys, thread) ||
          !StatusSignals(mainStatus, kMainKeys, main))
        break;
      // The process's, not this thread's alone, and not blocked there.
      const uint64_t movable = waiting & thread[0] & ~thread[1] & ~main[0];
      bool moved = false;
      for (int sig = 1; sig <= 64; ++sig) {
        if (!(movable & (uint64_t{1} << (sig - 1)))) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        if (sigtimedwait(&one, nullptr, &now) == sig) {
          syscall(SYS_tgkill, pid, pid, sig);
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StartPosixThread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  std::lock_guard<std::mutex> guard(ThreadStartLock());
  TAsyncSignalsBlocked blocked;
  return pthread_create(thread, attr, run, arg);
}

void RegisterProcessLock(std::mutex& lock, TProcessLockRank rank) { AddLock(lock, rank); }

void RegisterProcessLock(std::recursive_mutex& lock, TProcessLockRank rank) { AddLock(lock, rank); }

void RegisterForkSteps(TProcessLockRank rank, const TForkSteps& steps) {
  Add({rank, nullptr, nullptr, nullptr, nullptr, steps});
}

std::vector<TProcessLockRank> RegisteredProcessLockRanks() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  std::vector<TProcessLockRank> ranks;
  for (const TEntry& e : r.Entries) ranks.push_back(e.Rank);
  return ranks;
}

struct TProcessLockHold::TTaken {
  TEntry Entry;
};

// The entries are copied before anything is taken: a release must not need
// the registry lock, which a fork waiting for this hold has taken first.
TProcessLockHold::TProcessLockHold(TProcessLockRank rank) {
  for (const TEntry& e : EntriesAt(rank)) taken_.push_back({e});
  for (const TTaken& t : taken_) {
    TakeEntry(t.Entry);
    holds_ = holds_ || t.Entry.Lock || t.Entry.Steps.Prepare;
  }
}

TProcessLockHold::~TProcessLockHold() { Release(); }

void TProcessLockHold::Release() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) ReleaseEntry(it->Entry);
  taken_.clear();
  holds_ = false;
}

const char* ProcessLockRankName(TProcessLockRank rank) {
  const auto i = static_cast<size_t>(rank);
  return i < std::size(kRankNames) ? kRankNames[i] : "?";
}

}  // namespace zq
