// Packet framing of the MySQL client/server protocol over one transport.
//
// Owns the transport and a ring of packet buffers. Incoming packets (joined
// across 0xFFFFFF-byte pieces) are read into the current buffer and decoded
// with the typed reads; outgoing packets are built in the current buffer
// behind 4 bytes of room for the header and sent whole, or streamed when a
// payload grows past the buffer.
//
// Invariants: every typed read is bounds-checked against the current packet;
// a read past its end raises client error 2027 "Malformed packet". An error
// packet is raised as EMySqlNetException (ServerError 1) as soon as it is
// read. The sequence number starts at 0 with each command and advances with
// every packet in either direction, wrapping at 256.
//
// A message (the packets joined) is bounded by MaxMessage: the length each
// header announces is checked before the buffer grows, so a peer that never
// ends its message costs at most the bound, and one longer than the bound
// raises client error 2020 and closes the transport (what follows cannot be
// framed any more). The session keeps the bound small until the login ends.
//
// This is the one place that decides about a broken exchange: every command
// and every answer passes through ReadExact/WriteExact and the typed reads,
// and any failure there other than an error packet of the server (which
// ends its answer) — a lost or cut stream, a time-out, a packet its reads
// find malformed, an interrupt (EInterrupted), any transport exception —
// closes the transport before it propagates. A later command then fails at
// once with 2013 instead of reading the rest of the old answer as its own.
// A failure above this layer, between two packets of an answer (an
// interrupt between two results, a reply the session refuses to decode, a
// command refused while another answer is pending), passes no read: there
// the session's account of what it still owes (TMySqlSession::AnswerUnread)
// decides, and the connection closes the transport (Abandon) when any
// exception leaves a call with an answer owed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/MySqlErrors.h"
#include "support/ByteIO.h"
#include "transport/ZqVio.h"

namespace zq {

// Kinds of reply packets, by their first byte.
enum TMySqlPacketKind : int {
  pkOK = 0,
  pkError = 1,
  pkEOF = 2,
  pkAuthSwitch = 3,
  pkAuthMoreData = 4,
  pkOldAuthSwitch = 5,
  pkData = 6,
};

class TMySqlNet {
 public:
  static constexpr uint32_t kMaxPacket = 0xFFFFFF;
  static constexpr size_t kHeaderSize = 4;
  static constexpr size_t kInitialBuffer = 0x2000;
  static constexpr size_t kScratchSize = 65536;
  // The longest message taken after the login: the size the client
  // announces to the server in its handshake response.
  static constexpr size_t kDefaultMaxMessage = 0x40000000;
  // Before the login ends: a greeting is a few hundred bytes; the longest
  // message of an authentication exchange (an RSA public key, a Kerberos
  // token) a few KiB.
  static constexpr size_t kLoginMaxMessage = 0x10000;
  // An error packet out of sequence is read when it is no longer than
  // this (a server's message text is at most 512 bytes).
  static constexpr size_t kUnaskedErrorLimit = 1024;
  // A buffer larger than this (what a long message left) is given back
  // when the next command starts and when the transport closes.
  static constexpr size_t kKeptBuffer = 0x100000;

  TMySqlNet();
  ~TMySqlNet();
  TMySqlNet(const TMySqlNet&) = delete;
  TMySqlNet& operator=(const TMySqlNet&) = delete;

  // Transport.
  void SetVio(std::unique_ptr<TZqVio> vio);
  TZqVio* Vio() const { return vio_.get(); }
  void Close();
  void ReadExact(uint8_t* buffer, size_t count);
  void WriteExact(const uint8_t* buffer, size_t count);

  // Writing.
  void StartPacket();
  void ResetPacket();
  void WriteByte(uint8_t v);
  void WriteBool(bool v) { WriteByte(v ? 1 : 0); }
  void WriteUInt16(uint16_t v);
  void WriteUInt24(uint32_t v);
  void WriteInt32(int32_t v);
  void WriteInt64(int64_t v);
  void WriteFill(uint8_t value, size_t count);
  void WriteString(std::string_view text);  // bytes and a zero byte
  void WriteLengthEncodedInt(int64_t value);
  void WriteRaw(const void* data, size_t count);
  void WriteByteArray(const TBytes& data, size_t offset, size_t count);
  // Appends data that may carry the payload to 0xFFFFFF bytes and beyond;
  // such data must come last in its packet.
  void WriteBytes(const uint8_t* data, size_t count);
  void Send();
  void SendEmptyPacket();
  // The next Send keeps its packet back: it leaves in one write with the
  // packet sent after it (or before anything is received).
  void HoldNextSend() { holdNext_ = true; }
  // Runs once, before the next message is read (the reply to a packet that
  // went ahead of a command is read before the command's own).
  std::function<void()> BeforeReceive;

  // Reading.
  uint32_t ReceiveHeader();
  void ReadPacket();
  // Reads and drops the next message; returns its last header's length and
  // its first payload byte.
  uint32_t ReadPacketToStream(uint8_t& firstByte);
  int ClassifyPacket(bool authPhase) const;
  uint8_t ReadByte();
  uint16_t ReadUInt16();
  uint32_t ReadUInt24();
  int32_t ReadInt32();
  int64_t ReadInt64();
  void ReadBytes(void* target, size_t count);
  // -1 for the NULL marker 0xFB.
  int64_t ReadLengthEncodedInt();
  // Up to the next zero byte (consumed), or to the end of the packet.
  std::string_view ReadString();
  // The next count bytes of the packet, bounds-checked, without copying.
  std::string_view ReadView(size_t count);
  void Skip(size_t count);
  void RaiseErrorPacket();
  [[noreturn]] static void RaiseMalformed();
  // The same for a packet the typed reads found malformed: the transport
  // goes first, as the rest of the answer cannot be followed.
  [[noreturn]] void RaiseMalformedHere();
  // Whether the transport was closed because a wait for the peer was
  // interrupted (EInterrupted) in the middle of an exchange; cleared by
  // SetVio.
  bool CutByInterrupt() const { return cutByInterrupt_; }
  // Closes the transport in the middle of an answer the session gives up
  // (see TMySQLConnection::AbandonPendingResults), and remembers so until
  // SetVio.
  void Abandon() {
    Close();
    abandoned_ = true;
  }
  bool Abandoned() const { return abandoned_; }

  // The current buffer.
  const uint8_t* Data() const { return Cur().data.data(); }
  uint8_t* MutableData() { return Cur().data.data(); }
  size_t Length() const { return Cur().length; }
  void SetLength(size_t n);
  size_t Position() const { return Cur().position; }
  void SetPosition(size_t p);
  size_t Remaining() const { return Cur().length - Cur().position; }

  // The ring.
  size_t BufferCount() const { return buffers_.size(); }
  void SetBufferCount(size_t n);
  const uint8_t* GetPacketData(size_t i) const;
  size_t GetPacketLength(size_t i) const;
  void UnreadPacket();
  size_t PacketsRead() const { return packetsRead_; }

  // Bytes the current buffer holds room for (what it costs in memory).
  size_t BufferCapacity() const { return Cur().data.size(); }
  size_t MaxMessage() const { return maxMessage_; }
  void SetMaxMessage(size_t n) { maxMessage_ = n; }

  uint8_t Sequence() const { return sequence_; }
  void SetSequence(uint8_t s) { sequence_ = s; }
  bool Utf8 = false;

 private:
  // Bytes kept with malloc/realloc: a large buffer (a mapping of its own)
  // grows in place or is remapped, never copied into a second one beside
  // it, and new room is not written before a packet fills it, so a message
  // costs its own length in memory and not twice that.
  class PacketBytes {
   public:
    PacketBytes() = default;
    PacketBytes(PacketBytes&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    PacketBytes& operator=(PacketBytes&& o) noexcept;
    PacketBytes(const PacketBytes&) = delete;
    PacketBytes& operator=(const PacketBytes&) = delete;
    ~PacketBytes();
    uint8_t* data() { return p_; }
    const uint8_t* data() const { return p_; }
    size_t size() const { return n_; }
    uint8_t operator[](size_t i) const { return p_[i]; }
    // Contents up to min(size, n) are kept; raises std::bad_alloc.
    void resize(size_t n);

   private:
    uint8_t* p_ = nullptr;
    size_t n_ = 0;
  };

  struct PacketBuffer {
    PacketBytes data;
    size_t length = 0;
    size_t position = 0;
    // Room for n bytes; growth ahead of need stops at cap.
    void Grow(size_t n, size_t cap = SIZE_MAX);
  };
  // Gives back what a long message left in the buffers.
  void ShrinkBuffers();

  PacketBuffer& Cur() { return buffers_[current_]; }
  const PacketBuffer& Cur() const { return buffers_[current_]; }
  uint8_t* Reserve(size_t n);  // room for n bytes at the position of the packet being written
  const uint8_t* Take(size_t n);
  void WriteHeader(uint32_t length);
  void Append(const uint8_t* data, size_t count, uint32_t headerLength);
  [[noreturn]] void RaiseLost();
  // Inside a catch: the exchange the exception leaves unfinished cannot be
  // picked up again, so the transport goes (see the invariants above).
  void Cut() noexcept;
  // Counts bytes moved; every kFlowCheckBytes a stream that flows without
  // waiting is checked for an interrupt (support/ZqWait.h).
  void NoteFlow(size_t count);
  // Moves count bytes through io (the transport's read or write) in pieces;
  // a short count is a lost stream, and any failure cuts the exchange.
  template <class P, class Io>
  void MoveExact(P* buffer, size_t count, Io&& io);
  // Adds the length a header announced to a message of total bytes so far,
  // refusing a message longer than MaxMessage.
  size_t CheckMessage(size_t total, uint32_t length);

  std::unique_ptr<TZqVio> vio_;
  std::vector<PacketBuffer> buffers_;
  size_t current_ = 0;
  size_t packetsRead_ = 0;
  bool fresh_ = true;
  uint8_t sequence_ = 0;
  bool cutByInterrupt_ = false;
  bool abandoned_ = false;
  static constexpr size_t kFlowCheckBytes = 0x10000;
  size_t flowBytes_ = 0;
  size_t maxMessage_ = kDefaultMaxMessage;
  TBytes scratch_;
  bool holdNext_ = false;
  std::vector<uint8_t> held_;
  // Sends the held packet, if any, joined with count bytes when they are few.
  bool SendHeld(const uint8_t* buffer, size_t count);
  // Checked inline: the row path, with nothing held or waiting, pays one
  // test per message and no call.
  void RunBeforeReceive() {
    if (!held_.empty() || BeforeReceive) RunHeldAndBeforeReceive();
  }
  void RunHeldAndBeforeReceive();
};

}  // namespace zq
