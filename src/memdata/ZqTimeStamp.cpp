// SQL time stamp validation, parsing and Variant forms.
#include "memdata/ZqTimeStamp.h"

#include <charconv>
#include <cstdlib>

#include "support/NumText.h"

namespace zq {

// Checks SQL time stamps, reads them from text and packs them into Variants. Two kinds of check
// live side by side: IsValidSQLTimeStamp answers with a bool and serves the parsers, while the
// Validate routines throw and run inside the data objects' constructors. Parsing goes through the
// ordinary date-time value first, then searches the same text again for the fraction digits, which
// replace the coarser fraction of that value. Creating a Variant passes through a data object, so
// a bad record throws before a Variant exists.
int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& ts) {
  // OffsetMinute is a magnitude that follows the sign of the hour: -5 and 30 give -300 - 30 =
  // -330.
  return ts.OffsetHour > 0 ? ts.OffsetHour * 60 + ts.OffsetMinute : ts.OffsetHour * 60 - ts.OffsetMinute;
}

void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& ts, int32_t minutes) {
  // Division truncates toward zero and the remainder is taken from the absolute value, so -330
  // splits into -5 and 30.
  ts.OffsetHour = static_cast<int16_t>(minutes / 60);
  ts.OffsetMinute = static_cast<int16_t>(std::abs(minutes) % 60);
}

// Tests upper limits only and does not look at Fraction.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts) {
  return ts.Month <= 12 && ts.Day <= DaysInMonth(ts.Year, ts.Month) && ts.Hour <= 23 &&
         ts.Minute <= 59 && ts.Second <= 59;
}

namespace {

// Stricter than IsValidSQLTimeStamp: a zero year, month or day is bad. The month is tested first,
// so DaysInMonth is called only for months 1 to 12.
bool BadDate(int y, int m, int d) {
  return y == 0 || m == 0 || d == 0 || m > 12 || d > DaysInMonth(y, m);
}

EConvertError BadSqlValues() { return EConvertError("Invalid SQL date/time values"); }

}  // namespace

void ValidateSQLTimeStamp(const TSQLTimeStamp& ts) {
  if (ts.Year + ts.Month + ts.Day + ts.Hour + ts.Minute + ts.Second == 0) return;
  // A date of all zeros is skipped, which lets a time-only record pass. One nonzero part makes all
  // three required, so 2024-00-00 fails.
  if (ts.Year + ts.Month + ts.Day != 0 && BadDate(ts.Year, ts.Month, ts.Day))
    throw EConvertError(Format("Invalid date/timestamp : \"%s\"", {SQLTimeStampToStr("", ts)}));
  if (ts.Hour + ts.Minute + ts.Second != 0 && (ts.Hour > 23 || ts.Second > 59 || ts.Minute > 59))
    throw BadSqlValues();
}

void ValidateSQLTimeStampOffset(const TSQLTimeStampOffset& ts) {
  // Without the absolute value a negative offset hour could cancel other fields in the sum: Hour 5
  // with OffsetHour -5 would look like an empty record.
  const int oh = std::abs(static_cast<int>(ts.OffsetHour));
  const int om = ts.OffsetMinute;
  const int total = ts.Year + ts.Month + ts.Day + ts.Hour + ts.Minute + ts.Second + oh + om;
  if (total <= 0) return;
  if (ts.Year + ts.Month + ts.Day != 0 && BadDate(ts.Year, ts.Month, ts.Day)) throw BadSqlValues();
  if (ts.Hour + ts.Minute + ts.Second + oh + om > 0 &&
      (ts.Hour > 23 || ts.Second > 59 || ts.Minute > 59 || oh > 14 || (oh == 14 && om > 0) ||
       om > 59))
    throw BadSqlValues();
}

namespace {

// The run of digits written after the seconds of a date/time text (empty
// when the text does not parse or shows none). The hour, minute and second
// of the parsed value are located in turn, with the settings' time
// separator; the character after the seconds is the decimal separator.
std::string FractionRun(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (fs.TimeSeparator == '\0' || !TryStrToDateTime(text, v, fs)) return {};
  const TDateTimeParts p = DecodeDateTime(v);
  const std::string sep(1, fs.TimeSeparator);

  std::string hour = IntToStr(p.Hour);
  size_t at = text.find(hour + sep);
  // The text may use a 12-hour clock: a parsed hour of 15 is then looked for as "3:".
  if (at == std::string_view::npos && p.Hour > 12) {
    hour = IntToStr(p.Hour - 12);
    at = text.find(hour + sep);
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + hour.size());

  // No padded form is needed here, because "5:" is also found inside "05:". The seconds are
  // searched with the separator in front, so they need the extra "0" attempt.
  const std::string minute = IntToStr(p.Minute);
  at = rest.find(minute + sep);
  if (at == std::string_view::npos) return {};
  rest = rest.substr(at + minute.size());

  const std::string second = IntToStr(p.Second);
  size_t matchLen = sep.size() + second.size();
  at = rest.find(sep + second);
  if (at == std::string_view::npos && p.Second < 10) {
    at = rest.find(sep + "0" + second);
    matchLen = sep.size() + 1 + second.size();
  }
  if (at == std::string_view::npos) return {};
  // ":0" found at the start of ":00" must take both zeros.
  if (at == 0 && p.Second == 0 && rest.substr(0, sep.size() + 2) == sep + "00")
    matchLen = sep.size() + 2;
  size_t start = at + matchLen + 1;  // past the decimal separator
  // Text that ends with the seconds puts start one past the end, where substr would throw.
  if (start > rest.size()) return {};
  size_t end = start;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  return std::string(rest.substr(start, end - start));
}

}  // namespace

int32_t ExtractTimeFraction(std::string_view text, const TFormatSettings& fs, int digits) {
  std::string run = FractionRun(text, fs);
  // With digits = 3, "25" becomes 250 and "1234567" stays 1234567.
  if (run.empty()) return 0;
  while (static_cast<int>(run.size()) < digits) run.push_back('0');
  return StrToInt(run);
}

bool TryStrToSQLTimeStampFmt(std::string_view text, const TFormatSettings& fs, TSQLTimeStamp& ts) {
  constexpr size_t kDigits = 6;  // microseconds
  if (text.empty()) return false;
  TDateTime v;
  TSQLTimeStamp r{};
  bool ok = TryStrToDateTime(text, v, fs);
  if (ok) {
    r = DateTimeToSQLTimeStamp(v);
    // The value carries milliseconds; the text's own digits carry more.
    std::string run = FractionRun(text, fs);
    if (!run.empty()) {
      // Pads or cuts to six digits: "25" becomes 250000, "1234567" becomes 123456. Six digits
      // cannot overflow value.
      run.resize(kDigits, '0');
      uint32_t value = 0;
      std::from_chars(run.data(), run.data() + run.size(), value);
      r.Fraction = value;
    }
    ok = IsValidSQLTimeStamp(r);
  }
  ts = ok ? r : TSQLTimeStamp{};
  return ok;
}

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& ts) {
  return TryStrToSQLTimeStampFmt(text, DefaultFormatSettings(), ts);
}

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts) {
  TSQLTimeStampData data(ts);
  return Variant::SQLTimeStamp(data.Value());
}

void VarSQLTimeStampCreate(Variant& dest, const TSQLTimeStamp& ts) {
  // Built in a local first, so dest keeps its old value when validation throws.
  Variant v = VarSQLTimeStampCreate(ts);
  dest = std::move(v);
}

Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& ts) {
  TSQLTimeStampOffsetData data(ts);
  return Variant::SQLTimeStampOffset(data.Value());
}

bool VarIsSQLTimeStamp(const Variant& v) { return v.VType() == varSQLTimeStamp; }
bool VarIsSQLTimeStampOffset(const Variant& v) { return v.VType() == varSQLTimeStampOffset; }

TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) {
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      return TSQLTimeStamp{};
    case varDouble:
    case varDate:
      return DateTimeToSQLTimeStamp(v.RawDouble());
    case varSQLTimeStamp:
      return v.RawSQLTimeStamp();
    // An offset time stamp also ends here; its zone is not silently dropped.
    default:
      throw EVariantTypeCastError("Invalid variant type cast");
  }
}

}  // namespace zq
