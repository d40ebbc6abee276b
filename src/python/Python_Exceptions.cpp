// DB API exception classes and the error raiser.
#include "python/Python_Exceptions.h"

#include <algorithm>
#include <cctype>

#include "python/Python_Module.h"
#include "python/Python_Texts.h"
#include "support/ZqTypes.h"

namespace zq {

namespace {

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

TPythonErrorType::TPythonErrorType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

TPythonErrorType::~TPythonErrorType() { FreeExceptions(); }

bool TPythonErrorType::Ready(TPythonErrorType*) {
  CreateExceptions();
  return true;
}

PyObject* TPythonErrorType::CreateException(const std::string& name, PyObject* base,
                                            const char* doc) {
  std::string qualified = QualifiedName(name);
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  auto pos = std::lower_bound(
      exceptions_.begin(), exceptions_.end(), name,
      [](const std::pair<std::string, PyObject*>& e, const std::string& n) {
        return CompareNoCase(e.first, n) < 0;
      });
  exceptions_.insert(pos, {name, cls});
  created_.push_back({name, cls});
  return cls;
}

PyObject* TPythonErrorType::CreateExceptionFrom(const std::string& name,
                                                const std::string& baseName, const char* doc) {
  return CreateException(name, FindException(baseName), doc);
}

void TPythonErrorType::CreateExceptions() {
  CreateException("Warning", PyExc_Exception, kExcWarning);
  CreateException("Error", PyExc_Exception, kExcError);
  CreateExceptionFrom("InterfaceError", "Error", kExcInterfaceError);
  CreateExceptionFrom("DatabaseError", "Error", kExcDatabaseError);
  CreateExceptionFrom("DataError", "DatabaseError", kExcDataError);
  CreateExceptionFrom("OperationalError", "DatabaseError", kExcOperationalError);
  CreateExceptionFrom("IntegrityError", "DatabaseError", kExcIntegrityError);
  CreateExceptionFrom("InternalError", "DatabaseError", kExcInternalError);
  CreateExceptionFrom("ProgrammingError", "DatabaseError", kExcProgrammingError);
  CreateExceptionFrom("NotSupportedError", "DatabaseError", kExcNotSupportedError);
}

void TPythonMySQLErrorType::CreateExceptions() {
  TPythonErrorType::CreateExceptions();
  CreateExceptionFrom(GetClassPrefix() + "OperationalError", "OperationalError",
                      kExcOperationalError);
}

std::string TPythonErrorType::GetClassPrefix() const { return std::string(); }

PyObject* TPythonErrorType::FindException(std::string_view name) const {
  auto pos = std::lower_bound(
      exceptions_.begin(), exceptions_.end(), name,
      [](const std::pair<std::string, PyObject*>& e, std::string_view n) {
        return CompareNoCase(e.first, n) < 0;
      });
  if (pos != exceptions_.end() && CompareNoCase(pos->first, name) == 0) return pos->second;
  return nullptr;
}

PyObject* TPythonErrorType::GetException(size_t index) const {
  return index < exceptions_.size() ? exceptions_[index].second : nullptr;
}

std::string TPythonErrorType::GetExceptionName(size_t index) const {
  return index < exceptions_.size() ? exceptions_[index].first : std::string();
}

void TPythonErrorType::FreeExceptions() {
  for (auto& e : exceptions_) Py_XDECREF(e.second);
  exceptions_.clear();
  created_.clear();
}

PyObject* TPythonErrorType::RaiseError(PyObject* cls, const std::exception& e) {
  PyObject* instance = PyObject_CallFunction(cls, "s", e.what());
  int32_t code = 0;
  if (instance && NativeErrorCode(e, code)) {
    SetPyAttrString(instance, "error_code", std::to_string(code));
  }
  return instance;
}

// The data-access error class (the MySQL error class derives from it)
// carries the server's or the client's error number.
bool NativeErrorCode(const std::exception& e, int32_t& code) {
  const auto* error = dynamic_cast<const EZqError*>(&e);
  if (!error) return false;
  code = error->ErrorCode();
  return true;
}

TPythonErrorHandler::TPythonErrorHandler(TPythonObject* owner)
    : owner_(owner), handlerCallable_(PyNewRef(Py_None)) {}

TPythonErrorHandler::~TPythonErrorHandler() { Py_XDECREF(handlerCallable_); }

PyObject* TPythonErrorHandler::FindClass(std::string_view className, std::string& message) const {
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  TPythonErrorType* errors = moduleType ? moduleType->ErrorType() : nullptr;
  PyObject* cls = nullptr;
  if (errors) {
    cls = errors->FindException(errors->GetClassPrefix() + std::string(className));
    if (!cls) cls = errors->FindException(className);
  }
  if (!cls) {
    message = "exception class \"" + std::string(className) + "\" does not exist";
    cls = PyExc_ImportError;
  }
  return cls;
}

void TPythonErrorHandler::RaiseError(std::string_view className, std::string_view message) {
  std::string text(message);
  PyObject* cls = FindClass(className, text);
  PyErr_SetString(cls, text.c_str());
}

void TPythonErrorHandler::RaiseErrorClass(PyObject* cls, std::string_view message) {
  PyErr_SetString(cls, std::string(message).c_str());
}

void TPythonErrorHandler::RaiseErrorObject(PyObject* cls, PyObject* value) {
  PyErr_SetObject(cls, value);
}

void TPythonErrorHandler::RaiseFromException(std::string_view className, const std::exception& e) {
  std::string text = e.what();
  PyObject* cls = FindClass(className, text);
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  TPythonErrorType* errors = moduleType ? moduleType->ErrorType() : nullptr;
  if (cls != PyExc_ImportError && errors) {
    PyObject* instance = errors->RaiseError(cls, e);
    if (instance) {
      PyErr_SetObject(cls, instance);
      Py_DECREF(instance);
      return;
    }
    PyErr_Clear();
  }
  PyErr_SetString(cls, text.c_str());
}

void TPythonErrorHandler::SetHandlerCallable(PyObject* callable) {
  if (callable == handlerCallable_) return;
  Py_XINCREF(callable);
  PyObject* old = handlerCallable_;
  handlerCallable_ = callable;
  Py_XDECREF(old);
}

TPythonErrorHandler& ModuleErrorHandler() {
  if (TPythonModule* module = TPythonModule::Current()) return module->ErrorHandler();
  // Never freed: it may be used until the interpreter's last moment.
  static TPythonErrorHandler* fallback = new TPythonErrorHandler(nullptr);
  return *fallback;
}

}  // namespace zq
