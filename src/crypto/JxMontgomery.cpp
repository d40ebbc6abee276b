// Montgomery multiplication (CIOS, one pass of multiply and reduce per limb
// of b) with a masked final subtraction, specialised at compile time for the
// limb counts of 512- to 4096-bit moduli and generic otherwise; the
// exponentiations of JxMontgomery.h on top of it.
#include "crypto/JxMontgomery.h"

#include "crypto/JxMontgomeryAccel.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transport/JxUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

using u128 = unsigned __int128;

constexpr int kWindow = 5;
constexpr size_t kTableSize = size_t(1) << kWindow;

// r := acc - m when the n + 1 words of acc (< 2m) are at least m, else
// acc's low n words; the choice goes through a mask.
inline void FinalSubtract(uint64_t* r, const uint64_t* acc, const uint64_t* m, size_t n) {
  unsigned char borrow = 0;
  for (size_t j = 0; j < n; ++j)
    borrow = _subborrow_u64(borrow, acc[j], m[j], reinterpret_cast<unsigned long long*>(&r[j]));
  const uint64_t mask = 0 - (acc[n] | static_cast<uint64_t>(borrow ^ 1));
  for (size_t j = 0; j < n; ++j) r[j] = (r[j] & mask) | (acc[j] & ~mask);
}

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
  FinalSubtract(r, t, m, n);
}

// One row t[0..4q) += a[0..4q) * b of the BMI2/ADX multiplications: two
// carry chains (CF through adcx for the low halves into t, OF through adox
// for the high halves into the next limb) let the products pipeline. The
// macro is one quad of limbs; MulAddRowAdx loops over `quads`, counting with
// lea and jrcxz, which leave both flags alone; returns the carry word.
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

__attribute__((target("bmi2,adx"))) inline uint64_t MulAddRowAdx(uint64_t* t, const uint64_t* a, uint64_t b,
                                                                  size_t quads) {
  uint64_t lo, c0, c1;
  const uint64_t zero = 0;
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
  return c0;
}

// t (2n words, the products below the diagonal) := 2 t + the squares
// a[i]^2 at 2i: the whole square.
inline void DoubleAndAddDiagonal(uint64_t* t, const uint64_t* a, size_t n) {
  uint64_t top = 0;
  for (size_t j = 0; j < 2 * n; ++j) {
    const uint64_t w = t[j];
    t[j] = (w << 1) | top;
    top = w >> 63;
  }
  unsigned char carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    carry = _addcarry_u64(carry, t[2 * i], static_cast<uint64_t>(sq), reinterpret_cast<unsigned long long*>(&t[2 * i]));
    carry = _addcarry_u64(carry, t[2 * i + 1], static_cast<uint64_t>(sq >> 64),
                          reinterpret_cast<unsigned long long*>(&t[2 * i + 1]));
  }
}

// t[0..len) += a[0..len) * b for any len (singles first, then quads);
// returns the carry word.
__attribute__((target("bmi2,adx"))) inline uint64_t MulAddAnyRowAdx(uint64_t* t, const uint64_t* a, uint64_t b,
                                                                     size_t len) {
  uint64_t lo, c0, c1;
  size_t singles = len % 4;
  const size_t quads = len / 4;
  const uint64_t zero = 0;
  asm volatile(
      "xorl %k[c0], %k[c0]\n\t"
      "jrcxz 5f\n\t"
      "4:\n\t"
      "mulxq 0(%[a]), %[lo], %[c1]\n\t"
      "adcxq 0(%[t]), %[lo]\n\t"
      "adoxq %[c0], %[lo]\n\t"
      "movq %[lo], 0(%[t])\n\t"
      "movq %[c1], %[c0]\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "leaq -1(%[n]), %[n]\n\t"
      "jrcxz 5f\n\t"
      "jmp 4b\n\t"
      "5:\n\t"
      "movq %[quads], %[n]\n\t"
      "jrcxz 7f\n\t"
      "6:\n\t" ZQ_MONT_QUAD
      "leaq -1(%[n]), %[n]\n\t"
      "jrcxz 7f\n\t"
      "jmp 6b\n\t"
      "7:\n\t"
      "adcxq %[zero], %[c0]\n\t"
      "adoxq %[zero], %[c0]\n\t"
      : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "+r"(a), [t] "+r"(t), [n] "+c"(singles)
      : "d"(b), [zero] "r"(zero), [quads] "r"(quads)
      : "cc", "memory");
  return c0;
}

// r = a^2 / R mod m (n a multiple of 4, BMI2 and ADX): the square from the
// products below the diagonal (each once), doubled, plus the diagonal;
// then the Montgomery reduction of the 2n words, whose carries out of each
// round are kept in one word for the next round. About two thirds of a
// multiplication's work.
__attribute__((target("bmi2,adx"))) void MontSqrAdx(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                    uint64_t m0inv, size_t n, uint64_t* t) {
  std::memset(t, 0, (2 * n + 2) * sizeof(uint64_t));
  // Row i adds a[i] * a[i+1..n) at 2i + 1; its carry lands on t[i + n],
  // which no earlier row reached.
  for (size_t i = 0; i + 1 < n; ++i) t[i + n] = MulAddAnyRowAdx(t + 2 * i + 1, a + i + 1, a[i], n - 1 - i);
  DoubleAndAddDiagonal(t, a, n);
  // Reduction: round i clears t[i]; the overflow of t[i + n] moves on to
  // the next round's word.
  uint64_t overflow = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t q = t[i] * m0inv;
    const uint64_t c = MulAddAnyRowAdx(t + i, m, q, n);
    u128 sum = static_cast<u128>(t[i + n]) + c + overflow;
    t[i + n] = static_cast<uint64_t>(sum);
    overflow = static_cast<uint64_t>(sum >> 64);
  }
  t[2 * n] = overflow;
  FinalSubtract(r, t + n, m, n);
}

// One reduction row over Q quads: t += m * (t[0] * m0inv), which clears
// t[0]; c0 ends with the row's carry word.
#define ZQ_MONT_REDUCE_ROW                    \
  "movq 0(%[tb]), %%rdx\n\t"                 \
  "imulq %[m0inv], %%rdx\n\t"                \
  "movq %[mb], %[a]\n\t"                     \
  "movq %[tb], %[t]\n\t"                     \
  "xorl %k[c0], %k[c0]\n\t"                  \
  ".rept %c[q]\n\t" ZQ_MONT_QUAD             \
  ".endr\n\t"                                \
  "adcxq %[zero], %[c0]\n\t"                 \
  "adoxq %[zero], %[c0]\n\t"

// A row of S + 4 Q limbs unrolled completely (S < 4 single limbs, then Q
// quads); returns the carry word.
#define ZQ_MONT_SINGLE                        \
  "mulxq 0(%[a]), %[lo], %[c1]\n\t"          \
  "adcxq 0(%[t]), %[lo]\n\t"                 \
  "adoxq %[c0], %[lo]\n\t"                   \
  "movq %[lo], 0(%[t])\n\t"                  \
  "movq %[c1], %[c0]\n\t"                    \
  "leaq 8(%[a]), %[a]\n\t"                   \
  "leaq 8(%[t]), %[t]\n\t"

template <size_t S, size_t Q>
__attribute__((target("bmi2,adx"))) inline uint64_t MulAddFixedRowAdx(uint64_t* t, const uint64_t* a, uint64_t b) {
  uint64_t lo, c0, c1;
  const uint64_t zero = 0;
  asm volatile(
      "xorl %k[c0], %k[c0]\n\t"
      ".rept %c[s]\n\t" ZQ_MONT_SINGLE
      ".endr\n\t"
      ".rept %c[q]\n\t" ZQ_MONT_QUAD
      ".endr\n\t"
      "adcxq %[zero], %[c0]\n\t"
      "adoxq %[zero], %[c0]\n\t"
      : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "+r"(a), [t] "+r"(t)
      : "d"(b), [zero] "r"(zero), [s] "i"(S), [q] "i"(Q)
      : "cc", "memory");
  return c0;
}
#undef ZQ_MONT_SINGLE

// The products below the diagonal of the square, row I onwards, each row
// unrolled: row I adds a[I] * a[I+1..N) at 2I + 1 and its carry lands on
// t[I + N], which no earlier row reached.
template <size_t N, size_t I>
__attribute__((target("bmi2,adx"))) inline void OffDiagonalRows(uint64_t* t, const uint64_t* a) {
  if constexpr (I + 1 < N) {
    t[I + N] = MulAddFixedRowAdx<(N - 1 - I) % 4, (N - 1 - I) / 4>(t + 2 * I + 1, a + I + 1, a[I]);
    OffDiagonalRows<N, I + 1>(t, a);
  }
}

// MontSqrAdx for n = 4 Q limbs with every row unrolled and the reduction in
// one assembly block (the carry out of t[i + n] moves to the next round in
// a register).
template <size_t Q>
__attribute__((target("bmi2,adx"))) void MontSqrAdxFixed(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                         uint64_t m0inv, size_t /*n*/, uint64_t* t) {
  constexpr size_t n = 4 * Q;
  std::memset(t, 0, (2 * n + 2) * sizeof(uint64_t));
  OffDiagonalRows<n, 0>(t, a);
  DoubleAndAddDiagonal(t, a, n);
  uint64_t* tb = t;
  uint64_t rounds = n;
  const uint64_t zero = 0;
  const uint64_t* ap;
  uint64_t* tp;
  uint64_t lo, c0, c1, d, x, overflow = 0;
  asm volatile(
      "3:\n\t"
      ZQ_MONT_REDUCE_ROW
      "xorl %k[x], %k[x]\n\t"
      "addq %[c0], 0(%[t])\n\t"
      "adcq $0, %[x]\n\t"
      "addq %[ov], 0(%[t])\n\t"
      "adcq $0, %[x]\n\t"
      "movq %[x], %[ov]\n\t"
      "leaq 8(%[tb]), %[tb]\n\t"
      "decq %[rounds]\n\t"
      "jnz 3b\n\t"
      : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "=&r"(ap), [t] "=&r"(tp), "=&d"(d), [x] "=&r"(x),
        [tb] "+r"(tb), [ov] "+r"(overflow), [rounds] "+m"(rounds)
      : [mb] "r"(m), [m0inv] "m"(m0inv), [zero] "m"(zero), [q] "i"(Q)
      : "cc", "memory");
  t[2 * n] = overflow;
  FinalSubtract(r, t + n, m, n);
}

// MontMul for n = 4 Q limbs on processors with BMI2 and ADX, one assembly
// block: each of the n rounds runs a row of a * b[i] and a row of m * q into
// the accumulator, which slides up t (2n + 2 words) by one word per round
// (after the reduction its lowest word is zero). The rows are unrolled.
template <size_t Q>
__attribute__((target("bmi2,adx"))) void MontMulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                    const uint64_t* m, uint64_t m0inv, size_t /*n*/, uint64_t* t) {
  constexpr size_t n = 4 * Q;
  std::memset(t, 0, (2 * n + 2) * sizeof(uint64_t));
  uint64_t* tb = t;
  const uint64_t* bp = b;
  uint64_t rounds = n;
  const uint64_t zero = 0;
  const uint64_t* ap;
  uint64_t* tp;
  uint64_t lo, c0, c1, d;
  asm volatile(
      "3:\n\t"
      // t += a * b[i]
      "movq 0(%[bp]), %%rdx\n\t"
      "leaq 8(%[bp]), %[bp]\n\t"
      "movq %[ab], %[a]\n\t"
      "movq %[tb], %[t]\n\t"
      "xorl %k[c0], %k[c0]\n\t"
      ".rept %c[q]\n\t" ZQ_MONT_QUAD
      ".endr\n\t"
      "adcxq %[zero], %[c0]\n\t"
      "adoxq %[zero], %[c0]\n\t"
      "addq %[c0], 0(%[t])\n\t"
      "adcq $0, 8(%[t])\n\t"
      ZQ_MONT_REDUCE_ROW
      "addq %[c0], 0(%[t])\n\t"
      "adcq $0, 8(%[t])\n\t"
      "leaq 8(%[tb]), %[tb]\n\t"
      "decq %[rounds]\n\t"
      "jnz 3b\n\t"
      : [lo] "=&r"(lo), [c0] "=&r"(c0), [c1] "=&r"(c1), [a] "=&r"(ap), [t] "=&r"(tp), "=&d"(d), [tb] "+r"(tb),
        [bp] "+r"(bp), [rounds] "+m"(rounds)
      : [ab] "r"(a), [mb] "r"(m), [m0inv] "m"(m0inv), [zero] "m"(zero), [q] "i"(Q)
      : "cc", "memory");
  FinalSubtract(r, t + n, m, n);
}

// The same for other multiples of four, with the rows as loops.
void MontMulAdxLoop(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv, size_t n,
                    uint64_t* t) {
  std::memset(t, 0, (2 * n + 2) * sizeof(uint64_t));
  const size_t quads = n / 4;
  for (size_t i = 0; i < n; ++i) {
    uint64_t* ti = t + i;
    u128 s = static_cast<u128>(ti[n]) + MulAddRowAdx(ti, a, b[i], quads);
    ti[n] = static_cast<uint64_t>(s);
    ti[n + 1] += static_cast<uint64_t>(s >> 64);
    const uint64_t q = ti[0] * m0inv;
    s = static_cast<u128>(ti[n]) + MulAddRowAdx(ti, m, q, quads);
    ti[n] = static_cast<uint64_t>(s);
    ti[n + 1] += static_cast<uint64_t>(s >> 64);
  }
  FinalSubtract(r, t + n, m, n);
}

#undef ZQ_MONT_REDUCE_ROW
#undef ZQ_MONT_QUAD

bool HaveAdx() {
  static const bool have = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
  return have;
}
ZQ_MAKE_AT_LOAD(kHaveAdxMade, HaveAdx());

std::atomic<bool> gUseAdx{true};
std::atomic<bool> gUseIfma{true};

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;

void LimbsToDigits(const uint64_t* limbs, size_t n, uint64_t* digits, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t pos = 52 * static_cast<size_t>(i), w = pos / 64, off = pos % 64;
    uint64_t d = w < n ? limbs[w] >> off : 0;
    if (off > 12 && w + 1 < n) d |= limbs[w + 1] << (64 - off);
    digits[i] = d & kMask52;
  }
}

void DigitsToLimbs(const uint64_t* digits, int count, uint64_t* limbs, size_t n) {
  std::fill(limbs, limbs + n, 0);
  for (int i = 0; i < count; ++i) {
    const size_t pos = 52 * static_cast<size_t>(i), w = pos / 64, off = pos % 64;
    if (w < n) limbs[w] |= digits[i] << off;
    if (off > 12 && w + 1 < n) limbs[w + 1] |= digits[i] >> (64 - off);
  }
}

}  // namespace

bool UseMontgomeryIfma(bool use) {
  gUseIfma.store(use, std::memory_order_relaxed);
  return use && montaccel::Available();
}

bool UseMontgomeryAdx(bool use) {
  gUseAdx.store(use, std::memory_order_relaxed);
  return use && HaveAdx();
}

bool MontgomeryAdxInUse() { return gUseAdx.load(std::memory_order_relaxed) && HaveAdx(); }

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
  const int digits = montaccel::DigitsFor(bits_);
  if (digits != 0 && montaccel::Available() && gUseIfma.load(std::memory_order_relaxed)) {
    digits_ = digits;
    const size_t padded = static_cast<size_t>(montaccel::Padded(digits));
    dm_.assign(padded, 0);
    drr_.assign(padded, 0);
    done_.assign(padded, 0);
    LimbsToDigits(m_.data(), n_, dm_.data(), digits);
    dk0_ = m0inv_ & kMask52;
    const TBigInteger rd = TBigInteger::CreateFromInt64(1).ShiftLeft(52 * digits);
    ToDigits(rd.Multiply(rd).Mod(m), drr_.data());
    ToDigits(rd.Mod(m), done_.data());
  }
  if (n_ % 4 == 0 && MontgomeryAdxInUse()) {
    switch (n_) {
      case 8: sqr_ = &MontSqrAdxFixed<2>; break;
      case 16: sqr_ = &MontSqrAdxFixed<4>; break;
      case 24: sqr_ = &MontSqrAdxFixed<6>; break;
      case 32: sqr_ = &MontSqrAdxFixed<8>; break;
      default: sqr_ = &MontSqrAdx; break;
    }
    switch (n_) {
      case 8: mul_ = &MontMulAdx<2>; break;
      case 12: mul_ = &MontMulAdx<3>; break;
      case 16: mul_ = &MontMulAdx<4>; break;
      case 24: mul_ = &MontMulAdx<6>; break;
      case 32: mul_ = &MontMulAdx<8>; break;
      case 48: mul_ = &MontMulAdx<12>; break;
      case 64: mul_ = &MontMulAdx<16>; break;
      default: mul_ = &MontMulAdxLoop; break;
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

void TMontgomeryModulus::ToDigits(const TBigInteger& x, uint64_t* out) const {
  Limbs64 limbs(n_);
  ToLimbs(x, limbs.data());
  LimbsToDigits(limbs.data(), n_, out, digits_);
}

TBigInteger TMontgomeryModulus::FromDigits(const uint64_t* digits) const {
  Limbs64 limbs(n_ + 1), r(n_);
  DigitsToLimbs(digits, digits_, limbs.data(), n_ + 1);
  FinalSubtract(r.data(), limbs.data(), m_.data(), n_);
  return FromLimbs(r.data());
}

montaccel::TModulusDigits TMontgomeryModulus::DigitForm() const {
  return montaccel::TModulusDigits{digits_, dk0_, dm_.data(), drr_.data(), done_.data()};
}

TMontgomeryModulus::Limbs64 TMontgomeryModulus::ExponentWords(const TBigInteger& exp, int expBits) {
  Limbs64 e(static_cast<size_t>(expBits + 63) / 64 + 1, 0);
  const TBigWords& w = exp.Words();
  for (int i = 0; i < exp.UsedWords(); ++i) e[static_cast<size_t>(i) / 2] |= static_cast<uint64_t>(w[i]) << (32 * (i % 2));
  return e;
}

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
  const Limbs64 e = ExponentWords(exp, expBits);
  if (digits_ != 0) {
    const size_t padded = static_cast<size_t>(montaccel::Padded(digits_));
    Limbs64 x(padded, 0), out(padded, 0);
    ToDigits(base, x.data());
    const montaccel::TModulusDigits form = DigitForm();
    const montaccel::TModulusDigits* mods[1] = {&form};
    const uint64_t* bases[1] = {x.data()};
    const uint64_t* exps[1] = {e.data()};
    uint64_t* outs[1] = {out.data()};
    montaccel::PowSecret(1, mods, bases, exps, expBits, outs);
    return FromDigits(out.data());
  }
  const size_t n = n_;
  Limbs64 table(kTableSize * n), acc(n), x(n), selected(n), scratch(2 * n + 2);
  ToLimbs(base, x.data());
  std::copy(one_.begin(), one_.end(), table.begin());
  ToMont(&table[n], x.data(), scratch.data());
  for (size_t i = 2; i < kTableSize; ++i) Mul(&table[i * n], &table[(i - 1) * n], &table[n], scratch.data());

  std::copy(one_.begin(), one_.end(), acc.begin());
  const int windows = (expBits + kWindow - 1) / kWindow;
  for (int win = windows - 1; win >= 0; --win) {
    for (int k = 0; k < kWindow; ++k) Sqr(acc.data(), acc.data(), scratch.data());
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

void TMontgomeryModulus::PowSecretPair(const TMontgomeryModulus& a, const TBigInteger& baseA, const TBigInteger& expA,
                                       int bitsA, const TMontgomeryModulus& b, const TBigInteger& baseB,
                                       const TBigInteger& expB, int bitsB, TBigInteger& outA, TBigInteger& outB) {
  if (a.digits_ == 0 || a.digits_ != b.digits_) {
    outA = a.PowSecret(baseA, expA, bitsA);
    outB = b.PowSecret(baseB, expB, bitsB);
    return;
  }
  const int bits = std::max(bitsA, bitsB);
  if (expA.IsNegative() || expB.IsNegative() || bitsA < expA.BitCount() || bitsB < expB.BitCount() || bits < 1)
    throw EJxError(seInvalidInputArgs);
  const Limbs64 ea = ExponentWords(expA, bits), eb = ExponentWords(expB, bits);
  const size_t padded = static_cast<size_t>(montaccel::Padded(a.digits_));
  Limbs64 xa(padded, 0), xb(padded, 0), ra(padded, 0), rb(padded, 0);
  a.ToDigits(baseA, xa.data());
  b.ToDigits(baseB, xb.data());
  const montaccel::TModulusDigits fa = a.DigitForm(), fb = b.DigitForm();
  const montaccel::TModulusDigits* mods[2] = {&fa, &fb};
  const uint64_t* bases[2] = {xa.data(), xb.data()};
  const uint64_t* exps[2] = {ea.data(), eb.data()};
  uint64_t* outs[2] = {ra.data(), rb.data()};
  montaccel::PowSecret(2, mods, bases, exps, bits, outs);
  outA = a.FromDigits(ra.data());
  outB = b.FromDigits(rb.data());
}

TBigInteger TMontgomeryModulus::PowPublic(const TBigInteger& base, const TBigInteger& exp) const {
  if (exp.IsNegative()) throw EJxError(seInvalidInputArgs);
  const size_t n = n_;
  Limbs64 x(n), acc(n), scratch(2 * n + 2);
  ToLimbs(base, x.data());
  ToMont(x.data(), x.data(), scratch.data());
  std::copy(one_.begin(), one_.end(), acc.begin());
  for (int bit = exp.BitCount() - 1; bit >= 0; --bit) {
    Sqr(acc.data(), acc.data(), scratch.data());
    if (exp.TestBit(bit)) Mul(acc.data(), acc.data(), x.data(), scratch.data());
  }
  FromMont(acc.data(), acc.data(), scratch.data());
  return FromLimbs(acc.data());
}

}  // namespace zq
