// Loopback throughput of small writes and reads through TZqVioTcp against a
// plain socket loop doing the same calls. Reports bytes per second and
// system calls (receives or sends) per MB moved.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transport/ZqVioTcp.h"

using namespace zq;

namespace {

// The read benchmarks take each message in two calls, 4 bytes and then 60, while the write
// benchmarks send all 64 bytes in one.
constexpr int kHeader = 4;
constexpr int kPayload = 60;
constexpr int kMessage = kHeader + kPayload;

// Both overrides add to one counter before passing the call on, so a call that fails or moves
// nothing counts as well. Report turns this counter into the system-call figure.
class CountingVio : public TZqVioTcp {
 public:
  CountingVio(int port) : TZqVioTcp(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4) {}
  int32_t ReadNoWait(uint8_t* b, int32_t o, int32_t n) override {
    ++calls;
    return TZqVioTcp::ReadNoWait(b, o, n);
  }
  int32_t WriteNoWait(const uint8_t* b, int32_t o, int32_t n) override {
    ++calls;
    return TZqVioTcp::WriteNoWait(b, o, n);
  }
  int64_t calls = 0;
};

// A listener plus the accepted peer of one client connection; the peer runs
// a thread that either drains everything or sends without pause.
class LoopbackPeer {
 public:
  enum class Mode { Drain, Flood };

  // The port stays zero in the bind, so the system picks a free one, and getsockname reads it back
  // for port(). Listening already here lets a client connect finish from the backlog before Start
  // accepts it, so one thread can do both in turn.
  LoopbackPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPeer() {
    stop_ = true;
    // The thread may be blocked in recv or send, where it cannot see stop_; the shutdown wakes it.
    // The descriptor is closed only after the join, so the thread never uses a closed or reused
    // number.
    if (peer_ != -1) ::shutdown(peer_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (peer_ != -1) ::close(peer_);
    ::close(listen_);
  }
  int port() const { return port_; }

  // Call it once, after the client has connected: accept blocks until a connection is there, and
  // assigning over a running thread would end the program.
  void Start(Mode mode) {
    peer_ = ::accept(listen_, nullptr, nullptr);
    thread_ = std::thread([this, mode] {
      std::vector<uint8_t> buf(1 << 16, 0x5A);
      while (!stop_) {
        ssize_t n = mode == Mode::Drain ? ::recv(peer_, buf.data(), buf.size(), 0)
                                        : ::send(peer_, buf.data(), buf.size(), MSG_NOSIGNAL);
        // Zero means the client closed its end; a negative result is an error, which MSG_NOSIGNAL
        // makes of a send to a closed connection instead of a SIGPIPE.
        if (n <= 0) break;
      }
    });
  }

 private:
  int listen_ = -1, peer_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int PlainConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Turns off Nagle's algorithm, so small writes are not held back to be merged. The caller closes
  // the returned descriptor.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Scales calls to 1048576 bytes: one call per 64-byte message gives 16384, two give 32768. With no
// bytes moved the counter is 0, which avoids a division by zero.
void Report(benchmark::State& state, int64_t bytes, int64_t calls) {
  state.SetBytesProcessed(bytes);
  state.counters["syscalls_per_MB"] =
      bytes ? static_cast<double>(calls) * (1024.0 * 1024.0) / static_cast<double>(bytes) : 0;
}

void BM_VioSmallReads(benchmark::State& state) {
  LoopbackPeer peer;
  CountingVio vio(peer.port());
  vio.Connect();
  peer.Start(LoopbackPeer::Mode::Flood);
  uint8_t msg[kMessage];
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes += vio.Read(msg, 0, kHeader);
    bytes += vio.Read(msg, kHeader, kPayload);
  }
  vio.Close();
  Report(state, bytes, vio.calls);
}

void BM_PlainSmallReads(benchmark::State& state) {
  LoopbackPeer peer;
  int fd = PlainConnect(peer.port());
  peer.Start(LoopbackPeer::Mode::Flood);
  uint8_t msg[kMessage];
  int64_t bytes = 0, calls = 0;
  for (auto _ : state) {
    for (int part : {kHeader, kPayload}) {
      int got = 0;
      // A stream recv may return less than asked, so it repeats until the part is complete, and
      // each try counts as a call.
      while (got < part) {
        ssize_t n = ::recv(fd, msg + got, static_cast<size_t>(part - got), 0);
        ++calls;
        if (n <= 0) break;
        got += static_cast<int>(n);
      }
      bytes += got;
    }
  }
  ::close(fd);
  Report(state, bytes, calls);
}

void BM_VioSmallWrites(benchmark::State& state) {
  LoopbackPeer peer;
  CountingVio vio(peer.port());
  vio.Connect();
  peer.Start(LoopbackPeer::Mode::Drain);
  uint8_t msg[kMessage] = {};
  int64_t bytes = 0;
  for (auto _ : state) bytes += vio.Write(msg, 0, kMessage);
  vio.Close();
  Report(state, bytes, vio.calls);
}

void BM_PlainSmallWrites(benchmark::State& state) {
  LoopbackPeer peer;
  int fd = PlainConnect(peer.port());
  peer.Start(LoopbackPeer::Mode::Drain);
  uint8_t msg[kMessage] = {};
  int64_t bytes = 0, calls = 0;
  for (auto _ : state) {
    ssize_t n = ::send(fd, msg, kMessage, MSG_NOSIGNAL);
    ++calls;
    if (n > 0) bytes += n;
  }
  ::close(fd);
  Report(state, bytes, calls);
}

}  // namespace

BENCHMARK(BM_VioSmallReads);
BENCHMARK(BM_PlainSmallReads);
BENCHMARK(BM_VioSmallWrites);
BENCHMARK(BM_PlainSmallWrites);

BENCHMARK_MAIN();
