// Value classification. The tests run in a fixed order: bool before int and
// datetime before date, since each is a subtype of the other.
#include "python/Python_Classify.h"

#include "python/Python_Binary.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbType.h"
#include "python/Python_Description.h"
#include "python/Python_Module.h"

namespace zq {

namespace {

constexpr const char* kTypeNames[] = {
    "Unknown",  "None",        "type",        "int",         "float",          "Unicode",
    "bytes",    "binary",      "datetime.date", "datetime.time", "datetime.datetime", "bool",
    "tuple",    "list",        "dict",        "array.array", "dbtype",         "description",
    "callable", "iterator",    "specific",    "NaN",         "Infinity",       "-Infinity",
    "Object",
};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) ==
              static_cast<size_t>(TPythonType::ptObject) + 1);

bool IsSub(PyTypeObject* type, PyObject* base) {
  return base && PyType_Check(base) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base)) == 1;
}

bool IsSub(PyTypeObject* type, PyTypeObject* base) {
  return base && PyType_IsSubtype(type, base) == 1;
}

}  // namespace

const char* PythonTypeName(TPythonType kind) {
  size_t i = static_cast<size_t>(kind);
  return i < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[i] : kTypeNames[0];
}

TPythonType ClassifyPythonType(PyTypeObject* type) {
  using P = TPythonType;
  if (!type) return P::ptUnknown;
  if (IsSub(type, &PyType_Type)) return P::ptType;
  if (IsSub(type, &PyBool_Type)) return P::ptBool;
  if (IsSub(type, &PyLong_Type)) return P::ptLong;
  if (IsSub(type, &PyUnicode_Type)) return P::ptUnicode;
  if (IsSub(type, &PyFloat_Type)) return P::ptFloat;
  if (IsSub(type, &PyTuple_Type)) return P::ptTuple;
  if (IsSub(type, &PyList_Type)) return P::ptList;
  if (IsSub(type, &PyDict_Type)) return P::ptDict;
  if (IsSub(type, &PyBytes_Type)) return P::ptBytes;
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  TPythonModule* module = TPythonModule::Current();
  if (moduleType && IsSub(type, moduleType->BinaryType()->TypeObject())) return P::ptBinary;
  if (module && module->Array() && IsSub(type, module->Array()->ArrayType)) return P::ptArray;
  if (module && module->DateTime()) {
    const TPythonDateTime_CAPI& dt = *module->DateTime();
    if (IsSub(type, dt.datetime)) return P::ptDateTime;
    if (IsSub(type, dt.date)) return P::ptDate;
    if (IsSub(type, dt.time)) return P::ptTime;
  }
  if (moduleType) {
    if (IsSub(type, moduleType->DbTypesType()->TypeObject())) return P::ptDbType;
    if (IsSub(type, moduleType->DescriptionType()->TypeObject())) return P::ptDescription;
    if (IsSub(type, moduleType->SpecificType()->TypeObject())) return P::ptSpecific;
  }
  if (module) {
    if (module->NaN() && type == Py_TYPE(module->NaN())) return P::ptNaN;
    if (module->Infinity() && type == Py_TYPE(module->Infinity())) return P::ptInfinity;
    if (module->NegInfinity() && type == Py_TYPE(module->NegInfinity())) return P::ptNegInfinity;
  }
  // Classes without __next__ get CPython's "not implemented" placeholder
  // in this slot; only a real one makes an iterator.
  if (type->tp_iternext && type->tp_iternext != &_PyObject_NextNotImplemented) {
    return P::ptIterator;
  }
  return P::ptUnknown;
}

TPythonType ClassifyPythonObject(PyObject* object) {
  using P = TPythonType;
  if (!object) return P::ptUnknown;
  if (object == Py_None) return P::ptNone;
  if (TPythonModule* module = TPythonModule::Current()) {
    if (object == module->NaN()) return P::ptNaN;
    if (object == module->Infinity()) return P::ptInfinity;
    if (object == module->NegInfinity()) return P::ptNegInfinity;
  }
  P kind = ClassifyPythonType(Py_TYPE(object));
  if (kind == P::ptUnknown && PyObject_HasAttrString(object, "__call__") == 1) {
    return P::ptCallable;
  }
  return kind;
}

}  // namespace zq
