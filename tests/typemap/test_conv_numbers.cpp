// Number converters against Python: integer ranges and limits (int),
// floats into integers (float, exact int), float text (correctly rounded
// digits from Python's formatting), floats into dtBCD (decimal), dtBCD
// text and integer parts (decimal), storage bytes (struct).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "ConvFixture.h"
#include "TypeMapEnvironment.h"
#include "common/PythonOracle.h"
#include "common/Vectors.h"
#include "support/Bcd.h"
#include "support/NumText.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks number conversions by asking a Python script for the expected results instead of
// tabulating them by hand. A test collects its cases, writes one input line per case, runs the
// script once over the whole batch and requires as many answers as cases before it indexes them.
// It then fills a source Slot, calls Convert and compares the outcome, usually the status name and
// the value joined in one string. Position is the only link between a case and its answer, so
// cases and input lines must be produced in the same order. The registration at namespace scope
// runs before the tests do.
const auto* const kConvNumbersEnv = ::testing::AddGlobalTestEnvironment(new TypeMapEnvironment);

// The integer tests draw their source and destination types from this list. A type added here also
// needs its own case in RangeOf and SizeOf, whose defaults would otherwise give it the unsigned
// 64-bit range and a size of eight bytes.
const uint16_t kInts[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};

// The bounds are wider than 64 bits because one type has to hold both INT64_MIN and UINT64_MAX,
// and because a probe such as INT64_MAX + 1 must compare without wrapping.
struct Range {
  __int128 lo, hi;
};
Range RangeOf(uint16_t t) {
  switch (t) {
    case dtInt8: return {-128, 127};
    case dtUInt8: return {0, 255};
    case dtInt16: return {-32768, 32767};
    case dtUInt16: return {0, 65535};
    case dtInt32: return {INT32_MIN, INT32_MAX};
    case dtUInt32: return {0, UINT32_MAX};
    case dtInt64: return {INT64_MIN, INT64_MAX};
    default: return {0, static_cast<__int128>(UINT64_MAX)};
  }
}
// std::to_string has no __int128 overload, so negative values go through int64_t and the rest
// through uint64_t. The text is exact only from INT64_MIN to UINT64_MAX; a value outside that
// range would be cut to 64 bits first.
std::string Str(__int128 v) {
  return v < 0 ? std::to_string(static_cast<int64_t>(v)) : std::to_string(static_cast<uint64_t>(v));
}
int SizeOf(uint16_t t) {
  switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: return 2;
    case dtInt32: case dtUInt32: return 4;
    default: return 8;
  }
}
// Copies the low bytes of the two's complement form, which come first in memory on a little-endian
// machine. For -2 into dtInt8, raw is FFFFFFFFFFFFFFFE and the single byte FE is stored. The value
// must fit the slot's type, or its upper bits are lost.
void SetInt(Slot& s, __int128 v) {
  const uint64_t raw = static_cast<uint64_t>(v);
  std::memcpy(s.Ptr(), &raw, static_cast<size_t>(SizeOf(s.Type())));
}
// The destination's value, or "-" when it still holds the 0x5A filler.
std::string IntOrUntouched(Slot& s) {
  // A genuine result made up entirely of 0x5A bytes, such as 90 in an 8-bit slot or 23130 in a
  // 16-bit one, would also read as untouched, so probes should not produce such values.
  const int n = SizeOf(s.Type());
  const auto* b = static_cast<const uint8_t*>(s.Ptr());
  bool untouched = true;
  for (int i = 0; i < n; ++i) untouched &= b[i] == 0x5A;
  if (untouched) return "-";
  uint64_t raw = 0;
  std::memcpy(&raw, b, static_cast<size_t>(n));
  // This depends on the numeric order of the type codes: the signed integer types must not lie
  // above dtInt64 and the unsigned ones must.
  const bool isSigned = s.Type() <= dtInt64;
  // Sign-extends a narrow signed value by hand. An int8 holding 80 has bit 7 set, so the upper 56
  // bits are filled with ones and the result reads as -128. The n < 8 test comes first because
  // shifting a 64-bit value by 64 is undefined.
  if (isSigned && n < 8 && (raw >> (8 * n - 1)) & 1) raw |= ~uint64_t(0) << (8 * n);
  return isSigned ? std::to_string(static_cast<int64_t>(raw)) : std::to_string(raw);
}

// An out-of-range value is clamped to the nearer bound when errors are ignored: 256 into dtUInt8
// gives 255, and -129 into dtInt8 gives -128. The bigu64 flag makes an exception: a source above
// INT64_MAX is replaced by 0, whatever the destination. Without ignore the destination must stay
// untouched, shown as '-'.
const char* kIntOracle = R"PY(
import sys
for line in sys.stdin:
    lo, hi, v, ign, bigu64 = map(int, line.split())
    if lo <= v <= hi:
        print('csSuccess', v)
    else:
        sub = 0 if bigu64 else (lo if v < lo else hi)
        print('csValueOutOfRange', sub if ign else '-')
)PY";

// Crosses the integer types with one another at and just beyond their limits, once with errors
// reported and once with them ignored.
TEST(IntegerConverters, RangesAndLimitsAgainstPythonInt) {
  const __int128 probes[] = {0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 65535, 65536,
                             INT32_MAX, __int128(INT32_MAX) + 1, INT32_MIN, __int128(INT32_MIN) - 1, UINT32_MAX,
                             __int128(UINT32_MAX) + 1, INT64_MAX, __int128(INT64_MAX) + 1, INT64_MIN, UINT64_MAX};
  struct Case {
    uint16_t s, d;
    __int128 v;
    bool ignore;
  };
  std::vector<Case> cases;
  std::ostringstream in;
  for (uint16_t s : kInts)
    for (uint16_t d : kInts)
      for (__int128 v : probes)
        for (bool ignore : {false, true}) {
          const Range rs = RangeOf(s), rd = RangeOf(d);
          // A value the source cannot hold is skipped, since SetInt would store a shortened number
          // while the script judged the full one. Pairs of equal types are left out as well.
          if (s == d || v < rs.lo || v > rs.hi) continue;
          // The last input field marks a dtUInt64 source above INT64_MAX. No other source type can
          // hold such a value, but the type is tested explicitly all the same.
          cases.push_back({s, d, v, ignore});
          in << Str(rd.lo) << ' ' << Str(rd.hi) << ' ' << Str(v) << ' ' << ignore << ' '
             << (s == dtUInt64 && v > INT64_MAX) << '\n';
        }
  const auto expected = RunPythonOracle(kIntOracle, in.str());
  ASSERT_EQ(expected.size(), cases.size());
  TStringHeap heap;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Slot src(c.s, heap), dst(c.d, heap);
    SetInt(src, c.v);
    // The filler has to go in before Convert, because IntOrUntouched recognises a refused
    // conversion only by these bytes still being there.
    dst.Fill(0x5A);
    CallOptions o;
    o.Ignore = c.ignore;
    const TConvertStatus st = Convert(src, dst, heap, o);
    EXPECT_EQ(std::string(StatusName(st)) + " " + IntOrUntouched(dst), expected[i])
        << c.s << " -> " << c.d << " v=" << Str(c.v) << " ignore=" << c.ignore;
  }
}

// Models two stages. The float first becomes a 64-bit integer, where NaN, overflow and a lost
// fraction are detected; narrower destinations are then checked against their own range. A
// fraction status from the first stage outlives a later clamp, so 300.5 into dtInt8 with ignore
// gives csFractionTruncated and 127. Overflow in the first stage yields 0 before any clamp, so
// 1e20 into dtInt8 gives 0, while 40000 into dtInt16 gives 32767.
const char* kFloatToIntOracle = R"PY(
import sys, math
for line in sys.stdin:
    h, lo, hi, ign = line.split()
    x, lo, hi, ign = float.fromhex(h), int(lo), int(hi), int(ign)
    if math.isnan(x):
        print('csInvalidIntegerValue', 0 if ign else '-'); continue
    u64 = hi == 2**64 - 1
    out = (x < 0 or x >= 2**64) if u64 else (x < -2**63 or x >= 2**63)
    if out:
        st1, v = 'csValueOutOfRange', 0
    else:
        v = int(x)
        st1 = 'csFractionTruncated' if v != x else 'csSuccess'
    if st1 != 'csSuccess' and not ign:
        print(st1, '-'); continue
    if hi >= 2**63 - 1:
        print(st1, v); continue
    if lo <= v <= hi:
        print(st1, v)
    else:
        sub = (lo if v < lo else hi) if ign else '-'
        print(st1 if st1 != 'csSuccess' else 'csValueOutOfRange', sub)
)PY";

TEST(FloatConverters, IntegerDestinationsAgainstPython) {
  // The list straddles the 64-bit limits: 0x1p63 - 1024 and 0x1p64 - 2048 are the largest doubles
  // below 2^63 and 2^64, so they must convert where the powers themselves are out of range.
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 2.5, -2.5, 127.0, 127.9, 300.5, -300.5, 1e10, 1e20, -1e20,
                                40000, 70000, -1, 0x1p63, -0x1p63, 0x1p63 - 1024, 1.5e19, 0x1p64, 0x1p64 - 2048,
                                9.3e18, std::nan(""), HUGE_VAL, -HUGE_VAL, 4294967295.0, 4294967296.0};
  // The fixed seed makes the engine repeat its sequence from run to run. Exponents from 0 to 69
  // spread the magnitudes from below 1 to beyond the 64-bit range.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i)
    values.push_back(std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 70)));
  struct Case {
    uint16_t s, d;
    double x;
    bool ignore;
  };
  std::vector<Case> cases;
  std::ostringstream in;
  char hex[64];
  for (uint16_t s : {dtFloat, dtSingle, dtExtended})
    for (uint16_t d : kInts)
      for (double x0 : values)
        for (bool ignore : {false, true}) {
          // The script must see the number the dtSingle slot will really hold. Rounding can change
          // the verdict: 0x1p63 - 1024 fits dtInt64 as a double but becomes 2^63 as a float, which
          // is out of range.
          const double x = s == dtSingle ? static_cast<double>(static_cast<float>(x0)) : x0;
          cases.push_back({s, d, x, ignore});
          // The %a form carries the exact binary value, and float.fromhex reads it back without a
          // decimal rounding in between. It also passes infinities and NaN as words that fromhex
          // accepts.
          std::snprintf(hex, sizeof hex, "%a", x);
          in << hex << ' ' << Str(RangeOf(d).lo) << ' ' << Str(RangeOf(d).hi) << ' ' << ignore << '\n';
        }
  const auto expected = RunPythonOracle(kFloatToIntOracle, in.str());
  ASSERT_EQ(expected.size(), cases.size());
  TStringHeap heap;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Slot src(c.s, heap), dst(c.d, heap);
    // Each source type has its own storage form: a 4-byte float, an 8-byte double, or ten bytes
    // produced by ExtendedToBytes.
    if (c.s == dtSingle) src.Set(static_cast<float>(c.x));
    else if (c.s == dtFloat) src.Set(c.x);
    else { uint8_t b[10]; ExtendedToBytes(c.x, b); src.Set(b); }
    dst.Fill(0x5A);
    CallOptions o;
    o.Ignore = c.ignore;
    const TConvertStatus st = Convert(src, dst, heap, o);
    EXPECT_EQ(std::string(StatusName(st)) + " " + IntOrUntouched(dst), expected[i])
        << c.s << " -> " << c.d << " x=" << c.x << " ignore=" << c.ignore;
  }
}

// The value is rounded to D significant digits before the layout is chosen, so the exponent
// already includes any carry. With D = 15, 9.999999999999999e14 rounds up to exponent 15 and
// prints as 1E15. Plain notation covers exponents from -5 to D - 1: 1e-5 gives 0.00001, but 1e-6
// gives 1E-6. Negative zero prints as 0.
const char* kFloatTextOracle = R"PY(
import sys, math, struct
def text(x, D):
    if math.isinf(x): return '+Inf' if x > 0 else '-Inf'
    if math.isnan(x): return 'Nan'
    if x == 0: return '0'
    mant, exp = ('%.*e' % (D - 1, x)).split('e')
    e, neg = int(exp), mant.startswith('-')
    digits = mant.lstrip('-').replace('.', '').rstrip('0') or '0'
    if e >= D or e < -5:
        out = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'E' + ('-' if e < 0 else '') + str(abs(e))
    elif e >= 0:
        ip, fp = digits[:e + 1].ljust(e + 1, '0'), digits[e + 1:]
        out = ip + ('.' + fp if fp else '')
    else:
        out = '0.' + '0' * (-e - 1) + digits
    return ('-' if neg else '') + out
for line in sys.stdin:
    kind, h = line.split()
    x = float.fromhex(h)
    if kind == 'single':
        print(text(x, 10))  # x is already the float32 value
    else:
        print(text(x, 15))
)PY";

TEST(FloatConverters, TextAgainstPythonFormatting) {
  std::vector<double> values = {0.0, -0.0, 1e15, 123456789012345, 1e-5, 1e-6, 0.1, 0.00012, 123.5, -7, 1e20, 1.5e-7,
                                -2.5e100, 0.5, 999999999999999.9, 9.999999999999999e14, 1e300, 5e-324,
                                std::numeric_limits<double>::max(), HUGE_VAL, -HUGE_VAL, std::nan("")};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) {
    // Raw random bits reach the whole exponent range, including subnormals, and the isfinite test
    // drops the infinities and NaNs among them. The second push stays within about 2^39 in
    // magnitude, where plain notation is common.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 80) - 40));
  }
  std::ostringstream in;
  char hex[64];
  for (const char* kind : {"double", "single"})
    for (double x : values) {
      std::snprintf(hex, sizeof hex, "%a", kind[0] == 's' ? static_cast<double>(static_cast<float>(x)) : x);
      in << kind << ' ' << hex << '\n';
    }
  const auto expected = RunPythonOracle(kFloatTextOracle, in.str());
  ASSERT_EQ(expected.size(), 2 * values.size());
  TStringHeap heap;
  size_t i = 0;
  // This must walk types and values in the same order as the input loop, doubles before singles,
  // because i simply counts through the answers.
  for (uint16_t s : {dtFloat, dtSingle})
    for (double x : values) {
      Slot src(s, heap), dst(dtString, heap);
      if (s == dtSingle) src.Set(static_cast<float>(x));
      else src.Set(x);
      ASSERT_EQ(Convert(src, dst, heap), csSuccess);
      EXPECT_EQ(dst.Text(), expected[i]) << (s == dtSingle ? "single " : "double ") << x;
      ++i;
    }
}

// Does the same layout with 15 digits, but on exact decimals. The 200-digit context is large
// enough that m * 2^e is not rounded for the exponents used here, so the only rounding is the one
// made by format.
const char* kExtendedTextOracle = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 200
for line in sys.stdin:
    m, e = map(int, line.split())
    x = Decimal(m) * Decimal(2) ** e
    if x == 0:
        print('0'); continue
    mant, exp = format(x, '.14e').split('e')
    e10, neg = int(exp), mant.startswith('-')
    digits = mant.lstrip('-').replace('.', '').rstrip('0') or '0'
    if e10 >= 15 or e10 < -5:
        out = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'E' + ('-' if e10 < 0 else '') + str(abs(e10))
    elif e10 >= 0:
        ip, fp = digits[:e10 + 1].ljust(e10 + 1, '0'), digits[e10 + 1:]
        out = ip + ('.' + fp if fp else '')
    else:
        out = '0.' + '0' * (-e10 - 1) + digits
    print(('-' if neg else '') + out)
)PY";

TEST(FloatConverters, ExtendedTextAgainstPythonDecimal) {
  // 64-bit significands a double cannot hold, over a wide exponent range.
  std::mt19937_64 rng(17);
  // The third pair is 1 + 2^-62, which a double would round to 1 and whose 15-digit text is 1. The
  // last is 2^100, expected as 1.26765060022823E30.
  std::vector<std::pair<int64_t, int>> values = {{1, 0}, {-3, -1}, {(1ll << 62) + 1, -62}, {1, 100}};
  for (int i = 0; i < 200; ++i) {
    // Shifting right by one leaves at most 63 bits, so the value fits int64_t and can be negated
    // without overflow.
    const int64_t m = static_cast<int64_t>(rng() >> 1) * (rng() % 2 ? 1 : -1);
    values.push_back({m, static_cast<int>(rng() % 200) - 130});
  }
  std::ostringstream in;
  for (auto [m, e] : values) in << m << ' ' << e << '\n';
  const auto expected = RunPythonOracle(kExtendedTextOracle, in.str());
  ASSERT_EQ(expected.size(), values.size());
  TStringHeap heap;
  for (size_t i = 0; i < values.size(); ++i) {
    // The conversion keeps all the bits of the integer only where long double has a 64-bit
    // significand, as on x86; ldexp then changes just the exponent.
    const long double x = std::ldexp(static_cast<long double>(values[i].first), values[i].second);
    Slot src(dtExtended, heap), dst(dtString, heap);
    uint8_t b[10];
    ExtendedToBytes(x, b);
    src.Set(b);
    ASSERT_EQ(Convert(src, dst, heap), csSuccess);
    EXPECT_EQ(dst.Text(), expected[i]) << values[i].first << " * 2^" << values[i].second;
  }
}

// The result is a count of ten-thousandths. The fraction is rounded to eight places, which absorbs
// binary noise in inputs like 0.1, and the last four of those digits decide about truncation:
// plain floats allow none, currency tolerates up to 900. Thus 1.000009 leaves 900 and passes as
// currency, while 1.0000091 leaves 910 and does not. A scale below 4 then cuts further: -1.2345 at
// scale 2 goes from -12345 to -12300. An earlier status takes precedence over the scale status.
const char* kFloatBcdOracle = R"PY(
import sys
from decimal import Decimal, ROUND_HALF_EVEN, getcontext
getcontext().prec = 80
LIM = 922337203685477
for line in sys.stdin:
    h, dl, ds, ign, cur = line.split()
    dl, ds, ign, cur = int(dl), int(ds), int(ign), int(cur)
    X = Decimal(float.fromhex(h))
    st = 'csSuccess'
    if X < -LIM or X > LIM:
        st = 'csValueOutOfRange'
        if not ign: print(st, '-'); continue
        X = Decimal(-LIM if X < 0 else LIM)
    t = int(X)
    f = ((X - t) * 10**8).to_integral_value(ROUND_HALF_EVEN)
    r = abs(f) % 10000
    if (r > 900) if cur else (r != 0):
        if st == 'csSuccess': st = 'csFractionTruncated'
        if not ign: print(st, '-'); continue
    w = t * 10000 + int(f / 10000)
    sc = 'csSuccess'
    if (dl > 0 or ds > 0) and 0 <= ds < 4:
        d = 10 ** (4 - ds)
        if abs(w) % d:
            sc = 'csInvalidValueScale'
            if not ign: print(sc, '-'); continue
            w = int(Decimal(w) / d) * d
    print(st if st != 'csSuccess' else sc, w)
)PY";

TEST(FloatConverters, BcdAgainstPythonDecimal) {
  struct Case {
    double x;
    int32_t dl, ds;
    bool ignore, currency;
  };
  std::vector<Case> cases;
  std::mt19937_64 rng(3);
  const double fixed[] = {0.1, 1.23456, -1.23456, -1.2345, 1.25, 922337203685477.0, 922337203685478.0, -1e16, 12.5,
                          1.000009, 1.0000091, 0.99999999, 123456.789};
  std::vector<double> xs(std::begin(fixed), std::end(fixed));
  for (int i = 0; i < 200; ++i) {
    // Up to 10^12 divided by a power of ten from 10^0 to 10^6 gives values with as many as six
    // decimals, some within the four a dtBCD holds and some beyond.
    const int64_t k = static_cast<int64_t>(rng() % 2000000000000) - 1000000000000;
    xs.push_back(static_cast<double>(k) / std::pow(10.0, static_cast<double>(rng() % 7)));
  }
  // The pair 0/0 turns the scale check off, 10/2 and 0/3 turn it on, and 5/4 asks for all four
  // decimals, so there is nothing left to cut.
  for (double x : xs)
    for (auto [dl, ds] : {std::pair{0, 0}, {10, 2}, {0, 3}, {5, 4}})
      for (bool ignore : {false, true})
        for (bool currency : {false, true}) cases.push_back({x, dl, ds, ignore, currency});
  std::ostringstream in;
  char hex[64];
  for (const Case& c : cases) {
    std::snprintf(hex, sizeof hex, "%a", c.x);
    in << hex << ' ' << c.dl << ' ' << c.ds << ' ' << c.ignore << ' ' << c.currency << '\n';
  }
  const auto expected = RunPythonOracle(kFloatBcdOracle, in.str());
  ASSERT_EQ(expected.size(), cases.size());
  TStringHeap heap;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Slot src(c.currency ? dtCurrency : dtFloat, heap), dst(dtBCD, heap);
    src.Set(c.x);
    // No expected result can equal this marker: the largest magnitude is 922337203685477 * 10000 =
    // 9223372036854770000, and the marker lies below its negative.
    const int64_t kUntouched = INT64_MIN + 77;
    dst.Set(kUntouched);
    CallOptions o;
    o.DestLen = c.dl;
    o.DestScale = c.ds;
    o.Ignore = c.ignore;
    const TConvertStatus st = Convert(src, dst, heap, o);
    const int64_t w = dst.Get<int64_t>();
    EXPECT_EQ(std::string(StatusName(st)) + " " + (w == kUntouched ? "-" : std::to_string(w)), expected[i])
        << (c.currency ? "currency " : "float ") << c.x << " len " << c.dl << " scale " << c.ds << " ignore "
        << c.ignore;
  }
}

// The input is the raw ten-thousandths count. For -5000 the text is -0.5, the integer part is cut
// toward zero to 0, and the fraction is reported; 120000 gives 12 and whole.
const char* kBcdOracle = R"PY(
import sys
from decimal import Decimal
for line in sys.stdin:
    v = int(line)
    d = Decimal(v).scaleb(-4)
    q = int(d)
    text = format(d.normalize(), 'f')
    print(text, q, 'frac' if v % 10000 else 'whole')
)PY";

TEST(DecimalConverters, BcdTextAndIntegerPartAgainstPythonDecimal) {
  std::vector<int64_t> values = {0, 1, -1, 5, -5, 120000, 125000, -5000, 15000, 10000, INT64_MIN, INT64_MAX,
                                 -9999, 99990000, 12345};
  std::mt19937_64 rng(5);
  // Random shifts of 0 to 59 bits vary the magnitude, so short and long numbers both occur, with
  // either sign.
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 60));
  std::ostringstream in;
  for (int64_t v : values) in << v << '\n';
  const auto expected = RunPythonOracle(kBcdOracle, in.str());
  ASSERT_EQ(expected.size(), values.size());
  TStringHeap heap;
  for (size_t i = 0; i < values.size(); ++i) {
    Slot src(dtBCD, heap), text(dtString, heap), q(dtInt64, heap);
    src.Set(values[i]);
    ASSERT_EQ(Convert(src, text, heap), csSuccess);
    CallOptions ignore;
    // With errors ignored the integer part is still written when a fraction is lost, so a single
    // call yields both the value and the status to compare.
    ignore.Ignore = true;
    const TConvertStatus st = Convert(src, q, heap, ignore);
    EXPECT_EQ(text.Text() + " " + std::to_string(q.Get<int64_t>()) + " " +
                  (st == csFractionTruncated ? "frac" : "whole"),
              expected[i])
        << values[i];
  }
}

// Precision is compared with all the digits of the integer, without setting the scale aside, so
// 1201 passes at 5/2. A value that is too long becomes nines in the shape of the type when
// ignored: -1201 at 3/0 gives -999, and 99999 at 4/4 gives 0.9999. Zero needs no digits and
// therefore passes even at precision 0, where other values become 000000.00.
const char* kFmtBcdOracle = R"PY(
import sys
from decimal import Decimal
for line in sys.stdin:
    v, p, s, ign = map(int, line.split())
    if p <= 0 and s <= 0:
        print('csSuccess', v); continue
    needed = len(str(abs(v))) if v else 0
    if 0 <= p < needed:
        if not ign:
            print('csValueOutOfRange', '-'); continue
        if p == 0:
            print('csValueOutOfRange', '000000.00'); continue
        whole = '9' * (p - max(s, 0)) if p - max(s, 0) > 0 else '0'
        text = ('-' if v < 0 else '') + whole + ('.' + '9' * s if s > 0 else '')
        print('csValueOutOfRange', format(Decimal(text), 'f')); continue
    print('csSuccess', v)
)PY";

TEST(IntegerConverters, FmtBcdPrecisionAgainstPythonDecimal) {
  struct Case {
    int64_t v;
    int32_t p, s;
    bool ignore;
  };
  std::vector<Case> cases;
  std::mt19937_64 rng(13);
  std::vector<int64_t> values = {0, 1, -1, 1200, 1201, -1201, 99999, INT64_MIN, INT64_MAX, 7};
  for (int i = 0; i < 40; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 63));
  for (int64_t v : values)
    for (auto [p, s] : {std::pair{0, 0}, {3, 0}, {2, 0}, {0, 2}, {5, 2}, {20, 0}, {19, 4}, {4, 4}, {1, 0}})
      for (bool ignore : {false, true}) cases.push_back({v, p, s, ignore});
  std::ostringstream in;
  for (const Case& c : cases) in << c.v << ' ' << c.p << ' ' << c.s << ' ' << c.ignore << '\n';
  const auto expected = RunPythonOracle(kFmtBcdOracle, in.str());
  ASSERT_EQ(expected.size(), cases.size());
  TStringHeap heap;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Slot src(dtInt64, heap), dst(dtFMTBCD, heap);
    src.Set(c.v);
    dst.Fill(0x5A);
    CallOptions o;
    o.DestLen = c.p;
    o.DestScale = c.s;
    o.Ignore = c.ignore;
    const TConvertStatus st = Convert(src, dst, heap, o);
    // Only whole numbers are normalised below. The "-" mark would make std::stoll throw, and texts
    // with a point, such as 000000.00, must match character for character.
    std::string value = FixedValueText(dst);
    // Integer digits are held as they are: compare by value.
    if (value != "-" && value.find('.') == std::string::npos) value = Str(std::stoll(value));
    EXPECT_EQ(std::string(StatusName(st)) + " " + value, expected[i])
        << c.v << " p=" << c.p << " s=" << c.s << " ignore=" << c.ignore;
  }
}

// The '<' prefix fixes little-endian order and standard sizes, independent of the machine the
// script runs on.
const char* kStructOracle = R"PY(
import sys, struct
fmt = {'i8': '<b', 'u8': '<B', 'i16': '<h', 'u16': '<H', 'i32': '<i', 'u32': '<I', 'i64': '<q', 'u64': '<Q',
       'f32': '<f', 'f64': '<d'}
for line in sys.stdin:
    k, v = line.split()
    val = float(v) if k[0] == 'f' else int(v)
    print(struct.pack(fmt[k], val).hex())
)PY";

TEST(NumberConverters, StorageBytesAgainstPythonStruct) {
  struct Case {
    const char* key;
    uint16_t type;
    __int128 v;
    double x;
  } cases[] = {{"i8", dtInt8, -2, 0},         {"u8", dtUInt8, 200, 0},   {"i16", dtInt16, -12345, 0},
               {"u16", dtUInt16, 54321, 0},   {"i32", dtInt32, -7, 0},   {"u32", dtUInt32, 4000000000u, 0},
               {"i64", dtInt64, INT64_MIN, 0}, {"u64", dtUInt64, UINT64_MAX, 0}, {"f32", dtSingle, 0, 0.1},
               {"f64", dtFloat, 0, -1234.5678}};
  std::ostringstream in;
  // std::to_string writes six decimals, and the source below is parsed back from the same text, so
  // both sides start from the same decimal number.
  for (const Case& c : cases) in << c.key << ' ' << (c.key[0] == 'f' ? std::to_string(c.x) : Str(c.v)) << '\n';
  const auto expected = RunPythonOracle(kStructOracle, in.str());
  ASSERT_EQ(expected.size(), std::size(cases));
  TStringHeap heap;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (uint16_t d : {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes, dtBlob}) {
      Slot src(c.type, heap), dst(d, heap);
      if (c.type == dtSingle) src.Set(static_cast<float>(std::stod(std::to_string(c.x))));
      else if (c.type == dtFloat) src.Set(std::stod(std::to_string(c.x)));
      else SetInt(src, c.v);
      int32_t destLen = 0;
      CallOptions o;
      o.DestLen = d == dtBlob ? 0 : 16;
      ASSERT_EQ(Convert(src, dst, heap, o, &destLen), csSuccess);
      // SizeOf knows only the integer types; its default would give 8 for dtSingle.
      const int n = c.type == dtSingle ? 4 : c.type == dtFloat ? 8 : SizeOf(c.type);
      const std::string got = dst.Text(d == dtExtBytes ? destLen : n);
      // Only the first n bytes are compared, since the fixed-length byte types may return more
      // than the value. The length itself is checked below for the variable-length types and
      // dtBlob.
      EXPECT_EQ(ToHex(got.data(), std::min<size_t>(got.size(), size_t(n))), expected[i]) << c.key << " into " << d;
      if (d == dtVarBytes || d == dtExtVarBytes || d == dtBlob) {
        EXPECT_EQ(got.size(), size_t(n));
      }
    }
  }
}

}  // namespace
