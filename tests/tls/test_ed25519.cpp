// Ed25519 certificates in TLS, checked against openssl: the TLS 1.3
// CertificateVerify that `openssl pkeyutl` signs over the content of RFC
// 8446 4.4.3 verifies (no digest first), and ours verifies with openssl;
// the scheme must be the key's (ed25519 for an Ed25519 key, never for an
// ECDSA one, and the other way round); and the whole client against
// openssl s_server serving Ed25519 certificates in TLS 1.3 and 1.2, with
// an all-Ed25519 chain (the CA's signatures checked too), and an Ed25519
// client certificate. TLS 1.2 signs the key exchange with ed25519 as RFC
// 8422 says (the randoms and parameters as they are); TLS 1.0 never does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TlsTestKit.h"
#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxHash.h"
#include "pki/JxCertificate.h"
#include "pki/JxKey.h"
#include "tls/JxSSLClient.h"
#include "tls/JxTls13Protocol.h"
#include "tls/JxTlsCertificate.h"
#include "tls/JxTlsProtocol.h"
#include "tls/TlsPeers.h"

using namespace zq;
using namespace tlstest;

namespace {

// Made once per process with openssl: an Ed25519 CA (self-signed with
// Ed25519), its server certificate ed-server (Ed25519 key, localhost and
// 127.0.0.1) and client certificate ed-client, and ed-rsaca-server, an
// Ed25519 key certified by the RSA test CA.
class EdCertificates {
 public:
  static const EdCertificates& Get() {
    static EdCertificates certs;
    return certs;
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  EdCertificates() {
    const auto& base = TestCertificates::Get();
    if (!base.Ok()) {
      error_ = base.Error();
      return;
    }
    const std::string script =
        "set -e; cd " + dir_.Path() +
        "; serverExt='basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\nextendedKeyUsage=serverAuth\\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1'"
        "; clientExt='basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\nextendedKeyUsage=clientAuth'"
        "; leaf() { openssl genpkey -algorithm ed25519 -out $1.key;"
        " openssl req -new -key $1.key -out $1.csr -subj \"/O=zq tests/CN=$4\";"
        " printf \"$3\\n\" >$1.ext;"
        " openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 30"
        " -extfile $1.ext; }"
        "; openssl genpkey -algorithm ed25519 -out edca.key"
        "; openssl req -new -x509 -key edca.key -out edca.pem -days 30 -subj '/O=zq tests/CN=zq ed25519 CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        "; cp " + base.File("ca.pem") + " rsaca.pem; cp " + base.File("ca.key") + " rsaca.key"
        "; leaf ed-server edca \"$serverExt\" localhost"
        "; leaf ed-client edca \"$clientExt\" zqx509"
        "; leaf ed-rsaca-server rsaca \"$serverExt\" localhost"
        "; openssl pkey -in ed-server.key -pubout -out ed-server.pub"
        "; openssl verify -CAfile edca.pem ed-server.pem ed-client.pem"
        "; openssl verify -CAfile rsaca.pem ed-rsaca-server.pem";
    const auto r = zqtest::RunCommand("bash -c '" + Quoted(script) + "' 2>&1");
    ok_ = r.status == 0;
    if (!ok_) error_ = "making the Ed25519 certificates failed: " + r.output;
  }
  static std::string Quoted(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
  zqtest::TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

std::unique_ptr<TJxCertificate> LoadCertificate(const std::string& pem, const std::string& key = "") {
  auto c = std::make_unique<TJxCertificate>();
  c->ImportFromFile(pem);
  if (!key.empty()) c->GetKey()->ImportFromFile(key, "");
  return c;
}

// The content a TLS 1.3 server's CertificateVerify signs: 64 spaces, the
// context string, a zero byte and the transcript hash.
TBytes ServerSignedContent(const TBytes& transcript) {
  // Built as text first: GCC 12 at -O2 misreads a vector grown in place
  // from a string (a false -Warray-bounds).
  std::string text(64, ' ');
  text += "TLS 1.3, server CertificateVerify";
  text.push_back('\0');
  TBytes content(text.begin(), text.end());
  THash_SHA2_256 sha;
  const TBytes hash = sha.ComputeHashBuffer(transcript.data(), transcript.size());
  content.insert(content.end(), hash.begin(), hash.end());
  return content;
}

TBytes CertificateVerifyMessage(uint16_t scheme, const TBytes& signature) {
  TBytes body = {static_cast<uint8_t>(scheme >> 8), static_cast<uint8_t>(scheme),
                 static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
  body.insert(body.end(), signature.begin(), signature.end());
  return HandshakeBytes(body, static_cast<uint8_t>(TJxHandshakeType::htCertificateVerify));
}

// A TLS 1.3 protocol object (client or server role) with a transcript.
struct TTls13Host {
  TJxSecurityOptions options;
  std::unique_ptr<TRecordLayer> recordLayer;
  explicit TTls13Host(bool server, const TBytes& transcript) {
    options.Protocols = ProtocolBit(TJxSSLProtocol::spTls13);
    options.IsServer = server;
    recordLayer = std::make_unique<TRecordLayer>(&options, TestLayerClass());
    TestLayer(*recordLayer).SessionInfo().CipherAlgorithm = TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256;
    P().AddHandshakeData(transcript.data(), static_cast<int32_t>(transcript.size()));
  }
  TTls13HandshakeProtocol& P() { return *static_cast<TTls13HandshakeProtocol*>(TestLayer(*recordLayer).Protocol()); }
};

class Ed25519Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zqtest::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
    if (!EdCertificates::Get().Ok()) GTEST_SKIP() << EdCertificates::Get().Error();
  }
  static std::string File(const std::string& name) { return EdCertificates::Get().File(name); }
};

TEST_F(Ed25519Tls, Tls13CertificateVerifyAgainstOpenssl) {
  const TBytes transcript = {'c', 'l', 'i', 'e', 'n', 't', ' ', 'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  const TBytes content = ServerSignedContent(transcript);
  zqtest::WriteFileBytes(File("cv-content.bin"), content);
  ASSERT_EQ(zqtest::RunCommand("openssl pkeyutl -sign -rawin -inkey " + File("ed-server.key") + " -in " +
                               File("cv-content.bin") + " -out " + File("cv-openssl.sig"))
                .status,
            0);
  const TBytes theirs = zqtest::ReadFileBytes(File("cv-openssl.sig"));
  ASSERT_EQ(theirs.size(), 64u);

  const auto ed = LoadCertificate(File("ed-server.pem"));
  const auto ec = LoadCertificate(TestCertificates::Get().File("server-ec.pem"));
  const auto edTls = TJxTlsX509Certificate::Wrap(ed.get());
  const auto ecTls = TJxTlsX509Certificate::Wrap(ec.get());
  EXPECT_EQ(edTls->SignatureKey(), TJxTlsSignatureKey::Ed25519);
  EXPECT_EQ(ecTls->SignatureKey(), TJxTlsSignatureKey::ECDSA);

  auto verify = [&](const TBytes& message, const TJxTlsCertificate& certificate) {
    TTls13Host client(false, transcript);
    auto m = THandshakeMessage::CreateFromData(message, 0);
    client.P().VerifyCertificateVerify(m, &certificate);
  };
  // openssl's signature over the content itself verifies.
  EXPECT_NO_THROW(verify(CertificateVerifyMessage(0x0807, theirs), *edTls));
  // One bit of the signature, or of the transcript, and it does not.
  TBytes bent = theirs;
  bent[10] ^= 4;
  EXPECT_EQ(CodeOf([&] { verify(CertificateVerifyMessage(0x0807, bent), *edTls); }), seHashVerificationNotCorrespond);
  {
    TBytes other = transcript;
    other.back() ^= 1;
    TTls13Host client(false, other);
    const TBytes message = CertificateVerifyMessage(0x0807, theirs);  // the message reads it in place
    auto m = THandshakeMessage::CreateFromData(message, 0);
    EXPECT_EQ(CodeOf([&] { client.P().VerifyCertificateVerify(m, edTls.get()); }), seHashVerificationNotCorrespond);
  }
  // The scheme is the key's: ed25519 for an ECDSA certificate, ECDSA for
  // an Ed25519 one, are refused before any check.
  EXPECT_EQ(CodeOf([&] { verify(CertificateVerifyMessage(0x0807, theirs), *ecTls); }),
            seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  EXPECT_EQ(CodeOf([&] { verify(CertificateVerifyMessage(0x0403, theirs), *edTls); }),
            seCertificateNotCorrespondToRequiredSignatureAlgorithms);

  // Our server side signs with ed25519 for an Ed25519 key, and openssl
  // verifies the signature over the same content.
  const auto own = LoadCertificate(File("ed-server.pem"), File("ed-server.key"));
  const auto ownTls = TJxTlsX509Certificate::Wrap(own.get());
  TTls13Host server(true, transcript);
  THandshakeMessage out;
  out.Init(TJxHandshakeType::htCertificateVerify);
  server.P().WriteCertificateVerify(out, ownTls.get());
  out.Complete();
  const TBytes written(out.Bytes().begin(), out.Bytes().end());
  ASSERT_EQ(written.size(), 4u + 4u + 64u);
  EXPECT_EQ(written[4], 0x08);
  EXPECT_EQ(written[5], 0x07);
  zqtest::WriteFileBytes(File("cv-ours.sig"), TBytes(written.begin() + 8, written.end()));
  const auto checked = zqtest::RunCommand("openssl pkeyutl -verify -rawin -pubin -inkey " + File("ed-server.pub") +
                                          " -in " + File("cv-content.bin") + " -sigfile " + File("cv-ours.sig"));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NO_THROW(verify(written, *edTls));
}

TEST_F(Ed25519Tls, Tls12SignaturesAndOlderVersions) {
  const auto own = LoadCertificate(File("ed-server.pem"), File("ed-server.key"));
  const auto ownTls = TJxTlsX509Certificate::Wrap(own.get());
  const auto ec = LoadCertificate(TestCertificates::Get().File("server-ec.pem"));
  const auto ecTls = TJxTlsX509Certificate::Wrap(ec.get());
  for (TJxSSLProtocol v : {TJxSSLProtocol::spTls12, TJxSSLProtocol::spTls1}) {
    SCOPED_TRACE(JxEnumName(v));
    TJxSecurityOptions serverOptions, clientOptions;
    serverOptions.Protocols = clientOptions.Protocols = ProtocolBit(v);
    serverOptions.IsServer = true;
    TRecordLayer serverLayer(&serverOptions, TestLayerClass()), clientLayer(&clientOptions, TestLayerClass());
    for (TRecordLayer* l : {&serverLayer, &clientLayer}) {
      for (size_t i = 0; i < 64; ++i) TestLayer(*l).Randoms()[i] = static_cast<uint8_t>(i * 3);
      TestLayer(*l).SessionInfo().CipherAlgorithm = TJxSSLCipherAlgorithm::caECDHE_ECDSA_AES_128_GCM_SHA256;
    }
    THandshakeProtocolService& server = *TestLayer(serverLayer).Protocol();
    THandshakeProtocolService& client = *TestLayer(clientLayer).Protocol();
    THandshakeMessage ske;
    ske.Init(TJxHandshakeType::htServerKeyExchange);
    ske.WriteBuf(zqtest::FromHex("03001741" + std::string(130, 'b')));  // ECDHE parameters
    if (v == TJxSSLProtocol::spTls1) {
      // Ed25519 has no place before TLS 1.2 (RFC 8422): the key signs no
      // SHA-1 digest, and a signature made anyway does not verify.
      EXPECT_EQ(CodeOf([&] { server.SignServerKeyExchange(ske, ownTls.get()); }), seInvalidPublicKeyAlgorithm);
      continue;
    }
    server.SignServerKeyExchange(ske, ownTls.get());
    ske.Complete();
    const TBytes bytes(ske.Bytes().begin(), ske.Bytes().end());
    // The scheme (RFC 8422 5.4): ed25519, a 64-byte signature of the
    // randoms and the parameters themselves, which openssl verifies.
    ASSERT_EQ(bytes.size(), 4u + 69u + 4u + 64u);
    EXPECT_EQ(bytes[73], 0x08);
    EXPECT_EQ(bytes[74], 0x07);
    TBytes signedData(TestLayer(serverLayer).Randoms().begin(), TestLayer(serverLayer).Randoms().end());
    signedData.insert(signedData.end(), bytes.begin() + 4, bytes.begin() + 73);
    zqtest::WriteFileBytes(File("ske-content.bin"), signedData);
    zqtest::WriteFileBytes(File("ske-ours.sig"), TBytes(bytes.begin() + 77, bytes.end()));
    const auto checked = zqtest::RunCommand("openssl pkeyutl -verify -rawin -pubin -inkey " + File("ed-server.pub") +
                                            " -in " + File("ske-content.bin") + " -sigfile " + File("ske-ours.sig"));
    EXPECT_EQ(checked.status, 0) << checked.output;
    auto in = THandshakeMessage::CreateFromData(bytes, 0);
    in.Skip(69);
    EXPECT_NO_THROW(client.VerifyServerKeyExchange(in, ownTls.get()));
    TBytes bad = bytes;
    bad[12] ^= 1;  // a parameter byte
    auto in2 = THandshakeMessage::CreateFromData(bad, 0);
    in2.Skip(69);
    EXPECT_EQ(CodeOf([&] { client.VerifyServerKeyExchange(in2, ownTls.get()); }), seHashVerificationNotCorrespond);
    // The ed25519 scheme under an ECDSA certificate is refused.
    auto in3 = THandshakeMessage::CreateFromData(bytes, 0);
    in3.Skip(69);
    EXPECT_EQ(CodeOf([&] { client.VerifyServerKeyExchange(in3, ecTls.get()); }), seHashVerificationNotCorrespond);
  }
}

// s_server instances serving Ed25519 certificates; the page names the
// version and suite of the session.
std::string FetchPage(int port, int protocols, std::unique_ptr<TJxCertificate> ca,
                      std::unique_ptr<TJxCertificate> own = nullptr) {
  TJxSSLClient client;
  client.SetHostName("127.0.0.1");
  client.SetPort(port);
  client.SetTimeout(20);
  client.SetProtocols(protocols);
  client.SetCACertificate(std::move(ca));
  if (own) client.SetCertificate(std::move(own));
  client.Connect();
  client.SetIsSecure(true);
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  client.Write(reinterpret_cast<const uint8_t*>(get.data()), static_cast<int32_t>(get.size()));
  std::string page;
  uint8_t buf[4096];
  for (;;) {
    const int32_t n = client.Read(buf, sizeof buf);
    if (n <= 0) break;
    page.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return page;
}

TEST_F(Ed25519Tls, ClientAgainstOpensslServer) {
  const int tls13 = ProtocolBit(TJxSSLProtocol::spTls13);
  const int tls12 = ProtocolBit(TJxSSLProtocol::spTls12);
  struct Case {
    const char* name;
    const char* cert;
    const char* ca;
    const char* version;  // s_server's switch
    int protocols;
    const char* expected;
  } cases[] = {
      // An all-Ed25519 chain: the leaf's signature is the CA's Ed25519 one.
      {"TLS 1.3, Ed25519 CA", "ed-server", "edca", "-tls1_3", tls13 | tls12, "New, TLSv1.3, Cipher is TLS_"},
      {"TLS 1.3, RSA CA", "ed-rsaca-server", "rsaca", "-tls1_3", tls13, "New, TLSv1.3, Cipher is TLS_"},
      // TLS 1.2: ECDHE with the key exchange signed by Ed25519.
      {"TLS 1.2, Ed25519 CA", "ed-server", "edca", "-tls1_2", tls13 | tls12, "New, TLSv1.2, Cipher is ECDHE-ECDSA-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", File(std::string(c.cert) + ".pem"),
                          "-key", File(std::string(c.cert) + ".key"), "-www", c.version},
                         "ACCEPT", File(std::string("s_server-") + c.cert + c.version + ".log"));
    ASSERT_TRUE(server.Ok());
    std::string page;
    try {
      page = FetchPage(server.Port(), c.protocols, LoadCertificate(File(std::string(c.ca) + ".pem")));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server.Log();
      continue;
    }
    EXPECT_NE(page.find(c.expected), std::string::npos) << page;
    // Another CA does not trust the chain.
    const char* other = std::string(c.ca) == "edca" ? "rsaca" : "edca";
    EXPECT_THROW(FetchPage(server.Port(), c.protocols, LoadCertificate(File(std::string(other) + ".pem"))), EJxError);
  }
}

TEST_F(Ed25519Tls, ClientCertificateToOpensslServer) {
  // s_server asks for a certificate of the Ed25519 CA and refuses the
  // handshake without one that verifies; ours signs its CertificateVerify
  // with ed25519 (TLS 1.3) and over the transcript itself (TLS 1.2).
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    ServerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", File("ed-server.pem"), "-key",
                          File("ed-server.key"), "-Verify", "1", "-CAfile", File("edca.pem"), "-www", version},
                         "ACCEPT", File(std::string("s_server-client") + version + ".log"));
    ASSERT_TRUE(server.Ok());
    std::string page;
    try {
      page = FetchPage(server.Port(), ProtocolBit(TJxSSLProtocol::spTls13) | ProtocolBit(TJxSSLProtocol::spTls12),
                       LoadCertificate(File("edca.pem")), LoadCertificate(File("ed-client.pem"), File("ed-client.key")));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << server.Log();
      continue;
    }
    EXPECT_NE(page.find("Cipher is"), std::string::npos) << page << "\n" << server.Log();
    EXPECT_NE(server.Log().find("zqx509"), std::string::npos) << server.Log();
  }
}

}  // namespace
