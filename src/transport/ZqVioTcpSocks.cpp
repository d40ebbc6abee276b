// The SOCKS wire forms shared by the proxy client and the server half, the
// server's request parser, and the server half of the TCP transport
// (ReadSocksRequest, SendSocksReply, SendSocksFailure).
//
// Invariants of the server half: it reads only as many bytes as the parser
// says are missing, so the request is consumed exactly and whatever the
// client sends after it is left to the forwarding; at most kRequestLimit
// bytes are ever held; every refusal ends in SocketException after the
// protocol's refusal (when it has one) was sent, so that the caller closes
// that one connection and nothing else.
#include "transport/ZqVioTcpSocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "transport/ZqVioTcp.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace socks {

[[noreturn]] void RaiseUnknownHost(const std::string& host, int code) {
  throw SocketException(Format(zqviotcp::SUnknownHost, {host, code, static_cast<unsigned>(code)}), code);
}

void WriteSocks4Request(ByteWriter& w, int32_t port, const uint8_t* address4, std::string_view userId) {
  w.U8(kVersion4).U8(kCommandConnect).U16BE(static_cast<uint16_t>(port)).Bytes(address4, 4).NulStr(userId);
}

void WriteSocks4Reply(ByteWriter& w, uint8_t code) { w.U8(0).U8(code).Zeros(6); }

void WriteSocks5Address(ByteWriter& w, const std::string& host, bool resolveLocally, TIPVersion ipVersion,
                        bool nameWhenUnresolved) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    w.U8(kAddrIPv4).Bytes(&v4.s_addr, 4);
    return;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    w.U8(kAddrIPv6).Bytes(v6.s6_addr, 16);
    return;
  }
  if (resolveLocally) {
    TZqSockAddr resolved;
    const int code = ResolveFirstAddress(host, ipVersion, resolved);
    if (code == 0) {
      if (resolved.Family() == AF_INET6)
        w.U8(kAddrIPv6).Bytes(reinterpret_cast<const sockaddr_in6*>(&resolved.addr)->sin6_addr.s6_addr, 16);
      else
        w.U8(kAddrIPv4).Bytes(&reinterpret_cast<const sockaddr_in*>(&resolved.addr)->sin_addr.s_addr, 4);
      return;
    }
    if (!nameWhenUnresolved) RaiseUnknownHost(host, code);
  }
  if (host.size() > kFieldLimit)
    throw SocketException(Format(zqviotcp::SSocksValueTooLong, {"target host name"}));
  w.U8(kAddrName).U8(static_cast<uint8_t>(host.size())).Str(host);
}

void WriteSocks5Message(ByteWriter& w, uint8_t code, const std::string& host, int32_t port, bool resolveLocally,
                        TIPVersion ipVersion, bool nameWhenUnresolved) {
  w.U8(kVersion5).U8(code).U8(0);
  WriteSocks5Address(w, host, resolveLocally, ipVersion, nameWhenUnresolved);
  w.U16BE(static_cast<uint16_t>(port));
}

void WriteSocks5Failure(ByteWriter& w, uint8_t reply) {
  w.U8(kVersion5).U8(reply).U8(0).U8(kAddrIPv4).Zeros(6);
}

int32_t Socks5MessageLength(const uint8_t* head, size_t held) {
  ByteReader r(head, held);
  if (!r.Has(4)) return -1;
  r.Skip(3);
  switch (r.U8()) {
    case kAddrIPv4: return 10;
    case kAddrIPv6: return 22;
    case kAddrName: return r.Has(1) ? 7 + r.U8() : -1;
    default: return 0;
  }
}

namespace {

TSocksParse Need(TSocksParse p, size_t missing) {
  p.State = TSocksParse::NeedMore;
  p.Missing = missing;
  return p;
}

TSocksParse Refuse(TSocksParse p, std::string error, TBytes reply = {}) {
  p.State = TSocksParse::Refused;
  p.Error = std::move(error);
  p.Reply = std::move(reply);
  return p;
}

TBytes Socks4Refusal() {
  ByteWriter w;
  WriteSocks4Reply(w, kSocks4Rejected);
  return w.Take();
}

TBytes Socks5Refusal(uint8_t reply) {
  ByteWriter w;
  WriteSocks5Failure(w, reply);
  return w.Take();
}

std::string TooLong() { return Format(jxviotcp::SSocksRequestTooLong, {static_cast<int>(kRequestLimit)}); }

std::string DottedText(std::span<const uint8_t> address4) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address4.data(), buf, sizeof buf);
  return buf;
}

// A host name a connection can be asked for: 1..255 bytes, no NUL (which
// would end the name early for the resolver at the far end).
bool UsableName(std::string_view name) {
  return !name.empty() && name.size() <= kFieldLimit && name.find('\0') == std::string_view::npos;
}

// The NUL-terminated field at the reader's position, when its NUL is held.
bool TakeNulField(ByteReader& r, std::string_view& field) {
  try {
    field = r.NulStr();
    return true;
  } catch (const EReadPastEnd&) {
    return false;
  }
}

TSocksParse ParseSocks4(TSocksParse p, ByteReader& r, size_t held) {
  if (!r.Has(7)) return Need(std::move(p), 7 - r.Remaining());
  const uint8_t command = r.U8();
  p.Port = r.U16BE();
  const auto address = r.Bytes(4);
  std::string_view field;
  // Still short of a NUL: one more byte is the least that can end it.
  auto fieldNotEnded = [&] { return held >= kRequestLimit ? Refuse(std::move(p), TooLong(), Socks4Refusal()) : Need(std::move(p), 1); };
  if (!TakeNulField(r, field)) return fieldNotEnded();  // the user id, which is not used
  // SOCKS4a: an address 0.0.0.x (x not 0) says a host name follows.
  p.Socks4a = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] != 0;
  if (p.Socks4a) {
    if (!TakeNulField(r, field)) return fieldNotEnded();
    if (!UsableName(field)) return Refuse(std::move(p), jxviotcp::SSocksInvalidHost, Socks4Refusal());
    p.Host.assign(field);
  } else {
    p.Host = DottedText(address);
  }
  p.Length = r.Position();
  if (command != kCommandConnect) return Refuse(std::move(p), jxviotcp::SUnsupportedCommandType, Socks4Refusal());
  p.State = TSocksParse::Complete;
  return p;
}

const TBytes kNoAcceptable = {kVersion5, kMethodNoAcceptable};  // made at load time (see ZQ_MAKE_AT_LOAD)

TSocksParse ParseSocks5Greeting(TSocksParse p, ByteReader& r) {
  if (!r.Has(1)) return Need(std::move(p), 1);
  const uint8_t count = r.U8();
  if (!r.Has(count)) return Need(std::move(p), count - r.Remaining());
  const auto methods = r.Bytes(count);
  p.Length = r.Position();
  // This server asks for no authentication; a client that cannot go
  // without it is told that no method is acceptable.
  if (std::find(methods.begin(), methods.end(), kMethodNoAuth) == methods.end())
    return Refuse(std::move(p), jxviotcp::SUnsupportedAuthType, kNoAcceptable);
  p.State = TSocksParse::Complete;
  return p;
}

TSocksParse ParseSocks5Request(TSocksParse p, const uint8_t* data, size_t held) {
  ByteReader r(data, held);
  if (!r.Has(1)) return Need(std::move(p), 1);
  p.Version = r.U8();
  if (p.Version != kVersion5) return Refuse(std::move(p), jxviotcp::SUnknownSocksVersion);
  const int32_t length = Socks5MessageLength(data, held);
  if (length < 0) return Need(std::move(p), (held < 4 ? 4 : 5) - held);
  if (length == 0)
    return Refuse(std::move(p), jxviotcp::SUnknownSocksAddressType, Socks5Refusal(kReplyAddressTypeNotSupported));
  if (held < static_cast<size_t>(length)) return Need(std::move(p), static_cast<size_t>(length) - held);
  const uint8_t command = r.U8();
  r.Skip(1);  // reserved
  switch (r.U8()) {
    case kAddrIPv4: p.Host = DottedText(r.Bytes(4)); break;
    case kAddrIPv6: p.Host = IPv6GroupsText(r.Bytes(16).data()); break;
    default: {
      const std::string_view name = r.Str(r.U8());
      if (!UsableName(name))
        return Refuse(std::move(p), jxviotcp::SSocksInvalidHost, Socks5Refusal(kReplyHostUnreachable));
      p.Host.assign(name);
      break;
    }
  }
  p.Port = r.U16BE();
  p.Length = r.Position();
  if (command != kCommandConnect)
    return Refuse(std::move(p), jxviotcp::SUnsupportedCommandType, Socks5Refusal(kReplyCommandNotSupported));
  p.State = TSocksParse::Complete;
  return p;
}

}  // namespace

TSocksParse ParseSocksMessage(TSocksStage stage, const uint8_t* data, size_t held) {
  TSocksParse p;
  if (stage == TSocksStage::Socks5Request) return ParseSocks5Request(std::move(p), data, held);
  ByteReader r(data, held);
  if (!r.Has(1)) return Need(std::move(p), 1);
  p.Version = r.U8();
  if (p.Version == kVersion4) return ParseSocks4(std::move(p), r, held);
  if (p.Version == kVersion5) return ParseSocks5Greeting(std::move(p), r);
  return Refuse(std::move(p), jxviotcp::SUnknownSocksVersion);
}

}  // namespace socks

using namespace socks;

void TZqVioTcp::SendWhole(const TBytes& data) {
  int32_t done = 0;
  const auto size = static_cast<int32_t>(data.size());
  while (done < size) {
    const int32_t n = WriteNoWait(data.data(), done, size - done);
    if (n <= 0) RaiseLastError(zqviotcp::SUnknownSocketError);
    done += n;
  }
}

void TZqVioTcp::ReadSocksRequest(std::string& host, int32_t& port) {
  host.clear();
  port = 0;
  socksVersionServed_ = 0;
  uint8_t held[kRequestLimit];
  size_t count = 0;
  TSocksStage stage = TSocksStage::Opening;
  for (;;) {
    TSocksParse p = ParseSocksMessage(stage, held, count);
    if (stage == TSocksStage::Opening && p.Version == kVersion4) socksVersionServed_ = 1;
    if (stage == TSocksStage::Opening && p.Version == kVersion5) socksVersionServed_ = 2;
    switch (p.State) {
      case TSocksParse::NeedMore: {
        // The parser refuses at the limit, so there is always room.
        const auto want = static_cast<int32_t>(std::min(p.Missing, kRequestLimit - count));
        const int32_t n = ReadNoWait(held, static_cast<int32_t>(count), want);
        if (n <= 0) RaiseLastError(jxviotcp::SSocksClientClosed);
        count += static_cast<size_t>(n);
        break;
      }
      case TSocksParse::Refused:
        if (!p.Reply.empty()) {
          try {
            SendWhole(p.Reply);
          } catch (const SocketException&) {
            // The refusal is a courtesy: the request fails either way.
          }
        }
        throw SocketException(p.Error);
      case TSocksParse::Complete:
        if (stage == TSocksStage::Opening && p.Version == kVersion5) {
          SendWhole(TBytes{kVersion5, kMethodNoAuth});
          stage = TSocksStage::Socks5Request;
          count = 0;  // exactly the greeting was held
          break;
        }
        host = std::move(p.Host);
        port = p.Port;
        return;
    }
  }
}

void TZqVioTcp::SendSocksReply(const std::string& host, int32_t port) {
  ByteWriter w;
  if (socksVersionServed_ == 1)
    WriteSocks4Reply(w, kSocks4Granted);
  else if (socksVersionServed_ == 2)
    // The reply names the destination; a name this side cannot resolve
    // (it may resolve only where the SSH server is) goes back as a name.
    WriteSocks5Message(w, kReplySucceeded, host, port, proxyOptions_.ResolveDNS, ipVersion_, true);
  else
    throw SocketException(jxviotcp::SUnknownSocksVersion);
  SendWhole(w.Buffer());
}

void TZqVioTcp::SendSocksFailure(uint8_t socks5Reply) {
  ByteWriter w;
  if (socksVersionServed_ == 1)
    WriteSocks4Reply(w, kSocks4Rejected);
  else if (socksVersionServed_ == 2)
    WriteSocks5Failure(w, socks5Reply);
  else
    return;
  try {
    SendWhole(w.Buffer());
  } catch (const SocketException&) {
  }
}

}  // namespace zq
