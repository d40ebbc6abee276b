// Worker threads of the secure library: the thread base class with its own
// stack size (TThread), a periodic call on a thread of its
// own (TJxIntervalProcessor), one process-wide queue that runs posted
// methods one after another on a worker (TJxAsyncEventProcessor with
// StartAsyncEventProcessor / PostAsyncEvent / RemoveAsyncEvent), and
// one-shot event objects delivered asynchronously, synchronously or directly
// (TJxAsyncEvent).
//
// There is no main-thread message loop in this process: a "synchronised"
// call runs on the worker (or, for a synchronous event, on the notifying
// thread), and no window timer exists. An exception escaping a method or an
// OnTimer handler goes to the application exception hook (stderr when none
// is set); EAbort is silent.
//
// Invariants:
// - Posted methods run one at a time, in posting order, never while the
//   processor lock is held; a method is queued at most once.
// - Remove(m) returns only when m is neither queued nor running on another
//   thread (called from the thread running m, it returns at once).
// - An asynchronous event is owned by the queue from Notify until it has
//   run; taken back before it runs (Cancel, Free), it never runs.
//
// Lock order (outer to inner); no lock is held while a method, an event's
// Execute, an OnTimer handler or the exception hook runs, nor while a thread
// is joined:
//   1. the pending-event list lock: held only to look up or change an entry;
//      nothing else is called under it.
//   2. the start lock: held only to create the process-wide processor.
//   3. a processor's lock, then 4. the TEvent mutex of its work event.
//      Remove waits for a running method on a condition variable of the
//      processor lock, which releases the lock while it waits, so the worker
//      can always take it to finish the run.
//   5. an interval thread's settings lock, then the TEvent mutex of its
//      wake event.
// Callers: Remove, RemoveAsyncEvent, TJxAsyncEvent::Free and Cancel, and
// destroying a processor may wait for a running method, so never call them while holding
// a lock that a posted method takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <vector>

#include "support/ZqFunctions.h"

namespace zq {

// Receives every exception that escapes a worker's method or handler.
using TExceptionHook = std::function<void(std::exception_ptr)>;
// An empty hook restores the default (a line on stderr).
void SetApplicationExceptionHook(TExceptionHook hook);
// Reports e through the hook; EAbort is ignored.
void HandleThreadException(std::exception_ptr e) noexcept;

// The run-time library's thread: Execute runs on a thread of its own, made
// by Start with the stack size given (0: the system's default). Terminate
// only sets a flag that Execute polls; WaitFor joins. An exception that
// escapes Execute goes to the application exception hook. A subclass whose
// Execute uses its own members stops the thread in its own destructor
// (Terminate, wake it, WaitFor): this destructor only joins what is left.
class TThread {
 public:
  explicit TThread(size_t stackSize = 0) : stackSize_(stackSize) {}
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Creates the thread; a system refusal raises zq::Exception.
  void Start();
  void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  // Waits until Execute has returned (at once when never started; a call
  // on the thread itself returns at once).
  void WaitFor();
  // Execute has returned.
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool IsCurrentThread() const noexcept;

 protected:
  virtual void Execute() = 0;

 private:
  static void* Run(void* self);

  size_t stackSize_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex joinLock_;  // guards started_/joined_ and the join itself
  bool started_ = false;
  bool joined_ = false;
  pthread_t thread_{};
  std::atomic<std::thread::id> id_{};  // set by the thread itself as it begins
};

// The thread of an interval processor: calls OnTimer every Interval ms while
// Enabled; a change of the settings restarts the wait at once.
class TJxIntervalThread : public TObject {
  ZQ_CLASS(TJxIntervalThread, TObject)

 public:
  TJxIntervalThread();
  // Stops the thread and waits for it (and for an OnTimer call in progress);
  // never from its own OnTimer.
  ~TJxIntervalThread() override;
  TJxIntervalThread(const TJxIntervalThread&) = delete;
  TJxIntervalThread& operator=(const TJxIntervalThread&) = delete;

  bool GetEnabled() const;
  void SetEnabled(bool value);
  uint32_t GetInterval() const;
  void SetInterval(uint32_t value);
  TNotifyEvent GetOnTimer() const;
  void SetOnTimer(const TNotifyEvent& value);
  // The loop has ended: an OnTimer exception stops the thread.
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }

 private:
  template <class T>
  void Change(T& field, const T& value);
  bool CallsAllowed() const { return interval_ != 0 && enabled_ && onTimer_.Assigned(); }
  void Execute();

  std::unique_ptr<TEvent> wake_;
  mutable std::mutex mu_;  // guards the three settings
  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  bool enabled_ = true;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// A periodic call; here always through a TJxIntervalThread.
class TJxIntervalProcessor : public TObject {
  ZQ_CLASS(TJxIntervalProcessor, TObject)

 public:
  explicit TJxIntervalProcessor(TObject* owner = nullptr);
  ~TJxIntervalProcessor() override;

  bool GetEnabled() const { return thread_->GetEnabled(); }
  void SetEnabled(bool value) { thread_->SetEnabled(value); }
  uint32_t GetInterval() const { return thread_->GetInterval(); }
  void SetInterval(uint32_t value) { thread_->SetInterval(value); }
  TNotifyEvent GetOnTimer() const { return thread_->GetOnTimer(); }
  void SetOnTimer(const TNotifyEvent& value) { thread_->SetOnTimer(value); }
  TObject* Owner() const noexcept { return owner_; }

 private:
  TObject* owner_;
  std::unique_ptr<TJxIntervalThread> thread_;
};

// Runs posted methods one after another on its worker thread.
class TJxAsyncEventProcessor : public TObject {
  ZQ_CLASS(TJxAsyncEventProcessor, TObject)

 public:
  static constexpr size_t kInitialSlots = 32;

  TJxAsyncEventProcessor();
  // Stops the worker after the method it runs (queued ones are dropped).
  // Never from one of its own methods.
  ~TJxAsyncEventProcessor() override;
  TJxAsyncEventProcessor(const TJxAsyncEventProcessor&) = delete;
  TJxAsyncEventProcessor& operator=(const TJxAsyncEventProcessor&) = delete;

  // Queues the method unless it is queued already; a method without code is
  // ignored. The queue doubles when full.
  void Post(const TMethod& method);
  // Takes the method out of the queue and, when it runs now on another
  // thread, waits until that run has ended.
  void Remove(const TMethod& method);

  size_t QueuedCount() const;
  size_t Capacity() const;

 private:
  bool ProcessNext();
  void WorkerLoop();

  mutable std::mutex lock_;
  std::condition_variable runEnded_;  // with lock_: a method finished
  std::unique_ptr<TEvent> work_;      // signalled while methods are queued
  std::vector<TMethod> queue_;        // slots; the first count_ are queued
  size_t count_ = 0;
  TMethod current_;
  std::thread::id runningThread_;  // default id when nothing runs
  uint64_t runsEnded_ = 0;
  std::atomic<bool> terminated_{false};
  std::thread worker_;
};

// The process-wide processor.
void StartAsyncEventProcessor();
// Stops and frees it, and frees the events still pending; process shut-down
// only (no other thread may still post or remove).
void StopAsyncEventProcessor();
// "Async event processor must be started" before StartAsyncEventProcessor.
void PostAsyncEvent(const TMethod& method);
// Nothing when the processor was not started.
void RemoveAsyncEvent(const TMethod& method);

enum class TJxEventCallMode { ecAsynchronous, ecSynchronous, ecDirectly };

// A one-shot piece of work. Created with new and handed to Notify, which
// frees it after Execute. An asynchronous event is owned by the queue from
// Notify until it has run; its owner takes it back with the ticket Notify
// returned (Cancel), which is safe whether or not the event has run by
// then. Free releases an event the caller still owns: one never notified,
// or one it knows has not finished (from inside its own Execute, or while
// the processor is known to be busy before it). Never delete an event.
class TJxAsyncEvent : public TObject {
  ZQ_CLASS(TJxAsyncEvent, TObject)

 public:
  // ecAsynchronous: queued on the process-wide processor, run there and
  // freed after Execute (also after an exception, which is reported);
  // returns the event's ticket. ecSynchronous, ecDirectly: Execute on this
  // thread, then freed; an exception from Execute is passed on after the
  // event is freed; returns 0. Notifying a pending event again does nothing.
  uint64_t Notify(TJxEventCallMode mode);
  // Frees the event: a queued one is taken out of the queue and never runs;
  // one running on another thread is freed when that run ends (this call
  // waits for it); one that frees itself inside its own Execute is freed
  // when Execute returns.
  void Free();
  // Free for the event of ticket, when it has not finished running yet.
  // False when it has (it freed itself then), or for an unknown ticket.
  static bool Cancel(uint64_t ticket);
  TJxEventCallMode CallMode() const noexcept { return mode_; }

 protected:
  TJxAsyncEvent() = default;
  ~TJxAsyncEvent() override = default;
  virtual void Execute() = 0;

 private:
  friend void StopAsyncEventProcessor();
  void RunPosted();
  static TMethod PostedMethod(TJxAsyncEvent* ev) { return TMethod::Of<&TJxAsyncEvent::RunPosted>(ev); }

  TJxEventCallMode mode_ = TJxEventCallMode::ecAsynchronous;
  uint64_t ticket_ = 0;  // while queued or running
};

}  // namespace zq
