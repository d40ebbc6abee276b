// The DB API type objects and the special numbers: the `dbtype` type whose
// instances are STRING, BINARY, NUMBER, DATETIME, ROWID and SPECIFIC (a
// dict from database type code to type name each), the "specific" type,
// and the types of NaN, Infinity and -Infinity.
//
// Invariants: a dbtype's `Name` belongs to the module type (process
// lifetime), its `Values` dict is owned and may be null for an object made
// by calling the type directly (then it is empty). A dbtype is hashable by
// identity and compares equal to every type code of its group.
#pragma once

#include "python/Python_Classify.h"
#include "python/Python_Types.h"

namespace zq {

struct TPyDbTypesRec {
  PyObject_HEAD
  const char* Name;
  PyObject* Values;
};

class TPyDbTypes : public TPythonObject {};

class TPythonDbTypesType : public TPythonSequenceType {
 public:
  using TPythonSequenceType::TPythonSequenceType;
  std::unique_ptr<TPythonObject> InstanceClass() override;
  bool Ready(TPythonErrorType* errorType) override;
};

class TPythonCustomSpecificType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  bool Ready(TPythonErrorType* errorType) override;
  virtual Py_ssize_t GetBasicSize() const { return sizeof(PyTypeObject); }
  virtual void InitTypeObject();
  static const char* GetTypeName() { return "specific"; }
};

class TPythonSpecificType : public TPythonCustomSpecificType {
 public:
  using TPythonCustomSpecificType::TPythonCustomSpecificType;
  void InitTypeObject() override;
};

class TPythonSpecialNumberType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;
  bool Ready(TPythonErrorType* errorType) override;
  virtual TPythonType GetPythonType() const = 0;
  virtual void InitTypeObject();
};

class TPythonNaNType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetPythonType() const override { return TPythonType::ptNaN; }
  void InitTypeObject() override;
};

class TPythonInfinityType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetPythonType() const override { return TPythonType::ptInfinity; }
  void InitTypeObject() override;

 private:
  PyNumberMethods numberMethods_{};
};

class TPythonNegInfinityType : public TPythonSpecialNumberType {
 public:
  using TPythonSpecialNumberType::TPythonSpecialNumberType;
  TPythonType GetPythonType() const override { return TPythonType::ptNegInfinity; }
  void InitTypeObject() override;
};

}  // namespace zq
