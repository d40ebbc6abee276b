// The module `mysql` as Python sees it: the exported entry point, the
// process-wide module type that builds every Python type once, and the
// module object made on each import with its functions and attributes.
//
// Invariants: the module type is created on the first import and lives for
// the process (the Python types it readied are static types); each import
// makes a new module object, which becomes the current one; freeing a
// module (m_free) frees that module's own state only, and the latest module
// object still alive becomes current again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "python/Python_Classify.h"
#include "python/Python_ModuleInfo.h"
#include "python/Python_Types.h"

namespace zq {

class TPythonErrorType;
class TPythonDescriptionType;
class TPythonBinaryType;
class TPythonDbTypesType;
class TPythonSpecificType;
class TPythonNaNType;
class TPythonInfinityType;
class TPythonNegInfinityType;
class TPythonConnectionType;
class TPythonCursorType;
class TPythonConnectionPoolType;
class TPythonConnectionPoolingType;
class TPythonDateTime_CAPI;
class TPythonModule;

// The DB API type groups, in the order their objects are built.
enum class TDbTypeGroup { String, Binary, Number, DateTime, RowId, Specific };

class TPythonModuleType : public TPythonCustomType {
 public:
  TPythonModuleType();
  ~TPythonModuleType() override;

  // Method table, module definition and every type wrapper.
  virtual void Create();
  virtual void InitModuleDef();
  // Readies every type; a failure raises "`<label>` type object
  // initialization failed".
  virtual void InitTypes();

  // Class-level answers: which classes this module uses.
  virtual std::unique_ptr<TPythonModule> GetModuleClass();
  virtual const TPythonModuleInfo& GetModuleInfoClass() const;
  virtual std::unique_ptr<TPythonErrorType> GetErrorTypeClass();
  virtual std::unique_ptr<TPythonConnectionType> GetConnectionTypeClass();
  virtual std::unique_ptr<TPythonCursorType> GetCursorTypeClass();
  virtual std::unique_ptr<TPythonDescriptionType> GetDescriptionTypeClass();
  virtual std::unique_ptr<TPythonBinaryType> GetBinaryTypeClass();
  virtual std::unique_ptr<TPythonDbTypesType> GetDbTypesTypeClass();
  virtual std::unique_ptr<TPythonConnectionPoolType> GetConnectionPoolTypeClass();
  virtual std::unique_ptr<TPythonConnectionPoolingType> GetPoolingTypeClass();

  PyModuleDef* ModuleDef() { return moduleDef_.get(); }
  TPythonErrorType* ErrorType() const { return errorType_.get(); }
  TPythonConnectionType* ConnectionType() const { return connectionType_.get(); }
  TPythonCursorType* CursorType() const { return cursorType_.get(); }
  TPythonDescriptionType* DescriptionType() const { return descriptionType_.get(); }
  TPythonBinaryType* BinaryType() const { return binaryType_.get(); }
  TPythonDbTypesType* DbTypesType() const { return dbTypesType_.get(); }
  TPythonSpecificType* SpecificType() const { return specificType_.get(); }
  TPythonNaNType* NaNType() const { return nanType_.get(); }
  TPythonInfinityType* InfinityType() const { return infinityType_.get(); }
  TPythonNegInfinityType* NegInfinityType() const { return negInfinityType_.get(); }
  TPythonConnectionPoolType* ConnectionPoolType() const { return connectionPoolType_.get(); }
  TPythonConnectionPoolingType* PoolingType() const { return poolingType_.get(); }

  // The name of the "SPECIFIC" dbtype object (the specific type's name in
  // upper case); lives as long as the types.
  const char* SpecificGroupName() const { return specificGroupName_.c_str(); }

  // The process-wide module type; null before the first import.
  static TPythonModuleType* Instance();
  static void SetInstance(TPythonModuleType* type);

 private:
  std::unique_ptr<PyModuleDef> moduleDef_;
  std::unique_ptr<TPythonErrorType> errorType_;
  std::unique_ptr<TPythonConnectionType> connectionType_;
  std::unique_ptr<TPythonDescriptionType> descriptionType_;
  std::unique_ptr<TPythonCursorType> cursorType_;
  std::unique_ptr<TPythonBinaryType> binaryType_;
  std::unique_ptr<TPythonDbTypesType> dbTypesType_;
  std::unique_ptr<TPythonSpecificType> specificType_;
  std::unique_ptr<TPythonNaNType> nanType_;
  std::unique_ptr<TPythonInfinityType> infinityType_;
  std::unique_ptr<TPythonNegInfinityType> negInfinityType_;
  std::unique_ptr<TPythonConnectionPoolType> connectionPoolType_;
  std::unique_ptr<TPythonConnectionPoolingType> poolingType_;
  std::string specificGroupName_;
};

class TPythonMySQLModuleType : public TPythonModuleType {
 public:
  std::unique_ptr<TPythonModule> GetModuleClass() override;
  const TPythonModuleInfo& GetModuleInfoClass() const override;
  std::unique_ptr<TPythonErrorType> GetErrorTypeClass() override;
  std::unique_ptr<TPythonConnectionType> GetConnectionTypeClass() override;
  std::unique_ptr<TPythonCursorType> GetCursorTypeClass() override;
};

// Holder of the `array.array` type.
class TPythonArray_CAPI {
 public:
  TPythonArray_CAPI();  // imports "array"; on failure the Python error stays set
  TPythonArray_CAPI(const TPythonArray_CAPI&) = delete;
  TPythonArray_CAPI& operator=(const TPythonArray_CAPI&) = delete;
  ~TPythonArray_CAPI();
  PyObject* ArrayType = nullptr;
};

// Holder of the `decimal.Decimal` type.
class TPythonDecimal_CAPI {
 public:
  TPythonDecimal_CAPI();  // imports "decimal"; on failure the Python error stays set
  TPythonDecimal_CAPI(const TPythonDecimal_CAPI&) = delete;
  TPythonDecimal_CAPI& operator=(const TPythonDecimal_CAPI&) = delete;
  ~TPythonDecimal_CAPI();
  PyObject* DecimalType = nullptr;
};

class TPythonModule : public TPythonInformativeObject {
 public:
  explicit TPythonModule(TPythonModuleType* type);
  ~TPythonModule() override;

  // Builds the Python module; answers false with the Python error set.
  virtual bool Create();
  virtual void GetDbTypeGroupCodes(TDbTypeGroup group, std::vector<int>& codes) const;
  // The registered name of a database type code; false when unknown.
  virtual bool GetTypeName(int code, std::string& name) const;
  virtual TPythonParamStyle GetParamStyle() const { return TPythonParamStyle::psNamed; }

  // The mapping between Python kinds and internal data types (defined with
  // the classification). Sub types are always 0.
  virtual uint16_t GetTimeDataType() const;
  // `length`: the value's length (a str of 65536 or more is a memo).
  virtual uint16_t PythonTypeToDataType(TPythonType kind, int length, uint16_t& subType) const;
  virtual uint16_t SpecificTypeToDataType(PyObject* specific, int length, uint16_t& subType) const;
  virtual TPythonType DataTypeToPythonType(uint16_t dataType, uint16_t dbType) const;

  TPythonModuleType* Type() const { return type_; }
  TPythonDateTime_CAPI* DateTime() const { return dateTime_.get(); }
  TPythonArray_CAPI* Array() const { return array_.get(); }
  TPythonDecimal_CAPI* Decimal() const { return decimal_.get(); }
  PyObject* NaN() const { return nan_; }
  PyObject* Infinity() const { return infinity_; }
  PyObject* NegInfinity() const { return negInfinity_; }
  PyObject* Pooling() const { return pooling_; }

  // The current module object; null when none is alive.
  static TPythonModule* Current();
  // The module object of a Python module; null when not one of ours.
  static TPythonModule* Find(PyObject* module);
  // m_free of the module definition.
  static void PyFree(void* module);

 protected:
  virtual bool CreateModule();
  void AddExceptions();
  void AddDbTypes();
  void AddConnectionPool();
  PyObject* BuildDbTypeObject(const char* name, const std::vector<int>& codes);

 private:
  TPythonModuleType* type_;
  std::unique_ptr<TPythonDateTime_CAPI> dateTime_;
  std::unique_ptr<TPythonArray_CAPI> array_;
  std::unique_ptr<TPythonDecimal_CAPI> decimal_;
  // One reference each, besides the module dictionary's (an attribute that
  // is deleted or replaced must not leave these dangling).
  PyObject* nan_ = nullptr;
  PyObject* infinity_ = nullptr;
  PyObject* negInfinity_ = nullptr;
  PyObject* pooling_ = nullptr;
};

class TPythonMySQLModule : public TPythonModule {
 public:
  using TPythonModule::TPythonModule;
  void GetDbTypeGroupCodes(TDbTypeGroup group, std::vector<int>& codes) const override;
  bool GetTypeName(int code, std::string& name) const override;
  uint16_t GetTimeDataType() const override;
  TPythonType DataTypeToPythonType(uint16_t dataType, uint16_t dbType) const override;
};

// Runs `install` (when given: what the module plugs into the layers below
// it), builds the module type on the first call and a new module object on
// every call; failures become ImportError.
PyObject* ModuleBootstrap(std::unique_ptr<TPythonModuleType> (*makeType)(), void (*install)() = nullptr);
// The bootstrap of the `mysql` module (what PyInit_mysql answers).
PyObject* MySQLModuleBootstrap(void (*install)() = nullptr);

}  // namespace zq
