// The scalar Poly1305 step shared by the cipher and its vector code: the
// 130-bit accumulator in 44/44/42-bit limbs multiplied by r modulo
// 2^130 - 5. Internal to the ChaCha20-Poly1305 units.
#pragma once

#include <cstdint>

namespace zq::poly1305 {

inline constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1, kMask42 = (uint64_t{1} << 42) - 1;

// h := h * r mod 2^130 - 5, carried so that h0 and h2 fit their limbs and
// h1 exceeds 44 bits by at most a small carry.
inline void MulMod(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1, uint64_t r2) {
  using u128 = unsigned __int128;
  const uint64_t s1 = r1 * 20, s2 = r2 * 20;  // limbs past 2^130 fold back times 5 (x4 for the limb offset)
  const u128 d0 = u128{h0} * r0 + u128{h1} * s2 + u128{h2} * s1;
  u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s2;
  u128 d2 = u128{h0} * r2 + u128{h1} * r1 + u128{h2} * r0;
  uint64_t c = static_cast<uint64_t>(d0 >> 44);
  h0 = static_cast<uint64_t>(d0) & kMask44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h1 = static_cast<uint64_t>(d1) & kMask44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h2 = static_cast<uint64_t>(d2) & kMask42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
}

}  // namespace zq::poly1305
