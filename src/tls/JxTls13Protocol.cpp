// The TLS 1.3 key schedule and protocol object (see JxTls13Protocol.h).
#include "tls/JxTls13Protocol.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxHash.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "tls/JxLayers.h"
#include "tls/JxSSLExtensions.h"

namespace zq {

namespace {

// Turns a pre-shared key, a shared secret and the handshake transcript into the TLS 1.3 traffic
// secrets, and writes or reads the handshake messages that depend on them. The stages run in
// order: ComputeEarlySecret, ComputeHandshakeSecret, ComputeApplicationSecrets,
// ComputeResumptionSecret. They hand the chain on through secret_, and its being empty marks a
// stage that may not run. Traffic secrets feed CreateCipherSuite and the Finished values; the
// resumption secret feeds tickets, whose binders lead back into the early stage. The hash follows
// the session's current cipher suite, so the suite must be set before a stage runs.
constexpr int32_t kMaxHkdfBlocks = 255;
constexpr uint8_t kMessageHashType = 254;
constexpr int32_t kMaxTicketLifetime = 604800;

// Wipes every array it names when the scope ends.
struct TWipeScope {
  // Holds pointers, not copies, so declare the scope after the arrays it names: it is then
  // destroyed first and wipes them while they still exist. The wipe also happens when an exception
  // leaves the block.
  std::initializer_list<TBytes*> all;
  ~TWipeScope() {
    for (TBytes* b : all) WipeBytes(*b);
  }
};

// The new value is taken by value, so it is complete before the old one is wiped. Callers rely on
// this when they derive the new secret from the target itself, as the traffic updates do. Without
// the wipe, the assignment could release the old buffer with the secret still in it.
void Replace(TBytes& target, TBytes value) {
  WipeBytes(target);
  target = std::move(value);
}

// The ECDSA scheme of TLS 1.3 binds the curve: P-256 with SHA-256, P-384
// with SHA-384, P-521 with SHA-512.
TJxHashKind CurveHash(int bits) {
  // The limits are inclusive: 256 bits gives SHA-256, 384 gives SHA-384 and 521 gives SHA-512.
  if (bits > 384) return hkSHA512;
  if (bits > 256) return hkSHA384;
  return hkSHA256;
}

// Whether a TLS 1.3 CertificateVerify may use the scheme with the
// certificate: its key type (rsa_pss_pss for an RSASSA-PSS key, rsa_pss_rsae
// for an rsaEncryption one), no SHA-1, RSA only with PSS (RFC 8446 section
// 4.4.3), ECDSA only with its curve's hash, ed25519 for an Ed25519 key.
bool SchemeFits(const TJxSignatureSchemeInfo& info, const TJxTlsCertificate& certificate) {
  if (!SchemeKeyMatches(info, certificate) || info.Hash == hkSHA1) return false;
  if (info.Key == TJxSchemeKey::RSA) return info.Padding == TJxSchemePadding::PSS;
  // Decided before the curve test, because the hash of an Ed25519 scheme is not chosen by the
  // key's bit count.
  if (info.Scheme == TJxSSLSignatureScheme::ssEd25519) return true;
  return info.Hash == CurveHash(certificate.KeyBitCount());
}

// The content a CertificateVerify signs (RFC 8446 section 4.4.3).
TBytes SignedContent(bool server, const TBytes& transcriptHash) {
  static constexpr std::string_view kServer = "TLS 1.3, server CertificateVerify";
  static constexpr std::string_view kClient = "TLS 1.3, client CertificateVerify";
  const std::string_view label = server ? kServer : kClient;
  TBytes content(64, 0x20);
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return content;
}

}  // namespace

// --- HKDF-Expand ----------------------------------------------------------------------------------

THMACDeriveKeyBytes::THMACDeriveKeyBytes(THashClass hashClass, std::span<const uint8_t> info, const TBytes& key) {
  if (hashClass == nullptr || key.empty()) throw EJxError(seInvalidInputArgs);
  hmac_ = new THMAC(hashClass, key);
  info_.assign(info.begin(), info.end());
  // Adds the place for the block counter at the end of info_. The value 1 does not matter, since
  // Reset sets it to 0 and NextBlock counts it up before use.
  info_.push_back(1);
  Reset();
}

THMACDeriveKeyBytes::~THMACDeriveKeyBytes() {
  WipeBytes(info_);
  WipeBytes(previous_);
}

// Starts the output again at T(1). NextBlock raises the counter from 0 to 1, and the first block
// must be computed with an empty previous block, so previous_ is cleared first.
void THMACDeriveKeyBytes::Reset() {
  info_.back() = 0;
  WipeBytes(previous_);
  NextBlock();
}

// Computes T(i) = HMAC(key, T(i-1) + info + i), where the last byte of info_ is i. With SHA-256 a
// request for 48 bytes needs T(1) and half of T(2).
void THMACDeriveKeyBytes::NextBlock() {
  // The counter is a single byte: going past 255 would wrap to 0 and break the HKDF sequence. This
  // limits the output to 255 hash lengths, 8160 bytes with SHA-256.
  if (info_.back() >= kMaxHkdfBlocks) throw EJxError(seInvalidInputArgs);
  ++info_.back();
  hmac_->Initialize();
  hmac_->HashCore(previous_.data(), 0, static_cast<int32_t>(previous_.size()));
  hmac_->HashCore(info_.data(), 0, static_cast<int32_t>(info_.size()));
  Replace(block_, hmac_->HashFinal());
  // Keeps a copy of the block for the next round, since block_ holds the output being handed out
  // and previous_ is input to the following HMAC.
  Replace(previous_, block_);
  hmac_->Initialize();
  blockPosition_ = 0;
}

// --- the schedule's functions -----------------------------------------------------------------------

TTls13HandshakeProtocol::~TTls13HandshakeProtocol() { WipeAll(); }

// A new field that holds a secret must be added to this list, or the destructor will leave its
// contents in memory.
void TTls13HandshakeProtocol::WipeAll() {
  for (TBytes* b : {&savedTranscriptHash_, &secret_, &binderKey_, &binderFinishedKey_, &clientTrafficSecret_,
                    &serverTrafficSecret_, &clientHandshakeTrafficSecret_, &serverHandshakeTrafficSecret_,
                    &clientApplicationTrafficSecret_, &serverApplicationTrafficSecret_, &resumptionMasterSecret_})
    WipeBytes(*b);
}

// Reads the suite at the moment of the call, so a change of suite changes the hash of whatever is
// derived next. SHA-384 suites give 48-byte secrets and the others 32-byte ones.
THashClass TTls13HandshakeProtocol::GetHashClass() const {
  return SuiteInfo(GetCipherAlgorithm()).Hash == hkSHA384 ? HashClassOf<THash_SHA2_384>()
                                                          : HashClassOf<THash_SHA2_256>();
}

int32_t TTls13HandshakeProtocol::GetHashSize() const { return GetHashClass()->hashSize; }

TRef<THashAlgorithm> TTls13HandshakeProtocol::NewHash() const { return GetHashClass()->Create(); }

TRef<THashAlgorithm> TTls13HandshakeProtocol::CreateHandshakeHash() { return NewHash(); }

const TBytes& TTls13HandshakeProtocol::TranscriptHash() {
  // The hash object was made for the suite of its time; a suite of another
  // hash (a ticket's, on a server) needs a new one.
  if (hashObject_ && hashObject_->GetHashSize() != GetHashSize()) {
    hashObject_ = nullptr;
    hashedLength_ = -1;
  }
  return GetHandshakeHash();
}

const TBytes& TTls13HandshakeProtocol::GetEmptyHash() {
  // The cached value is checked by its size alone. That is enough because the two possible hashes
  // differ in length, 32 and 48 bytes.
  if (static_cast<int32_t>(emptyHash_.size()) != GetHashSize()) {
    TRef<THashAlgorithm> h = NewHash();
    emptyHash_ = h->ComputeHashBuffer(nullptr, 0);
  }
  return emptyHash_;
}

TBytes TTls13HandshakeProtocol::HKDFExtract(const TBytes& salt, const TBytes& ikm) const {
  THMAC mac(GetHashClass(), salt);
  return mac.ComputeHashBuffer(ikm.data(), ikm.size());
}

TBytes TTls13HandshakeProtocol::HKDFExpand(const TBytes& prk, std::span<const uint8_t> info, int32_t length) const {
  THMACDeriveKeyBytes expand(GetHashClass(), info, prk);
  return expand.GetBytes(length);
}

// Builds the HkdfLabel structure and expands the secret with it. For the label "key" and 16 bytes
// of output, info is 00 10 for the length, 09 for the label size, "tls13 key", then 00 for the
// empty context: 13 bytes in all.
TBytes TTls13HandshakeProtocol::HKDFExpandLabel(const TBytes& secret, std::string_view label,
                                                std::span<const uint8_t> context, int32_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // An oversized context is answered with an alert, while a bad label or length below is a plain
  // error, as those come from the calling code. Both checks keep a size from being cut off when it
  // is stored in its one- or two-byte field.
  if (context.size() > 255) Alert(TJxAlertDescription::adDecodeError, seInvalidInputArgs);
  if (kPrefix.size() + label.size() > 255 || length < 0 || length > 0xFFFF) throw EJxError(seInvalidInputArgs);
  TBytes info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  TBytes out = HKDFExpand(secret, info, length);
  WipeBytes(info);
  return out;
}

// The caller passes a finished hash, not the messages. The output has the length of the suite's
// hash, so it can serve as the key of a further extract or expand step.
TBytes TTls13HandshakeProtocol::DeriveSecret(const TBytes& secret, std::string_view label,
                                             std::span<const uint8_t> transcriptHash) {
  return HKDFExpandLabel(secret, label, transcriptHash, GetHashSize());
}

// --- transcript -------------------------------------------------------------------------------------

void TTls13HandshakeProtocol::SaveTranscriptHash() { Replace(savedTranscriptHash_, TranscriptHash()); }

void TTls13HandshakeProtocol::RestartTranscript() {
  // The saved hash must cover the first ClientHello alone. When none was saved, the transcript as
  // it stands now is hashed, so this has to run before the HelloRetryRequest is added.
  if (savedTranscriptHash_.empty()) SaveTranscriptHash();
  // message_hash: a handshake header of type 254 around Hash(ClientHello1).
  TBytes synthetic(4 + savedTranscriptHash_.size());
  synthetic[0] = kMessageHashType;
  // The two upper length bytes stay zero, since a hash of 32 or 48 bytes fits in the last one.
  // With SHA-256 the message is FE 00 00 20 and the hash, 36 bytes.
  synthetic[3] = static_cast<uint8_t>(savedTranscriptHash_.size());
  std::memcpy(synthetic.data() + 4, savedTranscriptHash_.data(), savedTranscriptHash_.size());
  if (transcriptLength_ > 0) SecureZero(transcript_.data(), static_cast<size_t>(transcriptLength_));
  transcriptLength_ = 0;
  // The transcript has been replaced and not merely extended, so the cached hash no longer
  // describes it. The value -1 matches no length and forces a new computation.
  hashedLength_ = -1;
  AddHandshakeData(synthetic.data(), static_cast<int32_t>(synthetic.size()));
  WipeBytes(synthetic);
}

// --- stages -------------------------------------------------------------------------------------------

void TTls13HandshakeProtocol::ComputeEarlySecret(const TBytes& psk) {
  const int32_t h = GetHashSize();
  TBytes zeros(static_cast<size_t>(h), 0);
  TBytes early = HKDFExtract({}, psk.empty() ? zeros : psk);
  TWipeScope wipe{{&early}};
  WipeBytes(binderKey_);
  WipeBytes(binderFinishedKey_);
  if (!psk.empty()) {
    binderKey_ = DeriveSecret(early, "res binder", GetEmptyHash());
    binderFinishedKey_ = HKDFExpandLabel(binderKey_, "finished", {}, h);
  }
  Replace(secret_, DeriveSecret(early, "derived", GetEmptyHash()));
}

// Must run when the transcript ends with the ServerHello, because both traffic secrets are bound
// to its hash at this moment. The two secrets are stored twice: as the current ones for the
// ciphers and as the handshake ones, which the Finished messages still need after the current ones
// have moved on.
void TTls13HandshakeProtocol::ComputeHandshakeSecret(const TBytes& shared) {
  // Each stage is entered explicitly: a missing early stage is the
  // handshake layer's fault, not a reason to invent one.
  if (secret_.empty()) throw EJxError(seInvalidOperation);
  TBytes hs = HKDFExtract(secret_, shared);
  TWipeScope wipe{{&hs}};
  const TBytes h = TranscriptHash();
  Replace(clientHandshakeTrafficSecret_, DeriveSecret(hs, "c hs traffic", h));
  Replace(serverHandshakeTrafficSecret_, DeriveSecret(hs, "s hs traffic", h));
  Replace(clientTrafficSecret_, clientHandshakeTrafficSecret_);
  Replace(serverTrafficSecret_, serverHandshakeTrafficSecret_);
  Replace(secret_, DeriveSecret(hs, "derived", GetEmptyHash()));
}

// Must run when the transcript ends with the server's Finished, before any client message that
// follows it is added. It switches the current secrets of both directions, but leaves the
// handshake secrets alone, so a client can still compute its own Finished. The master secret
// remains in secret_ for ComputeResumptionSecret.
void TTls13HandshakeProtocol::ComputeApplicationSecrets() {
  if (secret_.empty()) throw EJxError(seInvalidOperation);
  TBytes zeros(static_cast<size_t>(GetHashSize()), 0);
  TBytes master = HKDFExtract(secret_, zeros);
  const TBytes h = TranscriptHash();
  Replace(clientApplicationTrafficSecret_, DeriveSecret(master, "c ap traffic", h));
  Replace(serverApplicationTrafficSecret_, DeriveSecret(master, "s ap traffic", h));
  Replace(clientTrafficSecret_, clientApplicationTrafficSecret_);
  Replace(serverTrafficSecret_, serverApplicationTrafficSecret_);
  Replace(secret_, std::move(master));
}

// Must run after the client's Finished is in the transcript. It ends the schedule by wiping the
// master secret, so another call, or a later stage without a new early stage, raises
// seInvalidOperation.
void TTls13HandshakeProtocol::ComputeResumptionSecret() {
  if (secret_.empty()) throw EJxError(seInvalidOperation);
  Replace(resumptionMasterSecret_, DeriveSecret(secret_, "res master", TranscriptHash()));
  WipeBytes(secret_);
}

// Steps the client's secret to its next generation, as a KeyUpdate demands. The old secret is
// wiped and cannot be recovered from the new one. This changes no cipher: CreateCipherSuite must
// be called afterwards for the new key and IV.
void TTls13HandshakeProtocol::UpdateClientTrafficSecret() {
  Replace(clientApplicationTrafficSecret_,
          HKDFExpandLabel(clientApplicationTrafficSecret_, "traffic upd", {}, GetHashSize()));
  Replace(clientTrafficSecret_, clientApplicationTrafficSecret_);
}

void TTls13HandshakeProtocol::UpdateServerTrafficSecret() {
  Replace(serverApplicationTrafficSecret_,
          HKDFExpandLabel(serverApplicationTrafficSecret_, "traffic upd", {}, GetHashSize()));
  Replace(serverTrafficSecret_, serverApplicationTrafficSecret_);
}

// Installs secrets obtained elsewhere in place of the schedule's. The flag selects which second
// pair is filled; the other pair and secret_ keep their values.
void TTls13HandshakeProtocol::SetTrafficSecrets(const TBytes& clientSecret, const TBytes& serverSecret,
                                                bool handshake) {
  Replace(clientTrafficSecret_, clientSecret);
  Replace(serverTrafficSecret_, serverSecret);
  Replace(handshake ? clientHandshakeTrafficSecret_ : clientApplicationTrafficSecret_, clientSecret);
  Replace(handshake ? serverHandshakeTrafficSecret_ : serverApplicationTrafficSecret_, serverSecret);
}

std::unique_ptr<TCipherSuite> TTls13HandshakeProtocol::CreateCipherSuite(TJxSSLCipherAlgorithm suite, int direction) {
  const TJxCipherSuiteInfo& info = SuiteInfo(suite);
  if (!info.IsAEAD()) throw EJxError(seInvalidInputArgs);
  TSymmetricClass cipherClass = SuiteCipherClass(info.Cipher);
  if (cipherClass == nullptr) throw EJxError(seInvalidCipherAlgorithm);
  auto result = std::make_unique<TCipherSuite>();
  // Derives key and IV from one direction's secret. The 12 bytes are the nonce length of the TLS
  // 1.3 suites, whatever the key length; an AES-128 suite takes a 16-byte key beside it.
  auto make = [&](const TBytes& secret, TRef<TSymmetricAlgorithm>& cipher, TBytes& iv) {
    TBytes key = HKDFExpandLabel(secret, "key", {}, info.KeyLength);
    TWipeScope wipe{{&key}};
    iv = HKDFExpandLabel(secret, "iv", {}, 12);
    cipher = cipherClass->Create();
    cipher->SetMode(info.Mode);
    cipher->SetKey(key);
  };
  // A side writes with its own secret and reads with the peer's. Since the current secrets are
  // read here, a direction must be created after the stage or update that sets its secret.
  const TBytes& own = serverSide_ ? serverTrafficSecret_ : clientTrafficSecret_;
  const TBytes& peer = serverSide_ ? clientTrafficSecret_ : serverTrafficSecret_;
  if (direction == kDirectionWrite || direction == kDirectionBoth) make(own, result->WriteCipher, result->WriteIV);
  if (direction == kDirectionRead || direction == kDirectionBoth) make(peer, result->ReadCipher, result->ReadIV);
  return result;
}

// --- Finished ----------------------------------------------------------------------------------------

TBytes TTls13HandshakeProtocol::FinishedValue(const TBytes& base) {
  TBytes finishedKey = HKDFExpandLabel(base, "finished", {}, GetHashSize());
  TWipeScope wipe{{&finishedKey}};
  const TBytes& h = TranscriptHash();
  THMAC mac(GetHashClass(), finishedKey);
  return mac.ComputeHashBuffer(h.data(), h.size());
}

void TTls13HandshakeProtocol::WriteFinished(THandshakeMessage& message) {
  TBytes& handshakeSecret = serverSide_ ? serverHandshakeTrafficSecret_ : clientHandshakeTrafficSecret_;
  const TBytes& current = serverSide_ ? serverTrafficSecret_ : clientTrafficSecret_;
  // During the handshake the handshake secret is the base, even if the current one is already the
  // application secret. It is wiped after use, so a Finished sent later, for post-handshake
  // authentication, falls back to the current application secret as RFC 8446 prescribes.
  TBytes v = FinishedValue(handshakeSecret.empty() ? current : handshakeSecret);
  message.WriteBuf(v);
  WipeBytes(v);
  WipeBytes(handshakeSecret);
}

void TTls13HandshakeProtocol::CheckFinished(const uint8_t* data, int32_t count) {
  TBytes& handshakeSecret = serverSide_ ? clientHandshakeTrafficSecret_ : serverHandshakeTrafficSecret_;
  const TBytes& current = serverSide_ ? clientTrafficSecret_ : serverTrafficSecret_;
  TBytes expected = FinishedValue(handshakeSecret.empty() ? current : handshakeSecret);
  TWipeScope wipe{{&expected}};
  WipeBytes(handshakeSecret);
  // The length is compared first, so the constant-time comparison does not read past the end of
  // either array.
  if (count != static_cast<int32_t>(expected.size())) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  if (ConstantTimeCompare(expected.data(), data, count) != 0)
    Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// --- CertificateRequest and Certificate ------------------------------------------------------------

void TTls13HandshakeProtocol::WriteCertificateRequest(THandshakeMessage& message, const TJxDistinguishedNameDerList*) {
  WipeBytes(certificateRequestContext_);
  if (!owner_->Handshaking()) {
    // Post-handshake authentication: a context the answer must echo.
    certificateRequestContext_.assign(16, 0);
    JxRandomGenerator()->Random(certificateRequestContext_.data(), 16);
  }
  message.WriteBuf8(certificateRequestContext_);
  auto schemes = TTLSSignatureAlgorithmsExtension::CreateDefault();
  // The outer length counts the extension's type and size fields (4 bytes), the list length (2)
  // and 2 bytes a scheme. With 8 schemes it is 22, and the extension's own size below is 18. Both
  // rely on WriteData writing the list length and then the schemes.
  message.WriteInt16(static_cast<uint32_t>(4 + 2 + 2 * schemes->Count));
  message.WriteInt16(ExtensionTypeCode(TTLSExtensionType::etSignatureAlgorithms));
  message.WriteInt16(static_cast<uint32_t>(2 + 2 * schemes->Count));
  schemes->WriteData(message);
}

std::unique_ptr<TJxDistinguishedNameDerList> TTls13HandshakeProtocol::ReadCertificateRequest(THandshakeMessage& message) {
  try {
    // Kept because WriteCertificateList must send the same context back in the answer.
    peerCertificateRequestContext_ = message.ReadBytes(message.ReadInt8());
    if (message.RestCount() < 2) throw EJxError(seInvalidMessage);
    TTLSHelloExtensions extensions;
    extensions.Parse(message, false);
    if (message.RestCount() != 0) throw EJxError(seInvalidMessage);
    peerRequestSchemes_.clear();
    if (const auto* schemes = extensions.Find<TTLSSignatureAlgorithmsExtension>())
      for (int i = 0; i < schemes->Count; ++i) peerRequestSchemes_.push_back(schemes->GetScheme(i));
  } catch (const EJxAlertError&) {
    throw;
  } catch (const EJxError&) {
    Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  }
  // The result is empty because a TLS 1.3 request has no field for authority names. What the
  // request asked for is left in peerRequestSchemes_, where WriteCertificateVerify looks it up.
  return std::make_unique<TJxDistinguishedNameDerList>();
}

void TTls13HandshakeProtocol::WriteCertificateList(THandshakeMessage& message, const TJxTlsCertificateList* list) {
  // The context of the request answered (empty during the handshake).
  message.WriteBuf8(peerCertificateRequestContext_);
  const int32_t at = message.EndPosition();
  // Leaves room for the list's 24-bit length, which is known only once the entries are written. A
  // null list or one with only null entries produces length 0, the form in which a client declines
  // to send a certificate.
  message.AddSpace(3);
  if (list != nullptr)
    for (const auto& c : *list) {
      if (!c) continue;
      message.WriteBuf24(c->GetRawData());
      message.WriteInt16(0);  // no certificate extensions
    }
  message.SetInt24(static_cast<uint32_t>(message.EndPosition() - at - 3), at);
}

void TTls13HandshakeProtocol::ReadCertificateList(THandshakeMessage& message, TJxTlsCertificateList& list) {
  auto bad = [this] { Alert(TJxAlertDescription::adDecodeError, seInvalidMessage); };
  try {
    const TBytes context = message.ReadBytes(message.ReadInt8());
    // The answer must carry the context of our own request. It is empty during the handshake, and
    // a peer that invents or alters one is refused.
    if (context != certificateRequestContext_) bad();
    const uint32_t total = message.ReadInt24();
    // The list must fill the rest of the message exactly, so the loop below can run until no bytes
    // remain.
    if (total != static_cast<uint32_t>(message.RestCount())) bad();
    while (message.RestCount() > 0) {
      const uint32_t n = message.ReadInt24();
      if (n > static_cast<uint32_t>(message.RestCount())) bad();
      const auto der = message.ReadSpan(n);
      list.push_back(ImportReceivedCertificate(der, list.size() + 1));
      const uint32_t extensions = message.ReadInt16();
      if (extensions > static_cast<uint32_t>(message.RestCount())) bad();
      message.Skip(extensions);
    }
  } catch (const EJxAlertError&) {
    throw;
  } catch (const EJxError&) {
    bad();
  }
}

// --- CertificateVerify -----------------------------------------------------------------------------

void TTls13HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  using S = TJxSSLSignatureScheme;
  // The switch picks a default by key type, which is used when the peer's list is empty. Otherwise
  // the loop below replaces it with the first entry that fits, in the peer's order of preference.
  S scheme;
  switch (certificate->SignatureKey()) {
    case TJxTlsSignatureKey::RSA:
      scheme = S::ssRSA_PSS_RSAE_SHA256;
      break;
    case TJxTlsSignatureKey::RSAPSS:
      scheme = PSSKeyScheme(*certificate);
      break;
    case TJxTlsSignatureKey::ECDSA: {
      const TJxHashKind h = CurveHash(certificate->KeyBitCount());
      scheme = h == hkSHA512   ? S::ssECDSA_SECP521r1_SHA512
               : h == hkSHA384 ? S::ssECDSA_SECP384r1_SHA384
                               : S::ssECDSA_SECP256r1_SHA256;
      break;
    }
    case TJxTlsSignatureKey::Ed25519:
      scheme = S::ssEd25519;
      break;
    default:
      Alert(TJxAlertDescription::adUnsupportedCertificate, seCannotSignData);
  }
  // The first scheme the peer named that the key may sign with (the
  // ClientHello's for a server, the CertificateRequest's for a client).
  std::vector<TJxSSLSignatureScheme> named;
  if (!serverSide_) {
    named = peerRequestSchemes_;
  } else if (TTLSHelloExtensions* hello = owner_->Options()->ClientHelloExtensions) {
    if (auto* offered = hello->Find<TTLSSignatureAlgorithmsExtension>())
      for (int i = 0; i < offered->Count; ++i) named.push_back(offered->GetScheme(i));
  }
  bool offered = false;
  for (S s : named)
    if (SchemeFits(SchemeInfo(s), *certificate)) {
      scheme = s;
      offered = true;
      break;
    }
  // The scheme must be one the peer named (RFC 8446 4.4.3): a key that
  // fits none of them (an RSASSA-PSS key bound to another hash) signs
  // nothing, and says so.
  if (!named.empty() && !offered)
    Alert(TJxAlertDescription::adHandshakeFailure, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // A key that can make none of them (an RSASSA-PSS key whose parameters
  // allow no TLS scheme) signs nothing rather than outside its bounds.
  if (!SchemeFits(SchemeInfo(scheme), *certificate))
    Alert(TJxAlertDescription::adUnsupportedCertificate, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const auto& info = SchemeInfo(scheme);
  // The transcript must end with this side's Certificate message at this point, since the peer
  // hashes the same messages before it checks the signature.
  const TBytes input = SchemeSignedInput(info, {SignedContent(serverSide_, TranscriptHash())});
  const TBytes signature = certificate->SignHash(input, info.Hash, SchemePaddingCode(info.Padding));
  message.WriteInt16(info.Code);
  message.WriteBuf16(signature);
}

void TTls13HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& message,
                                                      const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(sePeerCertificateNotReceived);
  const uint8_t s = TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(message.ReadInt16()));
  if (s == kNoSignatureScheme) Alert(TJxAlertDescription::adDecryptError, seInvalidSignatureSchemeAlgorithm);
  const auto& info = SchemeInfo(static_cast<TJxSSLSignatureScheme>(s));
  const uint32_t length = message.ReadInt16();
  if (length == 0) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  if (!SchemeKeyMatches(info, *certificate))
    Alert(TJxAlertDescription::adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (info.Hash == hkSHA1) Alert(TJxAlertDescription::adInsufficientSecurity, seInvalidHashAlgorithm);
  // RSA signatures of TLS 1.3 are PSS (RFC 8446 section 4.4.3).
  if (info.Key == TJxSchemeKey::RSA && info.Padding != TJxSchemePadding::PSS)
    Alert(TJxAlertDescription::adIllegalParameter, seInvalidSignatureSchemeAlgorithm);
  const TBytes signature = message.ReadBytes(length);
  // Ed25519 takes the content itself, the other schemes its digest.
  const TBytes input = SchemeSignedInput(info, {SignedContent(!serverSide_, TranscriptHash())});
  if (!certificate->VerifyHash(input, signature, info.Hash, SchemePaddingCode(info.Padding)))
    Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// --- tickets and binders ---------------------------------------------------------------------------

void TTls13HandshakeProtocol::WriteNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) {
  if (resumptionMasterSecret_.empty()) throw EJxError(seInvalidOperation);
  // The session has to carry the resumption secret before the ticket is made from it, because the
  // ticket is what brings that secret back in SelectResumptionTicket.
  session.SetMasterSecret(resumptionMasterSecret_);
  auto t = CreateNewSessionTicket(session);
  message.WriteInt32(t->Lifetime);
  message.WriteInt32(t->AgeAdd);
  message.WriteBuf8(t->Nonce);
  message.WriteBuf16(t->Ticket);
  message.WriteInt16(0);  // no extensions
}

void TTls13HandshakeProtocol::ReadNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) {
  auto t = std::make_unique<TJxNewSessionTicketExt>();
  try {
    // A client keeps a ticket for at most seven days (RFC 8446 4.6.1).
    t->Lifetime = std::min<uint32_t>(message.ReadInt32(), kMaxTicketLifetime);
    t->AgeAdd = message.ReadInt32();
    t->Nonce = message.ReadBytes(message.ReadInt8());
    t->Ticket = message.ReadBytes(message.ReadInt16());
    if (t->Ticket.empty()) throw EJxError(seInvalidMessage);
    if (message.RestCount() < 2) throw EJxError(seInvalidMessage);
    t->Extensions->Parse(message, false);
    if (message.RestCount() != 0) throw EJxError(seInvalidMessage);
  } catch (const EJxAlertError&) {
    throw;
  } catch (const EJxError&) {
    Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  }
  // Records the local time of receipt, from which the ticket's age can be counted.
  t->CreationTime = static_cast<uint32_t>(GetUnixTime());
  session.Tickets.Add(std::move(t));
  session.SetMasterSecret(resumptionMasterSecret_);
}

// Gives each ticket its own psk: the ticket's nonce is the context of the "resumption" expansion,
// so tickets issued from one resumption secret yield different keys.
TBytes TTls13HandshakeProtocol::ComputeBinder(const TBytes& resumptionSecret, const TBytes& nonce,
                                              std::span<const uint8_t> partialHello) {
  const int32_t h = GetHashSize();
  TBytes psk = HKDFExpandLabel(resumptionSecret, "resumption", nonce, h);
  TWipeScope wipe{{&psk}};
  return ComputeBinderFromPsk(psk, partialHello);
}

TBytes TTls13HandshakeProtocol::ComputeBinderFromPsk(const TBytes& psk, std::span<const uint8_t> partialHello) {
  // This also leaves secret_ ready for ComputeHandshakeSecret with this psk. A caller that gives
  // up the psk has to wipe it or run the early stage again.
  ComputeEarlySecret(psk);
  // Transcript-Hash(messages so far, Truncate(ClientHello)): after a
  // HelloRetryRequest the messages so far are message_hash and the request.
  TRef<THashAlgorithm> hash = NewHash();
  // The hello being bound must not be in transcript_ yet, or it would be hashed twice.
  hash->HashCore(transcript_.data(), 0, transcriptLength_);
  hash->HashCore(partialHello.data(), 0, static_cast<int32_t>(partialHello.size()));
  const TBytes digest = hash->HashFinal();
  THMAC mac(GetHashClass(), binderFinishedKey_);
  return mac.ComputeHashBuffer(digest.data(), digest.size());
}

void TTls13HandshakeProtocol::WriteBinders(THandshakeMessage& message, const TBytes& resumptionSecret,
                                           const TBytes& nonce) {
  const int32_t h = GetHashSize();
  const auto bytes = message.Bytes();
  // One identity: the binders list ends the message as
  // length(2) | binder length(1) | binder(h).
  if (bytes.size() < static_cast<size_t>(h + 3 + 4)) throw EJxError(seInvalidInputArgs);
  const size_t partial = bytes.size() - static_cast<size_t>(h + 3);
  ByteReader tail(bytes.subspan(partial));
  if (tail.U16BE() != static_cast<uint32_t>(h + 1) || tail.U8() != static_cast<uint32_t>(h))
    throw EJxError(seInvalidInputArgs);
  TBytes binder = ComputeBinder(resumptionSecret, nonce, bytes.subspan(0, partial));
  // Bytes() begins at the 4-byte header before the body, so this position is the message's end
  // less the binder's length.
  const int32_t at = message.BodyStart() - 4 + static_cast<int32_t>(bytes.size()) - h;
  message.SetBytes(binder.data(), binder.size(), at);
  WipeBytes(binder);
}

int TTls13HandshakeProtocol::SelectResumptionTicket(const THandshakeMessage& clientHello,
                                                    const TTLSHelloExtensions& extensions,
                                                    TJxSSLSessionInfo& session) {
  const auto* psk = extensions.Find<TTLSPreSharedKeyExtension>();
  if (psk == nullptr || psk->GetIdentityCount() == 0) return -1;
  // The binders list ends the ClientHello; its length comes from what was
  // received, every identity with its binder.
  size_t bindersLength = 2;
  for (int i = 0; i < psk->GetIdentityCount(); ++i) {
    const TBytes& b = psk->GetIdentity(i)->Binder;
    if (b.empty()) Alert(TJxAlertDescription::adIllegalParameter, seInvalidMessage);
    bindersLength += 1 + b.size();
  }
  const auto bytes = clientHello.Bytes();
  if (bindersLength >= bytes.size()) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  const auto partial = bytes.subspan(0, bytes.size() - bindersLength);
  // The binder's hash is the ticket suite's: the live session takes that
  // suite while a binder is computed (the suite choice that follows sets it
  // again).
  TJxSSLSessionInfo& live = owner_->SessionInfo();
  const TJxSSLCipherAlgorithm suiteBefore = live.CipherAlgorithm;
  for (int i = 0; i < psk->GetIdentityCount(); ++i) {
    const TJxNewSessionTicket* identity = psk->GetIdentity(i);
    TJxSSLSessionInfo candidate;
    // The reader keeps the obfuscated ticket age in Lifetime.
    if (!DecryptSessionTicket(identity->Ticket, candidate, identity->Lifetime)) continue;
    // A ticket from another protocol version, or with a suite that TLS 1.3 does not allow, is
    // passed over before its secret is used.
    if (candidate.Protocol != TJxSSLProtocol::spTls13 ||
        !SuiteInfo(candidate.CipherAlgorithm).AllowedFor(TJxSSLProtocol::spTls13))
      continue;
    live.CipherAlgorithm = candidate.CipherAlgorithm;
    TBytes binder = ComputeBinder(candidate.MasterSecret(), candidate.TicketNonce, partial);
    const bool same = binder.size() == identity->Binder.size() &&
                      ConstantTimeCompare(binder.data(), identity->Binder.data(), static_cast<int32_t>(binder.size())) == 0;
    WipeBytes(binder);
    // On a match the live session keeps the ticket's suite, and secret_ keeps the early stage that
    // ComputeBinder entered, so the handshake secret can follow directly. The returned index names
    // the chosen identity.
    if (same) {
      session.Protocol = candidate.Protocol;
      session.CipherAlgorithm = candidate.CipherAlgorithm;
      session.Compression = candidate.Compression;
      session.TicketNonce = candidate.TicketNonce;
      session.SetMasterSecret(candidate.MasterSecret());
      return i;
    }
    // ComputeBinder has entered the early stage with this ticket's psk. Its results are removed so
    // that a refused ticket cannot influence the key schedule.
    WipeBytes(secret_);
    WipeBytes(binderKey_);
    WipeBytes(binderFinishedKey_);
  }
  // With no ticket chosen the suite goes back to what it was. The caller must then start the
  // schedule itself with ComputeEarlySecret and an empty psk.
  live.CipherAlgorithm = suiteBefore;
  return -1;
}

}  // namespace zq
