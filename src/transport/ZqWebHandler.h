// The connection object of the HTTP client: a reference-counted byte stream
// with its own read buffer, the CRLF line reader of status lines, header
// lines and chunk sizes, a line writer, and the small reads served from the
// buffer. The secure HTTP connection derives from it and supplies the five
// connection operations over a transport, plain or TLS.
//
// Also here, because the transport layer must know them: the HTTP client's
// exception (HttpException, which exception cloning copies with its status
// code and server message), and the seam through which the TLS layer, built
// later, plugs its I/O handler into the HTTP client for https addresses
// when the caller gives none.
//
// Invariants: 0 <= readPos_ <= readCount_ <= readBuffer_.size(); a line is
// returned only when a carriage return directly followed by a line feed was
// read, and ReadLine never buffers more than its limit without a line end;
// the reference count starts at 1 and the object deletes itself when the
// last reference is released (atomically: the pool's validation thread and a
// requesting thread may release the same object).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/CLRClasses.h"
#include "support/RefCounted.h"
#include "support/SysUtils.h"
#include "transport/ZqVio.h"

namespace zq {

class TZqIOHandler;

// A failure of the HTTP client: the message, the HTTP status that caused it
// (0 when none) and the body the server sent with a final status of 400 or
// more.
class HttpException : public Exception {
 public:
  explicit HttpException(std::string message) : Exception(std::move(message)) {}
  HttpException(std::string message, int32_t statusCode)
      : Exception(std::move(message)), statusCode_(statusCode) {}
  HttpException(std::string message, int32_t statusCode, std::string serverMessage)
      : Exception(std::move(message)), statusCode_(statusCode), serverMessage_(std::move(serverMessage)) {}

  int32_t StatusCode() const noexcept { return statusCode_; }
  const std::string& ServerMessage() const noexcept { return serverMessage_; }
  const char* ClassName() const noexcept override { return "HttpException"; }

 private:
  int32_t statusCode_ = 0;
  std::string serverMessage_;
};

class TZqWebHandler {
 public:
  static constexpr int32_t kBufferSize = 32768;
  // A line is refused once more than this many of its bytes are buffered
  // without its end.
  static constexpr int32_t kMaxLineBuffer = 0x31FFFF;

  TZqWebHandler();
  TZqWebHandler(const TZqWebHandler&) = delete;
  TZqWebHandler& operator=(const TZqWebHandler&) = delete;

  void AddRef() noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Frees the object at the last reference; releasing an object whose count
  // is already 0 fails with "<class>.Free RefCount = <n>".
  void Release();
  int32_t RefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }
  virtual const char* ClassName() const noexcept { return "TZqWebHandler"; }

  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
  // The text's bytes (UTF-8) followed by carriage return and line feed, in
  // one write.
  void WriteLine(std::string_view text);

  // Drops unread bytes; the buffer goes back to its first size.
  void ResetReadBuffer();
  // At most one read so that count unread bytes are held if possible (a
  // negative timeout reads without waiting first); the unread bytes held.
  int32_t FillReadBuffer(int32_t count, int32_t timeout);
  // Up to count bytes, the buffered ones first; a null buffer skips them.
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count);
  // Up to count of the buffered bytes only, without reading; a null buffer
  // skips them.
  int32_t ReadBuffered(uint8_t* buffer, int32_t offset, int32_t count);
  // One line without its carriage return and line feed; empty when the
  // connection is not usable. A line longer than maxBuffer, found or still
  // being buffered, fails with "Read string is too large to process".
  std::string ReadLine(const CancellationToken* token = nullptr, int32_t maxBuffer = kMaxLineBuffer);
  // Unread bytes in the read buffer.
  int32_t Buffered() const noexcept { return readCount_ - readPos_; }

  // Milliseconds; the base answers whether unread bytes are buffered.
  virtual bool WaitForData(int32_t timeout);

 protected:
  virtual ~TZqWebHandler() = default;

  virtual int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual bool GetConnected() = 0;
  // Raises the failure of a read that returned nothing.
  [[noreturn]] virtual void RaiseReadError() = 0;
  // One read from the connection, as the transport's ReadNoWait.
  virtual int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) = 0;

 private:
  void Compact();

  std::atomic<int32_t> refCount_{1};
  TBytes encodeBuffer_;
  TBytes readBuffer_;
  int32_t readPos_ = 0;
  int32_t readCount_ = 0;
};

// Takes over one reference of a handler just made (count 1) into a holder.
template <class T>
TRef<T> AdoptWebHandler(T* handler) {
  TRef<T> ref(handler);
  handler->Release();
  return ref;
}

// The TLS I/O handler that secure HTTP connections use when the request
// names none; the TLS layer installs it. Not owned: it must outlive every
// connection made through it. Null when no TLS client is built in.
void SetDefaultSecureIOHandler(TZqIOHandler* handler) noexcept;
TZqIOHandler* DefaultSecureIOHandler() noexcept;

}  // namespace zq
