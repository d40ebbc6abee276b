// The TCP transport's waits are the thread's: a deadline scope bounds the
// connect (on the caller's thread and the wait for the connector thread), a
// read and a write, whatever the socket's own time-outs say; an interrupt
// ends each of them with EInterrupted and leaves no descriptor behind; a
// write to a peer that stopped reading ends within one send time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/Elapsed.h"
#include "support/ZqWait.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace zqtest;
using namespace std::chrono;

namespace {

std::atomic<steady_clock::time_point> gStopAt{steady_clock::time_point::max()};

// Says "stop" once the test's point has come.
bool StopWhenDue() { return steady_clock::now() >= gStopAt.load(); }

// The check installed and the thread interruptible for the scope; the
// interrupt comes `afterMs` from now.
struct InterruptAfter {
  explicit InterruptAfter(int afterMs) {
    gStopAt = steady_clock::now() + milliseconds(afterMs);
    SetInterruptCheck(&StopWhenDue);
  }
  ~InterruptAfter() {
    SetInterruptCheck(nullptr);
    gStopAt = steady_clock::time_point::max();
  }
  TInterruptibleScope interruptible;
};

std::unique_ptr<TZqVioTcp> MakeWaitingVio(const std::string& host, int port, int32_t connectTimeout) {
  auto vio = std::make_unique<TZqVioTcp>(nullptr, "", host, port, TIPVersion::ivIPv4);
  vio->SetConnectionTimeout(connectTimeout);
  return vio;
}

// (host, connection time-out): a numeric address is connected on the
// caller's thread, a name with a time-out on the connector thread.
struct ConnectCase {
  const char* host;
  int32_t timeout;
};
const ConnectCase kConnectCases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 30}, {"localhost", 30}};

}  // namespace

// Tries each connect case against a listener that never answers: attempt
// runs it under what ends it, within boundMs; no socket is left open.
template <class Attempt>
void EachStalledConnect(int64_t boundMs, Attempt attempt) {
  FullBacklog blackhole;
  if (!blackhole.ready) GTEST_SKIP() << "this system completes every loopback connect";
  const int before = CountOpenFds();
  for (const ConnectCase& c : kConnectCases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.timeout));
    auto vio = MakeWaitingVio(c.host, blackhole.listener.port(), c.timeout);
    const auto t0 = steady_clock::now();
    attempt(*vio);
    EXPECT_LT(MsSince(t0), boundMs);
    EXPECT_FALSE(vio->GetConnected());
  }
  EXPECT_EQ(WaitForFdCount(before), before);
}

TEST(VioWaits, AnInterruptEndsAConnectAndClosesTheHalfMadeSocket) {
  EachStalledConnect(3000, [](TZqVioTcp& vio) {
    InterruptAfter interrupt(300);
    EXPECT_THROW(vio.TryConnect(), EInterrupted);
  });
}

TEST(VioWaits, TheThreadDeadlineBoundsAConnectWhateverItsOwnTimeOut) {
  EachStalledConnect(4000, [](TZqVioTcp& vio) {
    TWaitDeadline deadline(DeadlineAfter(1));
    EXPECT_FALSE(vio.TryConnect());
  });
}

TEST(VioWaits, ReadsEndAtTheDeadlineOrAnInterrupt) {
  LoopbackListener l;
  auto vio = MakeWaitingVio("127.0.0.1", l.port(), 0);
  vio->SetReceiveTimeout(30);
  vio->Connect();
  const int peer = l.Accept();
  ASSERT_NE(peer, -1);
  uint8_t b[16];
  auto t0 = steady_clock::now();
  {
    TWaitDeadline deadline(DeadlineAfter(1));
    EXPECT_EQ(vio->ReadNoWait(b, 0, sizeof b), 0);
  }
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT) << vio->LastError();
  EXPECT_LT(MsSince(t0), 4000);
  t0 = steady_clock::now();
  {
    InterruptAfter interrupt(300);
    EXPECT_THROW(vio->ReadNoWait(b, 0, sizeof b), EInterrupted);
  }
  EXPECT_LT(MsSince(t0), 3000);
  // Ready data is read as before.
  SendAll(peer, "ping", 4);
  {
    InterruptAfter interrupt(60000);
    EXPECT_EQ(vio->Read(b, 0, 4), 4) << vio->LastError();
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "ping");
  ::close(peer);
}

TEST(VioWaits, AWriteToAPeerThatStoppedReadingEndsWithinOneTimeOut) {
  LoopbackListener l;
  auto vio = MakeWaitingVio("127.0.0.1", l.port(), 0);
  vio->SetSendTimeout(2);
  vio->Connect();
  const int peer = l.Accept();  // never reads
  ASSERT_NE(peer, -1);
  std::vector<uint8_t> big(64u << 20, 'x');
  auto t0 = steady_clock::now();
  const int32_t n = vio->Write(big.data(), 0, static_cast<int32_t>(big.size()));
  // One time-out of 2 s from the last byte that moved (two or three before
  // a blocking send: 4 s and more).
  EXPECT_LT(MsSince(t0), 3800);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int32_t>(big.size()));
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT) << vio->LastError();

  // Without a send time-out, the thread's deadline ends it; an interrupt
  // likewise.
  vio->SetSendTimeout(0);
  t0 = steady_clock::now();
  {
    TWaitDeadline deadline(DeadlineAfter(1));
    EXPECT_LT(vio->Write(big.data(), 0, 1 << 20), 1 << 20);
  }
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT) << vio->LastError();
  EXPECT_LT(MsSince(t0), 4000);
  {
    InterruptAfter interrupt(300);
    EXPECT_THROW(vio->Write(big.data(), 0, 1 << 20), EInterrupted);
  }
  ::close(peer);
}
