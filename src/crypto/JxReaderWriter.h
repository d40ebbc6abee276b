// The data types of the SSH-2 protocol (RFC 4251 section 5) over byte
// arrays: TSSHDataReader consumes a received array field by field,
// TSSHDataStream builds an outgoing one; the SSH-2 classes add the message
// number that starts every payload. Users: the SSH client (packets, the key
// exchange hash input, host-key and signature blobs), the key storage (PuTTY,
// OpenSSH and IETF key blobs) and EC signatures in SSH form.
//
// Invariants:
//   - Reading goes through the system's bounds-checked ByteReader: a read
//     that does not fit the remaining bytes raises EJxError seUnexpectedEOP
//     and leaves the position where it was. A string length is checked
//     against the remaining bytes and against a cap before anything is
//     allocated, so a hostile length never allocates more than the data.
//   - The reader never copies or changes the caller's array; the caller
//     keeps it alive while the reader is used.
//   - The writer appends through ByteWriter; its capacity grows by the rule
//     of Grow() (at least 1 KB at a time once it holds 1 KB, at least
//     doubling below that).
//   - mpints: written from the minimal unsigned magnitude (a zero byte in
//     front when its top bit is set; zero is the empty string); read as an
//     unsigned big-endian magnitude.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/JxBigInteger.h"
#include "support/ByteIO.h"
#include "support/SysUtils.h"

namespace zq {

// Largest string a reader accepts, whatever the data holds.
inline constexpr uint32_t kSSHMaxStringLength = 64u << 20;

class TSSHDataReader {
 public:
  // A reader over the whole array.
  explicit TSSHDataReader(const TBytes& data) : TSSHDataReader(data, data.size()) {}
  // A reader over the first count bytes; seInvalidInputArgs when count is
  // negative or beyond the array.
  TSSHDataReader(const TBytes& data, int64_t count);
  explicit TSSHDataReader(std::span<const uint8_t> data) : r_(data) {}
  virtual ~TSSHDataReader() = default;

  static TSSHDataReader Create(const TBytes& data) { return TSSHDataReader(data); }
  static TSSHDataReader CreateWithCount(const TBytes& data, int64_t count) { return TSSHDataReader(data, count); }

  virtual void Reset() { r_.Seek(0); }

  uint8_t ReadByte();
  bool ReadBoolean() { return ReadByte() != 0; }
  uint32_t ReadUInt32();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  // count bytes; a negative count or one beyond the data raises.
  TBytes ReadBytes(int64_t count);
  TBytes ReadString();
  // The string without copying it (valid while the caller's array is).
  std::span<const uint8_t> ReadStringView();
  TBigInteger ReadMPInt();
  // uint32 bit count b, then (b + 7) / 8 bytes of magnitude.
  TBigInteger ReadBitLengthMPInt();
  TBytes ReadToEnd();

  int32_t RemainingCount() const { return static_cast<int32_t>(r_.Remaining()); }
  int32_t Position() const { return static_cast<int32_t>(r_.Position()); }
  int32_t Size() const { return static_cast<int32_t>(r_.Size()); }
  const uint8_t* Data() const { return r_.Data(); }

 private:
  ByteReader r_;
};

class TSSH2DataReader : public TSSHDataReader {
 public:
  using TSSHDataReader::TSSHDataReader;
  // A reader over a received packet's payload: its first payloadLength
  // bytes.
  static TSSH2DataReader CreateFromPacket(const TBytes& payload, int64_t payloadLength) {
    return TSSH2DataReader(payload, payloadLength);
  }
  uint8_t ReadMessageType() { return ReadByte(); }
};

class TSSHDataStream {
 public:
  explicit TSSHDataStream(int32_t capacity = 1024);
  virtual ~TSSHDataStream() = default;

  void Clear() { w_.Clear(); }
  TBytes ToBytes() const { return w_.Buffer(); }
  const uint8_t* Buffer() const { return w_.Data(); }
  int32_t Length() const { return static_cast<int32_t>(w_.Size()); }
  int32_t Capacity() const { return capacity_; }

  void WriteByte(uint8_t b);
  void WriteBoolean(bool v) { WriteByte(v ? 1 : 0); }
  void WriteUInt32(uint32_t v);
  void WriteBytes(std::span<const uint8_t> data);
  // count bytes of data from offset; seInvalidInputArgs outside the array.
  void WriteBytesRange(const TBytes& data, int64_t offset, int64_t count);
  void WriteString(std::span<const uint8_t> data);
  void WriteStringRange(const TBytes& data, int64_t offset, int64_t count);
  // Narrow text (UTF-8) and wide text (UTF-16, written as UTF-8) as strings.
  void WriteAString(std::string_view text);
  void WriteWString(std::u16string_view text);
  // m: a big-endian magnitude without leading zero bytes.
  void WriteMPIntBytes(std::span<const uint8_t> m);
  void WriteMPInt(const TBigInteger& x);
  void WriteBitLengthMPInt(const TBigInteger& x);

 private:
  // Room for n more bytes by the capacity rule.
  void Grow(size_t n);
  static TBytes Magnitude(const TBigInteger& x);

  ByteWriter w_;
  int32_t capacity_;
};

class TSSH2DataStream : public TSSHDataStream {
 public:
  using TSSHDataStream::TSSHDataStream;
  void WriteMessageType(uint8_t type) { WriteByte(type); }
};

}  // namespace zq
