// Date and time converters: zone offsets against Python's zoneinfo with TZ
// fixed per case (a time stamp with an offset made local, a local value
// given its offset, across gaps and overlaps), text forms, checks and
// substitutes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <sstream>

#include "ConvFixture.h"
#include "TypeMapEnvironment.h"
#include "common/PythonOracle.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks date and time converters in three ways: zone arithmetic against a Python oracle, a table
// of single conversions with their expected status and value, and raw byte and variant
// destinations. Each check fills a source Slot, calls Convert and compares what the destination
// holds. Results that involve an offset depend on the process-wide TZ, so a ZoneFixture must be
// alive around those calls. Registering the environment during static initialization sets up the
// type map before the first test runs; GoogleTest takes ownership of the object.
const auto* const kConvDatesEnv = ::testing::AddGlobalTestEnvironment(new TypeMapEnvironment);

// Sets TZ for the life of the object.
class ZoneFixture {
 public:
  explicit ZoneFixture(const std::string& zone) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // flag tells an unset TZ from an empty one.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone.c_str(), 1);
    // Makes the C library read the changed TZ; without it, local time functions could go on using
    // the previous zone.
    tzset();
  }
  // Restores the earlier state, also when a failed ASSERT leaves the test early.
  ~ZoneFixture() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Answers one line per input line. An offset's minutes take the sign of its hours, so -5 and 30
// mean -330 minutes, and -210 minutes are printed as "-3 30". The datetime values keep the default
// fold of 0, which selects the offset in force before the change for both gaps and overlaps: in
// Berlin 02:30 gives +1:00 on 31 March 2024 and +2:00 on 27 October.
const char* kZoneOracle = R"PY(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
for line in sys.stdin:
    kind, zone, y, mo, d, h, mi, s, oh, om = line.split()
    y, mo, d, h, mi, s, oh, om = map(int, (y, mo, d, h, mi, s, oh, om))
    z = ZoneInfo(zone)
    if kind == 'tolocal':
        r = oh * 60 + om if oh >= 0 else oh * 60 - om
        t = datetime(y, mo, d, h, mi, s, tzinfo=timezone(timedelta(minutes=r))).astimezone(z)
        print(t.year, t.month, t.day, t.hour, t.minute, t.second)
    else:
        m = int(datetime(y, mo, d, h, mi, s, tzinfo=z).utcoffset().total_seconds()) // 60
        print(int(m / 60), abs(m) % 60)
)PY";

// Builds all cases first so that Python is started once, then replays them in the same order. Six
// zones, twelve stamps and seven cases per stamp make 504 lines.
TEST(DateConverters, ZoneOffsetsAgainstZoneinfo) {
  struct Case {
    const char* kind;
    const char* zone;
    int y, mo, d, h, mi, s, oh, om;
  };
  std::vector<Case> cases;
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "UTC",
                         "America/St_Johns"};
  // Around the changes of 2024 (Berlin: 31 Mar 02:00 gap, 27 Oct 03:00
  // overlap; New York: 10 Mar, 3 Nov), in summer and in winter.
  const int stamps[][6] = {{2024, 3, 31, 1, 30, 0},  {2024, 3, 31, 2, 30, 0},  {2024, 3, 31, 3, 30, 0},
                           {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 1, 59, 59}, {2024, 3, 10, 2, 30, 0},
                           {2024, 11, 3, 1, 30, 0},  {2024, 7, 1, 12, 0, 0},   {2024, 1, 15, 23, 45, 10},
                           {2024, 4, 7, 1, 45, 0},   {2024, 10, 6, 2, 15, 0},  {1999, 12, 31, 23, 59, 59}};
  // Hour and minute pairs; {-5, 30} stands for -5:30.
  const int offsets[][2] = {{0, 0}, {2, 0}, {-5, 30}, {5, 30}, {-8, 0}, {14, 0}};
  for (const char* zone : zones)
    for (const auto& t : stamps) {
      // The offset columns are unused for this kind, but the oracle splits each line into ten
      // fields, so they must be present.
      cases.push_back({"offset", zone, t[0], t[1], t[2], t[3], t[4], t[5], 0, 0});
      for (const auto& o : offsets) cases.push_back({"tolocal", zone, t[0], t[1], t[2], t[3], t[4], t[5], o[0], o[1]});
    }
  std::ostringstream in;
  for (const Case& c : cases)
    in << c.kind << ' ' << c.zone << ' ' << c.y << ' ' << c.mo << ' ' << c.d << ' ' << c.h << ' ' << c.mi << ' '
       << c.s << ' ' << c.oh << ' ' << c.om << '\n';
  const auto expected = RunPythonOracle(kZoneOracle, in.str());
  // Stops here on a missing or extra line, since expected is indexed by case below.
  ASSERT_EQ(expected.size(), cases.size());
  TStringHeap heap;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Set anew for each case and restored at the end of the iteration, so no zone carries over to
    // the next one.
    ZoneFixture tz(c.zone);
    // The fraction is in microseconds. The oracle does not see it, so it is checked separately
    // below.
    const TSQLTimeStamp ts{uint16_t(c.y), uint16_t(c.mo), uint16_t(c.d), uint16_t(c.h), uint16_t(c.mi),
                           uint16_t(c.s), 123456};
    std::string got;
    if (std::string(c.kind) == "offset") {
      // A local value given the offset of its wall-clock time, from each
      // source that can carry it.
      Slot src(dtSQLTimeStamp, heap), dst(dtSQLTimeStampOffset, heap);
      src.Set(ts);
      ASSERT_EQ(Convert(src, dst, heap), csSuccess);
      const auto r = dst.Get<TSQLTimeStampOffset>();
      // Comparing only the size of the plain stamp leaves out the offset fields that follow it.
      EXPECT_EQ(std::memcmp(&r, &ts, sizeof ts), 0);  // the fields stay
      got = std::to_string(r.OffsetHour) + " " + std::to_string(r.OffsetMinute);
      Slot dt(dtDateTime, heap), viaDateTime(dtSQLTimeStampOffset, heap);
      // A dtDateTime value counts milliseconds: day number times 86400000 plus the time of day.
      // For 02:30 the second part is 9000 seconds, or 9000000.
      dt.Set(static_cast<double>(DayNumber(c.y, c.mo, c.d)) * 86400000.0 + ((c.h * 60 + c.mi) * 60 + c.s) * 1000.0);
      ASSERT_EQ(Convert(dt, viaDateTime, heap), csSuccess);
      const auto r2 = viaDateTime.Get<TSQLTimeStampOffset>();
      // Both sources must yield the same offset; the comparison of got with the oracle at the end
      // of the loop then covers them both.
      EXPECT_EQ(std::to_string(r2.OffsetHour) + " " + std::to_string(r2.OffsetMinute), got) << c.zone;
    } else {
      Slot src(dtSQLTimeStampOffset, heap), dst(dtSQLTimeStamp, heap);
      TSQLTimeStampOffset o{};
      // Assigns just the date and time part, leaving the offset fields to be set next.
      static_cast<TSQLTimeStamp&>(o) = ts;
      o.OffsetHour = int16_t(c.oh);
      o.OffsetMinute = int16_t(c.om);
      src.Set(o);
      ASSERT_EQ(Convert(src, dst, heap), csSuccess);
      const auto r = dst.Get<TSQLTimeStamp>();
      EXPECT_EQ(r.Fraction, 123456u);
      got = std::to_string(r.Year) + " " + std::to_string(r.Month) + " " + std::to_string(r.Day) + " " +
            std::to_string(r.Hour) + " " + std::to_string(r.Minute) + " " + std::to_string(r.Second);
      // dtDateTime reads the same local time (to the millisecond).
      Slot dt(dtDateTime, heap);
      ASSERT_EQ(Convert(src, dt, heap), csSuccess);
      // The 123456 microseconds are cut to 123 milliseconds. Values of this size are whole numbers
      // a double holds exactly, so they can be compared for equality.
      const double ms = static_cast<double>(DayNumber(r.Year, r.Month, r.Day)) * 86400000.0 +
                        ((r.Hour * 60 + r.Minute) * 60 + r.Second) * 1000.0 + 123;
      EXPECT_EQ(dt.Get<double>(), ms);
    }
    EXPECT_EQ(got, expected[i]) << c.kind << " " << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h
                                << ":" << c.mi << " offset " << c.oh << ":" << c.om;
  }
}

// One conversion from type s to type d. The set function fills the source, and a value of "-"
// means that a fixed-size destination must stay unwritten.
struct DateRow {
  const char* name;
  uint16_t s, d;
  std::function<void(Slot&)> set;
  CallOptions o;
  TConvertStatus status;
  std::string value;  // FixedValueText or the text written
};

// Runs every row in UTC, so a stamp of 10:00 at +02:00 has to become 8:00 local time.
TEST(DateConverters, ChecksTextsAndSubstitutes) {
  ZoneFixture utc("UTC");
  // Serves dtDate, where the number is a day, and dtTime, where it is milliseconds since midnight:
  // 45296789 is 12:34:56.789.
  auto day = [](int32_t d) { return [d](Slot& s) { s.Set(d); }; };
  auto dtm = [](double v) { return [v](Slot& s) { s.Set(v); }; };
  auto stamp = [](TSQLTimeStamp t) { return [t](Slot& s) { s.Set(t); }; };
  auto offs = [](TSQLTimeStamp t, int16_t h, int16_t m) {
    return [=](Slot& s) {
      TSQLTimeStampOffset o{};
      static_cast<TSQLTimeStamp&>(o) = t;
      o.OffsetHour = h;
      o.OffsetMinute = m;
      s.Set(o);
    };
  };
  CallOptions ignore;
  ignore.Ignore = true;
  // Four characters cannot hold "2024-01-01": the text stays empty by default and becomes "2024"
  // when errors are ignored.
  CallOptions len4;
  len4.DestLen = 4;
  CallOptions len4i = len4;
  len4i.Ignore = true;
  CallOptions scale3;
  // Asks for three fraction digits, cut and not rounded: 123456 microseconds give .123 and 45 give
  // .000.
  scale3.SourceScale = 3;
  // Day 738886 is 2024-01-01, and 43200000 milliseconds are twelve hours.
  const double noon = 738886.0 * 86400000 + 43200000;
  // Ignoring an error changes what is written, not the status returned. The substitute for an
  // invalid date is day 693594, 1899-12-30, which is 59926521600000 as a dtDateTime; for dtTime it
  // is 0. An offset minute of 75 adds no shift when ignored, so 10:00 at +2 still gives 8:00.
  const DateRow rows[] = {
      {"date 0", dtDate, dtDateTime, day(0), {}, csInvalidDateTimeValue, "-"},
      {"date 0 ignored", dtDate, dtDateTime, day(0), ignore, csInvalidDateTimeValue, "59926521600000"},
      {"date text", dtDate, dtString, day(738886), {}, csSuccess, "2024-01-01"},
      {"date text short", dtDate, dtString, day(738886), len4, csValueOverflow, ""},
      {"date text cut", dtDate, dtString, day(738886), len4i, csValueOverflow, "2024"},
      {"invalid date text", dtDate, dtString, day(-3), {}, csInvalidDateTimeValue, ""},
      {"time stamp of time", dtTime, dtSQLTimeStamp, day(45296789), {}, csSuccess, "1899-12-30 12:34:56.789000"},
      {"time text", dtTime, dtString, day(45296789), {}, csSuccess, "12:34:56"},
      {"negative time", dtTime, dtDateTime, day(-1), ignore, csInvalidDateTimeValue, "59926521600000"},
      {"noon to date", dtDateTime, dtDate, dtm(noon), {}, csDataTruncated, "-"},
      {"noon to date ignored", dtDateTime, dtDate, dtm(noon), ignore, csDataTruncated, "738886"},
      {"noon to time", dtDateTime, dtTime, dtm(noon), {}, csDataTruncated, "-"},
      {"midnight to date", dtDateTime, dtDate, dtm(738886.0 * 86400000), {}, csSuccess, "738886"},
      {"datetime text", dtDateTime, dtString, dtm(noon), {}, csSuccess, "2024-01-01 12:00:00"},
      {"datetime text midnight", dtDateTime, dtString, dtm(738886.0 * 86400000), {}, csSuccess, "2024-01-01"},
      {"negative datetime", dtDateTime, dtDate, dtm(-86400001.0), ignore, csInvalidDateTimeValue, "693594"},
      {"NaN datetime", dtDateTime, dtDate, dtm(std::nan("")), {}, csInvalidDateTimeValue, "-"},
      {"NaN datetime ignored", dtDateTime, dtTime, dtm(std::nan("")), ignore, csInvalidDateTimeValue, "0"},
      {"Inf datetime text", dtDateTime, dtString, dtm(HUGE_VAL), {}, csInvalidDateTimeValue, ""},
      {"Feb 30", dtSQLTimeStamp, dtDateTime, stamp({2024, 2, 30, 10, 0, 0, 0}), {}, csInvalidSQLTimeStampValue, "-"},
      {"Feb 30 ignored", dtSQLTimeStamp, dtDateTime, stamp({2024, 2, 30, 10, 0, 0, 0}), ignore,
       csInvalidSQLTimeStampValue, "59926521600000"},
      {"blank stamp", dtSQLTimeStamp, dtDateTime, stamp({0, 0, 0, 0, 0, 0, 0}), {}, csSuccess, "59926521600000"},
      {"stamp text midnight", dtSQLTimeStamp, dtString, stamp({2024, 5, 6, 0, 0, 0, 0}), scale3, csSuccess,
       "2024-05-06 00:00:00.000"},
      {"stamp text fraction", dtSQLTimeStamp, dtString, stamp({2024, 5, 6, 1, 2, 3, 123456}), scale3, csSuccess,
       "2024-05-06 01:02:03.123"},
      {"stamp text small fraction", dtSQLTimeStamp, dtString, stamp({2024, 5, 6, 1, 2, 3, 45}), scale3, csSuccess,
       "2024-05-06 01:02:03.000"},
      {"offset text",
       dtSQLTimeStampOffset,
       dtString,
       offs({2024, 5, 6, 10, 0, 0, 0}, 2, 0),
       {},
       csSuccess,
       "2024-05-06 10:00:00 +02:00"},
      {"offset text negative",
       dtSQLTimeStampOffset,
       dtWideString,
       offs({2024, 5, 6, 10, 0, 0, 0}, -5, 30),
       {},
       csSuccess,
       "2024-05-06 10:00:00 -05:30"},
      {"offset to local",
       dtSQLTimeStampOffset,
       dtSQLTimeStamp,
       offs({2024, 5, 6, 10, 0, 0, 0}, 2, 0),
       {},
       csSuccess,
       "2024-5-6 8:0:0.0"},
      {"offset minute 75",
       dtSQLTimeStampOffset,
       dtSQLTimeStamp,
       offs({2024, 5, 6, 10, 0, 0, 0}, 2, 75),
       {},
       csInvalidSQLTimeStampValue,
       "-"},
      {"offset minute 75 ignored", dtSQLTimeStampOffset, dtSQLTimeStamp, offs({2024, 5, 6, 10, 0, 0, 0}, 2, 75), ignore,
       csInvalidSQLTimeStampValue, "2024-5-6 8:0:0.0"},
      {"date to offset", dtDate, dtSQLTimeStampOffset, day(738886), {}, csSuccess, "2024-1-1 0:0:0.0 +0:0"},
  };
  TStringHeap heap;
  for (const DateRow& r : rows) {
    Slot src(r.s, heap), dst(r.d, heap);
    r.set(src);
    // Must come before the conversion, so that FixedValueText can tell an unwritten destination
    // from one that was given a value.
    dst.Fill(0x5A);
    // Replaces the filler with an empty text; otherwise a failed conversion would leave filler
    // bytes to be read as characters. The test relies on the text types having adjacent codes from
    // dtString to dtExtWideString.
    if (r.d >= dtString && r.d <= dtExtWideString) dst.SetText("");
    const TConvertStatus st = Convert(src, dst, heap, r.o);
    EXPECT_EQ(st, r.status) << r.name;
    const bool text = r.d >= dtString && r.d <= dtExtWideString;
    // Text destinations are read as strings and the others through FixedValueText, matching the
    // two forms the value column uses.
    EXPECT_EQ(text ? dst.Text() : FixedValueText(dst), r.value) << r.name;
  }
}

// A byte destination receives the double's storage unchanged, while a variant receives a date
// value counted from a different day.
TEST(DateConverters, BytesAndVariants) {
  TStringHeap heap;
  Slot dt(dtDateTime, heap), bytes(dtBytes, heap), v(dtVariant, heap);
  dt.Set(738886.0 * 86400000 + 43200000);
  CallOptions eight;
  eight.DestLen = 8;
  EXPECT_EQ(Convert(dt, bytes, heap, eight), csSuccess);
  EXPECT_EQ(std::memcmp(bytes.Ptr(), dt.Ptr(), 8), 0);
  Slot four(dtBytes, heap);
  // The filler shows whether the refused conversion below touched the buffer.
  four.Fill(0x5A);
  CallOptions cap4;
  cap4.DestLen = 4;
  EXPECT_EQ(Convert(dt, four, heap, cap4), csBinaryTruncated);
  EXPECT_EQ(four.Get<uint32_t>(), 0x5A5A5A5Au);
  cap4.Ignore = true;
  // The status is the same as before, but now the first four of the eight bytes are written.
  EXPECT_EQ(Convert(dt, four, heap, cap4), csBinaryTruncated);
  EXPECT_EQ(std::memcmp(four.Ptr(), dt.Ptr(), 4), 0);

  EXPECT_EQ(Convert(dt, v, heap), csSuccess);
  EXPECT_EQ(v.Var().VType(), varDate);
  // The variant counts days from 1899-12-30, so 738886 - 693594 gives 45292, and noon adds 0.5.
  EXPECT_EQ(v.Var().RawDouble(), 45292.5);  // 2024-01-01 12:00
  Slot bad(dtDate, heap);
  bad.Set<int32_t>(0);
  // Day 0 is invalid. A dtDateTime destination reports that through the status, but for a variant
  // the conversion throws.
  EXPECT_THROW(Convert(bad, v, heap), Exception);
}

}  // namespace
