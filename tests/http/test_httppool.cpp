// The secure connection (its parameters as the pool key, Init, Disconnect
// and Abort, read failures) and the connection pool: the slot limit and its
// wait, the validation pass on dead, old and surplus idle connections, the
// generation after a disconnect, lifetimes and separate pools per key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/MemoryVio.h"
#include "http/ScriptedServer.h"
#include "common/MessageOf.h"
#include "http/ZqSecureConnection.h"

using namespace zq;
using zqtest::MessageOf;
using zqtest::ScriptedConnection;
using zqtest::ScriptedServer;

namespace {


// Holds every connection open until the client closes it, or until told to
// close them all.
struct HoldingServer {
  std::atomic<bool> hangUp{false};
  ScriptedServer server{[this](ScriptedConnection& c, int) {
    while (!hangUp && !c.WaitPeerClosed(20)) {
    }
  }};
};

TJxSecureConnectionParameters ParamsFor(int port, const std::string& group) {
  TJxSecureConnectionParameters p;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.ConnectionGroupName = group;
  p.Timeout = 5;
  return p;
}

// Waits (bounded) until the server's close of the connection has arrived.
void AwaitClose(TJxSecureConnection* c) {
  for (int i = 0; i < 250 && !c->Vio()->WaitForData(0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A connection from the pool, opened.
TJxSecureConnection* OpenPooled(const TJxSecureConnectionParameters& p) {
  TJxSecureConnection* c = TJxConnectionPoolManager::GetConnection(p);
  if (!c->Connected()) c->Connect(nullptr);
  return c;
}

TEST(HttpConnection, PoolKey) {
  TJxSecureConnectionParameters a = ParamsFor(80, "g");
  TJxSecureConnectionParameters b;
  b.Assign(a);
  EXPECT_TRUE(a.IsEqual(&b));
  EXPECT_FALSE(a.IsEqual(nullptr));
  b.Timeout = 99;
  b.Host = "127.0.0.1";
  b.ConnectionGroupName = "G";
  EXPECT_TRUE(a.IsEqual(&b));  // time-out and case of names do not count

  struct Case {
    const char* name;
    std::function<void(TJxSecureConnectionParameters&)> change;
  } cases[] = {
      {"group", [](auto& p) { p.ConnectionGroupName = "other"; }},
      {"secure", [](auto& p) { p.IsSecure = true; }},
      {"proxy password", [](auto& p) { p.ProxyOptions.Password = "x"; }},
      {"proxy password case", [](auto& p) { p.ProxyOptions.Password = "X"; }},
      {"port", [](auto& p) { p.Port = 81; }},
      {"trust setting", [](auto& p) { p.SSLOptions.TrustServerCertificate = true; }},
      {"server name", [](auto& p) { p.SSLOptions.ServerName = "other.example"; }},
      {"handler", [](auto& p) { p.IOHandler = reinterpret_cast<TZqIOHandler*>(&p); }},
      {"max pool size", [](auto& p) { p.MaxPoolSize = 5; }},
  };
  TJxSecureConnectionParameters base = ParamsFor(80, "g");
  base.ProxyOptions.Password = "x";
  for (const Case& c : cases) {
    TJxSecureConnectionParameters x;
    x.Assign(base);
    c.change(x);
    if (std::string(c.name) == "proxy password") {
      EXPECT_TRUE(base.IsEqual(&x)) << c.name;
    } else {
      EXPECT_FALSE(base.IsEqual(&x)) << c.name;
    }
  }
}

TEST(HttpConnection, SettingsCopies) {
  TJxNetworkCredential a, b;
  a.UserName = "u";
  a.Password = "p";
  a.Token = "t";
  a.AuthenticationType = TJxWebAuthenticationType::watBearerToken;
  b.Token = "kept";
  b.Assign(a);
  EXPECT_EQ(b.UserName, "u");
  EXPECT_EQ(b.Token, "kept");
  EXPECT_EQ(b.AuthenticationType, TJxWebAuthenticationType::watBearerToken);
  TJxWebProxy p, q;
  p.Address = "proxy";
  p.Credentials = a;
  p.SystemProxyUsed = true;
  q.Assign(p);
  EXPECT_EQ(q.Address, "proxy");
  EXPECT_EQ(q.Credentials.Password, "p");
  EXPECT_FALSE(q.SystemProxyUsed);
}

TEST(HttpConnection, InitConnectAndClose) {
  SetDefaultSecureIOHandler(nullptr);
  auto secure = AdoptWebHandler(new TJxSecureConnection());
  TJxSecureConnectionParameters p = ParamsFor(1, "");
  p.IsSecure = true;
  EXPECT_EQ(MessageOf([&] { secure->Init(p); }), "Secure connection is not available");

  auto bound = AdoptWebHandler(new TJxSecureConnection());
  p.IsSecure = false;
  p.BindAddress = "127.0.0.1";
  EXPECT_THROW(bound->Init(p), Exception);

  HoldingServer holding;
  auto c = AdoptWebHandler(new TJxSecureConnection());
  c->Init(ParamsFor(holding.server.port(), ""));
  EXPECT_EQ(MessageOf([&] { c->Init(ParamsFor(holding.server.port(), "")); }), "Secure connection is already created");
  c->Connect(nullptr);
  EXPECT_TRUE(c->Connected());
  EXPECT_TRUE(c->CheckConnected());
  c->Disconnect();
  EXPECT_TRUE(c->Broken());
  EXPECT_FALSE(c->Connected());
  c->Disconnect();
  c->Abort();
  EXPECT_EQ(c->ReadLine(), "");  // nothing to read from a closed connection
}

TEST(HttpConnection, ReadWithoutTransportErrorIsTheStandardMessage) {
  auto vio = std::make_unique<zqtest::MemoryVio>();
  vio->endIsClose = true;
  auto c = AdoptWebHandler(new TJxSecureConnection());
  c->InitWithTransport(std::move(vio), false);
  c->Connect(nullptr);
  EXPECT_EQ(MessageOf([&] { c->ReadLine(); }),
            "Error on data reading from the connection: \r\nAn existing connection was forcibly closed");
}

TEST(HttpPool, HundredAndFirstHandOutWaitsThenFails) {
  TJxConnectionPoolManager::SetHandOutTimeout(300);
  const TJxSecureConnectionParameters p = ParamsFor(1, "limit-test");
  std::vector<TJxSecureConnection*> out;
  for (int i = 0; i < 100; ++i) out.push_back(TJxConnectionPoolManager::GetConnection(p));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf([&] { TJxConnectionPoolManager::GetConnection(p); }), "Maximum connections reached in pool");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // A waiter gets the slot of a connection given back meanwhile.
  TJxConnectionPoolManager::SetHandOutTimeout(5000);
  TJxSecureConnection* waited = nullptr;
  std::thread waiter([&] { waited = TJxConnectionPoolManager::GetConnection(p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.back()->Disconnect();  // never connected: back to the pool, which drops it
  out.pop_back();
  waiter.join();
  ASSERT_NE(waited, nullptr);
  out.push_back(waited);
  for (TJxSecureConnection* c : out) c->Disconnect();
  TJxConnectionPoolManager::SetHandOutTimeout(TJxConnectionPoolManager::kDefaultHandOutTimeout);
}

TEST(HttpPool, ValidationFindsADeadIdleConnection) {
  // A fresh manager: its background pass is 30 s away and cannot join in.
  TJxConnectionPoolManager::Shutdown();
  HoldingServer holding;
  const TJxSecureConnectionParameters p = ParamsFor(holding.server.port(), "dead-test");
  TJxSecureConnection* c = OpenPooled(p);
  c->AddRef();
  c->ReturnToPool();
  EXPECT_TRUE(c->IdleInPool());
  EXPECT_EQ(TJxConnectionPoolManager::PoolCount(), 1);
  // Returned since the last pass and of the current generation: kept
  // without a test.
  TJxConnectionPoolManager::ValidateNow();
  EXPECT_TRUE(c->IdleInPool());
  holding.hangUp = true;
  AwaitClose(c);
  // The next pass tests it, finds it closed and drops it; the empty pool
  // goes too.
  TJxConnectionPoolManager::ValidateNow();
  EXPECT_FALSE(c->IdleInPool());
  EXPECT_TRUE(c->Broken());
  EXPECT_EQ(TJxConnectionPoolManager::PoolCount(), 0);
  c->Release();
}

TEST(HttpPool, ShrinkAndAgeSchedule) {
  TJxConnectionPoolManager::Shutdown();
  HoldingServer holding;
  const TJxSecureConnectionParameters p = ParamsFor(holding.server.port(), "shrink-test");
  std::vector<TJxSecureConnection*> out;
  for (int i = 0; i < 20; ++i) out.push_back(OpenPooled(p));
  for (TJxSecureConnection* c : out) c->ReturnToPool();
  auto idle = [&] {
    int n = 0;
    for (TJxSecureConnection* c : out)
      if (c->IdleInPool()) ++n;
    return n;
  };
  // Each dropped connection's last reference is the pool's: count through
  // a reference of our own.
  for (TJxSecureConnection* c : out) c->AddRef();
  std::vector<int> seen;
  for (int pass = 0; pass < 9; ++pass) {
    TJxConnectionPoolManager::ValidateNow();
    seen.push_back(idle());
  }
  EXPECT_EQ(seen, (std::vector<int>{20, 17, 15, 13, 11, 9, 8, 7, 0}));
  for (TJxSecureConnection* c : out) c->Release();
}

TEST(HttpPool, GenerationAndLifetime) {
  HoldingServer holding;
  TJxSecureConnectionParameters p = ParamsFor(holding.server.port(), "generation-test");
  TJxSecureConnection* a = OpenPooled(p);
  TJxSecureConnection* b = OpenPooled(p);
  a->AddRef();
  b->AddRef();
  a->Disconnect();  // raises the pool's generation
  EXPECT_FALSE(a->IdleInPool());
  holding.hangUp = true;
  AwaitClose(b);
  // b is of an old generation: tested at its return, found closed, dropped.
  b->ReturnToPool();
  EXPECT_FALSE(b->IdleInPool());
  EXPECT_TRUE(b->Broken());
  a->Release();
  b->Release();

  HoldingServer second;
  TJxSecureConnectionParameters q = ParamsFor(second.server.port(), "lifetime-test");
  q.ConnectionLifetime = 50;
  TJxSecureConnection* c = OpenPooled(q);
  c->AddRef();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  c->ReturnToPool();
  EXPECT_FALSE(c->IdleInPool());
  c->Release();
}

TEST(HttpPool, IdleConnectionIsReusedAndEachKeyHasItsPool) {
  HoldingServer holding;
  const TJxSecureConnectionParameters p = ParamsFor(holding.server.port(), "reuse-pool");
  TJxSecureConnection* first = OpenPooled(p);
  first->ReturnToPool();
  TJxSecureConnection* again = OpenPooled(p);
  EXPECT_EQ(first, again);
  const int pools = TJxConnectionPoolManager::PoolCount();
  TJxSecureConnection* other = OpenPooled(ParamsFor(holding.server.port(), "reuse-pool-2"));
  EXPECT_NE(other, again);
  EXPECT_EQ(TJxConnectionPoolManager::PoolCount(), pools + 1);
  for (int i = 0; i < 100 && holding.server.ConnectionCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(holding.server.ConnectionCount(), 2);
  again->Disconnect();
  other->Disconnect();
}

}  // namespace
