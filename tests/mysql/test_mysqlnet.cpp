// Packet framing: splitting and joining at 0xFFFFFF, sequence numbers,
// length-encoded integers, error packets, and the bounds checks that turn a
// short or lying packet into client error 2027.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/MemoryVio.h"
#include "mysql/MySqlNet.h"
#include "support/CLRClasses.h"
#include "support/ZqWait.h"

using namespace zq;

namespace {

using zqtest::MemoryVio;

void AddPacket(TBytes& to, uint8_t seq, const TBytes& payload) {
  ByteWriter w;
  w.U24LE(static_cast<uint32_t>(payload.size())).U8(seq).Bytes(payload);
  to.insert(to.end(), w.Buffer().begin(), w.Buffer().end());
}

struct NetFixture {
  TMySqlNet net;
  MemoryVio* vio;
  NetFixture() {
    auto v = std::make_unique<MemoryVio>();
    vio = v.get();
    net.SetVio(std::move(v));
  }
};

using zqtest::SplitPackets;

}  // namespace

TEST(MySqlNet, JoinsAMaximalPayloadAndItsEmptyTail) {
  NetFixture f;
  TBytes big(TMySqlNet::kMaxPacket, 'a');
  big[0] = 0x03;
  big.back() = 'z';
  f.vio->chunk = 1 << 20;
  AddPacket(f.vio->in, 0, big);
  AddPacket(f.vio->in, 1, {});
  f.net.ReadPacket();
  ASSERT_EQ(f.net.Length(), TMySqlNet::kMaxPacket);
  EXPECT_EQ(f.net.Data()[0], 0x03);
  EXPECT_EQ(f.net.Data()[TMySqlNet::kMaxPacket - 1], 'z');
  EXPECT_EQ(f.net.Sequence(), 2);
}

TEST(MySqlNet, SequenceWrapsWithinAMessage) {
  NetFixture f;
  f.vio->chunk = 1 << 20;
  TBytes big(TMySqlNet::kMaxPacket, 'b');
  AddPacket(f.vio->in, 255, big);
  AddPacket(f.vio->in, 0, {'c'});
  f.net.SetSequence(255);
  f.net.ReadPacket();
  EXPECT_EQ(f.net.Length(), TMySqlNet::kMaxPacket + 1u);
  EXPECT_EQ(f.net.Sequence(), 1);
}

TEST(MySqlNet, SplitsAMaximalCommand) {
  NetFixture f;
  f.net.StartPacket();
  f.net.WriteByte(0x03);
  TBytes text(TMySqlNet::kMaxPacket - 1, 'q');
  f.net.WriteBytes(text.data(), text.size());
  f.net.Send();
  auto packets = SplitPackets(f.vio->out);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].length, TMySqlNet::kMaxPacket);
  EXPECT_EQ(packets[0].seq, 0);
  EXPECT_EQ(f.vio->out[packets[0].offset], 0x03);
  EXPECT_EQ(packets[1].length, 0u);
  EXPECT_EQ(packets[1].seq, 1);
}

TEST(MySqlNet, SplitsAndStreamsLongPayloads) {
  struct Case {
    size_t textLength;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {100, {101}},
      {20000, {20001}},  // streamed past the 8 KB buffer under one header
      {TMySqlNet::kMaxPacket, {TMySqlNet::kMaxPacket, 1}},
      {2 * TMySqlNet::kMaxPacket - 1, {TMySqlNet::kMaxPacket, TMySqlNet::kMaxPacket, 0}},
  };
  for (const auto& c : cases) {
    NetFixture f;
    TBytes text(c.textLength);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7);
    f.net.StartPacket();
    f.net.WriteByte(0x03);
    f.net.WriteBytes(text.data(), text.size());
    f.net.Send();
    auto packets = SplitPackets(f.vio->out);
    ASSERT_EQ(packets.size(), c.lengths.size()) << c.textLength;
    TBytes joined;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].length, c.lengths[i]);
      EXPECT_EQ(packets[i].seq, i);
      joined.insert(joined.end(), f.vio->out.begin() + packets[i].offset,
                    f.vio->out.begin() + packets[i].offset + packets[i].length);
    }
    ASSERT_EQ(joined.size(), text.size() + 1);
    EXPECT_EQ(joined[0], 0x03);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), joined.begin() + 1)) << c.textLength;
  }
}

TEST(MySqlNet, EmptyPackets) {
  NetFixture f;
  f.net.StartPacket();
  f.net.Send();
  EXPECT_TRUE(f.vio->out.empty());
  f.net.SendEmptyPacket();
  EXPECT_EQ(f.vio->out, (TBytes{0, 0, 0, 0}));
  f.net.WriteByte(1);
  f.net.SendEmptyPacket();  // has a payload: nothing
  EXPECT_EQ(f.vio->out.size(), 4u);
}

TEST(MySqlNet, LengthEncodedIntegers) {
  struct Case {
    int64_t value;
    TBytes bytes;
  } cases[] = {
      {0, {0}},
      {250, {250}},
      {251, {0xFC, 0xFB, 0x00}},
      {0xFFFF, {0xFC, 0xFF, 0xFF}},
      {65536, {0xFD, 0x00, 0x00, 0x01}},
      {0xFFFFFF, {0xFD, 0xFF, 0xFF, 0xFF}},
      {1 << 24, {0xFE, 0, 0, 0, 1, 0, 0, 0, 0}},
      {0x123456789AB, {0xFE, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0}},
  };
  for (const auto& c : cases) {
    NetFixture f;
    f.net.StartPacket();
    f.net.WriteLengthEncodedInt(c.value);
    f.net.Send();
    TBytes payload(f.vio->out.begin() + 4, f.vio->out.end());
    EXPECT_EQ(payload, c.bytes) << c.value;
    // and back
    NetFixture g;
    AddPacket(g.vio->in, 0, c.bytes);
    g.net.ReadPacket();
    EXPECT_EQ(g.net.ReadLengthEncodedInt(), c.value);
  }
  NetFixture n;
  AddPacket(n.vio->in, 0, {0xFB, 0xFF});
  n.net.ReadPacket();
  EXPECT_EQ(n.net.ReadLengthEncodedInt(), -1);
  // 0xFF starts no length: "Malformed packet" (2027), as every other
  // reading the packet cannot make sense of.
  try {
    n.net.ReadLengthEncodedInt();
    ADD_FAILURE() << "0xFF read as a length";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_MALFORMED_PACKET);
    EXPECT_STREQ(e.what(), "Malformed packet");
  }
}

TEST(MySqlNet, TypedReads) {
  NetFixture f;
  ByteWriter w;
  w.U8(7).U16LE(0x1234).U24LE(0xABCDEF).U32LE(0xFFFFFFFE).U64LE(0x0102030405060708ULL).NulStr("abc").Str("tail");
  AddPacket(f.vio->in, 0, w.Buffer());
  f.net.ReadPacket();
  EXPECT_EQ(f.net.ReadByte(), 7);
  EXPECT_EQ(f.net.ReadUInt16(), 0x1234);
  EXPECT_EQ(f.net.ReadUInt24(), 0xABCDEFu);
  EXPECT_EQ(f.net.ReadInt32(), -2);
  EXPECT_EQ(f.net.ReadInt64(), 0x0102030405060708LL);
  EXPECT_EQ(f.net.ReadString(), "abc");
  EXPECT_EQ(f.net.ReadString(), "tail");  // no terminator: to the end
  EXPECT_EQ(f.net.ReadString(), "");
}

TEST(MySqlNet, ShortOrLyingPacketsAreMalformed) {
  const std::vector<TBytes> packets = {{}, {1}, {0xFC, 1}, {0xFD, 1, 2}, {0xFE, 1, 2, 3, 4, 5, 6, 7}};
  for (const auto& p : packets) {
    NetFixture f;
    AddPacket(f.vio->in, 0, p);
    f.net.ReadPacket();
    try {
      if (p.size() == 1) {
        f.net.ReadUInt16();
      } else {
        f.net.ReadLengthEncodedInt();
      }
      ADD_FAILURE() << "read past a " << p.size() << "-byte packet";
    } catch (const EMySqlException& e) {
      EXPECT_EQ(e.ErrorCode(), CR_MALFORMED_PACKET);
      EXPECT_STREQ(e.what(), "Malformed packet");
    }
    EXPECT_EQ(f.net.Position(), 0u);
  }
  NetFixture g;
  AddPacket(g.vio->in, 0, {5, 'a', 'b'});
  g.net.ReadPacket();
  size_t n = g.net.ReadByte();
  EXPECT_THROW(g.net.ReadView(n), EMySqlException);
  EXPECT_THROW(g.net.ReadInt64(), EMySqlException);
}

TEST(MySqlNet, OutOfOrderReply) {
  NetFixture f;
  AddPacket(f.vio->in, 5, {0});
  f.net.SetSequence(2);
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), 1156);
    EXPECT_STREQ(e.what(), "ReceiveHeader: Net packets out of order: received[5], expected[2]");
  }
  // The stream cannot be followed any more: the transport is gone, and the
  // next read fails at once (a later packet is never taken as a reply).
  EXPECT_EQ(f.net.Vio(), nullptr);
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), 2013);
  }
}

TEST(MySqlNet, ErrorPacketsRaiseAtOnce) {
  NetFixture f;
  std::string text = "#42S02Table 'db.nosuch' doesn't exist";
  TBytes p = {0xFF, 0x48, 0x04};
  p.insert(p.end(), text.begin(), text.end());
  AddPacket(f.vio->in, 0, p);
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), 1096);
    EXPECT_EQ(e.ServerError(), 1);
    EXPECT_EQ(e.Message(), text);
  }
  NetFixture g;
  AddPacket(g.vio->in, 0, {0xFF, 0x48});
  EXPECT_THROW(g.net.ReadPacket(), EMySqlException);
  NetFixture h;
  AddPacket(h.vio->in, 0, p);
  uint8_t first = 0;
  EXPECT_THROW(h.net.ReadPacketToStream(first), EMySqlNetException);
}

TEST(MySqlNet, DrainsWithoutKeeping) {
  NetFixture f;
  f.vio->chunk = 1 << 20;
  TBytes big(TMySqlNet::kMaxPacket, 'x');
  big[0] = 0x42;
  AddPacket(f.vio->in, 0, big);
  AddPacket(f.vio->in, 1, {1, 2, 3});
  uint8_t first = 0;
  EXPECT_EQ(f.net.ReadPacketToStream(first), 3u);
  EXPECT_EQ(first, 0x42);
  EXPECT_EQ(f.net.Sequence(), 2);
}

TEST(MySqlNet, LostConnection) {
  NetFixture f;
  TBytes stream;
  AddPacket(stream, 0, {1, 2, 3, 4, 5});
  stream.resize(stream.size() - 2);
  f.vio->in = stream;
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_SERVER_LOST);
    EXPECT_EQ(e.ServerError(), 0);
    EXPECT_EQ(e.Message(), "Lost connection to MySQL server during query\r\nConnection reset by peer");
  }
}

TEST(MySqlNet, RingKeepsTheLastPackets) {
  NetFixture f;
  for (uint8_t i = 0; i < 4; ++i) AddPacket(f.vio->in, i, {static_cast<uint8_t>(10 + i)});
  f.net.SetBufferCount(3);
  for (int i = 0; i < 3; ++i) f.net.ReadPacket();
  EXPECT_EQ(f.net.PacketsRead(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f.net.GetPacketData(i)[0], 10 + i);
  f.net.ReadPacket();  // wraps: the ring starts over
  EXPECT_EQ(f.net.PacketsRead(), 1u);
  EXPECT_EQ(f.net.GetPacketData(0)[0], 13);
  EXPECT_THROW(f.net.GetPacketData(1), ArgumentException);
  EXPECT_THROW(f.net.SetBufferCount(0), ArgumentException);
}

// A message is held to MaxMessage: the length each header announces is
// checked before any of it is read (the stream below holds headers only
// past the bound, so reading on would lose the connection instead), the
// refusal is 2020 and the transport goes. A message of the bound passes.
TEST(MySqlNet, MessagesLongerThanTheBoundAreRefusedBeforeTheyAreRead) {
  const size_t bound = TMySqlNet::kMaxPacket + 10;
  struct Case {
    bool toStream;
    size_t tail;  // bytes in the packet after the first, full one
    bool refused;
  };
  for (const Case& c : {Case{false, 10, false}, Case{false, 11, true}, Case{true, 10, false}, Case{true, 11, true}}) {
    SCOPED_TRACE(::testing::Message() << "stream " << c.toStream << ", tail " << c.tail);
    NetFixture f;
    f.vio->chunk = 1 << 20;
    f.net.SetMaxMessage(bound);
    AddPacket(f.vio->in, 0, TBytes(TMySqlNet::kMaxPacket, 'm'));
    if (c.refused) {
      const uint8_t header[] = {static_cast<uint8_t>(c.tail), 0, 0, 1};
      f.vio->in.insert(f.vio->in.end(), header, header + sizeof header);
    } else {
      AddPacket(f.vio->in, 1, TBytes(c.tail, 't'));
    }
    try {
      uint8_t first = 0;
      if (c.toStream) f.net.ReadPacketToStream(first);
      else f.net.ReadPacket();
      EXPECT_FALSE(c.refused);
      if (!c.toStream) {
        EXPECT_EQ(f.net.Length(), bound);
      }
    } catch (const EMySqlNetException& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.ErrorCode(), CR_NET_PACKET_TOO_LARGE);
      EXPECT_EQ(e.Message(), "Got packet bigger than 'max_allowed_packet'");
      EXPECT_EQ(f.net.Vio(), nullptr);
    }
  }
}

TEST(MySqlNet, AFirstHeaderPastTheBoundIsRefusedAtOnce) {
  NetFixture f;
  f.net.SetMaxMessage(TMySqlNet::kLoginMaxMessage);
  const uint8_t header[] = {0xFF, 0xFF, 0xFF, 0};
  f.vio->in.assign(header, header + sizeof header);
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_NET_PACKET_TOO_LARGE);
  }
  EXPECT_EQ(TMySqlNet().MaxMessage(), TMySqlNet::kDefaultMaxMessage);
}

// A long message costs its length and no more: the buffer grows ahead of
// need only up to the bound, and what a long message took is given back
// when the transport closes (a refusal among the reasons) and when the
// next command starts.
TEST(MySqlNet, ALongMessageCostsItsLengthOnce) {
  const size_t bound = 2 * size_t{TMySqlNet::kMaxPacket} + 10;
  for (const char* after : {"next command", "refused", "closed"}) {
    SCOPED_TRACE(after);
    NetFixture f;
    f.vio->chunk = 1 << 20;
    f.net.SetMaxMessage(bound);
    AddPacket(f.vio->in, 0, TBytes(TMySqlNet::kMaxPacket, 'm'));
    AddPacket(f.vio->in, 1, TBytes(TMySqlNet::kMaxPacket, 'm'));
    AddPacket(f.vio->in, 2, TBytes(10, 't'));
    f.net.ReadPacket();
    EXPECT_EQ(f.net.Length(), bound);
    EXPECT_EQ(f.net.BufferCapacity(), bound);
    if (std::string_view(after) == "next command") {
      f.net.StartPacket();
      f.net.WriteByte(3);
      f.net.Send();
    } else if (std::string_view(after) == "refused") {
      const uint8_t header[] = {0xFF, 0xFF, 0xFF, 0};
      f.vio->in.insert(f.vio->in.end(), header, header + sizeof header);
      f.net.SetSequence(0);
      f.net.SetMaxMessage(10);
      EXPECT_THROW(f.net.ReadPacket(), EMySqlNetException);
      EXPECT_EQ(f.net.Vio(), nullptr);
    } else {
      f.net.Close();
    }
    EXPECT_LE(f.net.BufferCapacity(), TMySqlNet::kKeptBuffer);
  }
}

// An error packet out of sequence is what a server sends before it ends
// the session on its own: its code and text are raised, and the transport
// goes. A short packet out of sequence is still 1156.
TEST(MySqlNet, AnUnaskedErrorKeepsItsCodeAndText) {
  NetFixture f;
  TBytes error = {0xFF, 0xBF, 0x0F};
  const std::string text = "#HY000The client was disconnected by the server because of inactivity.";
  error.insert(error.end(), text.begin(), text.end());
  AddPacket(f.vio->in, 0, error);
  f.net.SetSequence(1);
  try {
    f.net.ReadPacket();
    FAIL();
  } catch (const EMySqlNetException& e) {
    EXPECT_EQ(e.ErrorCode(), 4031);
    EXPECT_EQ(e.Message(), text);
    EXPECT_TRUE(e.ServerError());
  }
  EXPECT_EQ(f.net.Vio(), nullptr);
}

namespace {

// Its data, then a failure of the transport: an interrupted wait, or any
// other exception of the layers below the packets.
class FailingVio : public MemoryVio {
 public:
  bool interrupt = true;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    if (readPos == in.size()) {
      if (interrupt) throw EInterrupted();
      throw Exception("TLS alert: bad record mac");
    }
    return MemoryVio::ReadNoWait(buffer, offset, count);
  }
};

}  // namespace

TEST(MySqlNet, AnExchangeCutShortClosesTheTransport) {
  for (bool interrupt : {true, false}) {
    TMySqlNet net;
    auto vio = std::make_unique<FailingVio>();
    vio->interrupt = interrupt;
    // A packet, then half of the next one's header.
    AddPacket(vio->in, 0, {1});
    vio->in.push_back(9);
    vio->in.push_back(0);
    net.SetVio(std::move(vio));
    net.ReadPacket();
    ASSERT_NE(net.Vio(), nullptr);
    EXPECT_ANY_THROW(net.ReadPacket());
    // The rest of that answer can never be read as another's.
    EXPECT_EQ(net.Vio(), nullptr) << interrupt;
    EXPECT_EQ(net.CutByInterrupt(), interrupt);
    try {
      net.ReadPacket();
      ADD_FAILURE();
    } catch (const EMySqlNetException& e) {
      EXPECT_EQ(e.ErrorCode(), CR_SERVER_LOST);
    }
    // A new transport starts clean.
    net.SetVio(std::make_unique<MemoryVio>());
    EXPECT_FALSE(net.CutByInterrupt());
  }
  // A packet the typed reads find malformed ends the exchange too; an error
  // packet of the server ends only its answer, and the transport stays.
  NetFixture f;
  AddPacket(f.vio->in, 0, {0xFC, 1});
  f.net.ReadPacket();
  EXPECT_THROW(f.net.ReadLengthEncodedInt(), EMySqlException);
  EXPECT_EQ(f.net.Vio(), nullptr);
  NetFixture g;
  AddPacket(g.vio->in, 0, {0xFF, 0x48, 0x04, '#', '4', '2', 'S', '0', '2', 'x'});
  EXPECT_THROW(g.net.ReadPacket(), EMySqlNetException);
  EXPECT_NE(g.net.Vio(), nullptr);
}
