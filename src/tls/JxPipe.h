// A single-writer, single-reader byte pipe over a chain of pooled buffer
// segments, and the process-wide memory pool behind it.
//
// The writer asks for writable memory (GetMemory), fills it, Advances and
// Flushes; the reader gets everything flushed and not yet consumed as one
// read-only sequence of segments (TryRead) and reports how far it consumed
// and examined (AdvanceTo). The TLS record layer writes protected records
// into a pipe; the secure controller drains it to the transport.
//
// Invariants:
// - Every state change happens under the pipe's lock; waits (a paused
//   writer's Flush) happen outside it on the writer event. A rejected call
//   (misuse raises InvalidOperationException or ArgumentException) leaves
//   the state as it was.
// - The flushed data runs from (read head, read head index) to (read tail,
//   read tail index); RunningIndex of a segment is the number of bytes in
//   all earlier segments of the chain, so positions compare by
//   RunningIndex + index.
// - Steady traffic allocates nothing: arrays come from the pool's four size
//   classes (at most 64 cached per class) and segment objects from the
//   pipe's own stack of spares (at most 256).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "support/CLRClasses.h"
#include "support/JxThread.h"
#include "support/ZqFunctions.h"

namespace zq {

class TJxMemoryPool {
 public:
  static constexpr int32_t kClassSizes[4] = {4096, 16384, 32768, 65536};
  static constexpr int kMaxCachedPerClass = 64;

  struct TBlock {
    uint8_t* Data = nullptr;
    int32_t Size = 0;
  };

  TJxMemoryPool() = default;
  ~TJxMemoryPool();
  TJxMemoryPool(const TJxMemoryPool&) = delete;
  TJxMemoryPool& operator=(const TJxMemoryPool&) = delete;

  // An array of the smallest class that holds size (size itself above the
  // largest class); a cached one when there is one.
  TBlock Rent(int32_t size);
  // Back to its class's cache when it is of a class size and the cache has
  // room; freed otherwise. A null block is ignored.
  void Return(TBlock block);
  int CachedCount(int32_t classSize);

 private:
  friend TJxMemoryPool& JxMemoryPool();
  std::mutex lock_;
  std::vector<uint8_t*> cache_[4];
};

// The process-wide pool; its lock is held across fork() (see
// support/ProcessLocks.h).
TJxMemoryPool& JxMemoryPool();

struct TJxBufferSegment {
  TJxMemoryPool::TBlock Array;
  int32_t End = 0;            // bytes written (and closed) into the array
  int64_t RunningIndex = 0;   // bytes in all earlier segments of the chain
  TJxBufferSegment* Next = nullptr;
};

struct TJxSequencePosition {
  TJxBufferSegment* Segment = nullptr;
  int32_t Index = 0;
  int64_t Absolute() const { return Segment ? Segment->RunningIndex + Index : 0; }
  bool operator==(const TJxSequencePosition&) const = default;
};

// A read-only view of flushed bytes from Start to End across segments.
class TJxReadOnlySequence {
 public:
  TJxReadOnlySequence() = default;
  // ArgumentException for a null segment or a negative index.
  TJxReadOnlySequence(TJxBufferSegment* startSegment, int32_t startIndex, TJxBufferSegment* endSegment,
                      int32_t endIndex);

  bool IsEmpty() const { return Length() == 0; }
  int64_t Length() const { return start_.Segment ? end_.Absolute() - start_.Absolute() : 0; }
  TJxSequencePosition Start() const { return start_; }
  TJxSequencePosition End() const { return end_; }
  // Calls f(data, length) for each slice in order; running off the chain
  // before the end segment raises InvalidOperationException "End position
  // was not reached during enumeration".
  void ForEach(const std::function<void(const uint8_t*, int32_t)>& f) const;
  // The same without std::function, for the hot path.
  template <class F>
  void Enumerate(F&& f) const {
    if (!start_.Segment) return;
    TJxBufferSegment* s = start_.Segment;
    int32_t from = start_.Index;
    while (true) {
      if (s == nullptr) ThrowEndNotReached();
      const int32_t to = s == end_.Segment ? end_.Index : s->End;
      if (to > from) f(s->Array.Data + from, to - from);
      if (s == end_.Segment) return;
      s = s->Next;
      from = 0;
    }
  }

 private:
  [[noreturn]] static void ThrowEndNotReached();
  TJxSequencePosition start_;
  TJxSequencePosition end_;
};

struct TJxFlushResult {
  bool IsCanceled = false;
  bool IsCompleted = false;
};

struct TJxReadResult {
  TJxReadOnlySequence Buffer;
  bool IsCanceled = false;
  bool IsCompleted = false;
};

struct TJxPipeOptions {
  int32_t MinimumSegmentSize = 4096;
  // -1: the default (pause at 64, resume at 16 times the minimum segment
  // size). A pause threshold of 0 or less never pauses the writer.
  int64_t PauseWriterThreshold = -1;
  int64_t ResumeWriterThreshold = -1;
};

class TJxPipe;

class TJxPipeWriter {
 public:
  // Writable memory of at least sizeHint bytes (a whole segment when 0).
  std::span<uint8_t> GetMemory(int32_t sizeHint);
  void Advance(int32_t count);
  // Publishes the advanced bytes; a paused writer waits up to timeoutMs
  // (-1 no limit) and then raises OperationCanceledException "The writing
  // timed out after %d milliseconds".
  TJxFlushResult Flush(int32_t timeoutMs = -1, CancellationToken* token = nullptr);
  void Complete(std::exception_ptr error = nullptr);
  void CancelPendingFlush();

 private:
  friend class TJxPipe;
  explicit TJxPipeWriter(TJxPipe* pipe) : pipe_(pipe) {}
  TJxPipe* pipe_;
};

class TJxPipeReader {
 public:
  // False when the reader has to wait for more data.
  bool TryRead(TJxReadResult& result, CancellationToken* token = nullptr);
  void AdvanceTo(TJxSequencePosition consumed) { AdvanceTo(consumed, consumed); }
  void AdvanceTo(TJxSequencePosition consumed, TJxSequencePosition examined);
  void Complete(std::exception_ptr error = nullptr);
  void CancelPendingRead();

 private:
  friend class TJxPipe;
  explicit TJxPipeReader(TJxPipe* pipe) : pipe_(pipe) {}
  TJxPipe* pipe_;
};

class TJxPipe {
 public:
  static constexpr int kMaxSpareSegments = 256;

  explicit TJxPipe(const TJxPipeOptions& options = {});
  ~TJxPipe();
  TJxPipe(const TJxPipe&) = delete;
  TJxPipe& operator=(const TJxPipe&) = delete;

  TJxPipeReader& Reader() { return reader_; }
  TJxPipeWriter& Writer() { return writer_; }

  TJxEventCallMode CallbackCallMode = TJxEventCallMode::ecDirectly;
  // Run (by the call mode) when the reader or a paused writer may go on.
  std::function<void()> OnReaderContinuation;
  std::function<void()> OnWriterContinuation;

  // For tests and the benchmark.
  int64_t UnconsumedLength();
  bool WriterPaused();
  int SpareSegmentCount();
  int ChainLength();

 private:
  friend class TJxPipeWriter;
  friend class TJxPipeReader;
  enum : uint8_t { kWaiting = 1, kCancel = 2, kCompleted = 4 };  // reader state
  enum : uint8_t { kPaused = 1 };                                  // writer state (also kCancel, kCompleted)
  enum : uint8_t { kOpReading = 1, kOpReadingTentative = 2, kOpWriting = 4 };

  std::span<uint8_t> GetMemory(int32_t sizeHint);
  void Advance(int32_t count);
  TJxFlushResult Flush(int32_t timeoutMs, CancellationToken* token);
  bool TryRead(TJxReadResult& result, CancellationToken* token);
  void AdvanceTo(TJxSequencePosition consumed, TJxSequencePosition examined);
  void CompleteWriter(std::exception_ptr error);
  void CompleteReader(std::exception_ptr error);
  void CancelFlush();
  void CancelRead();

  TJxBufferSegment* NewSegment(int32_t sizeHint);
  void ReleaseSegment(TJxBufferSegment* segment);
  void Schedule(const std::function<void()>& continuation);
  static void CancelFlushCallback(void* pipe);
  static void CancelReadCallback(void* pipe);
  void ReleaseAll();

  bool disposed_ = false;
  std::mutex lock_;
  int32_t minimumSegmentSize_;
  int64_t pauseThreshold_;
  int64_t resumeThreshold_;
  uint8_t readerState_ = 0;
  uint8_t writerState_ = 0;
  uint8_t operationState_ = 0;
  std::unique_ptr<TEvent> readerEvent_;
  std::unique_ptr<TEvent> writerEvent_;
  std::exception_ptr readerError_;
  std::exception_ptr writerError_;
  TJxPipeReader reader_;
  TJxPipeWriter writer_;
  int64_t unconsumed_ = 0;
  int64_t unflushed_ = 0;
  int64_t lastExamined_ = -1;
  std::vector<TJxBufferSegment*> spares_;
  TJxBufferSegment* readHead_ = nullptr;
  int32_t readHeadIndex_ = 0;
  TJxBufferSegment* readTail_ = nullptr;
  int32_t readTailIndex_ = 0;
  TJxBufferSegment* writeHead_ = nullptr;
  int32_t writeHeadBytes_ = 0;
};

}  // namespace zq
