// The TLS client against gnutls-serv, a second implementation: its status
// page names the suite it chose; it asks for a client certificate (an empty
// list is sent), and with --recordsize it answers record_size_limit.
#include <gtest/gtest.h>

#include "tls/JxSSLClient.h"
#include "tls/TlsPeers.h"

using namespace zq;
using namespace tlstest;

namespace {

using A = TJxSSLCipherAlgorithm;

// One gnutls-serv process serves the whole suite through server_, while each test opens client
// connections of its own. The tests therefore rely on the options the process was started with and
// must not change its state.
class GnuTlsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = TestCertificates::Get();
    // Leaving here keeps server_ null, which SetUp turns into a skip instead of a failure.
    if (!certs.Ok() || !zqtest::HaveTool("gnutls-serv")) return;
    // With an RSA and an EC key pair loaded, the server can answer suites of either key type. The
    // 512 is the value RecordSizeLimit expects as its send limit.
    server_ = new ServerProcess({"gnutls-serv", "--http", "-p", "{port}", "--x509certfile=" + certs.File("server-rsa.pem"),
                                 "--x509keyfile=" + certs.File("server-rsa.key"),
                                 "--x509certfile=" + certs.File("server-ec.pem"),
                                 "--x509keyfile=" + certs.File("server-ec.key"), "--recordsize=512"},
                                "listening on IPv4", certs.Scratch("gnutls.log"));
  }
  static void TearDownTestSuite() {
    delete server_;
    // Under --gtest_repeat the suite is set up again in the same process; if that setup returns
    // early, a null pointer leads to a skip rather than to a deleted object.
    server_ = nullptr;
  }
  void SetUp() override {
    if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
    // This has to come before server_ is dereferenced below. A missing tool skips the test, but a
    // server that was launched and is not Ok fails it.
    if (!server_) GTEST_SKIP() << "gnutls-serv missing";
    ASSERT_TRUE(server_->Ok()) << server_->Log();
  }

  struct Page {
    std::string text;
    int32_t sendLimit = 0, receiveLimit = 0;
  };

  // Makes one TLS 1.2 request on a fresh client and returns the reply together with the record
  // limits in force afterwards.
  static Page Fetch(const std::function<void(TJxSSLClient&)>& setup) {
    TJxSSLClient client;
    client.SetHostName("localhost");
    client.SetPort(server_->Port());
    client.SetTimeout(10);
    client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls12));
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    // Runs after the common settings, so a test can override them, and before Connect, so its
    // changes are in place for the handshake.
    setup(client);
    client.Connect();
    client.SetIsSecure(true);
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    client.Write(reinterpret_cast<const uint8_t*>(get.data()), static_cast<int32_t>(get.size()));
    Page p;
    uint8_t buf[4096];
    // The first result of zero or less ends the page; otherwise n is the number of bytes to
    // append, since a read may fill only part of the buffer.
    for (int32_t n; (n = client.ReadNoWait(buf, sizeof buf)) > 0;) p.text.append(reinterpret_cast<char*>(buf), n);
    // The record layer is reached through the client, so both limits are copied into the page
    // before the client is destroyed on return.
    const TRecordLayer& rl = client.Connection()->Controller()->RecordLayer();
    p.sendLimit = rl.SendFragmentLimit();
    p.receiveLimit = rl.ReceiveFragmentLimit();
    return p;
  }

  static ServerProcess* server_;
};

ServerProcess* GnuTlsPeer::server_ = nullptr;

TEST_F(GnuTlsPeer, SuitesOfBothKeyTypes) {
  // The names are spelled as the status page prints them, which differs from the enumerators: the
  // ChaCha20 entry has no SHA256 suffix, and CBC_SHA becomes CBC_SHA1.
  const std::pair<A, const char*> cases[] = {
      {A::caECDHE_RSA_AES_128_GCM_SHA256, "ECDHE_RSA_AES_128_GCM_SHA256"},
      {A::caECDHE_ECDSA_AES_256_GCM_SHA384, "ECDHE_ECDSA_AES_256_GCM_SHA384"},
      {A::caECDHE_RSA_CHACHA20_POLY1305_SHA256, "ECDHE_RSA_CHACHA20_POLY1305"},
      {A::caECDHE_ECDSA_AES_128_CBC_SHA, "ECDHE_ECDSA_AES_128_CBC_SHA1"},
      {A::caDHE_RSA_AES_256_GCM_SHA384, "DHE_RSA_AES_256_GCM_SHA384"},
      {A::caRSA_AES_256_GCM_SHA384, "RSA_AES_256_GCM_SHA384"},
  };
  for (const auto& [suite, name] : cases) {
    SCOPED_TRACE(name);
    Page p;
    try {
      // A single offered suite leaves the server no alternative, so each pass exercises exactly
      // the key exchange and certificate type in its row.
      p = Fetch([&](TJxSSLClient& c) { c.SetCipherSuites({suite}); });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Without a page there is nothing to search; going on to the next row still tests the
      // remaining suites.
      continue;
    }
    EXPECT_NE(p.text.find(name), std::string::npos) << p.text.substr(0, 800);
  }
}

TEST_F(GnuTlsPeer, RecordSizeLimit) {
  const Page p = Fetch([](TJxSSLClient& c) {
    // 2048 differs from the server's 512, so limits applied in the wrong direction would show up
    // in the checks below.
    c.ClientHelloExtensions().FindOrAdd<TTLSRecordSizeLimitExtension>()->SetRecordSizeLimit(2048);
  });
  EXPECT_NE(p.text.find("TLS1.2"), std::string::npos);
  // The server's limit bounds what this side sends; its own what it takes.
  EXPECT_EQ(p.sendLimit, 512);
  EXPECT_EQ(p.receiveLimit, 2048);
}

// The database road's handler leaves 3DES out unless "SSL Cipher List"
// names it (OpenSSL's s_server has no 3DES on this platform; gnutls-serv
// does).
TEST_F(GnuTlsPeer, DatabaseHandlerOffers3DesOnlyWhenNamed) {
  const auto& certs = TestCertificates::Get();
  // The priority string starts from NONE and adds 3DES-CBC as the only cipher, so a handshake can
  // succeed only if the client offers 3DES. The shared server would accept other ciphers and prove
  // nothing here.
  ServerProcess des3({"gnutls-serv", "--http", "-p", "{port}", "--x509certfile=" + certs.File("server-rsa.pem"),
                      "--x509keyfile=" + certs.File("server-rsa.key"),
                      "--priority=NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+ECDHE-RSA:+RSA:+COMP-NULL:+SIGN-ALL:+CURVE-ALL"},
                     "listening on IPv4", certs.Scratch("gnutls-3des.log"));
  ASSERT_TRUE(des3.Ok()) << des3.Log();
  EXPECT_FALSE(DatabaseHandshake(des3.Port(), "localhost", ""));
  EXPECT_TRUE(DatabaseHandshake(des3.Port(), "localhost", "ECDHE-RSA-DES-CBC3-SHA"));
}

TEST_F(GnuTlsPeer, Tls13WithEveryKeyType) {
  // The suite's own order, both certificates; the page names the version.
  for (A suite : {A::caAES_128_GCM_SHA256, A::caAES_256_GCM_SHA384, A::caCHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    TJxSSLClient client;
    client.SetHostName("localhost");
    client.SetPort(server_->Port());
    client.SetTimeout(10);
    // With only TLS 1.3 enabled, the handshake cannot settle on an older version.
    client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls13));
    client.SetCipherSuites({suite});
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    client.Connect();
    client.SetIsSecure(true);
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    client.Write(reinterpret_cast<const uint8_t*>(get.data()), static_cast<int32_t>(get.size()));
    std::string page;
    uint8_t buf[4096];
    // Stops at the closing tag or when no data arrives within the wait. The whole page is searched
    // each time, so a tag split between two reads is still found.
    while (page.find("</HTML>") == std::string::npos && client.WaitForData(10000)) {
      const int32_t n = client.ReadNoWait(buf, sizeof buf);
      if (n <= 0) break;
      page.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_NE(page.find("TLS1.3"), std::string::npos) << page.substr(0, 800);
  }
}

}  // namespace
