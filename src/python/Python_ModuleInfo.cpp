// Names, version and about text of the module.
#include "python/Python_ModuleInfo.h"

#include <cctype>

#include "python/Python_Texts.h"

namespace zq {

// Builds the module's names and texts from the few answers a subclass gives, and holds two shared
// read-only objects. GetAboutText calls GetFullProductName, which calls GetProductName, so a
// change at one level shows in the texts above it. The format settings and the MySQL info are
// built on first use and then handed out by reference.
const char* ParamStyleName(TPythonParamStyle style) {
  return style == TPythonParamStyle::psQMark ? "qmark" : "named";
}

std::string TPythonModuleInfo::GetCompactName() const {
  std::string compact;
  for (char c : GetDatabaseName()) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    if (c != ' ') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return compact;
}

std::string TPythonModuleInfo::GetProductName() const { return "Ambrel for " + GetDatabaseName(); }

std::string TPythonModuleInfo::GetFullProductName() const { return "Quorix " + GetProductName(); }

std::string TPythonModuleInfo::GetAboutText() const {
  return GetFullProductName() + "\r\n\r\n" + GetModuleDescription() + "\r\n\r\n" + "Version: " +
         GetVersion() + "\r\n\r\n" + "Documentation:" + "\r\n" +
         "    README.md and docs/USAGE.md of the source distribution";
}

std::string TPythonModuleInfo::GetModuleDescription() const { return kModuleDescription; }

std::string TPythonModuleInfo::GetConnectDoc() const { return kFuncConnect; }

const TFormatSettings& PythonFormatSettings() {
  static const TFormatSettings settings = [] {
    // Starting from the defaults gives the fields not set below a value too.
    TFormatSettings fs = DefaultFormatSettings();
    fs.DecimalSeparator = '.';
    fs.ThousandSeparator = ' ';
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy-mm-dd";
    fs.TimeSeparator = ':';
    fs.LongTimeFormat = "hh:mm:ss";
    return fs;
  }();
  return settings;
}

const TPythonMySQLModuleInfo& TPythonMySQLModuleInfo::Instance() {
  static const TPythonMySQLModuleInfo info;
  return info;
}

}  // namespace zq
