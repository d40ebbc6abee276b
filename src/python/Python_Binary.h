// The `binary` type: a private, immutable copy of a block of bytes,
// exported read-only through the buffer protocol and equal to str, bytes
// and other binary objects of the same content; len() is its byte count.
//
// Invariants: the held record, when present, owns one reference to a bytes
// object, or to the holder of a fetched BLOB's memory, and its buf/len
// describe that object's bytes; exported views hold their own reference to
// it, so replacing the value never invalidates a view. Python code sees
// bytes only (the value attribute turns a holder into bytes once).
#pragma once

#include "python/Python_Types.h"

namespace zq {

struct TPieceHeader;

class TPythonBinary : public TPythonObject {
 public:
  // Answers 0, or -1 with a Python exception set (record left null).
  static int SetValueFromObject(PyObject* value, Py_buffer*& record);
  static void ReleaseValue(Py_buffer*& record);
  // A new binary object holding `bytes` (a bytes object; its reference is
  // taken over) without a copy: for bytes nothing else refers to, or that
  // nothing changes. Null with a Python error set on failure.
  static PyObject* FromBytes(PyObject* bytes);
  // A new binary object over a row store piece (taken over, freed with the
  // last object using it; see TZqBlobData::DetachOnlyPiece): no copy.
  static PyObject* FromPiece(TPieceHeader* piece);
  // A new binary object over what ValueHolder answered for another one (a
  // reference taken over): both share the bytes.
  static PyObject* FromHolder(PyObject* holder);
  // The object holding a binary's bytes (new reference; null when empty):
  // immutable, to be shared by FromHolder.
  static PyObject* ValueHolder(PyObject* binary);
  // A binary's value as a bytes object (new reference).
  static PyObject* ValueBytes(PyObject* binary);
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
