// The binary type's slots. A binary always holds its own bytes copy, so
// later changes to a bytearray or array it was made from do not show, and
// a writable view of it is refused. A BLOB fetched from the server is held
// in the row store's own memory instead (a piece handed over whole, owned
// by a small holder object): its value turns into a bytes object only when
// one is asked for (the value attribute, str, repr).
#include "python/Python_Binary.h"

#include <cstring>
#include <memory>

#include "memdata/Blob.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

TPyBinaryRec* AsBinary(PyObject* o) { return reinterpret_cast<TPyBinaryRec*>(o); }

// Makes the record that a binary keeps in its Value. It takes over the caller's reference to owner
// without adding one, and buf must point into memory that owner keeps alive. If the allocation
// throws, nothing has been taken over and the caller still has to drop the reference.
Py_buffer* NewRecord(PyObject* owner, void* buf, Py_ssize_t len) {
  auto* record = new Py_buffer{};
  record->obj = owner;
  record->buf = buf;
  record->len = len;
  record->readonly = 1;
  record->itemsize = 1;
  record->ndim = 1;
  return record;
}

Py_buffer* NewRecord(PyObject* bytes) { return NewRecord(bytes, PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes)); }

// The holder of a row store piece: owns it, frees it with itself, and lends
// its bytes read-only. Never seen by Python code (binary objects show
// bytes in its place).
struct TPieceHolder {
  PyObject_HEAD
  TPieceHeader* Piece;
};

// The piece goes first, while the holder's memory that stores the pointer still exists. This is
// the one place that frees a piece once a holder has it, so the last reference, from a binary or a
// view, decides its lifetime.
void PieceHolderDealloc(PyObject* self) {
  TZqBlobData::FreeDetachedPiece(reinterpret_cast<TPieceHolder*>(self)->Piece);
  Py_TYPE(self)->tp_free(self);
}

// PyBuffer_FillInfo stores a new reference to the holder in the view, which keeps the piece in
// place until the view is released.
int PieceHolderGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  TPieceHeader* piece = reinterpret_cast<TPieceHolder*>(self)->Piece;
  return PyBuffer_FillInfo(view, self, Piece::Data(piece), static_cast<Py_ssize_t>(Piece::Used(piece)), 1, flags);
}

// Builds the type at first use; a failed PyType_Ready is remembered and gives nullptr on every
// later call. There is no tp_new, so Python code cannot create a holder without a piece.
PyTypeObject* PieceHolderType() {
  static PyBufferProcs buffer = {PyEntry<PieceHolderGetBuffer>, nullptr};
  static PyTypeObject type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "mysql._blob_piece";
    t.tp_basicsize = sizeof(TPieceHolder);
    t.tp_dealloc = PieceHolderDealloc;
    t.tp_as_buffer = &buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    // Must match PyObject_New in FromPiece, which allocates the holder.
    t.tp_free = PyObject_Free;
    return t;
  }();
  static const bool ready = PyType_Ready(&type) == 0;
  return ready ? &type : nullptr;
}

// The holder's bytes as a new bytes object (a copy).
PyObject* HeldBytes(const Py_buffer* record) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(record->buf), record->len);
}

// Passes the requested type on, so a Python subclass gets instances of its own class. The
// arguments are left to BinaryInit; until that runs the object has no value, a state the other
// slots treat as empty.
PyObject* BinaryNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&]() -> PyObject* {
    TPythonModuleType* moduleType = TPythonModuleType::Instance();
    TPythonObject* native = moduleType->BinaryType()->CreateInstance(type);
    return native ? native->PythonObject : nullptr;
  });
}

int BinaryInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The count is checked apart from the parsing so that a wrong number of arguments raises the
  // module's ProgrammingError. A single argument under a keyword other than "value" gets past this
  // and fails in the parsing with TypeError.
  if (PyArgCount(args, kwargs) != 1) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  static const char* keywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &value)) {
    return -1;
  }
  // Calling __init__ again replaces the value. The old one is dropped before the conversion, so a
  // failed conversion leaves the binary without a value.
  TPythonBinary::ReleaseValue(AsBinary(self)->Value);
  return TPythonBinary::SetValueFromObject(value, AsBinary(self)->Value);
}

// Link is the native object that CreateInstance attached, and it is owned here. tp_free comes last
// because rec is the same memory as self.
void BinaryDealloc(PyObject* self) {
  TPyBinaryRec* rec = AsBinary(self);
  delete rec->Link;
  rec->Link = nullptr;
  TPythonBinary::ReleaseValue(rec->Value);
  Py_TYPE(self)->tp_free(self);
}

PyObject* BinaryRepr(PyObject* self) {
  if (!AsBinary(self)->Value) {
    return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, self);
  }
  TPyRef bytes(TPythonBinary::ValueBytes(self));
  if (!bytes) return nullptr;
  // %S puts in str() of the bytes object, which already has the b'...' form: a value of two bytes
  // "ab" shows as value=b'ab'.
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(self)->tp_name, self, bytes.Get());
}

PyObject* BinaryStr(PyObject* self) {
  if (!AsBinary(self)->Value) return PyUnicode_FromString("b''");
  TPyRef bytes(TPythonBinary::ValueBytes(self));
  if (!bytes) return nullptr;
  return PyObject_Str(bytes.Get());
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
    // Stops at the first NUL, in step with SetValueFromObject: a binary made from a str with a NUL
    // in it equals that same str.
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
  // The result is not needed: self is a binary, and for one without a value this gives "" and
  // length 0.
  OperandData(self, mine, myLen, status);
  if (!OperandData(other, theirs, theirLen, status)) {
    if (status < 0) return nullptr;
    // Other types, a bytearray for example, are not compared here; NotImplemented lets Python ask
    // the other operand.
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = myLen == theirLen &&
               (mine == theirs || std::memcmp(mine, theirs, static_cast<size_t>(myLen)) == 0);
  // Handles both operators: for != on different values, op == Py_EQ is false and equal is false,
  // so the comparison gives True.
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
    // An empty export still gets a non-null address, with length 0.
    static char empty[1] = {0};
    return PyBuffer_FillInfo(view, self, empty, 0, 1, flags);
  }
  // The view refers to the bytes object or holder, not to this binary. Assigning a new value or
  // converting a piece to bytes therefore leaves existing views valid.
  return PyBuffer_FillInfo(view, value->obj, value->buf, value->len, 1, flags);
}

Py_ssize_t BinaryLength(PyObject* self) {
  const Py_buffer* value = AsBinary(self)->Value;
  return value ? value->len : 0;
}

PyObject* BinaryGetValue(PyObject* self, void*) {
  // A missing value reads as None here, while ValueBytes would give an empty bytes object.
  if (!AsBinary(self)->Value) Py_RETURN_NONE;
  return TPythonBinary::ValueBytes(self);
}

int BinarySetValue(PyObject* self, PyObject* value, void*) {
  // Python calls the setter with a null value for "del binary.value".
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
      // PyBUF_ND without strides asks for contiguous memory, so the plain copy of view.len bytes
      // below is complete. Unlike text, embedded NULs are kept: b"ab\0cd" stores 5 bytes, the str
      // "ab\0cd" stores 2.
      if (PyObject_GetBuffer(value, &view, PyBUF_ND) < 0) return -1;
      bytes = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
      // Released right after the copy, since a bytearray cannot be resized while a view of it is
      // open.
      PyBuffer_Release(&view);
    }
    if (!bytes) return -1;
    try {
      record = NewRecord(bytes);
    } catch (...) {
      // The record was not made, so nobody else owns the new bytes object.
      Py_DECREF(bytes);
      throw;
    }
    return 0;
  });
}

// Takes over the reference to bytes, also on failure. A null argument returns null, so the result
// of a failed bytes creation can be passed straight in.
PyObject* TPythonBinary::FromBytes(PyObject* bytes) {
  TPyRef owned(bytes);
  if (!owned) return nullptr;
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&]() -> PyObject* {
    // Until both releases below, the record is only a borrowed pointer: deleting it does not touch
    // obj, and owned drops the single reference. Releasing only after CreateInstance succeeded
    // avoids both a leak and a double release.
    std::unique_ptr<Py_buffer> record(NewRecord(owned.Get()));
    TPythonObject* native = TPythonModuleType::Instance()->BinaryType()->CreateInstance();
    if (!native) return nullptr;
    AsBinary(native->PythonObject)->Value = record.release();
    owned.Release();
    return native->PythonObject;
  });
}

// Takes over the piece on every path: it is freed directly while there is no holder, and by the
// holder's deallocation after that.
PyObject* TPythonBinary::FromPiece(TPieceHeader* piece) {
  PyTypeObject* holderType = PieceHolderType();
  if (!holderType) {
    TZqBlobData::FreeDetachedPiece(piece);
    return nullptr;
  }
  auto* holder = PyObject_New(TPieceHolder, holderType);
  if (!holder) {
    TZqBlobData::FreeDetachedPiece(piece);
    return nullptr;
  }
  // PyObject_New does not clear this field, so it is set before anything can release the holder.
  holder->Piece = piece;
  return FromHolder(reinterpret_cast<PyObject*>(holder));
}

// Takes over a reference to what ValueHolder returns, so several binaries can share one piece
// without a copy. Anything that is not exactly bytes is cast to a piece holder unchecked; pass no
// other type.
PyObject* TPythonBinary::FromHolder(PyObject* holder) {
  TPyRef owned(holder);
  if (!owned) return nullptr;
  if (PyBytes_CheckExact(holder)) return FromBytes(owned.Release());
  return PyGuard<PyObject*>("ProgrammingError", nullptr, [&]() -> PyObject* {
    TPieceHeader* piece = reinterpret_cast<TPieceHolder*>(holder)->Piece;
    std::unique_ptr<Py_buffer> record(
        NewRecord(holder, Piece::Data(piece), static_cast<Py_ssize_t>(Piece::Used(piece))));
    TPythonObject* native = TPythonModuleType::Instance()->BinaryType()->CreateInstance();
    if (!native) return nullptr;
    AsBinary(native->PythonObject)->Value = record.release();
    owned.Release();
    return native->PythonObject;
  });
}

// Gives a new reference to the bytes object or piece holder as it is, without turning a piece into
// bytes; null, with no Python error set, when there is no value.
PyObject* TPythonBinary::ValueHolder(PyObject* binary) {
  const Py_buffer* value = AsBinary(binary)->Value;
  return value ? PyNewRef(value->obj) : nullptr;
}

PyObject* TPythonBinary::ValueBytes(PyObject* binary) {
  // A reference to the binary's own slot, so the assignment below replaces the stored value and
  // later calls return the same bytes object.
  Py_buffer*& value = AsBinary(binary)->Value;
  if (!value) return PyBytes_FromStringAndSize("", 0);
  if (!PyBytes_CheckExact(value->obj)) {
    // The first time bytes are asked for, the held piece becomes a bytes
    // object (views already made keep the holder alive).
    PyObject* bytes = HeldBytes(value);
    if (!bytes) return nullptr;
    Py_buffer* record = NewRecord(bytes);
    // The copy is finished before the old record goes, because dropping the holder may free the
    // piece that was copied from.
    ReleaseValue(value);
    value = record;
  }
  return PyNewRef(value->obj);
}

// Leaves the caller's pointer null, so a second call does nothing. SetValueFromObject relies on
// this, as its callers have already released the value.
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
  // BinaryDealloc deletes the native object through this pointer.
  if (native) AsBinary(native->PythonObject)->Link = static_cast<TPythonBinary*>(native);
  return native;
}

bool TPythonBinaryType::Ready(TPythonErrorType*) {
  AddGetSet("value", PyEntry<BinaryGetValue>, PyEntry<BinarySetValue>, kBinaryValue);
  InitTypeHead(QualifiedName("binary"), sizeof(TPyBinaryRec), kClassBinary);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyEntry<BinaryNew>;
  t->tp_init = PyEntry<BinaryInit>;
  t->tp_dealloc = BinaryDealloc;
  t->tp_repr = PyEntry<BinaryRepr>;
  t->tp_str = PyEntry<BinaryStr>;
  t->tp_richcompare = PyEntry<BinaryRichCompare>;
  bufferProcs_.bf_getbuffer = PyEntry<BinaryGetBuffer>;
  // The type keeps the address of this table, and of sequenceMethods_ below, so both have to live
  // as long as the type does.
  t->tp_as_buffer = &bufferProcs_;
  // len() only: as with bytes, an empty value is false.
  sequenceMethods_.sq_length = PyEntry<BinaryLength>;
  t->tp_as_sequence = &sequenceMethods_;
  return ReadyType();
}

}  // namespace zq
