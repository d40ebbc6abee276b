// Local transport over a Unix-domain stream socket.
#include "mysql/MySqlVioPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mysql/MySqlErrors.h"

namespace zq {

namespace {

constexpr const char* SRemotePipeHost =
    "A local socket reaches only a server on this computer; connect to another host over TCP/IP";

// Owns a descriptor until it is handed over.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd != -1) ::close(fd);
  }
  int Release() {
    int r = fd;
    fd = -1;
    return r;
  }
};

int ConnectOnce(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

TMySqlVioPipe::TMySqlVioPipe(std::string host, int32_t port, std::string pipeName, int32_t timeout)
    : TZqVioSocket(std::move(host), port, TIPVersion::ivIPv4), pipeName_(std::move(pipeName)), timeout_(timeout) {}

TMySqlVioPipe::~TMySqlVioPipe() = default;

bool TMySqlVioPipe::IsLocalHost(const std::string& host) {
  if (host.empty() || host == ".") return true;
  static constexpr std::string_view kLocal = "localhost";
  return host.size() == kLocal.size() &&
         std::equal(host.begin(), host.end(), kLocal.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

std::string TMySqlVioPipe::SocketPath() const { return pipeName_.empty() ? kDefaultSocketPath : pipeName_; }

void TMySqlVioPipe::SetReceiveTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  ApplyTimeout(SO_RCVTIMEO, value);
}

void TMySqlVioPipe::RaisePipeError(int32_t code, int sysError, const char* detail) {
  std::string path = SocketPath();
  std::string host = host_.empty() ? "localhost" : host_;
  std::string extra = sysError != 0 ? SysErrorMessage(sysError) : std::string(detail ? detail : "");
  EMySqlException e(code, {host, path, pipeName_.empty() ? path : pipeName_}, extra);
  SetLastError(e.Message(), sysError);
  throw e;
}

void TMySqlVioPipe::Connect() {
  TZqVio::TryConnect();
  if (socket_.load() != -1) CloseSocket();
  ClosePendingDescriptors();
  closing_.store(false);
  ClearLastError();

  if (!IsLocalHost(host_)) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, 0, SRemotePipeHost);
  const std::string path = SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  FdGuard conn;
  for (int attempt = 0; attempt < kConnectAttempts && conn.fd == -1; ++attempt) {
    // The open: a non-blocking connect answers at once, EAGAIN when the
    // server's listen queue is full (the busy state).
    FdGuard probe;
    probe.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe.fd == -1) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, errno);
    int err = ConnectOnce(probe.fd, addr);
    if (err == 0) {
      conn.fd = probe.Release();
      break;
    }
    if (err != EAGAIN) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, err);
    probe = {};

    // The wait: a blocking connect that the kernel holds until the queue has
    // room, bounded by the time-out (the send time-out governs it).
    FdGuard waiter;
    waiter.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (waiter.fd == -1) RaisePipeError(CR_NAMEDPIPEWAIT_ERROR, errno);
    timeval tv{};
    tv.tv_sec = timeout_ > 0 ? timeout_ : kDefaultReceiveTimeout;
    if (::setsockopt(waiter.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      RaisePipeError(CR_NAMEDPIPEWAIT_ERROR, errno);
    {
      std::lock_guard<std::mutex> guard(socketLock_);
      if (closing_.load()) RaisePipeError(CR_NAMEDPIPEWAIT_ERROR, ECONNABORTED);
      connectingSocket_ = waiter.fd;
    }
    err = ConnectOnce(waiter.fd, addr);
    {
      std::lock_guard<std::mutex> guard(socketLock_);
      connectingSocket_ = -1;
    }
    if (err == 0) {
      conn.fd = waiter.Release();
    } else if (err == EAGAIN || err == ETIMEDOUT || err == ECONNABORTED) {
      RaisePipeError(CR_NAMEDPIPEWAIT_ERROR, err);
    }
    // Anything else (the server went away and came back, a signal): the
    // next attempt opens again.
  }
  if (conn.fd == -1) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, 0);

  // Blocking byte stream with no send limit; the receive time-out is set
  // once the descriptor is ours.
  int flags = ::fcntl(conn.fd, F_GETFL);
  timeval none{};
  if (flags == -1 || ::fcntl(conn.fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ||
      ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0)
    RaisePipeError(CR_NAMEDPIPESETSTATE_ERROR, errno);
  {
    std::lock_guard<std::mutex> guard(socketLock_);
    if (closing_.load()) RaisePipeError(CR_NAMEDPIPEOPEN_ERROR, ECONNABORTED);
    socket_.store(conn.Release());
  }
  try {
    ApplyTimeout(SO_RCVTIMEO, timeout_);
  } catch (const SocketException& e) {
    CloseSocket();
    RaisePipeError(CR_NAMEDPIPESETSTATE_ERROR, e.ErrorCode());
  }
}

int32_t TMySqlVioPipe::Transfer(bool sending, uint8_t* data, int32_t count) {
  SocketCall call(*this);
  if (call.fd() == -1) {
    SetLastError(zqviosocket::SSocketNotConnected, EBADF);
    return 0;
  }
  ClearLastError();
  if (count <= 0) return 0;
  for (;;) {
    ssize_t n = sending ? ::send(call.fd(), data, static_cast<size_t>(count), MSG_NOSIGNAL)
                        : ::recv(call.fd(), data, static_cast<size_t>(count), 0);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EINTR) continue;
    int code = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    SetLastError(SysErrorMessage(code), code);
    return 0;
  }
}

int32_t TMySqlVioPipe::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  return Transfer(false, buffer + offset, count);
}

int32_t TMySqlVioPipe::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t n = Transfer(true, const_cast<uint8_t*>(buffer) + offset, std::min(count, kMaxWriteChunk));
  // A send that moved nothing without an error code would make the write
  // loop retry; name it so the caller sees the connection as lost.
  if (n == 0 && count > 0 && LastErrorCode() == 0) SetLastError(SysErrorMessage(EPIPE), EPIPE);
  return n;
}

}  // namespace zq
