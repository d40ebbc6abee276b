// Converters from the BLOB types: a dtBlob is read as the raw storage bytes
// of a fixed-size destination, a memo as text read exactly as the text
// converters read text; text, byte and Variant destinations take the
// BLOB's content. The pairs among the three BLOB types pass the reference
// on (TDataConverters::CopyBlobRef).
//
// A slot without a BLOB, or a BLOB of the wrong kind for a memo read, gives
// csInvalidBlobValue and writes nothing.
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"

namespace zq::conv {

namespace {

TBlob* SourceBlob(const TConvertInfo& info) {
  TBlob* blob = LoadPtrAt<TBlob>(info.Source);
  if (blob) blob->CheckValid();
  return blob;
}

// The memo's whole text parsed into a number, Boolean or date destination.
TConvertStatus MemoParse(TConvertInfo& info, uint16_t s, uint16_t d) {
  info.SourceOffset = 0;
  TConvertStatus st;
  std::string text;
  if (s == dtWideMemo) {
    std::u16string w;
    st = TDataConverters::ReadBlobWide(info.Source, info.SourceOffset, info.SourceLen, 0, -1, w, true);
    text = Utf8Encode(w);
  } else {
    st = TDataConverters::ReadBlobAnsi(info.Source, info.SourceOffset, info.SourceLen, 0, -1, text);
  }
  if (st != csSuccess) return st;
  return ParseTextTo(info, d, text, TimeStampFormatOf(info));
}

TConvertStatus BlobToText(TConvertInfo& info, uint16_t s, uint16_t d) {
  TConvertStatus read;
  const bool wideDest = IsWideText(d);
  std::string a;
  std::u16string w;
  if (!wideDest && s != dtWideMemo)
    read = TDataConverters::ReadBlobAnsi(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen, a);
  else if (!wideDest)
    read = TDataConverters::ReadBlobWideAsAnsi(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset,
                                               info.DestLen, a, true);
  else if (s == dtMemo)
    read = TDataConverters::ReadBlobAnsiAsWide(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset,
                                               info.DestLen, w);
  else
    read = TDataConverters::ReadBlobWide(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen,
                                         w, s == dtWideMemo);
  if (read == csInvalidBlobValue) return read;
  // A text cut by the read is written (cut to the room) only with
  // IgnoreConvertErrors, as the copy of the whole text would be.
  if (read != csSuccess && !info.IgnoreConvertErrors) return read;
  const int32_t whole = info.SourceLen;
  const TConvertStatus copy = wideDest ? CopyWideTextTo(info, d, w, 0) : CopyAnsiTextTo(info, d, a, 0);
  info.SourceLen = whole;
  return read != csSuccess ? read : copy;
}

TConvertStatus BlobToBytes(TConvertInfo& info, uint16_t d) {
  TBlob* blob = SourceBlob(info);
  if (!blob) return csInvalidBlobValue;
  const int64_t size = static_cast<int64_t>(blob->GetSize());
  const int64_t offset = std::clamp<int64_t>(info.SourceOffset, 0, size);
  const int64_t available = size - offset;
  if (d == dtVariant) {
    TBytes bytes(static_cast<size_t>(available));
    if (available > 0) blob->Read(static_cast<uint64_t>(offset), static_cast<uint64_t>(available), bytes.data());
    info.SourceLen = static_cast<int32_t>(available);
    PutVariant(info, Variant::ByteArray(std::move(bytes)));
    return csSuccess;
  }
  info.SourceLen = static_cast<int32_t>(std::min<int64_t>(available, INT32_MAX));
  // A room below 0 (DestLen under DestOffset) takes nothing.
  const int64_t room = std::max<int64_t>(0, int64_t(info.DestLen) - info.DestOffset);
  int64_t count = available;
  TConvertStatus st = csSuccess;
  if (available > room) {
    st = csBinaryTruncated;
    if (!info.IgnoreConvertErrors) return st;
    count = room;
  }
  TBytes bytes(static_cast<size_t>(count));
  if (count > 0) blob->Read(static_cast<uint64_t>(offset), static_cast<uint64_t>(count), bytes.data());
  const int32_t whole = info.SourceLen;
  const TConvertStatus copy = CopyBytesTo(info, d, bytes.data(), static_cast<int32_t>(count), 0);
  info.SourceLen = whole;
  return st != csSuccess ? st : copy;
}

TConvertStatus BlobTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  if (IsTextType(d)) return BlobToText(info, s, d);
  if (IsByteType(d) || d == dtVariant) return BlobToBytes(info, d);
  if (s != dtBlob) return MemoParse(info, s, d);
  TBlob* blob = SourceBlob(info);
  if (!blob) return csInvalidBlobValue;
  uint8_t buf[sizeof(TBcd)] = {};
  const uint64_t size = blob->GetSize();
  blob->Read(0, std::min<uint64_t>(size, sizeof buf), buf);
  return RawToFixed(info, d, buf, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)), csInvalidBlobValue, true);
}

}  // namespace


}  // namespace zq::conv

namespace zq {

#define ZQ_FAMILY_ROUTINE conv::BlobTo
ZQ_BLOB_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

void conv::RegisterBlobConverters(TConverterCatalog& catalog) {
  ZQ_BLOB_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
}

}  // namespace zq
