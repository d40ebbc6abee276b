// The abstract byte-stream transport every protocol layer reads and writes
// (a "vio"), and SocketException, the exception of every transport failure.
//
// Owns: the 32 KB read-ahead buffer of small reads, the retry rule of writes,
// the once-only Close with its OnClose notification, and the record of the
// last transport failure (LastError / LastErrorCode).
//
// Invariants: 0 <= readPos_ <= readCount_ <= readBuffer_.size(); Read and
// Write never raise for network failures: they return short counts and leave
// the reason in LastError/LastErrorCode; ShutdownSend/DoClose run at most once
// per connection and OnClose fires at most once per Close.
// Threads: one thread reads and one writes a transport at a time; Close may
// come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "support/SysUtils.h"

namespace zq {

// Messages of the transport contract.
namespace zqvio {
inline constexpr const char* SVioError = "Input/Output error";
inline constexpr const char* SReadNoWaitInternalError = "ReadNoWait internal error";
inline constexpr const char* SStringIsTooLarge = "Read string is too large to process";
inline constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
inline constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
inline constexpr const char* SInvalidInputArgs = "Invalid input arguments";
}  // namespace zqvio

// A transport failure; ErrorCode is the operating system's socket error code
// (errno here), 0 when the failure has none.
class SocketException : public Exception {
 public:
  explicit SocketException(std::string message, int32_t errorCode = 0)
      : Exception(std::move(message)), errorCode_(errorCode) {}

  static SocketException CreateFmt(std::string_view fmt, std::initializer_list<FormatArg> args,
                                   int32_t errorCode) {
    return SocketException(Format(fmt, args), errorCode);
  }

  int32_t ErrorCode() const noexcept { return errorCode_; }
  const char* ClassName() const noexcept override { return "SocketException"; }

 private:
  int32_t errorCode_;
};

class TZqVio {
 public:
  using TNotifyEvent = std::function<void(TZqVio* sender)>;

  static constexpr int32_t kReadBufferSize = 32768;
  // Requests of at least this many bytes bypass the read-ahead buffer.
  static constexpr int32_t kDirectReadThreshold = 2048;

  TZqVio();
  TZqVio(const TZqVio&) = delete;
  TZqVio& operator=(const TZqVio&) = delete;
  virtual ~TZqVio();

  // Time-outs in seconds.
  virtual int32_t GetTimeout();
  virtual void SetTimeout(int32_t value);
  virtual int32_t GetConnectionTimeout() { return 0; }
  virtual void SetConnectionTimeout(int32_t) {}
  virtual int32_t GetSendTimeout() { return 0; }
  virtual void SetSendTimeout(int32_t) {}
  virtual int32_t GetReceiveTimeout() { return 0; }
  virtual void SetReceiveTimeout(int32_t) {}

  virtual bool GetConnected() { return !closed_.load(); }
  // First and second steps of Close.
  virtual void ShutdownSend() {}
  virtual void DoClose() {}
  // Bytes that can be read at once.
  virtual int32_t GetAvailable();

  // Resets the transport for a new connection; concrete transports open the
  // connection here and answer success, never raising for network failures.
  virtual bool TryConnect();
  virtual void Connect() = 0;
  virtual void Close();

  // One receive / one send of at most count bytes at buffer[offset]; 0 means
  // end of stream or failure (then LastError/LastErrorCode are set).
  virtual int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  // Moves count bytes unless the stream ends or fails first.
  virtual int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  virtual int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
  // Milliseconds; negative waits without limit, 0 only tests.
  virtual bool WaitForData(int32_t timeout);

  // Range-checked forms over a byte array; a range outside the array raises.
  int32_t Read(TBytes& buffer, int32_t offset, int32_t count);
  int32_t Write(const TBytes& buffer, int32_t offset, int32_t count);

  void SetOnClose(TNotifyEvent event);
  bool Closed() const { return closed_.load(); }
  const std::string& LastError() const { return lastError_; }
  int32_t LastErrorCode() const { return lastErrorCode_; }
  // Bytes held in the read-ahead buffer and not yet handed out.
  int32_t Buffered() const { return readCount_ - readPos_; }

 protected:
  void SetLastError(std::string text, int32_t code) {
    lastError_ = std::move(text);
    lastErrorCode_ = code;
  }
  void ClearLastError() {
    lastError_.clear();
    lastErrorCode_ = 0;
  }
  // Buffered read over ReadNoWait, for transports that override Read.
  int32_t BufferedRead(uint8_t* buffer, int32_t offset, int32_t count);
  // Retrying write over WriteNoWait, for transports that override Write.
  int32_t RetryingWrite(const uint8_t* buffer, int32_t offset, int32_t count);

  std::atomic<bool> closed_{false};
  std::mutex lock_;  // guards closed_ transitions and onClose_
  std::string lastError_;
  int32_t lastErrorCode_ = 0;

 private:
  int32_t ServeBuffered(uint8_t* buffer, int32_t& offset, int32_t& count);
  void FireOnClose();

  TNotifyEvent onClose_;
  TBytes readBuffer_;
  int32_t readCount_ = 0;
  int32_t readPos_ = 0;
};

// Raised by operations that a concrete class must supply.
[[noreturn]] void RaiseFunctionMustBeOverriden(const char* qualifiedName);
[[noreturn]] void RaiseProcedureMustBeOverriden(const char* qualifiedName);

}  // namespace zq
