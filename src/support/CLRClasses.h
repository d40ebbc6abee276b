// Small building blocks the rest of the system is written against:
// growable text builders (every SQL and text generator), the growable byte
// stream under the MySQL packet layer, raw-memory routines (Marshal,
// Buffer), BitConverter, a cancellation token, and the exception classes
// these and their users raise.
//
// Invariants:
// - Builders grow by half their capacity plus what is appended, so long
//   texts are assembled without repeated reallocation; ToString is the only
//   copy of the finished text. Characters past Length are never returned.
// - A MemoryStream never yields a byte at or past its logical length, nor
//   past its data array; Close empties it (no data, length and position 0).
// - The raw-pointer forms of Marshal and Buffer check nothing (the caller
//   owns the ranges); every form that takes a byte array checks the range
//   against the array and raises ArgumentException instead of overrunning.
// - Every exception class here derives directly from zq::Exception and
//   carries only its message; ClassName() is the class's own name, which
//   exception cloning relies on.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

// A bad argument; created with or without a message.
class ArgumentException : public Exception {
 public:
  ArgumentException() = default;
  explicit ArgumentException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "ArgumentException"; }
};

// An operation this object does not offer; raised without a message.
class NotSupportedException : public Exception {
 public:
  NotSupportedException() = default;
  explicit NotSupportedException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "NotSupportedException"; }
};

// Raised by a cancellation token whose cancellation was requested.
class OperationCanceledException : public Exception {
 public:
  explicit OperationCanceledException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "OperationCanceledException"; }
};

class InvalidDataException : public Exception {
 public:
  explicit InvalidDataException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "InvalidDataException"; }
};

class InvalidOperationException : public Exception {
 public:
  explicit InvalidOperationException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "InvalidOperationException"; }
};

class JSONException : public Exception {
 public:
  explicit JSONException(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "JSONException"; }
};

// Raises ArgumentException unless [offset, offset + count) lies inside an
// array of size bytes (count >= 0).
void CheckArrayRange(size_t size, int64_t offset, int64_t count);

// A growable buffer of characters (char for narrow text, char16_t for
// UTF-16 units); capacity and length are counted in characters.
template <class CharT>
class BasicStringBuilder {
 public:
  using string_type = std::basic_string<CharT>;
  using view_type = std::basic_string_view<CharT>;

  explicit BasicStringBuilder(int capacity = 16) : buffer_(capacity > 0 ? capacity : 0) {}

  int Length() const noexcept { return length_; }
  int Capacity() const noexcept { return static_cast<int>(buffer_.size()); }

  void Append(view_type text) {
    if (text.empty()) return;
    AppendRaw(text.data(), text.size());
  }
  // count characters of text from the 0-based startIndex.
  void Append(view_type text, int startIndex, int count) {
    if (count == 0) return;
    CheckArrayRange(text.size(), startIndex, count);
    AppendRaw(text.data() + startIndex, static_cast<size_t>(count));
  }
  void Append(CharT c) {
    Grow(1);
    buffer_[length_++] = c;
  }
  void Append(const BasicStringBuilder* other) {
    if (other && other->length_ > 0) AppendRaw(other->buffer_.data(), other->length_);
  }
  void Append(const BasicStringBuilder& other) { Append(&other); }

  // Cuts (keeping the characters before newLength) or extends the content;
  // an extension reads as NUL characters unless it uncovers characters cut
  // before.
  void SetLength(int newLength) {
    if (newLength < 0) throw ArgumentException(Format("Invalid length: %d", {newLength}));
    // Shortening never reallocates; a longer length grows as an append
    // of newLength characters would.
    if (newLength > length_ && Capacity() - length_ < newLength)
      buffer_.resize(size_t(newLength) + length_ + Capacity() / 2);
    length_ = newLength;
  }

  string_type ToString() const { return string_type(buffer_.data(), length_); }
  view_type View() const noexcept { return view_type(buffer_.data(), length_); }

 private:
  void Grow(size_t n) {
    if (size_t(Capacity() - length_) < n) buffer_.resize(length_ + n + Capacity() / 2);
  }
  // p may point into this builder's own content (appending a builder to
  // itself, or its View()); growing moves the buffer, so re-derive it.
  void AppendRaw(const CharT* p, size_t n) {
    const CharT* base = buffer_.data();
    const bool own = std::less_equal<const CharT*>()(base, p) && std::less<const CharT*>()(p, base + buffer_.size());
    const size_t at = own ? static_cast<size_t>(p - base) : 0;
    Grow(n);
    if (own) p = buffer_.data() + at;
    std::char_traits<CharT>::move(buffer_.data() + length_, p, n);
    length_ += static_cast<int>(n);
  }

  std::vector<CharT> buffer_;  // its size is the capacity
  int length_ = 0;
};

using AnsiStringBuilder = BasicStringBuilder<char>;
using WideStringBuilder = BasicStringBuilder<char16_t>;

// A growable byte stream over one data array (whose size is the capacity)
// with a position and a logical length.
class MemoryStream {
 public:
  explicit MemoryStream(int64_t capacity = 0);

  // Releases the data array and empties the stream (length and position 0).
  void Close() noexcept;

  int64_t Length() const noexcept { return length_; }
  int64_t Position() const noexcept { return position_; }
  int64_t Capacity() const noexcept { return static_cast<int64_t>(data_.size()); }

  // Grows the array to max(n, capacity * 3 / 2) when it is smaller than n;
  // shrinking keeps the array. Bytes between the old and the new length
  // read as zero.
  void SetLength(int64_t n);
  // Extends the stream to p first when p is past the length.
  void SetPosition(int64_t p);

  // Copies up to count bytes from the position, never past the logical
  // length nor the array; returns the number copied (0 when position < 0,
  // count <= 0 or at the end) and advances the position by it.
  int64_t Read(void* buffer, int64_t offset, int64_t count);
  // The same into an array; [offset, offset + count) must lie inside it.
  int64_t Read(TBytes& buffer, int64_t offset, int64_t count);
  // The byte at the position; EReadPastEnd at or past the end.
  uint8_t ReadByte();

  // Copies count bytes to the position, extending the length as needed.
  // Nothing when position < 0 or count < 1.
  void Write(const void* buffer, int64_t offset, int64_t count);
  // The same from an array; [offset, offset + count) must lie inside it.
  void Write(const TBytes& buffer, int64_t offset, int64_t count);
  void WriteByte(uint8_t b);

  // The data array itself, not a copy; its size is the capacity.
  TBytes& GetBuffer() noexcept { return data_; }
  const TBytes& GetBuffer() const noexcept { return data_; }

 private:
  int64_t Readable() const noexcept;

  TBytes data_;
  int64_t position_ = 0;
  int64_t length_ = 0;
};

// Raw memory blocks from the process heap. The pointer forms check nothing.
struct Marshal {
  // A new uninitialised block; std::bad_alloc when memory runs out.
  static void* AllocHGlobal(size_t size);
  static void* ReAllocHGlobal(void* block, size_t size);
  static void FreeHGlobal(void* block) noexcept;
  // Little-endian 32-bit store at address + offset.
  static void WriteInt32(void* address, ptrdiff_t offset, int32_t value) noexcept;
  static void WriteIntPtr(void* address, intptr_t value) noexcept;
  // length <= 0 copies nothing; the array side is range-checked.
  static void Copy(const TBytes& source, int64_t startIndex, void* destination, int64_t length);
  static void Copy(const void* source, TBytes& destination, int64_t startIndex, int64_t length);
  // Strings handed out by pointer stay owned by their string: nothing to do.
  static void FreeStringPtr(const void*) noexcept {}
};

// Byte copies between arrays or raw memory; overlapping ranges behave as a
// memory move; count <= 0 copies nothing. Array sides are range-checked.
struct Buffer {
  static void BlockCopy(const void* source, int64_t sourceOffset, void* destination, int64_t destinationOffset,
                        int64_t count) noexcept;
  static void BlockCopy(std::span<const uint8_t> source, int64_t sourceOffset, std::span<uint8_t> destination,
                        int64_t destinationOffset, int64_t count);
  static void BlockCopy(std::span<const uint8_t> source, int64_t sourceOffset, void* destination,
                        int64_t destinationOffset, int64_t count);
  static void BlockCopy(const void* source, int64_t sourceOffset, std::span<uint8_t> destination,
                        int64_t destinationOffset, int64_t count);
};

struct BitConverter {
  // Callers reverse byte order themselves where a format is big-endian.
  static constexpr bool IsLittleEndian = true;
};
static_assert(std::endian::native == std::endian::little, "the run-time helpers assume a little-endian host");

// A callback registered with a cancellation token: a code address and the
// data it is called with; two are equal when both parts are.
struct TCancelCallback {
  void (*Code)(void* data) = nullptr;
  void* Data = nullptr;
  bool operator==(const TCancelCallback&) const = default;
};

// Lets a caller cancel a long operation. Layers that accept a token also
// accept none.
class CancellationToken {
 public:
  bool IsCancellationRequested() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // OperationCanceledException "Operation canceled" when cancelled.
  void ThrowIfCancellationRequested() const;
  bool CanBeCanceled() const noexcept { return true; }

  // Keeps callback (once) to be called on cancellation; on a token already
  // cancelled, calls it at once instead. A null code is ignored.
  void Register(TCancelCallback callback);
  // Removes the first entry equal to callback. A null code is ignored.
  void Unregister(TCancelCallback callback);

  // Requests cancellation: sets the flag, then calls (outside the lock) and
  // forgets every registered callback. Later calls do nothing.
  void Cancel();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex lock_;
  std::vector<TCancelCallback> callbacks_;
};

}  // namespace zq
