// Type wrappers, instance pairing and the C API helpers. The type objects
// are allocated at the running interpreter's sizeof(PyTypeObject) and set
// field by field, so no layout of another interpreter version is assumed.
#include "python/Python_Types.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "support/ZqFunctions.h"
#include "support/ZqWait.h"

namespace zq {

// ---- the interpreter lock and the interrupt check ------------------------------------

thread_local TSessionAffinity tSessionAffinity;

namespace {

// The thread state the calling thread released (null while it holds the
// lock) and whether a signal handler raised during the current call.
thread_local PyThreadState* tReleased = nullptr;
thread_local bool tInterrupted = false;
// Set while Reacquire waits for the lock; still set during the unwind when
// CPython ended the thread in that wait.
thread_local bool tEnding = false;

// Runs on an interruptible thread (the main one) inside a wait, without the
// interpreter lock. Interpreter shutdown is no interrupt: the main thread
// then runs the finalizers (a connection's rollback and close), whose waits
// end by their own time-outs, and signal handlers are not run any more.
bool PythonInterruptCheck() {
  if (tInterrupted) return true;
  PyThreadState* state = tReleased;
  if (!state) return false;
  if (_Py_IsFinalizing()) return false;
  PyEval_RestoreThread(state);
  const bool raised = PyErr_CheckSignals() != 0;
  tReleased = PyEval_SaveThread();
  if (raised) tInterrupted = true;
  return raised;
}

}  // namespace

TInterpreterRelease::TInterpreterRelease()
    : outer_(tReleased), interruptible_(IsMainThread()), previousInterruptible_(ThreadInterruptible()) {
  // Once the interpreter finalizes, only the finalizing thread runs Python,
  // and CPython ends any thread that takes the lock back with another
  // thread state: also the finalizing thread itself while it ends a
  // sub-interpreter with that one's state. The lock is kept instead; no
  // other thread could take it anyway.
  if (_Py_IsFinalizing()) {
    state_ = nullptr;
    interruptible_ = false;
    return;
  }
  state_ = PyEval_SaveThread();
  tReleased = state_;
  if (interruptible_) SetThreadInterruptible(true);
}

TInterpreterRelease::~TInterpreterRelease() {
  // Reached without Reacquire only when CPython ended the thread inside it:
  // the lock is not ours, and nothing here may touch the interpreter.
  if (interruptible_) SetThreadInterruptible(previousInterruptible_);
  tReleased = outer_;
}

void TInterpreterRelease::Reacquire() {
  PyThreadState* state = state_;
  if (!state) return;
  state_ = nullptr;
  if (interruptible_) SetThreadInterruptible(previousInterruptible_);
  interruptible_ = false;
  tReleased = outer_;
  tEnding = true;
  PyEval_RestoreThread(state);
  tEnding = false;
}

bool ThreadEndedByInterpreter() noexcept { return tEnding; }

bool InterpreterEnding() noexcept {
  if (_Py_IsFinalizing()) return true;
  // Python code under way on this thread: a del, a close, a collection.
  if (PyEval_GetFrame()) return false;
  return PyThreadState_GetInterpreter(PyThreadState_Get()) != PyInterpreterState_Main() || IsMainThread();
}

void ParkEndedThread() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TPyRef::~TPyRef() {
  if (!tEnding) Py_XDECREF(o_);
}

void InstallInterruptCheck() noexcept { SetInterruptCheck(&PythonInterruptCheck); }

bool InterruptRaised() noexcept { return tInterrupted; }

bool TakeInterrupt() noexcept {
  const bool was = tInterrupted;
  tInterrupted = false;
  return was;
}

char* StrToPyCString(std::string_view text) {
  if (text.empty()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

TPyTextPool::~TPyTextPool() {
  for (char* t : texts_) std::free(t);
}

const char* TPyTextPool::Keep(std::string_view text) {
  char* copy = StrToPyCString(text);
  if (copy) {
    try {
      texts_.push_back(copy);
    } catch (...) {
      std::free(copy);
      throw;
    }
  }
  return copy;
}

TPythonInformativeObject::TPythonInformativeObject()
    : errorHandler_(std::make_unique<TPythonErrorHandler>(this)) {}

TPythonInformativeObject::~TPythonInformativeObject() = default;

void TPythonDbObject::AddTypeCast(int, int, int) {
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::AddColumnTypeCast(const std::string&, int, int) {
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::ClearTypeCast() {
  throw Exception("The ClearTypeCast procedure must be overriden");
}

void TPythonCustomType::AddMethod(std::string_view name, PyCFunction function, int flags,
                                  std::string_view doc) {
  PyMethodDef def{};
  def.ml_name = Texts.Keep(name);
  def.ml_meth = function;
  def.ml_flags = flags;
  def.ml_doc = Texts.Keep(doc);
  Methods.Add(def);
}

TPythonObjectType::TPythonObjectType(TPythonModuleType* owner)
    : owner_(owner),
      typeObject_(static_cast<PyTypeObject*>(std::calloc(1, sizeof(PyTypeObject)))) {
  if (!typeObject_) throw std::bad_alloc();
}

TPythonObjectType::~TPythonObjectType() { std::free(typeObject_); }

std::unique_ptr<TPythonObject> TPythonObjectType::InstanceClass() {
  return std::make_unique<TPythonObject>();
}

bool TPythonObjectType::Ready(TPythonErrorType*) { return ReadyType(); }

TPythonObject* TPythonObjectType::CreateInstance(PyTypeObject* type) {
  std::unique_ptr<TPythonObject> native = InstanceClass();
  PyTypeObject* t = type ? type : typeObject_;
  PyObject* py = t->tp_alloc ? t->tp_alloc(t, 0) : PyType_GenericAlloc(t, 0);
  if (!py) return nullptr;
  native->PythonObject = py;
  return native.release();
}

void TPythonObjectType::AddMember(std::string_view name, int memberType, Py_ssize_t offset,
                                  int flags, std::string_view doc) {
  PyMemberDef def{};
  def.name = Texts.Keep(name);
  def.type = memberType;
  def.offset = offset;
  def.flags = flags;
  def.doc = Texts.Keep(doc);
  Members.Add(def);
}

void TPythonObjectType::AddGetSet(std::string_view name, getter get, setter set,
                                  std::string_view doc, void* closure) {
  PyGetSetDef def{};
  def.name = Texts.Keep(name);
  def.get = get;
  def.set = set;
  def.doc = Texts.Keep(doc);
  def.closure = closure;
  GetSets.Add(def);
}

void TPythonObjectType::InitTypeHead(std::string_view name, Py_ssize_t basicSize,
                                     std::string_view doc) {
  PyTypeObject* t = typeObject_;
  // A static type: its own reference belongs to the wrapper for the life of
  // the process.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);
  Py_SET_TYPE(reinterpret_cast<PyObject*>(t), &PyType_Type);
  t->tp_name = Texts.Keep(name);
  t->tp_basicsize = basicSize;
  t->tp_flags = kPyTypeFlags;
  t->tp_doc = Texts.Keep(doc);
}

bool TPythonObjectType::ReadyType() {
  PyTypeObject* t = typeObject_;
  t->tp_methods = Methods.Data();
  t->tp_members = Members.Data();
  t->tp_getset = GetSets.Data();
  return PyType_Ready(t) >= 0;
}

std::string TPythonObjectType::QualifiedName(std::string_view name) const {
  std::string q = owner_ ? owner_->GetModuleInfoClass().GetModuleName() : std::string();
  if (!q.empty()) q += '.';
  q += name;
  return q;
}

PyObject* PyObjectToUtf8Bytes(PyObject* o) {
  if (!o) return nullptr;
  if (PyUnicode_Check(o)) return PyUnicode_AsUTF8String(o);
  if (PyBytes_Check(o)) return PyNewRef(o);
  return nullptr;
}

std::string PyObjectToString(PyObject* o) {
  if (!o || o == Py_None) return std::string();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) {
      SettlePythonError();
      return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
  }
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o));
  return std::string();
}

void SetPyAttrString(PyObject* o, const char* name, const std::string& text) {
  TPyRef value(Py_BuildValue("s", text.c_str()));
  if (!value) return;
  PyObject_SetAttrString(o, name, value.Get());
}

Py_ssize_t PyArgCount(PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = 0;
  if (args && args != Py_None && PyTuple_Check(args)) n += PyTuple_GET_SIZE(args);
  if (kwargs && kwargs != Py_None && PyDict_Check(kwargs)) n += PyDict_GET_SIZE(kwargs);
  return n;
}

}  // namespace zq
