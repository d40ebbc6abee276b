// The packed decimal record (35 bytes, the storage of FMTBCD values) and
// everything done with it: text both ways, 80-bit float both ways, integer
// in, comparison, and the digit routines the numeric converters use
// (significant digits and scale, integer test, re-alignment to a precision
// and scale).
//
// Layout: byte 0 precision (digits held, at most 65, the digits of the
// widest DECIMAL); byte 1 sign (bit 7), special flag (bit 6) and places
// (fraction digits, bits 0-5); 33 bytes of digits, two per byte, the most
// significant in the high half of the first byte. The first precision - places digits are the integer part. In a
// well-formed record digits past the precision (and the unused low half of
// the last byte for an odd precision) are 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/ConvertError.h"
#include "support/FormatSettings.h"

namespace zq {

struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[33] = {};

  int Places() const { return SignSpecialPlaces & 0x3F; }
  bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
  int Digit(int i) const {
    uint8_t b = Fraction[i >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
  }
  void SetDigit(int i, int d) {
    uint8_t& b = Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | d) : static_cast<uint8_t>((b & 0x0F) | (d << 4));
  }
};
static_assert(sizeof(TBcd) == 35);

constexpr int kMaxBcdDigits = 65;

// Precision 8, 2 places, all digits 0.
TBcd ZeroFMTBCD();

// Decimal text: blanks around, an optional sign, digits with an optional
// decimal separator (the settings') and an optional exponent. Trailing
// fraction zeros are kept as places; leading integer zeros are dropped. More
// than 65 digits, or more than 63 places, is no number.
bool TryStrToBcd(std::string_view text, TBcd& value,
                 const TFormatSettings& fs = DefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid BCD value".
TBcd StrToBcd(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());

// Every digit held: integer digits (leading zeros kept, "0" when none is
// held), then the separator and exactly `places` digits. A digit above 9
// raises EConvertError "Range check error".
std::string BcdToStr(const TBcd& value, const TFormatSettings& fs = DefaultFormatSettings());

// Correctly rounded to the 80-bit format.
long double BcdToLongDouble(const TBcd& value);
double BcdToDouble(const TBcd& value);
// From the float's general text with 15 (single: 10) significant digits, the
// text the float shows. NaN and infinities raise EConvertError.
TBcd LongDoubleToBcd(long double value, int digits = 15);
TBcd Int64ToBcd(int64_t value);
TBcd UInt64ToBcd(uint64_t value);
// Integer part truncated toward zero; false when it does not fit.
bool TryBcdToInt64(const TBcd& value, int64_t& out);

// -1, 0, 1 by value (digits as held, scale and precision aside).
int BcdCompare(const TBcd& a, const TBcd& b);
// Exact sum and difference; raise EConvertError "BCD overflow" past 65 digits.
TBcd BcdAdd(const TBcd& a, const TBcd& b);
TBcd BcdSubtract(const TBcd& a, const TBcd& b);

// Digit routines of the numeric converters.
double Power10(unsigned n);
int BcdSignificantDigits(const TBcd& value);
int BcdSignificantScale(const TBcd& value);
bool BcdIsInteger(const TBcd& value);
// Re-aligns to `precision` digits with `places` fraction digits; false when a
// non-zero digit was dropped (or the precision exceeds 65: destination then
// untouched).
bool NormalizeBcd(const TBcd& source, TBcd& dest, int precision, int places);

}  // namespace zq
