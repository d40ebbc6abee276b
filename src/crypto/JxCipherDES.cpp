// DES (FIPS 46-3) and Triple DES (encrypt-decrypt-encrypt, keying options
// 1 and 2). Built from the standard's tables: the eight S-boxes are folded
// with the permutation P into eight 64-entry tables, and the initial and
// final permutations into byte-indexed tables, all computed at compile time.
//
// Invariants: bit 1 of the standard is the most significant bit of a
// block's first byte; a round key is stored as two words of four 6-bit
// groups (groups 1-4, then 5-8); the decryption schedule is the encryption
// schedule in reverse round order. Parity bits are ignored (PC-1 drops
// them) and no weak-key check is made.
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxWordHelpers.h"

namespace zq {

namespace {

constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Bit `pos` (1-based, from the most significant end) of an n-bit value.
constexpr uint64_t Bit(uint64_t v, int pos, int n) { return (v >> (n - pos)) & 1; }

// The standard's permutation tables: output bit i is input bit table[i - 1].
constexpr uint64_t Permute(uint64_t v, const uint8_t* table, int outBits, int inBits) {
  uint64_t r = 0;
  for (int i = 0; i < outBits; ++i) r = (r << 1) | Bit(v, table[i], inBits);
  return r;
}

struct DesTables {
  uint32_t sp[8][64]{};
  uint64_t ip[8][256]{};  // by byte position (0 = first byte) and value
  uint64_t fp[8][256]{};
};

constexpr DesTables MakeTables() {
  DesTables t;
  uint8_t fpTable[64]{};
  for (int i = 0; i < 64; ++i) fpTable[kIP[i] - 1] = static_cast<uint8_t>(i + 1);  // FP = IP^-1
  for (int s = 0; s < 8; ++s)
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 0xF;
      const uint64_t out = uint64_t{kS[s][row][col]} << (28 - 4 * s);
      t.sp[s][v] = static_cast<uint32_t>(Permute(out, kP, 32, 32));
    }
  for (int b = 0; b < 8; ++b)
    for (int v = 0; v < 256; ++v) {
      const uint64_t in = uint64_t(v) << (56 - 8 * b);
      t.ip[b][v] = Permute(in, kIP, 64, 64);
      t.fp[b][v] = Permute(in, fpTable, 64, 64);
    }
  return t;
}

constexpr DesTables kDes = MakeTables();

inline uint64_t ByTable(const uint64_t (&t)[8][256], uint64_t x) {
  uint64_t r = 0;
  for (int b = 0; b < 8; ++b) r |= t[b][(x >> (56 - 8 * b)) & 0xFF];
  return r;
}

inline uint32_t RoundF(uint32_t r, uint32_t ka, uint32_t kb) {
  uint32_t out = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t k = i < 4 ? (ka >> (18 - 6 * i)) : (kb >> (18 - 6 * (i - 4)));
    out ^= kDes.sp[i][(RotateRight32(r, static_cast<unsigned>(27 - 4 * i) & 31u) ^ k) & 0x3F];
  }
  return out;
}

// One DES pass over a block (64-bit, bit 1 most significant) with the 32
// schedule words at ks.
uint64_t DesCrypt(const uint32_t* ks, uint64_t block) {
  const uint64_t x = ByTable(kDes.ip, block);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  for (int round = 0; round < 16; ++round) {
    const uint32_t t = r;
    r = l ^ RoundF(r, ks[2 * round], ks[2 * round + 1]);
    l = t;
  }
  return ByTable(kDes.fp, (uint64_t{r} << 32) | l);
}

// The encryption schedule of an 8-byte key into enc, the decryption
// schedule (rounds reversed) into dec.
void DesSchedule(const uint8_t* key, uint32_t* enc, uint32_t* dec) {
  const uint64_t k = ReadUInt64BE(key, 0);
  const uint64_t cd = Permute(k, kPC1, 56, 64);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xFFFFFFF);
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
    }
    const uint64_t sub = Permute((uint64_t{c} << 28) | d, kPC2, 48, 56);
    enc[2 * round] = static_cast<uint32_t>(sub >> 24);
    enc[2 * round + 1] = static_cast<uint32_t>(sub & 0xFFFFFF);
  }
  for (int round = 0; round < 16; ++round) {
    dec[2 * round] = enc[2 * (15 - round)];
    dec[2 * round + 1] = enc[2 * (15 - round) + 1];
  }
}

inline void RunBlock(uint8_t* block, const uint32_t* a, const uint32_t* b, const uint32_t* c) {
  uint64_t x = ReadUInt64BE(block, 0);
  x = DesCrypt(a, x);
  if (b != nullptr) x = DesCrypt(c, DesCrypt(b, x));
  WriteUInt64BE(x, block, 0);
}

}  // namespace

void TCipher_1DES::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  DesSchedule(key.data(), keySchedule_.data(), keySchedule_.data() + 32);
  FinishKeySetup(ivSource);
}

void TCipher_1DES::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  RunBlock(data + 4 * static_cast<ptrdiff_t>(wordIndex), keySchedule_.data(), nullptr, nullptr);
}

void TCipher_1DES::DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  RunBlock(data + 4 * static_cast<ptrdiff_t>(wordIndex), keySchedule_.data() + 32, nullptr, nullptr);
}

// Six schedules: encrypt K1, decrypt K2, encrypt K3, decrypt K3, encrypt
// K2, decrypt K1. A 16-byte key is K1 || K2 with K3 = K1.
void TCipher_3DES::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  uint32_t* ks = keySchedule_.data();
  const uint8_t* k1 = key.data();
  const uint8_t* k2 = key.data() + 8;
  const uint8_t* k3 = key.size() == 24 ? key.data() + 16 : k1;
  DesSchedule(k1, ks, ks + 160);
  DesSchedule(k2, ks + 128, ks + 32);
  DesSchedule(k3, ks + 64, ks + 96);
  FinishKeySetup(ivSource);
}

void TCipher_3DES::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  const uint32_t* ks = keySchedule_.data();
  RunBlock(data + 4 * static_cast<ptrdiff_t>(wordIndex), ks, ks + 32, ks + 64);
}

void TCipher_3DES::DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  const uint32_t* ks = keySchedule_.data();
  RunBlock(data + 4 * static_cast<ptrdiff_t>(wordIndex), ks + 96, ks + 128, ks + 160);
}

}  // namespace zq
