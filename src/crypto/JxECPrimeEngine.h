// TECPrimeEngine: dedicated arithmetic of a short Weierstrass curve
// y^2 = x^3 + ax + b over a prime field with a base point G of prime order
// n and cofactor 1 (every SEC 2 prime curve), on fixed-size 64-bit limbs
// in Montgomery form.
//
// Multiplications by a secret scalar (key agreement, key generation,
// signing) run in constant time with respect to the scalar: signed
// fixed-window recoding, table entries chosen by masked selection, and the
// complete addition formulas of Renes, Costello and Batina (2016), which
// have no exceptional cases on odd-order curves (no branch on the point at
// infinity or on equal summands); runs of doublings in Jacobian
// coordinates where a is -3 or 0, which have none either on such curves,
// and Jacobian additions where the summands are provably distinct and
// not opposite (the point at infinity selected by masks). The
// multiplication by G reads a precomputed table (built once per engine, on
// first use) so it needs no doublings. Signature verification, whose
// scalars are public, uses a variable-time width-5 NAF.
//
// Invariants: an engine is immutable once built (the table is built under
// std::call_once), so one engine serves every thread. Byte strings are
// big-endian; coordinates are FieldBytes long; scalars of up to twice the
// limb width are reduced modulo n in constant time first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/JxBigInteger.h"

namespace zq {

class TECPrimeEngine {
 public:
  virtual ~TECPrimeEngine() = default;

  // The shared engine of these domain parameters, or null when they are
  // outside its reach: p or n wider than 576 bits, p or n even or tiny, or a
  // cofactor that may exceed 1 (2n not above the Hasse bound p + 1 + 2 sqrt p).
  // Engines are cached per parameter set (a bounded number of them).
  static std::shared_ptr<const TECPrimeEngine> For(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b,
                                                   const TBigInteger& gx, const TBigInteger& gy,
                                                   const TBigInteger& n);

  virtual size_t FieldBytes() const = 0;
  virtual size_t ScalarBytes() const = 0;

  // Both coordinates below p and the curve equation holds.
  virtual bool IsOnCurve(const uint8_t* x, const uint8_t* y) const = 0;

  // (rx, ry) := k * P for a point P on the curve; false when the product is
  // the point at infinity (k = 0 mod n). Constant time in k. klen is at most
  // 2 * 8 * limbs.
  virtual bool Multiply(const uint8_t* k, size_t klen, const uint8_t* px, const uint8_t* py, uint8_t* rx,
                        uint8_t* ry) const = 0;
  // (rx, ry) := k * G, constant time in k.
  virtual bool MultiplyBase(const uint8_t* k, size_t klen, uint8_t* rx, uint8_t* ry) const = 0;

  // ECDSA with the digest integer e (already cut to the bit length of n),
  // private key d and nonce k, each in [1, n - 1] (d and k constant time):
  // r = x(kG) mod n, s = k^-1 (e + r d) mod n, written as ScalarBytes each.
  // False when r or s is 0 (the caller draws another nonce).
  virtual bool Sign(const uint8_t* e, size_t elen, const uint8_t* d, size_t dlen, const uint8_t* k, size_t klen,
                    uint8_t* r, uint8_t* s) const = 0;
  // ECDSA verification for a public point Q on the curve: false unless
  // 0 < r, s < n and x(u1 G + u2 Q) = r mod n with the sum not at infinity.
  // Variable time.
  virtual bool Verify(const uint8_t* e, size_t elen, const uint8_t* r, size_t rlen, const uint8_t* s, size_t slen,
                      const uint8_t* qx, const uint8_t* qy) const = 0;
};

}  // namespace zq
