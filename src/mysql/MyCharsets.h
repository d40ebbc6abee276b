// Text conversion between UTF-8 (the module's narrow text) and the
// character set of a MySQL session or column.
//
// Every set a server has (but swe7, whose bytes below 0x80 are not ASCII,
// and the UTF-8 and wide sets) converts through the client's own tables
// (MyCharsetTables.inc), read from a server by scripts/gen_mysql_charsets.py
// and checked code by code against one: the client writes and reads each
// character as the server does. gb18030, which the local servers lack, goes
// through the C library's iconv.
//
// Invariants:
// - ASCII is ASCII in every set that converts: bytes below 0x80 pass
//   unchanged both ways. swe7 is only read (MyTextReader), ASCII bytes too.
//   Nothing else is promised about the bytes of a converted text: literals
//   are escaped on the converted bytes, character by character as the
//   server's lexer reads them (TMyByteForms), never in UTF-8.
// - Encoding refuses what it cannot write (a character without a form in
//   the set, malformed UTF-8): EMyCharsetError, never a silent '?'.
// - Decoding never fails: a byte sequence that is no character of the set
//   becomes U+FFFD; a well-formed pair without a character is one U+FFFD,
//   as the server reads it.
// - Converters are made once per set, never change and are never freed;
//   any thread may use them.
// - The bytes after which "--" is a comment, per set a session can read
//   statements in, are the server's own answers (the same script asks
//   it); a set missing there has no classes, never guessed ones.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"
#include "support/ZqTypes.h"

namespace zq {

namespace myconsts {
inline constexpr const char* SCharsetNotConvertible = "Text cannot be converted to the character set %s: %s";
inline constexpr const char* SCharsetNoConversion = "The character set %s has no text conversion";
// The error numbers of the refusals: text a set cannot hold takes the
// server's own for a character it cannot convert (ER_CANNOT_CONVERT_CHARACTER),
// a set the client cannot convert at all the client's (CR_CANT_READ_CHARSET).
inline constexpr int32_t kErrCharsetNotConvertible = 1977;
inline constexpr int32_t kErrCharsetNoConversion = 2019;
inline constexpr const char* SCharsetNoClasses =
    "The session reads statements in %s, whose blanks and control characters the client does not know: whether "
    "\"--\" before %s starts a comment cannot be told, and the text was not sent";
}  // namespace myconsts

class EMyCharsetError : public EZqError {
 public:
  explicit EMyCharsetError(std::string message, int32_t code = myconsts::kErrCharsetNotConvertible)
      : EZqError(code, std::move(message)) {}
  const char* ClassName() const noexcept override { return "EMyCharsetError"; }
};

// The refusal of a set the client cannot convert ("The character set %s has
// no text conversion").
inline EMyCharsetError CharsetNoConversionError(std::string_view set) {
  return EMyCharsetError(Format(myconsts::SCharsetNoConversion, {std::string(set)}), myconsts::kErrCharsetNoConversion);
}

// How a server's lexer tells the bytes of one character of a set: a byte
// below 0x80 is one character; a byte that starts one of the multi-byte
// forms is a character with the bytes that complete the form.
class TMyByteForms {
 public:
  // "81-9F,E0-FC/40-7E,80-FC": forms separated by blanks, the byte ranges
  // of each position separated by "/"; empty for a single-byte set.
  explicit TMyByteForms(std::string_view text);
  // The length of the character at data: 1 for a byte by itself, the
  // form's length for a multi-byte character, 0 for a byte that starts a
  // form the following bytes do not complete (the server would take its
  // next byte, whatever it is, along with it).
  size_t CharLength(const uint8_t* data, size_t size) const noexcept;

 private:
  struct TForm {
    std::array<std::bitset<256>, 4> Bytes;
    size_t Length = 0;
  };
  std::vector<TForm> forms_;
  std::bitset<256> leads_;
};

class TMyTextConverter {
 public:
  virtual ~TMyTextConverter() = default;
  const std::string& Name() const { return name_; }
  const TMyByteForms& Forms() const { return forms_; }
  // Appends the UTF-8 text in the set.
  virtual void FromUtf8(std::string_view utf8, std::string& out) const = 0;
  // Appends the set's text as UTF-8.
  virtual void ToUtf8(const uint8_t* data, size_t size, std::string& out) const = 0;
  // False for a reader whose bytes below 0x80 are not all ASCII (swe7):
  // even ASCII bytes go through ToUtf8.
  virtual bool AsciiReadsAsAscii() const noexcept { return true; }

 protected:
  TMyTextConverter(std::string name, std::string_view forms) : name_(std::move(name)), forms_(forms) {}

 private:
  std::string name_;
  TMyByteForms forms_;
};

// True for the names that need no conversion: empty (the connection's
// UTF-8 default), "utf8", "utf8mb3", "utf8mb4" and "binary".
bool IsPassThroughCharset(std::string_view name);
// The converter of a set; nullptr for the pass-through names. A set with
// no conversion raises EMyCharsetError ("The character set %s has no text
// conversion").
const TMyTextConverter* MyTextConverter(std::string_view name);
// The reader of a set's text: MyTextConverter's, and for swe7 and the wide
// sets (ucs2, utf16, utf16le, utf32) one that reads as the server does but
// refuses to write (EMyCharsetError, "The character set swe7 has no text
// conversion").
const TMyTextConverter* MyTextReader(std::string_view name);
// The bytes after which "--" is a comment where a session reads statements
// in the set: its blanks and control characters as the server classes
// them (asked of a server by scripts/gen_mysql_charsets.py); nullptr for a
// set the client has no classes of. "" and "utf8" are UTF-8.
const std::bitset<256>* LineCommentBytes(std::string_view set);
// Those of UTF-8, looked up once.
const std::bitset<256>* Utf8LineCommentBytes();
// The set of a collation id ("binary" for 63), for the collations of the
// sets with their own tables; empty for any other id (UTF-8 among them).
std::string_view CollationCharsetName(uint32_t collationId);
// The wide set ("ucs2", "utf16", "utf16le", "utf32") of a collation id;
// empty for any other id. No converter writes them (no session reads
// statements in them), but a session may send its results in one.
std::string_view WideCollationSet(uint32_t collationId);
// Whether the set is one of those wide sets.
inline bool IsWideCharset(std::string_view name) {
  return name == "ucs2" || name == "utf16" || name == "utf16le" || name == "utf32";
}
// Text of a wide set as UTF-8; a unit that is no character (a lone
// surrogate, a value past U+10FFFF, bytes left over) becomes U+FFFD.
std::string WideToUtf8(std::string_view bytes, std::string_view set);

// Length of the run of ASCII bytes at the start of the text.
size_t AsciiPrefixLength(const uint8_t* data, size_t size) noexcept;
inline bool IsAsciiText(std::string_view text) noexcept {
  return AsciiPrefixLength(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == text.size();
}

}  // namespace zq
