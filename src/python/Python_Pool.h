// Connection pooling as Python sees it: `mysql.connection_pool` switches
// pooling on for the module and tunes the default pool; indexing it with a
// pool id gives an object that tunes that pool. The settings live here; the
// pools themselves (idle connections, lifetimes, validation) belong to the
// data-access pool manager of TPythonConnectionPoolManager.
//
// Invariants: settings are read and written under the interpreter lock; a
// connection_pool object made by indexing holds a reference to the pooling
// object whose settings it addresses, so they outlive it.
#pragma once

#include <cstdint>
#include <map>

#include "access/ZqConnectionPool.h"
#include "python/Python_Types.h"

namespace zq {

// The settings of one pool id.
struct TPythonConnectionPool {
  int32_t PoolId = 0;
  int32_t MinSize = 0;
  int32_t MaxSize = 100;
  int32_t Lifetime = 0;  // milliseconds; 0 unlimited
  bool Validate = false;

  void SetMinSize(int32_t value);
  void SetMaxSize(int32_t value);
  void SetLifetime(int32_t value);
};

// The module's pooling state.
class TPythonConnectionPooling : public TPythonObject {
 public:
  static constexpr int32_t kDefaultPoolId = 0;

  TPythonConnectionPooling();
  // The settings of `id`, made with the defaults when it has none yet.
  TPythonConnectionPool& GetPool(int32_t id);

  bool Enabled = false;

 private:
  std::map<int32_t, TPythonConnectionPool> pools_;
};

// The pool manager of Python connections: its pools never block and lend
// only idle connections; a connection that finds none opens its own and
// goes to the pool when closed.
class TPythonConnectionPoolManager : public TZqPoolManagerOf<TPythonConnectionPoolManager> {};

// Instance layout of connection_pool objects.
struct TPyConnectionPoolRec {
  PyObject_HEAD
  int Id;
  TPythonObject* NativeObject;  // the pooling state; null for a bare object
  PyObject* Owner;              // the pooling object an indexed object addresses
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
  std::unique_ptr<TPythonObject> InstanceClass() override;
  TPythonObject* CreateInstance(PyTypeObject* type = nullptr) override;
  void InitTypeObject() override;
};

// The pooling state of the current module object; null when none.
TPythonConnectionPooling* CurrentPooling();

}  // namespace zq
