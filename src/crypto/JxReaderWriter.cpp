// SSH-2 wire types over ByteReader/ByteWriter (see JxReaderWriter.h).
#include "crypto/JxReaderWriter.h"

#include <algorithm>

#include "support/ZqFunctions.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

[[noreturn]] void EndOfPacket() { throw EJxError(seUnexpectedEOP); }

// Compares count with the room left after offset instead of adding the two, so huge values cannot
// wrap. With 10 bytes, offset 8 and count 3 raises (3 > 2), while offset 10 and count 0 gives an
// empty range. The result is a view into data, not a copy.
std::span<const uint8_t> CheckedRange(const TBytes& data, int64_t offset, int64_t count) {
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > data.size() ||
      static_cast<uint64_t>(count) > data.size() - static_cast<uint64_t>(offset))
    throw EJxError(seInvalidInputArgs);
  return std::span<const uint8_t>(data.data() + offset, static_cast<size_t>(count));
}

}  // namespace

TSSHDataReader::TSSHDataReader(const TBytes& data, int64_t count) : r_(CheckedRange(data, 0, count)) {}

uint8_t TSSHDataReader::ReadByte() {
  if (!r_.Has(1)) EndOfPacket();
  return r_.U8();
}

uint32_t TSSHDataReader::ReadUInt32() {
  if (!r_.Has(4)) EndOfPacket();
  return r_.U32BE();
}

TBytes TSSHDataReader::ReadBytes(int64_t count) {
  // The sign is tested first, because a negative count cast to size_t would turn into a huge one.
  if (count < 0 || !r_.Has(static_cast<size_t>(count))) EndOfPacket();
  return r_.CopyBytes(static_cast<size_t>(count));
}

std::span<const uint8_t> TSSHDataReader::ReadStringView() {
  const size_t start = r_.Position();
  const uint32_t n = ReadUInt32();
  // A length of 2^31 or more counts as negative; any length must fit the
  // data and the cap before a byte is copied.
  if (n >= 0x80000000u || n > kSSHMaxStringLength || !r_.Has(n)) {
    // ReadUInt32 has already consumed the four length bytes; seeking back keeps the rule that a
    // failed read leaves the position unchanged.
    r_.Seek(start);
    EndOfPacket();
  }
  return r_.Bytes(n);
}

TBytes TSSHDataReader::ReadString() {
  auto s = ReadStringView();
  return TBytes(s.begin(), s.end());
}

TBigInteger TSSHDataReader::ReadMPInt() {
  auto s = ReadStringView();
  return TBigInteger::CreateFromBytes(s.data(), s.size());
}

TBigInteger TSSHDataReader::ReadBitLengthMPInt() {
  const size_t start = r_.Position();
  const uint32_t bits = ReadUInt32();
  // Widened before the addition, since a bit count near 2^32 would wrap to a tiny length in 32
  // bits. 17 bits give 3 bytes.
  const uint64_t n = (uint64_t(bits) + 7) / 8;
  if (bits >= 0x80000000u || n > kSSHMaxStringLength || !r_.Has(static_cast<size_t>(n))) {
    r_.Seek(start);
    EndOfPacket();
  }
  auto s = r_.Bytes(static_cast<size_t>(n));
  return TBigInteger::CreateFromBytes(s.data(), s.size());
}

TBytes TSSHDataReader::ReadToEnd() {
  auto s = r_.Rest();
  return TBytes(s.begin(), s.end());
}

// ---------------------------------------------------------------------------

TSSHDataStream::TSSHDataStream(int32_t capacity) : capacity_(std::max<int32_t>(capacity, 0)) {
  w_.Reserve(static_cast<size_t>(capacity_));
}

// need is the shortfall against the present capacity. At capacity 1024 holding 1000 bytes, 100
// more fall short by 76 and the capacity becomes 2048; at capacity 100 holding 90, 20 more make it
// 200. From capacity 0 it grows by just the shortfall.
void TSSHDataStream::Grow(size_t n) {
  const int64_t need = static_cast<int64_t>(w_.Size()) + static_cast<int64_t>(n) - capacity_;
  if (need <= 0) return;
  const int64_t step = capacity_ >= 1024 ? std::max<int64_t>(need, 1024) : std::max<int64_t>(need, capacity_);
  // Capacity and lengths are reported as int32_t, so growth beyond that range raises before
  // anything is appended.
  if (capacity_ + step > INT32_MAX) throw EJxError(seInvalidInputArgs);
  capacity_ = static_cast<int32_t>(capacity_ + step);
  w_.Reserve(static_cast<size_t>(capacity_));
}

void TSSHDataStream::WriteByte(uint8_t b) {
  Grow(1);
  w_.U8(b);
}

void TSSHDataStream::WriteUInt32(uint32_t v) {
  Grow(4);
  w_.U32BE(v);
}

void TSSHDataStream::WriteBytes(std::span<const uint8_t> data) {
  Grow(data.size());
  w_.Bytes(data);
}

void TSSHDataStream::WriteBytesRange(const TBytes& data, int64_t offset, int64_t count) {
  WriteBytes(CheckedRange(data, offset, count));
}

void TSSHDataStream::WriteString(std::span<const uint8_t> data) {
  if (data.size() > 0xFFFFFFFFu) throw EJxError(seInvalidInputArgs);
  // Room for prefix and data is claimed together, so hitting the capacity limit cannot leave a
  // length without its bytes in the stream.
  Grow(4 + data.size());
  w_.U32BE(static_cast<uint32_t>(data.size()));
  w_.Bytes(data);
}

void TSSHDataStream::WriteStringRange(const TBytes& data, int64_t offset, int64_t count) {
  WriteString(CheckedRange(data, offset, count));
}

void TSSHDataStream::WriteAString(std::string_view text) {
  WriteString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void TSSHDataStream::WriteWString(std::u16string_view text) { WriteAString(Utf8Encode(text)); }

void TSSHDataStream::WriteMPIntBytes(std::span<const uint8_t> m) {
  // An SSH mpint is signed, so a set top bit would read as negative: magnitude 80 is written as
  // length 2, then 00 80. Empty input writes only a zero length.
  const bool pad = !m.empty() && (m[0] & 0x80);
  Grow(4 + m.size() + (pad ? 1 : 0));
  w_.U32BE(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) w_.U8(0);
  w_.Bytes(m);
}

// Strips leading zero bytes, so zero yields an empty array, as WriteMPIntBytes expects. Negative
// numbers raise, since neither mpint form written here carries a sign.
TBytes TSSHDataStream::Magnitude(const TBigInteger& x) {
  if (x.IsNegative()) throw EJxError(seInvalidInputArgs);
  TBytes m = x.GetBytes();
  size_t lead = 0;
  while (lead < m.size() && m[lead] == 0) ++lead;
  m.erase(m.begin(), m.begin() + static_cast<ptrdiff_t>(lead));
  return m;
}

void TSSHDataStream::WriteMPInt(const TBigInteger& x) { WriteMPIntBytes(Magnitude(x)); }

void TSSHDataStream::WriteBitLengthMPInt(const TBigInteger& x) {
  // Taken before the count is written, so a negative number raises with the stream untouched. The
  // stripped magnitude has (bits + 7) / 8 bytes, the length ReadBitLengthMPInt derives: 0x80 is
  // written as count 8 and one byte, without a padding zero.
  const TBytes m = Magnitude(x);
  WriteUInt32(static_cast<uint32_t>(x.BitCount()));
  WriteBytes(m);
}

}  // namespace zq
