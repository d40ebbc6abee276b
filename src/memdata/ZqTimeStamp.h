// SQL time stamps: the records dtSQLTimeStamp (16 bytes), dtSQLTimeStampOffset
// (20 bytes), dtTimeStampTime (the 16-byte record, time fields only) and
// dtTimeOfDay (12 bytes) hold, their validation, parsing, and the Variant
// forms through which they travel.
//
// Fraction is MICROSECONDS in every record (see docs/ARCHITECTURE.md,
// "Time-stamp fractions"). The records themselves, the conversions to and
// from date-times, ordering and formatting are declared in support/DateTime.h
// (the Variant layer needs them) and are part of this unit's interface.
//
// The two Variant types have fixed codes (varSQLTimeStamp,
// varSQLTimeStampOffset) and need no start-up registration; a Variant holds
// its record by value, so clearing frees it and copying makes a second one.
//
// Nothing here keeps mutable state; every routine may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/DateTime.h"
#include "support/Variant.h"

namespace zq {

// dtTimeOfDay: a time of day of the Python layer, Fraction in microseconds.
struct TTimeOfDay {
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fraction;
};
static_assert(sizeof(TTimeOfDay) == 12);

// Zone offset in minutes that an offset record stands for: OffsetHour*60 +
// OffsetMinute when OffsetHour > 0, else OffsetHour*60 - OffsetMinute.
int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& ts);
// OffsetHour := m / 60 (toward zero), OffsetMinute := |m| mod 60.
void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& ts, int32_t minutes);

// Month <= 12, Day <= days of that month, Hour <= 23, Minute and Second <= 59.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts);
// EConvertError "Invalid date/timestamp : \"%s\"" for a bad date part,
// "Invalid SQL date/time values" for a bad time part. A record whose six
// calendar fields are all 0 passes whatever Fraction holds.
void ValidateSQLTimeStamp(const TSQLTimeStamp& ts);
// Offsets from -14:00 to +14:00; every failure is "Invalid SQL date/time
// values".
void ValidateSQLTimeStampOffset(const TSQLTimeStampOffset& ts);

// Parsing with the default or the given settings. Empty text: false, record
// unchanged; text that does not parse or gives invalid fields: false and an
// all-zero record. Fraction is in microseconds, read from the digits written
// after the seconds (digits past the sixth are cut); there is deliberately
// no digit-count argument, so no caller can ask for milliseconds.
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& ts);
bool TryStrToSQLTimeStampFmt(std::string_view text, const TFormatSettings& fs, TSQLTimeStamp& ts);
// The digits after the seconds of a date/time text, padded on the right with
// "0" to at least `digits` digits (longer runs kept whole); 0 when the text
// does not parse or shows no fraction. A run too long for a 32-bit integer
// raises EConvertError "'%s' is not a valid integer value".
int32_t ExtractTimeFraction(std::string_view text, const TFormatSettings& fs, int digits);

// Data objects: a validated record.
class TSQLTimeStampData {
 public:
  explicit TSQLTimeStampData(const TSQLTimeStamp& ts) : value_(ts) { ValidateSQLTimeStamp(ts); }
  const TSQLTimeStamp& Value() const { return value_; }

 private:
  TSQLTimeStamp value_;
};

class TSQLTimeStampOffsetData {
 public:
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& ts) : value_(ts) {
    ValidateSQLTimeStampOffset(ts);
  }
  const TSQLTimeStampOffset& Value() const { return value_; }

 private:
  TSQLTimeStampOffset value_;
};

// Variants. Create validates first; on failure nothing is changed.
Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts);
void VarSQLTimeStampCreate(Variant& dest, const TSQLTimeStamp& ts);
Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& ts);
bool VarIsSQLTimeStamp(const Variant& v);
bool VarIsSQLTimeStampOffset(const Variant& v);
// Empty or Null: all zeros; double or date: DateTimeToSQLTimeStamp; an SQL
// time stamp: its record; anything else raises EVariantTypeCastError
// "Invalid variant type cast".
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v);

}  // namespace zq
