// TLS 1.0 to 1.2 key derivation and the protocol service: the PRFs against
// `openssl kdf TLS1-PRF` outputs, P_hash streaming, the key block layout,
// Finished checks, the TLS 1.2 signature-scheme choice, transcript hashing,
// certificate-list and CertificateRequest bodies, and session tickets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TlsTestKit.h"
#include "common/Vectors.h"
#include "crypto/JxHash.h"
#include "tls/JxTlsProtocol.h"

using namespace zq;
using namespace tlstest;
using zqtest::FromHex;
using zqtest::ToHex;
using A = TJxSSLCipherAlgorithm;
using S = TJxSSLSignatureScheme;

namespace {

// One endpoint, client by default, limited to a single protocol version. The record layer is
// handed the address of options and later tests change hooks there after construction, so options
// must outlive rl. Declaring it first ensures that, since members are destroyed in reverse order.
// Moving a Layer would leave rl pointing at the old options.
struct Layer {
  TJxSecurityOptions options;
  std::unique_ptr<TRecordLayer> rl;
  explicit Layer(TJxSSLProtocol p, bool server = false) {
    // Assigned rather than OR-ed in, so exactly one version is enabled and Service() yields the
    // protocol object for that version.
    options.Protocols = ProtocolBit(p);
    options.IsServer = server;
    rl = std::make_unique<TRecordLayer>(&options, TestLayerClass());
  }
  // No handshake runs in these tests. They set suite, randoms and transcript by hand through L()
  // and Service(), in the order the derivations need them.
  TTestHandshakeLayer& L() { return TestLayer(*rl); }
  THandshakeProtocolService& Service() { return *L().Protocol(); }
};

// A certificate stand-in whose "signature" is the digest itself, so that the
// tests see which digest, hash and padding the protocol chose.
class TFakeCertificate : public TJxTlsCertificate {
 public:
  TJxAsymmetricAlgorithm Algorithm = TJxAsymmetricAlgorithm::aaRSA;
  uint8_t Padding = kPaddingPKCS1Signature;
  // Mutable because SignHash and VerifyHash are const. hkNone is also what a TLS 1.0 RSA signature
  // or an Ed25519 signature records, so LastHash alone does not prove that a call took place.
  mutable TJxHashKind LastHash = hkNone;
  mutable uint8_t LastPadding = 255;
  bool Ed25519 = false;
  bool PSSKey = false;                   // an RSASSA-PSS key
  TJxHashKind PSSHash = hkNone;          // the hash its parameters bind
  // An empty DER SEQUENCE: tag 30, length 00. The importer in CertificateBodies accepts just these
  // two bytes, so a certificate list that is read and written again comes out unchanged.
  TBytes GetRawData() const override { return {0x30, 0x00}; }
  TJxAsymmetricAlgorithm KeyAlgorithm() const override { return Algorithm; }
  // PSSKey takes precedence over Ed25519. With neither flag set the base class gives the answer,
  // so a plain fake RSA or EC key follows the production mapping.
  TJxTlsSignatureKey SignatureKey() const override {
    if (PSSKey) return TJxTlsSignatureKey::RSAPSS;
    return Ed25519 ? TJxTlsSignatureKey::Ed25519 : TJxTlsCertificate::SignatureKey();
  }
  TJxHashKind PSSKeyHash() const override { return PSSHash; }
  int KeyBitCount() const override { return 2048; }
  bool HasPrivateKey() const override { return true; }
  uint8_t SignaturePadding() const override { return Padding; }
  // Returning the input makes the signature as long as the digest, or as the whole transcript for
  // Ed25519, where no digest is taken.
  TBytes SignHash(const TBytes& hash, TJxHashKind kind, uint8_t padding) const override {
    LastHash = kind;
    LastPadding = padding;
    return hash;
  }
  // Plain equality stands in for the public-key operation. A change to the signed data or to the
  // signature makes the two differ, which is how the tampering checks below get their failures.
  bool VerifyHash(const TBytes& hash, const TBytes& signature, TJxHashKind kind, uint8_t padding) const override {
    LastHash = kind;
    LastPadding = padding;
    return hash == signature;
  }
};

}  // namespace

TEST(TlsPrf, MatchesOpensslTls1Prf) {
  const auto cases = zqtest::LoadVectors("tls/prf.json");
  // Pins the number of vectors. Without it an empty or shortened file would let the loop pass
  // while checking little or nothing.
  ASSERT_EQ(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::string digest = c["digest"];
    const std::string label = c["label_ascii"];
    SCOPED_TRACE(digest + " " + label);
    const TBytes secret = zqtest::BytesField(c, "secret"), seed = zqtest::BytesField(c, "seed");
    const TBytes expected = zqtest::BytesField(c, "output");
    const int32_t n = static_cast<int32_t>(expected.size());
    std::unique_ptr<TPseudoRandomDeriveBytes> prf;
    // The TLS 1.0 PRF combines MD5 and SHA-1 and has its own class. The TLS 1.2 class takes the
    // hash as an argument, and a digest name other than SHA384 falls through to SHA-256 here.
    if (digest == "MD5-SHA1")
      prf = std::make_unique<TPseudoRandomDeriveBytes1>(secret, label, seed);
    else
      prf = std::make_unique<TPseudoRandomDeriveBytes12>(secret, digest == "SHA384" ? hkSHA384 : hkSHA256, label, seed);
    // Read in two pieces: one stream either way.
    TBytes out = prf->GetBytes(n / 3);
    // For 40 bytes of output the reads are 13 and 27, so the first one stops inside a 32-byte
    // SHA-256 block. The remainder of that block has to be kept for the second read, or the joined
    // output would not match.
    const TBytes rest = prf->GetBytes(n - n / 3);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(ToHex(out), ToHex(expected));
  }
  // The secret and the seed are both filled, so the empty label is what gets refused.
  EXPECT_THROW(TPseudoRandomDeriveBytes1(TBytes(48, 1), "", TBytes(1, 2)), EJxError);
  TExpansionDeriveBytes p(HashClassOf<THash_SHA2_256>(), TBytes(32, 1), TBytes(4, 2));
  // Zero bytes is a valid request with an empty result. A negative count, a null hash class and an
  // empty seed are argument errors, the last two raised already by the constructor.
  EXPECT_TRUE(p.GetBytes(0).empty());
  EXPECT_EQ(CodeOf([&] { p.GetBytes(-1); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TExpansionDeriveBytes(nullptr, TBytes(1), TBytes(1)); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TExpansionDeriveBytes(HashClassOf<THash_SHA1>(), TBytes(1), TBytes()); }), seInvalidInputArgs);
}

// The master secret and key block through the protocol objects, against
// the same openssl outputs.
TEST(TlsPrf, MasterSecretAndKeyBlockLayout) {
  const auto cases = zqtest::LoadVectors("tls/prf.json");
  for (const auto& c : cases) {
    if (c["digest"] != "SHA256" || c["label_ascii"] != "key expansion") continue;
    const TBytes expected = zqtest::BytesField(c, "output");
    // The vector names no suite, so its length picks one: 2 * (20 + 16 + 16) = 104 for
    // AES-128-CBC-SHA, 2 * (16 + 4) = 40 for AES-128-GCM, and otherwise AES-256-CBC-SHA with 2 *
    // (20 + 32 + 16) = 136. The ASSERT_EQ further down confirms the choice against the suite
    // table.
    const A suite = expected.size() == 104  ? A::caRSA_AES_128_CBC_SHA
                    : expected.size() == 40 ? A::caRSA_AES_128_GCM_SHA256
                                            : A::caRSA_AES_256_CBC_SHA;
    SCOPED_TRACE(JxEnumName(suite));
    // Both roles derive the same key block and differ only in which half they write with, so each
    // vector is run once per role.
    for (bool server : {false, true}) {
      Layer l(TJxSSLProtocol::spTls12, server);
      l.L().SessionInfo().CipherAlgorithm = suite;
      const TBytes seed = zqtest::BytesField(c, "seed");  // server_random then client_random
      // Randoms() holds the client random in bytes 0 to 31 and the server random in 32 to 63, the
      // reverse of the key expansion seed. The two halves therefore change places on the way in.
      std::copy(seed.begin() + 32, seed.end(), l.L().Randoms().begin());
      std::copy(seed.begin(), seed.begin() + 32, l.L().Randoms().begin() + 32);
      // Has to come before CreateCipherSuite, which expands the key block from this secret and the
      // randoms.
      l.Service().SetMasterSecret(zqtest::BytesField(c, "secret"));
      auto cs = l.Service().CreateCipherSuite(suite, kDirectionBoth);
      const auto& info = SuiteInfo(suite);
      // An AEAD suite takes no MAC keys from the block, so mac is 0 and the slices for the MAC
      // keys are empty.
      const size_t mac = info.IsAEAD() ? 0 : static_cast<size_t>(info.MacLength()), key = info.KeyLength,
                   iv = info.IVLength;
      ASSERT_EQ(expected.size(), 2 * (mac + key + iv));
      // The block is cut as MAC keys, cipher keys, then IVs, client before server in each pair.
      // With 104 bytes the client and server MAC keys start at 0 and 20, the cipher keys at 40 and
      // 56, and the IVs at 72 and 88.
      auto slice = [&](size_t at, size_t n) { return TBytes(expected.begin() + at, expected.begin() + at + n); };
      const TBytes clientMac = slice(0, mac), serverMac = slice(mac, mac);
      const TBytes clientKey = slice(2 * mac, key), serverKey = slice(2 * mac + key, key);
      const TBytes clientIV = slice(2 * mac + 2 * key, iv), serverIV = slice(2 * mac + 2 * key + iv, iv);
      if (!info.IsAEAD()) {
        EXPECT_EQ(static_cast<THMAC*>(cs->WriteMAC.get())->Key(), server ? serverMac : clientMac);
        EXPECT_EQ(static_cast<THMAC*>(cs->ReadMAC.get())->Key(), server ? clientMac : serverMac);
        // A CBC suite has its IV loaded into the cipher object. An AEAD suite keeps the 4-byte
        // fixed part in the suite itself, as the other branch reads it.
        EXPECT_EQ(cs->WriteCipher->IV(), server ? serverIV : clientIV);
      } else {
        EXPECT_EQ(cs->WriteIV, server ? serverIV : clientIV);
        EXPECT_EQ(cs->ReadIV, server ? clientIV : serverIV);
      }
      // The write key: what a cipher with the expected key encrypts.
      TRef<TSymmetricAlgorithm> ref = SuiteCipherClass(info.Cipher)->Create();
      // ECB makes the result of one block depend on the key alone, with no IV or chaining
      // involved. Equal output for equal input then shows that the two keys match.
      ref->SetMode(TSymmetricAlgorithm::ModeECB);
      ref->SetKey(server ? serverKey : clientKey);
      TBytes a(16, 0x42), b(16, 0x42);
      ref->EncryptBuffer(a.data(), 0, 16, a.data(), 0);
      // This changes the suite's own cipher, so it has to follow the IV checks. The suite protects
      // no records afterwards.
      cs->WriteCipher->SetMode(TSymmetricAlgorithm::ModeECB);
      cs->WriteCipher->EncryptBuffer(b.data(), 0, 16, b.data(), 0);
      EXPECT_EQ(a, b);
    }
  }
  // The master secret: 48 bytes of the PRF over client_random + server_random.
  for (const auto& c : cases) {
    if (c["digest"] != "SHA384" || c["label_ascii"] != "master secret") continue;
    Layer l(TJxSSLProtocol::spTls12);
    // The suite decides the PRF hash, SHA-384 here, so it is set before CalcMasterSecret.
    l.L().SessionInfo().CipherAlgorithm = A::caECDHE_RSA_AES_256_GCM_SHA384;
    const TBytes seed = zqtest::BytesField(c, "seed");
    // The master secret seed starts with the client random, the same order as Randoms(), so it is
    // copied straight across.
    std::copy(seed.begin(), seed.end(), l.L().Randoms().begin());
    l.Service().CalcMasterSecret(zqtest::BytesField(c, "secret"));
    EXPECT_EQ(ToHex(l.Service().MasterSecret()), ToHex(zqtest::BytesField(c, "output")));
  }
  for (const auto& c : cases) {
    if (c["digest"] != "MD5-SHA1" || c["label_ascii"] != "extended master secret") continue;
    // Extended: the PRF over the transcript hash (MD5 + SHA-1 in TLS 1.0).
    Layer l(TJxSSLProtocol::spTls1);
    // With this flag CalcMasterSecret seeds the PRF with the transcript hash instead of the two
    // randoms, which is why the randoms are left unset here.
    l.L().ExtendedMasterSecret = true;
    // A complete little handshake message: type 1, a three-byte length of 1, and one body byte.
    const TBytes transcript = {1, 0, 0, 1, 9};
    l.Service().AddHandshakeData(transcript.data(), 5);
    TBytes hash = THash_MD5().ComputeHash(transcript);
    const TBytes sha1 = THash_SHA1().ComputeHash(transcript);
    hash.insert(hash.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(l.Service().GetHandshakeHash(), hash);
    // The vector's own output belongs to a different seed, so only its secret is used. The
    // expected value comes from the PRF class that the first test checks against openssl.
    TPseudoRandomDeriveBytes1 prf(zqtest::BytesField(c, "secret"), "extended master secret", hash);
    l.Service().CalcMasterSecret(zqtest::BytesField(c, "secret"));
    EXPECT_EQ(l.Service().MasterSecret(), prf.GetBytes(48));
  }
}

TEST(TlsProtocol, FinishedBothSidesAndConstantTimeCheck) {
  Layer client(TJxSSLProtocol::spTls12), server(TJxSSLProtocol::spTls12, true);
  // Both sides need the same suite, master secret and transcript, since the Finished value is
  // derived from all three. Only the role label may differ.
  for (Layer* l : {&client, &server}) {
    l->L().SessionInfo().CipherAlgorithm = A::caRSA_AES_128_GCM_SHA256;
    l->Service().SetMasterSecret(TBytes(48, 0x21));
    const TBytes t = {1, 0, 0, 2, 3, 4};
    l->Service().AddHandshakeData(t.data(), 6);
  }
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htFinished);
  client.Service().WriteFinished(m);
  const auto body = m.Body();
  ASSERT_EQ(body.size(), 12u);
  // The server checks the client's label; its own would differ.
  server.Service().CheckFinished(body.data(), 12);
  TBytes wrong(body.begin(), body.end());
  // Flips a bit in the last byte, which shows that the comparison reaches the end of the 12 bytes.
  wrong[11] ^= 1;
  EXPECT_EQ(CodeOf([&] { server.Service().CheckFinished(wrong.data(), 12); }), seHashVerificationNotCorrespond);
  // The data is wrong as well as short, yet the error is the one for a malformed message, so the
  // length is checked before the content.
  EXPECT_EQ(CodeOf([&] { server.Service().CheckFinished(wrong.data(), 11); }), seInvalidMessage);
  // The client gets its own Finished back. It expects the value made with the server's label, so a
  // reflected message fails.
  EXPECT_EQ(CodeOf([&] { client.Service().CheckFinished(body.data(), 12); }), seHashVerificationNotCorrespond);
  // The transcript hash is taken once per new content, and SHA-384 suites hash with SHA-384.
  Layer l384(TJxSSLProtocol::spTls12);
  l384.L().SessionInfo().CipherAlgorithm = A::caRSA_AES_256_GCM_SHA384;
  EXPECT_EQ(l384.Service().GetHandshakeHash().size(), 48u);
  Layer l10(TJxSSLProtocol::spTls1);
  // In TLS 1.0 the transcript hash is MD5 followed by SHA-1, 16 + 20 = 36 bytes. The TLS 1.2 sizes
  // follow the suite's hash.
  EXPECT_EQ(l10.Service().GetHandshakeHash().size(), 36u);
  EXPECT_EQ(client.Service().GetHandshakeHash().size(), 32u);
}

TEST(TlsProtocol, Tls12SignatureSchemes) {
  Layer l(TJxSSLProtocol::spTls12);
  // The downcast holds only because the layer was built for TLS 1.2 alone.
  auto& p = static_cast<TTls12HandshakeProtocol&>(l.Service());
  // ReadSignatureSchemes keeps the known codes in order.
  const TBytes body = FromHex("0006" "0401" "7777" "0403");
  // Message type 0d and length 8: two bytes of list length plus three two-byte codes. The
  // certificate types of a full CertificateRequest are left out, so the reader already stands at
  // the scheme list.
  TBytes msg = FromHex("0d000008");
  msg.insert(msg.end(), body.begin(), body.end());
  auto rm = THandshakeMessage::CreateFromData(msg, 0);
  p.ReadSignatureSchemes(rm);
  EXPECT_EQ(p.PeerSignatureSchemes, (std::vector<S>{S::ssRSA_PKCS1_SHA256, S::ssECDSA_SECP256r1_SHA256}));
  TFakeCertificate rsa;
  S chosen;
  ASSERT_TRUE(p.ChooseSignatureScheme(rsa, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PKCS1_SHA256);
  // The peer's list is not filtered by the local one when signing.
  p.PeerSignatureSchemes = {S::ssRSA_PKCS1_SHA1};
  // SHA-1 is accepted when signing if the peer offers nothing else. Verification is stricter and
  // refuses the same scheme further down.
  ASSERT_TRUE(p.ChooseSignatureScheme(rsa, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PKCS1_SHA1);
  // RSA-PSS schemes follow the kind of the key (RFC 8446 4.2.3), not the
  // padding of the certificate's own signature: rsa_pss_rsae for an
  // rsaEncryption key, rsa_pss_pss (with the hash its parameters bind) for
  // an RSASSA-PSS key, which takes nothing else.
  p.PeerSignatureSchemes = {S::ssRSA_PSS_PSS_SHA256, S::ssRSA_PSS_RSAE_SHA384};
  ASSERT_TRUE(p.ChooseSignatureScheme(rsa, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PSS_RSAE_SHA384);
  rsa.Padding = kPaddingPSS;
  ASSERT_TRUE(p.ChooseSignatureScheme(rsa, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PSS_RSAE_SHA384);
  TFakeCertificate pss;
  pss.PSSKey = true;
  // PSSHash is still hkNone, meaning that the key binds no hash, so the SHA-256 scheme is
  // acceptable.
  ASSERT_TRUE(p.ChooseSignatureScheme(pss, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PSS_PSS_SHA256);
  pss.PSSHash = hkSHA384;
  p.PeerSignatureSchemes = {S::ssRSA_PSS_PSS_SHA256, S::ssRSA_PSS_PSS_SHA384};
  // The key is now bound to SHA-384, so the SHA-256 entry is passed over although it comes first.
  ASSERT_TRUE(p.ChooseSignatureScheme(pss, chosen));
  EXPECT_EQ(chosen, S::ssRSA_PSS_PSS_SHA384);
  p.PeerSignatureSchemes = {S::ssRSA_PKCS1_SHA256, S::ssRSA_PSS_RSAE_SHA256, S::ssRSA_PSS_PSS_SHA256};
  // The three offers fail for different reasons: the first two are not for an RSASSA-PSS key, and
  // the third has the right kind but not the bound SHA-384.
  EXPECT_FALSE(p.ChooseSignatureScheme(pss, chosen));
  TFakeCertificate ec;
  ec.Algorithm = TJxAsymmetricAlgorithm::aaEC;
  EXPECT_FALSE(p.ChooseSignatureScheme(ec, chosen));
  THandshakeMessage out;
  out.Init(TJxHandshakeType::htCertificateVerify);
  // Where ChooseSignatureScheme reports false, WriteCertificateVerify throws, so no message goes
  // out with a scheme the peer did not offer.
  EXPECT_EQ(CodeOf([&] { p.WriteCertificateVerify(out, &ec); }), seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // ed25519 is no scheme for an ECDSA key, nor ECDSA for an Ed25519 key.
  p.PeerSignatureSchemes = {S::ssEd25519};
  EXPECT_EQ(CodeOf([&] { p.WriteCertificateVerify(out, &ec); }), seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  TFakeCertificate ed;
  ed.Algorithm = TJxAsymmetricAlgorithm::aaEC;
  ed.Ed25519 = true;
  p.PeerSignatureSchemes = {S::ssECDSA_SECP256r1_SHA256};
  EXPECT_FALSE(p.ChooseSignatureScheme(ed, chosen));
  // A CertificateVerify round trip through the fake key, and its checks.
  const TBytes t = {1, 2, 3};
  p.AddHandshakeData(t.data(), 3);
  p.PeerSignatureSchemes = {S::ssRSA_PSS_RSAE_SHA256};
  rsa.Padding = kPaddingPKCS1Signature;
  out.Init(TJxHandshakeType::htCertificateVerify);
  p.WriteCertificateVerify(out, &rsa);
  // The certificate's own padding was set back to PKCS#1 just above, so PSS here can only come
  // from the chosen scheme.
  EXPECT_EQ(rsa.LastPadding, kPaddingPSS);
  EXPECT_EQ(rsa.LastHash, hkSHA256);
  out.Complete();
  const TBytes cv(out.Bytes().begin(), out.Bytes().end());
  auto in = THandshakeMessage::CreateFromData(cv, 0);
  // The same service can verify what it wrote because neither writing nor verifying adds the
  // CertificateVerify to the transcript.
  p.VerifyCertificateVerify(in, &rsa);
  TBytes bad = cv;
  bad.back() ^= 1;
  auto in2 = THandshakeMessage::CreateFromData(bad, 0);
  EXPECT_EQ(CodeOf([&] { p.VerifyCertificateVerify(in2, &rsa); }), seHashVerificationNotCorrespond);
  // An Ed25519 key signs the transcript itself, no digest (RFC 8422).
  p.PeerSignatureSchemes = {S::ssECDSA_SECP256r1_SHA256, S::ssEd25519};
  out.Init(TJxHandshakeType::htCertificateVerify);
  p.WriteCertificateVerify(out, &ed);
  EXPECT_EQ(ed.LastHash, hkNone);
  EXPECT_EQ(ed.LastPadding, kPaddingNone);
  out.Complete();
  const TBytes edCv(out.Bytes().begin(), out.Bytes().end());
  // After the 4-byte header come scheme 0807, signature length 0003 and the signature 010203,
  // which is the raw transcript added above.
  EXPECT_EQ(ToHex(TBytes(edCv.begin() + 4, edCv.end())), "08070003010203");
  auto inEd = THandshakeMessage::CreateFromData(edCv, 0);
  p.VerifyCertificateVerify(inEd, &ed);
  auto inEdAsEc = THandshakeMessage::CreateFromData(edCv, 0);
  // The bytes are the ones that just verified. Only the key differs, and an ECDSA key does not fit
  // the ed25519 scheme.
  EXPECT_EQ(CodeOf([&] { p.VerifyCertificateVerify(inEdAsEc, &ec); }),
            seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // This message and the two after it carry an empty signature and differ only in the scheme.
  // Codes 0201 and 7777 fail with scheme errors, while 0401 gets as far as the empty signature, so
  // the scheme is checked first.
  const TBytes sha1Scheme = FromHex("0f000004" "0201" "0000");
  auto in3 = THandshakeMessage::CreateFromData(sha1Scheme, 0);
  EXPECT_EQ(CodeOf([&] { p.VerifyCertificateVerify(in3, &rsa); }), seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const TBytes empty = FromHex("0f000004" "0401" "0000");
  auto in4 = THandshakeMessage::CreateFromData(empty, 0);
  EXPECT_EQ(CodeOf([&] { p.VerifyCertificateVerify(in4, &rsa); }), seInvalidMessage);
  const TBytes unknown = FromHex("0f000004" "7777" "0000");
  auto in5 = THandshakeMessage::CreateFromData(unknown, 0);
  EXPECT_EQ(CodeOf([&] { p.VerifyCertificateVerify(in5, &rsa); }), seInvalidSignatureSchemeAlgorithm);
  // The local list a server writes: 13 schemes, no SHA-1.
  THandshakeMessage w;
  w.Init(TJxHandshakeType::htCertificateRequest);
  p.WriteSignatureSchemes(w);
  // The prefix 001a is 26 bytes, two for each scheme. The literal is split in the middle of code
  // 080a, so both pieces have to be edited together.
  EXPECT_EQ(ToHex(TBytes(w.Body().begin(), w.Body().end())), "001a04010501060104030503060308040805080608090"
                                                             "80a080b0807");
}

TEST(TlsProtocol, ServerKeyExchangeSignatures) {
  for (TJxSSLProtocol v : {TJxSSLProtocol::spTls1, TJxSSLProtocol::spTls12}) {
    SCOPED_TRACE(JxEnumName(v));
    Layer server(v, true), client(v);
    for (Layer* l : {&server, &client}) {
      // Both sides need identical randoms because the signature covers them along with the
      // parameters. Different values would make the valid message fail too.
      for (size_t i = 0; i < 64; ++i) l->L().Randoms()[i] = static_cast<uint8_t>(i);
      l->L().SessionInfo().CipherAlgorithm = A::caECDHE_RSA_AES_128_CBC_SHA;
    }
    for (TJxAsymmetricAlgorithm alg : {TJxAsymmetricAlgorithm::aaRSA, TJxAsymmetricAlgorithm::aaEC}) {
      TFakeCertificate cert;
      cert.Algorithm = alg;
      THandshakeMessage ske;
      ske.Init(TJxHandshakeType::htServerKeyExchange);
      // Curve type 03, curve 0017, point length 41 hex, then 130 hex digits giving 65 filler
      // bytes: 4 + 65 = 69 bytes. The parameters must be in the message before signing, since the
      // signature is made over what has been written.
      ske.WriteBuf(FromHex("03001741" + std::string(130, 'a')));  // ECDHE parameters
      server.Service().SignServerKeyExchange(ske, &cert);
      ske.Complete();
      // TLS 1.0 signs with RSA over the joined MD5 and SHA-1 digests, which have no single hash
      // kind, hence hkNone, and with ECDSA over SHA-1. TLS 1.2 uses SHA-256 here although no peer
      // scheme list was read.
      if (v == TJxSSLProtocol::spTls1)
        EXPECT_EQ(cert.LastHash, alg == TJxAsymmetricAlgorithm::aaEC ? hkSHA1 : hkNone);
      else
        EXPECT_EQ(cert.LastHash, hkSHA256);
      const TBytes bytes(ske.Bytes().begin(), ske.Bytes().end());
      auto in = THandshakeMessage::CreateFromData(bytes, 0);
      // Verification starts at the signature, so the reader has to be moved past the parameters
      // first. The 69 must stay in step with the bytes written above.
      in.Skip(69);  // the parameters
      client.Service().VerifyServerKeyExchange(in, &cert);
      TBytes bad = bytes;
      // Index 10 less the 4-byte header is body byte 6, inside the point. The signature stays
      // intact, so the mismatch comes from the recomputed digest.
      bad[10] ^= 1;  // a parameter byte
      auto in2 = THandshakeMessage::CreateFromData(bad, 0);
      in2.Skip(69);
      EXPECT_EQ(CodeOf([&] { client.Service().VerifyServerKeyExchange(in2, &cert); }), seHashVerificationNotCorrespond);
    }
  }
}

TEST(TlsProtocol, CertificateBodies) {
  Layer l(TJxSSLProtocol::spTls12);
  auto& s = l.Service();
  // A total that overruns the message is refused before any certificate.
  const TBytes over = FromHex("0b000006" "000010" "000001");
  // The list claims 16 bytes (000010) while only three follow it in the message.
  auto m = THandshakeMessage::CreateFromData(over, 0);
  TJxTlsCertificateList list;
  EXPECT_EQ(CodeOf([&] { s.ReadCertificateList(m, list); }), seInvalidMessage);
  // Without an importer every certificate is refused as malformed.
  SetTlsCertificateImporter(nullptr);
  // The lengths nest: 2 bytes of DER, 3 + 2 = 5 for the list, and 3 + 5 = 8 for the message.
  const TBytes one = FromHex("0b000008" "000005" "000002" "3000");
  auto m2 = THandshakeMessage::CreateFromData(one, 0);
  EXPECT_EQ(CodeOf([&] { s.ReadCertificateList(m2, list); }), seInvalidMessage);
  // The importer is global rather than part of a layer, so the test clears it again when done, or
  // later tests would get fake certificates.
  SetTlsCertificateImporter([](const uint8_t* der, size_t n) {
    auto c = std::make_shared<TFakeCertificate>();
    if (n != 2 || der[0] != 0x30) throw Exception("not a certificate");
    return c;
  });
  auto m3 = THandshakeMessage::CreateFromData(one, 0);
  s.ReadCertificateList(m3, list);
  // The same list object went through the two refused reads, so a count of 1 also shows that they
  // left no entries behind.
  EXPECT_EQ(list.size(), 1u);
  THandshakeMessage w;
  w.Init(TJxHandshakeType::htCertificate);
  s.WriteCertificateList(w, &list);
  EXPECT_EQ(ToHex(TBytes(w.Body().begin(), w.Body().end())), "000005" "000002" "3000");
  SetTlsCertificateImporter(nullptr);
  // CertificateRequest: only dss_sign named -> no authorities offered.
  const TBytes dss = FromHex("0d000008" "01" "02" "0002" "0401" "0000");
  // One certificate type, 02 for dss_sign, then a two-byte scheme list and an empty authorities
  // block. The result is null even though scheme 0401 is an RSA one, so the certificate type
  // decides.
  auto r1 = THandshakeMessage::CreateFromData(dss, 0);
  EXPECT_EQ(s.ReadCertificateRequest(r1), nullptr);
  // Type 01 is rsa_sign. The authorities block is 6 bytes: a two-byte length of 4 and one 4-byte
  // name.
  const TBytes rsaReq = FromHex("0d00000e" "01" "01" "0002" "0401" "0006" "0004" "30020500");
  auto r2 = THandshakeMessage::CreateFromData(rsaReq, 0);
  auto names = s.ReadCertificateRequest(r2);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->size(), 1u);
  // The block still holds 6 bytes, but the name inside claims 5 where only 4 remain.
  const TBytes lying = FromHex("0d00000e" "01" "01" "0002" "0401" "0006" "0005" "30020500");
  auto r3 = THandshakeMessage::CreateFromData(lying, 0);
  EXPECT_EQ(CodeOf([&] { s.ReadCertificateRequest(r3); }), seInvalidMessage);
  THandshakeMessage req;
  req.Init(TJxHandshakeType::htCertificateRequest);
  s.WriteCertificateRequest(req, names.get());
  // Two certificate types, 01 for rsa_sign and 40 hex for ecdsa_sign. The scheme list and the
  // names that follow are not compared here.
  EXPECT_EQ(ToHex(TBytes(req.Body().begin(), req.Body().begin() + 3)), "020140");
}

TEST(TlsProtocol, SessionTickets) {
  Layer server(TJxSSLProtocol::spTls12, true);
  TJxSSLSessionInfo session;
  session.Protocol = TJxSSLProtocol::spTls12;
  session.CipherAlgorithm = A::caECDHE_RSA_AES_128_GCM_SHA256;
  session.SessionID = TBytes(32, 7);
  session.SetMasterSecret(TBytes(48, 0x5C));
  auto& s = server.Service();
  auto t = s.CreateNewSessionTicket(session);
  // The ticket is a 16-byte key name, a 16-byte IV, 128 encrypted bytes and a 32-byte HMAC, 192 in
  // all. The offsets used below (32, 40, 48, 160 and 191) rest on this layout.
  ASSERT_EQ(t->Ticket.size(), 192u);
  EXPECT_EQ(t->Lifetime, 600u);
  // Issuing a ticket changes the session passed in: its counter goes up by one.
  EXPECT_EQ(session.TicketCounter, 1u);
  TJxSSLSessionInfo back;
  ASSERT_TRUE(s.DecryptSessionTicket(t->Ticket, back));
  EXPECT_EQ(back.MasterSecret(), TBytes(48, 0x5C));
  EXPECT_EQ(back.CipherAlgorithm, A::caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_EQ(back.SessionID, TBytes(32, 7));
  // One rotation: the old key is the previous one and still opens it; two:
  // refused.
  RotateTicketKeysForTesting();
  TJxSSLSessionInfo again;
  EXPECT_TRUE(s.DecryptSessionTicket(t->Ticket, again));
  RotateTicketKeysForTesting();
  EXPECT_FALSE(s.DecryptSessionTicket(t->Ticket, again));
  // A MAC byte changed; a protocol byte that decrypts above 4 (made under a
  // key the test controls through the hooks' absence: flip and re-MAC is
  // not possible, so check the MAC path and the short ticket).
  auto t2 = s.CreateNewSessionTicket(session);
  TBytes bad = t2->Ticket;
  // Index 191 is the last byte of the MAC. A bad ticket yields false instead of an exception, so a
  // server can carry on with a full handshake.
  bad[191] ^= 1;
  EXPECT_FALSE(s.DecryptSessionTicket(bad, again));
  bad = t2->Ticket;
  bad[40] ^= 1;  // encrypted part
  EXPECT_FALSE(s.DecryptSessionTicket(bad, again));
  EXPECT_FALSE(s.DecryptSessionTicket(TBytes(191, 0), again));
  // Ages: the client's age beyond the lifetime, and across the wrap of the
  // 32-bit obfuscated value.
  EXPECT_TRUE(s.DecryptSessionTicket(t2->Ticket, again, t2->AgeAdd + 5000));
  // The age is in milliseconds, so 601000 is one second past the 600-second lifetime. Sum and
  // subtraction both wrap at 32 bits: with an AgeAdd of FFFFFFFF hex, adding 5000 gives 4999, and
  // taking AgeAdd off again gives 5000.
  EXPECT_FALSE(s.DecryptSessionTicket(t2->Ticket, again, t2->AgeAdd + 601000));
  // The selected ticket through the ClientHello's extension.
  TTLSHelloExtensions hello;
  auto ext = std::make_unique<TTLSSessionTicketExtension>();
  ext->Ticket = t2->Ticket;
  hello.Add(std::move(ext));
  TJxSSLSessionInfo resumed;
  // The result is the index of the accepted ticket, or -1 if there is none. Success also installs
  // the ticket's master secret in the service, as the next check shows.
  EXPECT_EQ(s.SelectResumptionTicket(THandshakeMessage(), hello, resumed), 0);
  EXPECT_EQ(s.MasterSecret(), TBytes(48, 0x5C));
  TTLSHelloExtensions none;
  EXPECT_EQ(s.SelectResumptionTicket(THandshakeMessage(), none, resumed), -1);
  // The hooks replace the built-in protection.
  server.options.OnDecryptTicket = [](TObject*, const TBytes&, TJxSSLSessionInfo&, bool& ok) { ok = false; };
  EXPECT_FALSE(s.DecryptSessionTicket(t2->Ticket, again));
  // Left in place, the hook would go on refusing every ticket in the checks that follow.
  server.options.OnDecryptTicket = nullptr;
  // With a key the test knows (the key hooks), a ticket whose protocol byte
  // decrypts to 5 is refused even under a correct MAC.
  const TBytes knownName(16, 0x4E), knownKey(16, 0x4B);
  // The comma expression makes both assignments. The hooks capture locals by reference, and they
  // are cleared before the test ends.
  server.options.OnGetTicketKeys = [&](TObject*, TBytes& name, TBytes& key) { name = knownName, key = knownKey; };
  server.options.OnFindTicketKey = [&](TObject*, const TBytes&, TBytes& key) { key = knownKey; };
  auto t3 = s.CreateNewSessionTicket(session);
  // The control case: an untouched ticket under the known key opens, so the later refusal can be
  // put down to the changed byte.
  EXPECT_TRUE(s.DecryptSessionTicket(t3->Ticket, again));
  TBytes forged = t3->Ticket;
  TCipher_Rijndael aes;
  aes.SetMode(TSymmetricAlgorithm::ModeCBC);
  aes.SetKey(knownKey);
  // The IV is read from the ticket itself, at offset 16. The same 16-byte key serves for AES-128
  // here and for the HMAC below.
  aes.SetIV(forged.data(), 16, 16);
  aes.DecryptBuffer(forged.data(), 32, 128, forged.data(), 32);
  // Confirms that the decryption worked and that the protocol byte is 16 bytes into the plaintext.
  // If the session layout changes, this fails before the wrong byte is forged.
  EXPECT_EQ(forged[48], static_cast<uint8_t>(TJxSSLProtocol::spTls12));
  forged[48] = 5;
  // CBC chaining has moved on during decryption, so the ticket's IV is loaded again. Otherwise the
  // first block would not decrypt properly and the ticket could be refused for the wrong reason.
  aes.SetIV(forged.data(), 16, 16);
  aes.EncryptBuffer(forged.data(), 32, 128, forged.data(), 32);
  THMAC mac(HashClassOf<THash_SHA2_256>(), knownKey);
  // The MAC covers the first 160 bytes, meaning key name, IV and ciphertext. It is computed after
  // encrypting because the new byte alters the ciphertext from offset 48 onwards.
  const TBytes tag = mac.ComputeHashBuffer(forged.data(), 160);
  std::copy(tag.begin(), tag.end(), forged.begin() + 160);
  EXPECT_FALSE(s.DecryptSessionTicket(forged, again));
  // Clearing both hooks returns the service to its built-in ticket keys for the message below.
  server.options.OnGetTicketKeys = nullptr;
  server.options.OnFindTicketKey = nullptr;
  // NewSessionTicket bodies both ways.
  THandshakeMessage nst;
  nst.Init(TJxHandshakeType::htNewSessionTicket);
  s.SetMasterSecret(TBytes(48, 1));
  s.WriteNewSessionTicket(nst, session);
  nst.Complete();
  const TBytes bytes(nst.Bytes().begin(), nst.Bytes().end());
  Layer client(TJxSSLProtocol::spTls12);
  auto in = THandshakeMessage::CreateFromData(bytes, 0);
  TJxSSLSessionInfo got;
  client.Service().ReadNewSessionTicket(in, got);
  // The client files the received ticket in the session's ticket list, which was empty before. It
  // needs no ticket key for this, since the 192 bytes are opaque to it.
  ASSERT_EQ(got.Tickets.Count(), 1);
  EXPECT_EQ(got.Tickets.Items(0)->Lifetime, 600u);
  EXPECT_EQ(got.Tickets.Items(0)->Ticket.size(), 192u);
}
