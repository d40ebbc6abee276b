// Transport contract: buffered reads, retrying writes, once-only close, and
// the receive thread of the asynchronous receive.
#include "transport/ZqVio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/ProcessLocks.h"

namespace zq {

// The receive thread of a transport. Paused (wake event reset, no callback)
// between receives; while a receive is pending it waits for data and calls
// the callback each time data is ready. It ends when told to or when the
// transport closes, and then closes the transport itself.
class TAsyncReceiveThread {
 public:
  TAsyncReceiveThread(TZqVio& vio, TAsyncCallback callback, uint8_t* buffer, int32_t offset, int32_t count)
      : vio_(vio), callback_(std::move(callback)), buffer_(buffer), offset_(offset), count_(count) {
    wake_.SetEvent();
  }
  ~TAsyncReceiveThread() {
    Terminate();
    if (!thread_.joinable()) return;
    if (IsCurrentThread())
      thread_.detach();  // freed on itself: nothing left to wait for
    else
      thread_.join();
  }
  // Waits for the thread to end (not on itself).
  void Join() {
    if (thread_.joinable() && !IsCurrentThread()) thread_.join();
  }
  TAsyncReceiveThread(const TAsyncReceiveThread&) = delete;
  TAsyncReceiveThread& operator=(const TAsyncReceiveThread&) = delete;

  void Start() { thread_ = StartThread([this] { Execute(); }); }
  bool IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  bool Finished() const { return finished_.load(); }
  bool Pending() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return static_cast<bool>(callback_);
  }
  void Restart(TAsyncCallback callback, uint8_t* buffer, int32_t offset, int32_t count) {
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      callback_ = std::move(callback);
      buffer_ = buffer;
      offset_ = offset;
      count_ = count;
    }
    wake_.SetEvent();
  }
  void Pause() {
    wake_.ResetEvent();
    std::lock_guard<std::recursive_mutex> g(lock_);
    callback_ = nullptr;
  }
  void Terminate() {
    terminated_.store(true);
    wake_.SetEvent();
  }
  // The receive EndReceive completes.
  void Target(uint8_t*& buffer, int32_t& offset, int32_t& count) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    buffer = buffer_;
    offset = offset_;
    count = count_;
  }

 private:
  bool Stopped() const { return terminated_.load() || vio_.Closed(); }

  void Execute() {
    vio_.AsyncFinished().ResetEvent();
    try {
      while (!Stopped()) {
        if (wake_.WaitFor(kInfinite) != TWaitResult::wrSignaled) continue;
        if (Stopped()) break;
        if (!vio_.WaitForData(-1)) continue;
        if (Stopped()) break;
        // Re-entrant: the callback may end the receive on this thread,
        // clearing callback_, so the call runs on a copy.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (TAsyncCallback callback = callback_) callback(TAsyncResult());
      }
    } catch (...) {
      // The receive ends with the transport closed; nothing to report to.
    }
    try {
      vio_.Close();
    } catch (...) {
    }
    vio_.AsyncFinished().SetEvent();
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      callback_ = nullptr;
    }
    finished_.store(true);
  }

  TZqVio& vio_;
  std::recursive_mutex lock_;  // guards the callback and the receive target
  TAsyncCallback callback_;
  uint8_t* buffer_;
  int32_t offset_;
  int32_t count_;
  TEvent wake_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

void RaiseFunctionMustBeOverriden(const char* qualifiedName) {
  throw Exception(Format(zqvio::SFunctionMustBeOverriden, {qualifiedName}));
}

void RaiseProcedureMustBeOverriden(const char* qualifiedName) {
  throw Exception(Format(zqvio::SProcedureMustBeOverriden, {qualifiedName}));
}

TZqVio::TZqVio() = default;

TZqVio::~TZqVio() {
  // Concrete transports have closed (and so stopped the thread) already;
  // a thread still here is stopped before anything goes.
  ReleaseAsyncThread();
}

int32_t TZqVio::GetTimeout() { return GetReceiveTimeout(); }

void TZqVio::SetTimeout(int32_t value) {
  SetReceiveTimeout(value);
  SetConnectionTimeout(value);
}

int32_t TZqVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

bool TZqVio::TryConnect() {
  closed_.store(false);
  readCount_ = 0;
  readPos_ = 0;
  readBuffer_.resize(kReadBufferSize);
  return false;
}

bool TZqVio::WaitForData(int32_t) { RaiseFunctionMustBeOverriden("TZqVio.WaitForData"); }

void TZqVio::SetOnClose(TNotifyEvent event) {
  std::lock_guard<std::mutex> guard(lock_);
  onClose_ = std::move(event);
}

TZqVio::TNotifyEvent TZqVio::GetOnClose() {
  std::lock_guard<std::mutex> guard(lock_);
  return onClose_;
}

void TZqVio::FireOnClose() {
  TNotifyEvent event;
  const std::thread::id self = std::this_thread::get_id();
  {
    // Taken and recorded as running in one step, so that AwaitCloseHandlers
    // sees every handler no longer installed but not yet returned.
    std::lock_guard<std::mutex> guard(lock_);
    event.swap(onClose_);
    if (!event) return;
    closeHandlerThreads_.push_back(self);
  }
  struct TDone {
    TZqVio* vio;
    std::thread::id self;
    ~TDone() {
      {
        std::lock_guard<std::mutex> guard(vio->lock_);
        auto& threads = vio->closeHandlerThreads_;
        threads.erase(std::find(threads.begin(), threads.end(), self));
      }
      vio->closeHandlerDone_.notify_all();
    }
  } done{this, self};
  try {
    event(this);
  } catch (...) {
    // A close notification must not turn a close into a failure.
  }
}

void TZqVio::AwaitCloseHandlers() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  // A handler running on this thread (the caller is inside it) is not
  // waited for.
  closeHandlerDone_.wait(guard, [&] {
    return std::all_of(closeHandlerThreads_.begin(), closeHandlerThreads_.end(),
                       [&](const std::thread::id& id) { return id == self; });
  });
}

void TZqVio::Close() { CloseAndFire(true); }

void TZqVio::CloseLeavingReceiveThread() {
  if (std::shared_ptr<TAsyncReceiveThread> thread = AsyncThread()) thread->Terminate();
  CloseAndFire(false);
}

void TZqVio::CloseAndFire(bool joinReceiveThread) {
  // The close handler runs last, after the receive thread has ended (when
  // it is waited for).
  struct FireOnExit {
    TZqVio* vio;
    ~FireOnExit() { vio->FireOnClose(); }
  } fire{this};
  struct ReleaseOnExit {
    TZqVio* vio;
    bool join;
    ~ReleaseOnExit() {
      if (join) vio->ReleaseAsyncThread();
    }
  } release{this, joinReceiveThread};

  if (closed_.load()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  ShutdownSend();
  DoClose();
}

std::shared_ptr<TAsyncReceiveThread> TZqVio::AsyncThread() {
  std::lock_guard<std::mutex> guard(lock_);
  return asyncThread_;
}

void TZqVio::ReleaseAsyncThread() {
  std::shared_ptr<TAsyncReceiveThread> thread;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!asyncThread_ || asyncThread_->IsCurrentThread()) return;
    thread = std::move(asyncThread_);
  }
  // Told to end, woken and waited for outside the lock, which its closing
  // of the transport takes.
  thread->Terminate();
  thread->Join();
}

void TZqVio::StartReceive(uint8_t* buffer, int32_t offset, int32_t count, TAsyncCallback callback) {
  std::shared_ptr<TAsyncReceiveThread> thread;
  std::shared_ptr<TAsyncReceiveThread> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A thread that has ended is replaced.
    if (asyncThread_ && asyncThread_->Finished() && !asyncThread_->IsCurrentThread()) ended = std::move(asyncThread_);
    if (!asyncThread_) {
      // The thread is this transport's before it runs.
      asyncThread_ = std::make_shared<TAsyncReceiveThread>(*this, std::move(callback), buffer, offset, count);
      asyncThread_->Start();
      return;
    }
    thread = asyncThread_;
  }
  thread->Restart(std::move(callback), buffer, offset, count);
}

void TZqVio::BeginReceive(uint8_t* buffer, int32_t offset, int32_t count, TAsyncCallback callback, void*,
                          TAsyncResult& asyncResult) {
  if (const auto thread = AsyncThread(); thread && thread->Pending()) throw Exception(zqvio::SVioError);
  asyncResult.reset();
  StartReceive(buffer, offset, count, std::move(callback));
}

int32_t TZqVio::EndReceive(const TAsyncResult&) {
  const std::shared_ptr<TAsyncReceiveThread> thread = AsyncThread();
  if (!thread || !thread->Pending()) throw Exception(zqvio::SVioError);
  thread->Pause();
  uint8_t* buffer = nullptr;
  int32_t offset = 0, count = 0;
  thread->Target(buffer, offset, count);
  const int32_t result = GetConnected() && buffer ? ReadNoWait(buffer, offset, count) : 0;
  if (result <= 0) {
    thread->Terminate();
    if (!LastError().empty() && !Closed()) RaiseLastError("");
  }
  return result;
}

void TZqVio::SetAsyncReceive(bool enabled) {
  if (enabled != asyncReceive_) {
    asyncReceive_ = enabled;
    if (enabled) {
      StartReceive(nullptr, 0, 0, [this](const TAsyncResult&) {
        if (OnAsyncReceive) OnAsyncReceive(this);
      });
      return;
    }
  } else if (enabled) {
    return;
  }
  if (const auto thread = AsyncThread()) thread->Pause();
}

void TZqVio::StopAsyncReceive() {
  if (const auto thread = AsyncThread()) thread->Terminate();
}

int32_t TZqVio::ServeBuffered(uint8_t* buffer, int32_t& offset, int32_t& count) {
  int32_t n = std::min(readCount_ - readPos_, count);
  if (n <= 0) return 0;
  std::memcpy(buffer + offset, readBuffer_.data() + readPos_, static_cast<size_t>(n));
  readPos_ += n;
  offset += n;
  count -= n;
  if (readPos_ == readCount_) {
    readPos_ = 0;
    readCount_ = 0;
  }
  return n;
}

int32_t TZqVio::BufferedRead(uint8_t* buffer, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  int32_t result = ServeBuffered(buffer, offset, count);
  if (count == 0) return result;
  // The read-ahead buffer is empty here.
  if (count < kDirectReadThreshold) {
    if (readBuffer_.size() < static_cast<size_t>(kReadBufferSize)) readBuffer_.resize(kReadBufferSize);
    int32_t got = ReadNoWait(readBuffer_.data(), 0, kReadBufferSize);
    readCount_ = std::max(got, 0);
    readPos_ = 0;
    // A failure ends the read: another attempt would only replace its
    // reason (a failure without a system code has a text only).
    if (readCount_ == 0 && (LastErrorCode() != 0 || !LastError().empty())) return result;
    result += ServeBuffered(buffer, offset, count);
  }
  while (count > 0) {
    int32_t n = ReadNoWait(buffer, offset, count);
    if (n <= 0) return result;
    result += n;
    offset += n;
    count -= n;
  }
  return result;
}

int32_t TZqVio::RetryingWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t result = 0;
  int tries = 3;
  while (count > 0) {
    int32_t n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      result += n;
      offset += n;
      count -= n;
      tries = 3;
      continue;
    }
    // A failure (a time-out included) ends the write at once: only a call
    // that moved nothing and reported nothing is tried again.
    if (LastErrorCode() != 0 || !LastError().empty()) break;
    if (--tries == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result;
}

int32_t TZqVio::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  return BufferedRead(buffer, offset, count);
}

int32_t TZqVio::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return RetryingWrite(buffer, offset, count);
}

namespace {
void CheckRange(size_t size, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > size)
    throw Exception(zqvio::SInvalidInputArgs);
}
}  // namespace

int32_t TZqVio::Read(TBytes& buffer, int32_t offset, int32_t count) {
  CheckRange(buffer.size(), offset, count);
  return count == 0 ? 0 : Read(buffer.data(), offset, count);
}

int32_t TZqVio::Write(const TBytes& buffer, int32_t offset, int32_t count) {
  CheckRange(buffer.size(), offset, count);
  return count == 0 ? 0 : Write(buffer.data(), offset, count);
}

}  // namespace zq
