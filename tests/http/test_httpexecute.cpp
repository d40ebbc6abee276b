// Request execution against scripted loopback servers: redirects (every
// 30x code, relative addresses, loops, the limit, 304 and 305), retries
// after 502/503/504, the Digest answer and the authentication event, where
// credentials, cookies and proxy credentials may go, the CONNECT tunnel and
// the TLS switch after it, pooled connections and their failures, Abort and
// cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Elapsed.h"
#include "common/MessageOf.h"
#include "http/ScriptedServer.h"
#include "http/ZqHttp.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using zqtest::Answer;
using zqtest::MessageOf;
using zqtest::ScriptedConnection;
using zqtest::ScriptedServer;
using zqtest::SecondsSince;

namespace {


// The request line of a recorded request.
std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The leading CRLF ties the match to the start of a line, so "Authorization" is not found inside
// "Proxy-Authorization". The match is case-sensitive and does not stop at the end of the headers.
bool HasField(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}

// Serves each request with answer(requestLine, index) over keep-alive
// connections.
ScriptedServer::Handler Serve(std::function<std::string(const std::string& request, int index)> answer) {
  // Copies of the handler share this count, so index numbers the requests of the whole server, not
  // those of one connection, and being atomic it gives each request its own number even when
  // connections are served at once.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [answer, counter](ScriptedConnection& c, int) {
    while (auto request = c.ReadRequest()) c.Send(answer(*request, (*counter)++));
  };
}

TEST(HttpExecute, RedirectCodesKeepMethodAndBody) {
  for (int code : {301, 302, 303, 307, 308}) {
    ScriptedServer server(Serve([code](const std::string& r, int) {
      // The spaces around the path match the whole request target, so only the first request is
      // redirected and /next gets the final answer.
      if (FirstLine(r).find(" /start ") != std::string::npos)
        return Answer(std::to_string(code) + " Moved", "", "Location: /next\r\nSet-Cookie: s=1\r\n");
      return Answer("200 OK", "arrived");
    }));
    TZqHttpWebRequest request(server.Url("/start"));
    request.SetMethod(TJxRequestMethod::rmPOST);
    request.SetContentLength(3);
    // The body is written once by the caller, yet it has to reach the server twice, so the request
    // must still have it when the redirect is followed.
    request.WriteBuffer(TBytes{'a', 'b', 'c'});
    auto response = request.GetResponse();
    EXPECT_EQ(response->StatusCode(), 200) << code;
    EXPECT_EQ(response->ReadAsString(), "arrived");
    EXPECT_EQ(response->ResponseUri(), server.Url("/next"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The method stays POST for all five codes, 303 among them, and the body goes along unchanged.
    EXPECT_EQ(FirstLine(requests[1]), "POST /next HTTP/1.1");
    EXPECT_TRUE(requests[1].ends_with("\r\n\r\nabc"));
    // A cookie set by the redirect answer itself is already sent with the next request to the same
    // server.
    EXPECT_NE(requests[1].find("\r\nCookie: s=1\r\n"), std::string::npos);
  }
}

TEST(HttpExecute, RelativeLocations) {
  // Both servers answer with the request line they received, so the body tells which path the
  // client resolved.
  ScriptedServer elsewhere(Serve([](const std::string& r, int) { return Answer("200 OK", FirstLine(r)); }));
  // Each location is resolved against /a/b/c.php?q=1. For "../up" the file name is dropped,
  // leaving /a/b/, and one step up gives /a/up; "?q=2" keeps the path and changes only the query;
  // the "//" form keeps the scheme and changes the server.
  struct Case {
    const char* location;
    const char* path;
  } cases[] = {
      {"next.html", "/a/b/next.html"}, {"../up", "/a/up"},        {"./same?x=1", "/a/b/same?x=1"},
      {"?q=2", "/a/b/c.php?q=2"},      {"/abs/../root", "/root"}, {"//127.0.0.1:PORT/net", "/net"},
  };
  for (const Case& c : cases) {
    std::string location = c.location;
    // The port of the second server is known only at run time, so the table holds a placeholder.
    if (size_t p = location.find("PORT"); p != std::string::npos)
      location.replace(p, 4, std::to_string(elsewhere.port()));
    ScriptedServer start(Serve([&](const std::string& r, int) {
      // The full request line is compared, query included; otherwise the "?q=2" case, which comes
      // back to the same path, would be redirected again and again.
      if (FirstLine(r) == "GET /a/b/c.php?q=1 HTTP/1.1") return Answer("302 Found", "", "Location: " + location + "\r\n");
      return Answer("200 OK", FirstLine(r));
    }));
    TZqHttpWebRequest request(start.Url("/a/b/c.php?q=1"));
    EXPECT_EQ(request.GetResponse()->ReadAsString(), "GET " + std::string(c.path) + " HTTP/1.1") << c.location;
  }
  // Only the "//" case may leave the starting server.
  EXPECT_EQ(elsewhere.Requests().size(), 1u);
}

TEST(HttpExecute, RedirectFailures) {
  // A loop between two addresses ends at the limit: 51 answers.
  ScriptedServer loop(Serve([](const std::string& r, int) {
    return Answer("302 Found", "", FirstLine(r).find(" /a ") != std::string::npos ? "Location: /b\r\n"
                                                                                   : "Location: /a\r\n");
  }));
  TZqHttpWebRequest request(loop.Url("/a"));
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    // When redirects run out, the last 302 becomes the exception, with its reason phrase as the
    // message.
    EXPECT_EQ(e.StatusCode(), 302);
    EXPECT_STREQ(e.what(), "Found");
  }
  // The first request plus 50 followed redirects.
  EXPECT_EQ(loop.Requests().size(), 51u);
  EXPECT_EQ(request.LastStatusCode(), 302);
  // LastStatusCode keeps the server's HTTP code, while StatusCode reports on another scale, so the
  // two cannot be swapped.
  EXPECT_EQ(request.StatusCode(), 11);
  EXPECT_FALSE(request.Executed());

  // Answers that end the request at once: a redirect to the very address asked for, in absolute or
  // relative form, is not followed up to the limit, and neither a 307 without a Location nor a 304
  // leads anywhere.
  struct Case {
    std::string answer;
    int code;
    size_t requests;
  } cases[] = {
      {Answer("302 Found", "", "Location: SELF\r\n"), 302, 1},
      {Answer("301 Moved", "", "Location: /self\r\n"), 301, 1},
      {Answer("304 Not Modified"), 304, 1},
      {Answer("307 Temporary Redirect"), 307, 1},
      // The server does not choose the proxy.
      {Answer("305 Use Proxy", "", "Location: http://127.0.0.1:1/\r\n"), 305, 1},
  };
  for (const Case& c : cases) {
    // The address exists only once the server has its port, so the handler holds a reference to
    // this string, which is filled in before the first request is sent.
    std::string self;
    ScriptedServer server(Serve([&](const std::string&, int) {
      std::string a = c.answer;
      if (size_t p = a.find("SELF"); p != std::string::npos) a.replace(p, 4, self);
      return a;
    }));
    self = server.Url("/self");
    TZqHttpWebRequest r(self);
    try {
      r.GetResponse();
      FAIL() << c.code;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode(), c.code);
    }
    EXPECT_EQ(server.Requests().size(), c.requests) << c.code;
    EXPECT_TRUE(r.Proxy().Address.empty());
  }
}

TEST(HttpExecute, RetriesAfterBusyAnswers) {
  // The index counts requests over the whole server, so the script goes on whichever connection a
  // retry uses.
  ScriptedServer server(Serve([](const std::string&, int index) {
    switch (index) {
      case 0: return Answer("503 Busy", "", "Retry-After: 1\r\n");
      case 1: return Answer("502 Bad Gateway");
      default: return Answer("200 OK", "done");
    }
  }));
  TZqHttpWebRequest request(server.Url("/"));
  const auto start = std::chrono::steady_clock::now();
  auto response = request.GetResponse();
  EXPECT_EQ(response->ReadAsString(), "done");
  EXPECT_GE(SecondsSince(start), 2.9);  // 1 s as asked, then 2 s after the second failure
  EXPECT_EQ(server.Requests().size(), 3u);

  // A 503 that asks for 30 seconds, or gives no Retry-After, is not retried: the exception comes
  // in under a second. The 502 above was retried without that header, so the rule differs by code.
  for (const char* retryAfter : {"Retry-After: 30\r\n", ""}) {
    ScriptedServer busy(Serve([&](const std::string&, int) { return Answer("503 Busy", "later", retryAfter); }));
    TZqHttpWebRequest r(busy.Url("/"));
    const auto t = std::chrono::steady_clock::now();
    try {
      r.GetResponse();
      FAIL();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode(), 503);
      // The body "later" is not handed on as the server's message for this code.
      EXPECT_EQ(e.ServerMessage(), "");
    }
    EXPECT_LT(SecondsSince(t), 1.0);
  }

  ScriptedServer down(Serve([](const std::string&, int) { return Answer("504 Gateway Timeout"); }));
  TZqHttpWebRequest r(down.Url("/"));
  // With no reconnections allowed, the first 504 goes straight to the caller.
  r.SetMaximumAutomaticReconnections(0);
  EXPECT_EQ(MessageOf([&] { r.GetResponse(); }), "Gateway Timeout");
}

TEST(HttpExecute, DigestAnsweredOnceThenServerMessage) {
  ScriptedServer server(Serve([](const std::string& r, int) {
    // The server tells the rounds apart by the header: without a Digest answer it sends a
    // challenge, with one it refuses under a new nonce, n2, which the client must not answer
    // again.
    if (r.find("\r\nAuthorization: Digest ") == std::string::npos)
      return Answer("401 Unauthorized", "first",
                    "WWW-Authenticate: Digest realm=\"zq\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256, opaque=\"o\"\r\n");
    return Answer("401 Unauthorized", "second refusal", "WWW-Authenticate: Digest realm=\"zq\", nonce=\"n2\", qop=auth\r\n");
  }));
  TZqHttpWebRequest request(server.Url("/dir/app.php?a=1"));
  request.Credentials().UserName = "u";
  request.Credentials().Password = "p";
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 401);
    // The text comes from the final refusal, not from the first 401, whose body was "first".
    EXPECT_EQ(e.ServerMessage(), "second refusal");
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first carries Basic (credentials are sent before any challenge),
  // the second the Digest answer instead.
  EXPECT_NE(requests[0].find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
  const size_t at = requests[1].find("\r\nAuthorization: Digest ");
  ASSERT_NE(at, std::string::npos);
  // The 17 skipped characters are the CRLF and "Authorization: ". The search for the line's end
  // starts at + 2, as it would otherwise find the CRLF the match begins with. In the next step
  // substr(7) drops "Digest ".
  const std::string value = requests[1].substr(at + 17, requests[1].find("\r\n", at + 2) - at - 17);
  auto fields = TJxHttpParser::ParseParameterList(value.substr(7));
  EXPECT_EQ(fields->GetValue("uri"), "/dir/app.php?a=1");
  EXPECT_EQ(fields->GetValue("algorithm"), "SHA-256");
  EXPECT_EQ(fields->GetValue("nonce"), "n1");
  // The client draws its nonce afresh, so the expected answer is computed with the nonce read from
  // the request; every other input is known, and the whole value can be compared.
  std::string expected;
  ASSERT_TRUE(DigestAuthorization("Digest realm=\"zq\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256, opaque=\"o\"",
                                  "u", "p", "GET", "/dir/app.php?a=1", fields->GetValue("cnonce"), expected));
  EXPECT_EQ(value, expected);
  EXPECT_EQ(requests[1].find("Basic"), std::string::npos);
}

TEST(HttpExecute, AuthenticationRoundsAreBounded) {
  ScriptedServer server(Serve([](const std::string&, int) {
    return Answer("401 Unauthorized", "no", "WWW-Authenticate: Basic realm=\"zq\"\r\n");
  }));
  TZqHttpWebRequest request(server.Url("/"));
  int rounds = 0;
  // Each round supplies another user name, so a new attempt never repeats the credentials just
  // refused, and only the limit ends the exchange.
  request.OnAuthenticationNeeded = [&](TZqHttpWebRequest& r) {
    ++rounds;
    r.Credentials().UserName = "u" + std::to_string(rounds);
    r.Credentials().Password = "p";
  };
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 401);
  }
  EXPECT_EQ(rounds, TZqHttpWebRequest::kMaxAuthenticationRounds);
  // The first request goes out before any event, and each round adds one more.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(TZqHttpWebRequest::kMaxAuthenticationRounds + 1));
}

TEST(HttpExecute, CredentialsAndCookiesStayWithTheirOrigin) {
  // The two servers need each other's address. This one is read through a reference when /away is
  // asked for and is set after both servers exist, before the request starts.
  std::string otherUrl;
  ScriptedServer other(Serve([&](const std::string& r, int) {
    if (FirstLine(r).find(" /away ") != std::string::npos)
      return Answer("302 Found", "", "Location: " + otherUrl + "\r\nSet-Cookie: o=2\r\n");
    return Answer("200 OK", "home");
  }));
  ScriptedServer origin(Serve([&](const std::string& r, int) {
    if (FirstLine(r).find(" /start ") != std::string::npos)
      return Answer("302 Found", "", "Location: " + other.Url("/away") + "\r\n");
    return Answer("200 OK", "back home");
  }));
  otherUrl = origin.Url("/home");
  // The path is /start at the origin, /away at the other server, then /home at the origin. Both
  // servers are on the loopback, so the port is what tells their origins apart.
  TZqHttpWebRequest request(origin.Url("/start"));
  request.Credentials().UserName = "u";
  request.Credentials().Password = "secret";
  request.Headers().Add("Authorization", "Custom abc");
  request.SetCookies({"session=1"});
  auto response = request.GetResponse();
  EXPECT_EQ(response->ReadAsString(), "back home");

  const auto atOrigin = origin.Requests();
  const auto atOther = other.Requests();
  ASSERT_EQ(atOrigin.size(), 2u);
  ASSERT_EQ(atOther.size(), 1u);
  // Both Authorization lines, the Basic one from the credentials and the caller's own, are held
  // back at the other server but sent again on the return to the origin.
  for (const std::string& r : atOrigin) {
    EXPECT_NE(r.find("\r\nAuthorization: Basic "), std::string::npos);
    EXPECT_NE(r.find("\r\nAuthorization: Custom abc\r\n"), std::string::npos);
  }
  // The caller's cookie goes out with the first request only; once the redirect has left the
  // origin, it is not restored on the way back, as the last check shows.
  EXPECT_NE(atOrigin[0].find("\r\nCookie: session=1\r\n"), std::string::npos);
  // The other server sees none of the caller's secrets.
  EXPECT_FALSE(HasField(atOther[0], "Authorization")) << atOther[0];
  EXPECT_FALSE(HasField(atOther[0], "Cookie")) << atOther[0];
  // Its own cookie is not handed to the origin either.
  EXPECT_FALSE(HasField(atOrigin[1], "Cookie")) << atOrigin[1];
}

TEST(HttpExecute, ProxyCredentialsOnlyInTheConnect) {
  std::string target;
  ScriptedServer proxy([&](ScriptedConnection& c, int) {
    // The first request on the connection is the CONNECT; after the 200 the same connection plays
    // the target server, so nothing needs to listen on port 4711.
    auto connect = c.ReadRequest();
    if (!connect) return;
    c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    while (auto r = c.ReadRequest()) c.Send(Answer("200 OK", "through"));
  });
  // A plain http address goes through a CONNECT tunnel as well, not as a request with an absolute
  // address.
  TZqHttpWebRequest request("http://127.0.0.1:4711/x?y=1");
  request.Proxy().Address = "127.0.0.1";
  request.Proxy().Port = proxy.port();
  request.Proxy().Credentials.UserName = "pu";
  request.Proxy().Credentials.Password = "pp";
  request.SetUserAgent("agent");
  auto response = request.GetResponse();
  EXPECT_EQ(response->ReadAsString(), "through");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The exact text fixes the order of the fields. The Basic value is the base64 form of "pu:pp".
  EXPECT_EQ(requests[0],
            "CONNECT 127.0.0.1:4711 HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nProxy-Connection: keep-alive\r\n"
            "Port: 4711\r\nProxy-Authorization: Basic cHU6cHA=\r\nUser-Agent: agent\r\n\r\n");
  // This request is read by the target, not the proxy, so it has no Proxy- fields and names only
  // the path and query.
  EXPECT_EQ(requests[1],
            "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nConnection: keep-alive\r\nUser-Agent: agent\r\n\r\n");
}

TEST(HttpExecute, ProxyRefusingTheTunnel) {
  ScriptedServer proxy(Serve([](const std::string&, int) {
    return Answer("407 Proxy Authentication Required", "who are you",
                  "Proxy-Authenticate: Basic realm=\"p\"\r\n");
  }));
  TZqHttpWebRequest request("http://127.0.0.1:4711/");
  request.Proxy().Address = "127.0.0.1";
  request.Proxy().Port = proxy.port();
  try {
    request.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 407);
    EXPECT_EQ(e.ServerMessage(), "who are you");
  }
  // No proxy credentials are set, so the 407 is not answered, and the request meant for the target
  // is never sent.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests()[0].starts_with("CONNECT "));
}

// A stand-in for the TLS I/O handler: plain TCP that records when the
// switch to TLS comes, to check the order of the secure road.
class RecordingHandler : public TZqIOHandler {
 public:
  // Connect gives the handle to its caller, and the TCP connection lives and ends with it. The
  // other methods cast the base handle to this type unchecked, so they may only be given handles
  // made by this Connect.
  struct Handle : TZqIOHandle {
    std::unique_ptr<TZqVioTcp> vio;
  };
  // Holds connects, switches and writes in call order. Reads are left out, since their number
  // depends on how the bytes arrive.
  std::vector<std::string> events;
  std::string sniAtConnect;

  std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port, const THttpOptions*,
                                       const TProxyOptions* proxy, const TSSLOptions* ssl, const TSSHOptions*,
                                       TIPVersion ipVersion) override {
    auto h = std::make_unique<Handle>();
    h->vio = std::make_unique<TZqVioTcp>(proxy, "", server, port, ipVersion);
    h->vio->Connect();
    // The TLS options may be null, which leaves the name empty. It is taken here, at connect time,
    // because the switch to TLS gets no options.
    sniAtConnect = ssl ? ssl->ServerName : "";
    events.push_back("connect " + std::to_string(port));
    return h;
  }
  // Only notes the switch; the bytes stay plain, which lets the scripted proxy read the request
  // sent after it.
  void SetIsSecure(TZqIOHandle*, bool value) override { events.push_back(value ? "secure" : "plain"); }
  int32_t ReadNoWait(TZqIOHandle* h, uint8_t* b, int32_t o, int32_t c) override {
    return static_cast<Handle*>(h)->vio->ReadNoWait(b, o, c);
  }
  int32_t Write(TZqIOHandle* h, const uint8_t* b, int32_t o, int32_t c) override {
    // One entry for each call, whatever its size, so the expected list also requires each request
    // to go out in a single write.
    events.push_back("write");
    return static_cast<Handle*>(h)->vio->Write(b, o, c);
  }
  bool WaitForData(TZqIOHandle* h, int32_t t) override { return static_cast<Handle*>(h)->vio->WaitForData(t); }
  void SetTimeout(TZqIOHandle* h, int32_t v) override { static_cast<Handle*>(h)->vio->SetTimeout(v); }
  int32_t GetTimeout(TZqIOHandle* h) override { return static_cast<Handle*>(h)->vio->GetTimeout(); }
  void Disconnect(TZqIOHandle* h) override { static_cast<Handle*>(h)->vio->Close(); }
};

TEST(HttpExecute, SecureRoadThroughAProxy) {
  ScriptedServer proxy([](ScriptedConnection& c, int) {
    if (!c.ReadRequest()) return;
    c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    while (c.ReadRequest()) c.Send(Answer("200 OK", "secret data"));
  });
  RecordingHandler handler;
  // Only the proxy is contacted, so no IPv6 support is needed. The address checks the two
  // spellings: CONNECT keeps the brackets, the TLS server name drops them.
  TZqHttpWebRequest request("https://[::1]:8443/s");
  request.IOHandler = &handler;
  request.Proxy().Address = "127.0.0.1";
  request.Proxy().Port = proxy.port();
  auto response = request.GetResponse();
  EXPECT_EQ(response->ReadAsString(), "secret data");
  // CONNECT goes out in the clear; TLS starts once the proxy accepted.
  EXPECT_EQ(handler.events,
            (std::vector<std::string>{"connect " + std::to_string(proxy.port()), "write", "secure", "write"}));
  EXPECT_EQ(handler.sniAtConnect, "::1");
  EXPECT_EQ(FirstLine(proxy.Requests()[0]), "CONNECT [::1]:8443 HTTP/1.1");

  // Without a handler and without a TLS client built in there is no secure
  // road at all.
  SetDefaultSecureIOHandler(nullptr);
  TZqHttpWebRequest plain("https://127.0.0.1:1/");
  // The message, not a connection error, shows that the missing TLS support is what ends the
  // request.
  EXPECT_EQ(MessageOf([&] { plain.GetResponse(); }), "Secure connection is not available");
}

TEST(HttpExecute, PooledConnectionsAreReused) {
  ScriptedServer server(Serve([](const std::string& r, int) {
    if (FirstLine(r).find(" /big ") != std::string::npos) return Answer("200 OK", std::string(1 << 20, 'b'));
    if (FirstLine(r).find(" /close ") != std::string::npos) return Answer("200 OK", "bye", "Connection: close\r\n");
    return Answer("200 OK", "small");
  }));
  auto get = [&](const std::string& path, bool read) {
    // Every call uses a new request object, so a connection can be carried over only by the pool.
    TZqHttpWebRequest request(server.Url(path));
    request.SetConnectionGroupName("reuse-test");
    // The response goes out of scope when the lambda returns, and for /big its body is still
    // unread then.
    auto response = request.GetResponse();
    if (read) response->ReadAsString();
  };
  get("/a", true);
  get("/b", true);
  get("/big", false);  // the unread megabyte is drained
  get("/c", true);
  // Four requests on one connection: had the rest of /big stayed in the stream, /c would have
  // needed another connection or read the wrong bytes.
  EXPECT_EQ(server.ConnectionCount(), 1);
  get("/close", true);  // the server ends this connection
  get("/d", true);
  EXPECT_EQ(server.ConnectionCount(), 2);
  // Six calls and six requests, so none was sent twice on the way.
  EXPECT_EQ(server.Requests().size(), 6u);
}

TEST(HttpExecute, BrokenPooledConnectionIsRetried) {
  // Here index is the number of the connection, not of the request as in Serve, so only the first
  // connection fails.
  ScriptedServer server([](ScriptedConnection& c, int index) {
    if (index == 0) {
      // Answers once, then reads the next request and hangs up on it.
      if (!c.ReadRequest()) return;
      c.Send(Answer("200 OK", "one"));
      // The server hangs up only after reading the second request, so a check of the idle
      // connection before its reuse could not notice: the failure shows while waiting for the
      // answer.
      if (!c.ReadRequest()) return;
      c.Close();
      return;
    }
    while (c.ReadRequest()) c.Send(Answer("200 OK", "two"));
  });
  auto get = [&] {
    TZqHttpWebRequest request(server.Url("/"));
    request.SetConnectionGroupName("retry-test");
    return request.GetResponse()->ReadAsString();
  };
  EXPECT_EQ(get(), "one");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(), "two");
  EXPECT_GE(SecondsSince(start), 0.9);  // treated as 504: one second, then a new connection
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpExecute, AbortAndCancellation) {
  // The server reads the request and never answers; it waits up to 10 seconds for the client to
  // close the connection.
  ScriptedServer stall([](ScriptedConnection& c, int) {
    c.ReadRequest();
    c.WaitPeerClosed(10000);
  });
  TZqHttpWebRequest request(stall.Url("/"));
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request.Abort();
  });
  const auto start = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT: a failed check must still reach the join, as destroying a thread that
  // was not joined ends the process.
  EXPECT_EQ(MessageOf([&] { request.GetResponse(); }), "Operation canceled");
  aborter.join();
  // Five seconds is well below the server's ten, so an early end comes from Abort and not from the
  // server giving up.
  EXPECT_LT(SecondsSince(start), 5.0);
  // Abort is lasting: a second call fails the same way although nobody aborts again.
  EXPECT_EQ(MessageOf([&] { request.GetResponse(); }), "Operation canceled");

  CancellationToken token;
  TZqHttpWebRequest second(stall.Url("/"));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.Cancel();
  });
  const auto t = std::chrono::steady_clock::now();
  // The token is given to this one call, unlike Abort, which acts on the request object.
  EXPECT_EQ(MessageOf([&] { second.GetResponse(&token); }), "Operation canceled");
  canceller.join();
  EXPECT_LT(SecondsSince(t), 5.0);
  // The request itself stays usable after a cancelled token.
  EXPECT_FALSE(second.Executed());

  // A retry wait ends with the cancellation too.
  ScriptedServer busy(Serve([](const std::string&, int) { return Answer("503 Busy", "", "Retry-After: 10\r\n"); }));
  // A Retry-After of 10 seconds is accepted and waited for, while the 30 in the retry test was
  // not. The cancel comes after 0.3 seconds, and the limit of 3 seconds shows that the wait was
  // cut short; had there been no wait, the message would be "Busy".
  CancellationToken waitToken;
  TZqHttpWebRequest third(busy.Url("/"));
  std::thread waitCanceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waitToken.Cancel();
  });
  const auto w = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf([&] { third.GetResponse(&waitToken); }), "Operation canceled");
  waitCanceller.join();
  EXPECT_LT(SecondsSince(w), 3.0);
}

TEST(HttpExecute, EventsInOrder) {
  ScriptedServer server(Serve([](const std::string&, int index) {
    return index == 0 ? Answer("302 Found", "", "Location: /b\r\n") : Answer("200 OK");
  }));
  TZqHttpWebRequest request(server.Url("/a"));
  // Each hop gives "before", "sent", "connected", "headers" in that order, "connected" coming
  // after "sent". The redirect makes two hops, and one more "connected" closes the list: 2 * 4 + 1
  // = 9 entries.
  std::vector<std::string> events;
  request.BeforeSendRequest = [&](TZqHttpWebRequest&) { events.push_back("before"); };
  request.AfterSendRequest = [&](TZqHttpWebRequest&) { events.push_back("sent"); };
  request.OnConnected = [&](TZqHttpWebRequest&) { events.push_back("connected"); };
  request.AfterRetrieveHeaders = [&](TZqHttpWebRequest&) { events.push_back("headers"); };
  request.GetResponse();
  EXPECT_EQ(events, (std::vector<std::string>{"before", "sent", "connected", "headers", "before", "sent", "connected",
                                              "headers", "connected"}));
}

}  // namespace
