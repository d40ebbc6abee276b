// Calendar arithmetic, date/time text and zone offsets, checked against
// Python's datetime and zoneinfo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

#include "common/PythonOracle.h"
#include "support/DateTime.h"

namespace zq {
namespace {

// Checks calendar arithmetic, date and time text, and time zone offsets against Python's datetime
// and zoneinfo, with fixed cases for rules of the library's own. The large tests share one
// pattern: build many inputs, write them one per line, run a Python script over them once, and
// compare its answers with the local results. Random inputs come from generators with fixed seeds,
// so a failure can be repeated. The zone tests change the TZ variable of the whole process through
// ScopedTz, which must stay alive while offsets are computed.
TEST(DateTime, DayNumbersMatchPythonOrdinals) {
  // Every 97th day over the whole calendar plus the ends of each year.
  std::ostringstream in;
  // 3652059 is the ordinal of 9999-12-31, the last day Python's calendar knows.
  for (int32_t n = 1; n <= 3652059; n += 97) in << n << '\n';
  // The "Y" tells the script to answer with 31 December of that year instead of reading a day
  // number.
  for (int y = 1; y <= 9999; y += 7) in << "Y" << y << '\n';
  const char* script = R"(
import sys, datetime
for line in sys.stdin:
    line = line.strip()
    if line[0] == 'Y':
        y = int(line[1:])
        d = datetime.date(y, 12, 31)
        print(d.toordinal(), y, 12, 31)
    else:
        d = datetime.date.fromordinal(int(line))
        print(int(line), d.year, d.month, d.day)
)";
  auto lines = zqtest::RunPythonOracle(script, in.str());
  // The input has 37,651 day numbers and 1,429 years. Without this check an empty answer would let
  // the loop below pass without testing anything.
  ASSERT_GT(lines.size(), 37000u);
  for (const auto& l : lines) {
    std::istringstream s(l);
    int32_t n;
    int y, m, d;
    s >> n >> y >> m >> d;
    ASSERT_EQ(DayNumber(y, m, d), n) << l;
    int yy, mm, dd;
    DayNumberToDate(n, yy, mm, dd);
    // Packs the date into one number, such as 20240305 for 2024-03-05, so one check covers all
    // three fields.
    ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d) << l;
  }
  EXPECT_EQ(DayNumber(1, 1, 1), 1);
  // DateDelta is the day number of the date whose floating value is 0.
  EXPECT_EQ(DayNumber(1899, 12, 30), DateDelta);
}

TEST(DateTime, LeapYearsAndValidationMatchPython) {
  std::ostringstream in;
  std::mt19937 rng(7);
  std::vector<std::array<int, 3>> dates;
  for (int i = 0; i < 20000; ++i) {
    // The ranges overshoot on both sides: years 0 to 10000, months 0 to 13 and days 0 to 32, so
    // invalid dates are well represented.
    dates.push_back({static_cast<int>(rng() % 10001), static_cast<int>(rng() % 14),
                     static_cast<int>(rng() % 33)});
  }
  dates.push_back({2023, 2, 29});
  dates.push_back({2024, 2, 29});
  // 1900 is divisible by 100 but not by 400, so it has no 29 February; 2000 below has one.
  dates.push_back({1900, 2, 29});
  dates.push_back({2000, 2, 29});
  for (auto& d : dates) in << d[0] << ' ' << d[1] << ' ' << d[2] << '\n';
  const char* script = R"(
import sys, datetime, calendar
for line in sys.stdin:
    y, m, d = map(int, line.split())
    try:
        datetime.date(y, m, d); ok = 1
    except ValueError:
        ok = 0
    print(ok, int(y >= 1 and calendar.isleap(y)))
)";
  auto lines = zqtest::RunPythonOracle(script, in.str());
  ASSERT_EQ(lines.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    TDateTime v;
    const bool ok = TryEncodeDate(dates[i][0], dates[i][1], dates[i][2], v);
    // Each answer is two digits with a blank between them: validity at index 0, leap year at index
    // 2.
    EXPECT_EQ(ok ? "1" : "0", lines[i].substr(0, 1)) << dates[i][0] << '-' << dates[i][1] << '-' << dates[i][2];
    // The script reports 0 for years below 1 without asking the calendar, so there is nothing to
    // compare for them.
    if (dates[i][0] >= 1) {
      EXPECT_EQ(IsLeapYear(dates[i][0]) ? '1' : '0', lines[i][2]);
    }
  }
  TDateTime v;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(23, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(23, 59, 59, 1000, v));
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  try {
    EncodeDate(2023, 2, 29);
  } catch (const EConvertError& e) {
    // The numbers appear without zero padding: 2023-2-29.
    EXPECT_STREQ(e.what(), "2023-2-29 is not a valid date specification");
  }
  try {
    EncodeTime(24, 0, 0, 0);
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "24:0:0.0 is not a valid time specification");
  }
}

TEST(DateTime, FloatingValuesAndTimeStamps) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  // The fraction is a time of day whatever the sign: day -1 at noon is -1 with 0.5 added to its
  // size, so -1.5 and not -0.5.
  EXPECT_EQ(CombineDateTime(EncodeDate(1899, 12, 29), EncodeTime(12, 0, 0, 0)), -1.5);
  TDayMSecs ts = DateTimeToTimeStamp(-1.5);
  EXPECT_EQ(ts.Date, DateDelta - 1);
  // Half a day is 12 * 3600 * 1000 = 43200000 milliseconds.
  EXPECT_EQ(ts.Time, 43200000);
  EXPECT_EQ(TimeStampToDateTimeRaw(ts), -1.5);
  ts = DateTimeToTimeStamp(EncodeTime(23, 59, 59, 999));
  EXPECT_EQ(ts.Time, 86399999);
  EXPECT_EQ(ts.Date, DateDelta);
  // Days count from Sunday as 1.
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 5)), 3);  // Tuesday
  EXPECT_EQ(DayOfWeek(-1.5), 6);                    // 1899-12-29, a Friday
  EXPECT_THROW(DateTimeToTimeStamp(std::nan("")), EConvertError);
}

// Random time stamps through TDateTime and the formatter, against strftime.
TEST(DateTime, FormattingMatchesStrftime) {
  std::mt19937_64 rng(20240305);
  std::ostringstream in;
  std::vector<TDateTime> values;
  const int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    int y = 1 + static_cast<int>(rng() % 9999), m = 1 + static_cast<int>(rng() % 12);
    int d = 1 + static_cast<int>(rng() % DaysInMonth(y, m));
    int h = static_cast<int>(rng() % 24), n = static_cast<int>(rng() % 60), s = static_cast<int>(rng() % 60);
    int ms = static_cast<int>(rng() % 1000);
    // Every tenth value falls on midnight, because the empty format leaves out the time there.
    if (i % 10 == 0) h = n = s = ms = 0;
    values.push_back(CombineDateTime(EncodeDate(y, m, d), EncodeTime(h, n, s, ms)));
    in << y << ' ' << m << ' ' << d << ' ' << h << ' ' << n << ' ' << s << ' ' << ms << '\n';
  }
  const char* script = R"(
import sys, datetime
for line in sys.stdin:
    y, m, d, h, n, s, ms = map(int, line.split())
    t = datetime.datetime(y, m, d, h, n, s, ms * 1000)
    Y = '%04d' % y
    a = Y + t.strftime('-%m-%d %H:%M:%S') + '.%03d' % ms
    b = t.strftime('%A, %B ') + str(d) + ', ' + Y
    c = t.strftime('%a %b %y ') + '%d:%d:%d' % (h, n, s)
    e = t.strftime('%I:%M %p') + ' ' + ('%d:%02d ' % (h % 12 or 12, n)) + ('a' if h < 12 else 'p')
    f = Y + t.strftime('-%m-%d') + ('' if (h, n, s, ms) == (0, 0, 0, 0) else t.strftime(' %H:%M:%S'))
    print('|'.join([a, b, c, e, f]))
)";
  // The script pads the year itself with '%04d', since the padding of strftime's %Y for years
  // below 1000 depends on the C library.
  auto lines = zqtest::RunPythonOracle(script, in.str());
  ASSERT_EQ(lines.size(), values.size());
  const TFormatSettings& fs = DefaultFormatSettings();
  for (size_t i = 0; i < values.size(); ++i) {
    // The five pieces must keep the order in which the script joins them: a, b, c, e, f. In the
    // fourth, mm follows hh and therefore means minutes, not the month.
    std::string got = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", values[i], fs) + "|" +
                      FormatDateTime("dddd, mmmm d, yyyy", values[i], fs) + "|" +
                      FormatDateTime("ddd mmm yy h:n:s", values[i], fs) + "|" +
                      FormatDateTime("hh:mm AM/PM h:mm a/p", values[i], fs) + "|" +
                      FormatDateTime("", values[i], fs);
    ASSERT_EQ(got, lines[i]) << "value " << i;
  }
}

TEST(DateTime, FormatterElements) {
  const TFormatSettings& fs = DefaultFormatSettings();
  // Small fields and an hour of 0 make padding and the 12-hour clock visible.
  TDateTime v = CombineDateTime(EncodeDate(2005, 7, 4), EncodeTime(0, 5, 6, 7));
  EXPECT_EQ(FormatDateTime("y yy yyy yyyy", v, fs), "05 05 2005 2005");
  EXPECT_EQ(FormatDateTime("m mm mmm mmmm", v, fs), "7 07 Jul July");
  // Hour 0 shows as 12 on the 12-hour clock.
  EXPECT_EQ(FormatDateTime("hh:mm AM/PM", v, fs), "12:05 AM");
  EXPECT_EQ(FormatDateTime("h ampm", v, fs), "12 AM");
  EXPECT_EQ(FormatDateTime("aaa aaaa", v, fs), "Mon Monday");
  // Text in either kind of quotes is copied as it stands, even when it looks like a format
  // element.
  EXPECT_EQ(FormatDateTime("\"yyyy\" 'mm' z zzz", v, fs), "yyyy mm 7 007");
  EXPECT_EQ(FormatDateTime("ddddd t tt", v, fs), "2005-07-04 00:05 00:05:06");
  EXPECT_EQ(FormatDateTime("dddddd", v, fs), "Monday, July 4, 2005");
  // The slash stands for the DateSeparator setting, which is "-" here.
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd", v, fs), "2005-07-04");
  TFormatSettings nosep = fs;
  // A NUL separator means none at all, so the digits run together.
  nosep.DateSeparator = '\0';
  nosep.TimeSeparator = '\0';
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn", v, nosep), "20050704 0005");
  // An expansion inside an expansion produces nothing.
  TFormatSettings nested = fs;
  nested.ShortDateFormat = "yyyy c";
  // One blank comes from the format and the other is left over from the nested c, whose date and
  // time are dropped.
  EXPECT_EQ(FormatDateTime("ddddd", v, nested), "2005  ");
  EXPECT_EQ(FormatDateTime("é yyyy", v, fs), "é 2005");
}

TEST(DateTime, ParsingRoundTripsAndRejects) {
  const TFormatSettings& fs = DefaultFormatSettings();
  TDateTime v;
  ASSERT_TRUE(TryStrToDateTime("2024-03-05 14:07:09", v, fs));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v, fs), "2024-03-05 14:07:09.000");
  ASSERT_TRUE(TryStrToDateTime("2024-03-05 14:07:09.5", v, fs));
  // The digits after the point are a decimal fraction of a second, so .5 is 500 milliseconds and
  // not 5.
  EXPECT_EQ(FormatDateTime("zzz", v, fs), "500");
  ASSERT_TRUE(TryStrToDateTime("2024-03-05 1:20:30 PM", v, fs));
  EXPECT_EQ(FormatDateTime("hh:nn:ss", v, fs), "13:20:30");
  ASSERT_TRUE(TryStrToDateTime("  2024-3-5  ", v, fs));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5));
  ASSERT_TRUE(TryStrToTime("10:20", v, fs));
  EXPECT_EQ(v, EncodeTime(10, 20, 0, 0));
  ASSERT_TRUE(TryStrToDateTime("10:20:30", v, fs));
  // A time without a date is accepted and falls on day 0, so it equals the bare time value.
  EXPECT_EQ(v, EncodeTime(10, 20, 30, 0));
  EXPECT_FALSE(TryStrToDateTime("2023-02-29", v, fs));
  EXPECT_FALSE(TryStrToDateTime("2024-01-01 24:00:00", v, fs));
  EXPECT_FALSE(TryStrToDateTime("2024-01-01 10:00:00 x", v, fs));
  EXPECT_FALSE(TryStrToDateTime("", v, fs));
  EXPECT_FALSE(TryStrToDateTime("abc", v, fs));
  // With a PM mark the hour cannot be 13.
  EXPECT_FALSE(TryStrToTime("13:00 PM", v, fs));
  EXPECT_THROW(StrToDateTime("nope", fs), EConvertError);

  TFormatSettings dmy = fs;
  // The parser takes the order of the fields from ShortDateFormat: 05.03.2024 is 5 March here, and
  // 3/5/2024 under m/d/yyyy below is the same day.
  dmy.ShortDateFormat = "dd.mm.yyyy";
  dmy.DateSeparator = '.';
  ASSERT_TRUE(TryStrToDate("05.03.2024", v, dmy));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5));
  TFormatSettings mdy = fs;
  mdy.ShortDateFormat = "m/d/yyyy";
  mdy.DateSeparator = '/';
  ASSERT_TRUE(TryStrToDate("3/5/2024", v, mdy));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5));
}

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ was set at all, because an empty TZ and a missing one are different
    // states to restore.
    had_ = old != nullptr;
    // Copies the text, since setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DateTime, ZoneOffsetsMatchZoneinfo) {
  // Two zones with summer time, east and west of UTC, and one at a constant 330 minutes, which is
  // not a whole number of hours.
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
    ScopedTz tz(zone);
    // Every 40 minutes of 2021 and 2022 (both change days each year) plus
    // random instants from 1971 to 2037, as UTC instants and as wall clocks.
    std::vector<int64_t> secs;
    // From 2021-01-01 up to, but not including, 2023-01-01, both UTC.
    for (int64_t t = 1609459200; t < 1672531200; t += 2400) secs.push_back(t);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 5000; ++i) secs.push_back(31536000 + static_cast<int64_t>(rng() % 2085000000));
    std::ostringstream in;
    for (int64_t t : secs) in << t << '\n';
    // The zone name is spliced in between two raw strings, so each zone runs its own script.
    std::string script = std::string(R"(
import sys, datetime, zoneinfo
tz = zoneinfo.ZoneInfo(")") + zone + R"(")
utc = datetime.timezone.utc
epoch = datetime.datetime(1970, 1, 1)
for line in sys.stdin:
    t = int(line)
    a = datetime.datetime.fromtimestamp(t, tz).utcoffset()
    wall = (epoch + datetime.timedelta(seconds=t)).replace(tzinfo=tz, fold=0)
    b = wall.utcoffset()
    print(a // datetime.timedelta(minutes=1), b // datetime.timedelta(minutes=1))
)";
    auto lines = zqtest::RunPythonOracle(script, in.str());
    ASSERT_EQ(lines.size(), secs.size()) << zone;
    size_t mismatches = 0;
    // Stops after ten mismatches, so that a general error does not flood the log with thousands of
    // lines.
    for (size_t i = 0; i < secs.size() && mismatches < 10; ++i) {
      std::ostringstream got;
      // The same number is used twice: first as a UTC instant, then as a wall clock counted in
      // seconds from 1970-01-01 00:00 local time. The script's fold=0 picks the offset before the
      // change in both gaps and overlaps, the rule the next test pins.
      got << GetTimeZoneOffsetAtUtc(secs[i]) << ' ' << GetTimeZoneOffsetForLocal(secs[i]);
      if (got.str() != lines[i]) {
        ++mismatches;
        ADD_FAILURE() << zone << " t=" << secs[i] << " got " << got.str() << " want " << lines[i];
      }
    }
  }
}

TEST(DateTime, ZoneOffsetGapAndOverlapRule) {
  ScopedTz tz("Europe/Berlin");
  // 2021-03-28 02:30 does not exist: the offset before the change (+60).
  TDateTime gap = CombineDateTime(EncodeDate(2021, 3, 28), EncodeTime(2, 30, 0, 0));
  // Clocks jump from 02:00 to 03:00 that night.
  EXPECT_EQ(GetTimeZoneOffsetForLocal(gap), 60);
  // 2021-10-31 02:30 happens twice: the first occurrence (+120).
  TDateTime overlap = CombineDateTime(EncodeDate(2021, 10, 31), EncodeTime(2, 30, 0, 0));
  // 02:30 comes first in summer time and an hour later again in winter time, at +60.
  EXPECT_EQ(GetTimeZoneOffsetForLocal(overlap), 120);
  // Midnight UTC on 1 July lies in summer time.
  EXPECT_EQ(GetTimeZoneOffsetAtUtc(CombineDateTime(EncodeDate(2021, 7, 1), 0)), 120);
}

}  // namespace
}  // namespace zq
