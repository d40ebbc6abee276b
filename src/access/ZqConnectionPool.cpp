// The connection pool; see ZqConnectionPool.h for the invariants and the
// lock order.
#include "access/ZqConnectionPool.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "access/ZqAccess.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "support/ConvertError.h"
#include "support/JxThread.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

[[noreturn]] void RaiseMaxConnections() { throw Exception(daconsts::SMaxConnectionsReached); }

[[noreturn]] void RaiseMustBeOverriden(const char* text, const char* name) { throw Exception(Format(text, {name})); }

bool SameAsciiText(const std::string& a, const std::string& b) { return CompareKeys(a, b) == 0 && a.size() == b.size(); }

template <class T>
bool SameOption(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(b.get());
}

template <class T>
void CopyOption(const std::unique_ptr<T>& source, std::unique_ptr<T>& dest) {
  if (!source) {
    dest.reset();
    return;
  }
  if (!dest) dest = std::make_unique<T>();
  dest->Assign(*source);
}

template <class T>
T& OptionOf(std::unique_ptr<T>& option) {
  if (!option) option = std::make_unique<T>();
  return *option;
}

class TSystemPoolClock : public TPoolClock {
 public:
  uint64_t Now() override { return GetTickCount64(); }
  bool Wait(TEvent& event, uint32_t ms) override { return event.WaitFor(ms) == TWaitResult::wrSignaled; }
};

}  // namespace

std::shared_ptr<TPoolClock> TPoolClock::System() {
  static const std::shared_ptr<TPoolClock> clock = std::make_shared<TSystemPoolClock>();
  return clock;
}
ZQ_MAKE_AT_LOAD(kSystemClockMade, TPoolClock::System());

// ---- TZqConnectionParameters ------------------------------------------------

std::unique_ptr<TZqConnectionParameters> TZqConnectionParameters::Create() const {
  return std::make_unique<TZqConnectionParameters>();
}

void TZqConnectionParameters::AssignTo(TZqConnectionParameters& dest) const {
  if (&dest == this) return;
  dest.PoolId = PoolId;
  dest.ConnectionString = ConnectionString;
  dest.MinPoolSize = MinPoolSize;
  dest.MaxPoolSize = MaxPoolSize;
  dest.Username = Username;
  dest.Password = Password;
  dest.Server = Server;
  dest.ConnectionLifeTime = ConnectionLifeTime;
  dest.Validate = Validate;
  dest.IOHandler = IOHandler;
  CopyOption(SSLOptions, dest.SSLOptions);
  CopyOption(HttpOptions, dest.HttpOptions);
  CopyOption(ProxyOptions, dest.ProxyOptions);
}

bool TZqConnectionParameters::IsEqual(const TZqConnectionParameters* other) const {
  if (!other) return false;
  return PoolId == other->PoolId && ConnectionString == other->ConnectionString &&
         MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
         ConnectionLifeTime == other->ConnectionLifeTime && SameAsciiText(Username, other->Username) &&
         SameAsciiText(Server, other->Server) && Password == other->Password && Validate == other->Validate &&
         IOHandler == other->IOHandler && SameOption(SSLOptions, other->SSLOptions) &&
         SameOption(HttpOptions, other->HttpOptions) && SameOption(ProxyOptions, other->ProxyOptions);
}

bool TZqConnectionParameters::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case propUseHttp: OptionOf(HttpOptions).Enabled = value.ToBool(); break;
    case propHttpUrl: OptionOf(HttpOptions).Url = value.ToAnsiString(); break;
    case propHttpUserName: OptionOf(HttpOptions).Username = value.ToAnsiString(); break;
    case propHttpPassword: OptionOf(HttpOptions).Password = value.ToAnsiString(); break;
    case propHttpToken: OptionOf(HttpOptions).Token = value.ToAnsiString(); break;
    case propHttpAuthenticationType:
      OptionOf(HttpOptions).AuthenticationType = static_cast<THttpAuthenticationType>(value.ToInt32());
      break;
    case propHttpTrustServerCertificate: OptionOf(HttpOptions).TrustServerCertificate = value.ToBool(); break;
    case propProxyHostName: OptionOf(ProxyOptions).Hostname = value.ToAnsiString(); break;
    case propProxyPort: OptionOf(ProxyOptions).Port = value.ToInt32(); break;
    case propProxyUserName: OptionOf(ProxyOptions).Username = value.ToAnsiString(); break;
    case propProxyPassword: OptionOf(ProxyOptions).Password = value.ToAnsiString(); break;
    case propProxySocksVersion:
      OptionOf(ProxyOptions).SocksVersion = static_cast<TZqSocksVersion>(value.ToInt32());
      break;
    case propProxyResolveDNS: OptionOf(ProxyOptions).ResolveDNS = value.ToBool(); break;
    case propProxyUseSystemSettings: OptionOf(ProxyOptions).UseSystemSettings = value.ToBool(); break;
    case propSSLCACert: OptionOf(SSLOptions).CA = value.ToAnsiString(); break;
    case propSSLCert: OptionOf(SSLOptions).Cert = value.ToAnsiString(); break;
    case propSSLKey: OptionOf(SSLOptions).Key = value.ToAnsiString(); break;
    case propSSLCipherList: OptionOf(SSLOptions).Cipher = value.ToAnsiString(); break;
    case propSSLKeyPassword: OptionOf(SSLOptions).KeyPassword = value.ToAnsiString(); break;
    default: RaiseInvalidProp("TZqConnectionParameters.SetProp", prop);
  }
  return true;
}

std::string TZqConnectionParameters::GetConnectionInfo() const {
  return Format("Username=%s\rServer=%s\r", {Username, Server});
}

std::string TZqConnectionParameters::GetPoolInfo() const {
  return Format("PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=",
                {PoolId, MinPoolSize, MaxPoolSize, static_cast<int64_t>(ConnectionLifeTime)}) +
         (Validate ? "True" : "False") + "\r";
}

std::string TZqConnectionParameters::GetFullInfo() const { return GetConnectionInfo() + GetPoolInfo(); }

// ---- TZqConnectionPool ------------------------------------------------------

TZqConnectionPool::TZqConnectionPool() : clock_(TPoolClock::System()) {}

TZqConnectionPool::TZqConnectionPool(TZqConnectionPoolManager* manager, const TZqConnectionParameters& parameters)
    : ConnectionParameters(parameters.Create()),
      clock_(manager ? manager->SharedClock() : TPoolClock::System()),
      manager_(manager) {
  ConnectionParameters->Assign(parameters);
}

TZqConnectionPool::~TZqConnectionPool() = default;

bool TZqConnectionPool::PutConnection(TZqConnection*) {
  RaiseMustBeOverriden(daconsts::SFunctionMustBeOverriden, "TZqConnectionPool.PutConnection");
}

TZqConnection* TZqConnectionPool::GetConnection() {
  RaiseMustBeOverriden(daconsts::SFunctionMustBeOverriden, "TZqConnectionPool.GetConnection");
}

TZqConnectionPoolManager* TZqConnectionPool::GetManager() const {
  std::shared_lock<std::shared_mutex> lock(managerGuard_);
  return manager_;
}

void TZqConnectionPool::DetachFromManager() {
  std::unique_lock<std::shared_mutex> lock(managerGuard_);
  manager_ = nullptr;
  orphaned_.store(true, std::memory_order_release);
}

void TZqConnectionPool::Release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool TZqConnectionPool::ReturnConnection(TZqConnection* connection) {
  if (!connection || connection->Pool != this)
    throw EAssertionFailed(Format("Assertion failure (%s, line %d)", {"ZqConnectionPool", 625}));
  // The slot's reference keeps this pool alive until the hand-back is done.
  struct SlotReference {
    TZqConnectionPool* pool;
    ~SlotReference() { pool->Release(); }
  } slot{this};
  TZqConnection* back = connection;
  {
    // Held shared only around the call: a manager letting its pools go
    // waits for it instead of vanishing underneath.
    std::shared_lock<std::shared_mutex> lock(managerGuard_);
    if (manager_) back = manager_->PrepareConnectionReturn(connection);
  }
  if (back != connection) back->Pool = this;
  return PutConnection(back);
}

// ---- TZqLocalConnectionPool -------------------------------------------------

TZqLocalConnectionPool::TZqLocalConnectionPool(TZqConnectionPoolManager* manager,
                                               const TZqConnectionParameters& parameters)
    : TZqConnectionPool(manager, parameters),
      MaxPoolSize(std::max(parameters.MaxPoolSize, 0)),
      // A pool of size 0 keeps nothing; its ring still has a slot to index.
      IdleConnectors(static_cast<size_t>(std::max(MaxPoolSize, 1)), nullptr),
      IdleSequences(IdleConnectors.size(), 0),
      NotFullEvent(CreateEventObject(true)) {}

TZqLocalConnectionPool::~TZqLocalConnectionPool() { Clear(); }

TZqConnectionClass TZqLocalConnectionPool::GetConnectorClass() {
  RaiseMustBeOverriden(daconsts::SFunctionMustBeOverriden, "TZqLocalConnectionPool.GetConnectorClass");
}

int32_t TZqLocalConnectionPool::GetIdleCount() {
  std::lock_guard<std::mutex> lock(RingLock);
  return IdleCount;
}

int32_t TZqLocalConnectionPool::GetTakenCount() {
  std::lock_guard<std::mutex> lock(TakenLock);
  return TakenCount;
}

int TZqLocalConnectionPool::GetTotalConnectionsCount() {
  std::lock_guard<std::mutex> ring(RingLock);
  std::lock_guard<std::mutex> taken(TakenLock);
  return TakenCount + IdleCount;
}

void TZqLocalConnectionPool::Invalidate() {
  version_.fetch_add(1);
  minVersion_.fetch_add(1);
}

void TZqLocalConnectionPool::RequestValidation() { version_.fetch_add(1); }

bool TZqLocalConnectionPool::IsInLifeTime(TZqConnection* connection) {
  const uint32_t lifeTime = ConnectionParameters->ConnectionLifeTime;
  if (lifeTime == 0) return true;
  const uint32_t elapsed = static_cast<uint32_t>(clock_->Now()) - connection->ConnectTime;
  return elapsed <= lifeTime;
}

bool TZqLocalConnectionPool::CheckConnector(TZqConnection* connection) {
  bool valid;
  try {
    connection->CheckIsValid();
    valid = connection->IsValid;
  } catch (...) {
    valid = false;  // a check that cannot even run fails
  }
  connection->PoolVersion = GetVersion();
  return valid;
}

void TZqLocalConnectionPool::IncTakenCount() {
  ++TakenCount;
  if (TakenCount >= MaxPoolSize && !Overflow) NotFullEvent->ResetEvent();
}

void TZqLocalConnectionPool::ReleaseTakenSlot() {
  std::lock_guard<std::mutex> lock(TakenLock);
  --TakenCount;
  NotFullEvent->SetEvent();
}

bool TZqLocalConnectionPool::TakeIdleConnector(TZqConnection*& connection, int32_t& sequence, bool countTaken) {
  connection = nullptr;
  std::lock_guard<std::mutex> ring(RingLock);
  std::unique_lock<std::mutex> taken(TakenLock, std::defer_lock);
  if (countTaken) {
    taken.lock();
    if (TakenCount >= MaxPoolSize) return false;
  }
  if (IdleCount == 0) return false;
  connection = PopIdle(sequence);
  if (countTaken) IncTakenCount();
  return true;
}

TZqConnection* TZqLocalConnectionPool::PopIdle(int32_t& sequence) {
  TZqConnection* connection = std::exchange(IdleConnectors[static_cast<size_t>(ReadIndex)], nullptr);
  sequence = IdleSequences[static_cast<size_t>(ReadIndex)];
  ReadIndex = (ReadIndex + 1) % static_cast<int32_t>(IdleConnectors.size());
  --IdleCount;
  ++Takes;
  return connection;
}

bool TZqLocalConnectionPool::AddIdleConnector(TZqConnection* connection, int32_t sequence) {
  std::lock_guard<std::mutex> ring(RingLock);
  if (IdleCount >= MaxPoolSize) return false;
  IdleConnectors[static_cast<size_t>(WriteIndex)] = connection;
  IdleSequences[static_cast<size_t>(WriteIndex)] = sequence;
  WriteIndex = (WriteIndex + 1) % static_cast<int32_t>(IdleConnectors.size());
  ++IdleCount;
  std::lock_guard<std::mutex> taken(TakenLock);
  --TakenCount;
  NotFullEvent->SetEvent();
  return true;
}

void TZqLocalConnectionPool::CloseConnector(TZqConnection*& connection, bool keepTaken) {
  if (connection) {
    try {
      connection->Disconnect();
    } catch (...) {
    }
    delete connection;
    connection = nullptr;
  }
  if (!keepTaken) ReleaseTakenSlot();
}

int32_t TZqLocalConnectionPool::NextSequence() {
  std::lock_guard<std::mutex> lock(SequenceLock);
  return ++PutSequence;
}

bool TZqLocalConnectionPool::PutConnection(TZqConnection* connection) {
  if (!connection || connection->Pool != this)
    throw EAssertionFailed(Format("Assertion failure (%s, line %d)", {"ZqConnectionPool", 625}));
  connection->Pool = nullptr;
  const bool keep = !Orphaned() && IsInLifeTime(connection) && connection->IsValid &&
                    connection->PoolVersion >= GetMinVersion() &&
                    (connection->PoolVersion >= GetVersion() || CheckConnector(connection));
  // A full ring (an overflow pool with MaxPoolSize idle) closes it.
  if (keep && AddIdleConnector(connection, NextSequence())) return true;
  CloseConnector(connection, false);
  return false;
}

namespace {
// Client error 2013, which every lapse of a connection's time-out raises.
constexpr int32_t kServerDidNotAnswer = 2013;
// The deadline of a failed check of this thread's last request that lent
// nothing (see TZqConnectionParameters::ReplaceBy).
thread_local std::optional<TWaitClock::time_point> tReplaceBy;
}  // namespace

TZqConnection* TZqLocalConnectionPool::GetConnection() {
  // Wait for a free slot without holding any lock, so returns (which free
  // slots) always get through.
  const uint64_t start = clock_->Now();
  for (;;) {
    const uint64_t elapsed = clock_->Now() - start;
    const uint32_t left = elapsed >= kWaitTimeout ? 0 : static_cast<uint32_t>(kWaitTimeout - elapsed);
    if (!clock_->Wait(*NotFullEvent, left)) RaiseMaxConnections();
    std::lock_guard<std::mutex> lock(TakenLock);
    if (TakenCount < MaxPoolSize || Overflow) {
      IncTakenCount();
      break;
    }
    // Another request took the slot first: wait for the time left.
    if (left == 0) RaiseMaxConnections();
  }
  AddRef();  // the slot's reference, given back with the connection
  TZqConnection* connection = nullptr;
  int32_t sequence = 0;
  // The check of an idle session and the connect that replaces a session
  // that failed it end within one Connection Timeout together.
  std::optional<TWaitDeadline> bound;
  int32_t seconds = 0;
  tReplaceBy.reset();
  if (TakeIdleConnector(connection, sequence, false)) {
    Variant timeout;
    if (connection->GetProp(propConnectionTimeout, timeout)) seconds = timeout.ToInt32();
    bound.emplace(DeadlineAfter(seconds));
    if (connection->PoolVersion < GetMinVersion())
      CloseConnector(connection, true);
    else if ((ConnectionParameters->Validate || connection->PoolVersion < GetVersion()) &&
             !CheckConnector(connection))
      CloseConnector(connection, true);
  }
  if (!connection) {
    try {
      // The check used the whole time-out: no new session is tried.
      // It is the same lapse as any other of the time-out: the client's
      // code for a server that did not answer.
      if (bound && ThreadDeadlinePassed())
        throw EZqError(kServerDidNotAnswer,
                       Format("The server did not answer within %d %s, the connection's \"Connection Timeout\"",
                              {seconds, seconds == 1 ? "second" : "seconds"}));
      connection = CreateNewConnector();
      if (connection) ConnectNewConnector(connection);
    } catch (...) {
      Release();  // the slot itself went with the failure
      throw;
    }
  }
  if (connection) {
    connection->Pool = this;
    connection->PoolVersion = GetVersion();
  } else if (bound) {
    tReplaceBy = ThreadDeadline();
  }
  return connection;
}

TZqConnection* TZqLocalConnectionPool::CreateNewConnector() {
  TZqConnection* connection = nullptr;
  try {
    connection = GetConnectorClass()().release();
    InitNewConnector(connection);
  } catch (...) {
    delete connection;
    ReleaseTakenSlot();
    throw;
  }
  return connection;
}

void TZqLocalConnectionPool::InitNewConnector(TZqConnection* connection) {
  connection->SetServer(ConnectionParameters->Server);
  connection->SetUsername(ConnectionParameters->Username);
  connection->SetPassword(ConnectionParameters->Password);
  InitConnectorOptions(connection);
}

void TZqLocalConnectionPool::InitConnectorOptions(TZqConnection* connection) {
  const TZqConnectionParameters& p = *ConnectionParameters;
  connection->IOHandler = p.IOHandler;
  if (const TSSLOptions* ssl = p.SSLOptions.get()) {
    connection->SetProp(propSSLCipherList, Variant::String(ssl->Cipher));
    connection->SetProp(propSSLCACert, Variant::String(ssl->CA));
    connection->SetProp(propSSLKey, Variant::String(ssl->Key));
    connection->SetProp(propSSLKeyPassword, Variant::String(ssl->KeyPassword));
    connection->SetProp(propSSLCert, Variant::String(ssl->Cert));
  }
  if (const THttpOptions* http = p.HttpOptions.get()) {
    connection->SetProp(propUseHttp, Variant::Boolean(http->Enabled));
    connection->SetProp(propHttpUrl, Variant::String(http->Url));
    connection->SetProp(propHttpUserName, Variant::String(http->Username));
    connection->SetProp(propHttpPassword, Variant::String(http->Password));
    connection->SetProp(propHttpToken, Variant::String(http->Token));
    connection->SetProp(propHttpAuthenticationType, Variant::Integer(static_cast<int>(http->AuthenticationType)));
    connection->SetProp(propHttpTrustServerCertificate, Variant::Boolean(http->TrustServerCertificate));
  }
  if (const TProxyOptions* proxy = p.ProxyOptions.get()) {
    connection->SetProp(propProxyHostName, Variant::String(proxy->Hostname));
    connection->SetProp(propProxyPort, Variant::Integer(proxy->Port));
    connection->SetProp(propProxyUserName, Variant::String(proxy->Username));
    connection->SetProp(propProxyPassword, Variant::String(proxy->Password));
    connection->SetProp(propProxySocksVersion, Variant::Integer(static_cast<int>(proxy->SocksVersion)));
    connection->SetProp(propProxyResolveDNS, Variant::Boolean(proxy->ResolveDNS));
    connection->SetProp(propProxyUseSystemSettings, Variant::Boolean(proxy->UseSystemSettings));
  }
}

void TZqLocalConnectionPool::ConnectNewConnector(TZqConnection* connection) {
  CallStartHook(0);
  try {
    connection->Connect(std::string());
  } catch (...) {
    CloseConnector(connection, false);
    CallEndHook(nullptr);
    throw;
  }
  CallEndHook(nullptr);
}

void TZqLocalConnectionPool::Clear() {
  for (;;) {
    TZqConnection* connection = nullptr;
    {
      // Counted as taken first so the close leaves TakenCount as it was;
      // unlike a request this take ignores the limit, so an overflow pool
      // with more than MaxPoolSize slots out is emptied too.
      std::lock_guard<std::mutex> ring(RingLock);
      if (IdleCount == 0) return;
      int32_t sequence;
      connection = PopIdle(sequence);
      std::lock_guard<std::mutex> taken(TakenLock);
      ++TakenCount;
    }
    CloseConnector(connection, false);
  }
}

void TZqLocalConnectionPool::ValidateConnections() {
  int32_t recent, old, putSequence;
  {
    std::lock_guard<std::mutex> lock(SequenceLock);
    putSequence = PutSequence;
  }
  recent = PutSequenceHistory[0];
  old = PutSequenceHistory[7];
  for (int i = 7; i > 0; --i) PutSequenceHistory[i] = PutSequenceHistory[i - 1];
  PutSequenceHistory[0] = putSequence;

  int32_t idleBefore;
  uint64_t takesBefore;
  {
    std::lock_guard<std::mutex> ring(RingLock);
    idleBefore = IdleCount;
    takesBefore = Takes;
  }
  const int32_t quota = (Surplus + 6) / 8;
  Surplus = idleBefore - ConnectionParameters->MinPoolSize - quota;

  int32_t closed = 0;
  auto takeCounted = [&](TZqConnection*& connection, int32_t& sequence, bool onlyFromStart) {
    std::lock_guard<std::mutex> ring(RingLock);
    // Takes always come from the head, so the connections idle when the
    // pass began are the first idleBefore takes after it began.
    if (onlyFromStart && Takes - takesBefore >= static_cast<uint64_t>(idleBefore)) return false;
    std::lock_guard<std::mutex> taken(TakenLock);
    if (TakenCount >= MaxPoolSize || IdleCount == 0) return false;
    connection = PopIdle(sequence);
    IncTakenCount();
    return true;
  };

  TZqConnection* connection = nullptr;
  int32_t sequence = 0;
  while (takeCounted(connection, sequence, true)) {
    // No lock is held here: CheckIsValid may take a network round trip.
    const bool keep = sequence > old && IsInLifeTime(connection) && connection->PoolVersion >= GetMinVersion() &&
                      ((sequence > recent && connection->PoolVersion >= GetVersion()) || CheckConnector(connection));
    if (keep) {
      const int32_t kept = ConnectionParameters->MinPoolSize > 0 ? NextSequence() : sequence;
      // Returns during the pass may have filled the ring: the surplus
      // connection is closed instead of overwriting a slot.
      if (AddIdleConnector(connection, kept)) continue;
    }
    CloseConnector(connection, false);
    ++closed;
  }
  while (closed < quota && takeCounted(connection, sequence, false)) {
    CloseConnector(connection, false);
    ++closed;
  }
}

// ---- TZqOverflowConnectionPool ----------------------------------------------

TZqOverflowConnectionPool::TZqOverflowConnectionPool(TZqConnectionPoolManager* manager,
                                                     const TZqConnectionParameters& parameters)
    : TZqLocalConnectionPool(manager, parameters) {
  Overflow = true;
}

// ---- TValidateThread --------------------------------------------------------

class TValidateThread {
 public:
  static constexpr size_t kStackSize = 4194304;

  explicit TValidateThread(TZqConnectionPoolManager* manager)
      : Manager(manager), StopEvent(CreateEventObject(false)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    const int rc = StartPosixThread(&thread_, &attr, &TValidateThread::Run, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw Exception(Format("Cannot create the pool validation thread: %s", {std::strerror(rc)}));
  }
  ~TValidateThread() {
    Stop();
    Join();
  }

  void Stop() {
    terminated_.store(true);
    StopEvent->SetEvent();
    Manager->Clock().Interrupt();
  }
  void Join() {
    if (joined_) return;
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
  // Joins within graceMs; false (the thread detached, this object its own
  // for as long as it runs) when it did not end in time.
  bool JoinWithin(uint32_t graceMs) {
    if (joined_) return true;
    if (graceMs == kInfinite) {
      Join();
      return true;
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(graceMs / 1000);
    until.tv_nsec += static_cast<long>(graceMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(thread_, nullptr, &until) == 0) {
      joined_ = true;
      return true;
    }
    pthread_detach(thread_);
    joined_ = true;
    return false;
  }

  TZqConnectionPoolManager* Manager;
  std::unique_ptr<TEvent> StopEvent;

 private:
  // The thread's entry, called by C: nothing may leave it. A pass's own
  // failure is caught in Execute; anything else ends the thread, reported
  // like every thread's failure.
  static void* Run(void* self) {
    try {
      static_cast<TValidateThread*>(self)->Execute();
    } catch (...) {
      HandleThreadException(std::current_exception());
    }
    return nullptr;
  }
  void Execute() {
    TPoolClock& clock = Manager->Clock();
    uint32_t elapsed = 0;
    while (!terminated_.load()) {
      const uint32_t interval = TZqConnectionPoolManager::kValidateInterval;
      if (elapsed < interval && clock.Wait(*StopEvent, interval - elapsed)) break;
      if (terminated_.load()) break;
      const uint32_t started = static_cast<uint32_t>(clock.Now());
      try {
        Manager->ValidatePools(&terminated_);
      } catch (...) {
        // A pass that fails leaves the next one to try again.
      }
      Manager->passes_.fetch_add(1);
      elapsed = static_cast<uint32_t>(clock.Now()) - started;
    }
  }

  pthread_t thread_{};
  std::atomic<bool> terminated_{false};
  bool joined_ = false;
};

// ---- managers ---------------------------------------------------------------

namespace {
using TManagerList = std::vector<std::unique_ptr<TZqConnectionPoolManager>>;
// Made by InitPoolManagerList, freed by FreePoolManagerList; under the
// manager-list lock, as is the process it was made in.
std::unique_ptr<TManagerList> gPoolManagerList;
pid_t gListProcess = 0;
}  // namespace

void TZqConnectionPoolManager::LeaveInheritedManagers() {
  if (!gPoolManagerList || gListProcess == getpid()) return;
  // A child of fork() inherits its parent's managers: their validation
  // threads do not run here (joining one would wait forever, and so would
  // destroying the condition it waits on), and their idle sessions share
  // their sockets with the parent, whose sessions a close from here would
  // end. All of it is left as it is, never freed, and the child starts a
  // list of its own.
  for (auto& manager : *gPoolManagerList) {
    manager->SetPoolManagerIndex(-1);
    static_cast<void>(manager.release());
  }
  gPoolManagerList = std::make_unique<TManagerList>();
  gListProcess = getpid();
}

std::mutex& TZqConnectionPoolManager::PoolManagerLock() {
  static std::mutex lock;
  return lock;
}

namespace {
// What a child of fork() finds of the list beyond this lock is handled by
// LeaveInheritedManagers, under it.
const TProcessLockEntry kPoolManagerLockEntry(TZqConnectionPoolManager::PoolManagerLock(),
                                              TProcessLockRank::PoolManagerList);
}  // namespace

TZqConnectionPoolManager::TZqConnectionPoolManager(std::shared_ptr<TPoolClock> clock)
    : clock_(clock ? std::move(clock) : TPoolClock::System()) {
  validateThread_ = std::make_unique<TValidateThread>(this);
}

TZqConnectionPoolManager::~TZqConnectionPoolManager() { Shutdown(); }

int TZqConnectionPoolManager::GetPoolManagerIndex() const {
  RaiseMustBeOverriden(daconsts::SFunctionMustBeOverriden, "TZqConnectionPoolManager.GetPoolManagerIndex");
}

void TZqConnectionPoolManager::SetPoolManagerIndex(int) {
  RaiseMustBeOverriden(daconsts::SProcedureMustBeOverriden, "TZqConnectionPoolManager.SetPoolManagerIndex");
}

TZqConnectionPool* TZqConnectionPoolManager::CreatePool(const TZqConnectionParameters&) {
  RaiseMustBeOverriden(daconsts::SFunctionMustBeOverriden, "TZqConnectionPoolManager.CreatePool");
}

TZqConnection* TZqConnectionPoolManager::InternalGetConnection(TZqConnectionPool* pool,
                                                               TZqConnectionParameters&) {
  return pool->GetConnection();
}

TZqConnectionPoolManager* TZqConnectionPoolManager::Register(std::unique_ptr<TZqConnectionPoolManager> manager) {
  if (!gPoolManagerList) throw EAssertionFailed("The pool manager list does not exist");
  TZqConnectionPoolManager* raw = manager.get();
  gPoolManagerList->push_back(std::move(manager));
  raw->SetPoolManagerIndex(static_cast<int>(gPoolManagerList->size()) - 1);
  return raw;
}

TZqConnectionPoolManager* TZqConnectionPoolManager::RegisteredAt(int index) {
  if (!gPoolManagerList || index >= static_cast<int>(gPoolManagerList->size()))
    throw EAssertionFailed("The pool manager list does not hold this manager");
  return (*gPoolManagerList)[static_cast<size_t>(index)].get();
}

TZqConnection* TZqConnectionPoolManager::GetConnectionFrom(TZqConnectionPoolManager* manager,
                                                           TZqConnectionParameters& parameters) {
  TZqConnectionPool* pool = manager->GetPool(parameters);
  TZqConnection* connection;
  try {
    connection = manager->InternalGetConnection(pool, parameters);
  } catch (...) {
    manager->ReleasePool(pool);
    throw;
  }
  manager->ReleasePool(pool);
  return connection;
}

TZqConnectionPool* TZqConnectionPoolManager::GetPool(const TZqConnectionParameters& parameters) {
  std::lock_guard<std::mutex> lock(managerLock_);
  TZqConnectionPool* pool = nullptr;
  for (int i = 0; i < pools_.Count() && !pool; ++i)
    if (pools_[i]->ConnectionParameters->IsEqual(&parameters)) pool = pools_[i];
  if (!pool) {
    pool = CreatePool(parameters);
    pools_.Add(pool);
  }
  ++pool->UsageCount;
  return pool;
}

void TZqConnectionPoolManager::ReleasePool(TZqConnectionPool* pool) {
  std::lock_guard<std::mutex> lock(managerLock_);
  --pool->UsageCount;
}

int TZqConnectionPoolManager::PoolCount() {
  std::lock_guard<std::mutex> lock(managerLock_);
  return pools_.Count();
}

TZqConnectionPool* TZqConnectionPoolManager::DetachPool(int index) {
  TZqConnectionPool* pool = pools_.ExtractAt(index).release();
  pool->DetachFromManager();
  return pool;
}

void TZqConnectionPoolManager::FinishDetached(const std::vector<TZqConnectionPool*>& pools) {
  // Outside the manager lock: closing idle connections talks to the server.
  // The list's reference goes; a pool with connections still lent lives on
  // (keeping none idle) until the last of them comes back.
  for (TZqConnectionPool* pool : pools) {
    pool->Clear();
    pool->Release();
  }
}

void TZqConnectionPoolManager::ValidatePools(const std::atomic<bool>* stop) {
  std::vector<TZqConnectionPool*> pools;
  {
    std::lock_guard<std::mutex> lock(managerLock_);
    for (int i = pools_.Count() - 1; i >= 0; --i) {
      pools_[i]->AddRef();
      pools.push_back(pools_[i]);
    }
  }
  // The manager lock is not held here: CheckIsValid round trips never hold
  // up requests for a pool.
  for (TZqConnectionPool* pool : pools) {
    if (stop && stop->load()) break;
    pool->ValidateConnections();
  }
  std::vector<TZqConnectionPool*> emptied;
  {
    std::lock_guard<std::mutex> lock(managerLock_);
    for (int i = pools_.Count() - 1; i >= 0; --i)
      if (pools_[i]->UsageCount == 0 && pools_[i]->GetTotalConnectionsCount() == 0) emptied.push_back(DetachPool(i));
  }
  FinishDetached(emptied);
  for (TZqConnectionPool* pool : pools) pool->Release();
}

bool TZqConnectionPoolManager::ClearPools(uint32_t graceMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    std::vector<TZqConnectionPool*> unused;
    bool empty;
    {
      std::lock_guard<std::mutex> lock(managerLock_);
      for (int i = pools_.Count() - 1; i >= 0; --i)
        if (pools_[i]->UsageCount == 0) unused.push_back(DetachPool(i));
      empty = pools_.IsEmpty();
    }
    FinishDetached(unused);
    if (empty) return true;
    if (graceMs != kInfinite && std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TZqConnectionPoolManager::Shutdown(uint32_t graceMs) {
  if (shutDown_) return !letGo_;
  shutDown_ = true;
  if (validateThread_) {
    validateThread_->Stop();
    if (validateThread_->JoinWithin(graceMs)) {
      validateThread_.reset();
    } else {
      // Still in a pass: the thread keeps its object and this manager.
      static_cast<void>(validateThread_.release());
      letGo_ = true;
    }
  }
  if (!ClearPools(graceMs)) letGo_ = true;
  return !letGo_;
}

TZqConnectionPool* TZqOverflowConnectionPoolManager::CreatePool(const TZqConnectionParameters& parameters) {
  return new TZqOverflowConnectionPool(this, parameters);
}

TZqConnection* TZqOverflowConnectionPoolManager::InternalGetConnection(TZqConnectionPool* pool,
                                                                       TZqConnectionParameters& parameters) {
  TZqConnection* connection = TZqConnectionPoolManager::InternalGetConnection(pool, parameters);
  parameters.ReplaceBy = connection ? std::nullopt : tReplaceBy;
  tReplaceBy.reset();
  parameters.ServedPool = pool;
  auto* local = dynamic_cast<TZqLocalConnectionPool*>(pool);
  parameters.ServedPoolVersion = local ? local->GetVersion() : 0;
  return connection;
}

// ---- the manager list -------------------------------------------------------

void InitPoolManagerList() {
  std::lock_guard<std::mutex> lock(TZqConnectionPoolManager::PoolManagerLock());
  TZqConnectionPoolManager::LeaveInheritedManagers();
  if (!gPoolManagerList) {
    gPoolManagerList = std::make_unique<TManagerList>();
    gListProcess = getpid();
  }
}

void FreePoolManagerList(uint32_t graceMs) {
  std::unique_ptr<TManagerList> list;
  {
    std::lock_guard<std::mutex> lock(TZqConnectionPoolManager::PoolManagerLock());
    TZqConnectionPoolManager::LeaveInheritedManagers();
    list = std::move(gPoolManagerList);
    if (list)
      for (auto& manager : *list) manager->SetPoolManagerIndex(-1);
  }
  if (!list) return;
  // Threads are stopped and joined, and pools let go, while every manager
  // is still whole (its overrides still answer returns), last to first.
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (!(*it)->Shutdown(graceMs)) {
      // In use by a thread that was let go: never freed.
      (*it)->SetPoolManagerIndex(-1);
      static_cast<void>(it->release());
    }
  while (!list->empty()) list->pop_back();
}

void ClosePoolsAtExit() {
  std::vector<TZqConnectionPoolManager*> managers;
  {
    std::lock_guard<std::mutex> lock(TZqConnectionPoolManager::PoolManagerLock());
    TZqConnectionPoolManager::LeaveInheritedManagers();
    if (!gPoolManagerList) return;
    for (auto& manager : *gPoolManagerList) managers.push_back(manager.get());
  }
  // The list and its managers stay: a shut-down manager still serves a
  // request that reaches it later, and its validation thread, let go when it
  // does not end at once, keeps it.
  for (auto it = managers.rbegin(); it != managers.rend(); ++it) (*it)->Shutdown(0);
}

bool PoolManagerListExists() {
  std::lock_guard<std::mutex> lock(TZqConnectionPoolManager::PoolManagerLock());
  return gPoolManagerList != nullptr;
}

}  // namespace zq
