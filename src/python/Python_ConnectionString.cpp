// Registration of the Python keys. The defaults of DisablePooling and
// PoolId are the module-wide pooling defaults; an owner whose defaults
// differ answers them through the builder's default hook.
#include "python/Python_ConnectionString.h"

#include <algorithm>
#include <cctype>

#include "access/ZqAccess.h"

#if __has_include("mysql/MyConnectionString.h")
#include "mysql/MyConnectionString.h"
#define ZQ_HAVE_MY_CONNECTION_STRING 1
#endif

namespace zq {

const TEnumTypeInfo& TimeKindTypeInfo() {
  static const TEnumTypeInfo info{"TTimeKind", {"tkLocal", "tkUTC"}};
  return info;
}

void TPythonConnectionStringBuilder::InitParams() {
  TZqConnectionStringBuilder::InitParams();
  AddParam(1, "DisablePooling", {"disable_pooling"}, propDisablePooling, cpBoolean, Variant::Boolean(false));
  AddParam(1, "PoolId", {"pool_id"}, propPoolId, cpInteger, Variant::Integer(0));
  if (SupportsAutocommit()) {
    AddParam(2, "Autocommit", {}, propAutocommit, cpBoolean, Variant::Boolean(true));
  }
  AddParam(2, "TimeKind", {}, propTimeKind, cpEnumeration,
           Variant::Integer(static_cast<int32_t>(TTimeKind::tkLocal)), &TimeKindTypeInfo(), "tk");
}

bool TPythonConnectionStringBuilder::IgnoreEmptyParam(const std::string& name, const std::string& value) {
  if (!value.empty()) return false;
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "DSN" || upper == "HOST" || upper == "PORT" || upper == "USER" || upper == "PASSWORD" ||
         upper == "DATABASE";
}

void TPythonConnectionStringBuilder::TextToValue(const TConnectionStringParam& param, const std::string& text,
                                                 Variant& value) {
  // A misspelt TimeKind must not silently read times as local (an empty
  // value is the default).
  CheckEnumerationText(param, text);
  TZqConnectionStringBuilder::TextToValue(param, text, value);
}

void TPythonMySQLConnectionStringBuilder::Construct(TGetPropProc getProc, TSetPropProc setProc) {
  TPythonConnectionStringBuilder::Construct(std::move(getProc), std::move(setProc));
#ifdef ZQ_HAVE_MY_CONNECTION_STRING
  SetLinkedBuilderClass(ClassOf<TMyConnectionStringBuilder>());
#endif
}

}  // namespace zq
