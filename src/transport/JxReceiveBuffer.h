// The thread-safe byte queue between a producer that receives from the
// network (the SSH connection's reader for a channel, the TLS record layer
// for its decrypted data) and a consumer that reads: the consumer waits for
// a number of bytes with a time-out, reads them, or is woken with
// seSocketClosed once the producer marks the buffer closed.
//
// Bytes live in a chain of fixed-size chunks, so writing never moves
// buffered data: a chunk is allocated only when the newest is full and freed
// as soon as it is drained; a lone chunk whose bytes were all read is reused
// in place. Each byte is copied once in and once out.
//
// Invariants: the chain is never empty; with one chunk, readOffset_ <=
// writeOffset_; the buffered length is (chunks - 1) * chunkSize +
// writeOffset_ - readOffset_. dataLock_ guards the chain, both offsets and
// closed_; the bulk copies run outside it (Write fills the part of the
// newest chunk beyond writeOffset_, which no reader touches; Read empties
// the part of the oldest below the published end, which no writer touches).
// One producer writes and one consumer reads at a time; SetClosed may come
// from either side or from a third thread. A wait lasts at most its
// time-out, however often data arrives that is still too little.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "support/JxConsts.h"
#include "support/SysUtils.h"

namespace zq {

class TReceiveBuffer {
 public:
  using TNotifyEvent = std::function<void(TReceiveBuffer* sender)>;

  // chunkSize below 1 raises EJxError(seInvalidInputArgs).
  explicit TReceiveBuffer(int32_t chunkSize);
  ~TReceiveBuffer();
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

  // Appends count bytes from data + offset, then calls OnDataReceived.
  // count < 1 does nothing (no wake-up, no callback). Accepted also after
  // SetClosed.
  void Write(const uint8_t* data, int32_t offset, int32_t count);
  // The same over a byte array; a range outside it raises
  // EJxError(seInvalidInputArgs).
  void Write(const TBytes& data, int32_t offset, int32_t count);

  // Takes up to count bytes into buffer + offset and returns how many were
  // taken (0 at once when empty). A null buffer discards them instead.
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  int32_t Read(TBytes& buffer, int32_t offset, int32_t count);

  // Bytes buffered now.
  int64_t GetDataLength();

  // Whether count bytes are (or become) buffered within timeoutMs (0: test
  // only; negative: no limit). errorCode: seSuccess, seConnectionTimeout,
  // or seSocketClosed when the buffer was closed with fewer than count
  // bytes in it.
  bool WaitForDataWithError(int64_t count, int32_t timeoutMs, TJxErrorCode& errorCode);
  bool WaitForData(int64_t count, int32_t timeoutMs);

  // Wakes every waiter; from now on a wait for more than is buffered fails
  // with seSocketClosed. What is buffered can still be read.
  void SetClosed();
  bool Closed();

  // Called on the producer's thread after every write. The event is not
  // replaced while it runs; it may read the buffer or replace itself.
  void SetOnDataReceived(TNotifyEvent event);

  int32_t ChunkSize() const { return chunkSize_; }
  // Chunks held now (for tests and the benchmark).
  int32_t ChunkCount();

 private:
  int64_t LengthLocked() const;

  const int32_t chunkSize_;
  std::mutex dataLock_;
  std::condition_variable dataArrived_;
  // Oldest first: reading happens in front(), writing in back().
  std::deque<std::unique_ptr<uint8_t[]>> chunks_;
  int32_t readOffset_ = 0;
  int32_t writeOffset_ = 0;
  bool closed_ = false;

  std::recursive_mutex callbackLock_;
  std::shared_ptr<const TNotifyEvent> onDataReceived_;
};

}  // namespace zq
