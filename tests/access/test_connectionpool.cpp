// The connection pool over connections whose link is simulated and a clock
// the tests move by hand: the pool-key equality table, reuse and lifetime,
// the wait for a free slot, overflow pools, versions (Invalidate,
// RequestValidation), ageing over nine validation passes run by the
// manager's thread, the surplus quota, a ring filled during a pass, a check
// that raises, emptied pools, connections outliving their manager, the
// manager list, and an 8-thread stress run with validation going on.
//
// The server checks (CONNECTION_ID reuse, KILL from another session) need
// the MySQL connection class and live with its tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "access/ZqAccess.h"
#include "access/ZqConnectionPool.h"

namespace zq {
namespace {

// ---- test doubles ------------------------------------------------------------

std::atomic<int> gLive{0};
// Counts attempts, failed ones included, since Connect adds to it before it can raise.
std::atomic<int> gConnects{0};
std::atomic<int> gChecks{0};
// SetUp does not reset this one, so serials stay unique over the whole run.
std::atomic<int> gSerial{0};

// The link is only a flag here: Alive decides what a check finds, ThrowOnCheck makes the check
// raise, and gLive follows construction and destruction so that a leaked connection shows up at
// the end of a test.
class TPoolTestConnection : public TZqConnection {
 public:
  TPoolTestConnection() : Serial(++gSerial) { ++gLive; }
  ~TPoolTestConnection() override {
    // Disconnect has to be called here: in the base destructor a virtual call would no longer
    // reach this class's override.
    if (GetConnected()) Disconnect();
    --gLive;
  }
  TZqCommandClass GetCommandClass() override { return nullptr; }
  TZqRecordSetClass GetRecordSetClass() override { return nullptr; }
  TZqTransactionClass GetTransactionClass() override { return &NewObjectOf<TZqTransaction, TZqTransaction>; }
  TZqLoaderClass GetLoaderClass() override { return nullptr; }
  TZqMetaDataClass GetMetaDataClass() override { return nullptr; }
  void Connect(const std::string& connectString) override {
    ++gConnects;
    // The exchange uses the flag up, so exactly one connect fails and the next one works.
    if (FailNextConnect.exchange(false)) throw EZqError(2003, "Can't connect to MySQL server");
    SetConnected(true);
    TZqConnection::Connect(connectString);
    // Set after the base Connect so that the manual clock's value is the one that stays. It is cut
    // to 32 bits, which is why ages must be computed across a wrap.
    if (Clock) ConnectTime = static_cast<uint32_t>(Clock->Now());
  }
  void Disconnect() override { LinkClosed(); }
  void Ping() override {}
  void AssignConnect(TZqConnection*) override {}
  // The hook runs first, so a test can act in the middle of a check. When the check raises,
  // IsValid keeps the value it had.
  void CheckIsValid() override {
    ++gChecks;
    if (OnCheck) OnCheck(*this);
    if (ThrowOnCheck) throw EZqError(2013, "Lost connection to MySQL server during query");
    IsValid = Alive;
  }
  std::string GetServerVersion() override { return "1"; }
  std::string GetServerVersionFull() override { return "1"; }
  std::string GetClientVersion() override { return "1"; }

  // Tells connections apart even when a new one is allocated at the address of a closed one.
  const int Serial;
  bool Alive = true;
  bool ThrowOnCheck = false;
  std::function<void(TPoolTestConnection&)> OnCheck;
  // Static because the pool creates the connection itself, and a test has no object to set
  // beforehand.
  static inline std::atomic<bool> FailNextConnect{false};
  static inline TPoolClock* Clock = nullptr;
};

// Time moves only when a test says so; waits poll their event.
class TManualClock : public TPoolClock {
 public:
  uint64_t Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // The deadline is fixed on entry from simulated time, so time moved before the call does not
  // count towards the wait. Setting the event does not notify cv_, which is why the loop looks at
  // it again after each millisecond of real time.
  bool Wait(TEvent& event, uint32_t ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t deadline = now_ + ms;
    // Lets a test see that a thread has fixed its deadline before it moves the clock.
    ++waiters_;
    bool signalled = false;
    for (;;) {
      // The event is looked at before the deadline, so a signal that coincides with the timeout
      // still counts as a signal.
      if (event.IsSet()) {
        signalled = true;
        break;
      }
      if (now_ >= deadline) break;
      // Releases mu_ while it waits; otherwise Advance could never get in to move the time.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    --waiters_;
    return signalled;
  }
  // Only wakes the waiters. Each loop then checks its event and deadline again, so a wait ends
  // early only if its event was set.
  void Interrupt() override { cv_.notify_all(); }
  void Advance(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += ms;
    cv_.notify_all();
  }
  int Waiters() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ = 5000000;
  int waiters_ = 0;
};

// Polls cond for up to 20 s of real time.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Looks once more after the last sleep, so a condition met during it still counts.
  return cond();
}

// Can open connections on its own. Without this override GetConnection raises, as BaseClassesRaise
// shows.
class TTestLocalPool : public TZqLocalConnectionPool {
 public:
  using TZqLocalConnectionPool::TZqLocalConnectionPool;
  TZqConnectionClass GetConnectorClass() override { return &TZqConnection::NewConnection<TPoolTestConnection>; }
};

// A request to this manager returns a connection, waits for a slot or raises, while the overflow
// manager returns null and leaves connecting to the caller.
class TTestLocalManager : public TZqConnectionPoolManager {
 public:
  using TZqConnectionPoolManager::TZqConnectionPoolManager;
  TZqConnectionPool* CreatePool(const TZqConnectionParameters& parameters) override {
    return new TTestLocalPool(this, parameters);
  }
};

// Every call gives a new object with equal contents. Threads can thus each hold a key of their own
// and still reach the same pool.
std::unique_ptr<TZqConnectionParameters> NewKey(int maxPoolSize = 100, int minPoolSize = 0) {
  auto p = std::make_unique<TZqConnectionParameters>();
  p->ConnectionString = "Server=db;User ID=app";
  p->Username = "app";
  p->Server = "db";
  p->Password = "pw";
  p->MaxPoolSize = maxPoolSize;
  p->MinPoolSize = minPoolSize;
  return p;
}

// An unchecked cast, valid because every connection in these tests is a TPoolTestConnection.
TPoolTestConnection* AsTest(TZqConnection* c) { return static_cast<TPoolTestConnection*>(c); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLive = 0;
    gConnects = 0;
    gChecks = 0;
    clock = std::make_shared<TManualClock>();
    TPoolTestConnection::Clock = clock.get();
  }
  void TearDown() override {
    // Managers go first: only after their idle connections are closed does a nonzero gLive mean
    // that a test lost one.
    managers.clear();  // threads joined, idle connections closed
    EXPECT_EQ(gLive.load(), 0) << "connections leaked";
    // Cleared once no manager is left, because the static raw pointer does not keep the clock
    // alive.
    TPoolTestConnection::Clock = nullptr;
  }
  template <class M>
  M& Manager() {
    // The fixture owns the manager, so the returned reference is valid until TearDown.
    managers.push_back(std::make_unique<M>(clock));
    return static_cast<M&>(*managers.back());
  }
  // One request the way the class-level entry point makes it.
  static TZqConnection* Request(TZqConnectionPoolManager& m, TZqConnectionParameters& key) {
    // GetPool and ReleasePool form a pair, and the release is also needed when the request raises.
    TZqConnectionPool* pool = m.GetPool(key);
    try {
      TZqConnection* c = m.InternalGetConnection(pool, key);
      m.ReleasePool(pool);
      return c;
    } catch (...) {
      m.ReleasePool(pool);
      throw;
    }
  }
  // The caller's own connection after an overflow request gave nothing.
  static TZqConnection* OwnConnection(const TZqConnectionParameters& key) {
    // Call this only after a request on the same key that returned null: that request reserved the
    // slot and wrote the pool into the key. Returning the connection gives the slot back.
    TZqConnection* c = TZqConnection::Create<TPoolTestConnection>().release();
    c->Connect("");
    c->Pool = key.ServedPool;
    // The version is the one from the time of the request, so a later Invalidate or
    // RequestValidation is noticed when the connection comes back.
    c->PoolVersion = key.ServedPoolVersion;
    return c;
  }
  static TZqLocalConnectionPool* Local(TZqConnectionPool* p) { return dynamic_cast<TZqLocalConnectionPool*>(p); }
  // Runs one pass on the manager's own thread.
  void ThreadPass(TZqConnectionPoolManager& m) {
    const uint64_t before = m.PassCount();
    // The clock may move only once the manager's thread is waiting. If it moved earlier, the
    // thread would add the interval to the new time and the pass would not come.
    ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 1; }));
    clock->Advance(TZqConnectionPoolManager::kValidateInterval);
    ASSERT_TRUE(Eventually([&] { return m.PassCount() > before; }));
  }

  std::shared_ptr<TManualClock> clock;
  std::vector<std::unique_ptr<TZqConnectionPoolManager>> managers;
};

// ---- the key -------------------------------------------------------------------

TEST_F(PoolTest, KeyEquality) {
  // Only the address is compared; there is no object behind it, so nothing may dereference it.
  TZqIOHandler* handlerA = reinterpret_cast<TZqIOHandler*>(0x10);
  // Each row changes one of two equal keys. The connection string and password are compared
  // exactly, user name and server without regard to case.
  struct Case {
    const char* name;
    std::function<void(TZqConnectionParameters&)> change;
    bool equal;
  } cases[] = {
      {"same", [](TZqConnectionParameters&) {}, true},
      {"connection string case", [](TZqConnectionParameters& p) { p.ConnectionString = "server=db;User ID=app"; },
       false},
      {"user case", [](TZqConnectionParameters& p) { p.Username = "APP"; }, true},
      {"server case", [](TZqConnectionParameters& p) { p.Server = "DB"; }, true},
      {"user", [](TZqConnectionParameters& p) { p.Username = "app2"; }, false},
      {"password case", [](TZqConnectionParameters& p) { p.Password = "PW"; }, false},
      {"pool id", [](TZqConnectionParameters& p) { p.PoolId = 1; }, false},
      {"min size", [](TZqConnectionParameters& p) { p.MinPoolSize = 1; }, false},
      {"max size", [](TZqConnectionParameters& p) { p.MaxPoolSize = 99; }, false},
      {"lifetime", [](TZqConnectionParameters& p) { p.ConnectionLifeTime = 1; }, false},
      {"validate", [](TZqConnectionParameters& p) { p.Validate = true; }, false},
      {"io handler", [&](TZqConnectionParameters& p) { p.IOHandler = handlerA; }, false},
      {"ssl present on one side", [](TZqConnectionParameters& p) { p.SSLOptions = std::make_unique<TSSLOptions>(); },
       false},
      {"proxy present on one side",
       [](TZqConnectionParameters& p) { p.ProxyOptions = std::make_unique<TProxyOptions>(); }, false},
      {"served pool is not part of the key",
       [](TZqConnectionParameters& p) { p.ServedPoolVersion = 7; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TZqConnectionParameters> a(NewKey()), b(NewKey());
    c.change(*b);
    EXPECT_EQ(a->IsEqual(b.get()), c.equal);
    // Equality must hold in both directions, which matters where an options object exists on one
    // side only.
    EXPECT_EQ(b->IsEqual(a.get()), c.equal);
  }
  std::unique_ptr<TZqConnectionParameters> a(NewKey()), b(NewKey());
  EXPECT_FALSE(a->IsEqual(nullptr));
  a->SetProp(propSSLCACert, Variant::String("ca.pem"));
  b->SetProp(propSSLCACert, Variant::String("ca.pem"));
  // The two keys hold separate option objects, so this passes only if their contents are compared.
  EXPECT_TRUE(a->IsEqual(b.get()));
  b->SetProp(propSSLCACert, Variant::String("other.pem"));
  EXPECT_FALSE(a->IsEqual(b.get()));
  // A copy (the pool's own key) equals its original, option objects included.
  a->SetProp(propProxyPort, Variant::Integer(1080));
  a->SetProp(propUseHttp, Variant::Boolean(true));
  std::unique_ptr<TZqConnectionParameters> copy = a->Create();
  copy->Assign(*a);
  EXPECT_TRUE(copy->IsEqual(a.get()));
  EXPECT_EQ(copy->ProxyOptions->Port, 1080);
  // Assigning a key without options must remove those already there, or the copy would keep stale
  // settings and match the wrong pool.
  copy->Assign(*NewKey());
  EXPECT_EQ(copy->SSLOptions, nullptr);
}

TEST_F(PoolTest, KeySetPropAndInfo) {
  std::unique_ptr<TZqConnectionParameters> p(NewKey());
  p->SetProp(propHttpUrl, Variant::String("https://tunnel/"));
  // The integer is turned into the enum: 1 gives atBearerToken here, and 2 gives svSocks5 for the
  // SOCKS version below.
  p->SetProp(propHttpAuthenticationType, Variant::Integer(1));
  p->SetProp(propProxySocksVersion, Variant::Integer(2));
  p->SetProp(propProxyResolveDNS, Variant::Boolean(false));
  p->SetProp(propSSLKeyPassword, Variant::String("kp"));
  p->SetProp(propSSLCipherList, Variant::String("AES256"));
  // NewKey sets no option objects, so the SetProp calls above must have created them.
  EXPECT_EQ(p->HttpOptions->Url, "https://tunnel/");
  EXPECT_EQ(p->HttpOptions->AuthenticationType, THttpAuthenticationType::atBearerToken);
  EXPECT_EQ(p->ProxyOptions->SocksVersion, TZqSocksVersion::svSocks5);
  EXPECT_FALSE(p->ProxyOptions->ResolveDNS);
  EXPECT_EQ(p->SSLOptions->KeyPassword, "kp");
  EXPECT_EQ(p->SSLOptions->Cipher, "AES256");
  // Ids that the key does not handle must raise and name themselves. A silently ignored setting
  // would let different configurations share a pool.
  for (int id : {64, 69, 72, 1, 74}) {
    try {
      p->SetProp(id, Variant::Integer(0));
      ADD_FAILURE() << id;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal error in TZqConnectionParameters.SetProp.\r\nInvalid Prop: " + std::to_string(id));
    }
  }
  p->PoolId = 3;
  p->ConnectionLifeTime = 1000;
  // Password and connection string are part of the key but do not appear in this text.
  EXPECT_EQ(p->GetFullInfo(),
            "Username=app\rServer=db\rPoolId=3\rMinPoolSize=0\rMaxPoolSize=100\rConnectionLifeTime=1000\r"
            "Validate=False\r");
}

TEST_F(PoolTest, PoolsByKey) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> a(NewKey()), b(NewKey()), c(NewKey());
  // Differs from a only in the case of the server name and so shares its pool; c differs in the
  // case of the connection string and gets a pool of its own.
  b->Server = "DB";
  c->ConnectionString = "SERVER=db;User ID=app";
  EXPECT_EQ(Request(m, *a), nullptr);
  EXPECT_EQ(Request(m, *b), nullptr);
  EXPECT_EQ(a->ServedPool, b->ServedPool);
  EXPECT_EQ(Request(m, *c), nullptr);
  EXPECT_NE(c->ServedPool, a->ServedPool);
  EXPECT_EQ(m.PoolCount(), 2);
  // Each request above returned null but reserved a slot. Returning one connection per key settles
  // them, two in the shared pool and one in the other.
  for (TZqConnectionParameters* k : {a.get(), b.get(), c.get()}) OwnConnection(*k)->ReturnToPool();
  EXPECT_EQ(Local(a->ServedPool)->GetIdleCount(), 2);
  EXPECT_EQ(Local(c->ServedPool)->GetIdleCount(), 1);
}

// ---- a local pool ----------------------------------------------------------------

TEST_F(PoolTest, ReuseAndLifetime) {
  auto& m = Manager<TTestLocalManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey());
  key->ConnectionLifeTime = 1000;
  TZqConnection* c = Request(m, *key);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetServer(), "db");
  EXPECT_EQ(c->GetUsername(), "app");
  auto* pool = Local(c->Pool);
  EXPECT_EQ(pool->GetTakenCount(), 1);
  c->ReturnToPool();  // kept
  EXPECT_EQ(pool->GetIdleCount(), 1);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  TZqConnection* again = Request(m, *key);
  // The same object with one connect in total proves that the connection was reused, not reopened.
  EXPECT_EQ(again, c);
  EXPECT_EQ(gConnects.load(), 1);
  // Age counts from the connect, not from the last return, and exactly 1000 ms is still allowed.
  clock->Advance(1000);  // still within its lifetime
  EXPECT_TRUE(pool->ReturnConnection(again));
  again = Request(m, *key);
  clock->Advance(1);
  EXPECT_FALSE(pool->ReturnConnection(again));  // 1001 ms after connecting: closed
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
  // A connection whose IsValid is cleared is closed on return.
  c = Request(m, *key);
  c->IsValid = false;
  EXPECT_FALSE(pool->ReturnConnection(c));
  EXPECT_EQ(gLive.load(), 0);
  // A failed connect closes the new connection, frees its slot and raises.
  TPoolTestConnection::FailNextConnect = true;
  // The slot is reserved before the connect, so a failure has to give it back, or each one would
  // make the pool smaller for good.
  EXPECT_THROW(Request(m, *key), EZqError);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(gLive.load(), 0);
  // Lifetime 0: never closed for age.
  std::unique_ptr<TZqConnectionParameters> ageless(NewKey());
  TZqConnection* old = Request(m, *ageless);
  // The unsigned difference now gives an age of 0x80000000 ms, which would exceed any small limit
  // if 0 were treated as one.
  old->ConnectTime += 0x80000000u;
  EXPECT_TRUE(old->Pool->ReturnConnection(old));
  // The 32-bit tick wraps between connect and return: 356 ms old, kept.
  c = Request(m, *key);
  // Brings the low 32 bits of the clock to 100. With the connect time set 256 ms before the wrap,
  // the unsigned difference is 100 + 256 = 356, below the limit of 1000.
  clock->Advance((uint64_t{1} << 32) - (clock->Now() & 0xFFFFFFFFu) + 100);
  c->ConnectTime = 0xFFFFFF00u;
  EXPECT_TRUE(pool->ReturnConnection(c));
  // Returning to a pool that did not lend the connection is refused.
  auto stray = TZqConnection::Create<TPoolTestConnection>();
  EXPECT_THROW(pool->ReturnConnection(stray.get()), EAssertionFailed);
}

TEST_F(PoolTest, WaitForAFreeSlot) {
  auto& m = Manager<TTestLocalManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(1));
  TZqConnection* first = Request(m, *key);
  auto* pool = Local(first->Pool);
  // Makes sure the validation thread is already counted, so that a second waiter below can only be
  // the request.
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 1; }));  // the validation thread
  // Nothing comes back: the second request fails after 30000 ms.
  std::string error;
  std::thread waiting([&] {
    std::unique_ptr<TZqConnectionParameters> k(NewKey(1));
    try {
      Request(m, *k);
    } catch (const Exception& e) {
      error = std::string(e.ClassName()) + ": " + e.Message();
    }
  });
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 2; }));
  clock->Advance(29999);
  // Gives the waiting thread real time to end too early; 1 ms of simulated time is still missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(error, "");
  clock->Advance(1);
  waiting.join();
  EXPECT_EQ(error, "Exception: Maximum connections reached in pool");
  // The request that timed out must not leave a slot reserved.
  EXPECT_EQ(pool->GetTakenCount(), 1);
  // The first connection comes back during the wait: handed over at once.
  TZqConnection* second = nullptr;
  std::thread served([&] {
    std::unique_ptr<TZqConnectionParameters> k(NewKey(1));
    second = Request(m, *k);
  });
  // The connection may be returned only after the request is waiting, otherwise the test would not
  // exercise the handover.
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() >= 2; }));
  first->ReturnToPool();
  served.join();
  EXPECT_EQ(second, first);
  // Still one connect: the waiting request received the returned connection and opened none.
  EXPECT_EQ(gConnects.load(), 1);
  pool->ReturnConnection(second);
}

TEST_F(PoolTest, BaseClassesRaise) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey());
  TZqLocalConnectionPool local(&m, *key);
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(message([&] { local.GetConnection(); }),
            "The TZqLocalConnectionPool.GetConnectorClass function must be overriden");
  EXPECT_EQ(local.GetTakenCount(), 0);  // the reserved slot went with the failure
  TZqConnectionPoolManager& base = m;
  // The qualified name goes past the derived class's override to the base method, which raises.
  EXPECT_EQ(message([&] { base.TZqConnectionPoolManager::GetPoolManagerIndex(); }),
            "The TZqConnectionPoolManager.GetPoolManagerIndex function must be overriden");
  EXPECT_EQ(message([&] { base.TZqConnectionPoolManager::SetPoolManagerIndex(0); }),
            "The TZqConnectionPoolManager.SetPoolManagerIndex procedure must be overriden");
}

// ---- overflow pools ------------------------------------------------------------------

TEST_F(PoolTest, OverflowNeverWaitsAndKeepsAtMostMax) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(2));
  std::vector<TZqConnection*> own;
  // Three requests go through although the maximum is 2. For overflow pools the limit applies to
  // the idle connections kept on return, not to those lent out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Request(m, *key), nullptr);
    own.push_back(OwnConnection(*key));
  }
  auto* pool = Local(key->ServedPool);
  EXPECT_EQ(key->ServedPoolVersion, 0);
  EXPECT_EQ(pool->GetTakenCount(), 3);
  EXPECT_TRUE(own[0]->Pool->ReturnConnection(own[0]));
  EXPECT_TRUE(own[1]->Pool->ReturnConnection(own[1]));
  EXPECT_FALSE(own[2]->Pool->ReturnConnection(own[2]));  // two idle already: closed
  EXPECT_EQ(pool->GetIdleCount(), 2);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(gLive.load(), 2);
  EXPECT_EQ(Request(m, *key), own[0]);  // oldest first
  pool->ReturnConnection(own[0]);
  // A pool of size 0 keeps nothing.
  std::unique_ptr<TZqConnectionParameters> none(NewKey(0));
  EXPECT_EQ(Request(m, *none), nullptr);
  TZqConnection* lone = OwnConnection(*none);
  EXPECT_FALSE(lone->Pool->ReturnConnection(lone));
}

// ---- versions ------------------------------------------------------------------------

TEST_F(PoolTest, RequestValidationAndInvalidate) {
  auto& m = Manager<TTestLocalManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey());
  TZqConnection* c = Request(m, *key);
  auto* pool = Local(c->Pool);
  pool->ReturnConnection(c);
  // Raises the pool's version from 0 to 1. The idle connection still carries 0, so it is checked
  // when next taken.
  pool->RequestValidation();
  EXPECT_EQ(Request(m, *key), c);  // checked once, then stamped with the new version
  EXPECT_EQ(gChecks.load(), 1);
  EXPECT_EQ(c->PoolVersion, 1);
  pool->ReturnConnection(c);
  EXPECT_EQ(Request(m, *key), c);
  // The count stays at 1 because the connection already carries the current version.
  EXPECT_EQ(gChecks.load(), 1);
  // A taken connection: checked on return.
  pool->RequestValidation();
  // The link dies while the connection is out. Its version is behind, so the return checks it,
  // finds it dead and closes it.
  AsTest(c)->Alive = false;
  EXPECT_FALSE(pool->ReturnConnection(c));
  EXPECT_EQ(gChecks.load(), 2);
  // Invalidate: idle connections are closed when taken, taken ones when
  // returned, without a check.
  key->PoolId = 1;
  TZqConnection* a = Request(m, *key);
  TZqConnection* b = Request(m, *key);
  pool = Local(a->Pool);
  // Saved now because a is deleted later, and a new connection could reuse its address.
  const int serialA = AsTest(a)->Serial;
  pool->ReturnConnection(a);
  pool->Invalidate();
  EXPECT_FALSE(pool->ReturnConnection(b));
  TZqConnection* fresh = Request(m, *key);
  EXPECT_NE(AsTest(fresh)->Serial, serialA);
  EXPECT_EQ(gChecks.load(), 2);
  EXPECT_EQ(gLive.load(), 1);
  EXPECT_EQ(pool->GetTakenCount(), 1);
  pool->ReturnConnection(fresh);
}

// ---- validation passes -------------------------------------------------------------

TEST_F(PoolTest, AgeingOverNinePasses) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(1));  // the one connection fills the ring
  EXPECT_EQ(Request(m, *key), nullptr);
  TZqConnection* c = OwnConnection(*key);
  auto* pool = Local(key->ServedPool);
  // The reference keeps the pool readable after the last pass has removed it; Release at the end
  // gives it back.
  pool->AddRef();  // the emptied pool leaves the manager; the test still reads it
  ASSERT_TRUE(pool->ReturnConnection(c));
  std::vector<int> checks, idle;
  for (int pass = 1; pass <= 9; ++pass) {
    ThreadPass(m);
    checks.push_back(gChecks.load());
    idle.push_back(pool->GetIdleCount());
  }
  // The first pass checks nothing, passes 2 to 8 check once each, and the ninth closes the
  // connection without another check.
  EXPECT_EQ(checks, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 7}));
  EXPECT_EQ(idle, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(m.PoolCount(), 0);
  pool->Release();
}

TEST_F(PoolTest, SurplusQuotaAboveMinPoolSize) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(10, 1));
  std::vector<TZqConnection*> own;
  for (int i = 0; i < 4; ++i) {
    Request(m, *key);
    own.push_back(OwnConnection(*key));
  }
  auto* pool = Local(key->ServedPool);
  for (TZqConnection* c : own) pool->ReturnConnection(c);
  std::vector<int> idle;
  for (int pass = 0; pass < 12; ++pass) {
    // Called directly, so the passes run on this thread while the clock stands still.
    m.ValidatePools();
    idle.push_back(pool->GetIdleCount());
  }
  // Surplus 3, quota 0; surplus 2, quota (3+6)/8 = 1; surplus 1, quota
  // (2+6)/8 = 1; then (1+6)/8 = 0 for good: kept connections never age out.
  EXPECT_EQ(idle, (std::vector<int>{4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(gChecks.load(), 0);
}

// To check a connection the pass takes it out of the ring, and another one may be returned into
// the free place meanwhile. The pass must then close the checked one and not write over the
// newcomer.
TEST_F(PoolTest, PassNeverOverwritesARingSlot) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(2));
  TZqConnection* own[3];
  for (auto& c : own) {
    Request(m, *key);
    c = OwnConnection(*key);
  }
  auto* pool = Local(key->ServedPool);
  pool->ReturnConnection(own[0]);
  pool->ReturnConnection(own[2]);  // the ring is full; own[1] is still out
  pool->RequestValidation();       // so the pass checks every idle one
  // Read before the pass, which deletes own[0].
  const int first = AsTest(own[0])->Serial;
  // While the pass checks own[0], own[1] comes back and fills the ring.
  AsTest(own[0])->OnCheck = [&](TPoolTestConnection& self) {
    self.OnCheck = nullptr;
    // Accepted because own[0] has left its place in the ring of 2 for the check.
    EXPECT_TRUE(pool->ReturnConnection(own[1]));
  };
  m.ValidatePools();
  EXPECT_EQ(pool->GetIdleCount(), 2);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(gLive.load(), 2);  // own[0] was kept by the check but closed for want of room
  // Both places hold a connection, so neither request returns null.
  TZqConnection* idle[2] = {Request(m, *key), Request(m, *key)};
  for (TZqConnection* c : idle) {
    EXPECT_NE(AsTest(c)->Serial, first);
    pool->ReturnConnection(c);
  }
}

TEST_F(PoolTest, CheckThatRaisesClosesWithoutLeakingTheSlot) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(4));
  Request(m, *key);
  TZqConnection* c = OwnConnection(*key);
  auto* pool = Local(key->ServedPool);
  pool->AddRef();
  pool->ReturnConnection(c);
  AsTest(c)->ThrowOnCheck = true;
  // Makes the very next pass check the connection; by age alone the first pass would not.
  pool->RequestValidation();
  // The check raises on the manager's own thread, where an escaping exception would end the
  // program. The pass has to catch it and still finish.
  ThreadPass(m);
  EXPECT_EQ(gChecks.load(), 1);
  EXPECT_EQ(pool->GetIdleCount(), 0);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_EQ(gLive.load(), 0);
  pool->Release();
}

TEST_F(PoolTest, EmptiedPoolIsRemoved) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  std::unique_ptr<TZqConnectionParameters> key(NewKey(4));
  Request(m, *key);
  TZqConnection* c = OwnConnection(*key);
  m.ValidatePools();
  EXPECT_EQ(m.PoolCount(), 1);  // a slot is out
  // Makes the return close the connection, leaving neither an idle one nor a lent slot, which is
  // when a pass may remove the pool.
  c->IsValid = false;
  EXPECT_FALSE(c->Pool->ReturnConnection(c));
  m.ValidatePools();
  EXPECT_EQ(m.PoolCount(), 0);
  // Until this request writes the new pool into the key, key->ServedPool still names the removed
  // one and must not be used.
  EXPECT_EQ(Request(m, *key), nullptr);  // a fresh pool
  EXPECT_EQ(m.PoolCount(), 1);
  EXPECT_EQ(Local(key->ServedPool)->GetTakenCount(), 1);
  OwnConnection(*key)->ReturnToPool();
}

// ---- lifetime --------------------------------------------------------------------------

TEST_F(PoolTest, ConnectionsOutliveTheirManager) {
  // Held outside the fixture's list so that the test can destroy it while connections are still
  // out.
  auto m = std::make_unique<TZqOverflowConnectionPoolManager>(clock);
  std::unique_ptr<TZqConnectionParameters> key(NewKey(4));
  std::vector<TZqConnection*> out;
  for (int i = 0; i < 3; ++i) {
    Request(*m, *key);
    out.push_back(OwnConnection(*key));
  }
  out[0]->ReturnToPool();  // idle when the manager goes: closed with it
  // The pool has to survive its manager here, because two lent connections still point at it.
  m.reset();
  EXPECT_EQ(gLive.load(), 2);
  // Lent connections come back to the pool that lent them, which keeps
  // nothing now; the last one frees it.
  EXPECT_FALSE(out[1]->Pool->ReturnConnection(out[1]));
  EXPECT_FALSE(out[2]->Pool->ReturnConnection(out[2]));
  EXPECT_EQ(gLive.load(), 0);
}

// ---- the manager list ----------------------------------------------------------------

class TAppManager : public TZqPoolManagerOf<TAppManager> {
 public:
  // Gives this manager the test's clock; TOtherManager defines no such function and uses the
  // default.
  static std::shared_ptr<TPoolClock> ManagerClock() { return SharedClock; }
  static inline std::shared_ptr<TPoolClock> SharedClock;
};

class TOtherManager : public TZqPoolManagerOf<TOtherManager> {};

TEST_F(PoolTest, ManagerList) {
  TAppManager::SharedClock = clock;
  std::unique_ptr<TZqConnectionParameters> key(NewKey());
  // Before InitPoolManagerList there is no list to enter a manager in, so the request raises.
  EXPECT_THROW(TZqConnectionPoolManager::GetConnection<TAppManager>(*key), EAssertionFailed);
  InitPoolManagerList();
  EXPECT_EQ(TAppManager::ClassIndex(), -1);
  EXPECT_EQ(TZqConnectionPoolManager::GetConnection<TAppManager>(*key), nullptr);
  // Indexes are handed out at first use: 0 for this class and 1 for TOtherManager below.
  EXPECT_EQ(TAppManager::ClassIndex(), 0);
  TZqConnection* c = OwnConnection(*key);
  TZqConnectionPool* first = key->ServedPool;
  EXPECT_EQ(TZqConnectionPoolManager::GetConnection<TOtherManager>(*key), nullptr);
  EXPECT_EQ(TOtherManager::ClassIndex(), 1);
  // The key is the same, but each manager has pools of its own.
  EXPECT_NE(key->ServedPool, first);
  // Uses the pool that the last request wrote into the key, so it has to come before the next
  // request.
  OwnConnection(*key)->ReturnToPool();
  c->ReturnToPool();
  EXPECT_EQ(TZqConnectionPoolManager::GetConnection<TAppManager>(*key), c);
  TZqConnection* again = c;
  // One connection is still lent at this point; its pool stays until the return below closes it.
  FreePoolManagerList();  // threads stopped and joined, idle connections closed
  EXPECT_EQ(TAppManager::ClassIndex(), -1);
  EXPECT_EQ(TOtherManager::ClassIndex(), -1);
  EXPECT_FALSE(PoolManagerListExists());
  EXPECT_FALSE(again->Pool->ReturnConnection(again));
  EXPECT_EQ(gLive.load(), 0);
  // The static would otherwise hold the clock beyond this test.
  TAppManager::SharedClock.reset();
}

// ---- threads -------------------------------------------------------------------------

TEST_F(PoolTest, StressWithValidationRunning) {
  auto& m = Manager<TZqOverflowConnectionPoolManager>();
  constexpr int kThreads = 8;
  constexpr int kCycles = 10000;
  constexpr int kMax = 4;
  std::atomic<bool> done{false};
  std::atomic<int> overMax{0};
  std::atomic<int> served{0};
  // Passes run back to back while the workers go.
  std::thread ticker([&] {
    // Moves time on even when the manager's thread is busy, so a new pass falls due soon after it
    // waits again.
    while (!done.load()) {
      clock->Advance(TZqConnectionPoolManager::kValidateInterval);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Seeding with the thread number repeats each worker's choices from run to run; only the
      // interleaving changes.
      std::mt19937 rng(static_cast<unsigned>(t));
      // Each worker needs its own key, since a request writes the served pool and version into it.
      std::unique_ptr<TZqConnectionParameters> key(NewKey(kMax));
      for (int i = 0; i < kCycles; ++i) {
        TZqConnection* c = Request(m, *key);
        if (c)
          ++served;
        else
          c = OwnConnection(*key);
        TZqConnectionPool* pool = c->Pool;
        // While this slot is out the pool cannot go away.
        if (Local(pool)->GetIdleCount() > kMax) ++overMax;
        // Each of the five disturbances comes up in about 1 of 64 cycles, roughly 156 times per
        // worker; the other 59 values return the connection untouched.
        switch (rng() % 64) {
          case 0: c->IsValid = false; break;
          case 1: AsTest(c)->Alive = false; break;
          // Nothing catches exceptions in a worker, so the pool has to handle a raising check
          // itself both on take and on return.
          case 2: AsTest(c)->ThrowOnCheck = true; break;
          case 3: pool->RequestValidation(); break;
          case 4: pool->Invalidate(); break;
          default: break;
        }
        // The call may delete c, so nothing may touch it afterwards.
        pool->ReturnConnection(c);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have finished, so passes go on for as long as they run.
  done = true;
  ticker.join();
  EXPECT_EQ(overMax.load(), 0);
  // Without any reuse the test would not have exercised the ring.
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(m.PassCount(), 0u);
  // Nothing is out any more: every live connection sits idle.
  std::unique_ptr<TZqConnectionParameters> key(NewKey(kMax));
  TZqConnection* probe = Request(m, *key);
  auto* pool = Local(key->ServedPool);
  const int probeIdle = probe ? 1 : 0;
  // Only the probe's slot is out, so the 80000 cycles before it gave back every slot they took.
  EXPECT_EQ(pool->GetTakenCount(), 1);
  // The probe counts as live only if it came from the ring; after a null answer no connection has
  // been opened for it yet.
  EXPECT_EQ(gLive.load(), pool->GetIdleCount() + probeIdle);
  if (!probe) probe = OwnConnection(*key);
  pool->ReturnConnection(probe);
  EXPECT_EQ(pool->GetTakenCount(), 0);
  EXPECT_LE(pool->GetIdleCount(), kMax);
}

}  // namespace
}  // namespace zq
