// The MySQL API over the MariaDB client library (libmariadb.so.3), and over
// the embedded server library (libmariadbd.so.19), which also starts and
// stops the embedded server shared by every connection of the process.
//
// Both libraries are opened with dlopen when first needed and their
// functions bound by name with dlsym into typed pointers; a name the library
// lacks is bound to a stub that raises "MySQL API function is not linked"
// when called, so only the use of a missing function fails.
//
// Invariants: every function pointer is non-null once the library is
// loaded; the library handle is null exactly when nothing is loaded. The
// embedded server runs with one parameter text at a time; it is started by
// the first connection and runs until the process ends: the library cannot
// start it again in the same process, so connections come and go while it
// runs. The library handle, the bound pointers, the client version, the
// server's parameters and its state are process-wide and are changed only
// under the library lock, inside a connection's connect and close.
//
// Each embedded session belongs to one thread of this module, its owner,
// made with the session and ended after its last handle: the library's
// session state (its THD) names the thread that made it, and the memory of
// its statements and results is counted to that thread. Every library call
// on the session, its statements or its results runs on the owner; the
// calling thread hands the call over and waits, in slices where a signal
// must end the wait: an interrupt stops the statement from another session
// (KILL QUERY), waits for the owner to finish it, and then leaves with
// EInterrupted. Owner threads block asynchronous signals, hold no lock of
// the process while they run a call, and are never waited for at exit.
// Reading a row's cells (memory the library handed out) stays on the
// calling thread, under the gate's hold. The owner counts the statements
// its session was sent, so that what depends on the session's mode rests on
// an answer with no statement since.
//
// The embedded server belongs to the process that started it. A forked child
// has a copy of its memory but none of its threads (no owner), and the data
// files are its parent's: the child refuses every use of it (a connect, an
// inherited session's statements), lets an inherited session's close touch
// nothing of the library, and at its exit skips the library's exit-time
// handlers, which would wait for its parent's threads.
//
// At process exit the embedded server is ended cleanly whoever holds its
// sessions (EndAtExit): its data files are complete only after its own
// shutdown, and neither InnoDB's recovery of tables made in the run nor
// MyISAM's open tables survive a process that ends without it. Every call
// into the embedded library passes a gate, so the end comes when no thread
// is inside the library, and no thread enters it afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mysql/MySqlApi.h"

namespace zq {

namespace myconsts {
inline constexpr const char* SClientLibraryName = "libmariadb.so.3";
inline constexpr const char* SEmbeddedLibraryName = "libmariadbd.so.19";
inline constexpr const char* SEmbeddedServerEnded = "The embedded server has ended: the process is exiting";
inline constexpr const char* SNotLinkedClient =
    "MySQL API function is not linked. You should update MySQL client library (";
inline constexpr const char* SNotLinkedEmbedded =
    "MySQL API function is not linked. You should update MySQL Embedded Server library (";
inline constexpr const char* SClientLibraryNotLoaded =
    "MySQL client library couldn't be loaded. Please place %s file to system folder (included to PATH) or to "
    "the folder with executable unit of main program.";
inline constexpr const char* STwoEmbServer =
    "Cannot run second Embedded server instance for single data folder. Please see details in Telva help or "
    "MySQL Reference manual";
inline constexpr const char* SServInitErr = "A call to an mysql_server_init failed";
inline constexpr const char* SEmbeddedServerOfParent =
    "The embedded server belongs to process %d: a forked child cannot use it";
}  // namespace myconsts

// A library that could not be loaded: the load message, then a line break
// and the dynamic loader's own text.
class EMySqlLibraryError : public Exception {
 public:
  EMySqlLibraryError(std::string message, int32_t errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }
  // The run-time library's operating-system error.
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  int32_t errorCode_;
};

// The bound functions of the client library, in binding order.
struct TMySqlClientFunctions {
  unsigned (*mysql_num_fields)(void*);
  void* (*mysql_fetch_field_direct)(void*, unsigned);
  unsigned (*mysql_field_count)(void*);
  unsigned long long (*mysql_affected_rows)(void*);
  unsigned long long (*mysql_insert_id)(void*);
  unsigned (*mysql_errno)(void*);
  const char* (*mysql_error)(void*);
  const char* (*mysql_info)(void*);
  unsigned long (*mysql_thread_id)(void*);
  const char* (*mysql_character_set_name)(void*);
  void* (*mysql_init)(void*);
  int (*mysql_ssl_set)(void*, const char*, const char*, const char*, const char*, const char*);
  void* (*mysql_real_connect)(void*, const char*, const char*, const char*, const char*, unsigned, const char*,
                              unsigned long);
  void (*mysql_close)(void*);
  int (*mysql_select_db)(void*, const char*);
  int (*mysql_real_query)(void*, const char*, unsigned long);
  int (*mysql_kill)(void*, unsigned long);
  int (*mysql_ping)(void*);
  int (*mysql_set_server_option)(void*, int);
  const char* (*mysql_get_server_info)(void*);
  const char* (*mysql_get_client_info)();
  const char* (*mysql_get_host_info)(void*);
  void* (*mysql_use_result)(void*);
  int (*mysql_options)(void*, int, const void*);
  int (*mysql_options_text)(void*, int, const char*);
  void (*mysql_free_result)(void*);
  char** (*mysql_fetch_row)(void*);
  unsigned long* (*mysql_fetch_lengths)(void*);
  int (*mysql_server_init)(int, char**, char**);
  void (*mysql_server_end)();
  void* (*mysql_stmt_init)(void*);
  int (*mysql_stmt_prepare)(void*, const char*, unsigned long);
  int (*mysql_stmt_execute)(void*);
  unsigned long (*mysql_stmt_param_count)(void*);
  char (*mysql_stmt_bind_param)(void*, void*);
  char (*mysql_stmt_bind_result)(void*, void*);
  unsigned (*mysql_stmt_field_count)(void*);
  char (*mysql_stmt_close)(void*);
  char (*mysql_stmt_free_result)(void*);
  unsigned (*mysql_stmt_errno)(void*);
  const char* (*mysql_stmt_error)(void*);
  int (*mysql_stmt_fetch)(void*);
  int (*mysql_stmt_fetch_column)(void*, void*, unsigned, unsigned long);
  char (*mysql_stmt_send_long_data)(void*, unsigned, const char*, unsigned long);
  char (*mysql_stmt_prepare_result)(void*);
  void* (*mysql_stmt_result_metadata)(void*);
  void* (*mysql_stmt_param_metadata)(void*);
  unsigned long long (*mysql_stmt_affected_rows)(void*);
  int (*mysql_stmt_store_result)(void*);
  char (*mysql_more_results)(void*);
  int (*mysql_next_result)(void*);
  // Bound after the others: the further results of a statement (a
  // procedure's sets), read only to be let go.
  int (*mysql_stmt_next_result)(void*);
};

// Counts the threads inside a library's calls and the sessions open there
// (a thread inside counts once, whatever it nests; a call handed to a
// session's owner is counted for the thread that handed it over),
// and, once closed for the library's end, lets no call in: a close then
// returns at once (what it would free went with the server), the thread
// that closed the gate gets an exception, and any other thread stays where
// it is until the process ends (it may be between two calls of one
// exchange, holding what the first answered). In a forked child of the
// process that started the server it lets no call in either: a close
// returns at once, any other call raises.
class TLibraryGate {
 public:
  // Marks the calling thread as an owner of sessions: the calls it runs
  // were counted by the threads that handed them over.
  static void EnterForGood();
  // Enters for one call; false for a close that must not run.
  bool Enter(bool closing);
  void Leave();
  void AddSession(PMYSQL mysql);
  void RemoveSession(PMYSQL mysql);
  // Closes the gate (the calling thread is the one that ends the library).
  void Close();
  bool Closed();
  // Whether no thread is inside a call within ms; the sessions open now.
  bool WaitEmpty(int ms);
  std::vector<PMYSQL> Sessions();
  // The server started in this process: its pid, and the library's set-up
  // of a calling thread, done at each thread's first entry from now on.
  void Started(int process, int (*threadSetUp)());
  // True in a forked child of the process that started the server (the
  // server is not this process's to use or end).
  bool Foreign() const;
  int Owner() const { return owner_.load(std::memory_order_acquire); }
  // The library's set-up of the calling thread (once the server started;
  // once per thread).
  void SetUpThread();
  // The library's set-up of a thread (null before the server started).
  int (*ThreadSetUp() const)() { return threadSetUp_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> owner_{0};
  std::atomic<int (*)()> threadSetUp_{nullptr};
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
  std::thread::id closer_;
  std::unordered_set<PMYSQL> sessions_;
};

class TMySQLAPIClient : public TMySQLAPI {
 public:
  TMySQLAPIClient();
  ~TMySQLAPIClient() override;

  using TMySQLAPI::mysql_options;

  uint32_t mysql_num_fields(PMYSQL_RES res) override;
  void* mysql_fetch_field_direct(PMYSQL_RES res, uint32_t fieldnr) override;
  uint32_t mysql_field_count(PMYSQL mysql) override;
  uint64_t mysql_affected_rows(PMYSQL mysql) override;
  uint64_t mysql_insert_id(PMYSQL mysql) override;
  uint32_t mysql_errno(PMYSQL mysql) override;
  std::string mysql_error(PMYSQL mysql) override;
  uint8_t GetLastErrorFlag(PMYSQL) override { return 1; }
  std::string mysql_info(PMYSQL mysql) override;
  uint64_t mysql_thread_id(PMYSQL mysql) override;
  std::string mysql_character_set_name(PMYSQL mysql) override;
  PMYSQL mysql_init(PMYSQL mysql) override;
  int32_t mysql_ssl_set(PMYSQL mysql, const std::string& key, const std::string& cert, const std::string& ca,
                        const std::string& capath, const std::string& cipher) override;
  PMYSQL mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                            const std::string& passwd, const std::string& db, uint32_t port,
                            const std::string& unixSocket, uint64_t clientflag) override;
  void mysql_close(PMYSQL mysql) override;
  int32_t mysql_select_db(PMYSQL mysql, const std::string& db) override;
  int32_t mysql_real_query(PMYSQL mysql, const char* query, TMyFieldLength length) override;
  int32_t mysql_kill(PMYSQL mysql, uint64_t pid) override;
  int32_t mysql_ping(PMYSQL mysql) override;
  int32_t mysql_set_server_option(PMYSQL mysql, int32_t option) override;
  std::string mysql_get_server_info(PMYSQL mysql) override;
  std::string mysql_get_client_info() override;
  std::string mysql_get_host_info(PMYSQL mysql) override;
  PMYSQL_RES mysql_use_result(PMYSQL mysql) override;
  int32_t mysql_options(PMYSQL mysql, uint8_t option, const void* arg) override;
  int32_t mysql_options(PMYSQL mysql, uint8_t option, const std::string& arg) override;
  void mysql_free_result(PMYSQL_RES res) override;
  PMYSQL_ROW mysql_fetch_row(PMYSQL_RES res) override;
  TMyFieldLength* mysql_fetch_lengths(PMYSQL_RES res) override;
  int32_t mysql_server_init(int argc, char** argv, char** groups) override;
  void mysql_server_end() override;
  PMYSQL_STMT mysql_stmt_init(PMYSQL mysql) override;
  int32_t mysql_stmt_prepare(PMYSQL_STMT stmt, const char* query, TMyFieldLength length) override;
  int32_t mysql_stmt_execute(PMYSQL_STMT stmt) override;
  uint32_t mysql_stmt_param_count(PMYSQL_STMT stmt) override;
  bool mysql_stmt_bind_param(PMYSQL_STMT stmt, void* binds) override;
  bool mysql_stmt_bind_result(PMYSQL_STMT stmt, void* binds) override;
  uint32_t mysql_stmt_field_count(PMYSQL_STMT stmt) override;
  bool mysql_stmt_close(PMYSQL_STMT stmt) override;
  bool mysql_stmt_free_result(PMYSQL_STMT stmt) override;
  uint32_t mysql_stmt_errno(PMYSQL_STMT stmt) override;
  std::string mysql_stmt_error(PMYSQL_STMT stmt) override;
  uint8_t GetStmtErrorFlag(PMYSQL_STMT) override { return 1; }
  int32_t mysql_stmt_fetch(PMYSQL_STMT stmt) override;
  int32_t mysql_stmt_fetch_column(PMYSQL_STMT stmt, void* bind, uint32_t column, TMyFieldLength offset) override;
  bool mysql_stmt_send_long_data(PMYSQL_STMT stmt, uint32_t paramNumber, const char* data,
                                 TMyFieldLength length) override;
  PMYSQL_RES mysql_stmt_result_metadata(PMYSQL_STMT stmt) override;
  PMYSQL_RES mysql_stmt_param_metadata(PMYSQL_STMT stmt) override;
  uint64_t mysql_stmt_affected_rows(PMYSQL_STMT stmt) override;
  bool mysql_more_results(PMYSQL mysql) override;
  int32_t mysql_next_result(PMYSQL mysql) override;
  // Binds every parameter with the type and bytes the native protocol
  // sends it with (the one writer of parameter values both roads share)
  // and executes; 0, or the failure of binding or executing.
  int32_t StmtExecuteParams(PMYSQL_STMT stmt, TMySqlParamSource& params, bool utf8) override;

  bool IsLibraryLoaded() override { return handle_ != nullptr; }
  // Loads the library and reads its version, once per load (under the
  // library lock: connections of several threads share this object).
  void InitializeClient() override;
  void HoldLibrary() override {
    if (gate_) gate_->Enter(false);
  }
  void ReleaseLibrary() override {
    if (gate_) gate_->Leave();
  }
  void LoadClientLibrary() override;
  void FreeClientLibrary() override;

  virtual std::string GetLibraryName() const { return libraryName_; }
  // Another library file (a path or a soname) for the next load; the
  // loaded library, if any, stays until it is freed.
  void SetLibraryName(std::string name) { libraryName_ = std::move(name); }
  // The dynamic loader's text of the last failed load.
  const std::string& LastLoadError() const { return loadError_; }
  // The names bound to the not-linked stub by the last load.
  const std::vector<std::string>& MissingFunctions() const { return missing_; }

 protected:
  explicit TMySQLAPIClient(std::string libraryName);
  bool IsMariaDBClient() override;
  // Opens the library and binds every name; false (with LastLoadError) when
  // the library cannot be opened.
  bool OpenLibrary();
  void CloseLibrary();
  // Binds parameter values given in their wire form and executes; 0, or
  // the failure of binding or executing.
  int32_t BindAndExecute(PMYSQL_STMT stmt, const std::vector<TMySqlEncodedValue>& values);

  // One library call: for the embedded library it passes the gate and runs
  // on the thread that owns handle's session (counted as a statement of
  // the session when `statement`); for the client library in place.
  template <class F>
  auto Call(const void* handle, F&& f, bool statement = false) -> decltype(f());
  // A call that ends a handle: none runs once the gate keeps it out (false
  // then); the handle goes from its owner's list when it ran.
  template <class F>
  bool CallClosing(const void* handle, F&& f);
  // Runs job(context) on the owner of handle's session; in place here.
  virtual void RunOwned(const void* handle, void (*job)(void*), void* context, bool statement) {
    (void)handle, (void)statement;
    job(context);
  }
  // A handle that a call on parent made belongs to parent's session; one
  // ended leaves it. Nothing for the client library.
  virtual void Adopt(const void* handle, const void* parent) { (void)handle, (void)parent; }
  virtual void Forget(const void* handle) { (void)handle; }

  TMySqlClientFunctions fn_{};
  void* handle_ = nullptr;
  // The embedded library's gate; none for the client library.
  TLibraryGate* gate_ = nullptr;

 private:
  std::string libraryName_;
  std::string loadError_;
  std::vector<std::string> missing_;
  bool mariadbClient_ = false;
  // The version was read from the library loaded now.
  bool clientRead_ = false;
  // Result metadata of each statement, made by the library on request and
  // freed with the statement, so callers hold it as a statement-owned
  // handle (the direct API's form) and never free it.
  void DropMetadata(PMYSQL_STMT stmt);
  std::mutex metadataLock_;
  std::unordered_map<PMYSQL_STMT, PMYSQL_RES> metadata_;
  // The result binds of a statement point into its caller's buffers only
  // until its next execution: the library writes through them as it
  // executes (a column's length), when the buffers may be gone. Before an
  // execution the statement is bound to binds of its own here, which take
  // nothing (kept until it closes).
  struct TParkedBinds {
    std::vector<MYSQL_BIND503> Binds;
    std::vector<TMyFieldLength> Lengths;
    std::vector<uint8_t> Flags;  // null and error flags, two a column
  };
  void ParkResults(PMYSQL_STMT stmt);
  // Frees the statement's result and every further one (on its session's
  // owner); true when the first free failed.
  bool FreeStatementResults(PMYSQL_STMT stmt);
  // Closes the statements whose close waited (on the session's owner).
  void CloseDeferred();
  std::unordered_set<PMYSQL_STMT> resultsBound_;
  std::unordered_map<PMYSQL_STMT, std::unique_ptr<TParkedBinds>> parked_;
};

class TSessionOwner;

class TMySQLAPIEmbedded : public TMySQLAPIClient {
 public:
  TMySQLAPIEmbedded();
  ~TMySQLAPIEmbedded() override;

  // A new session comes with its owner thread, which makes the handle.
  PMYSQL mysql_init(PMYSQL mysql) override;
  PMYSQL mysql_real_connect(PMYSQL mysql, const std::string& host, const std::string& user,
                            const std::string& passwd, const std::string& db, uint32_t port,
                            const std::string& unixSocket, uint64_t clientflag) override;
  void mysql_close(PMYSQL mysql) override;
  // USE of the database: a refusal stays on the handle.
  int32_t mysql_select_db(PMYSQL mysql, const std::string& db) override;
  // Starts the server at the first use in the process, then counts a user.
  void LoadClientLibrary() override;
  // Counts one user less; the server runs on (the library is unloaded only
  // when its start failed).
  void FreeClientLibrary() override;
  bool IsEmbedded() const override { return true; }
  bool ServerOfOtherProcess() const override { return embeddedGate_.Foreign(); }
  bool StatementCount(PMYSQL mysql, uint32_t& count) override;
  void RunOnSession(PMYSQL mysql, void (*job)(void*), void* context) override;
  // The library fails inside its answer to COM_SET_OPTION.
  bool ChangesServerOptions() const override { return false; }
  // At process exit, after the interpreter's own closes: closes the gate,
  // ends the statements of the threads inside the library and waits until
  // they are out, closes every session still open on its owner (their
  // transactions roll back, as a server's shutdown does with its
  // connections) and ends the server. The library stays loaded. In a forked
  // child of the process that runs the server, instead arranges that the
  // child's exit runs none of the library's exit-time handlers
  // (ExitBeforeLibraryHandlers).
  void EndAtExit();

  // The server's options, one "--name=value" a line; applies to the start
  // of the server (once per process).
  void SetParams(const std::vector<std::string>& params);
  // SetParams and InitializeClient in one step under the library lock, so
  // that a connect of another thread comes wholly before or after.
  void InitializeEmbedded(const std::vector<std::string>& params);
  std::vector<std::string> Params() const;
  int32_t Users() const { return users_; }
  bool ServerInitialized() const { return serverInitialized_; }

 protected:
  void RunOwned(const void* handle, void (*job)(void*), void* context, bool statement) override;
  void Adopt(const void* handle, const void* parent) override;
  void Forget(const void* handle) override;

 private:
  void ReleaseServer();
  void StartServer();
  // Ends the server and unloads the library (a failed start, the object's
  // end).
  void EndServer();
  [[noreturn]] void RaiseForeign() const;
  // The owner of handle's session (null when none has it).
  std::shared_ptr<TSessionOwner> OwnerOf(const void* handle);
  // A new owner thread, with the library's set-up for threads done on it.
  std::shared_ptr<TSessionOwner> NewOwner();
  // The session of this module that stops statements of the others: made
  // at its first use, kept to the process's end. Null when it cannot be
  // made.
  TSessionOwner* Killer(PMYSQL& handle);
  // Stops the statement the owner runs (KILL QUERY from the killer).
  void StopStatementOf(const TSessionOwner& owner);
  // Tells every statement of the other sessions to stop (KILL QUERY).
  void KillStatements();

  std::vector<std::string> params_;
  std::string runningParams_;
  bool serverInitialized_ = false;
  int32_t users_ = 0;
  TLibraryGate embeddedGate_;
  // Every live handle (sessions, statements, results) by its owner; under
  // the gate's lock.
  std::unordered_map<const void*, std::shared_ptr<TSessionOwner>> owners_;
  std::mutex killerLock_;
  std::shared_ptr<TSessionOwner> killer_;
  PMYSQL killerHandle_ = nullptr;
};

// The embedded server's path options (--basedir, --datadir,
// --character-sets-dir, --tmpdir, --log-bin, --log-bin-index) with every
// "\" turned into "/"; an absolute path stays absolute.
void FixEmbeddedPathOptions(std::vector<std::string>& params);

}  // namespace zq
