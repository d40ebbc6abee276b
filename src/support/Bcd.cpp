// Packed decimal arithmetic on digit strings: every conversion goes through
// (sign, digits, scale), value = digits x 10^-scale, so text, float and
// comparison share one exact form.
#include "support/Bcd.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "support/NumText.h"

namespace zq {

namespace {

// Unpacks packed decimal records into plain digit strings, works on those and packs the result
// again. FromBcd validates and unpacks a record; ToBcd is the way back and enforces the size
// limits, so parsing, integer input and arithmetic end in it. Addition and subtraction share
// AddSigned, which works on aligned strings, and comparison goes through Split, which strips
// insignificant zeros. The digit routines at the end, from BcdSignificantDigits to NormalizeBcd,
// read the packed record directly and do not reject digits above 9. No state is shared between
// calls.
struct Dec {
  bool neg = false;
  std::string digits;  // '0'..'9', may carry leading zeros
  int scale = 0;       // fraction digits in `digits` (may exceed its size)
};

EConvertError RangeError() { return EConvertError("Range check error"); }

Dec FromBcd(const TBcd& b) {
  // Checked before the loop because Digit does no bounds check: a larger precision would read past
  // Fraction.
  if (b.Precision > kMaxBcdDigits) throw RangeError();
  Dec d;
  d.neg = b.IsNegative();
  d.scale = b.Places();
  d.digits.reserve(b.Precision);
  for (int i = 0; i < b.Precision; ++i) {
    int v = b.Digit(i);
    // A half byte can hold 10 to 15, which would become characters after '9' and upset every later
    // string comparison.
    if (v > 9) throw RangeError();
    d.digits.push_back(static_cast<char>('0' + v));
  }
  return d;
}

// An empty digit string, from a record of precision 0, counts as zero too.
bool IsZero(const Dec& d) { return d.digits.find_first_not_of('0') == std::string::npos; }

// Stores the digits, dropping leading integer zeros; false when the result
// needs more than 65 digits or 63 places.
bool ToBcd(Dec d, TBcd& out) {
  // A negative scale comes from a positive exponent: "1e3" arrives as digits "1", scale -3 and
  // becomes "1000", scale 0.
  if (d.scale < 0) {
    d.digits.append(static_cast<size_t>(-d.scale), '0');
    d.scale = 0;
  }
  // Implied leading fraction zeros become held digits.
  if (static_cast<int>(d.digits.size()) < d.scale)
    d.digits = std::string(static_cast<size_t>(d.scale) - d.digits.size(), '0') + d.digits;
  // Stops at the first fraction digit, so zeros right after the point stay: "0012" with scale 1
  // becomes "12" (1.2), while "005" with scale 3 stays whole (0.005).
  size_t lead = 0;
  while (d.digits.size() - lead > static_cast<size_t>(d.scale) && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  // A whole-number zero loses all its digits above; one is put back so that the record holds at
  // least one digit.
  if (d.digits.empty()) d.digits.assign(1, '0');
  // The scale limit also keeps the places within bits 0-5, clear of the special and sign bits. On
  // false, out is left as it was.
  if (d.digits.size() > kMaxBcdDigits || d.scale > 63) return false;
  TBcd b;
  b.Precision = static_cast<uint8_t>(d.digits.size());
  // Zero is stored without a sign, so callers may pass a negative zero.
  b.SignSpecialPlaces = static_cast<uint8_t>(d.scale | (d.neg && !IsZero(d) ? 0x80 : 0));
  for (size_t i = 0; i < d.digits.size(); ++i) b.SetDigit(static_cast<int>(i), d.digits[i] - '0');
  out = b;
  return true;
}

// Integer and fraction digits without insignificant zeros.
void Split(const Dec& d, std::string& ip, std::string& fp) {
  std::string all = d.digits;
  // Pads so that the integer length below cannot go negative: "5" with scale 3 becomes "005",
  // giving an empty integer part and fraction "005".
  if (static_cast<int>(all.size()) < d.scale) all.insert(0, static_cast<size_t>(d.scale) - all.size(), '0');
  size_t intLen = all.size() - static_cast<size_t>(d.scale);
  ip = all.substr(0, intLen);
  fp = all.substr(intLen);
  size_t nz = ip.find_first_not_of('0');
  // A zero integer part becomes the empty string, not "0"; CompareMagnitude relies on this when it
  // compares lengths, and TryBcdToInt64 handles it separately.
  ip = nz == std::string::npos ? std::string() : ip.substr(nz);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
}

int CompareMagnitude(const Dec& a, const Dec& b) {
  std::string ai, af, bi, bf;
  Split(a, ai, af);
  Split(b, bi, bf);
  // Without leading zeros, the longer integer part is the larger number; at equal length, text
  // order is numeric order.
  if (ai.size() != bi.size()) return ai.size() < bi.size() ? -1 : 1;
  if (int c = ai.compare(bi)) return c < 0 ? -1 : 1;
  size_t n = std::max(af.size(), bf.size());
  // Fractions line up from the left, so they are padded on the right: .5 against .45 compares "50"
  // with "45".
  af.resize(n, '0');
  bf.resize(n, '0');
  int c = af.compare(bf);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Both to the same scale and length.
void Align(Dec& a, Dec& b) {
  int s = std::max(a.scale, b.scale);
  a.digits.append(static_cast<size_t>(s - a.scale), '0');
  b.digits.append(static_cast<size_t>(s - b.scale), '0');
  a.scale = b.scale = s;
  // The extra leading digit takes the final carry. For 9.5 + 0.75 the strings become "0950" and
  // "0075" at scale 2, and the sum "1025" is 10.25.
  size_t n = std::max(a.digits.size(), b.digits.size()) + 1;
  a.digits.insert(0, n - a.digits.size(), '0');
  b.digits.insert(0, n - b.digits.size(), '0');
}

Dec AddSigned(Dec a, Dec b) {
  Align(a, b);
  Dec r;
  r.scale = a.scale;
  r.digits.assign(a.digits.size(), '0');
  if (a.neg == b.neg) {
    int carry = 0;
    for (size_t k = a.digits.size(); k-- > 0;) {
      int s = (a.digits[k] - '0') + (b.digits[k] - '0') + carry;
      r.digits[k] = static_cast<char>('0' + s % 10);
      carry = s / 10;
    }
    r.neg = a.neg;
    return r;
  }
  // Different signs: larger magnitude minus smaller.
  if (a.digits < b.digits) std::swap(a, b);
  int borrow = 0;
  for (size_t k = a.digits.size(); k-- > 0;) {
    int s = (a.digits[k] - '0') - (b.digits[k] - '0') - borrow;
    borrow = s < 0;
    if (s < 0) s += 10;
    r.digits[k] = static_cast<char>('0' + s);
  }
  r.neg = a.neg;
  return r;
}

// Drops trailing fraction zeros that push a sum past 65 digits.
TBcd DecToBcdOrOverflow(Dec d) {
  TBcd out;
  // ToBcd works on its own copy, so each retry starts from d with one fraction digit less.
  // Removing a trailing zero together with one from the scale leaves the value unchanged; a
  // non-zero last digit or an integer that is too long raises instead of rounding.
  while (!ToBcd(d, out)) {
    if (d.scale > 0 && d.digits.back() == '0') {
      d.digits.pop_back();
      --d.scale;
    } else {
      throw EConvertError("BCD overflow");
    }
  }
  return out;
}

}  // namespace

TBcd ZeroFMTBCD() {
  TBcd b;
  b.Precision = 8;
  b.SignSpecialPlaces = 2;
  return b;
}

// Collects sign, digits and scale in one pass, then lets ToBcd decide whether they fit. On false,
// value is unchanged.
bool TryStrToBcd(std::string_view text, TBcd& value, const TFormatSettings& fs) {
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  while (n > i && text[n - 1] == ' ') --n;
  Dec d;
  if (i < n && (text[i] == '+' || text[i] == '-')) d.neg = text[i++] == '-';
  bool point = false;
  size_t seen = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      d.digits.push_back(c);
      if (point) ++d.scale;
      ++seen;
    } else if (c == fs.DecimalSeparator && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses a lone sign or separator; "5." and ".5" pass, as one digit on either side is enough.
  if (seen == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    int e = 0;
    size_t ed = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++ed) {
      e = e * 10 + (text[i] - '0');
      // Bounds the zeros that ToBcd may have to append or insert, and keeps e from overflowing.
      // The limit applies even when the digits are all zero.
      if (e > 1000) return false;
    }
    if (ed == 0) return false;
    // The exponent only moves the point: "1.5e3" has digits "15" and scale 1, which becomes -2 and
    // yields 1500.
    d.scale += eneg ? e : -e;
  }
  // Anything left over, such as a second separator or a blank inside the number, makes the whole
  // text invalid.
  if (i != n) return false;
  // Leading integer zeros and exponent-shifted zeros are not digits held.
  size_t lead = 0;
  while (lead + 1 < d.digits.size() && d.digits[lead] == '0' &&
         d.digits.size() - lead > static_cast<size_t>(std::max(d.scale, 0)))
    ++lead;
  d.digits.erase(0, lead);
  return ToBcd(d, value);
}

TBcd StrToBcd(std::string_view text, const TFormatSettings& fs) {
  TBcd b;
  if (!TryStrToBcd(text, b, fs)) throw EConvertError(Format("'%s' is not a valid BCD value", {text}));
  return b;
}

std::string BcdToStr(const TBcd& value, const TFormatSettings& fs) {
  Dec d = FromBcd(value);
  std::string out;
  if (d.neg) out.push_back('-');
  // Negative when the record has more places than digits: digit "5" with 3 places gives -2, so
  // "0", the separator, two zeros and "5" make 0.005.
  int intDigits = static_cast<int>(d.digits.size()) - d.scale;
  if (intDigits <= 0) out.push_back('0');
  else out.append(d.digits, 0, static_cast<size_t>(intDigits));
  if (d.scale > 0) {
    out.push_back(fs.DecimalSeparator);
    if (intDigits < 0) out.append(static_cast<size_t>(-intDigits), '0');
    out.append(d.digits, static_cast<size_t>(std::max(intDigits, 0)), std::string::npos);
  }
  return out;
}

long double BcdToLongDouble(const TBcd& value) {
  Dec d = FromBcd(value);
  // Also covers a record without digits, whose text below would start at the exponent and not
  // parse. A zero with its sign bit set returns plain 0.
  if (IsZero(d)) return 0.0L;
  // The digits as an integer with a negative exponent, "12345e-2" for 123.45, need no decimal
  // separator, so no format settings are involved.
  std::string s = d.digits + "e-" + std::to_string(d.scale);
  long double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return d.neg ? -v : v;
}

// Parses straight to double: going through BcdToLongDouble would round twice and could end on a
// different last bit.
double BcdToDouble(const TBcd& value) {
  Dec d = FromBcd(value);
  if (IsZero(d)) return 0.0;
  std::string s = d.digits + "e-" + std::to_string(d.scale);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return d.neg ? -v : v;
}

TBcd LongDoubleToBcd(long double value, int digits) {
  if (!std::isfinite(value))
    throw EConvertError(Format("'%s' is not a valid BCD value", {FloatToStrGeneral(value, digits)}));
  return StrToBcd(FloatToStrGeneral(value, digits, '.'), DefaultFormatSettings());
}

TBcd Int64ToBcd(int64_t value) {
  Dec d;
  d.neg = value < 0;
  // Negates in unsigned arithmetic, because the magnitude of INT64_MIN, 9223372036854775808, has
  // no int64_t form.
  uint64_t m = d.neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  d.digits = UIntToStr(m);
  TBcd b;
  // The result can be ignored: at most 19 digits at scale 0 always fit.
  ToBcd(d, b);
  return b;
}

TBcd UInt64ToBcd(uint64_t value) {
  Dec d;
  d.digits = UIntToStr(value);
  TBcd b;
  ToBcd(d, b);
  return b;
}

bool TryBcdToInt64(const TBcd& value, int64_t& out) {
  Dec d = FromBcd(value);
  std::string ip, fp;
  Split(d, ip, fp);
  // Keeps from_chars within uint64_t; at 20 digits both strings have the same length, so text
  // order is numeric order.
  if (ip.size() > 20 || (ip.size() == 20 && ip > "18446744073709551615")) return false;
  uint64_t m = 0;
  if (!ip.empty()) std::from_chars(ip.data(), ip.data() + ip.size(), m);
  if (d.neg) {
    // The negative side reaches one further, to 2^63, which the unsigned negation turns into
    // INT64_MIN. On false, out is not written.
    if (m > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - m);
  } else {
    if (m > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

int BcdCompare(const TBcd& a, const TBcd& b) {
  Dec x = FromBcd(a), y = FromBcd(b);
  // Keeps a zero with its sign bit set from ordering below a plain zero.
  bool xn = x.neg && !IsZero(x), yn = y.neg && !IsZero(y);
  if (xn != yn) return xn ? -1 : 1;
  int c = CompareMagnitude(x, y);
  // Between negative values the larger magnitude is the smaller number: -2 against -3 gives 1.
  return xn ? -c : c;
}

TBcd BcdAdd(const TBcd& a, const TBcd& b) { return DecToBcdOrOverflow(AddSigned(FromBcd(a), FromBcd(b))); }

TBcd BcdSubtract(const TBcd& a, const TBcd& b) {
  Dec y = FromBcd(b);
  y.neg = !y.neg;
  return DecToBcdOrOverflow(AddSigned(FromBcd(a), y));
}

double Power10(unsigned n) {
  static const double kTable[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (n <= 18) return kTable[n];
  // Above 18, powers are built in steps of 1e18: for 40, r reaches 1e36 with 4 left, then is
  // multiplied by 1e4. A large enough n gives infinity.
  double r = 1e18;
  n -= 18;
  while (n >= 18) {
    r *= 1e18;
    n -= 18;
  }
  return r * kTable[n];
}

// Counts from the first to the last non-zero digit, wherever the point is: 0012.500 gives 3, 1005
// gives 4 and 1200 gives 2. Zero gives 0.
int BcdSignificantDigits(const TBcd& value) {
  int first = -1, last = -1;
  for (int i = 0; i < value.Precision && i < kMaxBcdDigits; ++i) {
    if (value.Digit(i) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

int BcdSignificantScale(const TBcd& value) {
  // A record holding more places than digits reports 0, as the converters'
  // scale checks expect; otherwise the fraction digits up to the last
  // non-zero one.
  const int p = std::min<int>(value.Precision, kMaxBcdDigits);
  const int f = p - (value.SignSpecialPlaces & 0x7F);
  if (f < 0) return 0;
  // Scans back from the last digit: 1.2300, held as 12300 with 4 places, has f = 1 and stops at
  // index 2, giving 2.
  for (int i = p - 1; i >= f; --i)
    if (value.Digit(i) != 0) return i - f + 1;
  return 0;
}

bool BcdIsInteger(const TBcd& value) {
  const int p = std::min<int>(value.Precision, kMaxBcdDigits);
  // The start is clamped to 0 for records with more places than digits, where every held digit is
  // a fraction digit.
  for (int i = std::max(p - value.Places(), 0); i < p; ++i)
    if (value.Digit(i) != 0) return false;
  return true;
}

bool NormalizeBcd(const TBcd& source, TBcd& dest, int precision, int places) {
  if (precision > kMaxBcdDigits || precision < 0 || places < 0 || places > 63) return false;
  // Working on a copy lets dest be the same record as source. Once the arguments pass, dest is
  // written even when the result is false.
  TBcd out = source;
  bool exact = true;
  const int sp = std::min<int>(source.Precision, kMaxBcdDigits);
  const int splaces = source.Places();
  if (!(sp == precision && splaces == places)) {
    if (splaces > places) {
      // These are the fraction digits that get cut, not rounded. The start can be negative when
      // the record has more places than digits, hence the test on k.
      for (int k = sp - (splaces - places); k < sp; ++k)
        if (k >= 0 && source.Digit(k) != 0) exact = false;
    }
    // The difference in integer digits: positive drops leading source digits, negative puts zeros
    // in front. 123.45 to precision 6, places 1 gives 3 - 5 = -2, so the result is 00123.4,
    // inexact because the 5 is lost.
    const int shift = (sp - splaces) - (precision - places);
    std::memset(out.Fraction, 0, sizeof out.Fraction);
    if (shift > 0) {
      for (int k = 0; k < shift && k < sp; ++k)
        if (source.Digit(k) != 0) exact = false;
    }
    for (int k = 0; k < precision; ++k) {
      int s = k + shift;
      out.SetDigit(k, (s >= 0 && s < sp) ? source.Digit(s) : 0);
    }
  }
  // Clears what lies past the precision, which the same-shape case copied as it stood. Precision 5
  // keeps the high half of byte 2 and zeroes from byte 3 on.
  if (precision & 1) out.Fraction[precision >> 1] &= 0xF0;
  for (size_t byte = static_cast<size_t>(precision + 1) / 2; byte < sizeof out.Fraction; ++byte) out.Fraction[byte] = 0;
  out.Precision = static_cast<uint8_t>(precision);
  // Takes over the sign as it stands, even for zero, but not the special flag.
  out.SignSpecialPlaces = static_cast<uint8_t>((source.SignSpecialPlaces & 0x80) | places);
  dest = out;
  return exact;
}

}  // namespace zq
