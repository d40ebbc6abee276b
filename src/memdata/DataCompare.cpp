// Field comparison: one field of two records, or a value against a field,
// by data type; NULL ordering; ordinal, locale, case-insensitive and partial
// text compares; byte compares. Only the sign of a result is meaningful.
//
// Locale compares go through the one collation of support/Collation (a
// fixed locale). Nothing here changes a record; temporary value buffers are
// freed on every way out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "memdata/FieldValueRef.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "memdata/MemUtils.h"
#include "memdata/ZqVector.h"
#include "support/Bcd.h"
#include "support/Collation.h"
#include "support/NumText.h"
#include "support/Variant.h"
#include "support/ZqFunctions.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Two date-time values this close (in days, just under a millisecond) are
// the same instant.
constexpr double kDateTolerance = 1.15e-8;

[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }

[[noreturn]] void InvalidValueType(uint16_t valueType) {
  throw Exception("Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: " +
                  std::to_string(valueType));
}

// The comparison avoids subtraction, so INT32_MIN against 1 gives -1 instead of overflowing, and
// unsigned values cannot wrap.
template <typename T>
int CompareNumbers(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

// Both sides are loaded as the same T. The caller picks T from the value's type alone, so the
// field slot must hold that type too.
template <typename T>
int CompareAs(const void* a, const void* b) {
  return CompareNumbers(LoadAt<T>(a), LoadAt<T>(b));
}

// NaN on either side is equal to everything.
template <typename T>
int CompareFloats(T a, T b) {
  // CompareNumbers would also give 0 here, because > and < are both false with a NaN; the test
  // spells the rule out.
  if (std::isnan(a) || std::isnan(b)) return 0;
  return CompareNumbers(a, b);
}

// Both values are day counts. One millisecond is about 1.157e-8 days, so times 0.5 ms apart are
// equal while times a full millisecond apart still differ.
int CompareDates(double a, double b) {
  if (std::fabs(a - b) <= kDateTolerance) return 0;
  return a > b ? 1 : -1;
}

int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

// These range tests rely on the order of the type codes: a new code placed between the two ends
// would count as a member of the group.
bool IsTextType(uint16_t t) { return t >= dtString && t <= dtExtWideString; }
bool IsVectorType(uint16_t t) { return t >= dtVector && t <= dtSparseUInt8Vector; }
bool IsBlobType(uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }

// The text a heap slot points to; a slot without a buffer is the empty text
// (and its length is taken as 0).
const char* HeapText(const void* slot, int32_t& len) {
  // The length is touched only when there is no buffer; otherwise the caller's own count stays in
  // force.
  const char* p = LoadPtrAt<const char>(slot);
  if (!p) len = 0;
  return p ? p : "";
}
const char16_t* HeapWideText(const void* slot, int32_t& len) {
  const char16_t* p = LoadPtrAt<const char16_t>(slot);
  if (!p) len = 0;
  return p ? p : u"";
}

// Raises when the slot holds no BLOB, so callers use the result without a null test.
TBlob* SlotBlob(const void* slot) {
  auto* blob = static_cast<TBlob*>(LoadPtrAt<TSharedObject>(slot));
  if (!blob) RaiseDataError(daconsts::SInvalidBlob);
  return blob;
}

// The vector of a vector slot, or null when the slot holds none.
const TZqVector* SlotVector(const void* slot) {
  // The casts are not checked at run time, so the slot must really hold a vector; callers make
  // sure of this by the type code.
  return static_cast<const TZqVector*>(static_cast<const TZqSharedObject*>(LoadPtrAt<TSharedObject>(slot)));
}

// Two vector values: an empty slot sorts first; vectors of another kind
// raise the vector's own "Invalid compare type".
int CompareVectors(const void* value, const void* fieldValue) {
  const TZqVector* a = SlotVector(value);
  const TZqVector* b = SlotVector(fieldValue);
  // Two empty slots are equal. Past this line both pointers are set.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return Sign(a->Compare(*b));
}

// The Variant of a dtVariant slot; a slot without an object holds Empty.
const Variant kEmptyVariant;  // made at load time (see ZQ_MAKE_AT_LOAD)

// Returns a reference, not a copy: either into the slot's object, which must outlive its use, or
// to the shared empty Variant.
const Variant& SlotVariant(const void* slot) {
  const auto* obj = static_cast<const TVariantObject*>(LoadPtrAt<TSharedObject>(slot));
  return obj ? obj->Value : kEmptyVariant;
}

bool IsByteArray(const Variant& v) { return v.VType() == varByteArray; }

// The numeric codes the Variant relational operators compare across types.
bool IsComparableNumber(uint16_t vt) {
  // Two different codes of this list are compared by value. A code outside it, such as varQWord,
  // is compared by value only with its own code; otherwise CompareVariants falls back to text or
  // to the order of the codes.
  switch (vt) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency: case varDecimal:
    case varShortInt: case varByte: case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

// Gives the sign of v against f in four stages: byte arrays first, then values of one type or two
// numbers, then text if either side is text, and at last the type codes.
int CompareVariants(const Variant& v, const Variant& f, TCompareOptions options) {
  if (IsByteArray(v) || IsByteArray(f)) {
    // At least one side is a byte array here, so both cannot be Null and the order of these two
    // tests does not matter. Null sorts before an array.
    if (f.IsNull()) return 1;
    if (v.IsNull()) return -1;
    if (v.VType() != f.VType()) return v.VType() > f.VType() ? 1 : -1;
    const TVarArray* a = v.Array();
    const TVarArray* b = f.Array();
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    // The count decides before the content, so {9} sorts before {1, 2}. CompareByteValues is
    // reached only with equal counts and then looks at the bytes.
    if (a->Count() != b->Count()) return a->Count() > b->Count() ? 1 : -1;
    return TData::CompareByteValues(a->Bytes.data(), a->Count(), b->Bytes.data(), b->Count(), options);
  }
  if (v.VType() == f.VType() || (IsComparableNumber(v.VType()) && IsComparableNumber(f.VType()))) {
    // The field is passed first, so the outcome is turned round: with v = 5 and f = 3 the call
    // reports LessThan and the result is 1. Outcomes that are neither less nor greater count as
    // equal.
    switch (VarCompareValue(f, v)) {
      case TVarCompareResult::LessThan: return 1;
      case TVarCompareResult::GreaterThan: return -1;
      default: return 0;
    }
  }
  if (v.IsStringType() || f.IsStringType())
    return TData::CompareAnsiValue(VarToStr(v), VarToStr(f), options);
  // Equal codes have returned above, so this never gives 0.
  return v.VType() > f.VType() ? 1 : -1;
}

// Decimal text of an integer field value.
bool IntegerText(const void* p, uint16_t type, std::string& out) {
  switch (type) {
    case dtInt8: out = IntToStr(LoadAt<int8_t>(p)); return true;
    case dtUInt8: out = IntToStr(LoadAt<uint8_t>(p)); return true;
    case dtInt16: out = IntToStr(LoadAt<int16_t>(p)); return true;
    case dtUInt16: out = IntToStr(LoadAt<uint16_t>(p)); return true;
    case dtInt32: out = IntToStr(LoadAt<int32_t>(p)); return true;
    case dtUInt32: out = IntToStr(LoadAt<uint32_t>(p)); return true;
    case dtInt64: out = IntToStr(LoadAt<int64_t>(p)); return true;
    // Needs the unsigned conversion: a value above the signed 64-bit range would otherwise be
    // printed as a negative number.
    case dtUInt64: out = UIntToStr(LoadAt<uint64_t>(p)); return true;
    default: return false;
  }
}

// A field value's text for the comparison as text, for the types both the
// narrow and the wide compare render alike. forceNoCase is set where the
// text is compared case-insensitively whatever the options say.
bool RenderCommon(TData& data, const void* p, uint16_t type, std::string& out, bool& forceNoCase) {
  // A false result means the type has no common text form, and the caller raises or has dealt with
  // the type before. forceNoCase is only ever set to true, so the caller must start it at false.
  const TFormatSettings& fs = DefaultFormatSettings();
  if (IntegerText(p, type, out)) return true;
  switch (type) {
    case dtSingle: out = FloatToStrGeneral(LoadAt<float>(p), kDoubleDigits, fs.DecimalSeparator); return true;
    case dtFloat:
    // dtCurrency is held as a double, unlike dtBCD below, which is a scaled 64-bit integer.
    case dtCurrency: out = FloatToStrGeneral(LoadAt<double>(p), kDoubleDigits, fs.DecimalSeparator); return true;
    case dtBCD:
      out = CurrencyToStr(LoadAt<int64_t>(p), fs.DecimalSeparator);
      forceNoCase = true;
      return true;
    case dtFMTBCD:
      out = BcdToStr(LoadAt<TBcd>(p), fs);
      forceNoCase = true;
      return true;
    case dtDate:
    case dtTime:
    case dtDateTime: {
      double v;
      data.ConvertDateToExternal(p, &v, dkRaw);
      // The text follows the default format settings, so a text value matches a date field only if
      // it is written in that same format.
      out = FormatDateTime(type == dtDate ? "ddddd" : type == dtTime ? "tt" : "c", v, fs);
      return true;
    }
    case dtSQLTimeStamp: {
      const auto ts = LoadAt<TSQLTimeStamp>(p);
      std::string format = fs.ShortDateFormat + " " + fs.LongTimeFormat;
      // Milliseconds are added only when there are any, so a timestamp on a whole second matches
      // text that ends with the seconds.
      if (ts.Fraction != 0) format += std::string(1, fs.DecimalSeparator) + "zzz";
      out = SQLTimeStampToStr(format, ts, fs);
      return true;
    }
    case dtVariant: out = VarToStr(SlotVariant(p)); return true;
    default: return false;
  }
}

// The first value of a text compare: trimmed, counted, or up to its NUL.
template <typename Ch, typename Trimmed>
std::basic_string<Ch> FirstText(const Ch* value, int32_t valueLen, bool trim, uint16_t fieldType, bool toNul,
                                Trimmed trimmed) {
  // Trimming depends on the field being a text type, not on the value. With toNul set, both this
  // and the counted form are passed over and valueLen is ignored.
  if (!toNul && trim && IsTextType(fieldType)) return trimmed(value, valueLen);
  // A length of 0 or less means "not counted": "abc" with length 0 is taken as "abc". The value
  // must then end with a NUL.
  if (!toNul && valueLen > 0) return std::basic_string<Ch>(value, static_cast<size_t>(valueLen));
  return std::basic_string<Ch>(value);
}

}  // namespace

// Any other mode gives no options, which leads to a case-sensitive locale compare.
TCompareOptions CompareOptionsOfCaseMode(int caseMode) {
  return caseMode == 1 ? coCaseInsensitive : caseMode == 2 ? coOrdinal : 0;
}

// ---- records ----------------------------------------------------------------

int TData::CompareFields(uint8_t* recBuf1, uint8_t* recBuf2, const TFieldDesc* field, TCompareOptions options,
                         bool mapped) {
  FieldValueRef first(*this, field, recBuf1, mapped);
  // Only the null flag of the second record is read here; its value is fetched by CompareWithField
  // once both are known to be set.
  const bool secondNull = GetNull(field, recBuf2);
  // Holds the result for "only the first is NULL": -1 by default, 1 with coNullsLast. The opposite
  // case is its negation, so the two orders stay symmetrical.
  const int nullFirst = (options & coNullsLast) ? 1 : -1;
  if (first.IsNull) return secondNull ? 0 : nullFirst;
  if (secondNull) return -nullFirst;
  return CompareWithField(first.Buf, static_cast<uint16_t>(first.Len), first.Type, field, recBuf2, options, mapped);
}

// Does not look at the field's null state, so the caller must have ruled out NULL, as
// CompareFields does. A positive result means that the value is greater than the field.
int TData::CompareWithField(const void* value, uint16_t valueLen, uint16_t valueType, const TFieldDesc* field,
                            uint8_t* recBuf, TCompareOptions options, bool mapped) {
  FieldValueRef f(*this, field, recBuf, mapped);
  return CompareFieldValue(value, valueLen, valueType, f.Buf, static_cast<uint16_t>(f.Len), f.Type, field->HasParent,
                           field->Fixed, options);
}

// ---- values -----------------------------------------------------------------

namespace {

// The two text compares, as members of one helper so that they can reach
// the data source's trim flags and date conversions.
struct TextCompare {
  TData& data;
  // Points at the slot: the text itself for inline types, a pointer to the text for heap types.
  const void* fieldValue;
  // Counts bytes for narrow text and UTF-16 units for wide text.
  int32_t fieldValueLen;
  uint16_t fieldType;
  // Applies to both sides of the compare. CompareFieldValue clears it for BLOB values after the
  // helper is built.
  bool trim;
  TCompareOptions options;

  // The field's narrow text when it is a narrow text type.
  const char* NarrowField(int32_t& len) const {
    len = fieldValueLen;
    return fieldType == dtString ? static_cast<const char*>(fieldValue) : HeapText(fieldValue, len);
  }

  // The field's narrow text, trimmed when the trim flag applies.
  std::string NarrowFieldText() const {
    int32_t len;
    const char* f = NarrowField(len);
    return trim ? RightTrimmedA(f, len) : std::string(f, static_cast<size_t>(len));
  }

  // Turns the field into UTF-8 text by its own type and compares the value with that, so a text
  // value can be matched against number, date and BLOB fields as well.
  int Ansi(const char* value, int32_t valueLen) const {
    const bool partial = (options & (coPartialKey | coPartialCompare)) != 0;
    std::string second;
    bool forceNoCase = false;
    switch (fieldType) {
      case dtString:
      case dtExtString: {
        int32_t len;
        // The common case is compared in place without copies. Both texts are read up to their NUL
        // and the lengths play no part, so the two must be terminated.
        if (!partial && !trim) return TData::CompareAnsiZ(value, NarrowField(len), options);
        second = NarrowFieldText();
        break;
      }
      case dtWideString:
      case dtExtWideString:
        // The value stays UTF-8, so the wide field is brought to that form; WideField has already
        // trimmed it.
        second = Utf8Encode(WideField());
        break;
      case dtGuid:
        second = std::string(static_cast<const char*>(fieldValue), static_cast<size_t>(fieldValueLen));
        forceNoCase = true;
        break;
      default:
        // Vector fields are not rendered for narrow values and end in CannotConvert; Wide does
        // render them.
        if (IsBlobType(fieldType))
          second = SlotBlob(fieldValue)->GetAsString();
        else if (!RenderCommon(data, fieldValue, fieldType, second, forceNoCase))
          CannotConvert();
    }
    // forceNoCase doubles as the "read up to the NUL" switch, so for GUID and decimal fields the
    // value must be terminated, whatever length it came with.
    const std::string first = FirstText(value, valueLen, trim, fieldType, forceNoCase, RightTrimmedA);
    return TData::CompareAnsiValue(first, second, forceNoCase ? options | coCaseInsensitive : options);
  }

  // The wide counterpart of Ansi: the field becomes UTF-16 text. The two differ for GUID fields,
  // which raise here, and for vector fields, which are accepted here.
  int Wide(const char16_t* value, int32_t valueLen) const {
    std::u16string second;
    bool forceNoCase = false;
    switch (fieldType) {
      case dtString:
      case dtExtString:
        second = Utf8Decode(NarrowFieldText());
        break;
      case dtWideString:
      case dtExtWideString:
        second = WideField();
        break;
      case dtGuid:
        // Does not return, so there is no fall through into the next case.
        CannotConvert();
      case dtVariant:
        // Handled ahead of RenderCommon so that the Variant gives its wide text directly instead
        // of passing through the narrow form.
        second = VarToWideStr(SlotVariant(fieldValue));
        break;
      default:
        if (IsBlobType(fieldType)) {
          second = SlotBlob(fieldValue)->GetAsWideString();
        } else if (IsVectorType(fieldType)) {
          const TZqVector* vector = SlotVector(fieldValue);
          // A slot without a vector compares as the empty text.
          second = Utf8Decode(vector ? vector->GetAsString() : std::string());
          forceNoCase = true;
        } else {
          std::string text;
          if (!RenderCommon(data, fieldValue, fieldType, text, forceNoCase)) CannotConvert();
          second = Utf8Decode(text);
        }
    }
    const std::u16string first = FirstText(value, valueLen, trim, fieldType, forceNoCase, RightTrimmedW);
    return TData::CompareWideValue(first, second, forceNoCase ? options | coCaseInsensitive : options);
  }

  // Returns an own copy of the field's wide text, trimmed in place if asked. It goes by the length
  // alone and does not look for a NUL.
  std::u16string WideField() const {
    int32_t len = fieldValueLen;
    const void* f = fieldType == dtWideString ? fieldValue : HeapWideText(fieldValue, len);
    // Inline wide text may lie at an odd address: copy it out first.
    std::u16string s(static_cast<size_t>(std::max(len, 0)), u'\0');
    if (!s.empty()) std::memcpy(s.data(), f, 2 * s.size());
    if (trim) s.resize(static_cast<size_t>(RightTrimBufW(s.data(), static_cast<int32_t>(s.size()))));
    return s;
  }
};

}  // namespace

// The type of the value, not of the field, picks the compare. Text and BLOB values accept many
// field types; for most others the field slot is read as the value's own type, so the caller must
// pass a matching pair.
int TData::CompareFieldValue(const void* value, int32_t valueLen, uint16_t valueType, const void* fieldValue,
                             uint16_t fieldValueLen, uint16_t fieldType, bool /*hasParent*/, bool fixed,
                             TCompareOptions options) {
  const bool trim = fixed ? TrimFixedChar : TrimVarChar;
  TextCompare text{*this, fieldValue, fieldValueLen, fieldType, trim, options};
  switch (valueType) {
    case dtString:
    case dtExtString:
    case dtGuid:
      if (valueType == dtExtString) {
        // HeapText takes the length by reference and clears it for a slot without a buffer, so the
        // call below must come after it.
        const char* v = HeapText(value, valueLen);
        return text.Ansi(v, valueLen);
      }
      return text.Ansi(static_cast<const char*>(value), valueLen);
    case dtWideString:
    case dtExtWideString: {
      // Inline wide text may lie at an odd address: copy it out.
      const char16_t* v = valueType == dtExtWideString ? HeapWideText(value, valueLen) : nullptr;
      // Must live until the compare returns, because v points into it.
      std::u16string inlineText;
      if (!v) {
        // A length of 0 or less makes the loop look for the terminator. The offset given to LoadAt
        // is in bytes, hence 2 * n.
        int32_t n = std::max(valueLen, 0);
        if (n == 0)
          while (LoadAt<char16_t>(value, 2 * n) != 0) ++n;
        inlineText.resize(static_cast<size_t>(n));
        if (n) std::memcpy(inlineText.data(), value, 2 * static_cast<size_t>(n));
        v = inlineText.c_str();
      }
      return text.Wide(v, valueLen);
    }
    case dtInt8: return CompareAs<int8_t>(value, fieldValue);
    case dtInt16: return CompareAs<int16_t>(value, fieldValue);
    case dtInt32: return CompareAs<int32_t>(value, fieldValue);
    case dtInt64: return CompareAs<int64_t>(value, fieldValue);
    case dtUInt8: return CompareAs<uint8_t>(value, fieldValue);
    case dtUInt16: return CompareAs<uint16_t>(value, fieldValue);
    case dtUInt32: return CompareAs<uint32_t>(value, fieldValue);
    case dtUInt64: return CompareAs<uint64_t>(value, fieldValue);
    case dtBool:  // false sorts first; only the low byte counts
      return CompareNumbers<int>(LoadAt<uint8_t>(value) != 0, LoadAt<uint8_t>(fieldValue) != 0);
    case dtSingle: return CompareFloats(LoadAt<float>(value), LoadAt<float>(fieldValue));
    case dtFloat:
    case dtCurrency:
      // A plain number against a date field is taken as a day count, so the stored date is
      // converted first and the date tolerance applies.
      if (fieldType == dtDate || fieldType == dtTime || fieldType == dtDateTime) {
        double f;
        ConvertDateToExternal(fieldValue, &f, dkRaw);
        return CompareDates(LoadAt<double>(value), f);
      }
      return CompareFloats(LoadAt<double>(value), LoadAt<double>(fieldValue));
    case dtDate:
    case dtTime:
    case dtDateTime: {
      double v, f;
      // Stored dates are brought to raw day counts before the compare, since their stored form
      // need not be a double.
      ConvertDateToExternal(value, &v, dkRaw);
      ConvertDateToExternal(fieldValue, &f, dkRaw);
      return CompareDates(v, f);
    }
    // Both integers carry the same scale, so their order is that of the decimal values.
    case dtBCD: return CompareAs<int64_t>(value, fieldValue);
    case dtFMTBCD:
      // Exact decimal comparison: no shifting of values near zero is needed.
      return BcdCompare(LoadAt<TBcd>(value), LoadAt<TBcd>(fieldValue));
    case dtSQLTimeStamp:
      return Sign(CompareSQLTimeStamps(LoadAt<TSQLTimeStamp>(value), LoadAt<TSQLTimeStamp>(fieldValue)));
    case dtSQLTimeStampOffset:
      return Sign(CompareSQLTimeStampOffsets(LoadAt<TSQLTimeStampOffset>(value),
                                             LoadAt<TSQLTimeStampOffset>(fieldValue)));
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      const void* v = valueType == dtExtVarBytes ? LoadPtrAt<const void>(value) : value;
      const void* f = fieldType == dtExtVarBytes ? LoadPtrAt<const void>(fieldValue) : fieldValue;
      // A heap slot without a buffer counts as zero bytes, whatever length came with it.
      int32_t lenV = v ? valueLen : 0, lenF = f ? fieldValueLen : 0;
      // Applies to dtBytes values only. The value 01 02 00 00 against a field of 01 02 drops from
      // 4 to 2 bytes and is equal, while 01 00 05 against 01 stops at the 05 and stays greater.
      if (valueType == dtBytes && lenV != lenF) {
        // Trailing zero bytes of the longer value do not count, down to the
        // shorter length.
        const auto* pv = static_cast<const uint8_t*>(v);
        const auto* pf = static_cast<const uint8_t*>(f);
        while (lenV > lenF && pv[lenV - 1] == 0) --lenV;
        while (lenF > lenV && pf[lenF - 1] == 0) --lenF;
      }
      return CompareByteValues(v, lenV, f, lenF, options);
    }
    case dtVariant:
      return CompareVariants(SlotVariant(value), SlotVariant(fieldValue), options);
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = SlotBlob(value);
      // Trailing blanks count in BLOB text, so trimming is off for both sides whatever the data
      // source's flags say.
      text.trim = false;
      if (blob->IsUnicode()) {
        // The local string keeps the text alive during the compare. An empty BLOB passes length 0,
        // and FirstText then stops at once at the NUL that c_str() supplies.
        const std::u16string s = blob->GetAsWideString();
        return text.Wide(s.c_str(), static_cast<int32_t>(s.size()));
      }
      const std::string s = blob->GetAsString();
      return text.Ansi(s.c_str(), static_cast<int32_t>(s.size()));
    }
    default:
      // Vector types are a range of codes, so they are tested here rather than listed as cases.
      if (IsVectorType(valueType)) return CompareVectors(value, fieldValue);
      InvalidValueType(valueType);
  }
}

// ---- text and byte primitives -------------------------------------------------

int TData::CompareAnsiZ(const char* a, const char* b, TCompareOptions options) {
  if (!a) a = "";
  if (!b) b = "";
  // Compares unsigned bytes, so UTF-8 lead bytes sort after ASCII. Testing *x alone is enough, as
  // an equal *y is then nonzero too. For "ab" and "abc" the loop stops at the NUL and gives 0 - 99
  // = -99.
  if (options & coOrdinal) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) ++x, ++y;
    return static_cast<int>(*x) - static_cast<int>(*y);
  }
  return CollateUtf8(a, b, (options & coCaseInsensitive) != 0);
}

// Works on counted text, so in the ordinal branch a NUL inside is compared like any other byte,
// unlike in CompareAnsiZ.
int TData::CompareAnsiStr(std::string_view a, std::string_view b, TCompareOptions options) {
  if (options & coOrdinal) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i])
        return static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i]));
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
  }
  return CollateUtf8(a, b, (options & coCaseInsensitive) != 0);
}

int TData::CompareAnsiValue(std::string_view a, std::string_view b, TCompareOptions options) {
  // Tested before coPartialKey and wins when both are set. The result only tells a match (0) from
  // no match (1) and gives no order; an empty a is found in every text.
  if (options & coPartialCompare) {
    if (options & coCaseInsensitive) return UpperCaseUtf8(b).find(UpperCaseUtf8(a)) != std::string::npos ? 0 : 1;
    return b.find(a) != std::string_view::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    // An empty key is compared with the whole of b instead of matching everything. For the key
    // "ab", b = "abc" is cut to "ab" and matches, while b = "a" is too short and gives 1.
    const size_t l = a.empty() ? b.size() : a.size();
    if (b.size() < l) return 1;
    return CompareAnsiStr(a, b.substr(0, l), options);
  }
  return CompareAnsiStr(a, b, options);
}

// Follows the steps of CompareAnsiValue on UTF-16 text, except that an empty partial key is
// treated differently in CompareWidePrefix.
int TData::CompareWideValue(std::u16string_view a, std::u16string_view b, TCompareOptions options) {
  if (options & coPartialCompare) {
    if (options & coCaseInsensitive)
      return UpperCaseUtf16(b).find(UpperCaseUtf16(a)) != std::u16string::npos ? 0 : 1;
    return b.find(a) != std::u16string_view::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    if (b.size() < a.size()) return 1;
    return CompareWidePrefix(a, b, options);
  }
  return CompareWideStr(a, b, options);
}

int TData::CompareWidePrefix(std::u16string_view a, std::u16string_view b, TCompareOptions options) {
  // An empty key matches every value.
  if (a.empty()) return 0;
  // A b shorter than a is taken whole, since substr stops at its end; CompareWideValue has already
  // turned that case away.
  const std::u16string_view head = b.substr(0, a.size());
  if (options & coOrdinal) return CompareWideStr(a, head, options);
  return CollateUtf16(a, head, (options & coCaseInsensitive) != 0);
}

int TData::CompareWideStr(std::u16string_view a, std::u16string_view b, TCompareOptions options) {
  if (options & coOrdinal) {
    // Orders by UTF-16 unit, not by code point: U+1F600, stored as D83D DE00, sorts before U+FF01.
    // The byte order of UTF-8 in CompareAnsiStr puts these two the other way round.
    const int r = a.compare(b);
    return Sign(r);
  }
  return CollateUtf16(a, b, (options & coCaseInsensitive) != 0);
}

// Of the options only the two partial ones matter here; case and ordinal flags have no meaning for
// bytes.
int TData::CompareByteValues(const void* a, int32_t lenA, const void* b, int32_t lenB, TCompareOptions options) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  lenA = std::max(lenA, 0);
  lenB = std::max(lenB, 0);
  // memcmp is skipped for zero bytes because the pointer may then be null.
  auto cmp = [](const uint8_t* p, const uint8_t* q, int32_t n) {
    return n > 0 ? Sign(std::memcmp(p, q, static_cast<size_t>(n))) : 0;
  };
  // Finds a anywhere in b: 02 03 in 01 02 03 gives 0, and no match gives 1. Past the two length
  // tests both sides have at least one byte, so the search works on real buffers.
  if (options & coPartialCompare) {
    if (lenA > lenB) return 1;
    if (lenA == 0) return 0;
    return std::search(y, y + lenB, x, x + lenA) != y + lenB ? 0 : 1;
  }
  if (options & coPartialKey) {
    if (lenA > lenB) return 1;
    return cmp(x, y, lenA);
  }
  // The common bytes decide first and the length only breaks a tie: {9} sorts after {1, 2}, and
  // {1, 2} sorts before {1, 2, 0}.
  const int r = cmp(x, y, std::min(lenA, lenB));
  if (r != 0) return r;
  return CompareNumbers(lenA, lenB);
}

}  // namespace zq
