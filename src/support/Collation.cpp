// Locale collation over glibc's wcscoll_l with a fixed locale.
#include "support/Collation.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include "support/ZqFunctions.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Orders and upper-cases text with one locale object that is built once and then just read. Both
// comparison functions widen their texts to UTF-32 strings, folding case on the way when asked,
// and meet in CollateWide, which asks the locale first and code points second. Upper-casing works
// on UTF-16, with a byte-wise shortcut for ASCII. A null locale is a working state: ordering then
// falls back to code points and casing to towupper.
struct CollationLocale {
  locale_t loc = nullptr;
  const char* name = "";
  CollationLocale() {
    for (const char* n : {"en_US.UTF-8", "C.UTF-8"}) {
      loc = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, n, nullptr);
      if (loc) {
        name = n;
        break;
      }
    }
  }
};

// C++ initializes a function-local static once, even when several threads arrive together, so
// callers need no lock.
const CollationLocale& Collation() {
  static const CollationLocale c;
  return c;
}
ZQ_MAKE_AT_LOAD(kCollationMade, Collation());

wchar_t Upper(wchar_t w, locale_t loc) {
  return loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(w), loc))
             : static_cast<wchar_t>(towupper(static_cast<wint_t>(w)));
}

// UTF-16 to the C library's wide characters (UTF-32); an unpaired surrogate
// becomes U+FFFD; a NUL ends the text.
std::wstring ToWide(std::u16string_view s, bool upper, locale_t loc) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c == 0) break;
    // The length test comes before s[i + 1] is read. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    wchar_t w = static_cast<wchar_t>(c);
    out.push_back(upper ? Upper(w, loc) : w);
  }
  return out;
}

int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

int CollateWide(const std::wstring& x, const std::wstring& y, locale_t loc) {
  // Both strings were cut at their first NUL, so wcscoll_l, which stops there, sees the same text
  // as compare.
  int r = loc ? wcscoll_l(x.c_str(), y.c_str(), loc) : x.compare(y);
  if (r == 0 && x != y) r = x.compare(y);  // equal weights: code-point order
  return Sign(r);
}

bool IsAscii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

const char* CollationLocaleName() { return Collation().name; }

int CollateUtf16(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  const locale_t loc = Collation().loc;
  return CollateWide(ToWide(a, ignoreCase, loc), ToWide(b, ignoreCase, loc), loc);
}

int CollateUtf8(std::string_view a, std::string_view b, bool ignoreCase) {
  const locale_t loc = Collation().loc;
  auto widen = [&](std::string_view s) {
    // An ASCII byte is its own code point, so decoding can be skipped; the loop below must still
    // stop at NUL, as ToWide does.
    if (!IsAscii(s)) return ToWide(Utf8Decode(s), ignoreCase, loc);
    std::wstring out;
    out.reserve(s.size());
    for (char ch : s) {
      if (ch == 0) break;
      const auto w = static_cast<wchar_t>(ch);
      out.push_back(ignoreCase ? Upper(w, loc) : w);
    }
    return out;
  };
  return CollateWide(widen(a), widen(b), loc);
}

std::u16string UpperCaseUtf16(std::u16string_view text) {
  const locale_t loc = Collation().loc;
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const auto cp = static_cast<uint32_t>(Upper(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)), loc));
      if (cp >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate is kept as it is, whereas ToWide replaces it for comparing.
      out.push_back(c);
    } else {
      const auto u = static_cast<uint32_t>(Upper(static_cast<wchar_t>(c), loc));
      // An upper-case form beyond 0xFFFF would not fit one unit, so the original character stays.
      out.push_back(u < 0x10000 ? static_cast<char16_t>(u) : c);
    }
  }
  return out;
}

std::string UpperCaseUtf8(std::string_view text) {
  // ASCII letters are mapped without the locale. A NUL does not end the text here; the length is
  // kept.
  if (IsAscii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  return Utf8Encode(UpperCaseUtf16(Utf8Decode(text)));
}

}  // namespace zq
