// Packet framing over one transport. Decoding of the current packet goes
// through ByteReader (ReadWith), so every length the peer sends is checked
// against the packet before a byte is touched.
#include "mysql/MySqlNet.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <new>

#include "support/CLRClasses.h"
#include "support/ZqWait.h"

namespace zq {

namespace {
constexpr uint8_t kErrorByte = 0xFF;
}

TMySqlNet::PacketBytes& TMySqlNet::PacketBytes::operator=(PacketBytes&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

TMySqlNet::PacketBytes::~PacketBytes() { std::free(p_); }

void TMySqlNet::PacketBytes::resize(size_t n) {
  if (n == n_) return;
  if (n == 0) {
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
    return;
  }
  void* q = std::realloc(p_, n);
  if (!q) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(q);
  n_ = n;
}

void TMySqlNet::PacketBuffer::Grow(size_t n, size_t cap) {
  if (data.size() < n) data.resize(std::max(n, std::min(cap, data.size() + data.size() / 2)));
}

void TMySqlNet::ShrinkBuffers() {
  for (auto& b : buffers_) {
    if (b.data.size() <= kKeptBuffer) continue;
    b.data.resize(kInitialBuffer);
    b.length = std::min(b.length, kInitialBuffer);
    b.position = std::min(b.position, b.length);
  }
}

TMySqlNet::TMySqlNet() {
  buffers_.resize(1);
  buffers_[0].data.resize(kInitialBuffer);
}

TMySqlNet::~TMySqlNet() {
  try {
    Close();
  } catch (...) {
  }
}

void TMySqlNet::SetVio(std::unique_ptr<TZqVio> vio) {
  vio_ = std::move(vio);
  cutByInterrupt_ = false;
  abandoned_ = false;
}

void TMySqlNet::Close() {
  held_.clear();
  holdNext_ = false;
  BeforeReceive = nullptr;
  for (auto& b : buffers_) b.length = b.position = 0;
  ShrinkBuffers();
  current_ = 0;
  packetsRead_ = 0;
  fresh_ = true;
  std::unique_ptr<TZqVio> vio = std::move(vio_);
  if (vio) vio->Close();
}

void TMySqlNet::RaiseLost() {
  if (!vio_) throw EMySqlNetException(CR_SERVER_LOST, std::string_view(), 0);
  std::string text = vio_->LastError();
  const bool timedOut = vio_->LastErrorCode() == ETIMEDOUT;
  const int32_t seconds = vio_->GetReceiveTimeout();
  // The stream stopped inside an exchange and cannot be picked up again:
  // the transport goes, so a later command fails at once instead of
  // reading the answer that arrives late as its own.
  Close();
  if (timedOut)
    text = Format("The server did not answer within %d %s, the connection's \"Connection Timeout\"; set it "
                  "higher for long statements, or to 0 for no limit",
                  {seconds, seconds == 1 ? "second" : "seconds"});
  throw EMySqlNetException(CR_SERVER_LOST, text, 0);
}

size_t TMySqlNet::CheckMessage(size_t total, uint32_t length) {
  if (length > maxMessage_ || total > maxMessage_ - length) {
    // The rest of the message cannot be skipped without reading it all:
    // the transport goes, so a later command fails at once.
    Close();
    throw EMySqlNetException(CR_NET_PACKET_TOO_LARGE, std::string_view(), 0);
  }
  return total + length;
}

void TMySqlNet::RaiseMalformed() { throw EMySqlException(CR_MALFORMED_PACKET); }

void TMySqlNet::RaiseMalformedHere() {
  // The answer cannot be followed to its end: the rest of it would be read
  // as the next command's.
  Close();
  RaiseMalformed();
}

void TMySqlNet::Cut() noexcept {
  // Inside catch (...): CPython ending the thread (no exception of ours)
  // passes untouched; the process takes the transport away.
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const EInterrupted&) {
    cutByInterrupt_ = true;
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
    // The transport is gone all the same.
  }
}

void TMySqlNet::NoteFlow(size_t count) {
  // The clock is looked at once per kFlowCheckBytes only: a point query
  // never reaches it.
  flowBytes_ += count;
  if (flowBytes_ < kFlowCheckBytes) return;
  flowBytes_ = 0;
  CheckInterruptInFlow();
}

template <class P, class Io>
void TMySqlNet::MoveExact(P* buffer, size_t count, Io&& io) {
  if (!vio_) RaiseLost();
  try {
    while (count > 0) {
      int32_t want = static_cast<int32_t>(std::min<size_t>(count, 0x40000000));
      int32_t n = io(buffer, want);
      if (n != want) RaiseLost();
      NoteFlow(static_cast<size_t>(n));
      buffer += n;
      count -= static_cast<size_t>(n);
    }
  } catch (...) {
    Cut();
    throw;
  }
}

void TMySqlNet::ReadExact(uint8_t* buffer, size_t count) {
  MoveExact(buffer, count, [this](uint8_t* p, int32_t n) { return vio_->Read(p, 0, n); });
}

bool TMySqlNet::SendHeld(const uint8_t* buffer, size_t count) {
  if (held_.empty()) return false;
  std::vector<uint8_t> out = std::move(held_);
  held_.clear();
  // A short packet joins the held one: both go in one system call.
  constexpr size_t kJoined = 0x10000;
  const bool join = buffer && count <= kJoined;
  if (join) out.insert(out.end(), buffer, buffer + count);
  MoveExact(out.data(), out.size(), [this](const uint8_t* p, int32_t n) { return vio_->Write(p, 0, n); });
  return join;
}
void TMySqlNet::WriteExact(const uint8_t* buffer, size_t count) {
  if (SendHeld(buffer, count)) return;
  MoveExact(buffer, count, [this](const uint8_t* p, int32_t n) { return vio_->Write(p, 0, n); });
}
void TMySqlNet::RunHeldAndBeforeReceive() {
  SendHeld(nullptr, 0);
  if (!BeforeReceive) return;
  std::function<void()> run = std::move(BeforeReceive);
  BeforeReceive = nullptr;
  run();
}

// ---- writing ----

void TMySqlNet::StartPacket() {
  sequence_ = 0;
  // The previous exchange is over: a long message it read is let go.
  ShrinkBuffers();
  ResetPacket();
}

void TMySqlNet::ResetPacket() {
  SetBufferCount(1);
  PacketBuffer& b = Cur();
  b.Grow(kHeaderSize);
  b.length = b.position = kHeaderSize;
}

uint8_t* TMySqlNet::Reserve(size_t n) {
  PacketBuffer& b = Cur();
  b.Grow(b.position + n);
  uint8_t* p = b.data.data() + b.position;
  b.position += n;
  if (b.position > b.length) b.length = b.position;
  return p;
}

void TMySqlNet::WriteByte(uint8_t v) { *Reserve(1) = v; }

void TMySqlNet::WriteUInt16(uint16_t v) {
  uint8_t* p = Reserve(2);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void TMySqlNet::WriteUInt24(uint32_t v) {
  uint8_t* p = Reserve(3);
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void TMySqlNet::WriteInt32(int32_t v) {
  uint8_t* p = Reserve(4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

void TMySqlNet::WriteInt64(int64_t v) {
  uint8_t* p = Reserve(8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

void TMySqlNet::WriteFill(uint8_t value, size_t count) {
  if (count) std::memset(Reserve(count), value, count);
}

void TMySqlNet::WriteString(std::string_view text) {
  WriteRaw(text.data(), text.size());
  WriteByte(0);
}

void TMySqlNet::WriteLengthEncodedInt(int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  if (v <= 250) {
    WriteByte(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    WriteByte(0xFC);
    WriteUInt16(static_cast<uint16_t>(v));
  } else if (v > 0xFFFFFF) {
    WriteByte(0xFE);
    WriteInt64(value);
  } else {
    WriteByte(0xFD);
    WriteUInt24(static_cast<uint32_t>(v));
  }
}

void TMySqlNet::WriteRaw(const void* data, size_t count) {
  if (count) std::memcpy(Reserve(count), data, count);
}

void TMySqlNet::WriteByteArray(const TBytes& data, size_t offset, size_t count) {
  if (offset > data.size() || count > data.size() - offset) RaiseMalformed();
  WriteRaw(data.data() + offset, count);
}

void TMySqlNet::WriteHeader(uint32_t length) {
  uint8_t* p = Cur().data.data();
  p[0] = static_cast<uint8_t>(length);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = sequence_++;
}

void TMySqlNet::Append(const uint8_t* data, size_t count, uint32_t headerLength) {
  PacketBuffer& b = Cur();
  if (b.length < kInitialBuffer) {
    size_t n = std::min(kInitialBuffer - b.length, count);
    WriteRaw(data, n);
    data += n;
    count -= n;
  }
  if (count > 0) {
    // The packet is streamed: its header already carries the final payload
    // length, the buffered part goes first, the rest straight from the caller.
    WriteHeader(headerLength);
    WriteExact(Cur().data.data(), Cur().length);
    ResetPacket();
    WriteExact(data, count);
  }
}

void TMySqlNet::WriteBytes(const uint8_t* data, size_t count) {
  size_t payload = Cur().length - kHeaderSize;
  size_t total = payload + count;
  if (total < kMaxPacket) {
    Append(data, count, static_cast<uint32_t>(total));
    return;
  }
  do {
    size_t chunk = kMaxPacket - payload;
    Append(data, chunk, kMaxPacket);
    data += chunk;
    total -= chunk + payload;
    payload = 0;
  } while (total >= kMaxPacket);
  Append(data, total, static_cast<uint32_t>(total));
  if (total == 0) SendEmptyPacket();
}

void TMySqlNet::Send() {
  PacketBuffer& b = Cur();
  if (b.length == kHeaderSize) return;
  WriteHeader(static_cast<uint32_t>(b.length - kHeaderSize));
  if (std::exchange(holdNext_, false)) {
    // Behind whatever is held already (the session's prelude).
    held_.insert(held_.end(), b.data.data(), b.data.data() + b.length);
    ResetPacket();
    return;
  }
  WriteExact(b.data.data(), b.length);
  ResetPacket();
}

void TMySqlNet::SendEmptyPacket() {
  PacketBuffer& b = Cur();
  if (b.length != kHeaderSize) return;
  WriteHeader(0);
  WriteExact(b.data.data(), kHeaderSize);
  ResetPacket();
}

// ---- reading ----

uint32_t TMySqlNet::ReceiveHeader() {
  uint8_t header[kHeaderSize];
  ReadExact(header, kHeaderSize);
  ByteReader r(header, kHeaderSize);
  uint32_t length = r.U24LE();
  uint8_t received = r.U8();
  uint8_t expected = sequence_++;
  if (received != expected) {
    // A server that ends the session on its own (idle too long, shut
    // down) first sends an error packet nobody asked for, numbered from 0:
    // its code and text say why, better than the numbering does.
    if (length > 3 && length <= kUnaskedErrorLimit) {
      uint8_t payload[kUnaskedErrorLimit];
      ReadExact(payload, length);
      if (payload[0] == kErrorByte) {
        ByteReader e(payload, length);
        e.Skip(1);
        const int32_t code = static_cast<int16_t>(e.U16LE());
        const std::string text(e.RestStr());
        Close();
        throw EMySqlNetException(code, text, 1);
      }
    }
    // Nothing after this can be matched to its request: the transport goes,
    // so a later command fails at once.
    Close();
    throw EMySqlNetException(
        ER_NET_PACKETS_OUT_OF_ORDER,
        Format("ReceiveHeader: Net packets out of order: received[%d], expected[%d]", {received, expected}), 0);
  }
  return length;
}

void TMySqlNet::ReadPacket() {
  RunBeforeReceive();
  if (fresh_) {
    fresh_ = false;
  } else if (++current_ == buffers_.size()) {
    current_ = 0;
    packetsRead_ = 0;
  }
  PacketBuffer& b = Cur();
  b.position = 0;
  b.length = 0;
  size_t total = 0;
  uint32_t length;
  do {
    length = ReceiveHeader();
    const size_t end = CheckMessage(total, length);
    try {
      b.Grow(end, maxMessage_);
    } catch (const std::bad_alloc&) {
      // The stream cannot be followed without the message: the transport
      // goes, and what the message took is given back.
      Close();
      throw EMySqlNetException(CR_OUT_OF_MEMORY, std::string_view(), 0);
    }
    ReadExact(b.data.data() + total, length);
    total = end;
    b.length = total;
  } while (length == kMaxPacket);
  if (ClassifyPacket(false) == pkError) RaiseErrorPacket();
  ++packetsRead_;
}

uint32_t TMySqlNet::ReadPacketToStream(uint8_t& firstByte) {
  RunBeforeReceive();
  if (scratch_.empty()) scratch_.resize(kScratchSize);
  bool first = true;
  firstByte = 0;
  size_t total = 0;
  uint32_t length;
  do {
    length = ReceiveHeader();
    total = CheckMessage(total, length);
    size_t left = length;
    while (left > 0 || first) {
      size_t piece = std::min(left, kScratchSize);
      ReadExact(scratch_.data(), piece);
      left -= piece;
      if (first) {
        first = false;
        if (piece > 0) firstByte = scratch_[0];
        if (piece > 0 && firstByte == kErrorByte) {
          PacketBuffer& b = Cur();
          b.Grow(piece);
          std::memcpy(b.data.data(), scratch_.data(), piece);
          b.length = piece;
          b.position = 0;
          RaiseErrorPacket();
        }
      }
    }
  } while (length == kMaxPacket);
  return length;
}

int TMySqlNet::ClassifyPacket(bool authPhase) const {
  const PacketBuffer& b = Cur();
  if (b.length == 0) return pkData;
  switch (b.data[0]) {
    case 0x00: return pkOK;
    case 0xFF: return pkError;
    case 0xFE:
      if (authPhase && b.length == 1) return pkOldAuthSwitch;
      return b.length > 8 ? pkAuthSwitch : pkEOF;
    case 0x01: return pkAuthMoreData;
    default: return pkData;
  }
}

namespace {
// Runs one decoding step over the current packet from its position; a read
// past the packet's end becomes client error 2027.
template <class F>
auto ReadWith(TMySqlNet& net, const uint8_t* data, size_t length, size_t& position, F f) {
  ByteReader r(data, length);
  try {
    r.Seek(position);
    auto v = f(r);
    position = r.Position();
    return v;
  } catch (const EReadPastEnd&) {
    net.RaiseMalformedHere();
  }
}
}  // namespace

uint8_t TMySqlNet::ReadByte() {
  return ReadWith(*this, Data(), Length(), Cur().position, [](ByteReader& r) { return r.U8(); });
}
uint16_t TMySqlNet::ReadUInt16() {
  return ReadWith(*this, Data(), Length(), Cur().position, [](ByteReader& r) { return r.U16LE(); });
}
uint32_t TMySqlNet::ReadUInt24() {
  return ReadWith(*this, Data(), Length(), Cur().position, [](ByteReader& r) { return r.U24LE(); });
}
int32_t TMySqlNet::ReadInt32() {
  return ReadWith(*this, Data(), Length(), Cur().position,
                  [](ByteReader& r) { return static_cast<int32_t>(r.U32LE()); });
}
int64_t TMySqlNet::ReadInt64() {
  return ReadWith(*this, Data(), Length(), Cur().position,
                  [](ByteReader& r) { return static_cast<int64_t>(r.U64LE()); });
}
void TMySqlNet::ReadBytes(void* target, size_t count) {
  ReadWith(*this, Data(), Length(), Cur().position, [&](ByteReader& r) {
    r.Read(target, count);
    return 0;
  });
}
std::string_view TMySqlNet::ReadView(size_t count) {
  return ReadWith(*this, Data(), Length(), Cur().position, [&](ByteReader& r) { return r.Str(count); });
}
void TMySqlNet::Skip(size_t count) {
  ReadWith(*this, Data(), Length(), Cur().position, [&](ByteReader& r) {
    r.Skip(count);
    return 0;
  });
}

int64_t TMySqlNet::ReadLengthEncodedInt() {
  return ReadWith(*this, Data(), Length(), Cur().position, [this](ByteReader& r) -> int64_t {
    uint8_t b = r.U8();
    if (b <= 250) return b;
    switch (b) {
      case 0xFB: return -1;
      case 0xFC: return r.U16LE();
      case 0xFD: return r.U24LE();
      case 0xFE: return static_cast<int64_t>(r.U64LE());
      default: break;
    }
    // 0xFF starts no length.
    RaiseMalformedHere();
  });
}

std::string_view TMySqlNet::ReadString() {
  return ReadWith(*this, Data(), Length(), Cur().position, [](ByteReader& r) {
    const uint8_t* start = r.Data() + r.Position();
    const void* z = std::memchr(start, 0, r.Remaining());
    if (z) return r.NulStr();
    return r.RestStr();
  });
}

void TMySqlNet::RaiseErrorPacket() {
  const PacketBuffer& b = Cur();
  if (b.length == 0 || b.data[0] != kErrorByte) return;
  ByteReader r(b.data.data(), b.length);
  int32_t code;
  std::string_view text;
  try {
    r.Skip(1);
    code = static_cast<int16_t>(r.U16LE());
    text = r.RestStr();
  } catch (const EReadPastEnd&) {
    RaiseMalformed();
  }
  throw EMySqlNetException(code, text, 1);
}

// ---- buffers ----

void TMySqlNet::SetLength(size_t n) {
  PacketBuffer& b = Cur();
  b.Grow(n);
  b.length = n;
  if (b.position > n) b.position = n;
}

void TMySqlNet::SetPosition(size_t p) {
  PacketBuffer& b = Cur();
  if (p > b.length) RaiseMalformed();
  b.position = p;
}

void TMySqlNet::SetBufferCount(size_t n) {
  if (n < 1) throw ArgumentException();
  buffers_.resize(n);
  current_ = 0;
  packetsRead_ = 0;
  fresh_ = true;
}

const uint8_t* TMySqlNet::GetPacketData(size_t i) const {
  if (i >= packetsRead_) throw ArgumentException("Invalid record number");
  return buffers_.at(i).data.data();
}

size_t TMySqlNet::GetPacketLength(size_t i) const {
  if (i >= packetsRead_) throw ArgumentException("Invalid record number");
  return buffers_.at(i).length;
}

void TMySqlNet::UnreadPacket() {
  if (packetsRead_ > 0) --packetsRead_;
}

}  // namespace zq
