// The prime-curve engine: TPrimeEngine<N> for N 64-bit limbs (N = 2..9,
// enough for every field up to 576 bits), chosen at run time by the width
// of p and n; a bounded cache of engines per parameter set.
//
// Points are homogeneous projective (X : Y : Z), x = X/Z, y = Y/Z, the
// point at infinity (0 : 1 : 0). The addition and doubling formulas are
// Algorithms 1/3 (any a), 4/6 (a = -3) and 7/9 (a = 0) of Renes, Costello
// and Batina, "Complete addition formulas for prime order elliptic curves"
// (2016); which set applies is a property of the curve, chosen once.
//
// Secret scalars: recoded into signed 5-bit digits in [-15, 16] with the
// carries computed arithmetically; each digit picks its multiple by a
// masked scan over the whole table row and negates it under a mask. Every
// loop runs a fixed number of times set by the bit length of n.
//
// Runs of doublings (five per window, one per bit of a public scalar) are
// done in Jacobian coordinates when a is -3 or 0: 3M + 5S (2M + 5S) where
// the complete doubling takes about 13 multiplications. The Jacobian
// doubling has no exceptional case on a curve of odd order (no point of
// order 2), and it keeps the point at infinity, held as (1 : 1 : 0), as
// one. The additions of a secret-scalar product stay in Jacobian
// coordinates too where the sizes of the two multiples prove them neither
// equal nor opposite (every window but the last; the rows of the base
// table below 2^(nBits - 6)), the point at infinity on either side chosen
// by masks; the last window and the top rows take the complete formulas
// on homogeneous points. The public-scalar product adds in Jacobian
// coordinates as well, testing for those cases.
#include "crypto/JxECPrimeEngine.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <immintrin.h>

#include "crypto/JxFixedField.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// out := entry `index` (1-based) of `count` entries of `words` 64-bit words
// each, or out unchanged for index 0; every entry is read and the choice
// made by masks, so the memory accesses do not depend on index. With AVX2
// the entries go through 256-bit registers (four words at a time), else
// word by word.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
ZQ_MAKE_AT_LOAD(kHaveAvx2Made, HaveAvx2());

__attribute__((target("avx2"))) void ScanEntriesAvx2(uint64_t* out, const uint64_t* table, size_t words, int count,
                                                     uint64_t index) {
  __m256i acc[3];  // up to 12 words: a P-256 point, projective or affine
  uint64_t found = 0;
  for (size_t k = 0; k < words / 4; ++k) acc[k] = _mm256_setzero_si256();
  for (int j = 0; j < count; ++j) {
    const uint64_t eq = ZeroMask(index ^ static_cast<uint64_t>(j + 1));
    found |= eq;
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(eq));
    const uint64_t* entry = table + static_cast<size_t>(j) * words;
    for (size_t k = 0; k < words / 4; ++k)
      acc[k] = _mm256_or_si256(
          acc[k], _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * k))));
  }
  const __m256i keep = _mm256_set1_epi64x(static_cast<long long>(~found));
  for (size_t k = 0; k < words / 4; ++k) {
    __m256i* o = reinterpret_cast<__m256i*>(out + 4 * k);
    _mm256_storeu_si256(o, _mm256_or_si256(acc[k], _mm256_and_si256(keep, _mm256_loadu_si256(o))));
  }
}

void ScanEntries(uint64_t* out, const uint64_t* table, size_t words, int count, uint64_t index) {
  if (words % 4 == 0 && words <= 12 && HaveAvx2()) {
    ScanEntriesAvx2(out, table, words, count, index);
    return;
  }
  for (int j = 0; j < count; ++j) {
    const uint64_t eq = ZeroMask(index ^ static_cast<uint64_t>(j + 1));
    const uint64_t* entry = table + static_cast<size_t>(j) * words;
    for (size_t k = 0; k < words; ++k) out[k] ^= (out[k] ^ entry[k]) & eq;
  }
}

enum class TAKind { General, MinusThree, Zero };

constexpr int kWindow = 5;
constexpr int kTableSize = 1 << (kWindow - 1);  // multiples 1..16

template <int N>
class TPrimeEngine final : public TECPrimeEngine {
  using F = TMontField<N>;
  using E = typename F::Elem;
  struct Pt {
    E X, Y, Z;
  };
  struct Aff {
    E x, y;
  };

 public:
  TPrimeEngine(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& gx,
               const TBigInteger& gy, const TBigInteger& n) {
    fp_.Init(p);
    fn_.Init(n);
    fieldBytes_ = static_cast<size_t>((p.BitCount() + 7) / 8);
    nBits_ = n.BitCount();
    scalarBytes_ = static_cast<size_t>((nBits_ + 7) / 8);
    digits_ = (nBits_ + 1 + kWindow - 1) / kWindow;
    // Rows i with 32^i <= 2^(nBits - 6): then 16.6 * 32^i < 2^(nBits - 1) <= n.
    mixedRows_ = std::min(digits_, (nBits_ - 6) / kWindow + 1);
    if (a.IsZero())
      kind_ = TAKind::Zero;
    else if (a.IsEqual(p.Subtract(TBigInteger::CreateFromInt64(3))))
      kind_ = TAKind::MinusThree;
    else
      kind_ = TAKind::General;
    a_ = MontOf(a);
    b_ = MontOf(b);
    fp_.Add(b3_, b_, b_);
    fp_.Add(b3_, b3_, b_);
    g_ = Pt{MontOf(gx), MontOf(gy), fp_.One()};
  }

  size_t FieldBytes() const override { return fieldBytes_; }
  size_t ScalarBytes() const override { return scalarBytes_; }

  bool IsOnCurve(const uint8_t* x, const uint8_t* y) const override {
    Aff q;
    return Load(q, x, y);
  }

  bool Multiply(const uint8_t* k, size_t klen, const uint8_t* px, const uint8_t* py, uint8_t* rx,
                uint8_t* ry) const override {
    Aff q;
    if (!Load(q, px, py)) return false;
    E scalar;
    if (!ReduceScalar(scalar, k, klen)) return false;
    Pt r;
    MulCT(r, Pt{q.x, q.y, fp_.One()}, scalar);
    Wipe(scalar);
    return Store(r, rx, ry);
  }

  bool MultiplyBase(const uint8_t* k, size_t klen, uint8_t* rx, uint8_t* ry) const override {
    E scalar;
    if (!ReduceScalar(scalar, k, klen)) return false;
    Pt r;
    MulBaseCT(r, scalar);
    Wipe(scalar);
    return Store(r, rx, ry);
  }

  bool Sign(const uint8_t* e, size_t elen, const uint8_t* d, size_t dlen, const uint8_t* k, size_t klen, uint8_t* r,
            uint8_t* s) const override {
    E kk, dd, ee;
    if (!ReduceScalar(kk, k, klen) || !ReduceScalar(dd, d, dlen) || !ReduceScalar(ee, e, elen)) return false;
    Pt R;
    MulBaseCT(R, kk);
    // r = x(R) mod n; x < p < 2^(64N), so the wide reduction applies.
    E zi, x, xr, rr;
    fp_.Inv(zi, R.Z);
    fp_.Mul(x, R.X, zi);
    fp_.FromMont(x, x);
    fn_.ReduceWideToMont(xr, x, fn_.Zero());  // r in Montgomery form
    fn_.FromMont(rr, xr);
    bool ok = !F::IsZeroMask(rr);
    // s = k^-1 (e + r d): kinv, e and d in Montgomery form.
    E km, kinv, em, dm, t, sm, sp;
    fn_.ToMont(km, kk);
    fn_.Inv(kinv, km);
    fn_.ToMont(em, ee);
    fn_.ToMont(dm, dd);
    fn_.Mul(t, xr, dm);
    fn_.Add(t, t, em);
    fn_.Mul(sm, kinv, t);
    fn_.FromMont(sp, sm);
    ok = ok && !F::IsZeroMask(sp);
    F::ToBytes(r, scalarBytes_, rr);
    F::ToBytes(s, scalarBytes_, sp);
    Wipe(kk), Wipe(dd), Wipe(km), Wipe(kinv), Wipe(dm), Wipe(t), Wipe(sm);
    return ok;
  }

  bool Verify(const uint8_t* e, size_t elen, const uint8_t* r, size_t rlen, const uint8_t* s, size_t slen,
              const uint8_t* qx, const uint8_t* qy) const override {
    if (rlen > 8 * N || slen > 8 * N) return false;
    E rr, ss, ee;
    F::FromBytes(rr, r, rlen);
    F::FromBytes(ss, s, slen);
    if (F::IsZeroMask(rr) || F::IsZeroMask(ss) || !fn_.IsReduced(rr) || !fn_.IsReduced(ss)) return false;
    Aff q;
    if (!Load(q, qx, qy) || !ReduceScalar(ee, e, elen)) return false;
    // w = s^-1; u1 = e w, u2 = r w (plain values).
    E sm, w, u1, u2;
    fn_.ToMont(sm, ss);
    fn_.Inv(w, sm);      // Montgomery form of s^-1
    fn_.Mul(u1, ee, w);  // e * s^-1 R / R
    fn_.Mul(u2, rr, w);
    Pt a, b, sum;
    MulBaseCT(a, u1);
    MulVarTime(b, Pt{q.x, q.y, fp_.One()}, u2);
    Add(sum, a, b);
    if (F::IsZeroMask(sum.Z)) return false;
    // x(sum) = X/Z is below p; it matches r mod n when X = r' Z for
    // r' = r or, when still below p, r + n.
    E rm, lhs, cand = rr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fp_.IsReduced(cand)) break;
      fp_.ToMont(rm, cand);
      fp_.Mul(lhs, rm, sum.Z);
      if (F::EqualMask(lhs, sum.X)) return true;
      if (!AddModulusBelow(cand, fn_.Modulus())) break;
    }
    return false;
  }

 private:
  static void Wipe(E& x) { WipeMemory(&x, sizeof x); }

  E MontOf(const TBigInteger& v) const {
    E plain, m;
    F::FromBig(v, plain);
    fp_.ToMont(m, plain);
    return m;
  }

  // c += m; false when the sum leaves N limbs.
  static bool AddModulusBelow(E& c, const E& m) {
    u128 carry = 0;
    for (int i = 0; i < N; ++i) {
      carry += static_cast<u128>(c.v[i]) + m.v[i];
      c.v[i] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    return carry == 0;
  }

  // k mod n (plain) from up to 16N big-endian bytes, in constant time.
  bool ReduceScalar(E& out, const uint8_t* k, size_t klen) const {
    if (klen > 16 * N) return false;
    E lo, hi, m;
    const size_t loLen = klen < 8 * N ? klen : 8 * N;
    F::FromBytes(lo, k + (klen - loLen), loLen);
    F::FromBytes(hi, k, klen - loLen);
    fn_.ReduceWideToMont(m, lo, hi);
    fn_.FromMont(out, m);
    Wipe(lo), Wipe(hi), Wipe(m);
    return true;
  }

  // Affine point from coordinates: below p and on the curve.
  bool Load(Aff& q, const uint8_t* x, const uint8_t* y) const {
    E px, py;
    F::FromBytes(px, x, fieldBytes_);
    F::FromBytes(py, y, fieldBytes_);
    if (!fp_.IsReduced(px) || !fp_.IsReduced(py)) return false;
    fp_.ToMont(q.x, px);
    fp_.ToMont(q.y, py);
    E lhs, rhs;
    fp_.Sqr(lhs, q.y);
    fp_.Sqr(rhs, q.x);
    fp_.Add(rhs, rhs, a_);
    fp_.Mul(rhs, rhs, q.x);
    fp_.Add(rhs, rhs, b_);  // (x^2 + a) x + b
    return F::EqualMask(lhs, rhs) != 0;
  }

  // The affine coordinates of r; false at infinity.
  bool Store(const Pt& r, uint8_t* x, uint8_t* y) const {
    if (F::IsZeroMask(r.Z)) return false;
    E zi, ax, ay;
    fp_.Inv(zi, r.Z);
    fp_.Mul(ax, r.X, zi);
    fp_.Mul(ay, r.Y, zi);
    fp_.FromMont(ax, ax);
    fp_.FromMont(ay, ay);
    F::ToBytes(x, fieldBytes_, ax);
    F::ToBytes(y, fieldBytes_, ay);
    return true;
  }

  // --- complete formulas ---------------------------------------------------

  void MulA(E& r, const E& x) const { fp_.Mul(r, x, a_); }

  void Add(Pt& r, const Pt& p, const Pt& q) const {
    const F& f = fp_;
    E t0, t1, t2, t3, t4, t5, X3, Y3, Z3;
    f.Mul(t0, p.X, q.X);
    f.Mul(t1, p.Y, q.Y);
    f.Mul(t2, p.Z, q.Z);
    f.Add(t3, p.X, p.Y);
    f.Add(t4, q.X, q.Y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    if (kind_ == TAKind::General) {  // Algorithm 1
      f.Add(t4, p.X, p.Z);
      f.Add(t5, q.X, q.Z);
      f.Mul(t4, t4, t5);
      f.Add(t5, t0, t2);
      f.Sub(t4, t4, t5);
      f.Add(t5, p.Y, p.Z);
      f.Add(X3, q.Y, q.Z);
      f.Mul(t5, t5, X3);
      f.Add(X3, t1, t2);
      f.Sub(t5, t5, X3);
      MulA(Z3, t4);
      f.Mul(X3, b3_, t2);
      f.Add(Z3, X3, Z3);
      f.Sub(X3, t1, Z3);
      f.Add(Z3, t1, Z3);
      f.Mul(Y3, X3, Z3);
      f.Add(t1, t0, t0);
      f.Add(t1, t1, t0);
      MulA(t2, t2);
      f.Mul(t4, b3_, t4);
      f.Add(t1, t1, t2);
      f.Sub(t2, t0, t2);
      MulA(t2, t2);
      f.Add(t4, t4, t2);
      f.Mul(t0, t1, t4);
      f.Add(Y3, Y3, t0);
      f.Mul(t0, t5, t4);
      f.Mul(X3, t3, X3);
      f.Sub(X3, X3, t0);
      f.Mul(t0, t3, t1);
      f.Mul(Z3, t5, Z3);
      f.Add(Z3, Z3, t0);
    } else {
      f.Add(t4, p.Y, p.Z);
      f.Add(X3, q.Y, q.Z);
      f.Mul(t4, t4, X3);
      f.Add(X3, t1, t2);
      f.Sub(t4, t4, X3);
      f.Add(X3, p.X, p.Z);
      f.Add(Y3, q.X, q.Z);
      f.Mul(X3, X3, Y3);
      f.Add(Y3, t0, t2);
      f.Sub(Y3, X3, Y3);
      if (kind_ == TAKind::MinusThree) {  // Algorithm 4
        f.Mul(Z3, b_, t2);
        f.Sub(X3, Y3, Z3);
        f.Add(Z3, X3, X3);
        f.Add(X3, X3, Z3);
        f.Sub(Z3, t1, X3);
        f.Add(X3, t1, X3);
        f.Mul(Y3, b_, Y3);
        f.Add(t1, t2, t2);
        f.Add(t2, t1, t2);
        f.Sub(Y3, Y3, t2);
        f.Sub(Y3, Y3, t0);
        f.Add(t1, Y3, Y3);
        f.Add(Y3, t1, Y3);
        f.Add(t1, t0, t0);
        f.Add(t0, t1, t0);
        f.Sub(t0, t0, t2);
        f.Mul(t1, t4, Y3);
        f.Mul(t2, t0, Y3);
        f.Mul(Y3, X3, Z3);
        f.Add(Y3, Y3, t2);
        f.Mul(X3, t3, X3);
        f.Sub(X3, X3, t1);
        f.Mul(Z3, t4, Z3);
        f.Mul(t1, t3, t0);
        f.Add(Z3, Z3, t1);
      } else {  // Algorithm 7
        f.Add(X3, t0, t0);
        f.Add(t0, X3, t0);
        f.Mul(t2, b3_, t2);
        f.Add(Z3, t1, t2);
        f.Sub(t1, t1, t2);
        f.Mul(Y3, b3_, Y3);
        f.Mul(X3, t4, Y3);
        f.Mul(t2, t3, t1);
        f.Sub(X3, t2, X3);
        f.Mul(Y3, Y3, t0);
        f.Mul(t1, t1, Z3);
        f.Add(Y3, t1, Y3);
        f.Mul(t0, t0, t3);
        f.Mul(Z3, Z3, t4);
        f.Add(Z3, Z3, t0);
      }
    }
    r.X = X3;
    r.Y = Y3;
    r.Z = Z3;
  }

  void Dbl(Pt& r, const Pt& p) const {
    const F& f = fp_;
    E t0, t1, t2, t3, X3, Y3, Z3;
    if (kind_ == TAKind::Zero) {  // Algorithm 9
      f.Sqr(t0, p.Y);
      f.Add(Z3, t0, t0);
      f.Add(Z3, Z3, Z3);
      f.Add(Z3, Z3, Z3);
      f.Mul(t1, p.Y, p.Z);
      f.Sqr(t2, p.Z);
      f.Mul(t2, b3_, t2);
      f.Mul(X3, t2, Z3);
      f.Add(Y3, t0, t2);
      f.Mul(Z3, t1, Z3);
      f.Add(t1, t2, t2);
      f.Add(t2, t1, t2);
      f.Sub(t0, t0, t2);
      f.Mul(Y3, t0, Y3);
      f.Add(Y3, X3, Y3);
      f.Mul(t1, p.X, p.Y);
      f.Mul(X3, t0, t1);
      f.Add(X3, X3, X3);
    } else if (kind_ == TAKind::MinusThree) {  // Algorithm 6
      f.Sqr(t0, p.X);
      f.Sqr(t1, p.Y);
      f.Sqr(t2, p.Z);
      f.Mul(t3, p.X, p.Y);
      f.Add(t3, t3, t3);
      f.Mul(Z3, p.X, p.Z);
      f.Add(Z3, Z3, Z3);
      f.Mul(Y3, b_, t2);
      f.Sub(Y3, Y3, Z3);
      f.Add(X3, Y3, Y3);
      f.Add(Y3, X3, Y3);
      f.Sub(X3, t1, Y3);
      f.Add(Y3, t1, Y3);
      f.Mul(Y3, X3, Y3);
      f.Mul(X3, X3, t3);
      f.Add(t3, t2, t2);
      f.Add(t2, t2, t3);
      f.Mul(Z3, b_, Z3);
      f.Sub(Z3, Z3, t2);
      f.Sub(Z3, Z3, t0);
      f.Add(t3, Z3, Z3);
      f.Add(Z3, Z3, t3);
      f.Add(t3, t0, t0);
      f.Add(t0, t3, t0);
      f.Sub(t0, t0, t2);
      f.Mul(t0, t0, Z3);
      f.Add(Y3, Y3, t0);
      f.Mul(t0, p.Y, p.Z);
      f.Add(t0, t0, t0);
      f.Mul(Z3, t0, Z3);
      f.Sub(X3, X3, Z3);
      f.Mul(Z3, t0, t1);
      f.Add(Z3, Z3, Z3);
      f.Add(Z3, Z3, Z3);
    } else {  // Algorithm 3
      f.Sqr(t0, p.X);
      f.Sqr(t1, p.Y);
      f.Sqr(t2, p.Z);
      f.Mul(t3, p.X, p.Y);
      f.Add(t3, t3, t3);
      f.Mul(Z3, p.X, p.Z);
      f.Add(Z3, Z3, Z3);
      MulA(X3, Z3);
      f.Mul(Y3, b3_, t2);
      f.Add(Y3, X3, Y3);
      f.Sub(X3, t1, Y3);
      f.Add(Y3, t1, Y3);
      f.Mul(Y3, X3, Y3);
      f.Mul(X3, t3, X3);
      f.Mul(Z3, b3_, Z3);
      MulA(t2, t2);
      f.Sub(t3, t0, t2);
      MulA(t3, t3);
      f.Add(t3, t3, Z3);
      f.Add(Z3, t0, t0);
      f.Add(t0, Z3, t0);
      f.Add(t0, t0, t2);
      f.Mul(t0, t0, t3);
      f.Add(Y3, Y3, t0);
      f.Mul(t2, p.Y, p.Z);
      f.Add(t2, t2, t2);
      f.Mul(t0, t2, t3);
      f.Sub(X3, X3, t0);
      f.Mul(Z3, t2, t1);
      f.Add(Z3, Z3, Z3);
      f.Add(Z3, Z3, Z3);
    }
    r.X = X3;
    r.Y = Y3;
    r.Z = Z3;
  }

  void Identity(Pt& r) const {
    r.X = fp_.Zero();
    r.Y = fp_.One();
    r.Z = fp_.Zero();
  }

  // --- Jacobian doublings ------------------------------------------------------

  bool Jacobian() const { return kind_ != TAKind::General; }

  void IdentityJ(Pt& r) const {
    r.X = fp_.One();
    r.Y = fp_.One();
    r.Z = fp_.Zero();
  }

  // r = 2p in Jacobian coordinates (r may be p): dbl-2001-b for a = -3,
  // dbl-2009-l for a = 0 (Explicit-Formulas Database).
  void DblJ(Pt& r, const Pt& p) const {
    const F& f = fp_;
    if (kind_ == TAKind::MinusThree) {
      // 4M + 4S and twelve sums where the textbook order takes 3M + 5S and
      // sixteen (a sum costs about a third of a product here): 4 beta as X
      // (4 gamma), 8 gamma^2 as twice (2 gamma)^2, Z3 as 2 Y Z.
      E delta, gamma, gamma2, beta4, alpha, t, X3, Y3, Z3;
      f.Sqr(delta, p.Z);
      f.Sqr(gamma, p.Y);
      f.Add(gamma2, gamma, gamma);
      f.Add(t, gamma2, gamma2);
      f.Mul(beta4, p.X, t);  // 4 beta
      f.Sub(t, p.X, delta);
      f.Add(alpha, p.X, delta);
      f.Mul(alpha, alpha, t);
      f.Add(t, alpha, alpha);
      f.Add(alpha, alpha, t);  // 3 (X - delta)(X + delta)
      f.Mul(Z3, p.Y, p.Z);
      f.Add(Z3, Z3, Z3);
      f.Sqr(X3, alpha);
      f.Add(t, beta4, beta4);
      f.Sub(X3, X3, t);  // alpha^2 - 8 beta
      f.Sub(t, beta4, X3);
      f.Mul(Y3, alpha, t);
      f.Sqr(gamma2, gamma2);
      f.Add(gamma2, gamma2, gamma2);  // 8 gamma^2
      f.Sub(Y3, Y3, gamma2);
      r.X = X3;
      r.Y = Y3;
      r.Z = Z3;
    } else {
      E A, B, C, D, Ee, Ff, Z3;
      f.Mul(Z3, p.Y, p.Z);
      f.Add(Z3, Z3, Z3);
      f.Sqr(A, p.X);
      f.Sqr(B, p.Y);
      f.Sqr(C, B);
      f.Add(D, p.X, B);
      f.Sqr(D, D);
      f.Sub(D, D, A);
      f.Sub(D, D, C);
      f.Add(D, D, D);
      f.Add(Ee, A, A);
      f.Add(Ee, Ee, A);
      f.Sqr(Ff, Ee);
      f.Sub(r.X, Ff, D);
      f.Sub(r.X, r.X, D);
      f.Sub(D, D, r.X);
      f.Mul(r.Y, Ee, D);
      f.Add(C, C, C);
      f.Add(C, C, C);
      f.Add(C, C, C);
      f.Sub(r.Y, r.Y, C);
      r.Z = Z3;
    }
  }

  // Homogeneous (X : Y : Z) to Jacobian (X Z : Y Z^2 : Z), in place; the
  // point at infinity (Z = 0) becomes (1 : 1 : 0).
  void ToJacobian(Pt& r) const {
    E z2;
    fp_.Mul(r.X, r.X, r.Z);
    fp_.Sqr(z2, r.Z);
    fp_.Mul(r.Y, r.Y, z2);
    const uint64_t infinity = F::IsZeroMask(r.Z);
    F::Select(r.X, fp_.One(), infinity);
    F::Select(r.Y, fp_.One(), infinity);
  }

  // Jacobian to homogeneous (X Z : Y : Z^3), in place; (l^2 : l^3 : 0)
  // becomes (0 : l^3 : 0).
  void FromJacobian(Pt& r) const {
    E z2;
    fp_.Mul(r.X, r.X, r.Z);
    fp_.Sqr(z2, r.Z);
    fp_.Mul(r.Z, z2, r.Z);
  }

  // r = p + q in Jacobian coordinates, q affine (madd-2007-bl, 7M + 4S;
  // the formula does not involve a). Exact when neither is at infinity and
  // p is not q or -q; the callers rule the last out by the sizes of the
  // multiples involved and select around the first.
  void AddMixedJ(Pt& r, const Pt& p, const Aff& q) const {
    const F& f = fp_;
    E z1z1, u2, s2, h, hh, i, j, rr, v, t;
    f.Sqr(z1z1, p.Z);
    f.Mul(u2, q.x, z1z1);
    f.Mul(s2, q.y, p.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, p.X);
    f.Sqr(hh, h);
    f.Add(i, hh, hh);
    f.Add(i, i, i);
    f.Mul(j, h, i);
    f.Sub(rr, s2, p.Y);
    f.Add(rr, rr, rr);
    f.Mul(v, p.X, i);
    f.Add(r.Z, p.Z, h);
    f.Sqr(r.Z, r.Z);
    f.Sub(r.Z, r.Z, z1z1);
    f.Sub(r.Z, r.Z, hh);
    f.Mul(t, p.Y, j);  // p.Y is read before r.Y is written (r may be p)
    f.Add(t, t, t);
    FinishAddJ(r, rr, j, v, t);
  }

  // The common end of both additions: X3 = R^2 - J - 2V and Y3 = R (V - X3)
  // - t, t = 2 S1 J made by the caller (v is used up).
  void FinishAddJ(Pt& r, const E& rr, const E& j, E& v, const E& t) const {
    const F& f = fp_;
    f.Sqr(r.X, rr);
    f.Sub(r.X, r.X, j);
    f.Sub(r.X, r.X, v);
    f.Sub(r.X, r.X, v);
    f.Sub(v, v, r.X);
    f.Mul(r.Y, rr, v);
    f.Sub(r.Y, r.Y, t);
  }

  // r = p + q, both Jacobian (add-2007-bl, 11M + 5S), under the same
  // conditions. The masks of H = 0 (equal x) and of R = 0 (equal y as
  // well) go to the callers that test for those cases.
  void AddJ(Pt& r, const Pt& p, const Pt& q, uint64_t* hZero = nullptr, uint64_t* rZero = nullptr) const {
    const F& f = fp_;
    E z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    f.Sqr(z1z1, p.Z);
    f.Sqr(z2z2, q.Z);
    f.Mul(u1, p.X, z2z2);
    f.Mul(u2, q.X, z1z1);
    f.Mul(s1, p.Y, q.Z);
    f.Mul(s1, s1, z2z2);
    f.Mul(s2, q.Y, p.Z);
    f.Mul(s2, s2, z1z1);
    f.Sub(h, u2, u1);
    f.Add(i, h, h);
    f.Sqr(i, i);
    f.Mul(j, h, i);
    f.Sub(rr, s2, s1);
    f.Add(rr, rr, rr);
    if (hZero) *hZero = F::IsZeroMask(h);
    if (rZero) *rZero = F::IsZeroMask(rr);
    f.Mul(v, u1, i);
    f.Add(t, p.Z, q.Z);
    f.Sqr(t, t);
    f.Sub(t, t, z1z1);
    f.Sub(t, t, z2z2);
    f.Mul(r.Z, t, h);
    f.Mul(s1, s1, j);
    f.Add(s1, s1, s1);
    FinishAddJ(r, rr, j, v, s1);
  }

  // acc += t (both Jacobian) in constant time where acc and t are never
  // each other's equal or negative: a sum with the point at infinity on
  // either side is chosen by masks (tInfinity: all-ones when t is).
  void AccumulateJ(Pt& acc, const Pt& t, uint64_t tInfinity) const {
    Pt sum;
    AddJ(sum, acc, t);
    CoverInfinity(sum, acc, t, tInfinity);
    acc = sum;
  }

  // sum := t where acc is at infinity, acc where t is (by masks): what the
  // Jacobian formulas get wrong for the point at infinity.
  static void CoverInfinity(Pt& sum, const Pt& acc, const Pt& t, uint64_t tInfinity) {
    SelectPt(sum, t, F::IsZeroMask(acc.Z));
    SelectPt(sum, acc, tInfinity);
  }

  static void SelectPt(Pt& r, const Pt& a, uint64_t mask) {
    F::Select(r.X, a.X, mask);
    F::Select(r.Y, a.Y, mask);
    F::Select(r.Z, a.Z, mask);
  }

  // --- secret-scalar multiplications -------------------------------------------

  // The signed digits of k < n: digit i in [-15, 16], k = sum d_i 32^i; the
  // window bits are read at positions fixed by i alone.
  void Recode(int8_t* d, const E& k) const {
    uint64_t carry = 0;
    for (int i = 0; i < digits_; ++i) {
      const int bit = kWindow * i;
      uint64_t w = 0;
      if (bit < 64 * N) {
        w = k.v[bit / 64] >> (bit % 64);
        if (bit % 64 > 64 - kWindow && bit / 64 + 1 < N) w |= k.v[bit / 64 + 1] << (64 - bit % 64);
      }
      w = (w & 31) + carry;
      carry = (w + 15) >> kWindow;
      d[i] = static_cast<int8_t>(static_cast<int64_t>(w) - static_cast<int64_t>(carry << kWindow));
    }
  }

  // |d| and the all-ones mask of a negative d, without branches.
  static void SplitDigit(int8_t d, uint64_t& abs, uint64_t& negMask) {
    negMask = 0 - (static_cast<uint64_t>(static_cast<uint8_t>(d)) >> 7);
    const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(d));
    abs = (v ^ negMask) - negMask;
  }

  void CondNegateY(E& y, uint64_t negMask) const {
    E ny;
    fp_.Neg(ny, y);
    F::Select(y, ny, negMask);
  }

  // Where the doublings run in Jacobian coordinates, so do the additions of
  // every window but the last: the accumulator then holds M P with M a
  // multiple of 32 and |M| below n / 32 + 17 (k < n), the entry d P with
  // |d| <= 16, so the two are equal or opposite only when both are at
  // infinity, which AccumulateJ selects around. The last window's sum may
  // meet those cases (k = n - 2|d|) and takes the complete formulas.
  //
  // The table of (j + 1) P, p affine (Z = 1), goes the same way: mixed
  // additions of P, whose summands j P and P are neither equal nor opposite
  // for j <= 15 < n - 1.
  void MulCT(Pt& r, const Pt& p, const E& k) const {
    Pt table[kTableSize];  // (j + 1) P
    table[0] = p;
    const bool jacobian = Jacobian();
    if (jacobian) {
      const Aff pa{p.X, p.Y};
      DblJ(table[1], p);
      for (int j = 2; j < kTableSize; ++j) AddMixedJ(table[j], table[j - 1], pa);
    } else {
      Dbl(table[1], p);
      for (int j = 2; j < kTableSize; ++j) Add(table[j], table[j - 1], p);
    }
    int8_t d[128];
    Recode(d, k);
    if (jacobian)
      IdentityJ(r);
    else
      Identity(r);
    for (int i = digits_ - 1; i >= 0; --i) {
      const bool top = i == digits_ - 1 && i > 0;  // r is still the point at infinity
      for (int s = 0; s < kWindow && !top; ++s) {
        if (jacobian)
          DblJ(r, r);
        else
          Dbl(r, r);
      }
      uint64_t abs, neg;
      SplitDigit(d[i], abs, neg);
      Pt t;
      if (jacobian)
        IdentityJ(t);
      else
        Identity(t);
      static_assert(sizeof(Pt) == 3 * N * sizeof(uint64_t));
      ScanEntries(reinterpret_cast<uint64_t*>(&t), reinterpret_cast<const uint64_t*>(table), 3 * N, kTableSize, abs);
      CondNegateY(t.Y, neg);
      if (top) {
        r = t;  // the entry itself, or the point at infinity for a zero digit
      } else if (jacobian && i > 0) {
        AccumulateJ(r, t, ZeroMask(abs));
      } else {
        if (jacobian) {
          FromJacobian(r);
          FromJacobian(t);
        }
        Add(r, r, t);
      }
    }
    WipeMemory(d, sizeof d);
    WipeMemory(table, sizeof table);
  }

  // The base table: row i holds (j + 1) 32^i G, affine, Montgomery form.
  void BuildComb() const {
    const int rows = digits_;
    std::vector<Pt> pts(static_cast<size_t>(rows) * kTableSize);
    Pt rowBase = g_;
    for (int i = 0; i < rows; ++i) {
      Pt* row = &pts[static_cast<size_t>(i) * kTableSize];
      row[0] = rowBase;
      for (int j = 1; j < kTableSize; ++j) Add(row[j], row[j - 1], rowBase);
      Dbl(rowBase, row[kTableSize - 1]);  // 32 * rowBase
    }
    // Affine by one inversion for all (Montgomery's trick).
    std::vector<E> prefix(pts.size());
    E acc = fp_.One();
    for (size_t i = 0; i < pts.size(); ++i) {
      prefix[i] = acc;
      fp_.Mul(acc, acc, pts[i].Z);
    }
    E inv;
    fp_.Inv(inv, acc);
    comb_.resize(pts.size());
    for (size_t i = pts.size(); i-- > 0;) {
      E zi;
      fp_.Mul(zi, inv, prefix[i]);
      fp_.Mul(inv, inv, pts[i].Z);
      fp_.Mul(comb_[i].x, pts[i].X, zi);
      fp_.Mul(comb_[i].y, pts[i].Y, zi);
    }
  }

  // The rows below mixedRows_ are added in Jacobian coordinates with the
  // affine entries: before row i the accumulator holds S G with
  // |S| < 32^i / 1.9 and the entry d 32^i G with 1 <= |d| <= 16, and while
  // 16.6 * 32^i < n the two are neither equal nor opposite; the point at
  // infinity on either side is selected around. The remaining rows (one
  // for the usual sizes) take the complete formulas.
  void MulBaseCT(Pt& r, const E& k) const {
    std::call_once(combOnce_, [this] { BuildComb(); });
    int8_t d[128];
    Recode(d, k);
    IdentityJ(r);
    for (int i = 0; i < digits_; ++i) {
      uint64_t abs, neg;
      SplitDigit(d[i], abs, neg);
      Aff t{fp_.Zero(), fp_.Zero()};
      const Aff* row = &comb_[static_cast<size_t>(i) * kTableSize];
      static_assert(sizeof(Aff) == 2 * N * sizeof(uint64_t));
      ScanEntries(reinterpret_cast<uint64_t*>(&t), reinterpret_cast<const uint64_t*>(row), 2 * N, kTableSize, abs);
      CondNegateY(t.y, neg);
      const uint64_t tInfinity = ZeroMask(abs);
      if (i < mixedRows_) {
        Pt sum;
        if (i == 0) {  // the sum with the point at infinity is the entry
          sum = Pt{t.x, t.y, fp_.One()};
          SelectPt(sum, r, tInfinity);
        } else {
          AddMixedJ(sum, r, t);
          CoverInfinity(sum, r, Pt{t.x, t.y, fp_.One()}, tInfinity);
        }
        r = sum;
        if (i + 1 == mixedRows_) FromJacobian(r);
      } else {
        Pt q{t.x, t.y, fp_.One()};
        F::Select(q.Z, fp_.Zero(), tInfinity);  // (0 : 0 : 0) -> (0 : 1 : 0)
        F::Select(q.Y, fp_.One(), tInfinity);
        Add(r, r, q);
      }
    }
    WipeMemory(d, sizeof d);
  }

  // --- public-scalar multiplication ------------------------------------------------

  // Where the doublings are Jacobian the additions are too, with the
  // cases the formula does not cover (the point at infinity, equal or
  // opposite summands) tested for: the scalar is public.
  void MulVarTime(Pt& r, const Pt& p, const E& k) const {
    Pt odd[8];  // (2j + 1) P
    Pt twice;
    Dbl(twice, p);
    odd[0] = p;
    for (int j = 1; j < 8; ++j) Add(odd[j], odd[j - 1], twice);
    int8_t naf[64 * N + 1];
    const int count = ComputeWNAF(k.v, N, 5, naf);
    const bool jacobian = Jacobian();
    if (jacobian) {
      for (Pt& t : odd) ToJacobian(t);
      IdentityJ(r);
    } else {
      Identity(r);
    }
    for (int i = count - 1; i >= 0; --i) {
      if (jacobian)
        DblJ(r, r);
      else
        Dbl(r, r);
      if (naf[i] != 0) {
        Pt t = odd[std::abs(naf[i]) / 2];
        if (naf[i] < 0) fp_.Neg(t.Y, t.Y);
        if (!jacobian) {
          Add(r, r, t);
        } else if (F::IsZeroMask(r.Z)) {
          r = t;
        } else {
          Pt sum;
          uint64_t hZero, rZero;
          AddJ(sum, r, t, &hZero, &rZero);
          if (!hZero)
            r = sum;
          else if (rZero)
            DblJ(r, r);
          else
            IdentityJ(r);
        }
      }
    }
    if (jacobian) FromJacobian(r);
  }

  F fp_, fn_;
  TAKind kind_ = TAKind::General;
  E a_{}, b_{}, b3_{};
  Pt g_{};
  size_t fieldBytes_ = 0, scalarBytes_ = 0;
  int nBits_ = 0, digits_ = 0;
  int mixedRows_ = 0;  // rows of the base table added in Jacobian coordinates
  mutable std::once_flag combOnce_;
  mutable std::vector<Aff> comb_;
};

template <int N>
std::shared_ptr<const TECPrimeEngine> Make(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b,
                                           const TBigInteger& gx, const TBigInteger& gy, const TBigInteger& n) {
  return std::make_shared<TPrimeEngine<N>>(p, a, b, gx, gy, n);
}

constexpr size_t kMaxCachedEngines = 32;

// The engines made so far, by curve; the lock is never held while one is made.
std::mutex gEnginesLock;
std::map<std::string, std::shared_ptr<const TECPrimeEngine>> gEngines;
const TProcessLockEntry kEnginesLockEntry(gEnginesLock, TProcessLockRank::EcPrimeEngines);

}  // namespace

std::shared_ptr<const TECPrimeEngine> TECPrimeEngine::For(const TBigInteger& p, const TBigInteger& a,
                                                          const TBigInteger& b, const TBigInteger& gx,
                                                          const TBigInteger& gy, const TBigInteger& n) {
  for (const TBigInteger* v : {&p, &a, &b, &gx, &gy, &n})
    if (v->IsNegative()) return nullptr;
  const int pBits = p.BitCount(), nBits = n.BitCount();
  if (pBits < 16 || nBits < 16 || !p.IsOdd() || !n.IsOdd() || pBits > 576 || nBits > 576) return nullptr;
  if (!a.Less(p) || !b.Less(p) || !gx.Less(p) || !gy.Less(p)) return nullptr;
  // Cofactor 1: h n <= p + 1 + 2 sqrt(p) < 2n, with 2 sqrt(p) bounded by
  // 2^(ceil(bits / 2) + 1).
  const TBigInteger hasse = p.AddInt64(1).Add(TBigInteger::CreateFromInt64(1).ShiftLeft((pBits + 1) / 2 + 1));
  if (!n.ShiftLeft(1).Greater(hasse)) return nullptr;

  std::string key;
  for (const TBigInteger* v : {&p, &a, &b, &gx, &gy, &n}) key += v->ToStringRadix(16) + ":";
  {
    std::lock_guard<std::mutex> guard(gEnginesLock);
    auto it = gEngines.find(key);
    if (it != gEngines.end()) return it->second;
  }
  const int limbs = (std::max(pBits, nBits) + 63) / 64;
  std::shared_ptr<const TECPrimeEngine> engine;
  switch (limbs) {
    case 1:
    case 2: engine = Make<2>(p, a, b, gx, gy, n); break;
    case 3: engine = Make<3>(p, a, b, gx, gy, n); break;
    case 4: engine = Make<4>(p, a, b, gx, gy, n); break;
    case 5: engine = Make<5>(p, a, b, gx, gy, n); break;
    case 6: engine = Make<6>(p, a, b, gx, gy, n); break;
    case 7: engine = Make<7>(p, a, b, gx, gy, n); break;
    case 8: engine = Make<8>(p, a, b, gx, gy, n); break;
    default: engine = Make<9>(p, a, b, gx, gy, n); break;
  }
  // The base point must lie on the curve, or nothing built on it means anything.
  const TBytes x = gx.GetBytesPadded(static_cast<int>(engine->FieldBytes()));
  const TBytes y = gy.GetBytesPadded(static_cast<int>(engine->FieldBytes()));
  if (!engine->IsOnCurve(x.data(), y.data())) return nullptr;
  std::lock_guard<std::mutex> guard(gEnginesLock);
  if (gEngines.size() < kMaxCachedEngines) gEngines.emplace(key, engine);
  return engine;
}

}  // namespace zq
