// The chunked receive buffer; see JxReceiveBuffer.h for the invariants.
#include "transport/JxReceiveBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "support/ZqWait.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

// The largest copy, in bytes, that Read makes while holding dataLock_.
constexpr int32_t kCopyUnderLock = 256;

// A count below 1 moves nothing and needs no range.
void CheckRange(size_t size, int32_t offset, int32_t count) {
  if (count < 1) return;
  // Subtracting instead of adding offset and count avoids overflow. With size 10 and offset 8, a
  // count of 3 exceeds the 2 bytes left and raises.
  if (offset < 0 || static_cast<size_t>(offset) > size ||
      static_cast<size_t>(count) > size - static_cast<size_t>(offset))
    throw EJxError(seInvalidInputArgs);
}

}  // namespace

TReceiveBuffer::TReceiveBuffer(int32_t chunkSize) : chunkSize_(chunkSize) {
  if (chunkSize < 1) throw EJxError(seInvalidInputArgs);
  // There is at least one chunk from here on, which front(), back() and LengthLocked rely on. Its
  // bytes are uninitialised; the offsets keep them from being read before they are written.
  chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunkSize)));
}

TReceiveBuffer::~TReceiveBuffer() = default;

int64_t TReceiveBuffer::LengthLocked() const {
  // The caller holds dataLock_. With three chunks of 1024, a write offset of 100 and a read offset
  // of 24, this is 2048 + 100 - 24 = 2124 bytes. The cast comes before the product so that it
  // cannot overflow 32 bits.
  return static_cast<int64_t>(chunks_.size() - 1) * chunkSize_ + writeOffset_ - readOffset_;
}

void TReceiveBuffer::Write(const uint8_t* data, int32_t offset, int32_t count) {
  if (count < 1) return;
  data += offset;
  {
    std::unique_lock<std::mutex> lock(dataLock_);
    while (count > 0) {
      if (writeOffset_ == chunkSize_) {
        chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunkSize_)));
        writeOffset_ = 0;
      }
      uint8_t* dest = chunks_.back().get() + writeOffset_;
      int32_t n = std::min(chunkSize_ - writeOffset_, count);
      // The copy runs unlocked so that a reader is not held up. The reader cannot reach these
      // bytes until writeOffset_ moves, and it does not drop or reset a chunk that is still being
      // filled. Two writers would get the same destination, so only one may run at a time.
      lock.unlock();
      std::memcpy(dest, data, static_cast<size_t>(n));
      lock.lock();
      writeOffset_ += n;
      data += n;
      count -= n;
      // Wakes waiters after each piece, so a wait for a few bytes need not last until a large
      // write ends.
      dataArrived_.notify_all();
    }
  }
  // Declared before the guard, so it is released after callbackLock_. The event runs without
  // dataLock_ and may therefore read from the buffer.
  std::shared_ptr<const TNotifyEvent> event;
  std::lock_guard<std::recursive_mutex> guard(callbackLock_);
  event = onDataReceived_;  // kept alive while it runs, even if it replaces itself
  if (event && *event) (*event)(this);
}

void TReceiveBuffer::Write(const TBytes& data, int32_t offset, int32_t count) {
  CheckRange(data.size(), offset, count);
  Write(data.data(), offset, count);
}

int32_t TReceiveBuffer::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  if (count < 1) return 0;
  int32_t remaining = count;
  std::unique_lock<std::mutex> lock(dataLock_);
  while (remaining > 0) {
    // Only the last chunk can be partly filled; any chunk before it is full to chunkSize_.
    int32_t end = chunks_.size() == 1 ? writeOffset_ : chunkSize_;
    int32_t n = std::min(end - readOffset_, remaining);
    if (n < 1) break;
    // With a null buffer the bytes are skipped: the offsets advance and the count is returned, but
    // nothing is copied.
    if (buffer) {
      const uint8_t* src = chunks_.front().get() + readOffset_;
      // A short copy costs less than giving the lock up around it.
      if (n <= kCopyUnderLock) {
        std::memcpy(buffer + offset, src, static_cast<size_t>(n));
      } else {
        // The front chunk stays in place meanwhile, because only a reader removes or resets it.
        // This needs a single reader at a time.
        lock.unlock();
        std::memcpy(buffer + offset, src, static_cast<size_t>(n));
        lock.lock();
      }
      offset += n;
    }
    readOffset_ += n;
    remaining -= n;
    if (readOffset_ == chunkSize_) {
      // Checked after the lock is held again, since the writer may have added a chunk during the
      // copy.
      if (chunks_.size() < 2) {
        // The lone chunk is full and all read: reuse it in place.
        readOffset_ = writeOffset_ = 0;
        break;
      }
      chunks_.pop_front();
      readOffset_ = 0;
    }
  }
  return count - remaining;
}

int32_t TReceiveBuffer::Read(TBytes& buffer, int32_t offset, int32_t count) {
  CheckRange(buffer.size(), offset, count);
  return Read(buffer.data(), offset, count);
}

int64_t TReceiveBuffer::GetDataLength() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return LengthLocked();
}

int32_t TReceiveBuffer::ChunkCount() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return static_cast<int32_t>(chunks_.size());
}

bool TReceiveBuffer::WaitForDataWithError(int64_t count, int32_t timeoutMs, TJxErrorCode& errorCode) {
  using Clock = std::chrono::steady_clock;
  errorCode = seConnectionTimeout;
  // The wait is the thread's: never past its deadline, and on an
  // interruptible thread in slices after each of which the interrupt check
  // runs (outside the lock: the check may run Python code).
  const int64_t waitMs = BoundedWaitMs(timeoutMs < 0 ? -1 : timeoutMs);
  const std::optional<Clock::time_point> end =
      waitMs < 0 ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(waitMs));
  const bool sliced = ThreadInterruptible();
  std::unique_lock<std::mutex> lock(dataLock_);
  for (;;) {
    // Tested before closed_, so data that arrived before the close can still be read.
    if (LengthLocked() >= count) {
      errorCode = seSuccess;
      return true;
    }
    // A zero wait only looks and never blocks.
    if (waitMs == 0) return false;
    if (closed_) {
      errorCode = seSocketClosed;
      return false;
    }
    // The deadline was fixed once at the start, so data arriving in small pieces does not prolong
    // the wait.
    if (end && Clock::now() >= *end) return false;
    std::optional<Clock::time_point> until = end;
    if (sliced) {
      const auto slice = Clock::now() + std::chrono::milliseconds(kInterruptSliceMs);
      if (!until || slice < *until) until = slice;
    }
    if (!until) {
      dataArrived_.wait(lock);
      continue;
    }
    dataArrived_.wait_until(lock, *until);
    // Every wake-up returns to the top of the loop, so spurious ones do no harm. The interrupt
    // check is passed over once enough data is there.
    if (sliced && LengthLocked() < count) {
      lock.unlock();
      CheckInterrupt();
      lock.lock();
    }
  }
}

bool TReceiveBuffer::WaitForData(int64_t count, int32_t timeoutMs) {
  TJxErrorCode code;
  return WaitForDataWithError(count, timeoutMs, code);
}

void TReceiveBuffer::SetClosed() {
  std::lock_guard<std::mutex> guard(dataLock_);
  closed_ = true;
  // Wakes waiting readers, which would otherwise sleep on to their deadline, or for good without
  // one.
  dataArrived_.notify_all();
}

bool TReceiveBuffer::Closed() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return closed_;
}

void TReceiveBuffer::SetOnDataReceived(TNotifyEvent event) {
  auto held = event ? std::make_shared<const TNotifyEvent>(std::move(event)) : nullptr;
  // Write holds this lock while the event runs, so a call from another thread waits for a running
  // event to end. The lock is recursive, so the event may also replace itself.
  std::lock_guard<std::recursive_mutex> guard(callbackLock_);
  onDataReceived_ = std::move(held);
}

}  // namespace zq
