// The shared routines of the value converters (TDataConverters): copies of
// text and bytes with the truncation rules, string-heap reallocation, BLOB
// reads and writes, time-format trimming, text to dates, times and SQL time
// stamps, decimal fitting, GUID forms, the size of a Variant's value, and the
// two converters several pairs share (8-byte float copy, BLOB reference
// copy). Also the converter catalog: the table in which each converter
// family enters its converters by (source type, destination type), from
// which the converter managers take the get and put converter of each pair.
//
// Format settings: the text-to-date routines never change a shared
// settings value; each call starts from a copy of ConvertFormatSettings()
// with the call's format applied, so they may run on any thread.
//
// A status other than csSuccess without IgnoreConvertErrors means nothing
// was written (FitBCD's out-of-range limit aside), as every converter family
// relies on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "memdata/Blob.h"
#include "memdata/StringHeap.h"
#include "support/Bcd.h"
#include "support/DateTime.h"
#include "support/Variant.h"
#include "typemap/ZqConverterList.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

// Divisors that keep s of the four fraction digits of a dtBCD value.
inline constexpr std::array<int32_t, 4> ScaleDivisors{10000, 1000, 100, 10};

// Text through the run-time BCD conversion (first 255 characters, default
// decimal separator); false on any failure.
bool TryTextToBcd(std::string_view text, TBcd& bcd);
// A dtBCD value (the decimal times 10^4) as text with the default decimal
// separator and no trailing fraction zeros.
std::string BcdValueToText(int64_t value);

class TDataConverters {
 public:
  // ---- copies (units: bytes for ANSI text and bytes, 16-bit units for
  // UTF-16 text). Inline destinations get a NUL after the text. ----
  static TConvertStatus CopyAnsiText(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                     int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
  static TConvertStatus CopyWideText(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                     int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
  static TConvertStatus CopyBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                  int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
  // Dest: a 16-bit length word followed by the bytes.
  static TConvertStatus CopyVarBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                     int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
  // Heap forms: dest is the slot holding the buffer pointer (nullptr or a
  // buffer of stringHeap); the slot receives a new buffer holding the first
  // destOffset units of the previous one, which goes back to the heap.
  static TConvertStatus CopyExtAnsiText(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                        int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
  static TConvertStatus CopyExtWideText(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                        int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);
  static TConvertStatus CopyExtBytes(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                     int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                                     bool ignoreConvertErrors);
  // The buffer starts with its 16-bit length word.
  static TConvertStatus CopyExtVarBytes(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                        int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                                        bool ignoreConvertErrors);

  // ---- BLOBs (dest / source: the slot holding the TBlob pointer) ----
  // destLen <= 0 means no limit.
  static TConvertStatus WriteBlob(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                  int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors);
  // destLen - destOffset == -1 reads everything. csStringTruncated still
  // delivers what fits; a BLOB of the wrong kind gives csInvalidBlobValue.
  static TConvertStatus ReadBlobAnsi(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                     int32_t destOffset, int32_t destLen, std::string& text);
  static TConvertStatus ReadBlobWide(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                     int32_t destOffset, int32_t destLen, std::u16string& text, bool requireUnicode);
  static TConvertStatus ReadBlobAnsiAsWide(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                           int32_t destOffset, int32_t destLen, std::u16string& text);
  static TConvertStatus ReadBlobWideAsAnsi(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                           int32_t destOffset, int32_t destLen, std::string& text,
                                           bool requireUnicode);

  // ---- dates and times ----
  static std::string TrimTimeFormat(const std::string& format, int32_t maxLen);
  static TConvertStatus SQLTimeStampToText(const TSQLTimeStamp& timeStamp, int fractionDigits,
                                           std::string_view format, const TFormatSettings& formatSettings,
                                           std::string& text);
  static bool TryTextToDate(std::string_view text, std::string_view format, TDateTime& value);
  static bool TryTextToTime(std::string_view text, std::string_view format, TDateTime& value);
  static bool TryTextToDateTime(std::string_view text, std::string_view format, TDateTime& value);
  // Day number (0001-01-01 = 1) / milliseconds since midnight.
  static TConvertStatus TextToDate(std::string_view text, std::string_view format, bool ignoreConvertErrors,
                                   int32_t& value);
  static TConvertStatus TextToTime(std::string_view text, std::string_view format, bool ignoreConvertErrors,
                                   int32_t& value);
  // Fraction in microseconds with or without a format; digits past the
  // sixth are cut, and a fraction that is not all digits fails the parse.
  static bool TryStrToSQLTimeStampFmt(std::string_view text, std::string_view format, TSQLTimeStamp& timeStamp);
  static TConvertStatus CheckSQLTimeStamp(TSQLTimeStamp& timeStamp);
  // The settings a call with this format parses with ("date time" split at
  // the first blank when both parts apply).
  enum class TFormatUse { Date, Time, DateTime };
  static TFormatSettings FormatSettingsFor(std::string_view format, TFormatUse use);

  // ---- decimals: precision and scale are the caller's DestLen/DestScale ----
  // FitFMTBCD's precision test counts the digits a value needs: its integer
  // digits from the first non-zero one, then its fraction digits up to the
  // last non-zero one (1200 needs 4, 0.05 needs 2), so a value that does not
  // fit the precision is never reported as fitting.
  static TConvertStatus FitBCD(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                               bool ignoreConvertErrors);
  static TConvertStatus FitFMTBCD(const TBcd& bcd, TBcd& out, int32_t precision, int32_t scale,
                                  bool ignoreConvertErrors);

  // ---- GUIDs ----
  // dest receives the 38-character braced text and a NUL.
  static TConvertStatus TextToGuidText(std::string_view text, int32_t& sourceLen, void* dest, int32_t& destLen,
                                       bool ignoreConvertErrors);
  static TConvertStatus GuidTextToBytes(const void* text, int32_t textLen, void* dest, int32_t destLen,
                                        bool ignoreConvertErrors);

  // ---- Variants ----
  // Where a Variant's value lies and its size in bytes. Values held inside
  // the Variant (numbers, Booleans) are copied into scratch and address
  // points there; text and byte arrays point into the Variant itself.
  using TVariantScratch = std::array<uint8_t, 8>;
  static TConvertStatus GetVariantData(const Variant& v, const void*& address, int32_t& size,
                                       TVariantScratch& scratch);

  // ---- converters shared by several pairs ----
  static TConvertStatus FloatCurrencyCopy(TConvertInfo& info);
  // Source and Dest are BLOB slots. The destination takes one reference of
  // the source BLOB and releases the BLOB it held (a slot holds nullptr or a
  // live BLOB), so the two slots own their references independently.
  static TConvertStatus CopyBlobRef(TConvertInfo& info);
  // The converter of a pair whose family has not entered one: reports that
  // no conversion exists.
  static TConvertStatus NoConverter(TConvertInfo& info);

  // ---- the generic value converters, one per catalog cell they serve
  // (ZqConverterList.h): Int16ToInt8, StringToGuid, ... Currency values
  // use the Float ones, except CurrencyToBCD in the get role of
  // (dtCurrency, dtBCD). ----
#define ZQ_DECLARE_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& info);
#define ZQ_SHARED_CONVERTER(S, D, NS, ND)
  ZQ_ALL_CONVERTERS(ZQ_DECLARE_CONVERTER, ZQ_SHARED_CONVERTER)
#undef ZQ_DECLARE_CONVERTER
#undef ZQ_SHARED_CONVERTER
  static TConvertStatus CurrencyToBCD(TConvertInfo& info);
};

// Converters by (source type, destination type) for the generic pairs; the
// converter families enter theirs through RegisterGenericConverters.
class TConverterCatalog {
 public:
  static constexpr int kTypeLimit = 64;  // internal types of the generic pairs are below it
  void Set(uint16_t sourceType, uint16_t destType, TConvertFunc fn);
  // The currency-to-BCD converter that the get role of (dtCurrency, dtBCD)
  // uses (the put role of (dtBCD, dtCurrency) takes the float one).
  void SetCurrencyToBCD(TConvertFunc fn) { currencyToBcd_ = fn; }
  TConvertFunc Get(uint16_t sourceType, uint16_t destType) const {
    return sourceType < kTypeLimit && destType < kTypeLimit ? table_[sourceType][destType] : nullptr;
  }
  // The S-to-D converter of the family converting from S, as a pair in the
  // given role uses it (dtCurrency rides on the dtFloat converters; the BLOB
  // reference and float copies; the get role of (dtCurrency, dtBCD)).
  // NoConverter when none was entered.
  enum class TRole { Get, Put };
  TConvertFunc Resolve(uint16_t sourceType, uint16_t destType, TRole role) const;

 private:
  std::array<std::array<TConvertFunc, kTypeLimit>, kTypeLimit> table_{};
  TConvertFunc currencyToBcd_ = nullptr;
};

// Fills the catalog with every converter family's converters.
void RegisterGenericConverters(TConverterCatalog& catalog);
// The process's catalog, filled on first use.
const TConverterCatalog& GenericConverterCatalog();

}  // namespace zq
