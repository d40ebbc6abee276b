// The destinations every converter family writes the same way; see
// ZqConverterKit.h.
#include "typemap/ZqConverterKit.h"

#include <algorithm>

#include "support/NumText.h"
#include "support/ZqFunctions.h"

namespace zq::conv {

// Bytes are compared as unsigned, so those from 0x80 up, such as UTF-8 sequences, are kept, while
// blanks and control characters go from both ends. Text made only of such characters gives an
// empty view. The result points into the caller's storage and must not outlive it.
std::string_view TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// This and CopyWideTextTo hand over to each other only when the width of d differs from their own,
// so there is at most one hop. After a hop, sourceOffset and SourceLen count units of the
// converted text, not of the text passed in.
TConvertStatus CopyAnsiTextTo(TConvertInfo& info, uint16_t d, std::string_view text, int32_t sourceOffset) {
  if (IsWideText(d)) return CopyWideTextTo(info, d, AnsiToWideStr(text), sourceOffset);
  info.SourceLen = static_cast<int32_t>(text.size());
  const int32_t off = ClampOffset(sourceOffset, info.SourceLen);
  if (d == dtExtString)
    return TDataConverters::CopyExtAnsiText(info.StringHeap, text.data(), off, info.SourceLen, info.Dest,
                                            info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
  return TDataConverters::CopyAnsiText(text.data(), off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                       info.IgnoreConvertErrors);
}

TConvertStatus CopyWideTextTo(TConvertInfo& info, uint16_t d, std::u16string_view text, int32_t sourceOffset) {
  if (!IsWideText(d)) return CopyAnsiTextTo(info, d, Utf8Encode(text), sourceOffset);
  info.SourceLen = static_cast<int32_t>(text.size());
  const int32_t off = ClampOffset(sourceOffset, info.SourceLen);
  if (d == dtExtWideString)
    return TDataConverters::CopyExtWideText(info.StringHeap, text.data(), off, info.SourceLen, info.Dest,
                                            info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
  return TDataConverters::CopyWideText(text.data(), off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                       info.IgnoreConvertErrors);
}

TConvertStatus CopyTextTo(TConvertInfo& info, uint16_t d, std::string_view text) {
  return CopyAnsiTextTo(info, d, text, 0);
}

// All refusals come before SetCached and Clear, so a failed call leaves the BLOB's content alone,
// though SourceLen may already have changed.
TConvertStatus WriteTextBlob(TConvertInfo& info, TBlobKind kind, const void* units, int32_t count, int unitSize,
                             int32_t sourceOffset) {
  TBlob* blob = LoadPtrAt<TBlob>(info.Dest);
  if (!blob) return csInvalidBlobValue;
  blob->CheckValid();
  const int32_t off = ClampOffset(sourceOffset, count);
  const int32_t destOffset = std::max(0, info.DestOffset);
  // SourceLen becomes the units left after the offset, where the plain text copies above start
  // from the whole length.
  info.SourceLen = count - off;
  int32_t n = info.SourceLen;
  TConvertStatus st = csSuccess;
  int32_t room = info.DestLen;
  if (room > 0) room -= destOffset;
  // With DestLen 10, DestOffset 4 and 8 source units, the room is 6: csStringTruncated, and with
  // IgnoreConvertErrors 6 units are written and DestLen ends as 10.
  if (room > 0 && room < n) {
    st = csStringTruncated;
    if (!info.IgnoreConvertErrors) return st;
    n = room;
  }
  // The flag may change only while the BLOB is empty, since existing content is already in one
  // encoding. A non-empty BLOB of the other kind is refused even at offset 0, where it would have
  // been emptied. Raw writes skip the check.
  if (kind != TBlobKind::Raw) {
    const bool wide = kind == TBlobKind::Wide;
    if (blob->GetSize() == 0)
      blob->SetIsUnicode(wide);
    else if (blob->IsUnicode() != wide)
      return csInvalidBlobValue;
  }
  blob->SetCached();
  // Emptying at offset 0 keeps the tail of a longer old value from surviving a shorter write, and
  // lets an empty text clear the BLOB. At a higher offset the existing content stays.
  if (destOffset == 0) blob->Clear();
  if (n > 0)
    blob->Write(static_cast<uint64_t>(destOffset) * unitSize, static_cast<uint64_t>(n) * unitSize,
                static_cast<const uint8_t*>(units) + static_cast<ptrdiff_t>(off) * unitSize);
  // DestLen turns from a limit into the end position in units, so a caller that needs the limit
  // must read it before the call.
  info.DestLen = destOffset + n;
  return st;
}

// SourceOffset counts UTF-16 units for dtWideMemo but bytes for dtMemo, because it is applied
// after the conversion.
TConvertStatus MemoWrite(TConvertInfo& info, uint16_t d, std::string_view text) {
  if (d == dtWideMemo) {
    const std::u16string w = AnsiToWideStr(text);
    return WriteTextBlob(info, TBlobKind::Wide, w.data(), static_cast<int32_t>(w.size()), 2, info.SourceOffset);
  }
  return WriteTextBlob(info, TBlobKind::Narrow, text.data(), static_cast<int32_t>(text.size()), 1,
                       info.SourceOffset);
}

// SourceOffset and DestOffset play no part here: the value goes in from its first byte to the
// start of the destination.
TConvertStatus FixedBytesTo(TConvertInfo& info, uint16_t d, const void* bytes, int32_t n) {
  info.SourceLen = n;
  switch (d) {
    case dtBytes:
    case dtVarBytes: {
      int32_t count = n;
      TConvertStatus st = csSuccess;
      if (info.DestLen < n) {
        st = csBinaryTruncated;
        if (!info.IgnoreConvertErrors) return st;
        count = std::max(0, info.DestLen);
      }
      if (d == dtVarBytes) {
        // The length word holds the count really copied, and DestLen does not include its two
        // bytes. An 8-byte value with DestLen 5 and IgnoreConvertErrors stores the word 5 and five
        // bytes.
        Store<uint16_t>(info.Dest, static_cast<uint16_t>(count));
        std::memcpy(static_cast<uint8_t*>(info.Dest) + 2, bytes, static_cast<size_t>(count));
      } else {
        std::memcpy(info.Dest, bytes, static_cast<size_t>(count));
      }
      return st;
    }
    case dtExtBytes: {
      int32_t sourceLen = n;
      return TDataConverters::CopyExtBytes(info.StringHeap, bytes, 0, sourceLen, info.Dest, 0, info.DestLen,
                                           info.IgnoreConvertErrors);
    }
    case dtExtVarBytes: {
      // Local copies go to the routine, so the record's SourceLen and DestLen stay as they are
      // whatever it does with its arguments.
      int32_t sourceLen = n, destLen = info.DestLen;
      return TDataConverters::CopyExtVarBytes(info.StringHeap, bytes, 0, sourceLen, info.Dest, 0, destLen,
                                              info.IgnoreConvertErrors);
    }
    default: {  // dtBlob
      int32_t sourceLen = n, destLen = info.DestLen;
      return TDataConverters::WriteBlob(bytes, 0, sourceLen, info.Dest, 0, destLen, info.IgnoreConvertErrors);
    }
  }
}

namespace {

// For "12345.678" a DestLen of 6 gives csFractionTruncated, as the separator stands at position 5;
// a DestLen of 4 gives csValueOverflow. Text that is too long and has no separator is an overflow
// too.
TConvertStatus PreCheck(std::string_view text, int32_t destLen) {
  if (static_cast<int64_t>(text.size()) <= destLen) return csSuccess;
  const size_t p = text.find(DefaultFormatSettings().DecimalSeparator);
  if (p != std::string_view::npos && static_cast<int64_t>(p) <= destLen) return csFractionTruncated;
  return csValueOverflow;
}

}  // namespace

TConvertStatus NumberTextTo(TConvertInfo& info, uint16_t d, std::string_view text) {
  if (d == dtMemo || d == dtWideMemo) {
    // The check must precede MemoWrite, which overwrites DestLen.
    const TConvertStatus first = info.DestLen > 0 ? PreCheck(text, info.DestLen) : csSuccess;
    const TConvertStatus st = MemoWrite(info, d, text);
    return first != csSuccess ? first : st;
  }
  const TConvertStatus first = PreCheck(text, info.DestLen);
  const TConvertStatus st = CopyTextTo(info, d, text);
  // The write runs even after a failed pre-check, but the pre-check's status wins because it tells
  // a lost fraction from lost integer digits.
  return first != csSuccess ? first : st;
}

TConvertStatus CopyBytesTo(TConvertInfo& info, uint16_t d, const uint8_t* data, int32_t len, int32_t sourceOffset) {
  len = std::max(0, len);
  const int32_t off = ClampOffset(sourceOffset, len);
  info.SourceLen = len;
  const bool ignore = info.IgnoreConvertErrors;
  switch (d) {
    case dtBytes:
      return TDataConverters::CopyBytes(data, off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
    case dtVarBytes:
      return TDataConverters::CopyVarBytes(data, off, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                                           ignore);
    case dtExtBytes:
      return TDataConverters::CopyExtBytes(info.StringHeap, data, off, info.SourceLen, info.Dest, info.DestOffset,
                                           info.DestLen, ignore);
    case dtExtVarBytes:
      return TDataConverters::CopyExtVarBytes(info.StringHeap, data, off, info.SourceLen, info.Dest,
                                              info.DestOffset, info.DestLen, ignore);
    case dtVariant: {
      // A Variant takes everything from the offset on, without regard to DestLen or DestOffset: 10
      // bytes from offset 4 give an array of 6, and SourceLen becomes 6.
      info.SourceLen = len - off;
      PutVariant(info, Variant::ByteArray(TBytes(data + off, data + len)));
      return csSuccess;
    }
    default:  // dtBlob, and the memo types written as bytes
      return TDataConverters::WriteBlob(data, off, info.SourceLen, info.Dest, std::max(0, info.DestOffset),
                                        info.DestLen, ignore);
  }
}

TConvertStatus FitFmtTo(TConvertInfo& info, const TBcd& b) {
  // Fitting into a local record keeps the destination unchanged when the fit fails and errors are
  // not ignored.
  TBcd out;
  const TConvertStatus st =
      TDataConverters::FitFMTBCD(b, out, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  if (st == csSuccess || info.IgnoreConvertErrors) std::memcpy(info.Dest, &out, sizeof out);
  return st;
}

TConvertStatus RawToFixed(TConvertInfo& info, uint16_t d, const uint8_t* data, int64_t len, TConvertStatus badLength,
                          bool emptyIsZero) {
  const int n = FixedSize(d);
  // These types are assembled in buf, because the value stored can differ from the bytes read; the
  // others are copied straight into the destination.
  const bool work = d == dtBool || d == dtSQLTimeStamp || d == dtSQLTimeStampOffset;
  uint8_t buf[sizeof(TBcd)] = {};
  TConvertStatus st = csSuccess;
  bool wrong = false;
  // An empty BLOB is exempt from the length test, whereas an empty byte value (emptyIsZero false)
  // gets badLength.
  const bool zero = emptyIsZero && len == 0;
  if (!zero && len != n) {
    st = badLength;
    wrong = true;
    if (!info.IgnoreConvertErrors) return st;
  }
  // Clamping to n keeps the copy inside the destination even when len is the full size of a large
  // BLOB, of which the caller has read only the beginning.
  const size_t count = static_cast<size_t>(std::clamp<int64_t>(len, 0, n));
  uint8_t* target = work ? buf : static_cast<uint8_t*>(info.Dest);
  if (zero)
    std::memset(target, 0, static_cast<size_t>(n));
  else if (count > 0)
    std::memcpy(target, data, count);

  switch (d) {
    case dtBool:
      // Any non-zero value is normalised to -1, so a stored 1 becomes -1.
      Store<int16_t>(info.Dest, LoadAt<int16_t>(buf, 0) != 0 ? int16_t(-1) : int16_t(0));
      return st;
    case dtDate:
      if (Load<int32_t>(info.Dest) < 0) {
        st = csInvalidDateTimeValue;
        // A negative day count is replaced by DateDelta, while a negative time below becomes 0.
        if (info.IgnoreConvertErrors) Store<int32_t>(info.Dest, DateDelta);
      }
      return st;
    case dtTime:
      if (Load<int32_t>(info.Dest) < 0) {
        st = csInvalidDateTimeValue;
        if (info.IgnoreConvertErrors) Store<int32_t>(info.Dest, 0);
      }
      return st;
    case dtDateTime:
      if (!wrong) {
        // Not a number or no whole millisecond count: invalid as well.
        const double f = Load<double>(info.Dest);
        // The test is on the truncated value, so -0.5 passes and -1.0 does not. The upper bound
        // keeps the count within a signed 64-bit integer.
        if (!std::isfinite(f) || std::trunc(f) < 0 || f >= 0x1p63) st = csInvalidDateTimeValue;
      }
      // A wrong length also ends here, so a partly copied double is replaced by the DateDelta day
      // in milliseconds instead of being kept.
      if (st != csSuccess && info.IgnoreConvertErrors)
        Store<double>(info.Dest, static_cast<double>(DateDelta) * MSecsPerDay);
      return st;
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset: {
      // Zeroing w matters for dtSQLTimeStamp, which fills only 16 of the 20 bytes and leaves the
      // offset fields at 0.
      TSQLTimeStampOffset w{};
      std::memcpy(&w, buf, static_cast<size_t>(n));
      TConvertStatus check = TDataConverters::CheckSQLTimeStamp(w);
      // The minute is examined only when the rest is valid; 60, for example, becomes 0 with
      // csInvalidSQLTimeStampValue.
      if (d == dtSQLTimeStampOffset && check == csSuccess && (w.OffsetMinute < 0 || w.OffsetMinute > 59)) {
        w.OffsetMinute = 0;
        check = csInvalidSQLTimeStampValue;
      }
      if (check == csSuccess || info.IgnoreConvertErrors) std::memcpy(info.Dest, &w, static_cast<size_t>(n));
      // A length error outranks whatever the check found.
      return wrong ? st : check;
    }
    default:
      return st;
  }
}

}  // namespace zq::conv
