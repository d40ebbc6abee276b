// The AVX-512 IFMA exponentiation of JxMontgomeryAccel.h.
//
// A product's accumulator is V registers of 64-bit lanes, each lane one
// digit position that may run past 52 bits until the product is done: per
// digit b[i] it gains the low halves of a * b[i] and m * q, drops its lowest
// lane (zero mod 2^52 by the choice of q; its carry is kept aside and
// counted with the next lowest lane), then gains the high halves, which
// belong one position up and so land where the shifted lanes now are. A lane gains at most four terms
// below 2^52 per digit for at most D digits, so it stays below 2^60. The
// carries are then resolved for the whole number at once: a shift of every
// lane's bits above 52 into the next lane, and for the single carries that
// leaves, masks of the lanes that generate (above 2^52 - 1) and propagate
// (exactly 2^52 - 1) one, combined by one integer addition.
#include "crypto/JxMontgomeryAccel.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "crypto/JxBigInteger.h"
#include "transport/JxUtils.h"
#include "support/ProcessLocks.h"

namespace zq::montaccel {

namespace {

#define ZQ_IFMA __attribute__((target("avx512f,avx512ifma")))

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;
// The zero-masked forms of the shifts, with every lane kept: GCC 12's
// unmasked ones start from an undefined register it then warns about.
constexpr __mmask8 kAll = 0xFF;
constexpr int kWindow = 5;
constexpr int kTableSize = 1 << kWindow;

using Words = std::vector<uint64_t, TWipingAllocator<uint64_t>>;

// The lanes (each below 2^63) as 52-bit digits of the same number; a carry
// out of the top lane is dropped.
template <int V>
ZQ_IFMA inline void Resolve(__m512i acc[]) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  const __m512i one = _mm512_set1_epi64(1);
  __m512i c[V];
  for (int v = 0; v < V; ++v) {
    c[v] = _mm512_maskz_srli_epi64(kAll, acc[v], 52);
    acc[v] = _mm512_and_si512(acc[v], mask);
  }
  for (int v = V - 1; v > 0; --v) acc[v] = _mm512_add_epi64(acc[v], _mm512_maskz_alignr_epi64(kAll, c[v], c[v - 1], 7));
  acc[0] = _mm512_add_epi64(acc[0], _mm512_maskz_alignr_epi64(kAll, c[0], zero, 7));
  // Now every lane is below 2^52 + 2^11: it passes at most a single carry.
  uint64_t generate = 0, propagate = 0;
  for (int v = 0; v < V; ++v) {
    generate |= static_cast<uint64_t>(_mm512_cmpgt_epu64_mask(acc[v], mask)) << (8 * v);
    propagate |= static_cast<uint64_t>(_mm512_cmpeq_epu64_mask(acc[v], mask)) << (8 * v);
  }
  const uint64_t carryIn = ((generate << 1) + propagate) ^ propagate;
  for (int v = 0; v < V; ++v) {
    const __mmask8 in = static_cast<__mmask8>(carryIn >> (8 * v));
    acc[v] = _mm512_and_si512(_mm512_mask_add_epi64(acc[v], in, acc[v], one), mask);
  }
}

// r[k] = a[k] * b[k] / 2^(52 D) mod m[k] for k < K, below 2m[k] when a[k] and
// b[k] are; r may be a or b.
template <int V, int D, int K>
ZQ_IFMA void Amm(uint64_t* const r[], const uint64_t* const a[], const uint64_t* const b[],
                 const TModulusDigits* const mods[]) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc[K][V], av[K][V], mv[K][V];
  uint64_t k0[K], m0[K], a0[K];
  for (int k = 0; k < K; ++k) {
    k0[k] = mods[k]->K0;
    m0[k] = mods[k]->M[0];
    a0[k] = a[k][0];
    for (int v = 0; v < V; ++v) {
      acc[k][v] = zero;
      av[k][v] = _mm512_loadu_si512(a[k] + 8 * v);
      mv[k][v] = _mm512_loadu_si512(mods[k]->M + 8 * v);
    }
  }
  // The lowest lane's running value is kept in a scalar (the carry out of
  // the lane each digit drops goes there, not into the register), so the
  // next digit's q waits only for one lane to be read, and the high halves
  // are summed apart from the accumulator: the chain from one q to the
  // next is one read, two scalar products, a broadcast, a product-add and
  // the shift.
  uint64_t carry[K] = {};
  for (int i = 0; i < D; ++i) {
    for (int k = 0; k < K; ++k) {
      const uint64_t bs = b[k][i];
      const __m512i bi = _mm512_set1_epi64(static_cast<long long>(bs));
      const uint64_t lane0 = static_cast<uint64_t>(acc[k][0][0]);
      for (int v = 0; v < V; ++v) acc[k][v] = _mm512_madd52lo_epu64(acc[k][v], av[k][v], bi);
      const uint64_t r0 = lane0 + carry[k] + ((a0[k] * bs) & kMask52);
      const uint64_t q = (r0 * k0[k]) & kMask52;
      const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
      __m512i hi[V];
      for (int v = 0; v < V; ++v) hi[v] = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(zero, av[k][v], bi), mv[k][v], qv);
      for (int v = 0; v < V; ++v) acc[k][v] = _mm512_madd52lo_epu64(acc[k][v], mv[k][v], qv);
      carry[k] = (r0 + ((m0[k] * q) & kMask52)) >> 52;
      for (int v = 0; v + 1 < V; ++v) acc[k][v] = _mm512_maskz_alignr_epi64(kAll, acc[k][v + 1], acc[k][v], 1);
      acc[k][V - 1] = _mm512_maskz_alignr_epi64(kAll, zero, acc[k][V - 1], 1);
      for (int v = 0; v < V; ++v) acc[k][v] = _mm512_add_epi64(acc[k][v], hi[v]);
    }
  }
  for (int k = 0; k < K; ++k) acc[k][0] = _mm512_add_epi64(acc[k][0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry[k])));
  for (int k = 0; k < K; ++k) {
    Resolve<V>(acc[k]);
    for (int v = 0; v < V; ++v) _mm512_storeu_si512(r[k] + 8 * v, acc[k][v]);
  }
}

// sel = table[index] for a secret index: every entry is read, the one that
// matches kept through a mask.
template <int V>
ZQ_IFMA void Select(uint64_t* sel, const uint64_t* table, uint64_t index) {
  __m512i s[V];
  for (int v = 0; v < V; ++v) s[v] = _mm512_setzero_si512();
  for (int t = 0; t < kTableSize; ++t) {
    const uint64_t diff = static_cast<uint64_t>(t) ^ index;
    const __m512i keep = _mm512_set1_epi64(static_cast<long long>(((diff | (0 - diff)) >> 63) - 1));
    const uint64_t* entry = table + static_cast<size_t>(t) * 8 * V;
    for (int v = 0; v < V; ++v) s[v] = _mm512_or_si512(s[v], _mm512_and_si512(_mm512_loadu_si512(entry + 8 * v), keep));
  }
  for (int v = 0; v < V; ++v) _mm512_storeu_si512(sel + 8 * v, s[v]);
}

template <int V, int D, int K>
ZQ_IFMA void Pow(const TModulusDigits* const mods[], const uint64_t* const bases[], const uint64_t* const exps[],
                 int expBits, uint64_t* const outs[]) {
  constexpr size_t L = 8 * V;
  // Per exponentiation: the table, the accumulator, the selected entry, 1.
  Words buf(static_cast<size_t>(K) * (kTableSize + 3) * L, 0);
  uint64_t *table[K], *acc[K], *sel[K], *unit[K];
  const uint64_t *cTable[K], *cAcc[K], *cSel[K], *cUnit[K], *rr[K];
  for (int k = 0; k < K; ++k) {
    table[k] = buf.data() + static_cast<size_t>(k) * (kTableSize + 3) * L;
    acc[k] = table[k] + kTableSize * L;
    sel[k] = acc[k] + L;
    unit[k] = sel[k] + L;
    unit[k][0] = 1;
    cTable[k] = table[k];
    cAcc[k] = acc[k];
    cSel[k] = sel[k];
    cUnit[k] = unit[k];
    rr[k] = mods[k]->RR;
    std::copy(mods[k]->One, mods[k]->One + L, table[k]);
  }
  // table[1] = base in Montgomery form, table[t] = table[t - 1] * table[1].
  uint64_t* entry[K];
  const uint64_t *prev[K], *first[K];
  for (int k = 0; k < K; ++k) {
    entry[k] = table[k] + L;
    first[k] = table[k] + L;
  }
  Amm<V, D, K>(entry, bases, rr, mods);
  for (int t = 2; t < kTableSize; ++t) {
    for (int k = 0; k < K; ++k) {
      prev[k] = table[k] + static_cast<size_t>(t - 1) * L;
      entry[k] = table[k] + static_cast<size_t>(t) * L;
    }
    Amm<V, D, K>(entry, prev, first, mods);
  }
  for (int k = 0; k < K; ++k) std::copy(mods[k]->One, mods[k]->One + L, acc[k]);
  const int windows = (expBits + kWindow - 1) / kWindow;
  for (int win = windows - 1; win >= 0; --win) {
    for (int s = 0; s < kWindow; ++s) Amm<V, D, K>(acc, cAcc, cAcc, mods);
    const size_t pos = static_cast<size_t>(win) * kWindow;
    const size_t word = pos / 64, bit = pos % 64;
    for (int k = 0; k < K; ++k) {
      uint64_t bits = exps[k][word] >> bit;
      if (bit > 64 - kWindow) bits |= exps[k][word + 1] << (64 - bit);
      Select<V>(sel[k], cTable[k], bits & (kTableSize - 1));
    }
    Amm<V, D, K>(acc, cAcc, cSel, mods);
  }
  Amm<V, D, K>(outs, cAcc, cUnit, mods);
}

template <int V>
ZQ_IFMA void ResolveFor(uint64_t* lanes) {
  __m512i acc[V];
  for (int v = 0; v < V; ++v) acc[v] = _mm512_loadu_si512(lanes + 8 * v);
  Resolve<V>(acc);
  for (int v = 0; v < V; ++v) _mm512_storeu_si512(lanes + 8 * v, acc[v]);
}

template <int V, int D>
void PowFor(int count, const TModulusDigits* const mods[], const uint64_t* const bases[],
            const uint64_t* const exps[], int expBits, uint64_t* const outs[]) {
  if (count == 2) {
    Pow<V, D, 2>(mods, bases, exps, expBits, outs);
  } else {
    Pow<V, D, 1>(mods, bases, exps, expBits, outs);
  }
}

}  // namespace

bool Available() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return have;
}
ZQ_MAKE_AT_LOAD(kAvailableMade, Available());

int DigitsFor(int bits) {
  if (bits >= 769 && bits <= 52 * 20 - 2) return 20;
  if (bits > 52 * 20 - 2 && bits <= 52 * 30 - 2) return 30;
  if (bits > 52 * 30 - 2 && bits <= 52 * 40 - 2) return 40;
  return 0;
}

void ResolveCarries(uint64_t* lanes, int registers) {
  switch (registers) {
    case 3: ResolveFor<3>(lanes); break;
    case 4: ResolveFor<4>(lanes); break;
    case 5: ResolveFor<5>(lanes); break;
    default: throw EJxError(seInvalidInputArgs);
  }
}

void PowSecret(int count, const TModulusDigits* const mods[], const uint64_t* const bases[],
               const uint64_t* const exps[], int expBits, uint64_t* const outs[]) {
  switch (mods[0]->Digits) {
    case 20: PowFor<3, 20>(count, mods, bases, exps, expBits, outs); break;
    case 30: PowFor<4, 30>(count, mods, bases, exps, expBits, outs); break;
    default: PowFor<5, 40>(count, mods, bases, exps, expBits, outs); break;
  }
}

}  // namespace zq::montaccel
