// The MySQL session over the real TLS handler, against the scripted server
// of the session tests switching its side to TLS with Python's ssl module:
// the SSL request, the handshake in-band, and the plugins that send the
// password itself once TLS protects it (caching_sha2_password's full path,
// sha256_password); a refused certificate ends the connection with 2026.
#include <gtest/gtest.h>

#include "mysql/MySqlSession.h"
#include "mysql/ScriptedPeer.h"
#include "tls/SSLIOHandler.h"
#include "tls/TlsPeers.h"

using namespace zq;
using namespace tlstest;

namespace {

class SessionOverTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new zqtest::ScriptedPeer();
    if (!peer_->Start(startError_)) {
      delete peer_;
      peer_ = nullptr;
    }
    old_ = TMySqlSession::SetSSLIOHandlerFactory([] { return CreateSSLIOHandler(); });
  }
  static void TearDownTestSuite() {
    TMySqlSession::SetSSLIOHandlerFactory(old_);
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "scripted peer unavailable: " << startError_;
    if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
  }

  struct Outcome {
    bool connected = false;
    int32_t code = 0;
    std::string message, verdict;
  };

  // One connection with TLS to the peer playing scenario with the server
  // certificate serverCert; the client trusts caFile.
  static Outcome Play(const std::string& extra, const std::string& serverCert, const std::string& caFile,
                      const std::string& host = "127.0.0.1") {
    const auto& certs = TestCertificates::Get();
    peer_->Send(R"({"name":"ssl","password":"tls pw","tls":{"cert":")" + certs.File(serverCert + ".pem") +
                R"(","key":")" + certs.File(serverCert + ".key") + "\"}" + extra + "}");
    Outcome out;
    {
      TSSLOptions ssl;
      ssl.Enabled = true;
      ssl.CA = certs.File(caFile);
      TMySqlSession s;
      s.ConnectTimeout = 10;
      s.SSLOptions = &ssl;
      try {
        s.Connect(host, "u", "tls pw", "", peer_->Port(), "", 0);
        out.connected = true;
      } catch (const Exception& e) {
        auto* my = dynamic_cast<const EMySqlException*>(&e);
        out.code = my ? my->ErrorCode() : -1;
        out.message = e.what();
      }
    }
    out.verdict = peer_->ReadLine();
    return out;
  }

  static zqtest::ScriptedPeer* peer_;
  static std::string startError_;
  static TMySqlIOHandlerFactory old_;
};

zqtest::ScriptedPeer* SessionOverTls::peer_ = nullptr;
std::string SessionOverTls::startError_;
TMySqlIOHandlerFactory SessionOverTls::old_;

TEST_F(SessionOverTls, PasswordsGoOverTheProtectedChannel) {
  for (const char* extra : {"", R"(,"fast":true)", R"(,"plugin":"sha256_password")"}) {
    SCOPED_TRACE(extra);
    const Outcome o = Play(extra, "server-rsa", "ca.pem");
    EXPECT_TRUE(o.connected) << o.message;
    EXPECT_EQ(o.verdict, "OK");
  }
  const Outcome ec = Play("", "server-ec", "ca.pem");
  EXPECT_TRUE(ec.connected) << ec.message;
  EXPECT_EQ(ec.verdict, "OK");
}

TEST_F(SessionOverTls, RefusedCertificatesEndTheConnection) {
  struct Case {
    const char* cert;
    const char* ca;
    const char* host;
    const char* why;
  } cases[] = {
      {"server-rsa", "other-ca.pem", "127.0.0.1", "The certificate is not trusted by the trust provider"},
      {"wronghost", "ca.pem", "127.0.0.1", "The certificate subject name is not complies the server DNS name"},
      {"expired", "ca.pem", "127.0.0.1", "The certificate is not within its validity period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const Outcome o = Play(R"(,"refused":true)", c.cert, c.ca, c.host);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.code, 2026);
    EXPECT_EQ(o.message, std::string("SSL connection error\r\n") + c.why);
    EXPECT_EQ(o.verdict, "OK");  // nothing was sent after the refusal
  }
}

}  // namespace
