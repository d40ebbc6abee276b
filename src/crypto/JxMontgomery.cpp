// Montgomery multiplication (CIOS, one pass of multiply and reduce per limb
// of b) with a masked final subtraction, specialised at compile time for the
// limb counts of 512- to 4096-bit moduli and generic otherwise; the
// exponentiations of JxMontgomery.h on top of it.
#include "crypto/JxMontgomery.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transport/JxUtils.h"

namespace zq {

namespace {

using u128 = unsigned __int128;

constexpr int kWindow = 5;
constexpr size_t kTableSize = size_t(1) << kWindow;

// r = a * b / R mod m for a, b < m; t holds 2n + 2 words of scratch. N = 0:
// the limb count comes at run time.
template <size_t N>
void MontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv, size_t nRun,
             uint64_t* t) {
  const size_t n = N != 0 ? N : nRun;
  std::memset(t, 0, (n + 2) * sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bi = b[i];
    u128 c = 0;
    for (size_t j = 0; j < n; ++j) {
      c = static_cast<u128>(a[j]) * bi + t[j] + static_cast<uint64_t>(c >> 64);
      t[j] = static_cast<uint64_t>(c);
    }
    c = static_cast<u128>(t[n]) + static_cast<uint64_t>(c >> 64);
    t[n] = static_cast<uint64_t>(c);
    t[n + 1] = static_cast<uint64_t>(c >> 64);
    const uint64_t q = t[0] * m0inv;
    c = static_cast<u128>(q) * m[0] + t[0];
    for (size_t j = 1; j < n; ++j) {
      c = static_cast<u128>(q) * m[j] + t[j] + static_cast<uint64_t>(c >> 64);
      t[j - 1] = static_cast<uint64_t>(c);
    }
    c = static_cast<u128>(t[n]) + static_cast<uint64_t>(c >> 64);
    t[n - 1] = static_cast<uint64_t>(c);
    t[n] = t[n + 1] + static_cast<uint64_t>(c >> 64);
  }
  // t < 2m: subtract m when t >= m, chosen by a mask.
  unsigned char borrow = 0;
  for (size_t j = 0; j < n; ++j)
    borrow = _subborrow_u64(borrow, t[j], m[j], reinterpret_cast<unsigned long long*>(&r[j]));
  const uint64_t keepDifference = t[n] | static_cast<uint64_t>(borrow ^ 1);
  const uint64_t mask = 0 - keepDifference;
  for (size_t j = 0; j < n; ++j) r[j] = (r[j] & mask) | (t[j] & ~mask);
}

// t[0..4q) += a[0..4q) * b; returns the carry word. Two carry chains (CF
// through adcx for the low halves into t, OF through adox for the high
// halves into the next limb) let the products pipeline. Q > 0 unrolls the
// row completely (.rept); Q = 0 loops over `quads` counting with lea and
// jrcxz, which leave both flags alone.
#define ZQ_MONT_QUAD                          \
  "mulxq 0(%[a]), %[lo], %[c1]\n\t"          \
  "adcxq 0(%[t]), %[lo]\n\t"                 \
  "adoxq %[c0], %[lo]\n\t"                   \
  "movq %[lo], 0(%[t])\n\t"                  \
  "mulxq 8(%[a]), %[lo], %[c0]\n\t"          \
  "adcxq 8(%[t]), %[lo]\n\t"                 \
  "adoxq %[c1], %[lo]\n\t"                   \
  "movq %[lo], 8(%[t])\n\t"                  \
  "mulxq 16(%[a]), %[lo], %[c1]\n\t"         \
  "adcxq 16(%[t]), %[lo]\n\t"                \
  "adoxq %[c0], %[lo]\n\t"                   \
  "movq %[lo], 16(%[t])\n\t"                 \
  "mulxq 24(%[a]), %[lo], %[c0]\n\t"         \
  "adcxq 24(%[t]), %[lo]\n\t"                \
  "adoxq %[c1], %[lo]\n\t"                   \
  "movq %[lo], 24(%[t])\n\t"                 \
  "leaq 32(%[a]), %[a]\n\t"                  \
  "leaq 32(%[t]), %[t]\n\t"

template <size_t Q>
__attribute__((target("bmi2,adx"))) inline uint64_t MulAddRowAdx(uint64_t* t, const uint64_t* a, uint64_t b,
                                                                  size_t quads) {
  uint64_t lo, c0, c1;
  const uint64_t zero = 0;
  if constexpr (Q != 0) {
    (void)quads;
    asm volatile(
        "xorl %k[c0], %k[c0]\n\t"
        ".rept %c[q]\n\t" ZQ_MONT_QUAD
        ".endr\n\t"
        "adcxq %[zero], %[c0]\n\t"
        "adoxq %[zero], %[c0]\n\t"
        : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "+r"(a), [t] "+r"(t)
        : "d"(b), [zero] "r"(zero), [q] "i"(Q)
        : "cc", "memory");
  } else {
    asm volatile(
        "xorl %k[c0], %k[c0]\n\t"
        "1:\n\t" ZQ_MONT_QUAD
        "leaq -1(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "adcxq %[zero], %[c0]\n\t"
        "adoxq %[zero], %[c0]\n\t"
        : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "+r"(a), [t] "+r"(t), [n] "+c"(quads)
        : "d"(b), [zero] "r"(zero)
        : "cc", "memory");
  }
  return c0;
}
#undef ZQ_MONT_QUAD

// MontMul with the rows above, for n a multiple of 4 on processors with
// BMI2 and ADX (Q = n / 4 when fixed at compile time). The accumulator
// slides up t (2n + 2 words): after row i its lowest word is zero and the
// next row starts one word higher.
template <size_t Q>
void MontMulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv, size_t nRun,
                uint64_t* t) {
  const size_t n = Q != 0 ? 4 * Q : nRun;
  std::memset(t, 0, (2 * n + 2) * sizeof(uint64_t));
  const size_t quads = n / 4;
  for (size_t i = 0; i < n; ++i) {
    uint64_t* ti = t + i;
    u128 s = static_cast<u128>(ti[n]) + MulAddRowAdx<Q>(ti, a, b[i], quads);
    ti[n] = static_cast<uint64_t>(s);
    ti[n + 1] += static_cast<uint64_t>(s >> 64);
    const uint64_t q = ti[0] * m0inv;
    s = static_cast<u128>(ti[n]) + MulAddRowAdx<Q>(ti, m, q, quads);
    ti[n] = static_cast<uint64_t>(s);
    ti[n + 1] += static_cast<uint64_t>(s >> 64);
  }
  const uint64_t* acc = t + n;
  unsigned char borrow = 0;
  for (size_t j = 0; j < n; ++j)
    borrow = _subborrow_u64(borrow, acc[j], m[j], reinterpret_cast<unsigned long long*>(&r[j]));
  const uint64_t mask = 0 - (acc[n] | static_cast<uint64_t>(borrow ^ 1));
  for (size_t j = 0; j < n; ++j) r[j] = (r[j] & mask) | (acc[j] & ~mask);
}

bool HaveAdx() {
  static const bool have = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
  return have;
}

std::atomic<bool> gUseAdx{true};

}  // namespace

bool UseMontgomeryAdx(bool use) {
  gUseAdx.store(use, std::memory_order_relaxed);
  return use && HaveAdx();
}

TMontgomeryModulus::TMontgomeryModulus(const TBigInteger& m) : modulus_(m) {
  if (m.IsNegative() || !m.IsOdd() || m.BitCount() < 2) throw EJxError(seInvalidInputArgs);
  bits_ = m.BitCount();
  n_ = static_cast<size_t>((bits_ + 63) / 64);
  m_.assign(n_, 0);
  const TBigWords& w = m.Words();
  for (int i = 0; i < m.UsedWords(); ++i) m_[static_cast<size_t>(i) / 2] |= static_cast<uint64_t>(w[i]) << (32 * (i % 2));
  // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct bits).
  uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m_[0] * inv;
  m0inv_ = 0 - inv;
  const TBigInteger r = TBigInteger::CreateFromInt64(1).ShiftLeft(static_cast<int>(64 * n_));
  rr_.assign(n_, 0);
  one_.assign(n_, 0);
  ToLimbs(r.Multiply(r).Mod(m), rr_.data());
  ToLimbs(r.Mod(m), one_.data());
  if (n_ % 4 == 0 && HaveAdx() && gUseAdx.load(std::memory_order_relaxed)) {
    switch (n_) {
      case 8: mul_ = &MontMulAdx<2>; break;
      case 12: mul_ = &MontMulAdx<3>; break;
      case 16: mul_ = &MontMulAdx<4>; break;
      case 24: mul_ = &MontMulAdx<6>; break;
      case 32: mul_ = &MontMulAdx<8>; break;
      case 48: mul_ = &MontMulAdx<12>; break;
      case 64: mul_ = &MontMulAdx<16>; break;
      default: mul_ = &MontMulAdx<0>; break;
    }
    return;
  }
  switch (n_) {
    case 8: mul_ = &MontMul<8>; break;
    case 16: mul_ = &MontMul<16>; break;
    case 24: mul_ = &MontMul<24>; break;
    case 32: mul_ = &MontMul<32>; break;
    case 48: mul_ = &MontMul<48>; break;
    case 64: mul_ = &MontMul<64>; break;
    default: mul_ = &MontMul<0>; break;
  }
}

void TMontgomeryModulus::ToLimbs(const TBigInteger& x, uint64_t* out) const {
  const TBigInteger reduced = (x.IsNegative() || x.GreaterOrEqual(modulus_)) ? x.Mod(modulus_) : x;
  std::fill(out, out + n_, 0);
  const TBigWords& w = reduced.Words();
  const int used = std::min(reduced.UsedWords(), static_cast<int>(2 * n_));
  for (int i = 0; i < used; ++i) out[static_cast<size_t>(i) / 2] |= static_cast<uint64_t>(w[i]) << (32 * (i % 2));
}

TBigInteger TMontgomeryModulus::FromLimbs(const uint64_t* x) const { return TBigInteger::CreateFromLimbs64(x, n_); }

void TMontgomeryModulus::FromMont(uint64_t* r, const uint64_t* a, uint64_t* scratch) const {
  Limbs64 unit(n_, 0);
  unit[0] = 1;
  Mul(r, a, unit.data(), scratch);
}

TBigInteger TMontgomeryModulus::MulMod(const TBigInteger& a, const TBigInteger& b) const {
  Limbs64 x(n_), y(n_), scratch(2 * n_ + 2);
  ToLimbs(a, x.data());
  ToLimbs(b, y.data());
  ToMont(x.data(), x.data(), scratch.data());
  Mul(x.data(), x.data(), y.data(), scratch.data());
  return FromLimbs(x.data());
}

TBigInteger TMontgomeryModulus::PowSecret(const TBigInteger& base, const TBigInteger& exp, int expBits) const {
  if (exp.IsNegative() || expBits < exp.BitCount() || expBits < 1) throw EJxError(seInvalidInputArgs);
  const size_t n = n_;
  Limbs64 table(kTableSize * n), acc(n), x(n), selected(n), scratch(2 * n + 2);
  // Exponent limbs with one spare word, so a window may read past the top.
  const size_t eWords = static_cast<size_t>(expBits + 63) / 64 + 1;
  Limbs64 e(eWords, 0);
  {
    const TBigWords& w = exp.Words();
    for (int i = 0; i < exp.UsedWords(); ++i) e[static_cast<size_t>(i) / 2] |= static_cast<uint64_t>(w[i]) << (32 * (i % 2));
  }
  ToLimbs(base, x.data());
  std::copy(one_.begin(), one_.end(), table.begin());
  ToMont(&table[n], x.data(), scratch.data());
  for (size_t i = 2; i < kTableSize; ++i) Mul(&table[i * n], &table[(i - 1) * n], &table[n], scratch.data());

  std::copy(one_.begin(), one_.end(), acc.begin());
  const int windows = (expBits + kWindow - 1) / kWindow;
  for (int win = windows - 1; win >= 0; --win) {
    for (int k = 0; k < kWindow; ++k) Mul(acc.data(), acc.data(), acc.data(), scratch.data());
    const size_t pos = static_cast<size_t>(win) * kWindow;
    const size_t word = pos / 64, bit = pos % 64;
    uint64_t bits = e[word] >> bit;
    if (bit > 64 - kWindow) bits |= e[word + 1] << (64 - bit);
    const uint64_t index = bits & (kTableSize - 1);
    // Read every entry; keep the one whose index matches.
    std::fill(selected.begin(), selected.end(), 0);
    for (size_t t = 0; t < kTableSize; ++t) {
      const uint64_t diff = t ^ index;
      const uint64_t mask = ((diff | (0 - diff)) >> 63) - 1;  // all ones when t == index
      const uint64_t* entry = &table[t * n];
      for (size_t j = 0; j < n; ++j) selected[j] |= entry[j] & mask;
    }
    Mul(acc.data(), acc.data(), selected.data(), scratch.data());
  }
  FromMont(acc.data(), acc.data(), scratch.data());
  return FromLimbs(acc.data());
}

TBigInteger TMontgomeryModulus::PowPublic(const TBigInteger& base, const TBigInteger& exp) const {
  if (exp.IsNegative()) throw EJxError(seInvalidInputArgs);
  const size_t n = n_;
  Limbs64 x(n), acc(n), scratch(2 * n + 2);
  ToLimbs(base, x.data());
  ToMont(x.data(), x.data(), scratch.data());
  std::copy(one_.begin(), one_.end(), acc.begin());
  for (int bit = exp.BitCount() - 1; bit >= 0; --bit) {
    Mul(acc.data(), acc.data(), acc.data(), scratch.data());
    if (exp.TestBit(bit)) Mul(acc.data(), acc.data(), x.data(), scratch.data());
  }
  FromMont(acc.data(), acc.data(), scratch.data());
  return FromLimbs(acc.data());
}

}  // namespace zq
