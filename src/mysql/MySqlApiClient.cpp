// Client-library and embedded-server implementations of the MySQL API:
// loading with dlopen, binding by name, forwarding, and the embedded
// server's start and end, the threads that own its sessions and its refusal
// in a forked child.
#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlStmt.h"
#include "memdata/MemData.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <mutex>

#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/DateTime.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

// Load, free and the embedded server's user count are changed under this
// lock: connections of different threads may connect at once.
std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex lock;
  return lock;
}
const TProcessLockEntry kLibraryLockEntry(LibraryLock(), TProcessLockRank::MySqlClientLibrary);

// The embedded library's gate state is changed under this lock, taken
// inside the library lock when both are held (registered after it, at the
// same rank, so a fork takes them in that order).
std::mutex& GateLock() {
  static std::mutex lock;
  return lock;
}
const TProcessLockEntry kGateLockEntry(GateLock(), TProcessLockRank::MySqlClientLibrary);

// Bound in place of a function the library lacks; says which library, not
// which function.
template <bool Embedded, class R, class... A>
R NotLinked(A...) {
  throw Exception(std::string(Embedded ? myconsts::SNotLinkedEmbedded : myconsts::SNotLinkedClient) +
                  (Embedded ? myconsts::SEmbeddedLibraryName : myconsts::SClientLibraryName) + ")");
}

template <class R, class... A>
void BindOne(void* handle, const char* name, R (*&slot)(A...), bool embedded, std::vector<std::string>& missing) {
  void* p = ::dlsym(handle, name);
  if (p) {
    slot = reinterpret_cast<R (*)(A...)>(p);
    return;
  }
  missing.emplace_back(name);
  slot = embedded ? &NotLinked<true, R, A...> : &NotLinked<false, R, A...>;
}

// One call into a library, counted by its gate (none for the client
// library): the calling thread counts inside until the library answered,
// wherever the call ran.
class TLibraryCall {
 public:
  TLibraryCall(TLibraryGate* gate, bool closing = false) : gate_(gate) {
    if (gate_ && !gate_->Enter(closing)) {
      gate_ = nullptr;
      run_ = false;
    }
  }
  ~TLibraryCall() {
    if (gate_) gate_->Leave();
  }
  TLibraryCall(const TLibraryCall&) = delete;
  TLibraryCall& operator=(const TLibraryCall&) = delete;
  explicit operator bool() const { return run_; }

 private:
  TLibraryGate* gate_;
  bool run_ = true;
};

// A library call on handle's session: ZQ_STATEMENT for those that send a
// statement (or the next result of one).
#define ZQ_CALL(handle, member, ...) Call(handle, [&] { return fn_.member(__VA_ARGS__); })
#define ZQ_STATEMENT(handle, member, ...) Call(handle, [&] { return fn_.member(__VA_ARGS__); }, true)

template <class F>
void RunJob(void* context) {
  (*static_cast<F*>(context))();
}

}  // namespace

// ---- the gate ----

namespace {
// The calling thread's nesting inside the gate (a call within a hold).
thread_local int tGateDepth = 0;
// Whether the library's per-thread set-up ran on the calling thread.
thread_local bool tThreadSetUp = false;

// Set in every child of fork(): only there can the server be another
// process's, so only there is the process id asked for.
std::atomic<bool> gForked{false};
void MarkForked() { gForked.store(true, std::memory_order_relaxed); }
const TProcessLockEntry kForkEntry(TProcessLockRank::MySqlClientLibrary, TForkSteps{nullptr, nullptr, &MarkForked});
}  // namespace

bool TLibraryGate::Enter(bool closing) {
  if (tGateDepth > 0) {
    ++tGateDepth;
    return true;
  }
  if (Foreign()) {
    // Nothing of the parent's server is touched: a close has nothing to do.
    if (closing) return false;
    throw Exception(Format(myconsts::SEmbeddedServerOfParent, {Owner()}));
  }
  {
    std::unique_lock<std::mutex> guard(GateLock());
    if (closed_) {
      if (closing) return false;
      if (closer_ == std::this_thread::get_id()) throw Exception(myconsts::SEmbeddedServerEnded);
      guard.unlock();
      // The process is ending: this thread goes with it, touching nothing.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    ++inside_;
    tGateDepth = 1;
  }
  return true;
}

void TLibraryGate::EnterForGood() { tGateDepth = 1; }

void TLibraryGate::SetUpThread() {
  if (tThreadSetUp) return;
  if (auto setUp = threadSetUp_.load(std::memory_order_acquire)) {
    setUp();
    tThreadSetUp = true;
  }
}

void TLibraryGate::Started(int process, int (*threadSetUp)()) {
  threadSetUp_.store(threadSetUp, std::memory_order_release);
  owner_.store(process, std::memory_order_release);
}

bool TLibraryGate::Foreign() const {
  if (!gForked.load(std::memory_order_relaxed)) return false;
  int owner = Owner();
  return owner != 0 && owner != ::getpid();
}

void TLibraryGate::Leave() {
  if (--tGateDepth > 0) return;
  std::lock_guard<std::mutex> guard(GateLock());
  if (--inside_ == 0) left_.notify_all();
}

void TLibraryGate::AddSession(PMYSQL mysql) {
  std::lock_guard<std::mutex> guard(GateLock());
  sessions_.insert(mysql);
}

void TLibraryGate::RemoveSession(PMYSQL mysql) {
  std::lock_guard<std::mutex> guard(GateLock());
  sessions_.erase(mysql);
}

void TLibraryGate::Close() {
  std::lock_guard<std::mutex> guard(GateLock());
  closed_ = true;
  closer_ = std::this_thread::get_id();
}

bool TLibraryGate::Closed() {
  std::lock_guard<std::mutex> guard(GateLock());
  return closed_;
}

bool TLibraryGate::WaitEmpty(int ms) {
  std::unique_lock<std::mutex> guard(GateLock());
  return left_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return inside_ == 0; });
}

std::vector<PMYSQL> TLibraryGate::Sessions() {
  std::lock_guard<std::mutex> guard(GateLock());
  return {sessions_.begin(), sessions_.end()};
}

// ---- the owners of embedded sessions ----

namespace {

// Spins before a futex wait: a call handed over is often answered within
// microseconds, and the next call often follows as soon.
constexpr int kHandOverSpins = 2000;

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t ms) {
  timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, ms < 0 ? nullptr : &limit,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Whether word left `from` within the spins.
bool SpinWhile(const std::atomic<uint32_t>& word, uint32_t from) {
  for (int i = 0; i < kHandOverSpins; ++i) {
    if (word.load(std::memory_order_acquire) != from) return true;
    __builtin_ia32_pause();
  }
  return word.load(std::memory_order_acquire) != from;
}

}  // namespace

// The thread that owns one embedded session, and the one call handed to it
// at a time. The state word goes idle -> posted (a caller) -> done (the
// owner) -> idle (the caller, having taken the outcome); quit ends the
// thread. Callers take turns by the lock, held while the call runs (a
// session's calls come under its connection's lock anyway).
class TSessionOwner {
 public:
  enum : uint32_t { kIdle, kPosted, kDone, kQuit };

  // Starts the thread (asynchronous signals blocked); setUp and tearDown
  // are the library's per-thread set-up and release (either may be null).
  static std::shared_ptr<TSessionOwner> Start(int (*setUp)(), void (*tearDown)()) {
    auto owner = std::make_shared<TSessionOwner>();
    owner->tearDown_ = tearDown;
    StartThread([owner, setUp] { owner->Main(setUp); }).detach();
    // The thread's id names its sessions in the server's list.
    while (owner->tid_.load(std::memory_order_acquire) == 0) FutexWait(owner->tid_, 0, -1);
    return owner;
  }

  // Runs job(context) on the owner and waits for it, then raises what it
  // raised. On the owner itself (a call within a call) it runs in place.
  // On an interruptible thread an interrupt calls stop (which stops the
  // statement), waits for the owner to finish, and leaves with EInterrupted.
  template <class Stop>
  void Run(void (*job)(void*), void* context, Stop&& stop) {
    if (tCurrent == this) {
      job(context);
      return;
    }
    std::lock_guard<std::mutex> turn(turn_);
    job_ = job;
    context_ = context;
    error_ = nullptr;
    state_.store(kPosted, std::memory_order_release);
    FutexWake(state_);
    bool interrupted = false;
    while (!SpinWhile(state_, kPosted)) {
      if (!ThreadInterruptible() || interrupted) {
        FutexWait(state_, kPosted, -1);
        continue;
      }
      FutexWait(state_, kPosted, kInterruptSliceMs);
      if (state_.load(std::memory_order_acquire) != kPosted) break;
      try {
        CheckInterrupt();
      } catch (const EInterrupted&) {
        interrupted = true;
        try {
          stop(*this);
        } catch (...) {
          // The statement then ends as it would have.
        }
      }
    }
    state_.store(kIdle, std::memory_order_relaxed);
    std::exception_ptr error = std::exchange(error_, nullptr);
    // The statement stopped for the interrupt: the interrupt is what the
    // caller learns.
    if (interrupted) throw EInterrupted();
    if (error) std::rethrow_exception(error);
  }

  // The thread ends once it is idle (its last handle went); from within a
  // call it runs, once that call is answered.
  void Quit() {
    if (tCurrent == this) {
      quitAfterCall_ = true;
      return;
    }
    std::lock_guard<std::mutex> turn(turn_);
    state_.store(kQuit, std::memory_order_release);
    FutexWake(state_);
  }

  // The owner running the calling thread's call (null elsewhere).
  static TSessionOwner* Current() { return tCurrent; }
  // The statement that ran last on the session (the session itself for a
  // text), whose further results (a procedure's sets) the session may
  // still owe; the owner's own.
  const void* Pending = nullptr;
  // Statements whose close waits for the pending one's results to be let
  // go: the library frees the session's unread results with any statement.
  std::vector<void*> DeferredCloses;

  // The thread's id (as the server's list shows it).
  uint32_t Tid() const { return tid_.load(std::memory_order_acquire); }
  // Statements sent on the session.
  std::atomic<uint32_t> Statements{0};
  // Live handles of the session (under the gate's lock).
  size_t Handles = 0;

 private:
  void Main(int (*setUp)()) {
    TLibraryGate::EnterForGood();
    tCurrent = this;
    if (setUp) setUp();
    tid_.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
    FutexWake(tid_);
    for (;;) {
      uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kPosted) {
        try {
          job_(context_);
        } catch (...) {
          error_ = std::current_exception();
        }
        // Nothing of this object is touched after the answer unless the
        // thread goes on: the caller may let it go once answered.
        const bool quit = quitAfterCall_;
        state_.store(kDone, std::memory_order_release);
        FutexWake(state_);
        if (quit) break;
        continue;
      }
      if (state == kQuit) break;
      if (!SpinWhile(state_, state)) FutexWait(state_, state, -1);
    }
    // The library's state for this thread goes with it.
    if (tearDown_) tearDown_();
    tCurrent = nullptr;
  }

  static thread_local TSessionOwner* tCurrent;
  std::mutex turn_;
  std::atomic<uint32_t> state_{kIdle};
  std::atomic<uint32_t> tid_{0};
  void (*job_)(void*) = nullptr;
  void* context_ = nullptr;
  std::exception_ptr error_;
  void (*tearDown_)() = nullptr;
  bool quitAfterCall_ = false;  // the owner's own
};

thread_local TSessionOwner* TSessionOwner::tCurrent = nullptr;

namespace {

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string ExecutableFileName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Zero-terminated copies of texts and the null-ended pointer array over them.
class TArgVector {
 public:
  explicit TArgVector(const std::vector<std::string>& items) : items_(items) {
    for (auto& s : items_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char** Data() { return pointers_.data(); }
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

}  // namespace

// ---- TMySQLAPIClient ----

TMySQLAPIClient::TMySQLAPIClient() : TMySQLAPIClient(myconsts::SClientLibraryName) {}

TMySQLAPIClient::TMySQLAPIClient(std::string libraryName) : libraryName_(std::move(libraryName)) {}

TMySQLAPIClient::~TMySQLAPIClient() { TMySQLAPIClient::FreeClientLibrary(); }

bool TMySQLAPIClient::OpenLibrary() {
  std::string name = GetLibraryName();
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    loadError_ = err ? err : name + ": cannot be loaded";
    return false;
  }
  loadError_.clear();
  missing_.clear();
  const bool e = IsEmbedded();
#define ZQ_BIND(member, name) BindOne(h, name, fn_.member, e, missing_)
  ZQ_BIND(mysql_num_fields, "mysql_num_fields");
  ZQ_BIND(mysql_fetch_field_direct, "mysql_fetch_field_direct");
  ZQ_BIND(mysql_field_count, "mysql_field_count");
  ZQ_BIND(mysql_affected_rows, "mysql_affected_rows");
  ZQ_BIND(mysql_insert_id, "mysql_insert_id");
  ZQ_BIND(mysql_errno, "mysql_errno");
  ZQ_BIND(mysql_error, "mysql_error");
  ZQ_BIND(mysql_info, "mysql_info");
  ZQ_BIND(mysql_thread_id, "mysql_thread_id");
  ZQ_BIND(mysql_character_set_name, "mysql_character_set_name");
  ZQ_BIND(mysql_init, "mysql_init");
  ZQ_BIND(mysql_ssl_set, "mysql_ssl_set");
  ZQ_BIND(mysql_real_connect, "mysql_real_connect");
  ZQ_BIND(mysql_close, "mysql_close");
  ZQ_BIND(mysql_select_db, "mysql_select_db");
  ZQ_BIND(mysql_real_query, "mysql_real_query");
  ZQ_BIND(mysql_kill, "mysql_kill");
  ZQ_BIND(mysql_ping, "mysql_ping");
  ZQ_BIND(mysql_set_server_option, "mysql_set_server_option");
  ZQ_BIND(mysql_get_server_info, "mysql_get_server_info");
  ZQ_BIND(mysql_get_client_info, "mysql_get_client_info");
  ZQ_BIND(mysql_get_host_info, "mysql_get_host_info");
  ZQ_BIND(mysql_use_result, "mysql_use_result");
  ZQ_BIND(mysql_options, "mysql_options");
  ZQ_BIND(mysql_options_text, "mysql_options");
  ZQ_BIND(mysql_free_result, "mysql_free_result");
  ZQ_BIND(mysql_fetch_row, "mysql_fetch_row");
  ZQ_BIND(mysql_fetch_lengths, "mysql_fetch_lengths");
  ZQ_BIND(mysql_server_init, "mysql_server_init");
  ZQ_BIND(mysql_server_end, "mysql_server_end");
  ZQ_BIND(mysql_stmt_init, "mysql_stmt_init");
  ZQ_BIND(mysql_stmt_prepare, "mysql_stmt_prepare");
  ZQ_BIND(mysql_stmt_execute, "mysql_stmt_execute");
  ZQ_BIND(mysql_stmt_param_count, "mysql_stmt_param_count");
  ZQ_BIND(mysql_stmt_bind_param, "mysql_stmt_bind_param");
  ZQ_BIND(mysql_stmt_bind_result, "mysql_stmt_bind_result");
  ZQ_BIND(mysql_stmt_field_count, "mysql_stmt_field_count");
  ZQ_BIND(mysql_stmt_close, "mysql_stmt_close");
  ZQ_BIND(mysql_stmt_free_result, "mysql_stmt_free_result");
  ZQ_BIND(mysql_stmt_errno, "mysql_stmt_errno");
  ZQ_BIND(mysql_stmt_error, "mysql_stmt_error");
  ZQ_BIND(mysql_stmt_fetch, "mysql_stmt_fetch");
  ZQ_BIND(mysql_stmt_fetch_column, "mysql_stmt_fetch_column");
  ZQ_BIND(mysql_stmt_send_long_data, "mysql_stmt_send_long_data");
  ZQ_BIND(mysql_stmt_prepare_result, "mysql_stmt_prepare_result");
  ZQ_BIND(mysql_stmt_result_metadata, "mysql_stmt_result_metadata");
  ZQ_BIND(mysql_stmt_param_metadata, "mysql_stmt_param_metadata");
  ZQ_BIND(mysql_stmt_affected_rows, "mysql_stmt_affected_rows");
  ZQ_BIND(mysql_stmt_store_result, "mysql_stmt_store_result");
  ZQ_BIND(mysql_more_results, "mysql_more_results");
  ZQ_BIND(mysql_next_result, "mysql_next_result");
  ZQ_BIND(mysql_stmt_next_result, "mysql_stmt_next_result");
#undef ZQ_BIND
  // Connector/C answers its own package version ("3.3.x") here.
  mariadbClient_ = ::dlsym(h, "mariadb_get_infov") != nullptr;
  handle_ = h;
  return true;
}

void TMySQLAPIClient::CloseLibrary() {
  void* h = handle_;
  handle_ = nullptr;
  clientRead_ = false;
  fn_ = TMySqlClientFunctions{};
  if (h) ::dlclose(h);
}

void TMySQLAPIClient::LoadClientLibrary() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  if (!handle_) OpenLibrary();
}

void TMySQLAPIClient::FreeClientLibrary() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  if (!handle_) return;
  // The library's own clean-up first: what its initialisation allocated
  // would otherwise stay behind, unreachable, with every unload.
  try {
    fn_.mysql_server_end();
  } catch (...) {
    // A library without the function has nothing to end.
  }
  CloseLibrary();
}

bool TMySQLAPIClient::IsMariaDBClient() { return mariadbClient_; }

void TMySQLAPIClient::InitializeClient() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  LoadClientLibrary();
  if (!handle_) {
    std::string message = Format(myconsts::SClientLibraryNotLoaded, {GetLibraryName()});
    if (!loadError_.empty()) message += "\r\n" + loadError_;
    throw EMySqlLibraryError(message, 0);
  }
  // Other threads' connections read the version while this one connects:
  // it is written once for the library loaded.
  if (clientRead_) return;
  TMySQLAPI::InitializeClient();
  clientRead_ = true;
}

template <class F>
auto TMySQLAPIClient::Call(const void* handle, F&& f, bool statement) -> decltype(f()) {
  if (!gate_) return f();
  TLibraryCall call{gate_};
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    RunOwned(handle, &RunJob<std::remove_reference_t<F>>, &f, statement);
  } else {
    R result{};
    auto job = [&] { result = f(); };
    RunOwned(handle, &RunJob<decltype(job)>, &job, statement);
    return result;
  }
}

template <class F>
bool TMySQLAPIClient::CallClosing(const void* handle, F&& f) {
  TLibraryCall call{gate_, true};
  if (!call) return false;
  if (gate_)
    RunOwned(handle, &RunJob<std::remove_reference_t<F>>, &f, false);
  else
    f();
  Forget(handle);
  return true;
}

uint32_t TMySQLAPIClient::mysql_num_fields(PMYSQL_RES res) { return ZQ_CALL(res, mysql_num_fields, res); }
void* TMySQLAPIClient::mysql_fetch_field_direct(PMYSQL_RES res, uint32_t fieldnr) {
  return ZQ_CALL(res, mysql_fetch_field_direct, res, fieldnr);
}
uint32_t TMySQLAPIClient::mysql_field_count(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_field_count, mysql); }
uint64_t TMySQLAPIClient::mysql_affected_rows(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_affected_rows, mysql); }
uint64_t TMySQLAPIClient::mysql_insert_id(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_insert_id, mysql); }
uint32_t TMySQLAPIClient::mysql_errno(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_errno, mysql); }
std::string TMySQLAPIClient::mysql_error(PMYSQL mysql) { return Text(ZQ_CALL(mysql, mysql_error, mysql)); }
std::string TMySQLAPIClient::mysql_info(PMYSQL mysql) { return Text(ZQ_CALL(mysql, mysql_info, mysql)); }
uint64_t TMySQLAPIClient::mysql_thread_id(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_thread_id, mysql); }
std::string TMySQLAPIClient::mysql_character_set_name(PMYSQL mysql) {
  return Text(ZQ_CALL(mysql, mysql_character_set_name, mysql));
}
PMYSQL TMySQLAPIClient::mysql_init(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_init, mysql); }
int32_t TMySQLAPIClient::mysql_ssl_set(PMYSQL mysql, const std::string& key, const std::string& cert,
                                       const std::string& ca, const std::string& capath,
                                       const std::string& cipher) {
  return ZQ_CALL(mysql, mysql_ssl_set, mysql, key.c_str(), cert.c_str(), ca.c_str(), capath.c_str(), cipher.c_str());
}
PMYSQL TMySQLAPIClient::mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                                           const std::string& passwd, const std::string& db, uint32_t port,
                                           const std::string& unixSocket, uint64_t clientflag) {
  return ZQ_CALL(mysql, mysql_real_connect, mysql, host.c_str(), user.c_str(), passwd.c_str(), db.c_str(), port,
                                unixSocket.c_str(), static_cast<unsigned long>(clientflag));
}
void TMySQLAPIClient::mysql_close(PMYSQL mysql) {
  CallClosing(mysql, [&] {
    CloseDeferred();
    fn_.mysql_close(mysql);
  });
}
int32_t TMySQLAPIClient::mysql_select_db(PMYSQL mysql, const std::string& db) {
  return ZQ_STATEMENT(mysql, mysql_select_db, mysql, db.c_str());
}
int32_t TMySQLAPIClient::mysql_real_query(PMYSQL mysql, const char* query, TMyFieldLength length) {
  return Call(
      mysql,
      [&] {
        // A text's results are the session's own until the last is read.
        if (TSessionOwner* owner = TSessionOwner::Current()) {
          owner->Pending = nullptr;
          CloseDeferred();
          owner->Pending = mysql;
        }
        return fn_.mysql_real_query(mysql, query, length);
      },
      true);
}
int32_t TMySQLAPIClient::mysql_kill(PMYSQL mysql, uint64_t pid) {
  return ZQ_STATEMENT(mysql, mysql_kill, mysql, static_cast<unsigned long>(pid));
}
int32_t TMySQLAPIClient::mysql_ping(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_ping, mysql); }
int32_t TMySQLAPIClient::mysql_set_server_option(PMYSQL mysql, int32_t option) {
  return ZQ_CALL(mysql, mysql_set_server_option, mysql, option);
}
std::string TMySQLAPIClient::mysql_get_server_info(PMYSQL mysql) { return Text(ZQ_CALL(mysql, mysql_get_server_info, mysql)); }
// A text of the library's own, the same on every thread.
std::string TMySQLAPIClient::mysql_get_client_info() {
  TLibraryCall call{gate_};
  return Text(fn_.mysql_get_client_info());
}
std::string TMySQLAPIClient::mysql_get_host_info(PMYSQL mysql) { return Text(ZQ_CALL(mysql, mysql_get_host_info, mysql)); }
PMYSQL_RES TMySQLAPIClient::mysql_use_result(PMYSQL mysql) {
  PMYSQL_RES res = ZQ_CALL(mysql, mysql_use_result, mysql);
  if (res) Adopt(res, mysql);
  return res;
}
int32_t TMySQLAPIClient::mysql_options(PMYSQL mysql, uint8_t option, const void* arg) {
  return ZQ_CALL(mysql, mysql_options, mysql, option, arg);
}
int32_t TMySQLAPIClient::mysql_options(PMYSQL mysql, uint8_t option, const std::string& arg) {
  return ZQ_CALL(mysql, mysql_options_text, mysql, option, arg.c_str());
}
void TMySQLAPIClient::mysql_free_result(PMYSQL_RES res) {
  CallClosing(res, [&] { fn_.mysql_free_result(res); });
}
PMYSQL_ROW TMySQLAPIClient::mysql_fetch_row(PMYSQL_RES res) { return ZQ_CALL(res, mysql_fetch_row, res); }
TMyFieldLength* TMySQLAPIClient::mysql_fetch_lengths(PMYSQL_RES res) { return ZQ_CALL(res, mysql_fetch_lengths, res); }
// The server's start and end run on the calling thread (it is set up for
// the library by the start).
int32_t TMySQLAPIClient::mysql_server_init(int argc, char** argv, char** groups) {
  TLibraryCall call{gate_};
  return fn_.mysql_server_init(argc, argv, groups);
}
void TMySQLAPIClient::mysql_server_end() {
  TLibraryCall call{gate_};
  fn_.mysql_server_end();
}
PMYSQL_STMT TMySQLAPIClient::mysql_stmt_init(PMYSQL mysql) {
  PMYSQL_STMT stmt = ZQ_CALL(mysql, mysql_stmt_init, mysql);
  if (stmt) Adopt(stmt, mysql);
  return stmt;
}
int32_t TMySQLAPIClient::mysql_stmt_prepare(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) {
  DropMetadata(stmt);  // a new text has its own columns
  return ZQ_STATEMENT(stmt, mysql_stmt_prepare, stmt, query, length);
}
int32_t TMySQLAPIClient::mysql_stmt_execute(PMYSQL_STMT stmt) {
  ParkResults(stmt);
  return Call(
      stmt,
      [&] {
        TSessionOwner* owner = TSessionOwner::Current();
        if (owner) {
          owner->Pending = nullptr;
          CloseDeferred();
          owner->Pending = stmt;
        }
        const int answer = fn_.mysql_stmt_execute(stmt);
        // The embedded library's rows are in memory already: the statement
        // takes them over, and reads them there (reading them from the
        // session instead, it frees the last set twice at the close).
        if (owner && answer == 0 && fn_.mysql_stmt_field_count(stmt) > 0) return fn_.mysql_stmt_store_result(stmt);
        return answer;
      },
      true);
}

void TMySQLAPIClient::ParkResults(PMYSQL_STMT stmt) {
  TParkedBinds* parked;
  {
    std::lock_guard<std::mutex> guard(metadataLock_);
    if (resultsBound_.erase(stmt) == 0) return;
    std::unique_ptr<TParkedBinds>& slot = parked_[stmt];
    if (!slot) slot = std::make_unique<TParkedBinds>();
    parked = slot.get();
  }
  // (Every library this loads reads the 5.0.3 layout.)
  if (!newBindLayout_) return;
  // One bind a column of the result as the statement stands; a NULL-typed
  // bind takes no value.
  const uint32_t n = mysql_stmt_field_count(stmt);
  if (n == 0) return;
  parked->Binds.assign(n, MYSQL_BIND503{});
  parked->Lengths.assign(n, 0);
  parked->Flags.assign(2 * size_t{n}, 0);
  for (uint32_t i = 0; i < n; ++i) {
    MYSQL_BIND503& b = parked->Binds[i];
    b.buffer_type = MYSQL_TYPE_NULL;
    b.length = &parked->Lengths[i];
    b.is_null = &parked->Flags[2 * size_t{i}];
    b.error = &parked->Flags[2 * size_t{i} + 1];
  }
  ZQ_CALL(stmt, mysql_stmt_bind_result, stmt, parked->Binds.data());
}
uint32_t TMySQLAPIClient::mysql_stmt_param_count(PMYSQL_STMT stmt) {
  return static_cast<uint32_t>(ZQ_CALL(stmt, mysql_stmt_param_count, stmt));
}
bool TMySQLAPIClient::mysql_stmt_bind_param(PMYSQL_STMT stmt, void* binds) {
  return ZQ_CALL(stmt, mysql_stmt_bind_param, stmt, binds) != 0;
}
bool TMySQLAPIClient::mysql_stmt_bind_result(PMYSQL_STMT stmt, void* binds) {
  const bool failed = ZQ_CALL(stmt, mysql_stmt_bind_result, stmt, binds) != 0;
  if (!failed) {
    std::lock_guard<std::mutex> guard(metadataLock_);
    resultsBound_.insert(stmt);
  }
  return failed;
}
uint32_t TMySQLAPIClient::mysql_stmt_field_count(PMYSQL_STMT stmt) { return ZQ_CALL(stmt, mysql_stmt_field_count, stmt); }
bool TMySQLAPIClient::mysql_stmt_close(PMYSQL_STMT stmt) {
  DropMetadata(stmt);
  {
    std::lock_guard<std::mutex> guard(metadataLock_);
    resultsBound_.erase(stmt);
    parked_.erase(stmt);
  }
  bool failed = false;
  return CallClosing(stmt, [&] {
           TSessionOwner* owner = TSessionOwner::Current();
           if (owner && owner->Pending && owner->Pending != stmt) {
             owner->DeferredCloses.push_back(stmt);
             return;
           }
           FreeStatementResults(stmt);
           failed = fn_.mysql_stmt_close(stmt) != 0;
         }) && failed;
}
bool TMySQLAPIClient::mysql_stmt_free_result(PMYSQL_STMT stmt) {
  // One the gate keeps out did not run: the statement is not to be reused.
  TLibraryCall call{gate_, true};
  return !call || Call(stmt, [&] { return FreeStatementResults(stmt); });
}

void TMySQLAPIClient::CloseDeferred() {
  TSessionOwner* owner = TSessionOwner::Current();
  if (!owner) return;
  for (void* stmt : std::exchange(owner->DeferredCloses, {})) fn_.mysql_stmt_close(stmt);
}

bool TMySQLAPIClient::FreeStatementResults(PMYSQL_STMT stmt) {
  // The statement's further results (a procedure's other sets, its status)
  // are let go with the first: the embedded library frees a statement's
  // pending results twice when it is closed or run again with them unread.
  TSessionOwner* owner = TSessionOwner::Current();
  // Another statement's results are unread: this one has none, and the
  // library would free those.
  if (owner && owner->Pending && owner->Pending != stmt) return false;
  const bool failed = fn_.mysql_stmt_free_result(stmt) != 0;
  // Only the statement that ran last can have them: the library asks the
  // session, which would hand another statement's results to this one.
  if (!owner || owner->Pending != stmt) return failed;
  owner->Pending = nullptr;
  try {
    while (fn_.mysql_stmt_next_result(stmt) == 0) fn_.mysql_stmt_free_result(stmt);
  } catch (const Exception&) {
    // A library without it has no further results.
  }
  CloseDeferred();
  return failed;
}
uint32_t TMySQLAPIClient::mysql_stmt_errno(PMYSQL_STMT stmt) { return ZQ_CALL(stmt, mysql_stmt_errno, stmt); }
std::string TMySQLAPIClient::mysql_stmt_error(PMYSQL_STMT stmt) { return Text(ZQ_CALL(stmt, mysql_stmt_error, stmt)); }
int32_t TMySQLAPIClient::mysql_stmt_fetch(PMYSQL_STMT stmt) { return ZQ_CALL(stmt, mysql_stmt_fetch, stmt); }
int32_t TMySQLAPIClient::mysql_stmt_fetch_column(PMYSQL_STMT stmt, void* bind, uint32_t column,
                                                 TMyFieldLength offset) {
  return ZQ_CALL(stmt, mysql_stmt_fetch_column, stmt, bind, column, offset);
}
bool TMySQLAPIClient::mysql_stmt_send_long_data(PMYSQL_STMT stmt, uint32_t paramNumber, const char* data,
                                                TMyFieldLength length) {
  return ZQ_CALL(stmt, mysql_stmt_send_long_data, stmt, paramNumber, data, length) != 0;
}
void TMySQLAPIClient::DropMetadata(PMYSQL_STMT stmt) {
  PMYSQL_RES meta = nullptr;
  {
    std::lock_guard<std::mutex> guard(metadataLock_);
    if (auto it = metadata_.find(stmt); it != metadata_.end()) {
      meta = it->second;
      metadata_.erase(it);
    }
  }
  // Freed on the statement's session.
  if (TLibraryCall call{gate_, true}; meta && call) {
    Call(stmt, [&] { fn_.mysql_free_result(meta); });
    Forget(meta);
  }
}

PMYSQL_RES TMySQLAPIClient::mysql_stmt_result_metadata(PMYSQL_STMT stmt) {
  std::lock_guard<std::mutex> guard(metadataLock_);
  if (auto it = metadata_.find(stmt); it != metadata_.end()) return it->second;
  PMYSQL_RES meta = ZQ_CALL(stmt, mysql_stmt_result_metadata, stmt);
  if (meta) {
    Adopt(meta, stmt);
    metadata_.emplace(stmt, meta);
  }
  return meta;
}
PMYSQL_RES TMySQLAPIClient::mysql_stmt_param_metadata(PMYSQL_STMT stmt) {
  PMYSQL_RES res = ZQ_CALL(stmt, mysql_stmt_param_metadata, stmt);
  if (res) Adopt(res, stmt);
  return res;
}
uint64_t TMySQLAPIClient::mysql_stmt_affected_rows(PMYSQL_STMT stmt) { return ZQ_CALL(stmt, mysql_stmt_affected_rows, stmt); }
bool TMySQLAPIClient::mysql_more_results(PMYSQL mysql) { return ZQ_CALL(mysql, mysql_more_results, mysql) != 0; }
int32_t TMySQLAPIClient::mysql_next_result(PMYSQL mysql) {
  // Only the low byte of the library's answer counts (-1 stays -1).
  return static_cast<int8_t>(Call(
                                  mysql,
                                  [&] {
                                    const int answer = fn_.mysql_next_result(mysql);
                                    // The text's last result is read.
                                    TSessionOwner* owner = TSessionOwner::Current();
                                    if (answer != 0 && owner && owner->Pending == mysql) {
                                      owner->Pending = nullptr;
                                      CloseDeferred();
                                    }
                                    return answer;
                                  },
                                  true) &
                              0xFF);
}

// ---- prepared-statement parameters ----

namespace {

// The library reads a fixed-size value in the host's order, the wire form
// in little-endian: the two agree on every platform this builds for.
static_assert(std::endian::native == std::endian::little, "parameter values are bound in their wire form");

constexpr int32_t kTimestampDate = 0, kTimestampDateTime = 1, kTimestampTime = 2;

// Bytes of a fixed-size buffer type (0: a value with a length of its own).
size_t FixedParamWidth(uint8_t type) {
  switch (type) {
    case MYSQL_TYPE_TINY: return 1;
    case MYSQL_TYPE_SHORT: return 2;
    case MYSQL_TYPE_LONG: case MYSQL_TYPE_FLOAT: return 4;
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

// A length prefix of the wire form.
uint64_t ReadLengthPrefix(ByteReader& r) {
  const uint8_t first = r.U8();
  switch (first) {
    case 0xFC: return r.U16LE();
    case 0xFD: return r.U24LE();
    case 0xFE: return r.U64LE();
    case 0xFB: case 0xFF: RaiseMySqlApiAssertion("MySqlApiClient", __LINE__);
    default: return first;
  }
}

// A date or time record of the wire form (its length byte first: the
// parts it leaves out are zero) as the library's MYSQL_TIME.
TMySqlClientTime ReadParamTime(uint8_t type, ByteReader& r) {
  const uint8_t length = r.U8();
  ByteReader v(r.Bytes(length));
  TMySqlClientTime t;
  if (type == MYSQL_TYPE_TIME) {
    // Whole days stay apart from the hours: the library folds them in.
    t.TimeType = kTimestampTime;
    if (length >= 8) {
      t.Negative = v.U8();
      t.Day = v.U32LE();
      t.Hour = v.U8();
      t.Minute = v.U8();
      t.Second = v.U8();
    }
    if (length >= 12) t.SecondPart = v.U32LE();
    return t;
  }
  t.TimeType = type == MYSQL_TYPE_DATE ? kTimestampDate : kTimestampDateTime;
  if (length >= 4) {
    t.Year = v.U16LE();
    t.Month = v.U8();
    t.Day = v.U8();
  }
  if (length >= 7) {
    t.Hour = v.U8();
    t.Minute = v.U8();
    t.Second = v.U8();
  }
  if (length >= 11) t.SecondPart = v.U32LE();
  return t;
}

}  // namespace

int32_t TMySQLAPIClient::StmtExecuteParams(PMYSQL_STMT stmt, TMySqlParamSource& params, bool) {
  const uint32_t first = params.Count() > 0 && params.FirstIsResult() ? 1 : 0;
  const uint32_t n = params.Count() - first;
  if (mysql_stmt_param_count(stmt) != n) RaiseMySqlApiAssertion("MySqlApiClient", __LINE__);

  // Every value in the wire form the native protocol sends it in, with its
  // type and flag (the mapping of the server road, written by its writer),
  // then bound from there: the server reads the same types and bytes
  // whichever road they came by.
  std::vector<TMySqlEncodedValue> values(n);
  ByteWriter wire;
  if (params.Encoded()) {
    for (uint32_t i = 0; i < n; ++i) values[i] = params.EncodedValue(i + first);
  } else {
    const TMyParamTextSet textSet{params.TextConverter, params.TextUnconvertible, params.TextCharset};
    std::vector<size_t> starts(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t dt = params.DataType(i + first);
      const Variant& v = params.Value(i + first);
      TMySqlEncodedValue& e = values[i];
      e.Type = DataTypeToMySQLType(dt);
      e.Flag = IsUnsignedParamType(dt) ? kMySqlUnsignedFlag : 0;
      e.IsNull = IsNullParamValue(v);
      if (e.IsNull) continue;
      starts[i] = wire.Size();
      WriteParamValue(wire, dt, v, &textSet);
      e.Length = static_cast<uint32_t>(wire.Size() - starts[i]);
    }
    // The writer holds every value now: the binds point into it.
    for (uint32_t i = 0; i < n; ++i)
      if (!values[i].IsNull) values[i].Data = wire.Data() + starts[i];
  }
  return BindAndExecute(stmt, values);
}

int32_t TMySQLAPIClient::BindAndExecute(PMYSQL_STMT stmt, const std::vector<TMySqlEncodedValue>& values) {
  const size_t n = values.size();
  TMYSQL_BINDS binds(n);
  std::vector<uint8_t> nulls(n);
  std::vector<TMyFieldLength> lengths(n);
  // Fixed-size values and date records in buffers of their own, aligned
  // for the library's reads.
  std::vector<uint64_t> numbers(n);
  std::vector<TMySqlClientTime> times(n);
  for (size_t i = 0; i < n; ++i) {
    const TMySqlEncodedValue& e = values[i];
    MYSQL_BIND& b = binds[i];
    b.buffer_type = e.Type;
    b.is_unsigned = (e.Flag & kMySqlUnsignedFlag) ? 1 : 0;
    nulls[i] = e.IsNull ? 1 : 0;
    b.is_null = &nulls[i];
    if (e.IsNull) continue;
    ByteReader r(e.Data, e.Length);
    if (const size_t width = FixedParamWidth(e.Type)) {
      std::memcpy(&numbers[i], r.Bytes(width).data(), width);
      b.buffer = &numbers[i];
      b.buffer_length = width;
    } else if (e.Type == MYSQL_TYPE_DATE || e.Type == MYSQL_TYPE_TIME || e.Type == MYSQL_TYPE_DATETIME) {
      times[i] = ReadParamTime(e.Type, r);
      b.buffer = &times[i];
      b.buffer_length = sizeof(TMySqlClientTime);
    } else {
      // Decimals, texts and bytes: in place, without the length prefix.
      const uint64_t length = ReadLengthPrefix(r);
      b.buffer = const_cast<uint8_t*>(r.Bytes(static_cast<size_t>(length)).data());
      b.buffer_length = static_cast<TMyFieldLength>(length);
    }
    // Every value's length through the length pointer: the library sets
    // buffer_length of a date or time to the size of its wire record as it
    // binds, and the embedded server then takes the MYSQL_TIME for cut
    // short (a zero date) unless the length says its whole size.
    lengths[i] = b.buffer_length;
    b.length = &lengths[i];
  }
  if (StmtBindParams(stmt, binds)) {
    auto code = static_cast<int32_t>(mysql_stmt_errno(stmt));
    return code != 0 ? code : 1;
  }
  return mysql_stmt_execute(stmt);
}

// ---- TMySQLAPIEmbedded ----

namespace {

// The first of a forked child's exit handlers once ExitBeforeLibraryHandlers
// registered it: the child ends here with the status its exit was given,
// once the C library's streams are written out (the interpreter flushed its
// own before), so that none of the handlers registered before it runs. The
// embedded library's among them (its static objects' destructors) would
// wait for tasks and locks of its parent's threads, which the child does
// not have.
void ExitAtOnce(int status, void*) {
  std::fflush(nullptr);
  ::_exit(status);
}

void ExitBeforeLibraryHandlers() { ::on_exit(&ExitAtOnce, nullptr); }

}  // namespace

TMySQLAPIEmbedded::TMySQLAPIEmbedded() : TMySQLAPIClient(myconsts::SEmbeddedLibraryName) {
  gate_ = &embeddedGate_;
}

TMySQLAPIEmbedded::~TMySQLAPIEmbedded() {
  try {
    EndServer();
  } catch (...) {
  }
  // A server ended at exit, or another process's, stays as it is: the
  // client's own release would end it.
  handle_ = nullptr;
}

void TMySQLAPIEmbedded::SetParams(const std::vector<std::string>& params) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  params_ = params;
}

void TMySQLAPIEmbedded::InitializeEmbedded(const std::vector<std::string>& params) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  params_ = params;
  InitializeClient();
}

std::vector<std::string> TMySQLAPIEmbedded::Params() const {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return params_;
}

void TMySQLAPIEmbedded::RaiseForeign() const {
  throw Exception(Format(myconsts::SEmbeddedServerOfParent, {embeddedGate_.Owner()}));
}

// ---- the sessions' owners ----

std::shared_ptr<TSessionOwner> TMySQLAPIEmbedded::OwnerOf(const void* handle) {
  std::lock_guard<std::mutex> guard(GateLock());
  auto it = owners_.find(handle);
  return it == owners_.end() ? nullptr : it->second;
}

void TMySQLAPIEmbedded::Adopt(const void* handle, const void* parent) {
  std::lock_guard<std::mutex> guard(GateLock());
  auto it = owners_.find(parent);
  if (it == owners_.end()) return;
  std::shared_ptr<TSessionOwner> owner = it->second;
  if (owners_.emplace(handle, owner).second) ++owner->Handles;
}

void TMySQLAPIEmbedded::Forget(const void* handle) {
  std::shared_ptr<TSessionOwner> owner;
  {
    std::lock_guard<std::mutex> guard(GateLock());
    auto it = owners_.find(handle);
    if (it == owners_.end()) return;
    owner = std::move(it->second);
    owners_.erase(it);
    // The session's last handle: its owner ends (the library's state for
    // the thread with it).
    if (--owner->Handles > 0) return;
  }
  owner->Quit();
}

std::shared_ptr<TSessionOwner> TMySQLAPIEmbedded::NewOwner() {
  return TSessionOwner::Start(embeddedGate_.ThreadSetUp(),
                              reinterpret_cast<void (*)()>(::dlsym(handle_, "mysql_thread_end")));
}

void TMySQLAPIEmbedded::RunOwned(const void* handle, void (*job)(void*), void* context, bool statement) {
  std::shared_ptr<TSessionOwner> owner = OwnerOf(handle);
  // Every handle of the library was made through this object and is on
  // the list until it ends.
  if (!owner) RaiseMySqlApiAssertion("MySqlApiClient", __LINE__);
  if (statement) owner->Statements.fetch_add(1, std::memory_order_relaxed);
  owner->Run(job, context, [this](const TSessionOwner& running) { StopStatementOf(running); });
}

void TMySQLAPIEmbedded::RunOnSession(PMYSQL mysql, void (*job)(void*), void* context) {
  std::shared_ptr<TSessionOwner> owner = mysql ? OwnerOf(mysql) : nullptr;
  // A gate that keeps calls out (a forked child, the process's end) says
  // so to each call of the work, in place.
  TLibraryCall call{gate_, true};
  if (!owner || !call) {
    job(context);
    return;
  }
  owner->Run(job, context, [this](const TSessionOwner& running) { StopStatementOf(running); });
}

bool TMySQLAPIEmbedded::StatementCount(PMYSQL mysql, uint32_t& count) {
  std::shared_ptr<TSessionOwner> owner = OwnerOf(mysql);
  count = owner ? owner->Statements.load(std::memory_order_relaxed) : 0;
  return true;
}

PMYSQL TMySQLAPIEmbedded::mysql_init(PMYSQL mysql) {
  TLibraryCall call{gate_};
  if (mysql) return Call(mysql, [&] { return fn_.mysql_init(mysql); });
  // A new session: its owner makes the handle, and has it from now on.
  std::shared_ptr<TSessionOwner> owner = NewOwner();
  PMYSQL made = nullptr;
  auto job = [&] { made = fn_.mysql_init(nullptr); };
  owner->Run(&RunJob<decltype(job)>, &job, [](const TSessionOwner&) {});
  if (!made) {
    owner->Quit();
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(GateLock());
  owners_.emplace(made, owner);
  owner->Handles = 1;
  return made;
}

PMYSQL TMySQLAPIEmbedded::mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                                             const std::string& passwd, const std::string& db, uint32_t port,
                                             const std::string& unixSocket, uint64_t clientflag) {
  // The library's connect refuses a database it cannot enter by writing
  // the server's error to the process's stderr, and its own clean-up then
  // clears the error from the handle. So the session opens without one and
  // enters it next, a refusal kept on the handle (the server's code and
  // message, as over a link) for the caller, who closes it.
  PMYSQL connected = TMySQLAPIClient::mysql_real_connect(mysql, host, user, passwd, "", port, unixSocket, clientflag);
  if (connected && !db.empty() && mysql_select_db(connected, db) != 0) return nullptr;
  if (connected) embeddedGate_.AddSession(connected);
  return connected;
}

int32_t TMySQLAPIEmbedded::mysql_select_db(PMYSQL mysql, const std::string& db) {
  // The library's COM_INIT_DB leaves a refusal with the session's pending
  // answer, not on the handle (mysql_errno answers 0): the database is
  // entered by a statement instead, whose answer the library reads whole.
  // A name is quoted as an identifier, which no mode of the server reads
  // otherwise.
  std::string use = "USE `";
  for (char c : db) {
    use += c;
    if (c == '`') use += '`';
  }
  use += '`';
  return mysql_real_query(mysql, use.data(), use.size());
}

void TMySQLAPIEmbedded::mysql_close(PMYSQL mysql) {
  embeddedGate_.RemoveSession(mysql);
  TMySQLAPIClient::mysql_close(mysql);
  ReleaseServer();
}

TSessionOwner* TMySQLAPIEmbedded::Killer(PMYSQL& handle) {
  if (!killer_) {
    std::shared_ptr<TSessionOwner> owner = NewOwner();
    PMYSQL made = nullptr;
    auto job = [&] {
      made = fn_.mysql_init(nullptr);
      if (made && !fn_.mysql_real_connect(made, "", "", "", "", 0, "", 0)) {
        fn_.mysql_close(made);
        made = nullptr;
      }
    };
    owner->Run(&RunJob<decltype(job)>, &job, [](const TSessionOwner&) {});
    if (!made) {
      owner->Quit();
      return nullptr;
    }
    killer_ = std::move(owner);
    killerHandle_ = made;
  }
  handle = killerHandle_;
  return killer_.get();
}

namespace {

// The ids the killer's question answers (its first column).
std::vector<std::string> AskIds(const TMySqlClientFunctions& fn, PMYSQL killer, const std::string& question) {
  std::vector<std::string> ids;
  if (fn.mysql_real_query(killer, question.data(), static_cast<unsigned long>(question.size())) != 0) return ids;
  if (PMYSQL_RES result = fn.mysql_use_result(killer)) {
    while (char** row = static_cast<char**>(fn.mysql_fetch_row(result)))
      if (row[0]) ids.emplace_back(row[0]);
    fn.mysql_free_result(result);
  }
  return ids;
}

void KillQueries(const TMySqlClientFunctions& fn, PMYSQL killer, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    const std::string kill = "KILL QUERY " + id;
    fn.mysql_real_query(killer, kill.c_str(), static_cast<unsigned long>(kill.size()));
  }
}

}  // namespace

void TMySQLAPIEmbedded::StopStatementOf(const TSessionOwner& owner) {
  // The library keeps no session number on its handles: the server's list
  // names each session's thread, the owner.
  std::lock_guard<std::mutex> guard(killerLock_);
  PMYSQL killer = nullptr;
  TSessionOwner* runner = Killer(killer);
  if (!runner) return;
  const std::string question =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE TID = " + std::to_string(owner.Tid()) +
      " AND ID <> CONNECTION_ID()";
  auto job = [&] { KillQueries(fn_, killer, AskIds(fn_, killer, question)); };
  runner->Run(&RunJob<decltype(job)>, &job, [](const TSessionOwner&) {});
}

void TMySQLAPIEmbedded::KillStatements() {
  std::lock_guard<std::mutex> guard(killerLock_);
  PMYSQL killer = nullptr;
  TSessionOwner* runner = Killer(killer);
  if (!runner) return;
  static constexpr const char* kList =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon'";
  auto job = [&] { KillQueries(fn_, killer, AskIds(fn_, killer, kList)); };
  runner->Run(&RunJob<decltype(job)>, &job, [](const TSessionOwner&) {});
}

void TMySQLAPIEmbedded::EndAtExit() {
  // A forked child has the library's memory but none of the server's
  // threads: the server is its parent's to end, and the library's own
  // exit-time handlers are skipped.
  if (embeddedGate_.Foreign()) {
    ExitBeforeLibraryHandlers();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(LibraryLock());
    embeddedGate_.Close();
    if (!handle_ || !serverInitialized_) return;
  }
  // This thread's own state in the library, for the server's end.
  embeddedGate_.SetUpThread();
  // Threads inside the library (statements of daemon threads) are told to
  // stop, as the server's own shutdown kills its connections' statements,
  // until none is left inside; a statement started by a call already
  // inside (the next of a batch) is told again. The library lock is not
  // held meanwhile: a close on its way out (a session's last call) takes
  // it. The closed gate keeps every connect out.
  while (!embeddedGate_.WaitEmpty(50)) KillStatements();
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  // Every session still open ends on its owner (its open transaction rolls
  // back): the server's storage engines shut down only once no transaction
  // is active. No thread is inside the library now: the owners are idle.
  auto close = [this](const std::shared_ptr<TSessionOwner>& owner, PMYSQL session) {
    auto job = [&] { fn_.mysql_close(session); };
    owner->Run(&RunJob<decltype(job)>, &job, [](const TSessionOwner&) {});
  };
  for (PMYSQL session : embeddedGate_.Sessions())
    if (std::shared_ptr<TSessionOwner> owner = OwnerOf(session)) close(owner, session);
  {
    std::lock_guard<std::mutex> killerGuard(killerLock_);
    if (killer_) close(killer_, killerHandle_);
    killerHandle_ = nullptr;
  }
  serverInitialized_ = false;
  // The server's own end (its storage engines shut down, their files
  // complete), without the library's release of its thread bookkeeping,
  // which waits seconds for every thread that ever used the library (the
  // owners still alive) and complains on stderr.
  if (auto end = reinterpret_cast<void (*)()>(::dlsym(handle_, "end_embedded_server")))
    end();
  else
    fn_.mysql_server_end();
}

void TMySQLAPIEmbedded::ReleaseServer() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  if (users_ > 0) --users_;
}

void TMySQLAPIEmbedded::FreeClientLibrary() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  if (!handle_) return;
  if (users_ > 0) --users_;
  // A running server stays until the process ends: the library cannot
  // start it a second time.
  if (serverInitialized_ || embeddedGate_.Closed()) return;
  runningParams_.clear();
  CloseLibrary();
}

void TMySQLAPIEmbedded::EndServer() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  users_ = 0;
  // Ended at exit, or another process's: the library stays as it is.
  if (!handle_ || embeddedGate_.Closed() || embeddedGate_.Foreign()) return;
  runningParams_.clear();
  embeddedGate_.Started(0, nullptr);
  if (serverInitialized_) {
    serverInitialized_ = false;
    try {
      fn_.mysql_server_end();
    } catch (...) {
      CloseLibrary();
      throw;
    }
  }
  CloseLibrary();
}

void TMySQLAPIEmbedded::LoadClientLibrary() {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  if (embeddedGate_.Foreign()) RaiseForeign();
  if (embeddedGate_.Closed()) throw Exception(myconsts::SEmbeddedServerEnded);
  std::string text;
  for (const auto& line : params_) text += line + "\n";
  if (handle_) {
    // The server started once, with its parameters, for the whole process.
    if (text != runningParams_) throw Exception(myconsts::STwoEmbServer);
    ++users_;
    return;
  }
  if (!OpenLibrary()) return;
  ++users_;
  try {
    StartServer();
  } catch (...) {
    // A server that did not start is not kept: the next connect starts it
    // afresh instead of finding a half-initialised one.
    try {
      EndServer();
    } catch (...) {
      // The start's own failure is the one to report.
    }
    throw;
  }
  runningParams_ = text;
}

void TMySQLAPIEmbedded::StartServer() {
  std::vector<std::string> args{"ignored"};
  for (const auto& line : params_) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    args.push_back(line);
  }
  TArgVector argv(args);
  TArgVector groups({"embedded", "server", ExecutableFileName()});
  int r = 0;
  std::string raised;
  serverInitialized_ = true;
  try {
    // The server's threads, made in here, inherit this mask: a signal meant
    // for the process goes to a thread of the program.
    TAsyncSignalsBlocked blocked;
    r = fn_.mysql_server_init(argv.Count(), argv.Data(), groups.Data());
  } catch (const std::exception& e) {
    raised = e.what();
    r = -1;
  }
  if (r != 0) {
    std::string message = myconsts::SServInitErr;
    if (!raised.empty()) message += "\r\n" + raised;
    throw Exception(message);
  }
  // The starting thread has its set-up from the start itself.
  tThreadSetUp = true;
  embeddedGate_.Started(::getpid(), reinterpret_cast<int (*)()>(::dlsym(handle_, "mysql_thread_init")));
}

void FixEmbeddedPathOptions(std::vector<std::string>& params) {
  static constexpr const char* kPathOptions[] = {"--basedir",  "--datadir", "--character-sets-dir",
                                                 "--tmpdir",   "--log-bin", "--log-bin-index"};
  for (const char* option : kPathOptions) {
    const std::string prefix = std::string(option) + "=";
    for (auto& line : params) {
      std::string t = Trim(line);
      if (t.compare(0, prefix.size(), prefix) != 0 || t.size() == prefix.size()) continue;
      std::string value = t.substr(prefix.size());
      for (char& c : value)
        if (c == '\\') c = '/';
      line = prefix + value;
    }
  }
}

}  // namespace zq
