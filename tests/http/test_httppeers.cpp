// The client against real servers that tests/server/http.sh and
// tests/server/proxies.sh start for scripts/test.sh: Python's http.server
// (IPv4 and IPv6, keep-alive), lighttpd with Basic and Digest (MD5,
// SHA-256, SHA-512-256), its redirects and a streamed (chunked) CGI answer,
// squid (CONNECT with Basic proxy credentials) and tinyproxy; and the CRL
// download with its scheme, size and time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "http/ScriptedServer.h"
#include "http/ZqHttp.h"
#include "pki/JxCRL.h"

using namespace zq;

namespace {

// A variable that is set but empty counts as not set, so both lead to a skip. The value is copied
// because a later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Declares var in the caller's scope, so it cannot be wrapped in a block and must not be the body
// of an if without braces. GTEST_SKIP returns from the enclosing function, which is why this
// belongs directly in a test body and not in a helper that returns a value.
#define ZQ_REQUIRE_ENV(var, name)                                                                   \
  const auto var##_opt = Env(name);                                                                 \
  if (!var##_opt) GTEST_SKIP() << name << " not set (the web servers start in scripts/test.sh)"; \
  const std::string var = *var##_opt

// Binary mode keeps line ends and zero bytes as they are. A file that cannot be opened gives an
// empty string, so the caller's comparison fails instead of an exception being thrown.
std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Get(TZqHttpWebRequest& request) { return request.GetResponse()->ReadAsString(); }

// Returns 0 when nothing is thrown, which no expected status equals, so a request that wrongly
// succeeds fails the check. Exceptions other than HttpException pass through to the test.
int StatusOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpException& e) {
    return e.StatusCode();
  }
  return 0;
}

TEST(HttpPeers, PythonHttpServer) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_HTTP_PORT");
  ZQ_REQUIRE_ENV(root, "ZQ_TEST_HTTP_ROOT");
  const std::string base = "http://127.0.0.1:" + port;

  TZqHttpWebRequest small(base + "/plain/a.txt");
  EXPECT_EQ(Get(small), "hello\n");

  TZqHttpWebRequest big(base + "/plain/big.bin");
  auto response = big.GetResponse();
  EXPECT_EQ(response->ContentLength(), 1 << 20);
  EXPECT_EQ(response->ReadAsString(), FileText(root + "/plain/big.bin"));

  // The answer to HEAD announces 1048576 bytes that never follow, so reading must return an empty
  // body at once instead of waiting for them.
  TZqHttpWebRequest head(base + "/plain/big.bin");
  head.SetMethod(TJxRequestMethod::rmHEAD);
  auto headResponse = head.GetResponse();
  EXPECT_EQ(headResponse->StatusCode(), 200);
  EXPECT_EQ(headResponse->Headers().GetValue("Content-Length"), std::to_string(1 << 20));
  EXPECT_EQ(headResponse->ReadAsString(), "");

  // A folder without its slash is redirected (301) to the folder.
  TZqHttpWebRequest folder(base + "/dir");
  auto listing = folder.GetResponse();
  // ResponseUri gives the address that finally answered, not the one asked for, and so shows that
  // the redirect was followed.
  EXPECT_EQ(listing->ResponseUri(), base + "/dir/");
  EXPECT_NE(listing->ReadAsString().find("item.txt"), std::string::npos);

  TZqHttpWebRequest missing(base + "/nothing-here");
  try {
    missing.GetResponse();
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_NE(e.ServerMessage().find("File not found"), std::string::npos);
  }
}

TEST(HttpPeers, PythonHttpServerKeepsPooledConnections) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_HTTP_PORT");
  const std::string url = "http://127.0.0.1:" + port + "/plain/a.txt";
  // Holding a reference keeps the first connection object alive. Without it, a freed object's
  // address could be given to a new connection and the pointer comparison below would pass by
  // chance.
  TRef<TJxSecureConnection> first;
  for (int i = 0; i < 5; ++i) {
    TZqHttpWebRequest request(url);
    // The group name is part of the pool key, so a name used by this test alone keeps connections
    // of other tests out.
    request.SetConnectionGroupName("python-pool");
    EXPECT_EQ(Get(request), "hello\n");
    if (i == 0)
      first = TRef<TJxSecureConnection>(request.GetConnectionObject());
    else
      EXPECT_EQ(request.GetConnectionObject(), first.get()) << i;
  }
}

TEST(HttpPeers, PythonHttpServerOverIPv6) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_HTTP6_PORT");
  // The brackets separate the colons of the address from the one before the port.
  TZqHttpWebRequest request("http://[::1]:" + port + "/plain/a.txt");
  EXPECT_EQ(Get(request), "hello\n");
}

TEST(HttpPeers, LighttpdAuthentication) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_LIGHTTPD_PORT");
  ZQ_REQUIRE_ENV(user, "ZQ_TEST_HTTP_USER");
  ZQ_REQUIRE_ENV(password, "ZQ_TEST_HTTP_PASSWORD");
  const std::string base = "http://127.0.0.1:" + port;
  for (const char* area : {"/basic/", "/digest/", "/digest256/", "/digest512/"}) {
    SCOPED_TRACE(area);
    TZqHttpWebRequest request(base + area + "a.txt");
    request.Credentials().UserName = user;
    request.Credentials().Password = password;
    EXPECT_EQ(Get(request), "hello\n");

    TZqHttpWebRequest wrong(base + area + "a.txt");
    wrong.Credentials().UserName = user;
    // Only the password differs from the good case, so a 401 here shows that the credentials are
    // really checked, and that the client reports a repeated refusal instead of retrying without
    // end.
    wrong.Credentials().Password = password + "x";
    EXPECT_EQ(StatusOf([&] { wrong.GetResponse(); }), 401);

    TZqHttpWebRequest none(base + area + "a.txt");
    EXPECT_EQ(StatusOf([&] { none.GetResponse(); }), 401);
  }
}

TEST(HttpPeers, LighttpdRedirectsAndChunkedAnswers) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_LIGHTTPD_PORT");
  const std::string base = "http://127.0.0.1:" + port;
  // The codes differ in whether the method may change on the way, but for a GET they must all end
  // at the same document.
  for (const char* code : {"301", "302", "303", "307", "308"}) {
    TZqHttpWebRequest request(base + "/r" + code + "/a.txt");
    auto response = request.GetResponse();
    EXPECT_EQ(response->ReadAsString(), "hello\n") << code;
    EXPECT_EQ(response->ResponseUri(), base + "/plain/a.txt");
  }
  // Neither address ever leads to a document. The client has to give up following and throw with
  // the status of the redirect itself, 302 or 301.
  TZqHttpWebRequest loop(base + "/ping/x");
  EXPECT_EQ(StatusOf([&] { loop.GetResponse(); }), 302);
  TZqHttpWebRequest self(base + "/self/x");
  EXPECT_EQ(StatusOf([&] { self.GetResponse(); }), 301);

  TZqHttpWebRequest cgi(base + "/cgi/chunked.sh");
  auto response = cgi.GetResponse();
  EXPECT_TRUE(response->Chunked());
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + " of a body whose length nobody announced\n";
  EXPECT_EQ(response->ReadAsString(), expected);
}

TEST(HttpPeers, ThroughSquidAndTinyproxy) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_HTTP_PORT");
  ZQ_REQUIRE_ENV(squid, "ZQ_TEST_SQUID_PORT");
  ZQ_REQUIRE_ENV(squidUser, "ZQ_TEST_SQUID_USER");
  ZQ_REQUIRE_ENV(squidPassword, "ZQ_TEST_SQUID_PASSWORD");
  ZQ_REQUIRE_ENV(tiny, "ZQ_TEST_TINYPROXY_PORT");
  const std::string url = "http://127.0.0.1:" + port + "/plain/a.txt";

  TZqHttpWebRequest viaSquid(url);
  viaSquid.Proxy().Address = "127.0.0.1";
  viaSquid.Proxy().Port = std::stoi(squid);
  // Proxy credentials are kept apart from the request's own Credentials(), which answer a 401 from
  // the web server.
  viaSquid.Proxy().Credentials.UserName = squidUser;
  viaSquid.Proxy().Credentials.Password = squidPassword;
  EXPECT_EQ(Get(viaSquid), "hello\n");

  TZqHttpWebRequest refused(url);
  refused.Proxy().Address = "127.0.0.1";
  refused.Proxy().Port = std::stoi(squid);
  refused.Proxy().Credentials.UserName = squidUser;
  refused.Proxy().Credentials.Password = squidPassword + "x";
  // The status must be the proxy's 407, which tells the caller that the proxy refused and not the
  // web server behind it.
  EXPECT_EQ(StatusOf([&] { refused.GetResponse(); }), 407);

  TZqHttpWebRequest viaTiny(url);
  viaTiny.Proxy().Address = "127.0.0.1";
  viaTiny.Proxy().Port = std::stoi(tiny);
  EXPECT_EQ(Get(viaTiny), "hello\n");

  // Pooled through the proxy: the tunnel is the pooled connection.
  for (int i = 0; i < 2; ++i) {
    TZqHttpWebRequest pooled(url);
    // Proxy settings count in the pool key along with the group name, so both rounds set the same
    // values to ask for the same pool.
    pooled.SetConnectionGroupName("tinyproxy-pool");
    pooled.Proxy().Address = "127.0.0.1";
    pooled.Proxy().Port = std::stoi(tiny);
    EXPECT_EQ(Get(pooled), "hello\n");
  }
}

TEST(HttpCRL, DownloadFromARealServer) {
  ZQ_REQUIRE_ENV(port, "ZQ_TEST_HTTP_PORT");
  ZQ_REQUIRE_ENV(root, "ZQ_TEST_HTTP_ROOT");
  ZQ_REQUIRE_ENV(tiny, "ZQ_TEST_TINYPROXY_PORT");
  const std::string base = "http://127.0.0.1:" + port;
  // The ceiling of 2 << 20 is 2097152 bytes, twice the file's 1048576, so the download passes
  // whole; the last argument is the time limit in milliseconds.
  const TBytes data = HttpDownloadCRL(base + "/plain/big.bin", nullptr, 2 << 20, 10000);
  EXPECT_EQ(std::string(data.begin(), data.end()), FileText(root + "/plain/big.bin"));

  TProxyOptions proxy;
  proxy.Hostname = "127.0.0.1";
  proxy.Port = std::stoi(tiny);
  const TBytes viaProxy = HttpDownloadCRL(base + "/plain/a.txt", &proxy, 1000, 10000);
  EXPECT_EQ(std::string(viaProxy.begin(), viaProxy.end()), "hello\n");

  try {
    // The same file now exceeds the ceiling, and the error has to name the limit that was given.
    HttpDownloadCRL(base + "/plain/big.bin", nullptr, 1000, 10000);
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos);
  }
  try {
    HttpDownloadCRL(base + "/missing.crl", nullptr, 1000, 10000);
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 404);
  }

  // The key store's download road, with a real list.
  InstallCRLDownloader();
  // Download goes through the function installed just before, so the order matters.
  std::shared_ptr<TJxCRL> crl = TJxCRLList::Download(base + "/crl/test.crl");
  // A fatal check, since the lines below dereference the pointer.
  ASSERT_TRUE(crl);
  const std::string der = FileText(root + "/crl/test.crl");
  // The list must keep the exact bytes it was loaded from.
  EXPECT_EQ(crl->GetRawData(), TBytes(der.begin(), der.end()));
  EXPECT_EQ(crl->GetRevokedCount(), 1);
  // The downloader is a process-wide setting; clearing it keeps this test from influencing later
  // ones.
  SetCRLDownloader(nullptr);
}

TEST(HttpCRL, SchemesSizesAndTime) {
  for (const char* url : {"ftp://127.0.0.1/x.crl", "file:///etc/passwd", "ldap://h/cn=x"})
    EXPECT_THROW(HttpDownloadCRL(url, nullptr, 1000, 1000), ArgumentException) << url;

  // A redirect to another scheme is refused too.
  zqtest::ScriptedServer redirecting([](zqtest::ScriptedConnection& c, int) {
    while (c.ReadRequest()) c.Send(zqtest::Answer("302 Found", "", "Location: file:///etc/passwd\r\n"));
  });
  try {
    HttpDownloadCRL(redirecting.Url("/x.crl"), nullptr, 1000, 5000);
    FAIL();
  } catch (const ArgumentException& e) {
    // The message must name the redirect's target and not the address first asked for, which shows
    // that the scheme is checked again for the new location.
    EXPECT_NE(std::string(e.what()).find("file:///etc/passwd"), std::string::npos);
  }

  // A chunked answer that grows past the ceiling is cut off while reading.
  zqtest::ScriptedServer endless([](zqtest::ScriptedConnection& c, int) {
    if (!c.ReadRequest()) return;
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal: 400 is 1024 bytes. Against the ceiling of 10000, nine chunks
    // give 9216 and still fit, while the tenth brings 10240 and goes over, long before the hundred
    // are through.
    const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
    for (int i = 0; i < 100; ++i) c.Send(chunk);
    c.Send("0\r\n\r\n");
  });
  try {
    HttpDownloadCRL(endless.Url("/x.crl"), nullptr, 10000, 5000);
    FAIL();
  } catch (const HttpException& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 10000 bytes"), std::string::npos);
  }

  // A server that sends a byte now and then is cut off at the time limit.
  zqtest::ScriptedServer trickle([](zqtest::ScriptedConnection& c, int) {
    if (!c.ReadRequest()) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // WaitPeerClosed both paces the bytes and ends the loop once the client hangs up. With a byte
    // about every 100 ms, a time limit that restarted at each read would never reach 800 ms, so
    // only a limit on the whole download can stop this.
    for (int i = 0; i < 40 && !c.WaitPeerClosed(100); ++i) c.Send("x");
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    HttpDownloadCRL(trickle.Url("/x.crl"), nullptr, 10000, 800);
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_NE(std::string(e.what()).find("did not arrive within 800 ms"), std::string::npos);
  }
  // Left alone, the server would trickle for about 4 seconds, so finishing within 3 shows that the
  // client ended it, with room for a slow machine above the 800 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
