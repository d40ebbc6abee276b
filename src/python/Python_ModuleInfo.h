// Module information: the class-level answers (module name, database name,
// version) from which the generic module code builds its names and the
// about text, and the parameter style the module answers.
#pragma once

#include <string>

#include "support/FormatSettings.h"

namespace zq {

enum class TPythonParamStyle { psNamed, psQMark };

// "named" or "qmark".
const char* ParamStyleName(TPythonParamStyle style);

class TPythonModuleInfo {
 public:
  virtual ~TPythonModuleInfo() = default;

  virtual std::string GetModuleName() const = 0;
  virtual std::string GetDatabaseName() const = 0;
  // The database name without blanks, in lower case.
  virtual std::string GetCompactName() const;
  virtual std::string GetVersion() const = 0;

  std::string GetProductName() const;      // "Ambrel for <database>"
  std::string GetFullProductName() const;  // "Quorix Ambrel for <database>"
  // The module's docstring: product, description, version and where the
  // documentation is.
  std::string GetAboutText() const;
  // The module description and the connect() docstring; empty texts make
  // module creation fail.
  virtual std::string GetModuleDescription() const;
  virtual std::string GetConnectDoc() const;
};

// The module-wide format settings: English (United States) names, decimal
// point ".", thousands separator " ", dates "yyyy-mm-dd", times "hh:mm:ss".
// Every conversion the Python layer runs passes these, so no text of a
// number, date or time depends on the machine's locale. Immutable.
const TFormatSettings& PythonFormatSettings();

class TPythonMySQLModuleInfo : public TPythonModuleInfo {
 public:
  std::string GetModuleName() const override { return "mysql"; }
  std::string GetDatabaseName() const override { return "MySQL"; }
  std::string GetVersion() const override { return "1.3.0"; }
  static const TPythonMySQLModuleInfo& Instance();
};

}  // namespace zq
