// The owner semaphore, the TCP connection wrapper (forwarding, the chained
// close notification, going away while the transport closes elsewhere) and
// the TCP server thread (accepting, the connection limit, the stop check,
// stopping a blocked loop, a port in use) over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/JxUtils.h"
#include "transport/LoopbackPeer.h"

using namespace zq;
using namespace zqtest;
using namespace std::chrono_literals;

namespace {

// Whether Wait on another thread returns within a short time.
bool WaitReturnsSoon(TJxSemaphore& s) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    s.Wait();
    done = true;
  });
  for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(5ms);
  const bool soon = done.load();
  if (!soon) {
    // Let the waiter go so the thread can be joined.
    while (!done) {
      s.Relinquish();
      std::this_thread::sleep_for(5ms);
    }
  }
  waiter.join();
  return soon;
}

// Whether the peer closed the socket (end of stream within the time).
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A server thread with recording handlers.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<TZqVioTcp>> clients;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }
  TJxTCPServerEvents Events(bool keepClients) {
    TJxTCPServerEvents e;
    e.OnStart = [this](TJxTCPServerThread*) { Add("start"); };
    e.OnStop = [this](TJxTCPServerThread* t) {
      Add(std::string("stop, listener ") + (t->Listener().GetConnected() ? "open" : "closed"));
    };
    if (keepClients)
      e.OnAccept = [this](TJxTCPServerThread*, std::unique_ptr<TZqVioTcp> vio) {
        std::lock_guard<std::mutex> g(lock);
        log.push_back("accept " + vio->GetRemoteAddress());
        clients.push_back(std::move(vio));
      };
    e.OnException = [this](TJxTCPServerThread*, const std::exception& ex) { Add(std::string("error ") + ex.what()); };
    return e;
  }
};

}  // namespace

TEST(JxSemaphore, OwnerCountsAndWaiters) {
  TJxSemaphore s;
  EXPECT_TRUE(WaitReturnsSoon(s));  // free
  s.Relinquish();                   // count 0: nothing changes
  EXPECT_TRUE(WaitReturnsSoon(s));

  // Twice on this thread, once let go: another thread still waits; the
  // second release lets it go. The owner itself never waits.
  s.Acquire();
  s.Acquire();
  s.Relinquish();
  s.Wait();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    s.Wait();
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  s.Relinquish();
  waiter.join();
  EXPECT_TRUE(done.load());

  // A second thread's Acquire only adds to the count: the owner stays, and
  // a third thread waits until the count is back at 0.
  s.Acquire();
  std::thread second([&] { s.Acquire(); });
  second.join();
  s.Wait();  // still the owner
  done = false;
  std::thread third([&] {
    s.Wait();
    done = true;
  });
  s.Relinquish();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  s.Relinquish();
  third.join();
  EXPECT_TRUE(done.load());
}

TEST(JxTCPConnection, ForwardsAndChainsTheCloseNotification) {
  try {
    TJxTCPConnection bad(nullptr, false);
    ADD_FAILURE();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
  }

  LoopbackListener l;
  TZqVioTcp vio(nullptr, "", "127.0.0.1", l.port(), TIPVersion::ivIPv4);
  std::vector<std::string> log;
  vio.SetOnClose([&](TZqVio* sender) { log.push_back(sender == &vio ? "previous(vio)" : "previous(?)"); });
  TRef<IJxTCPConnection> c(new TJxTCPConnection(&vio, false));
  c->SetOnClose([&](IJxTCPConnection* sender) {
    log.push_back(sender == c.get() ? "onclose(connection)" : "onclose(?)");
    throw EJxError(seInternalError);  // the earlier handler still runs
  });
  EXPECT_TRUE(c->GetClosed());
  c->Connect();
  int peer = l.Accept();
  EXPECT_FALSE(c->GetClosed());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetVio(), &vio);
  EXPECT_EQ(c->GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(c->GetRemotePort(), l.port());
  EXPECT_EQ(c->GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(c->GetHost(), "127.0.0.1");
  EXPECT_EQ(c->GetPort(), l.port());
  EXPECT_EQ(c->Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
  SendAll(peer, "xyz", 3);
  uint8_t b[3];
  EXPECT_TRUE(c->WaitForData(5000));
  EXPECT_EQ(c->Read(b, 3), 3);
  c->SetReceiveTimeout(9);
  EXPECT_EQ(vio.GetReceiveTimeout(), 9);
  c->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"onclose(connection)", "previous(vio)"}));
  EXPECT_TRUE(c->GetClosed());
  ::close(peer);
}

TEST(JxTCPConnection, GoingAwayLeavesTheEarlierHandler) {
  LoopbackListener l;
  TZqVioTcp vio(nullptr, "", "127.0.0.1", l.port(), TIPVersion::ivIPv4);
  int previousCalls = 0, ownCalls = 0;
  vio.SetOnClose([&](TZqVio*) { ++previousCalls; });
  {
    TRef<IJxTCPConnection> c(new TJxTCPConnection(&vio, false));
    c->SetOnClose([&](IJxTCPConnection*) { ++ownCalls; });
  }
  vio.Connect();
  vio.Close();
  EXPECT_EQ(ownCalls, 0);
  EXPECT_EQ(previousCalls, 1);

  // An owning wrapper frees its transport, firing only the earlier handler.
  auto* owned = new TZqVioTcp(nullptr, "", "127.0.0.1", l.port(), TIPVersion::ivIPv4);
  previousCalls = 0;
  owned->SetOnClose([&](TZqVio*) { ++previousCalls; });
  {
    TRef<IJxTCPConnection> c(new TJxTCPConnection(owned, true));
    c->SetOnClose([&](IJxTCPConnection*) { ++ownCalls; });
    c->Connect();
  }
  EXPECT_EQ(ownCalls, 0);
  EXPECT_EQ(previousCalls, 1);
}

TEST(JxTCPConnection, DestroyedWhileTheTransportClosesElsewhere) {
  LoopbackListener l;
  for (int i = 0; i < 200; ++i) {
    TZqVioTcp vio(nullptr, "", "127.0.0.1", l.port(), TIPVersion::ivIPv4);
    std::atomic<int> previousCalls{0};
    vio.SetOnClose([&](TZqVio*) { previousCalls.fetch_add(1); });
    vio.Connect();
    int peer = l.Accept();
    auto* c = new TJxTCPConnection(&vio, false);
    c->AddRef();
    std::atomic<int> ownCalls{0};
    c->SetOnClose([&](IJxTCPConnection*) { ownCalls.fetch_add(1); });
    std::thread closer([&] { vio.Close(); });
    c->Release();
    closer.join();
    // Whichever came first, the transport's earlier handler ran once and
    // the wrapper's at most once.
    EXPECT_EQ(previousCalls.load(), 1);
    EXPECT_LE(ownCalls.load(), 1);
    ::close(peer);
  }
}

TEST(JxTCPServerThread, AcceptsUntilTheConnectionLimit) {
  Recorder r;
  auto server = std::make_unique<TJxTCPServerThread>(r.Events(true), "127.0.0.1", 0, TIPVersion::ivIPv4, 30, true,
                                                      3, 2);
  const int port = server->Listener().GetLocalPort();
  EXPECT_EQ(server->Listener().GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Connections queue until accepting starts.
  int a = ConnectLoopback(port);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(r.Log().empty());
  server->StartAccepting();
  int b = ConnectLoopback(port);
  ASSERT_TRUE(Eventually([&] { return server->AcceptLoopEnded(); }));
  EXPECT_EQ(server->AcceptedCount(), 2);
  EXPECT_EQ(r.Log(), (std::vector<std::string>{"start", "accept 127.0.0.1", "accept 127.0.0.1",
                                               "stop, listener closed"}));
  EXPECT_EQ(ConnectLoopback(port), -1);  // nothing listens any more
  server.reset();
  ::close(a);
  ::close(b);
}

TEST(JxTCPServerThread, WithoutAnAcceptHandlerClientsAreClosed) {
  Recorder r;
  TJxTCPServerThread server(r.Events(false), "127.0.0.1", 0, TIPVersion::ivIPv4, 30, false, 3, 0);
  EXPECT_EQ(server.Listener().GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 0);
  server.StartAccepting();
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectLoopback(server.Listener().GetLocalPort());
    EXPECT_TRUE(PeerClosed(fd));
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return server.AcceptedCount() == 3; }));
}

TEST(JxTCPServerThread, StopCheckAndStopWakeTheLoop) {
  {
    Recorder r;
    std::atomic<bool> stop{false};
    TJxTCPServerEvents e = r.Events(true);
    e.OnCheckStop = [&](TJxTCPServerThread*, bool& s) { s = stop.load(); };
    TJxTCPServerThread server(e, "127.0.0.1", 0, TIPVersion::ivIPv4, 30, true, 3, 0);
    server.StartAccepting();
    int fd = ConnectLoopback(server.Listener().GetLocalPort());
    ASSERT_TRUE(Eventually([&] { return server.AcceptedCount() == 1; }));
    stop = true;
    int other = ConnectLoopback(server.Listener().GetLocalPort());  // wakes the wait; then the check says stop
    ASSERT_TRUE(Eventually([&] { return server.AcceptLoopEnded(); }));
    EXPECT_EQ(r.Log().back(), "stop, listener closed");
    ::close(fd);
    ::close(other);
  }
  {
    // Stop from another thread while the loop is blocked in its wait.
    Recorder r;
    auto server = std::make_unique<TJxTCPServerThread>(r.Events(true), "127.0.0.1", 0, TIPVersion::ivIPv4, 30, true,
                                                        3, 0);
    server->StartAccepting();
    ASSERT_TRUE(Eventually([&] { return !r.Log().empty(); }));
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    server->Stop();
    ASSERT_TRUE(Eventually([&] { return server->Finished(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(r.Log(), (std::vector<std::string>{"start", "stop, listener closed"}));
  }
  {
    // Never started: going away does not wait for StartAccepting.
    Recorder r;
    auto server = std::make_unique<TJxTCPServerThread>(r.Events(true), "127.0.0.1", 0, TIPVersion::ivIPv4, 30, true,
                                                        3, 0);
    server.reset();
  }
}

TEST(JxTCPServerThread, PortInUseRaisesFromTheConstructor) {
  LoopbackListener taken;
  const int before = CountOpenFds();
  bool beforeListen = false;
  TJxTCPServerEvents e;
  e.BeforeListen = [&](TJxTCPServerThread* t) {
    beforeListen = true;
    EXPECT_FALSE(t->Listener().GetConnected());
    EXPECT_EQ(t->Listener().GetBindPort(), taken.port());
  };
  try {
    TJxTCPServerThread server(e, "127.0.0.1", taken.port(), TIPVersion::ivIPv4, 30, true, 3, 0);
    ADD_FAILURE();
  } catch (const SocketException& ex) {
    EXPECT_EQ(ex.ErrorCode(), EADDRINUSE);
    EXPECT_EQ(std::string(ex.what()), FormatSocketError(zqviotcp::SCannotBind, "127.0.0.1", EADDRINUSE));
  }
  EXPECT_TRUE(beforeListen);
  EXPECT_EQ(CountOpenFds(), before);
}
