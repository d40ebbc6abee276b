// Binary-field arithmetic of TBigInteger: elements of GF(2^m) in polynomial
// basis (bit i is the coefficient of x^i) reduced by a trinomial or
// pentanomial, for the curves over binary fields.
//
// The operations convert their operands to 64-bit limbs, work there and
// build a new value; only XorInPlace changes its object. Carry-less products
// use the processor's PCLMULQDQ when it has one and a 4-bit window
// otherwise; both give the same bits. None of this is constant-time: the
// binary curves are documented as variable-time.
//
// Invariant of the reduction: a folded word only ever lands strictly below
// the word it came from or, within the degree's own word, below bit m, so
// every loop here terminates for any polynomial with a constant term.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "crypto/JxBigInteger.h"
#include "support/JxConsts.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

using Poly = std::vector<uint64_t, TWipingAllocator<uint64_t>>;

[[noreturn]] void RaisePolyError() { throw EJxError(seInvalidInputArgs); }

void TrimPoly(Poly& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

// The value's words as trimmed 64-bit limbs; a negative value is no field
// element.
Poly ToPoly(const TBigInteger& x) {
  if (x.IsNegative()) RaisePolyError();
  const auto& w = x.Words();
  const size_t n = static_cast<size_t>(x.UsedWords());
  Poly out((n + 1) / 2, 0);
  for (size_t i = 0; i < n; ++i) out[i / 2] |= static_cast<uint64_t>(w[i]) << (32 * (i % 2));
  TrimPoly(out);
  return out;
}

int Degree(const Poly& a) {  // -1 for the zero polynomial
  return a.empty() ? -1 : static_cast<int>(64 * (a.size() - 1)) + std::bit_width(a.back()) - 1;
}

// (hi:lo) = a * b carry-less, a 4-bit window over b.
void ClMulSoft(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
  uint64_t tl[16], th[16];
  tl[0] = th[0] = 0;
  tl[1] = a;
  th[1] = 0;
  for (int v = 2; v < 16; ++v) {
    if (v % 2 == 0) {
      tl[v] = tl[v / 2] << 1;
      th[v] = (th[v / 2] << 1) | (tl[v / 2] >> 63);
    } else {
      tl[v] = tl[v - 1] ^ a;
      th[v] = th[v - 1];
    }
  }
  lo = hi = 0;
  for (int i = 60; i >= 0; i -= 4) {
    hi = (hi << 4) | (lo >> 60);
    lo <<= 4;
    const unsigned v = static_cast<unsigned>(b >> i) & 15;
    lo ^= tl[v];
    hi ^= th[v];
  }
}

void MulSoft(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* r) {
  for (size_t i = 0; i < na; ++i) {
    for (size_t j = 0; j < nb; ++j) {
      uint64_t lo, hi;
      ClMulSoft(a[i], b[j], lo, hi);
      r[i + j] ^= lo;
      r[i + j + 1] ^= hi;
    }
  }
}

__attribute__((target("pclmul,sse4.1"))) void MulPclmul(const uint64_t* a, size_t na, const uint64_t* b, size_t nb,
                                                         uint64_t* r) {
  for (size_t i = 0; i < na; ++i) {
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(a[i]));
    for (size_t j = 0; j < nb; ++j) {
      const __m128i p = _mm_clmulepi64_si128(x, _mm_cvtsi64_si128(static_cast<long long>(b[j])), 0x00);
      r[i + j] ^= static_cast<uint64_t>(_mm_cvtsi128_si64(p));
      r[i + j + 1] ^= static_cast<uint64_t>(_mm_extract_epi64(p, 1));
    }
  }
}

std::atomic<bool> gUsePclmul{__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")};

// r (na + nb zeroed limbs) ^= a * b carry-less.
void ClMul(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* r) {
  if (gUsePclmul.load(std::memory_order_relaxed))
    MulPclmul(a, na, b, nb, r);
  else
    MulSoft(a, na, b, nb, r);
}

// Bit j of the byte goes to bit 2j of the result.
struct TSpreadTable {
  uint16_t v[256];
  constexpr TSpreadTable() : v() {
    for (int b = 0; b < 256; ++b) {
      uint16_t s = 0;
      for (int j = 0; j < 8; ++j) s |= static_cast<uint16_t>(((b >> j) & 1) << (2 * j));
      v[b] = s;
    }
  }
};
constexpr TSpreadTable kSpread;

uint64_t Spread32(uint32_t w) {
  uint64_t r = 0;
  for (int k = 0; k < 4; ++k) r |= static_cast<uint64_t>(kSpread.v[(w >> (8 * k)) & 0xFF]) << (16 * k);
  return r;
}

// c := c mod P, P of degree m with the exponents exps (highest first).
void Reduce(Poly& c, const std::vector<int32_t>& exps) {
  const int m = exps[0];
  const size_t mw = static_cast<size_t>(m) / 64;
  const int mb = m % 64;
  TrimPoly(c);
  // Whole words above the degree's word: each word z at i stands for
  // z * x^(64i), which is z * x^(64i - m) * (P - x^m).
  for (size_t i = c.size(); i-- > mw + 1;) {
    while (c[i] != 0) {
      const uint64_t z = c[i];
      c[i] = 0;
      for (size_t k = 1; k < exps.size(); ++k) {
        const int shift = m - exps[k];
        const size_t at = i - static_cast<size_t>(shift / 64);
        const int s = shift % 64;
        c[at] ^= z >> s;
        if (s != 0) c[at - 1] ^= z << (64 - s);
      }
    }
  }
  if (c.size() > mw) {
    // A term just below x^m can straddle into word mw + 1 (its high half is
    // zero then, but the store must stay inside the vector).
    if (c.size() < mw + 2) c.resize(mw + 2, 0);
    // The bits at and above bit m of the degree's word.
    for (;;) {
      const uint64_t t = mb == 0 ? c[mw] : c[mw] >> mb;
      if (t == 0) break;
      c[mw] = mb == 0 ? 0 : c[mw] & ((uint64_t{1} << mb) - 1);
      for (size_t k = 1; k < exps.size(); ++k) {
        const int e = exps[k];
        const size_t at = static_cast<size_t>(e) / 64;
        const int s = e % 64;
        c[at] ^= t << s;
        if (s != 0) c[at + 1] ^= t >> (64 - s);
      }
    }
  }
  TrimPoly(c);
}

void XorInto(Poly& a, const Poly& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  for (size_t i = 0; i < b.size(); ++i) a[i] ^= b[i];
}

}  // namespace

namespace {

TBigInteger PolyToBig(const Poly& a) { return TBigInteger::CreateFromLimbs64(a.data(), a.size()); }

}  // namespace

bool UseCarrylessInstruction(bool use) {
  const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  gUsePclmul.store(use && has, std::memory_order_relaxed);
  return use && has;
}

const std::vector<int32_t>& TBigInteger::GetPolynomialExponents() const {
  if (polyPrepared_.load(std::memory_order_acquire)) return polyExponents_;
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (polyPrepared_.load(std::memory_order_relaxed)) return polyExponents_;
  if (IsNegative()) RaisePolyError();
  std::vector<int32_t> exps;
  for (int32_t i = usedWords_; i-- > 0;) {
    for (int b = 31; b >= 0; --b)
      if ((words_[static_cast<size_t>(i)] >> b) & 1) exps.push_back(32 * i + b);
  }
  if (exps.size() != 3 && exps.size() != 5) RaisePolyError();
  polyExponents_ = std::move(exps);
  polyPrepared_.store(true, std::memory_order_release);
  return polyExponents_;
}

TBigInteger TBigInteger::ModPoly(const TBigInteger& poly) const {
  const auto& exps = poly.GetPolynomialExponents();
  Poly c = ToPoly(*this);
  Reduce(c, exps);
  return PolyToBig(c);
}

TBigInteger TBigInteger::SqrModPoly(const TBigInteger& poly) const {
  const auto& exps = poly.GetPolynomialExponents();
  const Poly a = ToPoly(*this);
  Poly c(2 * a.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    c[2 * i] = Spread32(static_cast<uint32_t>(a[i]));
    c[2 * i + 1] = Spread32(static_cast<uint32_t>(a[i] >> 32));
  }
  Reduce(c, exps);
  return PolyToBig(c);
}

TBigInteger TBigInteger::MulModPoly(const TBigInteger& other, const TBigInteger& poly) const {
  if (&other == this) return SqrModPoly(poly);
  const auto& exps = poly.GetPolynomialExponents();
  const Poly a = ToPoly(*this), b = ToPoly(other);
  Poly c(a.size() + b.size(), 0);
  ClMul(a.data(), a.size(), b.data(), b.size(), c.data());
  Reduce(c, exps);
  return PolyToBig(c);
}

// The inverse by the binary extended Euclidean algorithm on polynomials:
// u * g1 = v * g2 = a (mod P) throughout, one of u, v reaches 1.
TBigInteger TBigInteger::InvModPoly(const TBigInteger& poly) const {
  const auto& exps = poly.GetPolynomialExponents();
  if (exps.back() != 0) RaisePolyError();  // x divides P: no field
  const Poly f = ToPoly(poly);
  Poly u = ToPoly(*this);
  Reduce(u, exps);
  Poly v = f, g1{1}, g2;
  const auto halve = [&f](Poly& x, Poly& g) {
    // x := x / z while z divides x, g := g / z modulo P alongside.
    size_t zeros = 0;
    while (x[zeros / 64] == 0) zeros += 64;
    zeros += static_cast<size_t>(std::countr_zero(x[zeros / 64]));
    for (size_t k = 0; k < zeros; ++k) {
      if (!g.empty() && (g[0] & 1)) XorInto(g, f);
      for (size_t i = 0; i < g.size(); ++i) g[i] = (g[i] >> 1) | (i + 1 < g.size() ? g[i + 1] << 63 : 0);
      TrimPoly(g);
    }
    if (zeros == 0) return;
    const size_t words = zeros / 64, bits = zeros % 64;
    for (size_t i = 0; i + words < x.size(); ++i) {
      const uint64_t lo = x[i + words] >> bits;
      const uint64_t hi = bits != 0 && i + words + 1 < x.size() ? x[i + words + 1] << (64 - bits) : 0;
      x[i] = lo | hi;
    }
    x.resize(x.size() - words);
    TrimPoly(x);
  };
  const auto isOne = [](const Poly& x) { return x.size() == 1 && x[0] == 1; };
  for (;;) {
    if (u.empty() || v.empty()) RaisePolyError();  // a common factor with P: no inverse
    halve(u, g1);
    if (isOne(u)) return PolyToBig(g1);
    halve(v, g2);
    if (isOne(v)) return PolyToBig(g2);
    if (Degree(u) > Degree(v)) {
      XorInto(u, v), XorInto(g1, g2);
      TrimPoly(u), TrimPoly(g1);
    } else {
      XorInto(v, u), XorInto(g2, g1);
      TrimPoly(v), TrimPoly(g2);
    }
  }
}

TBigInteger TBigInteger::DivModPoly(const TBigInteger& other, const TBigInteger& poly) const {
  return MulModPoly(other.InvModPoly(poly), poly);
}

TBigInteger TBigInteger::Xor(const TBigInteger& other) const {
  Poly a = ToPoly(*this);
  XorInto(a, ToPoly(other));
  return PolyToBig(a);
}

void TBigInteger::XorInPlace(const TBigInteger& other) {
  TBigInteger r = Xor(other);
  Assign(r);
}

}  // namespace zq
