// The `description` type: one column of cursor.description, a read-only
// seven-item sequence (name, type_code, display_size, internal_size,
// precision, scale, null_ok) whose items are also attributes.
//
// Invariants: `Name` is a malloc'd copy owned by the object (null when
// unnamed); the object members are owned references or null (an object
// made by __new__ alone), and null reads as None everywhere.
#pragma once

#include <string_view>

#include "python/Python_Types.h"

namespace zq {

struct TPyDescriptionRec {
  PyObject_HEAD
  char* Name;
  int TypeCode;
  PyObject* DisplaySize;
  PyObject* InternalSize;
  PyObject* Precision;
  PyObject* Scale;
  PyObject* NullOk;
};

class TPythonDescriptionType : public TPythonSequenceType {
 public:
  using TPythonSequenceType::TPythonSequenceType;
  bool Ready(TPythonErrorType* errorType) override;

  // Replaces the column name of a description object (a copy is kept).
  static void SetName(PyObject* description, std::string_view name);
};

}  // namespace zq
