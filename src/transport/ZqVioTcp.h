// The TCP transport: name resolution for IPv4, IPv6 or both, connecting on
// the caller's thread or on a connector thread bounded by the connection
// time-out, socket options, the primitive reads and writes, and the tunnel
// through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy (ZqVioTcpProxy.cpp).
// With a time-out, a numeric address is connected on the caller's thread
// (non-blocking connect and poll); only a name, whose look-up cannot be
// bounded, costs a connector thread.
//
// Invariants: a connected socket has TCP_NODELAY and keep-alive (15 s idle,
// 1 s probes) set and the stored time-outs and buffer sizes applied; every
// resolved address is tried in order and RemoteSockAddr is the one that
// answered; TryConnect never raises for network failures (LastError and
// LastErrorCode say why), Connect raises SocketException.
// A connector thread that outlives its attempt owns and closes its socket.
// Through a proxy, Connect returns only once the proxy has opened the
// tunnel, and the negotiation has consumed exactly the proxy's replies: the
// next byte read is the target's first byte (a MySQL server speaks first,
// and its greeting may share a segment with the proxy's last reply).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>

#include "transport/ZqVioSocket.h"

namespace zq {

namespace zqviotcp {
inline constexpr const char* SUnknownSocketError = "Unknown socket error";
inline constexpr const char* SUnknownHost = "Unknown host '%s'.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SCannotCreateSocket =
    "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SSocketAborted = "Socket was aborted";
inline constexpr const char* SCannotBind = "Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SCannotConnect =
    "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SConnectionTimeout = "Cannot connect to server on host '%s': Connection timed out";
inline constexpr const char* SErrorOnRetrievingOptions =
    "Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnDataReading =
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnDataWriting =
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SInvalidDataWriting = "Error on data writing to the connection: Invalid socket";
// Proxy negotiation.
inline constexpr const char* SHttpResponseTooLarge = "HTTP response is too large";
inline constexpr const char* SUnknownHttpVersion = "Unknown HTTP version: ";
inline constexpr const char* SHttpError = "HTTP error: ";
inline constexpr const char* SSocksAccessDenided = "Socks access denided";
inline constexpr const char* SUnknownSocksAddressType = "Unknown Socks address type";
inline constexpr const char* SSocksUnofferedMethod =
    "Socks proxy chose an authentication method that was not offered [%d]";
inline constexpr const char* SProxyClosedConnection = "The proxy server closed the connection";
inline constexpr const char* SProxyTimedOut = "The proxy server did not answer in time";
inline constexpr const char* SProxyLineBreak =
    "The %s holds a carriage return, line feed or NUL character, which an HTTP proxy request cannot carry";
inline constexpr const char* SProxyUserNameColon =
    "The proxy user name holds ':', which HTTP Basic authentication cannot carry";
inline constexpr const char* SSocksValueTooLong = "The %s is longer than 255 bytes, which SOCKS5 cannot carry";
inline constexpr const char* SSocks4UserNul = "The proxy user name holds a NUL character, which SOCKS4 cannot carry";
// Context added to every failure of a connection through a proxy.
inline constexpr const char* SProxyUnreachable = "Cannot reach the %s proxy server '%s' port %d:\r\n%s";
inline constexpr const char* SProxyNoTunnel =
    "The %s proxy server '%s' port %d did not open a connection to '%s' port %d:\r\n%s";
}  // namespace zqviotcp

// A socket address as the operating system gives it.
struct TZqSockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int Family() const { return addr.ss_family; }
  // Numeric host text ("127.0.0.1", "::1") and port.
  std::string HostText() const;
  int Port() const;
};

class TConnector;

// Whether text is an IPv6 address literal ("::1", "fe80::1%eth0"): letters,
// digits, '%', '/' and ':' only, with at least one ':'.
bool IsIPv6Literal(const std::string& host);

// "HTTP", "SOCKS4" or "SOCKS5": how a proxy of that setting is spoken to.
const char* ProxyKindName(TZqSocksVersion version);

// Resolves host for the address families ipVersion allows (ivIPv4: IPv4
// only) and gives the first address. Returns 0 or the resolver's error code.
int ResolveFirstAddress(const std::string& host, TIPVersion ipVersion, TZqSockAddr& first);

class TZqVioTcp : public TZqVioSocket {
 public:
  TZqVioTcp();
  TZqVioTcp(const TProxyOptions* proxyOptions, std::string userAgent, std::string host, int32_t port,
            TIPVersion ipVersion);
  ~TZqVioTcp() override;

  using TZqVio::Read;
  using TZqVio::Write;

  int32_t GetAvailable() override;
  bool TryConnect() override;
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  void CloseSocket() override;

  TProxyOptions& ProxyOptions() { return proxyOptions_; }
  const std::string& UserAgent() const { return userAgent_; }
  bool ConnectMode() const { return connectMode_; }
  // False makes TryConnect bind to BindAddress/BindPort instead of
  // connecting.
  void SetConnectMode(bool value) { connectMode_ = value; }
  // The address connected (or bound) to, when there is one.
  std::optional<TZqSockAddr> RemoteSockAddr();

 protected:
  // Waits up to timeoutMs for the connector to end its attempt; false on
  // time-out.
  virtual bool WaitForConnect(TConnector& connector, int32_t timeoutMs, std::string& errorText);

 private:
  friend class TConnector;
  void ReleaseConnector();
  void ApplyConnectedOptions();
  // Opens the tunnel to host_:port_ through the proxy connected to; raises
  // SocketException (ZqVioTcpProxy.cpp).
  void NegotiateProxy();
  // One receive or send on the socket, recording a failure.
  int32_t Transfer(bool sending, uint8_t* data, int32_t count);

  std::string userAgent_;
  TProxyOptions proxyOptions_;
  std::mutex connectorSlotLock_;  // guards connector_
  std::shared_ptr<TConnector> connector_;
  std::optional<TZqSockAddr> remoteSockAddr_;  // guarded by socketLock_
  bool connectMode_ = true;
  uint8_t socksVersionServed_ = 0;
  // Set by TryConnect: the proxy connected to instead of the target, and
  // when the whole connect (proxy negotiation included) must have ended.
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  std::optional<std::chrono::steady_clock::time_point> connectDeadline_;
};

}  // namespace zq
