// TMontgomeryModulus: modular exponentiation for moduli of any size (RSA
// and its CRT primes, DSA and Diffie-Hellman groups) on 64-bit limbs in
// Montgomery form, R = 2^(64 n).
//
// PowSecret is for secret exponents (RSA private exponents, DSA nonces):
// a fixed 5-bit window over a fixed number of exponent bits, every window
// followed by one multiplication with a table entry chosen by a masked scan
// of the whole table, and reductions whose final subtraction goes through a
// mask. Its sequence of operations and memory accesses depends only on the
// sizes of the modulus and of the exponent field, never on their values.
// PowPublic is a variable-time sliding window for public exponents.
// Where the processor has AVX-512 IFMA, the secret exponentiations of the
// sizes it serves (moduli of 769 to 2078 bits: RSA's CRT halves, the
// Diffie-Hellman groups) run on 52-bit digits instead (JxMontgomeryAccel.h),
// with the same window and the same masked table scan; PowSecretPair runs
// two of them side by side.
//
// Invariants: a modulus object is immutable after construction (the limbs,
// -m^-1 mod 2^64 and R^2 mod m), so one object serves any number of
// threads. Every scratch buffer that holds a secret-dependent value is
// wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/JxBigInteger.h"
#include "crypto/JxMontgomeryAccel.h"

namespace zq {

// Whether moduli made from now on use the BMI2/ADX multiplication (when
// the processor has it) or the portable one; both give the same values.
// Returns what is in use afterwards. For tests that cover both paths.
bool UseMontgomeryAdx(bool use);
// Whether BMI2/ADX products are in use now (the switch above and the
// processor); the fixed-width curve fields read it when they are made.
bool MontgomeryAdxInUse();
// The same for the AVX-512 IFMA exponentiation of secret exponents.
bool UseMontgomeryIfma(bool use);

class TMontgomeryModulus {
 public:
  // m must be odd and above 1 (else seInvalidInputArgs).
  explicit TMontgomeryModulus(const TBigInteger& m);

  // base^exp mod m in constant time over expBits exponent bits (expBits at
  // least exp's bit length, else seInvalidInputArgs; callers pass a bound
  // fixed by the key such as the modulus's bit length). base may be any
  // non-negative value; it is reduced first.
  TBigInteger PowSecret(const TBigInteger& base, const TBigInteger& exp, int expBits) const;
  // a.PowSecret(baseA, expA, bitsA) and b.PowSecret(baseB, expB, bitsB) (RSA's
  // two CRT halves), run side by side where both moduli have the same digit
  // form; then both run over the larger of the two bit counts.
  static void PowSecretPair(const TMontgomeryModulus& a, const TBigInteger& baseA, const TBigInteger& expA, int bitsA,
                            const TMontgomeryModulus& b, const TBigInteger& baseB, const TBigInteger& expB, int bitsB,
                            TBigInteger& outA, TBigInteger& outB);
  // base^exp mod m for a public exponent (variable time).
  TBigInteger PowPublic(const TBigInteger& base, const TBigInteger& exp) const;
  // a * b mod m (variable time in nothing secret: plain reductions).
  TBigInteger MulMod(const TBigInteger& a, const TBigInteger& b) const;

  int BitCount() const { return bits_; }
  size_t Limbs() const { return n_; }

 private:
  using Limbs64 = std::vector<uint64_t, TWipingAllocator<uint64_t>>;
  using MulFn = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv,
                         size_t n, uint64_t* scratch);
  using SqrFn = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, size_t n,
                         uint64_t* scratch);

  void ToLimbs(const TBigInteger& x, uint64_t* out) const;  // x reduced mod m first
  TBigInteger FromLimbs(const uint64_t* x) const;
  void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* scratch) const {
    mul_(r, a, b, m_.data(), m0inv_, n_, scratch);
  }
  void Sqr(uint64_t* r, const uint64_t* a, uint64_t* scratch) const {
    if (sqr_ != nullptr) {
      sqr_(r, a, m_.data(), m0inv_, n_, scratch);
    } else {
      mul_(r, a, a, m_.data(), m0inv_, n_, scratch);
    }
  }
  void ToMont(uint64_t* r, const uint64_t* a, uint64_t* scratch) const { Mul(r, a, rr_.data(), scratch); }
  // The exponent's words with the spare word a window may read past the top.
  static Limbs64 ExponentWords(const TBigInteger& exp, int expBits);
  // x (reduced mod m first) as 52-bit digits, and back: a value in [0, m],
  // m standing for 0.
  void ToDigits(const TBigInteger& x, uint64_t* out) const;
  TBigInteger FromDigits(const uint64_t* digits) const;
  montaccel::TModulusDigits DigitForm() const;  // digits_ != 0
  void FromMont(uint64_t* r, const uint64_t* a, uint64_t* scratch) const;

  TBigInteger modulus_;
  Limbs64 m_;
  Limbs64 rr_;   // R^2 mod m
  Limbs64 one_;  // R mod m (1 in Montgomery form)
  uint64_t m0inv_ = 0;
  size_t n_ = 0;
  int bits_ = 0;
  MulFn mul_ = nullptr;
  SqrFn sqr_ = nullptr;  // null: squares go through mul_
  // The 52-bit digit form (empty when this modulus does not use it): m,
  // 2^(104 D) mod m, 2^(52 D) mod m, -m^-1 mod 2^52.
  int digits_ = 0;
  Limbs64 dm_, drr_, done_;
  uint64_t dk0_ = 0;
};

}  // namespace zq
