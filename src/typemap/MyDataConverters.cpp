// Vector converters of the MySQL client; see MyDataConverters.h.
#include "typemap/MyDataConverters.h"

#include <algorithm>
#include <cstring>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemLayout.h"
#include "memdata/MemUtils.h"
#include "memdata/ZqVector.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// Carries a vector between its record slot and the text, byte, Variant and BLOB field types by way
// of a string. Reading starts at VectorText; GetVia then hands the string to a copy function for
// inline and Ext destinations, while GetMemo writes it into a BLOB. In the other direction the Put
// helpers work out where the source text starts and how long it is, and PutText gives it to the
// vector already in the destination slot. TConvertInfo carries both the inputs and the lengths
// reported back. AddMyVectorConverters pairs the two directions for the manager.
TZqVector* SlotVector(const void* slot) {
  return dynamic_cast<TZqVector*>(LoadPtrAt<TSharedObject>(slot));
}

// The cast gives null both for an empty slot and for an object of another class, so callers need a
// single test.
TVariantObject* SlotVariant(const void* slot) {
  return dynamic_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(slot));
}

// The vector's text form, or false for a slot without a vector.
bool VectorText(const TConvertInfo& info, std::string& text) {
  const TZqVector* v = SlotVector(info.Source);
  if (!v) return false;
  text = v->GetAsString();
  return true;
}

int32_t Len(size_t n) { return static_cast<int32_t>(n); }

using TCopy = TConvertStatus (*)(const void*, int32_t, int32_t&, void*, int32_t, int32_t&, bool);
using TExtCopy = TConvertStatus (*)(TStringHeap*, const void*, int32_t, int32_t&, void*, int32_t, int32_t&, bool);

// The text form (UTF-16 when wide) handed to `copy(text, offset)`; text
// copies start at the first character, byte copies at SourceOffset.
template <class Copy>
TConvertStatus GetVia(TConvertInfo& info, bool wide, bool fromOffset, Copy&& copy) {
  // The string is local to this call, so `copy` must be finished with the pointer before it
  // returns.
  std::string text;
  if (!VectorText(info, text)) return csInvalidDataMapping;
  const int32_t offset = fromOffset ? info.SourceOffset : 0;
  if (wide) {
    const std::u16string w = AnsiToWideStr(text);
    // SourceLen counts UTF-16 units here and bytes in the narrow branch: "[1.5,2]" gives 7 either
    // way. It has to be set before `copy` runs, because the callers' lambdas read it from info.
    info.SourceLen = Len(w.size());
    return copy(static_cast<const void*>(w.c_str()), offset);
  }
  info.SourceLen = Len(text.size());
  return copy(static_cast<const void*>(text.c_str()), offset);
}

// SourceLen and DestLen go to the copy function by reference, so whatever lengths it writes end up
// in info for the caller.
TConvertStatus GetInline(TConvertInfo& info, TCopy copy, bool wide, bool fromOffset) {
  return GetVia(info, wide, fromOffset, [&](const void* text, int32_t offset) {
    return copy(text, offset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
  });
}

// Same path as GetInline, but the copy function also receives info.StringHeap.
TConvertStatus GetExt(TConvertInfo& info, TExtCopy copy, bool wide, bool fromOffset) {
  return GetVia(info, wide, fromOffset, [&](const void* text, int32_t offset) {
    return copy(info.StringHeap, text, offset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                info.IgnoreConvertErrors);
  });
}

// The text form into the BLOB of the destination slot (UTF-16 for a
// Unicode BLOB; offsets and lengths in units of the text).
TConvertStatus GetMemo(TConvertInfo& info, bool wide) {
  std::string text;
  if (!VectorText(info, text)) return csInvalidDataMapping;
  // The destination slot must already hold a BLOB; none is created here.
  TBlob* blob = LoadPtrAt<TBlob>(info.Dest);
  if (!blob) return csInvalidBlobValue;
  blob->CheckValid();
  // An empty BLOB takes on the encoding of this text. One that already has content keeps its own,
  // and a mismatch is refused, since one value would otherwise mix one-byte and two-byte text.
  if (blob->IsEmpty())
    blob->SetIsUnicode(wide);
  else if (blob->IsUnicode() != wide)
    return csInvalidBlobValue;
  // Declared outside the choice below because `data` points into it until WriteBlob returns.
  const std::u16string w = wide ? AnsiToWideStr(text) : std::u16string();
  const void* data = wide ? static_cast<const void*>(w.data()) : static_cast<const void*>(text.data());
  const int32_t unit = wide ? 2 : 1;
  const int32_t units = wide ? Len(w.size()) : Len(text.size());
  // WriteBlob is given bytes, so units are scaled on the way in and back on the way out. For
  // "[1.5,2]" as wide text, units is 7 and sourceLen 14, and a SourceOffset of 2 becomes 4.
  int32_t sourceLen = units * unit;
  // Only a positive room is scaled; zero and negative values pass through unchanged, so -1 stays
  // -1 and does not become -2.
  int32_t destLen = info.DestLen > 0 ? info.DestLen * unit : info.DestLen;
  const TConvertStatus st = TDataConverters::WriteBlob(data, info.SourceOffset * unit, sourceLen, info.Dest,
                                                       info.DestOffset * unit, destLen, info.IgnoreConvertErrors);
  // Reports the whole text's length in units, whatever WriteBlob left in sourceLen.
  info.SourceLen = units;
  // Only a write (full, or cut with IgnoreConvertErrors) reports the new end.
  if (st == csSuccess || info.IgnoreConvertErrors) info.DestLen = destLen / unit;
  // The content is text even though it was written as bytes, so truncation is reported with the
  // string status, as a caller of a text conversion expects.
  return st == csBinaryTruncated ? csStringTruncated : st;
}

// Hands text to the vector of the destination slot.
TConvertStatus PutText(TConvertInfo& info, std::string_view text) {
  // The vector object must already be in the slot; its content is replaced through SetAsString,
  // and an exception from there passes through to the caller.
  TZqVector* v = SlotVector(info.Dest);
  if (!v) return csInvalidDataMapping;
  v->SetAsString(text);
  return csSuccess;
}

// A negative length means the text is zero-terminated and is measured here. The null test comes
// first so that a null pointer is never measured; it hands the vector an empty text instead. The
// UTF-8 temporary lives until PutText has returned, which keeps the view valid.
TConvertStatus PutWide(TConvertInfo& info, const char16_t* text, int32_t len) {
  if (!text) return PutText(info, {});
  if (len < 0) len = StrLenW(text);
  return PutText(info, Utf8Encode(std::u16string_view(text, static_cast<size_t>(len))));
}

// Follows the same null and negative-length rules as PutWide, but the view points straight at the
// source characters, with no conversion.
TConvertStatus PutAnsi(TConvertInfo& info, const char* text, int32_t len) {
  if (!text) return PutText(info, {});
  if (len < 0) len = Len(std::strlen(text));
  return PutText(info, std::string_view(text, static_cast<size_t>(len)));
}

TConvertStatus PutBytes(TConvertInfo& info, const uint8_t* buf) {
  if (!buf) return PutText(info, {});
  // Bytes have no terminator to search for, so a negative SourceLen counts as 0 and gives an empty
  // text. The length is counted from SourceOffset, not from the start of the buffer.
  const int32_t n = std::max(0, info.SourceLen);
  return PutText(info, std::string_view(reinterpret_cast<const char*>(buf) + info.SourceOffset, static_cast<size_t>(n)));
}

TConvertStatus PutVarBytes(TConvertInfo& info, const uint8_t* buf) {
  if (!buf) return PutText(info, {});
  // The length comes from the two-byte prefix, not from SourceLen, and SourceOffset is not
  // applied: a prefix of 7 followed by "[1.5,2]" yields those seven characters.
  const uint16_t n = LoadAt<uint16_t>(buf);
  return PutText(info, std::string_view(reinterpret_cast<const char*>(buf) + sizeof(uint16_t), n));
}

}  // namespace

// ---- vector to destination ----

TConvertStatus TMyDataConverters::Float32VectorToString(TConvertInfo& info) {
  return GetInline(info, &CopyAnsiText, false, false);
}
TConvertStatus TMyDataConverters::Float32VectorToExtString(TConvertInfo& info) {
  return GetExt(info, &CopyExtAnsiText, false, false);
}
TConvertStatus TMyDataConverters::Float32VectorToWideString(TConvertInfo& info) {
  // The wide flag must agree with the copy function. The text travels as an untyped pointer, so a
  // mismatch would still compile and the characters would be read in the wrong unit.
  return GetInline(info, &CopyWideText, true, false);
}
TConvertStatus TMyDataConverters::Float32VectorToExtWideString(TConvertInfo& info) {
  return GetExt(info, &CopyExtWideText, true, false);
}
TConvertStatus TMyDataConverters::Float32VectorToBytes(TConvertInfo& info) {
  // Byte destinations receive the characters of the text form, not the binary floats, and start at
  // SourceOffset.
  return GetInline(info, &CopyBytes, false, true);
}
TConvertStatus TMyDataConverters::Float32VectorToExtBytes(TConvertInfo& info) {
  return GetExt(info, &CopyExtBytes, false, true);
}
TConvertStatus TMyDataConverters::Float32VectorToVarBytes(TConvertInfo& info) {
  return GetInline(info, &CopyVarBytes, false, true);
}
TConvertStatus TMyDataConverters::Float32VectorToExtVarBytes(TConvertInfo& info) {
  return GetExt(info, &CopyExtVarBytes, false, true);
}

TConvertStatus TMyDataConverters::Float32VectorToVariant(TConvertInfo& info) {
  std::string text;
  if (!VectorText(info, text)) return csInvalidDataMapping;
  TVariantObject* obj = SlotVariant(info.Dest);
  if (!obj) return csInvalidDataMapping;
  // The length is taken before the move below, after which the string's content is unspecified.
  // The Variant receives the whole text, so offsets and room play no part and nothing is
  // truncated.
  info.SourceLen = Len(text.size());
  obj->Value = Variant::String(std::move(text));
  return csSuccess;
}

TConvertStatus TMyDataConverters::Float32VectorToMemo(TConvertInfo& info) { return GetMemo(info, false); }
TConvertStatus TMyDataConverters::Float32VectorToWideMemo(TConvertInfo& info) { return GetMemo(info, true); }

// ---- source to vector ----

TConvertStatus TMyDataConverters::StringToFloat32Vector(TConvertInfo& info) {
  return PutAnsi(info, static_cast<const char*>(info.Source), info.SourceLen);
}
TConvertStatus TMyDataConverters::ExtStringToFloat32Vector(TConvertInfo& info) {
  // In the Ext forms the slot holds a pointer to the characters, whereas the inline forms treat
  // Source itself as the characters. A null pointer in the slot reaches the null branch of the Put
  // helper.
  return PutAnsi(info, LoadPtrAt<const char>(info.Source), info.SourceLen);
}
TConvertStatus TMyDataConverters::WideStringToFloat32Vector(TConvertInfo& info) {
  return PutWide(info, static_cast<const char16_t*>(info.Source), info.SourceLen);
}
TConvertStatus TMyDataConverters::ExtWideStringToFloat32Vector(TConvertInfo& info) {
  return PutWide(info, LoadPtrAt<const char16_t>(info.Source), info.SourceLen);
}
TConvertStatus TMyDataConverters::BytesToFloat32Vector(TConvertInfo& info) {
  return PutBytes(info, static_cast<const uint8_t*>(info.Source));
}
TConvertStatus TMyDataConverters::ExtBytesToFloat32Vector(TConvertInfo& info) {
  return PutBytes(info, LoadPtrAt<const uint8_t>(info.Source));
}
TConvertStatus TMyDataConverters::VarBytesToFloat32Vector(TConvertInfo& info) {
  return PutVarBytes(info, static_cast<const uint8_t*>(info.Source));
}
TConvertStatus TMyDataConverters::ExtVarBytesToFloat32Vector(TConvertInfo& info) {
  return PutVarBytes(info, LoadPtrAt<const uint8_t>(info.Source));
}

TConvertStatus TMyDataConverters::VariantToFloat32Vector(TConvertInfo& info) {
  const TVariantObject* obj = SlotVariant(info.Source);
  if (!obj) return csInvalidDataMapping;
  return PutText(info, VarToStr(obj->Value));
}

TConvertStatus TMyDataConverters::MemoToFloat32Vector(TConvertInfo& info) {
  std::string text;
  // A local copy is passed to the read, so info.SourceOffset keeps its value.
  int32_t offset = info.SourceOffset;
  const TConvertStatus st = ReadBlobAnsi(info.Source, offset, info.SourceLen, 0, -1, text);
  // A failed read returns its status before the vector is touched, so the old value stays.
  if (st != csSuccess) return st;
  return PutText(info, text);
}

TConvertStatus TMyDataConverters::WideMemoToFloat32Vector(TConvertInfo& info) {
  std::u16string text;
  int32_t offset = info.SourceOffset;
  const TConvertStatus st = ReadBlobWide(info.Source, offset, info.SourceLen, 0, -1, text, true);
  if (st != csSuccess) return st;
  // SetAsString takes narrow text, so the UTF-16 read from the BLOB is encoded as UTF-8 first.
  return PutText(info, Utf8Encode(text));
}

void AddMyVectorConverters(TConverterManager& m) {
  using C = TMyDataConverters;
  // Passed for the eight character and byte types; the Variant and BLOB pairs below leave that
  // argument to its default.
  const TSizeConvertFunc copy = &TSizeConverters::CopySize;
  m.AddOnDemandConverter(dtFloat32Vector, dtString, &C::Float32VectorToString, &C::StringToFloat32Vector, copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtExtString, &C::Float32VectorToExtString, &C::ExtStringToFloat32Vector,
                         copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtWideString, &C::Float32VectorToWideString,
                         &C::WideStringToFloat32Vector, copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtExtWideString, &C::Float32VectorToExtWideString,
                         &C::ExtWideStringToFloat32Vector, copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtBytes, &C::Float32VectorToBytes, &C::BytesToFloat32Vector, copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtExtBytes, &C::Float32VectorToExtBytes, &C::ExtBytesToFloat32Vector,
                         copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtVarBytes, &C::Float32VectorToVarBytes, &C::VarBytesToFloat32Vector,
                         copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtExtVarBytes, &C::Float32VectorToExtVarBytes,
                         &C::ExtVarBytesToFloat32Vector, copy);
  m.AddOnDemandConverter(dtFloat32Vector, dtVariant, &C::Float32VectorToVariant, &C::VariantToFloat32Vector);
  m.AddOnDemandConverter(dtFloat32Vector, dtMemo, &C::Float32VectorToMemo, &C::MemoToFloat32Vector);
  m.AddOnDemandConverter(dtFloat32Vector, dtWideMemo, &C::Float32VectorToWideMemo, &C::WideMemoToFloat32Vector);
  // A plain BLOB shares the narrow memo converters, so it holds the vector's text form in one-byte
  // units.
  m.AddOnDemandConverter(dtFloat32Vector, dtBlob, &C::Float32VectorToMemo, &C::MemoToFloat32Vector);
}

}  // namespace zq
