// Converters from the four text types (dtString, dtExtString, dtWideString,
// dtExtWideString): the accepted text forms of integers (with their base
// prefixes), floats, decimals, Booleans, dates, times, SQL time stamps and
// GUIDs, and the moves of text into text, byte, BLOB and Variant
// destinations.
//
// Parsing reads the value only up to its first NUL (a fixed-width slot may
// hold more bytes than its text); a heap-held value is never read past its
// buffer, whatever SourceLen says.
#include <cmath>

#include "memdata/MemUtils.h"
#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"

namespace zq::conv {

namespace {

// The source text: its first unit and its length in units.
struct TTextRef {
  // Stays null when an ext slot holds no heap block, and Len is then 0, so the users below either
  // put an empty literal in its place or pass on a zero length.
  const void* Ptr = nullptr;
  int32_t Len = 0;
};

// Ext types keep a heap pointer in the slot, the others the text itself. A negative SourceLen
// means the length is not known and is measured up to the terminator, in chars or UTF-16 units by
// the width of s.
TTextRef SourceText(const TConvertInfo& info, uint16_t s) {
  const bool wide = IsWideText(s);
  TTextRef r;
  r.Ptr = IsExtText(s) ? LoadPtrAt<uint8_t>(info.Source) : info.Source;
  if (!r.Ptr) return r;
  int32_t len = info.SourceLen;
  if (len < 0)
    len = wide ? StrLenW(static_cast<const char16_t*>(r.Ptr))
               : static_cast<int32_t>(std::strlen(static_cast<const char*>(r.Ptr)));
  // The heap's size field counts bytes while len counts units, hence the division: a block of 10
  // bytes caps a wide SourceLen of 8 at 5 units.
  if (IsExtText(s)) len = std::min(len, TStringHeap::SizeField(r.Ptr) / (wide ? 2 : 1));
  r.Len = std::max(0, len);
  return r;
}

// The whole value as narrow text for parsing, cut at its first NUL.
std::string_view ParseView(const TTextRef& t, bool wide, std::string& scratch) {
  if (wide) {
    const auto* w = static_cast<const char16_t*>(t.Ptr);
    std::u16string_view v(w ? w : u"", static_cast<size_t>(t.Len));
    // Without a NUL, find gives npos and substr keeps the whole view.
    v = v.substr(0, v.find(u'\0'));
    // The returned view points into scratch, so the caller must keep scratch alive and unchanged
    // while it uses the view. A narrow value needs no copy and is viewed in the source itself.
    scratch = Utf8Encode(v);
    return scratch;
  }
  std::string_view v(t.Ptr ? static_cast<const char*>(t.Ptr) : "", static_cast<size_t>(t.Len));
  return v.substr(0, v.find('\0'));
}

// Tries the exact integer forms first and falls back to a floating-point reading. A text read as
// 12.7 gives t = 12 and csFractionTruncated: without IgnoreConvertErrors the destination is left
// alone, with it 12 is stored and the status is still returned.
TConvertStatus TextToInt(TConvertInfo& info, uint16_t d, std::string_view text) {
  const std::string_view trimmed = TrimControl(text);
  i128 v = 0;
  TConvertStatus first = csSuccess;
  bool read;
  if (d == dtUInt64) {
    uint64_t u = 0;
    read = TryStrToUInt64(trimmed, u) || TryStrToUInt64(text, u);
    v = u;
  } else {
    int64_t i = 0;
    read = TryStrToInt64(trimmed, i) || TryStrToInt64(text, i);
    v = i;
  }
  if (!read) {
    long double x;
    // NaN has to be caught here: it compares false with both range limits below and would
    // otherwise reach the integer cast.
    if (!TryTextToFloat(trimmed, x) || std::isnan(x)) {
      first = csInvalidIntegerValue;
    } else if (d == dtUInt64 ? (x < 0 || x >= 0x1p64L) : (x < -0x1p63L || x >= 0x1p63L)) {
      first = csValueOutOfRange;
    } else {
      // Casting a float outside the target's range is undefined, so the check above must come
      // first. Its upper limits are exclusive because 2^63 and 2^64 are the first values that do
      // not fit, while -2^63 itself does.
      const long double t = std::trunc(x);
      v = d == dtUInt64 ? static_cast<i128>(static_cast<uint64_t>(t)) : static_cast<i128>(static_cast<int64_t>(t));
      if (t != x) first = csFractionTruncated;
    }
  }
  if (first != csSuccess && !info.IgnoreConvertErrors) return first;
  // 64-bit targets were already held to their range by the reading above; narrower ones still need
  // the check in PutIntRanged.
  if (d == dtInt64 || d == dtUInt64) {
    StoreInt(info.Dest, d, v);
    return first;
  }
  const TConvertStatus second = PutIntRanged(info, d, v);
  // Both steps may complain, and the status with the higher enum value wins, so the order of the
  // TConvertStatus values matters here.
  return std::max(first, second);
}

TConvertStatus TextToFloat(TConvertInfo& info, uint16_t d, std::string_view text) {
  long double x;
  if (!TryTextToFloat(TrimControl(text), x)) {
    if (info.IgnoreConvertErrors) StoreFloat(info.Dest, d, 0);
    return csInvalidNumericValue;
  }
  // The limit is tested on the long double, before narrowing to float. With IgnoreConvertErrors
  // the nearest bound is stored, keeping the sign, and the caller still gets csValueOutOfRange.
  if (d == dtSingle && (x < -kSingleBound || x > kSingleBound)) {
    if (info.IgnoreConvertErrors) Store<float>(info.Dest, static_cast<float>(x < 0 ? -kSingleBound : kSingleBound));
    return csValueOutOfRange;
  }
  StoreFloat(info.Dest, d, x);
  return csSuccess;
}

TConvertStatus TextToDecimal(TConvertInfo& info, uint16_t d, std::string_view text) {
  TBcd b;
  TConvertStatus first = csSuccess;
  if (!TryTextToBcd(TrimControl(text), b)) {
    first = csInvalidNumericValue;
    if (!info.IgnoreConvertErrors) return first;
    // Zero goes through the same fitting as a parsed number, so the destination gets a zero in its
    // own decimal form.
    b = ZeroFMTBCD();
  }
  TConvertStatus st;
  if (d == dtBCD) {
    // The slot's present value is loaded first so that the unconditional store below puts it back
    // when FitBCD refuses the number.
    int64_t w = Load<int64_t>(info.Dest);
    st = TDataConverters::FitBCD(b, w, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    Store<int64_t>(info.Dest, w);  // FitBCD changed w only where it writes
  } else {
    st = FitFmtTo(info, b);
  }
  // A parse failure outranks the fitting status, which would only describe the zero put in its
  // place.
  return first != csSuccess ? first : st;
}

// The text as raw bytes: narrow bytes, or UTF-16 units low byte first.
TConvertStatus TextToBytes(TConvertInfo& info, uint16_t d, const TTextRef& t, bool wide) {
  // CopyBytesTo counts in bytes, so 5 wide units are passed as 10.
  return CopyBytesTo(info, d, static_cast<const uint8_t*>(t.Ptr), t.Len * (wide ? 2 : 1), info.SourceOffset);
}

TConvertStatus TextToText(TConvertInfo& info, uint16_t s, uint16_t d, const TTextRef& t) {
  const bool wide = IsWideText(s);
  if (wide == IsWideText(d)) {
    // From here on SourceLen is the real length in units, replacing a negative value or one larger
    // than the heap block.
    info.SourceLen = t.Len;
    const int32_t off = ClampOffset(info.SourceOffset, t.Len);
    // The wide literal serves both widths: its zero unit also reads as an empty narrow string.
    const void* p = t.Ptr ? t.Ptr : static_cast<const void*>(u"");
    switch (d) {
      case dtString:
        return TDataConverters::CopyAnsiText(p, off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                             info.IgnoreConvertErrors);
      case dtExtString:
        return TDataConverters::CopyExtAnsiText(info.StringHeap, p, off, info.SourceLen, info.Dest, info.DestOffset,
                                                info.DestLen, info.IgnoreConvertErrors);
      case dtWideString:
        return TDataConverters::CopyWideText(p, off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                             info.IgnoreConvertErrors);
      default:
        // Only dtExtWideString gets here: TextTo admits text types only, and the other three have
        // their own cases.
        return TDataConverters::CopyExtWideText(info.StringHeap, p, off, info.SourceLen, info.Dest, info.DestOffset,
                                                info.DestLen, info.IgnoreConvertErrors);
    }
  }
  // The widths differ from here on. The helper is chosen by the width of the source, and d tells
  // it the destination.
  if (wide)
    return CopyWideTextTo(info, d, std::u16string_view(static_cast<const char16_t*>(t.Ptr), size_t(t.Len)),
                          info.SourceOffset);
  return CopyAnsiTextTo(info, d, std::string_view(static_cast<const char*>(t.Ptr), size_t(t.Len)),
                        info.SourceOffset);
}

// Text is recoded only when a memo of the other width is the target. For dtBlob the units go in as
// they are, narrow text as TBlobKind::Narrow and wide text as TBlobKind::Raw. Lengths are in
// units, with the unit size passed beside them.
TConvertStatus TextToBlob(TConvertInfo& info, uint16_t s, uint16_t d, const TTextRef& t) {
  const bool wide = IsWideText(s);
  if (!wide) {
    std::string_view a(t.Ptr ? static_cast<const char*>(t.Ptr) : "", static_cast<size_t>(t.Len));
    if (d == dtWideMemo) {
      const std::u16string w = AnsiToWideStr(a);
      return WriteTextBlob(info, TBlobKind::Wide, w.data(), static_cast<int32_t>(w.size()), 2, info.SourceOffset);
    }
    return WriteTextBlob(info, TBlobKind::Narrow, a.data(), t.Len, 1, info.SourceOffset);
  }
  std::u16string_view w(t.Ptr ? static_cast<const char16_t*>(t.Ptr) : u"", static_cast<size_t>(t.Len));
  if (d == dtMemo) {
    const std::string a = Utf8Encode(w);
    return WriteTextBlob(info, TBlobKind::Narrow, a.data(), static_cast<int32_t>(a.size()), 1, info.SourceOffset);
  }
  return WriteTextBlob(info, d == dtWideMemo ? TBlobKind::Wide : TBlobKind::Raw, w.data(), t.Len, 2,
                       info.SourceOffset);
}

// Text, byte, BLOB and Variant targets are handed the full length, and only the parsed types go
// through ParseView. With SourceLen 3, "1", NUL, "2" reaches a byte target as three bytes but is
// parsed as "1".
TConvertStatus TextTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  const TTextRef t = SourceText(info, s);
  const bool wide = IsWideText(s);
  if (IsTextType(d)) return TextToText(info, s, d, t);
  if (IsByteType(d)) return TextToBytes(info, d, t, wide);
  if (d == dtMemo || d == dtWideMemo || d == dtBlob) return TextToBlob(info, s, d, t);
  if (d == dtVariant) {
    if (wide)
      PutVariant(info, Variant::OleStr(std::u16string(t.Ptr ? static_cast<const char16_t*>(t.Ptr) : u"", size_t(t.Len))));
    else
      PutVariant(info, Variant::String(std::string(t.Ptr ? static_cast<const char*>(t.Ptr) : "", size_t(t.Len))));
    return csSuccess;
  }
  // Declared before text and in the same scope because text may point into it until ParseTextTo
  // returns.
  std::string scratch;
  const std::string_view text = ParseView(t, wide, scratch);
  if (d == dtGuid) return TDataConverters::TextToGuidText(text, info.SourceLen, info.Dest, info.DestLen, info.IgnoreConvertErrors);
  // Only an inline narrow source takes its format from TimeStampFormatOf, and only dtSQLTimeStamp
  // makes use of it.
  return ParseTextTo(info, d, text, s == dtString ? TimeStampFormatOf(info) : info.Format);
}

}  // namespace

// Works on text that is already cut and narrow, and has external linkage, unlike the helpers
// above. Integers, floats, decimals and Booleans are trimmed before reading, while date and time
// texts are passed on untrimmed.
TConvertStatus ParseTextTo(TConvertInfo& info, uint16_t d, std::string_view text, const std::string& sqlTimeStampFormat) {
  if (IsIntType(d)) return TextToInt(info, d, text);
  const bool ignore = info.IgnoreConvertErrors;
  switch (d) {
    case dtSingle:
    case dtFloat:
    case dtExtended:
      return TextToFloat(info, d, text);
    case dtBCD:
    case dtFMTBCD:
      return TextToDecimal(info, d, text);
    case dtBool: {
      bool b = false;
      if (!TryStrToBool(TrimControl(text), b)) {
        if (ignore) Store<int16_t>(info.Dest, 0);
        return csInvalidBooleanValue;
      }
      // True is stored as -1, all 16 bits set.
      Store<int16_t>(info.Dest, b ? int16_t(-1) : int16_t(0));
      return csSuccess;
    }
    case dtDate:
    case dtTime: {
      int32_t v = 0;
      const TConvertStatus st = d == dtDate ? TDataConverters::TextToDate(text, info.Format, ignore, v)
                                            : TDataConverters::TextToTime(text, info.Format, ignore, v);
      // Only an invalid text without IgnoreConvertErrors leaves the slot untouched; any other
      // status still stores v.
      if (st != csInvalidDateTimeValue || ignore) Store<int32_t>(info.Dest, v);
      return st;
    }
    case dtDateTime: {
      TDateTime dt = 0;
      TConvertStatus st = csSuccess;
      if (!TDataConverters::TryTextToDateTime(text, info.Format, dt)) {
        st = csInvalidDateTimeValue;
        if (!ignore) return st;
        dt = 0;
      }
      const TDayMSecs ts = DateTimeToTimeStamp(dt);
      // The slot holds milliseconds as a double: day 2 with 500 ms gives 2 * 86400000 + 500 =
      // 172800500. The cast comes before the multiplication because the product outgrows a 32-bit
      // integer from day 25 on.
      Store<double>(info.Dest, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
      return st;
    }
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset: {
      TSQLTimeStampOffset w{};
      TConvertStatus st = csSuccess;
      const std::string& format = d == dtSQLTimeStamp ? sqlTimeStampFormat : info.Format;
      if (!TDataConverters::TryStrToSQLTimeStampFmt(text, format, w)) {
        st = csInvalidDateTimeValue;
        if (!ignore) return st;
        // Only the base part is assigned; the offset fields are set separately below.
        static_cast<TSQLTimeStamp&>(w) = DateTimeToSQLTimeStamp(0);
      }
      w.OffsetHour = 0;
      w.OffsetMinute = 0;
      // The TSQLTimeStamp part lies first in w, so copying just the size of d yields either the
      // plain stamp or the one with its offset.
      std::memcpy(info.Dest, &w, static_cast<size_t>(FixedSize(d)));
      return st;
    }
    default:
      return csInvalidDataMapping;
  }
}


}  // namespace zq::conv

namespace zq {

// Must be defined while the list below expands, and is removed afterwards so that the name can
// stand for another routine elsewhere.
#define ZQ_FAMILY_ROUTINE conv::TextTo
ZQ_TEXT_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

void conv::RegisterTextConverters(TConverterCatalog& catalog) {
  // Runs over the same list that defined the converters, so a new entry there is both defined and
  // registered.
  ZQ_TEXT_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
}

}  // namespace zq
