// The SSH-2 binary packet (RFC 4253 section 6) in its three protections:
//   - plain layout: MAC over sequence number and clear packet, then the
//     whole packet encrypted (also: no cipher and no MAC before NEWKEYS);
//   - length in clear: packet_length stays readable, the rest is encrypted;
//     AES-GCM authenticates the length as AAD and its tag is the MAC
//     (RFC 5647 as OpenSSH runs it), an encrypt-then-MAC HMAC covers the
//     sequence number, the clear length and the ciphertext;
//   - chacha20-poly1305@openssh.com: a header cipher encrypts the length, a
//     body cipher the rest from keystream block 1, and Poly1305 under block
//     0 of the body key authenticates the encrypted length and rest.
//
// TSsh2Packet is the codec of one direction: on the sending side Build
// lays a payload out, pads, encrypts and MACs it in place in its own buffer;
// on the receiving side TryParse cuts one packet out of the socket's receive
// buffer, checks and decrypts it there and copies the payload out.
// TSsh2DataHandler feeds every complete packet to HandlePacket.
//
// Invariants:
//   - The sequence number counts packets of the direction modulo 2^32; it
//     is reset only by ResetSequenceNumber (strict key exchange resets it at
//     each NEWKEYS), never by new keys themselves.
//   - Nothing of a received packet is used before its MAC or tag has been
//     checked (encrypt-then-MAC and AEAD check first; the plain layout
//     checks the MAC over the decrypted packet before the payload is handed
//     out). MACs and tags are compared in constant time.
//   - A received packet_length outside 1..133120, a packet that would need
//     more than 133120 further bytes, padding below 4 or no payload byte
//     raise EJxError; so does a MAC or tag that differs. The packet is not
//     consumed then; the connection treats every such error as fatal.
//   - Padding: block b = the cipher's block size (8 without cipher and for
//     ChaCha20-Poly1305, whose 64-byte keystream block is no padding unit);
//     at least 4 bytes, the encrypted part a multiple of b.
//   - A packet object serves one direction of one connection; the caller
//     serialises its use (the send lock, the socket lock).
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxRNG.h"
#include "crypto/JxReaderWriter.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "ssh/JxDataHandler.h"
#include "transport/JxUtils.h"

namespace zq {

class TPlainSocket;

class TSsh2Packet {
 public:
  // Largest packet_length accepted, and largest number of further bytes a
  // packet may make the receiver wait for.
  static constexpr int32_t kMaxPacketSize = 133120;
  static constexpr int32_t kTagSize = 16;

  TSsh2Packet() = default;
  TSsh2Packet(const TSsh2Packet&) = delete;
  TSsh2Packet& operator=(const TSsh2Packet&) = delete;

  // --- sending --------------------------------------------------------------------
  // One packet of count payload bytes at payload + offset; random fills the
  // padding.
  void Build(const uint8_t* payload, int32_t offset, IJxRandom& random, int32_t count);
  void Build(const TBytes& payload, IJxRandom& random) {
    Build(payload.data(), 0, random, static_cast<int32_t>(payload.size()));
  }
  void SendTo(TPlainSocket& socket) const;
  // The wire bytes of the last built packet.
  const uint8_t* WireData() const { return buffer_.data() + 4; }
  int32_t WireLength() const { return totalLength_ - 4; }

  // --- receiving ------------------------------------------------------------------
  // Takes one complete packet from the unconsumed bytes of data; false with
  // needed > 0 when that many more bytes are wanted first (0: at least one).
  bool TryParse(TDataPacket& data, int32_t& needed);
  // Checks and decrypts the packet at buffer + offset (offset >= 4; its
  // length field already readable) and copies out its payload.
  void Decode(uint8_t* buffer, int32_t offset);
  // The payload of the last decoded packet.
  const uint8_t* Payload() const { return buffer_.data(); }
  int32_t PayloadLength() const { return length_; }
  uint8_t MessageType() const { return length_ > 0 ? buffer_[0] : 0; }
  TSSH2DataReader Reader() const { return TSSH2DataReader(std::span<const uint8_t>(buffer_.data(), Span())); }
  TBytes PayloadBytes() const { return TBytes(buffer_.begin(), buffer_.begin() + Span()); }

  // --- state ----------------------------------------------------------------------
  // MAC or tag bytes after each packet.
  int32_t MacLength() const;
  // The padding unit.
  int32_t PaddingBlockSize() const;
  // New protection: cipher is the header cipher (the only one unless
  // chaChaBody is given); lengthInClear selects the layout; mac may be
  // null (AEAD ciphers). The transforms must run in this packet's
  // direction (CreateEncryptor / CreateDecryptor).
  void SetKeys(TRef<ICryptoTransform> cipher, TRef<ICryptoTransform> chaChaBody, bool lengthInClear,
               TRef<THashAlgorithm> mac);
  void SetCompressor(std::shared_ptr<IJxCompression> compressor) { compressor_ = std::move(compressor); }
  uint32_t SequenceNumber() const { return sequenceNumber_; }
  void ResetSequenceNumber() { sequenceNumber_ = 0; }
  // For tests of the wrap-around.
  void SetSequenceNumber(uint32_t value) { sequenceNumber_ = value; }
  bool HasCipher() const { return static_cast<bool>(headerCipher_); }

 private:
  size_t Span() const { return static_cast<size_t>(length_ > 0 ? length_ : 0); }
  bool IsGcm() const;
  void WriteNonce();
  // MAC or tag of the packet at buffer + offset (packet_length plen) into
  // out (MacLength bytes); the sequence number goes into the 4 bytes in
  // front when an HMAC is used.
  void ComputeMac(uint8_t* buffer, int32_t offset, int32_t plen, uint8_t* out);
  void CheckMac(uint8_t* buffer, int32_t offset, int32_t plen);

  int32_t totalLength_ = 0;
  int32_t length_ = 0;
  TBytes buffer_;
  bool firstBlockDone_ = false;
  uint32_t sequenceNumber_ = 0;
  bool chaCha_ = false;
  uint8_t nonce_[12] = {};
  uint8_t savedLength_[4] = {};
  TRef<ICryptoTransform> headerCipher_;
  TRef<ICryptoTransform> bodyCipher_;
  TSymmetricAlgorithm* bodyAlgorithm_ = nullptr;  // bodyCipher_'s object, for its tag in place
  TRef<THashAlgorithm> mac_;
  bool lengthInClear_ = false;
  std::shared_ptr<IJxCompression> compressor_;
};

// Cuts complete packets out of the receive buffer and hands each to
// HandlePacket.
class TSsh2DataHandler : public TDataHandler {
 public:
  TSsh2DataHandler() : packet_(std::make_unique<TSsh2Packet>()) {}

  void ProcessData(TDataPacket& data, int32_t& needed) override;
  // One packet or null (then needed tells how many bytes are missing).
  TSsh2Packet* TryGetPacket(TDataPacket& data, int32_t& needed);
  virtual void HandlePacket(TSsh2Packet& packet) = 0;

  void SetKeys(TRef<ICryptoTransform> cipher, TRef<ICryptoTransform> chaChaBody, bool lengthInClear,
               TRef<THashAlgorithm> mac) {
    packet_->SetKeys(std::move(cipher), std::move(chaChaBody), lengthInClear, std::move(mac));
  }
  void SetCompressor(std::shared_ptr<IJxCompression> compressor) { packet_->SetCompressor(std::move(compressor)); }
  TSsh2Packet& Packet() const { return *packet_; }

 private:
  std::unique_ptr<TSsh2Packet> packet_;
};

}  // namespace zq
