// Shared conversion routines and the converter catalog; see
// ZqDataConverters.h.
#include "typemap/ZqDataConverters.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "memdata/MemData.h"
#include "memdata/MemUtils.h"
#include "memdata/ZqTimeStamp.h"
#include "support/Encoding.h"
#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "typemap/ZqConverterKit.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Every byte up to the blank counts as a blank, so tabs, line ends and NULs go too; a text of
// nothing else gives an empty view. The result points into s and lives no longer than its storage.
// The unsigned casts matter where char is signed: without them the bytes of a non-ASCII UTF-8
// character would compare as negative and be trimmed away.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The copy rules shared by every copy routine: the units left to copy and
// the room, the status, and the count n handed to `write` (not called when
// the copy stops without writing, nor for a negative count).
template <class Write>
TConvertStatus CopyUnits(int32_t& sourceLen, int32_t sourceOffset, int32_t& destLen, int32_t destOffset,
                         bool ignoreConvertErrors, TConvertStatus tooLong, Write&& write) {
  // Both lengths come in as totals counted from the start of their buffers and are turned here
  // into what remains after the offsets. With sourceLen 10, sourceOffset 2, destLen 5 and
  // destOffset 1, 8 units are left for a room of 4, so the copy is too long; if errors are
  // ignored, n is 4 and destLen ends as 5.
  sourceLen -= sourceOffset;
  destLen -= destOffset;
  TConvertStatus st = csSuccess;
  int32_t n = sourceLen;
  if (sourceLen > destLen) {
    st = tooLong;
    // A refused copy leaves before `write` runs, so the destination is untouched. The two lengths
    // have already been reduced by then: destLen holds the room, not a written length.
    if (!ignoreConvertErrors) return st;
    n = destLen;
  }
  if (n >= 0) write(n);
  // On the way out destLen is the end position in the destination, counting the units before
  // destOffset, so it can serve as the offset of a following piece.
  destLen = destOffset + n;
  return st;
}

// The heap copies call this from inside their `write` step, so a missing heap raises the exception
// only when a buffer is really needed; a copy refused for its length returns its status instead.
TStringHeap& NeedHeap(TStringHeap* heap) {
  if (!heap) throw EDataTypeMappingError("No string heap for a heap-held value");
  return *heap;
}

// Puts a new heap buffer of `size` bytes into the slot at dest, keeping the
// first `prefix` bytes (from `prefixAt` within the old buffer); the old
// buffer goes back to the heap.
uint8_t* ReplaceHeapBuf(TStringHeap& heap, void* dest, int32_t size, int32_t prefixAt, int32_t prefix) {
  // The new buffer is complete, prefix included, before the slot changes and the old buffer is
  // given back. Disposing first would lose the prefix that is still to be copied.
  auto* buf = static_cast<uint8_t*>(heap.NewBuf(size));
  // The zero fill is relied on: the heap copies of text ask for one unit more than they write and
  // store no terminator themselves. It also leaves zeros where the old buffer was shorter than the
  // requested prefix.
  std::memset(buf, 0, static_cast<size_t>(size));
  auto* old = LoadPtrAt<uint8_t>(dest, 0);
  if (old && prefix > 0) {
    // The prefix is capped by what the old buffer holds behind prefixAt, so a destOffset beyond
    // the old content does not read past its end. With an old size field of 6, prefixAt 2 and
    // prefix 10, 4 bytes are copied.
    const int32_t have = std::max(0, TStringHeap::SizeField(old) - prefixAt);
    std::memcpy(buf + prefixAt, old + prefixAt, static_cast<size_t>(std::min(prefix, have)));
  }
  StoreAt<uint8_t*>(dest, 0, buf);
  if (old) heap.DisposeBuf(old);
  return buf;
}

// An empty slot comes back as nullptr without a check, and each caller decides what that means:
// the BLOB reads and writes report csInvalidBlobValue, while CopyBlobRef accepts it as a valid
// state.
TBlob* SlotBlob(const void* slot) {
  TBlob* blob = LoadPtrAt<TBlob>(slot, 0);
  if (blob) blob->CheckValid();
  return blob;
}

}  // namespace

// ---- copies ---------------------------------------------------------------------

TConvertStatus TDataConverters::CopyAnsiText(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                             void* dest, int32_t destOffset, int32_t& destLen,
                                             bool ignoreConvertErrors) {
  // A negative length means NUL-terminated text. It is measured from the start of source, not from
  // sourceOffset, because CopyUnits subtracts the offset afterwards.
  if (sourceLen < 0) sourceLen = static_cast<int32_t>(std::strlen(static_cast<const char*>(source)));
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csStringTruncated,
                   [&](int32_t n) {
                     auto* d = BytePtr(dest) + destOffset;
                     if (n > 0) std::memmove(d, BytePtr(source) + sourceOffset, static_cast<size_t>(n));
                     // The terminator lies outside the counted length, so dest must have room for
                     // destLen + 1 bytes: a destLen of 5 can touch 6. It is written for an empty
                     // text as well.
                     d[n] = 0;
                   });
}

TConvertStatus TDataConverters::CopyWideText(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                             void* dest, int32_t destOffset, int32_t& destLen,
                                             bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = StrLenW(static_cast<const char16_t*>(source));
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csStringTruncated,
                   [&](int32_t n) {
                     // Offsets and lengths are in 16-bit units and are doubled only where an
                     // address is formed. The doubling is done in ptrdiff_t so that a large offset
                     // does not overflow 32 bits. As in CopyAnsiText, one unit beyond destLen is
                     // needed for the terminator.
                     auto* d = BytePtr(dest) + 2 * static_cast<ptrdiff_t>(destOffset);
                     if (n > 0)
                       std::memmove(d, BytePtr(source) + 2 * static_cast<ptrdiff_t>(sourceOffset), 2 * size_t(n));
                     StoreAt<char16_t>(d, 2 * static_cast<ptrdiff_t>(n), u'\0');
                   });
}

TConvertStatus TDataConverters::CopyBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                          int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors) {
  // Bytes have no terminator to search for, so a negative sourceLen is not measured here as it is
  // for text; CopyUnits then skips the write. Nothing is added after the copied bytes.
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csBinaryTruncated,
                   [&](int32_t n) {
                     if (n > 0)
                       std::memmove(BytePtr(dest) + destOffset, BytePtr(source) + sourceOffset, size_t(n));
                   });
}

TConvertStatus TDataConverters::CopyVarBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                             void* dest, int32_t destOffset, int32_t& destLen,
                                             bool ignoreConvertErrors) {
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csBinaryTruncated,
                   [&](int32_t n) {
                     // The length word covers the whole value, including the bytes before
                     // destOffset that an earlier piece left there. destOffset counts from behind
                     // the word: with destOffset 3 and n 5 the word becomes 8 and the new bytes
                     // start at byte 5 of dest.
                     StoreAt<uint16_t>(dest, 0, static_cast<uint16_t>(destOffset + n));
                     if (n > 0)
                       std::memmove(BytePtr(dest) + 2 + destOffset, BytePtr(source) + sourceOffset, size_t(n));
                   });
}

TConvertStatus TDataConverters::CopyExtAnsiText(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                                int32_t& sourceLen, void* dest, int32_t destOffset,
                                                int32_t& destLen, bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = static_cast<int32_t>(std::strlen(static_cast<const char*>(source)));
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csStringTruncated,
                   [&](int32_t n) {
                     // One byte more than the text is requested, and the zero fill of
                     // ReplaceHeapBuf makes it the terminator. The slot gets a new buffer on each
                     // successful call, so a buffer pointer read from it earlier must not be used
                     // afterwards.
                     uint8_t* buf = ReplaceHeapBuf(NeedHeap(stringHeap), dest, destOffset + n + 1, 0, destOffset);
                     if (n > 0) std::memcpy(buf + destOffset, BytePtr(source) + sourceOffset, size_t(n));
                   });
}

TConvertStatus TDataConverters::CopyExtWideText(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                                int32_t& sourceLen, void* dest, int32_t destOffset,
                                                int32_t& destLen, bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = StrLenW(static_cast<const char16_t*>(source));
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csStringTruncated,
                   [&](int32_t n) {
                     // The heap works in bytes, so the unit counts are doubled: destOffset 2 and n
                     // 3 ask for 12 bytes, of which 4 are the kept prefix, 6 the new text and 2
                     // the terminator.
                     uint8_t* buf =
                         ReplaceHeapBuf(NeedHeap(stringHeap), dest, (destOffset + n + 1) * 2, 0, destOffset * 2);
                     if (n > 0)
                       std::memcpy(buf + 2 * destOffset, BytePtr(source) + 2 * static_cast<ptrdiff_t>(sourceOffset),
                                   2 * size_t(n));
                   });
}

TConvertStatus TDataConverters::CopyExtBytes(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                             int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                                             bool ignoreConvertErrors) {
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csBinaryTruncated,
                   [&](int32_t n) {
                     // The extra byte stays zero and is not part of destLen, which reports
                     // destOffset + n.
                     uint8_t* buf = ReplaceHeapBuf(NeedHeap(stringHeap), dest, destOffset + n + 1, 0, destOffset);
                     if (n > 0) std::memcpy(buf + destOffset, BytePtr(source) + sourceOffset, size_t(n));
                   });
}

TConvertStatus TDataConverters::CopyExtVarBytes(TStringHeap* stringHeap, const void* source, int32_t sourceOffset,
                                                int32_t& sourceLen, void* dest, int32_t destOffset,
                                                int32_t& destLen, bool ignoreConvertErrors) {
  return CopyUnits(sourceLen, sourceOffset, destLen, destOffset, ignoreConvertErrors, csBinaryTruncated,
                   [&](int32_t n) {
                     // The kept prefix starts behind the length word, hence prefixAt 2. The word
                     // itself is not carried over and must be stored anew. With destOffset 4 and n
                     // 6 the buffer has 12 bytes, the word says 10 and the new bytes fill
                     // positions 6 to 11.
                     uint8_t* buf = ReplaceHeapBuf(NeedHeap(stringHeap), dest, destOffset + n + 2, 2, destOffset);
                     StoreAt<uint16_t>(buf, 0, static_cast<uint16_t>(destOffset + n));
                     if (n > 0) std::memcpy(buf + 2 + destOffset, BytePtr(source) + sourceOffset, size_t(n));
                   });
}

// ---- BLOBs --------------------------------------------------------------------------

TConvertStatus TDataConverters::WriteBlob(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                          int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors) {
  // The slot must already hold a BLOB, since none is created here. The limit is checked before the
  // BLOB is touched, so a refused write leaves its content as it was.
  TBlob* blob = SlotBlob(dest);
  if (!blob) return csInvalidBlobValue;
  sourceLen -= sourceOffset;
  if (destLen > 0) destLen -= destOffset;
  TConvertStatus st = csSuccess;
  int32_t n;
  if (destLen > 0 && destLen < sourceLen) {
    st = csBinaryTruncated;
    if (!ignoreConvertErrors) return st;
    n = destLen;
  } else {
    n = sourceLen;
    // Without a limit, or when everything fits, destLen becomes the count written, so that adding
    // destOffset below reports the end position in both branches.
    destLen = n;
  }
  blob->SetCached();
  // Only a piece at offset 0 empties the BLOB; a later piece keeps what is there. Without the
  // clear, writing 10 bytes over a 50-byte value would leave the old tail of 40 behind them.
  if (destOffset == 0) blob->Clear();
  if (n > 0) blob->Write(static_cast<uint64_t>(destOffset), static_cast<uint64_t>(n), BytePtr(source) + sourceOffset);
  destLen += destOffset;
  return st;
}

namespace {

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The units to read: the whole rest, or what the room allows.
TConvertStatus ReadCount(int32_t sourceLen, int32_t destOffset, int32_t destLen, int32_t& n) {
  // The difference is taken in 64 bits so that extreme arguments cannot overflow. A room of
  // exactly -1 means no limit. With destLen 40, destOffset 10 and 100 units in the source, n is 30
  // and the status csStringTruncated. n can be negative, for an offset past the end or a room
  // below -1; the readers test for n > 0 before they read.
  const int64_t room = int64_t(destLen) - destOffset;
  if (room == -1 || room >= sourceLen) {
    n = sourceLen;
    return csSuccess;
  }
  n = ClampToInt32(room);
  return csStringTruncated;
}

}  // namespace

TConvertStatus TDataConverters::ReadBlobAnsi(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                             int32_t destOffset, int32_t destLen, std::string& text) {
  text.clear();
  TBlob* blob = SlotBlob(source);
  if (!blob || blob->IsUnicode()) return csInvalidBlobValue;
  // The incoming sourceLen is ignored and replaced by what the BLOB holds behind sourceOffset. The
  // subtraction is done in 64 bits and then clamped, since a BLOB's size may exceed the 32-bit
  // length.
  sourceLen = ClampToInt32(int64_t(blob->GetSize()) - sourceOffset);
  int32_t n;
  TConvertStatus st = ReadCount(sourceLen, destOffset, destLen, n);
  if (n > 0 && sourceOffset >= 0) {
    text.resize(static_cast<size_t>(n));
    // The text is first sized for the request and then cut to the count Read reports, so a short
    // read leaves no trailing NULs.
    text.resize(blob->Read(static_cast<uint64_t>(sourceOffset), static_cast<uint64_t>(n), text.data()));
  }
  // The text already starts at the requested offset, so the offset is reset; otherwise a copy from
  // text using the same variable would skip those units a second time. The other BLOB readers do
  // the same.
  sourceOffset = 0;
  return st;
}

TConvertStatus TDataConverters::ReadBlobWide(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                             int32_t destOffset, int32_t destLen, std::u16string& text,
                                             bool requireUnicode) {
  text.clear();
  TBlob* blob = SlotBlob(source);
  if (!blob || (requireUnicode && !blob->IsUnicode())) return csInvalidBlobValue;
  // Offset and length are in 16-bit units here while the BLOB counts bytes, so an odd last byte is
  // left out. With requireUnicode false, the bytes of a BLOB not marked as Unicode are taken as
  // UTF-16 units just as they are.
  sourceLen = ClampToInt32(int64_t(blob->GetSize() / 2) - sourceOffset);
  int32_t n;
  TConvertStatus st = ReadCount(sourceLen, destOffset, destLen, n);
  if (n > 0 && sourceOffset >= 0) {
    text.resize(static_cast<size_t>(n));
    const uint64_t got = blob->Read(2 * static_cast<uint64_t>(sourceOffset), 2 * static_cast<uint64_t>(n), text.data());
    text.resize(static_cast<size_t>(got / 2));
  }
  sourceOffset = 0;
  return st;
}

TConvertStatus TDataConverters::ReadBlobAnsiAsWide(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                                   int32_t destOffset, int32_t destLen, std::u16string& text) {
  // UTF-8 takes up to three bytes per UTF-16 unit; "no limit" stays so.
  const int32_t capacity = destLen < 0 ? destLen : destLen >= 715827882 ? INT32_MAX : destLen * 3;
  std::string ansi;
  TConvertStatus st = ReadBlobAnsi(source, sourceOffset, sourceLen, destOffset, capacity, ansi);
  text = AnsiToWideStr(ansi);
  // ReadBlobAnsi left the remaining byte count in sourceLen. It is replaced by the length of the
  // converted text, which is what the caller now holds.
  sourceLen = static_cast<int32_t>(text.size());
  sourceOffset = 0;
  return st;
}

TConvertStatus TDataConverters::ReadBlobWideAsAnsi(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                                   int32_t destOffset, int32_t destLen, std::string& text,
                                                   bool requireUnicode) {
  std::u16string wide;
  // The limit applies to the UTF-16 units read, before they are encoded. The encoded text may be
  // longer than destLen, and sourceLen reports its length in bytes.
  TConvertStatus st = ReadBlobWide(source, sourceOffset, sourceLen, destOffset, destLen, wide, requireUnicode);
  TBytes bytes = Encoding::Default().GetBytes(std::u16string_view(wide));
  text.assign(bytes.begin(), bytes.end());
  sourceLen = static_cast<int32_t>(text.size());
  sourceOffset = 0;
  return st;
}

// ---- dates and times ----------------------------------------------------------------

std::string TDataConverters::TrimTimeFormat(const std::string& format, int32_t maxLen) {
  const int32_t len = static_cast<int32_t>(format.size());
  // A format that fits is returned unchanged. Otherwise either a closing AM/PM marker or the
  // trailing fraction digits are dropped, not both, and nothing else is shortened: "hh:nn:ss" with
  // maxLen 5 comes back as it is.
  if (maxLen >= len) return format;
  std::string f = format;
  auto endsWith = [&](std::string_view tail) {
    // The strict comparison keeps a format that consists of the marker alone from being emptied.
    return f.size() > tail.size() && std::string_view(f).substr(f.size() - tail.size()) == tail;
  };
  bool cut = false;
  for (std::string_view marker : {"AM/PM", "AMPM", "A/P"}) {
    if (endsWith(marker)) {
      f.resize(f.size() - marker.size());
      cut = true;
      break;
    }
  }
  if (!cut) {
    bool zCut = false;
    // One 'z' goes at a time, until the format fits. "hh:nn:ss.zzz" with maxLen 10 becomes
    // "hh:nn:ss.z"; with maxLen 8 all three go, and the dot left at the end is removed after the
    // loop.
    while (!f.empty() && f.back() == 'z' && maxLen < static_cast<int32_t>(f.size())) {
      f.pop_back();
      zCut = true;
    }
    if (zCut && !f.empty() && f.back() == '.') f.pop_back();
  }
  return std::string(TrimBlanks(f));
}

TConvertStatus TDataConverters::SQLTimeStampToText(const TSQLTimeStamp& ts, int fractionDigits,
                                                   std::string_view format, const TFormatSettings& fs,
                                                   std::string& text) {
  text = SQLTimeStampToStr(format, ts, fs);
  // A stamp at midnight gets the time appended as text in LongTimeFormat. The test includes the
  // fraction, so a stamp with just a fraction set does not get it.
  if (ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 && ts.Fraction == 0)
    text += " " + FormatDateTime(fs.LongTimeFormat, 0.0, fs);
  if (fractionDigits > 0) {
    std::string digits = std::to_string(ts.Fraction);
    // Fraction counts microseconds, so it needs its leading zeros before it is cut: 1500 becomes
    // "001500", and three digits give ".001". Digits are cut, not rounded, and the point is '.'
    // whatever separator the settings name.
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    text += '.';
    text += digits.substr(0, std::min<size_t>(static_cast<size_t>(fractionDigits), digits.size()));
  }
  return csSuccess;
}

TFormatSettings TDataConverters::FormatSettingsFor(std::string_view format, TFormatUse use) {
  TFormatSettings fs = ConvertFormatSettings();
  switch (use) {
    case TFormatUse::Date:
      fs.ShortDateFormat = format;
      break;
    case TFormatUse::Time:
      fs.LongTimeFormat = format;
      break;
    case TFormatUse::DateTime: {
      // "yyyy-mm-dd hh:nn:ss" splits into the date format "yyyy-mm-dd" and the time format
      // "hh:nn:ss". Further blanks stay in the time part. Without a blank the whole format is the
      // date's, and the time format is cleared so that the one of the base settings does not
      // remain.
      const size_t blank = format.find(' ');
      if (blank == std::string_view::npos) {
        fs.ShortDateFormat = format;
        fs.LongTimeFormat.clear();
      } else {
        fs.ShortDateFormat = format.substr(0, blank);
        fs.LongTimeFormat = format.substr(blank + 1);
      }
      break;
    }
  }
  fs.DateSeparator = format.find('-') != std::string_view::npos ? '-' : '.';
  fs.DecimalSeparator = '.';
  return fs;
}

namespace {

bool ParseDateTimeText(std::string_view text, std::string_view format, TDataConverters::TFormatUse use,
                       TDateTime& value) {
  std::string_view t = TrimBlanks(text);
  // The use matters only when there is a format. In either case the text is parsed as a full date
  // and time, so a date may arrive with a time part; TextToDate tests for that afterwards.
  if (format.empty()) return TryStrToDateTime(t, value, DefaultFormatSettings());
  return TryStrToDateTime(t, value, TDataConverters::FormatSettingsFor(format, use));
}

}  // namespace

bool TDataConverters::TryTextToDate(std::string_view text, std::string_view format, TDateTime& value) {
  return ParseDateTimeText(text, format, TFormatUse::Date, value);
}

bool TDataConverters::TryTextToTime(std::string_view text, std::string_view format, TDateTime& value) {
  return ParseDateTimeText(text, format, TFormatUse::Time, value);
}

bool TDataConverters::TryTextToDateTime(std::string_view text, std::string_view format, TDateTime& value) {
  return ParseDateTimeText(text, format, TFormatUse::DateTime, value);
}

TConvertStatus TDataConverters::TextToDate(std::string_view text, std::string_view format,
                                           bool ignoreConvertErrors, int32_t& value) {
  TConvertStatus st = csSuccess;
  TDateTime dt;
  if (!TryTextToDate(text, format, dt)) {
    st = csInvalidDateTimeValue;
    if (!ignoreConvertErrors) return st;
    // With errors ignored, the value is derived from date-time 0 and the status still reports the
    // failed parse. The truncation test below runs only on csSuccess, so it cannot replace that
    // status.
    dt = 0;
  }
  const TDayMSecs ts = DateTimeToTimeStamp(dt);
  if (st == csSuccess && ts.Time != 0) st = csDataTruncated;
  value = ts.Date;
  return st;
}

TConvertStatus TDataConverters::TextToTime(std::string_view text, std::string_view format,
                                           bool ignoreConvertErrors, int32_t& value) {
  TConvertStatus st = csSuccess;
  TDateTime dt;
  if (!TryTextToTime(text, format, dt)) {
    st = csInvalidDateTimeValue;
    if (!ignoreConvertErrors) return st;
    dt = 0;
  }
  // Only the milliseconds since midnight are kept; a date part in the text is dropped without a
  // status.
  value = DateTimeToTimeStamp(dt).Time;
  return st;
}

bool TDataConverters::TryStrToSQLTimeStampFmt(std::string_view text, std::string_view format,
                                              TSQLTimeStamp& timeStamp) {
  if (format.empty()) return zq::TryStrToSQLTimeStamp(TrimBlanks(text), timeStamp);
  const TFormatSettings fs = FormatSettingsFor(format, TFormatUse::DateTime);
  // The fraction is split off here so that it is read in microseconds
  // whatever the time format says.
  std::string_view rest = text;
  uint32_t fraction = 0;
  // The scan runs from the end and stops at the first blank, time separator or dot, so it looks
  // only at the last field of the text.
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ' ' || c == fs.TimeSeparator) break;
    if (c == '.') {
      // A dot starts a fraction only if a blank comes before it. In "31.12.2020" there is none
      // (npos is not below i), so the dot is a date separator and the whole text goes to the
      // parser.
      if (text.find(' ') < i) {
        std::string_view digits = text.substr(i + 1);
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
          return false;
        // Microseconds: digits past the sixth are cut, as every other
        // time-stamp reader does.
        std::string us(digits.substr(0, 6));
        // Padding on the right turns the digits into microseconds: ".5" gives 500000, and
        // ".1234567", already cut to six digits, gives 123456.
        us.append(6 - us.size(), '0');
        fraction = static_cast<uint32_t>(std::stoul(us));
        rest = text.substr(0, i);
      }
      break;
    }
  }
  if (!zq::TryStrToSQLTimeStampFmt(rest, fs, timeStamp)) return false;
  // The fraction is stored after the parse because the parser fills the whole stamp from a text
  // that no longer contains it. A text without a fraction gets 0.
  timeStamp.Fraction = fraction;
  return true;
}

TConvertStatus TDataConverters::CheckSQLTimeStamp(TSQLTimeStamp& ts) {
  const bool dateZero = ts.Year == 0 && ts.Month == 0 && ts.Day == 0;
  const bool timeZero = ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0;
  // A date or a time that is all zero counts as absent and is not range-checked, so a time without
  // a date is valid, and so is an entirely zero stamp. Fraction takes no part in the check.
  if (dateZero && timeZero) return csSuccess;
  bool valid = true;
  if (!dateZero)
    valid = ts.Year != 0 && ts.Month != 0 && ts.Day != 0 && ts.Month <= 12 && ts.Day <= 31 &&
            ts.Day <= DaysInMonth(ts.Year, ts.Month);
  if (valid && !timeZero) valid = ts.Hour <= 23 && ts.Minute <= 59 && ts.Second <= 59;
  if (valid) return csSuccess;
  // An invalid stamp is overwritten in place with the one for date-time 0, so a caller that
  // ignores the status goes on with a valid value. The original fields are lost.
  ts = zq::DateTimeToSQLTimeStamp(0.0);
  return csInvalidSQLTimeStampValue;
}

// ---- decimals ----------------------------------------------------------------------------

bool TryTextToBcd(std::string_view text, TBcd& bcd) {
  try {
    return TryStrToBcd(text.substr(0, 255), bcd, DefaultFormatSettings());
  } catch (const Exception&) {
    return false;
  }
}

std::string BcdValueToText(int64_t value) {
  const int64_t r = value % 10000;
  if (r == 0) return IntToStr(value / 10000);
  // Adding 10000 and dropping the leading 1 keeps the zeros in front: a remainder of 5 becomes
  // "10005" and then "0005". The loop below ends because the remainder is not 0 here.
  std::string frac = std::to_string(10000 + (r < 0 ? -r : r)).substr(1);
  while (frac.back() == '0') frac.pop_back();
  // The magnitude is formed in unsigned arithmetic, where the lowest 64-bit value can be negated
  // without overflow. The sign is written separately because the whole part may be 0: -500 gives
  // "-0.05", and -12050 gives "-1.205".
  const uint64_t whole = (value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)) / 10000;
  std::string out = value < 0 ? "-" : "";
  out += UIntToStr(whole);
  out += DefaultFormatSettings().DecimalSeparator;
  out += frac;
  return out;
}

namespace {

// The decimal times 10^4 as a signed 64-bit integer; false when it does not
// fit. Digits past the fourth place are ignored (the caller cut them).
bool BcdTimes10000(const TBcd& bcd, int64_t& out) {
  const int precision = std::min<int>(bcd.Precision, kMaxBcdDigits);
  const int intDigits = precision - bcd.Places();
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const uint64_t limit = bcd.IsNegative() ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t acc = 0;
  // The loop takes the integer digits and exactly four places, with 0 for positions past the
  // stored digits. 1.5 has precision 2 and one place, so it reads 1, 5, 0, 0, 0 and gives 15000.
  // When Places() exceeds the precision, intDigits is negative and the loop is shorter: 0.0012
  // stored as two digits gives 12.
  for (int i = 0; i < intDigits + 4; ++i) {
    const int digit = (i >= 0 && i < precision) ? bcd.Digit(i) : 0;
    // Tested before the multiplication, so acc never passes the limit and cannot wrap around.
    if (acc > (limit - digit) / 10) return false;
    acc = acc * 10 + digit;
  }
  out = bcd.IsNegative() ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

// Digits a decimal needs: its integer digits from the first non-zero one,
// then the fraction digits up to the last non-zero one.
int BcdNeededDigits(const TBcd& bcd) {
  const int precision = std::min<int>(bcd.Precision, kMaxBcdDigits);
  const int intDigits = std::max(0, precision - bcd.Places());
  int first = 0;
  while (first < intDigits && bcd.Digit(first) == 0) ++first;
  return (intDigits - first) + BcdSignificantScale(bcd);
}

}  // namespace

TConvertStatus TDataConverters::FitBCD(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                                       bool ignoreConvertErrors) {
  TConvertStatus st = csSuccess;
  TBcd b = bcd;
  // Only significant fraction digits count, so trailing zeros beyond the fourth place are no loss.
  // The cut has to come before BcdTimes10000, which ignores further digits without reporting them.
  if (BcdSignificantScale(b) > 4) {
    st = csFractionTruncated;
    if (!ignoreConvertErrors) return st;
    TBcd cut;
    NormalizeBcd(b, cut, std::max<int>(b.Precision, 4), 4);
    b = cut;
  }
  int64_t v;
  if (!BcdTimes10000(b, v)) {
    st = csValueOutOfRange;
    // A value out of range is replaced by the nearest 64-bit limit and still goes through the
    // scale step; its status replaces an earlier csFractionTruncated.
    v = b.IsNegative() ? INT64_MIN : INT64_MAX;
  }
  if ((precision > 0 || scale > 0) && scale >= 0 && scale < 4) {
    // Precision and scale both at 0 or below mean no restriction, and four places or more need no
    // cut. For scale 2 the divisor is 100: 1.2345 is held as 12345, leaves 45 and is cut to 12300.
    // The division cuts towards zero, so -12345 becomes -12300.
    const int64_t d = ScaleDivisors[static_cast<size_t>(scale)];
    if (v % d != 0) {
      if (st == csSuccess) st = csInvalidValueScale;
      if (!ignoreConvertErrors) return st;
      v = v / d * d;
    }
  }
  value = v;
  return st;
}

TConvertStatus TDataConverters::FitFMTBCD(const TBcd& bcd, TBcd& out, int32_t precision, int32_t scale,
                                          bool ignoreConvertErrors) {
  if (precision <= 0 && scale <= 0) {
    out = bcd;
    return csSuccess;
  }
  TConvertStatus st = csSuccess;
  TBcd b = bcd;
  const int s = BcdSignificantScale(b);
  if (scale >= 0 && scale < s) {
    st = csInvalidValueScale;
    if (!ignoreConvertErrors) return st;
    // Leading zeros are not counted as integer digits. For 123.456 and scale 1, 6 needed digits
    // less 3 places leave 3, so the value is normalized to 4 digits with 1 place. The clamp keeps
    // at least one digit for values such as 0.4 at scale 0.
    const int intDigits = std::max(0, BcdNeededDigits(b) - s);
    TBcd cut;
    NormalizeBcd(b, cut, std::clamp(intDigits + scale, 1, kMaxBcdDigits), scale);
    b = cut;
  }
  // The digits are counted again on the value after the scale cut, so places just removed do not
  // use up precision.
  if (precision >= 0 && precision < BcdNeededDigits(b)) {
    st = csValueOutOfRange;
    if (!ignoreConvertErrors) return st;
    if (precision == 0) {
      b = ZeroFMTBCD();
    } else {
      const int places = std::max(0, scale);
      // The replacement is the largest number the limits allow, with the sign kept: precision 5
      // and scale 2 give 999.99, precision 2 and scale 2 give 0.99. The text is built with the
      // same default separator it is parsed with.
      const int whole = precision - places;
      std::string text = b.IsNegative() ? "-" : "";
      text += whole > 0 ? std::string(static_cast<size_t>(whole), '9') : "0";
      if (places > 0) {
        text += DefaultFormatSettings().DecimalSeparator;
        text.append(static_cast<size_t>(places), '9');
      }
      b = StrToBcd(text, DefaultFormatSettings());
    }
  }
  out = b;
  return st;
}

// ---- GUIDs -----------------------------------------------------------------------------------

TConvertStatus TDataConverters::TextToGuidText(std::string_view text, int32_t& sourceLen, void* dest,
                                               int32_t& destLen, bool ignoreConvertErrors) {
  std::string t(TrimBlanks(text));
  if (t.size() > 1) {
    // Text may come with or without braces; each missing one is added before the parse. The text
    // itself is then copied rather than a reformatted GUID, so the letter case of the input is
    // kept.
    if (t.front() != '{') t.insert(0, "{");
    if (t.back() != '}') t += '}';
  }
  TConvertStatus st = csSuccess;
  TGUID guid;
  if (!TryStrToGUID(t, guid)) {
    st = csInvalidGUIDValue;
    if (!ignoreConvertErrors) return st;
    t = "{00000000-0000-0000-0000-000000000000}";
  }
  sourceLen = static_cast<int32_t>(t.size());
  // The incoming destLen is not used as a limit: dest must hold 39 bytes, the 38 characters and
  // the NUL.
  destLen = 38;
  TConvertStatus copy = CopyAnsiText(t.data(), 0, sourceLen, dest, 0, destLen, ignoreConvertErrors);
  // A failed parse takes precedence over the status of the copy.
  return st != csSuccess ? st : copy;
}

TConvertStatus TDataConverters::GuidTextToBytes(const void* text, int32_t textLen, void* dest, int32_t destLen,
                                                bool ignoreConvertErrors) {
  if (destLen < 16) {
    if (!ignoreConvertErrors) return csBinaryTruncated;
    if (destLen > 0) std::memset(dest, 0, static_cast<size_t>(destLen));
    return csSuccess;
  }
  std::string t(static_cast<const char*>(text), static_cast<size_t>(std::max(textLen, 0)));
  // Taking 36 characters behind the opening brace drops the closing one. The dashes go next, which
  // leaves the hex digits in pairs.
  if (!t.empty() && t.front() == '{') t = t.substr(1, 36);
  t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
  uint8_t bytes[16] = {};
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Bytes are stored in the order they are written, so "01020304-..." starts with 01 02 03 04. The
  // first pair that is not hexadecimal, or the end of the text, stops the loop, and the remaining
  // bytes stay zero.
  for (size_t i = 0; i < 16 && 2 * i + 1 < t.size(); ++i) {
    const int hi = hex(t[2 * i]), lo = hex(t[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(dest, bytes, 16);
  return csSuccess;
}

// ---- Variants ------------------------------------------------------------------------------------

TConvertStatus TDataConverters::GetVariantData(const Variant& v, const void*& address, int32_t& size,
                                               TVariantScratch& scratch) {
  address = nullptr;
  size = 0;
  // The value is narrowed to the Variant's own type before the copy, so size tells the caller its
  // width. The address points into the caller's scratch, which must outlive its use.
  auto put = [&](auto value) {
    static_assert(sizeof(value) <= sizeof(scratch));
    std::memcpy(scratch.data(), &value, sizeof(value));
    address = scratch.data();
    size = static_cast<int32_t>(sizeof(value));
  };
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      // An empty or null Variant is a success with a nullptr address and size 0; callers tell it
      // apart by the address.
      return csSuccess;
    case varSmallint: put(static_cast<int16_t>(v.RawInt())); return csSuccess;
    case varWord: put(static_cast<uint16_t>(v.RawInt())); return csSuccess;
    case varInteger: put(static_cast<int32_t>(v.RawInt())); return csSuccess;
    case varLongWord: put(static_cast<uint32_t>(v.RawInt())); return csSuccess;
    case varSingle: put(static_cast<float>(v.RawDouble())); return csSuccess;
    case varDouble:
    case varDate: put(v.RawDouble()); return csSuccess;
    case varCurrency:
    case varInt64: put(v.RawInt()); return csSuccess;
    case varQWord: put(v.RawQWord()); return csSuccess;
    case varBoolean: put(static_cast<uint8_t>(v.RawInt() != 0)); return csSuccess;
    case varShortInt: put(static_cast<int8_t>(v.RawInt())); return csSuccess;
    case varByte: put(static_cast<uint8_t>(v.RawInt())); return csSuccess;
    case varOleStr:
    case varUString: {
      const std::u16string& s = v.RawWideString();
      address = s.c_str();
      // The size includes the terminator: "abc" takes 8 bytes here and 4 in the varString case
      // below. The address points into the Variant, so it holds only while the Variant is alive
      // and unchanged.
      size = static_cast<int32_t>((s.size() + 1) * 2);
      return csSuccess;
    }
    case varString: {
      const std::string& s = v.RawString();
      address = s.c_str();
      size = static_cast<int32_t>(s.size() + 1);
      return csSuccess;
    }
    default:
      break;
  }
  if (const TVarArray* a = v.Array()) {
    address = a->ElemType == varByte ? static_cast<const void*>(a->Bytes.data())
                                     : static_cast<const void*>(a->Items.data());
    // For a byte array the count equals the size in bytes. Other arrays hand out their Items, and
    // size is then the number of elements.
    size = a->Count();
    return csSuccess;
  }
  return csInvalidDataMapping;
}

// ---- shared converters -------------------------------------------------------------------

TConvertStatus TDataConverters::FloatCurrencyCopy(TConvertInfo& info) {
  // Both types are held as 64-bit floats, so the bits can be copied without any conversion.
  std::memcpy(info.Dest, info.Source, 8);
  return csSuccess;
}

TConvertStatus TDataConverters::CopyBlobRef(TConvertInfo& info) {
  TBlob* source = SlotBlob(info.Source);
  TBlob* old = SlotBlob(info.Dest);
  // Both slots sharing one BLOB, or both being empty, leaves nothing to do, and the reference
  // counts stay as they are.
  if (source == old) return csSuccess;
  // The new reference is taken and stored before the old one is released, so the slot does not
  // point to a released BLOB at any moment. An empty source slot empties the destination.
  if (source) source->AddRef();
  StoreAt<TBlob*>(info.Dest, 0, source);
  if (old) old->Free();
  return csSuccess;
}

TConvertStatus TDataConverters::NoConverter(TConvertInfo&) { return csInvalidDataMapping; }

// ---- catalog -------------------------------------------------------------------------------------

void TConverterCatalog::Set(uint16_t sourceType, uint16_t destType, TConvertFunc fn) {
  if (sourceType >= kTypeLimit || destType >= kTypeLimit)
    throw EDataTypeMappingError(Format("No catalog place for the data types %d and %d", {sourceType, destType}));
  // Entering a pair again replaces its earlier converter.
  table_[sourceType][destType] = fn;
}

TConvertFunc TConverterCatalog::Resolve(uint16_t s, uint16_t d, TRole role) const {
  auto blobRef = [](uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; };
  // These shared cases come before the table lookup, so a converter entered for two BLOB types is
  // not returned by Resolve.
  if (blobRef(s) && blobRef(d)) return &TDataConverters::CopyBlobRef;
  if ((s == dtFloat && d == dtCurrency) || (s == dtCurrency && d == dtFloat)) return &TDataConverters::FloatCurrencyCopy;
  // In the put role, or when no such converter was set, the pair goes on to the table as dtFloat
  // to dtBCD.
  if (role == TRole::Get && s == dtCurrency && d == dtBCD && currencyToBcd_) return currencyToBcd_;
  // dtCurrency values are 64-bit floats: the float converters serve them.
  const uint16_t from = s == dtCurrency ? dtFloat : s;
  const uint16_t to = d == dtCurrency ? dtFloat : d;
  // Get also returns nullptr for type codes outside the table, so Resolve ends in NoConverter for
  // them and its result can be called without a null test.
  if (TConvertFunc fn = Get(from, to)) return fn;
  return &TDataConverters::NoConverter;
}

void RegisterGenericConverters(TConverterCatalog& catalog) {
  // Each converter family enters its converters here, one Set per
  // (source, destination) under the types' own codes (never dtCurrency,
  // which Resolve maps to dtFloat), plus SetCurrencyToBCD.
  conv::RegisterNumberConverters(catalog);
  conv::RegisterTextConverters(catalog);
  conv::RegisterByteConverters(catalog);
  conv::RegisterBlobConverters(catalog);
  conv::RegisterDateConverters(catalog);
  conv::RegisterVariantConverters(catalog);
}

const TConverterCatalog& GenericConverterCatalog() {
  // A function-local static is initialized once even when several threads arrive together. The
  // catalog is filled before anyone sees it and is const afterwards, so lookups need no lock.
  static const TConverterCatalog catalog = [] {
    TConverterCatalog c;
    RegisterGenericConverters(c);
    return c;
  }();
  return catalog;
}
ZQ_MAKE_AT_LOAD(kCatalogMade, GenericConverterCatalog());

}  // namespace zq
