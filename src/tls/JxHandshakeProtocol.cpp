// The handshake protocol service and the session tickets (see
// JxHandshakeProtocol.h).
#include "tls/JxHandshakeProtocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto/JxCipher.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "tls/JxLayers.h"
#include "support/ProcessLocks.h"

namespace zq {

// Carries the state that handshake steps share and does the work built on it: the transcript of
// handshake bytes, its hash, the master secret, certificate lists, the signatures used before TLS
// 1.2, and session tickets. Messages enter through AddMessage; the hash, the extended master
// secret and CertificateVerify all depend on what has been added by then, so the order of calls
// matters. Tickets carry the session state to the client, encrypted under process-wide keys that
// rotate, and DecryptSessionTicket restores it on resumption. Failed checks on peer data go
// through Alert, and the code after them relies on it not returning.
THandshakeProtocolService::THandshakeProtocolService(THandshakeLayer* owner, bool serverSide)
    : owner_(owner), serverSide_(serverSide) {
  if (owner == nullptr) throw EJxError(seInvalidInputArgs);
}

THandshakeProtocolService::~THandshakeProtocolService() { ClearSecrets(); }

void THandshakeProtocolService::TakeOver(THandshakeProtocolService& source) {
  // The old secrets are wiped before the moves, because a move assignment would release their
  // storage with the contents still in it.
  ClearSecrets();
  transcript_ = std::move(source.transcript_);
  transcriptLength_ = source.transcriptLength_;
  masterSecret_ = std::move(source.masterSecret_);
  source.transcript_.clear();
  source.transcriptLength_ = 0;
  source.masterSecret_.clear();
  // Forces the next GetHandshakeHash to hash the transcript that was taken over.
  hashedLength_ = -1;
}

TJxSSLCipherAlgorithm THandshakeProtocolService::GetCipherAlgorithm() const {
  return owner_->SessionInfo().CipherAlgorithm;
}

void THandshakeProtocolService::Alert(TJxAlertDescription alert, TJxErrorCode code) { owner_->SendAlert(alert, code); }

// Turns one received certificate into an object or ends the handshake. Only seBrokenKey gets its
// own alert and text; other failures, including other EJxError codes, fall through to the decode
// error at the end. index serves the error text only and counts from 1 in ReadCertificateList.
std::shared_ptr<TJxTlsCertificate> THandshakeProtocolService::ImportReceivedCertificate(std::span<const uint8_t> der,
                                                                                      size_t index) {
  try {
    return ImportTlsCertificate(der.data(), der.size());
  } catch (const EJxError& e) {
    // A certificate that decodes but whose key is beyond the bounds of
    // every key from outside is refused as such, with the reason.
    if (e.ErrorCode() == seBrokenKey)
      owner_->SendAlert(TJxAlertDescription::adBadCertificate, seBrokenKey,
                        Format("Certificate %d of the peer's chain was refused: %s",
                               {static_cast<int64_t>(index), e.what()}));
  } catch (const std::exception&) {
  }
  // There is no value to return after this call, so Alert has to leave by an exception.
  Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
}

void THandshakeProtocolService::ClearSecrets() {
  // transcriptLength_ is the used part of the array and transcript_.size() the room in it. Only
  // the used part holds handshake bytes, and the array itself is kept for reuse.
  if (transcriptLength_ > 0) SecureZero(transcript_.data(), static_cast<size_t>(transcriptLength_));
  transcriptLength_ = 0;
  hashedLength_ = -1;
  WipeBytes(masterSecret_);
  WipeBytes(transcriptHash_);
}

void THandshakeProtocolService::SetMasterSecret(const TBytes& secret) {
  // Without this test, passing the member itself would wipe the secret before it is copied.
  if (&secret == &masterSecret_) return;
  WipeBytes(masterSecret_);
  masterSecret_ = secret;
}

void THandshakeProtocolService::AddMessage(const THandshakeMessage& message) {
  const auto b = message.Bytes();
  AddHandshakeData(b.data(), static_cast<int32_t>(b.size()));
}

// Appends to the transcript, with counts of zero or less ignored. data must not point into
// transcript_, since a growing call wipes the old array before copying from data.
void THandshakeProtocolService::AddHandshakeData(const uint8_t* data, int32_t count) {
  if (count <= 0) return;
  const size_t need = static_cast<size_t>(transcriptLength_) + static_cast<size_t>(count);
  if (transcript_.size() < need) {
    // Grown into a new array so that the old bytes can be wiped.
    const size_t grown = std::max(need, transcript_.empty() ? size_t{16384} : transcript_.size() * 3 / 2);
    TBytes bigger(grown);
    if (transcriptLength_ > 0) std::memcpy(bigger.data(), transcript_.data(), static_cast<size_t>(transcriptLength_));
    WipeBytes(transcript_);
    transcript_ = std::move(bigger);
  }
  std::memcpy(transcript_.data() + transcriptLength_, data, static_cast<size_t>(count));
  transcriptLength_ += count;
}

// Hashes the whole transcript again whenever its length differs from the one last hashed. Length
// is enough as a key because bytes are only appended until ClearSecrets or TakeOver resets
// hashedLength_ to -1. The reference returned is to the member, so a later call can change what it
// shows.
const TBytes& THandshakeProtocolService::GetHandshakeHash() {
  if (!hashObject_) hashObject_ = CreateHandshakeHash();
  if (hashedLength_ != transcriptLength_) {
    hashObject_->Initialize();
    WipeBytes(transcriptHash_);
    transcriptHash_ = hashObject_->ComputeHashBuffer(transcript_.data(), static_cast<size_t>(transcriptLength_));
    hashedLength_ = transcriptLength_;
  }
  return transcriptHash_;
}

// For the extended master secret the transcript must already hold the messages up to and including
// ClientKeyExchange, since its hash takes the place of the two randoms.
void THandshakeProtocolService::CalcMasterSecret(const TBytes& preMasterSecret) {
  if (owner_->ExtendedMasterSecret) {
    const TBytes hash = GetHandshakeHash();
    ComputeMasterSecret(preMasterSecret, hash, "extended master secret");
  } else {
    const auto& r = owner_->Randoms();
    ComputeMasterSecret(preMasterSecret, TBytes(r.begin(), r.end()), "master secret");
  }
  TTLSHelloExtensions* server = owner_->Options()->ServerHelloExtensions;
  TJxSSLSessionInfo& session = owner_->SessionInfo();
  // The session keeps the secret only if it can be resumed later, by a ticket or by a session ID.
  if ((server != nullptr && server->Find<TTLSSessionTicketExtension>() != nullptr) || !session.SessionID.empty())
    session.SetMasterSecret(masterSecret_);
}

// --- certificates -----------------------------------------------------------------

void THandshakeProtocolService::WriteCertificateList(THandshakeMessage& message, const TJxTlsCertificateList* list) {
  if (list == nullptr) {
    message.WriteInt24(0);
    return;
  }
  // The total is not known yet, so three bytes are reserved and patched after the loop. With at =
  // 4 and one certificate of 1000 bytes the message ends at 1010, and 1010 - 4 - 3 gives 1003, the
  // certificate plus its own prefix.
  const int32_t at = message.EndPosition();
  message.AddSpace(3);
  for (const auto& c : *list) message.WriteBuf24(c->GetRawData());
  message.SetInt24(static_cast<uint32_t>(message.EndPosition() - at - 3), at);
}

void THandshakeProtocolService::ReadCertificateList(THandshakeMessage& message, TJxTlsCertificateList& list) {
  const uint32_t total = message.ReadInt24();
  // The list has to fill the rest of the message exactly; trailing bytes are refused as well as a
  // short list.
  if (total != static_cast<uint32_t>(message.RestCount())) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  while (message.RestCount() > 0) {
    const uint32_t n = message.ReadInt24();
    // Tested ahead of ReadSpan so that the peer gets a decode error alert; ReadSpan on its own
    // would only throw.
    if (n > static_cast<uint32_t>(message.RestCount())) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
    const auto der = message.ReadSpan(n);
    list.push_back(ImportReceivedCertificate(der, list.size() + 1));
  }
}

void THandshakeProtocolService::WriteCertificateRequest(THandshakeMessage& message,
                                                        const TJxDistinguishedNameDerList* authorities) {
  message.WriteInt8(2);
  message.WriteInt8(1);   // rsa_sign
  message.WriteInt8(64);  // ecdsa_sign
  WriteSignatureSchemes(message);
  if (authorities == nullptr) {
    message.WriteInt16(0);
    return;
  }
  const int32_t at = message.EndPosition();
  message.AddSpace(2);
  for (const TBytes& dn : *authorities) message.WriteBuf16(dn);
  // Two names of 100 and 50 bytes take 102 and 52 with their prefixes, so the patched total is
  // 154.
  message.SetInt16(static_cast<uint32_t>(message.EndPosition() - at - 2), at);
}

namespace {

// A distinguished name's DER: one SEQUENCE filling the bytes exactly.
bool IsDerSequence(std::span<const uint8_t> der) {
  try {
    ByteReader r(der);
    if (r.U8() != 0x30) return false;
    size_t length = r.U8();
    // A first length byte below 0x80 is the length itself; otherwise its low seven bits count the
    // length bytes that follow, here one to three. 30 82 01 2C therefore needs exactly 300 more
    // bytes. 0x80 alone, the indefinite form, is not DER and is refused.
    if (length & 0x80) {
      const size_t n = length & 0x7F;
      if (n == 0 || n > 3) return false;
      length = static_cast<size_t>(r.BE(n));
    }
    return length == r.Remaining();
  } catch (const EReadPastEnd&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<TJxDistinguishedNameDerList> THandshakeProtocolService::ReadCertificateRequest(THandshakeMessage& message) {
  const uint32_t typeCount = message.ReadInt8();
  bool signingType = false;
  for (uint32_t i = 0; i < typeCount; ++i) {
    const uint32_t t = message.ReadInt8();
    if (t == 1 || t == 64) signingType = true;
  }
  ReadSignatureSchemes(message);
  auto names = std::make_unique<TJxDistinguishedNameDerList>();
  if (message.RestCount() == 0) return names;
  const uint32_t total = message.ReadInt16();
  if (total != static_cast<uint32_t>(message.RestCount())) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  while (message.RestCount() > 0) {
    const uint32_t n = message.ReadInt16();
    if (n == 0) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
    if (n > static_cast<uint32_t>(message.RestCount())) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
    const auto dn = message.ReadSpan(n);
    if (!IsDerSequence(dn)) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
    names->emplace_back(dn.begin(), dn.end());
  }
  // Null, unlike an empty list, tells the caller that the types held neither 1 nor 64. It is
  // decided after the names have been walked, so a malformed list has already raised its alert.
  if (!signingType) return nullptr;
  return names;
}

// --- signatures before TLS 1.2 ----------------------------------------------------------

TBytes THandshakeProtocolService::Md5Sha1(std::initializer_list<std::span<const uint8_t>> parts) const {
  THash_MD5 md5;
  THash_SHA1 sha1;
  for (auto p : parts) {
    md5.HashCore(p.data(), 0, static_cast<int32_t>(p.size()));
    sha1.HashCore(p.data(), 0, static_cast<int32_t>(p.size()));
  }
  TBytes out = md5.HashFinal();
  const TBytes s = sha1.HashFinal();
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

namespace {

// ECDSA signs the SHA-1 digest before TLS 1.2 (RFC 4492 section 5.4); RSA
// the 36-byte MD5 + SHA-1 digest without a DigestInfo.
struct TLegacyDigest {
  TBytes Digest;
  TJxHashKind Kind;
  uint8_t Padding;
};

}  // namespace

// Signs the transcript as it stands, so this message must be added to it only after the signature
// has been written. The key type alone picks the digest: SHA-1 for EC, the joined digest for the
// rest.
void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& message,
                                                       const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  const auto t = Transcript();
  TBytes digest, signature;
  if (certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
    THash_SHA1 sha1;
    digest = sha1.ComputeHashBuffer(t.data(), t.size());
    signature = certificate->SignHash(digest, hkSHA1, kPaddingNone);
  } else {
    digest = Md5Sha1({t});
    signature = certificate->SignHash(digest, hkNone, kPaddingPKCS1Signature);
  }
  message.WriteBuf16(signature);
}

// The transcript must end just before this message, as it did when the peer signed; adding the
// message first would make a good signature fail.
void THandshakeProtocolService::VerifyCertificateVerify(THandshakeMessage& message,
                                                        const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) Alert(TJxAlertDescription::adHandshakeFailure, seServerCertificateNotReceived);
  const TBytes signature = message.ReadBytes(message.ReadInt16());
  const auto t = Transcript();
  bool ok;
  if (certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
    THash_SHA1 sha1;
    ok = certificate->VerifyHash(sha1.ComputeHashBuffer(t.data(), t.size()), signature, hkSHA1, kPaddingNone);
  } else {
    ok = certificate->VerifyHash(Md5Sha1({t}), signature, hkNone, kPaddingPKCS1Signature);
  }
  if (!ok) Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// Signs the two randoms followed by the body written so far. The key exchange parameters must
// therefore be complete, and nothing else may be in the body.
void THandshakeProtocolService::SignServerKeyExchange(THandshakeMessage& message,
                                                      const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) Alert(TJxAlertDescription::adHandshakeFailure, seServerCertificateNotSpecified);
  const auto& r = owner_->Randoms();
  const auto body = message.Body();
  TBytes signature;
  if (certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
    THash_SHA1 sha1;
    sha1.HashCore(r.data(), 0, 64);
    sha1.HashCore(body.data(), 0, static_cast<int32_t>(body.size()));
    signature = certificate->SignHash(sha1.HashFinal(), hkSHA1, kPaddingNone);
  } else {
    signature = certificate->SignHash(Md5Sha1({r, body}), hkNone, kPaddingPKCS1Signature);
  }
  // body views the message's own bytes, which this write may move, so the signature is computed
  // before it.
  message.WriteBuf16(signature);
}

void THandshakeProtocolService::VerifyServerKeyExchange(THandshakeMessage& message,
                                                        const TJxTlsCertificate* certificate) {
  if (certificate == nullptr) Alert(TJxAlertDescription::adHandshakeFailure, seServerCertificateNotReceived);
  const auto& r = owner_->Randoms();
  // The signed parameters are what the caller has read so far, from BodyStart to Position. This
  // has to be taken before the signature is read, because that moves Position. For an uncompressed
  // P-256 point the parameters are 1 + 2 + 1 + 65 = 69 bytes, so Position is 73.
  const std::span<const uint8_t> params(message.Data() + message.BodyStart(),
                                        static_cast<size_t>(message.Position() - message.BodyStart()));
  const TBytes signature = message.ReadBytes(message.ReadInt16());
  bool ok;
  if (certificate->KeyAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
    THash_SHA1 sha1;
    sha1.HashCore(r.data(), 0, 64);
    sha1.HashCore(params.data(), 0, static_cast<int32_t>(params.size()));
    ok = certificate->VerifyHash(sha1.HashFinal(), signature, hkSHA1, kPaddingNone);
  } else {
    ok = certificate->VerifyHash(Md5Sha1({r, params}), signature, hkNone, kPaddingPKCS1Signature);
  }
  if (!ok) Alert(TJxAlertDescription::adDecryptError, seHashVerificationNotCorrespond);
}

// --- tickets ----------------------------------------------------------------------------

namespace {

// The process-wide ticket keys, in two generations, so that tickets issued shortly before a
// rotation can still be opened. Lock guards all the fields, and Rotate expects its caller to hold
// it.
struct TTicketKeys {
  std::mutex Lock;
  TBytes CurrentName, CurrentKey, PreviousName, PreviousKey;
  int64_t LastRotation = 0;
  bool ForceRotation = false;

  void Rotate() {
    // Wiped first, because the move below would release the old key's storage uncleared. On the
    // first rotation the current pair is empty and so the previous pair stays empty.
    WipeBytes(PreviousKey);
    PreviousName = std::move(CurrentName);
    PreviousKey = std::move(CurrentKey);
    CurrentName.assign(16, 0);
    CurrentKey.assign(16, 0);
    JxRandomGenerator()->Random(CurrentName.data(), 16);
    JxRandomGenerator()->Random(CurrentKey.data(), 16);
    LastRotation = GetUnixTime();
    ForceRotation = false;
  }
  ~TTicketKeys() {
    WipeBytes(CurrentKey);
    WipeBytes(PreviousKey);
  }
};

TTicketKeys& TicketKeys() {
  static TTicketKeys keys;
  return keys;
}
// Calling TicketKeys() here builds the keys during static initialization, before the entry itself
// is complete, so the mutex is also destroyed after the entry.
const TProcessLockEntry kTicketKeysLockEntry(TicketKeys().Lock, TProcessLockRank::TlsTicketKeys);

void GetTicketKeys(TJxSecurityOptions& options, TObject* sender, TBytes& name, TBytes& key) {
  if (options.OnGetTicketKeys) {
    options.OnGetTicketKeys(sender, name, key);
    return;
  }
  TTicketKeys& k = TicketKeys();
  std::lock_guard<std::mutex> g(k.Lock);
  // Rotation happens only when a ticket is being issued, not on a timer. The limit is one day in
  // seconds: an age of 86400 keeps the key and 86401 replaces it.
  if (k.CurrentKey.empty() || k.ForceRotation || GetUnixTime() - k.LastRotation > 86400) k.Rotate();
  // Copies are handed out, so a rotation in another thread cannot change a key in use. The caller
  // wipes its copy.
  name = k.CurrentName;
  key = k.CurrentKey;
}

// The key whose name begins the ticket, current before previous; empty when
// neither does.
TBytes FindTicketKey(TJxSecurityOptions& options, TObject* sender, const TBytes& ticket) {
  TBytes key;
  if (options.OnFindTicketKey) {
    options.OnFindTicketKey(sender, ticket, key);
    return key;
  }
  TTicketKeys& k = TicketKeys();
  std::lock_guard<std::mutex> g(k.Lock);
  // The test for an empty name matters: before the first or second rotation a name is empty, and
  // an empty prefix would match every ticket.
  auto starts = [&](const TBytes& name) {
    return !name.empty() && ticket.size() >= name.size() && std::equal(name.begin(), name.end(), ticket.begin());
  };
  if (starts(k.CurrentName)) return k.CurrentKey;
  if (starts(k.PreviousName)) return k.PreviousKey;
  return key;
}

// Covers the first 160 bytes: 16 of key name, 16 of IV and 128 of ciphertext. The 32-byte result
// is stored right behind them.
TBytes TicketMac(const TBytes& key, const uint8_t* data) {
  THMAC mac(HashClassOf<THash_SHA2_256>(), key);
  mac.HashCore(data, 0, 160);
  return mac.HashFinal();
}

// Works in place on 128 bytes, which is eight whole AES blocks, so the ciphertext takes up the
// same space as the plaintext.
void TicketCipher(const TBytes& key, const uint8_t* iv, uint8_t* data, bool encrypt) {
  TCipher_Rijndael aes;
  aes.SetMode(TSymmetricAlgorithm::ModeCBC);
  aes.SetKey(key);
  aes.SetIV(iv, 0, 16);
  if (encrypt)
    aes.EncryptBuffer(data, 0, 128, data, 0);
  else
    aes.DecryptBuffer(data, 0, 128, data, 0);
}

}  // namespace

// After one call tickets from the former key still open through the previous pair; a second call
// drops that key.
void RotateTicketKeysForTesting() {
  TTicketKeys& k = TicketKeys();
  std::lock_guard<std::mutex> g(k.Lock);
  k.Rotate();
}

// Builds a ticket as key name at 0, IV at 16, encrypted state at 32 and MAC at 160.
// DecryptSessionTicket reads the state from a buffer of its own, so each offset there is 32 less:
// the protocol at 48 here is plain[16] there. The two layouts must be changed together.
std::unique_ptr<TJxNewSessionTicketExt> THandshakeProtocolService::CreateNewSessionTicket(TJxSSLSessionInfo& session) {
  TJxSecurityOptions& options = *owner_->Options();
  auto t = std::make_unique<TJxNewSessionTicketExt>();
  t->CreationTime = static_cast<uint32_t>(GetUnixTime());
  // A negative setting becomes 0. DecryptSessionTicket clamps the option in the same way, so the
  // lifetime told to the client matches the one enforced.
  t->Lifetime = static_cast<uint32_t>(std::clamp(options.TicketLifetime, 0, TJxSecurityOptions::kMaxTicketLifetime));
  JxRandomGenerator()->Random(&t->AgeAdd, 4);
  t->Nonce.assign(8, 0);
  t->Nonce[7] = static_cast<uint8_t>(session.TicketCounter++);
  session.TicketNonce = t->Nonce;
  if (options.OnEncryptTicket) {
    options.OnEncryptTicket(nullptr, session, t->Ticket);
    return t;
  }
  TBytes name, key;
  GetTicketKeys(options, nullptr, name, key);
  // The built-in keys always have these sizes, so this catches a callback that supplied others or
  // none.
  if (name.size() != 16 || key.size() != 16) throw EJxError(seInternalError);
  TBytes& b = t->Ticket;
  b.assign(kTicketSize, 0);
  std::memcpy(b.data(), name.data(), 16);
  JxRandomGenerator()->Random(b.data() + 16, 16);
  WriteUInt32LE(t->CreationTime, b.data(), 32);
  std::memcpy(b.data() + 36, &t->AgeAdd, 4);
  std::memcpy(b.data() + 40, t->Nonce.data(), 8);
  b[48] = static_cast<uint8_t>(session.Protocol);
  const uint16_t code = SuiteInfo(session.CipherAlgorithm).CodeValue();
  b[49] = static_cast<uint8_t>(code >> 8);
  b[50] = static_cast<uint8_t>(code);
  b[51] = options.Compression == TJxCompression::csRequired ? 1 : 0;
  // The ID has 32 bytes of room, 53 to 84, and the secret 48, from 86 to 133. The length bytes
  // tell the reader how much of each is used.
  const size_t idLength = std::min<size_t>(session.SessionID.size(), 32);
  b[52] = static_cast<uint8_t>(idLength);
  if (idLength) std::memcpy(b.data() + 53, session.SessionID.data(), idLength);
  const size_t msLength = std::min<size_t>(session.MasterSecret().size(), 48);
  b[85] = static_cast<uint8_t>(msLength);
  if (msLength) std::memcpy(b.data() + 86, session.MasterSecret().data(), msLength);
  // Fills 134 to 159, the rest of the 128 bytes to be encrypted.
  JxRandomGenerator()->Random(b.data() + 134, 26);
  TicketCipher(key, b.data() + 16, b.data() + 32, true);
  // Computed after the encryption, since it covers the ciphertext and lets the reader check a
  // ticket before decrypting it.
  const TBytes mac = TicketMac(key, b.data());
  std::memcpy(b.data() + 160, mac.data(), 32);
  WipeBytes(key);
  return t;
}

// Restores a session from a ticket, through the callback or the built-in format, then applies the
// age limits to both. The session may already be filled in when an age test fails, so it is to be
// used only if the result is true.
bool THandshakeProtocolService::DecryptSessionTicket(const TBytes& ticket, TJxSSLSessionInfo& session,
                                                     uint32_t obfuscatedAge) {
  TJxSecurityOptions& options = *owner_->Options();
  uint32_t creation = 0, ageAdd = 0;
  if (options.OnDecryptTicket) {
    bool accepted = false;
    options.OnDecryptTicket(nullptr, ticket, session, accepted);
    if (!accepted) return false;
    // Without a ticket entry there is no creation time to measure from, so the callback's answer
    // stands.
    if (!session.Tickets.Count()) return true;
    creation = session.Tickets.Items(0)->CreationTime;
    ageAdd = session.Tickets.Items(0)->AgeAdd;
  } else {
    // The fixed offsets below depend on this minimum length.
    if (ticket.size() < static_cast<size_t>(kTicketSize)) return false;
    TBytes key = FindTicketKey(options, nullptr, ticket);
    if (key.size() != 16) return false;
    const TBytes mac = TicketMac(key, ticket.data());
    if (ConstantTimeCompare(mac.data(), ticket.data() + 160, 32) != 0) {
      WipeBytes(key);
      return false;
    }
    uint8_t plain[128];
    std::memcpy(plain, ticket.data() + 32, 128);
    TicketCipher(key, ticket.data() + 16, plain, false);
    WipeBytes(key);
    // Clears the decrypted state, master secret included, on each way out of this block.
    struct Wipe {
      uint8_t* p;
      ~Wipe() { SecureZero(p, 128); }
    } wipe{plain};
    creation = ReadUInt32LE(plain, 0);
    std::memcpy(&ageAdd, plain + 4, 4);
    // Refused before the cast below, so that no value above 4 becomes a protocol.
    if (plain[16] > 4) return false;
    const uint16_t code = static_cast<uint16_t>((plain[17] << 8) | plain[18]);
    const TJxSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherAlgorithm(code);
    if (suite == TJxSSLCipherAlgorithm::caNone) return false;
    const uint8_t msLength = plain[53];
    // The secret's field is 48 bytes wide; a greater length would run into the random fill behind
    // it.
    if (msLength < 1 || msLength > 48) {
      session.SetMasterSecret({});
      return false;
    }
    session.Protocol = static_cast<TJxSSLProtocol>(plain[16]);
    session.CipherAlgorithm = suite;
    // The ticket holds a flag and the session a value, so a stored 1 comes back as 2.
    session.Compression = plain[19] ? 2 : 0;
    session.TicketNonce.assign(plain + 8, plain + 16);
    const uint8_t idLength = plain[20];
    if (idLength >= 1 && idLength <= 32)
      session.SessionID.assign(plain + 21, plain + 21 + idLength);
    else
      session.SessionID.clear();
    TBytes secret(plain + 54, plain + 54 + msLength);
    session.SetMasterSecret(secret);
    WipeBytes(secret);
  }
  // Ages: unsigned 32-bit differences read as signed, exact across wraps.
  const int64_t lifetime = std::clamp(options.TicketLifetime, 0, TJxSecurityOptions::kMaxTicketLifetime);
  // A zero age skips this test. The subtraction undoes the addition modulo 2^32: with ageAdd
  // 0xFFFFFF00 an age of 5000 ms arrives as 4744, and the difference is 5000 again.
  if (obfuscatedAge != 0) {
    const int32_t clientAgeMs = static_cast<int32_t>(obfuscatedAge - ageAdd);
    if (clientAgeMs > lifetime * 1000) return false;
  }
  const int32_t sinceCreation = static_cast<int32_t>(static_cast<uint32_t>(GetUnixTime()) - creation);
  // A creation time ahead of this clock gives a negative age and is refused. With a lifetime of
  // 7200, a ticket is accepted at 7200 seconds and refused at 7201.
  if (sinceCreation < 0 || sinceCreation > lifetime) return false;
  return true;
}

void THandshakeProtocolService::WriteNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) {
  // Must come first, because CreateNewSessionTicket copies the secret out of the session.
  session.SetMasterSecret(masterSecret_);
  auto t = CreateNewSessionTicket(session);
  message.WriteInt32(t->Lifetime);
  message.WriteBuf16(t->Ticket);
}

void THandshakeProtocolService::ReadNewSessionTicket(THandshakeMessage& message, TJxSSLSessionInfo& session) {
  auto t = std::make_unique<TJxNewSessionTicketExt>();
  t->Lifetime = message.ReadInt32();
  t->Ticket = message.ReadBytes(message.ReadInt16());
  if (message.RestCount() != 0) Alert(TJxAlertDescription::adDecodeError, seInvalidMessage);
  // The message carries no creation time, so the ticket's age counts from its receipt by this
  // clock.
  t->CreationTime = static_cast<uint32_t>(GetUnixTime());
  session.Tickets.Add(std::move(t));
  session.SetMasterSecret(masterSecret_);
}

// Returns 0 when the ticket is accepted and -1 when there is none, it is empty or it is refused.
// On success this service takes over the master secret from the ticket, so no key exchange is
// needed to obtain one.
int THandshakeProtocolService::SelectResumptionTicket(const THandshakeMessage&, const TTLSHelloExtensions& extensions,
                                                      TJxSSLSessionInfo& session) {
  const auto* ext = extensions.Find<TTLSSessionTicketExtension>();
  if (ext == nullptr || ext->Ticket.empty()) return -1;
  if (!DecryptSessionTicket(ext->Ticket, session)) return -1;
  SetMasterSecret(session.MasterSecret());
  return 0;
}

}  // namespace zq
