// Converters from dtDate, dtTime, dtDateTime, dtSQLTimeStamp and
// dtSQLTimeStampOffset: to the other date and time types, to text (with
// the call's format), memos, the stored bytes, and date Variants.
//
// Zone offsets come from the TZ rules at the value's own instant, never
// from today's daylight state: a time stamp with an offset becomes local
// time with the offset in force at its UTC instant, and a local value
// given an offset takes the offset of its wall-clock time (a time inside a
// gap or an overlap takes the offset before the change).
#include <cmath>

#include "memdata/MemUtils.h"
#include "memdata/ZqTimeStamp.h"
#include "typemap/ZqConverterKit.h"

namespace zq::conv {

namespace {

constexpr int32_t kUnixDay = 719163;  // day number of 1970-01-01

// A day number and the milliseconds of the day, with the status of the
// source's validity check.
struct TPair {
  int32_t Day = DateDelta;
  int32_t MSecs = 0;
  TConvertStatus Check = csSuccess;
};

TDateTime PairDateTime(const TPair& p) { return TimeStampToDateTimeRaw(TDayMSecs{p.MSecs, p.Day}); }

TPair PairOfDateTime(double f) {
  TPair p;
  if (!std::isfinite(f) || std::fabs(f) >= 0x1p63) {
    p.Check = csInvalidDateTimeValue;
    return p;
  }
  const int64_t m = static_cast<int64_t>(std::trunc(f));
  int64_t day = m / MSecsPerDay;
  int64_t ms = m - day * MSecsPerDay;
  if (day < 0 || day > INT32_MAX) {
    day = DateDelta;
    p.Check = csInvalidDateTimeValue;
  }
  if (ms < 0) {
    ms = 0;
    p.Check = csInvalidDateTimeValue;
  }
  p.Day = static_cast<int32_t>(day);
  p.MSecs = static_cast<int32_t>(ms);
  return p;
}

// The record after its check (the substitute when invalid) and the pair.
TPair PairOfTimeStamp(TSQLTimeStamp r) {
  TPair p;
  if (TDataConverters::CheckSQLTimeStamp(r) != csSuccess) {
    p.Check = csInvalidSQLTimeStampValue;
    return p;
  }
  const TDayMSecs ts = DateTimeToTimeStamp(SQLTimeStampToDateTime(r));
  p.Day = ts.Date;
  p.MSecs = ts.Time;
  return p;
}

int32_t OffsetMinutesOf(const TSQLTimeStampOffset& r) {
  return r.OffsetHour >= 0 ? r.OffsetHour * 60 + r.OffsetMinute : r.OffsetHour * 60 - r.OffsetMinute;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The same instant in local time, with the source's own fraction.
TSQLTimeStamp LocalOf(const TSQLTimeStampOffset& r) {
  const TDayMSecs p = DateTimeToTimeStamp(SQLTimeStampToDateTime(r));
  const int64_t utc = int64_t(p.Date) * MSecsPerDay + p.Time - int64_t(OffsetMinutesOf(r)) * 60000;
  const int64_t unixSeconds = FloorDiv(utc - int64_t(kUnixDay) * MSecsPerDay, 1000);
  const int64_t local = utc + int64_t(GetTimeZoneOffsetAtUtc(unixSeconds)) * 60000;
  const int64_t day = FloorDiv(local, MSecsPerDay);
  TSQLTimeStamp out = DateTimeToSQLTimeStamp(
      TimeStampToDateTimeRaw(TDayMSecs{static_cast<int32_t>(local - day * MSecsPerDay), static_cast<int32_t>(day)}));
  out.Fraction = r.Fraction;
  return out;
}

// The record with the zone offset of its local wall-clock time.
TSQLTimeStampOffset WithLocalOffset(const TSQLTimeStamp& r) {
  TSQLTimeStampOffset out{};
  static_cast<TSQLTimeStamp&>(out) = r;
  TDateTime local = 0;
  if (!IsSQLTimeStampBlank(r)) {
    TSQLTimeStamp whole = r;
    whole.Fraction = 0;
    local = SQLTimeStampToDateTime(whole);
  }
  const int32_t m = GetTimeZoneOffsetForLocal(local);
  out.OffsetHour = static_cast<int16_t>(m / 60);
  out.OffsetMinute = static_cast<int16_t>(std::abs(m) % 60);
  return out;
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// The text form of the value (empty after a failed check of dtDate,
// dtTime or dtDateTime).
std::string DateText(const TConvertInfo& info, uint16_t s, const std::string& format, const TPair& p) {
  if (s == dtSQLTimeStamp || s == dtSQLTimeStampOffset) {
    TSQLTimeStampOffset r{};
    std::memcpy(&r, info.Source, static_cast<size_t>(FixedSize(s)));
    std::string text;
    TDataConverters::SQLTimeStampToText(r, info.SourceScale, format,
                                        s == dtSQLTimeStamp ? info.Settings() : DefaultFormatSettings(), text);
    if (s == dtSQLTimeStampOffset) {
      text += ' ';
      text += r.OffsetHour < 0 ? '-' : '+';
      text += TwoDigits(std::abs(r.OffsetHour));
      text += ':';
      text += TwoDigits(r.OffsetMinute);
    }
    return text;
  }
  if (p.Check != csSuccess) return {};
  const TFormatSettings& fs = DefaultFormatSettings();
  std::string f = format;
  if (f.empty()) f = s == dtDate ? fs.ShortDateFormat : s == dtTime ? fs.LongTimeFormat : std::string();
  return FormatDateTime(f, PairDateTime(p), fs);
}

TPair SourcePair(const TConvertInfo& info, uint16_t s) {
  switch (s) {
    case dtDate: {
      const int32_t d = Load<int32_t>(info.Source);
      return d >= 1 ? TPair{d, 0, csSuccess} : TPair{DateDelta, 0, csInvalidDateTimeValue};
    }
    case dtTime: {
      const int32_t t = Load<int32_t>(info.Source);
      return t >= 0 ? TPair{DateDelta, t, csSuccess} : TPair{DateDelta, 0, csInvalidDateTimeValue};
    }
    case dtDateTime:
      return PairOfDateTime(Load<double>(info.Source));
    case dtSQLTimeStamp:
      return PairOfTimeStamp(Load<TSQLTimeStamp>(info.Source));
    default:
      return PairOfTimeStamp(LocalOf(Load<TSQLTimeStampOffset>(info.Source)));
  }
}

template <class T>
TConvertStatus Put(TConvertInfo& info, TConvertStatus st, const T& value) {
  if (st == csSuccess || info.IgnoreConvertErrors) std::memcpy(info.Dest, &value, sizeof value);
  return st;
}

TConvertStatus DateTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  if (s == d) return csInvalidDataMapping;
  if (IsTextType(d) || d == dtMemo || d == dtWideMemo) {
    const bool textual = s == dtSQLTimeStamp || s == dtSQLTimeStampOffset;
    const TPair p = textual ? TPair{} : SourcePair(info, s);
    const std::string format = info.DestLen > 0 ? TDataConverters::TrimTimeFormat(info.Format, info.DestLen) : info.Format;
    const std::string text = DateText(info, s, format, p);
    TConvertStatus st;
    if (IsTextType(d)) {
      st = CopyTextTo(info, d, text);
      if (st == csStringTruncated) st = csValueOverflow;
    } else {
      st = MemoWrite(info, d, text);
    }
    return p.Check != csSuccess ? p.Check : st;
  }
  if (IsByteType(d) || d == dtBlob) return FixedBytesTo(info, d, info.Source, FixedSize(s));

  if (s == dtSQLTimeStamp && d == dtSQLTimeStampOffset) {
    TSQLTimeStamp r = Load<TSQLTimeStamp>(info.Source);
    const TConvertStatus st = TDataConverters::CheckSQLTimeStamp(r);
    if (st != csSuccess && !info.IgnoreConvertErrors) return st;
    return Put(info, st, WithLocalOffset(r));
  }
  if (s == dtSQLTimeStampOffset && d == dtSQLTimeStamp) {
    TSQLTimeStampOffset r = Load<TSQLTimeStampOffset>(info.Source);
    TConvertStatus st = TDataConverters::CheckSQLTimeStamp(r);
    if (st == csSuccess && (r.OffsetMinute < 0 || r.OffsetMinute > 59)) {
      r.OffsetMinute = 0;
      st = csInvalidSQLTimeStampValue;
    }
    if (st != csSuccess && !info.IgnoreConvertErrors) return st;
    return Put(info, st, LocalOf(r));
  }

  const TPair p = SourcePair(info, s);
  TConvertStatus st = p.Check;
  switch (d) {
    case dtDate:
      if (st == csSuccess && p.MSecs != 0) st = csDataTruncated;
      return Put(info, st, p.Day);
    case dtTime:
      if (st == csSuccess && p.Day != 0 && p.Day != DateDelta) st = csDataTruncated;
      return Put(info, st, p.MSecs);
    case dtDateTime:
      return Put(info, st, static_cast<double>(p.Day) * MSecsPerDay + p.MSecs);
    case dtSQLTimeStamp:
      return Put(info, st, DateTimeToSQLTimeStamp(PairDateTime(p)));
    case dtSQLTimeStampOffset:
      if (st != csSuccess && !info.IgnoreConvertErrors) return st;
      return Put(info, st, WithLocalOffset(DateTimeToSQLTimeStamp(PairDateTime(p))));
    case dtVariant:
      if (s == dtDateTime) {
        if (st == csSuccess || info.IgnoreConvertErrors) PutVariant(info, Variant::Date(PairDateTime(p)));
        return st;
      }
      if (s == dtDate || s == dtTime) {
        // An invalid day or time raises the run-time error here.
        const TDayMSecs ts = s == dtDate ? TDayMSecs{0, Load<int32_t>(info.Source)}
                                         : TDayMSecs{Load<int32_t>(info.Source), DateDelta};
        PutVariant(info, Variant::Date(TimeStampToDateTime(ts)));
        return csSuccess;
      }
      return csInvalidDataMapping;
    default:
      return csInvalidDataMapping;
  }
}

}  // namespace


}  // namespace zq::conv

namespace zq {

#define ZQ_FAMILY_ROUTINE conv::DateTo
ZQ_DATE_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

void conv::RegisterDateConverters(TConverterCatalog& catalog) {
  ZQ_DATE_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
}

}  // namespace zq
