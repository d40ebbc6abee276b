// The SOCKS wire forms (SOCKS4 and its 4a extension, SOCKS5 of RFC 1928),
// one copy for both ends: the proxy client of the TCP transport
// (ZqVioTcpProxy.cpp) writes the requests and reads the replies, the
// server half of dynamic port forwarding (ZqVioTcpSocks.cpp) reads the
// requests and writes the replies.
//
// A SOCKS5 request and reply share one layout (version, command or reply
// code, reserved byte, address type, address, port), so one writer and one
// length rule serve both. The server's parser is a pure function of the
// bytes a client has sent so far: it never asks for a byte beyond the end
// of the message (a client's data that follows stays unread), never
// accepts a message over kRequestLimit bytes, and refuses with the
// protocol's own answer where it has one. It is fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/ByteIO.h"
#include "transport/ZqVioOptions.h"

namespace zq::socks {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;
inline constexpr uint8_t kCommandConnect = 1;
// SOCKS4 reply codes.
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;
// SOCKS5 methods.
inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodUserPass = 2;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;
// SOCKS5 address types.
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrName = 3;
inline constexpr uint8_t kAddrIPv6 = 4;
// SOCKS5 reply codes.
inline constexpr uint8_t kReplySucceeded = 0;
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyNotAllowed = 2;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyConnectionRefused = 5;
inline constexpr uint8_t kReplyCommandNotSupported = 7;
inline constexpr uint8_t kReplyAddressTypeNotSupported = 8;
// A length-prefixed SOCKS5 field (host name, user name, password).
inline constexpr size_t kFieldLimit = 255;
// The longest message the server reads.
inline constexpr size_t kRequestLimit = 1024;

// SocketException "Unknown host" with the resolver's code.
[[noreturn]] void RaiseUnknownHost(const std::string& host, int code);

// SOCKS4 CONNECT: version, command, port, the IPv4 address (network order)
// and the NUL-terminated user id.
void WriteSocks4Request(ByteWriter& w, int32_t port, const uint8_t* address4, std::string_view userId);
// The 8-byte SOCKS4 reply (port and address zero).
void WriteSocks4Reply(ByteWriter& w, uint8_t code);

// The address of a SOCKS5 message: a numeric IPv4 or IPv6 address as
// itself; a name resolved here (for ipVersion) when resolveLocally, else
// the name itself (type 3). A name that does not resolve raises
// SocketException "Unknown host", unless nameWhenUnresolved, which then
// sends the name; a name over 255 bytes is refused, never cut.
void WriteSocks5Address(ByteWriter& w, const std::string& host, bool resolveLocally, TIPVersion ipVersion,
                        bool nameWhenUnresolved = false);
// A whole SOCKS5 request (code = command) or reply (code = reply code).
void WriteSocks5Message(ByteWriter& w, uint8_t code, const std::string& host, int32_t port, bool resolveLocally,
                        TIPVersion ipVersion, bool nameWhenUnresolved = false);
// The 10-byte SOCKS5 reply of a failure (address 0.0.0.0, port 0).
void WriteSocks5Failure(ByteWriter& w, uint8_t reply);

// The length of a SOCKS5 request or reply from its first held bytes: -1
// while too few are held to tell (4, or 5 for a name), 0 for an address
// type other than 1, 3 and 4.
int32_t Socks5MessageLength(const uint8_t* head, size_t held);

// Which message the server expects: the first one (a SOCKS4 request or a
// SOCKS5 greeting; the version byte tells) or a SOCKS5 request.
enum class TSocksStage : uint8_t { Opening, Socks5Request };

// What the server makes of the bytes a client has sent so far.
struct TSocksParse {
  enum TState : uint8_t { NeedMore, Complete, Refused };
  TState State = NeedMore;
  size_t Missing = 0;   // NeedMore: this many more bytes at least (never past the end)
  size_t Length = 0;    // Complete: the message's length
  uint8_t Version = 0;  // 4 or 5 once the first byte is known
  bool Socks4a = false;
  // A complete request's destination: dotted IPv4, the host name as sent
  // (UTF-8), or IPv6 as eight groups of four upper-case hex digits.
  std::string Host;
  int32_t Port = 0;
  std::string Error;  // Refused: why
  TBytes Reply;       // Refused: the answer to send before closing (empty: none)
};

TSocksParse ParseSocksMessage(TSocksStage stage, const uint8_t* data, size_t held);

}  // namespace zq::socks
