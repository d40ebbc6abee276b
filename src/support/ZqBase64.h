// Base64 of RFC 4648 (alphabet A-Z a-z 0-9 + /, "=" padding), text and
// bytes both held as TBytes.
//
// Encoding pads to a multiple of 4 characters and inserts no line breaks.
// Decoding is lenient by design: characters outside the alphabet (line
// breaks, blanks, the URL-safe "-" and "_", bytes above 127) are skipped,
// the first "=" ends the input, a missing pad is accepted and bits that do
// not fill a byte at the end are dropped; it never fails.
// The offset forms raise ArgumentException for a range outside the array.
#pragma once

#include <cstdint>
#include <span>

#include "support/SysUtils.h"

namespace zq {

struct TBase64 {
  static TBytes Encode(std::span<const uint8_t> data);
  static TBytes Encode(const TBytes& data) { return Encode(std::span<const uint8_t>(data)); }
  static TBytes Encode(const TBytes& data, int64_t offset, int64_t count);

  static TBytes Decode(std::span<const uint8_t> text);
  static TBytes Decode(const TBytes& text) { return Decode(std::span<const uint8_t>(text)); }
  static TBytes Decode(const TBytes& text, int64_t offset, int64_t count);
};

}  // namespace zq
