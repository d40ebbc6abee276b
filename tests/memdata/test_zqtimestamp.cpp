// SQL time stamps: validation, ordering, conversion to and from date-times,
// formatting, parsing and the Variant forms. Fraction is in microseconds.
#include <gtest/gtest.h>

#include <functional>

#include <random>
#include <sstream>

#include "common/PythonOracle.h"
#include "memdata/ZqTimeStamp.h"

namespace zq {
namespace {

// Narrows each value without checking it, so tests can build impossible stamps such as month 13 or
// 2023-02-29. The braces fill the fields by position, so the argument order here must match the
// field order of TSQLTimeStamp.
TSQLTimeStamp TS(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t f = 0) {
  return TSQLTimeStamp{static_cast<uint16_t>(y),  static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h),  static_cast<uint16_t>(mi), static_cast<uint16_t>(s), f};
}

// The hour carries the sign of the offset and the minutes add to its size, so -5 with 30 means 330
// minutes behind UTC. Fields not named here keep their value from r{}.
TSQLTimeStampOffset TSO(int y, int mo, int d, int h, int mi, int oh, int om) {
  TSQLTimeStampOffset r{};
  r.Year = static_cast<uint16_t>(y), r.Month = static_cast<uint16_t>(mo), r.Day = static_cast<uint16_t>(d);
  r.Hour = static_cast<uint16_t>(h), r.Minute = static_cast<uint16_t>(mi);
  r.OffsetHour = static_cast<int16_t>(oh), r.OffsetMinute = static_cast<int16_t>(om);
  return r;
}

// Returns the text of an EConvertError, or the marker "no error" when f returns normally. Another
// exception type passes through and fails the test, so comparing against the marker with EXPECT_NE
// proves that an EConvertError was raised.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ZqTimeStamp, Validation) {
  // A zero date is accepted together with a time or a lone fraction, although a zero month with a
  // real year is rejected below.
  EXPECT_NO_THROW(ValidateSQLTimeStamp(TS(0, 0, 0, 0, 0, 0, 5)));
  EXPECT_NO_THROW(ValidateSQLTimeStamp(TS(0, 0, 0, 10, 0, 0)));
  // 2023 is not a leap year. A bad date is quoted in the message, while the bad hour in the next
  // check gives a fixed text.
  EXPECT_EQ(Message([] { ValidateSQLTimeStamp(TS(2023, 2, 29)); }),
            "Invalid date/timestamp : \"2023-02-29\"");
  EXPECT_EQ(Message([] { ValidateSQLTimeStamp(TS(2024, 1, 1, 24, 0, 0)); }),
            "Invalid SQL date/time values");
  EXPECT_NE(Message([] { ValidateSQLTimeStamp(TS(2024, 13, 1)); }), "no error");
  EXPECT_NE(Message([] { ValidateSQLTimeStamp(TS(2024, 0, 1)); }), "no error");
  EXPECT_NO_THROW(ValidateSQLTimeStamp(TS(2024, 2, 29, 23, 59, 59, 999999)));

  // The offset range runs from -14:00 to +14:00 inclusive. At 14 hours a single extra minute is
  // too much on either side, which is why -14 with 1 must fail.
  EXPECT_NO_THROW(ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, -14, 0)));
  EXPECT_NO_THROW(ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, 14, 0)));
  EXPECT_EQ(Message([] { ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, 14, 30)); }),
            "Invalid SQL date/time values");
  EXPECT_NE(Message([] { ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, 15, 0)); }), "no error");
  EXPECT_NE(Message([] { ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, -14, 1)); }), "no error");
  EXPECT_NO_THROW(ValidateSQLTimeStampOffset(TSO(2024, 1, 1, 0, 0, 5, 30)));
  // With an offset stamp, the same bad date gives the fixed text rather than the quoted one.
  EXPECT_EQ(Message([] { ValidateSQLTimeStampOffset(TSO(2023, 2, 29, 0, 0, 1, 0)); }),
            "Invalid SQL date/time values");

  EXPECT_TRUE(IsValidSQLTimeStamp(TS(2024, 2, 29, 23, 59, 59)));
  EXPECT_FALSE(IsValidSQLTimeStamp(TS(2023, 2, 29)));
  EXPECT_TRUE(IsSQLTimeStampBlank(TS(0, 0, 0)));
  // One microsecond is enough to make a stamp count as not blank.
  EXPECT_FALSE(IsSQLTimeStampBlank(TS(0, 0, 0, 0, 0, 0, 1)));
}

TEST(ZqTimeStamp, OrderingAndUtcShift) {
  EXPECT_EQ(CompareSQLTimeStamps(TS(2024, 1, 1), TS(2024, 1, 1)), 0);
  // The result is exactly 1, 0 or -1, whether the stamps differ by a microsecond or by an hour.
  EXPECT_EQ(CompareSQLTimeStamps(TS(2024, 1, 1, 0, 0, 0, 1), TS(2024, 1, 1)), 1);
  EXPECT_EQ(CompareSQLTimeStamps(TS(2023, 12, 31, 23), TS(2024, 1, 1)), -1);
  // Offsets are taken into account: 10:00 at +2:00 and 08:00 at +0:00 are the same instant.
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(2024, 1, 1, 10, 0, 2, 0), TSO(2024, 1, 1, 8, 0, 0, 0)), 0);
  // 00:30 less one hour is 23:30 on the day before, so the shift has to carry through day, month
  // and year. Packing the date as year * 10000 + month * 100 + day checks all three at once.
  TSQLTimeStampOffset u = SQLTimeStampOffsetToUTC(TSO(2024, 1, 1, 0, 30, 1, 0));
  EXPECT_EQ(u.Year * 10000 + u.Month * 100 + u.Day, 20231231);
  EXPECT_EQ(u.Hour * 100 + u.Minute, 2330);
  // Negative offsets carry the minutes with the sign of the hour.
  TSQLTimeStampOffset ny{};
  // -330 splits into hour -5 and minute 30, and reading it back must give -330 rather than -270.
  SetSQLTimeStampOffsetMinutes(ny, -330);
  EXPECT_EQ(ny.OffsetHour, -5);
  EXPECT_EQ(ny.OffsetMinute, 30);
  EXPECT_EQ(SQLTimeStampOffsetMinutes(ny), -330);
  // A negative offset is added to reach UTC: 22:00 plus 5:30 is 27:30, which is 03:30 on the first
  // day of 2025.
  u = SQLTimeStampOffsetToUTC(TSO(2024, 12, 31, 22, 0, -5, 30));
  EXPECT_EQ(u.Year * 10000 + u.Month * 100 + u.Day, 20250101);
  EXPECT_EQ(u.Hour * 100 + u.Minute, 330);
}

TEST(ZqTimeStamp, DateTimeConversions) {
  EXPECT_EQ(SQLTimeStampToDateTime(TS(0, 0, 0)), 0.0);
  // Microseconds: 1500 is 1.5 ms, valid; sub-millisecond digits are dropped.
  TDateTime v = SQLTimeStampToDateTime(TS(2024, 3, 5, 12, 0, 0, 1500));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5) + EncodeTime(12, 0, 0, 1));
  // 1000000 microseconds become 1000 milliseconds, one above the largest valid value. The message
  // prints the parts without padding.
  EXPECT_EQ(Message([] { SQLTimeStampToDateTime(TS(2024, 3, 5, 12, 0, 0, 1000000)); }),
            "12:0:0.1000 is not a valid time specification");
  // This stamp passes ValidateSQLTimeStamp, yet it cannot be converted, because a zero date with a
  // time set has no date-time value.
  EXPECT_EQ(Message([] { SQLTimeStampToDateTime(TS(0, 0, 0, 10, 0, 0)); }),
            "0-0-0 is not a valid date specification");
  TSQLTimeStamp ts = DateTimeToSQLTimeStamp(EncodeDate(2024, 3, 5) + EncodeTime(1, 2, 3, 456));
  EXPECT_EQ(CompareSQLTimeStamps(ts, TS(2024, 3, 5, 1, 2, 3, 456000)), 0);
  // Before 1899-12-30 the time counts forward from midnight.
  ts = DateTimeToSQLTimeStamp(-1.5);
  EXPECT_EQ(CompareSQLTimeStamps(ts, TS(1899, 12, 29, 12, 0, 0)), 0);
  EXPECT_EQ(SQLTimeStampToDateTime(ts), -1.5);
}

TEST(ZqTimeStamp, Formatting) {
  // Held as a separate object because ShortDateFormat is changed further down.
  TFormatSettings fs = DefaultFormatSettings();
  const TSQLTimeStamp t = TS(2024, 3, 5, 14, 7, 9, 45000);
  EXPECT_EQ(SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzz", t, fs), "2024-03-05 14:07:09.045");
  // Here mm follows an hour and so prints the minutes, 07, whereas after yyyy in the check above
  // it prints the month.
  EXPECT_EQ(SQLTimeStampToStr("hh:mm AM/PM", t, fs), "02:07 PM");
  EXPECT_EQ(SQLTimeStampToStr("h:mm a/p", t, fs), "2:07 p");
  // An empty format prints the date alone when the time is zero. A single microsecond brings the
  // time part in, even though the fraction itself is not shown.
  EXPECT_EQ(SQLTimeStampToStr("", TS(2024, 3, 5), fs), "2024-03-05");
  EXPECT_EQ(SQLTimeStampToStr("", TS(2024, 3, 5, 0, 0, 0, 1), fs), "2024-03-05 00:00:00");
  EXPECT_EQ(SQLTimeStampToStr("y yy yyy yyyy", TS(2005, 1, 1), fs), "05 05 2005 2005");
  EXPECT_EQ(SQLTimeStampToStr("yyyy", TS(33, 1, 1), fs), "0033");
  // Eight z give seven digits: the six of the microseconds and one zero of padding. Shorter runs
  // keep the leading digits, so zzz gives 123.
  EXPECT_EQ(SQLTimeStampToStr("zzzzzzzz", TS(2024, 1, 1, 0, 0, 0, 123456), fs), "1234560");
  EXPECT_EQ(SQLTimeStampToStr("zzz", TS(2024, 1, 1, 0, 0, 0, 123456), fs), "123");
  EXPECT_EQ(SQLTimeStampToStr("zzzzzz", TS(2024, 1, 1, 0, 0, 0, 5), fs), "000005");
  // On the twelve-hour clock both hour 0 and hour 12 print as 12.
  EXPECT_EQ(SQLTimeStampToStr("h AM/PM", TS(2024, 1, 1, 0), fs), "12 AM");
  EXPECT_EQ(SQLTimeStampToStr("h AM/PM", TS(2024, 1, 1, 12), fs), "12 PM");
  // ddddd expands to ShortDateFormat, which here contains c, itself a format that would expand
  // again. The nested c prints nothing, so the result ends after the space.
  fs.ShortDateFormat = "yyyy c";
  EXPECT_EQ(SQLTimeStampToStr("ddddd", TS(2024, 1, 1), fs), "2024 ");
  EXPECT_THROW(SQLTimeStampToStr("dddd", TS(2023, 2, 29), fs), EConvertError);
}

TEST(ZqTimeStamp, ExtractTimeFraction) {
  const TFormatSettings& fs = DefaultFormatSettings();
  // The last argument is the least number of digits: .5 is padded to 500, but .1234 is not cut and
  // gives 1234. A caller must therefore allow for longer fractions.
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 10:20:30.5", fs, 3), 500);
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 10:20:30.1234", fs, 3), 1234);
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 10:20:30", fs, 3), 0);
  // The PM marker after the digits is not counted as part of the fraction.
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 1:20:30.25 PM", fs, 3), 250);
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 10:20:00.75", fs, 3), 750);
  EXPECT_EQ(ExtractTimeFraction("2024-03-05 10:20:05.75", fs, 3), 750);
  // Text with no time in it gives 0, while eleven fraction digits, more than a 32-bit integer can
  // hold, raise.
  EXPECT_EQ(ExtractTimeFraction("nonsense", fs, 3), 0);
  EXPECT_THROW(ExtractTimeFraction("2024-03-05 10:20:30.12345678901", fs, 3), EConvertError);
}

TEST(ZqTimeStamp, Parsing) {
  // Starting from a stamp that is not blank shows what a failure does to the output: empty text
  // leaves it alone, and unreadable text blanks it.
  TSQLTimeStamp ts = TS(1, 1, 1);
  EXPECT_FALSE(TryStrToSQLTimeStamp("", ts));
  EXPECT_EQ(ts.Year, 1);  // unchanged
  EXPECT_FALSE(TryStrToSQLTimeStamp("not a date", ts));
  EXPECT_TRUE(IsSQLTimeStampBlank(ts));
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 10:20:30.123456", ts));
  EXPECT_EQ(CompareSQLTimeStamps(ts, TS(2024, 3, 5, 10, 20, 30, 123456)), 0);
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 10:20:30.5", ts));
  EXPECT_EQ(ts.Fraction, 500000u);
  // Seven digits, 0000015, are cut to 000001, so the fraction is 1 and is not rounded up to 2.
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 10:20:30.0000015", ts));
  EXPECT_EQ(ts.Fraction, 1u);  // cut past microseconds
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05", ts));
  EXPECT_EQ(CompareSQLTimeStamps(ts, TS(2024, 3, 5)), 0);
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 10:20:30.123", ts));
  EXPECT_EQ(ts.Fraction, 123000u);
  // Leading zeros hold their place: 000789 is 789 microseconds, whereas .123 above is scaled up to
  // 123000.
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 10:20:30.000789", ts));
  EXPECT_EQ(ts.Fraction, 789u);
  EXPECT_FALSE(TryStrToSQLTimeStamp("2024-02-30 10:20:30", ts));
  EXPECT_TRUE(IsSQLTimeStampBlank(ts));
  // Seconds may be left out and then count as zero.
  TFormatSettings fs = DefaultFormatSettings();
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  ASSERT_TRUE(TryStrToSQLTimeStampFmt("05.03.2024 10:20", fs, ts));
  EXPECT_EQ(CompareSQLTimeStamps(ts, TS(2024, 3, 5, 10, 20)), 0);
}

// Random microsecond time stamps: text against Python's strftime, parsing
// back, and the date-time value against Python's arithmetic.
TEST(ZqTimeStamp, MicrosecondTextMatchesPython) {
  // The fixed seed makes the generator's sequence repeatable. The order in which the arguments of
  // TS draw from it is up to the compiler, so the test sends Python the stored stamps.
  std::mt19937 rng(11);
  std::vector<TSQLTimeStamp> stamps;
  std::ostringstream in;
  for (int i = 0; i < 5000; ++i) {
    // Years 1 to 9999 are the range of Python's datetime, and DaysInMonth keeps the day valid.
    int y = 1 + static_cast<int>(rng() % 9999), m = 1 + static_cast<int>(rng() % 12);
    int d = 1 + static_cast<int>(rng() % DaysInMonth(y, m));
    stamps.push_back(TS(y, m, d, static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                        static_cast<int>(rng() % 60), rng() % 1000000));
    const auto& t = stamps.back();
    in << t.Year << ' ' << t.Month << ' ' << t.Day << ' ' << t.Hour << ' ' << t.Minute << ' '
       << t.Second << ' ' << t.Fraction << '\n';
  }
  // Python drops the microseconds below a millisecond before subtracting, to match
  // SQLTimeStampToDateTime. The year is padded with %04d because strftime does not pad short years
  // on every platform.
  const char* script = R"(
import sys, datetime
base = datetime.datetime(1899, 12, 30)
for line in sys.stdin:
    y, m, d, h, n, s, f = map(int, line.split())
    t = datetime.datetime(y, m, d, h, n, s, f)
    days = (t.replace(microsecond=f // 1000 * 1000) - base) / datetime.timedelta(milliseconds=1)
    print('%04d' % y + t.strftime('-%m-%d %H:%M:%S.%f'), int(days))
)";
  auto lines = zqtest::RunPythonOracle(script, in.str());
  // Checked first, since the loop indexes both lists with the same number.
  ASSERT_EQ(lines.size(), stamps.size());
  for (size_t i = 0; i < stamps.size(); ++i) {
    const std::string text = SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzzzzz", stamps[i]);
    // The added space is the separator that print writes, so the text must end exactly there. The
    // millisecond count starts right after it.
    ASSERT_EQ(text + " ", lines[i].substr(0, text.size() + 1));
    TSQLTimeStamp back;
    ASSERT_TRUE(TryStrToSQLTimeStamp(text, back)) << text;
    ASSERT_EQ(CompareSQLTimeStamps(back, stamps[i]), 0) << text;
    // Whole milliseconds since 1899-12-30, as Python counts them.
    const long long ms = std::stoll(lines[i].substr(text.size() + 1));
    TDayMSecs split = DateTimeToTimeStamp(SQLTimeStampToDateTime(stamps[i]));
    // C++ division rounds toward zero, but days before the base date must round down. For ms = -1
    // this gives day -1, and rem becomes 86399999.
    const long long days = ms >= 0 ? ms / 86400000LL : -((-ms + 86399999LL) / 86400000LL);
    const long long rem = ms - days * 86400000LL;
    ASSERT_EQ(split.Date - DateDelta, days) << text;
    ASSERT_EQ(split.Time, rem) << text;
  }
}

TEST(ZqTimeStamp, Variants) {
  Variant v = VarSQLTimeStampCreate(TS(2024, 3, 5, 1, 2, 3, 4));
  EXPECT_TRUE(VarIsSQLTimeStamp(v));
  EXPECT_EQ(CompareSQLTimeStamps(VarToSQLTimeStamp(v), TS(2024, 3, 5, 1, 2, 3, 4)), 0);
  Variant copy = v;
  EXPECT_EQ(VarCompareValue(copy, v), TVarCompareResult::Equal);
  // This form of VarSQLTimeStampCreate writes into an existing Variant.
  Variant keep = Variant::Integer(9);
  EXPECT_THROW(VarSQLTimeStampCreate(keep, TS(2023, 2, 29)), EConvertError);
  EXPECT_EQ(keep.ToInt32(), 9);  // unchanged after the failure
  EXPECT_TRUE(IsSQLTimeStampBlank(VarToSQLTimeStamp(Variant::Null())));
  EXPECT_TRUE(IsSQLTimeStampBlank(VarToSQLTimeStamp(Variant())));
  // Half a day added to the date becomes 12:00.
  EXPECT_EQ(CompareSQLTimeStamps(VarToSQLTimeStamp(Variant::Date(EncodeDate(2024, 3, 5) + 0.5)),
                                 TS(2024, 3, 5, 12)),
            0);
  // Text is not parsed here and an offset stamp is not reduced to a plain one; both raise a cast
  // error.
  EXPECT_THROW(VarToSQLTimeStamp(Variant::String("2024-03-05")), EVariantTypeCastError);
  EXPECT_THROW(VarToSQLTimeStamp(VarSQLTimeStampOffsetCreate(TSO(2024, 1, 1, 0, 0, 1, 0))),
               EVariantTypeCastError);
  // A DATETIME(6) value reaches every date form without raising.
  Variant dt6 = VarSQLTimeStampCreate(TS(2024, 3, 5, 10, 20, 30, 789));
  EXPECT_NO_THROW(dt6.ToDateTime());
  EXPECT_EQ(dt6.ToAnsiString(), "2024-03-05 10:20:30");
}

}  // namespace
}  // namespace zq
