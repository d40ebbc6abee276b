// Building blocks the converter families share (internal to typemap): the
// storage form of every fixed-size internal type, the integer ranges and
// their limits, the destinations every family writes the same way (text
// with its copy routine, the memo write, raw storage bytes, Variants), and
// the template glue that enters a family's converters into the catalog.
//
// Conventions: every routine here follows the converter contract — a
// status other than csSuccess without IgnoreConvertErrors leaves the
// destination as it was, unless the routine's comment says otherwise.
// Source offsets handed in from a TConvertInfo are clamped into the value,
// so no routine reads outside the source.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemLayout.h"
#include "support/NumText.h"
#include "support/Variant.h"
#include "typemap/ZqDataConverters.h"

namespace zq::conv {

using i128 = __int128;

template <class T>
inline T Load(const void* p) {
  return LoadAt<T>(p, 0);
}
template <class T>
inline void Store(void* p, T v) {
  StoreAt<T>(p, 0, v);
}

constexpr bool IsIntType(uint16_t t) {
  return (t >= dtInt8 && t <= dtInt64) || (t >= dtUInt8 && t <= dtUInt64);
}
constexpr bool IsFloatType(uint16_t t) {
  return t == dtSingle || t == dtFloat || t == dtExtended || t == dtCurrency;
}
constexpr bool IsTextType(uint16_t t) { return t >= dtString && t <= dtExtWideString; }
constexpr bool IsWideText(uint16_t t) { return t == dtWideString || t == dtExtWideString; }
constexpr bool IsExtText(uint16_t t) { return t == dtExtString || t == dtExtWideString; }
constexpr bool IsByteType(uint16_t t) { return t >= dtBytes && t <= dtExtVarBytes; }
constexpr bool IsUnsigned(uint16_t t) { return t >= dtUInt8 && t <= dtUInt64; }

// Byte size of a fixed-size value in its storage form (0: not fixed).
constexpr int FixedSize(uint16_t t) {
  switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtDate: case dtTime: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtFMTBCD: return sizeof(TBcd);
    default: return 0;
  }
}

// ---- integers ----

struct TIntRange {
  i128 Low, High;
};
constexpr TIntRange IntRange(uint16_t t) {
  switch (t) {
    case dtInt8: return {-128, 127};
    case dtUInt8: return {0, 255};
    case dtInt16: return {-32768, 32767};
    case dtUInt16: return {0, 65535};
    case dtInt32: return {INT32_MIN, INT32_MAX};
    case dtUInt32: return {0, UINT32_MAX};
    case dtInt64: return {INT64_MIN, INT64_MAX};
    default: return {0, static_cast<i128>(UINT64_MAX)};
  }
}

// The value of an integer slot of type t.
inline i128 LoadInt(const void* p, uint16_t t) {
  switch (t) {
    case dtInt8: return Load<int8_t>(p);
    case dtUInt8: return Load<uint8_t>(p);
    case dtInt16: return Load<int16_t>(p);
    case dtUInt16: return Load<uint16_t>(p);
    case dtInt32: return Load<int32_t>(p);
    case dtUInt32: return Load<uint32_t>(p);
    case dtInt64: return Load<int64_t>(p);
    default: return Load<uint64_t>(p);
  }
}
// Writes v (inside t's range) in t's own width.
inline void StoreInt(void* p, uint16_t t, i128 v) {
  switch (t) {
    case dtInt8: Store<int8_t>(p, static_cast<int8_t>(v)); break;
    case dtUInt8: Store<uint8_t>(p, static_cast<uint8_t>(v)); break;
    case dtInt16: Store<int16_t>(p, static_cast<int16_t>(v)); break;
    case dtUInt16: Store<uint16_t>(p, static_cast<uint16_t>(v)); break;
    case dtInt32: Store<int32_t>(p, static_cast<int32_t>(v)); break;
    case dtUInt32: Store<uint32_t>(p, static_cast<uint32_t>(v)); break;
    case dtInt64: Store<int64_t>(p, static_cast<int64_t>(v)); break;
    default: Store<uint64_t>(p, static_cast<uint64_t>(v)); break;
  }
}

// v into the integer destination d: stored inside d's range; outside it
// csValueOutOfRange and, with IgnoreConvertErrors, the limit on v's side.
inline TConvertStatus PutIntRanged(TConvertInfo& info, uint16_t d, i128 v) {
  const TIntRange r = IntRange(d);
  if (v >= r.Low && v <= r.High) {
    StoreInt(info.Dest, d, v);
    return csSuccess;
  }
  if (info.IgnoreConvertErrors) StoreInt(info.Dest, d, v < r.Low ? r.Low : r.High);
  return csValueOutOfRange;
}

// ---- floats ----

inline long double LoadFloat(const void* p, uint16_t t) {
  switch (t) {
    case dtSingle: return Load<float>(p);
    case dtExtended: return ExtendedFromBytes(static_cast<const uint8_t*>(p));
    default: return Load<double>(p);
  }
}
// Rounded to nearest (ties to even) into t's format; no check.
inline void StoreFloat(void* p, uint16_t t, long double x) {
  switch (t) {
    case dtSingle: Store<float>(p, static_cast<float>(x)); break;
    case dtExtended: ExtendedToBytes(x, static_cast<uint8_t*>(p)); break;
    default: Store<double>(p, static_cast<double>(x)); break;
  }
}

inline constexpr long double kSingleBound = 3.4e38L;
inline constexpr int64_t kBcdIntLimit = 922337203685477;

// ---- text, memo, bytes, Variant destinations ----

// Writes `text` (narrow) into the text destination d (converted to UTF-16
// for the wide types) from its first character, with the record's
// DestOffset, DestLen and IgnoreConvertErrors; SourceLen := its length.
TConvertStatus CopyTextTo(TConvertInfo& info, uint16_t d, std::string_view text);
// The same for UTF-16 text from character `sourceOffset` (text sources).
TConvertStatus CopyWideTextTo(TConvertInfo& info, uint16_t d, std::u16string_view text, int32_t sourceOffset);
TConvertStatus CopyAnsiTextTo(TConvertInfo& info, uint16_t d, std::string_view text, int32_t sourceOffset);

// What a text write into a BLOB does with the BLOB's Unicode flag.
enum class TBlobKind { Narrow, Wide, Raw };
// Text (or bytes: unitSize 1) into the BLOB of the destination slot from
// unit `sourceOffset`: DestLen > 0 limits to DestLen - DestOffset units
// (csStringTruncated, cut only with IgnoreConvertErrors), else no limit; the
// BLOB is set to its kind when empty, cached, emptied when DestOffset is 0.
// A missing BLOB or a non-empty one of the other kind gives
// csInvalidBlobValue and nothing is written.
TConvertStatus WriteTextBlob(TConvertInfo& info, TBlobKind kind, const void* units, int32_t count, int unitSize,
                             int32_t sourceOffset);
// Narrow text of a number/date into dtMemo or dtWideMemo from SourceOffset.
TConvertStatus MemoWrite(TConvertInfo& info, uint16_t d, std::string_view text);

// The n storage bytes of a fixed-size value into a byte or BLOB
// destination, as every number and date family writes them: dtBytes and
// dtVarBytes copy n bytes when DestLen >= n (else csBinaryTruncated, the
// first DestLen bytes only with IgnoreConvertErrors) and leave DestLen;
// dtExtBytes sets DestLen; dtExtVarBytes and dtBlob leave it.
TConvertStatus FixedBytesTo(TConvertInfo& info, uint16_t d, const void* bytes, int32_t n);

// Text of a number into a text or memo destination with the pre-check:
// a text longer than DestLen reports csFractionTruncated when its sign and
// integer digits fit (csValueOverflow otherwise); memo destinations check
// only when DestLen > 0.
TConvertStatus NumberTextTo(TConvertInfo& info, uint16_t d, std::string_view text);

// The Variant of the destination's variant object (created when the slot
// holds none).
inline void PutVariant(TConvertInfo& info, Variant v) { SlotVariantObject(info.Dest).Value = std::move(v); }

// Bytes from byte position `sourceOffset` of a source into a byte, BLOB
// or variant destination with the copy routines (text and byte sources).
TConvertStatus CopyBytesTo(TConvertInfo& info, uint16_t d, const uint8_t* data, int32_t len, int32_t sourceOffset);

// Clamps an offset into 0..len.
inline int32_t ClampOffset(int32_t offset, int32_t len) { return offset < 0 ? 0 : offset > len ? len : offset; }

std::string_view TrimControl(std::string_view s);

// The record fitted to DestLen/DestScale (FitFMTBCD) into a dtFMTBCD
// destination: written on success or with IgnoreConvertErrors.
TConvertStatus FitFmtTo(TConvertInfo& info, const TBcd& b);

// ---- fixed-size storage bytes into a fixed-size destination ----

// The raw read of byte and BLOB values into numbers, Booleans, dates and
// time stamps: `len` bytes against the destination's size; a different
// length gives `badLength` (csInvalidBinaryValue / csInvalidBlobValue) and,
// with IgnoreConvertErrors, copies what fits. With emptyIsZero a length of
// 0 stores a zero value with csSuccess (BLOBs). Then the Boolean, date and
// time-stamp checks.
TConvertStatus RawToFixed(TConvertInfo& info, uint16_t d, const uint8_t* data, int64_t len, TConvertStatus badLength,
                          bool emptyIsZero);

// ---- registration ----

// Definitions and catalog entries of a family's list (ZqConverterList.h):
// each converter forwards to the family's one routine `Fn(info, dtS, dtD)`.
#define ZQ_DEFINE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return ZQ_FAMILY_ROUTINE(info, dt##S, dt##D); }
#define ZQ_SHARED_DEFINITION(S, D, NS, ND)
#define ZQ_ENTER_CONVERTER(S, D) catalog.Set(dt##S, dt##D, &TDataConverters::S##To##D);
#define ZQ_ENTER_SHARED(S, D, NS, ND) catalog.Set(dt##S, dt##D, &TDataConverters::NS##To##ND);

// Family registration (one per unit).
void RegisterNumberConverters(TConverterCatalog& c);
void RegisterTextConverters(TConverterCatalog& c);
void RegisterByteConverters(TConverterCatalog& c);
void RegisterBlobConverters(TConverterCatalog& c);
void RegisterDateConverters(TConverterCatalog& c);
void RegisterVariantConverters(TConverterCatalog& c);

// Shared with the Variant family: the float converters' dtBCD and dtFMTBCD
// paths on an 80-bit value, and the text family's parse of narrow text
// into a number, Boolean or date destination (memo sources use it too).
TConvertStatus ExtendedToBcdValue(TConvertInfo& info, long double x, bool currency);
TConvertStatus ExtendedToFmtBcdValue(TConvertInfo& info, long double x, int digits);
// The format a dtString (or memo) source's text is read with as an SQL
// time stamp: the settings' short date format, a blank, the long time one.
inline std::string TimeStampFormatOf(const TConvertInfo& info) {
  const TFormatSettings& fs = info.Settings();
  return fs.ShortDateFormat + " " + fs.LongTimeFormat;
}
// sqlTimeStampFormat: the format a dtSQLTimeStamp destination parses with.
TConvertStatus ParseTextTo(TConvertInfo& info, uint16_t d, std::string_view text, const std::string& sqlTimeStampFormat);

}  // namespace zq::conv
