// The connection_pool types and the pool settings behind them.
#include "python/Python_Pool.h"

#include <string>

#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// Gives Python objects that read and change the pool settings kept in one
// TPythonConnectionPooling. The pooling object owns that native state and addresses pool 0;
// indexing it yields a lighter object that borrows the same pointer, carries another id and holds
// the pooling object through Owner. Size and validation accessors go through PoolOf to GetPool,
// which makes a record on first use, so objects with equal ids share one record. Size values are
// checked twice: for type and 32-bit range on the Python side, then for sign in the native
// setters. CurrentPooling hands the state to native callers.
TPyConnectionPoolRec* Rec(PyObject* self) { return reinterpret_cast<TPyConnectionPoolRec*>(self); }

// The settings an object addresses, or null with ProgrammingError raised
// for an object made by calling the type directly.
TPythonConnectionPool* PoolOf(PyObject* self) {
  // NativeObject is null after PyType_GenericNew, which zero-fills the record; PoolingItem or
  // CreateInstance fills it in. The pointer returned below stays valid while further pools are
  // added, because map nodes do not move.
  auto* pooling = static_cast<TPythonConnectionPooling*>(Rec(self)->NativeObject);
  if (!pooling) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "the connection_pool object addresses no pool");
    return nullptr;
  }
  return &pooling->GetPool(Rec(self)->Id);
}

enum class TPoolField { MinSize, MaxSize, Lifetime };

// One template serves the three numeric attributes, with the field fixed at compile time, so each
// instantiation has the plain getter signature that AddGetSet takes.
template <TPoolField F>
PyObject* GetSize(PyObject* self, void*) {
  TPythonConnectionPool* pool = PoolOf(self);
  if (!pool) return nullptr;
  switch (F) {
    case TPoolField::MinSize: return PyLong_FromLong(pool->MinSize);
    case TPoolField::MaxSize: return PyLong_FromLong(pool->MaxSize);
    default: return PyLong_FromLong(pool->Lifetime);
  }
}

template <TPoolField F>
int SetSize(PyObject* self, PyObject* value, void*) {
  TPythonConnectionPool* pool = PoolOf(self);
  if (!pool) return -1;
  // Python passes a null value when the attribute is deleted, so del is refused like a wrong type.
  // A bool passes, being a subclass of int: True stores 1.
  if (!value || !PyLong_Check(value)) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "invalid param type");
    return -1;
  }
  const long v = PyLong_AsLong(value);
  // -1 is also a legal result of PyLong_AsLong, so only the error indicator tells an overflow from
  // a real -1. A real -1 goes on to the native setter, which refuses it.
  if (v == -1 && PyErr_Occurred()) return -1;
  // Where long has 64 bits, 3000000000 gets through PyLong_AsLong and would be cut by the casts
  // below; this test stops it first.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value out of the 32-bit range");
    return -1;
  }
  // The native setters throw a C++ exception for a negative value, which must not unwind into the
  // interpreter's C code. Setting min_size to -5, for example, passes the range test, throws
  // "Invalid pool size" and leaves MinSize as it was.
  return PyGuard<int>("OperationalError", -1, [&] {
    switch (F) {
      case TPoolField::MinSize: pool->SetMinSize(static_cast<int32_t>(v)); break;
      case TPoolField::MaxSize: pool->SetMaxSize(static_cast<int32_t>(v)); break;
      default: pool->SetLifetime(static_cast<int32_t>(v)); break;
    }
    return 0;
  });
}

PyObject* GetValidate(PyObject* self, void*) {
  TPythonConnectionPool* pool = PoolOf(self);
  return pool ? PyBool_FromLong(pool->Validate) : nullptr;
}

int SetValidate(PyObject* self, PyObject* value, void*) {
  TPythonConnectionPool* pool = PoolOf(self);
  if (!pool) return -1;
  // Stricter than the sizes: the ints 1 and 0 are refused. Since True is a singleton, the pointer
  // comparison below is enough to read the value.
  if (!value || !PyBool_Check(value)) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "invalid param type");
    return -1;
  }
  pool->Validate = value == Py_True;
  return 0;
}

PyObject* GetEnabled(PyObject* self, void*) {
  auto* pooling = static_cast<TPythonConnectionPooling*>(Rec(self)->NativeObject);
  // An object without pooling state reads as disabled here, whereas the size getters raise an
  // error.
  return PyBool_FromLong(pooling && pooling->Enabled);
}

int SetEnabled(PyObject* self, PyObject* value, void*) {
  auto* pooling = static_cast<TPythonConnectionPooling*>(Rec(self)->NativeObject);
  if (!value || !PyBool_Check(value)) {
    ModuleErrorHandler().RaiseError("ProgrammingError", "invalid param type");
    return -1;
  }
  if (pooling) pooling->Enabled = value == Py_True;
  return 0;
}

// NativeObject is borrowed from the pooling object, so it is not deleted here. Dropping Owner may
// destroy that object and the settings with it, so nothing may use NativeObject afterwards.
void PoolDealloc(PyObject* self) {
  Py_CLEAR(Rec(self)->Owner);
  Py_TYPE(self)->tp_free(self);
}

// The pooling object owns its native state, handed over by CreateInstance, and deletes it here.
// Indexed objects hold a reference through Owner, so this cannot run while one of them still uses
// the state.
void PoolingDealloc(PyObject* self) {
  delete Rec(self)->NativeObject;
  Rec(self)->NativeObject = nullptr;
  Py_CLEAR(Rec(self)->Owner);
  Py_TYPE(self)->tp_free(self);
}

PyObject* PoolRepr(PyObject* self) {
  TPythonConnectionPool* pool = PoolOf(self);
  if (!pool) {
    // PoolOf has raised ProgrammingError by now. CPython does not accept a result returned with an
    // error set, so the error is dealt with before the plain text is returned.
    SettlePythonError();
    return PyUnicode_FromFormat("<connection_pool object at %p>", self);
  }
  return PyUnicode_FromFormat("<connection_pool object at %p; size = %d, max_connections = %d, lifetime = %d>", self,
                              pool->MinSize, pool->MaxSize, pool->Lifetime);
}

PyObject* PoolingRepr(PyObject* self) {
  auto* pooling = static_cast<TPythonConnectionPooling*>(Rec(self)->NativeObject);
  if (!pooling) return PyUnicode_FromFormat("<connection_pool object at %p>", self);
  const TPythonConnectionPool& pool = pooling->GetPool(Rec(self)->Id);
  return PyUnicode_FromFormat(
      "<connection_pool object at %p; enabled=%s, size = %d, max_connections = %d, lifetime = %d, validate = %s>",
      self, pooling->Enabled ? "True" : "False", pool.MinSize, pool.MaxSize, pool.Lifetime,
      pool.Validate ? "True" : "False");
}

PyObject* PoolingItem(PyObject* self, Py_ssize_t index) {
  if (index < INT32_MIN || index > INT32_MAX) {
    PyErr_SetString(PyExc_IndexError, "pool id out of the 32-bit range");
    return nullptr;
  }
  PyObject* poolType =
      reinterpret_cast<PyObject*>(TPythonModuleType::Instance()->ConnectionPoolType()->TypeObject());
  PyObject* item = PyObject_CallNoArgs(poolType);
  if (!item) return nullptr;
  // Only the id is stored; the settings record is made when an attribute or the repr first asks
  // for it. Id, NativeObject and Owner must all be set before the item is returned, as PoolOf
  // relies on the first two and the lifetime of the state on the third.
  Rec(item)->Id = static_cast<int>(index);
  Rec(item)->NativeObject = Rec(self)->NativeObject;
  Rec(item)->Owner = PyNewRef(self);
  return item;
}

PyObject* PoolingNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    TPythonObject* native = TPythonModuleType::Instance()->PoolingType()->CreateInstance(type);
    return native ? native->PythonObject : nullptr;
  });
}

// Zero passes; for Lifetime it means unlimited.
void CheckSize(int32_t value, const char* message) {
  if (value < 0) throw Exception(message);
}

}  // namespace

void TPythonConnectionPool::SetMinSize(int32_t value) {
  if (value == MinSize) return;
  CheckSize(value, "Invalid pool size");
  MinSize = value;
}

void TPythonConnectionPool::SetMaxSize(int32_t value) {
  if (value == MaxSize) return;
  CheckSize(value, "Invalid value");
  MaxSize = value;
}

void TPythonConnectionPool::SetLifetime(int32_t value) {
  if (value == Lifetime) return;
  CheckSize(value, "Invalid connection lifetime");
  Lifetime = value;
}

TPythonConnectionPooling::TPythonConnectionPooling() { GetPool(kDefaultPoolId); }

// The first call for id 7 stores a record with PoolId 7 and the default sizes 0 and 100; later
// calls return that same record with any changes made to it.
TPythonConnectionPool& TPythonConnectionPooling::GetPool(int32_t id) {
  auto it = pools_.find(id);
  if (it == pools_.end()) {
    TPythonConnectionPool pool;
    pool.PoolId = id;
    it = pools_.emplace(id, pool).first;
  }
  return it->second;
}

TPythonConnectionPooling* CurrentPooling() {
  TPythonModule* module = TPythonModule::Current();
  PyObject* pooling = module ? module->Pooling() : nullptr;
  TPythonModuleType* type = TPythonModuleType::Instance();
  // The type is checked before the cast below, which would otherwise read an unrelated object's
  // memory as a TPyConnectionPoolRec. The result is borrowed: it lives as long as the Python
  // pooling object.
  if (!pooling || !type || !PyObject_TypeCheck(pooling, type->PoolingType()->TypeObject())) return nullptr;
  return static_cast<TPythonConnectionPooling*>(Rec(pooling)->NativeObject);
}

// InitTypeObject is virtual, so the pooling type also comes through here with its own slots. They
// must be filled before ReadyType.
bool TPythonConnectionPoolType::Ready(TPythonErrorType*) {
  InitTypeObject();
  return ReadyType();
}

void TPythonConnectionPoolType::InitTypeObject() {
  AddMember("id", T_INT, offsetof(TPyConnectionPoolRec, Id), READONLY, "");
  AddGetSet("min_size", PyEntry<GetSize<TPoolField::MinSize>>, PyEntry<SetSize<TPoolField::MinSize>>, "");
  AddGetSet("max_size", PyEntry<GetSize<TPoolField::MaxSize>>, PyEntry<SetSize<TPoolField::MaxSize>>, "");
  AddGetSet("lifetime", PyEntry<GetSize<TPoolField::Lifetime>>, PyEntry<SetSize<TPoolField::Lifetime>>, "");
  AddGetSet("validate", PyEntry<GetValidate>, PyEntry<SetValidate>, "");
  InitTypeHead("connection_pool", sizeof(TPyConnectionPoolRec), kClassConnectionPool);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyType_GenericNew;
  t->tp_dealloc = PoolDealloc;
  t->tp_repr = PyEntry<PoolRepr>;
}

std::unique_ptr<TPythonObject> TPythonConnectionPoolingType::InstanceClass() {
  return std::make_unique<TPythonConnectionPooling>();
}

TPythonObject* TPythonConnectionPoolingType::CreateInstance(PyTypeObject* type) {
  std::unique_ptr<TPythonObject> native = InstanceClass();
  PyTypeObject* t = type ? type : TypeObject();
  // A Python subclass is allocated through its own type, so it gets its full size. If allocation
  // fails, the unique_ptr frees the native object.
  PyObject* py = t->tp_alloc(t, 0);
  if (!py) return nullptr;
  native->PythonObject = py;
  Rec(py)->Id = TPythonConnectionPooling::kDefaultPoolId;
  // Ownership passes to the Python object here; PoolingDealloc ends it.
  Rec(py)->NativeObject = native.release();
  return Rec(py)->NativeObject;
}

void TPythonConnectionPoolingType::InitTypeObject() {
  // The base call comes first because it sets tp_new, tp_dealloc and tp_repr for indexed objects;
  // the assignments below replace them. With the base's PoolDealloc left in place, the native
  // state would not be freed.
  TPythonConnectionPoolType::InitTypeObject();
  AddGetSet("enabled", PyEntry<GetEnabled>, PyEntry<SetEnabled>, "");
  SequenceMethods.sq_item = PyEntry<PoolingItem>;
  PyTypeObject* t = TypeObject();
  t->tp_as_sequence = &SequenceMethods;
  t->tp_new = PyEntry<PoolingNew>;
  t->tp_dealloc = PoolingDealloc;
  t->tp_repr = PyEntry<PoolingRepr>;
}

}  // namespace zq
