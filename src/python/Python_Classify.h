// Classification of Python values and types into TPythonType, the kind the
// module decides parameter binding, type casts and sequence handling by.
#pragma once

#include <cstdint>

#include "python/Python_Types.h"

namespace zq {

enum class TPythonType : uint8_t {
  ptUnknown,
  ptNone,
  ptType,
  ptLong,
  ptFloat,
  ptUnicode,
  ptBytes,
  ptBinary,
  ptDate,
  ptTime,
  ptDateTime,
  ptBool,
  ptTuple,
  ptList,
  ptDict,
  ptArray,
  ptDbType,
  ptDescription,
  ptCallable,
  ptIterator,
  ptSpecific,
  ptNaN,
  ptInfinity,
  ptNegInfinity,
  ptObject,
  // decimal.Decimal: bound and fetched exactly (dtFMTBCD).
  ptDecimal,
};

// The display name used in messages ("int", "datetime.date", ...).
const char* PythonTypeName(TPythonType kind);

// The first matching kind of a type object (subtypes included); the
// module's own kinds and the datetime/array kinds are decided through the
// current module object.
TPythonType ClassifyPythonType(PyTypeObject* type);
// As above for a value; null gives ptUnknown, None ptNone, the module's
// special numbers themselves their kinds, and an unknown value that has
// "__call__" ptCallable.
TPythonType ClassifyPythonObject(PyObject* object);

}  // namespace zq
