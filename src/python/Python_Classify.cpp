// Value classification and the mapping between Python kinds and internal
// data types. The tests run in a fixed order: bool before int and
// datetime before date, since each is a subtype of the other.
#include "python/Python_Classify.h"

#include "python/Python_Binary.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbType.h"
#include "python/Python_Description.h"
#include "python/Python_Module.h"
#include "memdata/MemData.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {

namespace {

// Indexed by the numeric value of TPythonType, so the entries must stand in the enum's order:
// ptBool has the value 11 and finds "bool" at index 11.
constexpr const char* kTypeNames[] = {
    "Unknown",  "None",        "type",        "int",         "float",          "Unicode",
    "bytes",    "binary",      "datetime.date", "datetime.time", "datetime.datetime", "bool",
    "tuple",    "list",        "dict",        "array.array", "dbtype",         "description",
    "callable", "iterator",    "specific",    "NaN",         "Infinity",       "-Infinity",
    "Object",   "decimal.Decimal",
};
// Checks the length only (ptDecimal is 25, so 26 names); two swapped names would still compile. It
// relies on ptDecimal staying the last enumerator, so a new kind placed after it must be named
// here too.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) ==
              static_cast<size_t>(TPythonType::ptDecimal) + 1);

// For a base held as a plain object: the type check must come before the cast, and a null or a
// non-type simply does not match.
bool IsSub(PyTypeObject* type, PyObject* base) {
  return base && PyType_Check(base) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base)) == 1;
}

bool IsSub(PyTypeObject* type, PyTypeObject* base) {
  return base && PyType_IsSubtype(type, base) == 1;
}

}  // namespace

// A value outside the table reads as "Unknown" instead of indexing past its end.
const char* PythonTypeName(TPythonType kind) {
  size_t i = static_cast<size_t>(kind);
  return i < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[i] : kTypeNames[0];
}

// Sees the type alone, so it never answers ptNone or ptCallable; ClassifyPythonObject adds those
// from the value. A type counts as a subtype of itself, so exact types match as well.
TPythonType ClassifyPythonType(PyTypeObject* type) {
  using P = TPythonType;
  if (!type) return P::ptUnknown;
  // Matches when the value classified is itself a class: the object int has the type `type` and
  // gives ptType, while the number 5 gives ptLong.
  if (IsSub(type, &PyType_Type)) return P::ptType;
  if (IsSub(type, &PyBool_Type)) return P::ptBool;
  if (IsSub(type, &PyLong_Type)) return P::ptLong;
  if (IsSub(type, &PyUnicode_Type)) return P::ptUnicode;
  if (IsSub(type, &PyFloat_Type)) return P::ptFloat;
  if (IsSub(type, &PyTuple_Type)) return P::ptTuple;
  if (IsSub(type, &PyList_Type)) return P::ptList;
  if (IsSub(type, &PyDict_Type)) return P::ptDict;
  if (IsSub(type, &PyBytes_Type)) return P::ptBytes;
  // The two are tested separately because either may be null. The kinds that depend on a missing
  // one are skipped, and such a type falls through to the iterator test or ptUnknown.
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
  if (module && module->Decimal() && IsSub(type, module->Decimal()->DecimalType)) return P::ptDecimal;
  if (moduleType) {
    if (IsSub(type, moduleType->DbTypesType()->TypeObject())) return P::ptDbType;
    if (IsSub(type, moduleType->DescriptionType()->TypeObject())) return P::ptDescription;
    if (IsSub(type, moduleType->SpecificType()->TypeObject())) return P::ptSpecific;
  }
  if (module) {
    // These compare the exact type, not subtypes, and come late: a special number whose type
    // matched a test above would already have been answered with that kind.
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
  // Identity is tested before the type: if the special numbers share one type, the type test alone
  // would answer ptNaN for all three.
  if (TPythonModule* module = TPythonModule::Current()) {
    if (object == module->NaN()) return P::ptNaN;
    if (object == module->Infinity()) return P::ptInfinity;
    if (object == module->NegInfinity()) return P::ptNegInfinity;
  }
  P kind = ClassifyPythonType(Py_TYPE(object));
  // Asked only when no other kind matched, so a class stays ptType and an iterator ptIterator even
  // if they can be called.
  if (kind == P::ptUnknown && PyObject_HasAttrString(object, "__call__") == 1) {
    return P::ptCallable;
  }
  return kind;
}

// ---- kinds and data types -------------------------------------------------

uint16_t TPythonModule::GetTimeDataType() const { return dtTime; }

uint16_t TPythonModule::PythonTypeToDataType(TPythonType kind, int length, uint16_t& subType) const {
  using P = TPythonType;
  subType = 0;
  switch (kind) {
    case P::ptLong: return dtInt64;
    case P::ptFloat: return dtFloat;
    // A length of 65535 still gives dtString, 65536 gives dtMemo.
    case P::ptUnicode: return length < 65536 ? dtString : dtMemo;
    case P::ptBytes: return dtBytes;
    case P::ptBinary: return dtBlob;
    case P::ptDate: return dtDate;
    case P::ptTime: return GetTimeDataType();
    case P::ptDateTime: return dtSQLTimeStamp;
    case P::ptBool: return dtBool;
    case P::ptDecimal: return dtFMTBCD;
    // Kinds without a data type of their own, such as None, sequences and ptSpecific, end here;
    // the caller has to handle dtUnknown.
    default: return dtUnknown;
  }
}

uint16_t TPythonModule::SpecificTypeToDataType(PyObject*, int, uint16_t& subType) const {
  subType = 0;
  return dtUnknown;
}

// The `<=` tests lean on the numeric order of the dt constants and on running from the lowest
// bound up: each takes what the ones before it left. A constant with a new number must be checked
// against these ranges. The database type is ignored here.
TPythonType TPythonModule::DataTypeToPythonType(uint16_t dataType, uint16_t) const {
  using P = TPythonType;
  if (dataType == 0) return P::ptUnknown;
  if (dataType <= dtFixedWideString) return P::ptUnicode;
  if (dataType <= dtUInt64) return P::ptLong;
  // BCD values come back exactly, as decimal.Decimal.
  if (dataType == dtBCD || dataType == dtFMTBCD) return P::ptDecimal;
  // dtFMTBCD serves only as the upper bound: it and dtBCD were answered above, and would come back
  // as floats if that test moved below this one.
  if (dataType <= dtFMTBCD) return P::ptFloat;
  switch (dataType) {
    case dtDate: return P::ptDate;
    case dtTime: return P::ptTime;
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset: return P::ptDateTime;
    case dtBool: return P::ptBool;
    case dtBytes:
    case dtVarBytes:
    case dtExtBytes:
    case dtExtVarBytes: return P::ptBytes;
    case dtBlob: return P::ptBinary;
    case dtMemo:
    case dtWideMemo: return P::ptUnicode;
    case dtVariant: return P::ptUnknown;
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41: return P::ptSpecific;
    case dtGuid: return P::ptUnicode;
    case dtTimeOfDay:
    case dtTimeStampTime: return P::ptTime;
    default: return P::ptUnknown;
  }
}

// DataTypeToPythonType below counts this type among the date and time forms, and the base mapping
// reads it as ptTime.
uint16_t TPythonMySQLModule::GetTimeDataType() const { return dtTimeStampTime; }

// The database type decides only among the date and time kinds: a column
// that a type cast stores as text or a number keeps that kind.
TPythonType TPythonMySQLModule::DataTypeToPythonType(uint16_t dataType, uint16_t dbType) const {
  // The range again relies on the numeric order of the constants; the two time types compared
  // singly are added to it.
  const bool dateForm = (dataType >= dtDate && dataType <= dtSQLTimeStampOffset) || dataType == dtTimeOfDay ||
                        dataType == dtTimeStampTime;
  if (!dateForm) return TPythonModule::DataTypeToPythonType(dataType, dbType);
  // The column's own type wins over the form it is stored in: dtSQLTimeStamp with myDate gives
  // ptDate, where the base mapping would give ptDateTime. With any other database type the data
  // type decides.
  switch (dbType) {
    case myDate: return TPythonType::ptDate;
    case myTime: return TPythonType::ptTime;
    case myDateTime:
    case myTimestamp: return TPythonType::ptDateTime;
    default: return TPythonModule::DataTypeToPythonType(dataType, dbType);
  }
}

}  // namespace zq
