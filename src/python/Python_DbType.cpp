// dbtype, specific and special-number types.
#include "python/Python_DbType.h"

#include <cctype>
#include <string>

#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

// Implements the Python types behind the DB API type objects and the special numbers. A dbtype
// instance wraps a dict from type code to type name, and its length, indexing, membership and
// equality are all answered from that dict, with a null dict acting as an empty one. The special
// numbers hold no data and are told apart by their type alone. Each Ready method fills in the
// type's head and slots first and calls ReadyType last, so that Python sees the complete set.
TPyDbTypesRec* AsDbType(PyObject* o) { return reinterpret_cast<TPyDbTypesRec*>(o); }

// Subclasses count too. Without a module type instance the answer is false, not an error.
bool IsDbType(PyObject* o) {
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  return moduleType && PyObject_TypeCheck(o, moduleType->DbTypesType()->TypeObject());
}

// Releases the dict only; Name is not owned by the object and must not be freed here.
void DbTypeDealloc(PyObject* self) {
  Py_CLEAR(AsDbType(self)->Values);
  Py_TYPE(self)->tp_free(self);
}

PyObject* DbTypeStr(PyObject* self) {
  PyObject* values = AsDbType(self)->Values;
  if (!values) return PyUnicode_FromString("{}");
  return PyObject_Str(values);
}

Py_ssize_t DbTypeLength(PyObject* self) {
  PyObject* values = AsDbType(self)->Values;
  return values ? PyDict_Size(values) : 0;
}

PyObject* DbTypeItem(PyObject* self, Py_ssize_t i) {
  PyObject* values = AsDbType(self)->Values;
  // Python's sequence protocol adds the length to a negative index before the call: with 3
  // entries, -1 arrives as 2, while -5 arrives as -2 and is refused here.
  if (values && i >= 0 && i < PyDict_Size(values)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // A dict has no access by position, so the entry is found by walking from the start. Key and
    // value are borrowed references; PyTuple_Pack takes its own.
    for (Py_ssize_t n = 0; PyDict_Next(values, &pos, &key, &value); ++n) {
      if (n == i) return PyTuple_Pack(2, key, value);
    }
  }
  ModuleErrorHandler().RaiseErrorClass(PyExc_IndexError, "index out of range");
  return nullptr;
}

// 1 when the code is a key of the group, 0 when not, -1 on error.
int HasCode(PyObject* self, PyObject* code) {
  PyObject* values = AsDbType(self)->Values;
  return values ? PyDict_Contains(values, code) : 0;
}

// An int is looked up among the codes by hash, a str is compared with the type names one by one,
// respecting case. Other operand types raise NotSupportedError, with -1 telling Python that an
// exception is set.
int DbTypeContains(PyObject* self, PyObject* operand) {
  if (PyLong_Check(operand)) return HasCode(self, operand);
  if (PyUnicode_Check(operand)) {
    PyObject* values = AsDbType(self)->Values;
    if (!values) return 0;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values, &pos, &key, &value)) {
      if (!PyUnicode_Check(value)) continue;
      if (PyUnicode_Compare(value, operand) == 0) return 1;
    }
    return 0;
  }
  ModuleErrorHandler().RaiseError("NotSupportedError", "incorrect argument type");
  return -1;
}

// Equal to itself and to every type code of its group, so that
// description[i][1] == STRING holds for a string column.
PyObject* DbTypeRichCompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int equal;
  if (IsDbType(other)) {
    // Two dbtypes are equal only when they are the same object, even if their dicts have the same
    // content.
    equal = self == other;
  } else if (PyLong_Check(other)) {
    equal = HasCode(self, other);
    // The error value -1 must be caught here, because the test for non-zero below would read it as
    // equal.
    if (equal < 0) return nullptr;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // One expression serves both operators: for != with a matching code it compares false with true
  // and returns False.
  return PyBool_FromLong((op == Py_EQ) == (equal != 0));
}

// A type that sets its own comparison does not inherit a hash, so one must be given for instances
// to be usable as dict keys.
Py_hash_t DbTypeHash(PyObject* self) { return _Py_HashPointer(self); }

// Unlike a float NaN, this object equals any value classified as NaN, itself included. Ordering
// comparisons return False instead of raising TypeError.
PyObject* NaNRichCompare(PyObject*, PyObject* other, int op) {
  bool otherIsNaN = ClassifyPythonObject(other) == TPythonType::ptNaN;
  if (op == Py_EQ) return PyBool_FromLong(otherIsNaN);
  if (op == Py_NE) return PyBool_FromLong(!otherIsNaN);
  Py_RETURN_FALSE;
}

PyObject* InfinityNegative(PyObject*) {
  // Prefers the module's existing -Infinity object and returns a new reference, as nb_negative
  // requires. Without one, a fresh instance is made by calling the type.
  if (TPythonModule* module = TPythonModule::Current(); module && module->NegInfinity()) {
    return PyNewRef(module->NegInfinity());
  }
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  return PyObject_CallNoArgs(
      reinterpret_cast<PyObject*>(moduleType->NegInfinityType()->TypeObject()));
}

void SpecialNumberDealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

}  // namespace

std::unique_ptr<TPythonObject> TPythonDbTypesType::InstanceClass() {
  return std::make_unique<TPyDbTypes>();
}

bool TPythonDbTypesType::Ready(TPythonErrorType*) {
  AddMember("name", T_STRING, offsetof(TPyDbTypesRec, Name), READONLY, "");
  AddMember("values", T_OBJECT, offsetof(TPyDbTypesRec, Values), READONLY, "");
  InitTypeHead(QualifiedName("dbtype"), sizeof(TPyDbTypesRec), kClassDbtype);
  PyTypeObject* t = TypeObject();
  // The generic constructor zero-fills the instance, so an object made by calling the type has a
  // null Values, which the slot functions above allow for.
  t->tp_new = PyType_GenericNew;
  t->tp_dealloc = DbTypeDealloc;
  t->tp_str = PyEntry<DbTypeStr>;
  t->tp_richcompare = PyEntry<DbTypeRichCompare>;
  t->tp_hash = PyEntry<DbTypeHash>;
  SequenceMethods.sq_length = PyEntry<DbTypeLength>;
  SequenceMethods.sq_item = PyEntry<DbTypeItem>;
  SequenceMethods.sq_contains = PyEntry<DbTypeContains>;
  // The type object points into this C++ object, which must therefore live as long as the type is
  // in use.
  t->tp_as_sequence = &SequenceMethods;
  return ReadyType();
}

bool TPythonCustomSpecificType::Ready(TPythonErrorType*) {
  InitTypeObject();
  return ReadyType();
}

void TPythonCustomSpecificType::InitTypeObject() {
  std::string name = GetTypeName();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  InitTypeHead(QualifiedName(name), GetBasicSize(), "");
}

void TPythonSpecificType::InitTypeObject() {
  TPythonCustomSpecificType::InitTypeObject();
  TypeObject()->tp_doc = Texts.Keep("Description of the `specific` class is not available yet.");
}

// InitTypeObject is virtual, so the derived class adds its slots before ReadyType runs. An
// override must call the base version first, since that fills the type head.
bool TPythonSpecialNumberType::Ready(TPythonErrorType*) {
  InitTypeObject();
  return ReadyType();
}

void TPythonSpecialNumberType::InitTypeObject() {
  // The size is that of a bare PyObject, so instances have no room for fields of their own.
  InitTypeHead(QualifiedName(PythonTypeName(GetPythonType())), sizeof(PyObject), "");
  PyTypeObject* t = TypeObject();
  t->tp_new = PyType_GenericNew;
  t->tp_dealloc = SpecialNumberDealloc;
}

void TPythonNaNType::InitTypeObject() {
  TPythonSpecialNumberType::InitTypeObject();
  TypeObject()->tp_doc = Texts.Keep("Description of the `NaN` type is not available yet.");
  TypeObject()->tp_richcompare = PyEntry<NaNRichCompare>;
}

void TPythonInfinityType::InitTypeObject() {
  TPythonSpecialNumberType::InitTypeObject();
  TypeObject()->tp_doc = Texts.Keep("Description of the `Infinity` type is not available yet.");
  // Negation is the only number slot filled in here; the table is a zero-initialised member that
  // the type points to, so this object must outlive the type's use.
  numberMethods_.nb_negative = PyEntry<InfinityNegative>;
  TypeObject()->tp_as_number = &numberMethods_;
}

void TPythonNegInfinityType::InitTypeObject() {
  TPythonSpecialNumberType::InitTypeObject();
  TypeObject()->tp_doc = Texts.Keep("Description of the `NegInfinity` type is not available yet.");
}

}  // namespace zq
