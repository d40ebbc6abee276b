// The handshake message codec and the record buffers.
//
// THandshakeMessage builds outgoing handshake messages (type, 24-bit body
// length, body: big-endian integers, vectors with 1-, 2- or 3-byte length
// prefixes, back-patched lengths) and reads received ones with every read
// checked against the message's end limit. TRecordMessage holds received
// bytes on their way through the record layer; TRecordMessageInfo the
// header data of a record being sent.
//
// Invariants:
// - BodyStart <= Position <= EndPosition always; a read that would cross
//   EndPosition raises EJxError(seInvalidMessage) and leaves Position
//   unchanged; reads go through ByteReader.
// - An outgoing message owns its bytes; the header written by Complete
//   always holds EndPosition - BodyStart. A vector longer than its length
//   prefix can state raises EJxError(seInvalidInputArgs): nothing is cut.
// - A received message does not own its bytes: it views the array it was
//   cut from, which must outlive it. Its end limit may be narrowed (an
//   extension's data) and restored, never moved past the bytes it views.
#pragma once

#include <cstdint>
#include <span>

#include "support/ByteIO.h"
#include "tls/JxSSLTypes.h"

namespace zq {

class THandshakeMessage {
 public:
  static constexpr int32_t kInitialCapacity = 18432;
  static constexpr int32_t kCapacityStep = 8192;

  // An empty outgoing message (type HelloRequest until Init).
  THandshakeMessage();
  // An outgoing message views its own bytes: moving keeps them in place,
  // copying would not.
  THandshakeMessage(const THandshakeMessage&) = delete;
  THandshakeMessage& operator=(const THandshakeMessage&) = delete;
  THandshakeMessage(THandshakeMessage&&) noexcept = default;
  THandshakeMessage& operator=(THandshakeMessage&&) noexcept = default;
  // A received message: the header at data[offset]; a body that runs past
  // the data raises EJxError(seInvalidInputArgs).
  static THandshakeMessage CreateFromData(std::span<const uint8_t> data, size_t offset);

  // Reuses an outgoing message for a new one of the given type.
  void Init(TJxHandshakeType type);
  // Writes the 4-byte header of an outgoing message.
  void Complete();

  TJxHandshakeType MessageType() const { return type_; }
  int32_t BodyStart() const { return bodyStart_; }
  int32_t Position() const { return position_; }
  int32_t EndPosition() const { return end_; }
  int32_t Capacity() const { return capacity_; }
  int32_t RestCount() const { return end_ - position_; }
  // The whole message, header included.
  std::span<const uint8_t> Bytes() const { return {data_ + bodyStart_ - 4, static_cast<size_t>(end_ - bodyStart_ + 4)}; }
  std::span<const uint8_t> Body() const { return {data_ + bodyStart_, static_cast<size_t>(end_ - bodyStart_)}; }
  const uint8_t* Data() const { return data_; }

  // --- writing ---
  void EnsureCapacity(int32_t count);
  void WriteInt8(uint32_t value);
  void WriteInt16(uint32_t value);
  void WriteInt24(uint32_t value);
  void WriteInt32(uint32_t value);
  void WriteBuf(const TBytes& bytes) { WriteBuf(bytes.data(), bytes.size()); }
  void WriteBuf(const uint8_t* bytes, size_t count);
  void WriteBuf(std::span<const uint8_t> bytes) { WriteBuf(bytes.data(), bytes.size()); }
  void WriteBuf8(std::span<const uint8_t> bytes) { WriteVector(bytes, 1); }
  void WriteBuf16(std::span<const uint8_t> bytes) { WriteVector(bytes, 2); }
  void WriteBuf24(std::span<const uint8_t> bytes) { WriteVector(bytes, 3); }
  // Reserves count bytes (a length patched later).
  void AddSpace(int32_t count);
  void SetInt8(uint32_t value, int32_t position) { SetInt(value, position, 1); }
  void SetInt16(uint32_t value, int32_t position) { SetInt(value, position, 2); }
  void SetInt24(uint32_t value, int32_t position) { SetInt(value, position, 3); }
  // Overwrites count bytes already written at position (a binder computed
  // over the finished message).
  void SetBytes(const uint8_t* bytes, size_t count, int32_t position);

  // --- reading ---
  uint32_t ReadInt8() { return static_cast<uint32_t>(ReadBE(1)); }
  uint32_t ReadInt16() { return static_cast<uint32_t>(ReadBE(2)); }
  uint32_t ReadInt24() { return static_cast<uint32_t>(ReadBE(3)); }
  uint32_t ReadInt32() { return static_cast<uint32_t>(ReadBE(4)); }
  TBytes ReadBytes(int64_t count);
  // A view of the next count bytes (valid while the message's bytes are).
  std::span<const uint8_t> ReadSpan(int64_t count);
  void ReadBuffer(uint8_t* dest, int64_t count);
  void Skip(int64_t count) { ReadSpan(count); }

  // The end limit of a received message's reader: narrowed around one
  // extension's data by the extension list, then restored. A limit before
  // Position or past the viewed bytes raises EJxError(seInvalidMessage).
  void SetEndLimit(int32_t end);

 private:
  uint64_t ReadBE(int n);
  void WriteVector(std::span<const uint8_t> bytes, int prefix);
  void SetInt(uint32_t value, int32_t position, int n);
  void SyncOwned();

  TJxHandshakeType type_ = TJxHandshakeType::htHelloRequest;
  bool owned_ = true;
  ByteWriter out_;             // an outgoing message's bytes, header included
  const uint8_t* data_ = nullptr;
  int32_t viewSize_ = 0;       // bytes viewed by a received message
  int32_t bodyStart_ = 4;
  int32_t position_ = 4;
  int32_t end_ = 4;
  int32_t capacity_ = 0;
};

// One record being received: raw bytes, the read offset of the current
// record and its header fields, and where its plaintext lies after
// unprotection.
class TRecordMessage {
 public:
  static constexpr int32_t kInitialSize = 55296;
  static constexpr int32_t kCompactThreshold = 16384;

  TRecordMessage() : Buffer(kInitialSize) {}

  TJxContentType ContentType = TJxContentType::ctUnknown;
  uint8_t MajorVersion = 0;
  uint8_t MinorVersion = 0;
  TBytes Buffer;
  // The plaintext of the current record: FragmentOffset/PlainLength inside
  // Buffer, or inside Decompressed when a decompressor ran.
  const uint8_t* Fragment = nullptr;
  int32_t Offset = 0;
  int32_t Count = 0;
  int32_t FragmentLength = 0;
  int32_t PlainLength = 0;
  TBytes Decompressed;

  int32_t Unread() const { return Count - Offset; }
  // Grows Buffer to hold size more bytes after Count.
  void EnsureSpace(int32_t size);
  // Drops consumed bytes once 16384 have gathered (or all are consumed).
  void Compact();
  // The 5-byte record header at Buffer[Offset].
  void WriteHeader(int32_t length);
  std::span<const uint8_t> FragmentSpan() const { return {Fragment, static_cast<size_t>(PlainLength)}; }
};

// Header data of a record being written.
struct TRecordMessageInfo {
  TJxContentType ContentType = TJxContentType::ctUnknown;
  uint8_t MajorVersion = 3;
  uint8_t MinorVersion = 0;
  int32_t RecordLength = 0;
  int32_t PlainLength = 0;

  // The 5-byte header (type, version, length) at dest.
  void WriteHeader(uint8_t* dest, int32_t length) const;
};

}  // namespace zq
