// Transport contract over a scripted transport: how the read-ahead buffer
// splits small and large reads, the write retry rule, and the once-only
// close with its notification.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "transport/ZqVio.h"

using namespace zq;

namespace {

// Each primitive call takes the next scripted step: a number of bytes to
// move (capped by the request), or 0 with an error code.
struct Step {
  int32_t bytes;
  int32_t errorCode = 0;
};

class ScriptedVio : public TZqVio {
 public:
  using TZqVio::Read;
  using TZqVio::Write;
  void Connect() override { TryConnect(); }
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    ++reads;
    requested.push_back(count);
    return Take(readSteps, count, [&](int32_t i) { buffer[offset + i] = static_cast<uint8_t>(produced++); });
  }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    ++writes;
    return Take(writeSteps, count, [&](int32_t i) { written.push_back(buffer[offset + i]); });
  }
  void ShutdownSend() override { ++shutdowns; }
  void DoClose() override {
    ++closes;
    if (throwInDoClose) throw Exception("close failed");
  }

  std::deque<Step> readSteps, writeSteps;
  std::vector<int32_t> requested;
  TBytes written;
  int reads = 0, writes = 0, shutdowns = 0, closes = 0;
  uint8_t produced = 0;
  bool throwInDoClose = false;

 private:
  template <class F>
  int32_t Take(std::deque<Step>& steps, int32_t count, F&& emit) {
    ClearLastError();
    if (steps.empty()) return 0;
    Step s = steps.front();
    steps.pop_front();
    if (s.bytes == 0) {
      SetLastError(s.errorCode ? "failed" : "", s.errorCode);
      return 0;
    }
    int32_t n = std::min(s.bytes, count);
    for (int32_t i = 0; i < n; ++i) emit(i);
    return n;
  }
};

}  // namespace

TEST(VioRead, SmallReadsAreServedFromOneRefill) {
  ScriptedVio v;
  v.Connect();
  v.readSteps = {{100}};
  uint8_t buf[128];
  EXPECT_EQ(v.Read(buf, 0, 4), 4);
  EXPECT_EQ(v.Buffered(), 96);
  EXPECT_EQ(v.requested, std::vector<int32_t>{TZqVio::kReadBufferSize});
  EXPECT_EQ(v.Read(buf, 4, 96), 96);
  EXPECT_EQ(v.reads, 1);  // no second receive
  for (int i = 0; i < 100; ++i) EXPECT_EQ(buf[i], i);
}

TEST(VioRead, LargeReadsBypassTheBufferAndLoop) {
  ScriptedVio v;
  v.Connect();
  v.readSteps = {{1000}, {1500}, {500}};
  TBytes buf(3000);
  EXPECT_EQ(v.Read(buf, 0, 3000), 3000);
  EXPECT_EQ(v.requested, (std::vector<int32_t>{3000, 2000, 500}));
  EXPECT_EQ(v.Buffered(), 0);
}

TEST(VioRead, ShortRefillCompletesWithDirectReads) {
  ScriptedVio v;
  v.Connect();
  v.readSteps = {{10}, {20}};
  uint8_t buf[30];
  EXPECT_EQ(v.Read(buf, 0, 30), 30);
  EXPECT_EQ(v.requested, (std::vector<int32_t>{TZqVio::kReadBufferSize, 20}));
}

TEST(VioRead, FailedRefillReturnsWhatWasServed) {
  ScriptedVio v;
  v.Connect();
  v.readSteps = {{3}, {0, 104}};
  uint8_t buf[16];
  EXPECT_EQ(v.Read(buf, 0, 2), 2);
  EXPECT_EQ(v.Read(buf, 0, 10), 1);  // one buffered byte, then the refill fails
  EXPECT_EQ(v.reads, 2);
  EXPECT_EQ(v.LastErrorCode(), 104);
}

TEST(VioRead, EndOfStreamWithoutErrorEndsTheRead) {
  ScriptedVio v;
  v.Connect();
  v.readSteps = {{0}};
  uint8_t buf[16];
  EXPECT_EQ(v.Read(buf, 0, 10), 0);
  EXPECT_EQ(v.reads, 2);  // the refill, then one direct read that also ends
}

TEST(VioRead, RangeOutsideTheArrayRaises) {
  ScriptedVio v;
  v.Connect();
  TBytes buf(8);
  EXPECT_THROW(v.Read(buf, 4, 5), Exception);
  EXPECT_THROW(v.Read(buf, -1, 1), Exception);
  EXPECT_THROW(v.Write(buf, 0, 9), Exception);
  EXPECT_EQ(v.reads + v.writes, 0);
}

TEST(VioWrite, RetriesZeroSendsWithoutErrorTwice) {
  struct Case {
    std::deque<Step> steps;
    int32_t result;
    int calls;
  } cases[] = {
      {{{4}, {0}, {0}, {0}, {4}}, 4, 4},      // third empty send in a row ends the write
      {{{4}, {0}, {0}, {6}}, 10, 4},          // a success resets the count
      {{{0}, {0}, {2}, {0}, {0}, {8}}, 10, 6},
      {{{3}, {0, 32}}, 3, 2},                 // an error code ends at once
  };
  for (auto& c : cases) {
    ScriptedVio v;
    v.Connect();
    v.writeSteps = c.steps;
    TBytes data(10, 7);
    EXPECT_EQ(v.Write(data, 0, 10), c.result);
    EXPECT_EQ(v.writes, c.calls);
  }
}

TEST(VioClose, RunsOnceAndNotifiesOnce) {
  ScriptedVio v;
  v.Connect();
  int fired = 0;
  TZqVio* sender = nullptr;
  v.SetOnClose([&](TZqVio* s) {
    ++fired;
    sender = s;
    throw Exception("handler failure is swallowed");
  });
  v.Close();
  v.Close();
  EXPECT_EQ(v.shutdowns, 1);
  EXPECT_EQ(v.closes, 1);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(sender, &v);
  EXPECT_TRUE(v.Closed());
  EXPECT_FALSE(v.GetConnected());
  v.Connect();
  EXPECT_FALSE(v.Closed());
}

TEST(VioClose, ConcurrentClosesRunTheSequenceOnce) {
  for (int round = 0; round < 50; ++round) {
    ScriptedVio v;
    v.Connect();
    std::atomic<int> fired{0};
    v.SetOnClose([&](TZqVio*) { ++fired; });
    std::thread a([&] { v.Close(); });
    std::thread b([&] { v.Close(); });
    a.join();
    b.join();
    ASSERT_EQ(v.closes, 1);
    ASSERT_EQ(fired.load(), 1);
  }
}

TEST(VioClose, FailingCloseStillNotifiesThenRaises) {
  ScriptedVio v;
  v.Connect();
  v.throwInDoClose = true;
  int fired = 0;
  v.SetOnClose([&](TZqVio*) { ++fired; });
  EXPECT_THROW(v.Close(), Exception);
  EXPECT_EQ(fired, 1);
}

TEST(Vio, BaseWaitAndTimeoutForwarding) {
  ScriptedVio v;
  try {
    v.WaitForData(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The TZqVio.WaitForData function must be overriden");
  }
  EXPECT_EQ(v.GetTimeout(), 0);
  EXPECT_EQ(v.GetConnectionTimeout(), 0);
}

TEST(SocketExceptionTest, CarriesMessageAndCode) {
  SocketException a("plain");
  EXPECT_EQ(a.ErrorCode(), 0);
  SocketException b = SocketException::CreateFmt("lost %s: %d", {"peer", 7}, 104);
  EXPECT_STREQ(b.what(), "lost peer: 7");
  EXPECT_EQ(b.ErrorCode(), 104);
  EXPECT_STREQ(b.ClassName(), "SocketException");
  const Exception& base = b;
  EXPECT_STREQ(base.ClassName(), "SocketException");
}
