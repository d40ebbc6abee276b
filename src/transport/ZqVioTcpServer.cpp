// The server side of the TCP transport: binding, listening, accepting
// connections as new transports, 4-byte socket options, and the addresses
// of a socket as text.
//
// Invariants: every use of the descriptor runs as a socket call, so that a
// close from another thread only shuts the socket down and wakes a thread
// blocked in accept (or in the wait before it); the descriptor itself is
// closed once that call has returned. An accepted descriptor is owned by
// exactly one transport from CreateAcceptedVio on (closed there when the
// transport cannot be made).
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "transport/ZqVioTcp.h"

namespace zq {

std::string IPv6GroupsText(const uint8_t* address) {
  std::string text;
  text.reserve(39);
  for (int i = 0; i < 8; ++i) {
    char group[5];
    std::snprintf(group, sizeof group, "%04X", (address[2 * i] << 8) | address[2 * i + 1]);
    if (i > 0) text += ':';
    text += group;
  }
  return text;
}

std::string TZqSockAddr::AddressText() const {
  if (Family() == AF_INET6) return IPv6GroupsText(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr.s6_addr);
  if (Family() == AF_INET) return HostText();
  throw SocketException(jxviotcp::SUnknownSocketError);
}

int32_t TZqSockAddr::AddressPort() const {
  if (Family() != AF_INET6 && Family() != AF_INET) throw SocketException(jxviotcp::SUnknownSocketError);
  return Port();
}

std::string GetLocalHostName() {
  char name[64] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void TZqVioTcp::RaiseSocketError(const char* fmt, int code) {
  SetLastError(FormatSocketError(fmt, code), code);
  RaiseLastError("");
}

bool TZqVioTcp::TryBind() {
  if (socket_.load() != -1) throw SocketException(zqviosocket::SSocketError);
  if (bindAddress_.empty())
    bindAddress_ = (ipVersion_ == TIPVersion::ivIPv6 || ipVersion_ == TIPVersion::ivIPBoth) ? "::" : "0.0.0.0";
  struct RestoreConnectMode {
    TZqVioTcp* vio;
    ~RestoreConnectMode() { vio->connectMode_ = true; }
  } restore{this};
  connectMode_ = false;
  return TryConnect();
}

void TZqVioTcp::Bind() {
  if (!TryBind()) RaiseLastError(jxviotcp::SUnknownSocketError);
}

void TZqVioTcp::Listen(int32_t backlog) {
  try {
    SocketCall call(*this);
    if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
    // Unsent bytes of an accepted socket get 5 seconds after a close.
    linger lingerOption{1, 5};
    ::setsockopt(call.fd(), SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    if (::listen(call.fd(), backlog) != 0) RaiseSocketError(jxviotcp::SErrorOnListening, errno);
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TZqVioTcp::Accept(int& newSocket, TZqSockAddr& sockAddr) {
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  for (;;) {
    sockAddr = TZqSockAddr();
    sockAddr.len = sizeof sockAddr.addr;
    const int s = ::accept4(call.fd(), reinterpret_cast<sockaddr*>(&sockAddr.addr), &sockAddr.len, SOCK_CLOEXEC);
    if (s >= 0) {
      newSocket = s;
      return;
    }
    if (errno != EINTR) RaiseSocketError(jxviotcp::SErrorOnAccepting, errno);
  }
}

std::unique_ptr<TZqVioTcp> TZqVioTcp::CreateAcceptedVio(int newSocket, const TZqSockAddr& sockAddr) {
  std::unique_ptr<TZqVioTcp> vio;
  try {
    vio = std::make_unique<TZqVioTcp>();
  } catch (...) {
    ::close(newSocket);
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(vio->socketLock_);
    vio->socket_.store(newSocket);
    vio->remoteSockAddr_ = sockAddr;
  }
  // From here the new transport owns the descriptor: a failure below frees
  // it with the transport.
  vio->ipVersion_ = ipVersion_;
  vio->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
  vio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
  // The listener's receive time-out bounds every read of the new
  // connection, the server's reading of a request among them.
  vio->receiveTimeout_ = receiveTimeout_;
  vio->ApplyTimeout(SO_RCVTIMEO, receiveTimeout_);
  return vio;
}

int32_t TZqVioTcp::GetSocketOption(int level, int name) {
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(call.fd(), level, name, &value, &len) != 0)
    RaiseSocketError(jxviotcp::SErrorOnRetrievingOptions, errno);
  return value;
}

void TZqVioTcp::SetSocketOption(int level, int name, int32_t value) {
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  const int v = value;
  if (::setsockopt(call.fd(), level, name, &v, sizeof v) != 0) RaiseSocketError(jxviotcp::SErrorOnSettingOptions, errno);
}

void TZqVioTcp::Shutdown(int how) {
  SocketCall call(*this);
  if (call.fd() != -1) ::shutdown(call.fd(), how);
}

TZqSockAddr TZqVioTcp::GetLocalSockAddr() {
  std::lock_guard<std::mutex> guard(socketLock_);
  const int fd = socket_.load();
  if (!localSockAddr_ && remoteSockAddr_ && fd != -1) {
    TZqSockAddr local;
    local.len = sizeof local.addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len) != 0) {
      const int code = errno;
      throw SocketException(Format(jxviotcp::SSocketErrWithErr, {code, static_cast<unsigned>(code)}), code);
    }
    localSockAddr_ = local;
  }
  if (!localSockAddr_) throw SocketException(zqviosocket::SSocketNotConnected);
  return *localSockAddr_;
}

TZqSockAddr TZqVioTcp::GetRemoteSockAddr() {
  std::lock_guard<std::mutex> guard(socketLock_);
  if (!remoteSockAddr_) throw SocketException(zqviosocket::SSocketNotConnected);
  return *remoteSockAddr_;
}

}  // namespace zq
