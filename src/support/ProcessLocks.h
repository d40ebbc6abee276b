// The process-wide locks and what a fork() does with them.
//
// A child of fork() runs only the thread that forked. A lock that another
// thread of the parent held at that moment would stay held in the child for
// good, and the child would wait on it at its first use (a connect, or the
// clean-up at exit). So every lock that guards process-wide state is
// registered here, with its place in one fixed order, and the handlers
// installed with pthread_atfork
//  - before a fork take every registered lock in that order: no other thread
//    is then inside one of them, and the state each guards is whole;
//  - after it, in the parent, release them in the reverse order;
//  - in the child, make each one anew, free. (A lock taken before the fork
//    cannot simply be released there: a recursive mutex knows its owner by
//    thread id, and the child's thread has another one.)
// A subsystem whose process-wide state names threads of the parent (a worker,
// a validation thread) also registers steps that run at its place in the
// order; its child step lets those objects go, never joins or signals them.
//
// Invariants:
// - A registered lock guards bounded work only: no code holds it while it
//   waits for the interpreter lock, for the network, or for another thread,
//   so a fork never waits longer than such a piece of work. Nothing here
//   calls into Python.
// - Code that holds two registered locks took them in TProcessLockRank order
//   (the earlier rank outside); a fork takes them in the same order, so it
//   can never deadlock against such code.
// - A registered lock lives to process exit (static storage, or never freed).
// - Locks of single objects (a connection, a transport, a pool) are not
//   registered: a child meets them only through an object of its parent,
//   which it does not use.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zq {

// The order in which a fork takes the process-wide locks, outermost first.
// Higher folders come first, since they call into lower ones under their
// locks, never the other way round.
enum class TProcessLockRank : uint8_t {
  // http: the secure-connection pool registry (steps: a child lets the
  // parent's manager and its validation thread go).
  SecurePoolRegistry,
  SecurePoolRegistrySteps,
  // ssh: the HTTP transport factory.
  SshHttpTransportFactory,
  // tls: the HTTP tunnel factory, the certificate importer, the ticket keys
  // (which draw random bytes under their lock).
  TlsTunnelFactory,
  TlsCertificateImporter,
  TlsTicketKeys,
  // pki: the key store's state (makes the system stores under its lock), the
  // CRL downloader, the CRL cache (steps: the lock that guards its making,
  // then its own), the system stores (steps: a child lets the parent's Root
  // and CA storages go and opens them again), the state behind them (steps:
  // the state lock and then the lock of every shared store).
  KeyStoreState,
  CrlDownloader,
  CrlCache,
  SystemStorages,
  SystemStoreState,
  // mysql: the client library, the I/O handler factories, the charset
  // converters.
  MySqlClientLibrary,
  MySqlIOHandlerFactories,
  MySqlCharsetConverters,
  // access: the pool manager list, the connection-string parameter tables.
  PoolManagerList,
  ConnectionStringParams,
  // crypto: the ASN.1 descriptions, the prime-curve engines, the random
  // generator slots and then the generators themselves (steps: a child
  // also reseeds them, so that its random bytes part from its parent's),
  // the reduction caches of the process-wide moduli (the MODP and FFDHE
  // primes; only arithmetic, allocation and the raising of an error run
  // under them, while any rank above may compute with those primes under
  // its own lock).
  Asn1Descriptions,
  EcPrimeEngines,
  RandomGeneratorSlots,
  RandomGenerators,
  SharedModuli,
  // transport: the OpenSSL and SSPI library loaders.
  OpenSslLibraries,
  SspiLoader,
  // memdata: the parsers' character-class tables.
  ParserClassTables,
  // tls: the record buffers' memory pool (a leaf: nothing is called under it).
  TlsMemoryPool,
  // support: the asynchronous event processor's start (steps: a child lets
  // the parent's processor and its worker go), its pending events, the
  // exception hook, the default encodings, the code pages, the calling
  // thread's identity (no lock; step: a child asks again whether its thread
  // is the first), the start of a thread (held while the C library sets up
  // the new thread's stack; threads start under locks of every rank above).
  AsyncProcessorStart,
  AsyncProcessorSteps,
  AsyncPendingEvents,
  ExceptionHook,
  DefaultEncodings,
  CodePages,
  ThreadIdentity,
  ThreadStarts,
  Count
};

// What a subsystem does at its place in a fork; any step may be null. Prepare
// runs before the fork, Parent after it in the parent, Child after it in the
// child (where every lock of an earlier rank is free and its own again).
struct TForkSteps {
  void (*Prepare)() = nullptr;
  void (*Parent)() = nullptr;
  void (*Child)() = nullptr;
};

// Registers lock (a std::mutex or std::recursive_mutex that lives to process
// exit) at rank.
void RegisterProcessLock(std::mutex& lock, TProcessLockRank rank);
void RegisterProcessLock(std::recursive_mutex& lock, TProcessLockRank rank);
// Registers steps at rank.
void RegisterForkSteps(TProcessLockRank rank, const TForkSteps& steps);

// Registers at construction. Meant for an object at namespace scope beside
// the lock, so that registering (and making a lock that lives in a
// function-local static) happens at load time: a function-local static first
// made while another thread forks would leave its guard taken in the child.
struct TProcessLockEntry {
  TProcessLockEntry(std::mutex& lock, TProcessLockRank rank) { RegisterProcessLock(lock, rank); }
  TProcessLockEntry(std::recursive_mutex& lock, TProcessLockRank rank) { RegisterProcessLock(lock, rank); }
  TProcessLockEntry(TProcessLockRank rank, const TForkSteps& steps) { RegisterForkSteps(rank, steps); }
};

// Makes a function's local static at load time, as ZQ_MAKE_AT_LOAD(kName,
// Function()) at namespace scope after the function. A child of fork() would
// wait for good on the guard of a local static that another thread of its
// parent was making at the fork; the statics that the paths a child may take
// (connect, TLS, queries, conversions) meet are therefore made while the
// library loads, before any thread of ours runs. A static of a function
// with arguments moves to namespace scope instead.
#define ZQ_MAKE_AT_LOAD(name, ...) [[maybe_unused]] const bool name = (static_cast<void>(__VA_ARGS__), true)

// Every thread of ours starts through these. The C library keeps the stacks
// of ended threads for new ones; taking one, it marks the stack in use, then
// frees the dynamic thread-local blocks of the thread that ended on it (this
// library's among them: a module loaded at run time keeps its thread-local
// data in such blocks), and only then forgets them. A fork between those
// steps leaves its child that stack still naming blocks already freed; the
// child's first new thread takes the stack and frees them again, and the
// heap is corrupt. A fork takes the lock that these hold, so it never comes
// while a thread of ours is being made. (Python's own threads start with the
// interpreter lock held, which os.fork() holds too.)
//
// A thread of ours starts with the process's asynchronous signals blocked,
// and keeps them so: a signal meant for the process (Ctrl-C) then always
// goes to a thread of the program. Python runs its handlers on the main
// thread, and only a signal that thread takes itself ends its blocking
// calls (time.sleep, a read): one that a thread of ours took would only
// trip Python's flag, and the main thread slept on. The mask is inherited
// at creation, so no moment exists in which the new thread could take one;
// the creator's own mask is back as it was before the call returns.
std::mutex& ThreadStartLock();
class TAsyncSignalsBlocked {
 public:
  TAsyncSignalsBlocked() noexcept;
  ~TAsyncSignalsBlocked();
  TAsyncSignalsBlocked(const TAsyncSignalsBlocked&) = delete;
  TAsyncSignalsBlocked& operator=(const TAsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};
template <class... A>
std::thread StartThread(A&&... args) {
  std::lock_guard<std::mutex> guard(ThreadStartLock());
  TAsyncSignalsBlocked blocked;
  return std::thread(std::forward<A>(args)...);
}
int StartPosixThread(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg);

// The lock of one object that a thread of the parent may hold at a fork (a
// database connection: the thread that forks from a signal handler in the
// middle of a wait holds it, or another thread does). Recursive. A child
// never waits for a hold made before the fork: the thread that forked keeps
// its own holds there, and a hold of another thread of the parent, which
// does not exist in the child, is taken over by the first thread that asks
// (the object is not usable in the child: it only lets go of its memory).
// A hold names its thread and the fork generation it was made in, in one
// word: nothing else is read to tell them apart.
class TObjectLock {
 public:
  TObjectLock() = default;
  TObjectLock(const TObjectLock&) = delete;
  TObjectLock& operator=(const TObjectLock&) = delete;
  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  // Takes a free lock, nests the caller's own hold, or takes over a hold of
  // an earlier generation; false when a thread of this process holds it
  // (then `seen` is its hold).
  bool Claim(uint64_t& seen) noexcept;
  std::atomic<uint64_t> hold_{0};  // generation << 32 | thread number; 0 when free
  uint32_t depth_ = 0;             // the holder's nesting
};

// For tests: the ranks registered so far (in order, a rank once per entry)
// and their names.
std::vector<TProcessLockRank> RegisteredProcessLockRanks();
const char* ProcessLockRankName(TProcessLockRank rank);

// For tests: holds what a fork takes at one rank, as a fork would, from
// construction to Release (or destruction).
class TProcessLockHold {
 public:
  explicit TProcessLockHold(TProcessLockRank rank);
  ~TProcessLockHold();
  TProcessLockHold(const TProcessLockHold&) = delete;
  TProcessLockHold& operator=(const TProcessLockHold&) = delete;
  void Release();
  // Whether anything is held: a lock, or a step that takes something.
  bool Holds() const { return holds_; }

 private:
  struct TTaken;
  bool holds_ = false;
  std::vector<TTaken> taken_;
};

}  // namespace zq
