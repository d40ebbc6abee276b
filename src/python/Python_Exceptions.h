// The DB API exception classes, created at run time as Python classes, and
// the per-object raiser through which native code reports failures.
//
// Invariants: no native exception crosses into the interpreter; an entry
// point catches it and raises one of these classes by name, the name with
// the class prefix ("My" in the MySQL module) tried first, and every slot
// and method a type table hands to the interpreter runs under PyEntry, so
// what an entry point's own handling lets through is still caught there.
// Raising never throws: when the message cannot be built the error is
// MemoryError. The class list is written only while the module type is
// built and holds one reference to each class.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/Python_Types.h"

namespace zq {

class TPythonErrorType : public TPythonObjectType {
 public:
  explicit TPythonErrorType(TPythonModuleType* owner);
  ~TPythonErrorType() override;

  // Creates the classes (the type object itself is never readied).
  bool Ready(TPythonErrorType* errorType) override;
  virtual void CreateExceptions();
  virtual std::string GetClassPrefix() const;
  // A new instance of `cls` for a native exception, with "error_code" set
  // when the exception carries a data-access error number; null (Python
  // error set) when the class constructor fails.
  virtual PyObject* RaiseError(PyObject* cls, const std::exception& e);
  // The class that a server error of this number is raised as in place of
  // the operational error; null when the number has no class of its own.
  virtual PyObject* ClassForErrorCode(int32_t code) const;

  PyObject* CreateException(const std::string& name, PyObject* base, const char* doc);
  // A class listed among the module's classes (CreationOrder) but not
  // found by name; `bases` is a class or a tuple of classes.
  PyObject* CreateUnnamedException(const std::string& name, PyObject* bases, const char* doc);
  PyObject* CreateExceptionFrom(const std::string& name, const std::string& baseName,
                                const char* doc);
  // Case-insensitive lookup; null when absent.
  PyObject* FindException(std::string_view name) const;
  PyObject* GetException(size_t index) const;
  std::string GetExceptionName(size_t index) const;
  size_t GetExceptionCount() const { return exceptions_.size(); }
  // The classes in creation order (name, class), the order of the table of
  // DB API classes.
  const std::vector<std::pair<std::string, PyObject*>>& CreationOrder() const { return created_; }
  void FreeExceptions();

 private:
  std::vector<std::pair<std::string, PyObject*>> exceptions_;  // sorted by name
  std::vector<PyObject*> unnamed_;                              // one reference each
  std::vector<std::pair<std::string, PyObject*>> created_;
};

// Adds MyOperationalError and, for PEP 249's classification of server
// errors, one class per category deriving from both MyOperationalError and
// the category's class (MyIntegrityError, MyProgrammingError, MyDataError,
// MyNotSupportedError). Those are module attributes but are not found by
// name, so an error raised by name keeps its own class.
class TPythonMySQLErrorType : public TPythonErrorType {
 public:
  using TPythonErrorType::TPythonErrorType;
  void CreateExceptions() override;
  std::string GetClassPrefix() const override { return "My"; }
  PyObject* ClassForErrorCode(int32_t code) const override;

 private:
  // By TMyErrorCategory, less one (the uncategorised); not owned.
  PyObject* categoryClasses_[4] = {};
};

// The PEP 249 category of a MySQL or MariaDB server error number.
enum class TMyErrorCategory : uint8_t { None, Integrity, Programming, Data, NotSupported };
TMyErrorCategory MySqlErrorCategory(int32_t code);

// The data-access error number carried by a native exception, if any.
bool NativeErrorCode(const std::exception& e, int32_t& code);

class TPythonErrorHandler {
 public:
  explicit TPythonErrorHandler(TPythonObject* owner);
  TPythonErrorHandler(const TPythonErrorHandler&) = delete;
  TPythonErrorHandler& operator=(const TPythonErrorHandler&) = delete;
  ~TPythonErrorHandler();

  // Sets the Python error indicator to the class found by name (to
  // MemoryError when the memory for the message runs out).
  void RaiseError(std::string_view className, std::string_view message) noexcept;
  void RaiseErrorClass(PyObject* cls, std::string_view message) noexcept;
  void RaiseErrorObject(PyObject* cls, PyObject* value) noexcept;
  void RaiseFromException(std::string_view className, const std::exception& e) noexcept;
  void SetHandlerCallable(PyObject* callable);
  PyObject* HandlerCallable() const { return handlerCallable_; }
  TPythonObject* Owner() const { return owner_; }

 private:
  // The class for a name, or ImportError with the message rewritten.
  PyObject* FindClass(std::string_view className, std::string& message) const;

  TPythonObject* owner_;
  PyObject* handlerCallable_;
};

// The handler of the current module object (or a process-wide one while no
// module object exists); for entry points that have no native object.
TPythonErrorHandler& ModuleErrorHandler() noexcept;

// A Python call failed inside native code; its Python error is set and is
// what the entry point reports.
class EPythonError : public Exception {
 public:
  EPythonError() : Exception("a Python error is set") {}
  const char* ClassName() const noexcept override { return "EPythonError"; }
};

// Throws EPythonError when a Python error is set.
inline void CheckPythonError() {
  if (PyErr_Occurred()) throw EPythonError();
}

// Whether a Python error must reach the caller as it is, whatever native
// code would make of it: one that is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit) or that is MemoryError says nothing of the
// value or the call that met it.
bool PassesThrough(PyObject* raised);

// Python's error after a Python call failed where native code has an answer
// of its own (a conversion's DataError, a fallback): one that passes
// through stays set and EPythonError is thrown. Any other is taken out and
// returned, normalised, for the caller's own error to carry as its
// __cause__ (SetRaisedCause) or to drop; null when none is set.
TPyRef SettlePythonError();

// Makes `cause` (when not null) the __cause__ of the error now set.
void SetRaisedCause(PyObject* cause);

// Adds a note (PEP 678) to the error now set; nothing when none is set or
// the note cannot be added.
void AddErrorNote(const std::string& note);

// Runs a native step of a Python entry point: any native exception is
// raised as `className` (memory exhaustion as MemoryError, a failed Python
// call as its own error) and `failure` is returned. A signal handler that
// raised during one of the step's waits wins over whatever native error the
// interrupted wait became on its way up: its error is what the caller gets.
// CPython's ending of a thread at interpreter exit (a forced unwind) passes
// through untouched.
template <class R, class F>
R PyGuard(std::string_view className, R failure, F&& body) {
  try {
    R result = body();
    if (TakeInterrupt() && PyErr_Occurred()) return failure;
    return result;
  } catch (const std::bad_alloc&) {
    if (TakeInterrupt() && PyErr_Occurred()) return failure;
    PyErr_NoMemory();
  } catch (const EPythonError&) {
    // The Python error is already set.
    TakeInterrupt();
  } catch (const std::exception& e) {
    if (TakeInterrupt() && PyErr_Occurred()) return failure;
    ModuleErrorHandler().RaiseFromException(className, e);
  } catch (...) {
    if (ForeignUnwind()) throw;
    if (TakeInterrupt() && PyErr_Occurred()) return failure;
    ModuleErrorHandler().RaiseError(className, "unknown native failure");
  }
  return failure;
}

// A slot or method function as the type tables register it: PyEntry<Fn>
// is Fn run under PyGuard, answering null (or -1) with the Python error set
// when a native exception reached it; the interpreter, which is C, never
// sees one. Deallocation and the collector's slots are not wrapped: they
// may not raise, so they contain their own failures.
template <auto Fn>
struct TPyEntry;

template <class R, class... A, R (*Fn)(A...)>
struct TPyEntry<Fn> {
  static_assert(std::is_pointer_v<R> || std::is_integral_v<R>, "an entry point answers an object or a status");
  static R Call(A... args) {
    R failure{};
    if constexpr (!std::is_pointer_v<R>) failure = static_cast<R>(-1);
    return PyGuard<R>("OperationalError", failure, [&]() -> R { return Fn(args...); });
  }
};

template <auto Fn>
inline constexpr auto PyEntry = &TPyEntry<Fn>::Call;

}  // namespace zq
