// Buffer, text, hexadecimal and calendar helpers of the record store.
#include "memdata/MemUtils.h"

#include <cstring>
#include <string>
#include <string_view>

#include "support/Collation.h"

namespace zq {

// Returns 0 for nullptr. The count is in UTF-16 units, so a surrogate pair counts as two.
int32_t StrLenW(const char16_t* text) {
  int32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

void CopyBuffer(const void* source, void* dest, int32_t count) {
  // The count test keeps memmove from being called for nothing or with a negative count turned
  // into a huge size_t.
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

void CopyBufferOrEmpty(const void* source, void* dest, int32_t count) {
  if (count <= 0) return;
  if (source) std::memmove(dest, source, static_cast<size_t>(count));
  else std::memset(dest, 0, static_cast<size_t>(count));
}

namespace {

template <typename C>
int32_t KeptLength(const C* buf, int32_t len) {
  while (len > 0 && (buf[len - 1] == 0 || buf[len - 1] == ' ')) --len;
  return len;
}

}  // namespace

int32_t RightTrimBufA(char* buf, int32_t len) {
  len = KeptLength(buf, len);
  buf[len] = 0;
  return len;
}

int32_t RightTrimBufW(char16_t* buf, int32_t len) {
  len = KeptLength(buf, len);
  buf[len] = 0;
  return len;
}

std::string RightTrimmedA(const char* buf, int32_t len) {
  if (!buf) return {};
  // Any negative length means "measure up to the terminator"; trailing spaces in front of that
  // terminator are still trimmed afterwards.
  if (len < 0) len = static_cast<int32_t>(std::strlen(buf));
  return std::string(buf, static_cast<size_t>(KeptLength(buf, len)));
}

std::u16string RightTrimmedW(const char16_t* buf, int32_t len) {
  if (!buf) return {};
  if (len < 0) len = StrLenW(buf);
  return std::u16string(buf, static_cast<size_t>(KeptLength(buf, len)));
}

// ---------------------------------------------------------------------------
// Locale comparison (the shared collation of support/Collation)

namespace {

// nullptr gives an empty view whatever len is. A negative len measures up to the terminating 0,
// while any other len takes exactly that many units, zeros included.
std::u16string_view View(const char16_t* s, int32_t len) {
  if (!s) return {};
  return len < 0 ? std::u16string_view(s) : std::u16string_view(s, static_cast<size_t>(len));
}

}  // namespace

int CompareWideBuf(const char16_t* a, const char16_t* b, int32_t len) {
  return CollateUtf16(View(a, len), View(b, len), false);
}
int CompareWideBufNoCase(const char16_t* a, const char16_t* b, int32_t len) {
  return CollateUtf16(View(a, len), View(b, len), true);
}
int CompareWideZ(const char16_t* a, const char16_t* b) { return CollateUtf16(View(a, -1), View(b, -1), false); }
int CompareWideZNoCase(const char16_t* a, const char16_t* b) {
  return CollateUtf16(View(a, -1), View(b, -1), true);
}

// ---------------------------------------------------------------------------
// Hexadecimal

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

template <typename C>
void BinToHex(const uint8_t* bytes, C* dest, int32_t count) {
  // Writes exactly 2 * count characters and no terminator. The byte 0x3C becomes '3' and then 'C'.
  for (int32_t i = 0; i < count; ++i) {
    dest[2 * i] = static_cast<C>(kHexDigits[bytes[i] >> 4]);
    dest[2 * i + 1] = static_cast<C>(kHexDigits[bytes[i] & 0x0F]);
  }
}

bool InHexRange(char c) { return c >= '0' && c <= 'f'; }

// The final 0 serves characters such as ':' or 'G', which pass InHexRange without being digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// A UTF-16 unit as a narrow character of the process code page (UTF-8):
// only the one-byte range maps, everything else is '?'.
char Narrow(char16_t u) { return u < 0x80 ? static_cast<char>(u) : '?'; }

// Converts pair by pair and drops an unfinished pair: "4A7" yields the single byte 0x4A, because
// the terminator after '7' fails the range test. "1G" yields 0x10, as 'G' counts as 0.
template <typename C, typename N>
int32_t HexToBin(const C* text, uint8_t* dest, int32_t maxBytes, N narrow) {
  int32_t n = 0;
  if (!text) return 0;
  while (n < maxBytes) {
    const char hi = narrow(text[2 * n]);
    // The first character must be tested before the second is read: when it is the terminator, the
    // next element may lie outside the text.
    if (!InHexRange(hi)) break;
    const char lo = narrow(text[2 * n + 1]);
    if (!InHexRange(lo)) break;
    dest[n++] = static_cast<uint8_t>(HexValue(hi) * 16 + HexValue(lo));
  }
  return n;
}

}  // namespace

void BinToHexA(const uint8_t* bytes, char* dest, int32_t count) { BinToHex(bytes, dest, count); }
void BinToHexW(const uint8_t* bytes, char16_t* dest, int32_t count) { BinToHex(bytes, dest, count); }

int32_t HexToBinA(const char* text, uint8_t* dest, int32_t maxBytes) {
  return HexToBin(text, dest, maxBytes, [](char c) { return c; });
}

int32_t HexToBinW(const char16_t* text, uint8_t* dest, int32_t maxBytes) {
  // A unit of 0x80 or above reaches the range test as '?', which lies between '0' and 'f'. It
  // therefore counts as digit 0 and does not end the run.
  return HexToBin(text, dest, maxBytes, Narrow);
}

// ---------------------------------------------------------------------------
// Calendar

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& value) {
  TDateTime d, t;
  // Both parts go into locals first, so the caller's value stays untouched when either the date or
  // the time is rejected.
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, msec, t))
    return false;
  value = CombineDateTime(d, t);
  return true;
}

// Throwing form of TryEncodeDateTime; v is read only after that call has reported success and
// filled it.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime v;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, v))
    throw EConvertError("Invalid argument to date encode");
  return v;
}

TDateTime TimeStampToDateTime(const TDayMSecs& ts) {
  if (ts.Time < 0 || ts.Date < 1)
    throw EConvertError(Format("'%d.%d' is not a valid timestamp", {ts.Date, ts.Time}));
  return TimeStampToDateTimeRaw(ts);
}

// ---------------------------------------------------------------------------
// Variant arrays

bool TryGetVarArray(const Variant& v, uint16_t& varType, const TVarArray*& array) {
  // Walks the chain with a pointer, so no Variant is copied on the way. A reference without a
  // target ends the walk and is then the Variant described.
  const Variant* p = &v;
  while (p->VType() == varByRefVariant && p->RefTarget()) p = p->RefTarget();
  // Both outputs describe the Variant reached even when the result is false, so the caller can
  // still look at its type.
  varType = p->VType();
  array = p->Array();
  return (varType & varArray) != 0;
}

const TVarArray& GetVarArray(const Variant& v) {
  uint16_t vt;
  const TVarArray* a;
  // The second test also turns away an array type that comes without a descriptor, so the
  // dereference below has something to refer to.
  if (!TryGetVarArray(v, vt, a) || !a) throw EVariantError("Invalid argument");
  return *a;
}

}  // namespace zq
