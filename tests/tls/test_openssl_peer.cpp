// The TLS client against openssl s_server (a status page server that names
// the suite it chose and whether the session was resumed, and writes its
// secrets to a key log): every key exchange and record protection of TLS
// 1.2, TLS 1.0 and 1.1, small server records, session resumption by ID and
// by ticket, secure renegotiation, and the certificate checks that must
// refuse a server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <random>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "crypto/JxCipherSuites.h"
#include "pki/JxCRL.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxSSLClient.h"
#include "tls/TlsPeers.h"
#include "tls/TlsTestKit.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace tlstest;
using zqtest::ToHex;

namespace {

using A = TJxSSLCipherAlgorithm;

// What one connection leaves behind. The session is owned here, so it outlives the client that
// made it and can be offered on a later connection.
struct Fetched {
  std::string page;
  bool resumed = false;
  std::unique_ptr<TJxSSLSessionInfo> session;
  int32_t receiveLimit = 0;
};

// s_server instances of the suite, started once.
class OpenSslPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = TestCertificates::Get();
    // Without certificates the three pointers stay null, and SetUp skips each test before touching
    // them.
    if (!certs.Ok()) return;
    auto start = [&](const std::string& name, std::vector<std::string> extra) {
      // The second certificate and key let one server answer both RSA and ECDSA suites, and the DH
      // parameters serve the DHE ones. Security level 0 is needed because OpenSSL's higher levels
      // rule out TLS 1.0 and 1.1 with their SHA-1 signatures.
      std::vector<std::string> argv = {"openssl",     "s_server", "-accept", "127.0.0.1:{port}",
                                       "-cert",       certs.File("server-rsa.pem"),
                                       "-key",        certs.File("server-rsa.key"),
                                       "-dcert",      certs.File("server-ec.pem"),
                                       "-dkey",       certs.File("server-ec.key"),
                                       "-dhparam",    certs.File("dh.pem"),
                                       "-www",        "-cipher", "ALL:@SECLEVEL=0", "-min_protocol", "TLSv1",
                                       "-keylogfile", certs.Scratch(name + ".keys")};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return std::make_unique<ServerProcess>(argv, "ACCEPT", certs.Scratch(name + ".log"));
    };
    // Current OpenSSL servers refuse a renegotiation that the client starts unless this switch is
    // given; SecureRenegotiation depends on it.
    main_ = start("main", {"-client_renegotiation"}).release();
    small_ = start("small", {"-max_send_frag", "512"}).release();
    // With tickets off the server has to keep sessions itself, which forces resumption by session
    // ID.
    noTicket_ = start("noticket", {"-no_ticket"}).release();
  }
  // The servers were released from their unique_ptrs into static pointers, so they must be deleted
  // by hand. Deleting null is harmless when the setup returned early.
  static void TearDownTestSuite() {
    delete main_;
    delete small_;
    delete noTicket_;
    main_ = small_ = noTicket_ = nullptr;
  }
  void SetUp() override {
    const auto& certs = TestCertificates::Get();
    // Missing certificates skip the test, but a server that failed to start is an error. The three
    // pointers are set together, so testing main_ for null covers the others.
    if (!certs.Ok()) GTEST_SKIP() << certs.Error();
    ASSERT_TRUE(main_ && main_->Ok() && small_->Ok() && noTicket_->Ok()) << "s_server did not start";
  }

  // Connects, switches TLS on, asks for the status page and reads it to the
  // end.
  static Fetched Fetch(int port, const std::function<void(TJxSSLClient&)>& setup = nullptr,
                       const std::function<void(TJxSSLClient&)>& afterHandshake = nullptr) {
    TJxSSLClient client;
    client.SetHostName("127.0.0.1");
    client.SetPort(port);
    client.SetTimeout(10);
    client.SetProtocols(ProtocolBit(TJxSSLProtocol::spTls12));
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    // Runs after the defaults and before Connect, so a test can replace any of them, as the TLS
    // 1.0 and 1.1 test does with the protocols.
    if (setup) setup(client);
    client.Connect();
    // The handshake happens here, on a connection that is already open. A refused server shows up
    // as an exception from this call.
    client.SetIsSecure(true);
    if (afterHandshake) afterHandshake(client);
    // With HTTP/1.0 the end of the page is marked by the server closing the connection, which is
    // what ends the read loop below.
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    client.Write(reinterpret_cast<const uint8_t*>(get.data()), static_cast<int32_t>(get.size()));
    Fetched f;
    uint8_t buf[4096];
    for (;;) {
      const int32_t n = client.ReadNoWait(buf, sizeof buf);
      if (n <= 0) break;
      f.page.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    f.resumed = client.SessionResumed();
    f.session = client.GetSessionInfo();
    f.receiveLimit = client.Connection()->Controller()->RecordLayer().ReceiveFragmentLimit();
    return f;
  }

  // The page names the suite by OpenSSL's name.
  static void ExpectSuite(const Fetched& f, const std::string& name) {
    EXPECT_NE(f.page.find("Cipher is " + name), std::string::npos) << f.page.substr(0, 600);
  }

  static ServerProcess* main_;
  static ServerProcess* small_;
  static ServerProcess* noTicket_;
};

ServerProcess* OpenSslPeer::main_ = nullptr;
ServerProcess* OpenSslPeer::small_ = nullptr;
ServerProcess* OpenSslPeer::noTicket_ = nullptr;

struct SuiteCase {
  A suite;
  const char* openssl;
};

TEST_F(OpenSslPeer, EveryKeyExchangeAndProtection) {
  const SuiteCase cases[] = {
      {A::caECDHE_RSA_AES_128_GCM_SHA256, "ECDHE-RSA-AES128-GCM-SHA256"},
      {A::caECDHE_RSA_AES_256_GCM_SHA384, "ECDHE-RSA-AES256-GCM-SHA384"},
      {A::caECDHE_RSA_AES_128_CBC_SHA, "ECDHE-RSA-AES128-SHA"},
      {A::caECDHE_RSA_AES_128_CBC_SHA256, "ECDHE-RSA-AES128-SHA256"},
      {A::caECDHE_RSA_AES_256_CBC_SHA384, "ECDHE-RSA-AES256-SHA384"},
      {A::caECDHE_RSA_CHACHA20_POLY1305_SHA256, "ECDHE-RSA-CHACHA20-POLY1305"},
      {A::caECDHE_ECDSA_AES_128_GCM_SHA256, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {A::caECDHE_ECDSA_AES_256_GCM_SHA384, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {A::caECDHE_ECDSA_AES_256_CBC_SHA, "ECDHE-ECDSA-AES256-SHA"},
      {A::caECDHE_ECDSA_AES_128_CBC_SHA256, "ECDHE-ECDSA-AES128-SHA256"},
      {A::caECDHE_ECDSA_AES_256_CBC_SHA384, "ECDHE-ECDSA-AES256-SHA384"},
      {A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {A::caDHE_RSA_AES_128_GCM_SHA256, "DHE-RSA-AES128-GCM-SHA256"},
      {A::caDHE_RSA_AES_256_CBC_SHA256, "DHE-RSA-AES256-SHA256"},
      {A::caDHE_RSA_AES_128_CBC_SHA, "DHE-RSA-AES128-SHA"},
      {A::caRSA_AES_128_GCM_SHA256, "AES128-GCM-SHA256"},
      {A::caRSA_AES_256_CBC_SHA256, "AES256-SHA256"},
      {A::caRSA_AES_128_CBC_SHA, "AES128-SHA"},
  };
  // The key log of the server started under the name "main"; the path must match the one built in
  // SetUpTestSuite.
  const std::string keys = TestCertificates::Get().Scratch("main.keys");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openssl);
    Fetched f;
    try {
      // A single suite is offered, so the server cannot quietly fall back to another one: the
      // handshake either uses it or fails.
      f = Fetch(main_->Port(), [&](TJxSSLClient& client) { client.SetCipherSuites({c.suite}); });
    } catch (const std::exception& e) {
      // Records the failure and goes on, so one broken suite does not hide the results of those
      // after it.
      ADD_FAILURE() << e.what();
      continue;
    }
    ExpectSuite(f, c.openssl);
    EXPECT_NE(f.page.find("TLSv1.2"), std::string::npos);
    // The master secret is the server's (extended master secret included).
    ASSERT_TRUE(f.session);
    // A TLS master secret has 48 bytes whatever the suite. The size is checked first because an
    // empty secret would be found in any text and make the next check pass.
    ASSERT_EQ(f.session->MasterSecret().size(), 48u);
    EXPECT_NE(ReadText(keys).find(ToHex(f.session->MasterSecret())), std::string::npos);
    EXPECT_TRUE(f.session->ExtendedMasterSecret);
  }
}

TEST_F(OpenSslPeer, OlderVersionsOfTheClientComponent) {
  for (TJxSSLProtocol p : {TJxSSLProtocol::spTls1, TJxSSLProtocol::spTls11}) {
    SCOPED_TRACE(static_cast<int>(p));
    Fetched f = Fetch(main_->Port(), [&](TJxSSLClient& client) {
      client.SetProtocols(ProtocolBit(p));
      // Both suites use CBC with SHA-1, which exist in TLS 1.0 and 1.1; the GCM and SHA-256 suites
      // need TLS 1.2. The page must name the ECDHE one, offered first.
      client.SetCipherSuites({A::caECDHE_RSA_AES_128_CBC_SHA, A::caRSA_AES_256_CBC_SHA});
    });
    EXPECT_NE(f.page.find(p == TJxSSLProtocol::spTls1 ? "TLSv1.0" : "TLSv1.1"), std::string::npos)
        << f.page.substr(0, 400);
    ExpectSuite(f, "ECDHE-RSA-AES128-SHA");
  }
}

TEST_F(OpenSslPeer, SmallServerRecords) {
  // A certificate chain in 512-byte records, reassembled.
  Fetched f = Fetch(small_->Port(), [](TJxSSLClient& c) { c.SetCipherSuites({A::caECDHE_RSA_AES_128_GCM_SHA256}); });
  ExpectSuite(f, "ECDHE-RSA-AES128-GCM-SHA256");
  // The page itself is longer than one 512-byte record, so application data is also joined from
  // several records, not just the handshake.
  EXPECT_GT(f.page.size(), 1000u);
}

TEST_F(OpenSslPeer, ResumptionByTicketAndBySessionId) {
  // Both servers go through the same steps; they differ in where the session state lives. main_
  // hands it to the client in a ticket, while noTicket_ keeps it and finds it again by session ID.
  for (ServerProcess* server : {main_, noTicket_}) {
    SCOPED_TRACE(server == main_ ? "ticket" : "session id");
    Fetched first = Fetch(server->Port(), [](TJxSSLClient& c) {
      c.SecurityOptions().SetUseSecureSessionResumption(true);
    });
    EXPECT_FALSE(first.resumed);
    EXPECT_NE(first.page.find("New,"), std::string::npos);
    // The first handshake must be a full one and still leave a session that can be offered again;
    // without it the second half would have nothing to test.
    ASSERT_TRUE(first.session && first.session->Resumable);
    EXPECT_EQ(first.session->Tickets.Count() > 0, server == main_);
    // Passes a plain pointer: first keeps ownership and has to stay alive until the second
    // connection is done.
    Fetched again = Fetch(server->Port(), [&](TJxSSLClient& c) { c.SetSessionInfo(first.session.get()); });
    EXPECT_TRUE(again.resumed);
    EXPECT_NE(again.page.find("Reused,"), std::string::npos) << again.page.substr(0, 400);
    // A resumed session carries its master secret over and derives fresh keys from new random
    // values, so equal secrets show that it is really the same session.
    EXPECT_EQ(ToHex(again.session->MasterSecret()), ToHex(first.session->MasterSecret()));
  }
}

TEST_F(OpenSslPeer, SecureRenegotiation) {
  Fetched f = Fetch(main_->Port(), nullptr, [](TJxSSLClient& c) {
    // Set on the live client, after the first handshake and right before the second is requested.
    c.SecurityOptions().UseClientInitiatedRenegotiation = true;
    c.Renegotiate();
  });
  ExpectSuite(f, "ECDHE-");
  // The request is sent after Renegotiate, so a full page shows that data still flows in both
  // directions afterwards.
  EXPECT_GT(f.page.size(), 500u);
}

// A server that presents a certificate of its own; the handshake must fail
// with the finding's error unless an option covers it.
struct RefusedCase {
  // Base name of the certificate file, from which the key and log names are built as well.
  // "leafca-chain" is the exception: its key is in leafca-server.key.
  const char* cert;
  const char* host;
  TJxErrorCode error;
};

TEST_F(OpenSslPeer, CertificateChecksRefuseTheServer) {
  const auto& certs = TestCertificates::Get();
  const RefusedCase cases[] = {
      {"untrusted", "127.0.0.1", seCertNotTrusted},
      {"expired", "127.0.0.1", seCertNotValidityPeriod},
      {"wronghost", "127.0.0.1", seInvalidSubjectName},
      {"server-rsa", "127.0.0.2", seInvalidSubjectName},
      {"clientonly", "127.0.0.1", seCertKeyUsageNotValid},
      {"leafca-chain", "127.0.0.1", seCertCANotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const std::string cert = certs.File(std::string(c.cert) + ".pem");
    const std::string key = std::string(c.cert) == "leafca-chain" ? certs.File("leafca-server.key")
                                                                  : certs.File(std::string(c.cert) + ".key");
    // Listens on all addresses because one case connects to 127.0.0.2. The file is also passed as
    // the chain, since -cert loads just the first certificate in it and the intermediates would
    // not be sent.
    ServerProcess server({"openssl", "s_server", "-accept", "0.0.0.0:{port}", "-cert", cert, "-key", key,
                          "-cert_chain", cert, "-www"},
                         "ACCEPT", certs.Scratch(std::string(c.cert) + ".log"));
    ASSERT_TRUE(server.Ok()) << server.Log();
    TJxSSLClient client;
    client.SetHostName(c.host);
    client.SetPort(server.Port());
    client.SetTimeout(10);
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    client.Connect();
    try {
      client.SetIsSecure(true);
      ADD_FAILURE() << "accepted";
    } catch (const EJxError& e) {
      // The exact code matters: a handshake that fails for some other reason would otherwise look
      // like a working check.
      EXPECT_EQ(e.ErrorCode(), c.error) << e.what();
    }
    // "Trust Server Certificate" turns every check off.
    TJxSSLClient trusting;
    // No CA certificate is set on this client, so the option alone must account for the success.
    trusting.SetHostName(c.host);
    trusting.SetPort(server.Port());
    trusting.SetTimeout(10);
    trusting.SecurityOptions().TrustServerCertificate = true;
    trusting.Connect();
    EXPECT_NO_THROW(trusting.SetIsSecure(true));
  }
}

TEST_F(OpenSslPeer, IgnoreSwitchesCoverTheirFindingsOnly) {
  const auto& certs = TestCertificates::Get();
  ServerProcess expired({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.File("expired.pem"),
                         "-key", certs.File("expired.key"), "-www"},
                        "ACCEPT", certs.Scratch("expired2.log"));
  ASSERT_TRUE(expired.Ok());
  // Returns the error of one handshake, or seSuccess. The options are changed before the
  // connection opens, and both return statements must yield the same type because the lambda's is
  // deduced.
  auto attempt = [&](int port, const std::function<void(TJxSSLSecurityOptions&)>& set) {
    TJxSSLClient client;
    client.SetHostName("127.0.0.1");
    client.SetPort(port);
    client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
    set(client.SecurityOptions());
    client.Connect();
    try {
      client.SetIsSecure(true);
      return seSuccess;
    } catch (const EJxError& e) {
      return e.ErrorCode();
    }
  };
  // The same expired certificate is tried under two switches: the one for validity lets it
  // through, while the one for constraints must leave the finding in place.
  EXPECT_EQ(attempt(expired.Port(), [](auto& o) { o.IgnoreServerCertificateValidity = true; }), seSuccess);
  EXPECT_EQ(attempt(expired.Port(), [](auto& o) { o.IgnoreServerCertificateConstraints = true; }),
            seCertNotValidityPeriod);
}

TEST_F(OpenSslPeer, RevocationListsWithinTheConnectionTimeOut) {
  const auto& certs = TestCertificates::Get();
  ServerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.File("crldp.pem"), "-key",
                        certs.File("crldp.key"), "-www"},
                       "ACCEPT", certs.Scratch("crldp.log"));
  ASSERT_TRUE(server.Ok()) << server.Log();
  std::vector<std::pair<std::string, int>> fetched;
  // Replaces the process-wide downloader, so nothing goes out to the network. It notes the address
  // and time limit it was given, then fails, which leaves the client without a list to check.
  SetCRLDownloader([&](const std::string& url, const TJxCRLDownloadLimits& limits) -> TBytes {
    fetched.emplace_back(url, limits.TimeoutMs);
    throw EJxError("unreachable in this test", seCRLNotFound);
  });
  TJxSSLClient client;
  // The host name has to suit the certificate, or the handshake could fail on the name before the
  // revocation check is seen.
  client.SetHostName("localhost");
  client.SetPort(server.Port());
  client.SetTimeout(7);
  client.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
  client.Connect();
  try {
    client.SetIsSecure(true);
    ADD_FAILURE() << "accepted without its revocation list";
  } catch (const EJxError& e) {
    // A list that cannot be fetched counts as a refusal, not as "not revoked".
    EXPECT_EQ(e.ErrorCode(), seCRLNotFound);
  }
  // Exactly one request is expected, so a failed download is not retried. Its limit follows from
  // the client's time-out: 7 seconds become 7000 ms.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].first, "http://127.0.0.1:9/zq-test.crl");
  EXPECT_EQ(fetched[0].second, 7000);
  // Switched off, nothing is fetched and nothing checked.
  fetched.clear();
  TJxSSLClient unchecked;
  unchecked.SetHostName("localhost");
  unchecked.SetPort(server.Port());
  unchecked.SetCACertificate(TestCertificates::Get().Certificate("ca.pem"));
  unchecked.SecurityOptions().DisableCRLValidation = true;
  unchecked.Connect();
  EXPECT_NO_THROW(unchecked.SetIsSecure(true));
  EXPECT_TRUE(fetched.empty());
  // The hook refers to the local vector, so it has to be removed before that vector goes out of
  // scope.
  SetCRLDownloader(nullptr);
}

// The database road's handler offers TLS 1.3 and 1.2, never 1.0 or 1.1.
TEST_F(OpenSslPeer, DatabaseHandlerNeverOffersTls10Or11) {
  const auto& certs = TestCertificates::Get();
  // Starts a server limited to the versions from lowest to highest. Security level 0 keeps the
  // server itself willing to speak the old ones, so a refusal can be put down to the client.
  auto serve = [&](const std::string& name, const char* lowest, const char* highest) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                 certs.File("server-rsa.pem"), "-key", certs.File("server-rsa.key"), "-www", "-cipher",
                                 "ALL:@SECLEVEL=0", "-min_protocol", lowest, "-max_protocol", highest},
        "ACCEPT", certs.Scratch(name + ".log"));
  };
  auto old = serve("tls10-11", "TLSv1", "TLSv1.1");
  auto tls12 = serve("tls12", "TLSv1", "TLSv1.2");
  auto tls13 = serve("tls13", "TLSv1.3", "TLSv1.3");
  ASSERT_TRUE(old->Ok() && tls12->Ok() && tls13->Ok()) << old->Log() << tls12->Log() << tls13->Log();
  // This server stops at TLS 1.1, so there is no common version and the handshake reports false.
  // The next two each leave one version in common, 1.2 and then 1.3, so both of the handler's
  // versions are exercised.
  EXPECT_FALSE(DatabaseHandshake(old->Port(), "127.0.0.1", ""));
  EXPECT_TRUE(DatabaseHandshake(tls12->Port(), "127.0.0.1", ""));
  EXPECT_TRUE(DatabaseHandshake(tls13->Port(), "127.0.0.1", ""));
}

// The plaintext part of a real server flight (everything before its
// ChangeCipherSpec) for the suite, captured from s_server.
TBytes CaptureServerFlight(int port, A suite, TJxSecurityOptions& options, TTLSHelloExtensions& hello,
                           TTLSHelloExtensions& answered) {
  // The options keep plain pointers to hello and answered, which belong to the caller and must
  // live as long as the options are used.
  options.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
  options.CipherAlgorithms = {suite};
  options.ClientHelloExtensions = &hello;
  options.ServerHelloExtensions = &answered;
  options.TrustServerCertificate = true;
  TZqVioTcp vio(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4);
  vio.SetTimeout(10);
  vio.Connect();
  TBytes captured;
  TSecureController c(&options, [](TRecordLayer* rl, TJxSecurityOptions* o) {
    return std::make_unique<TClientHandshakeLayer>(rl, o);
  });
  c.OnSend = [&](const uint8_t* b, int32_t n) { vio.Write(b, 0, n); };
  // Keeps a copy of each byte that arrives before the controller sees it. What the client sends is
  // not recorded, so the capture holds the server's side alone.
  c.OnReceive = [&](uint8_t* b, int32_t n) {
    const int32_t got = vio.ReadNoWait(b, 0, n);
    if (got > 0) captured.insert(captured.end(), b, b + got);
    return got;
  };
  c.Start();
  TBytes flight;
  for (auto& [type, body] : SplitRecords(captured)) {
    // Record type 22 is the handshake. The first record of another type is the ChangeCipherSpec,
    // after which the server's handshake records are encrypted and would be useless to the
    // parsers.
    if (type != 22) break;
    // Puts the record header back in front of the body, so the flight can be fed to a record layer
    // as if it came from a socket.
    const TBytes r = PlainRecord(type, body);
    flight.insert(flight.end(), r.begin(), r.end());
  }
  return flight;
}

TEST_F(OpenSslPeer, ParsersOfServerFlightsSurviveMutations) {
  // One suite for each key exchange. ECDHE and DHE servers send a ServerKeyExchange with different
  // contents and plain RSA sends none, so each flight takes another way through the parsers.
  for (A suite : {A::caECDHE_RSA_AES_128_GCM_SHA256, A::caDHE_RSA_AES_128_GCM_SHA256, A::caRSA_AES_128_CBC_SHA256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    TTLSHelloExtensions hello, answered;
    hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
    hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    TJxSecurityOptions options;
    const TBytes flight = CaptureServerFlight(main_->Port(), suite, options, hello, answered);
    // A flight with a certificate is well over 500 bytes. Without this check a failed capture
    // would leave the mutation rounds with next to nothing to parse.
    ASSERT_GT(flight.size(), 500u);
    // Seeded by the suite, so the round number printed on failure is enough to reach the same
    // mutant again.
    std::mt19937_64 rng(static_cast<uint64_t>(suite));
    for (int round = 0; round < 300; ++round) {
      const TBytes input = zqtest::Mutate(rng, flight);
      TTLSHelloExtensions h2, a2;
      // Each round gets its own extension lists and options, so what one mutant leaves in them
      // cannot influence the next.
      h2.Assign(hello);
      TJxSecurityOptions o;
      options.AssignTo(o);
      // Set after AssignTo, so these pointers lead to this round's lists whatever the copy brought
      // along.
      o.ClientHelloExtensions = &h2;
      o.ServerHelloExtensions = &a2;
      TRecordLayer rl(&o, [](TRecordLayer* r, TJxSecurityOptions* opt) {
        return std::make_unique<TClientHandshakeLayer>(r, opt);
      });
      rl.StartHandshake();
      // Message and buffer live across all pieces of the round, because a record may begin in one
      // piece and end in a later one.
      TRecordMessage message;
      TReceiveBuffer appData(16384);
      try {
        // In pieces of any size, as a socket delivers them.
        for (size_t at = 0; at < input.size();) {
          // Takes 1 to 700 bytes, but no more than are left, so the cuts fall inside headers and
          // bodies alike and the loop always moves on.
          const size_t n = std::min<size_t>(input.size() - at, 1 + rng() % 700);
          Feed(rl, message, appData, TBytes(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n)));
          at += n;
        }
      } catch (const EJxError&) {
        // Refused with the library's error: what a mutant should get.
      } catch (const std::exception& e) {
        // Another exception, such as a length error from a standard container, means that a bad
        // value got past the parser's own checks.
        FAIL() << "round " << round << ": " << e.what();
      }
      Drain(rl);
    }
  }
}

}  // namespace
