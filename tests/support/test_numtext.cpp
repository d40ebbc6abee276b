// Number and Boolean text, checked against Python's float formatting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "common/PythonOracle.h"
#include "support/NumText.h"

namespace zq {
namespace {

// Random doubles of every magnitude (and their float32 roundings) against
// Python's correctly rounded '%.*e' digits laid out in the general format.
TEST(NumText, GeneralFloatFormatMatchesPython) {
  // The fixed seed gives the same sequence on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(42);
  std::vector<double> values = {0.0, -0.0, 1.0, -7.0, 0.1, 123.5, 0.00012, 1e15, 1e20, 1.5e-7,
                                -2.5e100, 123456789012345.0, 1234567890123456.0, 0.00001,
                                0.000001, 9.999999999999999e14, 5e-324, 1.7976931348623157e308,
                                std::nan(""), HUGE_VAL, -HUGE_VAL};
  for (int i = 0; i < 30000; ++i) {
    // Raw bit patterns spread the values evenly over the exponents, which uniform random numbers
    // would not; NaN patterns can come up too and must print as Nan.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    // Values near the plain/scientific boundaries and short decimals.
    int e = static_cast<int>(rng() % 50) - 25;
    // With e from -25 to 24 and a factor below 1000000, these values have few significant digits.
    // An inexact power does no harm, since Python gets the bits of the finished product.
    values.push_back(static_cast<double>(rng() % 1000000) * std::pow(10.0, e));
  }
  std::ostringstream in;
  in.precision(17);
  // Passing the bits as an integer hands Python exactly the same double, with no decimal text in
  // between that could round.
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    in << bits << '\n';
  }
  // The '%.*e' text with D - 1 decimals yields D significant digits, and e picks the layout. At D
  // = 15, 1234567890123456.0 has e = 15 and becomes 1.23456789012346E15; 0.00001 has e = -5 and
  // stays plain, while 0.000001 has e = -6 and becomes 1E-6. Both zeros print as 0, without a
  // sign.
  const char* script = R"(
import sys, struct, math
def general(x, D):
    if math.isnan(x): return 'Nan'
    if math.isinf(x): return '+Inf' if x > 0 else '-Inf'
    if x == 0: return '0'
    mant, exp = ('%.*e' % (D - 1, x)).split('e')
    e = int(exp)
    neg = mant.startswith('-')
    digits = mant.lstrip('-').replace('.', '').rstrip('0') or '0'
    s = '-' if neg else ''
    if e >= D or e < -5:
        s += digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
        return s + 'E' + ('-' if e < 0 else '') + str(abs(e))
    if e >= 0:
        ip = digits[:e + 1].ljust(e + 1, '0')
        fp = digits[e + 1:]
        return s + ip + ('.' + fp if fp else '')
    return s + '0.' + '0' * (-e - 1) + digits
for line in sys.stdin:
    x = struct.unpack('<d', struct.pack('<Q', int(line)))[0]
    f = struct.unpack('<f', struct.pack('<f', x))[0] if not math.isinf(x) and abs(x) < 3.4e38 else x
    print(general(x, 15) + ' ' + general(f, 10))
)";
  auto lines = zqtest::RunPythonOracle(script, in.str());
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const double d = values[i];
    // 3.4e38 lies just under the largest float, and the script uses the same limit because
    // struct.pack raises an error for a finite value too large for '<f'. Infinities pass the test;
    // NaN fails it, as comparisons with NaN are false.
    float f = (std::isinf(d) || std::fabs(d) < 3.4e38) ? static_cast<float>(d) : 0.0f;
    std::string got = FloatToStr(d) + " " +
                      ((std::isinf(d) || std::fabs(d) < 3.4e38) ? SingleToStr(f) : std::string());
    std::string want = lines[i];
    // Where the float half is left out, the wanted line is cut just after its space, because got
    // still ends in one: for 1e300 both sides are "1E300 ".
    if (!(std::isinf(d) || std::fabs(d) < 3.4e38)) want = want.substr(0, want.find(' ') + 1);
    ASSERT_EQ(got, want) << "value " << d;
  }
  EXPECT_EQ(SingleToStr(0.1f), "0.1000000015");
  EXPECT_EQ(FloatToStrGeneral(1.5L, 15, ','), "1,5");
}

TEST(NumText, FloatTextRoundTripsThroughPythonRepr) {
  std::mt19937_64 rng(9);
  std::ostringstream in;
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // The skip comes before both the push and the write, so line i of the answer still belongs to
    // values[i]. A NaN would also fail the equality check below even if read properly.
    if (std::isnan(d) || std::isinf(d)) continue;
    values.push_back(d);
    in << bits << '\n';
  }
  // Python's repr gives the shortest text that reads back as the same double, so the parser has to
  // round correctly to hit the exact value.
  const char* script = R"(
import sys, struct
for line in sys.stdin:
    print(repr(struct.unpack('<d', struct.pack('<Q', int(line)))[0]))
)";
  auto lines = zqtest::RunPythonOracle(script, in.str());
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    double d = 0;
    std::string text = lines[i];
    ASSERT_TRUE(TryTextToFloat(text, d)) << text;
    ASSERT_EQ(d, values[i]) << text;
  }
}

TEST(NumText, FloatTextSyntax) {
  // The long double overload has more range than double: 1e400 is finite here but would overflow a
  // double.
  long double v;
  struct Case {
    const char* text;
    bool ok;
    long double value;
  } cases[] = {
      {"1.5", true, 1.5L},   {"-2", true, -2},      {"+3e2", true, 300},     {".5", true, 0.5L},
      {"5.", true, 5},       {"1E-2", true, 0.01L}, {"1e", false, 0},        {"", false, 0},
      {"-", false, 0},       {"1 000", false, 0},   {" 1", false, 0},        {"0x10", false, 0},
      {"1.2.3", false, 0},   {"e5", false, 0},      {"1e400", true, 1e400L}, {"--1", false, 0},
  };
  for (const auto& c : cases) {
    bool ok = TryTextToFloat(c.text, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  ASSERT_TRUE(TryTextToFloat("inf", v));
  EXPECT_TRUE(std::isinf(v) && v > 0);
  ASSERT_TRUE(TryTextToFloat("-INF", v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  ASSERT_TRUE(TryTextToFloat("NaN", v));
  EXPECT_TRUE(std::isnan(v));
  // 256 ones make a number of about 1.1e255, well within range, so the refusal is due to the
  // length of the text.
  EXPECT_FALSE(TryTextToFloat(std::string(256, '1'), v));
  TFormatSettings comma = DefaultFormatSettings();
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  ASSERT_TRUE(TryTextToFloat("1,25", v, comma));
  EXPECT_EQ(v, 1.25L);
  // The thousand separator is not skipped: "1.25" is refused here instead of being read as 125.
  EXPECT_FALSE(TryTextToFloat("1.25", v, comma));
  EXPECT_THROW(StrToFloat("x"), EConvertError);
}

// Leading blanks are accepted but trailing ones are not. $, x and 0x mean hexadecimal, % binary
// and & octal, so &17 is 8 + 7 = 15. Hexadecimal may fill all 64 bits and wrap to -1, while a
// decimal one past INT64_MAX is refused.
TEST(NumText, IntegerText) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"123", true, 123},
      {" \t-42", true, -42},
      {"+7", true, 7},
      {"$FF", true, 255},
      {"x1f", true, 31},
      {"X1F", true, 31},
      {"0x10", true, 16},
      {"0X10", true, 16},
      {"%101", true, 5},
      {"&17", true, 15},
      {"-$10", true, -16},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"$1FFFFFFFFFFFFFFFF", false, 0},
      {"12 ", false, 0},
      {"12a", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"%2", false, 0},
      {"&8", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int64_t v;
  // The explicit length keeps the zero byte and the letters in the view. The number ends at the
  // zero byte, so the "ab" after it does not make the text invalid.
  EXPECT_TRUE(TryStrToInt64(std::string_view("12\0ab", 5), v));
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(TryStrToInt64(std::string(256, '1'), v));
  int32_t i;
  EXPECT_FALSE(TryStrToInt("2147483648", i));
  EXPECT_TRUE(TryStrToInt("-2147483648", i));
  // As with 64 bits, eight hexadecimal digits are taken as a bit pattern, giving -1, though
  // decimal 2147483648 is out of range.
  EXPECT_TRUE(TryStrToInt("$FFFFFFFF", i));
  EXPECT_EQ(i, -1);
  uint64_t u;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
  EXPECT_FALSE(TryStrToUInt64("-1", u));
  // The magnitude of INT64_MIN does not fit in int64_t, so negating it before producing digits
  // would overflow.
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
  try {
    StrToInt64("abc");
    // Reached only if nothing was thrown; the try block is used so that the message can be checked
    // as well.
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

TEST(NumText, ExtendedBytes) {
  uint8_t b[10];
  ExtendedToBytes(1.0L, b);
  // Low byte first: eight mantissa bytes whose top bit is the explicit leading 1, then the sign
  // and exponent word, which is the bias 0x3FFF for 1.0.
  const uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(std::memcmp(b, one, 10), 0);
  // -3.5e4000 is far outside the range of double and 1e-4940 is subnormal even in this format, so
  // a detour through double or an assumed leading 1 would show.
  for (long double v : {0.1L, -3.5e4000L, 1e-4940L, 12345.678L}) {
    ExtendedToBytes(v, b);
    EXPECT_EQ(ExtendedFromBytes(b), v);
  }
}

TEST(NumText, BooleanText) {
  bool b;
  struct Case {
    const char* text;
    bool ok, value;
  } cases[] = {{"True", true, true},  {"FALSE", true, false}, {"tRuE", true, true},
               {"0", true, false},    {"-1", true, true},     {"0.5", true, true},
               {"yes", false, false}, {"", false, false},     {"1e0", true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(TryStrToBool(c.text, b), c.ok) << c.text;
    // b is read only after a successful conversion, since it has no initial value.
    if (c.ok) {
      EXPECT_EQ(b, c.value) << c.text;
    }
  }
  EXPECT_STREQ(BoolToStr(true), "True");
  EXPECT_THROW(StrToBool("nope"), EConvertError);
}

}  // namespace
}  // namespace zq
