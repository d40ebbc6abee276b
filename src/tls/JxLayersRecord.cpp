// The TLS record layer (see JxLayers.h).
#include <algorithm>
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "tls/JxLayers.h"

namespace zq {

namespace {

// Turns outgoing bytes into TLS records and incoming records back into plaintext, between a
// handshake layer, which knows the protocol version, and a pipe that collects the finished
// records. Writing runs from WriteRecords, which splits the data, through Protect, which builds
// one record in the pipe's memory. Reading runs from ProcessRecords through Unprotect, which picks
// the AEAD, CBC or stream path; the plaintext then goes to the receive buffer or the handshake
// layer. Each direction has its own cipher, nonce, MAC and sequence number, and installing keys
// sets that number back to zero.
constexpr int32_t kTag = 16;
constexpr int32_t kHeader = 5;

// Below TLS 1.3 the AEAD ciphers build their nonces in two ways: this one from the sequence
// number, as TLS 1.3 does, the others from eight explicit bytes carried in the record.
bool IsChaCha(const TSymmetricAlgorithm* c) {
  return c != nullptr && std::strcmp(c->ClassName(), TCipher_Chacha20Poly1305::kClassName) == 0;
}

// All ones when a < b, else 0 (a, b below 2^31).
uint32_t MaskLess(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }

// The hash-block size the MAC's inner digest compresses in.
int32_t HashBlockSize(THashAlgorithm& mac) { return mac.GetHashSize() > 32 ? 128 : 64; }

void FinishMac(THashAlgorithm& mac, uint8_t* out) {
  mac.HashFinalTo(out);
  mac.Initialize();
}

}  // namespace

TRecordLayer::TRecordLayer(TJxSecurityOptions* options, THandshakeLayerFactory handshakeLayerClass)
    : options_(options), handshakeLayerClass_(std::move(handshakeLayerClass)) {
  if (options == nullptr || !handshakeLayerClass_) throw EJxError(seInvalidInputArgs);
  random_ = JxRandomGenerator();
  if (!random_) throw Exception("Internal Error");
  // With a pause threshold of zero the pipe does not hold the writer back, so the Flush in Protect
  // does not wait for the reader.
  pipe_ = std::make_unique<TJxPipe>(TJxPipeOptions{4096, 0, 0});
  handshakeIdle_ = CreateEventObject(false);
  writeAad_.reserve(13);
  readAad_.reserve(13);
  // Created last because the factory receives this object: the random source, pipe and idle event
  // must exist before the handshake layer can call back into it.
  handshakeLayer_ = handshakeLayerClass_(this, options_);
}

TRecordLayer::~TRecordLayer() {
  // The handshake layer was given a pointer to this object, so it goes first, while the members it
  // may use are still alive.
  handshakeLayer_.reset();
  FreeProtection();
}

// The nonce bytes are overwritten before clear(), which only sets the size to zero and would leave
// them in the vector's storage.
void TRecordLayer::FreeProtection() {
  writeCipher_.reset();
  readCipher_.reset();
  writeMac_.reset();
  readMac_.reset();
  readMacShadow_.reset();
  if (!writeNonce_.empty()) SecureZero(writeNonce_.data(), writeNonce_.size());
  if (!readNonce_.empty()) SecureZero(readNonce_.data(), readNonce_.size());
  writeNonce_.clear();
  readNonce_.clear();
}

// Takes protectLock_ before sendLock_; code that needs both must keep this order or it can
// deadlock. The old handshake layer goes before the keys and counters, and a new one is made only
// when the state is back to its starting values.
void TRecordLayer::Reset() {
  std::lock_guard<std::recursive_mutex> p(protectLock_);
  std::lock_guard<std::recursive_mutex> s(sendLock_);
  handshakeLayer_.reset();
  FreeProtection();
  readSeq_ = writeSeq_ = 0;
  emptyRecords_ = 0;
  warningAlerts_ = recordsWithoutData_ = 0;
  expansionAllowance_ = 2048;
  ResetLimits();
  handshakeIdle_->ResetEvent();
  handshakeLayer_ = handshakeLayerClass_(this, options_);
}

void TRecordLayer::SetMaxFragmentLength(int32_t length) {
  if (length < 64 || length > kMaxFragmentLength) throw EJxError(seInvalidInputArgs);
  sendLimit_ = receiveLimit_ = length;
}

// peerLimit bounds what is sent, ownLimit what is accepted. In TLS 1.3 a limit also counts the
// type byte behind the content, so 1024 leaves 1023 bytes of data, while older versions keep all
// 1024. The value kMaxFragmentLength + 1 is therefore accepted and comes out as kMaxFragmentLength
// in either case.
void TRecordLayer::SetRecordSizeLimits(int32_t peerLimit, int32_t ownLimit, bool tls13) {
  auto plain = [tls13](int32_t limit) {
    if (limit < 64 || limit > kMaxFragmentLength + 1) throw EJxError(seInvalidInputArgs);
    return std::min(kMaxFragmentLength, tls13 ? limit - 1 : limit);
  };
  sendLimit_ = plain(peerLimit);
  receiveLimit_ = plain(ownLimit);
}

void TRecordLayer::ResetLimits() { sendLimit_ = receiveLimit_ = kMaxFragmentLength; }

// Call sites in this class go on as if a failed check had ended the call, so they depend on
// SendAlert leaving by an exception.
void TRecordLayer::Alert(TJxAlertDescription alert, TJxErrorCode code) { handshakeLayer_->SendAlert(alert, code); }

void TRecordLayer::Alert(TJxAlertDescription alert, TJxErrorCode code, std::string message) {
  handshakeLayer_->SendAlert(alert, code, std::move(message));
}

// --- protection ------------------------------------------------------------------

namespace {

// Installs one direction's keys; shared by both setters.
void InstallNonce(TSymmetricAlgorithm& cipher, const TBytes& iv, TBytes& nonce, TBytes& aad, bool tls13,
                  IJxRandom* random, bool write, bool& badAeadIv) {
  badAeadIv = false;
  if (cipher.GetMode() == TSymmetricAlgorithm::ModeAuthenticated) {
    // The failure goes back as a flag because raising the alert needs the handshake layer, which
    // this free function does not have.
    if (iv.size() < 4 || iv.size() > 12) {
      badAeadIv = true;
      return;
    }
    nonce.assign(12, 0);
    std::memcpy(nonce.data(), iv.data(), iv.size());
    // A short IV, such as the four bytes TLS 1.2 uses with GCM, is filled up to twelve. The writer
    // starts its explicit part at random and counts up from there; the reader leaves zeros, since
    // UnprotectAEAD copies those eight bytes from each record.
    if (iv.size() < 12 && write) random->Random(nonce.data() + iv.size(), static_cast<int32_t>(12 - iv.size()));
    // TLS 1.3 authenticates the five header bytes; older versions the sequence number, type,
    // version and length, which make 8 + 1 + 2 + 2 = 13.
    aad.assign(tls13 ? 5 : 13, 0);
  } else if (cipher.GetMode() == TSymmetricAlgorithm::ModeCBC) {
    // Only room for the IV: from TLS 1.1 on Protect fills it with fresh random bytes for each
    // record.
    nonce.assign(static_cast<size_t>(cipher.GetBlockSize()), 0);
  } else {
    nonce.clear();
  }
}

}  // namespace

// Records of a stream or CBC cipher are only as sound as their MAC: one
// without is refused rather than left unauthenticated.
static void CheckProtection(const TRef<TSymmetricAlgorithm>& cipher, const TRef<THashAlgorithm>& mac) {
  if (!cipher || (cipher->GetMode() != TSymmetricAlgorithm::ModeAuthenticated && !mac))
    throw EJxError(seInvalidInputArgs);
}

void TRecordLayer::SetWriteProtection(TRef<TSymmetricAlgorithm> cipher, const TBytes& iv, TRef<THashAlgorithm> mac) {
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  CheckProtection(cipher, mac);
  // The protocol version must be settled before keys are installed, as it fixes the size of the
  // additional data that Protect later fills by index.
  const bool tls13 = handshakeLayer_->GetProtocolVersion() == TJxSSLProtocol::spTls13;
  bool badIv;
  InstallNonce(*cipher, iv, writeNonce_, writeAad_, tls13, random_.get(), true, badIv);
  if (badIv) Alert(TJxAlertDescription::adDecodeError, seInvalidInputArgs);
  // The sequence number starts again with the keys: it goes into the nonce or the MAC, and the
  // peer counts from zero as well.
  writeSeq_ = 0;
  writeCipher_ = std::move(cipher);
  writeMac_ = std::move(mac);
}

void TRecordLayer::SetReadProtection(TRef<TSymmetricAlgorithm> cipher, const TBytes& iv, TRef<THashAlgorithm> mac) {
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  CheckProtection(cipher, mac);
  const bool tls13 = handshakeLayer_->GetProtocolVersion() == TJxSSLProtocol::spTls13;
  bool badIv;
  InstallNonce(*cipher, iv, readNonce_, readAad_, tls13, random_.get(), false, badIv);
  if (badIv) Alert(TJxAlertDescription::adDecodeError, seInvalidInputArgs);
  readSeq_ = 0;
  emptyRecords_ = 0;
  readCipher_ = std::move(cipher);
  readMac_ = std::move(mac);
  readMacShadow_.reset();
  if (readMac_) {
    const int32_t n = readMac_->GetHashSize();
    receivedMac_.assign(static_cast<size_t>(n), 0);
    computedMac_.assign(static_cast<size_t>(n), 0);
    // The hash kind is read off the MAC's output size, so 20 bytes mean SHA-1 and 48 mean SHA-384.
    // The shadow must compress blocks of the same size as the MAC for the block count in
    // UnprotectCBC to hold.
    const TJxHashKind kind = n == 16 ? hkMD5 : n == 20 ? hkSHA1 : n == 32 ? hkSHA256 : n == 48 ? hkSHA384 : hkSHA512;
    readMacShadow_ = HashKindClass(kind)->Create();
  }
  // How far a record may exceed the plaintext limit; ProcessRecords adds it to receiveLimit_ when
  // it checks the length in the header.
  expansionAllowance_ = tls13 ? 256 : 1024;
}

// seq || type || version || length (TLS) or seq || type || length (SSL 3.0),
// then the data.
void TRecordLayer::MacRecord(THashAlgorithm& mac, uint64_t seq, uint8_t type, TJxVersionBytes version,
                             const uint8_t* data, int32_t length, bool ssl3, uint8_t* out) {
  // Eight bytes of sequence number, one of type, two of version and two of length make 13; SSL 3.0
  // leaves out the version and uses 11.
  uint8_t head[13];
  WriteUInt64BE(seq, head, 0);
  head[8] = type;
  int32_t n = 9;
  if (!ssl3) {
    head[n++] = version.Major;
    head[n++] = version.Minor;
  }
  head[n++] = static_cast<uint8_t>(length >> 8);
  head[n++] = static_cast<uint8_t>(length);
  mac.Initialize();
  mac.HashCore(head, 0, n);
  if (length > 0) mac.HashCore(data, 0, length);
  FinishMac(mac, out);
}

// XORs the big-endian sequence number into the last eight of the twelve base bytes, so each record
// under one key gets its own nonce without sending it. For sequence 258, which is 0x0102, out[10]
// is XORed with 1 and out[11] with 2. The base must hold twelve bytes, as InstallNonce ensures for
// AEAD ciphers.
void TRecordLayer::MakeNonce(const TBytes& base, uint64_t seq, uint8_t* out) const {
  std::memcpy(out, base.data(), 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
}

// Splits the data into fragments of at most sendLimit_ bytes: with a limit of 1000, 2500 bytes
// become records of 1000, 1000 and 500. The lock is held over the whole loop, so another thread's
// fragments or key change cannot fall between them; it is recursive, so the same thread may come
// back in through the handshake layer.
void TRecordLayer::WriteRecords(const uint8_t* data, int32_t count, TJxContentType type) {
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  if (count < 0) throw EJxError(seInvalidInputArgs);
  const TJxSSLProtocol protocol = handshakeLayer_->GetProtocolVersion();
  const TJxVersionBytes v = TJxSSLVersionHelper::ProtocolToVersion(protocol);
  recordInfo_.MajorVersion = v.Major;
  recordInfo_.MinorVersion = v.Minor;
  int32_t done = 0;
  // Tested at the end, so a count of zero still sends one empty record.
  do {
    const int32_t n = std::min(sendLimit_, count - done);
    Protect(data + done, n, type, protocol);
    done += n;
  } while (done < count);
  if (writeSeq_ > kKeyUpdateThreshold && (options_->IsServer || options_->UseClientInitiatedRenegotiation))
    handshakeLayer_->StartKeyUpdate();
}

void TRecordLayer::SendHandshakeMessage(const THandshakeMessage& message) {
  const auto bytes = message.Bytes();
  WriteRecords(bytes.data(), static_cast<int32_t>(bytes.size()), TJxContentType::ctHandshake);
}

void TRecordLayer::Protect(const uint8_t* fragment, int32_t length, TJxContentType type, TJxSSLProtocol protocol) {
  const bool tls13 = protocol == TJxSSLProtocol::spTls13;
  // The record is built in place in pipe memory. The 2048 spare bytes make room for the header,
  // explicit nonce or IV, type byte, MAC or tag and padding. The pipe's reader sees none of it
  // before Advance and Flush.
  const std::span<uint8_t> mem = pipe_->Writer().GetMemory(length + 2048);
  uint8_t* record = mem.data();
  uint8_t* body = record + kHeader;
  recordInfo_.ContentType = type;
  int32_t recordLength;
  // Plain records leave the sequence number alone, since it advances only in the protected branch:
  // a TLS 1.3 change_cipher_spec during the handshake must not shift the count the peer expects.
  if (!writeCipher_ || (tls13 && type == TJxContentType::ctChangeCipherSpec && handshakeLayer_->Handshaking())) {
    if (length > 0) std::memcpy(body, fragment, static_cast<size_t>(length));
    recordLength = length;
    recordInfo_.PlainLength = length;
  } else {
    TSymmetricAlgorithm& cipher = *writeCipher_;
    const uint8_t typeCode = TJxLayersHelper::ContentTypeToCode(type);
    if (cipher.GetMode() == TSymmetricAlgorithm::ModeAuthenticated) {
      uint8_t nonce[12];
      int32_t explicitLength = 0;
      if (!tls13 && !IsChaCha(&cipher)) {
        std::memcpy(nonce, writeNonce_.data(), 12);
        std::memcpy(body, writeNonce_.data() + 4, 8);
        explicitLength = 8;
        // Big-endian increment of bytes 11 down to 4, stopping at the first byte that does not
        // wrap: 00 FF at the end becomes 01 00. A nonce repeated under the same key would break
        // the AEAD's protection, so this must run for every record.
        for (size_t i = 12; i-- > 4;)
          if (++writeNonce_[i] != 0) break;
      } else {
        MakeNonce(writeNonce_, writeSeq_, nonce);
      }
      uint8_t* text = body + explicitLength;
      // Below TLS 1.3 the cipher reads the caller's bytes and writes the
      // record (one pass); TLS 1.3 needs the type byte after the content.
      const uint8_t* source = fragment;
      int32_t plain = length;
      if (tls13) {
        if (length > 0) std::memcpy(text, fragment, static_cast<size_t>(length));
        source = text;
        text[plain++] = typeCode;
        // The header shows application data whatever the real type, which travels encrypted behind
        // the content.
        recordInfo_.ContentType = TJxContentType::ctApplicationData;
        // The additional data equals the header as it will be sent, so its length counts the type
        // byte and the tag: 100 bytes of content give 101 + 16 = 117.
        const int32_t cipherLength = plain + kTag;
        writeAad_[0] = 23;
        writeAad_[1] = 3;
        writeAad_[2] = 3;
        writeAad_[3] = static_cast<uint8_t>(cipherLength >> 8);
        writeAad_[4] = static_cast<uint8_t>(cipherLength);
      } else {
        WriteUInt64BE(writeSeq_, writeAad_.data(), 0);
        writeAad_[8] = typeCode;
        writeAad_[9] = recordInfo_.MajorVersion;
        writeAad_[10] = recordInfo_.MinorVersion;
        // Here the length is that of the plaintext, without explicit nonce or tag; UnprotectAEAD
        // must arrive at the same number.
        writeAad_[11] = static_cast<uint8_t>(plain >> 8);
        writeAad_[12] = static_cast<uint8_t>(plain);
      }
      cipher.SetIV(nonce, 0, 12);
      cipher.SetAADRange(writeAad_.data(), 0, static_cast<int32_t>(writeAad_.size()));
      cipher.EncryptBuffer(source, 0, plain, text, 0);
      std::memcpy(text + plain, cipher.TagData(), kTag);
      SecureZero(nonce, sizeof nonce);
      recordInfo_.PlainLength = plain;
      recordLength = explicitLength + plain + kTag;
    } else {
      const bool cbc = cipher.GetMode() == TSymmetricAlgorithm::ModeCBC;
      const bool ssl3 = protocol == TJxSSLProtocol::spSsl3;
      const int32_t block = cipher.GetBlockSize();
      int32_t ivLength = 0;
      // Relies on the protocol enum being in ascending order. From TLS 1.1 on each record carries
      // its own random IV in clear; before that the cipher's chaining runs on from record to
      // record.
      if (cbc && protocol >= TJxSSLProtocol::spTls11) {
        random_->Random(writeNonce_.data(), block);
        cipher.SetIV(writeNonce_.data(), 0, block);
        std::memcpy(body, writeNonce_.data(), static_cast<size_t>(block));
        ivLength = block;
      }
      uint8_t* text = body + ivLength;
      if (length > 0) std::memcpy(text, fragment, static_cast<size_t>(length));
      const int32_t macLength = writeMac_ ? writeMac_->GetHashSize() : 0;
      // The MAC covers the plaintext and is encrypted along with it, so it is written behind the
      // text before the padding is worked out.
      if (writeMac_)
        MacRecord(*writeMac_, writeSeq_, typeCode, {recordInfo_.MajorVersion, recordInfo_.MinorVersion}, text, length,
                  ssl3, text + length);
      int32_t total = length + macLength;
      if (cbc) {
        // The least padding that fills the last block, with the length byte counted. For 10 bytes
        // of data, a 20-byte MAC and 16-byte blocks, total is 30 and pad is 1, which gives 32
        // bytes; at a total of 31 pad is 0 and only the length byte is added.
        const int32_t pad = (block - (total + 1) % block) % block;
        if (ssl3) {
          if (pad > 0) random_->Random(text + total, pad);
        } else {
          std::memset(text + total, pad, static_cast<size_t>(pad));
        }
        text[total + pad] = static_cast<uint8_t>(pad);
        total += pad + 1;
      }
      cipher.EncryptBuffer(text, 0, total, text, 0);
      recordInfo_.PlainLength = length;
      recordLength = ivLength + total;
    }
    ++writeSeq_;
  }
  // The header comes last because only now is the length known.
  recordInfo_.RecordLength = recordLength;
  recordInfo_.WriteHeader(record, recordLength);
  pipe_->Writer().Advance(kHeader + recordLength);
  const TJxFlushResult r = pipe_->Writer().Flush();
  if (r.IsCanceled || r.IsCompleted) Alert(TJxAlertDescription::adUnexpectedMessage, seErrorHandshakeProcedure);
}

// --- receiving ------------------------------------------------------------------------

int TRecordLayer::ProcessRecords(TRecordMessage& message, TReceiveBuffer& receiveBuffer, int32_t& needed) {
  // Returns how many bytes the next record still lacks. With a length field of 100 the record
  // takes 105, so 60 unread bytes give 45 and 130 give -25, the surplus. recordLength is -1 while
  // the header itself is incomplete, which stops the loop below even when the result is zero
  // because nothing is unread.
  auto header = [&](int32_t& recordLength) {
    const int32_t unread = message.Unread();
    // A record starts with a known content type and major version 3. A
    // peer that answers in another protocol (a MySQL server's OK where its
    // TLS reply belongs) is refused on its first bytes, not after waiting
    // for the length its bytes would announce.
    if (unread > 0) {
      const uint8_t* h = message.Buffer.data() + message.Offset;
      if (TJxLayersHelper::ContentTypeFromCode(h[0]) == TJxContentType::ctUnknown || (unread > 1 && h[1] != 3))
        handshakeLayer_->SendAlert(TJxAlertDescription::adUnexpectedMessage, seUnknownMessageType,
                                   "Protocol error: the peer's answer is not TLS");
    }
    if (unread < kHeader) {
      recordLength = -1;
      return unread == 0 ? 0 : kHeader - unread;
    }
    ByteReader r(message.Buffer.data() + message.Offset + 3, 2);
    recordLength = r.U16BE();
    // Checked on the header alone, so an oversized record is refused before its body is collected.
    if (recordLength > receiveLimit_ + expansionAllowance_)
      Alert(TJxAlertDescription::adRecordOverflow, seInvalidMessageLength);
    return recordLength + kHeader - unread;
  };
  int32_t recordLength;
  needed = header(recordLength);
  // Nothing is consumed here: the partial record stays in the buffer until the missing bytes have
  // arrived.
  if (needed > 0) return kRecordHandled;
  int status = kRecordContinue;
  while (recordLength >= 0 && needed <= 0) {
    const uint8_t* h = message.Buffer.data() + message.Offset;
    message.ContentType = TJxLayersHelper::ContentTypeFromCode(h[0]);
    message.MajorVersion = h[1];
    message.MinorVersion = h[2];
    message.FragmentLength = recordLength;
    // Asked anew for each record, since a handshake record handled in this loop may have changed
    // the version that applies to the next.
    const TJxSSLProtocol protocol = handshakeLayer_->GetProtocolVersion();
    Unprotect(message, protocol);
    // The header check allowed for expansion; this one holds the content itself to the limit.
    if (message.PlainLength > receiveLimit_) Alert(TJxAlertDescription::adRecordOverflow, seInvalidMessageLength);
    // Empty fragments are legal, and so are the change_cipher_spec records
    // TLS 1.3 drops unread (RFC 8446 5; also those before a ServerHello);
    // but a run of them is a way to keep a reader busy without progress
    // (OpenSSL counts both alike). A TLS 1.2 change_cipher_spec is always
    // followed by a Finished, which ends the run.
    const bool changeCipherSpec = message.ContentType == TJxContentType::ctChangeCipherSpec;
    if (message.PlainLength == 0 || changeCipherSpec) {
      if (++emptyRecords_ > kMaxEmptyRecords)
        Alert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType,
              Format("Protocol error: more than %d empty or change_cipher_spec records in a row",
                     {kMaxEmptyRecords}));
    } else {
      emptyRecords_ = 0;
    }
    const std::span<const uint8_t> plain = message.FragmentSpan();
    CountWarnings(message.ContentType, plain);
    // For a protected TLS 1.3 record the type is the inner one by now, put there by UnprotectAEAD,
    // not the one from the header.
    switch (message.ContentType) {
      case TJxContentType::ctApplicationData:
        // Before the first handshake ends there are no keys that could
        // have protected it; during a later one the peer may still send.
        if (handshakeLayer_->Handshaking() && !handshakeLayer_->Established())
          Alert(TJxAlertDescription::adUnexpectedMessage, seErrorHandshakeProcedure);
        receiveBuffer.Write(plain.data(), 0, static_cast<int32_t>(plain.size()));
        status = kRecordContinue;
        break;
      case TJxContentType::ctChangeCipherSpec:
        status = handshakeLayer_->ProcessChangeCipherSpec(plain);
        break;
      case TJxContentType::ctHandshake:
        status = handshakeLayer_->ProcessHandshakeRecord(plain);
        break;
      case TJxContentType::ctAlert:
        status = handshakeLayer_->ProcessAlert(plain);
        break;
      default:
        Alert(TJxAlertDescription::adUnexpectedMessage, seUnknownMessageType);
    }
    CountRecordsWithoutData(message.ContentType, plain);
    // Moved on only after the handler, because the plaintext lies in this same buffer.
    message.Offset += kHeader + recordLength;
    if (status == kRecordShutdown) break;
    needed = header(recordLength);
  }
  message.Compact();
  CheckSequenceNumbers();
  // A negative value is left only when a shutdown ended the loop with more bytes behind the
  // record; it is not a request for data.
  if (needed < 0) needed = 0;
  return status;
}

// A warning is a two-byte alert of level 1 other than close_notify, which is 0. The run ends with
// application data or a handshake record that has content; empty records and other alerts leave
// the count as it stands, so mixing them in does not reset it.
void TRecordLayer::CountWarnings(TJxContentType type, std::span<const uint8_t> plain) {
  const bool data = type == TJxContentType::ctApplicationData && !plain.empty();
  const bool warning = type == TJxContentType::ctAlert && plain.size() == 2 && plain[0] == 1 && plain[1] != 0;
  if (warning) {
    if (++warningAlerts_ > kMaxWarningAlerts)
      Alert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType,
            Format("Protocol error: more than %d warning alerts in a row", {kMaxWarningAlerts}));
  } else if (data || (type == TJxContentType::ctHandshake && !plain.empty())) {
    warningAlerts_ = 0;
  }
}

// Limits how long an established peer can send records that bring no application data. It runs
// after the record was handled, so the handshake layer has seen the record before it is asked
// about it. Until the first handshake is done the count stays at zero.
void TRecordLayer::CountRecordsWithoutData(TJxContentType type, std::span<const uint8_t> plain) {
  const bool data = type == TJxContentType::ctApplicationData && !plain.empty();
  if (data || !handshakeLayer_->Established()) {
    recordsWithoutData_ = 0;
    return;
  }
  // Session tickets are the server's to send as it sees fit (real servers
  // send a few, some many): they neither count nor end a run; what they
  // cost is bounded by the tickets the client keeps.
  if (type == TJxContentType::ctHandshake && handshakeLayer_->RecordHeldOnlyTickets()) return;
  if (++recordsWithoutData_ > kMaxRecordsWithoutData)
    Alert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType,
          Format("Protocol error: more than %d records in a row without application data",
                 {kMaxRecordsWithoutData}));
}

void TRecordLayer::CheckSequenceNumbers() {
  // Past the threshold a key update is started below; while one is pending, the peer may go up to
  // 20 beyond the threshold before it is refused.
  if (handshakeLayer_->KeyUpdatePending()) {
    if (readSeq_ > kKeyUpdateThreshold + 20) Alert(TJxAlertDescription::adUnexpectedMessage, seErrorHandshakeProcedure);
  } else if (readSeq_ > kKeyUpdateThreshold && (options_->IsServer || options_->UseClientInitiatedRenegotiation)) {
    std::lock_guard<std::recursive_mutex> g(protectLock_);
    handshakeLayer_->StartKeyUpdate();
  }
}

void TRecordLayer::Unprotect(TRecordMessage& message, TJxSSLProtocol protocol) {
  uint8_t* data = message.Buffer.data() + message.Offset + kHeader;
  const int32_t length = message.FragmentLength;
  const bool tls13 = protocol == TJxSSLProtocol::spTls13;
  // The type byte as received, because the stream cipher's MAC covers the header's type.
  const uint8_t rawType = message.Buffer[static_cast<size_t>(message.Offset)];
  // TLS 1.3 protects records under type 23 only: a change_cipher_spec
  // record is plaintext whenever it comes, and the handshake layer decides
  // whether it is dropped or unexpected (RFC 8446 5).
  if (!readCipher_ || (tls13 && message.ContentType == TJxContentType::ctChangeCipherSpec)) {
    message.Fragment = data;
    message.PlainLength = length;
    return;
  }
  if (readCipher_->GetMode() == TSymmetricAlgorithm::ModeAuthenticated) {
    UnprotectAEAD(message, data, length, protocol);
  } else if (readCipher_->GetMode() == TSymmetricAlgorithm::ModeCBC) {
    UnprotectCBC(message, data, length, protocol);
  } else {
    // Stream cipher: the MAC is the last MAC-length bytes.
    const int32_t macLength = readMac_ ? readMac_->GetHashSize() : 0;
    // Without this check plain would come out negative.
    if (macLength > length) Alert(TJxAlertDescription::adBadRecordMac, seInvalidMessageLength);
    readCipher_->DecryptBuffer(data, 0, length, data, 0);
    const int32_t plain = length - macLength;
    bool bad = false;
    if (readMac_) {
      MacRecord(*readMac_, readSeq_, rawType, {message.MajorVersion, message.MinorVersion}, data, plain,
                protocol == TJxSSLProtocol::spSsl3,
                computedMac_.data());
      bad = ConstantTimeCompare(computedMac_.data(), data + plain, macLength) != 0;
    }
    if (bad) Alert(TJxAlertDescription::adBadRecordMac, seCorruptMessage);
    message.Fragment = data;
    message.PlainLength = plain;
  }
  // Reached by records whose protection was removed, not by the plaintext return above, so the
  // count stays in step with the sender's writeSeq_.
  ++readSeq_;
}

void TRecordLayer::UnprotectAEAD(TRecordMessage& message, uint8_t* data, int32_t length, TJxSSLProtocol protocol) {
  TSymmetricAlgorithm& cipher = *readCipher_;
  const bool tls13 = protocol == TJxSSLProtocol::spTls13;
  uint8_t nonce[12];
  if (!tls13 && !IsChaCha(&cipher)) {
    // Eight bytes of explicit nonce and a 16-byte tag make 24 the least; a record of exactly that
    // size holds no data.
    if (length < 8 + kTag) Alert(TJxAlertDescription::adBadRecordMac, seInvalidMessageLength);
    std::memcpy(readNonce_.data() + 4, data, 8);
    std::memcpy(nonce, readNonce_.data(), 12);
    data += 8;
    length -= 8;
  } else {
    if (length < kTag + (tls13 ? 1 : 0)) Alert(TJxAlertDescription::adBadRecordMac, seInvalidMessageLength);
    MakeNonce(readNonce_, readSeq_, nonce);
  }
  const int32_t plain = length - kTag;
  // TLSInnerPlaintext holds at most the limit's content, the type byte
  // and no more padding than that leaves room for (RFC 8446 5.2, 5.4; a
  // record_size_limit counts the type too, RFC 8449 4).
  if (tls13 && plain > receiveLimit_ + 1) Alert(TJxAlertDescription::adRecordOverflow, seInvalidMessageLength);
  if (tls13) {
    // The header exactly as it arrived, matching the five bytes Protect authenticates.
    std::memcpy(readAad_.data(), message.Buffer.data() + message.Offset, kHeader);
  } else {
    WriteUInt64BE(readSeq_, readAad_.data(), 0);
    readAad_[8] = message.Buffer[static_cast<size_t>(message.Offset)];
    readAad_[9] = message.MajorVersion;
    readAad_[10] = message.MinorVersion;
    readAad_[11] = static_cast<uint8_t>(plain >> 8);
    readAad_[12] = static_cast<uint8_t>(plain);
  }
  // A decryption exception becomes a flag, so the nonce is wiped on either path and the alert is
  // raised outside the try block.
  bool ok = true;
  try {
    cipher.SetIV(nonce, 0, 12);
    cipher.SetAADRange(readAad_.data(), 0, static_cast<int32_t>(readAad_.size()));
    cipher.SetTag(data, plain, kTag);
    cipher.DecryptBuffer(data, 0, plain, data, 0);
  } catch (const Exception&) {
    ok = false;
  }
  SecureZero(nonce, sizeof nonce);
  if (!ok) Alert(TJxAlertDescription::adBadRecordMac, seCorruptMessage);
  // The scan walks back over zero padding to the type. Five content bytes, type 22 and ten zeros
  // make plain 16; it stops at n = 6, data[5] is the type, and n ends at 5.
  int32_t n = plain;
  if (tls13) {
    // TLSInnerPlaintext: content, the real type, zero padding. The record
    // decrypted, so what it holds is the peer's own: padding without a
    // type, or a protected change_cipher_spec, is an unexpected message
    // (RFC 8446 5.4, 5), not a forgery.
    while (n > 0 && data[n - 1] == 0) --n;
    if (n == 0)
      Alert(TJxAlertDescription::adUnexpectedMessage, seCorruptMessage,
            "Protocol error: a protected record without a content type");
    const TJxContentType inner = TJxLayersHelper::ContentTypeFromCode(data[n - 1]);
    if (inner == TJxContentType::ctChangeCipherSpec)
      Alert(TJxAlertDescription::adUnexpectedMessage, seUnexpectedPacketType);
    message.ContentType = inner;
    --n;
  }
  message.Fragment = data;
  message.PlainLength = n;
}

// CBC: every check runs over the same bytes whatever the padding says, and
// one error covers them all.
void TRecordLayer::UnprotectCBC(TRecordMessage& message, uint8_t* data, int32_t length, TJxSSLProtocol protocol) {
  TSymmetricAlgorithm& cipher = *readCipher_;
  const bool ssl3 = protocol == TJxSSLProtocol::spSsl3;
  const int32_t block = cipher.GetBlockSize();
  const int32_t macLength = readMac_ ? readMac_->GetHashSize() : 0;
  const int32_t ivLength = protocol >= TJxSSLProtocol::spTls11 ? block : 0;
  // Room for the IV, plus MAC and length byte rounded up to whole blocks: with a 20-byte MAC,
  // 16-byte blocks and an IV, 21 rounds up to 32 and the minimum is 48. This keeps longest,
  // further down, from going negative.
  const int32_t minimum = ivLength + (macLength + 1 + block - 1) / block * block;
  if (length < minimum || length % block != 0) Alert(TJxAlertDescription::adBadRecordMac, seInvalidMessageLength);
  if (ivLength > 0) {
    cipher.SetIV(data, 0, block);
    data += block;
    length -= block;
  }
  // Without a per-record IV the cipher must still hold the last block of the previous record as
  // its chaining value.
  cipher.DecryptBuffer(data, 0, length, data, 0);
  const uint32_t pad = data[length - 1];
  // good: pad + 1 + mac <= length.
  const uint32_t good = ~MaskLess(static_cast<uint32_t>(length), pad + 1 + static_cast<uint32_t>(macLength));
  // Failures are gathered in a mask instead of branching, so the steps below run whether or not
  // the padding was accepted.
  uint32_t bad = ~good;
  if (!ssl3) {
    // Every byte of the padding must hold pad; look at the last 256 bytes
    // (or all there are) the same way for every value of pad.
    const int32_t span = std::min(length, 256);
    for (int32_t i = 1; i <= span; ++i) {
      const uint32_t inPad = MaskLess(static_cast<uint32_t>(i), pad + 1);
      bad |= inPad & (0u - static_cast<uint32_t>(data[length - i] ^ pad));
      // An empty asm statement that claims to change bad, which keeps the compiler from drawing
      // conclusions about its value and adding an early exit.
      __asm__ volatile("" : "+r"(bad));
    }
  } else {
    // SSL 3.0 padding is at most one block and its bytes are arbitrary.
    bad |= ~MaskLess(pad, static_cast<uint32_t>(block));
  }
  // For a nonzero value, either it or its negation has the top bit set: for 0x40 the negation is
  // 0xFFFFFFC0. Shifting that bit down and negating gives all ones, while zero stays zero.
  bad = 0u - ((bad | (0u - bad)) >> 31);  // all ones when any bit was set
  // The text length for a pad of zero. It replaces the real one when the padding was refused, so
  // the MAC still has a valid range to run over. With length 64, a 20-byte MAC and pad 11, longest
  // is 43 and plain is 32.
  const int32_t longest = length - macLength - 1;
  const int32_t plain = static_cast<int32_t>((~bad & static_cast<uint32_t>(longest - static_cast<int32_t>(pad))) |
                                             (bad & static_cast<uint32_t>(longest)));
  // Stays inside the record: plain is at most longest, and longest plus the MAC is length - 1.
  std::memcpy(receivedMac_.data(), data + plain, static_cast<size_t>(macLength));
  MacRecord(*readMac_, readSeq_, message.Buffer[static_cast<size_t>(message.Offset)],
            {message.MajorVersion, message.MinorVersion}, data, plain, ssl3, computedMac_.data());
  // The hash blocks the shortest MAC input would have cost more than this
  // one, compressed into a throw-away digest.
  if (readMacShadow_) {
    const int32_t hb = HashBlockSize(*readMacShadow_);
    const int32_t lengthBytes = hb == 128 ? 17 : 9;
    const int32_t headBytes = (ssl3 ? 11 : 13) + hb;  // the inner pad block is hashed first
    // Counts hash blocks for the longest and the actual text, with end mark and length field. In
    // TLS with SHA-1, length 320 and pad 255, longest is 299 and plain 44: (77 + 299 + 9 + 63) /
    // 64 gives 7 blocks against 3, so 4 * 64 = 256 bytes go through the shadow.
    const int32_t blocksMax = (headBytes + longest + lengthBytes + hb - 1) / hb;
    const int32_t blocksNow = (headBytes + plain + lengthBytes + hb - 1) / hb;
    const int32_t extra = (blocksMax - blocksNow) * hb;
    readMacShadow_->Initialize();
    if (extra > 0) readMacShadow_->HashCore(data, 0, std::min(extra, length));
  }
  // The MAC verdict joins the padding verdict before the one branch on it, so the alert does not
  // tell the two apart.
  bad |= 0u - static_cast<uint32_t>(ConstantTimeCompare(computedMac_.data(), receivedMac_.data(), macLength) != 0);
  if (bad != 0) Alert(TJxAlertDescription::adBadRecordMac, seCorruptMessage);
  message.Fragment = data;
  message.PlainLength = plain;
}

// --- handshake requests --------------------------------------------------------------

void TRecordLayer::StartHandshake() {
  // Keeps records the handshake layer writes from mixing with those of WriteRecords on another
  // thread.
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  handshakeLayer_->StartHandshake();
}

// Takes the same StartKeyUpdate path as a sequence number past the threshold.
void TRecordLayer::Renegotiate() {
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  handshakeLayer_->StartKeyUpdate();
}

void TRecordLayer::SendShutdown() {
  std::lock_guard<std::recursive_mutex> g(protectLock_);
  handshakeLayer_->SendCloseNotify();
}

bool TRecordLayer::IsHandshaking() const { return handshakeLayer_ && handshakeLayer_->Handshaking(); }

// Without a handshake layer, as while its factory is still running, the idle event is driven
// directly: set when not handshaking, reset otherwise. The event must therefore exist before the
// layer is made.
void TRecordLayer::SetHandshaking(bool value) {
  if (handshakeLayer_)
    handshakeLayer_->SetHandshaking(value);
  else if (value)
    handshakeIdle_->ResetEvent();
  else
    handshakeIdle_->SetEvent();
}

}  // namespace zq
