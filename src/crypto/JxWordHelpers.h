// Word and byte helpers shared by the hashes, ciphers, the random generator
// and the packet layers: rotations, byte swaps, XOR of key streams, the LCG
// byte mixer, comparisons and fixed-order word stores.
//
// Invariants: no routine checks bounds (the caller passes buffers large
// enough); unaligned memory is always reached through memcpy, so any byte
// address is valid. ConstantTimeCompare reads every byte whatever the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq {

inline uint32_t RotateLeft32(uint32_t value, uint8_t shift) {
  const unsigned s = shift & 31u;
  return (value << s) | (value >> ((32u - s) & 31u));
}

inline uint32_t RotateRight32(uint32_t value, unsigned shift) {
  return (value >> (shift & 31u)) | (value << ((32u - shift) & 31u));
}

inline uint64_t RotateRight64(uint64_t value, unsigned shift) {
  return (value >> (shift & 63u)) | (value << ((64u - shift) & 63u));
}

inline uint8_t ReverseNibble(uint8_t value) {
  return static_cast<uint8_t>(((value & 1u) << 3) | ((value & 2u) << 1) | ((value & 4u) >> 1) |
                              ((value & 8u) >> 3));
}

inline uint32_t ByteSwap32(uint32_t value) { return __builtin_bswap32(value); }
inline uint64_t ByteSwap64(uint64_t value) { return __builtin_bswap64(value); }

inline void ByteSwapArray32(const void* source, void* dest, int32_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, s + 4 * static_cast<size_t>(i), 4);
    w = ByteSwap32(w);
    std::memcpy(d + 4 * static_cast<size_t>(i), &w, 4);
  }
}

inline void ByteSwapArray64(const void* source, void* dest, int32_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i < count; ++i) {
    uint64_t w;
    std::memcpy(&w, s + 8 * static_cast<size_t>(i), 8);
    w = ByteSwap64(w);
    std::memcpy(d + 8 * static_cast<size_t>(i), &w, 8);
  }
}

// XORs count bytes of keyStream into buffer from byte 4 * wordOffset, a
// 32-bit word at a time and the tail byte by byte.
inline void XorWords(void* buffer, int32_t wordOffset, const void* keyStream, int32_t count) {
  if (buffer == nullptr || count <= 0) return;
  auto* b = static_cast<uint8_t*>(buffer) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const auto* k = static_cast<const uint8_t*>(keyStream);
  const int32_t words = count / 4;
  for (int32_t i = 0; i < words; ++i) {
    uint32_t x, y;
    std::memcpy(&x, b + 4 * i, 4);
    std::memcpy(&y, k + 4 * i, 4);
    x ^= y;
    std::memcpy(b + 4 * i, &x, 4);
  }
  for (int32_t j = 4 * words; j < count; ++j) b[j] ^= k[j];
}

// The byte mixer of the random generator: each byte is folded into a 32-bit
// LCG state and replaced by the state's top byte. Returns the final state.
inline uint32_t LcgScramble(uint32_t x, void* buffer, int32_t count) {
  if (buffer == nullptr) return x;
  auto* b = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < count; ++i) {
    x = (x ^ b[i]) * 134775813u + 1u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return x;
}

// 0 when equal, else b[i] - a[i] at the first difference (second minus first).
inline int MemCompare(const void* a, const void* b, int32_t count) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < count; ++i)
    if (pa[i] != pb[i]) return static_cast<int>(pb[i]) - static_cast<int>(pa[i]);
  return 0;
}

// OR of a[i] ^ b[i] over every byte; the empty asm keeps the compiler from
// turning the loop into one that stops at the first difference.
inline uint32_t ConstantTimeCompare(const void* a, const void* b, int32_t count) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  uint32_t acc = 0;
  for (int32_t i = 0; i < count; ++i) {
    acc |= static_cast<uint32_t>(pa[i] ^ pb[i]);
    __asm__ volatile("" : "+r"(acc));
  }
  return acc;
}

inline void ReverseBytes(void* buffer, int32_t offset, int32_t count) {
  if (count < 2) return;
  auto* p = static_cast<uint8_t*>(buffer) + offset;
  for (int32_t i = 0, j = count - 1; i < j; ++i, --j) {
    const uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

inline void WriteUInt32LE(uint32_t value, void* bytes, int32_t offset) {
  auto* p = static_cast<uint8_t*>(bytes) + offset;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t ReadUInt32LE(const void* bytes, int32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = ByteSwap32(v);
  return v;
}

inline uint32_t ReadUInt32BE(const void* bytes, int32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = ByteSwap32(v);
  return v;
}

inline void WriteUInt32BE(uint32_t value, void* bytes, int32_t offset) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) value = ByteSwap32(value);
  std::memcpy(static_cast<uint8_t*>(bytes) + offset, &value, 4);
}

inline uint64_t ReadUInt64LE(const void* bytes, int32_t offset) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = ByteSwap64(v);
  return v;
}

inline void WriteUInt64LE(uint64_t value, void* bytes, int32_t offset) {
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) value = ByteSwap64(value);
  std::memcpy(static_cast<uint8_t*>(bytes) + offset, &value, 8);
}

inline uint64_t ReadUInt64BE(const void* bytes, int32_t offset) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = ByteSwap64(v);
  return v;
}

inline void WriteUInt64BE(uint64_t value, void* bytes, int32_t offset) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) value = ByteSwap64(value);
  std::memcpy(static_cast<uint8_t*>(bytes) + offset, &value, 8);
}

// Overwrites memory with zeros in a way the optimiser cannot drop, for key
// material about to be released.
inline void SecureZero(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace zq
