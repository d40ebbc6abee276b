// The local transport of the MySQL client: the "named pipe" protocol choice,
// carried over a Unix-domain stream socket to a server on this computer.
//
// Owns one socket descriptor (through TZqVioSocket, which closes it exactly
// once, also across threads). Connect makes up to 100 attempts; a server
// whose listen queue is full is waited for, at most the time-out per
// attempt. The failures of connecting are client errors 2016 (wait failed),
// 2017 (cannot open) and 2018 (cannot set the socket's mode).
//
// Invariants: only this computer is reachable (an empty host, ".",
// "localhost" in any letter case); another host is refused with 2017 before
// any socket is made. One time-out in seconds serves as the general, the
// connection and the receive time-out. Reads and writes never raise for
// socket failures: they return 0 and leave the reason in LastError /
// LastErrorCode, so a failed write ends the base class's write loop and the
// packet layer reports 2013.
#pragma once

#include <cstdint>
#include <string>

#include "transport/ZqVioSocket.h"

namespace zq {

class TMySqlVioPipe : public TZqVioSocket {
 public:
  // The server's usual socket, used when no socket path is given.
  static constexpr const char* kDefaultSocketPath = "/run/mysqld/mysqld.sock";
  static constexpr int32_t kConnectAttempts = 100;
  // One write passes at most this many bytes to the socket.
  static constexpr int32_t kMaxWriteChunk = 65535;

  // host: empty, "." or "localhost" (other hosts fail at Connect); port is
  // kept and not used; pipeName: the socket path, empty for the default.
  TMySqlVioPipe(std::string host, int32_t port, std::string pipeName,
                int32_t timeout = TZqVioSocket::kDefaultReceiveTimeout);
  ~TMySqlVioPipe() override;

  using TZqVio::Read;
  using TZqVio::Write;

  int32_t GetTimeout() override { return timeout_; }
  void SetTimeout(int32_t value) override { SetReceiveTimeout(value); }
  int32_t GetConnectionTimeout() override { return timeout_; }
  void SetConnectionTimeout(int32_t value) override { SetReceiveTimeout(value); }
  int32_t GetReceiveTimeout() override { return timeout_; }
  void SetReceiveTimeout(int32_t value) override;

  void Connect() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;

  const std::string& PipeName() const { return pipeName_; }
  // The socket path Connect opens.
  std::string SocketPath() const;
  // True for the host names that mean this computer.
  static bool IsLocalHost(const std::string& host);

 private:
  [[noreturn]] void RaisePipeError(int32_t code, int sysError, const char* detail = nullptr);
  // One receive or send, recording a failure.
  int32_t Transfer(bool sending, uint8_t* data, int32_t count);

  std::string pipeName_;
  int32_t timeout_;
};

}  // namespace zq
