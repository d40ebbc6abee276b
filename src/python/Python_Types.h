// The type-object framework of the Python layer: every Python type of the
// module is built at run time by a native wrapper that owns one
// PyTypeObject (allocated at this interpreter's size and filled slot by
// slot), grows its method/member/get-set tables and readies the type.
// Python instances that need native work are paired with a native object:
// the Python object points at it (NativeObject) and it points back
// (PythonObject). Also here: the small helpers around the C API
// (singletons, reference counting, text) and TPythonSequence, the wrapper
// used wherever Python sequences are read or built.
//
// Invariants: every table ends with an all-zero entry and keeps a fixed
// address once its type is readied; text handed to CPython (tp_name,
// tp_doc, table names and docs) is a heap copy owned by the wrapper that
// made it; every type uses Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE (types
// that hold Python objects add Py_TPFLAGS_HAVE_GC). All of it runs with the
// interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

class TPythonModuleType;
class TPythonErrorType;
class TPythonErrorHandler;

// A growable CPython definition table whose last entry is always zero.
template <class Rec>
class TPyDefs {
 public:
  TPyDefs() : items_(1, Rec{}) {}
  void Add(const Rec& rec) {
    items_.back() = rec;
    items_.push_back(Rec{});
  }
  Rec* Data() { return items_.data(); }
  size_t Count() const { return items_.size() - 1; }

 private:
  std::vector<Rec> items_;
};

using TPyMethodDefs = TPyDefs<PyMethodDef>;
using TPyMemberDefs = TPyDefs<PyMemberDef>;
using TPyGetSetDefs = TPyDefs<PyGetSetDef>;

constexpr unsigned long kPyTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// Heap copy (malloc) of text as a zero-terminated string; empty text gives
// null, so a T_STRING member over it reads as None.
char* StrToPyCString(std::string_view text);

// Owns the CPython-visible text copies of one wrapper.
class TPyTextPool {
 public:
  TPyTextPool() = default;
  TPyTextPool(const TPyTextPool&) = delete;
  TPyTextPool& operator=(const TPyTextPool&) = delete;
  ~TPyTextPool();
  const char* Keep(std::string_view text);

 private:
  std::vector<char*> texts_;
};

// Native side of a Python instance.
class TPythonObject {
 public:
  TPythonObject() = default;
  TPythonObject(const TPythonObject&) = delete;
  TPythonObject& operator=(const TPythonObject&) = delete;
  virtual ~TPythonObject() = default;

  PyObject* PythonObject = nullptr;  // borrowed: the Python object owns us
};

// A native object that raises Python exceptions through its own handler.
class TPythonInformativeObject : public TPythonObject {
 public:
  TPythonInformativeObject();
  ~TPythonInformativeObject() override;
  TPythonErrorHandler& ErrorHandler() { return *errorHandler_; }

 private:
  std::unique_ptr<TPythonErrorHandler> errorHandler_;
};

// Base of the connection and the cursor: the type-cast operations, which
// every descendant must supply.
class TPythonDbObject : public TPythonInformativeObject {
 public:
  virtual void AddTypeCast(int dbType, int dataType, int size);
  virtual void AddColumnTypeCast(const std::string& columnName, int dataType, int size);
  virtual void ClearTypeCast();

  // The arguments of addtypecast (target[, python type]): validates them
  // and adds one rule per target. None (a new reference), or null with the
  // Python error set; rules added before a failure stay.
  PyObject* ParseTypeCastArgs(PyObject* args);
  // An int (text of that maximum length) or a type object the module maps
  // to a data type; false for anything else.
  bool ParseCastType(PyObject* value, int& dataType, int& size);
  // One target: a database type code, a column name or a description.
  bool AddTypeCastForTarget(PyObject* target, int dataType, int size);
  // The code is registered in the database type registry.
  static bool IsKnownDbType(uint16_t code);

 private:
  // A rule by database type code, after checking the code.
  bool AddTypeCastForCode(unsigned long code, int dataType, int size);
  template <class F>
  bool AddRule(F&& add);
};

class TZqMapRules;

// The map rules a type cast adds (the connection's and the cursor's
// AddTypeCast / AddColumnTypeCast store them this way): by database type
// code or by column name, fetched as `dataType` of at most `size` (-1: any)
// characters, conversion errors ignored, every database length and scale.
void AddTypeCastRule(TZqMapRules& rules, int dbType, int dataType, int size);
void AddColumnTypeCastRule(TZqMapRules& rules, const std::string& columnName, int dataType, int size);

// Layout of the instances that are paired with a native object: the object
// head, one type-specific word, then the native pointer.
struct TPyObjectRec {
  PyObject_HEAD
  void* Word;
  TPythonObject* NativeObject;
};

// The method table shared by the module type and every type wrapper.
class TPythonCustomType {
 public:
  TPythonCustomType() = default;
  TPythonCustomType(const TPythonCustomType&) = delete;
  TPythonCustomType& operator=(const TPythonCustomType&) = delete;
  virtual ~TPythonCustomType() = default;

  void AddMethod(std::string_view name, PyCFunction function, int flags, std::string_view doc);

 protected:
  TPyTextPool Texts;
  TPyMethodDefs Methods;
};

// Wrapper of one Python type.
class TPythonObjectType : public TPythonCustomType {
 public:
  explicit TPythonObjectType(TPythonModuleType* owner);
  ~TPythonObjectType() override;

  // The native object paired with each new instance (class-level answer).
  virtual std::unique_ptr<TPythonObject> InstanceClass();
  // Registers the tables, fills the slots and readies the type; the error
  // type is given to types that publish the exception classes.
  virtual bool Ready(TPythonErrorType* errorType);
  // A new native object paired with a new instance of `type` (this wrapper's
  // type when null); the caller owns the Python reference.
  virtual TPythonObject* CreateInstance(PyTypeObject* type = nullptr);

  void AddMember(std::string_view name, int memberType, Py_ssize_t offset, int flags,
                 std::string_view doc);
  void AddGetSet(std::string_view name, getter get, setter set, std::string_view doc,
                 void* closure = nullptr);

  PyTypeObject* TypeObject() const { return typeObject_; }
  TPythonModuleType* Owner() const { return owner_; }

 protected:
  // Object head, name, basic size, flags and doc; the tables are attached
  // by ReadyType.
  void InitTypeHead(std::string_view name, Py_ssize_t basicSize, std::string_view doc);
  bool ReadyType();
  // Module name + "." + name.
  std::string QualifiedName(std::string_view name) const;

  TPyMemberDefs Members;
  TPyGetSetDefs GetSets;

 private:
  TPythonModuleType* owner_;
  PyTypeObject* typeObject_;
};

// A wrapper whose type also has sequence methods.
class TPythonSequenceType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;

 protected:
  PySequenceMethods SequenceMethods{};
};

// Singletons and built-in types (borrowed).
inline PyObject* GetPyNone() { return Py_None; }
inline PyObject* GetPyTrue() { return Py_True; }
inline PyObject* GetPyFalse() { return Py_False; }
inline PyObject* GetPyNotImplemented() { return Py_NotImplemented; }
inline bool IsPyTuple(PyObject* o) { return PyType_IsSubtype(Py_TYPE(o), &PyTuple_Type) != 0; }

// Reference counting written as functions.
inline void PyIncRef(PyObject* o) { Py_INCREF(o); }
inline PyObject* PyNewRef(PyObject* o) { Py_INCREF(o); return o; }
inline void PyDecRef(PyObject* o) { Py_DECREF(o); }
inline void PyXDecRef(PyObject* o) { Py_XDECREF(o); }
inline void PyClear(PyObject*& o) { Py_CLEAR(o); }

// A str gives a new bytes object of its UTF-8 text, a bytes object itself
// (new reference); anything else, and null, gives null.
PyObject* PyObjectToUtf8Bytes(PyObject* o);
// Native text of a str (UTF-8) or bytes (up to the first zero byte); any
// other object, None and null give empty text.
std::string PyObjectToString(PyObject* o);
// Sets a str attribute; nothing is set when the value cannot be built.
void SetPyAttrString(PyObject* o, const char* name, const std::string& text);
// Positional plus keyword arguments; a null or None container counts 0.
Py_ssize_t PyArgCount(PyObject* args, PyObject* kwargs);

// Owning PyObject reference for native code paths that may throw.
class TPyRef {
 public:
  TPyRef() = default;
  explicit TPyRef(PyObject* o) : o_(o) {}
  TPyRef(const TPyRef&) = delete;
  TPyRef& operator=(const TPyRef&) = delete;
  TPyRef(TPyRef&& other) noexcept : o_(other.Release()) {}
  ~TPyRef();
  PyObject* Get() const { return o_; }
  PyObject* Release() { PyObject* o = o_; o_ = nullptr; return o; }
  void Reset(PyObject* o) { Py_XDECREF(o_); o_ = o; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// The interpreter lock released by the calling thread for one native step,
// and the interrupt check of the module's waits. On the main thread (the one
// Python runs signal handlers on) the release marks the thread
// interruptible: its waits ask, between short slices, whether a signal came,
// run the Python handlers with the lock taken back for that moment, and end
// with EInterrupted once a handler raised. The raised error stays set on the
// thread and is what the entry point reports (PyGuard); it stays in force
// (later waits of the same call end at once) until the entry point returns.
class TInterpreterRelease {
 public:
  TInterpreterRelease();
  ~TInterpreterRelease();
  TInterpreterRelease(const TInterpreterRelease&) = delete;
  TInterpreterRelease& operator=(const TInterpreterRelease&) = delete;
  // Takes the interpreter lock back. Once the interpreter is finalizing,
  // CPython ends the thread here instead (a forced unwind): this is called
  // from ordinary code, never from a destructor, so that unwind passes.
  void Reacquire();

 private:
  PyThreadState* state_;
  PyThreadState* outer_;
  bool interruptible_;
  bool previousInterruptible_;
};

// Whether CPython is ending the calling thread: it asked for the
// interpreter lock back after finalization began, and CPython answered with
// pthread_exit, whose forced unwind now runs without the lock. Destructors
// on the way (scopes, references) leave Python objects alone then; every
// `catch (...)` lets abi::__forced_unwind pass, and no noexcept frame sits
// between a release and its entry point.
bool ThreadEndedByInterpreter() noexcept;

// Inside a catch (...): whether what unwinds is not an exception of this
// program (std::current_exception has nothing to hold for it): CPython's
// ending of the thread, which must pass untouched.
inline bool ForeignUnwind() noexcept { return !std::current_exception(); }

// Whether the calling thread is ending an interpreter rather than running a
// program: the interpreter finalizes, or no Python code runs on this thread
// while it is the main interpreter's main thread (what the program's last
// exception held is being let go on the way to exit) or while it belongs to
// a sub-interpreter (the sub-interpreter is being ended). What closes then
// waits for no server and reports nothing: nobody is left to see either.
bool InterpreterEnding() noexcept;

// Holds a thread that CPython ended inside a frame that may not be unwound
// (a destructor): it never returns, and process exit takes it away.
[[noreturn]] void ParkEndedThread() noexcept;

// Installs the module's interrupt check (module creation calls it).
void InstallInterruptCheck() noexcept;
// Whether a signal handler raised during a wait of the current call (its
// error is then set); TakeInterrupt also clears the mark, at the end of an
// entry point.
bool InterruptRaised() noexcept;
bool TakeInterrupt() noexcept;

// Where the work of the connection a call holds runs: a session whose
// library calls belong to a thread of their own (the embedded server's)
// takes the whole work there in one hand-over. Set by the connection scope
// for its call, restored as it ends; empty for every other connection.
struct TSessionAffinity {
  void (*Run)(void* session, void (*job)(void*), void* context) = nullptr;
  void* Session = nullptr;
};
extern thread_local TSessionAffinity tSessionAffinity;

template <class F>
void RunAffineJob(void* context) {
  (*static_cast<F*>(context))();
}

// Runs work where the current call's session has it run.
template <class F>
void RunAffine(F& work) {
  const TSessionAffinity affinity = tSessionAffinity;
  if (!affinity.Run) {
    work();
    return;
  }
  affinity.Run(affinity.Session, &RunAffineJob<F>, &work);
}

// Runs `work` with the interpreter lock released, so that other Python
// threads run meanwhile (a network wait, a server round trip, decoding a
// result); `work` must not touch any Python object. An exception passes
// through once the lock is back; CPython's ending of the thread passes
// without it.
template <class F>
decltype(auto) WithoutInterpreterLock(F&& work) {
  TInterpreterRelease release;
  using R = decltype(work());
  if constexpr (std::is_void_v<R>) {
    try {
      RunAffine(work);
    } catch (...) {
      if (ForeignUnwind()) throw;
      release.Reacquire();
      throw;
    }
    release.Reacquire();
  } else {
    try {
      // The result comes back from wherever the work ran.
      using Held = std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, R>;
      std::optional<Held> held;
      auto compute = [&] {
        if constexpr (std::is_reference_v<R>)
          held.emplace(&work());
        else
          held.emplace(work());
      };
      RunAffine(compute);
      R result = [&]() -> R {
        if constexpr (std::is_reference_v<R>)
          return static_cast<R>(**held);
        else
          return std::move(*held);
      }();
      release.Reacquire();
      return static_cast<R>(result);
    } catch (...) {
      if (ForeignUnwind()) throw;
      release.Reacquire();
      throw;
    }
  }
}

}  // namespace zq
