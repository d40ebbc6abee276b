// Interval thread, asynchronous event processor and one-shot events. The
// lock order is stated in the header; each function below keeps to it by
// copying what it needs under a lock and calling out only after releasing
// it.
#include "support/JxThread.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <unordered_map>

#include "support/ProcessLocks.h"

namespace zq {

// ---------------------------------------------------------------------------
// Exception reporting.

namespace {

std::mutex gHookLock;
TExceptionHook gHook;
const TProcessLockEntry kHookLockEntry(gHookLock, TProcessLockRank::ExceptionHook);

void DefaultReport(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    std::fprintf(stderr, "Unhandled %s in a worker thread: %s\n", ex.ClassName(), ex.what());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "Unhandled exception in a worker thread: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "Unhandled exception of unknown type in a worker thread\n");
  }
}

}  // namespace

void SetApplicationExceptionHook(TExceptionHook hook) {
  std::lock_guard<std::mutex> lk(gHookLock);
  gHook = std::move(hook);
}

void HandleThreadException(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  TExceptionHook hook;
  {
    std::lock_guard<std::mutex> lk(gHookLock);
    hook = gHook;
  }
  try {
    if (hook)
      hook(e);
    else
      DefaultReport(e);
  } catch (...) {
    std::fprintf(stderr, "The application exception hook raised an exception\n");
  }
}

// ---------------------------------------------------------------------------
// TThread

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void* TThread::Run(void* self) {
  auto* thread = static_cast<TThread*>(self);
  thread->id_.store(std::this_thread::get_id());
  try {
    thread->Execute();
  } catch (...) {
    HandleThreadException(std::current_exception());
  }
  thread->finished_.store(true, std::memory_order_release);
  return nullptr;
}

void TThread::Start() {
  std::lock_guard<std::mutex> lk(joinLock_);
  if (started_) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize_ > 0) pthread_attr_setstacksize(&attr, stackSize_);
  const int rc = StartPosixThread(&thread_, &attr, &TThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Exception(Format("Cannot create thread: %s", {std::string(std::strerror(rc))}));
  started_ = true;
}

bool TThread::IsCurrentThread() const noexcept { return id_.load() == std::this_thread::get_id(); }

void TThread::WaitFor() {
  if (IsCurrentThread()) return;
  std::lock_guard<std::mutex> lk(joinLock_);
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

// ---------------------------------------------------------------------------
// TJxIntervalThread

TJxIntervalThread::TJxIntervalThread() : wake_(CreateEventObject(false)) {
  thread_ = StartThread([this] { Execute(); });
}

TJxIntervalThread::~TJxIntervalThread() {
  terminated_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lk(mu_);
    enabled_ = false;
  }
  wake_->SetEvent();
  if (thread_.joinable()) thread_.join();
}

bool TJxIntervalThread::GetEnabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return enabled_;
}

uint32_t TJxIntervalThread::GetInterval() const {
  std::lock_guard<std::mutex> lk(mu_);
  return interval_;
}

TNotifyEvent TJxIntervalThread::GetOnTimer() const {
  std::lock_guard<std::mutex> lk(mu_);
  return onTimer_;
}

template <class T>
void TJxIntervalThread::Change(T& field, const T& value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (field == value) return;
  field = value;
  if (CallsAllowed()) wake_->SetEvent();
}

void TJxIntervalThread::SetEnabled(bool value) { Change(enabled_, value); }
void TJxIntervalThread::SetInterval(uint32_t value) { Change(interval_, value); }
void TJxIntervalThread::SetOnTimer(const TNotifyEvent& value) { Change(onTimer_, value); }

void TJxIntervalThread::Execute() {
  // The wake event is reset after each wait and the settings are read anew
  // before the next one, so a change signalled at any point is seen.
  while (!terminated_.load(std::memory_order_acquire)) {
    bool timed;
    uint32_t interval;
    {
      std::lock_guard<std::mutex> lk(mu_);
      timed = CallsAllowed();
      interval = interval_;
    }
    if (timed) {
      if (wake_->WaitFor(interval) == TWaitResult::wrTimeout) {
        TNotifyEvent handler;
        {
          std::lock_guard<std::mutex> lk(mu_);
          if (enabled_) handler = onTimer_;
        }
        if (handler.Assigned() && !terminated_.load(std::memory_order_acquire)) {
          try {
            handler(this);
          } catch (...) {
            HandleThreadException(std::current_exception());
            break;
          }
        }
      }
    } else {
      wake_->WaitFor(kInfinite);
    }
    wake_->ResetEvent();
  }
  finished_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TJxIntervalProcessor

TJxIntervalProcessor::TJxIntervalProcessor(TObject* owner)
    : owner_(owner), thread_(std::make_unique<TJxIntervalThread>()) {}

TJxIntervalProcessor::~TJxIntervalProcessor() = default;

// ---------------------------------------------------------------------------
// TJxAsyncEventProcessor

TJxAsyncEventProcessor::TJxAsyncEventProcessor() : work_(CreateEventObject(false)), queue_(kInitialSlots) {
  worker_ = StartThread([this] { WorkerLoop(); });
}

TJxAsyncEventProcessor::~TJxAsyncEventProcessor() {
  terminated_.store(true, std::memory_order_release);
  work_->SetEvent();
  if (worker_.joinable()) worker_.join();
}

void TJxAsyncEventProcessor::Post(const TMethod& method) {
  if (!method.Assigned()) return;
  std::lock_guard<std::mutex> lk(lock_);
  for (size_t i = 0; i < count_; ++i)
    if (queue_[i] == method) return;
  if (count_ == queue_.size()) queue_.resize(queue_.size() * 2);
  queue_[count_++] = method;
  work_->SetEvent();
}

void TJxAsyncEventProcessor::Remove(const TMethod& method) {
  std::unique_lock<std::mutex> lk(lock_);
  for (size_t i = 0; i < count_; ++i) {
    if (queue_[i] == method) {
      for (size_t j = i + 1; j < count_; ++j) queue_[j - 1] = queue_[j];
      queue_[--count_] = TMethod{};
      break;
    }
  }
  if (runningThread_ == std::thread::id() || !(current_ == method)) return;
  if (runningThread_ == std::this_thread::get_id()) return;  // a method removing itself
  const uint64_t seen = runsEnded_;
  runEnded_.wait(lk, [&] { return runsEnded_ != seen; });
}

size_t TJxAsyncEventProcessor::QueuedCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  return count_;
}

size_t TJxAsyncEventProcessor::Capacity() const {
  std::lock_guard<std::mutex> lk(lock_);
  return queue_.size();
}

bool TJxAsyncEventProcessor::ProcessNext() {
  TMethod method;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (count_ == 0) {
      work_->ResetEvent();
      return false;
    }
    method = queue_[0];
    for (size_t j = 1; j < count_; ++j) queue_[j - 1] = queue_[j];
    queue_[--count_] = TMethod{};
    current_ = method;
    runningThread_ = std::this_thread::get_id();
  }
  try {
    method();
  } catch (...) {
    HandleThreadException(std::current_exception());
  }
  {
    std::lock_guard<std::mutex> lk(lock_);
    current_ = TMethod{};
    runningThread_ = std::thread::id();
    ++runsEnded_;
  }
  runEnded_.notify_all();
  return true;
}

void TJxAsyncEventProcessor::WorkerLoop() {
  for (;;) {
    work_->WaitFor(kInfinite);
    if (terminated_.load(std::memory_order_acquire)) break;
    try {
      ProcessNext();
    } catch (...) {
      // ProcessNext reports what the method raised; nothing else can escape
    }
  }
}

// ---------------------------------------------------------------------------
// The process-wide processor and the pending events.

namespace {

std::mutex gStartLock;
std::atomic<TJxAsyncEventProcessor*> gProcessor{nullptr};

// Events posted and not yet run, by ticket. An entry is the queue's claim on
// its event: whoever erases it (the run that ends, or Cancel / Free) frees
// the event; Tickets are never reused, so a stale ticket finds nothing.
struct PendingEntry {
  TJxAsyncEvent* event;
  std::thread::id runner;  // set while Execute runs
};

std::mutex gPendingLock;
uint64_t gLastTicket = 0;
std::unordered_map<uint64_t, PendingEntry>& Pending() {
  static auto* pending = new std::unordered_map<uint64_t, PendingEntry>();  // lives until exit
  return *pending;
}

// The worker of the processor a child of fork() inherits does not run there:
// the child lets that processor go untouched (never stopped, joined or
// freed, and its queue never run) and starts a processor of its own at the
// next post. Events still pending stay claimable by their tickets.
void ForgetInheritedProcessor() { gProcessor.store(nullptr, std::memory_order_release); }

const TProcessLockEntry kStartLockEntry(gStartLock, TProcessLockRank::AsyncProcessorStart);
const TProcessLockEntry kProcessorSteps(TProcessLockRank::AsyncProcessorSteps,
                                        TForkSteps{nullptr, nullptr, &ForgetInheritedProcessor});
const TProcessLockEntry kPendingLockEntry(gPendingLock, TProcessLockRank::AsyncPendingEvents);
ZQ_MAKE_AT_LOAD(kPendingMade, Pending());

enum class Claim { Gone, Taken, Deferred };

// Takes the pending entry of ticket back for the caller; Deferred when the
// calling thread runs that event's Execute now (the run frees it after).
Claim ClaimPending(uint64_t ticket, TJxAsyncEvent*& event) {
  std::lock_guard<std::mutex> lk(gPendingLock);
  auto it = Pending().find(ticket);
  if (it == Pending().end()) return Claim::Gone;
  if (it->second.runner == std::this_thread::get_id()) return Claim::Deferred;
  event = it->second.event;
  Pending().erase(it);
  return Claim::Taken;
}

}  // namespace

void StartAsyncEventProcessor() {
  if (gProcessor.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lk(gStartLock);
  if (!gProcessor.load(std::memory_order_relaxed)) gProcessor.store(new TJxAsyncEventProcessor(), std::memory_order_release);
}

void StopAsyncEventProcessor() {
  TJxAsyncEventProcessor* p;
  {
    std::lock_guard<std::mutex> lk(gStartLock);
    p = gProcessor.exchange(nullptr, std::memory_order_acq_rel);
  }
  delete p;
  std::vector<TJxAsyncEvent*> orphans;
  {
    std::lock_guard<std::mutex> lk(gPendingLock);
    for (auto& [ticket, entry] : Pending()) orphans.push_back(entry.event);
    Pending().clear();
  }
  for (TJxAsyncEvent* ev : orphans) delete ev;
}

void PostAsyncEvent(const TMethod& method) {
  TJxAsyncEventProcessor* p = gProcessor.load(std::memory_order_acquire);
  if (!p) throw Exception("Async event processor must be started");
  p->Post(method);
}

void RemoveAsyncEvent(const TMethod& method) {
  if (TJxAsyncEventProcessor* p = gProcessor.load(std::memory_order_acquire)) p->Remove(method);
}

// ---------------------------------------------------------------------------
// TJxAsyncEvent

uint64_t TJxAsyncEvent::Notify(TJxEventCallMode mode) {
  mode_ = mode;
  if (mode != TJxEventCallMode::ecAsynchronous) {
    try {
      Execute();
    } catch (...) {
      Free();
      throw;
    }
    Free();
    return 0;
  }
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(gPendingLock);
    if (ticket_ != 0) return ticket_;  // pending already
    ticket = ticket_ = ++gLastTicket;
    Pending().emplace(ticket, PendingEntry{this, std::thread::id()});
  }
  try {
    PostAsyncEvent(PostedMethod(this));
  } catch (...) {
    std::lock_guard<std::mutex> lk(gPendingLock);
    Pending().erase(ticket);
    ticket_ = 0;
    throw;
  }
  return ticket;
}

void TJxAsyncEvent::RunPosted() {
  // The event is alive here: Cancel and Free take it out of the queue, or
  // wait for this run, before they free it.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(gPendingLock);
    ticket = ticket_;
    auto it = Pending().find(ticket);
    if (it == Pending().end()) return;  // taken back before it could run
    it->second.runner = std::this_thread::get_id();
  }
  // Runs after Execute, also when it raises: the event is freed here unless
  // Cancel or Free on another thread took it back meanwhile (they free it
  // once this run has ended).
  struct Release {
    TJxAsyncEvent* event;
    uint64_t ticket;
    ~Release() {
      bool mine;
      {
        std::lock_guard<std::mutex> lk(gPendingLock);
        mine = Pending().erase(ticket) != 0;
      }
      if (mine) delete event;
    }
  } release{this, ticket};
  Execute();
}

bool TJxAsyncEvent::Cancel(uint64_t ticket) {
  TJxAsyncEvent* event = nullptr;
  switch (ClaimPending(ticket, event)) {
    case Claim::Gone: return false;
    case Claim::Deferred: return true;
    case Claim::Taken: break;
  }
  RemoveAsyncEvent(PostedMethod(event));
  delete event;
  return true;
}

void TJxAsyncEvent::Free() {
  if (mode_ == TJxEventCallMode::ecAsynchronous) {
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lk(gPendingLock);
      ticket = ticket_;
    }
    if (ticket != 0 && Cancel(ticket)) return;
  }
  delete this;
}

}  // namespace zq
