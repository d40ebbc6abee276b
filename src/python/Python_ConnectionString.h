// The Python connection's connection-string vocabulary: the Python-level
// keys (DisablePooling, PoolId, Autocommit, TimeKind) and, linked to them,
// the MySQL keys. Every key ends in the Python connection's property
// getter and setter: the ids of the Python keys below 50005 are the Python
// connection's own, every other id goes on to the data connection.
#pragma once

#include <string>

#include "access/ZqConnectionString.h"

namespace zq {

// Property ids of the Python connection itself.
enum : int32_t {
  propAutocommit = 50002,
  propDisablePooling = 50003,
  propPoolId = 50004,
};

// Value names of the TimeKind key (prefix "tk").
const TEnumTypeInfo& TimeKindTypeInfo();

class TPythonConnectionStringBuilder : public TZqConnectionStringBuilder {
 public:
  // Whether the connection lets a program switch autocommit (registers the
  // Autocommit key).
  virtual bool SupportsAutocommit() const { return true; }

 protected:
  void InitParams() override;
  // An empty DSN, Host, Port, User, Password or Database that no key took
  // is dropped instead of reported as unknown.
  bool IgnoreEmptyParam(const std::string& name, const std::string& value) override;
  // An enumeration value that names no value is refused ("Invalid value for
  // %s: %s"), never taken as the default; an empty one is the default.
  void TextToValue(const TConnectionStringParam& param, const std::string& text, Variant& value) override;
};

// The Python keys with the MySQL keys linked after them.
class TPythonMySQLConnectionStringBuilder : public TPythonConnectionStringBuilder {
 protected:
  void Construct(TGetPropProc getProc, TSetPropProc setProc) override;
};

}  // namespace zq
