// The SSL 3.0 protocol object and constructions (see JxSsl3Protocol.h).
#include "tls/JxSsl3Protocol.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxHash.h"
#include "crypto/JxWordHelpers.h"

namespace zq {

namespace {

constexpr uint8_t kPad1 = 0x36;
constexpr uint8_t kPad2 = 0x5C;

// The pad length of the SSL 3.0 MACs: 48 bytes for MD5, 40 for SHA-1.
int32_t PadLength(TJxHashKind kind, const char* where) {
  if (kind == hkMD5) return 48;
  if (kind == hkSHA1) return 40;
  throw Exception(Format(SInternalErrorInvalidValue, {where, "HashAlg", std::to_string(static_cast<int>(kind))}));
}

void Feed(THashAlgorithm& h, const TBytes& b) { h.HashCore(b.data(), 0, static_cast<int32_t>(b.size())); }

void FeedPad(THashAlgorithm& h, uint8_t value, int32_t count) {
  uint8_t pad[48];
  std::memset(pad, value, sizeof pad);
  h.HashCore(pad, 0, count);
}

}  // namespace

// --- key expansion ---------------------------------------------------------------------------

TSsl3DeriveBytes::TSsl3DeriveBytes(const TBytes& secret, bool inOrder, std::span<const uint8_t> random)
    : md5_(new THash_MD5()), sha1_(new THash_SHA1()) {
  if (random.size() != 64) throw EJxError(seInvalidInputArgs);
  secret_ = secret;
  if (inOrder) {
    std::memcpy(random_, random.data(), 64);
  } else {
    std::memcpy(random_, random.data() + 32, 32);
    std::memcpy(random_ + 32, random.data(), 32);
  }
  Reset();
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() { WipeBytes(secret_); }

void TSsl3DeriveBytes::Reset() {
  counter_ = 1;
  NextBlock();
}

void TSsl3DeriveBytes::NextBlock() {
  if (counter_ > 26) throw EJxError(seSsl3PseudoRandomError);
  uint8_t label[26];
  std::memset(label, 64 + counter_, static_cast<size_t>(counter_));
  sha1_->Initialize();
  sha1_->HashCore(label, 0, counter_);
  Feed(*sha1_, secret_);
  sha1_->HashCore(random_, 0, 64);
  TBytes inner = sha1_->HashFinal();
  md5_->Initialize();
  Feed(*md5_, secret_);
  Feed(*md5_, inner);
  WipeBytes(block_);
  block_ = md5_->HashFinal();
  WipeBytes(inner);
  blockPosition_ = 0;
  ++counter_;
}

// --- record MAC ----------------------------------------------------------------------------------

TSsl3RecordMAC::TSsl3RecordMAC(const TBytes& key, TJxHashKind hashKind)
    : padLength_(PadLength(hashKind, "TSsl3RecordMAC.Create")) {
  if (key.empty()) throw EJxError(seInvalidInputArgs);
  keyValue_ = key;
  hash_ = HashKindClass(hashKind)->Create();
}

TSsl3RecordMAC::~TSsl3RecordMAC() { WipeBytes(keyValue_); }

void TSsl3RecordMAC::Initialize() {
  hash_->Initialize();
  started_ = false;
}

void TSsl3RecordMAC::Start() {
  Feed(*hash_, keyValue_);
  FeedPad(*hash_, kPad1, padLength_);
  started_ = true;
}

void TSsl3RecordMAC::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!started_) Start();
  hash_->HashCore(buffer, offset, count);
}

TBytes TSsl3RecordMAC::HashFinal() {
  if (!started_) Start();
  TBytes inner = hash_->HashFinal();
  hash_->Initialize();
  Feed(*hash_, keyValue_);
  FeedPad(*hash_, kPad2, padLength_);
  Feed(*hash_, inner);
  started_ = false;
  return hash_->HashFinal();
}

// --- handshake MAC -------------------------------------------------------------------------------

TSsl3HandshakeMac::TSsl3HandshakeMac(const TBytes& masterSecret, TJxHashKind hashKind, TRef<THashAlgorithm> hash)
    : hash_(std::move(hash)), padLength_(PadLength(hashKind, "TSsl3HandshakeMac.Create")) {
  if (masterSecret.empty() || !hash_) throw EJxError(seInvalidInputArgs);
  keyValue_ = masterSecret;
}

TSsl3HandshakeMac::~TSsl3HandshakeMac() { WipeBytes(keyValue_); }

void TSsl3HandshakeMac::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  hash_->HashCore(buffer, offset, count);
}

TBytes TSsl3HandshakeMac::HashFinal() {
  Feed(*hash_, keyValue_);
  FeedPad(*hash_, kPad1, padLength_);
  TBytes inner = hash_->HashFinal();
  hash_->Initialize();
  Feed(*hash_, keyValue_);
  FeedPad(*hash_, kPad2, padLength_);
  Feed(*hash_, inner);
  return hash_->HashFinal();
}

// --- the protocol ----------------------------------------------------------------------------------

void TSsl3HandshakeProtocol::ComputeMasterSecret(const TBytes& preMasterSecret, const TBytes&, std::string_view) {
  TSsl3DeriveBytes expansion(preMasterSecret, true, owner_->Randoms());
  WipeBytes(masterSecret_);
  masterSecret_ = expansion.GetBytes(48);
}

std::unique_ptr<TCipherSuite> TSsl3HandshakeProtocol::CreateCipherSuite(TJxSSLCipherAlgorithm suite, int) {
  const TJxCipherSuiteInfo& info = SuiteInfo(suite);
  TSymmetricClass cipherClass = SuiteCipherClass(info.Cipher);
  if (cipherClass == nullptr || info.IsAEAD() || (info.Hash != hkMD5 && info.Hash != hkSHA1))
    throw EJxError(seInvalidCipherAlgorithm);
  TRef<TSymmetricAlgorithm> clientCipher = cipherClass->Create(), serverCipher = cipherClass->Create();
  const int32_t ivLength = info.Mode == kSuiteModeCBC ? clientCipher->GetBlockSize() : 0;
  const int32_t macLength = info.MacLength();
  TSsl3DeriveBytes block(masterSecret_, false, owner_->Randoms());
  TBytes clientMac = block.GetBytes(macLength), serverMac = block.GetBytes(macLength);
  TBytes clientKey = block.GetBytes(info.KeyLength), serverKey = block.GetBytes(info.KeyLength);
  TBytes clientIV = block.GetBytes(ivLength), serverIV = block.GetBytes(ivLength);
  struct Wipe {
    std::initializer_list<TBytes*> all;
    ~Wipe() {
      for (TBytes* b : all) WipeBytes(*b);
    }
  } wipe{{&clientMac, &serverMac, &clientKey, &serverKey, &clientIV, &serverIV}};
  auto setUp = [&](TSymmetricAlgorithm& c, const TBytes& key, const TBytes& iv) {
    c.SetMode(info.Mode);
    c.SetKey(key);
    if (!iv.empty()) c.SetIVBytes(iv);
  };
  setUp(*clientCipher, clientKey, clientIV);
  setUp(*serverCipher, serverKey, serverIV);
  auto result = std::make_unique<TCipherSuite>();
  const bool client = !serverSide_;
  result->WriteCipher = client ? clientCipher : serverCipher;
  result->ReadCipher = client ? serverCipher : clientCipher;
  result->WriteMAC = new TSsl3RecordMAC(client ? clientMac : serverMac, info.Hash);
  result->ReadMAC = new TSsl3RecordMAC(client ? serverMac : clientMac, info.Hash);
  return result;
}

TBytes TSsl3HandshakeProtocol::KeyedTranscriptHash(std::string_view sender) {
  const auto t = Transcript();
  TBytes out;
  for (TJxHashKind kind : {hkMD5, hkSHA1}) {
    TSsl3HandshakeMac mac(masterSecret_, kind, HashKindClass(kind)->Create());
    mac.HashCore(t.data(), 0, static_cast<int32_t>(t.size()));
    mac.HashCore(reinterpret_cast<const uint8_t*>(sender.data()), 0, static_cast<int32_t>(sender.size()));
    const TBytes part = mac.HashFinal();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

void TSsl3HandshakeProtocol::WriteFinished(THandshakeMessage& message) {
  TBytes v = KeyedTranscriptHash(serverSide_ ? "SRVR" : "CLNT");
  message.WriteBuf(v);
  WipeBytes(v);
}

void TSsl3HandshakeProtocol::CheckFinished(const uint8_t* data, int32_t count) {
  if (count != 36) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  TBytes expected = KeyedTranscriptHash(serverSide_ ? "CLNT" : "SRVR");
  const bool same = ConstantTimeCompare(expected.data(), data, 36) == 0;
  WipeBytes(expected);
  if (!same) Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// CertificateVerify signs the keyed transcript hash without a sender: the
// 36 bytes under RSA, the SHA-1 half under DSA and ECDSA.
void TSsl3HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  const TBytes digest = KeyedTranscriptHash({});
  TBytes signature;
  if (certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaRSA)
    signature = certificate->SignHash(digest, hkNone, kPaddingPKCS1Signature);
  else
    signature = certificate->SignHash(TBytes(digest.begin() + 16, digest.end()), hkSHA1, kPaddingNone);
  message.WriteBuf16(signature);
}

void TSsl3HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& message,
                                                     const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) Alert(TJxAlertDescription::adHandshakeFailure, seServerCertificateNotReceived);
  const TBytes signature = message.ReadBytes(message.ReadInt16());
  const TBytes digest = KeyedTranscriptHash({});
  const bool ok = certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaRSA
                      ? certificate->VerifyHash(digest, signature, hkNone, kPaddingPKCS1Signature)
                      : certificate->VerifyHash(TBytes(digest.begin() + 16, digest.end()), signature, hkSHA1,
                                                kPaddingNone);
  if (!ok) Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

}  // namespace zq
