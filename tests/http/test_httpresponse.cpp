// The response: status lines, header fields, cookies and body framing
// (Content-Length, chunked with extensions and trailers, close-delimited,
// interim 1xx answers, bodiless answers), the failures of bad framing, the
// bounds on peer input, and a mutation fuzz of whole answers.
#include <gtest/gtest.h>

#include "common/MemoryVio.h"
#include "common/MutationFuzz.h"
#include "common/MessageOf.h"
#include "http/ZqHttp.h"
#include "support/ConvertError.h"

using namespace zq;
using zqtest::MessageOf;

namespace {

struct Over {
  TRef<TJxSecureConnection> connection;
  std::unique_ptr<TZqHttpWebResponse> response;
};

// A response reading bytes handed out chunk bytes at a time, ending with an
// orderly close.
Over ResponseOver(const std::string& bytes, size_t chunk = 7, TJxRequestMethod method = TJxRequestMethod::rmGET,
                  bool readHead = true) {
  auto vio = std::make_unique<zqtest::MemoryVio>();
  vio->in.assign(bytes.begin(), bytes.end());
  vio->chunk = chunk;
  vio->endIsClose = true;
  Over o;
  o.connection = AdoptWebHandler(new TJxSecureConnection());
  o.connection->InitWithTransport(std::move(vio), false);
  o.connection->Connect(nullptr);
  o.response = std::make_unique<TZqHttpWebResponse>();
  o.response->SetConnection(o.connection);
  if (readHead) o.response->ReadHeaders(nullptr, method);
  return o;
}


TEST(HttpResponse, StatusLines) {
  struct Case {
    const char* line;
    int code;
    const char* description;
    const char* version;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "Not Found", "1.1"},
      {"http/1.0 200 OK", 200, "OK", "1.0"},
      {"HTTP/1.1 200 OK with  spaces ", 200, "OK with  spaces ", "1.1"},
      // A missing reason phrase leaves the code as it is.
      {"HTTP/1.1 200", 200, "", "1.1"},
      {"HTTP/1.1 503 ", 503, "", "1.1"},
      {"HTTP/1.1 abc def", 0, "def", "1.1"},
      {"HTTP/2 200 OK", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.code < 0) {
      EXPECT_EQ(MessageOf([&] { ResponseOver(std::string(c.line) + "\r\n\r\n"); }), "Invalid version format");
      continue;
    }
    Over o = ResponseOver(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(o.response->StatusCode(), c.code);
    EXPECT_EQ(o.response->StatusDescription(), c.description);
    EXPECT_EQ(o.response->ProtocolVersion().ToString(), c.version);
  }
  for (const char* bad : {"ICY 200 OK", "HTTP", "", "HTTX/1.1 200 OK"})
    EXPECT_EQ(MessageOf([&] { ResponseOver(std::string(bad) + "\r\n\r\n"); }), "Unknown protocol") << bad;
}

TEST(HttpResponse, FramingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    TJxRequestMethod method;
    int status;
    std::string body;
    int64_t contentLength;  // after the head
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", TJxRequestMethod::rmGET, 200,
       "hello", 5},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       TJxRequestMethod::rmGET, 200, "hello world", 0},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\na;name=v\r\n0123456789\r\n0\r\n\r\n",
       TJxRequestMethod::rmGET, 200, "0123456789", 0},
      {"close-delimited", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nto the end", TJxRequestMethod::rmGET, 200, "to the end",
       -1},
      {"transfer coding without chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 20\r\n\r\nab",
       TJxRequestMethod::rmGET, 200, "ab", -1},
      {"interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", TJxRequestMethod::rmGET, 200, "ok", 2},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", TJxRequestMethod::rmGET, 101,
       "raw", -1},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", TJxRequestMethod::rmGET, 204, "", 0},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", TJxRequestMethod::rmGET, 304, "", 0},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", TJxRequestMethod::rmHEAD, 200, "", 0},
      {"connect accepted", "HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\n",
       TJxRequestMethod::rmCONNECT, 200, "", 0},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxx", TJxRequestMethod::rmGET, 200, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
      Over o = ResponseOver(c.bytes, chunk, c.method);
      EXPECT_EQ(o.response->StatusCode(), c.status);
      EXPECT_EQ(o.response->ContentLength(), c.contentLength);
      EXPECT_EQ(o.response->ReadAsString(), c.body);
      EXPECT_EQ(o.response->ReadAsString(), "");
    }
  }
}

TEST(HttpResponse, TrailersCookiesAndFirstFields) {
  Over o = ResponseOver(
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie: b=2\r\nLocation: /one\r\nLocation: /two\r\n"
      "Retry-After: 7\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_EQ(o.response->Cookies(), (std::vector<std::string>{"a=1", "Path=/"}));
  EXPECT_EQ(o.response->Location(), "/one");
  EXPECT_EQ(o.response->RetryAfter(), 7);
  uint8_t buf[100];
  EXPECT_EQ(o.response->ReadBuffer(buf, 0, 100), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  EXPECT_EQ(o.response->ReadBuffer(buf, 0, 100), 0);
  EXPECT_EQ(o.response->Headers().GetValue("X-T"), "1");
  EXPECT_FALSE(o.response->Chunked());

  Over d = ResponseOver("HTTP/1.1 503 Busy\r\nRetry-After: Fri, 07 Nov 2031 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(d.response->RetryAfter(), 0);
}

TEST(HttpResponse, LocationAndChallengeBelongToOneAnswer) {
  const std::string first = "HTTP/1.1 302 Found\r\nLocation: /x\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Over o = ResponseOver(first + second, first.size());
  EXPECT_EQ(o.response->Location(), "/x");
  EXPECT_EQ(o.response->WwwAuthenticate(), "Basic realm=\"r\"");
  o.response->ReadHeaders(nullptr);
  EXPECT_EQ(o.response->StatusCode(), 200);
  EXPECT_EQ(o.response->Location(), "");
  EXPECT_EQ(o.response->WwwAuthenticate(), "");
}

TEST(HttpResponse, BadFraming) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"size not hexadecimal", chunkedHead + "zz\r\nxx\r\n0\r\n\r\n", "Protocol error: 'zz' is not a valid chunk size"},
      {"negative size", chunkedHead + "-1\r\n", "Protocol error: '-1' is not a valid chunk size"},
      {"size too large", chunkedHead + "10000000000000000\r\n", "Protocol error: chunk size is too large"},
      {"size line only an extension", chunkedHead + ";x\r\n", "Protocol error: '' is not a valid chunk size"},
      {"missing line end after data", chunkedHead + "5\r\nhelloXY0\r\n\r\n", "Protocol error: message is invalid"},
      {"chunk cut short", chunkedHead + "10\r\nabc", "Protocol error: message length is invalid"},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "Error on data reading from the connection: \r\nAn existing connection was forcibly closed"},
      {"size line never ends", chunkedHead + std::string(70000, '1'), "Read string is too large to process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Over o = ResponseOver(c.bytes, 1000);
    EXPECT_EQ(MessageOf([&] { o.response->ReadAsString(); }), c.message);
  }
  // Many chunks, each announced and read in turn.
  std::string many = chunkedHead;
  std::string expected;
  for (int i = 1; i <= 300; ++i) {
    const std::string data(static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    char size[16];
    std::snprintf(size, sizeof size, "%X", i);
    many += std::string(size) + "\r\n" + data + "\r\n";
    expected += data;
  }
  many += "0\r\n\r\n";
  Over m = ResponseOver(many, 1000);
  EXPECT_EQ(m.response->ReadAsString(), expected);
}

TEST(HttpResponse, HeadBounds) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i <= TZqHttpWebResponse::kMaxHeaderFields; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(MessageOf([&] { ResponseOver(many + "\r\n", 4096); }), "Protocol error: more than 500 header fields");
  EXPECT_EQ(MessageOf([&] { ResponseOver("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 4096); }),
            "Read string is too large to process");
  std::string interim;
  for (int i = 0; i < 20; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(MessageOf([&] { ResponseOver(interim + "HTTP/1.1 200 OK\r\n\r\n", 4096); }),
            "Protocol error: more than 16 interim responses");
}

TEST(HttpResponse, WaitForDataAndProgress) {
  Over o = ResponseOver("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4096);
  EXPECT_TRUE(o.response->WaitForData(0));
  std::vector<int64_t> offsets;
  o.response->OnReadData = [&](void*, int64_t offset, int64_t count, bool& cancel) {
    offsets.push_back(offset);
    EXPECT_EQ(count, 4);
    cancel = offset >= 4;
  };
  uint8_t b[2];
  EXPECT_EQ(o.response->ReadBuffer(b, 0, 2), 2);
  EXPECT_EQ(MessageOf([&] { o.response->ReadBuffer(b, 0, 2); }), "Data reading canceled");
  EXPECT_EQ(offsets, (std::vector<int64_t>{2, 4}));
  EXPECT_FALSE(o.response->WaitForData(0));

  MemoryStream stream;
  Over s = ResponseOver("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'z'), 5000);
  EXPECT_EQ(s.response->ReadToStream(stream), 40000);
  EXPECT_EQ(stream.Length(), 40000);
}

TEST(HttpResponse, FuzzWholeAnswers) {
  auto allowed = [](const std::exception& e) {
    const std::string m = e.what();
    return dynamic_cast<const HttpException*>(&e) || dynamic_cast<const EConvertError*>(&e) ||
           dynamic_cast<const SocketException*>(&e) || dynamic_cast<const OperationCanceledException*>(&e) ||
           m == "Read string is too large to process";
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; b\r\nTransfer-Encoding: chunked\r\nLocation: /x\r\n\r\n"
      "5;e=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n";
  const std::string sized = "HTTP/1.0 301 Moved\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nbody";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  for (const std::string* seed : {&chunked, &sized, &interim}) {
    zqtest::FuzzAllowing(("http answer " + seed->substr(0, 12)).c_str(), TBytes(seed->begin(), seed->end()), allowed,
                         [](const TBytes& in) {
                           Over o = ResponseOver(std::string(in.begin(), in.end()), 1 + in.size() % 9,
                                                 TJxRequestMethod::rmGET, false);
                           o.response->ReadHeaders(nullptr);
                           const std::string body = o.response->ReadAsString();
                           EXPECT_LE(body.size(), in.size());
                         });
  }
}

}  // namespace
