// The receive buffer: chunk reuse and release at the edges of a chunk,
// discarding reads, waits that end by data, by closing or by their
// time-out (never later, however often too little data arrives), the
// data callback, and a producer and a consumer thread moving a long
// patterned stream through small chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "common/Elapsed.h"
#include "transport/JxReceiveBuffer.h"
#include "transport/JxUtils.h"

using namespace zq;
using Clock = std::chrono::steady_clock;
using zqtest::MsSince;

namespace {

TBytes Pattern(size_t n, size_t start = 0) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((start + i) * 131 + ((start + i) >> 8));
  return b;
}

}  // namespace

TEST(ReceiveBuffer, ChunksAreReusedAndReleasedAtTheirEdges) {
  TReceiveBuffer buf(16);
  EXPECT_EQ(buf.ChunkCount(), 1);
  TBytes out(64);
  EXPECT_EQ(buf.Read(out, 0, 10), 0);  // empty: at once

  // Exactly one chunk, all read: the chunk is reused, nothing allocated.
  buf.Write(Pattern(16), 0, 16);
  EXPECT_EQ(buf.ChunkCount(), 1);
  EXPECT_EQ(buf.Read(out, 0, 64), 16);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 16), Pattern(16));
  buf.Write(Pattern(5), 0, 5);
  EXPECT_EQ(buf.ChunkCount(), 1);
  EXPECT_EQ(buf.GetDataLength(), 5);
  EXPECT_EQ(buf.Read(out, 0, 64), 5);

  // One byte more than a chunk makes a second; draining frees the first.
  buf.Write(Pattern(17), 0, 17);
  EXPECT_EQ(buf.ChunkCount(), 2);
  EXPECT_EQ(buf.GetDataLength(), 17);
  EXPECT_EQ(buf.Read(out, 3, 64 - 3), 17);
  EXPECT_EQ(TBytes(out.begin() + 3, out.begin() + 20), Pattern(17));
  EXPECT_EQ(buf.ChunkCount(), 1);
  EXPECT_EQ(buf.GetDataLength(), 0);

  // A null buffer discards.
  const TBytes forty = Pattern(40);
  buf.Write(forty, 0, 40);
  EXPECT_EQ(buf.Read(nullptr, 0, 10), 10);
  EXPECT_EQ(buf.GetDataLength(), 30);
  EXPECT_EQ(buf.Read(out, 0, 30), 30);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 30), TBytes(forty.begin() + 10, forty.end()));

  // Nothing for empty or negative counts; ranges outside an array raise.
  buf.Write(out, 0, 0);
  EXPECT_EQ(buf.Read(out, 0, -1), 0);
  EXPECT_EQ(buf.GetDataLength(), 0);
  EXPECT_THROW(buf.Write(out, 60, 5), EJxError);
  EXPECT_THROW(buf.Read(out, -1, 2), EJxError);
  EXPECT_THROW(TReceiveBuffer(0), EJxError);
}

TEST(ReceiveBuffer, WaitsEndByDataClosingOrTimeOut) {
  TReceiveBuffer buf(8);
  TJxErrorCode code = seSuccess;
  buf.Write(Pattern(4), 0, 4);
  EXPECT_FALSE(buf.WaitForDataWithError(5, 0, code));
  EXPECT_EQ(code, seConnectionTimeout);
  EXPECT_TRUE(buf.WaitForDataWithError(4, 0, code));
  EXPECT_EQ(code, seSuccess);

  // A waiter with a long time-out wakes when data completes its count ...
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buf.Write(Pattern(20), 0, 20);
  });
  auto start = Clock::now();
  EXPECT_TRUE(buf.WaitForDataWithError(24, 10000, code));
  EXPECT_LT(MsSince(start), 5000);
  producer.join();

  // ... and with seSocketClosed when the buffer closes with too little in
  // it; with enough it still succeeds after closing.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buf.SetClosed();
  });
  start = Clock::now();
  EXPECT_FALSE(buf.WaitForDataWithError(100, -1, code));
  EXPECT_EQ(code, seSocketClosed);
  EXPECT_LT(MsSince(start), 5000);
  closer.join();
  EXPECT_TRUE(buf.WaitForDataWithError(24, 1000, code));
  EXPECT_EQ(code, seSuccess);
  EXPECT_FALSE(buf.WaitForData(25, 0));
  buf.Write(Pattern(3), 0, 3);  // still accepted
  EXPECT_EQ(buf.GetDataLength(), 27);
}

TEST(ReceiveBuffer, TrickleOfTooLittleDataDoesNotStretchTheWait) {
  TReceiveBuffer buf(64);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      uint8_t b = 1;
      buf.Write(&b, 0, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  TJxErrorCode code = seSuccess;
  auto start = Clock::now();
  EXPECT_FALSE(buf.WaitForDataWithError(1000000, 300, code));
  int64_t waited = MsSince(start);
  stop = true;
  trickle.join();
  EXPECT_EQ(code, seConnectionTimeout);
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 450);
}

TEST(ReceiveBuffer, DataCallbackRunsAfterEveryWrite) {
  TReceiveBuffer buf(4);
  std::vector<int64_t> seen;
  buf.SetOnDataReceived([&](TReceiveBuffer* sender) { seen.push_back(sender->GetDataLength()); });
  buf.Write(Pattern(3), 0, 3);
  buf.Write(Pattern(10), 0, 10);
  buf.Write(Pattern(1), 0, 0);  // nothing written, no call
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 13}));

  // A callback may replace itself while it runs.
  int second = 0;
  buf.SetOnDataReceived([&](TReceiveBuffer* sender) {
    sender->SetOnDataReceived([&](TReceiveBuffer*) { ++second; });
  });
  buf.Write(Pattern(1), 0, 1);
  buf.Write(Pattern(1), 0, 1);
  EXPECT_EQ(second, 1);
  buf.SetOnDataReceived(nullptr);
  buf.Write(Pattern(1), 0, 1);
  EXPECT_EQ(second, 1);
}

TEST(ReceiveBuffer, ProducerAndConsumerMoveAPatternedStream) {
  constexpr size_t kTotal = 3 << 20;
  const TBytes source = Pattern(kTotal);
  for (int32_t chunk : {1, 7, 4096, 65536}) {
    SCOPED_TRACE(chunk);
    TReceiveBuffer buf(chunk);
    std::thread producer([&] {
      std::mt19937 rng(chunk);
      size_t at = 0;
      while (at < kTotal) {
        auto n = std::min<size_t>(kTotal - at, 1 + rng() % 20000);
        buf.Write(source.data(), static_cast<int32_t>(at), static_cast<int32_t>(n));
        at += n;
      }
      buf.SetClosed();
    });
    TBytes sink(kTotal);
    size_t got = 0;
    std::mt19937 rng(chunk * 7);
    while (got < kTotal) {
      auto want = static_cast<int32_t>(std::min<size_t>(kTotal - got, 1 + rng() % 30000));
      TJxErrorCode code;
      if (!buf.WaitForDataWithError(1, 10000, code)) {
        ADD_FAILURE() << "wait failed with " << code << " after " << got;
        break;
      }
      got += static_cast<size_t>(buf.Read(sink.data(), static_cast<int32_t>(got), want));
    }
    producer.join();
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(sink == source);
    EXPECT_EQ(buf.GetDataLength(), 0);
    EXPECT_EQ(buf.ChunkCount(), 1);
  }
}
