// The TCP transport: name resolution for IPv4, IPv6 or both, connecting on
// the caller's thread bounded by the connection time-out, socket options,
// the primitive reads and writes, and the tunnel
// through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy (ZqVioTcpProxy.cpp).
// It is also the server side of a connection (ZqVioTcpServer.cpp): it
// binds, listens, accepts connections as new transports and tells its
// addresses as text; and the SOCKS server half that dynamic port
// forwarding plays on an accepted connection (ZqVioTcpSocks.cpp).
// The look-up (read in place, or asked of the name helper, ZqNameHelper.h)
// and the connects (non-blocking, waited for with poll) run on the
// caller's thread: no thread is started for a connect.
//
// Invariants: a connected socket has TCP_NODELAY and keep-alive (15 s idle,
// 1 s probes) set and the stored time-outs and buffer sizes applied; every
// resolved address is tried in order and RemoteSockAddr is the one that
// answered; TryConnect never raises for network failures (LastError and
// LastErrorCode say why), Connect raises SocketException.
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
// The host, what the name helper did (naming it and its path), the code.
inline constexpr const char* SNameHelperFailed = "Unknown host '%s': %s.\r\nSocket Error Code: %d($%X)";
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
inline constexpr const char* SSocksAccessDenied = "Socks access denied";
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

// Messages of the server side.
namespace jxviotcp {
inline constexpr const char* SErrorOnListening =
    "Error on listening for incoming connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnAccepting =
    "Error on accepting of incoming connection attempt:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnSettingOptions =
    "Error on setting socket options:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SErrorOnRetrievingOptions = zqviotcp::SErrorOnRetrievingOptions;
inline constexpr const char* SSocketErrWithErr = "Socket error.\r\nSocket Error Code = %d($%X)";
inline constexpr const char* SUnsupportedCommandType = "Unsupported Socks command type";
inline constexpr const char* SUnsupportedAuthType = "Unsupported Socks auth type";
inline constexpr const char* SUnknownSocksVersion = "Unknown Socks version";
inline constexpr const char* SUnknownSocksAddressType = "Unknown Socks address type";
inline constexpr const char* SWsaStartupFailed = "WSAStartup failed.\r\nSocket Error Code: %d";
inline constexpr const char* SUnknownSocketError = zqviotcp::SUnknownSocketError;
inline constexpr const char* SSocksRequestTooLong = "Socks request is longer than %d bytes";
inline constexpr const char* SSocksInvalidHost = "Socks request names no valid host";
inline constexpr const char* SSocksClientClosed = "The Socks client closed the connection";
}  // namespace jxviotcp

// A socket address as the operating system gives it.
struct TZqSockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int Family() const { return addr.ss_family; }
  // Numeric host text ("127.0.0.1", "::1") and port.
  std::string HostText() const;
  int Port() const;
  // The address as the server side writes it: IPv4 dotted, IPv6 as eight
  // groups of four upper-case hexadecimal digits joined by ":" (no zero
  // runs shortened); SocketException "Unknown socket error" for any other
  // family. AddressPort likewise.
  std::string AddressText() const;
  int32_t AddressPort() const;
};

// Sixteen IPv6 address bytes as eight groups of four upper-case
// hexadecimal digits joined by ":".
std::string IPv6GroupsText(const uint8_t* address);

// The name of this computer (at most 63 characters); empty when the system
// does not give it.
std::string GetLocalHostName();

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

  // --- server side (ZqVioTcpServer.cpp) ---
  // Binds a new socket to BindAddress/BindPort without listening (an empty
  // BindAddress is "::" for ivIPv6 and ivIPBoth, else "0.0.0.0"); false
  // with LastError/LastErrorCode on failure. Raises "Socket error" when a
  // socket exists already.
  bool TryBind();
  // TryBind that raises SocketException on failure.
  void Bind();
  // Puts the bound socket into listening state; a failure closes it.
  void Listen(int32_t backlog);
  // Waits for and takes one incoming connection: its descriptor (now the
  // caller's) and the peer's address. A close of this transport from
  // another thread ends the wait with SocketException.
  void Accept(int& newSocket, TZqSockAddr& sockAddr);
  // A transport over an accepted descriptor, which it takes over (closed
  // here when the transport cannot be made): Nagle off, this listener's
  // keep-alive and receive time-out.
  std::unique_ptr<TZqVioTcp> CreateAcceptedVio(int newSocket, const TZqSockAddr& sockAddr);
  // 4-byte socket options; "Socket not connected" without a socket.
  int32_t GetSocketOption(int level, int name);
  void SetSocketOption(int level, int name, int32_t value);
  // shutdown(how) when there is a socket; the result is ignored.
  void Shutdown(int how);
  // The local address (read from the socket on first use) and the remote
  // one (for a listener: the address bound to); "Socket not connected"
  // when there is none.
  TZqSockAddr GetLocalSockAddr();
  TZqSockAddr GetRemoteSockAddr();
  std::string GetLocalAddress() { return GetLocalSockAddr().AddressText(); }
  int32_t GetLocalPort() { return GetLocalSockAddr().AddressPort(); }
  std::string GetRemoteAddress() { return GetRemoteSockAddr().AddressText(); }
  int32_t GetRemotePort() { return GetRemoteSockAddr().AddressPort(); }

  // --- SOCKS server half (ZqVioTcpSocks.cpp) ---
  // Reads a SOCKS4, SOCKS4a or SOCKS5 CONNECT request from the client of
  // this accepted connection (answering a SOCKS5 greeting on the way) and
  // gives the destination. Never reads past the request. A request this
  // side refuses (another command, an unknown address type, no usable
  // method, a request over 1024 bytes) is answered with the protocol's
  // refusal where it has one, then raises SocketException; so do a cut-off
  // request and a client that falls silent past the receive time-out.
  void ReadSocksRequest(std::string& host, int32_t& port);
  // The success reply for the version ReadSocksRequest served.
  void SendSocksReply(const std::string& host, int32_t port);
  // The failure reply (SOCKS5 reply code; SOCKS4 always answers
  // "rejected") for the version served, when one was; failures to send are
  // ignored, the connection is going anyway.
  void SendSocksFailure(uint8_t socks5Reply);
  // 0 none, 1 SOCKS4, 2 SOCKS5.
  uint8_t SocksVersionServed() const { return socksVersionServed_; }

 private:
  void ApplyConnectedOptions();
  // Opens the tunnel to host_:port_ through the proxy connected to; raises
  // SocketException (ZqVioTcpProxy.cpp).
  void NegotiateProxy();
  // One receive or send on the socket, recording a failure.
  int32_t Transfer(bool sending, uint8_t* data, int32_t count);
  // Records "<fmt with the system message>" for code and raises it.
  [[noreturn]] void RaiseSocketError(const char* fmt, int code);
  // Writes all of data or raises SocketException with the last error.
  void SendWhole(const TBytes& data);

  std::string userAgent_;
  TProxyOptions proxyOptions_;
  std::optional<TZqSockAddr> remoteSockAddr_;  // guarded by socketLock_
  std::optional<TZqSockAddr> localSockAddr_;   // guarded by socketLock_
  bool connectMode_ = true;
  uint8_t socksVersionServed_ = 0;
  // Set by TryConnect: the proxy connected to instead of the target, and
  // when the whole connect (proxy negotiation included) must have ended.
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  std::optional<std::chrono::steady_clock::time_point> connectDeadline_;
};

}  // namespace zq
