// fork() while other threads hold the process-wide locks: for every lock the
// registry knows (every subsystem is linked into this binary, which sits at
// the top of the building order), a thread holds it while the main thread
// forks; the fork waits for it, and the child takes every lock again, where
// a lock inherited held would keep it waiting for good. The child steps are
// shown by what a child does with what its parent's threads left: the event
// processor, the HTTP pool manager and the random generators; the shared
// moduli by a child reducing by them while its parent's threads did; the
// system certificate stores by a child checking a chain against them while
// a thread of its parent held their storages' own locks; the count of work
// in progress by a child whose parent's threads were at work at the fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

#include "crypto/JxASN1.h"
#include "crypto/JxECPrimeEngine.h"
#include "crypto/JxModpPrimes.h"
#include "crypto/JxRNG.h"
#include "http/ZqSecureConnection.h"
#include "memdata/ZqParser.h"
#include "mysql/MyCharsets.h"
#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlSession.h"
#include "access/ZqConnectionPool.h"
#include "access/ZqConnectionString.h"
#include "pki/JxCRL.h"
#include "pki/JxCryptoAPIStorage.h"
#include "pki/JxKeyStore.h"
#include "ssh/JxSSHClient.h"
#include "support/Encoding.h"
#include "support/JxThread.h"
#include "support/ProcessLocks.h"
#include "support/ZqFunctions.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxPipe.h"
#include "tls/JxSSLTypes.h"
#include "tls/JxSecureSocket.h"
#include "tls/JxTlsCertificate.h"
#include "tls/JxTlsCertificateChain.h"
#include "tls/TlsPeers.h"
#include "transport/ZqSspi.h"
#include "transport/ZqVioTcpSSL.h"

namespace zq {
namespace {

constexpr auto kChildDeadline = std::chrono::seconds(20);

// ThreadSanitizer does not follow a child of a process with threads (it ends
// a child that starts one), so the tests that fork run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define ZQ_SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not support fork() with threads running"
#else
#define ZQ_SKIP_FORK_UNDER_TSAN() static_cast<void>(0)
#endif

// Links every unit that registers a lock (their registrations run at load).
void LinkEveryRegisteringUnit() {
  static const void* volatile units[] = {
      reinterpret_cast<const void*>(&StartAsyncEventProcessor),
      reinterpret_cast<const void*>(&CodePageEncodingFor),
      reinterpret_cast<const void*>(&Encoding::Default),
      reinterpret_cast<const void*>(&TZqConnectionPoolManager::PoolManagerLock),
      reinterpret_cast<const void*>(&MyTextConverter),
      reinterpret_cast<const void*>(&TMySqlSession::SetSSLIOHandlerFactory),
      reinterpret_cast<const void*>(&JxRandomGenerator),
      reinterpret_cast<const void*>(&TECPrimeEngine::For),
      reinterpret_cast<const void*>(&JxModpPrime),
      reinterpret_cast<const void*>(&GetFFDHEPrime),
      reinterpret_cast<const void*>(&asn1detail::DescriptionCompileCount),
      reinterpret_cast<const void*>(&TZqNTLMAuth::SetLibraryName),
      reinterpret_cast<const void*>(&KeyStoreStartupFolder),
      reinterpret_cast<const void*>(&GetCRLDownloadLimits),
      reinterpret_cast<const void*>(&SystemRootStore),
      reinterpret_cast<const void*>(&SetSecureSocketTunnelFactory),
      reinterpret_cast<const void*>(&ImportTlsCertificate),
      reinterpret_cast<const void*>(&RotateTicketKeysForTesting),
      reinterpret_cast<const void*>(&JxMemoryPool),
      reinterpret_cast<const void*>(&TJxSSHClient::SetHttpTransportFactory),
      reinterpret_cast<const void*>(&TJxConnectionPoolManager::RegistryExists),
      &typeid(TMySQLAPIClient),
      &typeid(TConnectionStringBuilder),
      &typeid(TZqVioTcpSSL),
  };
  static_cast<void>(units);
}

// Runs body in a child of fork() and returns "" when it exited 0, or what
// went wrong; a child still running at the deadline is killed ("hung").
std::string InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    int code = 3;
    try {
      code = body();
    } catch (...) {
      code = 4;
    }
    _exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      return WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                               : "died of signal " + std::to_string(WTERMSIG(status));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Takes and releases everything a fork takes, as the next fork would.
int TakeEveryLock() {
  for (TProcessLockRank rank : RegisteredProcessLockRanks()) TProcessLockHold{rank}.Release();
  return 0;
}

TEST(ForkLocks, EveryRankIsRegistered) {
  LinkEveryRegisteringUnit();
  std::set<TProcessLockRank> seen;
  const std::vector<TProcessLockRank> ranks = RegisteredProcessLockRanks();
  for (size_t i = 0; i < ranks.size(); ++i) {
    seen.insert(ranks[i]);
    if (i > 0) {
      EXPECT_LE(ranks[i - 1], ranks[i]) << "the registry keeps its entries in rank order";
    }
  }
  for (int r = 0; r < static_cast<int>(TProcessLockRank::Count); ++r) {
    EXPECT_TRUE(seen.count(static_cast<TProcessLockRank>(r)))
        << ProcessLockRankName(static_cast<TProcessLockRank>(r)) << " is not registered";
  }
}

TEST(ForkLocks, AChildNeverFindsALockThatAThreadHeldAtTheFork) {
  ZQ_SKIP_FORK_UNDER_TSAN();
  LinkEveryRegisteringUnit();
  // The random generators exist, so that their rank holds their locks.
  static_cast<void>(JxRandomGenerator());
  static_cast<void>(ZqRandomGenerator());
  // The CRL cache exists, so that its rank holds its lock too.
  static_cast<void>(TJxCRLCache::Global());
  for (int r = 0; r < static_cast<int>(TProcessLockRank::Count); ++r) {
    const auto rank = static_cast<TProcessLockRank>(r);
    SCOPED_TRACE(ProcessLockRankName(rank));
    std::mutex m;
    std::condition_variable cv;
    bool held = false, holds = false;
    std::atomic<bool> released{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
      TProcessLockHold hold(rank);
      {
        std::lock_guard<std::mutex> g(m);
        held = true;
        holds = hold.Holds();
      }
      cv.notify_one();
      // Long enough for the fork to start while the lock is held.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released = true;
      hold.Release();
      // The thread lives on until the child has ended: a thread that ends
      // while another forks may leave the sanitizer's allocator locked in
      // the child, which then waits on a lock that is none of ours.
      while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return held; });
    }
    // The fork waits until the holder lets go; the child then finds every
    // lock free, its own rank's among them.
    const std::string outcome = InChild(&TakeEveryLock);
    forked = true;
    // A rank of steps alone holds nothing for the fork to wait for.
    if (holds) {
      EXPECT_TRUE(released.load()) << "the fork did not wait for the lock";
    }
    holder.join();
    EXPECT_EQ(outcome, "");
  }
}

TEST(ForkLocks, AChildReducesByTheSharedPrimesThatThreadsReducedBy) {
  // Threads keep reducing by every MODP and FFDHE prime, so that nearly
  // always one of their reduction caches is locked; a fork must wait for it,
  // and the child then reduces by each prime itself.
  std::vector<const TBigInteger*> primes;
  for (int g = 0; g <= static_cast<int>(TJxModpGroup::mgModp18); ++g)
    primes.push_back(&JxModpPrime(static_cast<TJxModpGroup>(g)));
  for (int i = 0; i < kFFDHEGroupCount; ++i) primes.push_back(&GetFFDHEPrime(i));
  std::vector<TBigInteger> squares;  // (p - 1)^2, which is 1 mod p
  for (const TBigInteger* p : primes) {
    p->PrepareBarrett();
    const TBigInteger m = p->Subtract(TBigInteger::CreateFromInt64(1));
    squares.push_back(m.Multiply(m));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> reducers;
  for (int t = 0; t < 2; ++t)
    reducers.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); !stop; i = (i + 1) % primes.size())
        static_cast<void>(TBigInteger::BarrettReduce(squares[i], *primes[i]));
    });
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  const auto reduceByEach = [&] {
    for (size_t i = 0; i < primes.size(); ++i)
      if (!TBigInteger::BarrettReduce(squares[i], *primes[i]).IsEqual(one)) return 1;
    return 0;
  };
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(InChild(reduceByEach), "");
  }
  stop = true;
  for (std::thread& t : reducers) t.join();
}

TEST(ForkLocks, AChildChecksChainsAgainstSystemStoresWhoseLocksAThreadHeld) {
  ZQ_SKIP_FORK_UNDER_TSAN();
  const auto& certs = tlstest::TestCertificates::Get();
  if (!certs.Ok()) GTEST_SKIP() << certs.Error();
  const auto load = [&](const std::string& name) {
    const TBytes der = certs.Certificate(name + ".pem")->GetRawData();
    return TJxTlsX509Certificate::FromDer(der.data(), der.size());
  };
  // The test CA is the only system root; its intermediate is in the
  // system's CA store.
  const std::string bundle = SystemRootBundle();
  SetSystemRootBundle(certs.File("ca.pem"));
  FreeSystemCertificateStores();
  auto inter = certs.Certificate("inter.pem");
  inter->SetName("zq intermediate CA");
  TJxCertificate* listed = inter.get();
  SystemCAStore()->GetCertificates()->Add(inter.release());
  const auto check = [&] {
    TJxSecurityOptions o;
    o.CheckReceivedChain = true;
    TJxTlsCertificateList sent = {load("inter-server"), load("inter")};
    TJxTlsCertificateList leafOnly = {load("inter-server")};
    return TJxTLSCertificateChain::VerifyChain(sent, o) == 0 && TJxTLSCertificateChain::VerifyChain(leafOnly, o) == 0
               ? 0
               : 1;
  };
  ASSERT_EQ(check(), 0);
  // A thread holds each storage's lock, its list's and a listed
  // certificate's, as a lookup does, while the main thread forks.
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    for (TJxCryptoAPIStorage* storage : {SystemRootStore(), SystemCAStore()}) {
      TJxCertificateList* list = storage->GetCertificates();
      locks.emplace_back(storage->StorageLock());
      locks.emplace_back(list->ListLock());
      locks.emplace_back(list->GetCertificate(0)->ItemLock());
    }
    {
      std::lock_guard<std::mutex> g(m);
      held = true;
    }
    cv.notify_one();
    while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  const std::string outcome = InChild(check);
  forked = true;
  holder.join();
  EXPECT_EQ(outcome, "");
  SystemCAStore()->GetCertificates()->Remove(listed);
  delete listed;
  SetSystemRootBundle(bundle);
  FreeSystemCertificateStores();
}

TEST(ForkLocks, AChildRunsPostedEventsOnAProcessorOfItsOwn) {
  ZQ_SKIP_FORK_UNDER_TSAN();
  // The parent's processor has run an event; its worker does not exist in
  // the child, which must not queue on it.
  StartAsyncEventProcessor();
  struct TFlag : TJxAsyncEvent {
    std::atomic<bool>* ran;
    explicit TFlag(std::atomic<bool>* r) : ran(r) {}
    void Execute() override { *ran = true; }
  };
  std::atomic<bool> parentRan{false};
  (new TFlag(&parentRan))->Notify(TJxEventCallMode::ecAsynchronous);
  for (int i = 0; i < 2000 && !parentRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(parentRan.load());
  EXPECT_EQ(InChild([] {
              std::atomic<bool> ran{false};
              StartAsyncEventProcessor();  // as every poster does first
              (new TFlag(&ran))->Notify(TJxEventCallMode::ecAsynchronous);
              for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return ran ? 0 : 1;
            }),
            "");
}

TEST(ForkLocks, AChildShutsDownWithoutItsParentsHttpPoolManager) {
  ZQ_SKIP_FORK_UNDER_TSAN();
  // The parent's manager has a validation thread waiting on its event; a
  // child's shut-down (as at exit) must not wait for it, nor for the event's
  // condition variable, which counts that thread as a waiter.
  EXPECT_EQ(TJxConnectionPoolManager::PoolCount(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread starts its wait
  EXPECT_EQ(InChild([] {
              TJxConnectionPoolManager::Shutdown();
              return TJxConnectionPoolManager::PoolCount() == 0 ? 0 : 1;
            }),
            "");
  TJxConnectionPoolManager::Shutdown();
}

TEST(ForkLocks, ParentAndChildDrawDifferentRandomBytes) {
  ZQ_SKIP_FORK_UNDER_TSAN();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both generators exist before the fork.
  static_cast<void>(JxRandomGenerator());
  static_cast<void>(ZqRandomGenerator());
  // The CRL cache exists, so that its rank holds its lock too.
  static_cast<void>(TJxCRLCache::Global());
  const std::string outcome = InChild([&] {
    uint8_t bytes[32];
    JxRandomGenerator()->Random(bytes, 0, 16);
    ZqRandomGenerator()->Random(bytes, 16, 16);
    return write(fds[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? 0 : 1;
  });
  close(fds[1]);
  uint8_t child[32] = {};
  const ssize_t got = read(fds[0], child, sizeof child);
  close(fds[0]);
  ASSERT_EQ(outcome, "");
  ASSERT_EQ(got, 32);
  uint8_t own[32];
  JxRandomGenerator()->Random(own, 0, 16);
  ZqRandomGenerator()->Random(own, 16, 16);
  EXPECT_NE(std::memcmp(own, child, 16), 0) << "the secure side's generator repeats its parent's bytes";
  EXPECT_NE(std::memcmp(own + 16, child + 16, 16), 0) << "the database side's generator repeats its parent's bytes";
}

}  // namespace
}  // namespace zq
