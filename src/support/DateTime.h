// Calendar arithmetic, floating date-times and date/time text.
//
// Day numbers count days of the proleptic Gregorian calendar with
// 0001-01-01 = 1 (Python's date.toordinal()); 1899-12-30 = 693594 = DateDelta.
// A TDateTime is a double counting days since 1899-12-30 00:00 with the time
// of day as the fraction; before that day the fraction still counts forward
// from midnight (-1.25 is 1899-12-29 06:00), so the value is date - time.
//
// Text is written and read with the TFormatSettings passed in; nothing here
// touches the C locale or keeps mutable state, so every routine may run on
// any thread at once.
//
// Zone offsets are minutes east of UTC (local = UTC + offset), taken from the
// TZ rules of the C library (call tzset() after changing TZ):
//  - GetTimeZoneOffsetAtUtc: the offset in force at a UTC instant.
//  - GetTimeZoneOffsetForLocal: the offset for a local wall-clock time, with
//    the rule of Python's zoneinfo for fold=0: a wall-clock time inside a gap
//    (skipped by a forward change) takes the offset in force before the
//    change; one inside an overlap (repeated by a backward change) takes its
//    first occurrence, which is also the offset before the change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/ConvertError.h"
#include "support/FormatSettings.h"

namespace zq {

using TDateTime = double;

constexpr int32_t DateDelta = 693594;          // day number of 1899-12-30
constexpr int32_t UnixDateDelta = 25569;       // TDateTime of 1970-01-01
constexpr int64_t MSecsPerDay = 86400000;
constexpr int32_t SecsPerDay = 86400;

// The day-and-milliseconds pair: the external form of date and time values.
struct TDayMSecs {
  int32_t Time;  // milliseconds since midnight, 0 .. 86399999
  int32_t Date;  // day number, 0001-01-01 = 1
};

// SQL time stamp records as record buffers hold them. Fraction counts
// MICROSECONDS in every record the system builds or reads.
struct TSQLTimeStamp {
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fraction;
};
static_assert(sizeof(TSQLTimeStamp) == 16);

// The seven fields of TSQLTimeStamp, then the zone offset (20 bytes).
struct TSQLTimeStampOffset : TSQLTimeStamp {
  int16_t OffsetHour;    // whole hours of local - UTC, carries the sign
  int16_t OffsetMinute;  // magnitude 0..59
};
static_assert(sizeof(TSQLTimeStampOffset) == 20);

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// Day number of a valid date (no check); date of a day number >= 1.
int32_t DayNumber(int year, int month, int day);
void DayNumberToDate(int32_t dayNumber, int& year, int& month, int& day);

bool TryEncodeDate(int year, int month, int day, TDateTime& value);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value);
// Raise EConvertError "%d-%d-%d is not a valid date specification" /
// "%d:%d:%d.%d is not a valid time specification".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
// date + time for a date >= 0, date - time before 1899-12-30.
TDateTime CombineDateTime(TDateTime date, TDateTime time);

// Split into day number and milliseconds: value x 86400000 rounded to whole
// milliseconds (halves away from zero), whole days truncated toward zero.
// Raises EConvertError "Invalid floating point operation" for NaN, infinities
// and values beyond the calendar.
TDayMSecs DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTimeRaw(const TDayMSecs& ts);  // no validation

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MSec;
};
// Calendar fields of a date-time (milliseconds rounded to the nearest).
TDateTimeParts DecodeDateTime(TDateTime value);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);
int DayOfWeekOfDate(int year, int month, int day);

// Calendar fields a format is applied to. The fraction is printed by the z
// element according to FractionStyle.
struct TDateTimeFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Fraction = 0;
};
enum class TFractionStyle {
  // z: the milliseconds unpadded; zz or more: three digits.
  Milliseconds,
  // Fraction in microseconds: z run of n (at most 7) prints the first n
  // digits of the six-digit fraction (n = 7 appends a 0); a fraction of more
  // than six digits prints its first n digits.
  Microseconds,
};

// The date/time formatter. Elements: y yy yyyy, m mm mmm mmmm, d dd ddd dddd
// ddddd dddddd, h hh, n nn, s ss, z..., t tt, c, am/pm, a/p, ampm, aaa, aaaa,
// "/", ":", quoted text; "m" after an "h" is minutes. An empty format is "c".
std::string FormatDateTimeFields(std::string_view format, const TDateTimeFields& fields,
                                 const TFormatSettings& fs, TFractionStyle style);
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& fs = DefaultFormatSettings());
// "c" format: short date, and the long time when the time is not midnight.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs = DefaultFormatSettings());

// Parsing. A date is one to three numbers in the order of the short date
// format's first d/m/y letter, separated by the date separator (two numbers:
// the current year; a year of at most two digits is placed by the century
// window). A time is hour[:minute[:second[<decimal separator>fraction]]]
// with an optional AM/PM text; fraction digits beyond milliseconds are cut.
// A date-time is a date, optionally followed by blanks and a time.
bool TryStrToDate(std::string_view text, TDateTime& value,
                  const TFormatSettings& fs = DefaultFormatSettings());
bool TryStrToTime(std::string_view text, TDateTime& value,
                  const TFormatSettings& fs = DefaultFormatSettings());
bool TryStrToDateTime(std::string_view text, TDateTime& value,
                      const TFormatSettings& fs = DefaultFormatSettings());
// Raise EConvertError "'%s' is not a valid date and time" (or "date"/"time").
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());
TDateTime StrToDate(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());
TDateTime StrToTime(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());

// SQL time stamp records (Fraction in microseconds) against date-times,
// ordering and text. The rest of the time-stamp unit (validation, parsing,
// the Variant forms) lives in memdata/ZqTimeStamp.
bool IsSQLTimeStampBlank(const TSQLTimeStamp& ts);
// Fields decoded from the value, Fraction = milliseconds x 1000 (a
// date-time holds milliseconds).
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);
// 0 for a blank record; invalid fields raise the date or time encoding
// error; digits below the millisecond are dropped.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// The same instant in UTC (offset fields kept as given).
TSQLTimeStampOffset SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& ts);
// Sign of the result orders the two instants.
int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// Formats with FormatDateTimeFields and the microsecond fraction style;
// an empty format is "C".
std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& ts,
                              const TFormatSettings& fs = DefaultFormatSettings());

// Zone offsets in minutes (see the file comment for the rule).
int32_t GetTimeZoneOffsetAtUtc(int64_t unixSeconds);
int32_t GetTimeZoneOffsetAtUtc(TDateTime utc);
int32_t GetTimeZoneOffsetForLocal(int64_t wallSecondsSinceEpoch);
int32_t GetTimeZoneOffsetForLocal(TDateTime local);

}  // namespace zq
