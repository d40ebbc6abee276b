// The transport that owns one operating-system socket: address settings,
// time-outs and buffer sizes, the wait for incoming data and the closing of
// the descriptor. Connecting is done by the TCP transport (ZqVioTcp).
//
// Invariants: socket_ is -1 or an open descriptor owned by this object.
// A descriptor is closed exactly once. A close that happens while another
// thread is inside a socket call only shuts the socket down and marks it
// closed; the descriptor itself is closed when the last such call returns,
// or at the next TryConnect or destruction, so a reader never finds its
// descriptor number reused by an unrelated file.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "transport/ZqVio.h"
#include "transport/ZqVioOptions.h"

namespace zq {

namespace zqviosocket {
inline constexpr const char* SSocketError = "Socket error";
inline constexpr const char* SSocketNotConnected = "Socket not connected";
inline constexpr const char* SErrorOnDataWaiting =
    "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
inline constexpr const char* SCannotChangeHost = "Cannot change host for the active connection";
inline constexpr const char* SCannotChangePort = "Cannot change port for the active connection";
inline constexpr const char* SCannotChangeTcpVersion = "Cannot change TCP/IP version for the active connection";
inline constexpr const char* SSystemError = "System Error.  Code: %d.\r\n%s";
}  // namespace zqviosocket

// The system's text for an errno value.
std::string SysErrorMessage(int code);

// Formats "<text with %s>...Socket Error Code: %d($%X)" with the system
// message of code and the code in decimal and hexadecimal.
std::string FormatSocketError(std::string_view fmt, int code);
std::string FormatSocketError(std::string_view fmt, std::string_view host, int code);

// poll() on one descriptor, retried on EINTR with the time that is left and
// never past the thread's deadline. timeoutMs < 0 waits without limit.
// Returns 1 when ready (revents set), 0 on time-out, -1 on failure with
// errno set. Throws EInterrupted (support/ZqWait.h) on an interrupt.
int PollOne(int fd, short events, int timeoutMs, short* revents = nullptr);

class TZqVioSocket : public TZqVio {
 public:
  static constexpr int32_t kDefaultBufferSize = 8192;
  static constexpr int32_t kDefaultReceiveTimeout = 30;

  TZqVioSocket();
  TZqVioSocket(std::string host, int32_t port, TIPVersion ipVersion);
  ~TZqVioSocket() override;

  int32_t GetConnectionTimeout() override { return connectionTimeout_; }
  void SetConnectionTimeout(int32_t value) override { connectionTimeout_ = value; }
  int32_t GetSendTimeout() override { return sendTimeout_; }
  void SetSendTimeout(int32_t value) override;
  int32_t GetReceiveTimeout() override { return receiveTimeout_; }
  void SetReceiveTimeout(int32_t value) override;

  bool GetConnected() override { return socket_.load() != -1; }
  void ShutdownSend() override;
  void DoClose() override;
  bool WaitForData(int32_t timeout) override;

  virtual void CloseSocket();
  int GetSocket() const { return socket_.load(); }

  int32_t GetSendBufferSize() const { return sendBufferSize_; }
  void SetSendBufferSize(int32_t value);
  int32_t GetReceiveBufferSize() const { return receiveBufferSize_; }
  void SetReceiveBufferSize(int32_t value);

  const std::string& GetBindAddress() const { return bindAddress_; }
  void SetBindAddress(const std::string& value);
  int32_t GetBindPort() const { return bindPort_; }
  void SetBindPort(int32_t value);
  const std::string& GetHost() const { return host_; }
  void SetHost(const std::string& value);
  int32_t GetPort() const { return port_; }
  void SetPort(int32_t value);
  TIPVersion GetIPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion value);

  // Descriptors shut down by a cross-thread close and not yet closed.
  size_t PendingCloseCount();

 protected:
  // Marks one socket call (recv, send, poll, ioctl, setsockopt) in progress,
  // so that a concurrent CloseSocket defers closing the descriptor.
  class SocketCall {
   public:
    explicit SocketCall(TZqVioSocket& vio);
    ~SocketCall();
    SocketCall(const SocketCall&) = delete;
    SocketCall& operator=(const SocketCall&) = delete;
    int fd() const { return fd_; }

   private:
    TZqVioSocket& vio_;
    int fd_;
  };

  // Closes descriptors left by cross-thread closes when no call is running.
  void ClosePendingDescriptors();
  [[noreturn]] void RaiseGuarded(const char* message);
  void ApplyIntOption(int level, int name, int value);
  void ApplyTimeout(int name, int32_t seconds);
  // Sets SO_RCVTIMEO to ms (0: no limit) on the socket of a call in
  // progress; false when the system refuses.
  bool SetKernelReceiveWait(int fd, int64_t ms) noexcept;

  std::string bindAddress_;
  int32_t bindPort_ = 0;
  std::string host_;
  int32_t port_ = 0;
  int32_t connectionTimeout_ = 0;
  int32_t sendTimeout_ = 0;
  int32_t receiveTimeout_ = kDefaultReceiveTimeout;
  int32_t sendBufferSize_ = kDefaultBufferSize;
  int32_t receiveBufferSize_ = kDefaultBufferSize;
  TIPVersion ipVersion_ = TIPVersion::ivIPv4;
  // What SO_RCVTIMEO holds on the socket, in milliseconds (0: no limit): a
  // blocking receive ends after that long.
  std::atomic<int64_t> kernelReceiveMs_{0};

  // Guards socket_, connectingSocket_, busy_ and pendingClose_, and the
  // hand-over of a newly connected descriptor.
  std::mutex socketLock_;
  std::atomic<int> socket_{-1};
  // A descriptor being connected on the caller's thread; a close shuts it
  // down so that the blocking connect returns.
  int connectingSocket_ = -1;
  std::atomic<bool> closing_{false};

 private:
  int busy_ = 0;
  std::vector<int> pendingClose_;
};

}  // namespace zq
