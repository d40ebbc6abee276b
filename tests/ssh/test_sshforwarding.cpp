// SSH port forwarding through Debian's OpenSSH server (the tunnel daemon of
// tests/server/sshd.sh): local forwarding used by the mariadb command-line
// client to reach the test MariaDB; dynamic forwarding used by curl through
// SOCKS5 (names resolved by either side), SOCKS4 and SOCKS4a in front of the
// test web server; remote forwarding reached from the server's side; the
// limit of forwarded connections, either side's close ending a pair, a
// port in use, a refused remote forwarding, refused and malformed SOCKS
// requests, and a stop that does not wait for the next connection. Over a
// scripted connection (no server needed): a refused channel open and the
// server dropping the connection under a listening forwarding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "SshScriptKit.h"
#include "SshTunnelPeer.h"
#include "common/RunCommand.h"
#include "common/TestServer.h"
#include "common/Vectors.h"
#include "ssh/JxSSHChannelForwarding.h"
#include "transport/LoopbackPeer.h"

using namespace zq;
using namespace zqtest;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

#define ZQ_REQUIRE_WEB(var)                                                                            \
  const auto var##_opt = Env("ZQ_TEST_HTTP_PORT");                                                    \
  if (!var##_opt) GTEST_SKIP() << "ZQ_TEST_HTTP_PORT not set (the web servers start in scripts/test.sh)"; \
  if (!HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";     \
  const std::string var = *var##_opt

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Reads until count bytes came, the peer closed or 10 s passed.
std::string ReadFor(int fd, size_t count) {
  std::string got;
  char b[4096];
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, b, std::min(sizeof b, count - got.size()), 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closed the connection (end of stream within 10 s).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

// A loopback echo server for any number of connections at once, which can
// close all of them from its side.
class EchoServer {
 public:
  EchoServer() : listener_(64) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = listener_.Accept(-1);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        clients_.push_back(c);
        workers_.emplace_back([c] {
          char b[65536];
          ssize_t n;
          while ((n = ::recv(c, b, sizeof b, 0)) > 0) SendAll(c, b, static_cast<size_t>(n));
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    CloseAll();
    for (auto& w : workers_) w.join();
    for (int c : clients_) ::close(c);
  }
  int Port() const { return listener_.port(); }
  // Ends every connection from the server's side.
  void CloseAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> guard(lock_);
    return clients_.size();
  }

 private:
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// What a forwarding channel's handlers report, recorded from its threads.
// The owner disconnects the channel (StopQuietly) before this goes.
struct ForwardingLog {
  std::mutex lock;
  std::vector<std::string> events;  // "connect ADDRESS", "disconnect ADDRESS"
  std::vector<std::string> errors;

  void Watch(TJxSSHChannel& channel) {
    channel.OnSocketConnect = [this](TJxSSHChannel*, const TZqSockAddr& a) { Record("connect " + a.AddressText()); };
    channel.OnSocketDisconnect = [this](TJxSSHChannel*, const TZqSockAddr& a) {
      Record("disconnect " + a.AddressText());
    };
    channel.OnError = [this](TJxSSHCustomChannel*, const std::exception& e) {
      std::lock_guard<std::mutex> guard(lock);
      errors.push_back(e.what());
    };
  }
  void Record(std::string s) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(s));
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
  }
};

void StopQuietly(TJxSSHChannel& channel) {
  try {
    channel.Disconnect();
  } catch (...) {
  }
}

// A forwarding channel on the tunnel daemon with recording handlers.
struct Forwarding : Tunnel, ForwardingLog {
  explicit Forwarding(const char* portVariable = "ZQ_TEST_SSH_TUNNEL_PORT") : Tunnel(portVariable) {
    channel.SetDirect(false);
    Watch(channel);
  }
  ~Forwarding() { StopQuietly(channel); }
  void Local(int sourcePort, const std::string& host, int port) {
    channel.SetSourcePort(sourcePort);
    channel.SetDestHost(host);
    channel.SetDestPort(port);
    channel.Connect();
  }
};

CommandResult Curl(const std::string& proxyOption, int proxyPort, const std::string& url,
                   const std::string& extra = "") {
  return RunCommand("curl -s -S --max-time 20 --noproxy '' " + proxyOption + " 127.0.0.1:" +
                    std::to_string(proxyPort) + " " + extra + " '" + url + "' 2>/dev/null");
}

// The local addresses sshd listens on for a port (from /proc/net/tcp and
// tcp6), as the kernel writes them.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> found;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state == "0A" && local.substr(colon + 1) == portHex) found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

}  // namespace

TEST(SshForwarding, LocalForwardingForTheMariadbClient) {
  ZQ_REQUIRE_TUNNEL();
  ZQ_REQUIRE_SERVER();
  if (!HaveTool("mariadb")) GTEST_SKIP() << "the mariadb client is not installed";
  Forwarding f;
  const int source = FreedLoopbackPort();
  f.Local(source, "127.0.0.1", server.port);
  ASSERT_TRUE(f.channel.GetConnected());
  // Only this machine may connect: the listener is on the loopback address.
  EXPECT_EQ(f.channel.Listener()->Listener().GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(f.channel.Listener()->Listener().GetLocalPort(), source);

  const std::string command = "MYSQL_PWD='" + server.password + "' mariadb --protocol=TCP -h 127.0.0.1 -P " +
                              std::to_string(source) + " -u '" + server.user + "' -N -B -e " +
                              "'SELECT 6*7, CONNECTION_ID() > 0, @@port' 2>&1";
  // Three clients at once, each through its own channel.
  std::vector<CommandResult> results(3);
  std::vector<std::thread> clients;
  for (auto& r : results) clients.emplace_back([&r, &command] { r = RunCommand(command); });
  for (auto& t : clients) t.join();
  for (const CommandResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "42\t1\t" + std::to_string(server.port) + "\n");
  }
  EXPECT_TRUE(Eventually([&] { return f.Count("disconnect 127.0.0.1") == 3; }));
  EXPECT_EQ(f.Count("connect 127.0.0.1"), 3u);
  EXPECT_TRUE(f.Errors().empty());

  // Stopping wakes the accept loop at once; the port is closed after.
  const auto t0 = std::chrono::steady_clock::now();
  f.channel.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(f.channel.GetConnected());
  EXPECT_EQ(ConnectLoopback(source), -1);
  EXPECT_TRUE(f.client.GetConnected());  // the SSH connection stays
}

TEST(SshForwarding, DynamicForwardingForCurl) {
  ZQ_REQUIRE_TUNNEL();
  ZQ_REQUIRE_WEB(web);
  Forwarding f;
  f.channel.SetDynamic(true);
  const int source = FreedLoopbackPort();
  f.Local(source, "", 0);
  ASSERT_TRUE(f.channel.GetConnected());
  EXPECT_EQ(f.channel.Listener()->Listener().GetLocalAddress(), "127.0.0.1");
  for (const char* option : {"--socks5-hostname", "--socks5", "--socks4", "--socks4a"}) {
    SCOPED_TRACE(option);
    const CommandResult r = Curl(option, source, "http://localhost:" + web + "/plain/a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
  }
  if (const auto root = Env("ZQ_TEST_HTTP_ROOT")) {
    TempDir dir;
    const CommandResult r =
        Curl("--socks5-hostname", source, "http://localhost:" + web + "/plain/big.bin", "-o " + dir.File("big"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileBytes(dir.File("big")), ReadFileBytes(*root + "/plain/big.bin"));
  }
  EXPECT_TRUE(Eventually([&] { return f.Count("disconnect 127.0.0.1") == 5; }));
  EXPECT_TRUE(f.Errors().empty()) << f.Errors().front();
  f.channel.Disconnect();
  EXPECT_EQ(ConnectLoopback(source), -1);
}

TEST(SshForwarding, DynamicForwardingRefusalsEndOnlyTheirConnection) {
  ZQ_REQUIRE_TUNNEL();
  ZQ_REQUIRE_WEB(web);
  Forwarding f;
  f.channel.SetDynamic(true);
  f.channel.SetTimeout(3);  // also how long a silent SOCKS client may hold the listener
  const int source = FreedLoopbackPort();
  f.Local(source, "", 0);

  // A closed destination: the server cannot connect, curl is told so.
  const std::string closed = std::to_string(FreedLoopbackPort());
  EXPECT_EQ(Curl("--socks5-hostname", source, "http://127.0.0.1:" + closed + "/").status, 97);
  EXPECT_EQ(Curl("--socks4", source, "http://127.0.0.1:" + closed + "/").status, 97);

  struct Case {
    const char* send;    // hex
    const char* answer;  // hex: everything the client receives before the close
  } cases[] = {
      {"050100" "050200017f0000010050", "0500" "05070001000000000000"},  // BIND
      {"050100" "050300017f0000010050", "0500" "05070001000000000000"},  // UDP ASSOCIATE
      {"050100" "05010009", "0500" "05080001000000000000"},              // bad address type
      {"050102", "05ff"},                                                // authentication only
      {"040200507f00000100", "005b000000000000"},                        // SOCKS4 BIND
      {"474554202f20485454502f312e300d0a0d0a", ""},                      // not SOCKS at all
      {"04010050", ""},                                                  // cut off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    const int fd = ConnectLoopback(source);
    ASSERT_GE(fd, 0);
    const TBytes b = FromHex(c.send);
    SendAll(fd, b.data(), b.size());
    ::shutdown(fd, SHUT_WR);
    const std::string got = ReadFor(fd, 64);
    EXPECT_EQ(ToHex(got.data(), got.size()), c.answer);
    ::close(fd);
  }
  // An over-long user id is cut at the limit, answered and closed.
  {
    const int fd = ConnectLoopback(source);
    std::string request("\x04\x01\x00\x50\x7f\x00\x00\x01", 8);
    request.append(2000, 'u');
    SendAll(fd, request.data(), request.size());
    EXPECT_EQ(ToHex(ReadFor(fd, 8).data(), 8), "005b000000000000");
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  // A silent client is dropped after the time-out; the listener goes on.
  {
    const int fd = ConnectLoopback(source);
    SendAll(fd, "\x05", 1);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  const CommandResult r = Curl("--socks5-hostname", source, "http://localhost:" + web + "/plain/a.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "hello\n");
  // Every refusal went to OnError, none to the caller.
  EXPECT_EQ(f.Errors().size(), 2u + 7u + 2u) << ::testing::PrintToString(f.Errors());
  EXPECT_TRUE(f.channel.GetConnected());
}

TEST(SshForwarding, RemoteForwardingReachedFromTheServerSide) {
  ZQ_REQUIRE_TUNNEL();
  ZQ_REQUIRE_WEB(web);
  Forwarding f;
  f.channel.SetRemote(true);
  const int source = FreedLoopbackPort();
  f.Local(source, "127.0.0.1", std::atoi(web.c_str()));
  ASSERT_TRUE(f.channel.GetConnected());
  // The server listens on its loopback address only.
  ASSERT_TRUE(Eventually([&] { return !ListeningAddresses(source).empty(); }));
  EXPECT_EQ(ListeningAddresses(source), std::vector<std::string>{"0100007F"});
  for (int i = 0; i < 3; ++i) {
    const CommandResult r = RunCommand("curl -s -S --max-time 20 --noproxy '' 'http://127.0.0.1:" +
                                       std::to_string(source) + "/plain/a.txt' 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
  }
  // A target that refuses: the server's connection is closed at once.
  f.channel.Disconnect();
  EXPECT_FALSE(f.channel.GetConnected());
  EXPECT_TRUE(Eventually([&] { return ListeningAddresses(source).empty(); }));

  Forwarding refused;
  refused.channel.SetRemote(true);
  const int other = FreedLoopbackPort();
  refused.Local(other, "127.0.0.1", FreedLoopbackPort());
  const int fd = ConnectLoopback(other);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
}

TEST(SshForwarding, PortInUseAndARefusedRemoteForwarding) {
  ZQ_REQUIRE_TUNNEL();
  LoopbackListener taken;
  Forwarding f;
  try {
    f.Local(taken.port(), "127.0.0.1", 9);
    ADD_FAILURE();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), EADDRINUSE) << e.what();
  }
  EXPECT_FALSE(f.channel.GetConnected());

  Forwarding noForward("ZQ_TEST_SSH_NOFORWARD_PORT");
  noForward.channel.SetRemote(true);
  try {
    noForward.Local(FreedLoopbackPort(), "127.0.0.1", 9);
    ADD_FAILURE();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seCannotListenPF);
    EXPECT_STREQ(e.what(), "Cannot listen forwarded port");
  }
  EXPECT_FALSE(noForward.channel.GetConnected());
  EXPECT_TRUE(noForward.client.GetConnected());
}

TEST(SshForwarding, TwentyConnectionsAtOnceAndEitherSideEndsAPair) {
  ZQ_REQUIRE_TUNNEL();
  EchoServer echo;
  Forwarding f;
  const int source = FreedLoopbackPort();
  f.Local(source, "127.0.0.1", echo.Port());
  std::vector<int> clients;
  for (int i = 0; i < TListRWFlows::kMaxFlows; ++i) {
    const int fd = ConnectLoopback(source);
    ASSERT_GE(fd, 0);
    const std::string ping = "ping " + std::to_string(i);
    SendAll(fd, ping.data(), ping.size());
    EXPECT_EQ(ReadFor(fd, ping.size()), ping);
    clients.push_back(fd);
  }
  // The pumps start before their pair joins the list: the last echo can
  // come back before the listener thread has added it.
  EXPECT_TRUE(Eventually([&] { return f.channel.Flows().Count() == TListRWFlows::kMaxFlows; }));
  // The 21st is accepted and closed at once.
  const int extra = ConnectLoopback(source);
  EXPECT_TRUE(ClosedByPeer(extra));
  ::close(extra);
  EXPECT_EQ(f.Count("connect 127.0.0.1"), 21u);
  EXPECT_TRUE(Eventually([&] { return f.Count("disconnect 127.0.0.1") == 1; }));

  // The local side closes: its pair ends and a place is free again.
  ::close(clients.back());
  clients.pop_back();
  EXPECT_TRUE(Eventually([&] { return f.Count("disconnect 127.0.0.1") == 2; }));
  const int again = ConnectLoopback(source);
  SendAll(again, "again", 5);
  EXPECT_EQ(ReadFor(again, 5), "again");
  clients.push_back(again);

  // The far side closes: every local socket is closed.
  echo.CloseAll();
  for (int fd : clients) {
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  // Every pair has ended; the list frees the ended ones when asked.
  EXPECT_TRUE(Eventually([&] {
    f.channel.Flows().RemoveFinished();
    return f.channel.Flows().Count() == 0;
  }));
  EXPECT_TRUE(f.Errors().empty()) << f.Errors().front();
  f.channel.Disconnect();
  EXPECT_EQ(f.channel.Flows().Count(), 0);
}

TEST(SshForwarding, GatewayPortsAndTheListenerAddress) {
  ZQ_REQUIRE_TUNNEL();
  Forwarding f;
  f.channel.SetGatewayPorts(true);
  f.Local(0, "127.0.0.1", 9);
  EXPECT_EQ(f.channel.Listener()->Listener().GetLocalAddress(), "0.0.0.0");
  // Settings are fixed while the forwarding runs.
  EXPECT_THROW(f.channel.SetSourcePort(1), EJxError);
  f.channel.Disconnect();
  f.channel.SetGatewayPorts(false);
  f.channel.SetIPVersion(TIPVersion::ivIPv4);
  f.channel.Connect();
  EXPECT_EQ(f.channel.Listener()->Listener().GetLocalAddress(), "127.0.0.1");
}

TEST(SshForwarding, ClosingTheClientEndsTheForwarding) {
  ZQ_REQUIRE_TUNNEL();
  EchoServer echo;
  Forwarding f;
  const int source = FreedLoopbackPort();
  f.Local(source, "127.0.0.1", echo.Port());
  const int fd = ConnectLoopback(source);
  SendAll(fd, "x", 1);
  EXPECT_EQ(ReadFor(fd, 1), "x");
  f.client.Disconnect();
  // The forwarded connection ends with its SSH connection.
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  // The next local connection finds the SSH connection gone: refused, and
  // the accept loop stops.
  const int late = ConnectLoopback(source);
  if (late >= 0) {
    EXPECT_TRUE(ClosedByPeer(late));
    ::close(late);
  }
  EXPECT_TRUE(Eventually([&] { return !f.channel.GetConnected(); }));
}

namespace {

// A local forwarding over a scripted connection, recording its events.
struct ScriptedForwarding : ForwardingLog {
  ScriptedPeer peer;
  TJxSSHChannel channel;
  int source = FreedLoopbackPort();

  ScriptedForwarding() {
    peer.Start().Open();
    channel.SetConnection(peer.connection.get(), &peer.info);
    channel.SetDestHost("db");
    channel.SetDestPort(3306);
    channel.SetTimeout(5);
    channel.SetSourcePort(source);
    channel.SetEventsCallMode(TJxEventCallMode::ecDirectly);
    Watch(channel);
    channel.Connect();
  }
  ~ScriptedForwarding() { StopQuietly(channel); }
};

}  // namespace

TEST(SshForwarding, RefusedChannelOpenClosesOnlyThatConnection) {
  ScriptedForwarding f;
  for (int round = 0; round < 2; ++round) {
    const int fd = ConnectLoopback(f.source);
    ASSERT_GE(fd, 0);
    // The listener asks for a direct channel to db:3306; the server refuses.
    std::vector<TBytes> sent;
    ASSERT_TRUE(Eventually([&] {
      sent = f.peer.Sent();
      return !sent.empty();
    }));
    Fields open(sent[0]);
    EXPECT_EQ(open.Type(), 90);
    EXPECT_EQ(open.Str(), "direct-tcpip");
    const uint32_t sender = open.U32();
    open.U32();
    open.U32();
    EXPECT_EQ(open.Str(), "db");
    EXPECT_EQ(open.U32(), 3306u);
    f.peer.Dispatch(Msg(92).U32(sender).U32(2).Str("connect failed").Str(""));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return f.Errors().size() == 2; }));
  EXPECT_EQ(f.Events(), (std::vector<std::string>{"connect 127.0.0.1", "disconnect 127.0.0.1", "connect 127.0.0.1",
                                                  "disconnect 127.0.0.1"}));
  for (const std::string& error : f.Errors())
    EXPECT_NE(error.find("Opening channel failed"), std::string::npos) << error;
  EXPECT_TRUE(f.channel.GetConnected());
  EXPECT_EQ(f.channel.Flows().Count(), 0);
}

TEST(SshForwarding, TheServerDroppingTheConnectionEndsTheListener) {
  ScriptedForwarding f;
  ASSERT_TRUE(f.channel.GetConnected());
  std::this_thread::sleep_for(100ms);  // the listener waits for a connection
  f.peer.Dispatch(Msg(SSH_MSG_DISCONNECT).U32(11).Str("bye").Str(""));
  ASSERT_TRUE(f.peer.connection->IsClosed());
  // The next local connection finds the connection gone: it is accepted
  // and closed without a channel, and the accept loop ends. (Should the
  // loop see the drop before the connection arrives, it ends first and
  // the connection is refused.)
  const int fd = ConnectLoopback(f.source);
  if (fd >= 0) {
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return !f.channel.GetConnected(); }));
  const std::vector<std::string> events = f.Events();
  if (!events.empty()) {
    EXPECT_EQ(events, (std::vector<std::string>{"connect 127.0.0.1", "disconnect 127.0.0.1"}));
  }
  EXPECT_TRUE(f.peer.Sent().empty());  // no channel was asked for
  EXPECT_EQ(ConnectLoopback(f.source), -1);
}
