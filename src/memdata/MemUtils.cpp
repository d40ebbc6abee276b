// Buffer, text, hexadecimal and calendar helpers of the record store.
#include "memdata/MemUtils.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <string>

namespace zq {

int32_t StrLenW(const char16_t* text) {
  int32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

void CopyBuffer(const void* source, void* dest, int32_t count) {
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
  if (len < 0) len = static_cast<int32_t>(std::strlen(buf));
  return std::string(buf, static_cast<size_t>(KeptLength(buf, len)));
}

std::u16string RightTrimmedW(const char16_t* buf, int32_t len) {
  if (!buf) return {};
  if (len < 0) len = StrLenW(buf);
  return std::u16string(buf, static_cast<size_t>(KeptLength(buf, len)));
}

// ---------------------------------------------------------------------------
// Locale comparison

namespace {

// The user's default collation, made once; never installed process-wide.
locale_t CollationLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "", nullptr);
    if (!l) l = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!l) l = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C", nullptr);
    return l;
  }();
  return loc;
}

// UTF-16 to the C library's wide characters (UTF-32); unpaired surrogates
// become U+FFFD. Embedded NULs end the text, as they end C comparisons.
std::wstring ToWide(const char16_t* s, int32_t len, bool upper, locale_t loc) {
  std::wstring out;
  if (!s) return out;
  for (int32_t i = 0; len < 0 ? s[i] != 0 : i < len; ++i) {
    uint32_t c = s[i];
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && (len < 0 || i + 1 < len) && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    wchar_t w = static_cast<wchar_t>(c);
    if (upper) w = loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(w), loc))
                       : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(w)));
    out.push_back(w);
  }
  return out;
}

int Collate(const char16_t* a, int32_t la, const char16_t* b, int32_t lb, bool noCase) {
  locale_t loc = CollationLocale();
  std::wstring x = ToWide(a, la, noCase, loc), y = ToWide(b, lb, noCase, loc);
  int r = loc ? wcscoll_l(x.c_str(), y.c_str(), loc) : x.compare(y);
  if (r == 0 && x != y) r = x.compare(y);  // equal weights: order by code point
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

int CompareWideBuf(const char16_t* a, const char16_t* b, int32_t len) {
  return Collate(a, a ? len : 0, b, b ? len : 0, false);
}
int CompareWideBufNoCase(const char16_t* a, const char16_t* b, int32_t len) {
  return Collate(a, a ? len : 0, b, b ? len : 0, true);
}
int CompareWideZ(const char16_t* a, const char16_t* b) { return Collate(a, -1, b, -1, false); }
int CompareWideZNoCase(const char16_t* a, const char16_t* b) { return Collate(a, -1, b, -1, true); }

// ---------------------------------------------------------------------------
// Hexadecimal

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

template <typename C>
void BinToHex(const uint8_t* bytes, C* dest, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    dest[2 * i] = static_cast<C>(kHexDigits[bytes[i] >> 4]);
    dest[2 * i + 1] = static_cast<C>(kHexDigits[bytes[i] & 0x0F]);
  }
}

bool InHexRange(char c) { return c >= '0' && c <= 'f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// A UTF-16 unit as a narrow character of the process code page (UTF-8):
// only the one-byte range maps, everything else is '?'.
char Narrow(char16_t u) { return u < 0x80 ? static_cast<char>(u) : '?'; }

template <typename C, typename N>
int32_t HexToBin(const C* text, uint8_t* dest, int32_t maxBytes, N narrow) {
  int32_t n = 0;
  if (!text) return 0;
  while (n < maxBytes) {
    const char hi = narrow(text[2 * n]);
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
  return HexToBin(text, dest, maxBytes, Narrow);
}

// ---------------------------------------------------------------------------
// Calendar

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& value) {
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, msec, t))
    return false;
  value = CombineDateTime(d, t);
  return true;
}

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
  const Variant* p = &v;
  while (p->VType() == varByRefVariant && p->RefTarget()) p = p->RefTarget();
  varType = p->VType();
  array = p->Array();
  return (varType & varArray) != 0;
}

const TVarArray& GetVarArray(const Variant& v) {
  uint16_t vt;
  const TVarArray* a;
  if (!TryGetVarArray(v, vt, a) || !a) throw EVariantError("Invalid argument");
  return *a;
}

}  // namespace zq
