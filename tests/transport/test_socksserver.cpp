// The SOCKS server half of the TCP transport: the request parser against a
// table of requests (tests/vectors/transport/socks_requests.json) and a
// bounded mutation fuzz; the reading over a socket (requests in pieces,
// pipelined data left unread, refusals answered, cut-off and silent
// clients); the replies; and a small SOCKS server made of it, used by
// curl (SOCKS4, SOCKS4a, SOCKS5 with local and remote name resolution,
// IPv6) in front of the test web server, and by this transport's own proxy
// client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/MutationFuzz.h"
#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "transport/JxUtils.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"
#include "transport/ZqVioTcpSocks.h"

using namespace zq;
using namespace zq::socks;
using namespace zqtest;

namespace {

// Tests the server half of SOCKS on three levels. Rows from the JSON table go straight into the
// parser, whole and piece by piece. AcceptedPair then joins a raw client socket to one server-side
// transport, where ReadSocksRequest must come before SendSocksReply, because the reply's format
// follows the request that was read. DirectSocksServer finally runs complete connections: the
// accept thread reads, connects and replies, then hands both transports to two copying threads.
// Its error and destination lists are shared with the test thread under a lock.
struct ParserCase {
  std::string name;
  TSocksStage stage;
  TBytes input;
  // The whole JSON row is kept, because which keys it holds depends on the expected state: a
  // length for a complete message, a missing count for a partial one, an error and reply for a
  // refusal.
  json expected;
};

std::vector<ParserCase> ParserCases() {
  std::vector<ParserCase> cases;
  const json file = LoadVectors("transport/socks_requests.json");
  for (const json& c : file["cases"]) {
    // Any stage other than "socks5" is taken as the opening message.
    ParserCase pc{c["name"], c["stage"] == "socks5" ? TSocksStage::Socks5Request : TSocksStage::Opening,
                  FromHex(c["input"].get<std::string>()), c};
    // Long inputs are written as a short hex prefix and filled up with 'a' bytes to the given
    // total size, which must not be below the prefix length or resize would cut it.
    if (c.contains("pad_to")) pc.input.resize(c["pad_to"].get<size_t>(), 'a');
    cases.push_back(std::move(pc));
  }
  return cases;
}

// Shows the parser all bytes at once, in contrast to ParseAsStream.
TSocksParse Parse(TSocksStage stage, const TBytes& bytes) { return ParseSocksMessage(stage, bytes.data(), bytes.size()); }

// Feeds input the way the server reads it (exactly the missing bytes each
// time) and checks the parser's promises on the way; the final result.
TSocksParse ParseAsStream(TSocksStage stage, const TBytes& input) {
  // Only this many bytes are announced to the parser, although the rest of the input already lies
  // behind them.
  size_t held = 0;
  for (;;) {
    TSocksParse p = ParseSocksMessage(stage, input.data(), held);
    if (p.State == TSocksParse::NeedMore) {
      // A request for zero more bytes would make this loop, and a server reading the same way,
      // spin without progress.
      EXPECT_GE(p.Missing, 1u);
      // The parser may not ask for bytes beyond the limit, so a reader that follows it needs no
      // more room than kRequestLimit.
      EXPECT_LE(held + p.Missing, kRequestLimit);
      // The input ends before the parser is satisfied, so the unfinished NeedMore result is
      // returned.
      if (held + p.Missing > input.size()) return p;
      held += p.Missing;
      continue;
    }
    if (p.State == TSocksParse::Complete) {
      // Read exactly: the whole message is what was held, and the parser
      // stands by its answer when asked again.
      EXPECT_EQ(p.Length, held);
      TSocksParse again = ParseSocksMessage(stage, input.data(), held);
      EXPECT_EQ(again.State, TSocksParse::Complete);
      EXPECT_EQ(again.Host, p.Host);
      EXPECT_EQ(again.Port, p.Port);
    } else {
      EXPECT_FALSE(p.Error.empty());
    }
    return p;
  }
}

// Sends bytes to a socket in separate segments (a pause between them).
void SendPieces(int fd, const std::vector<TBytes>& pieces) {
  for (const TBytes& p : pieces) {
    SendAll(fd, p.data(), p.size());
    // TCP keeps no message boundaries; the pause makes it likely, though not certain, that the
    // reader meets each piece separately.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// Returns fewer than n bytes when the peer closes, an error occurs or 5 seconds pass without data.
// Callers compare the content, so a short result shows up as a mismatch instead of a hang.
TBytes RecvExactly(int fd, size_t n) {
  TBytes b(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  b.resize(got);
  return b;
}

// A listener and one accepted server-side transport with a client socket.
struct AcceptedPair {
  explicit AcceptedPair(int32_t receiveTimeout = 5) {
    listener.SetBindAddress("127.0.0.1");
    listener.SetReceiveTimeout(receiveTimeout);
    listener.Bind();
    listener.Listen(3);
    // The kernel completes this connection from the listen backlog, so one thread can connect
    // first and accept afterwards. The port is read back after Bind because none was chosen.
    client = ConnectLoopback(listener.GetLocalPort());
    int s;
    TZqSockAddr peer;
    listener.Accept(s, peer);
    server = listener.CreateAcceptedVio(s, peer);
  }
  // The client is a bare descriptor with no owning object, so it has to be closed by hand.
  ~AcceptedPair() { ::close(client); }
  TZqVioTcp listener;
  int client = -1;
  std::unique_ptr<TZqVioTcp> server;
};

// Turns the outcome into text for comparison. A request that is accepted gives "(no exception)",
// which matches no expected error, and an exception of another type escapes and fails the test.
std::string ReadRequestError(TZqVioTcp& vio) {
  std::string host;
  int32_t port;
  try {
    vio.ReadSocksRequest(host, port);
  } catch (const SocketException& e) {
    return e.what();
  }
  return "(no exception)";
}

// A SOCKS server made of the server half: the request is read on the
// accept thread, the destination connected directly, the reply sent, and
// two threads copy the bytes until both directions have ended.
class DirectSocksServer {
 public:
  explicit DirectSocksServer(const std::string& bindAddress = "127.0.0.1") {
    TJxTCPServerEvents events;
    events.OnAccept = [this](TJxTCPServerThread*, std::unique_ptr<TZqVioTcp> client) { Serve(std::move(client)); };
    // Collects what Serve raises, such as refused requests and failed connections, so that tests
    // can count the errors while the server goes on accepting.
    events.OnException = [this](TJxTCPServerThread*, const std::exception& e) {
      std::lock_guard<std::mutex> guard(lock_);
      errors_.push_back(e.what());
    };
    server_ = std::make_unique<TJxTCPServerThread>(events, bindAddress, 0, TIPVersion::ivIPv4, 5, true, 3, 0);
    // Port 0 lets the system pick a free port, and it is read before accepting starts, so port_ is
    // set by the time a client is served.
    port_ = server_->Listener().GetLocalPort();
    server_->StartAccepting();
  }
  ~DirectSocksServer() {
    // The accept thread adds to pumps_, so the server has to go first; only then does the vector
    // stay unchanged while it is joined. The joins are needed because destroying a joinable
    // std::thread ends the process.
    server_.reset();
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Errors() {
    // A copy is returned under the lock, as the accept thread may be adding to the list at the
    // same moment.
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  std::vector<std::string> Destinations() {
    std::lock_guard<std::mutex> guard(lock_);
    return destinations_;
  }

 private:
  void Serve(std::unique_ptr<TZqVioTcp> client) {
    std::string host;
    int32_t port;
    // Bad requests raise here, after any refusal has been sent, and so leave Serve before a
    // destination is recorded.
    client->ReadSocksRequest(host, port);
    {
      // The lock covers the list alone, so tests can read destinations while a connection is being
      // made. Recording comes before connecting, which means unreachable destinations are listed
      // too.
      std::lock_guard<std::mutex> guard(lock_);
      destinations_.push_back(host + " " + std::to_string(port));
    }
    auto target = std::make_unique<TZqVioTcp>(nullptr, "", host, port, TIPVersion::ivIPBoth);
    // Serve runs on the accept thread, so a slow destination would hold up every later client; the
    // limit bounds that.
    target->SetConnectionTimeout(5);
    if (!target->TryConnect()) {
      // The client gets its refusal before the exception is raised, because unwinding destroys the
      // transport that leads to it.
      client->SendSocksFailure(kReplyConnectionRefused);
      throw SocketException(target->LastError(), target->LastErrorCode());
    }
    // The reply goes out before the copying starts; otherwise bytes from the destination could
    // reach the client ahead of it.
    client->SendSocksReply(host, port);
    // Each copying thread uses both transports, one to read and one to write, so they are shared
    // and freed when the last thread lets go.
    std::shared_ptr<TZqVioTcp> a(std::move(client)), b(std::move(target));
    pumps_.emplace_back([a, b] { Pump(*a, *b); });
    pumps_.emplace_back([a, b] { Pump(*b, *a); });
  }

  static void Pump(TZqVioTcp& from, TZqVioTcp& to) {
    uint8_t buf[32768];
    try {
      while (from.WaitForData(-1)) {
        const int32_t n = from.ReadNoWait(buf, 0, sizeof buf);
        // End of data, a failed read and a short write all end this direction.
        if (n <= 0 || to.Write(buf, 0, n) != n) break;
      }
    } catch (const SocketException&) {
    }
    // Passes the end of the stream on while leaving the opposite direction open, so a client that
    // has finished sending can still receive its answer.
    to.Shutdown(SHUT_WR);
  }

  std::unique_ptr<TJxTCPServerThread> server_;
  int port_ = 0;
  // Guards errors_ and destinations_.
  std::mutex lock_;
  std::vector<std::string> errors_;
  std::vector<std::string> destinations_;
  std::vector<std::thread> pumps_;  // changed only on the accept thread
};

// A variable that is set but empty counts as unset.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so a helper function
// would end only itself. It also declares var in the test's own scope, which is why the body is
// not wrapped in a block.
#define ZQ_REQUIRE_WEB(var, name)                                                                    \
  const auto var##_opt = Env(name);                                                                 \
  if (!var##_opt) GTEST_SKIP() << name << " not set (the web servers start in scripts/test.sh)";    \
  if (!HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";   \
  const std::string var = *var##_opt

CommandResult Curl(const std::string& proxyOption, int proxyPort, const std::string& url,
                   const std::string& extra = "") {
  // The empty --noproxy list overrides any no_proxy setting in the environment, which could
  // otherwise send localhost requests past the proxy. The quotes around the URL keep the shell
  // from treating the brackets of [::1] as a pattern.
  return RunCommand("curl -s -S --max-time 20 --noproxy '' " + proxyOption + " 127.0.0.1:" +
                    std::to_string(proxyPort) + " " + extra + " '" + url + "' 2>/dev/null");
}

}  // namespace

TEST(SocksServerParser, RequestTable) {
  for (const ParserCase& c : ParserCases()) {
    SCOPED_TRACE(c.name);
    const json& e = c.expected;
    const TSocksParse p = Parse(c.stage, c.input);
    const std::string state = e["state"];
    if (state == "complete") {
      ASSERT_EQ(p.State, TSocksParse::Complete) << p.Error;
      EXPECT_EQ(p.Length, e["length"].get<size_t>());
      // A complete message need not name a destination; a SOCKS5 greeting, for one, only lists
      // authentication methods.
      if (e.contains("host")) {
        EXPECT_EQ(p.Host, e["host"].get<std::string>());
        EXPECT_EQ(p.Port, e["port"].get<int32_t>());
      }
      EXPECT_EQ(p.Socks4a, e.value("socks4a", false));
    } else if (state == "need") {
      ASSERT_EQ(p.State, TSocksParse::NeedMore);
      EXPECT_EQ(p.Missing, e["missing"].get<size_t>());
    } else {
      ASSERT_EQ(p.State, TSocksParse::Refused);
      EXPECT_EQ(p.Error, e["error"].get<std::string>());
      // The exact refusal bytes are compared, since they are what the client would receive.
      EXPECT_EQ(ToHex(p.Reply), e["reply"].get<std::string>());
    }
    // Fed as the server reads, a message ends the same way.
    const TSocksParse streamed = ParseAsStream(c.stage, c.input);
    // Rows that end in "need" are fed through as well, but only for the checks inside
    // ParseAsStream.
    if (state != "need") {
      EXPECT_EQ(streamed.State, p.State);
    }
  }
}

TEST(SocksServerParser, MutatedRequestsNeverCrashOrOverread) {
  for (const ParserCase& c : ParserCases()) {
    // Only valid requests serve as seeds, so that mutants get past the first checks and reach
    // deeper into the parser.
    if (c.expected["state"] != "complete") continue;
    // Any exception at all is a fault: the parser answers, never raises.
    FuzzAllowing(
        c.name.c_str(), c.input, [](const std::exception&) { return false; },
        [&c](const TBytes& mutant) {
          Parse(c.stage, mutant);
          ParseAsStream(c.stage, mutant);
        },
        400);
  }
  // Random bytes of every length up to past the limit.
  std::mt19937_64 rng(1928);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to kRequestLimit + 7.
    TBytes b(rng() % (kRequestLimit + 8));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Purely random first bytes would mostly be refused as an unknown version. Of every four
    // rounds two stay random, while i = 1 forces SOCKS5 and i = 3 forces SOCKS4.
    if (!b.empty() && (i & 1)) b[0] = (i & 2) ? kVersion4 : kVersion5;
    for (TSocksStage stage : {TSocksStage::Opening, TSocksStage::Socks5Request}) ParseAsStream(stage, b);
  }
}

TEST(SocksServerSide, Socks4UserIdInALaterSegmentAndTheDataAfterIt) {
  AcceptedPair pair;
  std::thread client([&] {
    // The first piece is the fixed part, connect to port 0x0050 = 80 at 127.0.0.1. The user id
    // "joe" is split over the next two, and "BELL" follows directly after its closing zero byte.
    SendPieces(pair.client, {FromHex("040100507f000001"), FromHex("6a6f"), FromHex("650042454c4c")});
  });
  std::string host;
  int32_t port = 0;
  pair.server->ReadSocksRequest(host, port);
  client.join();
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 80);
  // The served version is 1 for SOCKS4 and 2 for SOCKS5.
  EXPECT_EQ(pair.server->SocksVersionServed(), 1);
  pair.server->SendSocksReply(host, port);
  EXPECT_EQ(ToHex(RecvExactly(pair.client, 8)), "005a000000000000");
  // What the client sent after its request is the forwarding's, unread.
  uint8_t rest[4] = {};
  EXPECT_EQ(pair.server->Read(rest, 0, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 4), "BELL");
}

TEST(SocksServerSide, Socks5GreetingRequestAndDataInOneSegment) {
  AcceptedPair pair;
  // The greeting offers two methods, 02 and 00, and the server must pick 00, no authentication.
  // The request then carries a 9-byte name and port 0x1f90 = 8080, followed by "HELLO".
  const TBytes all = FromHex("05020200" "05010003096c6f63616c686f73741f90" "48454c4c4f");
  SendAll(pair.client, all.data(), all.size());
  std::string host;
  int32_t port = 0;
  pair.server->ReadSocksRequest(host, port);
  EXPECT_EQ(host, "localhost");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(pair.server->SocksVersionServed(), 2);
  EXPECT_EQ(ToHex(RecvExactly(pair.client, 2)), "0500");
  uint8_t rest[5] = {};
  EXPECT_EQ(pair.server->Read(rest, 0, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 5), "HELLO");
}

TEST(SocksServerSide, RefusalsAreAnsweredThenRaised) {
  struct Case {
    const char* name;
    std::vector<TBytes> send;
    const char* error;
    // For SOCKS5 requests this begins with 0500, the answer to the greeting, and the refusal
    // itself follows. An unknown version gets no bytes, as there is no protocol to answer in.
    const char* answer;  // everything the client receives
  } cases[] = {
      {"socks5 BIND", {FromHex("050100"), FromHex("050200017f0000010050")}, "Unsupported Socks command type",
       "050005070001000000000000"},
      {"socks5 UDP ASSOCIATE", {FromHex("050100"), FromHex("050300017f0000010050")}, "Unsupported Socks command type",
       "050005070001000000000000"},
      {"socks5 bad address type", {FromHex("050100"), FromHex("05010009")}, "Unknown Socks address type",
       "050005080001000000000000"},
      {"socks5 only user and password", {FromHex("050102")}, "Unsupported Socks auth type", "05ff"},
      {"socks4 BIND", {FromHex("040200507f00000100")}, "Unsupported Socks command type", "005b000000000000"},
      {"unknown version", {FromHex("47455420")}, "Unknown Socks version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedPair pair;
    std::thread client([&] { SendPieces(pair.client, c.send); });
    EXPECT_EQ(ReadRequestError(*pair.server), c.error);
    client.join();
    // Closing the server side ends the receive loop that follows, which reads until the stream is
    // over.
    pair.server->Close();
    TBytes got;
    uint8_t b[64];
    ssize_t n;
    while ((n = ::recv(pair.client, b, sizeof b, 0)) > 0) got.insert(got.end(), b, b + n);
    EXPECT_EQ(ToHex(got), c.answer);
  }
}

TEST(SocksServerSide, CutOffAndSilentClients) {
  {
    AcceptedPair pair;
    SendAll(pair.client, "\x05\x01\x00\x05\x01", 5);  // greeting, then half a request
    ::shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(ReadRequestError(*pair.server), jxviotcp::SSocksClientClosed);
  }
  {
    AcceptedPair pair(1);  // one second of receive time-out
    // Half of the fixed 8 bytes, with the socket left open, so only the time-out can end the read.
    SendAll(pair.client, "\x04\x01\x00\x50", 4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadRequestError(*pair.server), FormatSocketError(zqviotcp::SErrorOnDataReading, ETIMEDOUT));
    // The bound lies between the 1 second set here and the default of 5, so it also catches a
    // server that ignores the shorter setting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  }
  {
    // A user id that never ends stops at the limit with SOCKS4's refusal.
    AcceptedPair pair;
    TBytes request = FromHex("040100507f000001");
    // The filler holds no zero byte, so the user id does not end before the limit is passed.
    request.resize(2000, 'u');
    std::thread client([&] { SendAll(pair.client, request.data(), request.size()); });
    EXPECT_EQ(ReadRequestError(*pair.server), "Socks request is longer than 1024 bytes");
    client.join();
    EXPECT_EQ(ToHex(RecvExactly(pair.client, 8)), "005b000000000000");
  }
}

TEST(SocksServerSide, Socks5ReplyNamesTheDestination) {
  struct Case {
    const char* host;
    bool resolveDNS;
    const char* reply;
  } cases[] = {
      {"10.1.2.3", true, "050000010a0102030050"},
      {"localhost", true, "050000017f0000010050"},
      {"localhost", false, "05000003096c6f63616c686f73740050"},
      // A name only the far end can resolve goes back as the name.
      {"no-such-host.invalid", true, "0500000314" "6e6f2d737563682d686f73742e696e76616c6964" "0050"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, "05000004000000000000000000000000000000010050"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    AcceptedPair pair;
    SendAll(pair.client, "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13);
    std::string host;
    int32_t port;
    pair.server->ReadSocksRequest(host, port);
    // Takes the 2-byte greeting answer off the stream, so that the next bytes are the reply.
    RecvExactly(pair.client, 2);
    pair.server->ProxyOptions().ResolveDNS = c.resolveDNS;
    pair.server->SendSocksReply(c.host, 80);
    const size_t n = FromHex(c.reply).size();
    EXPECT_EQ(ToHex(RecvExactly(pair.client, n)), c.reply);
  }
  // This transport has served no request, so it has no version in which to write a reply.
  TZqVioTcp none;
  try {
    none.SendSocksReply("127.0.0.1", 1);
    ADD_FAILURE();
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Unknown Socks version");
  }
  none.SendSocksFailure(kReplyGeneralFailure);  // nothing served: nothing sent, no failure
}

TEST(SocksServerSide, OwnProxyClientThroughTheServerHalf) {
  LoopbackListener target;
  DirectSocksServer server;
  for (TZqSocksVersion version : {TZqSocksVersion::svSocks4, TZqSocksVersion::svSocks5}) {
    for (bool resolve : {true, false}) {
      SCOPED_TRACE(static_cast<int>(version) * 10 + resolve);
      TProxyOptions proxy;
      proxy.Hostname = "127.0.0.1";
      proxy.Port = server.port();
      proxy.SocksVersion = version;
      proxy.ResolveDNS = resolve;
      TZqVioTcp vio(&proxy, "", "localhost", target.port(), TIPVersion::ivIPv4);
      vio.SetConnectionTimeout(5);
      vio.Connect();
      int peer = target.Accept();
      ASSERT_GE(peer, 0);
      SendAll(peer, "greeting", 8);
      uint8_t b[8];
      EXPECT_EQ(vio.Read(b, 0, 8), 8);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), "greeting");
      // Both ends are closed in each round so that the two copying threads finish; the server's
      // destructor waits for them.
      vio.Close();
      ::close(peer);
    }
  }
  const std::string port = " " + std::to_string(target.port());
  // In loop order: SOCKS4 sends an address with ResolveDNS on or off, and only SOCKS5 with
  // ResolveDNS off passes the name on to the server.
  EXPECT_EQ(server.Destinations(),
            (std::vector<std::string>{"127.0.0.1" + port, "127.0.0.1" + port, "127.0.0.1" + port, "localhost" + port}));
}

TEST(SocksServerPeers, CurlThroughEveryVersion) {
  ZQ_REQUIRE_WEB(web, "ZQ_TEST_HTTP_PORT");
  DirectSocksServer server;
  struct Case {
    const char* option;
    const char* host;
    const char* destination;
  } cases[] = {
      {"--socks5-hostname", "localhost", "localhost"},  // the name, resolved by the server
      {"--socks5", "localhost", "127.0.0.1"},           // resolved by curl
      {"--socks4", "localhost", "127.0.0.1"},
      {"--socks4a", "localhost", "localhost"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    CommandResult r = Curl(c.option, server.port(), std::string("http://") + c.host + ":" + web + "/plain/a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
    expected.push_back(std::string(c.destination) + " " + web);
  }
  // The curl runs follow one another, so the destinations arrive in table order.
  EXPECT_EQ(server.Destinations(), expected);
  EXPECT_TRUE(server.Errors().empty());
}

TEST(SocksServerPeers, CurlFetchesAMegabyteAndIPv6) {
  ZQ_REQUIRE_WEB(web, "ZQ_TEST_HTTP_PORT");
  const auto root = Env("ZQ_TEST_HTTP_ROOT");
  ASSERT_TRUE(root.has_value());
  DirectSocksServer server;
  TempDir dir;
  CommandResult r =
      Curl("--socks5-hostname", server.port(), "http://localhost:" + web + "/plain/big.bin", "-o " + dir.File("big"));
  EXPECT_EQ(r.status, 0);
  // The download is compared with the file in the web server's own directory, so lost or reordered
  // bytes in the copying threads would show.
  EXPECT_EQ(ReadFileBytes(dir.File("big")), ReadFileBytes(*root + "/plain/big.bin"));

  if (const auto web6 = Env("ZQ_TEST_HTTP6_PORT")) {
    r = Curl("--socks5", server.port(), "http://[::1]:" + *web6 + "/plain/a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
    // The server itself listens on IPv4 only; the IPv6 address travels inside the SOCKS5 request
    // and is reported in its fully written form.
    EXPECT_EQ(server.Destinations().back(), "0000:0000:0000:0000:0000:0000:0000:0001 " + *web6);
  }
}

TEST(SocksServerPeers, ClosedDestinationAndBadClientsEndOnlyTheirConnection) {
  ZQ_REQUIRE_WEB(web, "ZQ_TEST_HTTP_PORT");
  DirectSocksServer server;
  const int closed = FreedLoopbackPort();
  // curl reports the SOCKS5 refusal as a proxy failure (exit code 97).
  CommandResult r = Curl("--socks5-hostname", server.port(), "http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(r.status, 97);
  r = Curl("--socks4", server.port(), "http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(r.status, 97);
  // Malformed requests, each on its own connection.
  for (const char* hex : {"0501000505", "04010050", "06", "05010002"}) {
    const int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    const TBytes b = FromHex(hex);
    SendAll(fd, b.data(), b.size());
    ::shutdown(fd, SHUT_WR);
    uint8_t sink[64];
    // Reads until the server ends the connection, so each bad client is dealt with before the next
    // one connects.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }
  // The server still serves.
  r = Curl("--socks5-hostname", server.port(), "http://localhost:" + web + "/plain/a.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "hello\n");
  // Two refused destinations and four malformed requests make 6. The successful fetch comes first,
  // and as requests are handled one by one on the accept thread, the earlier errors are recorded
  // by then.
  EXPECT_EQ(server.Errors().size(), 6u);
}
