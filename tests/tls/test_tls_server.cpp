// Our TLS server role against real clients: openssl s_client (every
// version, both key types, resumption with a saved session), Python's ssl
// module, and our own client (TLS 1.3 with tickets and a retry request,
// SSL 3.0, which no Debian peer speaks); the ticket keys' rotation.
#include <gtest/gtest.h>

#include <cstring>

#include "common/MutationFuzz.h"
#include "common/RunCommand.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxSSLClient.h"
#include "tls/TlsPeers.h"
#include "tls/TlsServerKit.h"
#include "tls/TlsTestKit.h"

using namespace zq;
using namespace tlstest;

namespace {

class ServerRole : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = TestCertificates::Get();
    if (!certs.Ok()) GTEST_SKIP() << certs.Error();
    rsa_ = std::make_unique<ServerIdentity>(certs.File("server-rsa.pem"), certs.File("server-rsa.key"));
    ec_ = std::make_unique<ServerIdentity>(certs.File("server-ec.pem"), certs.File("server-ec.key"));
  }

  // s_client sends one line and prints what comes back.
  static zqtest::CommandResult SClient(int port, const std::string& extra, const std::string& line = "hello") {
    const auto& certs = TestCertificates::Get();
    return zqtest::RunCommand("echo " + line + " | timeout 20 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(port) + " -CAfile " + certs.File("ca.pem") +
                              " -verify_return_error -ign_eof " + extra + " 2>&1");
  }

  std::unique_ptr<ServerIdentity> rsa_, ec_;
};

TEST_F(ServerRole, OpenSslClientEveryVersionAndKeyType) {
  struct Case {
    const char* args;
    const char* version;
    bool ec;
  } cases[] = {
      {"-tls1_3", "TLSv1.3", false},
      {"-tls1_3", "TLSv1.3", true},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3", false},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups P-256", "TLSv1.3", true},
      {"-tls1_3 -groups ffdhe2048", "TLSv1.3", false},
      {"-tls1_2", "TLSv1.2", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2", true},
      {"-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384", "TLSv1.2", false},
      {"-tls1_2 -cipher AES128-SHA256", "TLSv1.2", false},
      {"-tls1_1 -cipher 'DEFAULT@SECLEVEL=0'", "TLSv1.1", false},
      {"-tls1 -cipher 'DEFAULT@SECLEVEL=0'", "TLSv1", false},
  };
  const TJxSSLProtocols all = ProtocolBit(TJxSSLProtocol::spTls1) | ProtocolBit(TJxSSLProtocol::spTls11) |
                              ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13);
  OurServer rsa(*rsa_, [&](TJxSecurityOptions& o) { o.Protocols = all; });
  OurServer ec(*ec_, [&](TJxSecurityOptions& o) { o.Protocols = all; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = SClient(c.ec ? ec.Port() : rsa.Port(), std::string(c.args) + " -servername localhost");
    EXPECT_NE(r.output.find("olleh"), std::string::npos) << r.output << (c.ec ? ec : rsa).Errors();
    EXPECT_NE(r.output.find("Protocol  : " + std::string(c.version)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos);
  }
  EXPECT_EQ(rsa.Errors(), "");
  EXPECT_EQ(ec.Errors(), "");
}

// A server key bound to RSASSA-PSS with SHA-384 signs only with a scheme
// the client named and its parameters allow (RFC 5246 7.4.1.4.1, 7.4.3;
// RFC 8446 4.4.3): a client that names only rsa_pss_pss_sha256 gets a
// handshake_failure alert, in TLS 1.2 as in TLS 1.3, never a signature of
// a scheme it did not name; one that names SHA-384 too connects with it.
// openssl s_client decides.
TEST_F(ServerRole, APssBoundKeySignsOnlyWithASchemeTheClientNamed) {
  if (!zqtest::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
  zqtest::TempDir dir;
  ASSERT_EQ(zqtest::RunCommand("cd " + dir.Path() +
                               " && openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048"
                               " -pkeyopt rsa_pss_keygen_md:sha384 -pkeyopt rsa_pss_keygen_mgf1_md:sha384"
                               " -pkeyopt rsa_pss_keygen_saltlen:48 -out pss.key 2>&1 && openssl req -x509 -key pss.key"
                               " -out pss.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>&1")
                .status,
            0);
  const ServerIdentity pss(dir.File("pss.pem"), dir.File("pss.key"));
  OurServer server(pss);
  struct Case {
    const char* args;
    bool connects;
  } cases[] = {
      {"-tls1_2 -sigalgs rsa_pss_pss_sha256", false},
      {"-tls1_3 -sigalgs rsa_pss_pss_sha256", false},
      {"-tls1_2 -sigalgs rsa_pss_pss_sha256:rsa_pss_pss_sha384", true},
      {"-tls1_3 -sigalgs rsa_pss_pss_sha256:rsa_pss_pss_sha384", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = zqtest::RunCommand("echo hello | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                      std::to_string(server.Port()) + " -CAfile " + dir.File("pss.pem") +
                                      " -verify_return_error -ign_eof -servername localhost " + c.args + " 2>&1");
    if (c.connects) {
      EXPECT_NE(r.output.find("olleh"), std::string::npos) << r.output << server.Errors();
      EXPECT_NE(r.output.find("Peer signing digest: SHA384"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output.find("olleh"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("alert handshake failure"), std::string::npos) << r.output;
    }
  }
  const std::string errors = server.Errors();
  EXPECT_NE(errors.find(JxErrorMessage(seCertificateNotCorrespondToRequiredSignatureAlgorithms)), std::string::npos)
      << errors;
}

TEST_F(ServerRole, OpenSslClientResumesWithATicket) {
  const auto& certs = TestCertificates::Get();
  OurServer server(*rsa_, [](TJxSecurityOptions& o) {
    o.Protocols |= ProtocolBit(TJxSSLProtocol::spTls12);
  });
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const std::string session = certs.Scratch(std::string("server-role") + version + ".session");
    const auto first = SClient(server.Port(), std::string(version) + " -sess_out " + session);
    EXPECT_NE(first.output.find("olleh"), std::string::npos) << first.output << server.Errors();
    EXPECT_NE(first.output.find("New, TLSv1."), std::string::npos);
    const auto again = SClient(server.Port(), std::string(version) + " -sess_in " + session);
    EXPECT_NE(again.output.find("olleh"), std::string::npos) << again.output << server.Errors();
    EXPECT_NE(again.output.find("Reused, TLSv1."), std::string::npos) << again.output;
  }
  EXPECT_EQ(server.Resumed(), 2);
  EXPECT_EQ(server.Errors(), "");
}

TEST_F(ServerRole, PythonSslModule) {
  const auto& certs = TestCertificates::Get();
  OurServer server(*ec_);
  const std::string script =
      "import socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "for v in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):\n"
      "    ctx.maximum_version = v\n"
      "    with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as s:\n"
      "        with ctx.wrap_socket(s, server_hostname='localhost') as t:\n"
      "            t.sendall(b'python\\n')\n"
      "            print(t.version(), t.recv(100).decode().strip())\n";
  zqtest::WriteFileBytes(certs.Scratch("server-role.py"), TBytes(script.begin(), script.end()));
  const auto r = zqtest::RunCommand("timeout 20 python3 " + certs.Scratch("server-role.py") + " " +
                                    std::to_string(server.Port()) + " " + certs.File("ca.pem") + " 2>&1");
  EXPECT_EQ(r.output, "TLSv1.3 nohtyp\nTLSv1.2 nohtyp\n") << server.Errors();
}

TEST_F(ServerRole, GnuTlsClientWithResumption) {
  if (!zqtest::HaveTool("gnutls-cli")) GTEST_SKIP() << "gnutls-cli missing";
  const auto& certs = TestCertificates::Get();
  OurServer server(*ec_);
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    SCOPED_TRACE(priority);
    // --resume: a second connection with the session of the first;
    // --waitresumption: under TLS 1.3 the client waits for our ticket as
    // long as it takes, not only for its estimate of a round trip plus a
    // tenth of a second. The client ends at the end of its input without
    // waiting for an answer, so the input ends only once the answer is in
    // its output (or after 20 s), however long the two handshakes take on a
    // loaded machine.
    const std::string version(priority + std::strlen(priority) - 3);
    const std::string out = certs.Scratch("gnutls-resume-" + version + ".out");
    const auto r = zqtest::RunCommand(
        "rm -f " + out + "; (echo gnutls; i=0; while [ $i -lt 100 ] && ! grep -q sltung " + out +
        " 2>/dev/null; do sleep 0.2; i=$((i+1)); done) | timeout 30 gnutls-cli --resume --waitresumption "
        "--x509cafile=" + certs.File("ca.pem") + " --priority=" + priority + " -p " +
        std::to_string(server.Port()) + " localhost >" + out + " 2>&1; cat " + out);
    EXPECT_NE(r.output.find("sltung"), std::string::npos) << r.output << server.Errors();
    EXPECT_NE(r.output.find("This is a resumed session"), std::string::npos) << r.output;
  }
  EXPECT_EQ(server.Errors(), "");
}

// Our client against our server.
struct Exchange {
  std::string answer;
  bool resumed = false;
  std::unique_ptr<TJxSSLSessionInfo> session;
};

Exchange Talk(int port, TJxSSLProtocols protocols, const TJxSSLSessionInfo* saved = nullptr,
              std::vector<TJxSSLCipherAlgorithm> suites = {}) {
  TJxSSLClient client;
  client.SetHostName("localhost");
  client.SetPort(port);
  client.SetTimeout(10);
  client.SetProtocols(protocols);
  client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
  if (!suites.empty()) client.SetCipherSuites(suites);
  if (saved) client.SetSessionInfo(saved);
  client.Connect();
  client.SetIsSecure(true);
  const std::string line = "ours\n";
  client.Write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
  Exchange e;
  uint8_t buf[256];
  while (e.answer.find('\n') == std::string::npos) {
    if (!client.WaitForData(10000)) break;
    const int32_t n = client.ReadNoWait(buf, sizeof buf);
    if (n <= 0) break;
    e.answer.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  e.resumed = client.SessionResumed();
  e.session = client.GetSessionInfo();
  return e;
}

TEST_F(ServerRole, OurClientTls13TicketsAndRetry) {
  // The server takes P-384 only: our x25519 share brings a retry request.
  OurServer server(*rsa_, [](TJxSecurityOptions& o) {
    o.NamedGroups = 1u << static_cast<unsigned>(TJxKExNamedGroupType::kex_secp384r1);
  });
  const TJxSSLProtocols tls13 = ProtocolBit(TJxSSLProtocol::spTls13);
  Exchange first = Talk(server.Port(), tls13);
  EXPECT_EQ(first.answer, "sruo\n") << server.Errors();
  ASSERT_TRUE(first.session && first.session->Resumable);
  Exchange again = Talk(server.Port(), tls13, first.session.get());
  EXPECT_EQ(again.answer, "sruo\n") << server.Errors();
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(server.Resumed(), 1);
  // A ticket survives one rotation of the keys, not two.
  RotateTicketKeysForTesting();
  Exchange afterOne = Talk(server.Port(), tls13, again.session.get());
  EXPECT_TRUE(afterOne.resumed);
  RotateTicketKeysForTesting();
  RotateTicketKeysForTesting();
  Exchange afterTwo = Talk(server.Port(), tls13, afterOne.session.get());
  EXPECT_EQ(afterTwo.answer, "sruo\n");
  EXPECT_FALSE(afterTwo.resumed);
  EXPECT_EQ(server.Errors(), "");
}

TEST_F(ServerRole, OurClientSsl3) {
  const TJxSSLProtocols ssl3 = ProtocolBit(TJxSSLProtocol::spSsl3);
  OurServer server(*rsa_, [&](TJxSecurityOptions& o) { o.Protocols = ssl3; });
  for (TJxSSLCipherAlgorithm suite : {TJxSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA,
                                      TJxSSLCipherAlgorithm::caDHE_RSA_AES_256_CBC_SHA}) {
    SCOPED_TRACE(static_cast<int>(suite));
    Exchange e = Talk(server.Port(), ssl3, nullptr, {suite});
    EXPECT_EQ(e.answer, "sruo\n") << server.Errors();
    EXPECT_EQ(server.LastVersion(), TJxSSLProtocol::spSsl3);
  }
  EXPECT_EQ(server.Errors(), "");
}

}  // namespace

// --- the server role over memory: crafted and mutated ClientHellos ------------------------------

namespace {

// The server's answer to the given bytes (then the end of the stream):
// what it wrote, and the error that ended it.
struct Answer {
  TBytes written;
  std::string error;
};

Answer ServeBytes(const TBytes& input, const ServerIdentity& identity,
                  const std::function<void(TJxSecurityOptions&)>& setup = nullptr) {
  TTLSHelloExtensions received, answer;
  TJxSecurityOptions o;
  o.IsServer = true;
  o.Protocols = ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13);
  o.CipherAlgorithms = DefaultClientCipherSuites();
  o.ClientHelloExtensions = &received;
  o.ServerHelloExtensions = &answer;
  auto chain = identity.tls;
  o.OnCertificateRequest = [chain](TObject*, const std::vector<TBytes>&, TJxTlsCertificateList& out) {
    out.assign(1, chain);
  };
  if (setup) setup(o);
  Answer a;
  size_t at = 0;
  TSecureController c(&o, [](TRecordLayer* rl, TJxSecurityOptions* opt) {
    return std::unique_ptr<THandshakeLayer>(std::make_unique<TServerHandshakeLayer>(rl, opt));
  });
  c.OnSend = [&](const uint8_t* b, int32_t n) { a.written.insert(a.written.end(), b, b + n); };
  c.OnReceive = [&](uint8_t* b, int32_t n) -> int32_t {
    const size_t k = std::min(static_cast<size_t>(n), input.size() - at);
    std::copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + k), b);
    at += k;
    return static_cast<int32_t>(k);
  };
  try {
    c.Start();
  } catch (const std::exception& e) {
    a.error = e.what();
  }
  return a;
}

// A ClientHello record: TLS 1.2 legacy version, the given session ID,
// suites and extension block.
TBytes ClientHelloRecord(const TBytes& sessionId, const std::vector<uint16_t>& suites, const TBytes& extensions) {
  TBytes body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
  body.push_back(static_cast<uint8_t>(sessionId.size()));
  body.insert(body.end(), sessionId.begin(), sessionId.end());
  body.push_back(static_cast<uint8_t>(suites.size() * 2 >> 8));
  body.push_back(static_cast<uint8_t>(suites.size() * 2));
  for (uint16_t s : suites) {
    body.push_back(static_cast<uint8_t>(s >> 8));
    body.push_back(static_cast<uint8_t>(s));
  }
  body.insert(body.end(), {1, 0});
  body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  TBytes hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  TBytes record = {22, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

TBytes Extension(uint16_t type, const TBytes& data) {
  TBytes e = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(data.size() >> 8),
              static_cast<uint8_t>(data.size())};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// What a TLS 1.2 ECDHE client sends: groups, point formats, signature
// schemes, extended master secret.
TBytes Tls12Extensions() {
  return Join({Extension(10, {0, 4, 0, 29, 0, 23}), Extension(11, {1, 0}),
               Extension(13, {0, 4, 8, 4, 4, 1}), Extension(23, {})});
}

// The description byte of an alert record at the start of written, or -1.
int AlertOf(const TBytes& written) {
  if (written.size() < 7 || written[0] != 21) return -1;
  return written[6];
}

// The server_random of a ServerHello record at the start of written.
TBytes ServerRandomOf(const TBytes& written) {
  if (written.size() < 5 + 4 + 2 + 32 || written[0] != 22 || written[5] != 2) return {};
  return TBytes(written.begin() + 11, written.begin() + 43);
}

}  // namespace

TEST_F(ServerRole, ClientHelloChecks) {
  // A session ID over 32 bytes: decode_error.
  Answer a = ServeBytes(ClientHelloRecord(TBytes(33, 7), {0xC02F}, Tls12Extensions()), *rsa_);
  EXPECT_EQ(AlertOf(a.written), 50) << a.error;
  // pre_shared_key anywhere but last: illegal_parameter.
  const TBytes psk = Extension(41, {0, 7, 0, 1, 9, 0, 0, 0, 0, 0, 33, 32, /* binder */ 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  a = ServeBytes(ClientHelloRecord({}, {0x1301}, Join({psk, Extension(43, {2, 3, 4})})), *rsa_);
  EXPECT_EQ(AlertOf(a.written), 47) << a.error;
  // No suite at all: decode_error; only unknown suites: handshake_failure.
  a = ServeBytes(ClientHelloRecord({}, {}, Tls12Extensions()), *rsa_);
  EXPECT_EQ(AlertOf(a.written), 50) << a.error;
  a = ServeBytes(ClientHelloRecord({}, {0x0A0A}, Tls12Extensions()), *rsa_);
  EXPECT_EQ(AlertOf(a.written), 40) << a.error;
  // TLS 1.3 without key_share: missing_extension.
  a = ServeBytes(ClientHelloRecord({}, {0x1301}, Join({Extension(43, {2, 3, 4}), Extension(10, {0, 2, 0, 29}),
                                                       Extension(13, {0, 2, 8, 4})})),
                 *rsa_);
  EXPECT_EQ(AlertOf(a.written), 109) << a.error;
}

TEST_F(ServerRole, DowngradeSentinel) {
  const TBytes marker = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
  struct Case {
    TJxSSLProtocols server;
    uint8_t clientMinor;  // the legacy version the hello names
    int last;             // the sentinel's last byte, -1 for none
  } cases[] = {
      {ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13), 3, 1},
      {ProtocolBit(TJxSSLProtocol::spTls12), 3, -1},
      {ProtocolBit(TJxSSLProtocol::spTls11) | ProtocolBit(TJxSSLProtocol::spTls12), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.clientMinor));
    TBytes hello = ClientHelloRecord({}, {0xC02F, 0xC013}, Tls12Extensions());
    hello[10] = c.clientMinor;  // the ClientHello's legacy_version
    Answer a = ServeBytes(hello, *rsa_, [&](TJxSecurityOptions& o) { o.Protocols = c.server; });
    const TBytes random = ServerRandomOf(a.written);
    ASSERT_EQ(random.size(), 32u) << a.error;
    const bool has = std::equal(marker.begin(), marker.end(), random.begin() + 24);
    EXPECT_EQ(has, c.last >= 0);
    if (c.last >= 0) {
      EXPECT_EQ(random[31], c.last);
    }
  }
}

TEST_F(ServerRole, MutatedClientHellos) {
  // Seeds: the hellos our client writes (TLS 1.3 with its key share, and
  // TLS 1.2 only).
  std::vector<TBytes> seeds;
  for (TJxSSLProtocols p : std::vector<TJxSSLProtocols>{static_cast<TJxSSLProtocols>(ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13)),
                            ProtocolBit(TJxSSLProtocol::spTls12)}) {
    TTLSHelloExtensions hello, answer;
    TJxSecurityOptions o;
    o.Protocols = p;
    o.CipherAlgorithms = DefaultClientCipherSuites();
    o.ClientHelloExtensions = &hello;
    o.ServerHelloExtensions = &answer;
    TBytes written;
    TSecureController c(&o, [](TRecordLayer* rl, TJxSecurityOptions* opt) {
      return std::unique_ptr<THandshakeLayer>(std::make_unique<TClientHandshakeLayer>(rl, opt));
    });
    c.OnSend = [&](const uint8_t* b, int32_t n) { written.insert(written.end(), b, b + n); };
    c.OnReceive = [](uint8_t*, int32_t) -> int32_t { return 0; };
    EXPECT_THROW(c.Start(), std::exception);
    ASSERT_GT(written.size(), 100u);
    seeds.push_back(written);
  }
  int answered = 0;
  for (const TBytes& seed : seeds)
    zqtest::FuzzAllowing(
        "server ClientHello", seed, [](const std::exception& e) { return dynamic_cast<const EJxError*>(&e) != nullptr; },
        [&](const TBytes& input) {
          Answer a = ServeBytes(input, *ec_);
          if (!ServerRandomOf(a.written).empty()) ++answered;
        },
        400);
  // Most mutants are refused, but not all: the loop reached the flights.
  EXPECT_GT(answered, 0);
}
