// Converters from the four byte types (dtBytes, dtVarBytes, dtExtBytes,
// dtExtVarBytes). Bytes are never parsed: numbers, Booleans, dates and time
// stamps take them as their own storage form (same length required), text
// takes them as characters or UTF-16 units, byte, BLOB and Variant
// destinations copy them, and a GUID destination shows 16 of them as
// hexadecimal text in stored order.
//
// A heap-held value is never read past its buffer, and a length word is
// read as a signed 16-bit count (a negative one counts as 0).
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"

namespace zq::conv {

namespace {

struct TByteRef {
  const uint8_t* Ptr = nullptr;
  int32_t Len = 0;
};

TByteRef SourceBytes(const TConvertInfo& info, uint16_t s) {
  TByteRef r;
  switch (s) {
    case dtBytes:
      r.Ptr = static_cast<const uint8_t*>(info.Source);
      r.Len = info.SourceLen;
      break;
    case dtVarBytes:
      r.Ptr = static_cast<const uint8_t*>(info.Source) + 2;
      r.Len = Load<int16_t>(info.Source);
      break;
    case dtExtVarBytes: {
      const uint8_t* buf = LoadPtrAt<uint8_t>(info.Source);
      if (!buf) return r;
      r.Ptr = buf + 2;
      r.Len = std::min<int32_t>(Load<int16_t>(buf), TStringHeap::SizeField(buf) - 2);
      break;
    }
    default: {  // dtExtBytes
      const uint8_t* buf = LoadPtrAt<uint8_t>(info.Source);
      if (!buf) return r;
      r.Ptr = buf;
      r.Len = std::min<int32_t>(info.SourceLen, TStringHeap::SizeField(buf));
      break;
    }
  }
  r.Len = std::max(0, r.Len);
  return r;
}

// Fixed-length values (dtBytes, dtExtBytes) lose their zero filler before
// they become text; values with a length word keep every byte.
bool HasFiller(uint16_t s) { return s == dtBytes || s == dtExtBytes; }

std::u16string BytesAsUnits(const TByteRef& b, bool filler) {
  int32_t units;
  bool dropZeros = false;
  if (!filler || (b.Len % 2 == 1 && b.Ptr[b.Len - 1] != 0)) {
    units = (b.Len + 1) / 2;
  } else {
    units = b.Len / 2;
    dropZeros = true;
  }
  std::u16string w(static_cast<size_t>(units), u'\0');
  for (int32_t i = 0; i < units; ++i) {
    const uint8_t lo = b.Ptr[2 * i];
    const uint8_t hi = 2 * i + 1 < b.Len ? b.Ptr[2 * i + 1] : 0;
    w[static_cast<size_t>(i)] = static_cast<char16_t>(lo | hi << 8);
  }
  if (dropZeros)
    while (!w.empty() && w.back() == 0) w.pop_back();
  return w;
}

TConvertStatus BytesToGuid(TConvertInfo& info, const TByteRef& b) {
  std::string text = "{00000000-0000-0000-0000-000000000000}";
  if (b.Len == 16) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) ++pos;
      text[pos++] = kHex[b.Ptr[i] >> 4];
      text[pos++] = kHex[b.Ptr[i] & 15];
    }
  } else if (!info.IgnoreConvertErrors) {
    return csInvalidGUIDValue;
  }
  return TDataConverters::TextToGuidText(text, info.SourceLen, info.Dest, info.DestLen, info.IgnoreConvertErrors);
}

TConvertStatus BytesTo(TConvertInfo& info, uint16_t s, uint16_t d) {
  const TByteRef b = SourceBytes(info, s);
  if (FixedSize(d) > 0) return RawToFixed(info, d, b.Ptr, b.Len, csInvalidBinaryValue, false);
  if (d == dtString || d == dtExtString) {
    int32_t n = b.Len;
    if (HasFiller(s))
      while (n > 0 && b.Ptr[n - 1] == 0) --n;
    return CopyAnsiTextTo(info, d, std::string_view(reinterpret_cast<const char*>(b.Ptr), size_t(n)),
                          info.SourceOffset);
  }
  if (d == dtWideString || d == dtExtWideString)
    return CopyWideTextTo(info, d, BytesAsUnits(b, HasFiller(s)), info.SourceOffset);
  if (d == dtGuid) return BytesToGuid(info, b);
  return CopyBytesTo(info, d, b.Ptr, b.Len, info.SourceOffset);
}

}  // namespace


}  // namespace zq::conv

namespace zq {

#define ZQ_FAMILY_ROUTINE conv::BytesTo
ZQ_BYTE_CONVERTERS(ZQ_DEFINE_CONVERTER, ZQ_SHARED_DEFINITION)
#undef ZQ_FAMILY_ROUTINE

void conv::RegisterByteConverters(TConverterCatalog& catalog) {
  ZQ_BYTE_CONVERTERS(ZQ_ENTER_CONVERTER, ZQ_ENTER_SHARED)
}

}  // namespace zq
