// The `connection`, `cursor` and `connection_pool` types. The import
// readies all of them; until the MySQL client layer is part of the build,
// creating a connection or cursor and using the pool settings raise
// NotSupportedError, while the types themselves and the module attribute
// `connection_pool` exist.
#pragma once

#include "python/Python_Types.h"

namespace zq {

// Instance layout of connection_pool objects: the pool id is a real int
// (the T_INT member `id` lies over it).
struct TPyConnectionPoolRec {
  PyObject_HEAD
  int Id;
  TPythonObject* NativeObject;
};

class TPythonConnectionType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  bool Ready(TPythonErrorType* errorType) override;
};

class TPythonMySQLConnectionType : public TPythonConnectionType {
 public:
  using TPythonConnectionType::TPythonConnectionType;
};

class TPythonCursorType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  bool Ready(TPythonErrorType* errorType) override;
};

class TPythonMySQLCursorType : public TPythonCursorType {
 public:
  using TPythonCursorType::TPythonCursorType;
};

class TPythonConnectionPoolType : public TPythonSequenceType {
 public:
  using TPythonSequenceType::TPythonSequenceType;
  bool Ready(TPythonErrorType* errorType) override;
  virtual void InitTypeObject();
};

// The type of `mysql.connection_pool`.
class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
 public:
  using TPythonConnectionPoolType::TPythonConnectionPoolType;
  void InitTypeObject() override;
};

}  // namespace zq
