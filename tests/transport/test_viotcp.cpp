// TCP transport against real peers: loopback listeners, the test MariaDB
// server, refused and black-holed connects, aborts, signals and descriptor
// accounting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/TestServer.h"
#include "support/ByteIO.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace zqtest;

namespace {

// Connects TZqVioTcp as a client to peers the tests control and checks its results against the
// options, ports and descriptor counts the kernel reports. Many tests loop over a connection
// time-out of 0 and one above 0, because the transport connects along a different path for each
// and has to end in the same state. Failures show as a false or short result with LastError and
// LastErrorCode, or as an exception, and the tests pin down which. The last group exercises the
// receive thread, whose callbacks hand results to the test thread through a mutex, a condition
// variable and atomics.
std::unique_ptr<TZqVioTcp> MakeVio(const std::string& host, int port, int32_t connectTimeout,
                                   TIPVersion ipVersion = TIPVersion::ivIPv4) {
  auto vio = std::make_unique<TZqVioTcp>(nullptr, "", host, port, ipVersion);
  vio->SetConnectionTimeout(connectTimeout);
  return vio;
}

// The code is passed twice because the message shows it in decimal and in hexadecimal, as in
// 111($6F) for a refused connection.
std::string ConnectError(const std::string& host, int code) {
  return Format(zqviotcp::SCannotConnect, {host, SysErrorMessage(code), code, static_cast<unsigned>(code)});
}

int GetIntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

timeval GetTimeval(int fd, int name) {
  // Both fields start at -1, so a failed getsockopt cannot pass for the 0 that means no limit.
  timeval tv{-1, -1};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, name, &tv, &len);
  return tv;
}

// Reads one packet of the MySQL protocol: a three-byte little-endian length, a sequence byte, then
// the payload. A header of 4A 00 00 00 announces 74 bytes in packet 0. A failed ASSERT leaves only
// this helper; the calling test runs on and is still marked as failed.
void ReadGreeting(TZqVioTcp& vio) {
  uint8_t header[4];
  ASSERT_EQ(vio.Read(header, 0, 4), 4) << vio.LastError();
  ByteReader r(header, 4);
  uint32_t length = r.U24LE();
  uint8_t sequence = r.U8();
  EXPECT_EQ(sequence, 0);
  ASSERT_GT(length, 1u);
  // Three length bytes can announce almost 16 MB, so a garbled header is stopped here, before the
  // buffer is allocated.
  ASSERT_LT(length, 1u << 16);
  TBytes payload(length);
  ASSERT_EQ(vio.Read(payload, 0, static_cast<int32_t>(length)), static_cast<int32_t>(length));
  // The first payload byte is the protocol version, 10 for the handshake in use.
  EXPECT_EQ(payload[0], 0x0A);
}

}  // namespace

TEST(VioTcpServer, ReadsTheGreetingOverBothConnectPaths) {
  ZQ_REQUIRE_SERVER();
  for (int32_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    auto vio = MakeVio(server.host, server.port, timeout, TIPVersion::ivIPBoth);
    vio->Connect();
    ASSERT_TRUE(vio->GetConnected());
    ReadGreeting(*vio);
    ASSERT_TRUE(vio->RemoteSockAddr().has_value());
    EXPECT_EQ(vio->RemoteSockAddr()->Port(), server.port);
    vio->Close();
    EXPECT_FALSE(vio->GetConnected());
  }
}

TEST(VioTcp, ConnectedSocketCarriesItsOptions) {
  LoopbackListener l;
  auto vio = MakeVio("127.0.0.1", l.port(), 0);
  // Set while there is no socket yet, so the value has to be kept and applied during Connect. The
  // check below accepts a larger size because Linux doubles the one it is given.
  vio->SetSendBufferSize(65536);
  vio->Connect();
  int fd = vio->GetSocket();
  ASSERT_NE(fd, -1);
  EXPECT_NE(GetIntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(GetIntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(GetIntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(GetIntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(GetTimeval(fd, SO_RCVTIMEO).tv_sec, 30);
  EXPECT_GE(GetIntOpt(fd, SOL_SOCKET, SO_SNDBUF), 65536);
  // Close-on-exec keeps the connection from being inherited by programs the process starts.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // A send time-out of 0 leaves the socket alone; a receive time-out of 0
  // means no limit.
  vio->SetSendTimeout(7);
  EXPECT_EQ(GetTimeval(fd, SO_SNDTIMEO).tv_sec, 7);
  vio->SetSendTimeout(0);
  EXPECT_EQ(vio->GetSendTimeout(), 0);
  // The getter already says 0 while the kernel still holds 7: after this call the stored value and
  // the socket's own differ.
  EXPECT_EQ(GetTimeval(fd, SO_SNDTIMEO).tv_sec, 7);
  vio->SetReceiveTimeout(0);
  timeval rcv = GetTimeval(fd, SO_RCVTIMEO);
  EXPECT_EQ(rcv.tv_sec, 0);
  EXPECT_EQ(rcv.tv_usec, 0);
  // One call sets the connection time-out and the receive time-out, and the second of them reaches
  // the open socket at once.
  vio->SetTimeout(12);
  EXPECT_EQ(vio->GetTimeout(), 12);
  EXPECT_EQ(vio->GetConnectionTimeout(), 12);
  EXPECT_EQ(GetTimeval(fd, SO_RCVTIMEO).tv_sec, 12);
}

TEST(VioTcp, SocketIsBlockingAfterEitherConnectPath) {
  // With a time-out, a numeric address is connected non-blocking on the
  // caller's thread; reads and writes rely on a blocking socket afterwards.
  LoopbackListener l;
  for (int32_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    auto vio = MakeVio("127.0.0.1", l.port(), timeout);
    vio->Connect();
    int fd = vio->GetSocket();
    ASSERT_NE(fd, -1);
    // With O_NONBLOCK left on, a read that finds no data yet would fail with EAGAIN instead of
    // waiting for the peer.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(GetIntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_TRUE(vio->RemoteSockAddr().has_value());
    EXPECT_EQ(vio->RemoteSockAddr()->Port(), l.port());
    // The kernel completes the connect through the listener's backlog, which is why Connect can
    // return before Accept is called on the same thread.
    int peer = l.Accept();
    ASSERT_NE(peer, -1);
    SendAll(peer, "ok", 2);
    uint8_t b[2];
    EXPECT_EQ(vio->Read(b, 0, 2), 2);
    ::close(peer);
  }
}

TEST(VioTcp, ReadAheadAndLargeReadsOverLoopback) {
  LoopbackListener l;
  auto vio = MakeVio("127.0.0.1", l.port(), 0);
  vio->Connect();
  int peer = l.Accept();
  ASSERT_NE(peer, -1);

  TBytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // A blocking send of 100000 bytes may fill the socket buffers and wait for a reader. On the
  // test's own thread that reader would never get to run.
  std::thread sender([&] { SendAll(peer, data.data(), data.size()); });
  TBytes got(data.size());
  // Reads of 4, 96 and 99900 bytes follow each other. If a small read fetched more than it was
  // asked for, the surplus has to come out first in the next one, or the comparison with the
  // source fails.
  ASSERT_EQ(vio->Read(got, 0, 4), 4);
  ASSERT_EQ(vio->Read(got, 4, 96), 96);
  ASSERT_EQ(vio->Read(got, 100, static_cast<int32_t>(got.size() - 100)), static_cast<int32_t>(got.size() - 100));
  sender.join();
  EXPECT_EQ(got, data);

  // And the other way.
  ASSERT_EQ(vio->Write(data, 0, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  TBytes echoed(data.size());
  size_t have = 0;
  while (have < echoed.size()) {
    // recv may return any part of what was asked for, so the pieces are gathered until the size is
    // reached. A 0 or an error stops the test instead of looping for ever.
    ssize_t n = ::recv(peer, echoed.data() + have, echoed.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(echoed, data);

  // An orderly close reads as end of stream, not as an error.
  EXPECT_FALSE(vio->WaitForData(0));
  ::close(peer);
  // A closed stream counts as readable, so the wait succeeds although no byte will follow. It is
  // the 0 from Read together with error code 0 that tells the end; a lapsed time-out also reads 0,
  // but with ETIMEDOUT.
  EXPECT_TRUE(vio->WaitForData(-1));
  uint8_t b[8];
  EXPECT_EQ(vio->Read(b, 0, 8), 0);
  EXPECT_EQ(vio->LastErrorCode(), 0);
}

TEST(VioTcp, WaitForDataAndAvailable) {
  LoopbackListener l;
  auto vio = MakeVio("127.0.0.1", l.port(), 0);
  vio->Connect();
  int peer = l.Accept();
  EXPECT_FALSE(vio->WaitForData(0));
  EXPECT_FALSE(vio->WaitForData(50));
  EXPECT_EQ(vio->GetAvailable(), 0);
  SendAll(peer, "hello", 5);
  EXPECT_TRUE(vio->WaitForData(-1));
  // Waiting must not consume anything: all five bytes are still there to be counted.
  EXPECT_EQ(vio->GetAvailable(), 5);
  ::close(peer);
}

TEST(VioTcp, RefusedConnectionOnBothPaths) {
  int port = FreedLoopbackPort();
  for (int32_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    auto vio = MakeVio("127.0.0.1", port, timeout);
    EXPECT_FALSE(vio->TryConnect());
    EXPECT_EQ(vio->LastErrorCode(), ECONNREFUSED);
    EXPECT_EQ(vio->LastError(), ConnectError("127.0.0.1", ECONNREFUSED));
    EXPECT_FALSE(vio->GetConnected());
    try {
      vio->Connect();
      ADD_FAILURE() << "connected to a closed port";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
      EXPECT_NE(std::string(e.what()).find("Socket Error Code: 111($6F)"), std::string::npos) << e.what();
    }
  }
}

TEST(VioTcp, ConnectTimesOutAgainstAFullBacklog) {
  FullBacklog blackhole;
  if (!blackhole.ready) GTEST_SKIP() << "this system completes every loopback connect";
  auto vio = MakeVio("127.0.0.1", blackhole.listener.port(), 1);
  EXPECT_FALSE(vio->TryConnect());
  EXPECT_EQ(vio->LastError(), "Cannot connect to server on host '127.0.0.1': Connection timed out");
  // The connection limit is the transport's own and no error from the socket, so the code stays 0
  // and the text carries none. A lapsed receive time-out is different and reports ETIMEDOUT.
  EXPECT_EQ(vio->LastErrorCode(), 0);
  EXPECT_FALSE(vio->GetConnected());
}

TEST(VioTcp, CloseDuringConnectAborts) {
  FullBacklog blackhole;
  if (!blackhole.ready) GTEST_SKIP() << "this system completes every loopback connect";
  int before = CountOpenFds();
  // Close comes after 300 ms. A limit of 30 seconds is far off by then and 0 sets none, so in both
  // rounds it is the Close that has to end the connect and determine the message.
  for (int32_t timeout : {30, 0}) {
    SCOPED_TRACE(timeout);
    auto vio = MakeVio("127.0.0.1", blackhole.listener.port(), timeout);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      vio->Close();
    });
    bool ok = vio->TryConnect();
    closer.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(vio->LastError(), "Socket was aborted");
    EXPECT_FALSE(vio->GetConnected());
  }
  EXPECT_EQ(WaitForFdCount(before), before);
}

TEST(VioTcp, UnresolvableHostFailsWithTheResolverCode) {
  for (int32_t timeout : {10, 0}) {
    SCOPED_TRACE(timeout);
    auto vio = MakeVio("zq-no-such-host.invalid", 3306, timeout);
    EXPECT_FALSE(vio->TryConnect());
    const std::string& e = vio->LastError();
    // rfind from position 0 tests for a prefix. The resolver's code differs between systems, so
    // only the text before it is fixed; the whole message is then rebuilt from the code the
    // transport reported.
    bool unknown = e.rfind("Unknown host 'zq-no-such-host.invalid'.\r\nSocket Error Code: ", 0) == 0;
    bool timedOut = e == "Cannot connect to server on host 'zq-no-such-host.invalid': Connection timed out";
    // A slow resolver may use up the ten seconds, so a time-out is accepted as well, but only in
    // the round that sets a limit.
    EXPECT_TRUE(unknown || (timeout > 0 && timedOut)) << e;
    if (unknown) {
      int code = vio->LastErrorCode();
      EXPECT_NE(code, 0);
      EXPECT_EQ(e, Format(zqviotcp::SUnknownHost, {"zq-no-such-host.invalid", code, static_cast<unsigned>(code)}));
    }
  }
}

TEST(VioTcp, LocalhostWithBothVersionsReachesAnIPv4OnlyListener) {
  LoopbackListener l;
  // Where localhost also resolves to ::1, nothing listens at that address and the connect has to
  // move on to 127.0.0.1. Asking for ivIPv6 must end there too, so for this name the version does
  // not shut out IPv4.
  for (auto ipv : {TIPVersion::ivIPBoth, TIPVersion::ivIPv6}) {
    for (int32_t timeout : {0, 5}) {
      auto vio = MakeVio("localhost", l.port(), timeout, ipv);
      ASSERT_TRUE(vio->TryConnect()) << vio->LastError();
      ASSERT_TRUE(vio->RemoteSockAddr().has_value());
      EXPECT_EQ(vio->RemoteSockAddr()->HostText(), "127.0.0.1");
      int peer = l.Accept();
      EXPECT_NE(peer, -1);
      ::close(peer);
    }
  }
  // An empty host means localhost.
  auto vio = MakeVio("", l.port(), 0);
  EXPECT_TRUE(vio->TryConnect()) << vio->LastError();
  EXPECT_EQ(vio->GetHost(), "localhost");
}

TEST(VioTcp, NoSocketMeansNotConnected) {
  auto vio = MakeVio("127.0.0.1", 1, 0);
  uint8_t b[4] = {};
  try {
    vio->ReadNoWait(b, 0, 4);
    ADD_FAILURE();
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Socket not connected");
  }
  EXPECT_THROW(vio->WaitForData(0), SocketException);
  EXPECT_THROW(vio->GetAvailable(), SocketException);
  // Write does not raise like the calls above: it returns 0 and records a message, with code 0
  // because no system error lies behind it.
  EXPECT_EQ(vio->Write(b, 0, 4), 0);
  EXPECT_EQ(vio->LastError(), "Error on data writing to the connection: Invalid socket");
  EXPECT_EQ(vio->LastErrorCode(), 0);
  // Closing must be possible without a socket, and more than once.
  vio->Close();
  vio->Close();
}

TEST(VioTcp, AddressSettingsAreGuardedWhileConnected) {
  LoopbackListener l;
  auto vio = MakeVio("127.0.0.1", l.port(), 0);
  vio->Connect();
  struct Case {
    std::function<void()> change;
    const char* message;
  } cases[] = {
      {[&] { vio->SetHost("elsewhere"); }, "Cannot change host for the active connection"},
      {[&] { vio->SetBindAddress("127.0.0.2"); }, "Cannot change host for the active connection"},
      {[&] { vio->SetPort(1); }, "Cannot change port for the active connection"},
      {[&] { vio->SetBindPort(1); }, "Cannot change port for the active connection"},
      {[&] { vio->SetIPVersion(TIPVersion::ivIPv6); }, "Cannot change TCP/IP version for the active connection"},
  };
  for (auto& c : cases) {
    // A refusal has to be raised and also kept in LastError. Host and bind address share one
    // message, and so do the two ports.
    try {
      c.change();
      ADD_FAILURE() << c.message;
    } catch (const SocketException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(vio->LastError(), c.message);
    }
  }
  // The refused setters must have left the old values in place. Once the transport is closed, the
  // same change of host goes through.
  EXPECT_EQ(vio->GetHost(), "127.0.0.1");
  EXPECT_EQ(vio->GetPort(), l.port());
  vio->Close();
  vio->SetHost("elsewhere");
  EXPECT_EQ(vio->GetHost(), "elsewhere");
}

TEST(VioTcp, CloseFromAnotherThreadWakesABlockedReader) {
  LoopbackListener l;
  int before = CountOpenFds();
  {
    auto vio = MakeVio("127.0.0.1", l.port(), 0);
    // With no receive limit, and a peer that neither sends nor closes, only the Close below can
    // end the blocked Read.
    vio->SetReceiveTimeout(0);
    vio->Connect();
    int peer = l.Accept();
    // The reader wakes with end of stream, or, when it calls again after
    // the close, with "Socket not connected".
    std::atomic<int32_t> got{-1};
    std::string raised;
    std::thread reader([&] {
      uint8_t b[16];
      try {
        got = vio->Read(b, 0, 16);
      } catch (const SocketException& e) {
        got = 0;
        raised = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vio->Close();
    EXPECT_FALSE(vio->GetConnected());
    // The string has no lock of its own and may be looked at only after this join.
    reader.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_TRUE(raised.empty() || raised == "Socket not connected") << raised;
    EXPECT_EQ(vio->PendingCloseCount(), 0u);
    ::close(peer);
  }
  EXPECT_EQ(CountOpenFds(), before);
}

namespace {
// The default action of SIGUSR1 would end the process, and an ignored signal would not interrupt
// the read, so a handler is needed even though it has nothing to do.
void NoOpHandler(int) {}
}  // namespace

TEST(VioTcp, SignalDuringABlockingReadIsNotALostConnection) {
  struct sigaction sa {}, old {};
  sa.sa_handler = NoOpHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  LoopbackListener l;
  for (int32_t receiveTimeout : {30, 0}) {
    SCOPED_TRACE(receiveTimeout);
    auto vio = MakeVio("127.0.0.1", l.port(), 0);
    vio->SetReceiveTimeout(receiveTimeout);
    vio->Connect();
    int peer = l.Accept();
    pthread_t self = pthread_self();
    std::thread poker([&] {
      // Signals arrive after about 100, 200 and 300 ms and the data after 400, so one Read has to
      // resume three times. Giving up at the first EINTR would return less than 4.
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Aimed at the thread that is in Read; a signal sent to the whole process could be
        // delivered to this one instead.
        pthread_kill(self, SIGUSR1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendAll(peer, "ping", 4);
    });
    uint8_t b[4] = {};
    int32_t n = vio->Read(b, 0, 4);
    poker.join();
    EXPECT_EQ(n, 4) << vio->LastError();
    EXPECT_EQ(std::memcmp(b, "ping", 4), 0);
    EXPECT_EQ(vio->LastErrorCode(), 0);
    ::close(peer);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(VioTcp, WorksWithADescriptorAbove1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Filling stops at 1100, which leaves about a hundred numbers for the listener and the sockets
  // of both rounds.
  const rlim_t want = 1200;
  rlimit saved = lim;
  if (lim.rlim_cur < want) {
    // A process without privileges can raise its soft limit only as far as the hard one.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "hard descriptor limit too low";
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  }
  // Occupy the low numbers so that the socket lands above 1024.
  std::vector<int> fillers;
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (true) {
    // The duplicate gets the lowest free number, so repeating this closes the gaps from the bottom
    // up. Once 1100 is reached, later sockets land above it. Such numbers do not fit the 1024 bits
    // of an fd_set, so a wait built on select could not handle them.
    int fd = ::fcntl(nul, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= 1100) break;
  }
  LoopbackListener l;
  for (int32_t timeout : {0, 5}) {
    auto vio = MakeVio("127.0.0.1", l.port(), timeout);
    ASSERT_TRUE(vio->TryConnect()) << vio->LastError();
    EXPECT_GT(vio->GetSocket(), 1024);
    int peer = l.Accept();
    EXPECT_FALSE(vio->WaitForData(0));
    SendAll(peer, "abc", 3);
    EXPECT_TRUE(vio->WaitForData(2000));
    uint8_t b[3];
    EXPECT_EQ(vio->Read(b, 0, 3), 3);
    ::close(peer);
  }
  for (int fd : fillers) ::close(fd);
  ::close(nul);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(VioTcp, NoDescriptorLeaks) {
  LoopbackListener l;
  int refusedPort = FreedLoopbackPort();
  // Taken with the listener already open, so only what the three rounds leave behind can change
  // the count.
  int before = CountOpenFds();
  for (int round = 0; round < 3; ++round) {
    for (int32_t timeout : {0, 5}) {
      auto ok = MakeVio("127.0.0.1", l.port(), timeout);
      ASSERT_TRUE(ok->TryConnect());
      ::close(l.Accept());
      ASSERT_TRUE(ok->TryConnect());  // reconnecting closes the old socket
      ::close(l.Accept());
      auto refused = MakeVio("127.0.0.1", refusedPort, timeout);
      EXPECT_FALSE(refused->TryConnect());
      auto unknown = MakeVio("zq-no-such-host.invalid", 1, timeout);
      EXPECT_FALSE(unknown->TryConnect());
    }
  }
  EXPECT_EQ(WaitForFdCount(before), before);
}

TEST(VioTcp, NetworkFailuresAreShortCountsNotExceptions) {
  LoopbackListener l;
  auto vio = MakeVio("127.0.0.1", l.port(), 0);
  vio->SetReceiveTimeout(1);
  vio->Connect();
  int peer = l.Accept();

  // A lapsed receive time-out.
  uint8_t b[16];
  EXPECT_EQ(vio->Read(b, 0, 16), 0);
  // On Linux a recv that outlasts SO_RCVTIMEO fails with EAGAIN; the transport has to report
  // ETIMEDOUT in its place.
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(vio->LastError(), Format(zqviotcp::SErrorOnDataReading,
                                     {SysErrorMessage(ETIMEDOUT), ETIMEDOUT, static_cast<unsigned>(ETIMEDOUT)}));

  // A peer that resets the connection: writes end with a short count and an
  // error code, and no SIGPIPE.
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);
  TBytes chunk(65536, 1);
  int32_t written = 0;
  // A linger time of 0 makes the close send a reset. Writes the kernel still accepts before
  // noticing it succeed in full, so the loop goes on until one records an error.
  for (int i = 0; i < 100; ++i) {
    written = vio->Write(chunk, 0, 65536);
    if (vio->LastErrorCode() != 0) break;
  }
  EXPECT_LT(written, 65536);
  // Either code means that the peer is gone; which one appears depends on the state of the
  // connection when the write is made.
  EXPECT_TRUE(vio->LastErrorCode() == EPIPE || vio->LastErrorCode() == ECONNRESET) << vio->LastError();
  EXPECT_EQ(vio->LastError().rfind("Error on data writing to the connection:\r\n", 0), 0u);
}

namespace {

// A TCP transport connected to a loopback peer whose side the test drives.
struct ConnectedPair {
  // The order of the members matters: the listener must have its port before vio is built from it.
  // Destruction runs the other way, so vio goes before the listener.
  LoopbackListener listener;
  std::unique_ptr<TZqVioTcp> vio = MakeVio("127.0.0.1", listener.port(), 0);
  int peer = -1;
  ConnectedPair() {
    vio->Connect();
    peer = listener.Accept();
  }
  ~ConnectedPair() {
    if (peer != -1) ::close(peer);
  }
  void ClosePeer() {
    ::close(peer);
    // Keeps the destructor from closing the number a second time, when it might already belong to
    // another socket.
    peer = -1;
  }
};

}  // namespace

// Asynchronous receive over a real socket: the callback runs on the
// receive thread when data is ready, EndReceive reads it there; a second
// BeginReceive while one is pending and EndReceive without one are refused;
// the end of the stream ends the thread, which closes the transport.
TEST(VioTcpAsync, BeginAndEndReceive) {
  ConnectedPair pair;
  ASSERT_NE(pair.peer, -1);
  TZqVioTcp* vio = pair.vio.get();
  const int peer = pair.peer;
  std::atomic<int> closes{0};
  vio->SetOnClose([&](TZqVio*) { ++closes; });

  uint8_t buffer[64] = {};
  TAsyncResult result;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::thread::id> threads;
  std::atomic<int> calls{0};
  auto callback = [&](const TAsyncResult& r) {
    ++calls;
    const int32_t n = vio->EndReceive(r);
    std::lock_guard<std::mutex> g(mu);
    // The receive was started with offset 2, so the data begins at the third byte of the buffer. A
    // negative count is raised to 0 because as a size_t it would become a huge length.
    received.emplace_back(reinterpret_cast<const char*>(buffer) + 2, static_cast<size_t>(std::max(n, 0)));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  };
  auto waitFor = [&](size_t count) {
    std::unique_lock<std::mutex> g(mu);
    // The condition is tested before the first sleep, so a callback that has already run is not
    // missed. After five seconds without enough results the answer is false.
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return received.size() >= count; });
  };

  try {
    vio->EndReceive(result);
    ADD_FAILURE() << "ended without a receive";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Input/Output error");
  }
  vio->BeginReceive(buffer, 2, 10, callback, nullptr, result);
  EXPECT_EQ(result, nullptr);
  // Nothing has been sent, so the first receive is still pending. The refused call must leave it
  // intact, which the arrival of "first" then shows.
  EXPECT_THROW(vio->BeginReceive(buffer, 2, 10, callback, nullptr, result), Exception);
  EXPECT_EQ(calls.load(), 0);  // nothing arrived yet
  SendAll(peer, "first", 5);
  ASSERT_TRUE(waitFor(1));
  // Paused after the read: more data waits for the next BeginReceive.
  SendAll(peer, "second", 6);
  // Gives an unwanted second callback the time to show itself before the counter is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  vio->BeginReceive(buffer, 2, 10, callback, nullptr, result);
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(received[0], "first");
    EXPECT_EQ(received[1], "second");
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[0], threads[1]);  // one receive thread serves both
  }
  // The peer goes: the last receive reads 0, the thread ends and closes.
  vio->BeginReceive(buffer, 2, 10, callback, nullptr, result);
  pair.ClosePeer();
  ASSERT_TRUE(waitFor(3));
  // The third callback is not the end: the thread closes the transport after it returns. Checking
  // Closed and the counter without this wait would be a race.
  EXPECT_EQ(vio->AsyncFinished().WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_TRUE(vio->Closed());
  EXPECT_EQ(closes.load(), 1);
  // The transport is closed already, and closing it again must not call OnClose a second time.
  vio->Close();
  EXPECT_EQ(closes.load(), 1);
}

TEST(VioTcpAsync, CloseEndsAPendingReceive) {
  ConnectedPair pair;
  ASSERT_NE(pair.peer, -1);
  TZqVioTcp* vio = pair.vio.get();
  uint8_t buffer[8];
  TAsyncResult result;
  std::atomic<int> calls{0};
  vio->BeginReceive(buffer, 0, 8, [&](const TAsyncResult&) { ++calls; }, nullptr, result);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  vio->Close();  // wakes the waiting thread and waits for it
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(vio->AsyncFinished().IsSet());
  // A receive that Close cuts short is dropped without running its callback.
  EXPECT_EQ(calls.load(), 0);
  // Destroying a transport with a receive pending stops its thread too.
  ConnectedPair other;
  other.vio->BeginReceive(buffer, 0, 8, [](const TAsyncResult&) {}, nullptr, result);
  // Runs the destructor while the peer's end is still open, so it cannot be an end of stream that
  // stops the thread.
  other.vio.reset();
}

TEST(VioTcpAsync, ContinuousReceiveCallsUntilSwitchedOff) {
  ConnectedPair pair;
  ASSERT_NE(pair.peer, -1);
  TZqVioTcp* vio = pair.vio.get();
  const int peer = pair.peer;
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  // Assigned before receiving is switched on, so the receive thread does not see the handler
  // change.
  vio->OnAsyncReceive = [&](TZqVio* sender) {
    uint8_t b[16];
    // Sixteen bytes are asked for and three sent. ReadNoWait returns with what is there, where
    // waiting for the full count would hold up the thread.
    const int32_t n = sender->ReadNoWait(b, 0, sizeof b);
    std::lock_guard<std::mutex> g(mu);
    got.append(reinterpret_cast<const char*>(b), static_cast<size_t>(std::max(n, 0)));
    cv.notify_all();
  };
  vio->SetAsyncReceive(true);
  EXPECT_TRUE(vio->GetAsyncReceive());
  SendAll(peer, "abc", 3);
  {
    std::unique_lock<std::mutex> g(mu);
    // Compares the content and not the number of calls, since three bytes may be delivered in more
    // than one piece.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return got == "abc"; }));
  }
  SendAll(peer, "def", 3);
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return got == "abcdef"; }));
  }
  vio->SetAsyncReceive(false);
  // Leaves a callback that is already under way time to finish before "ghi" is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SendAll(peer, "ghi", 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(got, "abcdef");  // paused: the data stays in the socket
  }
  uint8_t rest[3];
  // The bytes held back by the pause must be neither lost nor taken by the receive thread, so an
  // ordinary Read gets all three.
  EXPECT_EQ(vio->Read(rest, 0, 3), 3);
  // Switching off only paused the thread; this ends it, and its end closes the transport, as the
  // two checks below confirm.
  vio->StopAsyncReceive();
  EXPECT_EQ(vio->AsyncFinished().WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_TRUE(vio->Closed());
}
