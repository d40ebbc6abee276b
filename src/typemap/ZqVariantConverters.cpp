// Converters from dtVariant (through the run-time Variant conversions,
// whose failures become statuses) and from dtGuid (braced GUID text: as
// text, or as the 16 bytes its hexadecimal digits spell in text order).
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"
#include "support/ProcessLocks.h"

namespace zq::conv {

namespace {

const Variant kEmpty;  // made at load time (see ZQ_MAKE_AT_LOAD)

// A null pointer and an object of another class both make the cast yield null, and the value then
// counts as kEmpty. The result is a reference into the shared object, so it is valid only while
// that object lives.
const Variant& SourceVariant(const TConvertInfo& info) {
  const auto* obj = dynamic_cast<const TVariantObject*>(LoadPtrAt<TSharedObject>(info.Source));
  return obj ? obj->Value : kEmpty;
}

// Runs a Variant conversion; false when the run-time library refuses it.
template <class F>
bool Try(F&& f) {
  // The callers assign their result inside f, so a conversion that throws leaves the variable at
  // its initial value. Exceptions not derived from Exception pass through.
  try {
    f();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Reads the Variant into a type wide enough for the target and leaves the exact range to
// PutIntRanged. For a 16-bit target, 70000 is read without trouble by ToInt32 and judged only
// there.
TConvertStatus VariantToInt(TConvertInfo& info, const Variant& v, uint16_t d) {
  i128 value = 0;
  bool read;
  switch (d) {
    // Unsigned 32-bit values need the 64-bit reading: 3000000000 is valid for dtUInt32 but does
    // not fit ToInt32.
    case dtUInt32:
    case dtInt64:
      read = Try([&] { value = v.ToInt64(); });
      break;
    case dtUInt64:
      read = Try([&] { value = v.ToUInt64(); });
      break;
    default:
      read = Try([&] { value = v.ToInt32(); });
      break;
  }
  if (!read) {
    if (info.IgnoreConvertErrors) StoreInt(info.Dest, d, 0);
    return csInvalidIntegerValue;
  }
  return PutIntRanged(info, d, value);
}

// Splits the value into a day number and milliseconds within the day, then stores the part that d
// can hold. Losing the other part counts as csDataTruncated, which blocks the store unless
// IgnoreConvertErrors is set.
TConvertStatus VariantToDate(TConvertInfo& info, const Variant& v, uint16_t d) {
  TDayMSecs ts{0, DateDelta};
  if (!Try([&] { ts = DateTimeToTimeStamp(v.ToDateTime()); })) {
    if (info.IgnoreConvertErrors) {
      if (d == dtDate) Store<int32_t>(info.Dest, 0);
      else if (d == dtTime) Store<int32_t>(info.Dest, 0);
      else Store<double>(info.Dest, 0);
    }
    return csInvalidDateTimeValue;
  }
  TConvertStatus st = csSuccess;
  switch (d) {
    case dtDate:
      // A date-time of 1.5 carries 43200000 ms, half a day, that a dtDate cannot hold.
      if (ts.Time != 0) st = csDataTruncated;
      if (st == csSuccess || info.IgnoreConvertErrors) Store<int32_t>(info.Dest, ts.Date);
      return st;
    case dtTime:
      // DateDelta is the day number of date-time zero, so a pure time such as 0.5 carries it and
      // loses nothing. A value of 1.5 lies one day later and is reported as truncated.
      if (ts.Date != 0 && ts.Date != DateDelta) st = csDataTruncated;
      if (st == csSuccess || info.IgnoreConvertErrors) Store<int32_t>(info.Dest, ts.Time);
      return st;
    default:
      Store<double>(info.Dest, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
      return st;
  }
}

// With IgnoreConvertErrors a refused conversion is written as empty text, yet the caller still
// gets csInvalidDataMapping. The status of the copy counts only when the reading went well.
TConvertStatus VariantToText(TConvertInfo& info, const Variant& v, uint16_t d) {
  TConvertStatus st = csSuccess;
  if (IsWideText(d)) {
    std::u16string w;
    if (!Try([&] { w = v.ToWideString(); })) {
      st = csInvalidDataMapping;
      if (!info.IgnoreConvertErrors) return st;
      w.clear();
    }
    const TConvertStatus copy = CopyWideTextTo(info, d, w, info.SourceOffset);
    return st != csSuccess ? st : copy;
  }
  std::string a;
  if (!Try([&] { a = v.ToAnsiString(); })) {
    st = csInvalidDataMapping;
    if (!info.IgnoreConvertErrors) return st;
    a.clear();
  }
  const TConvertStatus copy = CopyAnsiTextTo(info, d, a, info.SourceOffset);
  return st != csSuccess ? st : copy;
}

// Integer, date and text targets go to their own routines, floats, decimals and Booleans are
// handled in place, and what remains is copied as bytes. Each conversion runs inside Try, so a
// Variant that cannot be converted ends as a status.
TConvertStatus VariantTo(TConvertInfo& info, uint16_t d) {
  const Variant& v = SourceVariant(info);
  if (IsIntType(d)) return VariantToInt(info, v, d);
  long double x = 0;
  switch (d) {
    case dtSingle:
    case dtFloat:
    case dtExtended:
      if (!Try([&] { x = v.ToExtended(); })) {
        if (info.IgnoreConvertErrors) StoreFloat(info.Dest, d, 0);
        return csInvalidNumericValue;
      }
      StoreFloat(info.Dest, d, x);
      return csSuccess;
    case dtBCD:
    case dtFMTBCD: {
      const bool read = Try([&] { x = v.ToExtended(); });
      // When errors are ignored, a refused value goes on as 0, so that the decimal slot is still
      // written in its proper form.
      if (!read && !info.IgnoreConvertErrors) return csInvalidNumericValue;
      const TConvertStatus st = d == dtBCD ? ExtendedToBcdValue(info, read ? x : 0, false)
                                           : ExtendedToFmtBcdValue(info, read ? x : 0, kDoubleDigits);
      // The status of storing that substitute 0 must not hide the failed reading.
      return read ? st : csInvalidNumericValue;
    }
    case dtBool: {
      bool b = false;
      if (!Try([&] { b = v.ToBool(); })) {
        if (info.IgnoreConvertErrors) Store<int16_t>(info.Dest, 0);
        return csInvalidBooleanValue;
      }
      Store<int16_t>(info.Dest, b ? int16_t(-1) : int16_t(0));
      return csSuccess;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      return VariantToDate(info, v, d);
    default:
      break;
  }
  if (IsTextType(d)) return VariantToText(info, v, d);
  // Byte destinations and dtBlob: the value's bytes where they lie.
  const void* address = nullptr;
  int32_t size = 0;
  // Has to outlive the CopyBytesTo call at the end, since address may point into it.
  TDataConverters::TVariantScratch scratch;
  const TConvertStatus got = TDataConverters::GetVariantData(v, address, size, scratch);
  info.SourceLen = size;
  // With no bytes there is nothing to copy: the destination length ends at the offset and the
  // status of GetVariantData is passed on.
  if (size == 0) {
    info.DestLen = info.DestOffset;
    return got;
  }
  return CopyBytesTo(info, d, static_cast<const uint8_t*>(address), size, info.SourceOffset);
}

// ---- GUID text ----

TConvertStatus GuidTo(TConvertInfo& info, uint16_t d) {
  const char* text = static_cast<const char*>(info.Source);
  // 38 is the length of a braced GUID: 32 digits, 4 hyphens and 2 braces. The bounded search keeps
  // a full slot without a terminator from being read past its end.
  if (info.SourceLen < 0) info.SourceLen = static_cast<int32_t>(strnlen(text, 38));
  const int32_t len = info.SourceLen;
  switch (d) {
    case dtString:
      return TDataConverters::CopyAnsiText(text, ClampOffset(info.SourceOffset, len), info.SourceLen, info.Dest,
                                           info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    case dtExtString:
      return TDataConverters::CopyExtAnsiText(info.StringHeap, text, ClampOffset(info.SourceOffset, len),
                                              info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                              info.IgnoreConvertErrors);
    case dtWideString:
    case dtExtWideString:
      return CopyWideTextTo(info, d, AnsiToWideStr(std::string_view(text, static_cast<size_t>(len))), 0);
    case dtBytes:
      // Set to the 16 bytes a GUID has, in place of the length of its text; len keeps the text
      // length for the call below.
      info.SourceLen = 16;
      return TDataConverters::GuidTextToBytes(text, len, info.Dest, info.DestLen, info.IgnoreConvertErrors);
    case dtVarBytes: {
      // A dtVarBytes slot starts with a 16-bit byte count, so the data goes in 2 bytes further on.
      const TConvertStatus st = TDataConverters::GuidTextToBytes(text, len, static_cast<uint8_t*>(info.Dest) + 2,
                                                                 info.DestLen, info.IgnoreConvertErrors);
      // The count depends on the outcome and is therefore written last: 16 after success,
      // otherwise 0, so that the slot then reads as empty.
      info.SourceLen = st == csSuccess ? 16 : 0;
      Store<uint16_t>(info.Dest, static_cast<uint16_t>(info.SourceLen));
      return st;
    }
    default: {  // dtExtBytes, dtExtVarBytes
      uint8_t bytes[16];
      TDataConverters::GuidTextToBytes(text, len, bytes, 16, false);
      return CopyBytesTo(info, d, bytes, 16, 0);
    }
  }
}

// Both source types share one converter list and so one family routine, which must tell them apart
// by s.
TConvertStatus VariantOrGuidTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  return s == dtVariant ? VariantTo(info, d) : GuidTo(info, d);
}

}  // namespace


}  // namespace zq::conv

namespace zq {

// The list that follows expands with this routine's name in force, so the definition has to
// precede it.
#define ZQ_FAMILY_ROUTINE conv::VariantOrGuidTo
ZQ_VARIANT_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

void conv::RegisterVariantConverters(TConverterCatalog& catalog) {
  // Enters the converters from the list that also defined them, which keeps the two in step.
  ZQ_VARIANT_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
}

}  // namespace zq
