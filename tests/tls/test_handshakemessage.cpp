// The handshake message codec and the record buffers: framing, growth,
// back-patching, bounds of every read, refused over-long vectors, and a
// bounded mutation loop over received messages.
#include <gtest/gtest.h>

#include <random>

#include "TlsTestKit.h"
#include "common/Vectors.h"
#include "tls/JxHandshakeMessage.h"

using namespace zq;
using namespace tlstest;
using zqtest::FromHex;
using zqtest::ToHex;

namespace {

// Copies the finished bytes out of the message, whose buffer is reused by the next Init, so a test
// can compare them as one hex string.
TBytes Whole(const THandshakeMessage& m) { return TBytes(m.Bytes().begin(), m.Bytes().end()); }

}  // namespace

// The four-byte header is a type byte and a 24-bit length. Init leaves room for it and Complete
// fills in the length once the body is known. An empty body therefore gives 0e 000000.
TEST(HandshakeMessage, BuildsWithPatchedLengths) {
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htServerHelloDone);
  m.Complete();
  EXPECT_EQ(ToHex(Whole(m)), "0e000000");

  m.Init(TJxHandshakeType::htClientHello);
  m.WriteInt8(0x01);
  m.WriteInt16(0x0203);
  m.WriteInt24(0x040506);
  m.WriteInt32(0x0708090A);
  // Remembers where a two-byte length will go, since the size of what follows is not known yet.
  // The three vectors take 2 + 2 + 5 = 9 bytes, so 0009 is patched in; the whole body is 1 + 2 + 3
  // + 4 + 2 + 9 = 21 bytes, the 0x15 in the header.
  const int32_t at = m.EndPosition();
  m.AddSpace(2);
  m.WriteBuf8(TBytes{0xAA});
  m.WriteBuf16(TBytes{});
  m.WriteBuf24(TBytes{0xBB, 0xCC});
  m.SetInt16(static_cast<uint32_t>(m.EndPosition() - at - 2), at);
  m.Complete();
  EXPECT_EQ(ToHex(Whole(m)), "01000015" "01" "0203" "040506" "0708090a" "0009" "01aa" "0000" "000002bbcc");
  // A patch must lie wholly inside what has been written: at the end no byte is left, and two
  // bytes before the end a 24-bit value lacks one.
  EXPECT_EQ(CodeOf([&] { m.SetInt16(0, m.EndPosition()); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { m.SetInt24(0, m.EndPosition() - 2); }), seInvalidInputArgs);
}

TEST(HandshakeMessage, OverLongVectorsRaise) {
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htClientHello);
  // One length byte counts to 255 and two count to 65535, so 300 and 65536 cannot be expressed.
  // The check has to come before the length is written, or a stray prefix would stay in the
  // message.
  EXPECT_EQ(CodeOf([&] { m.WriteBuf8(TBytes(300, 1)); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { m.WriteBuf16(TBytes(65536, 1)); }), seInvalidInputArgs);
  EXPECT_EQ(m.EndPosition(), 4);  // nothing was written
  m.WriteBuf8(TBytes(255, 1));
  EXPECT_EQ(m.EndPosition(), 4 + 256);
}

TEST(HandshakeMessage, CapacityGrowsInSteps) {
  THandshakeMessage m;
  EXPECT_EQ(m.Capacity(), 18432);
  m.Init(TJxHandshakeType::htCertificate);
  // Header and data need 20004 bytes against 18432, so a step of 8192 is added. The next write
  // needs 50004, which is 23380 more than 26624 and so beyond one step.
  m.WriteBuf(TBytes(20000, 7));
  EXPECT_EQ(m.Capacity(), 26624);  // shortfall 1572 < 8192: one step
  m.WriteBuf(TBytes(30000, 7));
  EXPECT_EQ(m.Capacity(), 26624 + (20004 + 30000 - 26624));  // a larger shortfall is taken whole
}

TEST(HandshakeMessage, ReadsStayWithinTheMessage) {
  // The message starts at index 1, between two foreign bytes. Its body begins at position 5 and
  // ends at 10, so after a 16-bit read and a skip of one the position is 8.
  const TBytes data = FromHex("aa" "14000005" "0102030405" "ff");
  auto m = THandshakeMessage::CreateFromData(data, 1);
  EXPECT_EQ(m.MessageType(), TJxHandshakeType::htFinished);
  EXPECT_EQ(m.RestCount(), 5);
  EXPECT_EQ(m.ReadInt16(), 0x0102u);
  EXPECT_EQ(m.RestCount(), 3);
  m.Skip(1);
  // Two bytes left: a 24-bit read fails and moves nothing.
  EXPECT_EQ(CodeOf([&] { m.ReadInt24(); }), seInvalidMessage);
  EXPECT_EQ(m.Position(), 8);
  EXPECT_EQ(CodeOf([&] { m.ReadBytes(-1); }), seInvalidMessage);
  EXPECT_EQ(CodeOf([&] { m.ReadBytes(3); }), seInvalidMessage);
  EXPECT_EQ(m.ReadBytes(2), (TBytes{4, 5}));
  EXPECT_EQ(CodeOf([&] { m.ReadInt8(); }), seInvalidMessage);  // the 0xff after the message is not its
  // A narrowed limit and its bounds.
  auto n = THandshakeMessage::CreateFromData(data, 1);
  n.SetEndLimit(n.Position() + 1);
  EXPECT_EQ(n.ReadInt8(), 1u);
  EXPECT_EQ(CodeOf([&] { n.ReadInt8(); }), seInvalidMessage);
  EXPECT_EQ(CodeOf([&] { n.SetEndLimit(static_cast<int32_t>(data.size()) + 1); }), seInvalidMessage);
  // A header that announces more than is there.
  EXPECT_EQ(CodeOf([&] { THandshakeMessage::CreateFromData(FromHex("0b000010" "00"), 0); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { THandshakeMessage::CreateFromData(FromHex("0b00"), 0); }), seInvalidInputArgs);
}

TEST(RecordMessage, CompactsOnlyPastThreshold) {
  TRecordMessage r;
  r.Count = 20000;
  r.Offset = 10000;
  r.Buffer[10000] = 0x42;
  // Moving the unread bytes down costs a copy, so an offset of 10000 is left alone, while 16384 is
  // enough to move the remaining 3616 bytes to the front.
  r.Compact();
  EXPECT_EQ(r.Offset, 10000);
  r.Offset = 16384;
  r.Buffer[16384] = 0x43;
  r.Compact();
  EXPECT_EQ(r.Offset, 0);
  EXPECT_EQ(r.Count, 20000 - 16384);
  EXPECT_EQ(r.Buffer[0], 0x43);
  // With everything consumed there is nothing to copy, and the counters go back to zero although
  // 3616 is far below the threshold.
  r.Offset = r.Count;
  r.Compact();
  EXPECT_EQ(r.Count, 0);
  r.EnsureSpace(60000);
  EXPECT_EQ(r.Buffer.size(), 60000u);
  r.ContentType = TJxContentType::ctAlert;
  r.MajorVersion = 3;
  r.MinorVersion = 3;
  r.WriteHeader(2);
  EXPECT_EQ(ToHex(r.Buffer.data(), 5), "1503030002");
}

// Random mutations of a well-formed message: every read either succeeds
// inside the message or raises seInvalidMessage; nothing else escapes.
TEST(HandshakeMessage, MutationFuzz) {
  const TBytes seed = FromHex("01000020" "0303" "0011223344556677889900112233445566778899001122334455667788" "00000a");
  // A fixed seed repeats the same mutants on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    TBytes d = seed;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) d.resize(rng() % d.size());
    try {
      auto m = THandshakeMessage::CreateFromData(d, 0);
      while (m.RestCount() > 0) {
        switch (rng() % 4) {
          case 0: m.ReadInt8(); break;
          case 1: m.ReadInt16(); break;
          // The byte just read serves as the length, as in a real vector, and often asks for more
          // than is left.
          case 2: m.ReadBytes(m.ReadInt8()); break;
          default: m.Skip(static_cast<int64_t>(rng() % 40)); break;
        }
        ASSERT_LE(m.Position(), m.EndPosition());
      }
    } catch (const EJxError& e) {
      // seInvalidInputArgs is allowed because CreateFromData raises it for a cut header or an
      // announced length that exceeds the data.
      ASSERT_TRUE(e.ErrorCode() == seInvalidMessage || e.ErrorCode() == seInvalidInputArgs);
    }
  }
}
