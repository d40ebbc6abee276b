// Field values as Variants: the read table (record storage form to Variant)
// and the write table (Variant to storage form) of every data type, and the
// field-level operations built on them.
//
// A read never changes the record; a BLOB read with useRollback switches the
// rollback view on only for the read. A write that raises leaves the null
// flag and the change mark alone, and writes nothing for the byte-array
// checks. Integer text written to 64-bit fields is read with the 64-bit
// text-to-integer conversion.
#include <cmath>
#include <cstring>
#include <string>

#include "memdata/FieldValueRef.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "memdata/MemUtils.h"
#include "memdata/ZqTimeStamp.h"
#include "support/Bcd.h"
#include "support/NumText.h"
#include "support/Variant.h"

namespace zq {

namespace {

constexpr const char* kCannotConvertType = "Cannot convert type";
constexpr const char* kZeroGuid = "{00000000-0000-0000-0000-000000000000}";
// The longest text a FMTBCD value is parsed from.
constexpr size_t kMaxBcdText = 255;

[[noreturn]] void CannotConvert() { throw EConvertError(kCannotConvertType); }

[[noreturn]] void CannotConvert(uint16_t dataType) {
  throw EConvertError(std::string(kCannotConvertType) + " " + std::to_string(dataType));
}

// The consistency checks of the write table; they name the unit they guard.
[[noreturn]] void AssertFailed(const char* message, int line) {
  // An empty message is replaced by a general one, so a caller can pass "" when only the line
  // matters.
  throw EAssertionFailed(
      Format("%s (MemData, line %d)", {*message ? message : "Assertion failed", line}));
}

// Integer and float codes: the numeric Variants of the write table.
bool IsNumericCode(const Variant& v) { return v.IsIntegerType() || v.IsFloatType(); }

// Length bytes of UTF-8 text not longer than `limit`, never splitting a
// character.
size_t CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[n] is the first byte to be cut off and exists because the text is longer than the limit.
  // While it is a continuation byte, the cut lies inside a character and moves back: "é" (C3 A9)
  // with limit 1 gives 0.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The same for UTF-16 code units: a surrogate pair stays whole.
size_t CutUtf16(const std::u16string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // A high surrogate as the last kept unit has lost its partner, so it is dropped as well: D83D
  // DE00 with limit 1 gives 0.
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

// A null pointer means that the field keeps no length. The stored word has 16 bits, so callers
// limit the length first.
void SetLen(uint8_t* lenPtr, size_t len) {
  if (lenPtr) StoreAt<uint16_t>(lenPtr, 0, static_cast<uint16_t>(len));
}

// The 32-bit value of a numeric or text Variant; other kinds are an error.
int32_t NumericOrTextToInt32(const Variant& v) {
  if (IsNumericCode(v)) return v.ToInt32();
  if (v.IsStringType()) return StrToInt(v.ToAnsiString());
  CannotConvert();
}

int64_t TextToInt64(const Variant& v) { return StrToInt64(v.ToAnsiString()); }

// Text that is a valid unsigned 64-bit number beyond the signed range is
// accepted as it stands; everything else as signed 64-bit text.
uint64_t TextToUInt64(const Variant& v) {
  // The signed reading comes first, so "-1" is accepted and stored with all bits set.
  // "18446744073709551615" fails it and is read as unsigned.
  const std::string text = v.ToAnsiString();
  int64_t s;
  if (TryStrToInt64(text, s)) return static_cast<uint64_t>(s);
  return StrToUInt64(text);
}

// The float value of the write table: integers exactly, floats and text
// rounded to scale unless unrounded. Text is read by textToFloat.
template <typename TextToFloat>
long double FloatToStore(const Variant& v, int scale, bool unrounded, TextToFloat textToFloat) {
  // Integers return before the double below, which holds only 53 bits and would change large
  // 64-bit values. This matters for dtExtended slots where long double is wider.
  if (v.IsIntegerType()) return v.ToExtended();
  double d;
  if (v.IsFloatType())
    d = v.ToDouble();
  else if (v.IsStringType())
    d = textToFloat(v);
  else
    CannotConvert();
  return unrounded ? d : RoundToScale(d, scale);
}

double StrVariantToFloat(const Variant& v) { return static_cast<double>(StrToFloat(v.ToAnsiString())); }
// Reads text by the Variant's own conversion. It serves dtExtended, while the other float types
// use StrVariantToFloat.
double VariantToFloat(const Variant& v) { return v.ToDouble(); }

// Copies a byte array Variant's bytes; the two checks are assertions.
const TVarArray& ByteArrayOf(const Variant& v, bool zeroBased) {
  // Returns a reference to the array that the Variant holds, so it must not be used after the
  // Variant changes or goes away.
  uint16_t vt;
  const TVarArray* array;
  // The order matters: vt and array are looked at only once TryGetVarArray has succeeded, and the
  // lower bound only when there is an array.
  if (!TryGetVarArray(v, vt, array) || vt != varByteArray || !array || (zeroBased && array->LowBound != 0))
    AssertFailed("Invalid VType", __LINE__);
  return *array;
}

// The BLOB of a slot; a slot without one reads as no BLOB.
TBlob* SlotBlob(const void* dataBuf) { return static_cast<TBlob*>(LoadPtrAt<TSharedObject>(dataBuf)); }

// Switches a BLOB's rollback view on for the life of the object when asked
// and available.
class RollbackView {
 public:
  RollbackView(TBlob* blob, bool useRollback) {
    // The BLOB is remembered only if this object switched the view on. A view that was already on
    // is therefore still on afterwards.
    if (blob && useRollback && !blob->GetUseRollback() && blob->HasRollback()) {
      blob->SetUseRollback(true);
      blob_ = blob;
    }
  }
  // Runs when a read raises too, so the BLOB does not stay in its rollback view.
  ~RollbackView() {
    if (blob_) blob_->SetUseRollback(false);
  }
  // A copy would switch the view off a second time, perhaps while the first object still needs it.
  RollbackView(const RollbackView&) = delete;
  RollbackView& operator=(const RollbackView&) = delete;

 private:
  // Null means there is nothing to undo.
  TBlob* blob_ = nullptr;
};

// Used where a buffer holds the content itself although the type says that it holds a pointer to
// it.
uint16_t InlineTypeOf(uint16_t dataType) {
  switch (dataType) {
    case dtExtString: return dtString;
    case dtExtWideString: return dtWideString;
    case dtExtVarBytes: return dtVarBytes;
    default: return dataType;
  }
}

}  // namespace

// ---- reading ----------------------------------------------------------------

void TData::GetDataAsVariant(const void* dataBuf, uint16_t dataLen, uint16_t dataType, uint16_t /*subDataType*/,
                             bool /*hasParent*/, bool fixed, Variant& value, bool useRollback) {
  const bool trim = fixed ? TrimFixedChar : TrimVarChar;
  switch (dataType) {
    case dtString:
    case dtExtString: {
      // dataLen counts bytes here and UTF-16 units in the wide case below; the text is not read up
      // to a NUL.
      const char* text = dataType == dtString ? static_cast<const char*>(dataBuf) : LoadPtrAt<const char>(dataBuf);
      // A missing buffer reads as empty text, not as Null. NULL fields are sorted out by the
      // callers before they get here.
      if (!text)
        value = Variant::String(std::string());
      else
        value = Variant::String(trim ? RightTrimmedA(text, dataLen) : std::string(text, dataLen));
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const void* text = dataType == dtWideString ? dataBuf : LoadPtrAt<const void>(dataBuf);
      // Without a buffer the size is 0 whatever dataLen says, so the copy is skipped. Copying with
      // memcpy makes no demand on the alignment of the source.
      std::u16string s(text ? dataLen : 0, u'\0');
      if (!s.empty()) std::memcpy(s.data(), text, 2 * static_cast<size_t>(dataLen));
      if (trim) s.resize(static_cast<size_t>(RightTrimBufW(s.data(), static_cast<int32_t>(s.size()))));
      value = Variant::OleStr(std::move(s));
      break;
    }
    case dtInt8: value = Variant::ShortInt(LoadAt<int8_t>(dataBuf)); break;
    case dtUInt8: value = Variant::Byte(LoadAt<uint8_t>(dataBuf)); break;
    case dtInt16: value = Variant::Smallint(LoadAt<int16_t>(dataBuf)); break;
    case dtUInt16: value = Variant::Word(LoadAt<uint16_t>(dataBuf)); break;
    case dtInt32: value = Variant::Integer(LoadAt<int32_t>(dataBuf)); break;
    case dtUInt32: value = Variant::LongWord(LoadAt<uint32_t>(dataBuf)); break;
    case dtInt64: value = Variant::Int64(LoadAt<int64_t>(dataBuf)); break;
    case dtUInt64: value = Variant::QWord(LoadAt<uint64_t>(dataBuf)); break;
    // Reads the full 16-bit word that PutDataAsVariant writes; any nonzero value is true.
    case dtBool: value = Variant::Boolean(LoadAt<uint16_t>(dataBuf) != 0); break;
    // Widening does not round: a stored 0.1f comes out as about 0.10000000149.
    case dtSingle: value = Variant::Double(LoadAt<float>(dataBuf)); break;
    case dtFloat:
    case dtCurrency: value = Variant::Double(LoadAt<double>(dataBuf)); break;
    case dtExtended:
      value = Variant::Double(static_cast<double>(ExtendedFromBytes(static_cast<const uint8_t*>(dataBuf))));
      break;
    case dtBCD: value = Variant::CurrencyScaled(LoadAt<int64_t>(dataBuf)); break;
    case dtFMTBCD: value = Variant::FMTBcd(LoadAt<TBcd>(dataBuf)); break;
    case dtDate: {
      // The kind given to ConvertDateToExternal decides what it writes: a 32-bit integer for
      // dkDate and dkTime, a double for dkDateTime and dkRaw. The local variable must match the
      // kind.
      int32_t day;
      ConvertDateToExternal(dataBuf, &day, dkDate);
      value = Variant::Date(static_cast<double>(day - DateDelta));
      break;
    }
    case dtTime: {
      int32_t msecs;
      ConvertDateToExternal(dataBuf, &msecs, dkTime);
      // The cast has to come before the division, or an integer division would give 0 for every
      // time of day. 43200000 ms becomes 0.5.
      value = Variant::Date(static_cast<double>(msecs) / MSecsPerDay);
      break;
    }
    case dtDateTime: {
      double ms;
      ConvertDateToExternal(dataBuf, &ms, dkDateTime);
      // The count of milliseconds is split into the time within the day (remainder) and the day
      // number (quotient), passed in that order. Two days and one second, 172801000, give 1000 and
      // 2.
      const auto total = static_cast<int64_t>(ms);
      value = Variant::Date(TimeStampToDateTime(
          {static_cast<int32_t>(total % MSecsPerDay), static_cast<int32_t>(total / MSecsPerDay)}));
      break;
    }
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
      VarSQLTimeStampCreate(value, LoadAt<TSQLTimeStamp>(dataBuf));
      break;
    case dtTimeStampTime:
      // A duration, not a time of day: hours past 23 and the day that marks
      // a negative value are its own, so the calendar check does not apply.
      value = Variant::SQLTimeStamp(LoadAt<TSQLTimeStamp>(dataBuf));
      break;
    case dtTimeOfDay: {
      const auto t = LoadAt<TTimeOfDay>(dataBuf);
      // The date part is all zero, as the value has no day of its own.
      VarSQLTimeStampCreate(value, TSQLTimeStamp{0, 0, 0, t.Hour, t.Minute, t.Second, t.Fraction});
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      const auto* bytes = static_cast<const uint8_t*>(dataType == dtExtVarBytes ? LoadPtrAt<const void>(dataBuf)
                                                                                : dataBuf);
      // A missing buffer or a length of 0 gives an empty byte array, so the Variant keeps its type
      // and is not Null.
      value = Variant::ByteArray(bytes && dataLen ? TBytes(bytes, bytes + dataLen) : TBytes());
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = SlotBlob(dataBuf);
      // Must be made before IsNull is asked, so that the null test and the content come from the
      // same view. It stays on to the end of this block.
      RollbackView view(blob, useRollback);
      if (!blob || blob->IsNull())
        value = Variant::Null();
      else if (dataType == dtBlob)
        value = Variant::ByteArray(blob->GetAsBytes());
      else if (dataType == dtMemo)
        value = Variant::String(blob->GetAsAnsiString());
      else
        value = Variant::OleStr(blob->GetAsWideString());
      break;
    }
    case dtVariant: {
      const auto* obj = static_cast<const TVariantObject*>(LoadPtrAt<TSharedObject>(dataBuf));
      // A slot without an object reads as Empty, not as Null.
      value = obj ? obj->Value : Variant();
      break;
    }
    case dtGuid:
      value = Variant::String(dataLen ? std::string(static_cast<const char*>(dataBuf), dataLen) : kZeroGuid);
      break;
    default:
      CannotConvert(dataType);
  }
}

void TData::GetFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value, bool useRollback) {
  FieldValueRef v(*this, field, recBuf, false);
  // NULL is settled here because GetDataAsVariant gets no null flag; apart from BLOBs it would
  // turn the bytes of the slot into a value.
  if (v.IsNull)
    value = Variant::Null();
  else
    GetDataAsVariant(v.Buf, static_cast<uint16_t>(v.Len), v.Type, field->SubDataType, v.HasParent, v.Fixed, value,
                     useRollback);
}

void TData::GetMappedFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value, bool useRollback,
                                    bool heapAsInline) {
  // Same as GetFieldAsVariant, but with mapping switched on. heapAsInline is for mapped values
  // whose buffer holds the content instead of a pointer to it.
  FieldValueRef v(*this, field, recBuf, true);
  if (v.IsNull)
    value = Variant::Null();
  else
    GetDataAsVariant(v.Buf, static_cast<uint16_t>(v.Len), heapAsInline ? InlineTypeOf(v.Type) : v.Type,
                     field->SubDataType, v.HasParent, v.Fixed, value, useRollback);
}

void TData::GetMappedDataAsVariant(const TFieldDesc* field, const void* dataBuf, uint16_t& dataLen, Variant& value,
                                   bool useRollback, bool heapAsInline) {
  // These start as the field's own description. The hook takes them by reference and may replace
  // each of them, so everything below uses the locals and not the field.
  bool native = true, fixed = field->Fixed, hasParent = field->HasParent;
  uint16_t dataType = field->DataType;
  int len = dataLen;
  uint8_t* buf = GetFieldBufHook(field, const_cast<uint8_t*>(static_cast<const uint8_t*>(dataBuf)), native, fixed,
                                 hasParent, dataType, len);
  // Has to be made after the hook, which sets native and dataType, and before dataType is turned
  // into its inline form, so that the guard sees the type that belongs to the buffer.
  TempValueBuf temp(buf, native, dataType);
  // The caller gets the mapped length back through this reference. NULL is not tested in this
  // method, so the caller has to do that beforehand.
  dataLen = static_cast<uint16_t>(len);
  if (heapAsInline) dataType = InlineTypeOf(dataType);
  GetDataAsVariant(buf, dataLen, dataType, field->SubDataType, hasParent, fixed, value, useRollback);
}

// ---- writing ----------------------------------------------------------------

void TData::PutFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, const Variant& value, bool unrounded) {
  // Empty and Null both make the field NULL. The old bytes of the slot are not cleared; only the
  // flags change.
  if (value.IsEmptyOrNull()) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  if (field->HasParent) {
    bool ownedElsewhere = false;
    int len = 0;
    uint8_t* buf = GetChildField(field, recBuf, ownedElsewhere, len);
    TempValueBuf temp(buf, ownedElsewhere);
    uint16_t len16 = static_cast<uint16_t>(len);
    PutDataAsVariant(buf, reinterpret_cast<uint8_t*>(&len16), field->DataType, field->Length, field->Scale, true,
                     value, unrounded);
  } else {
    // A field with a length word has it at Offset and its data at DataOffset. Other fields pass no
    // length pointer, and SetLen then does nothing.
    uint8_t* lenPtr = field->HasValueLen ? recBuf + field->Offset : nullptr;
    // Without a length word the size of the slot is passed instead, which is what the dtInt8 case
    // of PutDataAsVariant uses to tell one-byte from two-byte slots.
    const int length = field->HasValueLen ? field->Length : field->Size;
    PutDataAsVariant(recBuf + field->DataOffset, lenPtr, field->DataType, static_cast<uint16_t>(length), field->Scale,
                     false, value, unrounded);
  }
  // Both flags are set after the write because a conversion may raise. Moved up, they would show a
  // changed, non-NULL field that still holds its old bytes.
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}

void TData::PutDataAsVariant(void* dataBuf, uint8_t* lenPtr, uint16_t dataType, uint16_t length, int scale,
                             bool /*hasParent*/, const Variant& value, bool unrounded) {
  // Converts the value to the storage form of dataType. No null flag is set here, so a caller
  // working on a record has to do that itself.
  auto* dest = static_cast<uint8_t*>(dataBuf);
  switch (dataType) {
    case dtString:
    case dtExtString:
    case dtGuid: {
      const std::string text = dataType == dtGuid ? VarToStr(value) : value.ToAnsiString();
      // A GUID slot holds its fixed text length whatever the length says.
      const size_t len = CutUtf8(text, dataType == dtGuid ? std::min<size_t>(length, kGuidLength) : length);
      if (dataType == dtExtString) {
        // The new text is allocated before the old one is released, so if the allocation raises,
        // the slot still points to its old text. Whatever the slot holds is handed to DisposeBuf,
        // so it must not be left uninitialised.
        char* fresh = StringHeap->AllocStr(text.data(), static_cast<int>(len));
        StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
        StoreAt<void*>(dest, 0, fresh);
      } else {
        std::memcpy(dest, text.data(), len);
        // The terminator comes on top of the text, so an inline slot needs room for length + 1
        // bytes.
        dest[len] = 0;
      }
      SetLen(lenPtr, len);
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const std::u16string text = value.ToWideString();
      // Both the limit and the result count UTF-16 units, not bytes, and so does the stored
      // length.
      const size_t len = CutUtf16(text, length);
      if (dataType == dtExtWideString) {
        char16_t* fresh = StringHeap->AllocWideStr(text.data(), static_cast<int>(len));
        StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
        StoreAt<void*>(dest, 0, fresh);
      } else {
        std::memcpy(dest, text.data(), 2 * len);
        // The offset is in bytes: for a text of 3 units the terminator goes to offset 6. An inline
        // slot needs 2 * (length + 1) bytes.
        StoreAt<char16_t>(dest, static_cast<std::ptrdiff_t>(2 * len), u'\0');
      }
      SetLen(lenPtr, len);
      break;
    }
    case dtInt8:
    case dtUInt8: {
      const int32_t v = value.ToInt32();
      // length is the width of the slot in bytes here. In one byte only the low 8 bits are kept,
      // so 300 becomes 44; in two bytes -1 is stored as FFFF.
      if (length == 1)
        StoreAt<uint8_t>(dest, 0, static_cast<uint8_t>(v));
      else if (length == 2)
        StoreAt<uint16_t>(dest, 0, static_cast<uint16_t>(v));
      else
        AssertFailed("", __LINE__);
      break;
    }
    case dtInt16:
    case dtUInt16:
      // Keeps the low 16 bits without a range check: 40000 in a dtInt16 field reads back as
      // -25536.
      StoreAt<uint16_t>(dest, 0, static_cast<uint16_t>(NumericOrTextToInt32(value)));
      break;
    case dtInt32:
      StoreAt<int32_t>(dest, 0, NumericOrTextToInt32(value));
      break;
    case dtUInt32: {
      uint32_t v;
      // Each type takes a route wide enough for its values: 4000000000 in a varLongWord does not
      // fit a signed 32-bit integer and so goes through 64 bits. The low 32 bits are stored, which
      // turns -1 into 4294967295.
      switch (value.VType()) {
        case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
          v = static_cast<uint32_t>(value.ToInt32());
          break;
        case varQWord:
          v = static_cast<uint32_t>(value.RawQWord());
          break;
        case varSingle: case varDouble: case varCurrency: case varLongWord: case varInt64:
          v = static_cast<uint32_t>(value.ToInt64());
          break;
        default:
          if (!value.IsStringType()) CannotConvert();
          v = static_cast<uint32_t>(StrToInt(value.ToAnsiString()));
      }
      StoreAt<uint32_t>(dest, 0, v);
      break;
    }
    case dtInt64:
      if (IsNumericCode(value))
        StoreAt<int64_t>(dest, 0, value.ToInt64());
      else if (value.IsStringType())
        StoreAt<int64_t>(dest, 0, TextToInt64(value));
      else
        CannotConvert();
      break;
    case dtUInt64:
      // Taken raw and before the numeric test, so that values above the signed 64-bit range do not
      // pass through ToInt64.
      if (value.VType() == varQWord)
        StoreAt<uint64_t>(dest, 0, value.RawQWord());
      else if (IsNumericCode(value))
        StoreAt<int64_t>(dest, 0, value.ToInt64());
      else if (value.IsStringType())
        StoreAt<uint64_t>(dest, 0, TextToUInt64(value));
      else
        CannotConvert();
      break;
    case dtBool: {
      uint16_t v;
      // A number is stored as it is and not reduced to 1: 5 stays 5, which the read takes as true.
      // Booleans and text store 0 or 1.
      if (IsNumericCode(value))
        v = static_cast<uint16_t>(value.ToInt32());
      else if (value.VType() == varBoolean)
        v = value.ToBool() ? 1 : 0;
      else if (value.IsStringType())
        v = StrToBool(value.ToAnsiString()) ? 1 : 0;
      else
        CannotConvert();
      StoreAt<uint16_t>(dest, 0, v);
      break;
    }
    case dtFloat:
    case dtCurrency:
      StoreAt<double>(dest, 0, static_cast<double>(FloatToStore(value, scale, unrounded, StrVariantToFloat)));
      break;
    case dtSingle:
      StoreAt<float>(dest, 0, static_cast<float>(FloatToStore(value, scale, unrounded, StrVariantToFloat)));
      break;
    case dtExtended:
      // Written through a byte form, the counterpart of ExtendedFromBytes in the read.
      ExtendedToBytes(FloatToStore(value, scale, unrounded, VariantToFloat), dest);
      break;
    case dtDate:
    case dtTime:
    case dtDateTime: {
      // A text is read as a date and time, or failing that as a number.
      const double v = value.IsStringType() ? value.ToDateTime() : value.ToDouble();
      // dkRaw takes a double counting days, so the address of v must be that of a double.
      ConvertDateFromExternal(dest, &v, dkRaw);
      break;
    }
    case dtBCD:
      // The scaled integer is stored as such, in the form that CurrencyScaled expects in the read.
      StoreAt<int64_t>(dest, 0, value.ToCurrencyScaled());
      break;
    case dtFMTBCD: {
      std::string text = value.ToAnsiString();
      if (text.size() > kMaxBcdText) text.resize(kMaxBcdText);
      StoreAt<TBcd>(dest, 0, StrToBcd(text));
      break;
    }
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
      StoreAt<TSQLTimeStamp>(dest, 0, VarToSQLTimeStamp(value));
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      TBlob* blob = SlotBlob(dest);
      // A write needs an existing BLOB object and raises without one, whereas a read of the same
      // slot gives Null.
      if (!blob) RaiseDataError(daconsts::SInvalidBlob);
      if (dataType == dtWideMemo)
        blob->SetAsWideString(VarToWideStr(value));
      else
        blob->SetAsString(VarToStr(value));
      break;
    }
    case dtVariant: {
      SlotVariantObject(dest).Value = value;
      break;
    }
    case dtBytes:
    case dtVarBytes: {
      // Inline bytes accept only arrays that start at index 0; dtExtVarBytes below takes any lower
      // bound.
      const TVarArray& array = ByteArrayOf(value, true);
      const TBytes& bytes = array.Bytes;
      // Checked before the copy, so an array that is too long raises while the slot and its length
      // word are still untouched.
      if (bytes.size() > length) AssertFailed("Invalid data size", __LINE__);
      if (!bytes.empty()) std::memcpy(dest, bytes.data(), bytes.size());
      SetLen(lenPtr, bytes.size());
      break;
    }
    case dtExtVarBytes: {
      const TBytes& bytes = ByteArrayOf(value, false).Bytes;
      // The length word cannot count more.
      if (bytes.size() > UINT16_MAX) AssertFailed("Invalid data size", __LINE__);
      // The new buffer is allocated and filled before the old one is released and the slot is
      // switched, so an error in the allocation leaves the old value in place.
      void* fresh = StringHeap->NewBuf(static_cast<int>(bytes.size()));
      if (!bytes.empty()) std::memcpy(fresh, bytes.data(), bytes.size());
      StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
      StoreAt<void*>(dest, 0, fresh);
      SetLen(lenPtr, bytes.size());
      break;
    }
    default:
      // Types with a read case but no write case, such as dtTimeOfDay and dtTimeStampTime, end
      // here. PutFieldAsVariant has not touched its flags by then.
      CannotConvert();
  }
}

}  // namespace zq
