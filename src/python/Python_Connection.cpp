// connection, cursor and connection_pool types as the import readies them
// before the MySQL client layer joins the build: every use is refused with
// NotSupportedError naming what is missing, never a crash.
#include "python/Python_Connection.h"

#include <string>

#include "python/Python_Exceptions.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

constexpr const char* kNoConnections =
    "connections are not supported by this build yet (the MySQL client layer is missing)";
constexpr const char* kNoCursors =
    "cursors are not supported by this build yet (the MySQL client layer is missing)";
constexpr const char* kNoPooling =
    "connection pooling is not supported by this build yet (the MySQL client layer is missing)";

PyObject* ConnectionNew(PyTypeObject*, PyObject*, PyObject*) {
  ModuleErrorHandler().RaiseError("NotSupportedError", kNoConnections);
  return nullptr;
}

PyObject* CursorNew(PyTypeObject*, PyObject*, PyObject*) {
  ModuleErrorHandler().RaiseError("NotSupportedError", kNoCursors);
  return nullptr;
}

PyObject* PoolGet(PyObject*, void*) {
  ModuleErrorHandler().RaiseError("NotSupportedError", kNoPooling);
  return nullptr;
}

int PoolSet(PyObject*, PyObject*, void*) {
  ModuleErrorHandler().RaiseError("NotSupportedError", kNoPooling);
  return -1;
}

PyObject* PoolItem(PyObject*, Py_ssize_t) {
  ModuleErrorHandler().RaiseError("NotSupportedError", kNoPooling);
  return nullptr;
}

void PoolDealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* PoolRepr(PyObject* self) {
  return PyUnicode_FromFormat("<connection_pool object at %p>", self);
}

}  // namespace

bool TPythonConnectionType::Ready(TPythonErrorType*) {
  InitTypeHead("connection", sizeof(TPyObjectRec), kClassConnection);
  TypeObject()->tp_new = ConnectionNew;
  return ReadyType();
}

bool TPythonCursorType::Ready(TPythonErrorType*) {
  InitTypeHead("cursor", sizeof(TPyObjectRec), kClassCursor);
  TypeObject()->tp_new = CursorNew;
  return ReadyType();
}

bool TPythonConnectionPoolType::Ready(TPythonErrorType*) {
  InitTypeObject();
  return ReadyType();
}

void TPythonConnectionPoolType::InitTypeObject() {
  AddMember("id", T_INT, offsetof(TPyConnectionPoolRec, Id), READONLY, "");
  for (const char* name : {"min_size", "max_size", "lifetime", "validate"}) {
    AddGetSet(name, PoolGet, PoolSet,
              std::string("Description of the `connection_pool.") + name +
                  "` attribute is not available yet.");
  }
  InitTypeHead("connection_pool", sizeof(TPyConnectionPoolRec), kClassConnectionPool);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyType_GenericNew;
  t->tp_dealloc = PoolDealloc;
  t->tp_repr = PoolRepr;
}

void TPythonConnectionPoolingType::InitTypeObject() {
  TPythonConnectionPoolType::InitTypeObject();
  AddGetSet("enabled", PoolGet, PoolSet,
            "Description of the `connection_pool.enabled` attribute is not available yet.");
  SequenceMethods.sq_item = PoolItem;
  TypeObject()->tp_as_sequence = &SequenceMethods;
}

}  // namespace zq
