// DB API exception classes and the error raiser.
#include "python/Python_Exceptions.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <new>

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

// Server error numbers by PEP 249 category. Numbers not listed (access,
// locks, connection and client errors, ...) stay operational errors.
struct TErrorCategoryEntry {
  int32_t Code;
  TMyErrorCategory Category;
};

constexpr TMyErrorCategory kIntegrity = TMyErrorCategory::Integrity;
constexpr TMyErrorCategory kProgramming = TMyErrorCategory::Programming;
constexpr TMyErrorCategory kData = TMyErrorCategory::Data;
constexpr TMyErrorCategory kNotSupported = TMyErrorCategory::NotSupported;

// Sorted by number.
constexpr TErrorCategoryEntry kErrorCategories[] = {
    {1007, kProgramming},   // database exists
    {1008, kProgramming},   // database does not exist (DROP)
    {1022, kIntegrity},     // duplicate key on write
    {1031, kNotSupported},  // the engine has no such option
    {1048, kIntegrity},     // column cannot be null
    {1049, kProgramming},   // unknown database
    {1050, kProgramming},   // table already exists
    {1051, kProgramming},   // unknown table (DROP)
    {1052, kProgramming},   // column is ambiguous
    {1054, kProgramming},   // unknown column
    {1060, kProgramming},   // duplicate column name
    {1061, kProgramming},   // duplicate key name
    {1062, kIntegrity},     // duplicate entry
    {1064, kProgramming},   // syntax error
    {1091, kProgramming},   // cannot drop a field or key that does not exist
    {1102, kProgramming},   // incorrect database name
    {1103, kProgramming},   // incorrect table name
    {1109, kProgramming},   // unknown table in a multi-table statement
    {1110, kProgramming},   // column specified twice
    {1111, kProgramming},   // invalid use of a group function
    {1113, kProgramming},   // a table must have columns
    {1136, kProgramming},   // column count does not match value count
    {1146, kProgramming},   // table does not exist
    {1149, kProgramming},   // syntax error
    {1166, kProgramming},   // incorrect column name
    {1169, kIntegrity},     // unique constraint violated
    {1178, kNotSupported},  // the engine does not support it
    {1179, kProgramming},   // not allowed inside a transaction
    {1210, kProgramming},   // incorrect arguments
    {1216, kIntegrity},     // no referenced row (foreign key)
    {1217, kIntegrity},     // row is referenced (foreign key)
    {1235, kNotSupported},  // this version does not yet support it
    {1263, kData},          // NULL supplied to a NOT NULL column
    {1264, kData},          // value out of range for the column
    {1265, kData},          // data truncated
    {1286, kNotSupported},  // unknown storage engine
    {1289, kNotSupported},  // feature disabled
    {1292, kData},          // incorrect or truncated value
    {1295, kNotSupported},  // not supported in the prepared-statement protocol
    {1300, kData},          // invalid character string
    {1318, kProgramming},   // wrong number of routine arguments
    {1365, kData},          // division by zero
    {1366, kData},          // incorrect value for the column
    {1367, kData},          // illegal value for the type
    {1406, kData},          // data too long for the column
    {1411, kData},          // incorrect value for a function
    {1441, kData},          // date-time function overflow
    {1451, kIntegrity},     // row is referenced (foreign key, with the constraint)
    {1452, kIntegrity},     // no referenced row (foreign key, with the constraint)
    {1557, kIntegrity},     // foreign key would duplicate an entry
    {1582, kProgramming},   // wrong parameter count to a native function
    {1583, kProgramming},   // wrong parameters to a native function
    {1586, kIntegrity},     // duplicate entry for a named key
    {1690, kData},          // value out of range
    {1761, kIntegrity},     // foreign key would duplicate an entry (child info)
    {1762, kIntegrity},     // foreign key would duplicate an entry
    {1859, kIntegrity},     // duplicate entry in an index
    {3819, kIntegrity},     // check constraint violated (MySQL)
    {4025, kIntegrity},     // check constraint failed (MariaDB)
};

static_assert([] {
  for (size_t i = 1; i < std::size(kErrorCategories); ++i)
    if (kErrorCategories[i - 1].Code >= kErrorCategories[i].Code) return false;
  return true;
}());

}  // namespace

TMyErrorCategory MySqlErrorCategory(int32_t code) {
  auto pos = std::lower_bound(std::begin(kErrorCategories), std::end(kErrorCategories), code,
                              [](const TErrorCategoryEntry& e, int32_t c) { return e.Code < c; });
  if (pos != std::end(kErrorCategories) && pos->Code == code) return pos->Category;
  return TMyErrorCategory::None;
}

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

PyObject* TPythonErrorType::CreateUnnamedException(const std::string& name, PyObject* bases, const char* doc) {
  std::string qualified = QualifiedName(name);
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (cls) unnamed_.push_back(cls);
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
  PyObject* operational = CreateExceptionFrom(GetClassPrefix() + "OperationalError", "OperationalError",
                                              kExcOperationalError);
  static const struct {
    TMyErrorCategory Category;
    const char* Name;
    const char* const* Doc;
  } kCategories[] = {
      {TMyErrorCategory::Integrity, "IntegrityError", &kExcIntegrityError},
      {TMyErrorCategory::Programming, "ProgrammingError", &kExcProgrammingError},
      {TMyErrorCategory::Data, "DataError", &kExcDataError},
      {TMyErrorCategory::NotSupported, "NotSupportedError", &kExcNotSupportedError},
  };
  for (const auto& c : kCategories) {
    PyObject* pep = FindException(c.Name);
    if (!operational || !pep) continue;
    PyObject* bases = PyTuple_Pack(2, operational, pep);
    if (!bases) {
      SettlePythonError();
      continue;
    }
    categoryClasses_[static_cast<int>(c.Category) - 1] =
        CreateUnnamedException(GetClassPrefix() + c.Name, bases, *c.Doc);
    Py_DECREF(bases);
  }
}

PyObject* TPythonErrorType::ClassForErrorCode(int32_t) const { return nullptr; }

PyObject* TPythonMySQLErrorType::ClassForErrorCode(int32_t code) const {
  const TMyErrorCategory category = MySqlErrorCategory(code);
  if (category == TMyErrorCategory::None) return nullptr;
  return categoryClasses_[static_cast<int>(category) - 1];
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
  for (PyObject* cls : unnamed_) Py_XDECREF(cls);
  exceptions_.clear();
  unnamed_.clear();
  created_.clear();
}

namespace {

// A message as a str: text that is not valid UTF-8 (a server message in
// another character set, a file name) keeps its valid part, never stopping
// the error from being raised.
PyObject* MessageText(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

void SetErrorText(PyObject* cls, std::string_view message) {
  if (PyObject* text = MessageText(message)) {
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
  }
}

}  // namespace

PyObject* TPythonErrorType::RaiseError(PyObject* cls, const std::exception& e) {
  TPyRef text(MessageText(e.what()));
  if (!text) return nullptr;
  PyObject* instance = PyObject_CallOneArg(cls, text.Get());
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

void TPythonErrorHandler::RaiseError(std::string_view className, std::string_view message) noexcept {
  try {
    std::string text(message);
    PyObject* cls = FindClass(className, text);
    SetErrorText(cls, text);
  } catch (...) {
    PyErr_NoMemory();  // the message could not be built
  }
}

void TPythonErrorHandler::RaiseErrorClass(PyObject* cls, std::string_view message) noexcept {
  SetErrorText(cls, message);
}

void TPythonErrorHandler::RaiseErrorObject(PyObject* cls, PyObject* value) noexcept {
  PyErr_SetObject(cls, value);
}

void TPythonErrorHandler::RaiseFromException(std::string_view className, const std::exception& e) noexcept {
  try {
    std::string text = e.what();
    PyObject* cls = FindClass(className, text);
    TPythonModuleType* moduleType = TPythonModuleType::Instance();
    TPythonErrorType* errors = moduleType ? moduleType->ErrorType() : nullptr;
    // A server error that PEP 249 gives a class of its own is raised as that
    // class's operational form; named errors keep the class they name.
    int32_t code = 0;
    if (errors && className == "OperationalError" && NativeErrorCode(e, code)) {
      if (PyObject* classified = errors->ClassForErrorCode(code)) cls = classified;
    }
    if (cls != PyExc_ImportError && errors) {
      PyObject* instance = errors->RaiseError(cls, e);
      if (instance) {
        PyErr_SetObject(cls, instance);
        Py_DECREF(instance);
        return;
      }
      if (PassesThrough(PyErr_Occurred())) return;
      PyErr_Clear();
    }
    SetErrorText(cls, text);
  } catch (...) {
    PyErr_NoMemory();  // the message could not be built
  }
}

void TPythonErrorHandler::SetHandlerCallable(PyObject* callable) {
  if (callable == handlerCallable_) return;
  Py_XINCREF(callable);
  PyObject* old = handlerCallable_;
  handlerCallable_ = callable;
  Py_XDECREF(old);
}

void AddErrorNote(const std::string& note) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    if (traceback) PyException_SetTraceback(value, traceback);
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (done) {
      Py_DECREF(done);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, traceback);
}

TPythonErrorHandler& ModuleErrorHandler() noexcept {
  if (TPythonModule* module = TPythonModule::Current()) return module->ErrorHandler();
  // Never destroyed: it may be used until the interpreter's last moment.
  // Made in static storage, so that reaching it can never throw.
  alignas(TPythonErrorHandler) static unsigned char storage[sizeof(TPythonErrorHandler)];
  static TPythonErrorHandler* fallback = new (storage) TPythonErrorHandler(nullptr);
  return *fallback;
}

bool PassesThrough(PyObject* raised) {
  return raised &&
         (!PyErr_GivenExceptionMatches(raised, PyExc_Exception) || PyErr_GivenExceptionMatches(raised, PyExc_MemoryError));
}

TPyRef SettlePythonError() {
  PyObject* raised = PyErr_Occurred();
  if (!raised) return TPyRef();
  if (PassesThrough(raised)) throw EPythonError();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return TPyRef(value);
}

void SetRaisedCause(PyObject* cause) {
  if (!cause || !PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    Py_INCREF(cause);
    PyException_SetCause(value, cause);  // takes the reference
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace zq
