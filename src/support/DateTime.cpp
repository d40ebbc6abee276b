// Calendar arithmetic, the date/time formatter and parser, zone offsets.
// The formatter is shared by floating date-times and SQL time stamp records:
// both reduce to calendar fields plus a fraction style.
#include "support/DateTime.h"

#include <cmath>
#include <ctime>
#include <vector>

#include "support/NumText.h"

namespace zq {

// Converts between calendar fields, floating day values, text and SQL time stamp records, and
// finds local zone offsets. Everything rests on a day number in which 0001-01-01 is day 1: a
// floating value is that number minus DateDelta, plus the time as a fraction of a day. Formatting
// first splits a value into fields and then lets FieldFormatter walk the format string; parsing
// runs a Scanner over the text and encodes the numbers it finds. The Try functions report bad
// input by returning false, and their throwing counterparts turn that into EConvertError.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 has 0 days, which also keeps the table index in range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

namespace {
// Slot 0 is filler so that a month from 1 to 12 indexes the table directly.
const int kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Counts the days of all years before this one, adding a day per leap year by the 4, 100 and 400
// rules. For 2024 that is 738395 + 505 - 20 + 5 = 738885.
int32_t DaysBeforeYear(int year) {
  int32_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

EConvertError InvalidDate(int y, int m, int d) {
  return EConvertError(Format("%d-%d-%d is not a valid date specification", {y, m, d}));
}
}  // namespace

// Checks nothing: month indexes the table, so callers must pass 1 to 12. 2024-03-01 gives 738885 +
// 59 + 1 + 1 = 738946, the last 1 being the leap day.
int32_t DayNumber(int year, int month, int day) {
  int32_t doy = kDaysBeforeMonth[month] + day + (month > 2 && IsLeapYear(year) ? 1 : 0);
  return DaysBeforeYear(year) + doy;
}

// Inverse of DayNumber. n must be at least 1, since the divisions below expect a count from zero
// that is not negative.
void DayNumberToDate(int32_t n, int& year, int& month, int& day) {
  // 400-, 100-, 4- and 1-year cycles of the Gregorian calendar.
  int32_t d = n - 1;
  int32_t n400 = d / 146097;
  d %= 146097;
  int32_t n100 = d / 36524;
  d %= 36524;
  int32_t n4 = d / 1461;
  d %= 1461;
  int32_t n1 = d / 365;
  d %= 365;
  year = n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1;
  // The last day of a 4- or 400-year cycle divides out to a fifth part. Day 1461 leaves d = 1460
  // and n1 = 4, which would read as year 5; it is 31 December of year 4.
  if (n1 == 4 || n100 == 4) {  // last day of a leap cycle
    year -= 1;
    month = 12;
    day = 31;
    return;
  }
  bool leap = IsLeapYear(year);
  // For d = 30 the estimate is 80 >> 5 = 2, but 31 days precede February, so the step back below
  // gives January, day 31.
  month = (d + 50) >> 5;  // estimate, at most one too high
  int before = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
  if (before > d) {
    --month;
    before = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
  }
  day = d - before + 1;
}

// Accepts years 1 to 9999 and leaves value untouched on failure.
bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  value = DayNumber(year, month, day) - DateDelta;
  return true;
}

// Hour 24 and second 60 are refused, so the result stays below 1. 12:00 gives 43200000 ms, or 0.5.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      msec < 0 || msec >= 1000)
    return false;
  value = static_cast<double>(hour * 3600000 + minute * 60000 + second * 1000 + msec) /
          static_cast<double>(MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime v;
  if (!TryEncodeDate(year, month, day, v)) throw InvalidDate(year, month, day);
  return v;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime v;
  if (!TryEncodeTime(hour, minute, second, msec, v))
    throw EConvertError(Format("%d:%d:%d.%d is not a valid time specification",
                               {hour, minute, second, msec}));
  return v;
}

// The fraction is a magnitude that points away from zero. Day -1 at 06:00 is therefore -1.25, not
// -0.75, and DateTimeToTimeStamp splits it the same way.
TDateTime CombineDateTime(TDateTime date, TDateTime time) {
  return date >= 0 ? date + time : date - time;
}

TDayMSecs DateTimeToTimeStamp(TDateTime value) {
  // NaN, infinities and huge values must stop here, before the casts to integers below.
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
    throw EConvertError("Invalid floating point operation");
  // Rounding the whole value before splitting lets a time within half a millisecond of midnight
  // carry into the next day, so Time stays below MSecsPerDay.
  long double t = std::roundl(static_cast<long double>(value) * MSecsPerDay);
  int64_t ms = static_cast<int64_t>(t);
  TDayMSecs r;
  r.Date = static_cast<int32_t>(DateDelta + ms / MSecsPerDay);
  // Division truncates toward zero, so -1.25 leaves a negative remainder; its magnitude is the
  // time of day, 06:00.
  int64_t rest = ms % MSecsPerDay;
  r.Time = static_cast<int32_t>(rest < 0 ? -rest : rest);
  return r;
}

// Inverse of DateTimeToTimeStamp without range checks; the sign rule is that of CombineDateTime.
TDateTime TimeStampToDateTimeRaw(const TDayMSecs& ts) {
  double d = static_cast<double>(ts.Date) - DateDelta;
  double t = static_cast<double>(ts.Time) / static_cast<double>(MSecsPerDay);
  return d >= 0 ? d + t : d - t;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  TDayMSecs ts = DateTimeToTimeStamp(value);
  TDateTimeParts p{};
  // Values before 0001-01-01 keep year, month and day at 0, while the time fields are still
  // filled.
  if (ts.Date >= 1) DayNumberToDate(ts.Date, p.Year, p.Month, p.Day);
  p.Hour = ts.Time / 3600000;
  p.Minute = ts.Time / 60000 % 60;
  p.Second = ts.Time / 1000 % 60;
  p.MSec = ts.Time % 1000;
  return p;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  TDateTimeParts p = DecodeDateTime(value);
  year = p.Year, month = p.Month, day = p.Day;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  TDateTimeParts p = DecodeDateTime(value);
  hour = p.Hour, minute = p.Minute, second = p.Second, msec = p.MSec;
}

// Returns 1 for Sunday to 7 for Saturday: day 1, a Monday, gives 1 % 7 + 1 = 2. The date must be
// valid, as DayNumber does not check it.
int DayOfWeekOfDate(int year, int month, int day) {
  // Day 1 (0001-01-01) was a Monday.
  return static_cast<int>(DayNumber(year, month, day) % 7) + 1;
}

int DayOfWeek(TDateTime value) {
  TDayMSecs ts = DateTimeToTimeStamp(value);
  int r = ts.Date % 7;
  // Dates before day 1 can leave a negative remainder, which would fall outside 1 to 7.
  if (r < 0) r += 7;
  return r + 1;
}

// ---------------------------------------------------------------------------
// Formatter

namespace {

// at must not exceed s.size(), or the unsigned subtraction wraps around.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view what) {
  return s.size() - at >= what.size() && SameTextAscii(s.substr(at, what.size()), what);
}

// Judges by the lead byte alone; callers must bound the result by the text they have left.
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Builds one output string from a format. It keeps references to the fields and settings, so both
// must outlive it.
class FieldFormatter {
 public:
  FieldFormatter(const TDateTimeFields& f, const TFormatSettings& fs, TFractionStyle style)
      : f_(f), fs_(fs), style_(style) {}

  void Append(std::string_view fmt, int level);
  std::string Take() { return std::move(out_); }

 private:
  // Pads with zeros up to width but never cuts; negative numbers are not padded.
  void Number(int v, int width) {
    std::string s = IntToStr(v);
    if (static_cast<int>(s.size()) < width && v >= 0) out_.append(width - s.size(), '0');
    out_ += s;
  }
  // Runs just when a day name is wanted, so a blank or impossible date formats without error until
  // the format asks for its weekday.
  int Weekday() const {
    if (f_.Year < 1 || f_.Year > 9999 || f_.Month < 1 || f_.Month > 12 || f_.Day < 1 ||
        f_.Day > DaysInMonth(f_.Year, f_.Month))
      throw InvalidDate(f_.Year, f_.Month, f_.Day);
    return DayOfWeekOfDate(f_.Year, f_.Month, f_.Day);
  }
  // A month outside 1 to 12 yields null and the caller then prints nothing, unlike Weekday, which
  // throws.
  const std::string* MonthName(bool longName) const {
    if (f_.Month < 1 || f_.Month > 12) return nullptr;
    return longName ? &fs_.LongMonthNames[f_.Month - 1] : &fs_.ShortMonthNames[f_.Month - 1];
  }

  const TDateTimeFields& f_;
  const TFormatSettings& fs_;
  TFractionStyle style_;
  std::string out_;
};

// Walks the format once from left to right. Formats from the settings are expanded by recursion
// into the same output, each call with its own 12-hour flag and previous letter.
void FieldFormatter::Append(std::string_view fmt, int level) {
  // The outer format is level 1 and one from the settings level 2; deeper ones print nothing. This
  // ends the recursion when a settings format refers to itself.
  if (level > 2) return;
  bool use12 = false;
  char prev = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    const char c = fmt[i];
    const auto uc = static_cast<unsigned char>(c);
    // Multi-byte characters are copied whole so that their bytes are not taken for format letters.
    // A broken sequence stops at the first byte that is no continuation.
    if (uc >= 0xC0) {
      size_t len = std::min(Utf8Length(uc), n - i);
      size_t j = 1;
      while (j < len && (static_cast<unsigned char>(fmt[i + j]) & 0xC0) == 0x80) ++j;
      out_.append(fmt.substr(i, j));
      i += j;
      continue;
    }
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const bool letter = up >= 'A' && up <= 'Z';
    if (letter) {
      // After an hour field, M means minutes: "hh:mm" prints them because the colon leaves prev
      // alone. prev then becomes N, so a later M run is a month again.
      if (up == 'M' && prev == 'H') up = 'N';
      prev = up;
    }
    if (up == 'A') {
      const bool pm = f_.Hour >= 12;
      if (StartsWithNoCase(fmt, i, "AM/PM")) {
        // The marker's own letters are copied, so the format decides their case: "am/pm" at 15:00
        // prints "pm".
        out_.append(fmt.substr(i + (pm ? 3 : 0), 2));
        i += 5, use12 = true;
      } else if (StartsWithNoCase(fmt, i, "A/P")) {
        out_.append(fmt.substr(i + (pm ? 2 : 0), 1));
        i += 3, use12 = true;
      } else if (StartsWithNoCase(fmt, i, "AMPM")) {
        out_ += pm ? fs_.TimePMString : fs_.TimeAMString;
        i += 4, use12 = true;
      } else if (StartsWithNoCase(fmt, i, "AAAA")) {
        out_ += fs_.LongDayNames[Weekday() - 1];
        i += 4;
      } else if (StartsWithNoCase(fmt, i, "AAA")) {
        out_ += fs_.ShortDayNames[Weekday() - 1];
        i += 3;
      } else {
        out_.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t close = fmt.find(c, i + 1);
      // An unclosed quote takes the rest of the format as literal text.
      if (close == std::string_view::npos) close = n;
      out_.append(fmt.substr(i + 1, close - i - 1));
      i = close < n ? close + 1 : n;
      continue;
    }
    if (c == '/') {
      // A zero separator prints nothing rather than a NUL byte.
      if (fs_.DateSeparator) out_.push_back(fs_.DateSeparator);
      ++i;
      continue;
    }
    if (c == ':') {
      if (fs_.TimeSeparator) out_.push_back(fs_.TimeSeparator);
      ++i;
      continue;
    }
    if (!letter || std::string_view("YMDHNSZTC").find(up) == std::string_view::npos) {
      out_.push_back(c);
      ++i;
      continue;
    }
    // A run is made of identical characters, case included, so "yyYY" is two year fields.
    size_t count = 1;
    while (i + count < n && fmt[i + count] == c) ++count;
    i += count;
    switch (up) {
      case 'Y':
        if (count <= 2) Number(f_.Year % 100, 2);
        else Number(f_.Year, 4);
        break;
      case 'M':
        if (count == 1) Number(f_.Month, 0);
        else if (count == 2) Number(f_.Month, 2);
        else if (const std::string* name = MonthName(count >= 4)) out_ += *name;
        break;
      case 'D':
        if (count == 1) Number(f_.Day, 0);
        else if (count == 2) Number(f_.Day, 2);
        else if (count == 3) out_ += fs_.ShortDayNames[Weekday() - 1];
        else if (count == 4) out_ += fs_.LongDayNames[Weekday() - 1];
        else if (count == 5) Append(fs_.ShortDateFormat, level + 1);
        else Append(fs_.LongDateFormat, level + 1);
        break;
      case 'H': {
        bool quoted = false;
        // The hour is printed before its AM/PM marker is reached, so the rest of the format is
        // searched for one. "hh:nn am/pm" at 15:00 prints 03 for the hour.
        for (size_t j = i; j < n; ++j) {
          const auto b = static_cast<unsigned char>(fmt[j]);
          if (b >= 0xC0) {
            j += Utf8Length(b) - 1;
            continue;
          }
          if (fmt[j] == '"' || fmt[j] == '\'') {
            quoted = !quoted;
          } else if (fmt[j] == 'H' || fmt[j] == 'h') {
            break;
          } else if ((fmt[j] == 'A' || fmt[j] == 'a') && !quoted) {
            if (StartsWithNoCase(fmt, j, "AM/PM") || StartsWithNoCase(fmt, j, "A/P") ||
                StartsWithNoCase(fmt, j, "AMPM"))
              use12 = true;
            break;
          }
        }
        int h = f_.Hour;
        if (use12) {
          // Midnight shows as 12 and 13:00 as 1; noon stays 12.
          if (h == 0) h = 12;
          else if (h > 12) h -= 12;
        }
        Number(h, count == 1 ? 0 : 2);
        break;
      }
      case 'N':
        Number(f_.Minute, count == 1 ? 0 : 2);
        break;
      case 'S':
        Number(f_.Second, count == 1 ? 0 : 2);
        break;
      case 'Z':
        // Milliseconds print as a number: 7 is "7" for z and "007" for zzz. Microseconds print as
        // leading decimals: 50000 becomes "050000", and zz keeps "05".
        if (style_ == TFractionStyle::Milliseconds) {
          Number(static_cast<int>(f_.Fraction), count <= 2 ? 0 : 3);
        } else {
          size_t digits = std::min<size_t>(count, 7);
          std::string s = UIntToStr(f_.Fraction);
          if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
          if (s.size() < digits) s.append(digits - s.size(), '0');
          out_.append(s, 0, digits);
        }
        break;
      case 'T':
        Append(count == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, level + 1);
        break;
      case 'C':
        Append(fs_.ShortDateFormat, level + 1);
        // At exactly midnight the time is left out and the date stands alone.
        if (f_.Hour || f_.Minute || f_.Second || f_.Fraction) {
          out_.push_back(' ');
          Append(fs_.LongTimeFormat, level + 1);
        }
        break;
    }
  }
}

}  // namespace

std::string FormatDateTimeFields(std::string_view format, const TDateTimeFields& fields,
                                 const TFormatSettings& fs, TFractionStyle style) {
  FieldFormatter f(fields, fs, style);
  // An empty format means "C", the short date followed by the time when there is one.
  f.Append(format.empty() ? std::string_view("C") : format, 1);
  return f.Take();
}

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs) {
  TDateTimeParts p = DecodeDateTime(value);
  TDateTimeFields f;
  f.Year = p.Year, f.Month = p.Month, f.Day = p.Day;
  f.Hour = p.Hour, f.Minute = p.Minute, f.Second = p.Second;
  f.Fraction = static_cast<uint32_t>(p.MSec);
  return FormatDateTimeFields(format, f, fs, TFractionStyle::Milliseconds);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime("c", value, fs);
}

// ---------------------------------------------------------------------------
// Parser

namespace {

enum class DateOrder { MDY, DMY, YMD };

// The first d, m or y decides: "dd.mm.yyyy" is DMY. A format with none of them counts as MDY.
DateOrder GetDateOrder(std::string_view fmt) {
  for (char c : fmt) {
    switch (c) {
      case 'd': case 'D': return DateOrder::DMY;
      case 'm': case 'M': return DateOrder::MDY;
      case 'y': case 'Y': return DateOrder::YMD;
      default: break;
    }
  }
  return DateOrder::MDY;
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// A cursor that moves forward and does not go back when a step fails, so a second attempt at a
// text needs a new Scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void Blanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool Char(char c) {
    Blanks();
    // A zero separator in the settings matches nothing.
    if (c != '\0' && pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Up to four digits (stops once the value reaches 1000).
  bool Number(int& value, int& digits) {
    Blanks();
    size_t start = pos_;
    int v = 0;
    // The limit on v also keeps it at 9999 or less, so the int cannot overflow.
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && v < 1000) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    // The digit count includes leading zeros, which lets ScanDate tell the year "0024" from "24".
    digits = static_cast<int>(pos_ - start);
    if (digits == 0) return false;
    value = v;
    return true;
  }
  // Fraction digits as milliseconds (digits past the third are cut).
  bool Fraction(int& msec) {
    size_t start = pos_;
    int v = 0, n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (n < 3) v = v * 10 + (s_[pos_] - '0');
      ++n, ++pos_;
    }
    if (pos_ == start) return false;
    // Short fractions are scaled up: ".5" is 500 ms and ".05" is 50 ms.
    for (; n < 3; ++n) v *= 10;
    msec = v;
    return true;
  }
  bool Word(std::string_view w) {
    Blanks();
    // An empty marker in the settings must not match, or every time would count as AM.
    if (w.empty() || !StartsWithNoCase(s_, pos_, w)) return false;
    pos_ += w.size();
    return true;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos_ = 0;

 private:
  std::string_view s_;
};

// Reads two or three numbers and assigns them by the order of ShortDateFormat. It may stop before
// the end of the text, so the caller checks what follows.
bool ScanDate(Scanner& sc, TDateTime& value, const TFormatSettings& fs) {
  int n1, n2, n3 = 0, l1, l2, l3 = 0;
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return false;
  int y, m, d, yl;
  const DateOrder order = GetDateOrder(fs.ShortDateFormat);
  if (sc.Char(fs.DateSeparator)) {
    if (!sc.Number(n3, l3)) return false;
    switch (order) {
      case DateOrder::MDY: m = n1, d = n2, y = n3, yl = l3; break;
      case DateOrder::DMY: d = n1, m = n2, y = n3, yl = l3; break;
      default: y = n1, yl = l1, m = n2, d = n3; break;
    }
  } else {
    // Without a third number the current year is used; a YMD order then reads month before day.
    y = CurrentYear(), yl = 4;
    if (order == DateOrder::DMY) d = n1, m = n2;
    else m = n1, d = n2;
  }
  // Expands years typed with one or two digits. In 2024 with a window of 50, base is 1974: 80
  // becomes 1980, while 30 becomes 1930, falls below base and moves to 2030.
  if (y <= 99 && yl <= 2) {
    const int base = CurrentYear() - fs.TwoDigitYearCenturyWindow;
    y += base / 100 * 100;
    if (fs.TwoDigitYearCenturyWindow > 0 && y < base) y += 100;
  }
  // Trailing blanks are consumed so that the caller's AtEnd test holds for "1/2/2024 ".
  sc.Blanks();
  return TryEncodeDate(y, m, d, value);
}

// Minutes and seconds are optional, so "9" is 09:00. Unlike ScanDate it must use up the whole
// text.
bool ScanTime(Scanner& sc, TDateTime& value, const TFormatSettings& fs) {
  int hour, minute = 0, second = 0, msec = 0, l;
  if (!sc.Number(hour, l)) return false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(minute, l)) return false;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(second, l)) return false;
      // Once the decimal separator is read, at least one digit must follow.
      if (sc.Char(fs.DecimalSeparator) && !sc.Fraction(msec)) return false;
    }
  }
  int base = -1;
  if (sc.Word(fs.TimeAMString) || sc.Word("AM")) base = 0;
  else if (sc.Word(fs.TimePMString) || sc.Word("PM")) base = 12;
  if (base >= 0) {
    // With a marker the hour must be 1 to 12. 12 becomes 0 before base is added, so 12 AM is 0 and
    // 12 PM is 12.
    if (hour == 0 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += base;
  }
  sc.Blanks();
  return TryEncodeTime(hour, minute, second, msec, value) && sc.AtEnd();
}

}  // namespace

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  Scanner sc(text);
  TDateTime v;
  if (!ScanDate(sc, v, fs) || !sc.AtEnd()) return false;
  value = v;
  return true;
}

bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  Scanner sc(text);
  TDateTime v;
  if (!ScanTime(sc, v, fs)) return false;
  value = v;
  return true;
}

// Accepts a date, a date with a time, or a time alone. If the first two fail, the text is scanned
// afresh as a time.
bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& fs) {
  Scanner sc(text);
  TDateTime date, time = 0;
  if (!ScanDate(sc, date, fs) || !(sc.AtEnd() || ScanTime(sc, time, fs)))
    return TryStrToTime(text, value, fs);
  value = CombineDateTime(date, time);
  return true;
}

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDateTime(text, v, fs))
    throw EConvertError(Format("'%s' is not a valid date and time", {text}));
  return v;
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDate(text, v, fs)) throw EConvertError(Format("'%s' is not a valid date", {text}));
  return v;
}

TDateTime StrToTime(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToTime(text, v, fs)) throw EConvertError(Format("'%s' is not a valid time", {text}));
  return v;
}

// ---------------------------------------------------------------------------
// SQL time stamp records

bool IsSQLTimeStampBlank(const TSQLTimeStamp& ts) {
  return ts.Year == 0 && ts.Month == 0 && ts.Day == 0 && ts.Hour == 0 && ts.Minute == 0 &&
         ts.Second == 0 && ts.Fraction == 0;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  TSQLTimeStamp ts;
  ts.Year = static_cast<uint16_t>(p.Year);
  ts.Month = static_cast<uint16_t>(p.Month);
  ts.Day = static_cast<uint16_t>(p.Day);
  ts.Hour = static_cast<uint16_t>(p.Hour);
  ts.Minute = static_cast<uint16_t>(p.Minute);
  ts.Second = static_cast<uint16_t>(p.Second);
  // Milliseconds become the record's microseconds: 123 is stored as 123000.
  ts.Fraction = static_cast<uint32_t>(p.MSec) * 1000u;
  return ts;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  // A blank record has year 0, which EncodeDate would refuse, so it maps to 0 first.
  if (IsSQLTimeStampBlank(ts)) return 0;
  TDateTime d = EncodeDate(ts.Year, ts.Month, ts.Day);
  // Digits below a millisecond are dropped: 123456 becomes 123.
  const uint32_t ms = ts.Fraction / 1000u;
  if (ts.Fraction > 999999u)
    throw EConvertError(Format("%d:%d:%d.%d is not a valid time specification",
                               {ts.Hour, ts.Minute, ts.Second, ms}));
  TDateTime t = EncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ms));
  return CombineDateTime(d, t);
}

// Compares the fields from year down to fraction, so the first difference decides. The fields are
// not checked for validity.
int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  const uint32_t x[7] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fraction};
  const uint32_t y[7] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fraction};
  for (int i = 0; i < 7; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Subtracts the offset and carries into the date. The result keeps the source's offset fields, so
// converting it again would shift it twice.
TSQLTimeStampOffset SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& ts) {
  TSQLTimeStampOffset r = ts;
  // A zero offset returns before the date is checked; other offsets throw on an invalid date.
  if (ts.OffsetHour == 0 && ts.OffsetMinute == 0) return r;
  int32_t day = static_cast<int32_t>(EncodeDate(ts.Year, ts.Month, ts.Day)) + DateDelta;
  // For 02:00 at +5:30 this gives 120 - 300 - 30 = -210, which the loops below turn into 1230, or
  // 20:30 on the day before.
  int minutes = ts.Hour * 60 + ts.Minute - ts.OffsetHour * 60;
  minutes += ts.OffsetHour > 0 ? -ts.OffsetMinute : ts.OffsetMinute;
  while (minutes < 0) --day, minutes += 1440;
  while (minutes >= 1440) ++day, minutes -= 1440;
  int y, m, d;
  // Must come before DayNumberToDate, which needs a day of at least 1.
  if (day < 1) throw InvalidDate(0, 0, 0);
  DayNumberToDate(day, y, m, d);
  if (y > 9999) throw InvalidDate(y, m, d);
  r.Year = static_cast<uint16_t>(y);
  r.Month = static_cast<uint16_t>(m);
  r.Day = static_cast<uint16_t>(d);
  r.Hour = static_cast<uint16_t>(minutes / 60);
  r.Minute = static_cast<uint16_t>(minutes % 60);
  return r;
}

// Compares instants, not wall clocks: 12:00 at +2:00 equals 10:00 at +0:00 on the same date.
int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
  TSQLTimeStampOffset x = SQLTimeStampOffsetToUTC(a), y = SQLTimeStampOffsetToUTC(b);
  const int64_t p[7] = {x.Year, x.Month, x.Day, x.Hour, x.Minute, x.Second, x.Fraction};
  const int64_t q[7] = {y.Year, y.Month, y.Day, y.Hour, y.Minute, y.Second, y.Fraction};
  for (int i = 0; i < 7; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& ts,
                              const TFormatSettings& fs) {
  TDateTimeFields f;
  f.Year = ts.Year, f.Month = ts.Month, f.Day = ts.Day;
  f.Hour = ts.Hour, f.Minute = ts.Minute, f.Second = ts.Second;
  // The fraction is passed on in microseconds, so formatting keeps digits that a trip through
  // TDateTime would lose.
  f.Fraction = ts.Fraction;
  return FormatDateTimeFields(format, f, fs, TFractionStyle::Microseconds);
}

// ---------------------------------------------------------------------------
// Zone offsets

namespace {

// Offset in seconds east of UTC at that instant, or 0 if the system cannot convert it.
int64_t OffsetSecondsAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

constexpr int32_t kUnixEpochDay = 719163;  // day number of 1970-01-01

int64_t DateTimeToUnixSeconds(TDateTime value) {
  TDayMSecs ts = DateTimeToTimeStamp(value);
  // Time counts forward from midnight for old dates too: 1969-12-31 23:59:59 is -86400 + 86399 =
  // -1.
  return (static_cast<int64_t>(ts.Date) - kUnixEpochDay) * SecsPerDay + ts.Time / 1000;
}

}  // namespace

int32_t GetTimeZoneOffsetAtUtc(int64_t unixSeconds) {
  // Offsets with odd seconds are cut to whole minutes, toward zero.
  return static_cast<int32_t>(OffsetSecondsAt(unixSeconds) / 60);
}

int32_t GetTimeZoneOffsetAtUtc(TDateTime utc) {
  return GetTimeZoneOffsetAtUtc(DateTimeToUnixSeconds(utc));
}

// wall is the local clock reading counted as if it were UTC. Candidate offsets are gathered first
// and then tested by converting back; the result is in minutes.
int32_t GetTimeZoneOffsetForLocal(int64_t wall) {
  // Candidate offsets: those around the wall-clock time, closed under
  // "the offset at the UTC instant this offset would give".
  std::vector<int64_t> cands;
  auto add = [&](int64_t o) {
    for (int64_t c : cands)
      if (c == o) return;
    cands.push_back(o);
  };
  // Looking a day to either side finds the offsets before and after a nearby clock change.
  add(OffsetSecondsAt(wall - SecsPerDay));
  add(OffsetSecondsAt(wall));
  add(OffsetSecondsAt(wall + SecsPerDay));
  for (int pass = 0; pass < 2; ++pass) {
    // The count is fixed before the loop because add may lengthen the list; new entries are tried
    // in the next pass.
    size_t count = cands.size();
    for (size_t k = 0; k < count; ++k) add(OffsetSecondsAt(wall - cands[k]));
  }
  // A consistent offset names a real instant; of two (an overlap) the larger
  // offset is the earlier instant, the first occurrence.
  bool found = false;
  int64_t best = 0;
  for (int64_t c : cands) {
    // When clocks go back from +2:00 to +1:00, 02:30 happens twice and both offsets pass; 7200
    // wins over 3600.
    if (OffsetSecondsAt(wall - c) == c && (!found || c > best)) {
      best = c;
      found = true;
    }
  }
  if (!found) {
    // A gap: the offset before the forward change is the smaller one.
    for (int64_t c : cands) {
      int64_t o = OffsetSecondsAt(wall - c);
      // When clocks jump from +1:00 to +2:00 at 02:00, 02:30 does not exist: 3600 leads to 7200
      // and 7200 to 3600. The smaller, 3600, is taken.
      if (!found || o < best) best = o, found = true;
    }
  }
  return static_cast<int32_t>(best / 60);
}

int32_t GetTimeZoneOffsetForLocal(TDateTime local) {
  return GetTimeZoneOffsetForLocal(DateTimeToUnixSeconds(local));
}

}  // namespace zq
