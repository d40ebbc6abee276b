// Memory stream, raw-memory routines and the cancellation token.
#include "support/CLRClasses.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "support/ByteIO.h"

namespace zq {

// Provides a growable in-memory byte stream, heap and block-copy helpers, and a token that passes
// a cancellation request to registered callbacks. This range check guards the forms that take an
// array or span; they then hand plain pointers to the raw forms, which trust their ranges. The
// stream keeps its position and logical length apart from the size of its array, and its writes
// grow the array through SetLength. The token is the only part with locking; a stream shared
// between threads needs its own.
void CheckArrayRange(size_t size, int64_t offset, int64_t count) {
  // Tests the count against the space left after offset rather than testing offset + count, which
  // could overflow. An empty range at the very end is accepted.
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > size ||
      static_cast<uint64_t>(count) > size - static_cast<uint64_t>(offset))
    throw ArgumentException(Format("Range %d..%d outside an array of %d bytes",
                                   {static_cast<long long>(offset), static_cast<long long>(offset + count),
                                    static_cast<unsigned long long>(size)}));
}

// --- MemoryStream ----------------------------------------------------------

MemoryStream::MemoryStream(int64_t capacity) : data_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}

void MemoryStream::Close() noexcept {
  // Swapping with a temporary frees the memory; clear() would keep it allocated.
  TBytes().swap(data_);
  position_ = 0;
  length_ = 0;
}

void MemoryStream::SetLength(int64_t n) {
  if (n < 0) throw ArgumentException(Format("Invalid stream length: %d", {static_cast<long long>(n)}));
  int64_t capacity = Capacity();
  // Growing by at least half keeps a run of small writes from reallocating each time: from 100
  // bytes, a length of 120 gives 150 and one of 400 gives 400. The array may move, so pointers
  // into it become stale.
  if (capacity < n) data_.resize(static_cast<size_t>(std::max(n, capacity + capacity / 2)));
  // A grown array arrives zeroed; inside the old array, bytes left over from
  // a longer content must not reappear as part of the stream.
  if (n > length_) std::fill(data_.begin() + std::min(length_, capacity), data_.begin() + n, uint8_t(0));
  // The position is not pulled back on a shrink, so it can lie past the new length.
  length_ = n;
}

void MemoryStream::SetPosition(int64_t p) {
  if (p > length_) SetLength(p);
  // A negative position is stored as given: block reads then return 0, ReadByte raises and writes
  // do nothing.
  position_ = p;
}

int64_t MemoryStream::Readable() const noexcept {
  if (position_ < 0) return 0;
  // The capacity counts too because GetBuffer lets a caller resize the array behind the stream.
  // The outer max covers a position beyond the end.
  return std::max<int64_t>(0, std::min(length_, Capacity()) - position_);
}

int64_t MemoryStream::Read(void* buffer, int64_t offset, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  int64_t n = std::min(count, Readable());
  if (n <= 0) return 0;
  // memcpy requires that the destination does not overlap the stream's own array.
  std::memcpy(static_cast<uint8_t*>(buffer) + offset, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t MemoryStream::Read(TBytes& buffer, int64_t offset, int64_t count) {
  if (count <= 0) return 0;
  // The whole requested count must fit the array, even when fewer bytes are left in the stream.
  CheckArrayRange(buffer.size(), offset, count);
  return Read(buffer.data(), offset, count);
}

uint8_t MemoryStream::ReadByte() {
  // Raises before the position moves, so a failed read leaves the stream as it was.
  if (Readable() < 1) throw EReadPastEnd();
  return data_[static_cast<size_t>(position_++)];
}

void MemoryStream::Write(const void* buffer, int64_t offset, int64_t count) {
  if (position_ < 0 || count < 1) return;
  // The source may lie in this stream's own array (GetBuffer), which
  // growing moves; re-derive it afterwards.
  const uint8_t* src = static_cast<const uint8_t*>(buffer) + offset;
  const uint8_t* base = data_.data();
  // std::less gives a total order even for pointers into unrelated blocks, where the built-in
  // operators promise none.
  const bool own = std::less_equal<const uint8_t*>()(base, src) && std::less<const uint8_t*>()(src, base + data_.size());
  const size_t at = own ? static_cast<size_t>(src - base) : 0;
  // If a shrink left the position past the length, SetLength also zeroes the gap between them.
  if (position_ + count > length_) SetLength(position_ + count);
  if (own) src = data_.data() + at;
  // Source and target may overlap when the stream copies from itself, hence memmove.
  std::memmove(data_.data() + position_, src, static_cast<size_t>(count));
  position_ += count;
}

void MemoryStream::Write(const TBytes& buffer, int64_t offset, int64_t count) {
  if (count <= 0) return;
  CheckArrayRange(buffer.size(), offset, count);
  Write(buffer.data(), offset, count);
}

void MemoryStream::WriteByte(uint8_t b) { Write(&b, 0, 1); }

// --- Marshal and Buffer ----------------------------------------------------

void* Marshal::AllocHGlobal(size_t size) {
  // malloc(0) may return null, so one byte is requested instead and null means only that memory
  // ran out.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* Marshal::ReAllocHGlobal(void* block, size_t size) {
  // A size of 0 must not reach realloc, which may free the block. When this raises, the old block
  // is still valid and still the caller's to free.
  void* p = std::realloc(block, size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void Marshal::FreeHGlobal(void* block) noexcept { std::free(block); }

void Marshal::WriteInt32(void* address, ptrdiff_t offset, int32_t value) noexcept {
  // memcpy lets the address be unaligned.
  std::memcpy(static_cast<uint8_t*>(address) + offset, &value, sizeof value);
}

void Marshal::WriteIntPtr(void* address, intptr_t value) noexcept { std::memcpy(address, &value, sizeof value); }

void Marshal::Copy(const TBytes& source, int64_t startIndex, void* destination, int64_t length) {
  if (length <= 0) return;
  // Wrapping the array in a span selects the overload that checks its range; source.data() would
  // select the raw one.
  Buffer::BlockCopy(std::span<const uint8_t>(source), startIndex, destination, 0, length);
}

void Marshal::Copy(const void* source, TBytes& destination, int64_t startIndex, int64_t length) {
  // Returns before any range check, so a start index outside the array is accepted when there is
  // nothing to copy.
  if (length <= 0) return;
  Buffer::BlockCopy(source, 0, std::span<uint8_t>(destination), startIndex, length);
}

void Buffer::BlockCopy(const void* source, int64_t sourceOffset, void* destination, int64_t destinationOffset,
                       int64_t count) noexcept {
  if (count <= 0) return;
  std::memmove(static_cast<uint8_t*>(destination) + destinationOffset,
               static_cast<const uint8_t*>(source) + sourceOffset, static_cast<size_t>(count));
}

void Buffer::BlockCopy(std::span<const uint8_t> source, int64_t sourceOffset, std::span<uint8_t> destination,
                       int64_t destinationOffset, int64_t count) {
  if (count <= 0) return;
  CheckArrayRange(source.size(), sourceOffset, count);
  // Both ranges are checked before a byte moves, so a failure leaves the destination unchanged.
  CheckArrayRange(destination.size(), destinationOffset, count);
  BlockCopy(source.data(), sourceOffset, destination.data(), destinationOffset, count);
}

void Buffer::BlockCopy(std::span<const uint8_t> source, int64_t sourceOffset, void* destination,
                       int64_t destinationOffset, int64_t count) {
  if (count <= 0) return;
  CheckArrayRange(source.size(), sourceOffset, count);
  // Only the source range is known here; the caller must make sure that count bytes fit at the
  // destination.
  BlockCopy(source.data(), sourceOffset, destination, destinationOffset, count);
}

void Buffer::BlockCopy(const void* source, int64_t sourceOffset, std::span<uint8_t> destination,
                       int64_t destinationOffset, int64_t count) {
  if (count <= 0) return;
  CheckArrayRange(destination.size(), destinationOffset, count);
  BlockCopy(source, sourceOffset, destination.data(), destinationOffset, count);
}

// --- CancellationToken -----------------------------------------------------

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException("Operation canceled");
}

void CancellationToken::Register(TCancelCallback callback) {
  if (!callback.Code) return;
  bool runNow = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cancel sets the flag and takes the list under this same lock, so a callback is either in the
    // list in time or sees the flag here; none is lost. The lock already orders the access, so a
    // relaxed load is enough.
    if (cancelled_.load(std::memory_order_relaxed))
      runNow = true;
    else if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end())
      callbacks_.push_back(callback);
  }
  // Runs on the registering thread after the lock is released, so the callback may use this token
  // without deadlocking.
  if (runNow) callback.Code(callback.Data);
}

void CancellationToken::Unregister(TCancelCallback callback) {
  if (!callback.Code) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Once Cancel has taken the list, nothing is found here and the callback still runs, so its Data
  // must stay valid until then.
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void CancellationToken::Cancel() {
  std::vector<TCancelCallback> toRun;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second caller returns at once, possibly while the first is still running the callbacks.
    if (cancelled_.load(std::memory_order_relaxed)) return;
    // Pairs with the acquire load in IsCancellationRequested: a thread that sees the flag also
    // sees what was written before Cancel.
    cancelled_.store(true, std::memory_order_release);
    // Emptying the list under the lock gives each entry to one Cancel call and lets the callbacks
    // run unlocked, in order of registration.
    toRun.swap(callbacks_);
  }
  for (const TCancelCallback& cb : toRun) cb.Code(cb.Data);
}

}  // namespace zq
