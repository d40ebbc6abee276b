// Time-of-day converters of the Python layer. Fixed-size values are read at
// Source and written at Dest; text goes through the shared copy routines, so
// the destination length rules (and truncation) are those of every other
// text converter.
#include "python/Python_DataConverters.h"

#include <ctime>
#include <mutex>

#include "memdata/MemData.h"
#include "memdata/ZqTimeStamp.h"
#include "mysql/MySqlValueDecode.h"
#include "support/ZqFunctions.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {

// Converts a time of day between two binary forms (a small hour/minute/second/fraction record and
// the SQL time-stamp record) and text. Reading trims the text, puts today's local date in front
// when it has none, and hands it to the shared time-stamp parser. Writing builds a temporary
// string, stores its length in SourceLen and passes it to the shared copy routines, whose
// truncation result is turned into an overflow. RegisterConverters ties the functions to their
// type pairs, and InitPythonDataTypeMap runs that once, after the generic and MySQL maps are set
// up.
std::string_view TrimText(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) < 33) --e;
  return text.substr(b, e - b);
}

namespace {

// The parameters are unsigned, so upper bounds are enough. A leap second of 60 is refused.
bool IsValidTimeOfDay(unsigned hour, unsigned minute, unsigned second) {
  return hour < 24 && minute < 60 && second < 60;
}

// "." and the first `scale` of the fraction's six digits (zero-padded on
// the left), or nothing for scale 0.
void AppendFraction(std::string& text, uint32_t fraction, int32_t scale) {
  if (scale <= 0) return;
  std::string digits = std::to_string(fraction);
  // Padding keeps the place value: fraction 1500 becomes "001500", so scale 3 yields ".001" and
  // not ".150". Digits past the scale are cut, not rounded, and a scale above the digit count
  // takes just the digits there are.
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  text += '.';
  text.append(digits, 0, std::min<size_t>(static_cast<size_t>(scale), digits.size()));
}

// Today's local date in the short date format.
std::string TodayText(const TFormatSettings& fs) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  TDateTimeFields fields;
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  fields.Year = local.tm_year + 1900;
  fields.Month = local.tm_mon + 1;
  fields.Day = local.tm_mday;
  return FormatDateTimeFields(fs.ShortDateFormat, fields, fs, TFractionStyle::Microseconds);
}

// The source text of a narrow or wide conversion as UTF-8.
std::string SourceText(const TConvertInfo& info, bool wide) {
  // A zero or negative length gives an empty text, so a negative value never turns into a huge
  // size_t.
  const int32_t len = info.SourceLen > 0 ? info.SourceLen : 0;
  if (wide) {
    // The cast comes before the addition, so SourceOffset counts UTF-16 units here but bytes in
    // the narrow branch.
    const auto* chars = static_cast<const char16_t*>(info.Source) + info.SourceOffset;
    return Utf8Encode(std::u16string_view(chars, static_cast<size_t>(len)));
  }
  return std::string(static_cast<const char*>(info.Source) + info.SourceOffset, static_cast<size_t>(len));
}

// Parses a time text (a date part optional) into a time-stamp record.
bool ParseTimeText(const TConvertInfo& info, bool wide, TSQLTimeStamp& ts) {
  const TFormatSettings& fs = info.Settings();
  // The view returned by TrimText points into the temporary from SourceText. Copying it into a
  // string within the same statement is what keeps the characters valid afterwards.
  std::string text(TrimText(SourceText(info, wide)));
  // A blank inside the text is taken as the separator after a date. The trim has to come first, or
  // " 10:20:30" would count as having a date and get none added.
  if (text.find(' ') == std::string::npos) text = TodayText(fs) + " " + text;
  return TDataConverters::TryStrToSQLTimeStampFmt(text, fs.ShortDateFormat + " " + fs.LongTimeFormat, ts);
}

// Changes only csStringTruncated; every other status passes through as it is.
TConvertStatus TruncationAsOverflow(TConvertStatus st) {
  return st == csStringTruncated ? csValueOverflow : st;
}

TConvertStatus StrToTimeStampTimeOf(TConvertInfo& info, bool wide) {
  TSQLTimeStamp ts{};
  if (!ParseTimeText(info, wide, ts)) {
    // With IgnoreConvertErrors the destination still receives a defined record, the one for date
    // value 0.0, yet the status reports the failure. Without the flag Dest is left untouched.
    if (info.IgnoreConvertErrors) StoreAt<TSQLTimeStamp>(info.Dest, 0, DateTimeToSQLTimeStamp(0.0));
    return csInvalidDateTimeValue;
  }
  StoreAt<TSQLTimeStamp>(info.Dest, 0, ts);
  return csSuccess;
}

// The time part of a time-stamp record as text (steps shared by the narrow
// and the wide form).
std::string TimeStampTimeText(const TConvertInfo& info) {
  const auto ts = LoadAt<TSQLTimeStamp>(info.Source);
  std::string text;
  TDataConverters::SQLTimeStampToText(ts, info.SourceScale,
                                      TDataConverters::TrimTimeFormat(info.Format, info.DestLen),
                                      info.Settings(), text);
  // Drops everything up to the first blank, the date part: "2024-01-05 10:20:30" leaves
  // "10:20:30". A text without a blank is kept whole.
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) text = std::string(TrimText(std::string_view(text).substr(blank + 1)));
  // A negative duration of a TIME column keeps its sign.
  if (IsNegativeDuration(ts)) text.insert(0, 1, '-');
  return text;
}

}  // namespace

// An out-of-range time is not formatted: the empty text is still copied, and
// csInvalidDateTimeValue is returned whatever the copy reports. The copy status counts only for a
// valid time.
TConvertStatus TPythonDataConverters::TimeOfDayToStr(TConvertInfo& info) {
  TConvertStatus st = csInvalidDateTimeValue;
  std::string text;
  const auto t = LoadAt<TTimeOfDay>(info.Source);
  if (IsValidTimeOfDay(t.Hour, t.Minute, t.Second)) {
    TDateTimeFields fields;
    fields.Hour = t.Hour;
    fields.Minute = t.Minute;
    fields.Second = t.Second;
    const TFormatSettings& fs = info.Settings();
    text = FormatDateTimeFields(fs.LongTimeFormat, fields, fs, TFractionStyle::Microseconds);
    AppendFraction(text, t.Fraction, info.SourceScale);
    st = csSuccess;
  }
  info.SourceLen = static_cast<int32_t>(text.size());
  const TConvertStatus copied = CopyAnsiText(text.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                                             info.DestLen, info.IgnoreConvertErrors);
  return st == csSuccess ? TruncationAsOverflow(copied) : st;
}

// On a parse failure Dest is not written, whatever IgnoreConvertErrors says, unlike in
// StrToTimeStampTimeOf. On success the date part of the parsed record is dropped.
TConvertStatus TPythonDataConverters::StrToTimeOfDay(TConvertInfo& info) {
  TSQLTimeStamp ts{};
  if (!ParseTimeText(info, false, ts)) return csInvalidDateTimeValue;
  StoreAt<TTimeOfDay>(info.Dest, 0, TTimeOfDay{ts.Hour, ts.Minute, ts.Second, ts.Fraction});
  return csSuccess;
}

TConvertStatus TPythonDataConverters::TimeStampTimeToStr(TConvertInfo& info) {
  const std::string text = TimeStampTimeText(info);
  info.SourceLen = static_cast<int32_t>(text.size());
  return TruncationAsOverflow(CopyAnsiText(text.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                                           info.DestLen, info.IgnoreConvertErrors));
}

TConvertStatus TPythonDataConverters::StrToTimeStampTime(TConvertInfo& info) {
  return StrToTimeStampTimeOf(info, false);
}

TConvertStatus TPythonDataConverters::TimeStampTimeToWideStr(TConvertInfo& info) {
  // Decoding comes before measuring, so SourceLen is a count of UTF-16 units, as CopyWideText is
  // given, and not of UTF-8 bytes.
  const std::u16string text = Utf8Decode(TimeStampTimeText(info));
  info.SourceLen = static_cast<int32_t>(text.size());
  return TruncationAsOverflow(CopyWideText(text.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                                           info.DestLen, info.IgnoreConvertErrors));
}

TConvertStatus TPythonDataConverters::WideStrToTimeStampTime(TConvertInfo& info) {
  return StrToTimeStampTimeOf(info, true);
}

// Each pair is entered in both directions with its two functions swapped: the first converts from
// the first type to the second, the other goes back. A new pair needs both entries.
void TPythonConverterManager::RegisterConverters(TConverterManager& manager) {
  using C = TPythonDataConverters;
  manager.AddOnDemandConverter(dtTimeOfDay, dtString, C::TimeOfDayToStr, C::StrToTimeOfDay);
  manager.AddOnDemandConverter(dtString, dtTimeOfDay, C::StrToTimeOfDay, C::TimeOfDayToStr);
  manager.AddOnDemandConverter(dtTimeStampTime, dtString, C::TimeStampTimeToStr, C::StrToTimeStampTime);
  manager.AddOnDemandConverter(dtString, dtTimeStampTime, C::StrToTimeStampTime, C::TimeStampTimeToStr);
  manager.AddOnDemandConverter(dtTimeStampTime, dtWideString, C::TimeStampTimeToWideStr,
                               C::WideStrToTimeStampTime);
  manager.AddOnDemandConverter(dtWideString, dtTimeStampTime, C::WideStrToTimeStampTime,
                               C::TimeStampTimeToWideStr);
}

void InitPythonDataTypeMap() {
  static std::once_flag once;
  // Concurrent callers wait until the first run has finished. If a step throws, the flag stays
  // unset and the next call repeats all three steps.
  std::call_once(once, [] {
    InitDataTypeMap();
    InitMyDataTypeMap();
    TPythonConverterManager::RegisterConverters(MyConverterManager());
  });
}

}  // namespace zq
