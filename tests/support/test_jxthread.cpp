// Worker threads: the asynchronous event queue (no duplicate queuing,
// growth and order, a method removing itself, Remove waiting for a run on
// another thread, reporting of exceptions), asynchronous events (an event
// freed before it runs never runs; every event is freed exactly once), a
// multi-threaded stress run meant for the ThreadSanitizer build, and the
// interval processor.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/JxThread.h"

using namespace zq;

namespace {

constexpr uint32_t kGenerous = 30000;  // ms; only reached when something is broken

// A method that blocks the worker until it is opened, so that tests can
// fill the queue deterministically.
struct Gate {
  std::unique_ptr<TEvent> entered = CreateEventObject(false);
  std::unique_ptr<TEvent> open = CreateEventObject(false);
  void Run() {
    entered->SetEvent();
    open->WaitFor(kInfinite);
  }
  TMethod Method() { return TMethod::Of<&Gate::Run>(this); }
};

// Signals when it runs; posted last, it tells that everything before it ran.
struct Marker {
  std::unique_ptr<TEvent> done = CreateEventObject(false);
  void Run() { done->SetEvent(); }
  TMethod Method() { return TMethod::Of<&Marker::Run>(this); }
  bool Wait() { return done->WaitFor(kGenerous) == TWaitResult::wrSignaled; }
};

struct Recorder {
  std::mutex mu;
  std::vector<int> order;
};

struct Numbered {
  Recorder* rec = nullptr;
  int id = 0;
  std::atomic<int> runs{0};
  void Run() {
    runs.fetch_add(1);
    std::lock_guard<std::mutex> lk(rec->mu);
    rec->order.push_back(id);
  }
};

// Collects what reaches the application exception hook.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetApplicationExceptionHook([this](std::exception_ptr e) {
      std::lock_guard<std::mutex> lk(mu_);
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        reported_.push_back(ex.what());
      }
    });
  }
  void TearDown() override {
    SetApplicationExceptionHook(nullptr);
    StopAsyncEventProcessor();
  }
  std::vector<std::string> Reported() {
    std::lock_guard<std::mutex> lk(mu_);
    return reported_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reported_;
};

std::atomic<int> gLiveEvents{0};

class CountedEvent : public TJxAsyncEvent {
 public:
  std::atomic<int>* executed;
  TEvent* hold = nullptr;       // Execute waits for it when set
  TEvent* entered = nullptr;    // set when Execute starts
  bool freeItself = false;
  bool raise = false;

  explicit CountedEvent(std::atomic<int>* counter) : executed(counter) { gLiveEvents.fetch_add(1); }

 protected:
  ~CountedEvent() override { gLiveEvents.fetch_sub(1); }
  void Execute() override {
    if (entered) entered->SetEvent();
    if (hold) hold->WaitFor(kInfinite);
    executed->fetch_add(1);
    if (freeItself) Free();
    if (raise) throw Exception("event failed");
  }
};

}  // namespace

TEST_F(HookTest, PostBeforeStartRaises) {
  StopAsyncEventProcessor();
  Marker m;
  try {
    PostAsyncEvent(m.Method());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Async event processor must be started");
  }
  RemoveAsyncEvent(m.Method());  // nothing to do, no failure
  StartAsyncEventProcessor();
  StartAsyncEventProcessor();  // once only
  PostAsyncEvent(m.Method());
  EXPECT_TRUE(m.Wait());
}

TEST_F(HookTest, SameMethodIsQueuedOnceAndQueueGrowsInOrder) {
  TJxAsyncEventProcessor p;
  EXPECT_EQ(p.Capacity(), 32u);
  Gate gate;
  p.Post(gate.Method());
  ASSERT_EQ(gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);

  Recorder rec;
  std::vector<std::unique_ptr<Numbered>> items;
  for (int i = 0; i < 33; ++i) {
    items.push_back(std::make_unique<Numbered>());
    items.back()->rec = &rec;
    items.back()->id = i;
    p.Post(TMethod::Of<&Numbered::Run>(items.back().get()));
    p.Post(TMethod::Of<&Numbered::Run>(items.back().get()));  // already queued
  }
  p.Post(TMethod{});  // no code: ignored
  EXPECT_EQ(p.QueuedCount(), 33u);
  EXPECT_EQ(p.Capacity(), 64u);
  Marker done;
  p.Post(done.Method());
  gate.open->SetEvent();
  ASSERT_TRUE(done.Wait());
  std::vector<int> expected;
  for (int i = 0; i < 33; ++i) expected.push_back(i);
  EXPECT_EQ(rec.order, expected);
  for (auto& it : items) EXPECT_EQ(it->runs.load(), 1);
  EXPECT_EQ(p.QueuedCount(), 0u);
}

TEST_F(HookTest, RemoveTakesAQueuedMethodOut) {
  TJxAsyncEventProcessor p;
  Gate gate;
  p.Post(gate.Method());
  ASSERT_EQ(gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  Recorder rec;
  Numbered a, b, c;
  for (auto* n : {&a, &b, &c}) n->rec = &rec;
  a.id = 1, b.id = 2, c.id = 3;
  for (auto* n : {&a, &b, &c}) p.Post(TMethod::Of<&Numbered::Run>(n));
  p.Remove(TMethod::Of<&Numbered::Run>(&b));
  p.Remove(TMethod::Of<&Numbered::Run>(&b));  // not queued: nothing
  EXPECT_EQ(p.QueuedCount(), 2u);
  Marker done;
  p.Post(done.Method());
  gate.open->SetEvent();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(rec.order, (std::vector<int>{1, 3}));
}

TEST_F(HookTest, MethodRemovingItselfDoesNotWait) {
  StartAsyncEventProcessor();
  struct SelfRemover {
    Marker marker;
    void Run() {
      RemoveAsyncEvent(TMethod::Of<&SelfRemover::Run>(this));
      marker.done->SetEvent();
    }
  } s;
  PostAsyncEvent(TMethod::Of<&SelfRemover::Run>(&s));
  EXPECT_TRUE(s.marker.Wait());
}

TEST_F(HookTest, RemoveWaitsForTheRunOnAnotherThread) {
  TJxAsyncEventProcessor p;
  struct Slow {
    Gate gate;
    std::atomic<bool> finished{false};
    void Run() {
      gate.Run();
      finished.store(true);
    }
  } slow;
  const TMethod m = TMethod::Of<&Slow::Run>(&slow);
  p.Post(m);
  ASSERT_EQ(slow.gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  std::atomic<bool> finishedWhenRemoved{false};
  std::thread remover([&] {
    p.Remove(m);
    finishedWhenRemoved.store(slow.finished.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the remover block
  slow.gate.open->SetEvent();
  remover.join();
  EXPECT_TRUE(finishedWhenRemoved.load());
}

TEST_F(HookTest, ExceptionsAreReportedAndTheQueueGoesOn) {
  TJxAsyncEventProcessor p;
  struct Thrower {
    bool abort = false;
    void Run() {
      if (abort) throw EAbort();
      throw Exception("method failed");
    }
  } failing, aborting;
  aborting.abort = true;
  p.Post(TMethod::Of<&Thrower::Run>(&failing));
  p.Post(TMethod::Of<&Thrower::Run>(&aborting));
  Marker done;
  p.Post(done.Method());
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(Reported(), std::vector<std::string>{"method failed"});
}

TEST_F(HookTest, AsyncEventFreedBeforeItRunsNeverRuns) {
  StartAsyncEventProcessor();
  Gate gate;
  PostAsyncEvent(gate.Method());
  ASSERT_EQ(gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  std::atomic<int> executed{0};
  auto* early = new CountedEvent(&executed);
  auto* cancelled = new CountedEvent(&executed);
  auto* later = new CountedEvent(&executed);
  early->Notify(TJxEventCallMode::ecAsynchronous);
  const uint64_t ticket = cancelled->Notify(TJxEventCallMode::ecAsynchronous);
  const uint64_t laterTicket = later->Notify(TJxEventCallMode::ecAsynchronous);
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(early->Notify(TJxEventCallMode::ecAsynchronous), early->Notify(TJxEventCallMode::ecAsynchronous));
  EXPECT_EQ(early->CallMode(), TJxEventCallMode::ecAsynchronous);
  early->Free();
  EXPECT_TRUE(TJxAsyncEvent::Cancel(ticket));
  EXPECT_FALSE(TJxAsyncEvent::Cancel(ticket));  // gone now
  Marker done;
  PostAsyncEvent(done.Method());
  gate.open->SetEvent();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(executed.load(), 1);
  EXPECT_EQ(gLiveEvents.load(), 0);
  EXPECT_FALSE(TJxAsyncEvent::Cancel(laterTicket));  // it ran and freed itself
}

TEST_F(HookTest, AsyncEventOwnershipInEveryCase) {
  StartAsyncEventProcessor();
  std::atomic<int> executed{0};
  // Raises inside Execute: reported, still freed.
  auto* failing = new CountedEvent(&executed);
  failing->raise = true;
  failing->Notify(TJxEventCallMode::ecAsynchronous);
  // Frees itself inside Execute: freed once Execute returns.
  auto* selfFree = new CountedEvent(&executed);
  selfFree->freeItself = true;
  selfFree->Notify(TJxEventCallMode::ecAsynchronous);
  Marker first;
  PostAsyncEvent(first.Method());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(executed.load(), 2);
  EXPECT_EQ(gLiveEvents.load(), 0);
  EXPECT_EQ(Reported(), std::vector<std::string>{"event failed"});

  // Freed from another thread while it runs: Free waits, then frees it.
  auto hold = CreateEventObject(false);
  auto entered = CreateEventObject(false);
  auto* running = new CountedEvent(&executed);
  running->hold = hold.get();
  running->entered = entered.get();
  // The other thread frees it through its ticket: under load that thread may
  // only get there after the run has ended, which the ticket makes safe.
  const uint64_t ticket = running->Notify(TJxEventCallMode::ecAsynchronous);
  ASSERT_EQ(entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  std::thread freer([ticket] { TJxAsyncEvent::Cancel(ticket); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gLiveEvents.load(), 1);
  hold->SetEvent();
  freer.join();
  EXPECT_EQ(gLiveEvents.load(), 0);
  EXPECT_EQ(executed.load(), 3);

  // Direct and synchronous events run on this thread and are freed; an
  // exception passes on after the event is freed.
  auto* direct = new CountedEvent(&executed);
  direct->Notify(TJxEventCallMode::ecDirectly);
  auto* sync = new CountedEvent(&executed);
  sync->raise = true;
  EXPECT_THROW(sync->Notify(TJxEventCallMode::ecSynchronous), Exception);
  EXPECT_EQ(executed.load(), 5);
  EXPECT_EQ(gLiveEvents.load(), 0);

  // Not started: Notify raises and the caller keeps the event.
  StopAsyncEventProcessor();
  auto* orphan = new CountedEvent(&executed);
  EXPECT_THROW(orphan->Notify(TJxEventCallMode::ecAsynchronous), Exception);
  orphan->Free();
  EXPECT_EQ(gLiveEvents.load(), 0);
}

TEST_F(HookTest, StopFreesEventsThatNeverRan) {
  StartAsyncEventProcessor();
  Gate gate;
  PostAsyncEvent(gate.Method());
  ASSERT_EQ(gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  std::atomic<int> executed{0};
  for (int i = 0; i < 5; ++i) (new CountedEvent(&executed))->Notify(TJxEventCallMode::ecAsynchronous);
  gate.open->SetEvent();  // the worker stops after the gate, before or during the events
  StopAsyncEventProcessor();
  EXPECT_EQ(gLiveEvents.load(), 0);
  EXPECT_LE(executed.load(), 5);
}

TEST_F(HookTest, StressPostRemoveAndEventsFromManyThreads) {
  StartAsyncEventProcessor();
  constexpr int kThreads = 6;
  constexpr int kMethods = 16;
  constexpr int kRounds = 1500;

  struct Shared {
    std::atomic<int> inRun{0};
    std::atomic<int> overlaps{0};
  } shared;
  struct Work {
    Shared* shared;
    std::atomic<int> runs{0};
    void Run() {
      if (shared->inRun.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
      runs.fetch_add(1);
      shared->inRun.fetch_sub(1);
    }
  };
  std::vector<std::unique_ptr<Work>> work;
  for (int i = 0; i < kMethods; ++i) {
    work.push_back(std::make_unique<Work>());
    work.back()->shared = &shared;
  }

  // While the worker is held, many threads posting the same methods queue
  // each one once.
  Gate gate;
  PostAsyncEvent(gate.Method());
  ASSERT_EQ(gate.entered->WaitFor(kGenerous), TWaitResult::wrSignaled);
  {
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&] {
        for (int r = 0; r < 200; ++r)
          for (auto& w : work) PostAsyncEvent(TMethod::Of<&Work::Run>(w.get()));
      });
    for (auto& th : posters) th.join();
  }
  Marker held;
  PostAsyncEvent(held.Method());
  gate.open->SetEvent();
  ASSERT_TRUE(held.Wait());
  for (auto& w : work) EXPECT_EQ(w->runs.load(), 1);

  // Free-for-all: posts, removes (which may wait for a run) and events, some
  // freed early, while the worker runs.
  std::atomic<int> executed{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int r = 0; r < kRounds; ++r) {
        Work* w = work[rng() % kMethods].get();
        switch (rng() % 4) {
          case 0:
          case 1:
            PostAsyncEvent(TMethod::Of<&Work::Run>(w));
            break;
          case 2:
            RemoveAsyncEvent(TMethod::Of<&Work::Run>(w));
            break;
          default: {
            auto* ev = new CountedEvent(&executed);
            created.fetch_add(1);
            const uint64_t ticket = ev->Notify(TJxEventCallMode::ecAsynchronous);
            if (rng() % 2) {
              if (rng() % 2) std::this_thread::yield();
              if (TJxAsyncEvent::Cancel(ticket)) cancelled.fetch_add(1);
            }
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  Marker end;
  PostAsyncEvent(end.Method());
  ASSERT_TRUE(end.Wait());
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(gLiveEvents.load(), 0);
  EXPECT_GE(executed.load(), created.load() - cancelled.load());
  EXPECT_LE(executed.load(), created.load());
  EXPECT_TRUE(Reported().empty());
}

TEST_F(HookTest, IntervalProcessorCallsAndRestartsOnChange) {
  struct Ticks {
    std::atomic<int> n{0};
    std::atomic<TObject*> sender{nullptr};
    std::unique_ptr<TEvent> ticked = CreateEventObject(false);
    void OnTimer(TObject* s) {
      sender.store(s);
      n.fetch_add(1);
      ticked->SetEvent();
    }
  } ticks;
  TJxIntervalProcessor proc;
  EXPECT_EQ(proc.GetInterval(), 1000u);
  EXPECT_TRUE(proc.GetEnabled());
  proc.SetInterval(3600000);  // an hour: the thread now waits that long
  proc.SetOnTimer(TNotifyEvent::Of<&Ticks::OnTimer>(&ticks));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  proc.SetInterval(2);  // the new interval applies at once
  ASSERT_EQ(ticks.ticked->WaitFor(kGenerous), TWaitResult::wrSignaled);
  EXPECT_TRUE(IsClassOf<TJxIntervalThread>(ticks.sender.load()));
  ticks.ticked->ResetEvent();
  ASSERT_EQ(ticks.ticked->WaitFor(kGenerous), TWaitResult::wrSignaled);  // and again
  EXPECT_GE(ticks.n.load(), 2);

  proc.SetEnabled(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a call in flight ends
  int before = ticks.n.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(ticks.n.load(), before);

  proc.SetInterval(0);
  proc.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(ticks.n.load(), before);  // interval 0: never

  ticks.ticked->ResetEvent();
  proc.SetInterval(3);
  ASSERT_EQ(ticks.ticked->WaitFor(kGenerous), TWaitResult::wrSignaled);
}

TEST_F(HookTest, IntervalThreadEndsAfterReportingAnException) {
  struct Failing {
    void OnTimer(TObject*) { throw Exception("timer failed"); }
  } failing;
  TJxIntervalThread thread;
  thread.SetOnTimer(TNotifyEvent::Of<&Failing::OnTimer>(&failing));
  thread.SetInterval(1);
  for (int i = 0; i < 3000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(Reported(), std::vector<std::string>{"timer failed"});
}
