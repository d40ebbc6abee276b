// The abstract byte-stream transport every protocol layer reads and writes
// (a "vio"), and SocketException, the exception of every transport failure.
//
// Owns: the 32 KB read-ahead buffer of small reads, the retry rule of writes,
// the once-only Close with its OnClose notification, the record of the
// last transport failure (LastError / LastErrorCode), and the receive thread
// of the asynchronous receive (BeginReceive / EndReceive, SetAsyncReceive).
//
// Invariants: 0 <= readPos_ <= readCount_ <= readBuffer_.size(); Read and
// Write never raise for network failures: they return short counts and leave
// the reason in LastError/LastErrorCode; ShutdownSend/DoClose run at most once
// per connection and OnClose fires at most once per Close.
// Threads: one thread reads and one writes a transport at a time (the
// record of the last failure is shared by both and guarded); Close may
// come from any thread, the receive thread's own included (it is then not
// waited for). A concrete transport closes itself in its own destructor, so
// the receive thread is stopped before the transport's parts go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SysUtils.h"
#include "support/ZqFunctions.h"

namespace zq {

class TAsyncReceiveThread;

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

// What BeginReceive hands back and EndReceive takes: always empty here (the
// pending receive is the transport's own).
using TAsyncResult = std::shared_ptr<void>;
// Called on the receive thread when data is ready for a pending receive;
// its argument is always empty.
using TAsyncCallback = std::function<void(const TAsyncResult&)>;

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

  // Asynchronous receive: the receive thread waits for data and calls the
  // callback (on that thread) each time data is ready, until EndReceive
  // pauses it; EndReceive reads at most count bytes into buffer[offset]
  // (which stays the caller's until then) and answers the count. A second
  // BeginReceive while one is pending, and EndReceive without one, raise
  // "Input/Output error"; EndReceive turns a failed read into a
  // SocketException unless the transport was closed.
  virtual void BeginReceive(uint8_t* buffer, int32_t offset, int32_t count, TAsyncCallback callback, void* state,
                            TAsyncResult& asyncResult);
  virtual int32_t EndReceive(const TAsyncResult& asyncResult);
  // Continuous receive: while on, OnAsyncReceive is called on the receive
  // thread each time data is ready; switching off pauses the thread.
  void SetAsyncReceive(bool enabled);
  bool GetAsyncReceive() const { return asyncReceive_; }
  TNotifyEvent OnAsyncReceive;
  // Ends the receive thread (it closes the transport as it goes).
  void StopAsyncReceive();
  // Tells the receive thread to end and waits until it has (nothing on that
  // thread itself, or without one): before what its callbacks reach goes.
  void JoinAsyncReceive() { ReleaseAsyncThread(); }
  // Reset while the receive thread runs, set when it has ended.
  TEvent& AsyncFinished() { return *asyncFinished_; }

  void SetOnClose(TNotifyEvent event);
  // The close handler now installed (a layer that installs its own keeps
  // the previous one to call after it).
  TNotifyEvent GetOnClose();
  // Waits until no close handler runs on another thread: a layer that
  // removed its handler (SetOnClose) calls it before what the handler
  // reaches goes, since a close that took the handler just before may still
  // be running it. Not for a caller that holds what a handler takes.
  void AwaitCloseHandlers();
  bool Closed() const { return closed_.load(); }
  std::string LastError() const {
    std::lock_guard<std::mutex> guard(errorLock_);
    return lastError_;
  }
  int32_t LastErrorCode() const { return lastErrorCode_.load(std::memory_order_relaxed); }
  // Bytes held in the read-ahead buffer and not yet handed out.
  int32_t Buffered() const { return readCount_ - readPos_; }

 protected:
  void SetLastError(std::string text, int32_t code) {
    std::lock_guard<std::mutex> guard(errorLock_);
    lastError_ = std::move(text);
    lastErrorCode_.store(code, std::memory_order_relaxed);
    hasError_.store(!lastError_.empty() || code != 0, std::memory_order_relaxed);
  }
  // Cheap when nothing is recorded: every transfer starts with it.
  void ClearLastError() {
    if (!hasError_.load(std::memory_order_relaxed)) return;
    SetLastError({}, 0);
  }
  // The recorded failure as an exception; fallback is its text when none
  // was recorded.
  [[noreturn]] void RaiseLastError(const char* fallback) const {
    std::string text = LastError();
    throw SocketException(text.empty() ? std::string(fallback) : std::move(text), LastErrorCode());
  }
  // Close, except that a receive thread is told to end but not waited for:
  // for a transport that closes itself inside a write, whose caller may
  // hold what that thread is waiting to take (a TLS layer's send lock). A
  // later Close, or the destructor, waits for it.
  void CloseLeavingReceiveThread();
  // Buffered read over ReadNoWait, for transports that override Read.
  int32_t BufferedRead(uint8_t* buffer, int32_t offset, int32_t count);
  // Retrying write over WriteNoWait, for transports that override Write.
  int32_t RetryingWrite(const uint8_t* buffer, int32_t offset, int32_t count);

  std::atomic<bool> closed_{false};
  std::mutex lock_;  // guards closed_ transitions, onClose_ and asyncThread_

 private:
  mutable std::mutex errorLock_;  // guards lastError_
  std::string lastError_;
  std::atomic<int32_t> lastErrorCode_{0};
  std::atomic<bool> hasError_{false};

  friend class TAsyncReceiveThread;

  int32_t ServeBuffered(uint8_t* buffer, int32_t& offset, int32_t& count);
  // Close's steps, waiting for the receive thread or not.
  void CloseAndFire(bool joinReceiveThread);
  void FireOnClose();
  // Starts the receive thread, or restarts the one there is, for a receive
  // into buffer[offset, count) that calls back through callback.
  void StartReceive(uint8_t* buffer, int32_t offset, int32_t count, TAsyncCallback callback);
  // Stops and frees the receive thread, unless called on it.
  void ReleaseAsyncThread();
  // The receive thread, held for the caller: operations on it run outside
  // lock_ (its own lock is taken while its callback runs, and the callback
  // may come back into this transport).
  std::shared_ptr<TAsyncReceiveThread> AsyncThread();

  TNotifyEvent onClose_;
  // Threads running a close handler they took (under lock_), one entry per
  // handler running; closeHandlerDone_ is told when one returns.
  std::vector<std::thread::id> closeHandlerThreads_;
  std::condition_variable closeHandlerDone_;
  std::shared_ptr<TAsyncReceiveThread> asyncThread_;
  std::unique_ptr<TEvent> asyncFinished_ = std::make_unique<TEvent>(false);
  bool asyncReceive_ = false;
  TBytes readBuffer_;
  int32_t readCount_ = 0;
  int32_t readPos_ = 0;
};

// Raised by operations that a concrete class must supply.
[[noreturn]] void RaiseFunctionMustBeOverriden(const char* qualifiedName);
[[noreturn]] void RaiseProcedureMustBeOverriden(const char* qualifiedName);

}  // namespace zq
