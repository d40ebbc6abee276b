// The HTTP tunnel transport against a scripted tunnel script on loopback:
// the request protocol (addresses, methods, the connection id, the tunnel
// port), replies and their failures, held replies, writes in chunks, the
// wait, keep-alives and their failures, the connect attempts, Close; and
// the reply parsers, by tables and by a bounded mutation loop. The real
// script (tests/server/tunnel.php) is the peer of the Python tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/Elapsed.h"
#include "common/MutationFuzz.h"
#include "http/ScriptedServer.h"
#include "http/ZqVioHttp.h"

using namespace zq;
using zqtest::Answer;
using zqtest::ScriptedConnection;
using zqtest::ScriptedServer;
using zqtest::SecondsSince;

namespace {

using Clock = std::chrono::steady_clock;

// A body handed out in pieces of the given sizes (the last repeats).
TTunnelBodyReader PiecesOf(std::string body, std::vector<int32_t> pieces = {1 << 20}) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
  auto sizes = std::make_shared<std::vector<int32_t>>(std::move(pieces));
  auto index = std::make_shared<size_t>(0);
  return [state, sizes, index](uint8_t* buffer, int32_t count) {
    auto& [text, pos] = *state;
    const int32_t piece = (*sizes)[std::min(*index, sizes->size() - 1)];
    ++*index;
    const int32_t n = static_cast<int32_t>(std::min<size_t>({static_cast<size_t>(count), static_cast<size_t>(piece),
                                                              text.size() - pos}));
    std::memcpy(buffer, text.data() + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return n;
  };
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpException& e) {
    return e.what();
  }
  return "(no error)";
}

// A tunnel script of our own making: an echo host behind the protocol,
// every request recorded; a test may answer any request itself first.
class FakeScript {
 public:
  struct Request {
    char command = 0;
    std::string line;
    std::map<std::string, std::string> query;
    std::string head;
    std::string body;
  };
  // True when the request was answered.
  using Custom = std::function<bool(const Request& request, ScriptedConnection& c)>;

  int tunnelPort = 4242;
  int keepAliveSeconds = 30;

  FakeScript() : server_([this](ScriptedConnection& c, int) { Handle(c); }) {}

  std::string Url() const { return server_.Url("/tunnel.php"); }
  void SetCustom(Custom custom) {
    std::lock_guard<std::mutex> g(lock_);
    custom_ = std::move(custom);
  }
  std::vector<Request> Requests(char command = 0) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Request> out;
    for (const Request& r : log_)
      if (command == 0 || r.command == command) out.push_back(r);
    return out;
  }
  size_t Count(char command) const { return Requests(command).size(); }
  // The count once it reaches n (or after two seconds): the server reads
  // each request on a thread of its own, so the connect request, whose
  // answer nobody waits for, may be logged after later ones, and so may a
  // close's "x", whose answer the tunnel waits for one second at most.
  size_t CountReaching(char command, size_t n) const {
    for (int i = 0; i < 200 && Count(command) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count(command);
  }
  // Bytes for the next read, as if the host had sent them.
  void HostSends(std::string bytes) {
    std::lock_guard<std::mutex> g(lock_);
    echo_ += bytes;
    changed_.notify_all();
  }

 private:
  static Request Parse(const std::string& text) {
    Request r;
    const size_t headEnd = text.find("\r\n\r\n");
    r.head = text.substr(0, headEnd + 4);
    r.body = text.substr(headEnd + 4);
    r.line = text.substr(0, text.find("\r\n"));
    const size_t q = r.line.find('?');
    const std::string query = r.line.substr(q + 1, r.line.rfind(' ') - q - 1);
    size_t at = 0;
    while (at <= query.size()) {
      const size_t amp = std::min(query.find('&', at), query.size());
      const std::string pair = query.substr(at, amp - at);
      const size_t eq = pair.find('=');
      r.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      at = amp + 1;
    }
    r.command = r.query["a"].empty() ? '?' : r.query["a"][0];
    return r;
  }

  void Handle(ScriptedConnection& c) {
    auto text = c.ReadRequest(10000);
    if (!text) return;
    const Request r = Parse(*text);
    Custom custom;
    {
      std::lock_guard<std::mutex> g(lock_);
      log_.push_back(r);
      custom = custom_;
    }
    if (custom && custom(r, c)) return;
    switch (r.command) {
      case 'c':
        // The tunnel's own process: it never answers while the tunnel lives.
        c.WaitPeerClosed(30000);
        return;
      case 't':
        c.Send(Answer("200 OK", "OK:" + std::to_string(tunnelPort) + "\n" + std::to_string(keepAliveSeconds) + "\n"));
        return;
      case 'w':
        HostSends(r.body);
        c.Send(Answer("200 OK", "OK:"));
        return;
      case 'r': {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, std::chrono::seconds(2), [this] { return !echo_.empty(); });
        std::string body = "OK:" + echo_;
        echo_.clear();
        g.unlock();
        c.Send(Answer("200 OK", body));
        return;
      }
      case 's': {
        std::unique_lock<std::mutex> g(lock_);
        const bool data = changed_.wait_for(g, std::chrono::milliseconds(200), [this] { return !echo_.empty(); });
        g.unlock();
        c.Send(Answer("200 OK", data ? "OK:" : "NO:"));
        return;
      }
      default:
        c.Send(Answer("200 OK", "OK:"));
    }
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Request> log_;
  std::string echo_;
  Custom custom_;
  ScriptedServer server_;  // last: its threads end before the rest goes
};

THttpOptions Options(const std::string& url) {
  THttpOptions o;
  o.Enabled = true;
  o.Url = url;
  return o;
}

std::unique_ptr<TZqVioHttp> OpenTunnel(FakeScript& script, const std::string& host = "127.0.0.1", int32_t timeout = 5) {
  const THttpOptions o = Options(script.Url());
  auto vio = std::make_unique<TZqVioHttp>(nullptr, &o, nullptr, host, 3306, TIPVersion::ivIPv4);
  vio->SetTimeout(timeout);
  vio->Connect();
  return vio;
}

std::string ReadString(TZqVio& vio, int32_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  const int32_t n = vio.ReadNoWait(reinterpret_cast<uint8_t*>(out.data()), 0, count);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

int32_t WriteString(TZqVio& vio, const std::string& s) {
  return vio.Write(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()));
}

// ---------------------------------------------------------------------------
// Helpers and parsers

TEST(VioHttpProtocol, ScriptAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/tunnel.php", "http://h/tunnel.php"},  {"http://h/dir/", "http://h/dir/"},
      {"http://h/dir", "http://h/dir/"},               {"http://h/TUNNEL.PHP", "http://h/TUNNEL.PHP/"},
      {" \t http://h/t.php \r\n", "http://h/t.php"},   {"", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TZqVioHttp::NormalizeUrl(in), out) << in;
}

TEST(VioHttpProtocol, ConnectionIdsKeepTheirFormatAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = TZqVioHttp::NewConnectionId();
    const size_t bar = id.find('_');
    ASSERT_NE(bar, std::string::npos) << id;
    for (const std::string& part : {id.substr(0, bar), id.substr(bar + 1)}) {
      ASSERT_FALSE(part.empty()) << id;
      ASSERT_LE(part.size(), 6u) << id;
      ASSERT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << id;
      ASSERT_TRUE(part == "0" || part[0] != '0') << id;
    }
    seen.insert(id);
  }
  // Drawn within the same millisecond, still all different.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(VioHttpProtocol, QueryValuesAreEncoded) {
  EXPECT_EQ(TZqVioHttp::EncodeQueryValue("db-1.example_x~"), "db-1.example_x~");
  EXPECT_EQ(TZqVioHttp::EncodeQueryValue("::1"), "%3A%3A1");
  EXPECT_EQ(TZqVioHttp::EncodeQueryValue("h&a=x#y z"), "h%26a%3Dx%23y%20z");
  EXPECT_EQ(TZqVioHttp::EncodeQueryValue("\xC3\xA9\r\n"), "%C3%A9%0D%0A");
}

TEST(VioHttpProtocol, KeepAliveIntervals) {
  // script seconds, receive time-out, interval in ms
  const int32_t cases[][3] = {{30, 30, 15000}, {300, 30, 270000}, {1, 30, 1000}, {0, 30, 1000}, {-5, 30, 1000},
                              {30, 0, 23000},  {30, -1, 23000},   {14, 7, 7000}, {15, 7, 8000}, {INT32_MAX, 1, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(TZqVioHttp::ComputeKeepAliveInterval(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(VioHttpProtocol, ReplyFlags) {
  struct Case {
    std::string body;
    std::vector<int32_t> pieces;
    std::string error;  // empty: passes
    std::string rest;   // what remains after a pass
  };
  const std::string invalid = "Invalid script response. Failed to read success flag";
  const Case cases[] = {
      {"OK:payload", {1 << 20}, "", "payload"},
      {"ok:x", {1 << 20}, "", "x"},
      {"Ok:", {1 << 20}, "", ""},
      {"OK:split", {1}, "", "split"},  // a body that arrives a byte at a time
      {"ER:", {1 << 20}, "HTTP script reported error", ""},
      {"er:disk full", {1 << 20}, "disk full", ""},
      {"ER:in pieces", {2, 1}, "in pieces", ""},
      {"NO:thing", {1 << 20}, "HTTP script unknown error: NO:thing", ""},
      {"<html>", {1 << 20}, "HTTP script unknown error: <html>", ""},
      {"OK", {1 << 20}, invalid, ""},
      {"", {1 << 20}, invalid, ""},
      // A long error text is cut at one block.
      {"ER:" + std::string(3000, 'e'), {1 << 20}, std::string(1024, 'e'), ""},
  };
  for (const Case& c : cases) {
    TTunnelBodyReader read = PiecesOf(c.body, c.pieces);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf([&] { TZqVioHttp::CheckReply(read); }), c.error) << c.body;
      continue;
    }
    EXPECT_NO_THROW(TZqVioHttp::CheckReply(read)) << c.body;
    std::string rest(64, '\0');
    int32_t n = 0, got;
    while ((got = read(reinterpret_cast<uint8_t*>(rest.data()) + n, 64 - n)) > 0) n += got;
    EXPECT_EQ(rest.substr(0, static_cast<size_t>(n)), c.rest) << c.body;
  }
}

TEST(VioHttpProtocol, ConnectResults) {
  struct Case {
    std::string payload;
    int32_t port;  // -1: fails
    int32_t keepAlive;
  };
  const Case cases[] = {
      {"812\n30\n", 812, 30},
      {"812\r\n300\r\nignored", 812, 300},
      {" 7 \n 1 \n", 7, 1},
      {"5\n-3\n", 5, -3},
      {"812\n30", -1, 0},         // one line end
      {"1\n\n", -1, 0},           // an empty second line
      {"\n12\n30\n", 12, 30},     // the first line has at least one byte: "\n12"
      {"\n\n30\n", -1, 0},
      {"abc\n30\n", -1, 0},
      {"12\n3x\n", -1, 0},
      {"1\n2", -1, 0},            // fewer than four bytes
      {"99999999999\n3\n", -1, 0},
      {std::string(70, ' ') + "1\n2\n", -1, 0},  // no line end within 64 bytes
  };
  for (const Case& c : cases) {
    for (const std::vector<int32_t>& pieces : {std::vector<int32_t>{1 << 20}, std::vector<int32_t>{1}}) {
      int32_t port = 0, keepAlive = 0;
      if (c.port < 0) {
        EXPECT_EQ(ErrorOf([&] { TZqVioHttp::ReadConnectResult(PiecesOf(c.payload, pieces), port, keepAlive); }),
                  "Invalid HTTP script response on connection")
            << c.payload;
      } else {
        TZqVioHttp::ReadConnectResult(PiecesOf(c.payload, pieces), port, keepAlive);
        EXPECT_EQ(port, c.port) << c.payload;
        EXPECT_EQ(keepAlive, c.keepAlive) << c.payload;
      }
    }
  }
}

TEST(VioHttpProtocol, ReplyParsersSurviveMutatedReplies) {
  const auto onlyHttp = [](const std::exception& e) { return dynamic_cast<const HttpException*>(&e) != nullptr; };
  std::mt19937_64 rng(7);
  auto pieces = [&rng] { return std::vector<int32_t>{1 + static_cast<int32_t>(rng() % 70)}; };
  const std::string seeds[] = {"OK:4242\n30\n", "OK:812\r\n300\r\n", "ER:the tunnel is closed", "OK:" + std::string(80, 'd')};
  for (const std::string& seed : seeds) {
    zqtest::FuzzAllowing(("tunnel reply " + seed.substr(0, 6)).c_str(), TBytes(seed.begin(), seed.end()), onlyHttp,
                         [&](const TBytes& input) {
                           TTunnelBodyReader read = PiecesOf(std::string(input.begin(), input.end()), pieces());
                           TZqVioHttp::CheckReply(read);
                           int32_t port = 0, keepAlive = 0;
                           TZqVioHttp::ReadConnectResult(read, port, keepAlive);
                           EXPECT_GE(TZqVioHttp::ComputeKeepAliveInterval(keepAlive, 30), 1000);
                         });
  }
}

// ---------------------------------------------------------------------------
// The conversation with the script

TEST(VioHttp, RequestsOfATunnelsLife) {
  FakeScript script;
  THttpOptions o = Options(script.Url());
  o.Username = "tunnel user";
  o.Password = "secret";
  // A host that a query could not carry unescaped.
  auto vio = std::make_unique<TZqVioHttp>(nullptr, &o, nullptr, "db&a=x:1", 3307, TIPVersion::ivIPv4);
  EXPECT_FALSE(vio->GetConnected());
  EXPECT_TRUE(script.Requests().empty());  // constructing sends nothing
  vio->SetTimeout(5);
  vio->Connect();
  EXPECT_TRUE(vio->GetConnected());
  EXPECT_EQ(vio->TunnelPort(), 4242);
  EXPECT_EQ(vio->KeepAliveInterval(), 25000);  // 30 s from the script, receive time-out 5 s

  EXPECT_EQ(WriteString(*vio, "ping"), 4);
  EXPECT_EQ(ReadString(*vio, 100), "ping");
  vio->Close();
  EXPECT_FALSE(vio->GetConnected());

  const std::string id = vio->ConnectionId();
  const std::string query = "&s=db%26a%3Dx%3A1&p=3307&id=" + id + "&port=0 HTTP/1.1";
  const auto requests = script.Requests();
  ASSERT_GE(requests.size(), 5u);
  ASSERT_EQ(script.CountReaching('c', 1), 1u);
  EXPECT_EQ(script.Requests('c')[0].line, "GET /tunnel.php?a=c" + query);
  const auto polls = script.Requests('t');
  ASSERT_FALSE(polls.empty());
  for (const auto& t : polls) EXPECT_EQ(t.line, "GET /tunnel.php?a=t" + query);
  ASSERT_EQ(script.Count('w'), 1u);
  EXPECT_EQ(script.Requests('w')[0].line, "POST /tunnel.php?a=w&port=4242 HTTP/1.1");
  EXPECT_EQ(script.Requests('w')[0].body, "ping");
  EXPECT_NE(script.Requests('w')[0].head.find("\r\nContent-Length: 4\r\n"), std::string::npos);
  EXPECT_NE(script.Requests('w')[0].head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(script.Requests('r')[0].line, "GET /tunnel.php?a=r&port=4242 HTTP/1.1");
  ASSERT_EQ(script.Count('x'), 1u);
  EXPECT_EQ(script.Requests('x')[0].line, "GET /tunnel.php?a=x&port=4242 HTTP/1.1");
  for (const auto& r : requests) {
    // No id after the connect, and every request carries the settings.
    if (r.command != 'c' && r.command != 't') {
      EXPECT_EQ(r.query.count("id"), 0u) << r.line;
    }
    EXPECT_NE(r.head.find("\r\nCache-Control: no-store,no-cache\r\n"), std::string::npos) << r.line;
    EXPECT_NE(r.head.find("\r\nAuthorization: Basic dHVubmVsIHVzZXI6c2VjcmV0\r\n"), std::string::npos) << r.line;
  }

  // Closed: nothing more goes to the script.
  const size_t before = script.Requests().size();
  vio->Close();
  EXPECT_EQ(ReadString(*vio, 10), "");
  EXPECT_EQ(WriteString(*vio, "x"), 0);
  EXPECT_TRUE(vio->WaitForData(-1));
  EXPECT_EQ(script.Requests().size(), before);
}

TEST(VioHttp, BearerTokenAndSocksProxySettingsReachTheRequests) {
  FakeScript script;
  THttpOptions o = Options(script.Url());
  o.Token = "t0ken";
  o.AuthenticationType = THttpAuthenticationType::atBearerToken;
  TZqVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 3306, TIPVersion::ivIPv4);
  vio.SetTimeout(5);
  vio.Connect();
  vio.Close();
  for (const auto& r : script.Requests())
    EXPECT_NE(r.head.find("\r\nAuthorization: Bearer t0ken\r\n"), std::string::npos) << r.line;
}

TEST(VioHttp, NothingIsSentForEmptyOperations) {
  FakeScript script;
  auto vio = OpenTunnel(script);
  const size_t before = script.Requests().size();
  uint8_t b[4];
  EXPECT_EQ(vio->ReadNoWait(b, 0, 0), 0);
  EXPECT_FALSE(vio->WaitForData(0));
  EXPECT_EQ(vio->GetAvailable(), 0);
  EXPECT_EQ(vio->Write(b, 0, 0), 0);
  EXPECT_EQ(script.Requests().size(), before);
}

TEST(VioHttp, WritesGoInChunksAndReadsShareOneReply) {
  FakeScript script;
  // 5 MiB through the script on a busy machine: the time-out is not what
  // this test is about.
  auto vio = OpenTunnel(script, "127.0.0.1", 120);
  std::string data(5 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(WriteString(*vio, data), static_cast<int32_t>(data.size()));
  const auto writes = script.Requests('w');
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].body.size(), 2097152u);
  EXPECT_EQ(writes[1].body.size(), 2097152u);
  EXPECT_EQ(writes[2].body.size(), 1048576u);
  EXPECT_EQ(writes[0].body + writes[1].body + writes[2].body, data);

  // One reply holds all 5 MiB; small reads take it a piece at a time.
  std::string back;
  while (back.size() < data.size()) {
    const std::string piece = ReadString(*vio, 1000);
    ASSERT_FALSE(piece.empty()) << vio->LastError();
    back += piece;
    if (back.size() < data.size()) {
      EXPECT_TRUE(vio->WaitForData(0));
    }
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(script.Count('r'), 1u);
  EXPECT_FALSE(vio->WaitForData(0));
}

TEST(VioHttp, ChunkedRepliesAreReadAcrossTheirChunks) {
  FakeScript script;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 'r') return false;
    std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const char* piece : {"O", "K:", "abc", "defgh", "i"})
      body += std::to_string(strlen(piece)) + "\r\n" + piece + "\r\n";
    c.Send(body + "0\r\n\r\n");
    return true;
  });
  auto vio = OpenTunnel(script);
  std::string got;
  for (int i = 0; i < 10 && got.size() < 9; ++i) got += ReadString(*vio, 64);
  EXPECT_EQ(got, "abcdefghi");
  EXPECT_EQ(script.Count('r'), 1u) << "bytes of a reply were dropped between its chunks";
  EXPECT_TRUE(vio->GetConnected());
}

TEST(VioHttp, FailedRepliesCloseTheTunnel) {
  struct Case {
    std::string answer;
    std::string error;  // empty: any
    std::string commands;
  };
  const Case cases[] = {
      {Answer("200 OK", "ER:"), "HTTP script reported error", "rw"},
      {Answer("200 OK", "ER:the host went away"), "the host went away", "rw"},
      {Answer("200 OK", "XX:what"), "HTTP script unknown error: XX:what", "rw"},
      {Answer("200 OK", "OK"), "Invalid script response. Failed to read success flag", "rw"},
      {Answer("200 OK", ""), "Invalid script response. Failed to read success flag", "rw"},
      {Answer("500 Script Crashed", "Fatal error"), "Script Crashed", "rw"},
      // A reply cut short: its bytes cannot be trusted to be all there were.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK:ab", "", "r"},
  };
  for (const Case& c : cases) {
    for (char command : c.commands) {
      FakeScript script;
      script.SetCustom([&](const FakeScript::Request& r, ScriptedConnection& conn) {
        if (r.command != command) return false;
        conn.Send(c.answer);
        conn.Close();
        return true;
      });
      auto vio = OpenTunnel(script);
      if (command == 'r') {
        EXPECT_EQ(ReadString(*vio, 100), "") << c.answer;
      } else {
        EXPECT_EQ(WriteString(*vio, "data"), 0) << c.answer;
      }
      if (!c.error.empty()) {
        EXPECT_EQ(vio->LastError(), c.error) << c.answer;
      } else {
        EXPECT_FALSE(vio->LastError().empty()) << c.answer;
      }
      EXPECT_FALSE(vio->GetConnected()) << c.answer;
      EXPECT_EQ(script.CountReaching('x', 1), 1u) << c.answer;
      EXPECT_EQ(script.Count(command), 1u) << c.answer;
    }
  }
}

TEST(VioHttp, AFailedChunkEndsTheWriteWithWhatWentBefore) {
  FakeScript script;
  script.SetCustom([&](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 'w' || script.Count('w') != 2) return false;
    c.Send(Answer("200 OK", "ER:disk full"));
    return true;
  });
  // Two 2 MiB chunks through the script on a busy machine: the time-out is
  // not what this test is about.
  auto vio = OpenTunnel(script, "127.0.0.1", 120);
  EXPECT_EQ(WriteString(*vio, std::string(5 * 1024 * 1024, 'w')), 2097152);
  EXPECT_EQ(vio->LastError(), "disk full");
  EXPECT_EQ(script.Count('w'), 2u);
  EXPECT_FALSE(vio->GetConnected());
}

TEST(VioHttp, RequestsAreNeitherRetriedNorRedirected) {
  for (const std::string& answer : {Answer("503 Busy", "", "Retry-After: 1\r\n"), Answer("502 Bad Gateway"),
                                   Answer("302 Found", "", "Location: /elsewhere.php\r\n")}) {
    for (char command : {'w', 'r'}) {
      FakeScript script;
      script.SetCustom([&](const FakeScript::Request& r, ScriptedConnection& c) {
        if (r.command != command) return false;
        c.Send(answer);
        return true;
      });
      auto vio = OpenTunnel(script);
      if (command == 'w')
        EXPECT_EQ(WriteString(*vio, "once"), 0);
      else
        EXPECT_EQ(ReadString(*vio, 10), "");
      EXPECT_EQ(script.Count(command), 1u) << answer;
      EXPECT_EQ(script.CountReaching('x', 1), 1u) << answer;
      for (const auto& r : script.Requests())  // nothing went to /elsewhere
        EXPECT_NE(r.line.find(" /tunnel.php?"), std::string::npos) << r.line;
    }
  }
}

TEST(VioHttp, WaitPollsUntilDataComes) {
  FakeScript script;
  auto vio = OpenTunnel(script);
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    script.HostSends("late");
  });
  EXPECT_TRUE(vio->WaitForData(-1));
  host.join();
  EXPECT_GE(script.Count('s'), 2u);  // "NO:" after each 200 ms hold, then "OK:"
  EXPECT_LE(script.Count('s'), 10u);
  EXPECT_EQ(ReadString(*vio, 10), "late");
  // A limited wait ends without data.
  const auto start = Clock::now();
  EXPECT_FALSE(vio->WaitForData(300));
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST(VioHttp, WaitOnADeadScriptBacksOffAndEndsWithTheConnectionTimeout) {
  FakeScript script;
  std::atomic<bool> dead{false};
  script.SetCustom([&](const FakeScript::Request&, ScriptedConnection& c) {
    if (!dead) return false;
    c.Close();  // answers nothing
    return true;
  });
  auto vio = OpenTunnel(script, "127.0.0.1", 2);
  dead = true;
  const auto start = Clock::now();
  EXPECT_TRUE(vio->WaitForData(-1));
  const double took = SecondsSince(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(vio->GetConnected());
  EXPECT_FALSE(vio->LastError().empty());
  // Paused between the polls: a handful, not thousands.
  EXPECT_LE(script.Count('s'), 20u);
  EXPECT_EQ(ReadString(*vio, 10), "");
}

TEST(VioHttp, AnErrorWhileWaitingEndsTheWait) {
  FakeScript script;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 's') return false;
    c.Send(Answer("200 OK", "ER:The tunnel is closed"));
    return true;
  });
  auto vio = OpenTunnel(script);
  EXPECT_TRUE(vio->WaitForData(-1));
  EXPECT_EQ(script.Count('s'), 1u);
  EXPECT_EQ(vio->LastError(), "The tunnel is closed");
  EXPECT_FALSE(vio->GetConnected());
}

TEST(VioHttp, ShortWaitReplyFailsTheWait) {
  FakeScript script;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 's') return false;
    c.Send(Answer("200 OK", "O"));
    return true;
  });
  auto vio = OpenTunnel(script);
  EXPECT_EQ(ErrorOf([&] { vio->WaitForData(-1); }), "Invalid script response. Failed to read success flag");
  EXPECT_TRUE(vio->GetConnected());
}

TEST(VioHttp, KeepAlivesWhileIdle) {
  FakeScript script;
  script.keepAliveSeconds = 2;  // a keep-alive every second
  auto vio = OpenTunnel(script);
  EXPECT_EQ(vio->KeepAliveInterval(), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  const size_t idle = script.Count('l');
  EXPECT_GE(idle, 2u);
  EXPECT_LE(idle, 3u);
  for (const auto& l : script.Requests('l')) EXPECT_EQ(l.line, "GET /tunnel.php?a=l&port=4242 HTTP/1.1");
  // Traffic counts as activity: no keep-alive while the tunnel is busy.
  const auto start = Clock::now();
  while (SecondsSince(start) < 1.5) {
    ASSERT_EQ(WriteString(*vio, "busy"), 4);
    ASSERT_EQ(ReadString(*vio, 4), "busy");
  }
  EXPECT_LE(script.Count('l'), idle + 1);
  vio->Close();
  const size_t closed = script.Count('l');
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(script.Count('l'), closed);
}

TEST(VioHttp, AKeepAliveFailureFailsTheNextExchange) {
  FakeScript script;
  script.keepAliveSeconds = 2;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 'l') return false;
    c.Send(Answer("503 Script Busy"));
    return true;
  });
  auto vio = OpenTunnel(script);
  for (int i = 0; i < 50 && script.Count('l') == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GE(script.Count('l'), 1u);
  const size_t reads = script.Count('r');
  EXPECT_EQ(ReadString(*vio, 10), "");
  EXPECT_EQ(vio->LastError(), "Script Busy");
  EXPECT_EQ(script.Count('r'), reads);  // failed before asking
  EXPECT_FALSE(vio->GetConnected());
}

TEST(VioHttp, AKeepAliveReplyThatFailsClosesTheTunnelOnTheTimersThread) {
  FakeScript script;
  script.keepAliveSeconds = 2;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 'l') return false;
    c.Send(Answer("200 OK", "ER:gone"));
    return true;
  });
  auto vio = OpenTunnel(script);
  for (int i = 0; i < 50 && vio->GetConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(vio->GetConnected());
  // The tunnel reads as closed before the timer's thread sends its "x":
  // count once the close has ended (the owner waits for it and joins the
  // thread) and the script's thread has logged the request.
  vio.reset();
  EXPECT_EQ(script.CountReaching('x', 1), 1u);
}

TEST(VioHttp, CloseAbortsARequestThatWaitsOnTheScript) {
  FakeScript script;
  script.SetCustom([](const FakeScript::Request& r, ScriptedConnection& c) {
    if (r.command != 'r' && r.command != 'x') return false;
    c.WaitPeerClosed(20000);  // never answers
    return true;
  });
  auto vio = OpenTunnel(script, "127.0.0.1", 20);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_EQ(ReadString(*vio, 10), "");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  const auto start = Clock::now();
  vio->Close();  // "x" gets one second
  reader.join();
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(script.CountReaching('x', 1), 1u);
}

// A connect request that fails ends the attempts at once, and the message
// tells why: the web server's reason phrase, the script's text, or both.
TEST(VioHttp, AFailedConnectRequestEndsTheAttempts) {
  const struct {
    const char* status;
    const char* body;
    int delayMs;
    const char* expected;
  } cases[] = {
      // A 502 is the HTTP client's to give up on: its reason phrase tells.
      {"502 Cannot connect to db port 3306", "ER:Cannot connect to db port 3306: refused", 0,
       "Cannot establish HTTP connection: Cannot connect to db port 3306"},
      {"403 Forbidden", "ER:The tunnel does not connect to db port 3306", 0,
       "Cannot establish HTTP connection: Forbidden: The tunnel does not connect to db port 3306"},
      // Answered 200 OK, a moment late: the script's text alone.
      {"200 OK", "ER:host not allowed", 100, "Cannot establish HTTP connection: host not allowed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    FakeScript script;
    script.SetCustom([&k](const FakeScript::Request& r, ScriptedConnection& c) {
      if (r.command == 'c') {
        if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
        c.Send(Answer(k.status, k.body));
        return true;
      }
      if (r.command == 't') {
        c.Send(Answer("200 OK", "ER:The tunnel is not open yet"));
        return true;
      }
      return false;
    });
    const THttpOptions o = Options(script.Url());
    TZqVioHttp vio(nullptr, &o, nullptr, "db", 3306, TIPVersion::ivIPv4);
    vio.SetTimeout(10);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { vio.Connect(); }), k.expected);
    EXPECT_EQ(vio.LastError(), k.expected);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(script.Count('c'), 1u);
    EXPECT_FALSE(vio.GetConnected());
  }
}

TEST(VioHttp, NoScriptAtAll) {
  // A port nothing listens on.
  int port;
  {
    ScriptedServer gone([](ScriptedConnection&, int) {});
    port = gone.port();
  }
  THttpOptions o = Options("http://127.0.0.1:" + std::to_string(port) + "/tunnel.php");
  TZqVioHttp vio(nullptr, &o, nullptr, "db", 3306, TIPVersion::ivIPv4);
  vio.SetTimeout(5);
  const std::string error = ErrorOf([&] { vio.Connect(); });
  EXPECT_EQ(error.rfind("Cannot establish HTTP connection: ", 0), 0u) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(VioHttp, SlowConnectResultsEndWithTheBudgetAndEachAttemptHasItsOwnId) {
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;  // before each answer to a poll
  };
  // A poll answered 2 s late is still under way when the connect request's
  // own read (as long as the budget) runs out: that time-out is no answer
  // from the script, so the next attempt still comes.
  const Case cases[] = {
      {"polls answered at once", std::chrono::milliseconds(0)},
      {"the connect request times out during a poll", std::chrono::milliseconds(2000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeScript script;
    script.SetCustom([delay = k.delay](const FakeScript::Request& r, ScriptedConnection& c) {
      if (r.command != 't') return false;
      std::this_thread::sleep_for(delay);
      c.Send(Answer("200 OK", "OK:12"));  // never a whole result
      return true;
    });
    const THttpOptions o = Options(script.Url());
    TZqVioHttp vio(nullptr, &o, nullptr, "db", 3306, TIPVersion::ivIPv4);
    // Each attempt has the whole time-out: 3 s leaves the script's first
    // answers room on a busy machine (with 1 s an attempt could end in its
    // first read).
    vio.SetTimeout(3);
    const auto start = Clock::now();
    const std::string error = ErrorOf([&] { vio.Connect(); });
    const double took = SecondsSince(start);
    // The connect request has the same time-out as the polls: on a busy
    // machine its own read may end first, and its reason is then told.
    if (error != "Cannot establish HTTP connection") {
      EXPECT_TRUE(error.starts_with("Cannot establish HTTP connection: ")) << error;
      EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    }
    EXPECT_GE(took, 8.9);
    EXPECT_LT(took, 18.0);
    const auto connects = script.Requests('c');
    ASSERT_EQ(connects.size(), 3u);
    std::set<std::string> ids;
    for (const auto& c : connects) ids.insert(c.query.at("id"));
    EXPECT_EQ(ids.size(), 3u);
    // Polled with pauses (growing to 200 ms: about 18 polls an attempt), not
    // thousands of times.
    EXPECT_LT(script.Count('t'), 110u);
  }
}

TEST(VioHttp, ConnectAgainAfterClose) {
  FakeScript script;
  auto vio = OpenTunnel(script);
  vio->Close();
  vio->Connect();
  EXPECT_TRUE(vio->GetConnected());
  EXPECT_EQ(WriteString(*vio, "again"), 5);
  EXPECT_EQ(ReadString(*vio, 10), "again");
  vio->Close();
  EXPECT_EQ(script.CountReaching('c', 2), 2u);
  EXPECT_EQ(script.CountReaching('x', 2), 2u);
}

// A write that fails closes the tunnel without waiting for the receive
// thread: the writer may hold what that thread takes once its read ends (an
// SSH connection's send lock, which its close takes). The close handler,
// which comes back into the tunnel's Close on the closing thread, runs once.
TEST(VioHttp, AFailedWriteDoesNotWaitForTheReceiveThread) {
  struct Case {
    const char* what;
    std::string answer;  // empty: the connection drops without one
    std::string error;
  };
  const Case cases[] = {
      {"the script's error", Answer("200 OK", "ER:the host went away"), "the host went away"},
      {"no answer at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Rig {
      FakeScript script;
      std::mutex held;  // the writer's lock, taken by the receive thread after its read
      std::atomic<bool> received{false};
      std::atomic<int> closeHandlers{0};
      uint8_t buffer[64] = {};
      std::unique_ptr<TZqVioHttp> vio;  // goes first: its receive thread uses the rest
    };
    auto rig = std::make_unique<Rig>();
    Rig* r = rig.get();
    r->script.SetCustom([&c](const FakeScript::Request& q, ScriptedConnection& conn) {
      switch (q.command) {
        case 's':  // data waits: the receive thread goes to read it
          conn.Send(Answer("200 OK", "OK:"));
          return true;
        case 'r':  // held until the tunnel closes
          conn.WaitPeerClosed(20000);
          return true;
        case 'w':
          if (!c.answer.empty()) conn.Send(c.answer);
          conn.Close();
          return true;
        default:
          return false;
      }
    });
    r->vio = OpenTunnel(r->script, "127.0.0.1", 20);
    r->vio->SetOnClose([r](TZqVio* vio) {
      ++r->closeHandlers;
      vio->Close();
    });
    TAsyncResult pending;
    r->vio->BeginReceive(
        r->buffer, 0, sizeof r->buffer,
        [r](const TAsyncResult& result) {
          try {
            r->vio->EndReceive(result);
          } catch (const std::exception&) {
          }
          std::lock_guard<std::mutex> g(r->held);
          r->received = true;
        },
        nullptr, pending);
    ASSERT_GE(r->script.CountReaching('r', 1), 1u);

    auto done = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> written = done->get_future();
    std::thread writer([r, done] {
      std::lock_guard<std::mutex> g(r->held);
      done->set_value(WriteString(*r->vio, "data"));
    });
    if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Deadlocked: left behind, so the test fails instead of hanging.
      writer.detach();
      (void)rig.release();
      FAIL() << "the failed write waited for the receive thread";
    }
    writer.join();
    EXPECT_EQ(written.get(), 0);
    if (!c.error.empty()) {
      EXPECT_EQ(r->vio->LastError(), c.error);
    } else {
      EXPECT_FALSE(r->vio->LastError().empty());
    }
    EXPECT_FALSE(r->vio->GetConnected());
    // The receive thread's read ended with the close, and it went on once
    // the writer let go.
    for (int i = 0; i < 500 && !r->received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(r->received);
    r->vio->Close();
    EXPECT_EQ(r->closeHandlers.load(), 1);
    EXPECT_EQ(r->script.CountReaching('x', 1), 1u);
  }
}

}  // namespace
