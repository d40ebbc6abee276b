// TLS 1.0 to 1.2 key derivation and protocol objects (see JxTlsProtocol.h).
#include "tls/JxTlsProtocol.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxHash.h"
#include "crypto/JxWordHelpers.h"
#include "tls/JxSsl3Protocol.h"
#include "tls/JxTls13Protocol.h"

namespace zq {

namespace {

// The label goes in as its plain characters, with no length prefix or terminator, and the seed
// follows directly. "client finished" with a 32-byte transcript hash gives 15 + 32 = 47 bytes.
TBytes Concat(std::string_view label, std::span<const uint8_t> seed) {
  TBytes out(label.begin(), label.end());
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

// HashKindClass answers null for a kind it has no class for; raising here keeps callers from
// dereferencing that null or building an HMAC on it.
THashClass RequireHashClass(TJxHashKind kind) {
  THashClass c = HashKindClass(kind);
  if (c == nullptr) throw EJxError(seInvalidHashAlgorithm);
  return c;
}

}  // namespace

// --- P_hash and the PRFs --------------------------------------------------------

TExpansionDeriveBytes::TExpansionDeriveBytes(THashClass hashClass, std::span<const uint8_t> secret,
                                             std::span<const uint8_t> seed) {
  // P_hash chains HMACs keyed with the secret: A(1) = HMAC(seed), A(i+1) = HMAC(A(i)), and output
  // block i = HMAC(A(i) + seed). The constructor computes A(1) and then the first block, so the
  // stream is readable as soon as the object exists. An empty secret is accepted, an empty seed is
  // not.
  if (hashClass == nullptr || seed.empty()) throw EJxError(seInvalidInputArgs);
  TBytes key(secret.begin(), secret.end());
  hmac_ = new THMAC(hashClass, key);
  // The local copy of the secret is wiped as soon as the HMAC is built, so the HMAC must not
  // depend on this buffer afterwards.
  WipeBytes(key);
  seed_.assign(seed.begin(), seed.end());
  hmac_->Initialize();
  hmac_->HashCore(seed_.data(), 0, static_cast<int32_t>(seed_.size()));
  a_ = hmac_->HashFinal();  // A(1)
  // NextBlock reads both a_ and seed_, so it can run only once these are filled.
  NextBlock();
}

// Runs after the derived destructor, which has by then wiped its own state; the base clears only
// the block it owns.
TBlockDeriveBytes::~TBlockDeriveBytes() { WipeBytes(block_); }

// Hands out bytes across block borders and remembers the position, so consecutive reads continue
// one stream. With 32-byte blocks, two reads of 20 take bytes 0-19 of the first block, then its
// last 12 and the first 8 of the next. A count of 0 writes nothing and makes no new block.
void TBlockDeriveBytes::GetBytes(uint8_t* out, int32_t count) {
  if (count < 0) throw EJxError(seInvalidInputArgs);
  while (count > 0) {
    if (blockPosition_ == static_cast<int32_t>(block_.size())) NextBlock();
    const int32_t n = std::min(count, static_cast<int32_t>(block_.size()) - blockPosition_);
    std::memcpy(out, block_.data() + blockPosition_, static_cast<size_t>(n));
    out += n;
    count -= n;
    blockPosition_ += n;
  }
}

TBytes TBlockDeriveBytes::GetBytes(int32_t count) {
  // Checked before the cast to size_t, which would turn a negative count into a huge allocation.
  if (count < 0) throw EJxError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(count));
  GetBytes(out.data(), count);
  return out;
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() {
  WipeBytes(seed_);
  WipeBytes(a_);
}

// Makes the block for the current A(i), then moves a_ on to A(i+1) for the following call. The
// order matters: the output must be computed from the old a_ before it is replaced. Each HMAC run
// starts with Initialize, so nothing of the previous message enters the next one.
void TExpansionDeriveBytes::NextBlock() {
  hmac_->Initialize();
  hmac_->HashCore(a_.data(), 0, static_cast<int32_t>(a_.size()));
  hmac_->HashCore(seed_.data(), 0, static_cast<int32_t>(seed_.size()));
  WipeBytes(block_);
  block_ = hmac_->HashFinal();
  hmac_->Initialize();
  hmac_->HashCore(a_.data(), 0, static_cast<int32_t>(a_.size()));
  TBytes next = hmac_->HashFinal();
  WipeBytes(a_);
  a_ = std::move(next);
  blockPosition_ = 0;
}

TPseudoRandomDeriveBytes1::TPseudoRandomDeriveBytes1(const TBytes& secret, std::string_view label,
                                                     std::span<const uint8_t> seed) {
  if (label.empty()) throw EJxError(seInvalidInputArgs);
  TBytes labelSeed = Concat(label, seed);
  // Rounds up so that both halves have equal length. A 48-byte secret splits into bytes 0-23 and
  // 24-47; a 47-byte one gives half = 24, so the halves are bytes 0-23 and 23-46 and byte 23 is in
  // both.
  const size_t half = (secret.size() + 1) / 2;
  const std::span<const uint8_t> s(secret.data(), secret.size());
  md5_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_MD5>(), s.subspan(0, half), labelSeed);
  sha1_ = std::make_unique<TExpansionDeriveBytes>(HashClassOf<THash_SHA1>(), s.subspan(secret.size() - half, half),
                                                  labelSeed);
  WipeBytes(labelSeed);
}

TBytes TPseudoRandomDeriveBytes1::GetBytes(int32_t count) {
  // Both streams advance by the same count on each call, so they stay aligned although MD5 blocks
  // are 16 bytes and SHA-1 blocks 20. The xor is done in place in the MD5 output, which becomes
  // the result; the SHA-1 part is wiped.
  TBytes a = md5_->GetBytes(count);
  TBytes b = sha1_->GetBytes(count);
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  WipeBytes(b);
  return a;
}

TPseudoRandomDeriveBytes12::TPseudoRandomDeriveBytes12(const TBytes& secret, TJxHashKind hashKind,
                                                       std::string_view label, std::span<const uint8_t> seed) {
  if (label.empty()) throw EJxError(seInvalidInputArgs);
  TBytes labelSeed = Concat(label, seed);
  // Any kind other than hkSHA384 falls to SHA-256 without an error.
  expansion_ = std::make_unique<TExpansionDeriveBytes>(
      hashKind == hkSHA384 ? HashClassOf<THash_SHA2_384>() : HashClassOf<THash_SHA2_256>(), secret, labelSeed);
  WipeBytes(labelSeed);
}

TBytes TPseudoRandomDeriveBytes12::GetBytes(int32_t count) { return expansion_->GetBytes(count); }

// --- MD5 + SHA-1 ------------------------------------------------------------------------

TMD5SHA1CryptoServiceProvider::TMD5SHA1CryptoServiceProvider()
    : md5_(new THash_MD5()), sha1_(new THash_SHA1()) {}

void TMD5SHA1CryptoServiceProvider::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  md5_->HashCore(buffer, offset, count);
  sha1_->HashCore(buffer, offset, count);
}

TBytes TMD5SHA1CryptoServiceProvider::HashFinal() {
  // The MD5 digest must come first: bytes 0-15 are MD5 and 16-35 SHA-1, the order TLS 1.0 and 1.1
  // use in Finished.
  TBytes out = md5_->HashFinal();
  const TBytes s = sha1_->HashFinal();
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

void TMD5SHA1CryptoServiceProvider::Initialize() {
  md5_->Initialize();
  sha1_->Initialize();
}

// --- the common TLS protocol -----------------------------------------------------------------

TJxHashKind Tls12PrfHash(TJxSSLCipherAlgorithm suite) {
  // The suite's Hash also names its record MAC, so a suite with a SHA-1 MAC still gets SHA-256
  // here; only SHA-384 carries over to the PRF.
  return SuiteInfo(suite).Hash == hkSHA384 ? hkSHA384 : hkSHA256;
}

void TTlsCustomHandshakeProtocol::ComputeMasterSecret(const TBytes& preMasterSecret, const TBytes& seed,
                                                      std::string_view label) {
  // The caller picks label and seed, so the same code serves the ordinary and the extended master
  // secret. The result is 48 bytes whatever the PRF hash: with SHA-256 that is one full block and
  // 16 bytes of the second. ComputeFinished and CreateCipherSuite read masterSecret_, so this must
  // run before them.
  auto prf = CreatePRF(preMasterSecret, label, seed);
  WipeBytes(masterSecret_);
  masterSecret_ = prf->GetBytes(48);
}

TBytes TTlsCustomHandshakeProtocol::ComputeFinished(bool clientSide) {
  // Covers the transcript as it stands at the moment of the call, so the result changes with every
  // handshake message added. Each side must compute it at the same point of the handshake.
  const TBytes hash = GetHandshakeHash();
  auto prf = CreatePRF(masterSecret_, clientSide ? "client finished" : "server finished", hash);
  return prf->GetBytes(12);
}

void TTlsCustomHandshakeProtocol::WriteFinished(THandshakeMessage& message) {
  // A client (serverSide_ false) writes the "client finished" value; CheckFinished passes the
  // opposite flag to get the peer's.
  TBytes v = ComputeFinished(!serverSide_);
  message.WriteBuf(v);
  WipeBytes(v);
}

void TTlsCustomHandshakeProtocol::CheckFinished(const uint8_t* data, int32_t count) {
  // The length is checked first because the comparison below reads exactly 12 bytes from data.
  if (count != 12) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  TBytes expected = ComputeFinished(serverSide_);
  const bool same = ConstantTimeCompare(expected.data(), data, 12) == 0;
  WipeBytes(expected);
  if (!same) Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// Derives the keys of both directions from masterSecret_ and the two randoms, then assigns them by
// role. The second parameter is ignored, since one call fills the read and the write side
// together.
std::unique_ptr<TCipherSuite> TTlsCustomHandshakeProtocol::CreateCipherSuite(TJxSSLCipherAlgorithm suite, int) {
  const TJxCipherSuiteInfo& info = SuiteInfo(suite);
  TSymmetricClass cipherClass = SuiteCipherClass(info.Cipher);
  if (cipherClass == nullptr) throw EJxError(seInvalidCipherAlgorithm);
  auto result = std::make_unique<TCipherSuite>();
  const auto& r = owner_->Randoms();
  uint8_t seed[64];
  // The key expansion seed puts the server's random first, while Randoms() holds the client's in
  // bytes 0-31 and the server's in 32-63, hence the swap. With the wrong order the two peers would
  // derive different keys.
  std::memcpy(seed, r.data() + 32, 32);  // server_random, then client_random
  std::memcpy(seed + 32, r.data(), 32);
  auto prf = CreatePRF(masterSecret_, "key expansion", std::span<const uint8_t>(seed, 64));
  const int32_t macLength = info.IsAEAD() ? 0 : info.MacLength();
  // These reads cut up one stream, so their order is the key block layout: MAC keys, cipher keys,
  // IVs, client before server in each pair. With 20-byte MAC keys and 16-byte cipher keys, the
  // client MAC key is bytes 0-19, the server's 20-39, the client key 40-55 and the server's 56-71.
  // An AEAD suite has a MAC length of 0, so its cipher keys start at byte 0.
  TBytes clientMac = prf->GetBytes(macLength), serverMac = prf->GetBytes(macLength);
  TBytes clientKey = prf->GetBytes(info.KeyLength), serverKey = prf->GetBytes(info.KeyLength);
  TBytes clientIV = prf->GetBytes(info.IVLength), serverIV = prf->GetBytes(info.IVLength);
  // Wipes the six buffers on leaving the function, also when a later step raises. It is declared
  // after them and so destroyed before them, while they still exist.
  struct Wipe {
    std::initializer_list<TBytes*> all;
    ~Wipe() {
      for (TBytes* b : all) WipeBytes(*b);
    }
  } wipe{{&clientMac, &serverMac, &clientKey, &serverKey, &clientIV, &serverIV}};
  // Builds one cipher object per direction, so the state of reading and writing never mixes. An
  // AEAD cipher gets no IV here; its derived IV bytes go into WriteIV and ReadIV below.
  auto make = [&](const TBytes& key, const TBytes& iv) {
    TRef<TSymmetricAlgorithm> c = cipherClass->Create();
    c->SetMode(info.Mode);
    c->SetKey(key);
    if (!info.IsAEAD() && !iv.empty()) c->SetIVBytes(iv);
    return c;
  };
  TRef<TSymmetricAlgorithm> clientCipher = make(clientKey, clientIV), serverCipher = make(serverKey, serverIV);
  const bool client = !serverSide_;
  // What one side writes the other reads: a client writes with the client keys and reads with the
  // server keys, a server the reverse. The MAC keys and IVs below follow the same rule.
  result->WriteCipher = client ? clientCipher : serverCipher;
  result->ReadCipher = client ? serverCipher : clientCipher;
  if (!info.IsAEAD()) {
    THashClass h = RequireHashClass(info.Hash);
    result->WriteMAC = new THMAC(h, client ? clientMac : serverMac);
    result->ReadMAC = new THMAC(h, client ? serverMac : clientMac);
  } else {
    result->WriteIV = client ? clientIV : serverIV;
    result->ReadIV = client ? serverIV : clientIV;
  }
  SecureZero(seed, sizeof seed);
  return result;
}

// --- versions --------------------------------------------------------------------------------

TRef<THashAlgorithm> TTls10HandshakeProtocol::CreateHandshakeHash() { return new TMD5SHA1CryptoServiceProvider(); }

std::unique_ptr<TPseudoRandomDeriveBytes> TTls10HandshakeProtocol::CreatePRF(const TBytes& secret,
                                                                             std::string_view label,
                                                                             std::span<const uint8_t> seed) const {
  return std::make_unique<TPseudoRandomDeriveBytes1>(secret, label, seed);
}

TRef<THashAlgorithm> TTls12HandshakeProtocol::CreateHandshakeHash() {
  // The hash depends on the cipher suite, so this can give the right transcript hash only once the
  // suite has been chosen.
  return RequireHashClass(Tls12PrfHash(GetCipherAlgorithm()))->Create();
}

std::unique_ptr<TPseudoRandomDeriveBytes> TTls12HandshakeProtocol::CreatePRF(const TBytes& secret,
                                                                             std::string_view label,
                                                                             std::span<const uint8_t> seed) const {
  return std::make_unique<TPseudoRandomDeriveBytes12>(secret, Tls12PrfHash(GetCipherAlgorithm()), label, seed);
}

void TTls12HandshakeProtocol::WriteSignatureSchemes(THandshakeMessage& message) {
  // The length field counts bytes, not schemes: 13 schemes of two bytes give 26. The codes are the
  // first 13 rows of the scheme table, in table order.
  message.WriteInt16(kTls12LocalSchemeCount * 2);
  for (int i = 0; i < kTls12LocalSchemeCount; ++i)
    message.WriteInt16(SignatureSchemeTable()[static_cast<size_t>(i)].Code);
}

void TTls12HandshakeProtocol::ReadSignatureSchemes(THandshakeMessage& message) {
  const uint32_t length = message.ReadInt16();
  if (length == 0) return;
  if (length % 2 != 0) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  PeerSignatureSchemes.clear();
  for (uint32_t i = 0; i < length / 2; ++i) {
    // A code without a known scheme is dropped rather than refused, so a peer may name newer
    // schemes. The rest keep the peer's order, which ChooseSignatureScheme relies on.
    const uint8_t s = TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(message.ReadInt16()));
    if (s != kNoSignatureScheme) PeerSignatureSchemes.push_back(static_cast<TJxSSLSignatureScheme>(s));
  }
}

namespace {

// A scheme the certificate's key can sign with: the key's algorithm, and
// for RSA the key kind the scheme names (rsa_pss_rsae and PKCS#1 for an
// rsaEncryption key, rsa_pss_pss for an RSASSA-PSS one, RFC 8446 4.2.3).
bool SchemeSuits(const TJxSignatureSchemeInfo& info, const TJxTlsCertificate& certificate) {
  return SchemeKeyMatches(info, certificate);
}

}  // namespace

bool TTls12HandshakeProtocol::ChooseSignatureScheme(const TJxTlsCertificate& certificate,
                                                    TJxSSLSignatureScheme& scheme) const {
  // The peer's order decides: the first fitting scheme wins. When none fits, scheme is left unset,
  // so a caller may use it only after a true result.
  for (TJxSSLSignatureScheme s : PeerSignatureSchemes)
    if (SchemeSuits(SchemeInfo(s), certificate)) {
      scheme = s;
      return true;
    }
  return false;
}

void TTls12HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  TJxSSLSignatureScheme scheme;
  // No scheme of the server's list that the key may sign with: a fatal
  // alert says so (a warning one would leave the server waiting).
  if (!ChooseSignatureScheme(*certificate, scheme))
    Alert(TJxAlertDescription::adHandshakeFailure, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const auto& info = SchemeInfo(scheme);
  // The signature covers the handshake messages themselves, not GetHandshakeHash, because the
  // scheme's hash may differ from the PRF's: a SHA-256 suite can go with a SHA-384 signature.
  const TBytes input = SchemeSignedInput(info, {Transcript()});
  const TBytes signature = certificate->SignHash(input, info.Hash, SchemePaddingCode(info.Padding));
  message.WriteInt16(info.Code);
  message.WriteBuf16(signature);
}

void TTls12HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& message,
                                                      const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(sePeerCertificateNotReceived);
  const uint8_t s = TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(message.ReadInt16()));
  if (s == kNoSignatureScheme) Alert(TJxAlertDescription::adDecryptError, seInvalidSignatureSchemeAlgorithm);
  const auto& info = SchemeInfo(static_cast<TJxSSLSignatureScheme>(s));
  if (!SchemeKeyMatches(info, *certificate))
    Alert(TJxAlertDescription::adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // Ordinals below 13 are the schemes WriteSignatureSchemes offers. Ordinal 12 passes; 13 is known
  // to the table but was never offered, so it is refused even if the key fits it.
  if (s >= kTls12LocalSchemeCount)
    Alert(TJxAlertDescription::adInsufficientSecurity, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const TBytes signature = message.ReadBytes(message.ReadInt16());
  if (signature.empty()) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  const TBytes input = SchemeSignedInput(info, {Transcript()});
  if (!certificate->VerifyHash(input, signature, info.Hash, SchemePaddingCode(info.Padding)))
    Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

void TTls12HandshakeProtocol::SignServerKeyExchange(THandshakeMessage& message, const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seServerCertificateNotSpecified);
  TJxSSLSignatureScheme scheme;
  // Sets a default by key type, used when the client sent no scheme list. A key type without a
  // case ends in an alert, as nothing would have set scheme.
  switch (certificate->SignatureKey()) {
    case TJxTlsSignatureKey::RSA: scheme = TJxSSLSignatureScheme::ssRSA_PKCS1_SHA256; break;
    case TJxTlsSignatureKey::ECDSA: scheme = TJxSSLSignatureScheme::ssECDSA_SECP256r1_SHA256; break;
    case TJxTlsSignatureKey::Ed25519: scheme = TJxSSLSignatureScheme::ssEd25519; break;
    case TJxTlsSignatureKey::RSAPSS: scheme = PSSKeyScheme(*certificate); break;
    default: Alert(TJxAlertDescription::adUnsupportedCertificate, seCannotSignData);
  }
  // From the client's list when it sent one (RFC 5246 7.4.1.4.1, 7.4.3):
  // a key that fits none of its schemes signs nothing. Without one, an
  // RSASSA-PSS key has no default to sign with.
  const TTLSSignatureAlgorithmsExtension* offered = nullptr;
  if (TTLSHelloExtensions* hello = owner_->Options()->ClientHelloExtensions)
    offered = hello->Find<TTLSSignatureAlgorithmsExtension>();
  if (offered != nullptr) {
    bool found = false;
    // Takes the first scheme in the client's order that fits the key, passing over SHA-1 ones. If
    // an RSA key meets a list of PKCS#1 with SHA-1, then PKCS#1 with SHA-256, the second is used.
    for (int i = 0; i < offered->Count && !found; ++i) {
      const auto& info = SchemeInfo(offered->GetScheme(i));
      if (SchemeSuits(info, *certificate) && info.Hash != hkSHA1) {
        scheme = info.Scheme;
        found = true;
      }
    }
    if (!found) Alert(TJxAlertDescription::adHandshakeFailure, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  } else if (certificate->SignatureKey() == TJxTlsSignatureKey::RSAPSS) {
    Alert(TJxAlertDescription::adHandshakeFailure, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  }
  const auto& info = SchemeInfo(scheme);
  const auto& r = owner_->Randoms();
  // The signed bytes are both randoms followed by the message body so far. The body must hold just
  // the key exchange parameters here, so the scheme code and signature are written only
  // afterwards.
  const TBytes input = SchemeSignedInput(info, {r, message.Body()});
  const TBytes signature = certificate->SignHash(input, info.Hash, SchemePaddingCode(info.Padding));
  message.WriteInt16(info.Code);
  message.WriteBuf16(signature);
}

void TTls12HandshakeProtocol::VerifyServerKeyExchange(THandshakeMessage& message,
                                                      const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seServerCertificateNotReceived);
  // The parameters run from the body's start to the current read position, so the caller must have
  // read exactly them before calling. The span is taken before the scheme code is read, which
  // would move the position and bring two extra bytes into the signed data.
  const std::span<const uint8_t> params(message.Data() + message.BodyStart(),
                                        static_cast<size_t>(message.Position() - message.BodyStart()));
  const uint8_t s = TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(message.ReadInt16()));
  if (s == kNoSignatureScheme) Alert(TJxAlertDescription::adDecryptError, seInvalidSignatureSchemeAlgorithm);
  const auto& info = SchemeInfo(static_cast<TJxSSLSignatureScheme>(s));
  if (!SchemeKeyMatches(info, *certificate))
    Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
  const TBytes signature = message.ReadBytes(message.ReadInt16());
  const auto& r = owner_->Randoms();
  // Ed25519 (RFC 8422 5.4) signs the randoms and parameters themselves.
  const TBytes input = SchemeSignedInput(info, {r, params});
  if (!certificate->VerifyHash(input, signature, info.Hash, SchemePaddingCode(info.Padding)))
    Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// Gives the caller a new protocol object for the version, or null for a value outside the five
// listed, which the caller has to test for. The objects keep the owner pointer to reach the
// randoms and options, so the owner must outlive them.
std::unique_ptr<THandshakeProtocolService> CreateHandshakeProtocol(TJxSSLProtocol protocol, THandshakeLayer* owner,
                                                                   bool serverSide) {
  switch (protocol) {
    case TJxSSLProtocol::spSsl3: return std::make_unique<TSsl3HandshakeProtocol>(owner, serverSide);
    case TJxSSLProtocol::spTls1: return std::make_unique<TTls10HandshakeProtocol>(owner, serverSide);
    case TJxSSLProtocol::spTls11: return std::make_unique<TTls11HandshakeProtocol>(owner, serverSide);
    case TJxSSLProtocol::spTls12: return std::make_unique<TTls12HandshakeProtocol>(owner, serverSide);
    case TJxSSLProtocol::spTls13: return std::make_unique<TTls13HandshakeProtocol>(owner, serverSide);
    default: return nullptr;
  }
}

}  // namespace zq
