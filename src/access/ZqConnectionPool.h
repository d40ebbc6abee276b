// The connection pool: TZqConnectionParameters (the pool key),
// TZqConnectionPool with its working local and overflow pools (a ring of
// idle connections, the count of connections handed out, version stamps and
// sequence ageing), the pool managers with one validation thread each, and
// the process-wide manager list.
//
// Invariants and lock order:
// - PoolManagerLock only finds or creates a manager; a manager's lock
//   guards its pool list and the pools' usage counts and is never held
//   across a network round trip (a validation pass references the pools
//   and validates them outside it). Inside a pool: RingLock before
//   TakenLock; SequenceLock alone. No wait (for a free slot, between passes)
//   and no connect or check holds any of these locks.
// - The ring holds at most MaxPoolSize connections: a connection that finds
//   it full is closed, never stored over another.
// - A pool is reference counted: one reference for its manager's list, one
//   for every slot handed out (a lent connection, or an overflow request's
//   slot that the caller's own connection gives back), one for a running
//   validation pass. A pool whose manager is destroyed keeps no connection
//   idle; it lives until its last lent connection has come back, so a
//   connection's Pool never names a freed pool.
// - Validation threads are stopped and joined before their manager and its
//   pools go (FreePoolManagerList).
// - The list belongs to the process that made it: a child of fork() never
//   joins, closes or frees what it inherited of it (LeaveInheritedManagers).
// - Time comes from the manager's TPoolClock: the millisecond tick of
//   lifetimes and the waits between passes and for a free slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/Variant.h"
#include "support/ZqFunctions.h"
#include "support/ZqTypes.h"
#include "support/ZqWait.h"
#include "transport/ZqVioOptions.h"

namespace zq {

class TZqConnection;
class TZqIOHandler;
class TZqConnectionPool;
class TZqConnectionPoolManager;
class TValidateThread;

namespace daconsts {
inline constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
}  // namespace daconsts

// The clock of a manager and its pools. Tests substitute a clock whose
// time they move by hand.
class TPoolClock {
 public:
  virtual ~TPoolClock() = default;
  // Milliseconds of a monotonic tick.
  virtual uint64_t Now() = 0;
  // Waits up to ms for event; True when it is signalled.
  virtual bool Wait(TEvent& event, uint32_t ms) = 0;
  // Wakes every Wait in progress to look at its event again.
  virtual void Interrupt() {}
  // The system's tick and waits.
  static std::shared_ptr<TPoolClock> System();
};

// The pool key: the settings that decide whether two requests may share
// connections.
class TZqConnectionParameters {
 public:
  TZqConnectionParameters() = default;
  virtual ~TZqConnectionParameters() = default;
  TZqConnectionParameters(const TZqConnectionParameters&) = delete;
  TZqConnectionParameters& operator=(const TZqConnectionParameters&) = delete;

  // A new, empty object of this class.
  virtual std::unique_ptr<TZqConnectionParameters> Create() const;
  // Copies the key into dest; dest ends with the option objects this one
  // has (made or dropped as needed), so the copy equals the original.
  virtual void AssignTo(TZqConnectionParameters& dest) const;
  void Assign(const TZqConnectionParameters& source) { source.AssignTo(*this); }
  virtual bool IsEqual(const TZqConnectionParameters* other) const;
  // Option values of the channel objects (ids 50-63, 65-68, 73); the
  // object is made when absent. Other ids raise the invalid-property error.
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual std::string GetConnectionInfo() const;
  virtual std::string GetPoolInfo() const;
  virtual std::string GetFullInfo() const;

  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  int32_t PoolId = 0;
  std::string ConnectionString;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  std::string Password;
  uint32_t ConnectionLifeTime = 0;  // ms since connect; 0 unlimited
  bool Validate = false;
  TZqIOHandler* IOHandler = nullptr;  // not owned; compared by identity
  // Written by the overflow manager for each request.
  TZqConnectionPool* ServedPool = nullptr;
  int32_t ServedPoolVersion = 0;
  // Also written by it: when an idle session failed its check and none was
  // lent, the point by which the caller's own connect must end, so that the
  // check and that connect take one Connection Timeout together.
  std::optional<TWaitClock::time_point> ReplaceBy;
};

class TZqConnectionPool {
 public:
  TZqConnectionPool(TZqConnectionPoolManager* manager, const TZqConnectionParameters& parameters);
  virtual ~TZqConnectionPool();
  TZqConnectionPool(const TZqConnectionPool&) = delete;
  TZqConnectionPool& operator=(const TZqConnectionPool&) = delete;

  virtual void ValidateConnections() {}
  virtual void Clear() {}
  virtual void Invalidate() {}
  virtual int GetTotalConnectionsCount() { return TakenCount; }
  // True when the connection is kept idle; False when it was disconnected
  // and freed.
  virtual bool PutConnection(TZqConnection* connection);
  virtual TZqConnection* GetConnection();
  virtual void RequestValidation() {}
  // The hand-back of a lent connection (TZqConnection::ReturnToPool): the
  // manager's PrepareConnectionReturn, then PutConnection; the slot's
  // reference on the pool goes with it.
  virtual bool ReturnConnection(TZqConnection* connection);

  TZqConnectionPoolManager* GetManager() const;
  // The manager is gone: nothing is kept idle any more.
  bool Orphaned() const { return orphaned_.load(std::memory_order_acquire); }
  TPoolClock& Clock() const { return *clock_; }

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the pool.
  void Release() noexcept;

  std::unique_ptr<TZqConnectionParameters> ConnectionParameters;
  int32_t UsageCount = 0;  // requests in progress; under the manager's lock
  bool Overflow = false;
  int32_t TakenCount = 0;  // lent connections and reserved slots; under TakenLock

 protected:
  // A pool outside any manager (stand-ins in tests).
  TZqConnectionPool();
  friend class TZqConnectionPoolManager;
  // Called by the manager that lets the pool go.
  void DetachFromManager();

  std::shared_ptr<TPoolClock> clock_;

 private:
  TZqConnectionPoolManager* manager_ = nullptr;
  mutable std::shared_mutex managerGuard_;  // manager_ against its detach
  std::atomic<bool> orphaned_{false};
  std::atomic<int> refs_{1};
};

using TZqConnectionClass = std::unique_ptr<TZqConnection> (*)();

class TZqLocalConnectionPool : public TZqConnectionPool {
 public:
  static constexpr uint32_t kWaitTimeout = 30000;  // ms for a free slot

  TZqLocalConnectionPool(TZqConnectionPoolManager* manager, const TZqConnectionParameters& parameters);
  ~TZqLocalConnectionPool() override;

  void ValidateConnections() override;
  void Clear() override;
  void Invalidate() override;
  int GetTotalConnectionsCount() override;
  bool PutConnection(TZqConnection* connection) override;
  TZqConnection* GetConnection() override;
  void RequestValidation() override;

  // The connection class new connections are made of; raises here.
  virtual TZqConnectionClass GetConnectorClass();
  // A new connection with the key's settings (nullptr for overflow pools);
  // on failure the reserved slot is released.
  virtual TZqConnection* CreateNewConnector();
  // On failure the connection is closed (slot released) and the error
  // goes on.
  virtual void ConnectNewConnector(TZqConnection* connection);
  virtual void InitNewConnector(TZqConnection* connection);
  virtual void InitConnectorOptions(TZqConnection* connection);
  // Stores an idle connection and releases its taken slot; False (nothing
  // changed) when the ring is full.
  virtual bool AddIdleConnector(TZqConnection* connection, int32_t sequence);

  int32_t GetVersion() const { return version_.load(); }
  int32_t GetMinVersion() const { return minVersion_.load(); }
  int32_t GetIdleCount();
  int32_t GetTakenCount();

 protected:
  bool IsInLifeTime(TZqConnection* connection);
  // CheckIsValid's answer (a check that raises fails); the connection is
  // stamped with the current version either way.
  bool CheckConnector(TZqConnection* connection);
  // Under TakenLock.
  void IncTakenCount();
  bool TakeIdleConnector(TZqConnection*& connection, int32_t& sequence, bool countTaken);
  // The oldest idle connection; under RingLock with IdleCount above 0.
  TZqConnection* PopIdle(int32_t& sequence);
  // Disconnects and frees; never raises. Unless keepTaken the taken slot
  // is released.
  void CloseConnector(TZqConnection*& connection, bool keepTaken);
  void ReleaseTakenSlot();
  int32_t NextSequence();

  int32_t MaxPoolSize;
  std::vector<TZqConnection*> IdleConnectors;
  std::vector<int32_t> IdleSequences;
  int32_t IdleCount = 0;
  int32_t ReadIndex = 0;
  int32_t WriteIndex = 0;
  uint64_t Takes = 0;  // every take from the ring, for the pass's walk
  int32_t PutSequence = 0;
  int32_t PutSequenceHistory[8] = {};
  int32_t Surplus = 0;
  std::atomic<int32_t> version_{0};
  std::atomic<int32_t> minVersion_{0};
  std::unique_ptr<TEvent> NotFullEvent;
  std::mutex RingLock;
  std::mutex TakenLock;
  std::mutex SequenceLock;
};

// Never waits and never makes connections: a request without a usable idle
// connection gets nullptr and still holds one slot.
class TZqOverflowConnectionPool : public TZqLocalConnectionPool {
 public:
  TZqOverflowConnectionPool(TZqConnectionPoolManager* manager, const TZqConnectionParameters& parameters);
  TZqConnection* CreateNewConnector() override { return nullptr; }
  void ConnectNewConnector(TZqConnection*) override {}
  void InitNewConnector(TZqConnection*) override {}
};

class TZqConnectionPoolManager {
 public:
  static constexpr uint32_t kValidateInterval = 30000;  // ms between pass starts

  explicit TZqConnectionPoolManager(std::shared_ptr<TPoolClock> clock = nullptr);
  virtual ~TZqConnectionPoolManager();
  TZqConnectionPoolManager(const TZqConnectionPoolManager&) = delete;
  TZqConnectionPoolManager& operator=(const TZqConnectionPoolManager&) = delete;

  // The entry point: the manager of class M (made and registered on first
  // use), the pool of parameters, a connection from it (or nullptr).
  template <class M>
  static TZqConnection* GetConnection(TZqConnectionParameters& parameters);

  // This manager class's index in the manager list (-1 without a manager);
  // a concrete class keeps it in storage of its own (TZqPoolManagerOf).
  virtual int GetPoolManagerIndex() const;
  virtual void SetPoolManagerIndex(int index);
  virtual TZqConnectionPool* CreatePool(const TZqConnectionParameters& parameters);
  virtual TZqConnection* InternalGetConnection(TZqConnectionPool* pool, TZqConnectionParameters& parameters);
  virtual TZqConnection* PrepareConnectionReturn(TZqConnection* connection) { return connection; }

  // The pool of parameters, its usage count raised; made when none matches.
  TZqConnectionPool* GetPool(const TZqConnectionParameters& parameters);
  void ReleasePool(TZqConnectionPool* pool);
  // One validation pass over every pool, last to first; emptied pools
  // that no request uses are removed. Stops between pools when *stop is set.
  void ValidatePools(const std::atomic<bool>* stop = nullptr);
  // Lets every pool go once no request uses it, waiting for that at most
  // graceMs (kInfinite: as long as it takes); false when a pool was still
  // in use at the end.
  bool ClearPools(uint32_t graceMs = kInfinite);
  // Stops and joins the validation thread, then ClearPools; once. With a
  // grace, a thread still in a pass after it (blocked on a server that
  // stopped answering) is let go with its state, and false is answered:
  // the manager is then in use and must never be freed.
  bool Shutdown(uint32_t graceMs = kInfinite);
  int PoolCount();
  uint64_t PassCount() const { return passes_.load(); }
  TPoolClock& Clock() const { return *clock_; }
  const std::shared_ptr<TPoolClock>& SharedClock() const { return clock_; }
  // The process-wide lock of the manager list.
  static std::mutex& PoolManagerLock();
  // In a child of fork(), lets the parent's managers go untouched and
  // starts an empty list; elsewhere nothing. Under PoolManagerLock.
  static void LeaveInheritedManagers();

 private:
  friend class TValidateThread;
  static TZqConnection* GetConnectionFrom(TZqConnectionPoolManager* manager, TZqConnectionParameters& parameters);
  // Appends a new manager to the list; under PoolManagerLock.
  static TZqConnectionPoolManager* Register(std::unique_ptr<TZqConnectionPoolManager> manager);
  static TZqConnectionPoolManager* RegisteredAt(int index);
  // Takes a pool out of the list (under the manager lock) ...
  TZqConnectionPool* DetachPool(int index);
  // ... and closes its idle connections and drops the list's reference.
  static void FinishDetached(const std::vector<TZqConnectionPool*>& pools);

  std::shared_ptr<TPoolClock> clock_;
  TZqObjectList<TZqConnectionPool> pools_;
  std::mutex managerLock_;
  std::unique_ptr<TValidateThread> validateThread_;
  std::atomic<uint64_t> passes_{0};
  bool shutDown_ = false;
  bool letGo_ = false;  // Shutdown let a thread still using it go
};

class TZqOverflowConnectionPoolManager : public TZqConnectionPoolManager {
 public:
  using TZqConnectionPoolManager::TZqConnectionPoolManager;
  TZqConnectionPool* CreatePool(const TZqConnectionParameters& parameters) override;
  // Also records the serving pool and its version in parameters.
  TZqConnection* InternalGetConnection(TZqConnectionPool* pool, TZqConnectionParameters& parameters) override;
};

// A concrete manager class with its own index storage. Derived must be
// default-constructible (clock: ManagerClock()).
template <class Derived, class Base = TZqOverflowConnectionPoolManager>
class TZqPoolManagerOf : public Base {
 public:
  TZqPoolManagerOf() : Base(Derived::ManagerClock()) {}
  // Under the manager-list lock.
  static int& ClassIndex() {
    static int index = -1;
    return index;
  }
  static std::shared_ptr<TPoolClock> ManagerClock() { return nullptr; }
  int GetPoolManagerIndex() const override { return ClassIndex(); }
  void SetPoolManagerIndex(int index) override { ClassIndex() = index; }
};

// The process-wide manager list: made when the module object is made,
// freed (every validation thread stopped and joined, every pool let go)
// when it is freed.
void InitPoolManagerList();
// Shuts every manager down and frees it. With a grace (process exit), a
// manager whose validation pass or a request still runs after it is let go
// instead of freed: exit never waits on the network.
void FreePoolManagerList(uint32_t graceMs = kInfinite);
// At process exit: closes the idle sessions of every pool that no request
// uses and tells the validation threads to stop, without waiting for any
// of them and without freeing anything, since daemon threads of the
// embedder may still be inside a manager or a pool while the process ends.
void ClosePoolsAtExit();
bool PoolManagerListExists();

template <class M>
TZqConnection* TZqConnectionPoolManager::GetConnection(TZqConnectionParameters& parameters) {
  TZqConnectionPoolManager* manager;
  {
    std::lock_guard<std::mutex> lock(PoolManagerLock());
    LeaveInheritedManagers();
    const int index = M::ClassIndex();
    manager = index < 0 ? Register(std::make_unique<M>()) : RegisteredAt(index);
  }
  return GetConnectionFrom(manager, parameters);
}

}  // namespace zq
