// The binary type's slots. A binary always holds its own bytes copy, so
// later changes to a bytearray or array it was made from do not show, and
// a writable view of it is refused.
#include "python/Python_Binary.h"

#include <cstring>

#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

TPyBinaryRec* AsBinary(PyObject* o) { return reinterpret_cast<TPyBinaryRec*>(o); }

Py_buffer* NewRecord(PyObject* bytes) {
  auto* record = new Py_buffer{};
  record->obj = bytes;
  record->buf = PyBytes_AS_STRING(bytes);
  record->len = PyBytes_GET_SIZE(bytes);
  record->readonly = 1;
  record->itemsize = 1;
  record->ndim = 1;
  return record;
}

PyObject* BinaryNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&]() -> PyObject* {
    TPythonModuleType* moduleType = TPythonModuleType::Instance();
    TPythonObject* native = moduleType->BinaryType()->CreateInstance(type);
    return native ? native->PythonObject : nullptr;
  });
}

int BinaryInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyArgCount(args, kwargs) != 1) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  static const char* keywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &value)) {
    return -1;
  }
  TPythonBinary::ReleaseValue(AsBinary(self)->Value);
  return TPythonBinary::SetValueFromObject(value, AsBinary(self)->Value);
}

void BinaryDealloc(PyObject* self) {
  TPyBinaryRec* rec = AsBinary(self);
  delete rec->Link;
  rec->Link = nullptr;
  TPythonBinary::ReleaseValue(rec->Value);
  Py_TYPE(self)->tp_free(self);
}

PyObject* BinaryRepr(PyObject* self) {
  Py_buffer* value = AsBinary(self)->Value;
  if (!value) {
    return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, self);
  }
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(self)->tp_name, self,
                              value->obj);
}

PyObject* BinaryStr(PyObject* self) {
  Py_buffer* value = AsBinary(self)->Value;
  if (!value) return PyUnicode_FromString("b''");
  return PyObject_Str(value->obj);
}

// Data and length of a comparison operand; false when the operand is not
// comparable, -1 in `status` when a Python error is set.
bool OperandData(PyObject* o, const char*& data, Py_ssize_t& len, int& status) {
  status = 0;
  if (PyUnicode_Check(o)) {
    data = PyUnicode_AsUTF8(o);
    if (!data) {
      status = -1;
      return false;
    }
    len = static_cast<Py_ssize_t>(std::strlen(data));
    return true;
  }
  if (PyBytes_Check(o)) {
    data = PyBytes_AS_STRING(o);
    len = PyBytes_GET_SIZE(o);
    return true;
  }
  TPythonModuleType* moduleType = TPythonModuleType::Instance();
  if (moduleType && PyObject_TypeCheck(o, moduleType->BinaryType()->TypeObject())) {
    Py_buffer* value = AsBinary(o)->Value;
    data = value ? static_cast<const char*>(value->buf) : "";
    len = value ? value->len : 0;
    return true;
  }
  return false;
}

PyObject* BinaryRichCompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const char* mine = nullptr;
  const char* theirs = nullptr;
  Py_ssize_t myLen = 0, theirLen = 0;
  int status = 0;
  OperandData(self, mine, myLen, status);
  if (!OperandData(other, theirs, theirLen, status)) {
    if (status < 0) return nullptr;
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = myLen == theirLen &&
               (mine == theirs || std::memcmp(mine, theirs, static_cast<size_t>(myLen)) == 0);
  return PyBool_FromLong((op == Py_EQ) == equal);
}

int BinaryGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (!view) {
    ModuleErrorHandler().RaiseErrorObject(PyExc_BufferError, self);
    return -1;
  }
  // Read-only export: a writable request fails with BufferError.
  Py_buffer* value = AsBinary(self)->Value;
  if (!value) {
    static char empty[1] = {0};
    return PyBuffer_FillInfo(view, self, empty, 0, 1, flags);
  }
  return PyBuffer_FillInfo(view, value->obj, value->buf, value->len, 1, flags);
}

Py_ssize_t BinaryLength(PyObject* self) {
  const Py_buffer* value = AsBinary(self)->Value;
  return value ? value->len : 0;
}

PyObject* BinaryGetValue(PyObject* self, void*) {
  Py_buffer* value = AsBinary(self)->Value;
  return PyNewRef(value ? value->obj : Py_None);
}

int BinarySetValue(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "the value attribute cannot be deleted");
    return -1;
  }
  TPythonBinary::ReleaseValue(AsBinary(self)->Value);
  return TPythonBinary::SetValueFromObject(value, AsBinary(self)->Value);
}

}  // namespace

int TPythonBinary::SetValueFromObject(PyObject* value, Py_buffer*& record) {
  ReleaseValue(record);
  return PyGuard<int>("ProgrammingError", -1, [&]() -> int {
    PyObject* bytes = nullptr;
    if (PyUnicode_Check(value)) {
      // The UTF-8 text up to the first NUL character.
      const char* utf8 = PyUnicode_AsUTF8(value);
      if (!utf8) return -1;
      bytes = PyBytes_FromString(utf8);
    } else {
      Py_buffer view;
      if (PyObject_GetBuffer(value, &view, PyBUF_ND) < 0) return -1;
      bytes = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
      PyBuffer_Release(&view);
    }
    if (!bytes) return -1;
    try {
      record = NewRecord(bytes);
    } catch (...) {
      Py_DECREF(bytes);
      throw;
    }
    return 0;
  });
}

void TPythonBinary::ReleaseValue(Py_buffer*& record) {
  if (!record) return;
  record->buf = nullptr;
  Py_CLEAR(record->obj);
  delete record;
  record = nullptr;
}

std::unique_ptr<TPythonObject> TPythonBinaryType::InstanceClass() {
  return std::make_unique<TPythonBinary>();
}

TPythonObject* TPythonBinaryType::CreateInstance(PyTypeObject* type) {
  TPythonObject* native = TPythonObjectType::CreateInstance(type);
  if (native) AsBinary(native->PythonObject)->Link = static_cast<TPythonBinary*>(native);
  return native;
}

bool TPythonBinaryType::Ready(TPythonErrorType*) {
  AddGetSet("value", BinaryGetValue, BinarySetValue, kBinaryValue);
  InitTypeHead(QualifiedName("binary"), sizeof(TPyBinaryRec), kClassBinary);
  PyTypeObject* t = TypeObject();
  t->tp_new = BinaryNew;
  t->tp_init = BinaryInit;
  t->tp_dealloc = BinaryDealloc;
  t->tp_repr = BinaryRepr;
  t->tp_str = BinaryStr;
  t->tp_richcompare = BinaryRichCompare;
  bufferProcs_.bf_getbuffer = BinaryGetBuffer;
  t->tp_as_buffer = &bufferProcs_;
  // len() only: as with bytes, an empty value is false.
  sequenceMethods_.sq_length = BinaryLength;
  t->tp_as_sequence = &sequenceMethods_;
  return ReadyType();
}

}  // namespace zq
