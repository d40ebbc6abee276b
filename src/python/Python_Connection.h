// The `connection` type: a data connection to the server (its own, or one
// lent by the pool of its pool id) with its cursors, transactions and type
// casts.
//
// Invariants: a connection object whose NativeObject is null is closed;
// the native connection holds one reference to the Python object of every
// cursor registered with it and closes them all before its data connection
// goes; `connectstring` never shows a password.
#pragma once

#include <string>
#include <vector>

#include "python/Python_Cursor.h"
#include "python/Python_Pool.h"
#include "python/Python_Types.h"
#include "support/Variant.h"

namespace zq {

class TZqConnection;
class TConnectionStringBuilder;
class TPythonCursor;

// Instance layout of connection objects.
struct TPyConnectionRec {
  PyObject_HEAD
  char* ConnectString;  // the `connectstring` member (passwords masked); null when empty
  TPythonObject* NativeObject;
  PyObject* WeakRefList;
};

class TPythonConnection : public TPythonDbObject {
 public:
  TPythonConnection();
  ~TPythonConnection() override;

  void AddTypeCast(int dbType, int dataType, int size) override;
  void AddColumnTypeCast(const std::string& columnName, int dataType, int size) override;
  void ClearTypeCast() override;

  virtual void GetParam(int32_t id, Variant& value);
  virtual void SetParam(int32_t id, const Variant& value);
  virtual std::unique_ptr<TZqConnection> CreateDataConnection();
  virtual std::unique_ptr<TConnectionStringBuilder> CreateStringBuilder();
  virtual void Open();
  // Second construction step: the data connection and the builder, made
  // through the virtual factories.
  void Create();
  void ClearMapRules();

  void SetConnectionString(const std::string& text);
  // With pooling enabled for the module and not disabled here: takes an
  // idle connection of this connection's pool, or marks the own one to go
  // to that pool when closed.
  void OpenPooled();
  bool IsConnected() const;
  // Raises InterfaceError "connection is closed" and answers false when
  // not connected.
  bool CheckOpen();
  bool InTransaction();
  void StartTransaction();
  void Commit();
  void Rollback();
  void SetAutocommit(bool value);
  // Starts a transaction when autocommit is off and none is active;
  // answers whether it did.
  bool StartTransactionIfNeeded();
  void RegisterCursor(TPythonCursor* cursor, bool add);
  void Close();

  TZqConnection* DataConnection() const { return dataConnection_.get(); }
  bool Pooled = false;
  bool DisablePooling = false;
  int32_t PoolId = 0;
  bool Autocommit = true;
  int TypeCastBase = 0;

 private:
  void ResetTypeCasts();
  void AddRule(const std::string& columnName, int dbType, int dataType, int size);

  std::unique_ptr<TConnectionStringBuilder> builder_;
  std::unique_ptr<TZqConnection> dataConnection_;
  std::unique_ptr<TZqConnectionParameters> parameters_;  // the pool key
  std::vector<TPythonCursor*> cursors_;
};

class TPythonMySQLConnection : public TPythonConnection {
 public:
  std::unique_ptr<TZqConnection> CreateDataConnection() override;
  std::unique_ptr<TConnectionStringBuilder> CreateStringBuilder() override;
  void Open() override;
};

class TPythonConnectionType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
  bool Ready(TPythonErrorType* errorType) override;
  TPythonObject* CreateInstance(PyTypeObject* type = nullptr) override;
};

class TPythonMySQLConnectionType : public TPythonConnectionType {
 public:
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
};

// Keyword arguments as connection-string pairs joined by ";"; a value that
// could end its pair early or lose its quotes is quoted.
std::string KeywordsToConnectString(PyObject* kwargs);
// Quotes a value for a connection string when it needs it.
std::string QuoteConnectValue(const std::string& value);
// The connection string without the pairs of password keys.
std::string MaskConnectString(const std::string& text);

}  // namespace zq
