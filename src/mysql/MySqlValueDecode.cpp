// Text and binary cell decoders by internal data type.
#include "mysql/MySqlValueDecode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "access/ZqRecordSet.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqVector.h"
#include "mysql/MyCharsets.h"
#include "mysql/MySqlFieldTypes.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/DateTime.h"
#include "support/SysUtils.h"
#include "support/ZqFunctions.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Largest length the 16-bit length word in front of a string or bytes field can state.
// StoreExtString and StoreExtWideString cap just the word and keep the whole text, while
// StoreExtVarBytes cuts the contents as well.
constexpr uint32_t kMaxLenWord = 0xFFFF;

std::string_view Text(const uint8_t* v, uint32_t n) { return {reinterpret_cast<const char*>(v), n}; }

[[noreturn]] void RaiseInvalidFloat(const uint8_t* v, uint32_t n) {
  throw EConvertError(Format("\"%s\" is an invalid float", {std::string(Text(v, n))}));
}

[[noreturn]] void RaiseInvalidInteger(const uint8_t* v, uint32_t n) {
  throw EConvertError(Format("\"%s\" is an invalid integer", {std::string(Text(v, n))}));
}

[[noreturn]] void RaiseBadLength(const char* where, uint32_t n) {
  RaiseInternalError(Format("Internal error in %s.\r\nInvalid %s: %s", {where, "Len", std::to_string(n)}));
}

[[noreturn]] void RaiseTimestampLength(const TFieldDesc& f) {
  throw Exception(Format("Invalid FIELD_TYPE_TIMESTAMP Field.Length (%d)", {static_cast<int>(f.Length)}));
}

[[noreturn]] void RaiseDateTimeLength(uint32_t n) {
  throw Exception(Format("Invalid FIELD_TYPE_DATETIME Length = %d", {static_cast<int>(n)}));
}

[[noreturn]] void RaiseWrongTime(const TFieldDesc& f) {
  throw Exception(Format("Wrong time format at field %s", {f.Name}));
}

// --- numbers -----------------------------------------------------------------

// Digits with an optional sign, modulo 2^64: the unsigned 64-bit range is
// kept bit for bit and a '-' negates in two's complement.
uint64_t ParseIntText(const uint8_t* v, uint32_t n) {
  uint32_t i = 0;
  bool negative = false;
  if (n > 0 && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    i = 1;
  }
  // Empty text and a lone sign hold no digit and are refused here, since the loop below would
  // accept them as 0.
  if (i == n) RaiseInvalidInteger(v, n);
  uint64_t r = 0;
  for (; i < n; ++i) {
    // The subtraction is unsigned, so characters below '0' wrap to huge numbers and the single
    // test d > 9 refuses both sides of the digit range.
    const unsigned d = static_cast<unsigned>(v[i]) - '0';
    if (d > 9) RaiseInvalidInteger(v, n);
    r = r * 10 + d;
  }
  // "-5" gives 5 and then 0 - 5 = 0xFFFFFFFFFFFFFFFB. Its low 1, 2 or 4 bytes are still -5, which
  // lets StoreSized cut it to the field's width.
  return negative ? 0 - r : r;
}

bool IsBinaryIntegerType(uint8_t t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// A binary integer of 1, 2, 4 or 8 bytes, sign-extended unless zeroExtend.
uint64_t ReadBinaryInt(const uint8_t* v, uint32_t n, bool zeroExtend, const char* where) {
  switch (n) {
    // The casts go through the signed type of the same width, which is what spreads the sign bit:
    // byte 0xFF becomes 255 with zeroExtend and 0xFFFFFFFFFFFFFFFF without.
    case 1: return zeroExtend ? v[0] : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v[0])));
    case 2: {
      const auto u = LoadAt<uint16_t>(v);
      return zeroExtend ? u : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(u)));
    }
    case 4: {
      const auto u = LoadAt<uint32_t>(v);
      return zeroExtend ? u : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u)));
    }
    // Eight bytes fill the result, so zeroExtend makes no difference and the caller decides how to
    // read the top bit.
    case 8: return LoadAt<uint64_t>(v);
    default: RaiseBadLength(where, n);
  }
}

// Keeps the low bytes of value and drops the rest without a range check, so 300 in a one-byte slot
// becomes 44. Sizes other than 1, 2 and 4 write eight bytes, so the slot must have room for them.
void StoreSized(uint8_t* slot, int32_t size, uint64_t value) {
  switch (size) {
    case 1: slot[0] = static_cast<uint8_t>(value); break;
    case 2: StoreAt<uint16_t>(slot, 0, static_cast<uint16_t>(value)); break;
    case 4: StoreAt<uint32_t>(slot, 0, static_cast<uint32_t>(value)); break;
    default: StoreAt<uint64_t>(slot, 0, value); break;
  }
}

// dtUInt64 is not in the list: an eight-byte value needs no extension, and a narrower one read
// into such a field follows the column's own Unsigned flag.
bool IsUnsignedTarget(uint16_t dt) { return dt == dtUInt8 || dt == dtUInt16 || dt == dtUInt32; }

// Plain decimal text ([-+]digits[.digits]) of at most 15 significant
// digits and 22 decimals as a double: the digits and the power of ten are
// both exact doubles, so one division rounds correctly. False for any
// other text (the general parser takes it).
bool ParseShortDecimal(const uint8_t* v, uint32_t n, double& out) {
  uint32_t i = 0;
  bool negative = false;
  if (i < n && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  uint64_t mantissa = 0;
  int significant = 0, decimals = -1;
  bool anyDigit = false;
  for (; i < n; ++i) {
    const uint8_t c = v[i];
    if (c == '.') {
      if (decimals >= 0) return false;
      decimals = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned>(c) - '0';
    if (d > 9) return false;
    anyDigit = true;
    // Leading zeros do not count as significant, but those behind the point still count as
    // decimals. "0.00012" ends with mantissa 12, two significant digits and five decimals, hence
    // 12 / 1e5.
    if (mantissa != 0 || d != 0) ++significant;
    // Fifteen digits stay below 2^53, so the mantissa converts to a double without loss. One digit
    // more could already need rounding, and the division would then round a second time.
    if (significant > 15) return false;
    mantissa = mantissa * 10 + d;
    if (decimals >= 0) ++decimals;
  }
  // Texts such as "", "-" and "." hold no digit; returning false leaves the error to the general
  // parser.
  if (!anyDigit) return false;
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // This bound keeps the index inside kPowers. 1e22 is also the largest power of ten a double
  // holds exactly, so a longer table would lose the single rounding.
  if (decimals > 22) return false;
  const double value = decimals > 0 ? static_cast<double>(mantissa) / kPowers[decimals] : static_cast<double>(mantissa);
  out = negative ? -value : value;
  return true;
}

// Correctly rounded decimal text, as Python's float() reads it.
template <class T>
T ParseFloatText(const uint8_t* v, uint32_t n) {
  // The short path is for doubles. A float goes straight to from_chars, because rounding to a
  // double first and to a float afterwards can give a different last bit.
  if constexpr (sizeof(T) == sizeof(double)) {
    double quick;
    if (ParseShortDecimal(v, n, quick)) return quick;
  }
  const char* begin = reinterpret_cast<const char*>(v);
  const char* end = begin + n;
  const char* s = begin;
  // from_chars takes a leading '-' but no '+', so the plus is skipped by hand. "+-1" has to be
  // refused explicitly, since from_chars would see just "-1" and accept it.
  if (s < end && *s == '+') {
    ++s;
    if (s < end && *s == '-') RaiseInvalidFloat(v, n);
  }
  T value{};
  const auto r = std::from_chars(s, end, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range && r.ptr == end) {
    // Beyond the range: infinity or zero, as strtod gives them (the text is
    // a valid number, so the C locale's point is the only one it holds).
    std::string copy(s, end);
    // strtof and strtod need a terminating NUL, which the cell does not have, hence the copy.
    // "1e400" read as a double comes out as infinity.
    return sizeof(T) == sizeof(float) ? static_cast<T>(std::strtof(copy.c_str(), nullptr))
                                      : static_cast<T>(std::strtod(copy.c_str(), nullptr));
  }
  // The whole text must be used up: "1.5x" parses as 1.5 but stops before the end and is refused.
  if (r.ec != std::errc() || r.ptr != end || s == end) {
    // A mantissa that parsed up to an exponent marker: the exponent is bad.
    if (r.ec == std::errc() && r.ptr < end && (*r.ptr == 'e' || *r.ptr == 'E')) RaiseInvalidInteger(v, n);
    RaiseInvalidFloat(v, n);
  }
  return value;
}

// Decimal text as a currency amount: the value x 10^4 rounded half away
// from zero, exactly.
int64_t ParseCurrencyText(const uint8_t* v, uint32_t n) {
  uint32_t i = 0;
  bool negative = false;
  if (n > 0 && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    i = 1;
  }
  // The digits are gathered without their point as an integer. "12.34567" gives 123456 after four
  // decimals, the next digit 7 is kept for rounding, and the result is 123457, which means
  // 12.3457. The 128-bit type leaves room for scaling before the final range test.
  unsigned __int128 units = 0;
  bool digits = false;
  int fraction = -1;  // fraction digits taken, -1 before the point
  int roundDigit = 0;
  for (; i < n; ++i) {
    const uint8_t c = v[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned>(c) - '0';
    if (d > 9) {
      if (c == 'e' || c == 'E') {
        // Exponent form (a float column read as currency): via the double.
        const double value = ParseFloatText<double>(v, n) * 10000.0;
        // Written as a negated comparison so that infinity and NaN fail too. For "1.5e2" value is
        // 1500000. llround rounds halves away from zero, as the digit path does.
        if (!(std::fabs(value) < 9.2e18)) RaiseInvalidFloat(v, n);
        return static_cast<int64_t>(std::llround(value));
      }
      RaiseInvalidFloat(v, n);
    }
    digits = true;
    // The fifth decimal alone decides the rounding half away from zero. Later ones are still
    // checked to be digits but cannot change the result.
    if (fraction >= 4) {
      if (fraction == 4) roundDigit = static_cast<int>(d);
      ++fraction;
      continue;
    }
    units = units * 10 + d;
    // A coarse bound that stops very long digit strings before the 128-bit value can overflow,
    // even after the scaling by up to 10^4 below. The exact limit is tested at the end.
    if (units > static_cast<unsigned __int128>(INT64_MAX) * 10) RaiseInvalidFloat(v, n);
    if (fraction >= 0) ++fraction;
  }
  if (!digits) RaiseInvalidFloat(v, n);
  // Supplies the decimals the text did not have: "7.5" arrives as 75 with one decimal taken and is
  // multiplied three times to 75000.
  for (int f = fraction < 0 ? 0 : fraction; f < 4; ++f) units *= 10;
  // Rounding comes before the limit test so that a carry past the largest amount is caught as
  // well.
  if (roundDigit >= 5) ++units;
  // The negative side reaches one unit further: -922337203685477.5808 is exactly the smallest
  // int64_t. Negating in unsigned arithmetic below keeps that case free of signed overflow.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (units > limit) RaiseInvalidFloat(v, n);
  return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(units)) : static_cast<int64_t>(units);
}

// Settings for parsing decimals from the server, which writes '.' whatever the default settings
// use. They are built once, from the defaults at the first call.
const TFormatSettings& PointSettings() {
  static const TFormatSettings fs = [] {
    TFormatSettings s = DefaultFormatSettings();
    s.DecimalSeparator = '.';
    return s;
  }();
  return fs;
}
ZQ_MAKE_AT_LOAD(kPointSettingsMade, PointSettings());

// --- dates and times -----------------------------------------------------------

struct TParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Micro = 0;
  bool Negative = false;
  // Set for date-bearing types even when the date is all zeros. The store methods use it to choose
  // between checking a date with a time and checking a time alone.
  bool HasDate = false;
  // Once false it stays false. The date parser reports malformed text this way instead of
  // throwing, so that the store methods can turn it into NULL or the zero date.
  bool Digits = true;  // every digit position held a digit
};

// Reads digit groups at fixed positions of a cell and notes failures in the caller's TParts. A
// caller can thus fill several parts in a row and test Digits once. It holds pointers and a
// reference, so it must not outlive the cell or the parts.
class TDigits {
 public:
  TDigits(const uint8_t* v, uint32_t n, TParts& parts) : v_(v), n_(n), parts_(parts) {}
  int At(uint32_t pos, uint32_t count) {
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // A position behind the end yields 10 and counts as a non-digit, so short text clears Digits
      // without reading past the cell.
      const unsigned d = pos + i < n_ ? static_cast<unsigned>(v_[pos + i]) - '0' : 10;
      if (d > 9) {
        parts_.Digits = false;
        return 0;
      }
      r = r * 10 + static_cast<int>(d);
    }
    return r;
  }
  // Up to six fraction digits from pos to the end, as microseconds.
  uint32_t Fraction(uint32_t pos) {
    uint32_t r = 0;
    uint32_t taken = 0;
    for (uint32_t i = pos; i < n_; ++i) {
      const unsigned d = static_cast<unsigned>(v_[i]) - '0';
      if (d > 9) {
        parts_.Digits = false;
        return 0;
      }
      // Digits beyond the sixth are checked but dropped without rounding: "1234567" gives 123456.
      if (taken < 6) {
        r = r * 10 + d;
        ++taken;
      }
    }
    // Scales short fractions up to microseconds, so "5" becomes 500000 and an empty fraction stays
    // 0.
    for (; taken < 6; ++taken) r *= 10;
    return r;
  }
  int Year2(uint32_t pos) {
    const int yy = At(pos, 2);
    // Two-digit years pivot at 70: 69 is 2069 and 70 is 1970.
    return yy < 70 ? 2000 + yy : 1900 + yy;
  }

 private:
  const uint8_t* v_;
  uint32_t n_;
  TParts& parts_;
};

// [-]H...H:MM:SS[.f...]
TParts ParseTimeText(const TFieldDesc& f, const uint8_t* v, uint32_t n) {
  TParts p;
  TDigits d(v, n, p);
  uint32_t i = 0;
  if (n > 0 && v[0] == '-') {
    p.Negative = true;
    i = 1;
  }
  int hours = 0;
  // The hour field has no fixed width, so i runs to the first ':' and later positions are counted
  // from there. In "-12:34:56.5" i stops at 3, the minutes start at 4, the seconds at 7 and the
  // fraction at 10.
  for (;; ++i) {
    if (i >= n) RaiseWrongTime(f);
    if (v[i] == ':') break;
    // Tested before the next digit is added, so hours stay at or below 9999 and the multiplication
    // cannot overflow.
    if (hours >= 1000) RaiseWrongTime(f);
    const unsigned digit = static_cast<unsigned>(v[i]) - '0';
    if (digit > 9) RaiseWrongTime(f);
    hours = hours * 10 + static_cast<int>(digit);
  }
  p.Hour = hours;
  p.Minute = d.At(i + 1, 2);
  // At copes with short text by itself, but this direct index does not, so the length is tested
  // first.
  if (i + 3 >= n || v[i + 3] != ':') RaiseWrongTime(f);
  p.Second = d.At(i + 4, 2);
  if (i + 6 < n) {
    if (v[i + 6] != '.') RaiseWrongTime(f);
    p.Micro = d.Fraction(i + 7);
  }
  // Only the form has been checked so far. Minutes such as 75 pass here and are judged by the
  // store methods.
  if (!p.Digits) RaiseWrongTime(f);
  // "-00:00:00" loses its sign; otherwise CheckTimeOfDay would refuse it as a negative time.
  if (p.Negative && p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Micro == 0) p.Negative = false;
  return p;
}

// YYYY-MM-DD[ HH:MM:SS[.f...]] and the old TIMESTAMP widths.
TParts ParseDateTimeText(const TFieldDesc& f, uint8_t type, const uint8_t* v, uint32_t n) {
  TParts p;
  TDigits d(v, n, p);
  p.HasDate = true;
  // The shortest widths lack a month or a day, and a 1 there keeps the date valid: "9912" reads as
  // 1999-12-01.
  p.Month = p.Day = 1;
  // The dash tells the ten characters of "2024-01-31" from the ten digits of an old TIMESTAMP such
  // as "2401311530", which is 2024-01-31 15:30. The length is tested before v[4] is read.
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || (n == 10 && v[4] == '-')) {
    p.Year = d.At(0, 4), p.Month = d.At(5, 2), p.Day = d.At(8, 2);
    // The length test comes first so that the separators of a short text are not read. A wrong
    // form clears Digits but does not throw, unlike an unexpected width below.
    if (n < 10 || v[4] != '-' || v[7] != '-') p.Digits = false;
    return p;
  }
  switch (n) {
    case 2: p.Year = d.Year2(0); break;
    case 4: p.Year = d.Year2(0), p.Month = d.At(2, 2); break;
    case 6: p.Year = d.Year2(0), p.Month = d.At(2, 2), p.Day = d.At(4, 2); break;
    case 8: p.Year = d.At(0, 4), p.Month = d.At(4, 2), p.Day = d.At(6, 2); break;
    case 10:
      p.Year = d.Year2(0), p.Month = d.At(2, 2), p.Day = d.At(4, 2);
      p.Hour = d.At(6, 2), p.Minute = d.At(8, 2);
      break;
    case 12:
      p.Year = d.Year2(0), p.Month = d.At(2, 2), p.Day = d.At(4, 2);
      p.Hour = d.At(6, 2), p.Minute = d.At(8, 2), p.Second = d.At(10, 2);
      break;
    case 14:
      p.Year = d.At(0, 4), p.Month = d.At(4, 2), p.Day = d.At(6, 2);
      p.Hour = d.At(8, 2), p.Minute = d.At(10, 2), p.Second = d.At(12, 2);
      break;
    default:
      // 19 characters are the full form without a fraction; 21 to 26 add a point and one to six
      // digits. A length of 20 would be a point with nothing behind it and is refused.
      if (n != 19 && (n < 21 || n > 26)) RaiseTimestampLength(f);
      p.Year = d.At(0, 4), p.Month = d.At(5, 2), p.Day = d.At(8, 2);
      p.Hour = d.At(11, 2), p.Minute = d.At(14, 2), p.Second = d.At(17, 2);
      if (v[4] != '-' || v[7] != '-' || v[10] != ' ' || v[13] != ':' || v[16] != ':') p.Digits = false;
      if (n > 19) {
        if (v[19] != '.') p.Digits = false;
        p.Micro = d.Fraction(20);
      }
      break;
  }
  return p;
}

// The binary layouts: DATE/DATETIME/TIMESTAMP 0, 4, 7 or 11 bytes; TIME 0,
// 8 or 12 bytes (sign, days, hour, minute, second, microseconds).
TParts ReadBinaryTemporal(uint8_t type, const uint8_t* v, uint32_t n) {
  TParts p;
  if (type == MYSQL_TYPE_TIME) {
    if (n == 0) return p;
    if (n != 8 && n != 12) RaiseDateTimeLength(n);
    p.Negative = v[0] != 0;
    // Days are folded into hours, so 2 days and 3 hours give 51. The day count is a full 32-bit
    // number, which is why the product is made in 64 bits and capped before it goes into an int.
    const uint64_t hours = static_cast<uint64_t>(LoadAt<uint32_t>(v, 1)) * 24 + v[5];
    p.Hour = static_cast<int>(std::min<uint64_t>(hours, 0x7FFFFFFF));
    p.Minute = v[6], p.Second = v[7];
    if (n == 12) p.Micro = LoadAt<uint32_t>(v, 8);
    return p;
  }
  p.HasDate = true;
  if (n == 0) return p;  // the zero date
  if (n != 4 && n != 7 && n != 11) RaiseDateTimeLength(n);
  // Shorter layouts leave the parts they omit at 0: four bytes mean midnight, and seven mean no
  // microseconds.
  p.Year = LoadAt<uint16_t>(v, 0), p.Month = v[2], p.Day = v[3];
  if (n >= 7) p.Hour = v[4], p.Minute = v[5], p.Second = v[6];
  if (n == 11) p.Micro = LoadAt<uint32_t>(v, 7);
  return p;
}

bool IsTemporalType(uint8_t t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_TIME;
}

// The range tests stand before DaysInMonth, so it is asked only about real months. The zero date
// fails on Year >= 1, which sends it down the same path as a malformed date.
bool ValidDate(const TParts& p) {
  return p.Digits && p.Year >= 1 && p.Year <= 9999 && p.Month >= 1 && p.Month <= 12 && p.Day >= 1 &&
         p.Day <= DaysInMonth(p.Year, p.Month);
}

// Negative is not looked at here; for TIME columns CheckTimeOfDay or the duration branch of
// StoreTimeStamp deals with the sign beforehand.
bool ValidTimeOfDay(const TParts& p) {
  return p.Digits && p.Hour < 24 && p.Minute < 60 && p.Second < 60 && p.Micro < 1000000;
}

// A TIME that is no time of day cannot be stored as one: a clear error
// naming the field, never a wrapped or unsigned value.
void CheckTimeOfDay(const TFieldDesc& f, const TParts& p) {
  if (!p.Negative && p.Hour < 24) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02d:%02d:%02d", p.Negative ? "-" : "", p.Hour, p.Minute, p.Second);
  std::string shown = buf;
  if (p.Micro) {
    std::snprintf(buf, sizeof buf, ".%06u", p.Micro);
    shown += buf;
  }
  throw EMyDataError(Format("TIME value %s of field %s is not a time of day (00:00:00 to 23:59:59.999999)",
                            {shown, f.Name}));
}

TParts ParseTemporal(const TMyDecodeColumn& c, const uint8_t* v, uint32_t n, bool binary) {
  const TFieldDesc& f = *c.Field;
  TParts p;
  // Both conditions are needed: a string column cast to a date arrives as text even in a binary
  // row and has to go to the text parser.
  if (binary && IsTemporalType(c.MySqlType)) {
    p = ReadBinaryTemporal(c.MySqlType, v, n);
  } else if (c.MySqlType == MYSQL_TYPE_TIME) {
    p = ParseTimeText(f, v, n);
  } else {
    p = ParseDateTimeText(f, c.MySqlType, v, n);
  }
  return p;
}

// Whether the binary protocol carries this column's values in binary (the
// others come as text, as in a text row).
bool IsBinaryEncoded(uint8_t t) {
  return IsBinaryIntegerType(t) || t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE || IsTemporalType(t);
}

// Text (dtString ... dtExtWideString), bytes and BLOBs (dtBytes ...
// dtWideMemo) and decimals.
bool IsTextualField(uint16_t dt) {
  // The two range tests rely on the numeric order of the dt codes. A new code placed inside a
  // range becomes textual, and ReadFieldValue then feeds it text instead of binary values.
  return (dt >= dtString && dt <= dtExtWideString) || (dt >= dtBytes && dt <= dtWideMemo) || dt == dtBCD ||
         dt == dtFMTBCD;
}

// width is a minimum, not a cut: 5 with width 2 gives "05", while 838 hours stay "838". The buffer
// has room for the 20 digits of the largest uint64_t.
void AppendDigits(std::string& text, uint64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int n = static_cast<int>(end - digits);
  if (n < width) text.append(static_cast<size_t>(width - n), '0');
  text.append(digits, end);
}

// A binary cell as the text the server sends for it in a text row: a field
// that holds text, bytes or a decimal (a type cast asked for it) is filled
// from that, never from the binary bytes themselves.
std::string BinaryCellText(const TMyDecodeColumn& c, const uint8_t* v, uint32_t n) {
  std::string text;
  if (IsBinaryIntegerType(c.MySqlType)) {
    const uint64_t value = ReadBinaryInt(v, n, c.Unsigned, "TMySQLRecordset.ReadFieldValue/BinaryCellText");
    if (!c.Unsigned && static_cast<int64_t>(value) < 0) {
      text = "-";
      // Subtracting from 0 in unsigned arithmetic gives the magnitude, which also works for the
      // smallest int64_t, whose positive value no int64_t can hold.
      AppendDigits(text, 0 - value, 0);
    } else {
      // A YEAR is shown with four digits, so 0 becomes "0000".
      AppendDigits(text, value, c.MySqlType == MYSQL_TYPE_YEAR ? 4 : 0);
    }
    return text;
  }
  if (c.MySqlType == MYSQL_TYPE_FLOAT || c.MySqlType == MYSQL_TYPE_DOUBLE) {
    // The shortest text that reads back as the value, at its own precision.
    char digits[32];
    std::to_chars_result r{};
    if (n == 4)
      r = std::to_chars(digits, digits + sizeof digits, LoadAt<float>(v));
    else if (n == 8)
      r = std::to_chars(digits, digits + sizeof digits, LoadAt<double>(v));
    else
      RaiseBadLength("TMySQLRecordset.ReadFieldValue/BinaryCellText", n);
    return std::string(digits, r.ptr);
  }
  // Dates and times, with as many fraction digits as the column has.
  const TParts p = ReadBinaryTemporal(c.MySqlType, v, n);
  const auto* zf = dynamic_cast<const TZqFieldDesc*>(c.Field);
  // DBScale gives the number of decimals when the field is a TZqFieldDesc. Otherwise the value
  // decides: six decimals when it has microseconds, none when it has not.
  const int decimals = zf ? std::clamp(zf->DBScale, 0, 6) : (p.Micro ? 6 : 0);
  if (p.HasDate) {
    AppendDigits(text, static_cast<uint64_t>(p.Year), 4);
    text += '-';
    AppendDigits(text, static_cast<uint64_t>(p.Month), 2);
    text += '-';
    AppendDigits(text, static_cast<uint64_t>(p.Day), 2);
    if (c.MySqlType == MYSQL_TYPE_DATE || c.MySqlType == MYSQL_TYPE_NEWDATE) return text;
    text += ' ';
  } else if (p.Negative) {
    text += '-';
  }
  AppendDigits(text, static_cast<uint64_t>(p.Hour), 2);
  text += ':';
  AppendDigits(text, static_cast<uint64_t>(p.Minute), 2);
  text += ':';
  AppendDigits(text, static_cast<uint64_t>(p.Second), 2);
  if (decimals > 0) {
    std::string fraction;
    // The microseconds are padded to six digits before they are cut. 5000 with three decimals
    // becomes "005000" and then ".005"; without the padding the leading zeros would be lost.
    AppendDigits(fraction, p.Micro, 6);
    text += '.';
    text.append(fraction, 0, static_cast<size_t>(decimals));
  }
  return text;
}

}  // namespace

bool IsNegativeDuration(const TSQLTimeStamp& ts) {
  // StoreTimeStamp writes this mark for a negative TIME, as a time stamp's fields have no sign. A
  // real date cannot match it, because ValidDate demands a year of at least 1.
  return ts.Year == 0 && ts.Month == 0 && ts.Day == kMyNegativeDurationDay;
}

// --- the decoder ---------------------------------------------------------------

void TMyValueDecoder::StoreNullSlot(const TFieldDesc& f, uint8_t* record) {
  uint8_t* slot = record + f.DataOffset;
  // Pointer slots need a defined content even for NULL: heap strings get a null pointer, while
  // BLOB and vector fields get an object. Plain values are left as they are, since the null flag
  // set by the caller already marks them.
  switch (f.DataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes: StoreAt<void*>(slot, 0, nullptr); break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      // An object already in the slot is kept with its contents; replacing the pointer here would
      // lose the reference to it.
      if (!LoadPtrAt<TSharedObject>(slot)) {
        auto* blob = new TCompressedBlob(f.DataType == dtWideMemo);
        blob->SetCached();
        StoreAt<TSharedObject*>(slot, 0, static_cast<TSharedObject*>(blob->GetHandle()));
      }
      break;
    case dtFloat32Vector:
      if (!LoadPtrAt<TSharedObject>(slot)) {
        auto* vec = new TMyFloatVector();
        StoreAt<TSharedObject*>(slot, 0, static_cast<TSharedObject*>(vec->GetHandle()));
      }
      break;
    default: break;
  }
}

bool TMyValueDecoder::PadFixed(const TFieldDesc& f, uint32_t count) const {
  // count must be in the unit of f.Length, bytes for the narrow strings and UTF-16 units for the
  // wide ones. Padding applies to fixed-width fields when trimming is off.
  return !data_.TrimFixedChar && f.Fixed && count < f.Length;
}

// The text lies inside the record, so it is cut to f.Length, and the slot needs one byte more for
// the terminator. A fixed field of length 5 given "ab" holds "ab" and three blanks with length
// word 5, or just "ab" with 2 when TrimFixedChar is set.
void TMyValueDecoder::StoreString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  uint8_t* dest = record + f.DataOffset;
  uint32_t count = std::min<uint32_t>(n, f.Length);
  std::memcpy(dest, v, count);
  if (PadFixed(f, count)) {
    std::memset(dest + count, ' ', f.Length - count);
    count = f.Length;
  }
  dest[count] = 0;
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(count));
}

// The text goes to a buffer from StringHeap and the record keeps just the pointer, so the record
// depends on that heap staying alive. Nothing is cut to f.Length here.
void TMyValueDecoder::StoreExtString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  const bool pad = PadFixed(f, n);
  const uint32_t size = pad ? f.Length : n;
  auto* buf = static_cast<uint8_t*>(data_.StringHeap->NewBuf(static_cast<int>(size) + 1));
  std::memcpy(buf, v, n);
  if (pad) std::memset(buf + n, ' ', size - n);
  buf[size] = 0;
  StoreAt<void*>(record, f.DataOffset, buf);
  // For a text of 70000 bytes the word says 65535, though the buffer holds the whole text and its
  // terminator.
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(std::min(size, kMaxLenWord)));
}

void TMyValueDecoder::StoreWideString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  uint8_t* dest = record + f.DataOffset;
  const size_t bytes = Utf8ToUtf16Buffer(dest, 2 * (static_cast<size_t>(f.Length) + 1), v, true, n);
  // The converter's byte count includes the terminator, so 10 bytes are 4 characters. The test
  // keeps a result without room for a terminator from wrapping below zero.
  uint32_t chars = bytes >= 2 ? static_cast<uint32_t>(bytes / 2 - 1) : 0;
  if (PadFixed(f, chars)) {
    for (; chars < f.Length; ++chars) StoreAt<char16_t>(dest, 2 * chars, u' ');
    StoreAt<char16_t>(dest, 2 * chars, 0);
  }
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(chars));
}

void TMyValueDecoder::StoreExtWideString(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  // wide_ is a scratch buffer that grows and is reused for later cells. n units suffice because
  // UTF-8 needs at least one byte per UTF-16 unit, and one more holds the terminator.
  if (wide_.size() < static_cast<size_t>(n) + 1) wide_.resize(static_cast<size_t>(n) + 1);
  const size_t bytes = Utf8ToUtf16Buffer(wide_.data(), 2 * (static_cast<size_t>(n) + 1), v, true, n);
  uint32_t chars = static_cast<uint32_t>(bytes / 2 - 1);
  const bool pad = PadFixed(f, chars);
  // Padded text needs room for f.Length units and a terminator; otherwise the converted bytes
  // already include theirs. The heap buffer is thus sized by the real text and not by the larger
  // scratch buffer.
  const size_t size = pad ? 2 * (static_cast<size_t>(f.Length) + 1) : bytes;
  auto* buf = static_cast<uint8_t*>(data_.StringHeap->NewBuf(static_cast<int>(size)));
  std::memcpy(buf, wide_.data(), bytes);
  if (pad) {
    for (; chars < f.Length; ++chars) StoreAt<char16_t>(buf, 2 * chars, u' ');
    StoreAt<char16_t>(buf, 2 * chars, 0);
  }
  StoreAt<void*>(record, f.DataOffset, buf);
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(std::min(chars, kMaxLenWord)));
}

// Bytes get neither blanks nor a terminator, so the length word is what tells where they end.
void TMyValueDecoder::StoreBytes(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  const uint32_t count = std::min<uint32_t>(n, f.Length);
  std::memcpy(record + f.DataOffset, v, count);
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(count));
}

void TMyValueDecoder::StoreExtVarBytes(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  // Unlike text, bytes have no terminator by which a longer value could be recognized, so contents
  // and length word are cut at the same 65535.
  const uint32_t count = std::min(n, kMaxLenWord);
  void* buf = data_.StringHeap->NewBuf(static_cast<int>(count) + 2);
  std::memcpy(buf, v, count);
  StoreAt<void*>(record, f.DataOffset, buf);
  StoreAt<uint16_t>(record, f.Offset, static_cast<uint16_t>(count));
}

void TMyValueDecoder::StoreBlob(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  uint8_t* slot = record + f.DataOffset;
  // A record that is filled again keeps its BLOB object; just the contents are replaced below.
  auto* blob = static_cast<TBlob*>(LoadPtrAt<TSharedObject>(slot));
  if (!blob) {
    blob = new TCompressedBlob(f.DataType == dtWideMemo);
    blob->SetCached();
    StoreAt<TSharedObject*>(slot, 0, static_cast<TSharedObject*>(blob->GetHandle()));
  }
  // Loaded straight into the BLOB's data: a write through the cached BLOB
  // would keep a rollback copy of the empty value.
  TZqBlobData* data = blob->Data();
  data->Clear();
  // An empty value is a value: the BLOB must not read as NULL.
  data->IsNull = false;
  // Leaving before any write is right for an empty value, since Clear and IsNull above have
  // already made it empty and not NULL.
  if (n == 0) return;
  if (blob->IsUnicode()) {
    // One unit per input byte is enough, and no terminator is added because the BLOB gets an
    // explicit size of two bytes per unit.
    if (wide_.size() < n) wide_.resize(n);
    const size_t units = Utf8ToUtf16(v, n, wide_.data());
    data->Write(0, 2 * units, wide_.data());
  } else {
    data->Write(0, n, v);
  }
}

void TMyValueDecoder::StoreVector(const TFieldDesc& f, uint8_t* record, const uint8_t* v, uint32_t n) {
  uint8_t* slot = record + f.DataOffset;
  // The slot holds a TSharedObject pointer, so the cast goes down the class chain step by step. It
  // relies on vector slots being filled with TMyFloatVector objects, as here and in StoreNullSlot.
  auto* vec = static_cast<TZqVector*>(static_cast<TZqSharedObject*>(LoadPtrAt<TSharedObject>(slot)));
  if (!vec) {
    vec = new TMyFloatVector();
    StoreAt<TSharedObject*>(slot, 0, static_cast<TSharedObject*>(vec->GetHandle()));
  }
  vec->SetData(v, n);
}

// Returns true when the value is to count as NULL; the slot is then left unwritten and the caller
// sets the null flag. Fractions are cut to milliseconds, so 999999 microseconds are kept as 999.
bool TMyValueDecoder::StoreDateTime(const TMyDecodeColumn& c, uint8_t* record, const uint8_t* v, uint32_t n,
                                    bool binary) {
  const TParts p = ParseTemporal(c, v, n, binary);
  // A TIME outside one day throws here, before InvalidDateAsNull is consulted, so that setting
  // does not hide it.
  if (c.MySqlType == MYSQL_TYPE_TIME) CheckTimeOfDay(*c.Field, p);
  TDateTime value = 0;
  bool ok;
  if (!p.HasDate) {
    ok = ValidTimeOfDay(p) && TryEncodeTime(p.Hour, p.Minute, p.Second, static_cast<int>(p.Micro / 1000), value);
  } else {
    TDateTime date = 0, time = 0;
    ok = ValidDate(p) && TryEncodeDate(p.Year, p.Month, p.Day, date) && ValidTimeOfDay(p) &&
         TryEncodeTime(p.Hour, p.Minute, p.Second, static_cast<int>(p.Micro / 1000), time);
    if (ok) value = CombineDateTime(date, time);
  }
  if (!ok) {
    // Malformed and impossible dates, the zero date included, end here: as NULL or as
    // ZeroDateValue. A ZeroDateValue put in this way is not compared with 0 for ZeroDateAsNull
    // afterwards.
    if (InvalidDateAsNull) return true;
    value = ZeroDateValue;
  } else if (ZeroDateAsNull && value == 0) {
    return true;
  }
  StoreAt<double>(record, c.Field->DataOffset, value);
  // The optional pointer collects the highest value over the rows decoded with this column. Values
  // that become NULL have returned earlier and do not count.
  if (c.LatestTimestamp && value > *c.LatestTimestamp) *c.LatestTimestamp = value;
  return false;
}

bool TMyValueDecoder::StoreTimeStamp(const TMyDecodeColumn& c, uint8_t* record, const uint8_t* v, uint32_t n,
                                     bool binary) {
  if (!IsTemporalType(c.MySqlType) && !(c.MySqlType == MYSQL_TYPE_VAR_STRING || c.MySqlType == MYSQL_TYPE_STRING ||
                                        c.MySqlType == MYSQL_TYPE_VARCHAR))
    RaiseInternalError(Format("Invalid MySQL type %d of time stamp field %s", {c.MySqlType, c.Field->Name}));
  const TParts p = ParseTemporal(c, v, n, binary);
  TSQLTimeStamp ts{};
  // Negative times and those from 24 hours up are durations. Inside this branch CheckTimeOfDay
  // cannot return, since one of its two refusals applies, so fields that cannot hold a duration
  // end in its error.
  if (c.MySqlType == MYSQL_TYPE_TIME && (p.Negative || p.Hour > 23)) {
    // A duration: only a time-stamp-time field holds one, and only up to
    // the hours its record counts.
    if (c.Field->DataType != dtTimeStampTime || p.Hour > 0xFFFF) CheckTimeOfDay(*c.Field, p);
    if (!p.Digits || p.Minute > 59 || p.Second > 59 || p.Micro > 999999)
      throw EMyDataError(Format("Invalid TIME value of field %s", {c.Field->Name}));
    // The sign travels in Day: "-05:30:00" is stored with Day at kMyNegativeDurationDay, Hour 5
    // and Minute 30. IsNegativeDuration recognizes it by that.
    ts.Day = p.Negative ? kMyNegativeDurationDay : 0;
    ts.Hour = static_cast<uint16_t>(p.Hour), ts.Minute = static_cast<uint16_t>(p.Minute);
    ts.Second = static_cast<uint16_t>(p.Second), ts.Fraction = p.Micro;
    StoreAt(record, c.Field->DataOffset, ts);
    return false;
  }
  if (c.MySqlType == MYSQL_TYPE_TIME) CheckTimeOfDay(*c.Field, p);
  if (p.HasDate) {
    if (!ValidDate(p) || !ValidTimeOfDay(p)) {
      // The same choice as in StoreDateTime, but the substitute is a fixed date instead of
      // ZeroDateValue, and it does not reach LatestTimestamp.
      if (InvalidDateAsNull) return true;
      ts.Year = 1, ts.Month = 1, ts.Day = 1;  // the zero date value, 0001-01-01 00:00:00
      StoreAt(record, c.Field->DataOffset, ts);
      return false;
    }
    ts.Year = static_cast<uint16_t>(p.Year), ts.Month = static_cast<uint16_t>(p.Month);
    ts.Day = static_cast<uint16_t>(p.Day);
  } else if (!ValidTimeOfDay(p)) {
    // A TIME with a bad minute or second is an error even with InvalidDateAsNull, which applies to
    // values with a date.
    throw EMyDataError(Format("Invalid TIME value of field %s", {c.Field->Name}));
  }
  ts.Hour = static_cast<uint16_t>(p.Hour), ts.Minute = static_cast<uint16_t>(p.Minute);
  // Fraction takes the microseconds unchanged, so this path keeps digits that StoreDateTime drops.
  ts.Second = static_cast<uint16_t>(p.Second), ts.Fraction = p.Micro;
  StoreAt(record, c.Field->DataOffset, ts);
  if (c.LatestTimestamp) {
    const TDateTime value = SQLTimeStampToDateTime(ts);
    if (value > *c.LatestTimestamp) *c.LatestTimestamp = value;
  }
  return false;
}

// Decodes one cell into its field and returns whether the field is NULL. The input is first
// brought to UTF-8 or text where needed, and then the field's data type picks the store method.
// Date and time fields can return true for a cell that was not NULL.
bool TMyValueDecoder::ReadFieldValue(const TMyDecodeColumn& c, uint8_t* record, const uint8_t* v, uint32_t n,
                                     bool isNull, bool binary) {
  const TFieldDesc& f = *c.Field;
  if (isNull) {
    StoreNullSlot(f, record);
    return true;
  }
  uint8_t* slot = record + f.DataOffset;
  const uint16_t dt = f.DataType;
  // Conversions redirect v and n to converted_, which the next converted cell overwrites; the
  // store methods must therefore copy what they keep. Binary cells are turned into text before the
  // charset branch, so their bytes never pass through a converter.
  if (binary && IsBinaryEncoded(c.MySqlType) && IsTextualField(dt)) {
    converted_ = BinaryCellText(c, v, n);
    v = reinterpret_cast<const uint8_t*>(converted_.data());
    n = static_cast<uint32_t>(converted_.size());
  } else if (c.Converter && (!c.Converter->AsciiReadsAsAscii() || AsciiPrefixLength(v, n) != n)) {
    // Text of another character set is stored as UTF-8 like any other.
    converted_.clear();
    // Reached when the set does not read ASCII bytes as ASCII or the cell holds others. Pure ASCII
    // text in the remaining sets is already UTF-8 and skips the copy.
    c.Converter->ToUtf8(v, n, converted_);
    v = reinterpret_cast<const uint8_t*>(converted_.data());
    n = static_cast<uint32_t>(std::min<size_t>(converted_.size(), UINT32_MAX));
  }
  switch (dt) {
    case dtString: StoreString(f, record, v, n); return false;
    case dtExtString: StoreExtString(f, record, v, n); return false;
    case dtWideString: StoreWideString(f, record, v, n); return false;
    case dtExtWideString: StoreExtWideString(f, record, v, n); return false;
    case dtBytes:
    case dtVarBytes: StoreBytes(f, record, v, n); return false;
    case dtExtVarBytes: StoreExtVarBytes(f, record, v, n); return false;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: StoreBlob(f, record, v, n); return false;
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64:
    case dtUInt8:
    case dtUInt16:
    case dtUInt32:
    case dtUInt64:
    case dtBool: {
      uint64_t value;
      // BIT is tested before the integer forms because its bytes are neither digits nor
      // little-endian. The bytes 0x01 0x02 give 1 * 256 + 2 = 258.
      if (c.MySqlType == MYSQL_TYPE_BIT) {
        // Both protocols carry BIT as its big-endian bytes.
        value = 0;
        for (uint32_t i = 0; i < n; ++i) value = (value << 8) | v[i];
        if (dt == dtBool) value = n > 0 && v[n - 1] != 0;
      } else if (binary && IsBinaryIntegerType(c.MySqlType)) {
        // An unsigned column or an unsigned target is enough to suppress the sign: byte 0xC8 gives
        // 200 then and -56 otherwise.
        value = ReadBinaryInt(v, n, c.Unsigned || IsUnsignedTarget(dt),
                              dt == dtInt64 || dt == dtUInt64 ? "TMySQLRecordset.ReadFieldValue/ConvertToIntPrep/BinToInt64"
                                                              : "TMySQLRecordset.ReadFieldValue/ConvertToIntPrep/BinToInt32");
      } else {
        // Serves text rows, and also binary rows whose column is not an integer type, such as a
        // string cast to a number.
        value = ParseIntText(v, n);
      }
      if (dt == dtBool) {
        // A boolean takes a 16-bit slot with -1 for true, and the low byte of the value decides.
        StoreAt<int16_t>(slot, 0, (value & 0xFF) != 0 ? -1 : 0);
      } else {
        StoreSized(slot, f.Size, value);
      }
      return false;
    }
    case dtSingle:
    case dtFloat: {
      if (binary && (c.MySqlType == MYSQL_TYPE_FLOAT || c.MySqlType == MYSQL_TYPE_DOUBLE)) {
        double d;
        // The cell's length decides between float and double. Widening a float is exact, so
        // narrowing it again for dtSingle gives back the same value.
        if (n == 4)
          d = LoadAt<float>(v);
        else if (n == 8)
          d = LoadAt<double>(v);
        else
          RaiseBadLength("TMySQLRecordset.ReadFieldValue/ConvertToFloatPrep", n);
        if (dt == dtSingle)
          StoreAt<float>(slot, 0, static_cast<float>(d));
        else
          StoreAt<double>(slot, 0, d);
      } else if (binary && IsBinaryIntegerType(c.MySqlType)) {
        const uint64_t i = ReadBinaryInt(v, n, c.Unsigned, "TMySQLRecordset.ReadFieldValue/ConvertToFloatPrep");
        // The bits must be read with the column's sign before converting: 0xFFFFFFFFFFFFFFFF is
        // about 1.8e19 when unsigned and -1 when signed.
        const double d = c.Unsigned ? static_cast<double>(i) : static_cast<double>(static_cast<int64_t>(i));
        if (dt == dtSingle)
          StoreAt<float>(slot, 0, static_cast<float>(d));
        else
          StoreAt<double>(slot, 0, d);
      } else if (dt == dtSingle) {
        StoreAt<float>(slot, 0, ParseFloatText<float>(v, n));
      } else {
        StoreAt<double>(slot, 0, ParseFloatText<double>(v, n));
      }
      return false;
    }
    case dtBCD:
      // Binary cells have become text by now, because IsTextualField includes the decimal types.
      // "1.5" is stored as 15000.
      StoreAt<int64_t>(slot, 0, ParseCurrencyText(v, n));
      return false;
    case dtFMTBCD: {
      TBcd bcd;
      if (!TryStrToBcd(Text(v, n), bcd, PointSettings()))
        throw EConvertError(Format("'%s' is not a valid BCD value", {std::string(Text(v, n))}));
      // A Length of 0 means the field states no precision, and the parsed value is kept as it is.
      // Otherwise it has to fit Length digits, capped at kMaxBcdDigits, with f.Scale decimals.
      if (f.Length > 0) {
        TBcd normalized;
        if (!NormalizeBcd(bcd, normalized, std::min<int>(f.Length, kMaxBcdDigits), f.Scale))
          throw EConvertError(Format("'%s' is not a valid BCD value", {std::string(Text(v, n))}));
        bcd = normalized;
      }
      StoreAt(slot, 0, bcd);
      return false;
    }
    case dtDate:
    case dtTime:
    case dtDateTime: return StoreDateTime(c, record, v, n, binary);
    case dtSQLTimeStamp:
    case dtTimeStampTime: return StoreTimeStamp(c, record, v, n, binary);
    case dtFloat32Vector: StoreVector(f, record, v, n); return false;
    default:
      RaiseInternalError(Format("Invalid internal field type $%X (%d) for field %s", {dt, dt, f.Name}));
  }
}

// Fills one record from a row cut by the result set. The null flags lie behind the field data at
// DataSize, one byte per field, indexed by FieldNo - 1 because field numbers start at 1. If a cell
// throws, its flag and those of the columns after it keep their former values.
void TMyValueDecoder::ReadRow(std::span<const TMyDecodeColumn> columns, uint8_t* record, const TMySqlBinds& row,
                              bool binary) {
  uint8_t* nulls = record + data_.DataSize;
  for (const TMyDecodeColumn& c : columns) {
    if (c.ColumnIndex >= row.Items.size())
      RaiseInternalError(Format("Column %d of field %s is not in the row", {c.ColumnIndex, c.Field->Name}));
    const TMySqlBind& b = row.Items[c.ColumnIndex];
    nulls[c.Field->FieldNo - 1] = ReadFieldValue(c, record, row.Data + b.Offset, b.Length, b.IsNull != 0, binary);
  }
}

// The same as ReadRow for callers that hold separate arrays of pointers and lengths, with count as
// the number of cells in them.
void TMyValueDecoder::ReadCells(std::span<const TMyDecodeColumn> columns, uint8_t* record,
                                const uint8_t* const* values, const unsigned long* lengths, const uint8_t* nulls,
                                uint32_t count, bool binary) {
  uint8_t* flags = record + data_.DataSize;
  for (const TMyDecodeColumn& c : columns) {
    if (c.ColumnIndex >= count)
      RaiseInternalError(Format("Column %d of field %s is not in the row", {c.ColumnIndex, c.Field->Name}));
    const uint8_t* v = values[c.ColumnIndex];
    // Without a nulls array a null pointer stands for NULL, so an empty value needs a non-null
    // pointer with length 0 to stay distinct from it.
    const bool isNull = nulls ? nulls[c.ColumnIndex] != 0 : v == nullptr;
    // The length of a NULL cell is not read, so its entry in lengths may be unset.
    const uint32_t n = isNull ? 0 : static_cast<uint32_t>(lengths[c.ColumnIndex]);
    flags[c.Field->FieldNo - 1] = ReadFieldValue(c, record, v, n, isNull, binary);
  }
}

}  // namespace zq
