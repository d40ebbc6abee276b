// Text conversions the in-memory data needs between its 8-bit text (UTF-8,
// the process code page) and UTF-16: BLOB text accessors, the Unicode flag
// of a BLOB and the case-insensitive field-name comparison. A malformed
// sequence becomes one "?".
#pragma once

#include <string>
#include <string_view>

namespace zq::memtext {

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Lengths of the converted forms without building them.
size_t Utf16LengthOfUtf8(std::string_view s);
size_t Utf8LengthOfUtf16(std::u16string_view s);
// Decodes one code point at s[i], advancing i; malformed input yields '?'.
char32_t NextCodePoint(std::string_view s, size_t& i);

}  // namespace zq::memtext
