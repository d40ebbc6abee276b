// Socket transport base on POSIX sockets and poll(). Every wait goes through
// the thread's shared waits (support/ZqWait.h): a connect's deadline bounds
// it and an interrupt ends it.
#include "transport/ZqVioSocket.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ZqWait.h"

namespace zq {

std::string SysErrorMessage(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Copied into a string here because the text may lie in buf, which ends with this call.
  return text ? text : "";
}

// The code is passed twice, signed and unsigned, so a format must take the text first and then the
// number in those two forms.
std::string FormatSocketError(std::string_view fmt, int code) {
  return Format(fmt, {SysErrorMessage(code), code, static_cast<unsigned>(code)});
}

std::string FormatSocketError(std::string_view fmt, std::string_view host, int code) {
  return Format(fmt, {host, SysErrorMessage(code), code, static_cast<unsigned>(code)});
}

int PollOne(int fd, short events, int timeoutMs, short* revents) {
  // The thread's wait: bounded by its deadline, ended by an interrupt.
  return WaitDescriptor(fd, events, timeoutMs < 0 ? -1 : timeoutMs, revents);
}

TZqVioSocket::TZqVioSocket() = default;

TZqVioSocket::TZqVioSocket(std::string host, int32_t port, TIPVersion ipVersion)
    : host_(std::move(host)), port_(port), ipVersion_(ipVersion) {}

// Close is caught because an exception leaving a destructor ends the program. The loop then closes
// what is still queued whatever busy_ says, so no SocketCall may outlive the transport.
TZqVioSocket::~TZqVioSocket() {
  try {
    Close();
  } catch (...) {
  }
  std::lock_guard<std::mutex> guard(socketLock_);
  for (int fd : pendingClose_) ::close(fd);
  pendingClose_.clear();
}

// Reading the descriptor and raising busy_ happen under one lock. Otherwise CloseSocket could
// close the descriptor in between, and the system could give the same number to another file.
// Without a socket nothing is counted, which the destructor matches by returning early.
TZqVioSocket::SocketCall::SocketCall(TZqVioSocket& vio) : vio_(vio) {
  std::lock_guard<std::mutex> guard(vio_.socketLock_);
  fd_ = vio_.socket_.load();
  if (fd_ != -1) ++vio_.busy_;
}

TZqVioSocket::SocketCall::~SocketCall() {
  if (fd_ == -1) return;
  std::lock_guard<std::mutex> guard(vio_.socketLock_);
  // The last user closes the queue. With two calls on descriptor 7 when CloseSocket queues it, the
  // first to end takes busy_ from 2 to 1 and leaves it open; the second reaches 0 and closes it.
  if (--vio_.busy_ == 0 && !vio_.pendingClose_.empty()) {
    for (int fd : vio_.pendingClose_) ::close(fd);
    vio_.pendingClose_.clear();
  }
}

// Does nothing while a SocketCall is active, since that call's destructor empties the queue
// itself.
void TZqVioSocket::ClosePendingDescriptors() {
  std::lock_guard<std::mutex> guard(socketLock_);
  if (busy_ != 0) return;
  for (int fd : pendingClose_) ::close(fd);
  pendingClose_.clear();
}

size_t TZqVioSocket::PendingCloseCount() {
  std::lock_guard<std::mutex> guard(socketLock_);
  return pendingClose_.size();
}

void TZqVioSocket::CloseSocket() {
  std::lock_guard<std::mutex> guard(socketLock_);
  closing_.store(true);
  kernelReceiveMs_.store(0, std::memory_order_relaxed);  // a new socket has no limit
  // A connection attempt in progress is only shut down, not closed, and its descriptor number
  // stays in connectingSocket_.
  if (connectingSocket_ != -1) ::shutdown(connectingSocket_, SHUT_RDWR);
  // Swapping in -1 makes a repeated call return on the next line, so a descriptor is closed or
  // queued once, and later SocketCalls find no socket.
  int fd = socket_.exchange(-1);
  if (fd == -1) return;
  if (busy_ > 0) {
    // Another thread is blocked on this descriptor: wake it, and close the
    // descriptor only once nobody can be using its number any more.
    ::shutdown(fd, SHUT_RDWR);
    pendingClose_.push_back(fd);
  } else {
    ::close(fd);
  }
}

void TZqVioSocket::ShutdownSend() {
  // Holding the SocketCall keeps the descriptor from being closed during the shutdown. Only the
  // sending half ends; data can still be received.
  SocketCall call(*this);
  if (call.fd() != -1) ::shutdown(call.fd(), SHUT_WR);
}

void TZqVioSocket::DoClose() { CloseSocket(); }

void TZqVioSocket::ApplyIntOption(int level, int name, int value) {
  SocketCall call(*this);
  if (call.fd() == -1) return;
  if (::setsockopt(call.fd(), level, name, &value, sizeof value) != 0) {
    // errno is saved first, since building the message may change it.
    int code = errno;
    throw SocketException(Format(zqviosocket::SSystemError, {code, SysErrorMessage(code)}), code);
  }
}

void TZqVioSocket::ApplyTimeout(int name, int32_t seconds) {
  SocketCall call(*this);
  if (call.fd() == -1) return;
  // 0 or below is no limit, which a zero timeval means.
  timeval tv{};
  // With 30, tv_sec becomes 30 and tv_usec stays 0.
  if (seconds > 0) tv.tv_sec = seconds;
  if (::setsockopt(call.fd(), SOL_SOCKET, name, &tv, sizeof tv) != 0) {
    int code = errno;
    throw SocketException(Format(zqviosocket::SSystemError, {code, SysErrorMessage(code)}), code);
  }
  // Remembers the limit the kernel now applies, 30 seconds as 30000. Widening to 64 bits comes
  // before the multiplication, because 3000000 seconds in milliseconds would overflow an int32_t.
  if (name == SO_RCVTIMEO) kernelReceiveMs_.store(seconds > 0 ? int64_t{seconds} * 1000 : 0, std::memory_order_relaxed);
}

// Splits milliseconds into whole seconds and microseconds: 1500 gives 1 and 500000. The new limit
// is recorded only after the kernel accepts it, so a false answer leaves kernelReceiveMs_
// unchanged.
bool TZqVioSocket::SetKernelReceiveWait(int fd, int64_t ms) noexcept {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  kernelReceiveMs_.store(ms, std::memory_order_relaxed);
  return true;
}

void TZqVioSocket::SetSendTimeout(int32_t value) {
  if (value == sendTimeout_) return;
  sendTimeout_ = value;
  if (value >= 1) ApplyTimeout(SO_SNDTIMEO, value);
}

void TZqVioSocket::SetReceiveTimeout(int32_t value) {
  if (value == receiveTimeout_) return;
  receiveTimeout_ = value;
  // Passed on for every changed value, because 0 or below has to lift an earlier limit. Without a
  // socket, ApplyTimeout returns quietly and the value is only remembered.
  ApplyTimeout(SO_RCVTIMEO, value);
}

void TZqVioSocket::SetSendBufferSize(int32_t value) {
  if (value == sendBufferSize_) return;
  sendBufferSize_ = value;
  if (value > 0) ApplyIntOption(SOL_SOCKET, SO_SNDBUF, value);
}

void TZqVioSocket::SetReceiveBufferSize(int32_t value) {
  if (value == receiveBufferSize_) return;
  receiveBufferSize_ = value;
  ApplyIntOption(SOL_SOCKET, SO_RCVBUF, value);
}

// Records the message before throwing, so LastError tells the same as the exception. The code is
// 0, as no system call failed.
void TZqVioSocket::RaiseGuarded(const char* message) {
  SetLastError(message, 0);
  throw SocketException(message);
}

void TZqVioSocket::SetBindAddress(const std::string& value) {
  if (GetConnected()) RaiseGuarded(zqviosocket::SCannotChangeHost);
  bindAddress_ = value;
}

void TZqVioSocket::SetBindPort(int32_t value) {
  if (GetConnected()) RaiseGuarded(zqviosocket::SCannotChangePort);
  bindPort_ = value;
}

// The check comes before the assignment, so a refused change leaves the old host in place.
void TZqVioSocket::SetHost(const std::string& value) {
  if (GetConnected()) RaiseGuarded(zqviosocket::SCannotChangeHost);
  host_ = value;
}

void TZqVioSocket::SetPort(int32_t value) {
  if (GetConnected()) RaiseGuarded(zqviosocket::SCannotChangePort);
  port_ = value;
}

void TZqVioSocket::SetIPVersion(TIPVersion value) {
  if (GetConnected()) RaiseGuarded(zqviosocket::SCannotChangeTcpVersion);
  ipVersion_ = value;
}

bool TZqVioSocket::WaitForData(int32_t timeout) {
  // Held to the end of the method, so a Close from another thread wakes the wait by shutdown and
  // leaves the closing of the descriptor until this call is over.
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  ClearLastError();
  short revents = 0;
  int r = PollOne(call.fd(), POLLIN, timeout < 0 ? -1 : timeout, &revents);
  bool result = false;
  int code = 0;
  if (r < 0) {
    code = errno;
  } else {
    // An orderly close or a pending error is something to read too.
    result = r > 0 && (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0;
    // poll reports an invalid descriptor through revents and not as a failed call, so errno says
    // nothing here and the code is supplied by hand.
    if (r > 0 && (revents & POLLNVAL)) code = EBADF;
  }
  if (code == 0) return result;
  // The socket was closed during the wait, so the failure is expected: the code is kept with an
  // empty text and the answer is false. With the socket still in place, the same code raises a
  // SocketException below.
  if (socket_.load() == -1) {
    SetLastError({}, code);
    return false;
  }
  SetLastError(FormatSocketError(zqviosocket::SErrorOnDataWaiting, code), code);
  RaiseLastError("");
}

}  // namespace zq
