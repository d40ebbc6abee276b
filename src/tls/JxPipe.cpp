// The byte pipe and the memory pool (see JxPipe.h).
#include "tls/JxPipe.h"

#include <algorithm>

#include "support/SysUtils.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

// Passes bytes from a writer to a reader through a chain of pooled memory segments. The writer
// takes memory with GetMemory, reports what it filled with Advance and publishes it with Flush;
// the reader gets a view with TryRead and answers with AdvanceTo, which hands used segments back.
// One mutex per pipe guards the chain, counters and state flags, two events wake the two sides,
// and continuations run after the mutex is released. Flush blocks once the bytes the reader has
// not examined reach a threshold. The pool caches freed blocks by size class for all pipes.
constexpr const char* SWriterCompleted = "Writing is not allowed after writer was completed";
constexpr const char* SReaderCompleted = "Reading is not allowed after reader was completed";
constexpr const char* SReadInProgress = "Reading is already in progress";
constexpr const char* SNoRead = "No reading operation to complete";
constexpr const char* SExaminedBeforeConsumed =
    "The examined position must be greater than or equal to the consumed position";
constexpr const char* SExaminedBackwards = "The examined position cannot be less than the previously examined position";
constexpr const char* SAdvancedPast = "The PipeReader has already advanced past the provided position";
constexpr const char* SWriteTimedOut = "The writing timed out after %d milliseconds";

// Runs one continuation on the asynchronous event processor.
class TContinuationEvent : public TJxAsyncEvent {
 public:
  explicit TContinuationEvent(std::function<void()> f) : f_(std::move(f)) {}

 protected:
  void Execute() override { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace

// --- memory pool -----------------------------------------------------------------

TJxMemoryPool::~TJxMemoryPool() {
  // Frees just the cached blocks; rented ones belong to whoever holds them.
  for (auto& c : cache_)
    for (uint8_t* p : c) delete[] p;
}

// Takes the first class that fits, so the block may be larger than asked for and its Size must be
// used. The classes must be in ascending order for the first fit to be the smallest. A size above
// them all gets an exact allocation.
TJxMemoryPool::TBlock TJxMemoryPool::Rent(int32_t size) {
  if (size < 0) throw ArgumentException("size");
  for (int i = 0; i < 4; ++i) {
    if (size > kClassSizes[i]) continue;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!cache_[i].empty()) {
        uint8_t* p = cache_[i].back();
        cache_[i].pop_back();
        return {p, kClassSizes[i]};
      }
    }
    return {new uint8_t[static_cast<size_t>(kClassSizes[i])], kClassSizes[i]};
  }
  return {new uint8_t[static_cast<size_t>(size)], size};
}

// Matches on the exact size, so a block must come back with the Size that Rent gave it. A full
// class or a size outside the classes falls through to delete[].
void TJxMemoryPool::Return(TBlock block) {
  if (block.Data == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (block.Size != kClassSizes[i]) continue;
    std::lock_guard<std::mutex> g(lock_);
    if (cache_[i].size() < static_cast<size_t>(kMaxCachedPerClass)) {
      if (cache_[i].capacity() == 0) cache_[i].reserve(kMaxCachedPerClass);
      cache_[i].push_back(block.Data);
      return;
    }
    break;
  }
  delete[] block.Data;
}

int TJxMemoryPool::CachedCount(int32_t classSize) {
  std::lock_guard<std::mutex> g(lock_);
  for (int i = 0; i < 4; ++i)
    if (kClassSizes[i] == classSize) return static_cast<int>(cache_[i].size());
  return 0;
}

TJxMemoryPool& JxMemoryPool() {
  static TJxMemoryPool* pool = [] {
    auto* p = new TJxMemoryPool();  // lives to process exit: pipes may outlive static destruction
    RegisterProcessLock(p->lock_, TProcessLockRank::TlsMemoryPool);
    return p;
  }();
  return *pool;
}

namespace {
ZQ_MAKE_AT_LOAD(kPoolMade, JxMemoryPool());  // its lock registered then too
}  // namespace

// --- sequences ----------------------------------------------------------------------

TJxReadOnlySequence::TJxReadOnlySequence(TJxBufferSegment* startSegment, int32_t startIndex,
                                         TJxBufferSegment* endSegment, int32_t endIndex) {
  if (startSegment == nullptr || endSegment == nullptr || startIndex < 0 || endIndex < 0) throw ArgumentException();
  start_ = {startSegment, startIndex};
  end_ = {endSegment, endIndex};
}

void TJxReadOnlySequence::ThrowEndNotReached() {
  throw InvalidOperationException("End position was not reached during enumeration");
}

void TJxReadOnlySequence::ForEach(const std::function<void(const uint8_t*, int32_t)>& f) const {
  Enumerate([&](const uint8_t* p, int32_t n) { f(p, n); });
}

// --- reader and writer forward to the pipe -------------------------------------------

std::span<uint8_t> TJxPipeWriter::GetMemory(int32_t sizeHint) { return pipe_->GetMemory(sizeHint); }
void TJxPipeWriter::Advance(int32_t count) { pipe_->Advance(count); }
TJxFlushResult TJxPipeWriter::Flush(int32_t timeoutMs, CancellationToken* token) { return pipe_->Flush(timeoutMs, token); }
void TJxPipeWriter::Complete(std::exception_ptr error) { pipe_->CompleteWriter(std::move(error)); }
void TJxPipeWriter::CancelPendingFlush() { pipe_->CancelFlush(); }
bool TJxPipeReader::TryRead(TJxReadResult& result, CancellationToken* token) { return pipe_->TryRead(result, token); }
void TJxPipeReader::AdvanceTo(TJxSequencePosition consumed, TJxSequencePosition examined) {
  pipe_->AdvanceTo(consumed, examined);
}
void TJxPipeReader::Complete(std::exception_ptr error) { pipe_->CompleteReader(std::move(error)); }
void TJxPipeReader::CancelPendingRead() { pipe_->CancelRead(); }

// --- pipe ----------------------------------------------------------------------------

TJxPipe::TJxPipe(const TJxPipeOptions& options)
    : minimumSegmentSize_(std::max<int32_t>(1, options.MinimumSegmentSize)),
      pauseThreshold_(options.PauseWriterThreshold == -1 ? 64LL * minimumSegmentSize_ : options.PauseWriterThreshold),
      resumeThreshold_(options.ResumeWriterThreshold == -1 ? 16LL * minimumSegmentSize_
                                                           : options.ResumeWriterThreshold),
      readerEvent_(CreateEventObject(false)),
      writerEvent_(CreateEventObject(true)),
      reader_(this),
      writer_(this) {
  spares_.reserve(16);
}

TJxPipe::~TJxPipe() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ReleaseAll();
  }
  readerEvent_->SetEvent();
  writerEvent_->SetEvent();
  // Spares carry no memory block: ReleaseSegment gave it back before parking them.
  for (TJxBufferSegment* s : spares_) delete s;
}

void TJxPipe::ReleaseAll() {
  // A second call does nothing, and GetMemory refuses once the flag is set.
  if (disposed_) return;
  disposed_ = true;
  TJxBufferSegment* s = readHead_;
  bool writeHeadSeen = false;
  while (s) {
    TJxBufferSegment* next = s->Next;
    if (s == writeHead_) writeHeadSeen = true;
    JxMemoryPool().Return(s->Array);
    delete s;
    s = next;
  }
  // A write segment that the walk did not meet is freed on its own, and only if there was no read
  // chain, so no segment is deleted twice.
  if (writeHead_ && !writeHeadSeen && readHead_ == nullptr) {
    JxMemoryPool().Return(writeHead_->Array);
    delete writeHead_;
  }
  readHead_ = readTail_ = writeHead_ = nullptr;
}

// Reuses a parked segment object if there is one, but rents its block anew. RunningIndex stays
// zero for the first segment of a chain; GetMemory sets it for later ones.
TJxBufferSegment* TJxPipe::NewSegment(int32_t sizeHint) {
  TJxBufferSegment* s;
  if (!spares_.empty()) {
    s = spares_.back();
    spares_.pop_back();
  } else {
    s = new TJxBufferSegment();
  }
  s->Array = JxMemoryPool().Rent(std::max(sizeHint, minimumSegmentSize_));
  s->End = 0;
  s->RunningIndex = 0;
  s->Next = nullptr;
  return s;
}

void TJxPipe::ReleaseSegment(TJxBufferSegment* s) {
  JxMemoryPool().Return(s->Array);
  s->Array = {};
  s->Next = nullptr;
  if (spares_.size() < static_cast<size_t>(kMaxSpareSegments))
    spares_.push_back(s);
  else
    delete s;
}

// Must be called without lock_: in synchronous mode the continuation runs right here and may call
// back into the pipe, and the mutex is not recursive. Callers therefore copy the function under
// the lock and schedule it afterwards.
void TJxPipe::Schedule(const std::function<void()>& continuation) {
  if (!continuation) return;
  if (CallbackCallMode == TJxEventCallMode::ecAsynchronous) {
    StartAsyncEventProcessor();
    (new TContinuationEvent(continuation))->Notify(TJxEventCallMode::ecAsynchronous);
  } else {
    continuation();
  }
}

std::span<uint8_t> TJxPipe::GetMemory(int32_t sizeHint) {
  std::lock_guard<std::mutex> g(lock_);
  if (writerState_ & kCompleted) throw InvalidOperationException(SWriterCompleted);
  if (sizeHint < 0) throw ArgumentException("SizeHint");
  if (disposed_) throw InvalidOperationException(SWriterCompleted);
  const int32_t want = std::max(sizeHint, 1);
  // Marks that the writer holds a span, which keeps AdvanceTo from releasing the write segment
  // until Flush clears the flag.
  operationState_ |= kOpWriting;
  if (writeHead_) {
    // Advanced but unflushed bytes lie between End and End + writeHeadBytes_, so a second
    // GetMemory before the flush continues behind them.
    const int32_t free = writeHead_->Array.Size - writeHead_->End - writeHeadBytes_;
    if (free >= want) return {writeHead_->Array.Data + writeHead_->End + writeHeadBytes_, static_cast<size_t>(free)};
    // Pending bytes go into End when the segment is closed, yet the reader does not see them: its
    // view stops at readTail_ and readTailIndex_, which only Flush moves forward.
    writeHead_->End += writeHeadBytes_;
    writeHeadBytes_ = 0;
    TJxBufferSegment* s = NewSegment(sizeHint);
    // The stream position of the segment's first byte: if the first segment closes with 4000
    // bytes, the next starts at 4000. AdvanceTo compares positions by it.
    s->RunningIndex = writeHead_->RunningIndex + writeHead_->End;
    writeHead_->Next = s;
    writeHead_ = s;
  } else {
    TJxBufferSegment* s = NewSegment(sizeHint);
    readHead_ = readTail_ = writeHead_ = s;
    readHeadIndex_ = readTailIndex_ = 0;
  }
  return {writeHead_->Array.Data + writeHead_->End, static_cast<size_t>(writeHead_->Array.Size - writeHead_->End)};
}

void TJxPipe::Advance(int32_t count) {
  std::lock_guard<std::mutex> g(lock_);
  const int32_t free = writeHead_ ? writeHead_->Array.Size - writeHead_->End - writeHeadBytes_ : 0;
  if (count < 0 || count > free) throw ArgumentException("Count");
  // unflushed_ counts over all segments since the last flush, writeHeadBytes_ only within the
  // current one.
  unflushed_ += count;
  writeHeadBytes_ += count;
}

TJxFlushResult TJxPipe::Flush(int32_t timeoutMs, CancellationToken* token) {
  std::function<void()> readerContinuation;
  bool mustWait;
  {
    std::lock_guard<std::mutex> g(lock_);
    operationState_ &= static_cast<uint8_t>(~kOpWriting);
    if (unflushed_ > 0) {
      writeHead_->End += writeHeadBytes_;
      readTail_ = writeHead_;
      readTailIndex_ = writeHead_->End;
      const int64_t before = unconsumed_;
      unconsumed_ += unflushed_;
      // Pauses only when this flush crosses the threshold. With the default of 64 segments of 4096
      // bytes, going from 260000 to 264000 passes 262144. A completed reader would not resume the
      // writer, so it does not pause it either.
      if (pauseThreshold_ > 0 && before < pauseThreshold_ && unconsumed_ >= pauseThreshold_ &&
          !(readerState_ & kCompleted)) {
        writerState_ |= kPaused;
        writerEvent_->ResetEvent();
      }
      unflushed_ = 0;
      writeHeadBytes_ = 0;
      readerState_ &= static_cast<uint8_t>(~kWaiting);
      readerEvent_->SetEvent();
      readerContinuation = OnReaderContinuation;
    }
    mustWait = (writerState_ & kPaused) && !(writerState_ & kCancel);
  }
  // The reader is notified before the writer blocks, since it is the reader that has to make room.
  Schedule(readerContinuation);
  if (mustWait) {
    const TCancelCallback cb{&TJxPipe::CancelFlushCallback, this};
    if (token) token->Register(cb);
    // The thread's wait: a deadline bounds it and an interrupt ends it.
    bool signalled;
    try {
      signalled = WaitEvent(*writerEvent_, timeoutMs < 0 ? -1 : timeoutMs);
    } catch (...) {
      // The callback holds a bare pointer to this pipe, so it must come off the token on the
      // exception path too.
      if (token) token->Unregister(cb);
      throw;
    }
    if (token) token->Unregister(cb);
    // The bytes were published above, so a timeout does not take them back; writing them again
    // would duplicate them.
    if (!signalled) throw OperationCanceledException(Format(SWriteTimedOut, {timeoutMs}));
  }
  std::lock_guard<std::mutex> g(lock_);
  TJxFlushResult r;
  r.IsCanceled = (writerState_ & kCancel) != 0;
  // A cancel is used up by one Flush.
  writerState_ &= static_cast<uint8_t>(~kCancel);
  r.IsCompleted = (readerState_ & kCompleted) != 0;
  if (r.IsCompleted && readerError_) std::rethrow_exception(readerError_);
  return r;
}

void TJxPipe::CancelFlushCallback(void* pipe) { static_cast<TJxPipe*>(pipe)->CancelFlush(); }
void TJxPipe::CancelReadCallback(void* pipe) { static_cast<TJxPipe*>(pipe)->CancelRead(); }

void TJxPipe::CancelFlush() {
  std::function<void()> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    writerState_ |= kCancel;
    writerEvent_->SetEvent();
    c = OnWriterContinuation;
  }
  Schedule(c);
}

void TJxPipe::CancelRead() {
  std::function<void()> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    readerState_ |= kCancel;
    readerEvent_->SetEvent();
    c = OnReaderContinuation;
  }
  Schedule(c);
}

// Does not wait for data: with nothing new it returns false, and readerEvent_ or the continuation
// signals when to try again. After a true result AdvanceTo must come before the next TryRead, even
// if the read was cancelled.
bool TJxPipe::TryRead(TJxReadResult& result, CancellationToken* token) {
  std::lock_guard<std::mutex> g(lock_);
  if (readerState_ & kCompleted) throw InvalidOperationException(SReaderCompleted);
  if (operationState_ & (kOpReading | kOpReadingTentative)) throw InvalidOperationException(SReadInProgress);
  if ((readerState_ & kWaiting) && !(readerState_ & kCancel)) {
    if (token) token->Register(TCancelCallback{&TJxPipe::CancelReadCallback, this});
    return false;
  }
  result = TJxReadResult();
  result.IsCanceled = (readerState_ & kCancel) != 0;
  readerState_ &= static_cast<uint8_t>(~kCancel);
  result.IsCompleted = (writerState_ & kCompleted) != 0;
  if (result.IsCompleted && writerError_) std::rethrow_exception(writerError_);
  if (readHead_) result.Buffer = TJxReadOnlySequence(readHead_, readHeadIndex_, readTail_, readTailIndex_);
  operationState_ |= result.IsCanceled ? kOpReadingTentative : kOpReading;
  return true;
}

// consumed gives bytes up for good, while examined says how far the reader has looked. The checks
// that throw come before the first change to the pipe's state, so a refused call leaves the read
// open.
void TJxPipe::AdvanceTo(TJxSequencePosition consumed, TJxSequencePosition examined) {
  std::function<void()> writerContinuation;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (readerState_ & kCompleted) throw InvalidOperationException(SReaderCompleted);
    if (!(operationState_ & (kOpReading | kOpReadingTentative))) throw InvalidOperationException(SNoRead);
    if (examined.Absolute() < consumed.Absolute()) throw InvalidOperationException(SExaminedBeforeConsumed);
    // The consumed segment must still be in the chain.
    if (consumed.Segment) {
      TJxBufferSegment* s = readHead_;
      while (s && s != consumed.Segment) s = s->Next;
      if (s == nullptr || (s == readHead_ && consumed.Index < readHeadIndex_))
        throw InvalidOperationException(SAdvancedPast);
    }
    const int64_t examinedAt = examined.Segment ? examined.Absolute() : -1;
    if (examinedAt >= 0) {
      const int64_t base =
          lastExamined_ >= 0 ? lastExamined_ : (readHead_ ? readHead_->RunningIndex + readHeadIndex_ : 0);
      // Back-pressure follows examined bytes, not consumed ones. After 100 flushed bytes with 40
      // consumed and 100 examined, unconsumed_ drops to 0 though 60 bytes stay; once 50 more are
      // flushed, examining up to 150 gives a distance of 150 - 100 = 50.
      const int64_t distance = examinedAt - base;
      if (distance < 0 || distance > unconsumed_) throw InvalidOperationException(SExaminedBackwards);
      const int64_t before = unconsumed_;
      unconsumed_ -= distance;
      lastExamined_ = examinedAt;
      // The default mark of 16 segments lies well below the pause mark of 64, so the writer does
      // not stop and start on each small read.
      if (resumeThreshold_ > 0 && before >= resumeThreshold_ && unconsumed_ < resumeThreshold_ &&
          (writerState_ & kPaused)) {
        writerState_ &= static_cast<uint8_t>(~kPaused);
        writerEvent_->SetEvent();
        writerContinuation = OnWriterContinuation;
      }
    }
    if (consumed.Segment) {
      const bool allConsumed = consumed.Segment == readTail_ && consumed.Index == readTailIndex_;
      // Segments wholly before the consumed position go back.
      while (readHead_ != consumed.Segment) {
        TJxBufferSegment* next = readHead_->Next;
        ReleaseSegment(readHead_);
        readHead_ = next;
      }
      readHeadIndex_ = consumed.Index;
      if (allConsumed && writeHead_ == readTail_ && writeHeadBytes_ == 0) {
        if (operationState_ & kOpWriting) {
          // The writer may still be filling this segment, so it stays and only the read index
          // moves to its end.
          readHeadIndex_ = writeHead_->End;
        } else {
          ReleaseSegment(readHead_);
          readHead_ = readTail_ = writeHead_ = nullptr;
          readHeadIndex_ = readTailIndex_ = 0;
          lastExamined_ = -1;
        }
      }
    }
    // A flush since TryRead has moved the read tail, so examined no longer matches it and the next
    // TryRead succeeds at once. Once the writer has completed, the reader is not made to wait, so
    // that it gets to see IsCompleted.
    const bool examinedAll = readHead_ == nullptr || (examined.Segment == readTail_ && examined.Index == readTailIndex_);
    if (examinedAll && !(writerState_ & kCompleted)) {
      readerState_ |= kWaiting;
      readerEvent_->ResetEvent();
    }
    operationState_ &= static_cast<uint8_t>(~(kOpReading | kOpReadingTentative));
  }
  Schedule(writerContinuation);
}

// Bytes advanced but not flushed are not published here, so Flush has to come first. Clearing
// kWaiting lets the next TryRead report the completion or rethrow the error.
void TJxPipe::CompleteWriter(std::exception_ptr error) {
  std::function<void()> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    writerState_ |= kCompleted;
    writerError_ = std::move(error);
    readerState_ &= static_cast<uint8_t>(~kWaiting);
    readerEvent_->SetEvent();
    c = OnReaderContinuation;
  }
  Schedule(c);
}

// Lifts a pause and wakes a blocked Flush, which then reports IsCompleted or rethrows the error.
// The segments stay allocated until the pipe is destroyed.
void TJxPipe::CompleteReader(std::exception_ptr error) {
  std::function<void()> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    readerState_ |= kCompleted;
    readerError_ = std::move(error);
    writerState_ &= static_cast<uint8_t>(~kPaused);
    writerEvent_->SetEvent();
    c = OnWriterContinuation;
  }
  Schedule(c);
}

// Bytes flushed but not yet examined; this can be zero while examined bytes that were not consumed
// remain in the chain.
int64_t TJxPipe::UnconsumedLength() {
  std::lock_guard<std::mutex> g(lock_);
  return unconsumed_;
}

bool TJxPipe::WriterPaused() {
  std::lock_guard<std::mutex> g(lock_);
  return (writerState_ & kPaused) != 0;
}

int TJxPipe::SpareSegmentCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(spares_.size());
}

// Walks on from the read head past the read tail, so segments with unflushed data count too.
int TJxPipe::ChainLength() {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (TJxBufferSegment* s = readHead_; s; s = s->Next) ++n;
  return n;
}

}  // namespace zq
