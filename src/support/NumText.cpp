// Number text. Float digits come from std::to_chars (shortest-correct
// rounding at a fixed precision) and std::from_chars, so results never depend
// on the C locale or on hand-written digit loops.
#include "support/NumText.h"
#include "support/ProcessLocks.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zq {

// The function-local static is built on the first call, so initializers of static objects
// elsewhere can ask for the settings in whatever order they run.
const TFormatSettings& DefaultFormatSettings() {
  static const TFormatSettings settings{};
  return settings;
}
ZQ_MAKE_AT_LOAD(kDefaultFormatSettingsMade, DefaultFormatSettings());

// The two functions below copy 10 raw bytes, which holds the whole value only in this format. On a
// platform with another long double the build stops here.
static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 80-bit format");

// dest10 must have room for 10 bytes. The padding that fills up a long double in memory is left
// out, as its content is unspecified.
void ExtendedToBytes(long double value, uint8_t* dest10) { std::memcpy(dest10, &value, 10); }

// The bytes are copied rather than read through a long double pointer, so source10 may have any
// alignment.
long double ExtendedFromBytes(const uint8_t* source10) {
  long double v = 0;  // the 6 padding bytes stay zero
  std::memcpy(&v, source10, 10);
  return v;
}

// Only the letters a to z are folded; other bytes must match exactly, so the result does not
// depend on a locale or an encoding.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Has to_chars round to scientific form, splits that into bare digits and an exponent, then lays
// the digits out again. With 15 digits, 1234.5 gives digits "12345" and exponent 3, hence four
// integer digits and "1234.5".
std::string FloatToStrGeneral(long double value, int digits, char decimalSeparator) {
  if (std::isnan(value)) return "Nan";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Negative zero ends here too, so its sign is not written.
  if (value == 0) return "0";
  if (digits < 1) digits = 1;
  // With at most 18 digits, the sign, point and exponent also fit easily in buf, which is why the
  // result's error code is not tested below.
  if (digits > 18) digits = 18;

  // d.ddd...e[+-]xx, correctly rounded to `digits` significant digits.
  char buf[64];
  // The double overload gives the same digits for a value a double holds
  // exactly, many times faster than the long double one.
  const double narrow = static_cast<double>(value);
  // The precision counts digits after the point, and one stands before it, hence digits - 1.
  auto res = static_cast<long double>(narrow) == value
                 ? std::to_chars(buf, buf + sizeof buf, narrow, std::chars_format::scientific, digits - 1)
                 : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits - 1);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string mant;
  for (char c : sci.substr(0, epos))
    if (c != '.') mant.push_back(c);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over and a minus is kept:
  // "e+03" gives 3, "e-07" gives -7.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  while (mant.size() > 1 && mant.back() == '0') mant.pop_back();

  std::string out;
  if (negative) out.push_back('-');
  // The exponent is the one after rounding: 999.9 at 3 digits has become 1.00e+03, so 3 >= 3 holds
  // and the result is "1E3". At the low end 0.00001 (exponent -5) is still written out, while
  // 0.000001 becomes "1E-6".
  if (exp >= digits || exp < -5) {
    out.push_back(mant[0]);
    if (mant.size() > 1) {
      out.push_back(decimalSeparator);
      out.append(mant, 1, std::string::npos);
    }
    out.push_back('E');
    if (exp < 0) out.push_back('-');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return out;
  }
  if (exp >= 0) {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    // Trailing zeros were stripped from mant, so those before the point must be put back: 1500 has
    // mant "15" and intDigits 4, and gets two zeros.
    if (mant.size() <= intDigits) {
      out += mant;
      out.append(intDigits - mant.size(), '0');
    } else {
      out.append(mant, 0, intDigits);
      out.push_back(decimalSeparator);
      out.append(mant, intDigits, std::string::npos);
    }
  } else {
    out.push_back('0');
    out.push_back(decimalSeparator);
    // For 0.00123 the exponent is -3, so two zeros go between the separator and "123".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += mant;
  }
  return out;
}

namespace {

// Checks the float syntax and gives the text in from_chars form ("-" sign
// only, "." point, a digit before the point), or an infinity/NaN.
enum class FloatKind { Bad, Number, PosInf, NegInf, NaN };

// Nothing is trimmed, so a leading or trailing blank makes the text Bad. num is written only for
// Number.
FloatKind PrepareFloatText(std::string_view text, const TFormatSettings& fs, std::string& num) {
  if (text.size() >= 256) return FloatKind::Bad;
  // Thousand separators are refused, not skipped. When both separators are the same character the
  // test is left out, as it would refuse the decimal separator as well.
  if (fs.ThousandSeparator != fs.DecimalSeparator &&
      text.find(fs.ThousandSeparator) != std::string_view::npos)
    return FloatKind::Bad;
  // Without this test a "." would pass for the decimal separator once that has been turned into a
  // point below.
  if (fs.DecimalSeparator != '.' && text.find('.') != std::string_view::npos) return FloatKind::Bad;

  std::string s(text);
  if (fs.DecimalSeparator != '.') {
    // Only the first separator is replaced; a second one stops the scan below and fails the
    // end-of-text test, as in "1,2,3" with a comma as separator.
    size_t p = s.find(fs.DecimalSeparator);
    if (p != std::string::npos) s[p] = '.';
  }
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest(s.data() + i, s.size() - i);
  if (SameTextAscii(rest, "inf")) return negative ? FloatKind::NegInf : FloatKind::PosInf;
  if (SameTextAscii(rest, "nan")) return FloatKind::NaN;
  size_t j = i, digitsSeen = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digitsSeen;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digitsSeen;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  if (digitsSeen == 0) return FloatKind::Bad;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++expDigits;
    if (expDigits == 0) return FloatKind::Bad;
  }
  if (j != s.size()) return FloatKind::Bad;
  num.clear();
  if (negative) num.push_back('-');
  if (i < s.size() && s[i] == '.') num += '0';
  // Copying from i drops a leading plus, which from_chars would refuse.
  num.append(s.substr(i));
  return FloatKind::Number;
}

// Parses straight into F, so a double is rounded once and not first to long double. On false,
// value is left as it was.
template <typename F>
bool TryTextToFloatT(std::string_view text, F& value, const TFormatSettings& fs) {
  std::string num;
  switch (PrepareFloatText(text, fs, num)) {
    case FloatKind::Bad: return false;
    case FloatKind::PosInf: value = std::numeric_limits<F>::infinity(); return true;
    case FloatKind::NegInf: value = -std::numeric_limits<F>::infinity(); return true;
    case FloatKind::NaN: value = std::numeric_limits<F>::quiet_NaN(); return true;
    case FloatKind::Number: break;
  }
  const bool negative = num[0] == '-';
  F v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // from_chars leaves v unchanged here and does not tell overflow from underflow. The text is
  // under 256 characters, too short for its digits alone to leave the range, so the exponent's
  // sign decides: as double, "1e400" gives +infinity and "-1e-400" gives -0.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives the infinity of that sign, underflow a zero.
    size_t epos = num.find_first_of("eE");
    bool big = epos == std::string::npos || num[epos + 1] != '-';
    if (big) v = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    else v = negative ? -F(0) : F(0);
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return false;
  }
  value = v;
  return true;
}

}  // namespace

bool TryTextToFloat(std::string_view text, long double& value, const TFormatSettings& fs) {
  return TryTextToFloatT(text, value, fs);
}

bool TryTextToFloat(std::string_view text, double& value, const TFormatSettings& fs) {
  return TryTextToFloatT(text, value, fs);
}

long double StrToFloat(std::string_view text, const TFormatSettings& fs) {
  long double v;
  if (!TryTextToFloat(text, v, fs))
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return v;
}

namespace {

// Reads the integer syntax into a magnitude. `bits` is the width of the
// destination; decimal magnitudes are checked by the caller's range.
bool ParseIntText(std::string_view text, bool allowMinus, bool& negative, bool& prefixed,
                  uint64_t& magnitude) {
  // The length is tested before the cut at the NUL, so an overlong text fails even when its NUL
  // comes early.
  if (text.size() >= 256) return false;
  size_t nul = text.find('\0');
  // Whatever follows the first NUL is ignored.
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // An unsigned destination refuses every minus, "-0" included.
  if (negative && !allowMinus) return false;
  unsigned base = 10;
  prefixed = false;
  if (i < text.size()) {
    char c = text[i];
    // The prefix follows the sign: "$1F", "x1F" and "0x1F" read as 31, "%101" as 5, "&17" as 15.
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16, ++i, prefixed = true;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16, i += 2, prefixed = true;
    } else if (c == '%') {
      base = 2, ++i, prefixed = true;
    } else if (c == '&') {
      base = 8, ++i, prefixed = true;
    }
  }
  // Fails for empty or blank text and for a sign or prefix with no digit after it.
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // Tested by division before multiplying, since the product itself could wrap. In base 10 with
    // d = 5 the limit for v is 1844674407370955161, which just reaches UINT64_MAX; with d = 6 it
    // is one less.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// Prefixed text is read as a bit pattern of T's width, decimal text as a signed number: for
// int32_t "$FFFFFFFF" gives -1, while "4294967295" is out of range.
template <typename T>
bool TrySigned(std::string_view text, T& value) {
  using U = std::make_unsigned_t<T>;
  bool negative, prefixed;
  uint64_t m;
  if (!ParseIntText(text, true, negative, prefixed, m)) return false;
  if (prefixed) {
    if (m > static_cast<uint64_t>(static_cast<U>(~U(0)))) return false;
    U u = static_cast<U>(m);
    // Negated in the unsigned type, where wrapping is defined: "-$1" becomes all ones, which is
    // -1.
    if (negative) u = static_cast<U>(U(0) - u);
    value = static_cast<T>(u);
    return true;
  }
  const uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (negative) {
    if (m > maxPos + 1) return false;
    // The lowest value has a magnitude one above the highest, so it cannot be made by negating a
    // positive T and is assigned directly.
    value = m == maxPos + 1 ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(m));
  } else {
    if (m > maxPos) return false;
    value = static_cast<T>(m);
  }
  return true;
}

}  // namespace

bool TryStrToInt64(std::string_view text, int64_t& value) { return TrySigned(text, value); }
bool TryStrToInt(std::string_view text, int32_t& value) { return TrySigned(text, value); }

// No range test is needed beyond the overflow test in ParseIntText, and a prefix changes only the
// base.
bool TryStrToUInt64(std::string_view text, uint64_t& value) {
  bool negative, prefixed;
  uint64_t m;
  if (!ParseIntText(text, false, negative, prefixed, m)) return false;
  value = m;
  return true;
}

static EConvertError InvalidInteger(std::string_view text) {
  return EConvertError(Format("'%s' is not a valid integer value", {text}));
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw InvalidInteger(text);
  return v;
}
// A number too large for 32 bits, such as "3000000000", raises the same error as malformed text.
int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) throw InvalidInteger(text);
  return v;
}
uint64_t StrToUInt64(std::string_view text) {
  uint64_t v;
  if (!TryStrToUInt64(text, v)) throw InvalidInteger(text);
  return v;
}

std::string IntToStr(int64_t value) {
  // The longest result, that of the lowest int64_t, takes 20 characters. to_chars writes no
  // terminating NUL, so the string is built from the pointer pair.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}
std::string UIntToStr(uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Numbers are tried first and anything but zero is true, so "0.5", "-1", "inf" and "nan" all give
// true. The words match in any letter case but without surrounding blanks.
bool TryStrToBool(std::string_view text, bool& value, const TFormatSettings& fs) {
  long double f;
  if (TryTextToFloat(text, f, fs)) {
    value = f != 0;
    return true;
  }
  if (SameTextAscii(text, "True")) {
    value = true;
    return true;
  }
  if (SameTextAscii(text, "False")) {
    value = false;
    return true;
  }
  return false;
}

bool StrToBool(std::string_view text, const TFormatSettings& fs) {
  bool v;
  if (!TryStrToBool(text, v, fs))
    throw EConvertError(Format("'%s' is not a valid boolean value", {text}));
  return v;
}

}  // namespace zq
