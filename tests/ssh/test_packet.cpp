// The SSH-2 packet layer: padding rules, every protection round trip with
// packets split and batched, the refusals of malformed or forged packets,
// sequence numbers, a mutation fuzz of the receiving side, and the socket
// outliving no callback its transport runs on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/MemoryVio.h"
#include "common/MutationFuzz.h"
#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "ssh/JxSSHSocket.h"
#include "SshPacketKit.h"

using namespace zq;
using namespace zqtest;

namespace {

template <class F>
std::pair<TJxErrorCode, std::string> ErrorOf(F&& f) {
  try {
    f();
  } catch (const EJxError& e) {
    return {e.ErrorCode(), e.what()};
  }
  return {seSuccess, ""};
}

TBytes Seal(TSsh2Packet& sender, const TBytes& payload) {
  sender.Build(payload, *JxRandomGenerator());
  return TBytes(sender.WireData(), sender.WireData() + sender.WireLength());
}

// A packet without protection, laid out by hand.
TBytes PlainPacket(uint32_t packetLength, uint8_t padding, size_t bodyBytes) {
  TBytes b(4 + 1 + bodyBytes, 0x41);
  WriteUInt32BE(packetLength, b.data(), 0);
  b[4] = padding;
  return b;
}

}  // namespace

TEST(SshPacket, PaddingRules) {
  TSsh2Packet plain;
  Seal(plain, TBytes(1, 5));
  EXPECT_EQ(plain.WireLength(), 16);  // packet_length 12: padding 10
  EXPECT_EQ(ReadUInt32BE(plain.WireData(), 0), 12u);
  EXPECT_EQ(plain.WireData()[4], 10);

  TSsh2Packet cbc;
  KeyPacket(cbc, {SA::saAES128_cbc, HA::hmacSHA2_256}, true);
  Seal(cbc, TBytes(12, 5));
  EXPECT_EQ(cbc.WireLength(), 4 + 28 + 32);  // padding 15, 32-byte MAC

  TSsh2Packet gcm;
  KeyPacket(gcm, {SA::saAES256_gcm, HA::hmacSHA2_256}, true);
  Seal(gcm, TBytes(15, 5));
  EXPECT_EQ(ReadUInt32BE(gcm.WireData(), 0), 32u);  // length in clear, padding 16
  EXPECT_EQ(gcm.WireLength(), 4 + 32 + 16);

  // ChaCha20-Poly1305 pads to 8 bytes, not to its 64-byte keystream block.
  TSsh2Packet chacha;
  KeyPacket(chacha, {SA::saChacha20Poly1305, HA::hmacSHA2_256}, true);
  EXPECT_EQ(chacha.PaddingBlockSize(), 8);
  Seal(chacha, TBytes(20, 5));
  EXPECT_EQ(chacha.WireLength(), 4 + 32 + 16);

  // Every protection: at least 4 bytes of padding, the encrypted part a
  // multiple of the block.
  for (const SshProtection& p : AllProtections()) {
    TSsh2Packet s, r;
    KeyPacket(s, p, true);
    KeyPacket(r, p, false);
    for (size_t n = 1; n < 80; ++n) {
      const TBytes wire = Seal(s, Pattern(n, 3));
      const int32_t mac = s.MacLength();
      const int32_t plen = wire.size() - 4 - mac;
      const bool clear = IsAeadCipher(p.cipher) || IsEtmMac(p.mac);
      const int32_t block = s.PaddingBlockSize();
      EXPECT_EQ((clear ? plen : plen + 4) % block, 0) << Describe(p) << " " << n;
      EXPECT_GE(plen - 1 - static_cast<int32_t>(n), 4) << Describe(p) << " " << n;
      const auto out = ParseStream(r, wire, 1000);
      ASSERT_EQ(out.size(), 1u) << Describe(p);
      EXPECT_EQ(out[0], Pattern(n, 3)) << Describe(p);
    }
  }
}

TEST(SshPacket, RoundTripBatchedAndSplit) {
  for (const SshProtection& p : AllProtections()) {
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{100000}}) {
      TSsh2Packet s, r;
      KeyPacket(s, p, true);
      KeyPacket(r, p, false);
      TBytes stream;
      std::vector<TBytes> sent;
      for (size_t n : {1, 15, 16, 17, 255, 1000, 32768}) {
        sent.push_back(Pattern(n, static_cast<uint8_t>(n)));
        const TBytes wire = Seal(s, sent.back());
        stream.insert(stream.end(), wire.begin(), wire.end());
      }
      EXPECT_EQ(ParseStream(r, stream, chunk), sent) << Describe(p) << " chunk " << chunk;
      EXPECT_EQ(r.SequenceNumber(), s.SequenceNumber());
    }
  }
}

TEST(SshPacket, MalformedPacketsAreRefused) {
  struct Case {
    const char* name;
    TBytes wire;
    TJxErrorCode code;
    std::string message;
  } cases[] = {
      {"length 0", PlainPacket(0, 4, 8), seInvalidPacketSize, "Packet size 0 is invalid"},
      {"length over the limit", PlainPacket(133121, 4, 8), seInvalidPacketSize, "Packet size 133121 is invalid"},
      {"length 2^32-1", PlainPacket(0xFFFFFFFFu, 4, 8), seInvalidPacketSize, "Packet size 4294967295 is invalid"},
      {"padding 3", PlainPacket(12, 3, 11), seInvalidPaddingSize, "Received padding length exceeds packet size"},
      {"no payload", PlainPacket(12, 11, 11), seInvalidPaddingSize, "Received padding length exceeds packet size"},
      {"padding past the end", PlainPacket(12, 200, 11), seInvalidPaddingSize,
       "Received padding length exceeds packet size"},
  };
  for (const Case& c : cases) {
    TSsh2Packet r;
    const auto [code, message] = ErrorOf([&] { ParseStream(r, c.wire, 1000); });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  // The largest legal packet passes.
  TSsh2Packet s, r;
  const TBytes big = Pattern(133120 - 1 - 8, 9);
  EXPECT_EQ(ParseStream(r, Seal(s, big), 5000).at(0), big);
}

TEST(SshPacket, ForgedBytesFailTheCheck) {
  for (const SshProtection& p : AllProtections()) {
    TSsh2Packet s;
    KeyPacket(s, p, true);
    const TBytes wire = Seal(s, Pattern(40, 1));
    // Flip one bit in each byte position: the length field, the body and
    // the MAC; every forgery fails (or, for a length change, is refused or
    // waits for bytes that never come).
    for (size_t i = 0; i < wire.size(); ++i) {
      TSsh2Packet r;
      KeyPacket(r, p, false);
      TBytes forged = wire;
      forged[i] ^= 0x04;
      const auto [code, message] = ErrorOf([&] {
        const auto out = ParseStream(r, forged, 1000);
        if (!out.empty()) throw EJxError("forged packet accepted");
      });
      const bool expected = code == seHashVerificationNotCorrespond || code == seInvalidEncData ||
                            code == seInvalidPacketSize || code == seInvalidPaddingSize || code == seSuccess;
      EXPECT_TRUE(expected) << Describe(p) << " byte " << i << ": " << message;
      if (i >= 4) {
        EXPECT_NE(code, seSuccess) << Describe(p) << " byte " << i;
      }
    }
  }
  TSsh2Packet s, r;
  KeyPacket(s, {SA::saAES256_gcm, HA::hmacSHA2_256}, true);
  KeyPacket(r, {SA::saAES256_gcm, HA::hmacSHA2_256}, false);
  TBytes wire = Seal(s, Pattern(40, 1));
  wire.back() ^= 1;
  EXPECT_EQ(ErrorOf([&] { ParseStream(r, wire, 1000); }).second, "Encrypted data is corrupt");
  TSsh2Packet s2, r2;
  KeyPacket(s2, {SA::saAES128_ctr, HA::hmacSHA2_256}, true);
  KeyPacket(r2, {SA::saAES128_ctr, HA::hmacSHA2_256}, false);
  wire = Seal(s2, Pattern(40, 1));
  wire.back() ^= 1;
  EXPECT_EQ(ErrorOf([&] { ParseStream(r2, wire, 1000); }).second,
            "The computed hash verification does not correspond to the recieved");
}

TEST(SshPacket, SequenceNumbersWrapAndEnterTheMac) {
  for (const SshProtection& p : {SshProtection{SA::saAES128_ctr, HA::hmacSHA2_256},
                                 SshProtection{SA::saChacha20Poly1305, HA::hmacSHA2_256},
                                 SshProtection{SA::saAES128_ctr, HA::hmacSHA2_256_etm}}) {
    TSsh2Packet s, r;
    KeyPacket(s, p, true);
    KeyPacket(r, p, false);
    s.SetSequenceNumber(0xFFFFFFFFu);
    r.SetSequenceNumber(0xFFFFFFFFu);
    TBytes stream = Seal(s, Pattern(10, 1));
    const TBytes second = Seal(s, Pattern(10, 2));
    stream.insert(stream.end(), second.begin(), second.end());
    EXPECT_EQ(s.SequenceNumber(), 1u);
    EXPECT_EQ(ParseStream(r, stream, 1000).size(), 2u) << Describe(p);
    EXPECT_EQ(r.SequenceNumber(), 1u);
    // A receiver whose count went astray refuses the next packet.
    TSsh2Packet astray;
    KeyPacket(astray, p, false);
    astray.SetSequenceNumber(0xFFFFFFFFu);
    ASSERT_EQ(ParseStream(astray, TBytes(stream.begin(), stream.end() - static_cast<long>(second.size())), 1000).size(), 1u);
    astray.SetSequenceNumber(5);
    // (ChaCha20-Poly1305 takes the number as the nonce of the length too,
    // so the length usually comes out absurd first.)
    const TJxErrorCode code = ErrorOf([&] { ParseStream(astray, second, 1000); }).first;
    EXPECT_TRUE(code == seHashVerificationNotCorrespond ||
                (p.cipher == SA::saChacha20Poly1305 && code == seInvalidPacketSize))
        << Describe(p) << " " << code;
  }
}

TEST(SshPacket, HandlerPassesEveryPacketInOrder) {
  struct Collector : TSsh2DataHandler {
    std::vector<TBytes> got;
    void HandlePacket(TSsh2Packet& packet) override { got.push_back(packet.PayloadBytes()); }
    void HandleError(const std::exception&) override {}
    void HandleClose() override {}
  } handler;
  TSsh2Packet s;
  KeyPacket(s, {SA::saAES128_gcm, HA::hmacSHA2_256}, true);
  KeyPacket(handler.Packet(), {SA::saAES128_gcm, HA::hmacSHA2_256}, false);
  TDataPacket data;
  std::vector<TBytes> sent;
  for (int i = 1; i <= 5; ++i) {
    sent.push_back(Pattern(static_cast<size_t>(i * 30), static_cast<uint8_t>(i)));
    const TBytes wire = Seal(s, sent.back());
    data.EnsureSpace(static_cast<int32_t>(wire.size()));
    std::copy(wire.begin(), wire.end(), data.Data.begin() + data.EndOffset);
    data.EndOffset += static_cast<int32_t>(wire.size());
  }
  int32_t needed = -1;
  handler.ProcessData(data, needed);
  EXPECT_EQ(handler.got, sent);
  EXPECT_EQ(needed, 0);
  EXPECT_FALSE(data.HasData());
}

TEST(SshPacket, SocketReadsAndSends) {
  MemoryVio vio;
  TSsh2Packet s;
  KeyPacket(s, {SA::saAES128_ctr, HA::hmacSHA2_256_etm}, true);
  vio.in = Seal(s, Pattern(3000, 4));
  vio.chunk = 700;
  TPlainSocket socket(&vio, nullptr);
  TSsh2Packet r;
  KeyPacket(r, {SA::saAES128_ctr, HA::hmacSHA2_256_etm}, false);
  int32_t needed = 0;
  bool done = false;
  do {
    TDataPacket& data = socket.ReadData(needed);
    done = r.TryParse(data, needed);
  } while (!done && needed > 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(r.PayloadBytes(), Pattern(3000, 4));
  s.SendTo(socket);
  EXPECT_EQ(vio.out.size(), static_cast<size_t>(s.WireLength()));
  // The peer hanging up is a socket failure with its reason.
  EXPECT_THROW(socket.ReadData(10), SocketException);
}

TEST(SshPacket, FuzzedStreams) {
  for (const SshProtection& p : {SshProtection{SA::saAES128_ctr, HA::hmacSHA2_256},
                                 SshProtection{SA::saAES256_cbc, HA::hmacSHA1},
                                 SshProtection{SA::saAES128_ctr, HA::hmacSHA2_256_etm},
                                 SshProtection{SA::saAES256_gcm, HA::hmacSHA2_256},
                                 SshProtection{SA::saChacha20Poly1305, HA::hmacSHA2_256}}) {
    TSsh2Packet s;
    KeyPacket(s, p, true);
    TBytes seed = Seal(s, Pattern(60, 1));
    const TBytes second = Seal(s, Pattern(5, 2));
    seed.insert(seed.end(), second.begin(), second.end());
    Fuzz(("ssh packets " + Describe(p)).c_str(), seed,
         {seInvalidPacketSize, seInvalidPaddingSize, seHashVerificationNotCorrespond, seInvalidEncData},
         [&](const TBytes& input) {
           for (size_t chunk : {size_t{7}, size_t{4096}}) {
             TSsh2Packet r;
             KeyPacket(r, p, false);
             ParseStream(r, input, chunk);
           }
         },
         600);
  }
  // No protection at all: anything the layout allows comes through.
  TSsh2Packet s;
  Fuzz("ssh plain packets", Seal(s, Pattern(30, 1)), {seInvalidPacketSize, seInvalidPaddingSize},
       [](const TBytes& input) {
         TSsh2Packet r;
         ParseStream(r, input, 3);
       });
}

// --- the socket's lifetime against the transport's threads -------------------------------

namespace {

// A transport whose receive step is held inside its read until released,
// and whose close, like a tunnel's that finds another thread closing it,
// returns without waiting for the receive thread.
class HeldReceiveVio : public MemoryVio {
 public:
  int32_t ReadNoWait(uint8_t*, int32_t, int32_t) override {
    entered.SetEvent();
    release.WaitFor(20000);
    return 0;
  }
  void Close() override { CloseLeavingReceiveThread(); }
  TEvent entered{false};
  TEvent release{false};
};

// Counts closes; a close can be held until released.
class HeldCloseHandler : public TDataHandler {
 public:
  void ProcessData(TDataPacket& packet, int32_t& needed) override {
    packet.ReadOffset = packet.EndOffset;
    needed = 0;
  }
  void HandleError(const std::exception&) override {}
  void HandleClose() override {
    entered.SetEvent();
    if (hold) release.WaitFor(20000);
    closes.fetch_add(1);
  }
  bool hold = false;
  std::atomic<int> closes{0};
  TEvent entered{false};
  TEvent release{false};
};

}  // namespace

TEST(SshSocket, GoesOnlyAfterTheReceiveStepOnAnotherThreadHasEnded) {
  // The receive thread is inside a step when the owner frees the socket:
  // the socket waits, and the step ends on a socket that is still there.
  HeldReceiveVio vio;
  HeldCloseHandler handler;
  auto socket = std::make_unique<TPlainSocket>(&vio, &handler);
  socket->BeginReceive();
  ASSERT_EQ(vio.entered.WaitFor(10000), TWaitResult::wrSignaled);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vio.release.SetEvent();
  });
  socket.reset();
  releaser.join();
  EXPECT_EQ(handler.closes.load(), 1);
}

TEST(SshSocket, GoesOnlyAfterACloseHandlerOnAnotherThreadHasReturned) {
  // Another thread closes the transport, whose close handler is inside the
  // socket's close (held in the data handler) when the owner frees the
  // socket: the socket waits for it.
  MemoryVio vio;
  HeldCloseHandler handler;
  handler.hold = true;
  auto socket = std::make_unique<TPlainSocket>(&vio, &handler);
  std::thread closer([&] { vio.Close(); });
  ASSERT_EQ(handler.entered.WaitFor(10000), TWaitResult::wrSignaled);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handler.release.SetEvent();
  });
  socket.reset();
  EXPECT_EQ(handler.closes.load(), 1);
  closer.join();
  releaser.join();
}
