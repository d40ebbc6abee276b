// The request as a recording server sees it, byte for byte: the request
// line and the header block in their fixed order, the connection token,
// dates in GMT, cookies, credentials, bodies by blocks and in chunks; the
// checks before sending; the executed state; and the refusal of caller text
// that would add a line to the request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/MessageOf.h"
#include "http/ZqHttp.h"
#include "http/ScriptedServer.h"
#include "support/DateTime.h"

using namespace zq;
using zqtest::MessageOf;
using zqtest::Answer;
using zqtest::ScriptedConnection;
using zqtest::ScriptedServer;

namespace {

// Answers every request on a connection with 200 and an empty body.
ScriptedServer::Handler Ok() {
  return [](ScriptedConnection& c, int) {
    while (c.ReadRequest()) c.Send(Answer("200 OK"));
  };
}

std::string HostOf(const ScriptedServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

std::string Exchange(TZqHttpWebRequest& request) {
  auto response = request.GetResponse();
  return response->ReadAsString();
}


TEST(HttpRequest, DefaultGetIsHostAndConnectionOnly) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request("  " + server.Url("/dir/a b.php;p?x=1 2#fragment") + " \t");
  Exchange(request);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /dir/a+b.php;p?x=1+2 HTTP/1.1\r\nHost: " + HostOf(server) +
                                      "\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HttpRequest, EveryHeaderInItsPlace) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/put"));
  request.SetMethod(TJxRequestMethod::rmPUT);
  request.SetHost("virtual.example");
  request.SetAccept("text/plain");
  request.SetConnection("Upgrade");
  request.SetUpgrade("websocket");
  request.SetExpect("100-continue");
  request.SetFrom("a@b.c");
  request.SetRange("bytes=0-9");
  request.SetReferer("http://r/");
  request.SetContentType("text/plain");
  request.SetUserAgent("zq-test");
  request.SetCookies({"a=1", "b=x y", "c=\"q\""});
  request.SetCachePolicy(TJxRequestCachePolicy(TJxRequestCacheLevel::clNoCacheNoStore));
  request.Credentials().UserName = "Aladdin";
  request.Credentials().Password = "open sesame";
  request.Headers().Add("X-A", "1");
  request.SetContentLength(5);
  request.WriteBuffer(TBytes{'h', 'e', 'l', 'l', 'o', '!', '!'});
  Exchange(request);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "PUT /put HTTP/1.1\r\n"
            "Host: virtual.example\r\n"
            "Cache-Control: no-store,no-cache\r\n"
            "Pragma: no-cache\r\n"
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade, keep-alive\r\n"
            "Accept: text/plain\r\n"
            "Expect: 100-continue\r\n"
            "From: a@b.c\r\n"
            "Range: bytes=0-9\r\n"
            "Referer: http://r/\r\n"
            "Cookie: a=1;\"b=x y\";\"c=\"\"q\"\"\"\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 5\r\n"
            "X-A: 1\r\n"
            "User-Agent: zq-test\r\n"
            "\r\n"
            "hello");
}

TEST(HttpRequest, ConnectionTokenFollowsKeepAlive) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/"));
  request.SetConnection("Upgrade, keep-alive");
  request.SetKeepAlive(false);
  request.SetCachePolicy(TJxRequestCachePolicy(TJxRequestCacheLevel::clReload));
  request.Credentials().AuthenticationType = TJxWebAuthenticationType::watBearerToken;
  request.Credentials().Token = "tok";
  Exchange(request);
  EXPECT_EQ(server.Requests()[0], "GET / HTTP/1.1\r\nHost: " + HostOf(server) +
                                      "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
                                      "Authorization: Bearer tok\r\nConnection: Upgrade, close\r\n\r\n");
  EXPECT_EQ(request.GetConnection(), "Upgrade, close");
}

TEST(HttpRequest, DatesAreSentInGmt) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/"));
  request.SetDate(EncodeDate(2030, 1, 2) + EncodeTime(3, 4, 5, 0));
  request.SetIfModifiedSince(EncodeDate(2030, 7, 2) + EncodeTime(3, 4, 5, 0));
  Exchange(request);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  const std::string sent = server.Requests()[0];
  // Local winter time is GMT-5, summer time GMT-4.
  EXPECT_NE(sent.find("\r\nDate: Wed, 02 Jan 2030 08:04:05 GMT\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nIf-Modified-Since: Tue, 02 Jul 2030 07:04:05 GMT\r\n"), std::string::npos) << sent;
}

TEST(HttpRequest, BodyInBlocksWithProgress) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/post"));
  request.SetMethod(TJxRequestMethod::rmPOST);
  request.SetSendBlockSize(4);
  request.SetContentLength(10);
  request.WriteBuffer(TBytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  std::vector<std::pair<int64_t, int64_t>> seen;
  request.BeforeSendData = [&](TZqHttpWebRequest&, int64_t offset, int64_t count, bool&) {
    seen.emplace_back(offset, count);
  };
  Exchange(request);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {4, 10}, {8, 10}}));
  EXPECT_TRUE(server.Requests()[0].ends_with("\r\nContent-Length: 10\r\n\r\n0123456789"));

  TZqHttpWebRequest cancelled(server.Url("/post"));
  cancelled.SetMethod(TJxRequestMethod::rmPOST);
  cancelled.SetContentLength(1);
  cancelled.WriteBuffer(TBytes{'x'});
  cancelled.BeforeSendData = [](TZqHttpWebRequest&, int64_t, int64_t, bool& cancel) { cancel = true; };
  EXPECT_EQ(MessageOf([&] { cancelled.GetResponse(); }), "Data sending canceled");
}

TEST(HttpRequest, ChunkedBodies) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/chunked"));
  request.SetMethod(TJxRequestMethod::rmPOST);
  request.SetSendChunked(true);
  const std::string body(300, 'c');
  size_t at = 0;
  request.RequestStream = [&](uint8_t* buffer, int32_t count) {
    const size_t n = std::min(body.size() - at, static_cast<size_t>(count));
    std::memcpy(buffer, body.data() + at, n);
    at += n;
    return static_cast<int32_t>(n);
  };
  Exchange(request);
  EXPECT_EQ(server.Requests()[0], "POST /chunked HTTP/1.1\r\nHost: " + HostOf(server) +
                                      "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n12C\r\n" +
                                      body + "\r\n0\r\n\r\n");

  // Chunks from the event, until it gives none.
  TZqHttpWebRequest events(server.Url("/events"));
  events.SetMethod(TJxRequestMethod::rmPUT);
  events.SetSendChunked(true);
  int calls = 0;
  events.OnGetNextChunk = [&](TZqHttpWebRequest&, TBytes& buffer, int32_t& count) {
    buffer.assign({'a', 'b', 'c'});
    count = ++calls <= 2 ? 3 : 0;
  };
  Exchange(events);
  EXPECT_TRUE(server.Requests()[1].ends_with("\r\n\r\n3\r\nabc\r\n3\r\nabc\r\n0\r\n\r\n"));
}

TEST(HttpRequest, ChecksBeforeSending) {
  const std::string url = "http://127.0.0.1:1/";
  struct Case {
    const char* name;
    std::function<void(TZqHttpWebRequest&)> setup;
    const char* message;
  } cases[] = {
      {"get with a length", [](TZqHttpWebRequest& r) { r.SetContentLength(0); },
       "Cannot send a content-body with the GET verb-type"},
      {"head chunked",
       [](TZqHttpWebRequest& r) {
         r.SetMethod(TJxRequestMethod::rmHEAD);
         r.SetSendChunked(true);
       },
       "Cannot send a content-body with the HEAD verb-type"},
      {"post without length", [](TZqHttpWebRequest& r) { r.SetMethod(TJxRequestMethod::rmPOST); },
       "ContentLength must be set for POST or PUT requests"},
      {"chunked without source",
       [](TZqHttpWebRequest& r) {
         r.SetMethod(TJxRequestMethod::rmPOST);
         r.SetSendChunked(true);
       },
       "RequestStream must be assigned when SendChunked is set"},
      {"stream without chunking",
       [](TZqHttpWebRequest& r) {
         r.SetMethod(TJxRequestMethod::rmPOST);
         r.SetContentLength(1);
         r.WriteBuffer(TBytes{'x'});
         r.RequestStream = [](uint8_t*, int32_t) { return 0; };
       },
       "RequestStream should not be assigned when SendChunked is set"},
      {"short buffer",
       [](TZqHttpWebRequest& r) {
         r.SetMethod(TJxRequestMethod::rmPOST);
         r.SetContentLength(5);
         r.WriteBuffer(TBytes{'a', 'b', 'c'});
       },
       "You must write ContentLength bytes to the request buffer before calling GetResponse"},
      {"chunked coding without chunking",
       [](TZqHttpWebRequest& r) {
         r.SetMethod(TJxRequestMethod::rmDELETE);
         r.SetTransferEncoding("chunked");
       },
       "SendChunked must be set when TransferEncoding is set"},
  };
  for (const Case& c : cases) {
    TZqHttpWebRequest request(url);
    c.setup(request);
    EXPECT_EQ(MessageOf([&] { request.GetResponse(); }), c.message) << c.name;
    EXPECT_FALSE(request.Executed());
  }
  TZqHttpWebRequest r(url);
  r.SetSendChunked(true);
  EXPECT_EQ(MessageOf([&] { r.SetTransferEncoding("Binary"); }),
            "TransferEncoding can not be 'binary' when SendChunked is set");
  EXPECT_EQ(MessageOf([&] { r.WriteBuffer(TBytes{'x'}); }), "You can not write buffered data when SendChunked is set");
  TZqHttpWebRequest b(url);
  b.SetTransferEncoding("binary");
  b.SetSendChunked(true);
  EXPECT_EQ(b.GetTransferEncoding(), "chunked");
}

TEST(HttpRequest, ExecutedUntilReleased) {
  ScriptedServer server(Ok());
  TZqHttpWebRequest request(server.Url("/"));
  request.GetResponse();
  EXPECT_TRUE(request.Executed());
  EXPECT_EQ(MessageOf([&] { request.SetUserAgent("x"); }), "The operation is not allowed when the request is executed");
  EXPECT_EQ(MessageOf([&] { request.GetResponse(); }), "The operation is not allowed when the request is executed");
  request.ReleaseConnection();
  request.SetUserAgent("x");
  Exchange(request);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpRequest, CallerTextNeverAddsALine) {
  ScriptedServer server(Ok());
  struct Case {
    const char* name;
    std::function<void(TZqHttpWebRequest&)> setup;
  } cases[] = {
      {"user agent", [](TZqHttpWebRequest& r) { r.SetUserAgent("x\r\nX-Injected: 1"); }},
      {"host", [](TZqHttpWebRequest& r) { r.SetHost("h\nX-Injected: 1"); }},
      {"referer", [](TZqHttpWebRequest& r) { r.SetReferer(std::string("a\0b", 3)); }},
      {"cookie", [](TZqHttpWebRequest& r) { r.SetCookies({"a=1\r\nX-Injected: 1"}); }},
      {"bearer token",
       [](TZqHttpWebRequest& r) {
         r.Credentials().AuthenticationType = TJxWebAuthenticationType::watBearerToken;
         r.Credentials().Token = "t\r\nX-Injected: 1";
       }},
  };
  for (const Case& c : cases) {
    TZqHttpWebRequest request(server.Url("/"));
    c.setup(request);
    EXPECT_THROW(request.GetResponse(), ArgumentException) << c.name;
  }
  for (const std::string& path : {std::string("/a\r\nX-Injected: 1"), std::string("/a\tb"), std::string("/\x7f")}) {
    TZqHttpWebRequest request(server.Url(path));
    EXPECT_THROW(request.GetResponse(), ArgumentException) << path;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpRequest, AddressesWithoutHostOrWithBadPorts) {
  for (const char* url : {"/only/a/path", "http:///x"}) {
    TZqHttpWebRequest request(url);
    EXPECT_THROW(request.GetResponse(), ArgumentException) << url;
  }
  for (const char* url : {"http://127.0.0.1:99999/", "http://127.0.0.1:x/", "http://127.0.0.1:-1/"}) {
    TZqHttpWebRequest request(url);
    EXPECT_THROW(request.GetResponse(), Exception) << url;
    EXPECT_FALSE(request.Executed());
  }
}

TEST(HttpRequest, IPv6Literal) {
  ScriptedServer server(Ok(), true);
  TZqHttpWebRequest request(server.Url("/six"));
  Exchange(request);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace
