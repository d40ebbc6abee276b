// The TCP transport through a proxy, against a scripted loopback proxy:
// the exact bytes of each request, replies split or joined with the
// target's first bytes, refusals, malformed replies and values a request
// cannot carry. Real proxies (tinyproxy, squid, dante) are driven from the
// Python suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Vectors.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace zqtest;

namespace {

TBytes Txt(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Hex with blanks between bytes allowed ("05 01 00").
TBytes Hex(std::string text) {
  std::erase(text, ' ');
  return FromHex(text);
}

TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBytes PortBytes(int port) { return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)}; }

// One exchange of the script: read exactly request.size() bytes, then send
// each piece of reply separately (a short pause between pieces so that they
// arrive as separate segments); with hangUp the proxy then stops sending.
struct ProxyStep {
  TBytes request;
  std::vector<TBytes> reply;
  bool hangUp = false;
};

// A proxy that plays a script on the first connection and then records
// whatever else the client sends until it closes.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<ProxyStep> steps) : steps_(std::move(steps)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() { Join(); }

  int port() const { return listener_.port(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // What the client sent for each step, and after the script.
  const std::vector<TBytes>& received() const { return received_; }
  const TBytes& extra() const { return extra_; }

 private:
  static bool ReadExact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void Run() {
    int fd = listener_.Accept();
    if (fd == -1) return;
    for (const ProxyStep& step : steps_) {
      TBytes got(step.request.size());
      bool ok = ReadExact(fd, got.data(), got.size());
      received_.push_back(got);
      if (!ok) break;
      for (size_t i = 0; i < step.reply.size(); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SendAll(fd, step.reply[i].data(), step.reply[i].size());
      }
      if (step.hangUp) ::shutdown(fd, SHUT_WR);
    }
    uint8_t buf[4096];
    for (;;) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) break;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      extra_.insert(extra_.end(), buf, buf + r);
    }
    ::close(fd);
  }

  LoopbackListener listener_;
  std::vector<ProxyStep> steps_;
  std::vector<TBytes> received_;
  TBytes extra_;
  std::thread thread_;
};

const TBytes kGreeting = Txt("\x0a" "5.5.5-target-greeting");
constexpr int kTargetPort = 3306;

struct Client {
  TProxyOptions options;
  std::string host = "127.0.0.1";
  std::string userAgent;
  int32_t connectTimeout = 5;
};

Client ClientFor(std::string host, std::string user, std::string password, std::string agent,
                 bool resolveDNS = true) {
  Client c;
  c.host = std::move(host);
  c.userAgent = std::move(agent);
  c.options.Username = std::move(user);
  c.options.Password = std::move(password);
  c.options.ResolveDNS = resolveDNS;
  return c;
}

std::unique_ptr<TZqVioTcp> Open(const Client& c, int proxyPort, TZqSocksVersion version) {
  TProxyOptions options = c.options;
  options.Hostname = "127.0.0.1";
  options.Port = proxyPort;
  options.SocksVersion = version;
  auto vio = std::make_unique<TZqVioTcp>(&options, c.userAgent, c.host, kTargetPort, TIPVersion::ivIPv4);
  vio->SetConnectionTimeout(c.connectTimeout);
  return vio;
}

// Connects through the script and checks that the first bytes read after
// the negotiation are the target's greeting, untouched.
void ExpectTunnel(const Client& c, TZqSocksVersion version, std::vector<ProxyStep> steps) {
  ScriptedProxy proxy(steps);
  auto vio = Open(c, proxy.port(), version);
  ASSERT_NO_THROW(vio->Connect()) << vio->LastError();
  EXPECT_EQ(vio->Buffered(), 0);
  TBytes got(kGreeting.size());
  ASSERT_EQ(vio->Read(got, 0, static_cast<int32_t>(got.size())), static_cast<int32_t>(got.size()));
  EXPECT_EQ(ToHex(got), ToHex(kGreeting));
  vio->Close();
  proxy.Join();
  ASSERT_EQ(proxy.received().size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(ToHex(proxy.received()[i]), ToHex(steps[i].request)) << "request " << i;
  EXPECT_TRUE(proxy.extra().empty());
}

// Connects through the script and returns the failure's message; the vio
// must be closed afterwards.
std::string ExpectFailure(const Client& c, TZqSocksVersion version, std::vector<ProxyStep> steps,
                          TBytes* extra = nullptr) {
  ScriptedProxy proxy(std::move(steps));
  auto vio = Open(c, proxy.port(), version);
  std::string message = "(no failure)";
  try {
    vio->Connect();
  } catch (const SocketException& e) {
    message = e.Message();
    EXPECT_EQ(vio->LastError(), message);
  }
  EXPECT_FALSE(vio->GetConnected());
  vio.reset();
  proxy.Join();
  if (extra) *extra = proxy.extra();
  return message;
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TBytes Socks5Ok(int type = 1) {
  if (type == 3) return Hex("05 00 00 03 05 70 72 6f 78 79 10 00");  // bound to "proxy":4096
  if (type == 4) return Cat({Hex("05 00 00 04"), TBytes(16, 0), Hex("10 00")});
  return Hex("05 00 00 01 7f 00 00 01 10 00");
}

TBytes Socks5Request(const TBytes& address) { return Cat({Hex("05 01 00"), address, PortBytes(kTargetPort)}); }

const TBytes kLoopbackV4 = Hex("01 7f 00 00 01");

}  // namespace

TEST(VioProxy, HttpConnectRequests) {
  struct Case {
    const char* name;
    std::string host, user, password, agent;
    std::string request;
  };
  const Case cases[] = {
      {"plain", "127.0.0.1", "", "", "", "CONNECT 127.0.0.1:3306 HTTP/1.0\r\n\r\n"},
      {"agent", "db.example", "", "", "agent/1.0",
       "CONNECT db.example:3306 HTTP/1.0\r\nUser-Agent: agent/1.0\r\n\r\n"},
      {"agent sent untrimmed", "h", "", "", " agent ", "CONNECT h:3306 HTTP/1.0\r\nUser-Agent:  agent \r\n\r\n"},
      {"blank agent", "h", "", "", " \t ", "CONNECT h:3306 HTTP/1.0\r\n\r\n"},
      {"ipv6 in brackets", "::1", "", "", "", "CONNECT [::1]:3306 HTTP/1.0\r\n\r\n"},
      // RFC 7617: "Aladdin:open sesame".
      {"basic", "h", "Aladdin", "open sesame", "",
       "CONNECT h:3306 HTTP/1.1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"empty password", "h", "u", "", "a", "CONNECT h:3306 HTTP/1.1\r\nUser-Agent: a\r\nProxy-Authorization: Basic dTo=\r\n\r\n"},
      {"colon in password", "h", "u", "p:w", "", "CONNECT h:3306 HTTP/1.1\r\nProxy-Authorization: Basic dTpwOnc=\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = ClientFor(k.host, k.user, k.password, k.agent);
    // The reply and the target's greeting in one segment.
    ExpectTunnel(c, TZqSocksVersion::svNoSocks,
                 {{Txt(k.request), {Cat({Txt("HTTP/1.0 200 Connection established\r\nX-A: b\r\n\r\n"), kGreeting})}}});
  }
}

TEST(VioProxy, HttpConnectReplyInPieces) {
  Client c;
  TBytes reply = Txt("HTTP/1.1 200 OK\r\n\r\n");
  std::vector<TBytes> pieces;
  for (uint8_t b : reply) pieces.push_back({b});
  pieces.push_back(kGreeting);
  ExpectTunnel(c, TZqSocksVersion::svNoSocks, {{Txt("CONNECT 127.0.0.1:3306 HTTP/1.0\r\n\r\n"), pieces}});
}

TEST(VioProxy, HttpConnectFailures) {
  const TBytes request = Txt("CONNECT 127.0.0.1:3306 HTTP/1.0\r\n\r\n");
  struct Case {
    const char* name;
    std::vector<TBytes> reply;
    std::string expected;
    bool hangUp = false;
  };
  const Case cases[] = {
      {"407", {Txt("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n")},
       "HTTP error: 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\""},
      {"403", {Txt("HTTP/1.0 403 Forbidden\r\n\r\n")}, "HTTP error: 403 Forbidden"},
      {"version", {Txt("HTTP/2.0 200 OK\r\n\r\n")}, "Unknown HTTP version: HTTP/2.0 "},
      {"endless header", {Txt("HTTP/1.0 200 OK\r\n"), TBytes(1100, 'x')}, "HTTP response is too large"},
      {"closed", {}, "The proxy server closed the connection", true},
      {"closed mid-header", {Txt("HTTP/1.0 200 OK\r\n")}, "The proxy server closed the connection", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string m = ExpectFailure(Client{}, TZqSocksVersion::svNoSocks, {{request, k.reply, k.hangUp}});
    EXPECT_HAS(m, k.expected);
    EXPECT_HAS(m, "The HTTP proxy server '127.0.0.1' port ");
    EXPECT_HAS(m, "did not open a connection to '127.0.0.1' port 3306");
  }
}

TEST(VioProxy, ValuesARequestCannotCarryAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    TZqSocksVersion version;
    std::string host, user, password, agent;
    bool resolveDNS;
    std::string expected;
  };
  const std::string longText(256, 'a');
  const Case cases[] = {
      {"CR in host", TZqSocksVersion::svNoSocks, "h\r\nX-Injected: 1", "", "", "", true, "target host name holds"},
      {"LF in host", TZqSocksVersion::svNoSocks, "h\nx", "", "", "", true, "target host name holds"},
      {"NUL in host", TZqSocksVersion::svNoSocks, std::string("h\0x", 3), "", "", "", true, "target host name holds"},
      {"LF in agent", TZqSocksVersion::svNoSocks, "h", "", "", "a\nX: y", true, "User-Agent holds"},
      {"colon in user", TZqSocksVersion::svNoSocks, "h", "a:b", "p", "", true, "user name holds ':'"},
      {"NUL in SOCKS4 user", TZqSocksVersion::svSocks4, "127.0.0.1", std::string("u\0v", 3), "", "", true,
       "NUL character, which SOCKS4"},
      {"long user", TZqSocksVersion::svSocks5, "127.0.0.1", longText, "p", "", true, "proxy user name is longer"},
      {"long password", TZqSocksVersion::svSocks5, "127.0.0.1", "u", longText, "", true, "proxy password is longer"},
      {"long host for the proxy", TZqSocksVersion::svSocks5, longText, "", "", "", false,
       "target host name is longer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = ClientFor(k.host, k.user, k.password, k.agent, k.resolveDNS);
    TBytes extra;
    std::string m = ExpectFailure(c, k.version, {}, &extra);
    EXPECT_HAS(m, k.expected);
    EXPECT_TRUE(extra.empty()) << "sent: " << ToHex(extra);
  }
  // 255 bytes still fit.
  Client c;
  c.options.Username = std::string(255, 'u');
  c.options.Password = std::string(255, 'p');
  ExpectTunnel(c, TZqSocksVersion::svSocks5,
               {{Hex("05 02 00 02"), {Hex("05 02")}},
                {Cat({Hex("01 ff"), Txt(c.options.Username), Hex("ff"), Txt(c.options.Password)}), {Hex("01 00")}},
                {Socks5Request(kLoopbackV4), {Cat({Socks5Ok(), kGreeting})}}});
}

TEST(VioProxy, Socks4) {
  Client c;
  c.options.Username = "alice";
  const TBytes request = Cat({Hex("04 01"), PortBytes(kTargetPort), Hex("7f 00 00 01"), Txt("alice"), Hex("00")});
  ExpectTunnel(c, TZqSocksVersion::svSocks4, {{request, {Cat({Hex("00 5a 00 00 00 00 00 00"), kGreeting})}}});
  // A name is resolved here (IPv4), whatever ResolveDNS says; the reply may
  // come in pieces.
  c.host = "localhost";
  c.options.ResolveDNS = false;
  ExpectTunnel(c, TZqSocksVersion::svSocks4,
               {{request, {Hex("00 5a 00"), Hex("00 00 00 00 00"), kGreeting}}});

  std::string m = ExpectFailure(Client{}, TZqSocksVersion::svSocks4,
                                {{Cat({Hex("04 01"), PortBytes(kTargetPort), Hex("7f 00 00 01 00")}),
                                  {Hex("00 5b 00 00 00 00 00 00")}}});
  EXPECT_HAS(m, "Socks access denied");
  EXPECT_HAS(m, "The SOCKS4 proxy server");
  // A reply of another version is no grant, whatever its result byte says
  // (a SOCKS5 proxy answering a SOCKS4 request, say).
  for (const char* reply : {"04 5a 00 00 00 00 00 00", "05 5a 00 00 00 00 00 00"}) {
    SCOPED_TRACE(reply);
    m = ExpectFailure(Client{}, TZqSocksVersion::svSocks4,
                      {{Cat({Hex("04 01"), PortBytes(kTargetPort), Hex("7f 00 00 01 00")}), {Hex(reply)}}});
    EXPECT_HAS(m, std::string("Unknown Socks version [") + (reply[1] == '4' ? "4]" : "5]"));
    EXPECT_HAS(m, "The SOCKS4 proxy server '127.0.0.1' port");
  }

  Client unknown;
  unknown.host = "no-such-host.invalid";
  m = ExpectFailure(unknown, TZqSocksVersion::svSocks4, {});
  EXPECT_HAS(m, "Unknown host 'no-such-host.invalid'");
}

TEST(VioProxy, Socks5Addresses) {
  struct Case {
    const char* name;
    std::string host;
    bool resolveDNS;
    TBytes address;
    int replyType;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", false, kLoopbackV4, 1},
      {"name resolved here", "localhost", true, kLoopbackV4, 3},
      {"name for the proxy", "db.example", false, Cat({Hex("03 0a"), Txt("db.example")}), 4},
      {"IPv6 literal", "::1", false, Cat({Hex("04"), Hex("00000000000000000000000000000001")}), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.host = k.host;
    c.options.ResolveDNS = k.resolveDNS;
    // The server's greeting arrives in the same segment as the reply.
    ExpectTunnel(c, TZqSocksVersion::svSocks5,
                 {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(k.address), {Cat({Socks5Ok(k.replyType), kGreeting})}}});
  }
}

TEST(VioProxy, Socks5UserPasswordAndSplitReply) {
  Client c;
  c.options.Username = "bob";
  c.options.Password = "pa55";
  ExpectTunnel(c, TZqSocksVersion::svSocks5,
               {{Hex("05 02 00 02"), {Hex("05 02")}},
                {Cat({Hex("01 03"), Txt("bob"), Hex("04"), Txt("pa55")}), {Hex("01 00")}},
                {Socks5Request(kLoopbackV4), {Hex("05 00 00 01 7f 00 00"), Cat({Hex("01 10 00"), kGreeting})}}});
  // The proxy may waive authentication even when it was offered.
  ExpectTunnel(c, TZqSocksVersion::svSocks5,
               {{Hex("05 02 00 02"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Socks5Ok(), kGreeting}}});
}

TEST(VioProxy, Socks5Failures) {
  Client user;
  user.options.Username = "bob";
  user.options.Password = "bad";
  const ProxyStep authStep{Cat({Hex("01 03"), Txt("bob"), Hex("03"), Txt("bad")}), {Hex("01 01")}};
  struct Case {
    const char* name;
    Client client;
    std::vector<ProxyStep> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"no acceptable method", Client{}, {{Hex("05 01 00"), {Hex("05 ff")}}}, "Socks access denied"},
      {"wrong version", Client{}, {{Hex("05 01 00"), {Hex("04 00")}}}, "Unknown Socks version [4]"},
      {"user method not offered", Client{}, {{Hex("05 01 00"), {Hex("05 02")}}},
       "method that was not offered [2]"},
      {"GSSAPI chosen", user, {{Hex("05 02 00 02"), {Hex("05 01")}}}, "method that was not offered [1]"},
      {"wrong password", user, {{Hex("05 02 00 02"), {Hex("05 02")}}, authStep}, "Socks access denied"},
      {"refused", Client{},
       {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Hex("05 05 00 01 00 00 00 00 00 00")}}},
       "Socks access denied [5]"},
      {"reply of version 4", Client{},
       {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Hex("04 00 00 01 00 00 00 00 00 00")}}},
       "Unknown Socks version [4]"},
      {"reply of version 0", Client{},
       {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Hex("00 5a 00 01 00 00 00 00 00 00")}}},
       "Unknown Socks version [0]"},
      {"address type 2", Client{},
       {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Hex("05 00 00 02 00 00 00 00 00 00")}}},
       "Unknown Socks address type [2]"},
      {"cut reply", Client{}, {{Hex("05 01 00"), {Hex("05 00")}}, {Socks5Request(kLoopbackV4), {Hex("05 00 00 01 7f")}, true}},
       "The proxy server closed the connection"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string m = ExpectFailure(k.client, TZqSocksVersion::svSocks5, k.steps);
    EXPECT_HAS(m, k.expected);
    EXPECT_HAS(m, "The SOCKS5 proxy server '127.0.0.1' port");
  }
}

TEST(VioProxy, SilentProxyEndsAtTheConnectDeadline) {
  LoopbackListener silent;
  Client c;
  c.connectTimeout = 1;
  auto vio = Open(c, silent.port(), TZqSocksVersion::svSocks5);
  auto start = std::chrono::steady_clock::now();
  try {
    vio->Connect();
    ADD_FAILURE();
  } catch (const SocketException& e) {
    EXPECT_HAS(e.Message(), "did not answer in time");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(VioProxy, ClosedProxyPortNamesTheProxy) {
  Client c;
  for (TZqSocksVersion v : {TZqSocksVersion::svNoSocks, TZqSocksVersion::svSocks4, TZqSocksVersion::svSocks5}) {
    auto vio = Open(c, FreedLoopbackPort(), v);
    try {
      vio->Connect();
      ADD_FAILURE();
    } catch (const SocketException& e) {
      EXPECT_HAS(e.Message(), std::string("Cannot reach the ") + ProxyKindName(v) + " proxy server '127.0.0.1'");
      EXPECT_HAS(e.Message(), "Connection refused");
      EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    }
  }
}

TEST(VioProxy, HttpProxyOfAnHttpRequestIsNotUsedByTheSocket) {
  LoopbackListener proxy;
  LoopbackListener target;
  TProxyOptions options;
  options.Hostname = "127.0.0.1";
  options.Port = proxy.port();
  options.IsHttpRequest = true;
  TZqVioTcp direct(&options, "", "127.0.0.1", target.port(), TIPVersion::ivIPv4);
  direct.Connect();
  EXPECT_FALSE(proxy.HasPendingConnection());
  EXPECT_NE(target.Accept(), -1);
}

// Mutated replies (bytes flipped, cut short, stretched) for each protocol:
// every connect either opens the tunnel or fails with SocketException,
// never crashes, hangs or reads past the reply.
TEST(VioProxy, MutatedRepliesFailCleanly) {
  struct Script {
    TZqSocksVersion version;
    Client client;
    TBytes replies;  // every reply of a good exchange, back to back
  };
  Client user;
  user.options.Username = "u";
  user.options.Password = "p";
  const Script scripts[] = {
      {TZqSocksVersion::svNoSocks, Client{}, Txt("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n")},
      {TZqSocksVersion::svSocks4, Client{}, Hex("00 5a 00 00 00 00 00 00")},
      {TZqSocksVersion::svSocks5, Client{}, Cat({Hex("05 00"), Socks5Ok(3)})},
      {TZqSocksVersion::svSocks5, user, Cat({Hex("05 02 01 00"), Socks5Ok(4)})},
  };
  std::mt19937 rng(1928);
  int opened = 0, failed = 0;
  for (int round = 0; round < 400; ++round) {
    const Script& s = scripts[round % std::size(scripts)];
    TBytes reply = s.replies;
    switch (rng() % 4) {
      case 0: reply.resize(rng() % reply.size()); break;
      case 1:
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) reply[rng() % reply.size()] = static_cast<uint8_t>(rng());
        break;
      case 2: reply.insert(reply.begin() + static_cast<long>(rng() % reply.size()), static_cast<uint8_t>(rng())); break;
      default: reply[rng() % reply.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    TBytes sent = Cat({reply, kGreeting});
    // The proxy reads whatever the client sends first, then answers with
    // everything at once and stops sending.
    LoopbackListener listener;
    std::thread peer([&] {
      int fd = listener.Accept();
      if (fd == -1) return;
      uint8_t buf[1024];
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
      SendAll(fd, sent.data(), sent.size());
      ::shutdown(fd, SHUT_WR);
      while (::poll(&pf, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    Client c = s.client;
    c.connectTimeout = 3;
    auto vio = Open(c, listener.port(), s.version);
    try {
      vio->Connect();
      ++opened;
      EXPECT_EQ(vio->Buffered(), 0);
    } catch (const SocketException& e) {
      ++failed;
      EXPECT_FALSE(e.Message().empty());
    }
    vio.reset();
    peer.join();
  }
  EXPECT_GT(failed, 100);
  EXPECT_GT(opened, 10);
}
