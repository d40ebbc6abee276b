// The `connection` type: a data connection to the server (its own, or one
// lent by the pool of its pool id) with its cursors, transactions and type
// casts.
//
// Invariants: a connection object whose NativeObject is null is closed;
// the native connection lists every cursor registered with it without
// keeping it alive and closes them all before its data connection goes;
// `connectstring` never shows a password.
//
// One thread at a time works with a connection, its data connection and its
// cursors: every such call holds the connection's lock (TPythonConnectionScope).
// A thread that finds the lock taken by another waits for it with the
// interpreter lock released; the thread that holds it and comes back in
// (Python code run while values are bound or rows are built: a __str__, a
// generator, a finalizer) is refused with ProgrammingError "cursor is busy"
// or "connection is busy". Network waits run with the interpreter lock
// released and touch no Python object.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/Python_Cursor.h"
#include "python/Python_Pool.h"
#include "python/Python_Types.h"
#include "support/Variant.h"

namespace zq {

class TZqConnection;
class TMySqlNet;
class TConnectionStringBuilder;
class TPythonCursor;

// The lock of one connection object. It lives as long as the Python object
// (the native side may be closed and freed while a thread waits for it).
class TPythonConnectionLock {
 public:
  // Takes the lock, waiting with the interpreter lock released while
  // another thread holds it; false (and nothing taken) when this thread
  // holds it already. Throws EInterrupted (nothing taken) when a signal
  // handler raised during the wait.
  bool Acquire();
  // Takes the lock only when no thread holds it.
  bool TryAcquire();
  void Release();
  bool HeldByThisThread() const;

 private:
  std::timed_mutex mutex_;
  // The holder's thread id, 0 when free; written with the interpreter lock
  // held, so Python code reads it without a race.
  std::atomic<unsigned long> owner_{0};
};

// Instance layout of connection objects.
struct TPyConnectionRec {
  PyObject_HEAD
  char* ConnectString;  // the `connectstring` member (passwords masked); null when empty
  TPythonObject* NativeObject;
  PyObject* WeakRefList;
  TPythonConnectionLock* Lock;  // owned; made with the object
};

// Holds a connection's lock for one call, and a reference to the connection
// object so that neither goes while the call runs. Releasing it first closes
// the cursors that were dropped while the lock was held elsewhere.
class TPythonConnectionScope {
 public:
  // `connection`: a connection object. With `busyMessage` a re-entry raises
  // ProgrammingError with it through `handler`; without, the scope is only
  // taken when the lock is free (no wait, no error).
  TPythonConnectionScope(PyObject* connection, const char* busyMessage, TPythonErrorHandler* handler);
  TPythonConnectionScope(const TPythonConnectionScope&) = delete;
  TPythonConnectionScope& operator=(const TPythonConnectionScope&) = delete;
  ~TPythonConnectionScope();
  explicit operator bool() const { return held_; }

 private:
  // Held: the connection's work runs where its session's calls do.
  void TakeAffinity();

  PyObject* connection_;
  bool owned_;  // a reference is held
  bool held_ = false;
  bool affine_ = false;  // the thread's affinity was set here
  TSessionAffinity previous_;
};

class TPythonConnection : public TPythonDbObject {
 public:
  TPythonConnection();
  ~TPythonConnection() override;

  void AddTypeCast(int dbType, int dataType, int size) override;
  void AddColumnTypeCast(const std::string& columnName, int dataType, int size) override;
  void ClearTypeCast() override;

  virtual void GetParam(int32_t id, Variant& value);
  virtual void SetParam(int32_t id, const Variant& value);
  virtual std::unique_ptr<TZqConnection> CreateDataConnection();
  virtual std::unique_ptr<TConnectionStringBuilder> CreateStringBuilder();
  virtual void Open();
  // Second construction step: the data connection and the builder, made
  // through the virtual factories.
  void Create();
  void ClearMapRules();

  void SetConnectionString(const std::string& text);
  // With pooling enabled for the module and not disabled here: takes an
  // idle connection of this connection's pool, or marks the own one to go
  // to that pool when closed.
  void OpenPooled();
  // When the pool's check of an idle session failed and lent nothing: the
  // point by which this connection's own connect must end.
  std::optional<TWaitClock::time_point> PoolReplaceBy() const {
    return parameters_ ? parameters_->ReplaceBy : std::nullopt;
  }
  bool IsConnected() const;
  // Raises InterfaceError "connection is closed" and answers false when
  // not connected.
  bool CheckOpen();
  bool InTransaction();
  void StartTransaction();
  void Commit();
  void Rollback();
  void SetAutocommit(bool value);
  // Starts a transaction when autocommit is off and none is active;
  // answers whether it did.
  bool StartTransactionIfNeeded();
  // Lists (add) or unlists a cursor; the list keeps no reference.
  void RegisterCursor(TPythonCursor* cursor, bool add);
  // Before the transaction ends: the rest of every callproc's answer still
  // coming is read (the command could not go before it), and a call's
  // failure there raised (ECallFailure) when raise is set, instead of the
  // commit.
  void FinishCallAnswers(bool raise);
  // Takes over a cursor whose Python object went while the lock was held
  // elsewhere; it is closed and freed when the lock is next released.
  void AdoptOrphan(TPythonCursor* cursor);
  // Closes and frees the orphaned cursors (the lock is held).
  void CloseOrphans();
  void Close();
  // After a signal handler raised while a conversation with the server was
  // under way (its outcome unknown, the protocol in an unknown state):
  // closes the link and notes so on the error being raised.
  void AbandonAfterInterrupt();
  // As the interpreter ends (its own close of what the program left open):
  // the transport goes without a word to the server, which rolls back a
  // transaction whose session ends, so that the close after it neither
  // waits on the network nor fails.
  void DropTransportAtEnd();
  // After an exception left a conversation with the server (the work a
  // call runs without the interpreter lock), whichever line raised it: a
  // signal handler's error abandons the link (AbandonAfterInterrupt); any
  // other failure closes it when the session still owes an unread answer
  // (a reply, rows, further results), so that no later command reads that
  // answer as its own.
  void SettleFailedExchange();
  // At the end of every call holding the connection: when the packet layer
  // closed the transport because an interrupt cut an exchange (any
  // exchange: a statement, a fetch, the drain of a close or a finalizer),
  // the same as AbandonAfterInterrupt, once.
  void SettleCutExchange();
  // Set when AbandonAfterInterrupt or SettleFailedExchange closed the
  // link: the cursors' calls then find the connection closed.
  bool Abandoned = false;
  // A procedure call's failure read where nothing could raise it (a
  // cursor's finalizer, the close of a cursor let go during another call):
  // the next statement on the connection or its commit raises it instead
  // of running; a rollback drops it.
  std::optional<ECallFailure> PendingCallFailure;
  // Raises the pending failure (once) and answers true, or answers false.
  bool RaisePendingCallFailure(TPythonErrorHandler& handler);
  // The state the last call left, for display while another thread works.
  bool ConnectedSeen = false;

  TZqConnection* DataConnection() const { return dataConnection_.get(); }
  bool Pooled = false;
  bool DisablePooling = false;
  int32_t PoolId = 0;
  bool Autocommit = true;
  int TypeCastBase = 0;

 private:
  void ResetTypeCasts();
  // The packet layer of a connection of the native protocol, or null.
  TMySqlNet* DirectNet() const;
  // Whether the packet layer closed the transport as an interrupt cut an
  // exchange.
  bool CutByInterrupt() const;
  // Runs work on the data connection with the interpreter lock released;
  // an interrupt during it abandons the link.
  template <class F>
  void Converse(F&& work);
  void AddRule(const std::string& columnName, int dbType, int dataType, int size);

  std::unique_ptr<TConnectionStringBuilder> builder_;
  std::unique_ptr<TZqConnection> dataConnection_;
  std::unique_ptr<TZqConnectionParameters> parameters_;  // the pool key
  std::vector<TPythonCursor*> cursors_;  // open cursors, orphans among them
  bool hasOrphans_ = false;
};

class TPythonMySQLConnection : public TPythonConnection {
 public:
  std::unique_ptr<TZqConnection> CreateDataConnection() override;
  std::unique_ptr<TConnectionStringBuilder> CreateStringBuilder() override;
  void Open() override;
};

class TPythonConnectionType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
  bool Ready(TPythonErrorType* errorType) override;
  TPythonObject* CreateInstance(PyTypeObject* type = nullptr) override;
};

class TPythonMySQLConnectionType : public TPythonConnectionType {
 public:
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
};

// Keyword arguments as connection-string pairs joined by ";", leaving out
// those given as None; a value that could end its pair early or lose its
// quotes is quoted. A NUL in a name or a value raises ValueError.
std::string KeywordsToConnectString(PyObject* kwargs);
// Quotes a value for a connection string when it needs it.
std::string QuoteConnectValue(const std::string& value);
// The connection string without the pairs of password keys.
std::string MaskConnectString(const std::string& text);

}  // namespace zq
