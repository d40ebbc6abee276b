// TCP transport: resolve, connect (on the caller's thread), options,
// primitive reads and writes.
#include "transport/ZqVioTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "support/ProcessLocks.h"
#include "support/ZqWait.h"
#include "transport/ZqNameHelper.h"

namespace zq {

namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 1;

// One resolve-and-connect run. The attempt's socket lives in *socket, which
// a closer may shut down under *lock after setting *aborted; the attempt
// itself closes the descriptor.
struct ConnectAttempt {
  std::string host;
  int32_t port = 0;
  TIPVersion ipVersion = TIPVersion::ivIPv4;
  bool connectMode = true;
  std::mutex* lock = nullptr;
  int* socket = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  // Set: the look-up and every connect must end by then (a non-blocking
  // connect waited for with poll); unset: they wait until the network
  // answers (the thread's deadline and interrupt still end them).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timedOut = false;
  // Results.
  TZqSockAddr addr;
  std::string helperFailure;  // the name helper's own failure, when it failed
  std::string errorText;
  int32_t errorCode = 0;
};

void EnableKeepAlive(int fd) {
  // Failures are not fatal: the connection works without keep-alive.
  int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// A blocking connect; a signal that interrupts it does not restart it (that
// would fail with EALREADY): the handshake already under way is waited for
// and its outcome read from SO_ERROR. Returns 0 or an errno value.
int ConnectBlocking(int fd, const TZqSockAddr& to) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return 0;
  int err = errno;
  if (err != EINTR && err != EINPROGRESS) return err;
  if (PollOne(fd, POLLOUT, -1) < 0) return errno;
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
  return soError;
}

// A non-blocking connect waited for with the thread's wait, so that the
// thread's deadline bounds it and an interrupt ends it; `deadline` (unset:
// none) is the attempt's own bound. Returns 0, an errno value, or ETIMEDOUT
// with *timedOut set when a bound passed first. Throws EInterrupted; the
// caller closes the descriptor.
int ConnectWithin(int fd, const TZqSockAddr& to, std::optional<std::chrono::steady_clock::time_point> deadline,
                  bool* timedOut) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      int64_t waitMs = -1;
      if (deadline)
        waitMs = std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                .count(),
            0);
      int r = WaitDescriptor(fd, POLLOUT, waitMs);
      if (r == 0) {
        *timedOut = true;
        return ETIMEDOUT;
      }
      if (r < 0) return errno;
      int soError = 0;
      socklen_t len = sizeof soError;
      err = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ? errno : soError;
    }
  }
  if (err == 0 && ::fcntl(fd, F_SETFL, flags) != 0) err = errno;
  return err;
}

void SetPort(TZqSockAddr& a, int32_t port) {
  uint16_t p = htons(static_cast<uint16_t>(port));
  if (a.Family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = p;
  else if (a.Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = p;
}

using AddrList = std::vector<TLookedUpAddress>;

// A host given as an address (dotted IPv4, or IPv6 without a zone) that
// hints' family takes, read here: no name service is asked. Anything else
// (other spellings of numbers, zones, a family hints' rules refuse) is the
// C library's to judge.
bool NumericAddress(const char* node, int family, AddrList& out) {
  TLookedUpAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (family != AF_INET6 && ::inet_pton(AF_INET, node, &v4) == 1) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = v4;
    std::memcpy(&a.addr, &in, sizeof in);
    a.len = sizeof in;
  } else if (family != AF_INET && ::inet_pton(AF_INET6, node, &v6) == 1) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = v6;
    std::memcpy(&a.addr, &in6, sizeof in6);
    a.len = sizeof in6;
  } else {
    return false;
  }
  out.assign(1, a);
  return true;
}

// The C library's resolver takes process-wide locks of its own (over its
// configuration, its name-service modules and the loader behind them, the
// table of local addresses), held for as long as its local work takes (a
// hosts file that comes late, a module waiting on its daemon), which a fork
// does not make anew: a child forked while a thread held one would wait on
// it at its first look-up, or when a thread of its own ends (the C library
// frees a thread's resolver state at its end, under the same lock), for
// good, and so would every process it forks. So the module never calls that
// resolver in its own process: a numeric host is read here, and a name is
// looked up by the helper program (ZqNameHelper.h), a process of its own,
// unless the hosts file alone answers it (read here, as a plain file).
// No lock of the resolver is ever held by a thread of this process, so a
// fork neither waits for a look-up nor leaves its child one.
//
// hints: the attempt's family rules. The attempt's deadline bounds a wait
// for the helper and its abort flag ends it.
int Resolve(ConnectAttempt& a, AddrList& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  switch (a.ipVersion) {
    case TIPVersion::ivIPv4: hints.ai_family = AF_INET; break;
    case TIPVersion::ivIPv6: hints.ai_family = IsIPv6Literal(a.host) ? AF_INET6 : AF_UNSPEC; break;
    case TIPVersion::ivIPBoth: hints.ai_family = AF_UNSPEC; break;
  }
  // An empty bind address means any local address.
  const char* node = a.host.empty() ? nullptr : a.host.c_str();
  if (!node) hints.ai_flags |= AI_PASSIVE;
  out.clear();
  if (node && NumericAddress(node, hints.ai_family, out)) return 0;
  // A name the hosts file alone answers ("localhost") costs no process.
  if (HostsFileAnswer(node, hints.ai_family, out)) return 0;
  TNameHelperWait wait;
  wait.deadline = a.deadline;
  wait.aborted = a.aborted;
  return ResolveInNameHelper(node, hints, out, wait, &a.helperFailure);
}

// Tries each address of list in order; the first that connects (or binds)
// wins and stays in *a.socket.
bool ConnectToList(ConnectAttempt& a, const AddrList& list) {

  auto abortedText = [&a] {
    a.errorText = zqviotcp::SSocketAborted;
    a.errorCode = 0;
    return false;
  };

  for (const TLookedUpAddress& address : list) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(*a.lock);
      if (a.aborted->load()) return abortedText();
      fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        a.errorCode = errno;
        a.errorText = FormatSocketError(zqviotcp::SCannotCreateSocket, a.errorCode);
        return false;
      }
      *a.socket = fd;
    }
    EnableKeepAlive(fd);
    TZqSockAddr to;
    to.addr = address.addr;
    to.len = address.len;
    SetPort(to, a.port);

    int err;
    if (!a.connectMode) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      err = ::bind(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0 ? 0 : errno;
      if (err) a.errorText = FormatSocketError(zqviotcp::SCannotBind, a.host, err);
    } else {
      // A thread whose waits a deadline bounds or an interrupt ends (the
      // caller's, in a connect) never sits in a blocking connect, which a
      // signal delivered to another thread would not end.
      try {
        err = a.deadline || ThreadDeadline() || ThreadInterruptible() ? ConnectWithin(fd, to, a.deadline, &a.timedOut)
                                                                       : ConnectBlocking(fd, to);
      } catch (...) {
        // Interrupted: the half-made connection goes now.
        std::lock_guard<std::mutex> guard(*a.lock);
        ::close(fd);
        *a.socket = -1;
        throw;
      }
      if (err) a.errorText = FormatSocketError(zqviotcp::SCannotConnect, a.host, err);
    }
    a.errorCode = err;

    std::lock_guard<std::mutex> guard(*a.lock);
    if (err == 0 && !a.aborted->load()) {
      a.addr = to;
      a.errorText.clear();
      return true;  // the descriptor stays in *a.socket for the caller
    }
    ::close(fd);
    *a.socket = -1;
    if (a.aborted->load()) return abortedText();
    if (a.timedOut) return false;
  }
  return false;
}

bool ResolveAndConnect(ConnectAttempt& a) {
  AddrList list;
  int code = Resolve(a, list);
  if (code != 0) {
    a.errorCode = code;
    if (code == EAI_AGAIN && a.deadline && std::chrono::steady_clock::now() >= *a.deadline) {
      a.timedOut = true;  // the time-out came while the name was looked up
      a.errorText = Format(zqviotcp::SConnectionTimeout, {a.host});
      return false;
    }
    a.errorText = a.helperFailure.empty()
                      ? Format(zqviotcp::SUnknownHost, {a.host, a.errorCode, static_cast<unsigned>(a.errorCode)})
                      : Format(zqviotcp::SNameHelperFailed,
                               {a.host, a.helperFailure, a.errorCode, static_cast<unsigned>(a.errorCode)});
    return false;
  }
  return ConnectToList(a, list);
}

// recv or send bounded by the socket's time-out (0: none), counted from the
// call. A send, and a receive on a thread whose waits a deadline bounds or
// an interrupt ends, never blocks in the system call for longer than a
// slice of the thread's wait: a blocking call would neither see a signal
// delivered to another thread nor end at a deadline, and a blocking send
// with SO_SNDTIMEO may take its time-out once for the bytes it moves and
// again for the next call. `sliced` says that the kernel ends a blocking
// receive on this socket after kInterruptSliceMs (SO_RCVTIMEO): while the
// bounds leave at least that long, the receive itself is the wait, and the
// interrupt check runs after each slice and each EINTR, as in the thread's
// wait; nearer the bound, the call is tried without waiting and the wait
// for readiness is the thread's wait. Ready data, or data that comes within
// a slice, costs one system call. `unknownLimit` (the kernel's limit could
// not be set) never blocks in the call. Throws EInterrupted.
ssize_t TransferWithRetry(bool sending, int fd, uint8_t* buf, size_t count, int32_t timeoutSeconds, bool sliced,
                          bool unknownLimit) {
  using Clock = std::chrono::steady_clock;
  const bool limited = timeoutSeconds > 0;
  const auto end = limited ? Clock::now() + std::chrono::seconds(timeoutSeconds) : Clock::time_point{};
  const bool polled = sending || unknownLimit || ThreadDeadline() || ThreadInterruptible();
  const int flags = polled ? MSG_DONTWAIT : 0;
  for (;;) {
    if (sliced) {
      // The earlier of the two bounds; the receive blocks only when a whole
      // slice fits before it.
      std::optional<Clock::time_point> bound = ThreadDeadline();
      if (limited && (!bound || end < *bound)) bound = end;
      if (!bound || *bound - Clock::now() >= std::chrono::milliseconds(kInterruptSliceMs)) {
        ssize_t n = ::recv(fd, buf, count, 0);
        if (n >= 0) return n;
        const int code = errno;
        if (code != EINTR && code != EAGAIN && code != EWOULDBLOCK) return -1;
        CheckInterrupt();
        continue;
      }
    }
    ssize_t n = sending ? ::send(fd, buf, count, MSG_NOSIGNAL | flags) : ::recv(fd, buf, count, flags);
    if (n >= 0) return n;
    const int code = errno;
    if (code != EINTR && !(polled && (code == EAGAIN || code == EWOULDBLOCK))) return -1;
    int64_t waitMs = -1;
    if (limited) {
      waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (waitMs <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
    int r = WaitDescriptor(fd, sending ? POLLOUT : POLLIN, waitMs);
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (r < 0) return -1;
  }
}

// A blocking socket whose SO_RCVTIMEO/SO_SNDTIMEO ran out reports EAGAIN;
// say what happened instead.
int TransferErrno() {
  int code = errno;
  return (code == EAGAIN || code == EWOULDBLOCK) ? ETIMEDOUT : code;
}

}  // namespace

bool IsIPv6Literal(const std::string& host) {
  if (host.empty()) return false;
  bool colon = false;
  for (unsigned char c : host) {
    if (c == ':') {
      colon = true;
    } else if (!(std::isalnum(c) && c < 0x80) && c != '%' && c != '/') {
      return false;
    }
  }
  return colon;
}

int ResolveFirstAddress(const std::string& host, TIPVersion ipVersion, TZqSockAddr& first) {
  ConnectAttempt a;
  std::atomic<bool> never{false};
  a.aborted = &never;
  a.host = host;
  a.ipVersion = ipVersion;
  AddrList list;
  int code = Resolve(a, list);
  if (code != 0) return code;
  first.addr = list.front().addr;
  first.len = list.front().len;
  return 0;
}

std::string TZqSockAddr::HostText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
  else if (Family() == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
  return buf;
}

int TZqSockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

TZqVioTcp::TZqVioTcp() = default;

TZqVioTcp::TZqVioTcp(const TProxyOptions* proxyOptions, std::string userAgent, std::string host, int32_t port,
                     TIPVersion ipVersion)
    : TZqVioSocket(std::move(host), port, ipVersion), userAgent_(std::move(userAgent)) {
  if (proxyOptions) proxyOptions_.Assign(*proxyOptions);
}

TZqVioTcp::~TZqVioTcp() {
  try {
    Close();
  } catch (...) {
  }
}

std::optional<TZqSockAddr> TZqVioTcp::RemoteSockAddr() {
  std::lock_guard<std::mutex> guard(socketLock_);
  return remoteSockAddr_;
}

void TZqVioTcp::ApplyConnectedOptions() {
  if (connectMode_) ApplyIntOption(IPPROTO_TCP, TCP_NODELAY, 1);
  // Each stored value is applied through its setter, which only touches the
  // socket when the value changes: set the field aside first.
  auto reapply = [this](int32_t& field, void (TZqVioSocket::*setter)(int32_t)) {
    int32_t saved = field;
    field = -1;
    try {
      (this->*setter)(saved);
    } catch (...) {
      field = saved;
      throw;
    }
    field = saved;
  };
  if (sendTimeout_ != 0) reapply(sendTimeout_, &TZqVioSocket::SetSendTimeout);
  reapply(receiveTimeout_, &TZqVioSocket::SetReceiveTimeout);
  if (sendBufferSize_ != kDefaultBufferSize) reapply(sendBufferSize_, &TZqVioSocket::SetSendBufferSize);
  if (receiveBufferSize_ != kDefaultBufferSize)
    reapply(receiveBufferSize_, &TZqVioSocket::SetReceiveBufferSize);
}

bool TZqVioTcp::TryConnect() {
  TZqVio::TryConnect();
  if (socket_.load() != -1) CloseSocket();
  ClosePendingDescriptors();
  {
    std::lock_guard<std::mutex> guard(socketLock_);
    remoteSockAddr_.reset();
    localSockAddr_.reset();
  }
  closing_.store(false);
  ClearLastError();
  if (host_.empty()) host_ = "localhost";

  // An HTTP proxy of an HTTP request is the HTTP client's business.
  if (proxyOptions_.SocksVersion == TZqSocksVersion::svNoSocks && proxyOptions_.IsHttpRequest)
    proxyOptions_.Hostname.clear();

  proxyHost_.clear();
  proxyPort_ = 0;
  connectDeadline_.reset();
  if (connectionTimeout_ > 0)
    connectDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(connectionTimeout_);

  std::string host;
  int32_t port;
  bool viaProxy = false;
  if (!connectMode_) {
    host = bindAddress_;
    port = bindPort_;
  } else {
    std::string systemHost;
    int32_t systemPort = 0;
    if (proxyOptions_.UseSystemSettings && proxyOptions_.GetSystemProxy(systemHost, systemPort)) {
      host = systemHost;
      port = systemPort;
      viaProxy = true;
    } else if (!proxyOptions_.Hostname.empty()) {
      host = proxyOptions_.Hostname;
      port = proxyOptions_.Port;
      viaProxy = true;
    } else {
      host = host_;
      port = port_;
    }
  }
  if (viaProxy) {
    proxyHost_ = host;
    proxyPort_ = port;
  }

  // The look-up and the connect run on this thread. A time-out bounds them
  // as one (a wait for the name helper, then non-blocking connects waited
  // for with poll); a thread whose waits a deadline bounds or an interrupt
  // ends (Ctrl-C on the main thread) never sits in a call that would not
  // end with it. A Close from another thread sets closing_ and shuts the
  // connecting socket down, which ends either wait.
  ConnectAttempt a;
  a.host = host;
  a.port = port;
  a.ipVersion = ipVersion_;
  a.connectMode = connectMode_;
  a.lock = &socketLock_;
  a.socket = &connectingSocket_;
  a.aborted = &closing_;
  a.deadline = connectDeadline_;
  bool result;
  try {
    result = ResolveAndConnect(a);
  } catch (...) {
    CloseSocket();
    throw;
  }
  if (result) {
    std::lock_guard<std::mutex> guard(socketLock_);
    if (closing_.load()) {
      ::close(connectingSocket_);
      a.errorText = zqviotcp::SSocketAborted;
      a.errorCode = 0;
      result = false;
    } else {
      socket_.store(connectingSocket_);
      remoteSockAddr_ = a.addr;
    }
    connectingSocket_ = -1;
  }
  if (closing_.load() && !result)
    SetLastError(zqviotcp::SSocketAborted, 0);
  else if (a.timedOut)
    SetLastError(Format(zqviotcp::SConnectionTimeout, {host}), 0);
  else
    SetLastError(a.errorText, a.errorCode);

  if (!result) {
    CloseSocket();
    if (viaProxy)
      SetLastError(Format(zqviotcp::SProxyUnreachable,
                          {ProxyKindName(proxyOptions_.SocksVersion), proxyHost_, proxyPort_,
                           LastError().empty() ? std::string(zqviotcp::SUnknownSocketError) : LastError()}),
                   LastErrorCode());
    return false;
  }
  try {
    ApplyConnectedOptions();
  } catch (...) {
    CloseSocket();
    throw;
  }
  return true;
}

void TZqVioTcp::Connect() {
  connectMode_ = true;
  if (!TryConnect())
    RaiseLastError(zqviotcp::SUnknownSocketError);
  if (proxyHost_.empty()) return;
  try {
    NegotiateProxy();
  } catch (const SocketException& e) {
    CloseSocket();
    SetLastError(Format(zqviotcp::SProxyNoTunnel, {ProxyKindName(proxyOptions_.SocksVersion), proxyHost_,
                                                    proxyPort_, host_, port_, e.Message()}),
                 e.ErrorCode());
    RaiseLastError("");
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TZqVioTcp::Close() { TZqVio::Close(); }

void TZqVioTcp::CloseSocket() {
  TZqVioSocket::CloseSocket();
  std::lock_guard<std::mutex> guard(socketLock_);
  remoteSockAddr_.reset();
  localSockAddr_.reset();
}

int32_t TZqVioTcp::Transfer(bool sending, uint8_t* data, int32_t count) {
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  ClearLastError();
  if (count <= 0) return 0;
  // A receive on an interruptible thread blocks in slices that the kernel
  // ends; elsewhere the kernel's limit is the socket's time-out. The option
  // changes only when the connection moves between such threads.
  bool sliced = false, unknownLimit = false;
  if (!sending) {
    const bool interruptible = ThreadInterruptible();
    const int64_t want = interruptible ? kInterruptSliceMs : receiveTimeout_ > 0 ? int64_t{receiveTimeout_} * 1000 : 0;
    const bool set = kernelReceiveMs_.load(std::memory_order_relaxed) == want || SetKernelReceiveWait(call.fd(), want);
    sliced = interruptible && set;
    unknownLimit = !set;
  }
  ssize_t n = TransferWithRetry(sending, call.fd(), data, static_cast<size_t>(count),
                                sending ? sendTimeout_ : receiveTimeout_, sliced, unknownLimit);
  if (n < 0) {
    const int code = TransferErrno();
    SetLastError(FormatSocketError(sending ? zqviotcp::SErrorOnDataWriting : zqviotcp::SErrorOnDataReading, code),
                 code);
    return 0;
  }
  return static_cast<int32_t>(n);
}

int32_t TZqVioTcp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  return Transfer(false, buffer + offset, count);
}

int32_t TZqVioTcp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  // send() only reads the bytes; the shared helper takes one pointer type.
  return Transfer(true, const_cast<uint8_t*>(buffer) + offset, count);
}

int32_t TZqVioTcp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (socket_.load() == -1) {
    SetLastError(zqviotcp::SInvalidDataWriting, 0);
    return 0;
  }
  return RetryingWrite(buffer, offset, count);
}

int32_t TZqVioTcp::GetAvailable() {
  SocketCall call(*this);
  if (call.fd() == -1) throw SocketException(zqviosocket::SSocketNotConnected);
  int n = 0;
  if (::ioctl(call.fd(), FIONREAD, &n) != 0) {
    const int code = errno;
    SetLastError(FormatSocketError(zqviotcp::SErrorOnRetrievingOptions, code), code);
    RaiseLastError("");
  }
  return n;
}

}  // namespace zq
