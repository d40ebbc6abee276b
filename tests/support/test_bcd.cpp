// Packed decimals against Python's decimal module: text round trips,
// significant digits and scale, comparison, float conversion, re-alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "common/PythonOracle.h"
#include "support/Bcd.h"
#include "support/NumText.h"

namespace zq {
namespace {

// Checks packed decimals against Python's decimal module and pins their digit layout, limits and
// arithmetic by hand-made cases. RandomDecimalText supplies texts with an optional sign, up to 29
// digits on either side of the point and sometimes an exponent. The comparison test sends them all
// to one Python run and then walks the answers in the same order, so text and answer are paired by
// index. The remaining tests build records directly or from short texts and check the exact
// output, including where it must be refused.
std::string RandomDecimalText(std::mt19937_64& rng) {
  std::string s;
  if (rng() % 2) s.push_back('-');
  int intDigits = static_cast<int>(rng() % 30), fracDigits = static_cast<int>(rng() % 30);
  // Without this the text could be empty or a lone "-", which the parser rejects.
  if (intDigits == 0 && fracDigits == 0) intDigits = 1;
  for (int i = 0; i < intDigits; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
  if (fracDigits) {
    s.push_back('.');
    // One draw in three forces a 0, so about 40% of the digits are zeros and trailing zeros are
    // common. That makes the written scale differ from the significant one.
    for (int i = 0; i < fracDigits; ++i) s.push_back(static_cast<char>('0' + (rng() % 3 ? rng() % 10 : 0)));
  }
  // The exponent runs from -10 to 9.
  if (rng() % 8 == 0) s += "E" + std::to_string(static_cast<int>(rng() % 20) - 10);
  return s;
}

TEST(Bcd, TextMatchesPythonDecimal) {
  std::mt19937_64 rng(5);
  std::vector<std::string> texts = {"0", "0.00", "0.5", "007.50", "1E20", "1.5E-7", "-12.5",
                                    "123456789012345678901234567890.123456789012345678901234567890"};
  for (int i = 0; i < 20000; ++i) texts.push_back(RandomDecimalText(rng));
  std::ostringstream in;
  for (const auto& t : texts) in << t << '\n';
  // Expected: plain text, significant digits, scale needed, the nearest
  // binary64, and the sign of the comparison with the previous text.
  const char* script = R"(
import sys, decimal
decimal.getcontext().prec = 200
prev = None
for line in sys.stdin:
    d = decimal.Decimal(line.strip())
    text = format(d, 'f')
    if d == 0:
        text = text.lstrip('-')
        sig, scale = 0, 0
    else:
        n = d.normalize()
        sig = len(n.as_tuple().digits)
        scale = max(0, -n.as_tuple().exponent)
    cmp = 0 if prev is None else (d > prev) - (d < prev)
    prev = d
    print(text, sig, scale, repr(float(d)), cmp)
)";
  // The script raises the precision to 200 because normalize() rounds to the context, and the
  // texts here reach 60 digits, more than Python's default of 28.
  auto lines = zqtest::RunPythonOracle(script, in.str());
  // The loop indexes lines by the position in texts, so a missing answer has to end the test here.
  ASSERT_EQ(lines.size(), texts.size());
  TBcd prev;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::istringstream s(lines[i]);
    std::string text, floatText;
    int sig, scale, cmp;
    s >> text >> sig >> scale >> floatText >> cmp;
    TBcd b;
    ASSERT_TRUE(TryStrToBcd(texts[i], b)) << texts[i];
    ASSERT_EQ(BcdToStr(b), text) << texts[i];
    EXPECT_EQ(BcdSignificantDigits(b), sig) << texts[i];
    EXPECT_EQ(BcdSignificantScale(b), scale) << texts[i];
    EXPECT_EQ(BcdIsInteger(b), scale == 0) << texts[i];
    double want = 0;
    ASSERT_TRUE(TryTextToFloat(floatText, want));
    // Exact comparison is right here: Python's repr of a float reads back to the same binary64
    // value.
    EXPECT_EQ(BcdToDouble(b), want) << texts[i];
    // The 80-bit value, rounded once more to binary64, is within one unit.
    const double twice = static_cast<double>(BcdToLongDouble(b));
    // Rounding first to 80 bits and then to 64 can land on the neighbour of the directly rounded
    // value, so equal or adjacent both pass.
    EXPECT_TRUE(twice == want || std::nextafter(twice, want) == want) << texts[i];
    // The first text has no predecessor; the script prints 0 for it and the check is skipped.
    if (i > 0) {
      EXPECT_EQ(BcdCompare(b, prev), cmp) << texts[i] << " vs " << texts[i - 1];
    }
    prev = b;
  }
}

TEST(Bcd, LayoutAndTextForms) {
  TBcd b = StrToBcd("-12.50");
  // The trailing zero counts: 12.50 has four digits, two of them places.
  EXPECT_EQ(b.Precision, 4);
  // The top bit is the sign and the low bits hold the places: 0x80 + 2.
  EXPECT_EQ(b.SignSpecialPlaces, 0x82);
  // Two digits share a byte, the earlier one in the high half.
  EXPECT_EQ(b.Fraction[0], 0x12);
  EXPECT_EQ(b.Fraction[1], 0x50);
  // Records as the converters make them: leading zeros kept, implied zeros
  // shown when places exceed the precision.
  TBcd r;
  r.Precision = 5;
  r.SignSpecialPlaces = 2;
  // The five digits are 0 1 2 5 0; with two places they read 012.50.
  r.Fraction[0] = 0x01, r.Fraction[1] = 0x25, r.Fraction[2] = 0x00;
  EXPECT_EQ(BcdToStr(r), "012.50");
  TBcd small;
  small.Precision = 1;
  small.SignSpecialPlaces = 4;
  // One digit, 5, with four places: three zeros are implied after the point.
  small.Fraction[0] = 0x50;
  EXPECT_EQ(BcdToStr(small), "0.0005");
  EXPECT_EQ(BcdToStr(TBcd{}), "0");
  EXPECT_EQ(BcdToStr(StrToBcd("120")), "120");
  TFormatSettings comma = DefaultFormatSettings();
  comma.DecimalSeparator = ',';
  EXPECT_EQ(BcdToStr(StrToBcd("1,5", comma), comma), "1,5");
  TBcd bad = StrToBcd("12");
  // The high half becomes 0xA, which is no decimal digit, so conversion to text must fail.
  bad.Fraction[0] = 0xA2;
  EXPECT_THROW(BcdToStr(bad), EConvertError);
  EXPECT_EQ(BcdToStr(ZeroFMTBCD()), "000000.00");

  for (const char* t : {"", "-", ".", "1e", "abc", "1.2.3", "1 2", "Inf", "NaN"}) {
    TBcd x;
    EXPECT_FALSE(TryStrToBcd(t, x)) << t;
  }
  TBcd x;
  // 65 digits, the widest DECIMAL, and no more.
  EXPECT_FALSE(TryStrToBcd(std::string(66, '9'), x));
  EXPECT_TRUE(TryStrToBcd(std::string(65, '9'), x));
  EXPECT_EQ(BcdToStr(x), std::string(65, '9'));
  // 35 + 30 = 65 digits; the sign and the point do not count towards the limit.
  EXPECT_TRUE(TryStrToBcd("-" + std::string(35, '9') + "." + std::string(30, '1'), x));
  EXPECT_EQ(BcdToStr(x), "-" + std::string(35, '9') + "." + std::string(30, '1'));
  EXPECT_TRUE(TryStrToBcd("  42  ", x));
  EXPECT_THROW(StrToBcd("x"), EConvertError);
}

TEST(Bcd, NumbersInAndOut) {
  EXPECT_EQ(BcdToStr(Int64ToBcd(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(UInt64ToBcd(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(BcdToStr(LongDoubleToBcd(0.1L)), "0.1");
  EXPECT_EQ(BcdToStr(LongDoubleToBcd(1.5e-7L)), "0.00000015");
  EXPECT_THROW(LongDoubleToBcd(HUGE_VALL), EConvertError);
  int64_t v;
  // The fraction is cut, not rounded, so this still fits the lowest int64_t.
  ASSERT_TRUE(TryBcdToInt64(StrToBcd("-9223372036854775808.9"), v));
  EXPECT_EQ(v, INT64_MIN);
  // One more than INT64_MAX.
  EXPECT_FALSE(TryBcdToInt64(StrToBcd("9223372036854775808"), v));
  // The sum keeps the larger number of places: two from 0.10 and one from 0.2 give 0.30.
  EXPECT_EQ(BcdToStr(BcdAdd(StrToBcd("0.10"), StrToBcd("0.2"))), "0.30");
  EXPECT_EQ(BcdToStr(BcdSubtract(StrToBcd("1"), StrToBcd("1.25"))), "-0.25");
  // A zero result carries no sign.
  EXPECT_EQ(BcdToStr(BcdAdd(StrToBcd("-5"), StrToBcd("5"))), "0");
  EXPECT_EQ(BcdCompare(StrToBcd("-0"), StrToBcd("0.000")), 0);
  // The sum would need 66 digits; the next check carries through 64 nines and just fits in 65.
  EXPECT_THROW(BcdAdd(StrToBcd(std::string(65, '9')), StrToBcd("1")), EConvertError);
  EXPECT_EQ(BcdToStr(BcdAdd(StrToBcd(std::string(64, '9')), StrToBcd("1"))), "1" + std::string(64, '0'));
}

TEST(Bcd, DigitRoutines) {
  EXPECT_EQ(Power10(0), 1.0);
  EXPECT_EQ(Power10(18), 1e18);
  EXPECT_EQ(Power10(20), 1e18 * 100);
  EXPECT_EQ(Power10(40), 1e18 * 1e18 * 1e4);
  EXPECT_EQ(BcdSignificantDigits(StrToBcd("100.00")), 1);
  // Zeros between other digits count, while the trailing ones in 100.00 above do not.
  EXPECT_EQ(BcdSignificantDigits(StrToBcd("10.01")), 4);
  EXPECT_EQ(BcdSignificantDigits(StrToBcd("0")), 0);
  EXPECT_EQ(BcdSignificantScale(StrToBcd("123.4")), 1);
  EXPECT_EQ(BcdSignificantScale(StrToBcd("123.40")), 1);
  EXPECT_EQ(BcdSignificantScale(StrToBcd("12.300")), 1);
  // More places than digits: 0, as the converters' scale checks expect.
  TBcd wide;
  wide.Precision = 3;
  wide.SignSpecialPlaces = 4;
  wide.Fraction[0] = 0x05;
  EXPECT_EQ(BcdSignificantScale(wide), 0);

  struct Case {
    const char* from;
    int precision, places;
    const char* to;
    // False when a digit other than 0 was lost. 123.45 with one place is cut to 123.4 without
    // rounding and gives false, while 123.40 loses only a 0 and gives true. Digits are also lost
    // at the front: 9123.4 in four digits with one place becomes 123.4.
    bool exact;
  } cases[] = {
      {"123.45", 5, 1, "0123.4", false}, {"123.40", 4, 1, "123.4", true},
      {"9123.4", 4, 1, "123.4", false},  {"1.5", 6, 3, "001.500", true},
      {"-12.34", 4, 2, "-12.34", true},  {"0.001", 3, 2, "0.00", false},
      {"5", 1, 0, "5", true},            {"99", 1, 0, "9", false},
  };
  for (const auto& c : cases) {
    TBcd out;
    EXPECT_EQ(NormalizeBcd(StrToBcd(c.from), out, c.precision, c.places), c.exact) << c.from;
    EXPECT_EQ(BcdToStr(out), c.to) << c.from;
    EXPECT_EQ(out.Precision, c.precision);
    EXPECT_EQ(out.Places(), c.places);
    // Digits past the precision are 0.
    for (int k = c.precision; k < kMaxBcdDigits; ++k) ASSERT_EQ(out.Digit(k), 0) << c.from;
  }
  TBcd untouched = StrToBcd("7");
  // A precision of 66 is over the limit of 65; the call fails and must leave the output record
  // alone.
  EXPECT_FALSE(NormalizeBcd(StrToBcd("1"), untouched, 66, 0));
  EXPECT_EQ(BcdToStr(untouched), "7");
}

}  // namespace
}  // namespace zq
