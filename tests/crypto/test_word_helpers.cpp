// Word and byte helpers: the edge cases of rotation, swaps, XOR of key
// streams, the LCG mixer, comparisons and fixed-order stores.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/JxWordHelpers.h"

using namespace zq;

TEST(WordHelpers, RotateAndSwap) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(ReverseNibble(0x01), 0x08);
  EXPECT_EQ(ReverseNibble(0xF6), 0x06);
  EXPECT_EQ(ByteSwap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);

  uint32_t w[3] = {0x01020304u, 0xA1B2C3D4u, 0x11223344u};
  ByteSwapArray32(w, w, 3);
  EXPECT_EQ(w[0], 0x04030201u);
  EXPECT_EQ(w[2], 0x44332211u);
  uint64_t q[2] = {0x0102030405060708ull, 1}, r[2];
  ByteSwapArray64(q, r, 2);
  EXPECT_EQ(r[0], 0x0807060504030201ull);
  EXPECT_EQ(r[1], 0x0100000000000000ull);
}

TEST(WordHelpers, XorWordsTouchesOnlyItsRange) {
  uint8_t buf[16] = {};
  const uint8_t key[7] = {1, 2, 3, 4, 5, 6, 7};
  XorWords(buf, 1, key, 7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], (i >= 4 && i <= 10) ? key[i - 4] : 0) << i;
  XorWords(nullptr, 0, key, 7);  // no buffer: nothing happens
}

TEST(WordHelpers, LcgScramble) {
  uint8_t abc[3] = {'a', 'b', 'c'};
  EXPECT_EQ(LcgScramble(0, abc, 3), 0xB9DDB3CFu);
  EXPECT_EQ(abc[0], 0x0B);
  EXPECT_EQ(abc[1], 0x6F);
  EXPECT_EQ(abc[2], 0xB9);
  uint8_t zeros[3] = {};
  LcgScramble(0, zeros, 3);
  EXPECT_EQ(zeros[0], 0x00);
  EXPECT_EQ(zeros[1], 0x08);
  EXPECT_EQ(zeros[2], 0xDC);
  EXPECT_EQ(LcgScramble(1234, nullptr, 3), 1234u);
}

TEST(WordHelpers, Comparisons) {
  EXPECT_EQ(MemCompare("abc", "abd", 3), 1);
  EXPECT_EQ(MemCompare("abd", "abc", 3), -1);
  EXPECT_EQ(MemCompare("abc", "abd", 2), 0);
  uint8_t a[32], b[32];
  for (int i = 0; i < 32; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(ConstantTimeCompare(a, b, 32), 0u);
  b[31] ^= 0x10;
  EXPECT_NE(ConstantTimeCompare(a, b, 32), 0u);
  b[31] ^= 0x10;
  b[0] ^= 0x80;
  EXPECT_NE(ConstantTimeCompare(a, b, 32), 0u);
  EXPECT_EQ(ConstantTimeCompare(a, b, 0), 0u);
}

TEST(WordHelpers, ReverseBytes) {
  uint8_t b[5] = {1, 2, 3, 4, 5};
  ReverseBytes(b, 0, 0);
  ReverseBytes(b, 2, 1);
  EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04\x05", 5), 0);
  ReverseBytes(b, 1, 3);
  EXPECT_EQ(std::memcmp(b, "\x01\x04\x03\x02\x05", 5), 0);
  ReverseBytes(b, 0, 5);
  EXPECT_EQ(std::memcmp(b, "\x05\x02\x03\x04\x01", 5), 0);
}

TEST(WordHelpers, FixedOrderStores) {
  uint8_t b[12] = {};
  WriteUInt32LE(0x11223344u, b, 1);
  EXPECT_EQ(std::memcmp(b + 1, "\x44\x33\x22\x11", 4), 0);
  WriteUInt32BE(0x11223344u, b, 3);
  EXPECT_EQ(std::memcmp(b + 3, "\x11\x22\x33\x44", 4), 0);
  EXPECT_EQ(ReadUInt32BE(b, 3), 0x11223344u);
  const uint64_t v = 0xF123456789ABCDEFull;
  WriteUInt64BE(v, b, 3);
  EXPECT_EQ(b[3], 0xF1);
  EXPECT_EQ(b[10], 0xEF);
  EXPECT_EQ(ReadUInt64BE(b, 3), v);
  WriteUInt64LE(v, b, 2);
  EXPECT_EQ(ReadUInt64LE(b, 2), v);
  EXPECT_EQ(b[2], 0xEF);
}
