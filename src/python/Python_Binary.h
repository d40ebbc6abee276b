// The `binary` type: a private, immutable copy of a block of bytes,
// exported read-only through the buffer protocol and equal to str, bytes
// and other binary objects of the same content; len() is its byte count.
//
// Invariants: the held record, when present, owns one reference to a bytes
// object and its buf/len describe that object; exported views hold their
// own reference to it, so replacing the value never invalidates a view.
#pragma once

#include "python/Python_Types.h"

namespace zq {

class TPythonBinary : public TPythonObject {
 public:
  // Answers 0, or -1 with a Python exception set (record left null).
  static int SetValueFromObject(PyObject* value, Py_buffer*& record);
  static void ReleaseValue(Py_buffer*& record);
};

// Instance layout.
struct TPyBinaryRec {
  PyObject_HEAD
  Py_buffer* Value;
  TPythonBinary* Link;
};

class TPythonBinaryType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
  bool Ready(TPythonErrorType* errorType) override;
  TPythonObject* CreateInstance(PyTypeObject* type = nullptr) override;

 private:
  PyBufferProcs bufferProcs_{};
  PySequenceMethods sequenceMethods_{};
};

}  // namespace zq
