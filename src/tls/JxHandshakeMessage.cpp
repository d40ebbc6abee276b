// The handshake message codec and the record buffers (see
// JxHandshakeMessage.h).
#include "tls/JxHandshakeMessage.h"

#include <cstring>

namespace zq {

// Builds outgoing handshake messages in an owned, growing buffer, reads received ones through a
// view of bytes held elsewhere, and does the buffer work for records. Writing runs from Init
// through the Write and AddSpace calls and back-patching to Complete, which fills in the header;
// each append ends in SyncOwned, so that the pointer and end used by Bytes and the readers stay
// current. Reading starts in CreateFromData, which sets the limits that ReadBE and ReadSpan
// advance position_ within. owned_ separates the two kinds, and writing to a view throws.
THandshakeMessage::THandshakeMessage() : capacity_(kInitialCapacity) {
  out_.Reserve(static_cast<size_t>(kInitialCapacity));
  out_.Zeros(4);
  SyncOwned();
}

// Positions are indexes into the whole span, not into the message, so bytes after the message may
// be present but lie beyond end_. With offset 10 and a stated length of 20, the body runs from 14
// to 34. The Skip only proves that the body is there.
THandshakeMessage THandshakeMessage::CreateFromData(std::span<const uint8_t> data, size_t offset) {
  THandshakeMessage m;
  m.owned_ = false;
  m.out_ = ByteWriter();
  m.capacity_ = 0;
  uint32_t length;
  uint8_t code;
  try {
    ByteReader r(data);
    r.Seek(offset);
    code = r.U8();
    length = r.U24BE();
    r.Skip(length);
  } catch (const EReadPastEnd&) {
    throw EJxError(seInvalidInputArgs);
  }
  if (data.size() > static_cast<size_t>(INT32_MAX)) throw EJxError(seInvalidInputArgs);
  m.type_ = TJxLayersHelper::HandshakeTypeFromCode(code);
  m.data_ = data.data();
  m.viewSize_ = static_cast<int32_t>(data.size());
  m.bodyStart_ = m.position_ = static_cast<int32_t>(offset + 4);
  m.end_ = static_cast<int32_t>(offset + 4 + length);
  return m;
}

// An append may move the storage of out_, so data_ has to be fetched again after each one.
// position_ is left alone.
void THandshakeMessage::SyncOwned() {
  data_ = out_.Data();
  viewSize_ = static_cast<int32_t>(out_.Size());
  end_ = viewSize_;
}

void THandshakeMessage::Init(TJxHandshakeType type) {
  if (!owned_) throw EJxError(seInvalidOperation);
  type_ = type;
  out_.Clear();
  out_.U32BE(0);  // the header, written by Complete
  bodyStart_ = position_ = 4;
  SyncOwned();
}

void THandshakeMessage::Complete() {
  if (!owned_) throw EJxError(seInvalidOperation);
  out_.PatchBE(0, TJxLayersHelper::HandshakeTypeToCode(type_), 1);
  // end_ counts the header too, so it is taken off here: with end_ at 304 the body is 300 bytes
  // and bytes 1 to 3 become 00 01 2C.
  out_.PatchBE(1, static_cast<uint32_t>(end_ - bodyStart_), 3);
}

void THandshakeMessage::EnsureCapacity(int32_t count) {
  if (!owned_) throw EJxError(seInvalidOperation);
  if (count < 0) throw EJxError(seInvalidInputArgs);
  const int64_t need = static_cast<int64_t>(end_) + count;
  // Growth is at least kCapacityStep, so that small writes do not each reserve. With end_ 18430,
  // capacity 18432 and count 10, the shortfall is 8 and the capacity becomes 26624.
  if (need > capacity_) {
    const int64_t shortfall = need - capacity_;
    const int64_t grown = capacity_ + (shortfall >= kCapacityStep ? shortfall : kCapacityStep);
    // Handshake messages carry a 24-bit length; nothing near 2^31 is sane.
    if (grown > (1 << 24) + 4) throw EJxError(seInvalidInputArgs);
    capacity_ = static_cast<int32_t>(grown);
    out_.Reserve(static_cast<size_t>(capacity_));
  }
}

void THandshakeMessage::WriteInt8(uint32_t value) {
  EnsureCapacity(1);
  out_.U8(static_cast<uint8_t>(value));
  SyncOwned();
}

void THandshakeMessage::WriteInt16(uint32_t value) {
  EnsureCapacity(2);
  out_.BE(value, 2);
  SyncOwned();
}

void THandshakeMessage::WriteInt24(uint32_t value) {
  EnsureCapacity(3);
  out_.BE(value, 3);
  SyncOwned();
}

void THandshakeMessage::WriteInt32(uint32_t value) {
  EnsureCapacity(4);
  out_.BE(value, 4);
  SyncOwned();
}

void THandshakeMessage::WriteBuf(const uint8_t* bytes, size_t count) {
  if (count > static_cast<size_t>(INT32_MAX)) throw EJxError(seInvalidInputArgs);
  EnsureCapacity(static_cast<int32_t>(count));
  out_.Bytes(bytes, count);
  SyncOwned();
}

void THandshakeMessage::WriteVector(std::span<const uint8_t> bytes, int prefix) {
  // The limit is 255, 65535 or 16777215 for a prefix of 1, 2 or 3 bytes. It is tested before the
  // first write, so a refused vector leaves the message as it was.
  const uint64_t limit = (uint64_t{1} << (8 * prefix)) - 1;
  if (bytes.size() > limit) throw EJxError(seInvalidInputArgs);
  EnsureCapacity(static_cast<int32_t>(prefix + bytes.size()));
  out_.BE(bytes.size(), static_cast<size_t>(prefix));
  out_.Bytes(bytes);
  SyncOwned();
}

void THandshakeMessage::AddSpace(int32_t count) {
  EnsureCapacity(count);
  out_.Zeros(static_cast<size_t>(count));
  SyncOwned();
}

void THandshakeMessage::SetInt(uint32_t value, int32_t position, int n) {
  if (!owned_ || position < 0 || position >= end_ || position + n > end_) throw EJxError(seInvalidInputArgs);
  out_.PatchBE(static_cast<size_t>(position), value, static_cast<size_t>(n));
}

void THandshakeMessage::SetBytes(const uint8_t* bytes, size_t count, int32_t position) {
  if (!owned_ || position < 0 || static_cast<size_t>(end_ - position) < count) throw EJxError(seInvalidInputArgs);
  if (count) std::memcpy(out_.MutableData() + position, bytes, count);
}

uint64_t THandshakeMessage::ReadBE(int n) {
  try {
    // The reader spans only position_ to end_, so a narrowed limit binds it too. position_ moves
    // after the read has succeeded.
    ByteReader r(data_ + position_, static_cast<size_t>(end_ - position_));
    const uint64_t v = r.BE(static_cast<size_t>(n));
    position_ += n;
    return v;
  } catch (const EReadPastEnd&) {
    throw EJxError(seInvalidMessage);
  }
}

std::span<const uint8_t> THandshakeMessage::ReadSpan(int64_t count) {
  if (count < 0) throw EJxError(seInvalidMessage);
  try {
    ByteReader r(data_ + position_, static_cast<size_t>(end_ - position_));
    auto s = r.Bytes(static_cast<size_t>(count));
    position_ += static_cast<int32_t>(count);
    return s;
  } catch (const EReadPastEnd&) {
    throw EJxError(seInvalidMessage);
  }
}

TBytes THandshakeMessage::ReadBytes(int64_t count) {
  auto s = ReadSpan(count);
  return TBytes(s.begin(), s.end());
}

void THandshakeMessage::ReadBuffer(uint8_t* dest, int64_t count) {
  auto s = ReadSpan(count);
  if (!s.empty()) std::memcpy(dest, s.data(), s.size());
}

void THandshakeMessage::SetEndLimit(int32_t end) {
  if (end < position_ || end > viewSize_) throw EJxError(seInvalidMessage);
  end_ = end;
}

// --- record buffers -------------------------------------------------------------

void TRecordMessage::EnsureSpace(int32_t size) {
  if (size < 0) throw EJxError(seInvalidInputArgs);
  const size_t need = static_cast<size_t>(Count) + static_cast<size_t>(size);
  // Growing may move Buffer, so a Fragment that points into it has to be set again afterwards.
  if (Buffer.size() < need) Buffer.resize(need);
}

void TRecordMessage::Compact() {
  if (Offset == Count) {
    Offset = Count = 0;
  } else if (Offset >= kCompactThreshold) {
    // The two ranges may overlap, hence memmove. With Offset 20000 and Count 20500, 500 bytes move
    // to the front and Count becomes 500. Fragment is not adjusted, so the current plaintext must
    // be finished with first.
    std::memmove(Buffer.data(), Buffer.data() + Offset, static_cast<size_t>(Count - Offset));
    Count -= Offset;
    Offset = 0;
  }
}

void TRecordMessage::WriteHeader(int32_t length) {
  TRecordMessageInfo info{ContentType, MajorVersion, MinorVersion, 0, 0};
  if (Buffer.size() < static_cast<size_t>(Offset) + 5) throw EJxError(seInvalidInputArgs);
  info.WriteHeader(Buffer.data() + Offset, length);
}

void TRecordMessageInfo::WriteHeader(uint8_t* dest, int32_t length) const {
  dest[0] = TJxLayersHelper::ContentTypeToCode(ContentType);
  dest[1] = MajorVersion;
  dest[2] = MinorVersion;
  // High byte first: a length of 16401 is 0x4011 and is written as 40 11.
  dest[3] = static_cast<uint8_t>(length >> 8);
  dest[4] = static_cast<uint8_t>(length);
}

}  // namespace zq
