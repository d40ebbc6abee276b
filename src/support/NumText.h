// Numbers and Booleans as text, the way every converter writes and reads
// them: the general float format (correctly rounded to 15 significant digits,
// 10 for 32-bit floats), integers in plain decimal, integer text with the
// base prefixes "$", "x", "0x" (hexadecimal), "%" (binary) and "&" (octal),
// float text with the settings' decimal and thousands separators, and the
// Boolean words "True"/"False".
//
// Nothing here depends on the C locale: digits come from std::to_chars and
// std::from_chars, separators from the TFormatSettings passed in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/ConvertError.h"
#include "support/FormatSettings.h"

namespace zq {

constexpr int kDoubleDigits = 15;  // significant digits of 64- and 80-bit floats
constexpr int kSingleDigits = 10;  // significant digits of 32-bit floats

// General format with at most `digits` significant digits: plain form when
// the decimal exponent e of the first digit lies in -5 <= e < digits, else
// d[.ddd]E[-]x; trailing zeros dropped; "+Inf", "-Inf", "Nan"; zero is "0".
std::string FloatToStrGeneral(long double value, int digits, char decimalSeparator = '.');
inline std::string FloatToStr(double value, const TFormatSettings& fs = DefaultFormatSettings()) {
  return FloatToStrGeneral(value, kDoubleDigits, fs.DecimalSeparator);
}
inline std::string SingleToStr(float value, const TFormatSettings& fs = DefaultFormatSettings()) {
  return FloatToStrGeneral(value, kSingleDigits, fs.DecimalSeparator);
}

// Float text: an optional sign, digits with an optional decimal separator and
// fraction, an optional exponent; or "Inf"/"Nan" (any case, optionally
// signed). A text containing the thousands separator (when it differs from
// the decimal one), a "." when the decimal separator is another character,
// or 256 characters or more is no number. No trimming.
bool TryTextToFloat(std::string_view text, long double& value,
                    const TFormatSettings& fs = DefaultFormatSettings());
bool TryTextToFloat(std::string_view text, double& value,
                    const TFormatSettings& fs = DefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid floating point value".
long double StrToFloat(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());

// Integer text: leading blanks and tabs, "+" or "-", an optional base prefix,
// digits of that base; a NUL ends the text early. Decimal values must fit the
// signed range; prefixed values may use every bit ("$FFFFFFFFFFFFFFFF" is -1,
// "-$10" is -16). 256 characters or more is no integer.
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToInt(std::string_view text, int32_t& value);
// No "-"; decimal values up to 18446744073709551615.
bool TryStrToUInt64(std::string_view text, uint64_t& value);
// Raise EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(std::string_view text);
int32_t StrToInt(std::string_view text);
uint64_t StrToUInt64(std::string_view text);

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);

// Boolean text: a number (nonzero is true) or "True"/"False" in any case.
bool TryStrToBool(std::string_view text, bool& value,
                  const TFormatSettings& fs = DefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid boolean value".
bool StrToBool(std::string_view text, const TFormatSettings& fs = DefaultFormatSettings());
inline const char* BoolToStr(bool value) { return value ? "True" : "False"; }

// dtExtended storage: the 10 bytes of the x87 80-bit format (little-endian
// significand, then sign and exponent).
void ExtendedToBytes(long double value, uint8_t* dest10);
long double ExtendedFromBytes(const uint8_t* source10);

// Case-insensitive ASCII comparison, used by the word forms above.
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace zq
