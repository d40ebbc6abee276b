// The HTTP connection pool: the process-wide registry with its manager, one
// pool per parameter set (an idle ring, a busy count bounded by
// MaxPoolSize, the generation that marks connections for a test), and the
// validation thread that closes old, dead and surplus idle connections
// every 30 s. See ZqSecureConnection.h for the invariants and lock order.
#include "http/ZqSecureConnection.h"

#include <chrono>
#include "support/ProcessLocks.h"

namespace zq {

// The manager's background pass; ends when terminated or when a pass fails.
class TJxValidateThread {
 public:
  explicit TJxValidateThread(TJxConnectionPoolManager* manager) : manager_(manager), thread_(StartThread([this] { Execute(); })) {}
  ~TJxValidateThread() {
    terminated_ = true;
    wake_.SetEvent();
    if (thread_.joinable()) thread_.join();
  }
  TJxValidateThread(const TJxValidateThread&) = delete;
  TJxValidateThread& operator=(const TJxValidateThread&) = delete;

 private:
  void Execute() {
    try {
      uint32_t elapsed = 0;
      while (!terminated_) {
        if (elapsed < TJxConnectionPoolManager::kValidateInterval &&
            wake_.WaitFor(TJxConnectionPoolManager::kValidateInterval - elapsed) == TWaitResult::wrSignaled)
          return;
        const uint32_t start = GetTickCount();
        manager_->ValidatePools(&terminated_);
        elapsed = GetTickInterval(start, GetTickCount());
      }
    } catch (...) {
      // A failed pass ends the thread; the pools keep working without it.
    }
  }

  TJxConnectionPoolManager* manager_;
  TEvent wake_{false};
  std::atomic<bool> terminated_{false};
  std::thread thread_;  // last: starts once the fields above exist
};

namespace {

constinit std::atomic<bool> gRegistryAlive{true};
constinit std::atomic<int32_t> gHandOutTimeout{TJxConnectionPoolManager::kDefaultHandOutTimeout};

struct TPoolRegistry {
  std::mutex lock;
  std::unique_ptr<TJxConnectionPoolManager> manager;
  ~TPoolRegistry() {
    gRegistryAlive = false;
    manager.reset();
  }
};

TPoolRegistry& Registry() {
  static TPoolRegistry registry;
  return registry;
}

// A child of fork() inherits the parent's manager, whose validation thread
// does not run there (joining it, at exit or at a shut-down, would wait for
// good) and whose connections share their sockets with the parent's. The
// child lets it go untouched, never freed, and makes a manager of its own at
// its first request.
void LeaveInheritedManager() { static_cast<void>(Registry().manager.release()); }

const TProcessLockEntry kRegistryLockEntry(Registry().lock, TProcessLockRank::SecurePoolRegistry);
const TProcessLockEntry kRegistrySteps(TProcessLockRank::SecurePoolRegistrySteps,
                                       TForkSteps{nullptr, nullptr, &LeaveInheritedManager});

}  // namespace

// ---------------------------------------------------------------------------
// TJxConnectionPool

TJxConnectionPool::TJxConnectionPool(TJxConnectionPoolManager* manager, const TJxSecureConnectionParameters& params)
    : manager_(manager) {
  params_.Assign(params);
  if (params_.MaxPoolSize < 1) params_.MaxPoolSize = 1;
  idle_.assign(static_cast<size_t>(params_.MaxPoolSize), nullptr);
  idleTags_.assign(static_cast<size_t>(params_.MaxPoolSize), 0);
}

TJxConnectionPool::~TJxConnectionPool() {
  int32_t tag;
  while (TJxSecureConnection* c = TakeIdle(false, &tag)) Discard(c, true);
}

int32_t TJxConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> guard(idleLock_);
  return idleCount_;
}

int32_t TJxConnectionPool::BusyCount() {
  std::lock_guard<std::mutex> guard(busyLock_);
  return busyCount_;
}

bool TJxConnectionPool::WithinLifetime(TJxSecureConnection* c) const {
  return params_.ConnectionLifetime <= 0 ||
         GetTickInterval(c->connectTick_, GetTickCount()) <= static_cast<uint32_t>(params_.ConnectionLifetime);
}

TJxSecureConnection* TJxConnectionPool::TakeIdle(bool countBusy, int32_t* tag) {
  if (countBusy) {
    std::lock_guard<std::mutex> guard(busyLock_);
    if (busyCount_ >= params_.MaxPoolSize) return nullptr;
    if (++busyCount_ == params_.MaxPoolSize) slotEvent_.ResetEvent();
  }
  TJxSecureConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> guard(idleLock_);
    if (idleCount_ > 0) {
      c = idle_[static_cast<size_t>(readIndex_)];
      *tag = idleTags_[static_cast<size_t>(readIndex_)];
      idle_[static_cast<size_t>(readIndex_)] = nullptr;
      readIndex_ = (readIndex_ + 1) % params_.MaxPoolSize;
      --idleCount_;
      c->idleInPool_ = false;
    }
  }
  if (!c && countBusy) ReleaseBusy();
  return c;
}

void TJxConnectionPool::PutIdle(TJxSecureConnection* c, int32_t tag) {
  std::lock_guard<std::mutex> guard(idleLock_);
  idle_[static_cast<size_t>(writeIndex_)] = c;
  idleTags_[static_cast<size_t>(writeIndex_)] = tag;
  writeIndex_ = (writeIndex_ + 1) % params_.MaxPoolSize;
  ++idleCount_;
  c->idleInPool_ = true;
}

void TJxConnectionPool::ReleaseBusy() {
  std::lock_guard<std::mutex> guard(busyLock_);
  --busyCount_;
  slotEvent_.SetEvent();
}

void TJxConnectionPool::Discard(TJxSecureConnection* c, bool keepBusy) {
  try {
    c->Disconnect();
  } catch (...) {
  }
  try {
    c->Release();
  } catch (...) {
  }
  if (!keepBusy) ReleaseBusy();
}

TJxSecureConnection* TJxConnectionPool::HandOut() {
  if (slotEvent_.WaitFor(static_cast<uint32_t>(gHandOutTimeout.load())) != TWaitResult::wrSignaled)
    throw Exception(zqsecureconnection::SMaxConnectionsReached);
  {
    std::lock_guard<std::mutex> guard(busyLock_);
    if (busyCount_ >= params_.MaxPoolSize) throw Exception(zqsecureconnection::SMaxConnectionsReached);
    if (++busyCount_ == params_.MaxPoolSize) slotEvent_.ResetEvent();
  }
  int32_t tag;
  TJxSecureConnection* c = TakeIdle(false, &tag);
  if (c) {
    // Tested at every hand-out, not only when the generation is old: one
    // poll finds a connection that its server closed while it was idle,
    // which would otherwise cost a failed exchange and a retry.
    const bool alive = c->CheckConnected();
    c->generation_ = Generation();
    if (!alive) {
      Discard(c, true);
      c = nullptr;
    }
  }
  if (!c) {
    c = new TJxSecureConnection();
    try {
      c->Init(params_);
    } catch (...) {
      c->Release();
      ReleaseBusy();
      throw;
    }
  }
  c->pool_ = this;
  c->generation_ = Generation();
  return c;
}

bool TJxConnectionPool::Return(TJxSecureConnection* c) {
  if (c->pool_ != this) return false;
  c->pool_ = nullptr;
  // A connection with unread bytes would hand them to the next request as
  // the start of its answer.
  const bool keep = WithinLifetime(c) && c->Connected() && c->Buffered() == 0 &&
                    (c->generation_ >= Generation() || c->CheckConnected());
  if (!keep) {
    Discard(c, false);
    return false;
  }
  int32_t tag;
  {
    std::lock_guard<std::mutex> guard(returnLock_);
    tag = ++returnCounter_;
  }
  PutIdle(c, tag);
  ReleaseBusy();
  return true;
}

void TJxConnectionPool::Validate() {
  int32_t prevMark, oldMark;
  {
    std::lock_guard<std::mutex> guard(returnLock_);
    prevMark = returnCounterHistory_[0];
    oldMark = returnCounterHistory_[7];
    for (int k = 7; k >= 1; --k) returnCounterHistory_[k] = returnCounterHistory_[k - 1];
    returnCounterHistory_[0] = returnCounter_;
  }
  const int32_t idleAtStart = IdleCount();
  const int32_t shrink = (surplus_ + 6) / 8;
  surplus_ = idleAtStart - params_.MinPoolSize - shrink;

  int32_t removed = 0;
  for (int32_t k = 0; k < idleAtStart; ++k) {
    int32_t tag;
    TJxSecureConnection* c = TakeIdle(true, &tag);
    if (!c) break;
    const bool keep = tag > oldMark && WithinLifetime(c) &&
                      ((tag > prevMark && c->generation_ >= Generation()) || c->CheckConnected());
    if (keep) {
      PutIdle(c, tag);
      ReleaseBusy();
    } else {
      Discard(c, false);
      ++removed;
    }
  }
  for (int32_t k = removed; k < shrink; ++k) {
    int32_t tag;
    TJxSecureConnection* c = TakeIdle(true, &tag);
    if (!c) break;
    Discard(c, false);
  }
}

// ---------------------------------------------------------------------------
// TJxConnectionPoolManager

TJxConnectionPoolManager::TJxConnectionPoolManager() {
  validateThread_ = std::make_unique<TJxValidateThread>(this);
}

TJxConnectionPoolManager::~TJxConnectionPoolManager() {
  validateThread_.reset();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::erase_if(pools_, [](const std::unique_ptr<TJxConnectionPool>& p) { return p->useCount_ == 0; });
      if (pools_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TJxConnectionPoolManager* TJxConnectionPoolManager::Instance() {
  TPoolRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (!registry.manager) registry.manager.reset(new TJxConnectionPoolManager());
  return registry.manager.get();
}

bool TJxConnectionPoolManager::RegistryExists() { return gRegistryAlive.load(); }

TJxSecureConnection* TJxConnectionPoolManager::GetConnection(const TJxSecureConnectionParameters& params) {
  TJxConnectionPoolManager* manager = Instance();
  TJxConnectionPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> guard(manager->lock_);
    for (auto& p : manager->pools_)
      if (p->params_.IsEqual(&params)) {
        pool = p.get();
        break;
      }
    if (!pool) {
      manager->pools_.push_back(std::make_unique<TJxConnectionPool>(manager, params));
      pool = manager->pools_.back().get();
    }
    ++pool->useCount_;
  }
  TJxSecureConnection* c = nullptr;
  try {
    std::lock_guard<std::mutex> guard(pool->connectLock_);
    c = pool->HandOut();
  } catch (...) {
    std::lock_guard<std::mutex> guard(manager->lock_);
    --pool->useCount_;
    throw;
  }
  std::lock_guard<std::mutex> guard(manager->lock_);
  --pool->useCount_;
  return c;
}

void TJxConnectionPoolManager::ValidatePools(const std::atomic<bool>* terminated) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = pools_.size(); i-- > 0;) {
    if (terminated && terminated->load()) return;
    TJxConnectionPool& pool = *pools_[i];
    pool.Validate();
    if (pool.useCount_ == 0 && pool.IdleCount() + pool.BusyCount() == 0) pools_.erase(pools_.begin() + static_cast<ptrdiff_t>(i));
  }
}

void TJxConnectionPoolManager::ValidateNow() { Instance()->ValidatePools(nullptr); }

void TJxConnectionPoolManager::SetHandOutTimeout(int32_t milliseconds) { gHandOutTimeout = milliseconds; }

int32_t TJxConnectionPoolManager::HandOutTimeout() { return gHandOutTimeout.load(); }

int32_t TJxConnectionPoolManager::PoolCount() {
  TJxConnectionPoolManager* manager = Instance();
  std::lock_guard<std::mutex> guard(manager->lock_);
  return static_cast<int32_t>(manager->pools_.size());
}

void TJxConnectionPoolManager::Shutdown() {
  std::unique_ptr<TJxConnectionPoolManager> manager;
  {
    TPoolRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    manager = std::move(registry.manager);
  }
  manager.reset();
}

}  // namespace zq
