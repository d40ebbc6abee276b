// Module entry, bootstrap, the module type and the module object.
#include "python/Python_Module.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "python/Python_Binary.h"
#include "python/Python_Connection.h"
#include "python/Python_DataConverters.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbType.h"
#include "python/Python_Description.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

// Python API version passed to PyModule_Create2.
constexpr int kPythonApiVersion = 1013;

// Stays null until ModuleBootstrap has built and readied a complete module type, so a non-null
// value means every Python type is usable.
TPythonModuleType* g_moduleType = nullptr;
// Module objects alive, oldest first; the last is the current one.
std::vector<TPythonModule*>* g_modules = nullptr;

std::vector<TPythonModule*>& LiveModules() {
  // Created on first use and not deleted here. Current, Find and PyFree test the pointer
  // themselves, so a lookup before the first import finds nothing instead of allocating.
  if (!g_modules) g_modules = new std::vector<TPythonModule*>();
  return *g_modules;
}

// Throws when a Python call failed (its error is replaced by ImportError).
PyObject* Checked(PyObject* o, const char* what) {
  if (!o) throw Exception(std::string("cannot create ") + what);
  return o;
}

// Adds an attribute, taking over `value` (a new reference).
void AddAttr(PyObject* module, const char* name, PyObject* value) {
  // PyModule_AddObjectRef takes its own reference instead of stealing ours, so `ref` drops the
  // caller's reference on success and on failure alike. A caller that keeps the object must pass
  // PyNewRef of it.
  TPyRef ref(Checked(value, name));
  if (PyModule_AddObjectRef(module, name, ref.Get()) < 0) {
    throw Exception(std::string("cannot add the module attribute ") + name);
  }
}

PyObject* TypeAsObject(TPythonObjectType* t) { return reinterpret_cast<PyObject*>(t->TypeObject()); }

// Python passes the module object as `self` to module functions. An object that is not registered
// falls back to the current module, so the result is null only when no module is alive.
TPythonModule* ModuleOf(PyObject* self) {
  TPythonModule* module = TPythonModule::Find(self);
  return module ? module : TPythonModule::Current();
}

// Reports failure by a C++ exception, so the callers run it inside PyGuard rather than directly
// under Python.
const TPythonDateTime_CAPI* DateTimeOf(PyObject* self) {
  TPythonModule* module = ModuleOf(self);
  if (!module || !module->DateTime()) throw Exception("the module is not initialized");
  return module->DateTime();
}

// Whole seconds and microseconds of a float second argument; a value beyond
// any valid second is reported as datetime reports an invalid second.
bool SecondArgument(double second, int& whole, int& useconds) {
  int64_t w = 0, us = 0;
  // The int range is tested before the casts below because narrowing could wrap a bad value into a
  // good one: 4294967301 would become second 5 instead of raising ValueError.
  if (!SplitSeconds(second, w, us) || w < INT_MIN || w > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "second must be in 0..59");
    return false;
  }
  whole = static_cast<int>(w);
  useconds = static_cast<int>(us);
  return true;
}

// Calling the connection type with the same arguments makes `connect(...)` equal to constructing a
// connection. `kwargs` is null when no keywords were given, which PyObject_Call accepts.
// Instance() is set by then, since a module object is built only after the type is published.
PyObject* ModuleConnect(PyObject*, PyObject* args, PyObject* kwargs) {
  TPythonModuleType* type = TPythonModuleType::Instance();
  return PyObject_Call(TypeAsObject(type->ConnectionType()), args, kwargs);
}

PyObject* ModuleDate(PyObject* self, PyObject* args) {
  int year = 0, month = 0, day = 0;
  // On failure PyArg_ParseTuple has already set the Python error, so null is returned without
  // going through PyGuard.
  if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&] {
    return DateTimeOf(self)->NewDate(year, month, day);
  });
}

PyObject* ModuleTime(PyObject* self, PyObject* args) {
  int hour = 0, minute = 0;
  double second = 0;
  // Stays null when the caller omits it; when given, it is a reference borrowed from `args` and
  // must not be released here.
  PyObject* tz = nullptr;
  if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &second, &tz)) return nullptr;
  int s = 0, us = 0;
  // SecondArgument sets ValueError itself, so this check stays outside the guard, which is meant
  // for C++ exceptions.
  if (!SecondArgument(second, s, us)) return nullptr;
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&] {
    return DateTimeOf(self)->NewTime(hour, minute, s, us, tz);
  });
}

PyObject* ModuleTimestamp(PyObject* self, PyObject* args) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  PyObject* tz = nullptr;
  // Everything after the day is optional and starts at zero, so Timestamp(2024, 5, 1) means
  // midnight. The arguments are positional, so a time zone can be given only after hour, minute
  // and second.
  if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &second, &tz)) {
    return nullptr;
  }
  int s = 0, us = 0;
  if (!SecondArgument(second, s, us)) return nullptr;
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&] {
    return DateTimeOf(self)->NewDateTime(year, month, day, hour, minute, s, us, tz);
  });
}

// Selects which parts of the local time FromTicks turns into a Python object; each of the three
// ticks functions passes its own value.
enum class TicksResult { Date, Time, DateTime };

// Local date and time of a ticks value, by the zone rules in force at that
// instant. Microseconds that round up to a whole second carry into it.
PyObject* FromTicks(PyObject* self, PyObject* args, TicksResult result) {
  double ticks = 0;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&]() -> PyObject* {
    int64_t t = 0, us = 0;
    if (!SplitSeconds(ticks, t, us)) {
      throw Exception("timestamp out of range for platform localtime() function");
    }
    // A date drops the fraction before the carry below, so an instant a fraction of a microsecond
    // before midnight keeps its own day instead of rounding into the next one.
    if (result == TicksResult::Date) us = 0;
    // The carry must come before the conversion to local time so that it can roll over minutes,
    // hours and the date: t = 59 with us = 1000000 becomes t = 60 with us = 0. Python's time
    // objects accept microseconds up to 999999 only.
    if (us >= 1000000) {
      t += 1;
      us -= 1000000;
    }
    std::tm local = UtcToLocalTime(t);
    const TPythonDateTime_CAPI* dt = DateTimeOf(self);
    // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January
    // 2024.
    int year = local.tm_year + 1900, month = local.tm_mon + 1;
    switch (result) {
      case TicksResult::Date: return dt->NewDate(year, month, local.tm_mday);
      case TicksResult::Time:
        return dt->NewTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(us),
                           nullptr);
      case TicksResult::DateTime:
        break;
    }
    // The DateTime case leaves the switch and is built here, which gives the lambda a return on
    // every path.
    return dt->NewDateTime(year, month, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, static_cast<int>(us), nullptr);
  });
}

PyObject* ModuleDateFromTicks(PyObject* self, PyObject* args) {
  return FromTicks(self, args, TicksResult::Date);
}

PyObject* ModuleTimeFromTicks(PyObject* self, PyObject* args) {
  return FromTicks(self, args, TicksResult::Time);
}

PyObject* ModuleTimestampFromTicks(PyObject* self, PyObject* args) {
  return FromTicks(self, args, TicksResult::DateTime);
}

// Hands the argument tuple unchanged to the binary type, so that type's constructor decides which
// arguments are valid.
PyObject* ModuleBinary(PyObject*, PyObject* args) {
  TPythonModuleType* type = TPythonModuleType::Instance();
  return PyObject_CallObject(TypeAsObject(type->BinaryType()), args);
}

// MySQL database type codes and their registered names.
struct TMySQLTypeName {
  // Used as the integer key in the dictionaries of the type group objects; `name` becomes the
  // value beside it.
  int code;
  const char* name;
};
// Every code that TPythonMySQLModule::GetDbTypeGroupCodes lists needs an entry here, or
// BuildDbTypeObject throws and the import fails. The reverse is not required: 236 has a name but
// belongs to no group.
constexpr TMySQLTypeName kMySQLTypeNames[] = {
    {201, "Bit"},        {202, "Tinyint"},    {203, "Tinyint Unsigned"},
    {204, "Smallint"},   {205, "Smallint Unsigned"}, {206, "Mediumint"},
    {207, "Mediumint Unsigned"}, {208, "Integer"}, {209, "Integer Unsigned"},
    {210, "Bigint"},     {211, "Bigint Unsigned"}, {212, "Float"},
    {213, "Double"},     {214, "Decimal"},    {215, "Date"},
    {216, "Time"},       {217, "Datetime"},   {218, "Timestamp"},
    {219, "Year"},       {220, "Char"},       {221, "Varchar"},
    {222, "Binary"},     {223, "Varbinary"},  {224, "TinyBlob"},
    {225, "Blob"},       {226, "TinyText"},   {227, "Text"},
    {228, "Enum"},       {229, "Set"},        {230, "LongBlob"},
    {231, "MediumBlob"}, {232, "LongText"},   {233, "MediumText"},
    {234, "JSON"},       {236, "Vector"},
};

}  // namespace

// ---- module type ----------------------------------------------------------

TPythonModuleType::TPythonModuleType() = default;
// Defined here and not in the header because the unique_ptr members point to classes the header
// only declares, and deleting them needs the full definitions.
TPythonModuleType::~TPythonModuleType() = default;

TPythonModuleType* TPythonModuleType::Instance() { return g_moduleType; }
// Stores the bare pointer and does not delete a previous one; the caller gives up ownership.
void TPythonModuleType::SetInstance(TPythonModuleType* type) { g_moduleType = type; }

// Asks the virtual Get...Class methods for the wrappers, so a database module can substitute its
// own. It is a separate call because a constructor would reach only the base versions. InitTypes
// must follow before any of these types is used.
void TPythonModuleType::Create() {
  moduleDef_ = std::make_unique<PyModuleDef>();
  *moduleDef_ = PyModuleDef{};
  errorType_ = GetErrorTypeClass();
  connectionType_ = GetConnectionTypeClass();
  descriptionType_ = GetDescriptionTypeClass();
  cursorType_ = GetCursorTypeClass();
  binaryType_ = GetBinaryTypeClass();
  dbTypesType_ = GetDbTypesTypeClass();
  // These four have no factory method, so a derived module type cannot replace them without
  // overriding Create.
  specificType_ = std::make_unique<TPythonSpecificType>(this);
  nanType_ = std::make_unique<TPythonNaNType>(this);
  infinityType_ = std::make_unique<TPythonInfinityType>(this);
  negInfinityType_ = std::make_unique<TPythonNegInfinityType>(this);
  connectionPoolType_ = GetConnectionPoolTypeClass();
  poolingType_ = GetPoolingTypeClass();
  specificGroupName_ = TPythonCustomSpecificType::GetTypeName();
  for (char& c : specificGroupName_) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold. The string must not change after this loop, since
    // SpecificGroupName hands out a pointer into it.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  InitModuleDef();
}

void TPythonModuleType::InitModuleDef() {
  const TPythonModuleInfo& info = GetModuleInfoClass();
  // The base class answers an empty module name, so a generic module type stops here and the
  // import ends in ImportError; a usable type has to override GetModuleInfoClass.
  if (info.GetModuleName().empty() || info.GetModuleDescription().empty() ||
      info.GetConnectDoc().empty()) {
    throw Exception("the TPythonModuleInfo.GetModuleName method must be overriden");
  }
  // ModuleConnect takes a third argument for keywords, so its entry does not have the PyCFunction
  // signature and is cast by way of a neutral function pointer. METH_KEYWORDS makes Python call it
  // with three arguments; flag and signature must change together.
  AddMethod("connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyEntry<ModuleConnect>)),
            METH_VARARGS | METH_KEYWORDS, info.GetConnectDoc());
  AddMethod("Date", PyEntry<ModuleDate>, METH_VARARGS, kFuncDate);
  AddMethod("Time", PyEntry<ModuleTime>, METH_VARARGS, kFuncTime);
  AddMethod("Timestamp", PyEntry<ModuleTimestamp>, METH_VARARGS, kFuncTimestamp);
  AddMethod("DateFromTicks", PyEntry<ModuleDateFromTicks>, METH_VARARGS, kFuncDateFromTicks);
  AddMethod("TimeFromTicks", PyEntry<ModuleTimeFromTicks>, METH_VARARGS, kFuncTimeFromTicks);
  AddMethod("TimestampFromTicks", PyEntry<ModuleTimestampFromTicks>, METH_VARARGS, kFuncTimestampFromTicks);
  AddMethod("Binary", PyEntry<ModuleBinary>, METH_VARARGS, kFuncBinary);

  PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
  moduleDef_->m_base = base;
  // The definition stores bare char pointers, while GetModuleName returns a temporary string. The
  // text has to be kept elsewhere for as long as the definition is in use.
  moduleDef_->m_name = Texts.Keep(info.GetModuleName());
  moduleDef_->m_doc = Texts.Keep(info.GetAboutText());
  // A size of -1 tells Python that the module keeps its state in globals, here g_moduleType and
  // g_modules, and has no per-module memory block.
  moduleDef_->m_size = -1;
  // Taken after the last AddMethod call, so the definition sees the complete table.
  moduleDef_->m_methods = Methods.Data();
  // No slots means single-phase initialization, which PyModule_Create2 in CreateModule requires.
  moduleDef_->m_slots = nullptr;
  moduleDef_->m_traverse = nullptr;
  moduleDef_->m_clear = nullptr;
  moduleDef_->m_free = TPythonModule::PyFree;
}

// Readies the types in table order and stops at the first failure. The error type comes first
// because it is passed to Ready for each type, itself included. A failing cursor type gives
// "`cursor` type object initialization failed".
void TPythonModuleType::InitTypes() {
  struct Step {
    TPythonObjectType* type;
    const char* label;
  };
  const Step steps[] = {
      {errorType_.get(), "Error"},
      {connectionType_.get(), "connection"},
      {cursorType_.get(), "cursor"},
      {descriptionType_.get(), "description"},
      {binaryType_.get(), "binary"},
      {dbTypesType_.get(), "typecast"},
      {specificType_.get(), "specific"},
      {nanType_.get(), "NaN"},
      {infinityType_.get(), "infinity"},
      {negInfinityType_.get(), "neginfinity"},
      {connectionPoolType_.get(), "connection_pool"},
      {poolingType_.get(), "connection_pool"},
  };
  for (const Step& step : steps) {
    if (!step.type->Ready(errorType_.get())) {
      throw Exception(Format("`%s` type object initialization failed", {step.label}));
    }
  }
}

// Called by ModuleBootstrap on every import, unlike the type factories below, which Create calls
// while the module type is being built.
std::unique_ptr<TPythonModule> TPythonModuleType::GetModuleClass() {
  return std::make_unique<TPythonModule>(this);
}

// The result is a reference, so an override must return an object that outlives the call; the
// static local here does.
const TPythonModuleInfo& TPythonModuleType::GetModuleInfoClass() const {
  // The generic module has no names of its own; a database module answers.
  static const struct : TPythonModuleInfo {
    std::string GetModuleName() const override { return std::string(); }
    std::string GetDatabaseName() const override { return std::string(); }
    std::string GetVersion() const override { return std::string(); }
  } info;
  return info;
}

// This and the factories below give the defaults for a database module. An override returns a
// derived wrapper through the same base pointer, and Create stores whichever it gets.
std::unique_ptr<TPythonErrorType> TPythonModuleType::GetErrorTypeClass() {
  return std::make_unique<TPythonErrorType>(this);
}

std::unique_ptr<TPythonConnectionType> TPythonModuleType::GetConnectionTypeClass() {
  return std::make_unique<TPythonConnectionType>(this);
}

std::unique_ptr<TPythonCursorType> TPythonModuleType::GetCursorTypeClass() {
  return std::make_unique<TPythonCursorType>(this);
}

std::unique_ptr<TPythonDescriptionType> TPythonModuleType::GetDescriptionTypeClass() {
  return std::make_unique<TPythonDescriptionType>(this);
}

std::unique_ptr<TPythonBinaryType> TPythonModuleType::GetBinaryTypeClass() {
  return std::make_unique<TPythonBinaryType>(this);
}

std::unique_ptr<TPythonDbTypesType> TPythonModuleType::GetDbTypesTypeClass() {
  return std::make_unique<TPythonDbTypesType>(this);
}

std::unique_ptr<TPythonConnectionPoolType> TPythonModuleType::GetConnectionPoolTypeClass() {
  return std::make_unique<TPythonConnectionPoolType>(this);
}

std::unique_ptr<TPythonConnectionPoolingType> TPythonModuleType::GetPoolingTypeClass() {
  return std::make_unique<TPythonConnectionPoolingType>(this);
}

// The MySQL type replaces the module object, module information, error, connection and cursor
// classes; description, binary, type group and pool wrappers stay the generic ones.
std::unique_ptr<TPythonModule> TPythonMySQLModuleType::GetModuleClass() {
  return std::make_unique<TPythonMySQLModule>(this);
}

const TPythonModuleInfo& TPythonMySQLModuleType::GetModuleInfoClass() const {
  return TPythonMySQLModuleInfo::Instance();
}

std::unique_ptr<TPythonErrorType> TPythonMySQLModuleType::GetErrorTypeClass() {
  return std::make_unique<TPythonMySQLErrorType>(this);
}

std::unique_ptr<TPythonConnectionType> TPythonMySQLModuleType::GetConnectionTypeClass() {
  return std::make_unique<TPythonMySQLConnectionType>(this);
}

std::unique_ptr<TPythonCursorType> TPythonMySQLModuleType::GetCursorTypeClass() {
  return std::make_unique<TPythonMySQLCursorType>(this);
}

// ---- array holder -----------------------------------------------------------

TPythonArray_CAPI::TPythonArray_CAPI() {
  TPyRef module(PyImport_ImportModule("array"));
  // PyObject_GetAttrString returns a new reference, so the type outlives the module reference
  // dropped at the end of the constructor. If the import or the lookup fails, ArrayType stays
  // null, which TPythonModule::Create checks.
  if (module) ArrayType = PyObject_GetAttrString(module.Get(), "array");
}

TPythonArray_CAPI::~TPythonArray_CAPI() { Py_XDECREF(ArrayType); }

TPythonDecimal_CAPI::TPythonDecimal_CAPI() {
  TPyRef module(PyImport_ImportModule("decimal"));
  // Follows the same rule as the array holder: null after a failed import or lookup, otherwise one
  // owned reference.
  if (module) DecimalType = PyObject_GetAttrString(module.Get(), "Decimal");
}

TPythonDecimal_CAPI::~TPythonDecimal_CAPI() { Py_XDECREF(DecimalType); }

// ---- module object ----------------------------------------------------------

TPythonModule::TPythonModule(TPythonModuleType* type) : type_(type) {}

// The null-tolerant macros matter because building may have stopped before some of these were set.
// PythonObject is not released here, since PyFree runs this while Python is already freeing that
// object.
TPythonModule::~TPythonModule() {
  Py_XDECREF(nan_);
  Py_XDECREF(infinity_);
  Py_XDECREF(negInfinity_);
  Py_XDECREF(pooling_);
}

TPythonModule* TPythonModule::Current() {
  // New modules are appended, so the last element is the most recent import still alive. With A
  // and B alive B is current; once B is freed, A is again.
  if (!g_modules || g_modules->empty()) return nullptr;
  return g_modules->back();
}

// Matches by object identity, so another module that merely has the same name is not found.
TPythonModule* TPythonModule::Find(PyObject* module) {
  if (!g_modules || !module) return nullptr;
  for (TPythonModule* m : *g_modules) {
    if (m->PythonObject == module) return m;
  }
  return nullptr;
}

void TPythonModule::PyFree(void* module) {
  if (!g_modules) return;
  auto& live = *g_modules;
  auto pos = std::find_if(live.begin(), live.end(),
                          [module](TPythonModule* m) { return m->PythonObject == module; });
  // Reached for a module that CreateModule discards after a failure: it was not registered yet,
  // and its TPythonModule still belongs to ModuleBootstrap. Deleting it here as well would free it
  // twice.
  if (pos == live.end()) return;
  TPythonModule* freed = *pos;
  // Removed from the list before the delete, because dropping the references in the destructor can
  // run Python code, and Current() must not return a half-destroyed module then.
  live.erase(pos);
  delete freed;
}

// Each false return leaves the Python error of the failed step set for ModuleBootstrap to pass on.
// CreateModule can also throw; in both cases the caller still owns this object.
bool TPythonModule::Create() {
  dateTime_ = std::make_unique<TPythonDateTime_CAPI>();
  if (!dateTime_->Ok()) return false;
  array_ = std::make_unique<TPythonArray_CAPI>();
  if (!array_->ArrayType) return false;
  decimal_ = std::make_unique<TPythonDecimal_CAPI>();
  if (!decimal_->DecimalType) return false;
  if (!CreateModule()) return false;
  // Registration comes last, so Find and Current see complete modules only, and from here on
  // PyFree is responsible for deleting this object.
  LiveModules().push_back(this);
  return true;
}

bool TPythonModule::CreateModule() {
  // Waits of the main thread inside the module answer Python's signals.
  InstallInterruptCheck();
  PyObject* module = PyModule_Create2(type_->ModuleDef(), kPythonApiVersion);
  if (!module) return false;
  // Set before the Add... calls, which attach their attributes to PythonObject.
  PythonObject = module;
  try {
    AddExceptions();
    AddDbTypes();
    AddConnectionPool();
    AddAttr(module, "apilevel", PyUnicode_FromString("2.0"));
    AddAttr(module, "threadsafety", PyLong_FromLong(2));
    AddAttr(module, "paramstyle", PyUnicode_FromString(ParamStyleName(GetParamStyle())));
    AddAttr(module, "version",
            PyUnicode_FromString(type_->GetModuleInfoClass().GetVersion().c_str()));
  } catch (...) {
    // Cleared first because the Py_DECREF frees the module together with the attributes added so
    // far, and the pointer would dangle. The rethrown exception becomes ImportError in
    // ModuleBootstrap.
    PythonObject = nullptr;
    Py_DECREF(module);
    throw;
  }
  return true;
}

void TPythonModule::AddExceptions() {
  for (const auto& [name, cls] : type_->ErrorType()->CreationOrder()) {
    // A name without a class is skipped. AddAttr consumes a reference, so it gets a new one and
    // the error type keeps its own.
    if (cls) AddAttr(PythonObject, name.c_str(), PyNewRef(cls));
  }
}

void TPythonModule::AddDbTypes() {
  // The order must match the first five values of TDbTypeGroup, because the loop casts its index
  // to the enum: index 2 is both "NUMBER" and TDbTypeGroup::Number.
  static const char* const kGroupNames[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"};
  std::vector<int> codes;
  for (int group = 0; group < 5; ++group) {
    codes.clear();
    GetDbTypeGroupCodes(static_cast<TDbTypeGroup>(group), codes);
    AddAttr(PythonObject, kGroupNames[group], BuildDbTypeObject(kGroupNames[group], codes));
  }
  // The type itself is exposed here, not an instance; `BINARY` in capitals is the separate group
  // object made in the loop.
  AddAttr(PythonObject, "binary", PyNewRef(TypeAsObject(type_->BinaryType())));
  codes.clear();
  GetDbTypeGroupCodes(TDbTypeGroup::Specific, codes);
  AddAttr(PythonObject, type_->SpecificGroupName(),
          BuildDbTypeObject(type_->SpecificGroupName(), codes));

  // The member takes the new reference and the module dictionary gets a second one. If AddAttr
  // throws, the destructor releases the member's.
  nan_ = Checked(PyObject_CallNoArgs(TypeAsObject(type_->NaNType())), "NaN");
  AddAttr(PythonObject, "NaN", PyNewRef(nan_));
  infinity_ = Checked(PyObject_CallNoArgs(TypeAsObject(type_->InfinityType())), "Infinity");
  AddAttr(PythonObject, "Infinity", PyNewRef(infinity_));
  // Kept in the member without a module attribute, unlike the two above; C++ code reaches it
  // through NegInfinity().
  negInfinity_ =
      Checked(PyObject_CallNoArgs(TypeAsObject(type_->NegInfinityType())), "-Infinity");
}

// Makes an instance of the group type and fills its dictionary from code to name; for DATETIME
// that is 218 "Timestamp", 215 "Date", 216 "Time" and 217 "Datetime". An empty code list gives an
// empty dictionary. The result is a new reference.
PyObject* TPythonModule::BuildDbTypeObject(const char* name, const std::vector<int>& codes) {
  TPyRef object(Checked(PyObject_CallNoArgs(TypeAsObject(type_->DbTypesType())), name));
  TPyRef values(Checked(PyDict_New(), name));
  std::string typeName;
  for (int code : codes) {
    if (!GetTypeName(code, typeName)) {
      throw Exception("cannot find type info for " + std::to_string(code));
    }
    TPyRef key(Checked(PyLong_FromLong(code), name));
    TPyRef value(Checked(PyUnicode_FromString(typeName.c_str()), name));
    // PyDict_SetItem takes its own references, so the key and value holders can release theirs at
    // the end of each pass.
    if (PyDict_SetItem(values.Get(), key.Get(), value.Get()) < 0) {
      throw Exception(std::string("cannot create ") + name);
    }
  }
  auto* rec = reinterpret_cast<TPyDbTypesRec*>(object.Get());
  // The macro stores the new dictionary before dropping the old one, so the record does not point
  // to a freed object in between. Release() hands over our reference.
  Py_XSETREF(rec->Values, values.Release());
  // The callers pass string literals or SpecificGroupName(), texts that last as long as the
  // process-wide types; a new caller should do the same.
  rec->Name = name;
  return object.Release();
}

void TPythonModule::AddConnectionPool() {
  // An instance of the pooling type, held by the module object as well as by the attribute.
  pooling_ = Checked(PyObject_CallNoArgs(TypeAsObject(type_->PoolingType())), "connection_pool");
  AddAttr(PythonObject, "connection_pool", PyNewRef(pooling_));
}

void TPythonModule::GetDbTypeGroupCodes(TDbTypeGroup, std::vector<int>& codes) const {
  codes.clear();
}

// Agrees with the empty groups above, for which no name is looked up. A derived module that lists
// codes must override this too, or its import fails.
bool TPythonModule::GetTypeName(int, std::string&) const { return false; }

void TPythonMySQLModule::GetDbTypeGroupCodes(TDbTypeGroup group, std::vector<int>& codes) const {
  switch (group) {
    case TDbTypeGroup::String:
      codes = {220, 221, 228, 229, 226, 233, 232, 227, 234};
      break;
    case TDbTypeGroup::Binary:
      codes = {222, 223, 224, 231, 230, 225};
      break;
    case TDbTypeGroup::Number:
      codes = {214, 201, 202, 203, 204, 205, 208, 209, 206, 207, 210, 211, 212, 213, 219};
      break;
    case TDbTypeGroup::DateTime:
      codes = {218, 215, 216, 217};
      break;
    default:
      // RowId and Specific land here, so for MySQL those two objects exist but hold no codes.
      codes.clear();
      break;
  }
}

// The names the database type registry gives the MySQL type codes.
bool TPythonMySQLModule::GetTypeName(int code, std::string& name) const {
  // A linear search is enough for this short table, which is read while the group objects are
  // built. `name` is left untouched when the code is unknown.
  for (const TMySQLTypeName& entry : kMySQLTypeNames) {
    if (entry.code == code) {
      name = entry.name;
      return true;
    }
  }
  return false;
}

// ---- bootstrap --------------------------------------------------------------

PyObject* ModuleBootstrap(std::unique_ptr<TPythonModuleType> (*makeType)(), void (*install)()) {
  // C++ exceptions must not escape into Python's import code, so each failure ends below as a null
  // result with a Python error set.
  try {
    // Runs on every call, even when the module type already exists, so it has to tolerate being
    // repeated.
    if (install) install();
    if (!TPythonModuleType::Instance()) {
      InitPythonDataTypeMap();
      std::unique_ptr<TPythonModuleType> type = makeType();
      // A failure here lets the unique_ptr free the type, since no Python type has been readied
      // yet. Only InitTypes needs the special handling below.
      type->Create();
      try {
        type->InitTypes();
      } catch (...) {
        // Types already readied may be referenced by the interpreter; the
        // half-built module type is abandoned, never freed.
        type.release();
        throw;
      }
      // Published only once all types are ready. After a failed attempt Instance() is still null,
      // so the next import builds a new module type; after a success, `makeType` is no longer
      // consulted.
      TPythonModuleType::SetInstance(type.release());
    }
    std::unique_ptr<TPythonModule> module = TPythonModuleType::Instance()->GetModuleClass();
    // The failing step has already set a Python error, which is passed on unchanged; the
    // unique_ptr deletes the unregistered object.
    if (!module->Create()) return nullptr;
    // Create has registered the object, so ownership passes to the list of live modules and PyFree
    // deletes it when Python frees the module.
    return module.release()->PythonObject;
  } catch (const EPythonError&) {
    // Its Python error (a MemoryError) is set.
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "the module cannot be initialized");
  }
  return nullptr;
}

PyObject* MySQLModuleBootstrap(void (*install)()) {
  return ModuleBootstrap(
      []() -> std::unique_ptr<TPythonModuleType> { return std::make_unique<TPythonMySQLModuleType>(); }, install);
}

}  // namespace zq
