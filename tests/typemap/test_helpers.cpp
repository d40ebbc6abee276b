// The shared conversion routines: copies, BLOB reads and writes, time
// formats, text to dates (against Python's datetime), decimal fitting
// (against Python's decimal), GUID forms, Variant data and the two shared
// converters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "TypeMapEnvironment.h"
#include "common/PythonOracle.h"
#include "memdata/Blob.h"
#include "memdata/MemDataFixture.h"
#include "memdata/MemData.h"
#include "memdata/StringHeap.h"
#include "support/Bcd.h"
#include "support/Variant.h"
#include "typemap/ConvertStatusText.h"
#include "typemap/ZqDataConverters.h"

using namespace zq;

namespace {

// Calls the static routines of TDataConverters directly, often with a deliberate misfit such as
// too little room, a bad date or too many digits. Many of them take an ignore flag: without it a
// value that does not fit normally leaves the destination alone, with it a cut or substitute value
// is written. The copy routines take lengths by reference, capacity going in and length written
// coming out, so the tests set them again between calls. For fitted decimals and random dates,
// Python scripts get all inputs in one run and must return one line for each.
const auto* const kHelpersEnv = ::testing::AddGlobalTestEnvironment(new zqtest::TypeMapEnvironment);

// A source length of -1 means the text is measured up to its terminator: "abc" gives 3. With
// offset 3, "abcd" goes behind the first three characters and the length that comes out is 3 + 4 =
// 7, offset included.
TEST(Copy, AnsiText) {
  struct Case {
    const char* source;
    int32_t sourceLen, destOffset, capacity;
    bool ignore;
    TConvertStatus status;
    const char* result;  // the destination text after the call
    int32_t destLen;
  } cases[] = {
      {"abc", -1, 0, 10, false, csSuccess, "abc", 3},
      {"0123456789", 10, 0, 8, false, csStringTruncated, "zzzzzzzzzzz", 8 - 0},
      {"0123456789", 10, 0, 8, true, csStringTruncated, "01234567", 8},
      {"abcd", 4, 3, 10, false, csSuccess, "zzzabcd", 7},
      {"", 0, 0, 0, false, csSuccess, "", 0},
  };
  for (const Case& c : cases) {
    char dest[16];
    std::memset(dest, 'z', sizeof dest - 1);
    dest[sizeof dest - 1] = 0;
    int32_t sourceLen = c.sourceLen, destLen = c.capacity;
    EXPECT_EQ(TDataConverters::CopyAnsiText(c.source, 0, sourceLen, dest, c.destOffset, destLen, c.ignore),
              c.status)
        << c.source;
    if (c.status == csSuccess || c.ignore) {
      EXPECT_STREQ(dest, c.result);
      EXPECT_EQ(destLen, c.destLen);
    } else {
      EXPECT_EQ(std::string(dest), std::string(15, 'z'));  // nothing written
    }
  }
}

TEST(Copy, WideTextAndBytes) {
  char16_t dest[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  int32_t sourceLen = -1, destLen = 6;
  // Source offset 1 skips the h, and the four characters left go behind two x, for a length of 6.
  // As the array was full of x, reading it back also proves the terminator was written.
  EXPECT_EQ(TDataConverters::CopyWideText(u"hello", 1, sourceLen, dest, 2, destLen, false), csSuccess);
  EXPECT_EQ(std::u16string(dest), u"xxello");
  EXPECT_EQ(destLen, 6);

  uint8_t bytes[8] = {};
  sourceLen = 5;
  destLen = 4;
  EXPECT_EQ(TDataConverters::CopyBytes("abcde", 0, sourceLen, bytes, 0, destLen, false), csBinaryTruncated);
  EXPECT_EQ(bytes[0], 0);
  sourceLen = 5;
  destLen = 4;
  // With the flag four bytes are copied and the status still reports the cut; the fifth byte stays
  // 0.
  EXPECT_EQ(TDataConverters::CopyBytes("abcde", 0, sourceLen, bytes, 0, destLen, true), csBinaryTruncated);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), std::string("abcd\0", 5));

  uint8_t var[10] = {};
  sourceLen = 5;
  destLen = 8;
  // The data is preceded by a two-byte length, low byte first. The length that comes out counts
  // the data without these two bytes.
  EXPECT_EQ(TDataConverters::CopyVarBytes("abcde", 0, sourceLen, var, 0, destLen, false), csSuccess);
  EXPECT_EQ(var[0] | var[1] << 8, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(var + 2), 5), "abcde");
  EXPECT_EQ(destLen, 5);
}

TEST(Copy, HeapForms) {
  TStringHeap heap;
  // The slot holds a pointer to heap text and is passed by address, so the routine can replace the
  // buffer.
  void* slot = heap.AllocStr("xyz123");
  int32_t sourceLen = -1, destLen = 20;
  EXPECT_EQ(TDataConverters::CopyExtAnsiText(&heap, "abc", 0, sourceLen, &slot, 3, destLen, false), csSuccess);
  EXPECT_STREQ(static_cast<char*>(slot), "xyzabc");
  EXPECT_EQ(destLen, 6);
  heap.DisposeBuf(slot);

  slot = nullptr;
  sourceLen = -1;
  destLen = 2;
  EXPECT_EQ(TDataConverters::CopyExtWideText(&heap, u"abc", 0, sourceLen, &slot, 0, destLen, true),
            csStringTruncated);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(slot)), u"ab");
  heap.DisposeBuf(slot);

  slot = nullptr;
  sourceLen = 3;
  destLen = 10;
  EXPECT_EQ(TDataConverters::CopyExtVarBytes(&heap, "abc", 0, sourceLen, &slot, 0, destLen, false), csSuccess);
  sourceLen = 2;
  destLen = 10;
  // Writing two bytes at offset 2 keeps ab, overwrites the c and appends Y; the stored length
  // becomes 2 + 2 = 4.
  EXPECT_EQ(TDataConverters::CopyExtVarBytes(&heap, "XY", 0, sourceLen, &slot, 2, destLen, false), csSuccess);
  auto* buf = static_cast<uint8_t*>(slot);
  EXPECT_EQ(buf[0] | buf[1] << 8, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 2), 4), "abXY");
  heap.DisposeBuf(slot);

  slot = nullptr;
  sourceLen = 3;
  destLen = 10;
  EXPECT_THROW(TDataConverters::CopyExtBytes(nullptr, "abc", 0, sourceLen, &slot, 0, destLen, false),
               EDataTypeMappingError);
}

TEST(Blob, WriteAndRead) {
  TBlob* blob = new TBlob(false);
  void* slot = blob;
  int32_t sourceLen = 5, destLen = 0;
  // A destination length of 0 sets no limit here, so all five bytes are stored.
  EXPECT_EQ(TDataConverters::WriteBlob("hello", 0, sourceLen, &slot, 0, destLen, false), csSuccess);
  EXPECT_EQ(destLen, 5);
  EXPECT_EQ(blob->GetAsString(), "hello");
  sourceLen = 5;
  destLen = 3;
  // With a limit of 3 the call is refused and the old content stays; the same call with the flag
  // replaces it by the first three bytes.
  EXPECT_EQ(TDataConverters::WriteBlob("world", 0, sourceLen, &slot, 0, destLen, false), csBinaryTruncated);
  EXPECT_EQ(blob->GetAsString(), "hello");
  sourceLen = 5;
  destLen = 3;
  EXPECT_EQ(TDataConverters::WriteBlob("world", 0, sourceLen, &slot, 0, destLen, true), csBinaryTruncated);
  EXPECT_EQ(blob->GetAsString(), "wor");

  std::string text;
  int32_t offset = 0, len = 0;
  EXPECT_EQ(TDataConverters::ReadBlobAnsi(&slot, offset, len, 0, -1, text), csSuccess);
  EXPECT_EQ(text, "wor");
  offset = 1;
  // From offset 1 one byte may be taken, so wor gives o and a truncation status. The offset is
  // zeroed afterwards, so a caller that wants to read on has to set it again.
  EXPECT_EQ(TDataConverters::ReadBlobAnsi(&slot, offset, len, 0, 1, text), csStringTruncated);
  EXPECT_EQ(text, "o");
  EXPECT_EQ(offset, 0);
  std::u16string wide;
  // A byte BLOB is not read as wide text directly; ReadBlobAnsiAsWide is the routine that converts
  // it.
  EXPECT_EQ(TDataConverters::ReadBlobWide(&slot, offset, len, 0, -1, wide, true), csInvalidBlobValue);
  offset = 0;
  EXPECT_EQ(TDataConverters::ReadBlobAnsiAsWide(&slot, offset, len, 0, -1, wide), csSuccess);
  EXPECT_EQ(wide, u"wor");
  EXPECT_EQ(len, 3);
  blob->Free();

  TBlob* uni = new TBlob(true);
  uni->SetAsWideString(u"d\u00e9j\u00e0");
  slot = uni;
  offset = 0;
  // Four characters become six bytes, because each accented letter takes two bytes in UTF-8, and
  // the length counts the bytes.
  EXPECT_EQ(TDataConverters::ReadBlobWideAsAnsi(&slot, offset, len, 0, -1, text, true), csSuccess);
  EXPECT_EQ(text, "d\xc3\xa9j\xc3\xa0");
  EXPECT_EQ(len, 6);
  EXPECT_EQ(TDataConverters::ReadBlobAnsi(&slot, offset, len, 0, -1, text), csInvalidBlobValue);
  uni->Free();
}

// Shortening removes z digits from the end, and a point left bare goes with them: limit 10 leaves
// hh:nn:ss.z, limit 8 leaves hh:nn:ss. Upper-case AM/PM, AMPM and A/P markers are dropped, the
// lower-case one is not. Seconds are not cut, so the result can stay longer than the limit.
TEST(TimeFormat, Trim) {
  struct Case {
    const char* format;
    int32_t maxLen;
    const char* expected;
  } cases[] = {
      {"hh:nn:ss.zzz", 10, "hh:nn:ss.z"}, {"hh:nn:ss.zzz", 8, "hh:nn:ss"},   {"hh:nn:ss.zzz", 20, "hh:nn:ss.zzz"},
      {"hh:nn:ss AM/PM", 9, "hh:nn:ss"},  {"hh:nn:ss AMPM", 9, "hh:nn:ss"},  {"hh:nn:ss A/P", 9, "hh:nn:ss"},
      {"hh:nn:ss am/pm", 9, "hh:nn:ss am/pm"}, {"hh:nn:ss.", 5, "hh:nn:ss."}, {" hh:nn:zz", 7, "hh:nn:"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDataConverters::TrimTimeFormat(c.format, c.maxLen), c.expected) << c.format << " " << c.maxLen;
}

// A date of all zeros is accepted, as it marks a bare time, while a zero month beside a real year
// is not. February 29 passes for 2024 and fails for 2023.
TEST(TimeStamps, CheckAndText) {
  struct Case {
    TSQLTimeStamp ts;
    TConvertStatus status;
  } cases[] = {
      {{2023, 2, 29, 0, 0, 0, 0}, csInvalidSQLTimeStampValue}, {{0, 0, 0, 12, 30, 0, 0}, csSuccess},
      {{2024, 1, 2, 24, 0, 0, 0}, csInvalidSQLTimeStampValue}, {{2024, 2, 29, 23, 59, 59, 999999}, csSuccess},
      {{0, 0, 0, 0, 0, 0, 5}, csSuccess},                      {{2024, 0, 2, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2024, 4, 31, 0, 0, 0, 0}, csInvalidSQLTimeStampValue}, {{2024, 1, 1, 0, 60, 0, 0}, csInvalidSQLTimeStampValue},
  };
  for (Case c : cases) {
    // The check rewrites the value in place: an invalid one becomes 1899-12-30 at midnight.
    TSQLTimeStamp ts = c.ts;
    EXPECT_EQ(TDataConverters::CheckSQLTimeStamp(ts), c.status);
    if (c.status != csSuccess) {
      EXPECT_EQ(ts.Year, 1899);
      EXPECT_EQ(ts.Month, 12);
      EXPECT_EQ(ts.Day, 30);
      EXPECT_EQ(ts.Hour + ts.Minute + ts.Second + ts.Fraction, 0u);
    }
  }
  std::string text;
  TSQLTimeStamp ts{2024, 1, 2, 10, 11, 12, 45600};
  // 45600 microseconds with three digits give .045, cut and not rounded to .046. The digits are
  // appended although the format has no place for them.
  EXPECT_EQ(TDataConverters::SQLTimeStampToText(ts, 3, "yyyy-mm-dd hh:nn:ss", DefaultFormatSettings(), text),
            csSuccess);
  EXPECT_EQ(text, "2024-01-02 10:11:12.045");
  TSQLTimeStamp midnight{2024, 1, 2, 0, 0, 0, 0};
  // A format that shows only the date still gets the time appended, at midnight too.
  TDataConverters::SQLTimeStampToText(midnight, 0, "yyyy-mm-dd", DefaultFormatSettings(), text);
  EXPECT_EQ(text, "2024-01-02 00:00:00");
}

TEST(Decimals, BcdValueToText) {
  EXPECT_EQ(BcdValueToText(12345), "1.2345");
  EXPECT_EQ(BcdValueToText(123450000), "12345");
  EXPECT_EQ(BcdValueToText(-15000), "-1.5");
  EXPECT_EQ(BcdValueToText(-5), "-0.0005");
  // The smallest 64-bit value has no positive counterpart, so it cannot be handled by negating it
  // and formatting the result.
  EXPECT_EQ(BcdValueToText(INT64_MIN), "-922337203685477.5808");
  TBcd b;
  EXPECT_TRUE(TryTextToBcd("12.50", b));
  EXPECT_EQ(BcdToStr(b), "12.50");
  EXPECT_FALSE(TryTextToBcd("12,5x", b));
}

// Plain decimal text without trailing fraction zeros ("0" for zero).
std::string Canonical(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  bool neg = !s.empty() && s[0] == '-';
  std::string digits = neg ? s.substr(1) : s;
  // Leading zeros go, except the last digit and the one before a point: 007 becomes 7, 000.5
  // becomes 0.5.
  size_t nz = 0;
  while (nz + 1 < digits.size() && digits[nz] == '0' && digits[nz + 1] != '.') ++nz;
  digits = digits.substr(nz);
  if (digits == "0") neg = false;
  return (neg ? "-" : "") + digits;
}

// Reads kind, text, precision, scale and flag, and prints a status word with the value, or - where
// nothing may be written. Digits are cut, not rounded. The bcd branch works on the value times
// 10000: 1.25 with scale 1 is 12500, leaves 500 when divided by 1000 and is cut to 12000. Beyond
// 64 bits it takes the nearest limit even without the flag. The fmt branch counts the digits
// needed: 123.45 needs five, so precision 4 and scale 2 report range and give 99.99 with the flag.
constexpr const char* kFitOracle = R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 300
INT64_MAX = 2**63 - 1
def sig_scale(d):
    if d == 0: return 0
    return max(0, -d.normalize().as_tuple().exponent)
def needed(d):
    whole = abs(int(d))
    return (len(str(whole)) if whole else 0) + sig_scale(d)
def canon(d):
    s = format(d.normalize(), 'f') if d != 0 else '0'
    return '0' if s in ('-0', '0') else s
for line in sys.stdin:
    kind, text, p, s, ign = line.split()
    d, p, s, ign = Decimal(text), int(p), int(s), ign == '1'
    if kind == 'bcd':
        st = 'ok'
        if sig_scale(d) > 4:
            st = 'frac'
            if not ign: print(st, '-'); continue
            d = d.quantize(Decimal('0.0001'), rounding=ROUND_DOWN)
        v = int(d * 10000)
        if v > INT64_MAX or v < -INT64_MAX - 1:
            st = 'range'
            v = INT64_MAX if d > 0 else -INT64_MAX - 1
        if (p > 0 or s > 0) and 0 <= s < 4:
            dv = 10 ** (4 - s)
            if abs(v) % dv:
                if st == 'ok': st = 'scale'
                if not ign: print(st, '-'); continue
                v = (abs(v) // dv * dv) * (1 if v > 0 else -1)
        print(st, v)
    else:
        if p <= 0 and s <= 0: print('ok', canon(d)); continue
        st = 'ok'
        if 0 <= s < sig_scale(d):
            st = 'scale'
            if not ign: print(st, '-'); continue
            d = d.quantize(Decimal(1).scaleb(-s), rounding=ROUND_DOWN)
        if 0 <= p < needed(d):
            st = 'range'
            if not ign: print(st, '-'); continue
            if p == 0:
                d = Decimal(0)
            else:
                sc = max(0, s)
                whole = '9' * (p - sc) if p - sc > 0 else '0'
                d = Decimal(('-' if d < 0 else '') + whole + ('.' + '9' * sc if sc > 0 else ''))
        print(st, canon(d))
)PY";

const char* StatusWord(TConvertStatus st) {
  switch (st) {
    case csSuccess: return "ok";
    case csFractionTruncated: return "frac";
    case csValueOutOfRange: return "range";
    case csInvalidValueScale: return "scale";
    default: return "other";
  }
}

TEST(Decimals, FitAgainstPythonDecimal) {
  std::mt19937 rng(20261214);
  struct Input {
    bool bcd;
    std::string text;
    int p, s;
    bool ignore;
  };
  // Edge cases picked by hand, among them both sides of the 64-bit range: -922337203685477.5808 is
  // exactly the minimum and fits, while its positive counterpart is one step too large.
  std::vector<Input> inputs = {
      {true, "1.23456", 0, -1, false},  {true, "1.23456", 0, -1, true},  {true, "1.25", 5, 1, false},
      {true, "1.25", 5, 1, true},       {true, "-1.25", 5, 1, true},     {true, "922337203685477.5808", 0, -1, false},
      {true, "-922337203685477.5808", 0, -1, false}, {true, "922337203685477.5808", 0, 2, true},
      {true, "99999999999999999999", 0, 0, false},   {false, "123.45", 4, 2, false}, {false, "123.45", 4, 2, true},
      {false, "123.45", 10, 1, false},  {false, "123.45", 10, 1, true}, {false, "123.45", 0, 1, false},
      {false, "123.45", 0, 1, true},    {false, "1200", 2, 0, false},   {false, "0.05", 3, 1, true},
      {false, "-7.5", 1, 0, true},      {false, "100.00", 3, 2, false}, {false, "0", 1, 0, false},
  };
  for (int i = 0; i < 400; ++i) {
    std::string text = (rng() % 3 == 0) ? "-" : "";
    // Up to 18 whole and 7 fraction digits, so some values have more than the four fraction digits
    // a dtBCD holds.
    const int whole = int(rng() % 19), frac = int(rng() % 8);
    for (int k = 0; k < std::max(whole, 1); ++k) text += char('0' + (k == 0 && whole > 1 ? 1 + rng() % 9 : rng() % 10));
    if (frac) {
      text += '.';
      for (int k = 0; k < frac; ++k) text += char('0' + rng() % 10);
    }
    // Precision runs from -1 to 20 and scale from -1 to 6. A braced list is evaluated left to
    // right, which keeps the order of the random calls fixed.
    inputs.push_back({rng() % 2 == 0, text, int(rng() % 22) - 1, int(rng() % 8) - 1, rng() % 2 == 0});
  }
  std::ostringstream in;
  for (const Input& x : inputs)
    in << (x.bcd ? "bcd " : "fmt ") << x.text << ' ' << x.p << ' ' << x.s << ' ' << x.ignore << '\n';
  std::vector<std::string> expected = zqtest::RunPythonOracle(kFitOracle, in.str());
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& x = inputs[i];
    TBcd bcd;
    ASSERT_TRUE(TryTextToBcd(x.text, bcd)) << x.text;
    std::string got;
    if (x.bcd) {
      // Marks an output the call has not touched. It differs from INT64_MIN, which is a valid
      // result.
      constexpr int64_t kUntouched = INT64_MIN + 4242;
      int64_t v = kUntouched;
      TConvertStatus st = TDataConverters::FitBCD(bcd, v, x.p, x.s, x.ignore);
      // Only a value beyond 64 bits may be written without the flag.
      const bool written = v != kUntouched;
      // A range status is left open here because both outcomes occur without the flag: the limit
      // is written, unless the scale then refuses it. The script decides which one applies.
      if (st == csSuccess || x.ignore) {
        EXPECT_TRUE(written);
      } else if (st != csValueOutOfRange) {
        EXPECT_FALSE(written);
      }
      got = std::string(StatusWord(st)) + " " + (written ? std::to_string(v) : "-");
    } else {
      TBcd out = ZeroFMTBCD();
      out.Precision = 3;
      TConvertStatus st = TDataConverters::FitFMTBCD(bcd, out, x.p, x.s, x.ignore);
      const bool written = st == csSuccess || x.ignore;
      got = std::string(StatusWord(st)) + " " + (written ? Canonical(BcdToStr(out)) : "-");
    }
    EXPECT_EQ(got, expected[i]) << (x.bcd ? "FitBCD " : "FitFMTBCD ") << x.text << " P=" << x.p << " S=" << x.s
                                << " ignore=" << x.ignore;
  }
  // The substitute records keep their documented shape.
  TBcd out, bcd;
  TryTextToBcd("123.45", bcd);
  // Precision 0 gives zero, and the comparison above sees only its value, not the digit counts it
  // is stored with. These are checked here: eight digits with two places.
  EXPECT_EQ(TDataConverters::FitFMTBCD(bcd, out, 0, 1, true), csValueOutOfRange);
  EXPECT_EQ(out.Precision, 8);
  EXPECT_EQ(out.Places(), 2);
  EXPECT_EQ(TDataConverters::FitFMTBCD(bcd, out, 4, 2, true), csValueOutOfRange);
  EXPECT_EQ(BcdToStr(out), "99.99");
}

constexpr const char* kDateOracle = R"PY(
import sys
from datetime import datetime, date
for line in sys.stdin:
    kind, text = line.rstrip('\n').split('|')
    if kind == 'date':
        print(datetime.strptime(text.split(' ')[0], '%Y-%m-%d').date().toordinal())
    elif kind == 'dmy':
        print(datetime.strptime(text, '%d.%m.%Y').date().toordinal())
    elif kind == 'time':
        t = datetime.strptime(text, '%H:%M:%S').time()
        print(((t.hour * 60 + t.minute) * 60 + t.second) * 1000)
    else:
        d = datetime.fromisoformat(text.ljust(26, '0') if '.' in text else text)
        print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond)
)PY";

TEST(DatesFromText, AgainstPythonDatetime) {
  std::mt19937 rng(1214);
  struct Input {
    std::string kind, text;
  };
  std::vector<Input> inputs;
  auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  for (int i = 0; i < 120; ++i) {
    // Years 1 to 9999 are the range of Python's datetime, and the day is drawn within its month,
    // so each date exists.
    const int y = 1 + int(rng() % 9999), m = 1 + int(rng() % 12), d = 1 + int(rng() % DaysInMonth(y, m));
    const int hh = int(rng() % 24), mi = int(rng() % 60), ss = int(rng() % 60);
    char ys[8];
    std::snprintf(ys, sizeof ys, "%04d", y);
    const std::string date = std::string(ys) + "-" + two(m) + "-" + two(d);
    const std::string time = two(hh) + ":" + two(mi) + ":" + two(ss);
    inputs.push_back({"date", date});
    inputs.push_back({"dmy", two(d) + "." + two(m) + "." + ys});
    inputs.push_back({"time", time});
    // The leading 1 keeps the zeros in front and is then dropped: 1000042 gives 000042, of which
    // the first one to six digits are used.
    std::string frac = std::to_string(1000000 + rng() % 1000000).substr(1, 1 + rng() % 6);
    inputs.push_back({"stamp", date + " " + time + "." + frac});
    if (i % 10 == 0) inputs.push_back({"stamp", date + " " + time});
  }
  std::ostringstream in;
  for (const Input& x : inputs) in << x.kind << '|' << x.text << '\n';
  std::vector<std::string> expected = zqtest::RunPythonOracle(kDateOracle, in.str());
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& x = inputs[i];
    std::string got;
    int32_t v = -1;
    if (x.kind == "date") {
      EXPECT_EQ(TDataConverters::TextToDate(x.text, "YYYY-MM-DD", false, v), csSuccess) << x.text;
      got = std::to_string(v);
    } else if (x.kind == "dmy") {
      EXPECT_EQ(TDataConverters::TextToDate(x.text, "DD.MM.YYYY", false, v), csSuccess) << x.text;
      got = std::to_string(v);
    } else if (x.kind == "time") {
      EXPECT_EQ(TDataConverters::TextToTime(x.text, "HH:NN:SS", false, v), csSuccess) << x.text;
      got = std::to_string(v);
    } else {
      TSQLTimeStamp ts{};
      EXPECT_TRUE(TDataConverters::TryStrToSQLTimeStampFmt(x.text, "YYYY-MM-DD HH:NN:SS", ts)) << x.text;
      got = std::to_string(ts.Year) + " " + std::to_string(ts.Month) + " " + std::to_string(ts.Day) + " " +
            std::to_string(ts.Hour) + " " + std::to_string(ts.Minute) + " " + std::to_string(ts.Second) + " " +
            std::to_string(ts.Fraction);
      // Without a format the fraction is microseconds as well.
      TSQLTimeStamp plain{};
      EXPECT_TRUE(TDataConverters::TryStrToSQLTimeStampFmt("  " + x.text + " ", "", plain)) << x.text;
      EXPECT_EQ(plain.Fraction, ts.Fraction) << x.text;
    }
    EXPECT_EQ(got, expected[i]) << x.kind << " " << x.text;
  }
}

TEST(DatesFromText, StatusesAndFractions) {
  int32_t v = 12;
  // The time behind the date is lost, which the status reports, but the date itself is stored.
  EXPECT_EQ(TDataConverters::TextToDate("2024-01-02 10:11:12", "YYYY-MM-DD", false, v), csDataTruncated);
  EXPECT_EQ(v, 738887);
  v = 12;
  // Without the flag an unreadable text leaves 12 in place; with it the day number of 1899-12-30
  // is stored, the same substitute date CheckSQLTimeStamp uses.
  EXPECT_EQ(TDataConverters::TextToDate("not a date", "YYYY-MM-DD", false, v), csInvalidDateTimeValue);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(TDataConverters::TextToDate("not a date", "YYYY-MM-DD", true, v), csInvalidDateTimeValue);
  EXPECT_EQ(v, 693594);
  EXPECT_EQ(TDataConverters::TextToDate(" 2024-01-02 ", "", false, v), csSuccess);
  EXPECT_EQ(v, 738887);
  EXPECT_EQ(TDataConverters::TextToTime("25:00:00", "HH:NN:SS", false, v), csInvalidDateTimeValue);

  TSQLTimeStamp ts{};
  EXPECT_TRUE(TDataConverters::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12.5", "YYYY-MM-DD HH:NN:SS", ts));
  EXPECT_EQ(ts.Fraction, 500000u);
  // The record still holds the 500000 of the call before, so this shows that a text without a
  // fraction clears it.
  EXPECT_TRUE(TDataConverters::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12", "YYYY-MM-DD HH:NN:SS", ts));
  EXPECT_EQ(ts.Fraction, 0u);
  // The seventh digit is dropped: rounding would give 123457.
  EXPECT_TRUE(TDataConverters::TryStrToSQLTimeStampFmt("02.01.2024 10:11:12.1234567", "DD.MM.YYYY HH:NN:SS", ts));
  EXPECT_EQ(ts.Day, 2);
  EXPECT_EQ(ts.Fraction, 123456u);
  EXPECT_FALSE(TDataConverters::TryStrToSQLTimeStampFmt("2024-01-02 10:11:12.5x", "YYYY-MM-DD HH:NN:SS", ts));
  EXPECT_FALSE(TDataConverters::TryStrToSQLTimeStampFmt("garbage", "YYYY-MM-DD HH:NN:SS", ts));

  // Each call parses with its own settings: a date format given to one call
  // does not leak into the next.
  TDateTime dt;
  EXPECT_TRUE(TDataConverters::TryTextToDate("01.02.2024", "MM.DD.YYYY", dt));
  EXPECT_TRUE(TDataConverters::TryTextToTime("2024.01.02 10:00:00", "HH:NN:SS", dt));
  EXPECT_EQ(DecodeDateTime(dt).Day, 2);
  EXPECT_EQ(ConvertFormatSettings().ShortDateFormat, DefaultFormatSettings().ShortDateFormat);
}

TEST(Guids, TextAndBytes) {
  char dest[40];
  int32_t sourceLen = 0, destLen = 0;
  // Blanks are trimmed, the missing braces added and the case of the letters kept, for 38
  // characters in all.
  EXPECT_EQ(TDataConverters::TextToGuidText(" 00112233-4455-6677-8899-aabbccddeeff ", sourceLen, dest, destLen, false),
            csSuccess);
  EXPECT_STREQ(dest, "{00112233-4455-6677-8899-aabbccddeeff}");
  EXPECT_EQ(destLen, 38);
  std::strcpy(dest, "keep");
  EXPECT_EQ(TDataConverters::TextToGuidText("nope", sourceLen, dest, destLen, false), csInvalidGUIDValue);
  EXPECT_STREQ(dest, "keep");
  EXPECT_EQ(TDataConverters::TextToGuidText("nope", sourceLen, dest, destLen, true), csInvalidGUIDValue);
  EXPECT_STREQ(dest, "{00000000-0000-0000-0000-000000000000}");

  const char* text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  uint8_t bytes[16];
  EXPECT_EQ(TDataConverters::GuidTextToBytes(text, 38, bytes, 16, false), csSuccess);
  // Bytes follow the order of the text, 00 11 22 up to FF; the first three groups are not swapped
  // as they are in the little-endian memory form of a GUID.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], uint8_t(i * 0x11)) << i;
  std::memset(bytes, 7, sizeof bytes);
  EXPECT_EQ(TDataConverters::GuidTextToBytes(text, 38, bytes, 10, false), csBinaryTruncated);
  EXPECT_EQ(bytes[0], 7);
  // With the flag a buffer too small for 16 bytes is zeroed, not given the front of the GUID: byte
  // 9 is 0 and not 0x99. Byte 10 keeps its marker, so the size is respected, and the status is
  // csSuccess.
  EXPECT_EQ(TDataConverters::GuidTextToBytes(text, 38, bytes, 10, true), csSuccess);
  EXPECT_EQ(bytes[9], 0);
  EXPECT_EQ(bytes[10], 7);
  // Text that is no GUID is read as pairs of hex digits, and a pair that is no number gives 0.
  EXPECT_EQ(TDataConverters::GuidTextToBytes("0011zz", 6, bytes, 16, false), csSuccess);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0x11);
  EXPECT_EQ(bytes[2], 0);
}

// Strings include their terminator: three wide characters take (3 + 1) * 2 = 8 bytes, four narrow
// ones 5. A byte array has none and takes 3. Empty and null values have no data, so their size is
// 0 and the address null.
TEST(Variants, DataSizes) {
  TDataConverters::TVariantScratch scratch;
  const void* address;
  int32_t size;
  struct Case {
    Variant v;
    int32_t size;
  } cases[] = {
      {Variant(), 0},
      {Variant::Null(), 0},
      {Variant::Smallint(-2), 2},
      {Variant::Word(2), 2},
      {Variant::Integer(7), 4},
      {Variant::LongWord(7), 4},
      {Variant::Single(1.5f), 4},
      {Variant::Double(2.5), 8},
      {Variant::Date(3.0), 8},
      {Variant::CurrencyScaled(10000), 8},
      {Variant::Int64(-1), 8},
      {Variant::QWord(1), 8},
      {Variant::Boolean(true), 1},
      {Variant::ShortInt(-1), 1},
      {Variant::Byte(1), 1},
      {Variant::UString(u"abc"), 8},
      {Variant::OleStr(u"abc"), 8},
      {Variant::String("abcd"), 5},
      {Variant::ByteArray({1, 2, 3}), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TDataConverters::GetVariantData(c.v, address, size, scratch), csSuccess) << c.v.TypeName();
    EXPECT_EQ(size, c.size) << c.v.TypeName();
    EXPECT_EQ(address == nullptr, c.size == 0) << c.v.TypeName();
  }
  // The temporary Variant is gone when the address is read on the next line, so the number must
  // lie in scratch, not in the Variant.
  TDataConverters::GetVariantData(Variant::Integer(0x01020304), address, size, scratch);
  EXPECT_EQ(LoadAt<int32_t>(address), 0x01020304);
  // Kept in a variable so that it outlives the call and its text can be read through the address.
  Variant s = Variant::String("xy");
  TDataConverters::GetVariantData(s, address, size, scratch);
  EXPECT_STREQ(static_cast<const char*>(address), "xy");
  EXPECT_EQ(TDataConverters::GetVariantData(Variant::FMTBcd(ZeroFMTBCD()), address, size, scratch),
            csInvalidDataMapping);
  EXPECT_EQ(size, 0);
}

TEST(SharedConverters, FloatCurrencyCopy) {
  double source = 1234.5678, dest = 0;
  TConvertInfo info;
  info.Source = &source;
  info.Dest = &dest;
  EXPECT_EQ(TDataConverters::FloatCurrencyCopy(info), csSuccess);
  EXPECT_EQ(dest, source);
  EXPECT_EQ(TDataConverters::NoConverter(info), csInvalidDataMapping);
}

// Each slot owns one reference: freeing both slots frees each BLOB once, and
// the BLOB a slot held before is released, not leaked (the sanitizer build
// reports either fault).
TEST(SharedConverters, CopyBlobRefCountsReferences) {
  TBlob* a = new TBlob(false);
  a->SetAsString("source");
  TBlob* b = new TBlob(false);
  b->SetAsString("overwritten");
  void* sourceSlot = a;
  void* destSlot = b;
  TConvertInfo info;
  info.Source = &sourceSlot;
  info.Dest = &destSlot;
  EXPECT_EQ(TDataConverters::CopyBlobRef(info), csSuccess);
  // Both slots now point to a. The reference b had was given up by the copy, so the test must not
  // free it.
  EXPECT_EQ(destSlot, a);
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(TDataConverters::CopyBlobRef(info), csSuccess);  // same BLOB: nothing changes
  EXPECT_EQ(a->RefCount(), 2);
  static_cast<TBlob*>(destSlot)->Free();
  static_cast<TBlob*>(sourceSlot)->Free();

  // An empty destination slot (a fresh read buffer) just takes a reference.
  TBlob* c = new TBlob(true);
  void* empty = nullptr;
  sourceSlot = c;
  info.Dest = &empty;
  EXPECT_EQ(TDataConverters::CopyBlobRef(info), csSuccess);
  EXPECT_EQ(c->RefCount(), 2);
  c->Free();
  c->Free();
}

// The same through real records of the row store: the record's BLOB field is
// written through the reference copy and both records are freed.
TEST(SharedConverters, CopyBlobRefBetweenRecords) {
  zqtest::TestMemData data({{"B", dtMemo}});
  data.OpenWithFields();
  TFieldDesc* f = data.F(0);
  uint8_t* r1 = data.AllocRecBuf();
  uint8_t* r2 = data.AllocRecBuf();
  data.InitRecord(r1);
  data.InitRecord(r2);
  // Puts a BLOB object into the field of each record; GetBlob below relies on the one in r1, and
  // the copy releases the one in r2.
  data.CreateComplexFields(r1, true);
  data.CreateComplexFields(r2, true);
  data.GetBlob(f, r1)->SetAsString("from r1");
  TConvertInfo info;
  info.Source = r1 + f->DataOffset;
  info.Dest = r2 + f->DataOffset;
  EXPECT_EQ(TDataConverters::CopyBlobRef(info), csSuccess);
  EXPECT_EQ(data.GetBlob(f, r2)->GetAsString(), "from r1");
  EXPECT_EQ(data.GetBlob(f, r1)->RefCount(), 2);
  // Drops r1's reference only; the text must still be readable through r2.
  data.FreeComplexFields(r1, true);
  EXPECT_EQ(data.GetBlob(f, r2)->GetAsString(), "from r1");
  data.FreeComplexFields(r2, true);
  // The buffers go last, because freeing the fields needs the BLOB pointers stored in them.
  TData::FreeRecBuf(r1);
  TData::FreeRecBuf(r2);
  data.Close();
}

}  // namespace
