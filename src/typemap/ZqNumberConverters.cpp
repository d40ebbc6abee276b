// Converters from integers, floating-point values (dtCurrency rides on the
// dtFloat ones), dtBCD, dtFMTBCD and dtBool to every number, text, memo,
// byte, BLOB and Variant destination.
//
// Integer values travel as 128-bit integers so every 64-bit source and
// range compares exactly; float arithmetic runs in long double (the x87
// 80-bit format). A NaN source, which has no integer or dtBCD value, gives
// the invalid-value status (0 with IgnoreConvertErrors).
#include <cmath>

#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"

namespace zq::conv {

namespace {

// The Variant kind follows the source type and not the size of the value: a dtInt16 holding 5
// becomes a Smallint. The casts lose nothing as long as v was loaded as type s, which is how IntTo
// calls this. The default case serves dtUInt64.
Variant IntVariant(uint16_t s, i128 v) {
  switch (s) {
    case dtInt8: return Variant::ShortInt(static_cast<int8_t>(v));
    case dtUInt8: return Variant::Byte(static_cast<uint8_t>(v));
    case dtInt16: return Variant::Smallint(static_cast<int16_t>(v));
    case dtUInt16: return Variant::Word(static_cast<uint16_t>(v));
    case dtInt32: return Variant::Integer(static_cast<int32_t>(v));
    case dtUInt32: return Variant::LongWord(static_cast<uint32_t>(v));
    case dtInt64: return Variant::Int64(static_cast<int64_t>(v));
    default: return Variant::QWord(static_cast<uint64_t>(v));
  }
}

// Splitting on the sign lets one routine print both 64-bit ranges: 18446744073709551615 would turn
// negative in a signed cast. v must lie between -2^63 and 2^64-1.
std::string IntText(i128 v) {
  return v < 0 ? IntToStr(static_cast<int64_t>(v)) : UIntToStr(static_cast<uint64_t>(v));
}

// The dtBCD scale rule on the scaled value w: csInvalidValueScale when w
// has more fraction digits than DestScale allows (w cut toward zero with
// IgnoreConvertErrors).
TConvertStatus BcdScale(const TConvertInfo& info, int64_t& w) {
  // A length and scale of zero both mean that no limit was given. Scales of 4 and up need no test,
  // because w has just four places.
  if ((info.DestLen > 0 || info.DestScale > 0) && info.DestScale >= 0 && info.DestScale < 4) {
    const int64_t d = ScaleDivisors[static_cast<size_t>(info.DestScale)];
    if (w % d != 0) {
      // Integer division cuts toward zero for both signs: at scale 2, 12345 (1.2345) becomes 12300
      // and -12345 becomes -12300. The status still reports the loss, so a caller must store w
      // before returning it.
      if (info.IgnoreConvertErrors) w = w / d * d;
      return csInvalidValueScale;
    }
  }
  return csSuccess;
}

// Integer and Boolean destinations of a decimal: its integer part q and
// whether a fraction was dropped.
TConvertStatus DecimalToInt(TConvertInfo& info, uint16_t d, i128 q, bool fraction) {
  // The dropped fraction is reported ahead of a range error, and without IgnoreConvertErrors
  // nothing is written. A Boolean sees only q, so 0.5 stores False along with csFractionTruncated.
  const TConvertStatus first = fraction ? csFractionTruncated : csSuccess;
  if (first != csSuccess && !info.IgnoreConvertErrors) return first;
  if (d == dtBool) {
    Store<int16_t>(info.Dest, q != 0 ? int16_t(-1) : int16_t(0));
    return first;
  }
  const TConvertStatus second = PutIntRanged(info, d, q);
  return first != csSuccess ? first : second;
}

// ---- integers ----

TConvertStatus IntTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  const i128 v = LoadInt(info.Source, s);
  if (IsIntType(d)) {
    // An unsigned value of 2^63 or more that does not fit gives 0, not
    // the destination's highest value.
    if (s == dtUInt64 && v > INT64_MAX && v > IntRange(d).High) {
      if (info.IgnoreConvertErrors) StoreInt(info.Dest, d, 0);
      return csValueOutOfRange;
    }
    return PutIntRanged(info, d, v);
  }
  switch (d) {
    case dtSingle:
    case dtFloat:
    case dtExtended:
      StoreFloat(info.Dest, d,
                 s == dtUInt64 ? static_cast<long double>(static_cast<uint64_t>(v))
                               : static_cast<long double>(static_cast<int64_t>(v)));
      return csSuccess;
    case dtBCD:
      // The limit is tested on the whole number, before the multiplication by 10000 that makes the
      // stored form (7 is stored as 70000). An integer has no fraction, so BcdScale is not needed
      // here.
      if (v < -kBcdIntLimit || v > kBcdIntLimit) {
        if (info.IgnoreConvertErrors) Store<int64_t>(info.Dest, (v < 0 ? -kBcdIntLimit : kBcdIntLimit) * 10000);
        return csValueOutOfRange;
      }
      Store<int64_t>(info.Dest, static_cast<int64_t>(v) * 10000);
      return csSuccess;
    case dtFMTBCD:
      return FitFmtTo(info, s == dtUInt64 ? UInt64ToBcd(static_cast<uint64_t>(v)) : Int64ToBcd(static_cast<int64_t>(v)));
    case dtBool:
      Store<int16_t>(info.Dest, v != 0 ? int16_t(-1) : int16_t(0));
      return csSuccess;
    case dtMemo:
    case dtWideMemo:
      return MemoWrite(info, d, IntText(v));
    case dtVariant:
      PutVariant(info, IntVariant(s, v));
      return csSuccess;
    default:
      break;
  }
  if (IsTextType(d)) {
    // A number cut short reads as a different number (12345 as 123), so the truncation status is
    // turned into an overflow.
    const TConvertStatus st = CopyTextTo(info, d, IntText(v));
    return st == csStringTruncated ? csValueOverflow : st;
  }
  // Byte and BLOB destinations receive the source's stored bytes, not the widened v.
  return FixedBytesTo(info, d, info.Source, FixedSize(s));
}

// ---- floats ----

TConvertStatus FloatToInt(TConvertInfo& info, uint16_t d, long double x) {
  // NaN has to be caught first: its comparisons are all false, so it would pass the range test
  // below and reach an undefined cast to integer.
  if (std::isnan(x)) {
    if (info.IgnoreConvertErrors) StoreInt(info.Dest, d, 0);
    return csInvalidIntegerValue;
  }
  TConvertStatus first = csSuccess;
  i128 v = 0;
  // The upper bounds are the first values that do not fit, and both are exact in long double.
  // Every destination but dtUInt64 is held to the signed 64-bit range here, and PutIntRanged
  // narrows it further. For dtUInt64 even -0.5 is out of range, not a dropped fraction.
  const bool out = d == dtUInt64 ? (x < 0 || x >= 0x1p64L) : (x < -0x1p63L || x >= 0x1p63L);
  if (out) {
    // v stays 0, so with IgnoreConvertErrors 1e30 stores 0 in a dtInt32. A value such as 5e9
    // passes this test and is left to PutIntRanged.
    first = csValueOutOfRange;
  } else {
    const long double t = std::trunc(x);
    v = d == dtUInt64 ? static_cast<i128>(static_cast<uint64_t>(t)) : static_cast<i128>(static_cast<int64_t>(t));
    if (t != x) first = csFractionTruncated;
  }
  if (first != csSuccess && !info.IgnoreConvertErrors) return first;
  if (d == dtInt64 || d == dtUInt64) {
    StoreInt(info.Dest, d, v);
    return first;
  }
  const TConvertStatus second = PutIntRanged(info, d, v);
  return first != csSuccess ? first : second;
}

// Sources other than dtSingle, dtExtended among them, use the double's digit count for text and
// dtFMTBCD.
int DigitsOf(uint16_t s) { return s == dtSingle ? kSingleDigits : kDoubleDigits; }

TConvertStatus FloatTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  const long double x = LoadFloat(info.Source, s);
  if (IsIntType(d)) return FloatToInt(info, d, x);
  switch (d) {
    case dtSingle:
      // A dtSingle source skips the test, so its infinities are copied as they are, while an
      // infinity from a wider type is out of range. NaN fails both comparisons and is stored as
      // NaN.
      if (s != dtSingle && (x < -kSingleBound || x > kSingleBound)) {
        if (info.IgnoreConvertErrors) Store<float>(info.Dest, static_cast<float>(x < 0 ? -kSingleBound : kSingleBound));
        return csValueOutOfRange;
      }
      StoreFloat(info.Dest, d, x);
      return csSuccess;
    case dtFloat:
    case dtExtended:
      StoreFloat(info.Dest, d, x);
      return csSuccess;
    case dtBCD:
      return ExtendedToBcdValue(info, x, false);
    case dtFMTBCD:
      return ExtendedToFmtBcdValue(info, x, DigitsOf(s));
    case dtBool:
      // The fraction counts here: 0.25 gives True, unlike the decimal sources, which test only the
      // integer part.
      Store<int16_t>(info.Dest, x != 0 ? int16_t(-1) : int16_t(0));
      return csSuccess;
    case dtVariant:
      PutVariant(info, Variant::Double(static_cast<double>(x)));
      return csSuccess;
    default:
      break;
  }
  if (IsTextType(d) || d == dtMemo || d == dtWideMemo)
    return NumberTextTo(info, d, FloatToStrGeneral(x, DigitsOf(s), DefaultFormatSettings().DecimalSeparator));
  return FixedBytesTo(info, d, info.Source, FixedSize(s));
}

// ---- BCD, FMTBCD, Boolean ----

// The integer part of an FMTBCD record; raises the run-time conversion
// error when it does not fit (any negative value for an unsigned reading).
i128 FmtBcdIntPart(const TBcd& b, bool isUnsigned) {
  // Capping the precision keeps the loop inside the digit array. Digits 12345 with two places give
  // intDigits 3 and the text "123"; with no integer digits the text becomes "0".
  const int precision = std::min<int>(b.Precision, kMaxBcdDigits);
  const int intDigits = precision - b.Places();
  std::string digits;
  bool nonZero = false;
  for (int i = 0; i < precision; ++i) {
    // The loop also covers the fraction digits, so a bad digit there raises too, and nonZero tells
    // -0.5 (text "-0") from a zero that merely carries a sign.
    if (b.Digit(i) > 9) throw EConvertError("Range check error");
    nonZero |= b.Digit(i) != 0;
    if (i < intDigits) digits += static_cast<char>('0' + b.Digit(i));
  }
  if (digits.empty()) digits.push_back('0');
  const std::string text = (b.IsNegative() && nonZero ? "-" : "") + digits;
  if (isUnsigned) {
    // These errors are raised while DecimalTo is still preparing the arguments of DecimalToInt, so
    // IgnoreConvertErrors does not suppress them.
    uint64_t u;
    if (!TryStrToUInt64(text, u)) throw EConvertError(Format("\"%s\" is an invalid integer", {text}));
    return u;
  }
  int64_t i;
  if (!TryStrToInt64(text, i)) throw EConvertError(Format("\"%s\" is an invalid integer", {text}));
  return i;
}

// Only one of v and b holds the source, so every case must choose by s: v is the dtBCD value times
// 10000, b the dtFMTBCD record.
TConvertStatus DecimalTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  const int64_t v = s == dtBCD ? Load<int64_t>(info.Source) : 0;
  TBcd b;
  if (s == dtFMTBCD) std::memcpy(&b, info.Source, sizeof b);
  if (IsIntType(d) || d == dtBool) {
    // 12.5 is stored as 125000, giving q 12 and remainder 5000, hence a dropped fraction.
    if (s == dtBCD) return DecimalToInt(info, d, v / 10000, v % 10000 != 0);
    return DecimalToInt(info, d, FmtBcdIntPart(b, d == dtUInt64), !BcdIsInteger(b));
  }
  const long double x = s == dtBCD ? static_cast<long double>(v) / 10000.0L : 0;
  switch (d) {
    case dtSingle:
    case dtFloat:
    case dtExtended:
      StoreFloat(info.Dest, d, s == dtBCD ? x : BcdToLongDouble(b));
      return csSuccess;
    case dtBCD: {
      if (s == dtFMTBCD) {
        // Starting from the destination's present content makes the unconditional store below
        // harmless when FitBCD leaves w alone.
        int64_t w = Load<int64_t>(info.Dest);
        const TConvertStatus st =
            TDataConverters::FitBCD(b, w, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
        Store<int64_t>(info.Dest, w);  // FitBCD changed w only where it writes
        return st;
      }
      int64_t w = v;
      const TConvertStatus st = BcdScale(info, w);
      if (st == csSuccess || info.IgnoreConvertErrors) Store<int64_t>(info.Dest, w);
      return st;
    }
    case dtFMTBCD: {
      if (s == dtFMTBCD) return FitFmtTo(info, b);
      // The digits of v with four places (15000 is 1.5000, 500 is 0.0500);
      // zero holds no digit and reads "0".
      TBcd r{};
      if (v != 0) {
        r = Int64ToBcd(v);
        // The mask keeps the sign and special bits that Int64ToBcd set and replaces the number of
        // places with 4.
        r.SignSpecialPlaces = static_cast<uint8_t>((r.SignSpecialPlaces & 0xC0) | 4);
      }
      return FitFmtTo(info, r);
    }
    case dtVariant:
      PutVariant(info, Variant::Double(static_cast<double>(s == dtBCD ? x : BcdToLongDouble(b))));
      return csSuccess;
    default:
      break;
  }
  if (IsTextType(d) || d == dtMemo || d == dtWideMemo)
    return NumberTextTo(info, d, s == dtBCD ? BcdValueToText(v) : BcdToStr(b));
  return FixedBytesTo(info, d, info.Source, FixedSize(s));
}

TConvertStatus BoolTo(TConvertInfo& info, uint16_t d) {
  // Any nonzero source counts as True. Numeric destinations then get 1, not the -1 that is stored
  // for a dtBool.
  const bool t = Load<int16_t>(info.Source) != 0;
  if (IsIntType(d)) {
    StoreInt(info.Dest, d, t ? 1 : 0);
    return csSuccess;
  }
  switch (d) {
    case dtSingle:
    case dtFloat:
    case dtExtended:
      StoreFloat(info.Dest, d, t ? 1.0L : 0.0L);
      return csSuccess;
    case dtBCD:
      Store<int64_t>(info.Dest, t ? 10000 : 0);
      return csSuccess;
    case dtFMTBCD:
      return FitFmtTo(info, StrToBcd(t ? "1" : "0"));
    case dtMemo:
    case dtWideMemo:
      return MemoWrite(info, d, BoolToStr(t));
    case dtVariant:
      PutVariant(info, Variant::Boolean(t));
      return csSuccess;
    default:
      break;
  }
  if (IsTextType(d)) {
    const TConvertStatus st = CopyTextTo(info, d, BoolToStr(t));
    return st == csStringTruncated ? csValueOverflow : st;
  }
  // The bytes are built from t, so a True stored as -1 comes out as 1, 0.
  const uint8_t bytes[2] = {static_cast<uint8_t>(t ? 1 : 0), 0};
  return FixedBytesTo(info, d, bytes, 2);
}

// Floating-point sources are the fallback, so a new source type needs its own test above the last
// line.
TConvertStatus NumberTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  if (IsIntType(s)) return IntTo(info, s, d);
  if (s == dtBCD || s == dtFMTBCD) return DecimalTo(info, s, d);
  if (s == dtBool) return BoolTo(info, d);
  return FloatTo(info, s, d);
}

}  // namespace

// Splits x into a whole part and a fraction rounded to eight places, which removes binary noise
// before the digits past the fourth are judged. With 1.23456, f is 23456000 and the residue 6000,
// so the status is csFractionTruncated and, with IgnoreConvertErrors, 12345 is stored.
TConvertStatus ExtendedToBcdValue(TConvertInfo& info, long double x, bool currency) {
  if (std::isnan(x)) {
    if (info.IgnoreConvertErrors) Store<int64_t>(info.Dest, 0);
    return csInvalidNumericValue;
  }
  TConvertStatus st = csSuccess;
  if (x < -kBcdIntLimit || x > kBcdIntLimit) {
    st = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return st;
    // The substitute is a whole number, so the steps below add no fraction and the range status
    // survives to the end.
    x = x < 0 ? -kBcdIntLimit : kBcdIntLimit;
  }
  const long double t = std::trunc(x);
  const long double f = std::rint((x - t) * 1e8L);  // ties to even
  const long double residue = std::fmod(f, 1e4L);
  // The residue counts units of 1e-8. Currency drops up to 900 of them silently: 1.000005 (500)
  // passes as 1.0000, while 1.00001 (1000) is reported. fabs is needed because the residue takes
  // the sign of x.
  if (currency ? std::fabs(residue) > 900 : residue != 0) {
    if (st == csSuccess) st = csFractionTruncated;
    if (!info.IgnoreConvertErrors) return st;
  }
  // The fraction is cut, not rounded, at the fourth place. If f was rounded up to 1e8, as for
  // 0.999999999, it adds 10000 and so carries into the whole part.
  int64_t w = static_cast<int64_t>(t) * 10000 + static_cast<int64_t>(std::trunc(f / 1e4L));
  const TConvertStatus scale = BcdScale(info, w);
  if (scale != csSuccess && !info.IgnoreConvertErrors) return scale;
  Store<int64_t>(info.Dest, w);
  return st != csSuccess ? st : scale;
}

// Goes through decimal text limited to the source's digits, so the record gets the digits a reader
// would see, not the binary expansion. Text that TryTextToBcd refuses becomes zero with
// IgnoreConvertErrors, and that status outranks the one from FitFmtTo.
TConvertStatus ExtendedToFmtBcdValue(TConvertInfo& info, long double x, int digits) {
  TConvertStatus st = csSuccess;
  TBcd b;
  if (!TryTextToBcd(FloatToStrGeneral(x, digits, DefaultFormatSettings().DecimalSeparator), b)) {
    st = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return st;
    b = ZeroFMTBCD();
  }
  const TConvertStatus fit = FitFmtTo(info, b);
  return st != csSuccess ? st : fit;
}


}  // namespace zq::conv

namespace zq {

// The list macro picks up this name when it expands, so the definition must stand before it.
#define ZQ_FAMILY_ROUTINE conv::NumberTo
ZQ_NUMBER_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

TConvertStatus TDataConverters::CurrencyToBCD(TConvertInfo& info) {
  // Passing true selects the currency tolerance, the one difference from the dtFloat to dtBCD
  // path.
  return conv::ExtendedToBcdValue(info, LoadAt<double>(info.Source, 0), true);
}

// Expands the same list that defined the converters, so one list entry yields both the routine and
// its registration.
void conv::RegisterNumberConverters(TConverterCatalog& catalog) {
  ZQ_NUMBER_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
  catalog.SetCurrencyToBCD(&TDataConverters::CurrencyToBCD);
}

}  // namespace zq
