// The digests and random bytes the authentication plugins and the RSA helper
// take from the cryptography library, behind one narrow seam so that the
// plugin code reads as the protocol does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "support/SysUtils.h"

namespace zq {

// A borrowed run of bytes.
struct TByteRange {
  const uint8_t* data = nullptr;
  size_t size = 0;
  TByteRange() = default;
  TByteRange(const uint8_t* d, size_t n) : data(d), size(n) {}
  TByteRange(std::string_view s) : data(reinterpret_cast<const uint8_t*>(s.data())), size(s.size()) {}
  TByteRange(const TBytes& b) : data(b.data()), size(b.size()) {}
  template <size_t N>
  TByteRange(const std::array<uint8_t, N>& a) : data(a.data()), size(N) {}
};

// Digest of the concatenated parts.
TBytes MySqlSha1(std::initializer_list<TByteRange> parts);
TBytes MySqlSha256(std::initializer_list<TByteRange> parts);

// count bytes from the library's random generator.
void MySqlRandomBytes(uint8_t* buffer, size_t count);

// m^e mod n over unsigned big-endian numbers, written as exactly as many
// bytes as n has.
TBytes MySqlRsaPublic(const TBytes& m, const TBytes& e, const TBytes& n);

}  // namespace zq
