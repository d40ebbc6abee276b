// How GoogleTest prints a converter's status: by its name. Every test file
// that compares statuses includes this, so that each prints them alike (a
// printer seen by some files only would make the one GoogleTest keeps
// depend on the link order).
#pragma once

#include <ostream>

#include "typemap/ZqDataConverters.h"

namespace zq {
inline const char* StatusName(TConvertStatus s) {
  static const char* const kNames[] = {
      "csSuccess", "csBinaryTruncated", "csStringTruncated", "csDataTruncated", "csFractionTruncated",
      "csInvalidBinaryValue", "csInvalidBlobValue", "csInvalidDataMapping", "csInvalidValueScale",
      "csValueOverflow", "csValueOutOfRange", "csInvalidBooleanValue", "csInvalidGUIDValue",
      "csInvalidIntervalValue", "csInvalidDateTimeValue", "csInvalidSQLTimeStampValue", "csInvalidIntegerValue",
      "csInvalidNumericValue"};
  return s < kConvertStatusCount ? kNames[s] : "?";
}
inline void PrintTo(TConvertStatus s, std::ostream* os) { *os << StatusName(s); }
}  // namespace zq
