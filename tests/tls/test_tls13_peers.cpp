// The TLS 1.3 client against openssl s_server (-www status pages that name
// the version, the suite and whether the session was resumed, with a key
// log): the three suites, every key-share group (those other than x25519
// through a HelloRetryRequest, since x25519 is the one share offered),
// resumption by ticket with and without a retry request, key updates both
// ways, post-handshake authentication, and the traffic secrets compared
// with the server's key log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <functional>
#include <sstream>

#include "crypto/JxCipherSuites.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxSSLClient.h"
#include "tls/JxSSLExtensions.h"
#include "tls/JxTls13Protocol.h"
#include "common/Vectors.h"
#include "tls/TlsPeers.h"
#include "tls/TlsTestKit.h"

using namespace zq;
using namespace tlstest;
using zqtest::ToHex;

namespace {

using A = TJxSSLCipherAlgorithm;
using G = TJxKExNamedGroupType;

struct Fetched13 {
  std::string page;
  bool resumed = false;
  std::unique_ptr<TJxSSLSessionInfo> session;
  std::string clientSecret, serverSecret;  // application traffic secrets after the handshake
  std::string clientSecretAtEnd, serverSecretAtEnd;
  G group = G::kex_x25519;                 // the group of the server's key share
  bool retried = false;                    // a HelloRetryRequest came
  std::string error;                       // what ended the connection, when not the server's close
};

TTls13HandshakeProtocol* Tls13(TJxSSLClient& client) {
  return dynamic_cast<TTls13HandshakeProtocol*>(
      client.Connection()->Controller()->RecordLayer().HandshakeLayer()->Protocol());
}

class Tls13Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = TestCertificates::Get();
    if (!certs.Ok()) return;
    auto start = [&](const std::string& name, std::vector<std::string> extra) {
      std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}",
                                       "-cert",   certs.File("server-rsa.pem"),
                                       "-key",    certs.File("server-rsa.key"),
                                       "-dcert",  certs.File("server-ec.pem"),
                                       "-dkey",   certs.File("server-ec.key"),
                                       "-www",    "-tls1_3",
                                       "-keylogfile", certs.Scratch("tls13-" + name + ".keys")};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return new ServerProcess(argv, "ACCEPT", certs.Scratch("tls13-" + name + ".log"));
    };
    any_ = start("any", {"-groups", "x25519:P-256:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192"});
    p384_ = start("p384", {"-groups", "P-384"});
  }
  static void TearDownTestSuite() {
    delete any_;
    delete p384_;
    any_ = p384_ = nullptr;
  }
  void SetUp() override {
    const auto& certs = TestCertificates::Get();
    if (!certs.Ok()) GTEST_SKIP() << certs.Error();
    ASSERT_TRUE(any_ && any_->Ok() && p384_->Ok()) << "s_server did not start";
  }

  static Fetched13 Fetch(int port, const std::function<void(TJxSSLClient&)>& setup = nullptr,
                         const std::function<void(TJxSSLClient&)>& afterHandshake = nullptr) {
    TJxSSLClient client;
    client.SetHostName("127.0.0.1");
    client.SetPort(port);
    client.SetTimeout(20);
    client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13));
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    if (setup) setup(client);
    client.Connect();
    client.SetIsSecure(true);
    Fetched13 f;
    if (TTls13HandshakeProtocol* p = Tls13(client)) {
      f.clientSecret = ToHex(p->ClientApplicationTrafficSecret());
      f.serverSecret = ToHex(p->ServerApplicationTrafficSecret());
    }
    const TJxSecurityOptions& o = client.Connection()->Options();
    if (const auto* share = o.ServerHelloExtensions->Find<TTLSKeyShareExtension>()) f.group = share->GetGroup(0);
    if (const auto* shares = o.ClientHelloExtensions->Find<TTLSKeyShareExtension>())
      f.retried = shares->Count == 1 && shares->GetGroup(0) != G::kex_x25519;
    if (afterHandshake) afterHandshake(client);
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    client.Write(reinterpret_cast<const uint8_t*>(get.data()), static_cast<int32_t>(get.size()));
    uint8_t buf[4096];
    for (;;) {
      const int32_t n = client.Read(buf, sizeof buf);
      if (n <= 0) break;
      f.page.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    if (std::exception_ptr e = client.GetLastException()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        f.error = x.what();
      }
    }
    if (TTls13HandshakeProtocol* p = Tls13(client)) {
      f.clientSecretAtEnd = ToHex(p->ClientApplicationTrafficSecret());
      f.serverSecretAtEnd = ToHex(p->ServerApplicationTrafficSecret());
    }
    f.resumed = client.SessionResumed();
    f.session = client.GetSessionInfo();
    return f;
  }

  static void ExpectPage(const Fetched13& f, const std::string& state, const std::string& suite) {
    EXPECT_NE(f.page.find(state + ", TLSv1.3, Cipher is " + suite), std::string::npos) << f.error << "\n" << f.page;
  }

  static inline ServerProcess* any_ = nullptr;
  static inline ServerProcess* p384_ = nullptr;
};

TEST_F(Tls13Peer, EverySuiteWithTheServersSecrets) {
  struct Case {
    A suite;
    const char* name;
  } cases[] = {
      {A::caAES_128_GCM_SHA256, "TLS_AES_128_GCM_SHA256"},
      {A::caAES_256_GCM_SHA384, "TLS_AES_256_GCM_SHA384"},
      {A::caCHACHA20_POLY1305_SHA256, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  const std::string keys = TestCertificates::Get().Scratch("tls13-any.keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched13 f;
    try {
      f = Fetch(any_->Port(), [&](TJxSSLClient& client) { client.SetCipherSuites({c.suite}); });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << any_->Log();
      continue;
    }
    ExpectPage(f, "New", c.name);
    EXPECT_FALSE(f.resumed);
    EXPECT_FALSE(f.retried);
    EXPECT_EQ(f.group, G::kex_x25519);
    ASSERT_FALSE(f.clientSecret.empty());
    const std::string log = ReadText(keys);
    EXPECT_NE(log.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
    EXPECT_NE(log.find(f.clientSecret), std::string::npos);
    EXPECT_NE(log.find(f.serverSecret), std::string::npos);
  }
}

TEST_F(Tls13Peer, EveryGroupThroughARetryRequest) {
  // x25519 is the one share offered: a server of one other group asks for
  // that group's share.
  const struct {
    G group;
    const char* name;
  } cases[] = {{G::kex_secp256r1, "P-256"},   {G::kex_secp384r1, "P-384"},   {G::kex_ffDHE2048, "ffdhe2048"},
               {G::kex_ffDHE3072, "ffdhe3072"}, {G::kex_ffDHE4096, "ffdhe4096"}, {G::kex_ffDHE6144, "ffdhe6144"},
               {G::kex_ffDHE8192, "ffdhe8192"}};
  const auto& certs = TestCertificates::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.File("server-ec.pem"),
                          "-key", certs.File("server-ec.key"), "-www", "-tls1_3", "-groups", c.name},
                         "ACCEPT", certs.Scratch(std::string("tls13-") + c.name + ".log"));
    ASSERT_TRUE(server.Ok());
    Fetched13 f;
    try {
      f = Fetch(server.Port());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ExpectPage(f, "New", "");
    EXPECT_EQ(f.group, c.group);
    EXPECT_TRUE(f.retried);
  }
}

TEST_F(Tls13Peer, RetryRequestWhenTheFirstShareIsRefused) {
  Fetched13 f = Fetch(p384_->Port());
  ExpectPage(f, "New", "");
  EXPECT_EQ(f.group, G::kex_secp384r1);
  EXPECT_TRUE(f.retried);
}

TEST_F(Tls13Peer, ResumptionByTicket) {
  for (ServerProcess* server : {any_, p384_}) {
    SCOPED_TRACE(server == any_ ? "direct" : "after a retry request");
    Fetched13 first = Fetch(server->Port());
    ASSERT_TRUE(first.session);
    ASSERT_TRUE(first.session->Resumable);
    ASSERT_GT(first.session->Tickets.Count(), 0);
    EXPECT_EQ(first.session->Protocol, TJxSSLProtocol::spTls13);
    Fetched13 again = Fetch(server->Port(), [&](TJxSSLClient& c) { c.SetSessionInfo(first.session.get()); });
    EXPECT_TRUE(again.resumed);
    ExpectPage(again, "Reused", "");
    // The resumed connection brings tickets of its own.
    ASSERT_TRUE(again.session);
    EXPECT_TRUE(again.session->Resumable);
    EXPECT_NE(ToHex(again.session->MasterSecret()), ToHex(first.session->MasterSecret()));
    Fetched13 third = Fetch(server->Port(), [&](TJxSSLClient& c) { c.SetSessionInfo(again.session.get()); });
    EXPECT_TRUE(third.resumed);
  }
}

TEST_F(Tls13Peer, ExpiredTicketGivesAFullHandshake) {
  Fetched13 first = Fetch(any_->Port());
  ASSERT_TRUE(first.session && first.session->Tickets.Count() > 0);
  for (int i = 0; i < first.session->Tickets.Count(); ++i) first.session->Tickets.Items(i)->CreationTime -= 8 * 86400;
  Fetched13 again = Fetch(any_->Port(), [&](TJxSSLClient& c) { c.SetSessionInfo(first.session.get()); });
  EXPECT_FALSE(again.resumed);
  ExpectPage(again, "New", "");
}

TEST_F(Tls13Peer, KeyUpdateBothWays) {
  // update_requested: the server moves its own keys on too, and the page
  // comes under them.
  Fetched13 f = Fetch(any_->Port(), nullptr, [&](TJxSSLClient& c) { c.Renegotiate(); });
  ExpectPage(f, "New", "");
  EXPECT_NE(f.clientSecretAtEnd, f.clientSecret);
  EXPECT_NE(f.serverSecretAtEnd, f.serverSecret);
  EXPECT_NE(f.page.find("</BODY></HTML>"), std::string::npos);
  // Without a key update nothing moves.
  Fetched13 plain = Fetch(any_->Port());
  EXPECT_EQ(plain.clientSecretAtEnd, plain.clientSecret);
  EXPECT_EQ(plain.serverSecretAtEnd, plain.serverSecret);
}

// What s_server's console gets: a command once our connection's handshake
// has ended, then a line a second later (in a read of its own: s_server
// acts on a command at the start of a read and drops the rest). s_server
// drops a key update or certificate request asked for before the
// handshake has ended, so the command waits for the "CIPHER is" line
// s_server logs at that point (a fixed pause could end before our
// handshake did on a loaded machine).
std::string ConsoleAfterHandshake(const std::string& log, const std::string& command, const std::string& line) {
  return "for i in $(seq 300); do grep -q '^CIPHER is' '" + log + "' && break; sleep 0.1; done; printf '" + command +
         "\\n'; sleep 1; printf '" + line + "\\n'; sleep 20";
}

TEST_F(Tls13Peer, KeyUpdateFromTheServer) {
  // s_server's console: "k" updates its keys, "K" also asks for ours; the
  // line after it goes out under the new keys.
  const auto& certs = TestCertificates::Get();
  for (const char* command : {"k", "K"}) {
    SCOPED_TRACE(command);
    const std::string log = certs.Scratch(std::string("tls13-console-") + command + ".log");
    const std::string script = ConsoleAfterHandshake(log, command, "after the update");
    ServerProcess server({"sh", "-c",
                          "(" + script + ") | exec stdbuf -oL openssl s_server -accept 127.0.0.1:{port} -tls1_3 -cert " +
                              certs.File("server-ec.pem") + " -key " + certs.File("server-ec.key")},
                         "ACCEPT", log);
    ASSERT_TRUE(server.Ok());
    TJxSSLClient client;
    client.SetHostName("127.0.0.1");
    client.SetPort(server.Port());
    client.SetTimeout(10);
    client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls13));
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    // Records are processed in this thread, where the secrets are read: a
    // receive thread could take the update (sent as soon as s_server's
    // handshake has ended) while the first secrets are being read.
    client.SetBackgroundReceive(false);
    client.Connect();
    client.SetIsSecure(true);
    const std::string client0 = ToHex(Tls13(client)->ClientApplicationTrafficSecret());
    const std::string server0 = ToHex(Tls13(client)->ServerApplicationTrafficSecret());
    std::string got;
    uint8_t buf[256];
    // A read that takes only the KeyUpdate record returns no data.
    for (int reads = 0; got.find('\n') == std::string::npos; ++reads) {
      ASSERT_LT(reads, 50) << server.Log();
      ASSERT_TRUE(client.WaitForData(10000)) << server.Log();
      const int32_t n = client.ReadNoWait(buf, sizeof buf);
      ASSERT_GE(n, 0);
      got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "after the update\n");
    EXPECT_NE(ToHex(Tls13(client)->ServerApplicationTrafficSecret()), server0);
    const bool answered = ToHex(Tls13(client)->ClientApplicationTrafficSecret()) != client0;
    EXPECT_EQ(answered, std::string(command) == "K");
    // The server reads what comes under our keys, updated or not.
    const std::string line = "from the client\n";
    client.Write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      seen = server.Log().find("from the client") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << server.Log();
  }
}

TEST_F(Tls13Peer, PostHandshakeAuthentication) {
  // s_server's "c" asks for a certificate after the handshake; a client
  // that offered post_handshake_auth answers with its (here empty)
  // Certificate, then Finished under the application secret.
  const auto& certs = TestCertificates::Get();
  const std::string log = certs.Scratch("tls13-pha.log");
  ServerProcess server({"sh", "-c",
                        "(" + ConsoleAfterHandshake(log, "c", "after the request") + ") | exec openssl "
                        "s_server -accept 127.0.0.1:{port} -tls1_3 -verify 1 -cert " +
                            certs.File("server-ec.pem") + " -key " + certs.File("server-ec.key")},
                       "ACCEPT", log);
  ASSERT_TRUE(server.Ok());
  TJxSSLClient client;
  client.SetHostName("127.0.0.1");
  client.SetPort(server.Port());
  client.SetTimeout(10);
  client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls13));
  client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
  client.ClientHelloExtensions().FindOrAdd<TTLSPostHandshakeAuthExtension>();
  client.Connect();
  client.SetIsSecure(true);
  std::string got;
  uint8_t buf[256];
  while (got.find('\n') == std::string::npos) {
    ASSERT_TRUE(client.WaitForData(10000)) << server.Log();
    const int32_t n = client.ReadNoWait(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "after the request\n");
  const std::string line = "still here\n";
  client.Write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = server.Log().find("still here") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << server.Log();
  // The request went out after the handshake, and what answered it held.
  EXPECT_NE(server.Log().find("SSL_do_handshake -> 1"), std::string::npos) << server.Log();
}

}  // namespace
