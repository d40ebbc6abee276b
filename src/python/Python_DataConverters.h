// The Python layer's own on-demand converters: the time-of-day forms
// dtTimeOfDay (251: hour, minute, second, fraction) and dtTimeStampTime (252:
// a time of day in the SQL time-stamp record) to and from text, registered
// once per process into the MySQL converter manager by the module's
// bootstrap.
//
// Text is parsed and written with the format settings of the conversion
// record (the module's settings when the cursor converts); a text without a
// date part is read as a time of today's local date.
#pragma once

#include <string_view>

#include "typemap/ZqDataConverters.h"

namespace zq {

// The text without the characters below 33 at both ends.
std::string_view TrimText(std::string_view text);

class TPythonDataConverters : public TDataConverters {
 public:
  static TConvertStatus TimeOfDayToStr(TConvertInfo& info);
  static TConvertStatus StrToTimeOfDay(TConvertInfo& info);
  static TConvertStatus TimeStampTimeToStr(TConvertInfo& info);
  static TConvertStatus StrToTimeStampTime(TConvertInfo& info);
  static TConvertStatus TimeStampTimeToWideStr(TConvertInfo& info);
  static TConvertStatus WideStrToTimeStampTime(TConvertInfo& info);
};

class TPythonConverterManager {
 public:
  // Adds the six pairs (251<->1, 252<->1, 252<->3) to a manager.
  static void RegisterConverters(TConverterManager& manager);
};

// Starts the data-type mapping units the module needs (generic, then MySQL)
// and registers the pairs above into the MySQL manager, once per process.
void InitPythonDataTypeMap();

}  // namespace zq
