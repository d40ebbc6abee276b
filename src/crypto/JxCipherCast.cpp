// CAST-128 (RFC 2144): a 16-round (12 for keys of 80 bits or fewer) Feistel
// cipher on 64-bit blocks read as two big-endian words.
//
// Invariants: the key is zero-padded to 16 bytes before the schedule runs;
// the schedule holds the 16 masking subkeys then the 16 rotation subkeys
// (only their low five bits are kept); Rounds is fixed by the key length at
// key set-up, and decryption runs the same subkeys in reverse round order.
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxWordHelpers.h"

namespace zq {

namespace {

constexpr uint32_t kS[8][256] = {
#include "crypto/JxCipherCastTables.inc"
};

inline uint32_t Rotl(uint32_t x, uint32_t s) { return s == 0 ? x : (x << s) | (x >> (32 - s)); }

// The three round functions; the round number modulo 3 picks one.
inline uint32_t F(uint32_t d, uint32_t km, uint32_t kr, int kind) {
  uint32_t i;
  switch (kind) {
    case 0: i = Rotl(km + d, kr); break;
    case 1: i = Rotl(km ^ d, kr); break;
    default: i = Rotl(km - d, kr); break;
  }
  const uint32_t a = kS[0][i >> 24], b = kS[1][(i >> 16) & 0xFF], c = kS[2][(i >> 8) & 0xFF], e = kS[3][i & 0xFF];
  switch (kind) {
    case 0: return ((a ^ b) - c) + e;
    case 1: return ((a - b) + c) ^ e;
    default: return ((a + b) ^ c) - e;
  }
}

// One step of the key schedule's state update: dst word `w` (bytes 4w..4w+3)
// := src word `from` XOR S5[dst/src byte] ... XOR S8[...] XOR the extra box
// term. Byte indexes below 16 name the array being written, 16 and up the
// array read (minus 16).
struct TMixStep {
  uint8_t w, from;
  uint8_t idx[4];  // for S5, S6, S7, S8
  uint8_t box, extra;
};

// z from x, then x from z (RFC 2144, section 2.4).
constexpr TMixStep kZfromX[4] = {{0, 0, {29, 31, 28, 30}, 6, 24},
                                 {1, 2, {0, 2, 1, 3}, 7, 26},
                                 {2, 3, {7, 6, 5, 4}, 4, 25},
                                 {3, 1, {10, 9, 11, 8}, 5, 27}};
constexpr TMixStep kXfromZ[4] = {{0, 2, {21, 23, 20, 22}, 6, 16},
                                 {1, 0, {0, 2, 1, 3}, 7, 18},
                                 {2, 1, {7, 6, 5, 4}, 4, 17},
                                 {3, 3, {10, 9, 11, 8}, 5, 19}};

// Subkeys from the state just written: S5[a] ^ S6[b] ^ S7[c] ^ S8[d] and a
// fifth term whose box cycles S5..S8 across each group of four.
constexpr uint8_t kKeysFromZ[2][4][5] = {{{8, 9, 7, 6, 2}, {10, 11, 5, 4, 6}, {12, 13, 3, 2, 9}, {14, 15, 1, 0, 12}},
                                         {{3, 2, 12, 13, 9}, {1, 0, 14, 15, 12}, {7, 6, 8, 9, 2}, {5, 4, 10, 11, 6}}};
constexpr uint8_t kKeysFromX[2][4][5] = {{{3, 2, 12, 13, 8}, {1, 0, 14, 15, 13}, {7, 6, 8, 9, 3}, {5, 4, 10, 11, 7}},
                                         {{8, 9, 7, 6, 3}, {10, 11, 5, 4, 7}, {12, 13, 3, 2, 8}, {14, 15, 1, 0, 13}}};

void Mix(uint8_t* dst, const uint8_t* src, const TMixStep (&steps)[4]) {
  for (const TMixStep& s : steps) {
    auto byteAt = [&](uint8_t i) { return i < 16 ? dst[i] : src[i - 16]; };
    uint32_t v = ReadUInt32BE(src, 4 * s.from) ^ kS[4][byteAt(s.idx[0])] ^ kS[5][byteAt(s.idx[1])] ^
                 kS[6][byteAt(s.idx[2])] ^ kS[7][byteAt(s.idx[3])] ^ kS[s.box][byteAt(s.extra)];
    WriteUInt32BE(v, dst, 4 * s.w);
  }
}

void Subkeys(const uint8_t* st, const uint8_t (&rows)[4][5], uint32_t* out) {
  for (int k = 0; k < 4; ++k) {
    const uint8_t* r = rows[k];
    out[k] = kS[4][st[r[0]]] ^ kS[5][st[r[1]]] ^ kS[6][st[r[2]]] ^ kS[7][st[r[3]]] ^ kS[4 + k][st[r[4]]];
  }
}

}  // namespace

void TCipher_Cast128::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  Rounds = key.size() <= 10 ? 12 : 16;
  uint8_t x[16] = {}, z[16];
  std::memcpy(x, key.data(), key.size());
  uint32_t k[32];
  // Two passes of the schedule give K1..K16 (masking) and K17..K32 (rotation).
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t* out = k + 16 * pass;
    Mix(z, x, kZfromX);
    Subkeys(z, kKeysFromZ[0], out);
    Mix(x, z, kXfromZ);
    Subkeys(x, kKeysFromX[0], out + 4);
    Mix(z, x, kZfromX);
    Subkeys(z, kKeysFromZ[1], out + 8);
    Mix(x, z, kXfromZ);
    Subkeys(x, kKeysFromX[1], out + 12);
  }
  uint32_t* ks = keySchedule_.data();
  for (int i = 0; i < 16; ++i) {
    ks[i] = k[i];
    ks[16 + i] = k[16 + i] & 31;
  }
  SecureZero(k, sizeof k);
  SecureZero(x, sizeof x);
  SecureZero(z, sizeof z);
  FinishKeySetup(ivSource);
}

void TCipher_Cast128::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  const uint32_t* ks = keySchedule_.data();
  uint32_t l = ReadUInt32BE(p, 0), r = ReadUInt32BE(p, 4);
  for (int i = 0; i < Rounds; ++i) {
    const uint32_t t = r;
    r = l ^ F(r, ks[i], ks[16 + i], i % 3);
    l = t;
  }
  WriteUInt32BE(r, p, 0);
  WriteUInt32BE(l, p, 4);
}

void TCipher_Cast128::DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  const uint32_t* ks = keySchedule_.data();
  uint32_t l = ReadUInt32BE(p, 0), r = ReadUInt32BE(p, 4);
  for (int i = Rounds - 1; i >= 0; --i) {
    const uint32_t t = r;
    r = l ^ F(r, ks[i], ks[16 + i], i % 3);
    l = t;
  }
  WriteUInt32BE(r, p, 0);
  WriteUInt32BE(l, p, 4);
}

}  // namespace zq
