// The handshake layer's record handling (reassembly across records, the
// size caps, record alignment, ChangeCipherSpec, KeyUpdate bodies) and the
// client role's checks of what a server sends, each with the alert it
// answers. Servers are played by hand-built messages here; the real ones
// are in test_openssl_peer.cpp and test_gnutls_peer.cpp.
#include <gtest/gtest.h>

#include "common/Vectors.h"
#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxHandshakeProtocol.h"
#include "tls/JxSSLClient.h"
#include "tls/TlsPeers.h"
#include "tls/TlsTestKit.h"

using namespace zq;
using namespace tlstest;

namespace {

using A = TJxSSLCipherAlgorithm;
using H = TJxHandshakeType;

// A role that only records the messages the base layer cuts.
class TRecordingLayer : public THandshakeLayer {
 public:
  using THandshakeLayer::THandshakeLayer;
  std::vector<std::pair<H, size_t>> Seen;
  void StartHandshake() override {}
  void Renegotiate() override {}
  void ProcessMessage(THandshakeMessage& m) override { Seen.emplace_back(m.MessageType(), m.Body().size()); }
  void AfterMessage(H) override {}
};

struct Recording {
  TJxSecurityOptions options;
  std::unique_ptr<TRecordLayer> rl;
  TRecordMessage message;
  TReceiveBuffer appData{16384};
  Recording() {
    options.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
    rl = std::make_unique<TRecordLayer>(
        &options, [](TRecordLayer* r, TJxSecurityOptions* o) { return std::make_unique<TRecordingLayer>(r, o); });
  }
  TRecordingLayer& Layer() { return *static_cast<TRecordingLayer*>(rl->HandshakeLayer()); }
  int Handshake(const TBytes& body) { return Feed(*rl, message, appData, PlainRecord(22, body)); }
  // The code an input raises and the alert that went out (-1: none).
  std::pair<int, int> Fails(const std::function<void()>& f) {
    int code = 0;
    try {
      f();
    } catch (const EJxError& e) {
      code = e.ErrorCode();
    }
    return {code, AlertIn(Drain(*rl))};
  }
};

TBytes Message(uint8_t type, size_t length, uint8_t fill = 0xAB) {
  return HandshakeBytes(TBytes(length, fill), type);
}

TBytes Cut(const TBytes& b, size_t from, size_t count) {
  return TBytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + count)));
}

TEST(HandshakeReassembly, AcrossAndWithinRecords) {
  Recording r;
  const TBytes cert = Message(11, 3000);
  // One message over three records: handled once, when complete.
  r.Handshake(Cut(cert, 0, 2));
  r.Handshake(Cut(cert, 2, 1500));
  EXPECT_TRUE(r.Layer().Seen.empty());
  EXPECT_EQ(r.Layer().PendingCount(), 1502);
  r.Handshake(Cut(cert, 1502, 5000));
  ASSERT_EQ(r.Layer().Seen.size(), 1u);
  EXPECT_EQ(r.Layer().Seen[0], std::make_pair(H::htCertificate, size_t{3000}));
  EXPECT_EQ(r.Layer().PendingCount(), 0);
  // Two messages in one record, the second begun there and ended later.
  r.Handshake(Join({Message(12, 10), Cut(Message(14, 0), 0, 3)}));
  r.Handshake(Cut(Message(14, 0), 3, 1));
  ASSERT_EQ(r.Layer().Seen.size(), 3u);
  EXPECT_EQ(r.Layer().Seen[1].first, H::htServerKeyExchange);
  EXPECT_EQ(r.Layer().Seen[2].first, H::htServerHelloDone);
  // Everything handled entered the transcript, header included.
  EXPECT_EQ(r.Layer().Protocol()->Transcript().size(), (4u + 3000) + (4 + 10) + 4);
}

TEST(HandshakeReassembly, SizeCaps) {
  {
    // A Certificate may be 256 KiB, in 16 KiB records.
    Recording r;
    const TBytes big = Message(11, THandshakeLayer::kMaxCertificateMessage);
    for (size_t at = 0; at < big.size(); at += 16384) r.Handshake(Cut(big, at, 16384));
    ASSERT_EQ(r.Layer().Seen.size(), 1u);
  }
  struct Case {
    uint8_t type;
    uint32_t length;
  } refused[] = {{11, THandshakeLayer::kMaxCertificateMessage + 1},
                 {12, THandshakeLayer::kMaxHandshakeMessage + 1},
                 {2, 0xFFFFFF}};
  for (const auto& c : refused) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Recording r;
    // Refused from its header alone: nothing is gathered for it.
    const TBytes header = {c.type, static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 8),
                           static_cast<uint8_t>(c.length)};
    EXPECT_EQ(r.Fails([&] { r.Handshake(header); }), std::make_pair(int(seInvalidMessageLength), 47));
    EXPECT_TRUE(r.Layer().Seen.empty());
  }
}

TEST(HandshakeReassembly, RecordAlignment) {
  const std::pair<int, int> unexpected = {seUnexpectedPacketType, 10};
  {
    Recording r;  // a ServerHello after bytes of an unfinished message
    r.Handshake(Cut(Message(11, 100), 0, 50));
    EXPECT_EQ(r.Fails([&] { r.Handshake(Join({Cut(Message(11, 100), 50, 54), Message(2, 40)})); }), unexpected);
  }
  {
    Recording r;  // a ServerHello second in its record
    EXPECT_EQ(r.Fails([&] { r.Handshake(Join({Message(11, 10), Message(2, 40)})); }), unexpected);
  }
  {
    // A Finished in a record that completed an earlier message is fine
    // (a flight cut into small records), as long as it ends the record.
    Recording r;
    r.Handshake(Cut(Message(11, 100), 0, 60));
    r.Handshake(Join({Cut(Message(11, 100), 60, 44), Message(15, 8), Message(20, 12)}));
    EXPECT_EQ(r.Layer().Seen.size(), 3u);
  }
  for (uint8_t type : {uint8_t{20}, uint8_t{24}, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(type));
    Recording r;  // bytes after a Finished, KeyUpdate or ClientHello in its record
    const TBytes m = Message(type, type == 24 ? 1 : 12, 0);
    EXPECT_EQ(r.Fails([&] { r.Handshake(Join({m, Cut(Message(4, 20), 0, 3)})); }), unexpected);
  }
  for (size_t size : {size_t{1}, size_t{3}, size_t{16}, size_t{64}}) {
    // Messages cut into records of any size, ServerHello and Finished among
    // them, each beginning or ending where it must.
    SCOPED_TRACE(size);
    Recording r;
    const TBytes hello = Message(2, 90), flight = Join({Message(11, 300), Message(12, 70), Message(14, 0)});
    for (size_t at = 0; at < hello.size(); at += size) r.Handshake(Cut(hello, at, size));
    for (size_t at = 0; at < flight.size(); at += size) r.Handshake(Cut(flight, at, size));
    const TBytes finished = Message(20, 12);
    for (size_t at = 0; at < finished.size(); at += size) r.Handshake(Cut(finished, at, size));
    ASSERT_EQ(r.Layer().Seen.size(), 5u);
    EXPECT_EQ(r.Layer().Seen[0], std::make_pair(H::htServerHello, size_t{90}));
    EXPECT_EQ(r.Layer().Seen[4], std::make_pair(H::htFinished, size_t{12}));
    EXPECT_EQ(r.Layer().PendingCount(), 0);
  }
  {
    Recording r;  // a ServerHello begun after an unfinished message's end, in one record
    r.Handshake(Cut(Message(11, 10), 0, 5));
    EXPECT_EQ(r.Fails([&] { r.Handshake(Join({Cut(Message(11, 10), 5, 9), Cut(Message(2, 40), 0, 2)})); }),
              std::make_pair(0, -1));
    EXPECT_EQ(r.Fails([&] { r.Handshake(Cut(Message(2, 40), 2, 42)); }), unexpected);
  }
  {
    Recording r;  // the same messages from a fresh record are fine
    r.Handshake(Join({Message(15, 8), Message(20, 12)}));
    EXPECT_EQ(r.Layer().Seen.size(), 2u);
  }
  {
    Recording r;
    EXPECT_EQ(r.Fails([&] { r.Handshake({}); }), std::make_pair(int(seInvalidMessage), 50));
  }
}

TEST(HandshakeRecords, ChangeCipherSpecAndKeyUpdateBodies) {
  auto ccs = [](const TBytes& body, H last, int pending = 0) {
    Recording r;
    r.Layer().LastMessage = last;
    if (pending) r.Handshake(Cut(Message(11, 100), 0, static_cast<size_t>(pending)));
    return r.Fails([&] { Feed(*r.rl, r.message, r.appData, PlainRecord(20, body)); });
  };
  EXPECT_EQ(ccs({1, 1}, H::htServerHelloDone), std::make_pair(int(seInvalidMessage), 50));
  EXPECT_EQ(ccs({2}, H::htServerHelloDone), std::make_pair(int(seInvalidMessage), 50));
  EXPECT_EQ(ccs({1}, H::htCertificate), std::make_pair(int(seUnexpectedPacketType), 10));
  EXPECT_EQ(ccs({1}, H::htServerHelloDone, 10), std::make_pair(int(seUnexpectedPacketType), 10));
  auto keyUpdate = [](const TBytes& body) {
    Recording r;
    auto m = THandshakeMessage::CreateFromData(body, 0);
    return r.Fails([&] { r.Layer().ProcessKeyUpdate(m); });
  };
  EXPECT_EQ(keyUpdate(HandshakeBytes({2}, 24)), std::make_pair(int(seInvalidMessage), 47));
  EXPECT_EQ(keyUpdate(HandshakeBytes({0, 0}, 24)), std::make_pair(int(seInvalidMessage), 50));
}

TEST(HandshakeRecords, VersionChoice) {
  Recording r;
  EXPECT_EQ(r.Fails([&] { r.Layer().SetProtocol(TJxSSLProtocol::spTls1); }),
            std::make_pair(int(seNotAgreeOnProtocol), 70));
  r.Layer().SetProtocol(TJxSSLProtocol::spTls12);
  r.Layer().VersionFixed = true;
  EXPECT_EQ(r.Fails([&] { r.Layer().SetProtocol(TJxSSLProtocol::spTls11); }),
            std::make_pair(int(seNotAgreeOnProtocol), 70));
}

}  // namespace

namespace {

// The client role in front of a server played by hand: ClientHello sent,
// then the test's messages.
struct PlayedServer {
  TTLSHelloExtensions hello, answered;
  TJxSecurityOptions o;
  TJxSSLSessionInfo session;
  std::unique_ptr<TRecordLayer> rl;
  TRecordMessage message;
  TReceiveBuffer appData{16384};

  explicit PlayedServer(std::vector<A> suites, TJxSSLProtocols protocols = ProtocolBit(TJxSSLProtocol::spTls12),
                        const std::function<void(PlayedServer&)>& before = nullptr) {
    o.Protocols = protocols;
    o.CipherAlgorithms = std::move(suites);
    o.ClientHelloExtensions = &hello;
    o.ServerHelloExtensions = &answered;
    o.TrustServerCertificate = true;
    hello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    hello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
    hello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    if (before) before(*this);
    rl = std::make_unique<TRecordLayer>(
        &o, [](TRecordLayer* r, TJxSecurityOptions* opt) { return std::make_unique<TClientHandshakeLayer>(r, opt); });
    rl->StartHandshake();
    Drain(*rl);
  }
  // Each message in a record of its own; the code raised and the alert sent.
  std::pair<int, int> Play(std::initializer_list<TBytes> messages) {
    int code = 0;
    try {
      for (const TBytes& m : messages) Feed(*rl, message, appData, PlainRecord(22, m));
    } catch (const EJxError& e) {
      code = e.ErrorCode();
    }
    return {code, AlertIn(Drain(*rl))};
  }
};

const TBytes kRenegotiationInfo = {0xFF, 0x01, 0x00, 0x01, 0x00};
const TBytes kExtendedMasterSecret = {0x00, 0x17, 0x00, 0x00};

TBytes ServerHello(A suite, uint8_t minor = 3, const TBytes& extensions = Join({kRenegotiationInfo, kExtendedMasterSecret}),
                   const TBytes& sessionId = TBytes(32, 7), const TBytes& randomTail = {}) {
  TBytes b = {3, minor};
  TBytes random(32, 0x5A);
  std::copy(randomTail.begin(), randomTail.end(), random.end() - static_cast<long>(randomTail.size()));
  b.insert(b.end(), random.begin(), random.end());
  b.push_back(static_cast<uint8_t>(sessionId.size()));
  b.insert(b.end(), sessionId.begin(), sessionId.end());
  const uint16_t code = SuiteInfo(suite).CodeValue();
  b.push_back(static_cast<uint8_t>(code >> 8));
  b.push_back(static_cast<uint8_t>(code));
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  b.push_back(static_cast<uint8_t>(extensions.size()));
  b.insert(b.end(), extensions.begin(), extensions.end());
  return HandshakeBytes(b, 2);
}

TBytes CertificateMessage(const std::string& name) {
  auto c = TestCertificates::Get().Certificate(name + ".pem");
  const TBytes der = c->GetRawData();
  const size_t n = der.size();
  TBytes b = {static_cast<uint8_t>((n + 3) >> 16), static_cast<uint8_t>((n + 3) >> 8), static_cast<uint8_t>(n + 3),
              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), der.begin(), der.end());
  return HandshakeBytes(b, 11);
}

TBytes Vector16(const TBytes& v) {
  TBytes b = {static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// A DHE ServerKeyExchange with an empty signature (the checks before it
// are what is tested).
TBytes DheKeyExchange(const TBigInteger& p, const TBigInteger& g, const TBigInteger& y) {
  return HandshakeBytes(Join({Vector16(p.GetBytes()), Vector16(g.GetBytes()), Vector16(y.GetBytes()), {4, 1, 0, 0}}),
                        12);
}

TEST(ClientRole, ServerHelloMustAnswerTheClientHello) {
  const std::pair<int, int> noAlert = {0, -1};
  using P = std::pair<int, int>;
  {
    PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_256_GCM_SHA384)}), P(seVerifyEncAlgFailed, 47));
  }
  {
    PlayedServer s({A::caECDHE_RSA_AES_128_CBC_SHA});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_CBC_SHA, 1)}), P(seNotAgreeOnProtocol, 70));
  }
  {
    // Unasked-for, forbidden and unknown extensions.
    for (const TBytes& ext : {TBytes{0x00, 0x23, 0x00, 0x00}, TBytes{0x00, 0x0d, 0x00, 0x02, 0x00, 0x00}}) {
      PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256});
      EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256, 3, Join({kRenegotiationInfo, ext}))}),
                P(seUnsupportedExtension, -1));
    }
    PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256, 3, {0xAB, 0xCD, 0x00, 0x00})}),
              P(seUnknownExtensionClass, -1));
  }
  {
    PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256, 3, kRenegotiationInfo, TBytes(33, 1))}),
              P(seInvalidMessage, -1));
  }
  {
    // A first handshake's renegotiation_info must be empty.
    PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256, 3, {0xFF, 0x01, 0x00, 0x03, 0x02, 0xAA, 0xBB})}),
              P(seInvalidMessage, 40));
  }
  {
    // A TLS 1.1 answer from a server that says it could do more.
    const TJxSSLProtocols both = ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls11);
    PlayedServer s({A::caECDHE_RSA_AES_128_CBC_SHA}, both);
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_CBC_SHA, 2, kRenegotiationInfo, TBytes(32, 7),
                                  {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0})}),
              P(seIllegalRandomParameter, 47));
    PlayedServer fine({A::caECDHE_RSA_AES_128_CBC_SHA}, both);
    EXPECT_EQ(fine.Play({ServerHello(A::caECDHE_RSA_AES_128_CBC_SHA, 2, kRenegotiationInfo)}), noAlert);
  }
  {
    // Resuming: the extended master secret state may not change, and a
    // ticket needs the ticket extension.
    const auto resume = [](PlayedServer& s) {
      s.session.Resumable = true;
      s.session.CipherAlgorithm = A::caECDHE_RSA_AES_128_GCM_SHA256;
      s.session.Protocol = TJxSSLProtocol::spTls12;
      s.session.SessionID = TBytes(32, 7);
      s.session.ExtendedMasterSecret = true;
      s.session.SetMasterSecret(TBytes(48, 9));
      s.o.SessionInfo = &s.session;
    };
    PlayedServer s({A::caECDHE_RSA_AES_128_GCM_SHA256}, ProtocolBit(TJxSSLProtocol::spTls12), resume);
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256, 3, kRenegotiationInfo)}),
              P(seUnsupportedExtension, -1));
    PlayedServer t({A::caECDHE_RSA_AES_128_GCM_SHA256}, ProtocolBit(TJxSSLProtocol::spTls12), resume);
    EXPECT_EQ(t.Play({ServerHello(A::caECDHE_RSA_AES_128_GCM_SHA256), HandshakeBytes({0, 0, 0, 1, 0, 0}, 4)}),
              P(seSessionTicketDenied, -1));
  }
}

TEST(ClientRole, MessageOrderAndBodies) {
  using P = std::pair<int, int>;
  const A suite = A::caECDHE_RSA_AES_128_GCM_SHA256;
  {
    PlayedServer s({suite});
    EXPECT_EQ(s.Play({ServerHello(suite), HandshakeBytes({}, 14)}), P(seUnexpectedPacketType, 10));
  }
  {
    PlayedServer s({suite});
    EXPECT_EQ(s.Play({HandshakeBytes({}, 14)}), P(seUnexpectedPacketType, 10));
  }
  {
    PlayedServer s({suite});
    EXPECT_EQ(s.Play({ServerHello(suite), ServerHello(suite)}), P(seUnexpectedPacketType, 10));
  }
  if (!TestCertificates::Get().Ok()) return;
  {
    // An RSA key for an ECDSA suite.
    PlayedServer s({A::caECDHE_ECDSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caECDHE_ECDSA_AES_128_GCM_SHA256), CertificateMessage("server-rsa")}),
              P(seInvalidPublicKeyAlgorithm, 40));
  }
  {
    // No ServerKeyExchange for an ephemeral suite.
    PlayedServer s({suite});
    EXPECT_EQ(s.Play({ServerHello(suite), CertificateMessage("server-rsa"), HandshakeBytes({}, 14)}),
              P(seUnexpectedPacketType, 10));
  }
  {
    PlayedServer s({A::caRSA_AES_128_GCM_SHA256});
    EXPECT_EQ(s.Play({ServerHello(A::caRSA_AES_128_GCM_SHA256), CertificateMessage("server-rsa"),
                      HandshakeBytes({0}, 14)}),
              P(seInvalidMessage, -1));
    PlayedServer t({A::caRSA_AES_128_GCM_SHA256});
    EXPECT_EQ(t.Play({ServerHello(A::caRSA_AES_128_GCM_SHA256), CertificateMessage("server-rsa"),
                      HandshakeBytes({3, 0, 23}, 12)}),
              P(seErrorServerKeyExchangeNonExportable, -1));
  }
}

TEST(ClientRole, TheCertificateCheckEndsAtTheDeadline) {
  // The chain check is work between two reads whose price the server
  // sets: once the connection's time-out has passed, no further signature
  // is checked and the handshake ends with the time-out (internal_error).
  if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
  const A suite = A::caECDHE_RSA_AES_128_GCM_SHA256;
  const auto ca = [] {
    const TBytes der = TestCertificates::Get().Certificate("ca.pem")->GetRawData();
    return TJxTlsX509Certificate::FromDer(der.data(), der.size());
  }();
  const auto play = [&] {
    PlayedServer s({suite}, ProtocolBit(TJxSSLProtocol::spTls12), [&](PlayedServer& p) {
      p.o.TrustServerCertificate = false;
      p.o.CACertificate = ca;
      p.o.ReceiveTimeout = 5000;
    });
    return s.Play({ServerHello(suite), CertificateMessage("server-rsa")});
  };
  using P = std::pair<int, int>;
  EXPECT_EQ(play(), P(0, -1));
  {
    // A deadline already passed (the connection's own is then earlier
    // than its 5 seconds): the first signature is not checked.
    const TJxCertificateCheckDeadline passed(TJxCertificateCheckDeadline::TClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(play(), P(seConnectionTimeout, 80));
    EXPECT_TRUE(TJxCertificateCheckDeadline::Passed());
  }
  EXPECT_FALSE(TJxCertificateCheckDeadline::Passed());
  // Nothing about a certificate is remembered from a check cut short (the
  // anchors of the system stores outlive the connection).
  auto anchor = TestCertificates::Get().Certificate("ca.pem");
  {
    const TJxCertificateCheckDeadline passed(TJxCertificateCheckDeadline::TClock::now() - std::chrono::seconds(1));
    EXPECT_THROW(anchor->IsSelfSigned(), EJxError);
  }
  EXPECT_TRUE(anchor->IsSelfSigned());
  EXPECT_EQ(play(), P(0, -1));
}

TEST(ClientRole, KeyExchangeValuesFromTheServer) {
  if (!TestCertificates::Get().Ok()) GTEST_SKIP() << TestCertificates::Get().Error();
  using P = std::pair<int, int>;
  const A dhe = A::caDHE_RSA_AES_128_GCM_SHA256;
  const TBigInteger& p = GetFFDHEPrime(0);
  const TBigInteger two = TBigInteger::CreateFromInt64(2), one = TBigInteger::CreateFromInt64(1);
  auto dh = [&](const TBigInteger& prime, const TBigInteger& g, const TBigInteger& y) {
    PlayedServer s({dhe});
    return s.Play({ServerHello(dhe), CertificateMessage("server-rsa"), DheKeyExchange(prime, g, y)});
  };
  const P outOfRange(seIllegalKeyShareParameters, 47);
  EXPECT_EQ(dh(p, two, one), outOfRange);
  EXPECT_EQ(dh(p, two, p.Subtract(one)), outOfRange);
  EXPECT_EQ(dh(p, two, p), outOfRange);
  EXPECT_EQ(dh(p, one, two), outOfRange);
  EXPECT_EQ(dh(p.Add(one), two, two), outOfRange);  // even
  // A group below the minimum size (768 bits).
  const TBigInteger small = TBigInteger::CreateFromString(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431"
      "B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF",
      16);
  EXPECT_EQ(dh(small, two, two), P(seErrorDiffieHelmanKeyLength, -1));
  // A group above 10,000 bits is refused before any exponentiation: an odd
  // number of 10,240 bits (no prime) stands for one the client would pay
  // for; the largest standard group (ffdhe8192) still gets to the
  // signature.
  const TBigInteger huge = TBigInteger::CreateFromString("F" + std::string(2558, '0') + "1", 16);
  ASSERT_EQ(huge.BitCount(), 10240);
  EXPECT_EQ(dh(huge, two, two), P(seErrorDiffieHelmanKeyLength, 47));
  EXPECT_EQ(dh(GetFFDHEPrime(4), two, two.Add(one)), P(seHashVerificationNotCorrespond, 51));
  // A well-formed group gets as far as the signature (empty here).
  EXPECT_EQ(dh(p, two, two.Add(one)), P(seHashVerificationNotCorrespond, 51));

  const A ecdhe = A::caECDHE_RSA_AES_128_GCM_SHA256;
  auto ec = [&](const TBytes& params) {
    PlayedServer s({ecdhe});
    return s.Play({ServerHello(ecdhe), CertificateMessage("server-rsa"), HandshakeBytes(params, 12)});
  };
  // sect163k1 (1) is not offered; P-256 (23) is.
  EXPECT_EQ(ec({3, 0, 1, 43, 4}), P(seInvalidEllipticCurveName, 47));
  EXPECT_EQ(ec({3, 0, 23, 64, 4}), P(seInvalidMessage, -1));
  TBytes offCurve = {3, 0, 23, 65, 4};
  offCurve.resize(5 + 65, 1);
  EXPECT_EQ(ec(offCurve), P(seIllegalKeyShareParameters, 47));
  EXPECT_EQ(ec({1, 0, 23}), P(seECurveDomainTypeNotSupported, -1));
}

}  // namespace
