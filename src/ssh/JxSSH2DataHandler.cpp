// The SSH-2 packet codec (see JxSSH2DataHandler.h). Packets are built,
// protected and checked in place: the 4 bytes in front of a packet (offset
// 0 of the send buffer, and the room the receive buffer always keeps)
// take the sequence number while the HMAC runs, so nothing is copied for it.
#include "ssh/JxSSH2DataHandler.h"

#include <cstring>

#include "crypto/JxWordHelpers.h"
#include "ssh/JxSSHSocket.h"

namespace zq {

namespace {

// Turns payloads into protected SSH packets and received bytes back into payloads, one packet at a
// time. Sending is Build and then SendTo; receiving goes through TryParse, which is called again
// as data arrives until a packet is complete and then hands it to Decode. SetKeys chooses the
// layout: with lengthInClear_ the MAC or tag covers encrypted bytes, otherwise the MAC covers
// plain text. The sequence number enters the HMAC and the ChaCha nonce but is not sent, so both
// ends must count packets alike.
[[noreturn]] void RaisePacketSize(int64_t size) {
  throw EJxError(JxErrorMessage(seInvalidPacketSize), {FormatArg(size)}, seInvalidPacketSize);
}

}  // namespace

bool TSsh2Packet::IsGcm() const {
  return !chaCha_ && bodyCipher_ && bodyCipher_->GetMode() == TSymmetricAlgorithm::ModeAuthenticated;
}

int32_t TSsh2Packet::MacLength() const {
  if (mac_) return mac_->GetHashSize();
  return (chaCha_ || IsGcm()) ? kTagSize : 0;
}

int32_t TSsh2Packet::PaddingBlockSize() const {
  if (!headerCipher_ || chaCha_) return 8;
  return headerCipher_->GetBlockSize();
}

void TSsh2Packet::SetKeys(TRef<ICryptoTransform> cipher, TRef<ICryptoTransform> chaChaBody, bool lengthInClear,
                          TRef<THashAlgorithm> mac) {
  headerCipher_ = cipher;
  chaCha_ = static_cast<bool>(chaChaBody);
  // ChaCha has one cipher for the length and another for the body; otherwise both members refer to
  // the same object. The sequence number is left running across a change of keys.
  bodyCipher_ = chaCha_ ? chaChaBody : cipher;
  bodyAlgorithm_ = dynamic_cast<TSymmetricAlgorithm*>(bodyCipher_.get());
  mac_ = std::move(mac);
  lengthInClear_ = lengthInClear;
  firstBlockDone_ = false;
}

void TSsh2Packet::WriteNonce() {
  // The 12-byte nonce is eight zero bytes followed by the sequence number, so that of packet 5
  // ends in 00 00 00 05.
  std::memset(nonce_, 0, 8);
  WriteUInt32BE(sequenceNumber_, nonce_, 8);
}

// MACs and tags go straight into the packet buffer: no allocation per
// packet where the objects allow it (the library's own ciphers do).
void TSsh2Packet::ComputeMac(uint8_t* buffer, int32_t offset, int32_t plen, uint8_t* out) {
  if (mac_) {
    WriteUInt32BE(sequenceNumber_, buffer, offset - 4);
    mac_->Initialize();
    mac_->HashCore(buffer, offset - 4, plen + 8);
    mac_->HashFinalTo(out);
  } else if (chaCha_) {
    bodyCipher_->SetIV(nonce_, 0, 12);
    if (bodyAlgorithm_ != nullptr) {
      // The one-time Poly1305 key from keystream block 0, then the tag
      // over the encrypted length and body (ComputeTag without its copy).
      bodyAlgorithm_->BeginAuthentication();
      // Decode relies on this step past block 0: it decrypts the body right after CheckMac without
      // setting the IV again.
      bodyAlgorithm_->IncrementCounter();
      bodyAlgorithm_->UpdateAuthentication(buffer + offset, plen + 4);
      bodyAlgorithm_->FinishAuthentication(plen + 4);
      std::memcpy(out, bodyAlgorithm_->TagData(), kTagSize);
    } else {
      const TBytes tag = bodyCipher_->ComputeTag(buffer, offset, plen + 4);
      std::memcpy(out, tag.data(), kTagSize);
    }
  } else if (IsGcm()) {
    if (bodyAlgorithm_ != nullptr) {
      std::memcpy(out, bodyAlgorithm_->TagData(), kTagSize);
    } else {
      const TBytes tag = bodyCipher_->GetTag();
      std::memcpy(out, tag.data(), kTagSize);
    }
  }
}

void TSsh2Packet::Build(const uint8_t* payload, int32_t offset, IJxRandom& random, int32_t count) {
  TBytes compressed;
  const uint8_t* data = payload + offset;
  int32_t payloadLength = count;
  if (compressor_) {
    // Leaves room for data that grows under compression, rounded up to a multiple of 256: 1000
    // bytes get 1280.
    compressed.resize(static_cast<size_t>((count + count / 10 + 12 + 255) / 256 * 256));
    payloadLength = compressor_->Compress(payload, offset, count, compressed);
    data = compressed.data();
  }
  const int32_t b = PaddingBlockSize();
  // The padded part must fill whole blocks, and with lengthInClear_ the 4-byte length is not part
  // of it. For a payload of 20 and blocks of 16, that gives 15 - 4 = 11 and plen 32; otherwise 11
  // - 4 = 7 and plen 28, which is 32 with the length. A result below 4, the SSH minimum, grows by
  // a block: in the second layout a payload of 12 gives -1, then 15.
  int32_t padding = (lengthInClear_ ? 15 : 11) - payloadLength % b;
  if (padding < 4) padding += b;
  const int32_t plen = padding + payloadLength + 1;
  // The 8 is the room for the sequence number, which SendTo skips, plus the length field.
  totalLength_ = plen + MacLength() + 8;
  if (buffer_.size() < static_cast<size_t>(totalLength_)) buffer_.resize(static_cast<size_t>(totalLength_));
  uint8_t* buf = buffer_.data();
  WriteUInt32BE(static_cast<uint32_t>(plen), buf, 4);
  buf[8] = static_cast<uint8_t>(padding);
  if (payloadLength > 0) std::memcpy(buf + 9, data, static_cast<size_t>(payloadLength));
  random.Random(buf, 9 + payloadLength, padding);
  length_ = plen;
  if (lengthInClear_) {
    if (bodyCipher_) {
      if (chaCha_) {
        WriteNonce();
        headerCipher_->SetIV(nonce_, 0, 12);
        headerCipher_->Process(buf, 4, 4);
        bodyCipher_->SetIV(nonce_, 0, 12);
        bodyCipher_->IncrementCounter();
      } else if (IsGcm()) {
        bodyCipher_->SetAADRange(buf, 4, 4);
      }
      bodyCipher_->Process(buf, 8, plen);
    }
    ComputeMac(buf, 4, plen, buf + 8 + plen);
    // The nonce moves on only after the tag is taken, and it must move for each packet, as GCM
    // breaks when a nonce is reused.
    if (IsGcm()) bodyCipher_->IncrementNonce();
  } else {
    ComputeMac(buf, 4, plen, buf + 8 + plen);
    if (headerCipher_) headerCipher_->Process(buf, 4, plen + 4);
  }
  ++sequenceNumber_;
}

void TSsh2Packet::SendTo(TPlainSocket& socket) const { socket.Send(buffer_.data(), 4, totalLength_ - 4); }

bool TSsh2Packet::TryParse(TDataPacket& data, int32_t& needed) {
  needed = 0;
  if (!data.HasData()) return false;
  const int32_t available = data.Unconsumed();
  uint8_t* buf = data.Data.data();
  const int32_t at = data.ReadOffset;
  if (lengthInClear_ && !chaCha_) {
    needed = 4 - available;
    if (needed > 0) return false;
  } else if (!firstBlockDone_) {
    const int32_t n = (!headerCipher_ || chaCha_) ? 4 : headerCipher_->GetBlockSize();
    needed = n - available;
    if (needed > 0) return false;
    if (headerCipher_) {
      if (chaCha_) {
        WriteNonce();
        headerCipher_->SetIV(nonce_, 0, 12);
        // The tag covers the encrypted length, so those bytes are kept here and put back by
        // CheckMac once plen has been read.
        std::memcpy(savedLength_, buf + at, 4);
        headerCipher_->Process(buf, at, 4);
      } else {
        headerCipher_->Process(buf, at, n);
      }
    }
    // Keeps a later call, made when more data has come, from decrypting the same block a second
    // time.
    firstBlockDone_ = true;
  }
  const uint32_t plen = ReadUInt32BE(buf, at);
  if (plen == 0 || plen > static_cast<uint32_t>(kMaxPacketSize)) RaisePacketSize(plen);
  // With plen 28, a 32-byte MAC and 40 bytes at hand, 28 + 32 + 4 - 40 = 24 bytes are missing.
  const int64_t missing = static_cast<int64_t>(plen) + MacLength() + 4 - available;
  if (missing > kMaxPacketSize) RaisePacketSize(missing);
  if (missing > 0) {
    needed = static_cast<int32_t>(missing);
    return false;
  }
  Decode(buf, at);
  data.ReadOffset = at + static_cast<int32_t>(plen) + MacLength() + 4;
  firstBlockDone_ = false;
  return true;
}

void TSsh2Packet::CheckMac(uint8_t* buffer, int32_t offset, int32_t plen) {
  const int32_t macLength = MacLength();
  if (macLength == 0 || IsGcm()) return;  // GCM tags are checked by the decryption
  if (chaCha_) std::memcpy(buffer + offset, savedLength_, 4);
  // Holds at most 64 bytes, so mac_ must not have a longer hash. The comparison takes the same
  // time wherever the first difference lies.
  uint8_t expected[64];
  ComputeMac(buffer, offset, plen, expected);
  const bool ok = ConstantTimeCompare(expected, buffer + offset + 4 + plen, macLength) == 0;
  SecureZero(expected, sizeof expected);
  if (!ok) throw EJxError(seHashVerificationNotCorrespond);
}

void TSsh2Packet::Decode(uint8_t* buffer, int32_t offset) {
  const uint32_t rawLength = ReadUInt32BE(buffer, offset);
  if (rawLength == 0 || rawLength > static_cast<uint32_t>(kMaxPacketSize)) RaisePacketSize(rawLength);
  const int32_t plen = static_cast<int32_t>(rawLength);
  if (lengthInClear_) CheckMac(buffer, offset, plen);
  if (bodyCipher_) {
    if (lengthInClear_) {
      const bool gcm = IsGcm();
      if (gcm) {
        bodyCipher_->SetAADRange(buffer, offset, 4);
        bodyCipher_->SetTag(buffer, offset + 4 + plen, kTagSize);
      }
      if (gcm) {
        // The cipher compares the tag before it writes a byte.
        try {
          bodyCipher_->Process(buffer, offset + 4, plen);
        } catch (const Exception&) {
          throw EJxError(seInvalidEncData);
        }
        bodyCipher_->IncrementNonce();
      } else {
        bodyCipher_->Process(buffer, offset + 4, plen);
      }
    } else {
      // TryParse has already decrypted the first block. With plen 28 and blocks of 16, the second
      // half of the 32 bytes is left.
      const int32_t block = headerCipher_->GetBlockSize();
      if (plen + 4 > block) headerCipher_->Process(buffer, offset + block, plen + 4 - block);
    }
  }
  const int32_t padding = buffer[offset + 4];
  // This turns negative when the padding byte is too large; the test below stops it before it is
  // used as a size.
  const int32_t payloadLength = plen - 1 - padding;
  // In the plain layout the MAC is checked before the padding is judged,
  // so that a forged packet always fails the same way.
  if (!lengthInClear_) CheckMac(buffer, offset, plen);
  if (padding < 4 || payloadLength < 1) throw EJxError(seInvalidPaddingSize);
  if (compressor_) {
    int32_t produced = 0;
    TBytes out(static_cast<size_t>(payloadLength) * 4);
    while (!compressor_->Decompress(buffer, offset + 5, payloadLength, out, produced))
      out.resize(out.size() + static_cast<size_t>(payloadLength) * 4);
    buffer_ = std::move(out);
    length_ = produced;
  } else {
    if (buffer_.size() < static_cast<size_t>(payloadLength)) buffer_.resize(static_cast<size_t>(payloadLength));
    // After decoding, buffer_ starts with the message type and length_ counts the payload alone,
    // whereas Build leaves a whole packet there with length_ set to plen.
    std::memcpy(buffer_.data(), buffer + offset + 5, static_cast<size_t>(payloadLength));
    length_ = payloadLength;
  }
  ++sequenceNumber_;
}

// HandlePacket must be done with the payload when it returns, because the next TryParse writes
// into the same packet object.
void TSsh2DataHandler::ProcessData(TDataPacket& data, int32_t& needed) {
  needed = 0;
  while (packet_->TryParse(data, needed)) HandlePacket(*packet_);
  data.Compact();
}

// Takes one packet and leaves those behind it in data. The handler keeps ownership of the returned
// packet, and the next parse overwrites it.
TSsh2Packet* TSsh2DataHandler::TryGetPacket(TDataPacket& data, int32_t& needed) {
  if (!packet_->TryParse(data, needed)) return nullptr;
  data.Compact();
  return packet_.get();
}

}  // namespace zq
