// The proxy side of the TCP transport: opening a tunnel to the target
// through an HTTP proxy (CONNECT, RFC 7231 4.3.6, Basic credentials of
// RFC 7617), a SOCKS4 proxy or a SOCKS5 proxy (RFC 1928, user name and
// password of RFC 1929).
//
// Invariants: every read asks for no more than the proxy's reply can still
// hold, so no byte of the tunnelled stream is consumed here and the vio's
// read-ahead buffer is left untouched; every request is written whole or
// the negotiation fails; every wait ends by the connect deadline when a
// connection time-out is set, else by the socket's receive time-out. A value
// the protocol cannot carry faithfully (a line break in an HTTP header, a
// ':' in a Basic user name, a NUL in a SOCKS4 user id, a SOCKS5 field over
// 255 bytes) is refused before anything is sent, never cut or passed on.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "support/ByteIO.h"
#include "support/ZqBase64.h"
#include "support/ZqWait.h"
#include "transport/ZqVioTcp.h"
#include "transport/ZqVioTcpSocks.h"

namespace zq {

namespace {

constexpr int32_t kHttpHeaderLimit = 1024;
// "HTTP/1.0 200\r\n\r\n": no valid reply is shorter, so a first read of this
// many bytes cannot reach past the header.
constexpr int32_t kShortestHttpReply = 16;

[[noreturn]] void Fail(std::string text, int32_t code = 0) { throw SocketException(std::move(text), code); }

// The vio's primitives with the rules of a negotiation: whole writes, reads
// bounded by a count and by the connect deadline.
class ProxyChannel {
 public:
  ProxyChannel(TZqVioTcp& vio, std::optional<std::chrono::steady_clock::time_point> deadline)
      : vio_(vio), deadline_(deadline) {}

  void Send(const TBytes& data) {
    int32_t done = 0;
    const auto size = static_cast<int32_t>(data.size());
    while (done < size) {
      int32_t n = vio_.WriteNoWait(data.data(), done, size - done);
      if (n <= 0) RaiseLast();
      done += n;
    }
  }

  // One read of 1..count bytes into buffer.
  int32_t ReadSome(uint8_t* buffer, int32_t count) {
    WaitReadable();
    int32_t n = vio_.ReadNoWait(buffer, 0, count);
    if (n <= 0) RaiseLast();
    return n;
  }

  void ReadExact(uint8_t* buffer, int32_t count) {
    for (int32_t done = 0; done < count;) done += ReadSome(buffer + done, count - done);
  }

 private:
  void WaitReadable() {
    if (!deadline_) return;  // the socket's receive time-out bounds the read
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now())
                    .count();
    // The thread's wait: an enclosing deadline and an interrupt end it too.
    int r = left <= 0 ? 0 : WaitDescriptor(vio_.GetSocket(), POLLIN, left);
    if (r == 0) Fail(zqviotcp::SProxyTimedOut);
    // A failed poll is left to the read, which records the socket's error.
  }

  // The failed primitive's error, or the proxy's plain close.
  [[noreturn]] void RaiseLast() {
    if (vio_.LastError().empty()) Fail(zqviotcp::SProxyClosedConnection);
    Fail(vio_.LastError(), vio_.LastErrorCode());
  }

  TZqVioTcp& vio_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

bool IsBlankOrControl(unsigned char c) { return c <= ' ' || c == 0x7F; }


// --- HTTP CONNECT ------------------------------------------------------------

TBytes HttpConnectRequest(const std::string& host, int32_t port, const std::string& userAgent,
                          const TProxyOptions& proxy) {
  if (HasLineBreakOrNul(host)) Fail(Format(zqviotcp::SProxyLineBreak, {"target host name"}));
  if (HasLineBreakOrNul(userAgent)) Fail(Format(zqviotcp::SProxyLineBreak, {"User-Agent"}));
  std::string authority = IsIPv6Literal(host) ? "[" + host + "]" : host;
  std::string agentLine;
  auto first = std::find_if_not(userAgent.begin(), userAgent.end(), [](char c) { return IsBlankOrControl(c); });
  if (first != userAgent.end()) agentLine = "\r\nUser-Agent: " + userAgent;  // sent untrimmed
  std::string text;
  if (proxy.Username.empty()) {
    text = Format("CONNECT %s:%d HTTP/1.0%s\r\n\r\n", {authority, port, agentLine});
  } else {
    if (proxy.Username.find(':') != std::string::npos) Fail(zqviotcp::SProxyUserNameColon);
    std::string credentials = proxy.Username + ":" + proxy.Password;
    TBytes encoded = TBase64::Encode(TBytes(credentials.begin(), credentials.end()));
    text = Format("CONNECT %s:%d HTTP/1.1%s\r\nProxy-Authorization: Basic %s\r\n\r\n",
                  {authority, port, agentLine, std::string(encoded.begin(), encoded.end())});
  }
  return TBytes(text.begin(), text.end());
}

// Counts the bytes matched of "\r\n\r\n"; 4 means the header is complete.
int ScanHeaderEnd(const uint8_t* data, int32_t count, int matched) {
  for (int32_t i = 0; i < count && matched < 4; ++i) {
    if (data[i] == '\r')
      matched = (matched == 0 || matched == 2) ? matched + 1 : 1;
    else if (data[i] == '\n')
      matched = (matched == 1 || matched == 3) ? matched + 1 : 0;
    else
      matched = 0;
  }
  return matched;
}

void HttpConnect(ProxyChannel& channel, const std::string& host, int32_t port, const std::string& userAgent,
                 const TProxyOptions& proxy) {
  channel.Send(HttpConnectRequest(host, port, userAgent, proxy));
  uint8_t header[kHttpHeaderLimit];
  int32_t held = channel.ReadSome(header, kShortestHttpReply);
  int matched = ScanHeaderEnd(header, held, 0);
  while (matched < 4) {
    if (held + 4 >= kHttpHeaderLimit) Fail(zqviotcp::SHttpResponseTooLarge);
    // Never more than the blank line can still need.
    int32_t n = channel.ReadSome(header + held, 4 - matched);
    matched = ScanHeaderEnd(header + held, n, matched);
    held += n;
  }
  std::string text(reinterpret_cast<const char*>(header), static_cast<size_t>(held - 4));
  std::string version = text.substr(0, 9);
  if (version != "HTTP/1.1 " && version != "HTTP/1.0 ") Fail(zqviotcp::SUnknownHttpVersion + version);
  if (text.compare(9, 3, "200") != 0) Fail(zqviotcp::SHttpError + text.substr(9));
}

// --- SOCKS -------------------------------------------------------------------

std::string UnknownVersion(uint8_t version) {
  return std::string(jxviotcp::SUnknownSocksVersion) + " [" + std::to_string(version) + "]";
}

void Socks4Connect(ProxyChannel& channel, const std::string& host, int32_t port, const TProxyOptions& proxy) {
  if (proxy.Username.find('\0') != std::string::npos) Fail(zqviotcp::SSocks4UserNul);
  // SOCKS4 carries an IPv4 address only: the name is always resolved here
  // (in the forms the socket library's inet_addr accepts).
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) == 0) {
    TZqSockAddr resolved;
    int code = ResolveFirstAddress(host, TIPVersion::ivIPv4, resolved);
    if (code != 0) socks::RaiseUnknownHost(host, code);
    address = reinterpret_cast<const sockaddr_in*>(&resolved.addr)->sin_addr;
  }
  ByteWriter w(9 + proxy.Username.size());
  socks::WriteSocks4Request(w, port, reinterpret_cast<const uint8_t*>(&address.s_addr), proxy.Username);
  channel.Send(w.Buffer());
  uint8_t reply[8];
  channel.ReadExact(reply, sizeof reply);
  // A reply's version is 0; anything else is not a SOCKS4 proxy answering,
  // and taking it as granted would leave the connection waiting on a
  // stream that never carries the server.
  if (reply[0] != 0) Fail(UnknownVersion(reply[0]));
  if (reply[1] != socks::kSocks4Granted) Fail(zqviotcp::SSocksAccessDenied);
}

void CheckSocks5Field(const std::string& value, const char* what) {
  if (value.size() > socks::kFieldLimit) Fail(Format(zqviotcp::SSocksValueTooLong, {what}));
}

void Socks5Connect(ProxyChannel& channel, const std::string& host, int32_t port, TIPVersion ipVersion,
                   const TProxyOptions& proxy) {
  using namespace socks;
  const bool withUser = !proxy.Username.empty();
  CheckSocks5Field(proxy.Username, "proxy user name");
  CheckSocks5Field(proxy.Password, "proxy password");
  if (!proxy.ResolveDNS) CheckSocks5Field(host, "target host name");

  ByteWriter greeting;
  greeting.U8(kVersion5);
  if (withUser)
    greeting.U8(2).U8(kMethodNoAuth).U8(kMethodUserPass);
  else
    greeting.U8(1).U8(kMethodNoAuth);
  channel.Send(greeting.Buffer());
  uint8_t answer[2];
  channel.ReadExact(answer, 2);
  // Another version is not a SOCKS5 proxy answering at all: say so rather
  // than report a refusal.
  if (answer[0] != kVersion5) Fail(UnknownVersion(answer[0]));
  if (answer[1] == kMethodNoAcceptable) Fail(zqviotcp::SSocksAccessDenied);
  if (answer[1] != kMethodNoAuth && !(withUser && answer[1] == kMethodUserPass))
    Fail(Format(zqviotcp::SSocksUnofferedMethod, {answer[1]}));

  if (answer[1] == kMethodUserPass) {
    ByteWriter auth;
    auth.U8(1).U8(static_cast<uint8_t>(proxy.Username.size())).Str(proxy.Username);
    auth.U8(static_cast<uint8_t>(proxy.Password.size())).Str(proxy.Password);
    channel.Send(auth.Buffer());
    uint8_t status[2];
    channel.ReadExact(status, 2);
    if (status[1] != 0) Fail(zqviotcp::SSocksAccessDenied);
  }

  ByteWriter request;
  WriteSocks5Message(request, kCommandConnect, host, port, proxy.ResolveDNS, ipVersion);
  channel.Send(request.Buffer());

  // Version, result, reserved, address type and the address's first byte;
  // then exactly the rest of the address and the port, so that a server
  // greeting in the same segment stays unread.
  uint8_t reply[7 + kFieldLimit];
  channel.ReadExact(reply, 5);
  if (reply[0] != kVersion5) Fail(UnknownVersion(reply[0]));
  if (reply[1] != kReplySucceeded)
    Fail(std::string(zqviotcp::SSocksAccessDenied) + " [" + std::to_string(reply[1]) + "]");
  const int32_t full = Socks5MessageLength(reply, 5);
  if (full <= 0) Fail(std::string(zqviotcp::SUnknownSocksAddressType) + " [" + std::to_string(reply[3]) + "]");
  channel.ReadExact(reply + 5, full - 5);
}

}  // namespace

const char* ProxyKindName(TZqSocksVersion version) {
  switch (version) {
    case TZqSocksVersion::svSocks4: return "SOCKS4";
    case TZqSocksVersion::svSocks5: return "SOCKS5";
    default: return "HTTP";
  }
}

void TZqVioTcp::NegotiateProxy() {
  ProxyChannel channel(*this, connectDeadline_);
  switch (proxyOptions_.SocksVersion) {
    case TZqSocksVersion::svSocks4: Socks4Connect(channel, host_, port_, proxyOptions_); break;
    case TZqSocksVersion::svSocks5: Socks5Connect(channel, host_, port_, ipVersion_, proxyOptions_); break;
    default: HttpConnect(channel, host_, port_, userAgent_, proxyOptions_); break;
  }
}

}  // namespace zq
