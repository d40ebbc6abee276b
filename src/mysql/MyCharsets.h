// Text conversion between UTF-8 (the module's narrow text) and the
// character set of a MySQL session or column.
//
// latin1 (MySQL's: code page 1252 with its five holes as C1 controls),
// gbk, big5, euckr (code page 949) and sjis convert through the client's own
// tables (MyCharsetTables.inc, made by scripts/gen_mysql_charsets.py and
// checked code by code against a server); the less common single- and
// multi-byte sets go through the C library's iconv.
//
// Invariants:
// - ASCII is ASCII in every set: bytes below 0x80 pass unchanged both ways,
//   and a character above U+007F never encodes to a byte below 0x80 on its
//   own, so quotes and backslashes in a converted text are exactly those of
//   the UTF-8 text (the escaping done in UTF-8 holds after conversion).
// - Encoding refuses what it cannot write (a character without a form in
//   the set, malformed UTF-8): EMyCharsetError, never a silent '?'.
// - Decoding never fails: a byte sequence that is no character of the set
//   becomes U+FFFD; a well-formed pair without a character is one U+FFFD,
//   as the server reads it.
// - Converters are made once per set, never change and are never freed;
//   any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/SysUtils.h"

namespace zq {

namespace myconsts {
inline constexpr const char* SCharsetNotConvertible = "Text cannot be converted to the character set %s: %s";
inline constexpr const char* SCharsetNoConversion = "The character set %s has no text conversion";
}  // namespace myconsts

class EMyCharsetError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EMyCharsetError"; }
};

class TMyTextConverter {
 public:
  virtual ~TMyTextConverter() = default;
  const std::string& Name() const { return name_; }
  // Appends the UTF-8 text in the set.
  virtual void FromUtf8(std::string_view utf8, std::string& out) const = 0;
  // Appends the set's text as UTF-8.
  virtual void ToUtf8(const uint8_t* data, size_t size, std::string& out) const = 0;

 protected:
  explicit TMyTextConverter(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// True for the names that need no conversion: empty (the connection's
// UTF-8 default), "utf8", "utf8mb3", "utf8mb4" and "binary".
bool IsPassThroughCharset(std::string_view name);
// The converter of a set; nullptr for the pass-through names. A set with
// no conversion raises EMyCharsetError ("The character set %s has no text
// conversion").
const TMyTextConverter* MyTextConverter(std::string_view name);
// The set of a collation id ("binary" for 63), for the collations of the
// sets with their own tables; empty for any other id.
std::string_view CollationCharsetName(uint32_t collationId);

// Length of the run of ASCII bytes at the start of the text.
size_t AsciiPrefixLength(const uint8_t* data, size_t size) noexcept;
inline bool IsAsciiText(std::string_view text) noexcept {
  return AsciiPrefixLength(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == text.size();
}

}  // namespace zq
