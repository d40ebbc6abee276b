// Text encodings: objects that turn narrow text (UTF-8 std::string), wide
// text (UTF-16 std::u16string) and bytes into each other for one character
// set: the process ANSI code page (ANSIEncoding, ASCIIEncoding), UTF-16 in
// either byte order (UnicodeEncoding, BigEndianUnicodeEncoding) and UTF-8
// (UTF8Encoding).
//
// Invariants:
// - The shared instances (UTF8, ASCII, Unicode, BigEndianUnicode) are made
//   on first use, never change and are never freed, so any thread may use
//   them. Default() follows the process ANSI code page: 1200, 1201, 20127
//   and 65001 select a shared instance, any other code page an ANSIEncoding
//   of its own (also kept until exit).
// - charIndex arguments are 1-based (units of the text); byteIndex and index
//   are 0-based positions in a byte array. The five-argument GetBytes forms
//   write into the array they are given and never resize it.
// - Every index and count is checked: a range outside the text or the array
//   raises EEncodingError (UTF8Encoding's wide form: "Invalid buffer
//   length"); nothing is written then.
// - Decoding never fails on malformed input: UTF-8 goes through the lenient
//   decoder (one '?' per malformed sequence), a final odd byte of UTF-16 is
//   ignored, and bytes a code page cannot decode become '?'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/SysUtils.h"
#include "support/ZqFunctions.h"

namespace zq {

class Encoding : public TObject {
  ZQ_CLASS(Encoding, TObject)

 public:
  bool IsSingleByte() const noexcept { return isSingleByte_; }

  // Narrow text (UTF-8) to bytes.
  virtual TBytes GetBytes(std::string_view chars) const = 0;
  virtual int GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const = 0;
  // Wide text to bytes.
  virtual TBytes GetBytes(std::u16string_view chars) const = 0;
  virtual int GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes,
                       int byteIndex) const = 0;
  // Bytes to narrow text.
  virtual std::string GetAnsiString(const TBytes& bytes) const;
  virtual std::string GetAnsiString(const TBytes& bytes, int index, int count) const = 0;
  // Bytes to wide text.
  virtual std::u16string GetWideString(const TBytes& bytes) const;
  virtual std::u16string GetWideString(const TBytes& bytes, int index, int count) const = 0;
  virtual int GetMaxByteCount(int charCount) const { return charCount; }
  virtual int GetMaxCharCount(int byteCount) const { return byteCount; }

  std::string GetString(const TBytes& bytes) const { return GetAnsiString(bytes); }
  std::string GetString(const TBytes& bytes, int index, int count) const { return GetAnsiString(bytes, index, count); }

  static const Encoding& UTF8();
  static const Encoding& ASCII();
  static const Encoding& Unicode();
  static const Encoding& BigEndianUnicode();
  static const Encoding& Default();

 protected:
  explicit Encoding(bool isSingleByte) : isSingleByte_(isSingleByte) {}

 private:
  bool isSingleByte_;
};

// The process ANSI code page, read at each call (AnsiCodePageEncoding);
// characters it cannot hold become '?'.
class ANSIEncoding : public Encoding {
  ZQ_CLASS(ANSIEncoding, Encoding)

 public:
  ANSIEncoding();

  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view chars) const override;
  int GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(std::u16string_view chars) const override;
  int GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes, int index, int count) const override;
  std::u16string GetWideString(const TBytes& bytes, int index, int count) const override;

 protected:
  explicit ANSIEncoding(bool isSingleByte) : Encoding(isSingleByte) {}
};

// The ANSI code page as well (no 7-bit filtering), always single-byte.
class ASCIIEncoding : public ANSIEncoding {
  ZQ_CLASS(ASCIIEncoding, ANSIEncoding)

 public:
  ASCIIEncoding() : ANSIEncoding(true) {}
};

// UTF-16, little-endian. Every form reaches bytes through the two
// unit-copying forms, which the big-endian descendant overrides.
class UnicodeEncoding : public Encoding {
  ZQ_CLASS(UnicodeEncoding, Encoding)

 public:
  UnicodeEncoding() : Encoding(false) {}

  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view chars) const override;
  int GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(std::u16string_view chars) const override;
  int GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes, int index, int count) const override;
  std::u16string GetWideString(const TBytes& bytes, int index, int count) const override;
  int GetMaxByteCount(int charCount) const override { return 2 * charCount; }
  int GetMaxCharCount(int byteCount) const override { return static_cast<int>(static_cast<uint32_t>(byteCount) / 2); }
};

class BigEndianUnicodeEncoding : public UnicodeEncoding {
  ZQ_CLASS(BigEndianUnicodeEncoding, UnicodeEncoding)

 public:
  using UnicodeEncoding::GetBytes;
  using UnicodeEncoding::GetWideString;
  int GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  std::u16string GetWideString(const TBytes& bytes, int index, int count) const override;
};

class UTF8Encoding : public Encoding {
  ZQ_CLASS(UTF8Encoding, Encoding)

 public:
  UTF8Encoding() : Encoding(false) {}

  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view chars) const override;
  int GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  TBytes GetBytes(std::u16string_view chars) const override;
  int GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes, int byteIndex) const override;
  std::string GetAnsiString(const TBytes& bytes, int index, int count) const override;
  std::u16string GetWideString(const TBytes& bytes, int index, int count) const override;
  int GetMaxByteCount(int charCount) const override { return 3 * charCount; }
};

}  // namespace zq
