// X25519 and Ed25519 over GF(2^255 - 19).
//
// Field elements: five limbs of 51 bits (value sum v[i] * 2^(51i)). Every
// operation leaves its result loosely reduced (each limb below 2^52), which
// keeps all products of the multiplication inside 128 bits and lets
// subtraction add 2p without underflow. Only ToBytes reduces canonically.
//
// Edwards points (-x^2 + y^2 = 1 + d x^2 y^2) use extended coordinates
// (X : Y : Z : T) with x = X/Z, y = Y/Z, xy = T/Z and the unified formulas
// of Hisil, Wong, Carter and Dawson (2008) for a = -1; an addition first
// yields its four factors E, F, G, H (the "completed" form), from which the
// projective or extended result takes three or four products.
//
// The constants (d, 2d, sqrt(-1), the base point and its multiples) are
// computed from their definitions on first use, not pasted in.
#include "crypto/JxCurve25519.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/JxFixedField.h"
#include "crypto/JxHash.h"
#include "support/ProcessLocks.h"

// Scalar code only: vectorised, the limb selections and carries reload
// freshly stored 64-bit limbs as 128-bit words and stall on store
// forwarding.
#pragma GCC optimize("no-tree-vectorize")

namespace zq {

namespace {

// --- field -------------------------------------------------------------------

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

constexpr Fe kFeZero{{0, 0, 0, 0, 0}};
constexpr Fe kFeOne{{1, 0, 0, 0, 0}};

inline void Carry(Fe& h) {
  uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += 19 * c;
}

inline void FeAdd(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  Carry(h);
}

// f + 2p - g: each limb of 2p exceeds every loosely reduced limb.
inline void FeSub(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAull - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFEull - g.v[i];
  Carry(h);
}

inline void FeNeg(Fe& h, const Fe& f) { FeSub(h, kFeZero, f); }

inline void FeCarryWide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t h0 = (static_cast<uint64_t>(r0) & kMask51) + 19 * static_cast<uint64_t>(r4 >> 51);
  h.v[1] = (static_cast<uint64_t>(r1) & kMask51) + (h0 >> 51);
  h.v[0] = h0 & kMask51;
  h.v[2] = static_cast<uint64_t>(r2) & kMask51;
  h.v[3] = static_cast<uint64_t>(r3) & kMask51;
  h.v[4] = static_cast<uint64_t>(r4) & kMask51;
}

inline void FeMul(Fe& h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = static_cast<u128>(f0) * g0 + static_cast<u128>(f1) * g4_19 + static_cast<u128>(f2) * g3_19 +
                  static_cast<u128>(f3) * g2_19 + static_cast<u128>(f4) * g1_19;
  const u128 r1 = static_cast<u128>(f0) * g1 + static_cast<u128>(f1) * g0 + static_cast<u128>(f2) * g4_19 +
                  static_cast<u128>(f3) * g3_19 + static_cast<u128>(f4) * g2_19;
  const u128 r2 = static_cast<u128>(f0) * g2 + static_cast<u128>(f1) * g1 + static_cast<u128>(f2) * g0 +
                  static_cast<u128>(f3) * g4_19 + static_cast<u128>(f4) * g3_19;
  const u128 r3 = static_cast<u128>(f0) * g3 + static_cast<u128>(f1) * g2 + static_cast<u128>(f2) * g1 +
                  static_cast<u128>(f3) * g0 + static_cast<u128>(f4) * g4_19;
  const u128 r4 = static_cast<u128>(f0) * g4 + static_cast<u128>(f1) * g3 + static_cast<u128>(f2) * g2 +
                  static_cast<u128>(f3) * g1 + static_cast<u128>(f4) * g0;
  FeCarryWide(h, r0, r1, r2, r3, r4);
}

inline void FeSqr(Fe& h, const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
  const u128 r0 = static_cast<u128>(f0) * f0 + static_cast<u128>(f1_2) * f4_19 + static_cast<u128>(2 * f2) * f3_19;
  const u128 r1 = static_cast<u128>(f0_2) * f1 + static_cast<u128>(2 * f2) * f4_19 + static_cast<u128>(f3) * f3_19;
  const u128 r2 = static_cast<u128>(f0_2) * f2 + static_cast<u128>(f1) * f1 + static_cast<u128>(2 * f3) * f4_19;
  const u128 r3 = static_cast<u128>(f0_2) * f3 + static_cast<u128>(f1_2) * f2 + static_cast<u128>(f4) * f4_19;
  const u128 r4 = static_cast<u128>(f0_2) * f4 + static_cast<u128>(f1_2) * f3 + static_cast<u128>(f2) * f2;
  FeCarryWide(h, r0, r1, r2, r3, r4);
}

inline void FeSqrN(Fe& h, const Fe& f, int n) {
  FeSqr(h, f);
  for (int i = 1; i < n; ++i) FeSqr(h, h);
}

inline void FeMulSmall(Fe& h, const Fe& f, uint64_t k) {
  FeCarryWide(h, static_cast<u128>(f.v[0]) * k, static_cast<u128>(f.v[1]) * k, static_cast<u128>(f.v[2]) * k,
              static_cast<u128>(f.v[3]) * k, static_cast<u128>(f.v[4]) * k);
}

// Bit 255 is ignored.
void FeFromBytes(Fe& h, const uint8_t s[32]) {
  const auto load = [s](int at) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | s[at + i];
    return x;
  };
  h.v[0] = load(0) & kMask51;
  h.v[1] = (load(6) >> 3) & kMask51;
  h.v[2] = (load(12) >> 6) & kMask51;
  h.v[3] = (load(19) >> 1) & kMask51;
  h.v[4] = (load(24) >> 12) & kMask51;
}

// The canonical encoding (value below p).
void FeToBytes(uint8_t s[32], const Fe& f) {
  Fe h = f;
  Carry(h);
  Carry(h);  // now each limb < 2^51 and the value < 2^255 + small
  // q = 1 exactly when h >= p, found by adding 19 and watching bit 255.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  h.v[4] &= kMask51;
  const uint64_t w0 = h.v[0] | (h.v[1] << 51);
  const uint64_t w1 = (h.v[1] >> 13) | (h.v[2] << 38);
  const uint64_t w2 = (h.v[2] >> 26) | (h.v[3] << 25);
  const uint64_t w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  const uint64_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
}

// r = mask ? g : r; swap under mask.
inline void FeSelect(Fe& r, const Fe& g, uint64_t mask) {
  for (int i = 0; i < 5; ++i) r.v[i] ^= (r.v[i] ^ g.v[i]) & mask;
}
inline void FeSwap(Fe& f, Fe& g, uint64_t mask) {
  for (int i = 0; i < 5; ++i) {
    const uint64_t x = (f.v[i] ^ g.v[i]) & mask;
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
}

bool FeIsZero(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t x = 0;
  for (uint8_t b : s) x |= b;
  return x == 0;
}
bool FeIsNegative(const Fe& f) {  // the low bit of the canonical value
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}
bool FeEqual(const Fe& f, const Fe& g) {
  Fe d;
  FeSub(d, f, g);
  return FeIsZero(d);
}

// z^(2^250 - 1) and z^11, the common part of the two exponentiations.
void FePow250(Fe& z250, Fe& z11, const Fe& z) {
  Fe z2, z9, t, z5, z10, z20, z40, z50, z100, z200;
  FeSqr(z2, z);
  FeSqrN(t, z2, 2);
  FeMul(z9, t, z);
  FeMul(z11, z9, z2);
  FeSqr(t, z11);
  FeMul(z5, t, z9);  // 2^5 - 1
  FeSqrN(t, z5, 5);
  FeMul(z10, t, z5);  // 2^10 - 1
  FeSqrN(t, z10, 10);
  FeMul(z20, t, z10);
  FeSqrN(t, z20, 20);
  FeMul(z40, t, z20);
  FeSqrN(t, z40, 10);
  FeMul(z50, t, z10);
  FeSqrN(t, z50, 50);
  FeMul(z100, t, z50);
  FeSqrN(t, z100, 100);
  FeMul(z200, t, z100);
  FeSqrN(t, z200, 50);
  FeMul(z250, t, z50);  // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21): the inverse (0 for 0).
void FeInvert(Fe& r, const Fe& z) {
  Fe z250, z11, t;
  FePow250(z250, z11, z);
  FeSqrN(t, z250, 5);
  FeMul(r, t, z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), for the square roots of decoding.
void FePow22523(Fe& r, const Fe& z) {
  Fe z250, z11, t;
  FePow250(z250, z11, z);
  FeSqrN(t, z250, 2);
  FeMul(r, t, z);
}

// --- Edwards points ------------------------------------------------------------

struct PointP2 {  // projective (X : Y : Z)
  Fe X, Y, Z;
};
struct PointP3 {  // extended (X : Y : Z : T), T = XY/Z
  Fe X, Y, Z, T;
};
struct PointP1 {  // completed: the factors of an addition's result
  Fe E, F, G, H;
};
struct PointCached {  // a summand: Y + X, Y - X, Z, 2d T
  Fe YplusX, YminusX, Z, T2d;
};
struct PointPrecomp {  // an affine summand: y + x, y - x, 2d x y
  Fe yplusx, yminusx, xy2d;
};

struct Constants {
  Fe d, d2, sqrtm1;
  PointP3 base;
  PointPrecomp baseTable[32][8];  // (j + 1) * 16^(2i) * B
  PointPrecomp baseOdd[8];        // (2j + 1) * B
};

const Constants& Consts();

void ToP2(PointP2& r, const PointP1& p) {
  FeMul(r.X, p.E, p.F);
  FeMul(r.Y, p.G, p.H);
  FeMul(r.Z, p.F, p.G);
}
void ToP3(PointP3& r, const PointP1& p) {
  FeMul(r.X, p.E, p.F);
  FeMul(r.Y, p.G, p.H);
  FeMul(r.Z, p.F, p.G);
  FeMul(r.T, p.E, p.H);
}
void ToCached(PointCached& r, const PointP3& p) {
  FeAdd(r.YplusX, p.Y, p.X);
  FeSub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  FeMul(r.T2d, p.T, Consts().d2);
}
void P3Identity(PointP3& p) {
  p.X = kFeZero;
  p.Y = kFeOne;
  p.Z = kFeOne;
  p.T = kFeZero;
}
void PrecompIdentity(PointPrecomp& p) {
  p.yplusx = kFeOne;
  p.yminusx = kFeOne;
  p.xy2d = kFeZero;
}

// Doubling with a = -1: A = X^2, B = Y^2, C = 2Z^2, E = (X + Y)^2 - A - B,
// G = B - A, F = G - C, H = -A - B.
void Dbl(PointP1& r, const PointP2& p) {
  Fe a, b, c, s;
  FeSqr(a, p.X);
  FeSqr(b, p.Y);
  FeSqr(c, p.Z);
  FeAdd(c, c, c);
  FeAdd(s, p.X, p.Y);
  FeSqr(s, s);
  Fe ab;
  FeAdd(ab, a, b);
  FeSub(r.E, s, ab);
  FeSub(r.G, b, a);
  FeSub(r.F, r.G, c);
  FeNeg(r.H, ab);
}
void DblP3(PointP1& r, const PointP3& p) {
  const PointP2 q{p.X, p.Y, p.Z};
  Dbl(r, q);
}

// p + q: A = (Y1 - X1)(Y2 - X2), B = (Y1 + X1)(Y2 + X2), C = T1 2d T2,
// D = 2 Z1 Z2; E = B - A, F = D - C, G = D + C, H = B + A. With negate the
// summand is -q (its Y + X and Y - X trade places, 2dT changes sign).
void AddCached(PointP1& r, const PointP3& p, const PointCached& q, bool negate) {
  Fe a, b, c, d, t;
  FeSub(t, p.Y, p.X);
  FeMul(a, t, negate ? q.YplusX : q.YminusX);
  FeAdd(t, p.Y, p.X);
  FeMul(b, t, negate ? q.YminusX : q.YplusX);
  FeMul(c, p.T, q.T2d);
  FeMul(d, p.Z, q.Z);
  FeAdd(d, d, d);
  FeSub(r.E, b, a);
  FeAdd(r.H, b, a);
  if (negate) {
    FeAdd(r.F, d, c);
    FeSub(r.G, d, c);
  } else {
    FeSub(r.F, d, c);
    FeAdd(r.G, d, c);
  }
}

// p + q for an affine q (Z2 = 1).
void AddPrecomp(PointP1& r, const PointP3& p, const PointPrecomp& q, bool negate) {
  Fe a, b, c, d, t;
  FeSub(t, p.Y, p.X);
  FeMul(a, t, negate ? q.yplusx : q.yminusx);
  FeAdd(t, p.Y, p.X);
  FeMul(b, t, negate ? q.yminusx : q.yplusx);
  FeMul(c, p.T, q.xy2d);
  FeAdd(d, p.Z, p.Z);
  FeSub(r.E, b, a);
  FeAdd(r.H, b, a);
  if (negate) {
    FeAdd(r.F, d, c);
    FeSub(r.G, d, c);
  } else {
    FeSub(r.F, d, c);
    FeAdd(r.G, d, c);
  }
}

void ToPrecomp(PointPrecomp& r, const PointP3& p, const Fe& d2) {
  Fe zi, x, y;
  FeInvert(zi, p.Z);
  FeMul(x, p.X, zi);
  FeMul(y, p.Y, zi);
  FeAdd(r.yplusx, y, x);
  FeSub(r.yminusx, y, x);
  FeMul(r.xy2d, x, y);
  FeMul(r.xy2d, r.xy2d, d2);
}

void Encode(uint8_t s[32], const PointP2& p) {
  Fe zi, x, y;
  FeInvert(zi, p.Z);
  FeMul(x, p.X, zi);
  FeMul(y, p.Y, zi);
  FeToBytes(s, y);
  s[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

// RFC 8032 5.1.3, refusing what it refuses: y >= p, no square root, and
// x = 0 with the sign bit set. With negate the point's negation (-x, y) is
// returned. Variable time (public keys only).
bool Decode(PointP3& p, const uint8_t s[32], bool negate, const Constants& k) {
  // y < p: the little-endian value without bit 255 below 2^255 - 19.
  {
    bool below = false;
    if ((s[31] & 0x7F) != 0x7F) below = true;
    for (int i = 30; i >= 1 && !below; --i)
      if (s[i] != 0xFF) below = true;
    if (!below && s[0] < 0xED) below = true;
    if (!below) return false;
  }
  Fe y, u, v, v3, x, check;
  FeFromBytes(y, s);
  FeSqr(u, y);
  FeMul(v, u, k.d);
  FeSub(u, u, kFeOne);  // u = y^2 - 1
  FeAdd(v, v, kFeOne);  // v = d y^2 + 1
  FeSqr(v3, v);
  FeMul(v3, v3, v);  // v^3
  FeSqr(x, v3);
  FeMul(x, x, v);
  FeMul(x, x, u);  // u v^7
  FePow22523(x, x);
  FeMul(x, x, v3);
  FeMul(x, x, u);  // x = u v^3 (u v^7)^((p - 5) / 8)
  FeSqr(check, x);
  FeMul(check, check, v);  // v x^2
  if (!FeEqual(check, u)) {
    Fe negu;
    FeNeg(negu, u);
    if (!FeEqual(check, negu)) return false;
    FeMul(x, x, k.sqrtm1);
  }
  const bool sign = (s[31] >> 7) != 0;
  if (FeIsZero(x) && sign) return false;
  if (FeIsNegative(x) != sign) FeNeg(x, x);
  if (negate) FeNeg(x, x);
  p.X = x;
  p.Y = y;
  p.Z = kFeOne;
  FeMul(p.T, x, y);
  return true;
}

Constants* BuildConstants() {
  auto* k = new Constants();
  Fe num, den, inv;
  num = kFeZero;
  num.v[0] = 121665;
  FeNeg(num, num);
  den = kFeZero;
  den.v[0] = 121666;
  FeInvert(inv, den);
  FeMul(k->d, num, inv);  // d = -121665 / 121666
  FeAdd(k->d2, k->d, k->d);
  // sqrt(-1) = 2^((p - 1) / 4), (p - 1) / 4 = 2^253 - 5: 2^(2^253 - 5) =
  // 2^(2^253) / 32, by squaring 2 253 times and dividing by 32.
  Fe two = kFeZero, t, i32;
  two.v[0] = 2;
  FeSqrN(t, two, 253);
  Fe c32 = kFeZero;
  c32.v[0] = 32;
  FeInvert(i32, c32);
  FeMul(k->sqrtm1, t, i32);
  // B: y = 4/5 with x even.
  Fe four = kFeZero, five = kFeZero, y;
  four.v[0] = 4;
  five.v[0] = 5;
  FeInvert(inv, five);
  FeMul(y, four, inv);
  uint8_t enc[32];
  FeToBytes(enc, y);
  Decode(k->base, enc, false, *k);
  // Rows of (j + 1) * 16^(2i) * B.
  PointP3 rowBase = k->base;
  for (int i = 0; i < 32; ++i) {
    PointCached step;
    FeAdd(step.YplusX, rowBase.Y, rowBase.X);
    FeSub(step.YminusX, rowBase.Y, rowBase.X);
    step.Z = rowBase.Z;
    FeMul(step.T2d, rowBase.T, k->d2);
    PointP3 acc = rowBase;
    for (int j = 0; j < 8; ++j) {
      ToPrecomp(k->baseTable[i][j], acc, k->d2);
      PointP1 s;
      AddCached(s, acc, step, false);
      ToP3(acc, s);
    }
    for (int d = 0; d < 8; ++d) {  // rowBase *= 256
      PointP1 s;
      DblP3(s, rowBase);
      ToP3(rowBase, s);
    }
  }
  // Odd multiples B, 3B, ..., 15B.
  PointP1 s;
  PointP3 b2, acc = k->base;
  DblP3(s, k->base);
  ToP3(b2, s);
  PointCached twice;
  FeAdd(twice.YplusX, b2.Y, b2.X);
  FeSub(twice.YminusX, b2.Y, b2.X);
  twice.Z = b2.Z;
  FeMul(twice.T2d, b2.T, k->d2);
  for (int j = 0; j < 8; ++j) {
    ToPrecomp(k->baseOdd[j], acc, k->d2);
    AddCached(s, acc, twice, false);
    ToP3(acc, s);
  }
  return k;
}

const Constants& Consts() {
  static const Constants* k = BuildConstants();
  return *k;
}
ZQ_MAKE_AT_LOAD(kConstsMade, Consts());

// --- scalars modulo L ------------------------------------------------------------

using ScalarField = TMontField<4>;

const ScalarField& ScalarL() {
  // L = 2^252 + 27742317777372353535851937790883648493.
  static const ScalarField f(TBigInteger::CreateFromString(
      "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED", 16));
  return f;
}
ZQ_MAKE_AT_LOAD(kScalarLMade, ScalarL());

void LimbsFromLE(ScalarField::Elem& r, const uint8_t* s) {
  for (int i = 0; i < 4; ++i) {
    uint64_t x = 0;
    for (int b = 7; b >= 0; --b) x = (x << 8) | s[8 * i + b];
    r.v[i] = x;
  }
}
void LimbsToLE(uint8_t* s, const ScalarField::Elem& a) {
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(a.v[i / 8] >> (8 * (i % 8)));
}

// out := the 64-byte little-endian value modulo L.
void ScalarReduce64(uint8_t out[32], const uint8_t in[64]) {
  const ScalarField& f = ScalarL();
  ScalarField::Elem lo, hi, m, r;
  LimbsFromLE(lo, in);
  LimbsFromLE(hi, in + 32);
  f.ReduceWideToMont(m, lo, hi);
  f.FromMont(r, m);
  LimbsToLE(out, r);
  WipeMemory(&lo, sizeof lo), WipeMemory(&hi, sizeof hi), WipeMemory(&m, sizeof m), WipeMemory(&r, sizeof r);
}

// out := (k * a + r) mod L; k and r reduced, a any 256-bit value.
void ScalarMulAdd(uint8_t out[32], const uint8_t k[32], const uint8_t a[32], const uint8_t r[32]) {
  const ScalarField& f = ScalarL();
  ScalarField::Elem kk, aa, rr, km, s;
  LimbsFromLE(kk, k);
  LimbsFromLE(aa, a);
  LimbsFromLE(rr, r);
  f.ToMont(km, kk);
  f.Mul(s, km, aa);  // k R * a / R = k a
  f.Add(s, s, rr);
  LimbsToLE(out, s);
  WipeMemory(&aa, sizeof aa), WipeMemory(&rr, sizeof rr), WipeMemory(&km, sizeof km), WipeMemory(&s, sizeof s);
}

// Whether the 32-byte little-endian value is below L.
bool ScalarIsCanonical(const uint8_t s[32]) {
  ScalarField::Elem x;
  LimbsFromLE(x, s);
  return ScalarL().IsReduced(x);
}

// --- multiplications ---------------------------------------------------------------

// Constant-time choice of |digit| * 16^(2 pos) * B (identity for 0),
// negated for a negative digit.
void SelectBase(PointPrecomp& t, int pos, int8_t digit) {
  const Constants& k = Consts();
  const uint64_t negative = static_cast<uint64_t>(static_cast<uint8_t>(digit) >> 7);
  const int8_t absd = static_cast<int8_t>(digit - ((static_cast<int8_t>(-negative) & digit) << 1));
  PrecompIdentity(t);
  for (int j = 0; j < 8; ++j) {
    const uint64_t eq = ZeroMask(static_cast<uint64_t>(static_cast<uint8_t>(absd) ^ static_cast<uint8_t>(j + 1)));
    FeSelect(t.yplusx, k.baseTable[pos][j].yplusx, eq);
    FeSelect(t.yminusx, k.baseTable[pos][j].yminusx, eq);
    FeSelect(t.xy2d, k.baseTable[pos][j].xy2d, eq);
  }
  const uint64_t negMask = 0 - negative;
  Fe minus;
  FeNeg(minus, t.xy2d);
  FeSwap(t.yplusx, t.yminusx, negMask);
  FeSelect(t.xy2d, minus, negMask);
}

// a * B for a little-endian scalar a < 2^255, in constant time: 64 signed
// radix-16 digits in [-8, 8]; the odd positions are summed, multiplied by
// 16, then the even positions are added.
void ScalarMultBase(PointP3& h, const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);
  P3Identity(h);
  PointP1 r;
  PointPrecomp t;
  for (int i = 1; i < 64; i += 2) {
    SelectBase(t, i / 2, e[i]);
    AddPrecomp(r, h, t, false);
    ToP3(h, r);
  }
  PointP2 p2;
  DblP3(r, h);
  ToP2(p2, r);
  Dbl(r, p2);
  ToP2(p2, r);
  Dbl(r, p2);
  ToP2(p2, r);
  Dbl(r, p2);
  ToP3(h, r);
  for (int i = 0; i < 64; i += 2) {
    SelectBase(t, i / 2, e[i]);
    AddPrecomp(r, h, t, false);
    ToP3(h, r);
  }
  WipeMemory(e, sizeof e);
  WipeMemory(&t, sizeof t);
}

// a * A + b * B in variable time (public scalars only), by width-5 NAF.
void DoubleScalarMultVarTime(PointP2& out, const uint8_t a[32], const PointP3& A, const uint8_t b[32]) {
  const Constants& k = Consts();
  uint64_t la[4], lb[4];
  for (int i = 0; i < 4; ++i) {
    la[i] = lb[i] = 0;
    for (int j = 7; j >= 0; --j) {
      la[i] = (la[i] << 8) | a[8 * i + j];
      lb[i] = (lb[i] << 8) | b[8 * i + j];
    }
  }
  int8_t na[257] = {}, nb[257] = {};
  const int ca = ComputeWNAF(la, 4, 5, na);
  const int cb = ComputeWNAF(lb, 4, 5, nb);
  PointCached ai[8];  // A, 3A, ..., 15A
  {
    PointP1 s;
    PointP3 a2, acc = A;
    DblP3(s, A);
    ToP3(a2, s);
    PointCached twice;
    ToCached(twice, a2);
    for (int j = 0; j < 8; ++j) {
      ToCached(ai[j], acc);
      if (j < 7) {
        AddCached(s, acc, twice, false);
        ToP3(acc, s);
      }
    }
  }
  PointP3 r;
  P3Identity(r);
  PointP1 s;
  PointP2 p2{r.X, r.Y, r.Z};
  int top = std::max(ca, cb) - 1;
  bool started = false;
  for (int i = top; i >= 0; --i) {
    if (started) {
      Dbl(s, p2);
      ToP3(r, s);
    }
    if (i < ca && na[i] != 0) {
      AddCached(s, r, ai[std::abs(na[i]) / 2], na[i] < 0);
      ToP3(r, s);
      started = true;
    }
    if (i < cb && nb[i] != 0) {
      AddPrecomp(s, r, k.baseOdd[std::abs(nb[i]) / 2], nb[i] < 0);
      ToP3(r, s);
      started = true;
    }
    p2 = PointP2{r.X, r.Y, r.Z};
  }
  out = p2;
}

void Sha512(uint8_t out[64], std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  THash_SHA2_512 h;
  constexpr size_t kChunk = size_t{1} << 30;  // the digest takes 32-bit counts
  for (auto [p, n] : parts) {
    for (; n > kChunk; p += kChunk, n -= kChunk) h.HashCore(p, 0, static_cast<int32_t>(kChunk));
    h.HashCore(p, 0, static_cast<int32_t>(n));
  }
  const TBytes d = h.HashFinal();
  std::memcpy(out, d.data(), 64);
}

void ExpandSeed(uint8_t h[64], const uint8_t seed[32]) {
  Sha512(h, {{seed, 32}});
  h[0] &= 248;
  h[31] &= 63;
  h[31] |= 64;
}

}  // namespace

void X25519(uint8_t result[32], const uint8_t scalar[32], const uint8_t u[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;
  Fe x1, x2 = kFeOne, z2 = kFeZero, x3, z3 = kFeOne;
  FeFromBytes(x1, u);
  x3 = x1;
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (e[t / 8] >> (t % 8)) & 1;
    swap ^= bit;
    FeSwap(x2, x3, 0 - swap);
    FeSwap(z2, z3, 0 - swap);
    swap = bit;
    // The ladder step of RFC 7748 section 5.
    Fe a, aa, b, bb, ee, c, d, da, cb, t1;
    FeAdd(a, x2, z2);
    FeSqr(aa, a);
    FeSub(b, x2, z2);
    FeSqr(bb, b);
    FeSub(ee, aa, bb);
    FeAdd(c, x3, z3);
    FeSub(d, x3, z3);
    FeMul(da, d, a);
    FeMul(cb, c, b);
    FeAdd(t1, da, cb);
    FeSqr(x3, t1);
    FeSub(t1, da, cb);
    FeSqr(t1, t1);
    FeMul(z3, x1, t1);
    FeMul(x2, aa, bb);
    FeMulSmall(t1, ee, 121665);
    FeAdd(t1, aa, t1);
    FeMul(z2, ee, t1);
  }
  FeSwap(x2, x3, 0 - swap);
  FeSwap(z2, z3, 0 - swap);
  Fe zi;
  FeInvert(zi, z2);
  FeMul(x2, x2, zi);
  FeToBytes(result, x2);
  WipeMemory(e, sizeof e);
  WipeMemory(&x2, sizeof x2), WipeMemory(&z2, sizeof z2), WipeMemory(&x3, sizeof x3), WipeMemory(&z3, sizeof z3);
}

void Ed25519PublicKey(const uint8_t seed[32], uint8_t publicKey[32]) {
  uint8_t h[64];
  ExpandSeed(h, seed);
  PointP3 a;
  ScalarMultBase(a, h);
  Encode(publicKey, PointP2{a.X, a.Y, a.Z});
  WipeMemory(h, sizeof h);
  WipeMemory(&a, sizeof a);
}

TBytes Ed25519Sign(const uint8_t* message, size_t length, const uint8_t seed[32]) {
  uint8_t h[64], pub[32], rwide[64], r[32], kwide[64], k[32];
  ExpandSeed(h, seed);
  PointP3 p;
  ScalarMultBase(p, h);
  Encode(pub, PointP2{p.X, p.Y, p.Z});
  Sha512(rwide, {{h + 32, 32}, {message, length}});
  ScalarReduce64(r, rwide);
  TBytes sig(kEd25519SignatureBytes);
  ScalarMultBase(p, r);
  Encode(sig.data(), PointP2{p.X, p.Y, p.Z});
  Sha512(kwide, {{sig.data(), 32}, {pub, 32}, {message, length}});
  ScalarReduce64(k, kwide);
  ScalarMulAdd(sig.data() + 32, k, h, r);
  WipeMemory(h, sizeof h), WipeMemory(rwide, sizeof rwide), WipeMemory(r, sizeof r);
  WipeMemory(&p, sizeof p);
  return sig;
}

bool Ed25519Verify(const uint8_t* message, size_t length, const uint8_t* signature, size_t signatureLength,
                   const uint8_t publicKey[32]) {
  if (signature == nullptr || signatureLength != kEd25519SignatureBytes) return false;
  const uint8_t* s = signature + 32;
  if (!ScalarIsCanonical(s)) return false;
  PointP3 minusA;
  if (!Decode(minusA, publicKey, true, Consts())) return false;
  uint8_t kwide[64], k[32];
  Sha512(kwide, {{signature, 32}, {publicKey, 32}, {message, length}});
  ScalarReduce64(k, kwide);
  PointP2 r;
  DoubleScalarMultVarTime(r, k, minusA, s);
  uint8_t enc[32];
  Encode(enc, r);
  uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(enc[i] ^ signature[i]);
  return diff == 0;
}

}  // namespace zq
