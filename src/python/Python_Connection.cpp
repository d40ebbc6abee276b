// The connection object: the connect arguments become one connection
// string whose keys go either to this object (autocommit, pooling switches)
// or to the data connection's properties; then the data connection opens.
// The object also owns the list of its open cursors, ends transactions and
// keeps the connection-level type casts.
#include "python/Python_Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "access/ZqAccess.h"
#include "memdata/ZqParser.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlInfo.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_DataConverters.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"
#include "support/ZqWait.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

namespace {

constexpr const char* kConnectionClosed = "connection is closed";

// The process-wide tables and API objects of the MySQL client, made before
// the first connection.
void EnsureClientReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitParserTables();
    InitPythonDataTypeMap();
    InitMySQLInfoUnit();
    InitMySqlApi();
    if (!PoolManagerListExists()) {
      InitPoolManagerList();
      // Idle pooled sessions are closed at exit. Nothing is waited for and
      // nothing freed: daemon threads may be inside a pool, in any native
      // work, for as long as it takes, while the process ends; the
      // module's static objects outlive them (module/StaticLifetime.cpp).
      // Then the embedded server, when one runs, ends cleanly whoever holds
      // its sessions: its data files need its own shutdown. The
      // interpreter calls it from C: a failure is dropped with the process.
      Py_AtExit([] {
        try {
          ClosePoolsAtExit();
        } catch (...) {
        }
        try {
          EndEmbeddedServerAtExit();
        } catch (...) {
        }
      });
    }
  });
}

TPyConnectionRec* Rec(PyObject* self) { return reinterpret_cast<TPyConnectionRec*>(self); }

TPythonConnection* Native(PyObject* self) { return static_cast<TPythonConnection*>(Rec(self)->NativeObject); }

constexpr const char* kConnectionBusy = "connection is busy";

// A connection method's hold on its connection: the lock, then the native
// connection, open unless asked otherwise. Empty (the Python error set)
// when the connection is closed or this thread is in the middle of a call
// on it already.
class TConnectionCall {
 public:
  TConnectionCall(PyObject* self, bool mustBeOpen) {
    TPythonConnection* c = Native(self);
    if (!c) {
      ModuleErrorHandler().RaiseError("InterfaceError", kConnectionClosed);
      return;
    }
    scope_.emplace(self, kConnectionBusy, &c->ErrorHandler());
    if (!*scope_) return;
    // Another thread may have closed it while this one waited.
    c = Native(self);
    if (!c) {
      ModuleErrorHandler().RaiseError("InterfaceError", kConnectionClosed);
      return;
    }
    if (mustBeOpen && !c->CheckOpen()) return;
    native_ = c;
  }
  TPythonConnection* Get() const { return native_; }
  explicit operator bool() const { return native_ != nullptr; }

 private:
  std::optional<TPythonConnectionScope> scope_;
  TPythonConnection* native_ = nullptr;
};

void SetConnectStringMember(PyObject* self, const std::string& text) {
  char* old = Rec(self)->ConnectString;
  Rec(self)->ConnectString = StrToPyCString(text);
  std::free(old);
}

// Secret keys of the connection string, by property id: the passwords, and
// the HTTP tunnel's Bearer token, which lets in as a password does.
bool IsPasswordProp(int32_t id) {
  switch (id) {
    case propPassword:
    case propSSLKeyPassword:
    case propHttpPassword:
    case propHttpToken:
    case propProxyPassword:
    case propSSHPassword:
    case propSSHClientKeyPassword:
      return true;
    default:
      return false;
  }
}

// ---- slots and methods ----------------------------------------------------------

PyObject* PyNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    EnsureClientReady();
    TPythonModuleType* moduleType = TPythonModuleType::Instance();
    TPythonObject* native = moduleType->ConnectionType()->CreateInstance(type);
    return native ? native->PythonObject : nullptr;
  });
}

int PyInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  TConnectionCall call(self, false);
  TPythonConnection* c = call.Get();
  if (!c) return -1;
  const Py_ssize_t positional = args && args != Py_None ? PyTuple_Size(args) : 0;
  const Py_ssize_t keywords = kwargs && kwargs != Py_None ? PyDict_Size(kwargs) : 0;
  if (positional + keywords == 0) {
    c->ErrorHandler().RaiseError("ProgrammingError", "no arguments specified");
    return -1;
  }
  if (positional > 1) {
    c->ErrorHandler().RaiseError("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  std::string text;
  if (positional == 1) {
    const char* s = nullptr;
    if (!PyArg_ParseTuple(args, "s", &s)) return -1;
    text = s;
  }
  return PyGuard<int>("OperationalError", -1, [&] {
    if (keywords > 0) {
      const std::string pairs = KeywordsToConnectString(kwargs);
      if (!text.empty() && !pairs.empty()) text += ';';
      text += pairs;
    }
    SetConnectStringMember(self, MaskConnectString(text));
    c->SetConnectionString(text);
    c->OpenPooled();
    // After a pooled session failed its check, the connect that replaces
    // it ends within what is left of the check's Connection Timeout.
    TWaitDeadline replaceBy(c->PoolReplaceBy());
    c->Open();
    c->ConnectedSeen = c->IsConnected();
    return 0;
  });
}

// Closes and frees the native side; the object reads as closed even when
// closing fails.
bool CloseNative(PyObject* self) {
  TPythonConnection* c = Native(self);
  Rec(self)->NativeObject = nullptr;
  const bool ok = PyGuard<bool>("OperationalError", false, [&] {
    c->Close();
    return true;
  });
  delete c;
  return ok;
}

PyObject* PyRepr(PyObject* self);

// Reports a failure of the deallocation's close against the object's text:
// the object itself has no references left, and handing it over would bring
// it back to life and free it twice.
void ReportFailedClose(PyObject* self) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* context = PyRepr(self);
  PyErr_Restore(type, value, traceback);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

void PyDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyObject_ClearWeakRefs(self);
  TPythonConnectionLock* lock = Rec(self)->Lock;
  if (Native(self)) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Every call holds a reference while it has the lock, so it is free.
    const bool locked = lock && lock->TryAcquire();
    if (InterpreterEnding()) {
      // Exit waits on no server and prints nothing the program did not
      // cause: the server rolls back what the session left open.
      Native(self)->DropTransportAtEnd();
      if (!CloseNative(self)) PyErr_Clear();
    } else if (!CloseNative(self)) {
      ReportFailedClose(self);
    }
    if (locked) lock->Release();
    PyErr_Restore(type, value, traceback);
  }
  Rec(self)->Lock = nullptr;
  delete lock;
  std::free(Rec(self)->ConnectString);
  Rec(self)->ConnectString = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// The connection refers to no Python object but its error handler's
// callable; cursors are listed without a reference.
int PyGcTraverse(PyObject* self, visitproc visit, void* arg) {
  if (TPythonConnection* c = Native(self)) Py_VISIT(c->ErrorHandler().HandlerCallable());
  return 0;
}

int PyGcClear(PyObject* self) {
  if (TPythonConnection* c = Native(self)) c->ErrorHandler().SetHandlerCallable(nullptr);
  return 0;
}

PyObject* PyRepr(PyObject* self) {
  const char* text = Rec(self)->ConnectString;
  TPythonConnection* c = Native(self);
  // Read from the last call's end: another thread may be using it.
  const bool connected = c && c->ConnectedSeen;
  return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s>", self,
                              text ? text : "<unintialized>", connected ? "True" : "False");
}

PyObject* MethClose(PyObject* self, PyObject*) {
  TConnectionCall call(self, false);
  if (!call) return nullptr;
  if (!CloseNative(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* MethCursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The cursor's initialisation takes the connection's lock and checks
  // that it is open.
  if (!Native(self)) {
    ModuleErrorHandler().RaiseError("InterfaceError", kConnectionClosed);
    return nullptr;
  }
  PyObject* name = Py_None;
  static const char* keywords[] = {"name", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &name)) return nullptr;
  PyObject* cursorType = reinterpret_cast<PyObject*>(TPythonModuleType::Instance()->CursorType()->TypeObject());
  return PyObject_CallFunctionObjArgs(cursorType, self, name, nullptr);
}

template <void (TPythonConnection::*Step)()>
PyObject* EndTransaction(PyObject* self, PyObject*) {
  TConnectionCall call(self, true);
  TPythonConnection* c = call.Get();
  if (!c) return nullptr;
  // A procedure call's failure not raised yet: a commit raises it instead
  // of committing what part of the call ran; a rollback undoes that part.
  const bool commit = Step == &TPythonConnection::Commit;
  if (commit && c->RaisePendingCallFailure(c->ErrorHandler())) return nullptr;
  c->PendingCallFailure.reset();
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    if (c->InTransaction()) c->FinishCallAnswers(commit);
    if (c->InTransaction()) (c->*Step)();
    Py_RETURN_NONE;
  });
}

PyObject* MethAddTypeCast(PyObject* self, PyObject* args) {
  TConnectionCall call(self, true);
  TPythonConnection* c = call.Get();
  if (!c) return nullptr;
  return c->ParseTypeCastArgs(args);
}

PyObject* MethClearTypeCast(PyObject* self, PyObject*) {
  TConnectionCall call(self, true);
  TPythonConnection* c = call.Get();
  if (!c) return nullptr;
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    c->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

PyObject* GetAutocommit(PyObject* self, void*) {
  TPythonConnection* c = Native(self);
  if (!c) Py_RETURN_NONE;
  return PyBool_FromLong(c->Autocommit);
}

int SetAutocommitAttr(PyObject* self, PyObject* value, void*) {
  TConnectionCall call(self, true);
  TPythonConnection* c = call.Get();
  if (!c) return -1;
  if (!value || !PyBool_Check(value)) {
    c->ErrorHandler().RaiseError("ProgrammingError", "invalid param type");
    return -1;
  }
  return PyGuard<int>("OperationalError", -1, [&] {
    c->SetAutocommit(value == Py_True);
    return 0;
  });
}

PyObject* GetId(PyObject* self, void*) {
  TPythonConnection* c = Native(self);
  if (!c) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(c->DataConnection()));
}

PyObject* GetPooled(PyObject* self, void*) {
  TPythonConnection* c = Native(self);
  if (!c) Py_RETURN_NONE;
  return PyBool_FromLong(c->Pooled);
}

PyObject* GetPoolId(PyObject* self, void*) {
  TPythonConnection* c = Native(self);
  if (!c) Py_RETURN_NONE;
  return PyLong_FromLong(c->PoolId);
}

PyObject* GetExceptionClass(PyObject*, void* closure) { return PyNewRef(static_cast<PyObject*>(closure)); }

}  // namespace

// ---- the lock -------------------------------------------------------------------------

bool TPythonConnectionLock::Acquire() {
  const unsigned long me = PyThread_get_thread_ident();
  if (owner_.load(std::memory_order_relaxed) == me) return false;
  if (!mutex_.try_lock()) {
    bool taken = false;
    try {
      WithoutInterpreterLock([this, &taken] {
        // In slices: a signal whose handler raises ends the wait (EInterrupted),
        // and the call that waited for its turn does nothing.
        while (!mutex_.try_lock_for(std::chrono::milliseconds(kInterruptSliceMs))) CheckInterrupt();
        taken = true;
      });
    } catch (...) {
      // CPython ended the thread on its way back: the turn goes on.
      if (ForeignUnwind() && taken) mutex_.unlock();
      throw;
    }
  }
  owner_.store(me, std::memory_order_relaxed);
  return true;
}

bool TPythonConnectionLock::TryAcquire() {
  const unsigned long me = PyThread_get_thread_ident();
  if (owner_.load(std::memory_order_relaxed) == me || !mutex_.try_lock()) return false;
  owner_.store(me, std::memory_order_relaxed);
  return true;
}

void TPythonConnectionLock::Release() {
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

bool TPythonConnectionLock::HeldByThisThread() const {
  return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

TPythonConnectionScope::TPythonConnectionScope(PyObject* connection, const char* busyMessage,
                                               TPythonErrorHandler* handler)
    : connection_(connection), owned_(Py_REFCNT(connection) > 0) {
  // A connection on its way out (a cursor freed while it closes) is not
  // taken up again; its own deallocation holds the lock.
  if (owned_) Py_INCREF(connection);
  TPythonConnectionLock* lock = Rec(connection)->Lock;
  if (!lock) {
    ModuleErrorHandler().RaiseError("InterfaceError", kConnectionClosed);
    return;
  }
  if (!busyMessage) {
    held_ = lock->TryAcquire();
    TakeAffinity();
    return;
  }
  try {
    held_ = lock->Acquire();
  } catch (const EInterrupted&) {
    // The handler's error is set: it is what the caller gets.
    TakeInterrupt();
    return;
  }
  if (!held_) (handler ? *handler : ModuleErrorHandler()).RaiseError("ProgrammingError", busyMessage);
  TakeAffinity();
}

namespace {

// The embedded library's sessions take the whole work of a call on their
// own thread (one hand-over instead of one a library call).
void RunOnEmbeddedSession(void* session, void (*job)(void*), void* context) {
  auto* c = static_cast<TMySQLConnection*>(session);
  TMySQLAPI* api = c->API();
  if (!api) {
    job(context);
    return;
  }
  api->RunOnSession(c->Handle(), job, context);
}

}  // namespace

void TPythonConnectionScope::TakeAffinity() {
  TPythonConnection* c = held_ ? Native(connection_) : nullptr;
  auto* my = c ? dynamic_cast<TMySQLConnection*>(c->DataConnection()) : nullptr;
  if (!my || !my->API() || !my->API()->IsEmbedded()) return;
  previous_ = tSessionAffinity;
  tSessionAffinity = {&RunOnEmbeddedSession, my};
  affine_ = true;
}

TPythonConnectionScope::~TPythonConnectionScope() {
  struct TRestore {
    bool on;
    TSessionAffinity previous;
    ~TRestore() {
      if (on) tSessionAffinity = previous;
    }
  } restore{affine_, previous_};
  if (ThreadEndedByInterpreter()) {
    // CPython ends this thread and the interpreter lock is not held: the
    // connection is only freed for the exiting interpreter's own close.
    if (held_) Rec(connection_)->Lock->Release();
    return;
  }
  if (held_) {
    if (TPythonConnection* c = Native(connection_)) {
      c->CloseOrphans();
      // Whatever the call was (a close, a drain, a finalizer), an exchange
      // an interrupt cut is reported here, once. Only a call that met a
      // signal handler's error can have had one cut so: the others (a row
      // of an iteration among them) pay a flag test.
      if (InterruptRaised()) c->SettleCutExchange();
      c->ConnectedSeen = c->IsConnected();
    }
    Rec(connection_)->Lock->Release();
  }
  // The last reference may go here: the connection then closes.
  if (owned_) Py_DECREF(connection_);
}

// ---- native connection ------------------------------------------------------------

TPythonConnection::TPythonConnection() = default;

TPythonConnection::~TPythonConnection() {
  // While CPython ends the thread the interpreter lock is not held: the
  // link is left to the exiting process.
  if (dataConnection_ && !ThreadEndedByInterpreter()) {
    try {
      Close();
    } catch (...) {
      // A destructor cannot pass the thread's ending on.
      if (ForeignUnwind()) ParkEndedThread();
      // Destruction must not throw; the link is dropped with the object.
    }
  }
}

void TPythonConnection::Create() {
  dataConnection_ = CreateDataConnection();
  builder_ = CreateStringBuilder();
}

std::unique_ptr<TZqConnection> TPythonConnection::CreateDataConnection() {
  throw Exception("a connection needs a database client");
}

std::unique_ptr<TConnectionStringBuilder> TPythonConnection::CreateStringBuilder() {
  return TConnectionStringBuilder::Create<TPythonConnectionStringBuilder>(
      [this](int32_t id, Variant& v) { GetParam(id, v); }, [this](int32_t id, const Variant& v) { SetParam(id, v); });
}

void TPythonConnection::GetParam(int32_t id, Variant& value) {
  switch (id) {
    case propAutocommit: value = Variant::Boolean(Autocommit); break;
    case propDisablePooling: value = Variant::Boolean(DisablePooling); break;
    case propPoolId: value = Variant::Integer(PoolId); break;
    default: dataConnection_->GetProp(id, value); break;
  }
}

void TPythonConnection::SetParam(int32_t id, const Variant& value) {
  switch (id) {
    case propAutocommit: SetAutocommit(value.ToBool()); break;
    case propDisablePooling: DisablePooling = value.ToBool(); break;
    case propPoolId: PoolId = value.ToInt32(); break;
    default: dataConnection_->SetProp(id, value); break;
  }
}

void TPythonConnection::SetConnectionString(const std::string& text) { builder_->SetConnectionString(text); }

void TPythonConnection::OpenPooled() {
  TPythonConnectionPooling* pooling = CurrentPooling();
  if (!pooling || !pooling->Enabled || DisablePooling) return;
  parameters_ = std::make_unique<TZqConnectionParameters>();
  TZqConnectionParameters& key = *parameters_;
  key.ConnectionString = builder_->GetConnectionString();
  const TPythonConnectionPool& pool = pooling->GetPool(PoolId);
  key.PoolId = PoolId;
  key.MinPoolSize = pool.MinSize;
  key.MaxPoolSize = pool.MaxSize;
  key.ConnectionLifeTime = static_cast<uint32_t>(pool.Lifetime);
  key.Validate = pool.Validate;
  key.Username = dataConnection_->GetUsername();
  key.Server = dataConnection_->GetServer();
  key.Password = dataConnection_->GetPassword();
  TZqConnection* lent = WithoutInterpreterLock(
      [&] { return TZqConnectionPoolManager::GetConnection<TPythonConnectionPoolManager>(key); });
  if (lent) {
    dataConnection_.reset(lent);
    Pooled = true;
  } else {
    dataConnection_->Pool = key.ServedPool;
    dataConnection_->PoolVersion = key.ServedPoolVersion;
  }
}

void TPythonConnection::Open() {
  // The session runs in the connection's autocommit mode, also a pooled
  // one that its last user left in the other.
  TZqConnection* connection = dataConnection_.get();
  const bool autocommit = Autocommit;
  WithoutInterpreterLock([connection, autocommit] {
    connection->SetProp(propAutoCommitMode, Variant::Boolean(autocommit));
    connection->Connect("");
  });
  ResetTypeCasts();
}

bool TPythonConnection::IsConnected() const { return dataConnection_ && dataConnection_->GetConnected(); }

bool TPythonConnection::CheckOpen() {
  if (IsConnected() && !Abandoned) return true;
  ErrorHandler().RaiseError("InterfaceError", kConnectionClosed);
  return false;
}

bool TPythonConnection::RaisePendingCallFailure(TPythonErrorHandler& handler) {
  if (!PendingCallFailure) return false;
  const ECallFailure failure = std::move(*PendingCallFailure);
  PendingCallFailure.reset();
  handler.RaiseFromException("OperationalError", failure);
  return true;
}

bool TPythonConnection::InTransaction() {
  TZqTransaction* t = dataConnection_ ? dataConnection_->GetInternalTransaction() : nullptr;
  return t && t->GetInTransaction();
}

template <class F>
void TPythonConnection::Converse(F&& work) {
  try {
    WithoutInterpreterLock(std::forward<F>(work));
  } catch (...) {
    if (ForeignUnwind()) throw;
    SettleFailedExchange();
    throw;
  }
}

TMySqlNet* TPythonConnection::DirectNet() const {
  auto* my = dynamic_cast<TMySQLConnection*>(dataConnection_.get());
  if (!my || !my->Handle() || !dynamic_cast<TMySQLAPIDirect*>(my->API())) return nullptr;
  return static_cast<TMySqlSession*>(my->Handle())->Net.get();
}

bool TPythonConnection::CutByInterrupt() const {
  TMySqlNet* net = DirectNet();
  return net && net->CutByInterrupt();
}

void TPythonConnection::SettleCutExchange() {
  // The packet layer closed the transport when the interrupt cut the
  // exchange (the data connection may have called the link lost since);
  // the connection says so and refuses further calls.
  if (!Abandoned && CutByInterrupt()) AbandonAfterInterrupt();
}

void TPythonConnection::SettleFailedExchange() {
  if (InterruptRaised()) {
    AbandonAfterInterrupt();
    return;
  }
  auto* my = dynamic_cast<TMySQLConnection*>(dataConnection_.get());
  if (Abandoned || !my) return;
  // The session knows whether it still owes an answer; read on, it would
  // be taken by the next command as its own.
  bool ended = false;
  try {
    WithoutInterpreterLock([my, &ended] { ended = my->AbandonPendingResults(); });
  } catch (...) {
    if (ForeignUnwind()) throw;
    // The transport is gone all the same.
    ended = true;
  }
  if (ended) Abandoned = true;
}

void TPythonConnection::AbandonAfterInterrupt() {
  if (Abandoned || (!IsConnected() && !CutByInterrupt())) return;
  // The transport goes, the session stays (its statements still refer to
  // it): a later command fails at once instead of reading the late answer
  // as its own, as after a lost link; the close that follows sends nothing.
  {
    TMySqlNet* net = DirectNet();
    if (net) {
      try {
        WithoutInterpreterLock([net] { net->Close(); });
      } catch (...) {
        if (ForeignUnwind()) throw;
        // The transport is gone all the same.
      }
    }
  }
  Abandoned = true;
  AddErrorNote("interrupted while the server was running the statement: its outcome is unknown, "
               "and the connection was closed");
}

void TPythonConnection::DropTransportAtEnd() {
  if (TMySqlNet* net = DirectNet()) {
    try {
      net->Close();
    } catch (...) {
      if (ForeignUnwind()) throw;
      // The transport is gone all the same.
    }
  }
  Abandoned = true;
}

void TPythonConnection::StartTransaction() {
  TZqTransaction* t = dataConnection_->GetInternalTransaction();
  Converse([t] { t->StartTransaction(); });
}

void TPythonConnection::Commit() {
  TZqTransaction* t = dataConnection_->GetInternalTransaction();
  Converse([t] { t->Commit(); });
}

void TPythonConnection::Rollback() {
  TZqTransaction* t = dataConnection_->GetInternalTransaction();
  Converse([t] { t->Rollback(); });
}

void TPythonConnection::SetAutocommit(bool value) {
  if (value == Autocommit) return;
  if (value && InTransaction()) {
    // Its commit would take in what part of a failed call ran.
    if (PendingCallFailure) {
      const ECallFailure failure = std::move(*PendingCallFailure);
      PendingCallFailure.reset();
      throw failure;
    }
    Commit();
  }
  Autocommit = value;
  if (IsConnected()) {
    TZqConnection* connection = dataConnection_.get();
    Converse([connection, value] { connection->SetProp(propAutoCommitMode, Variant::Boolean(value)); });
  }
}

bool TPythonConnection::StartTransactionIfNeeded() {
  if (Autocommit || InTransaction()) return false;
  StartTransaction();
  return true;
}

void TPythonConnection::RegisterCursor(TPythonCursor* cursor, bool add) {
  // Only lock holders (and the interpreter lock) reach the list.
  auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
  if (add) {
    if (it == cursors_.end()) cursors_.push_back(cursor);
  } else if (it != cursors_.end()) {
    cursors_.erase(it);
  }
}

void TPythonConnection::FinishCallAnswers(bool raise) {
  if (std::none_of(cursors_.begin(), cursors_.end(), [](const TPythonCursor* c) { return c->CallAnswerOpen(); }))
    return;
  // A copy: a cursor let go by another thread meanwhile joins the list.
  const std::vector<TPythonCursor*> cursors = cursors_;
  for (TPythonCursor* cursor : cursors) {
    try {
      cursor->FinishCallAnswer();
    } catch (const ECallFailure&) {
      // A rollback undoes what part of the call ran: nothing to tell.
      if (raise) throw;
    }
  }
}

void TPythonConnection::AdoptOrphan(TPythonCursor* cursor) {
  RegisterCursor(cursor, true);
  hasOrphans_ = true;
}

void TPythonConnection::CloseOrphans() {
  while (hasOrphans_) {
    auto it = std::find_if(cursors_.begin(), cursors_.end(),
                           [](const TPythonCursor* c) { return c->PythonObject == nullptr; });
    if (it == cursors_.end()) {
      hasOrphans_ = false;
      break;
    }
    std::unique_ptr<TPythonCursor> orphan(*it);
    try {
      orphan->Close();
    } catch (...) {
      if (ForeignUnwind()) {
        static_cast<void>(orphan.release());
        throw;
      }
      // Nobody is left to tell; the cursor goes all the same.
    }
    RegisterCursor(orphan.get(), false);
  }
}

void TPythonConnection::Close() {
  if (PythonObject) Rec(PythonObject)->NativeObject = nullptr;
  // Closing reads nothing a statement left pending: the cursors below
  // then find the link closed instead of draining what the server sends.
  auto* my = dynamic_cast<TMySQLConnection*>(dataConnection_.get());
  if (my) WithoutInterpreterLock([my] { my->AbandonPendingResults(); });
  // The embedded server of the parent, in a forked child: its session is
  // the parent's, nothing is said to it.
  const bool abandoned = Abandoned || (my && my->API() && my->API()->ServerOfOtherProcess());
  while (!cursors_.empty()) {
    TPythonCursor* first = cursors_.front();
    // An orphan is freed here; a live cursor is kept alive while it closes
    // (the Python code its close may run could drop it).
    std::unique_ptr<TPythonCursor> orphan(first->PythonObject ? nullptr : first);
    // (One on its way out already, its instance dictionary going first, is
    // never taken up again.)
    PyObject* object = first->PythonObject;
    TPyRef keep(object && Py_REFCNT(object) > 0 ? PyNewRef(object) : nullptr);
    first->Close();
    RegisterCursor(first, false);
  }
  hasOrphans_ = false;
  std::unique_ptr<TZqConnection> connection = std::move(dataConnection_);
  if (!connection) return;
  WithoutInterpreterLock([&connection, abandoned] {
    TZqTransaction* t = connection->GetInternalTransaction();
    try {
      // An abandoned link has no transport: the server rolls back as it
      // drops the session.
      if (t && t->GetInTransaction() && !abandoned) t->Rollback();
    } catch (...) {
      connection->Disconnect();
      throw;
    }
    if (connection->Pool) {
      // One that never connected (a failed open) is closed by the pool,
      // never kept idle.
      if (!connection->GetConnected() || abandoned) connection->IsValid = false;
      connection->ReturnToPool();
      connection.release();  // the pool owns it now
    } else {
      connection->Disconnect();
    }
  });
}

void TPythonConnection::ResetTypeCasts() {
  ClearMapRules();
  TypeCastBase = dataConnection_->GetMapRules()->Count();
}

void TPythonConnection::ClearMapRules() { dataConnection_->GetMapRules()->Clear(); }

void TPythonConnection::AddRule(const std::string& columnName, int dbType, int dataType, int size) {
  TZqMapRules* rules = dataConnection_->GetMapRules();
  rules->AddRule(columnName, static_cast<uint16_t>(dbType), -1, -1, -1, -1, static_cast<uint16_t>(dataType), size,
                 -1, true, std::string());
  rules->Move(rules->Count() - 1, rules->Count() - TypeCastBase - 1);
}

void TPythonConnection::AddTypeCast(int dbType, int dataType, int size) { AddRule(std::string(), dbType, dataType, size); }

void TPythonConnection::AddColumnTypeCast(const std::string& columnName, int dataType, int size) {
  AddRule(columnName, 0, dataType, size);
}

void TPythonConnection::ClearTypeCast() {
  ClearMapRules();
  ResetTypeCasts();
}

std::unique_ptr<TZqConnection> TPythonMySQLConnection::CreateDataConnection() {
  return TZqConnection::Create<TMySQLConnection>();
}

std::unique_ptr<TConnectionStringBuilder> TPythonMySQLConnection::CreateStringBuilder() {
  return TConnectionStringBuilder::Create<TPythonMySQLConnectionStringBuilder>(
      [this](int32_t id, Variant& v) { GetParam(id, v); }, [this](int32_t id, const Variant& v) { SetParam(id, v); });
}

void TPythonMySQLConnection::Open() {
  DataConnection()->SetProp(propDirect, Variant::Boolean(true));
  TPythonConnection::Open();
}

// ---- connection strings -------------------------------------------------------------

std::string QuoteConnectValue(const std::string& value) {
  const bool needs = value.find_first_of("\";") != std::string::npos;
  if (!needs) return value;
  std::string quoted = "\"";
  for (char ch : value) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  quoted += '"';
  return quoted;
}

std::string KeywordsToConnectString(PyObject* kwargs) {
  std::string text;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // A keyword given as None is not given: password=os.environ.get(...)
    // must not send the text "None".
    if (value == Py_None) continue;
    TPyRef valueText(PyObject_Str(value));
    if (!valueText) throw EPythonError();
    Py_ssize_t nameSize = 0, size = 0;
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &nameSize) : nullptr;
    if (!name) throw EPythonError();
    const char* v = PyUnicode_AsUTF8AndSize(valueText.Get(), &size);
    if (!v) throw EPythonError();
    const std::string_view keyText(name, static_cast<size_t>(nameSize)), valueTextUtf8(v, static_cast<size_t>(size));
    // Every value ends as a C string somewhere (a host name, a path, a
    // user name): a NUL would cut it there, and what the program checked
    // would not be what is used. Refused as CPython refuses a NUL in a text
    // for C (the connection string given whole is refused so by its "s").
    if (keyText.find('\0') != std::string_view::npos || valueTextUtf8.find('\0') != std::string_view::npos) {
      PyErr_Format(PyExc_ValueError, "embedded null character in the connection parameter %R", key);
      throw EPythonError();
    }
    if (!text.empty()) text += ';';
    text += keyText;
    text += '=';
    text += QuoteConnectValue(std::string(valueTextUtf8));
  }
  return text;
}

std::string MaskConnectString(const std::string& text) {
  std::unique_ptr<TStrValueStringList> pairs;
  try {
    pairs = TConnectionStringBuilder::Parse(text);
  } catch (const Exception&) {
    return std::string();  // nothing of a text that does not parse is shown
  }
  auto keys = TConnectionStringBuilder::Create<TPythonMySQLConnectionStringBuilder>([](int32_t, Variant&) {},
                                                                                     [](int32_t, const Variant&) {});
  std::string masked;
  for (int i = 0; i < pairs->GetCount(); ++i) {
    const std::string& name = pairs->GetKey(i);
    const TConnectionStringParam* param = keys->FindParam(name);
    if (!param && keys->LinkedBuilder()) param = keys->LinkedBuilder()->FindParam(name);
    if (param && IsPasswordProp(param->PropId)) continue;
    if (!masked.empty()) masked += ';';
    masked += name;
    masked += '=';
    masked += QuoteConnectValue(pairs->GetValueFromIndex(i));
  }
  return masked;
}

// ---- type ---------------------------------------------------------------------------

std::unique_ptr<TPythonObject> TPythonConnectionType::InstanceClass() { return std::make_unique<TPythonConnection>(); }

std::unique_ptr<TPythonObject> TPythonMySQLConnectionType::InstanceClass() {
  return std::make_unique<TPythonMySQLConnection>();
}

TPythonObject* TPythonConnectionType::CreateInstance(PyTypeObject* type) {
  std::unique_ptr<TPythonObject> native = InstanceClass();
  PyTypeObject* t = type ? type : TypeObject();
  PyObject* py = t->tp_alloc(t, 0);
  if (!py) return nullptr;
  native->PythonObject = py;
  // Until the native side exists the object reads as closed.
  auto* c = static_cast<TPythonConnection*>(native.get());
  try {
    Rec(py)->Lock = new TPythonConnectionLock();
    c->Create();
  } catch (...) {
    native->PythonObject = nullptr;
    Py_DECREF(py);
    throw;
  }
  Rec(py)->NativeObject = native.release();
  return c;
}

bool TPythonConnectionType::Ready(TPythonErrorType* errorType) {
  AddMethod("close", PyEntry<MethClose>, METH_NOARGS, kFuncClose);
  AddMethod("cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyEntry<MethCursor>)),
            METH_VARARGS | METH_KEYWORDS, kFuncCursor);
  AddMethod("commit", PyEntry<EndTransaction<&TPythonConnection::Commit>>, METH_NOARGS, kFuncCommit);
  AddMethod("rollback", PyEntry<EndTransaction<&TPythonConnection::Rollback>>, METH_NOARGS, kFuncRollback);
  AddMethod("addtypecast", PyEntry<MethAddTypeCast>, METH_VARARGS, kFuncAddtypecast);
  AddMethod("cleartypecast", PyEntry<MethClearTypeCast>, METH_NOARGS, kFuncCleartypecast);
  AddMember("connectstring", T_STRING, offsetof(TPyConnectionRec, ConnectString), READONLY, kFuncConnectstring);
  AddGetSet("autocommit", PyEntry<GetAutocommit>, PyEntry<SetAutocommitAttr>, kFuncAutocommit);
  AddGetSet("id", PyEntry<GetId>, nullptr, "");
  AddGetSet("pooled", PyEntry<GetPooled>, nullptr, "");
  AddGetSet("pool_id", PyEntry<GetPoolId>, nullptr, "");
  static const std::pair<const char*, const char* const*> exceptions[] = {
      {"Warning", &kExcWarning},
      {"Error", &kExcError},
      {"InterfaceError", &kExcInterfaceError},
      {"DatabaseError", &kExcDatabaseError},
      {"DataError", &kExcDataError},
      {"OperationalError", &kExcOperationalError},
      {"IntegrityError", &kExcIntegrityError},
      {"InternalError", &kExcInternalError},
      {"ProgrammingError", &kExcProgrammingError},
      {"NotSupportedError", &kExcNotSupportedError},
  };
  for (const auto& [name, doc] : exceptions) {
    PyObject* cls = errorType ? errorType->FindException(name) : nullptr;
    if (cls) AddGetSet(name, PyEntry<GetExceptionClass>, nullptr, *doc, cls);
  }
  InitTypeHead("connection", sizeof(TPyConnectionRec), kClassConnection);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyEntry<PyNew>;
  t->tp_init = PyEntry<PyInit>;
  t->tp_dealloc = PyDealloc;
  t->tp_repr = PyEntry<PyRepr>;
  t->tp_weaklistoffset = offsetof(TPyConnectionRec, WeakRefList);
  t->tp_flags |= Py_TPFLAGS_HAVE_GC;
  t->tp_traverse = PyGcTraverse;
  t->tp_clear = PyGcClear;
  t->tp_free = PyObject_GC_Del;
  return ReadyType();
}

}  // namespace zq
