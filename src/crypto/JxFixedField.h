// TMontField<N>: arithmetic modulo an odd number m < 2^(64N) on N 64-bit
// limbs in Montgomery form (R = 2^(64N)), for the fields and scalar groups
// of the prime curves and the group order of Ed25519.
//
// Constant time: no operation branches on or indexes by the value of an
// element; carries and final subtractions go through masks. Only the
// exponent of Pow (a public constant such as m - 2) steers control flow.
//
// P-256's prime has its own sum, difference, product and square: in
// assembly (mulx, adcx, adox, cmov) where the processor has BMI2 and ADX,
// else products in portable code with its special reduction. The other
// four-limb moduli (the group orders of P-256, secp256k1 and Ed25519) share
// the assembly products with a generic reduction. P-521's prime 2^521 - 1
// reduces by shifts.
//
// Invariants: every element an operation returns is fully reduced (below
// m), in Montgomery form unless the name says otherwise. Mul accepts one
// operand up to 2^(64N) - 1 as long as the other is below m (the wide
// reduction relies on that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <x86intrin.h>

#include "crypto/JxBigInteger.h"
#include "crypto/JxMontgomery.h"

namespace zq {

using u128 = unsigned __int128;

template <int N>
struct TLimbs {
  uint64_t v[N];
};

// All-ones when x is zero, else zero.
inline uint64_t ZeroMask(uint64_t x) { return ((x | (0 - x)) >> 63) - 1; }

// x^-1 mod m for an odd m < 2^256 and x < m prime to it (0 gives 0), in
// constant time, by Bernstein and Yang's division steps ("Fast constant-time
// gcd computation and modular inversion", 2019):
//   delta > 0, g odd: (delta, f, g) <- (1 - delta, g, (g - f) / 2)
//   g odd:            (delta, f, g) <- (1 + delta, f, (g + f) / 2)
//   g even:           (delta, f, g) <- (1 + delta, f, g / 2)
// From (1, m, x), g is 0 and f is +-1 after at most 741 steps for inputs
// below 2^256 (their Theorem 11.2); we run 744, twelve batches of 62. A
// batch runs its steps on the low words of f and g alone, collecting them in
// a matrix T with 2^62 (f', g') = T (f, g), then applies T to the whole f
// and g, and to d and e, which keep f = d x and g = e x modulo m. Every step
// runs for every input; its choices are masks. Here it takes 0.85 of the
// time of P-256's chain of 255 squarings (a^(p-2)) and under half of the
// window exponentiation the group orders took.
namespace divsteps {

// A signed number in five limbs of 62 bits, the four low ones in [0, 2^62),
// the top one signed: f and g stay within (-m, m), d and e within [0, m)
// between batches.
struct TS62 {
  int64_t v[5];
};
// A batch's matrix, rows (u, v) and (q, r): |u| + |v| and |q| + |r| stay
// within 2^62 (a step doubles one row or adds one to the other).
struct TStepMatrix {
  int64_t u, v, q, r;
};

constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;
constexpr int kBatches = 12;  // 12 * 62 = 744 >= 741

inline TS62 FromWords(const uint64_t* a) {
  return TS62{{static_cast<int64_t>(a[0] & kMask62), static_cast<int64_t>((a[0] >> 62 | a[1] << 2) & kMask62),
               static_cast<int64_t>((a[1] >> 60 | a[2] << 4) & kMask62),
               static_cast<int64_t>((a[2] >> 58 | a[3] << 6) & kMask62), static_cast<int64_t>(a[3] >> 56)}};
}

// x in [0, 2^256).
inline void ToWords(uint64_t* a, const TS62& x) {
  uint64_t l[5];
  for (int i = 0; i < 5; ++i) l[i] = static_cast<uint64_t>(x.v[i]);
  a[0] = l[0] | l[1] << 62;
  a[1] = l[1] >> 2 | l[2] << 60;
  a[2] = l[2] >> 4 | l[3] << 58;
  a[3] = l[3] >> 6 | l[4] << 56;
}

// 62 steps from f and g known modulo 2^64 (enough: step i reads bit 0 of a
// value known modulo 2^(64 - i)); returns delta after them.
inline int64_t Steps62(int64_t delta, uint64_t f, uint64_t g, TStepMatrix& t) {
  uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const uint64_t odd = 0 - (g & 1);
    const uint64_t swap = static_cast<uint64_t>((0 - delta) >> 63) & odd;  // delta > 0 and g odd
    delta = static_cast<int64_t>((static_cast<uint64_t>(delta) ^ swap) - swap);
    // Where swapping, (f, g) <- (g, -f), the rows of the matrix alike; then
    // an odd g takes f in, and f's row doubles for g's halving.
    const uint64_t nf = f ^ ((f ^ g) & swap), ng = g ^ ((g ^ (0 - f)) & swap);
    const uint64_t nu = u ^ ((u ^ q) & swap), nq = q ^ ((q ^ (0 - u)) & swap);
    const uint64_t nv = v ^ ((v ^ r) & swap), nr = r ^ ((r ^ (0 - v)) & swap);
    f = nf;
    g = (ng + (nf & odd)) >> 1;
    q = nq + (nu & odd);
    r = nr + (nv & odd);
    u = nu << 1;
    v = nv << 1;
    delta += 1;
  }
  t = TStepMatrix{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
  return delta;
}

// (a, b) <- (T (a, b) + (ma, mb) m) / 2^62, the low 62 bits of both sums
// being zero: exact for f and g with ma = mb = 0; for d and e, ma and mb
// are chosen to clear them.
inline void ApplyMatrix(TS62& a, TS62& b, const TStepMatrix& t, const TS62& m, int64_t ma, int64_t mb) {
  using i128 = __int128;
  i128 ca = static_cast<i128>(t.u) * a.v[0] + static_cast<i128>(t.v) * b.v[0] + static_cast<i128>(ma) * m.v[0];
  i128 cb = static_cast<i128>(t.q) * a.v[0] + static_cast<i128>(t.r) * b.v[0] + static_cast<i128>(mb) * m.v[0];
  ca >>= 62;
  cb >>= 62;
  for (int i = 1; i < 5; ++i) {
    ca += static_cast<i128>(t.u) * a.v[i] + static_cast<i128>(t.v) * b.v[i] + static_cast<i128>(ma) * m.v[i];
    cb += static_cast<i128>(t.q) * a.v[i] + static_cast<i128>(t.r) * b.v[i] + static_cast<i128>(mb) * m.v[i];
    a.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ca) & kMask62);
    b.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cb) & kMask62);
    ca >>= 62;
    cb >>= 62;
  }
  a.v[4] = static_cast<int64_t>(ca);
  b.v[4] = static_cast<int64_t>(cb);
}

// a + b, or a - b, with the low limbs carried back into [0, 2^62).
inline TS62 AddOrSub(const TS62& a, const TS62& b, bool subtract) {
  TS62 s;
  int64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    c += subtract ? a.v[i] - b.v[i] : a.v[i] + b.v[i];
    s.v[i] = static_cast<int64_t>(static_cast<uint64_t>(c) & kMask62);
    c >>= 62;
  }
  s.v[4] = (subtract ? a.v[4] - b.v[4] : a.v[4] + b.v[4]) + c;
  return s;
}

// mask ? b : a.
inline TS62 Select(const TS62& a, const TS62& b, int64_t mask) {
  TS62 r;
  for (int i = 0; i < 5; ++i) r.v[i] = (a.v[i] & ~mask) | (b.v[i] & mask);
  return r;
}

// x in (-m, 2m) into [0, m): m added under the mask of a negative x, then
// taken off unless that goes negative.
inline void Normalize(TS62& x, const TS62& m) {
  const int64_t neg = x.v[4] >> 63;
  TS62 masked;
  for (int i = 0; i < 5; ++i) masked.v[i] = m.v[i] & neg;
  x = AddOrSub(x, masked, false);
  const TS62 less = AddOrSub(x, m, true);
  x = Select(less, x, less.v[4] >> 63);  // x where x < m
}

// (d, e) <- T (d, e) / 2^62 mod m: the multiples of m added first make the
// low 62 bits zero (mInv62 = m^-1 mod 2^62). From [0, m) the quotient is
// within (-m, 2m), which Normalize brings back.
inline void ApplyToDE(TS62& d, TS62& e, const TStepMatrix& t, const TS62& m, uint64_t mInv62) {
  const uint64_t lowD = static_cast<uint64_t>(t.u) * static_cast<uint64_t>(d.v[0]) +
                        static_cast<uint64_t>(t.v) * static_cast<uint64_t>(e.v[0]);
  const uint64_t lowE = static_cast<uint64_t>(t.q) * static_cast<uint64_t>(d.v[0]) +
                        static_cast<uint64_t>(t.r) * static_cast<uint64_t>(e.v[0]);
  const int64_t md = static_cast<int64_t>((0 - lowD * mInv62) & kMask62);
  const int64_t me = static_cast<int64_t>((0 - lowE * mInv62) & kMask62);
  ApplyMatrix(d, e, t, m, md, me);
  Normalize(d, m);
  Normalize(e, m);
}

// r = x^-1 mod m (four words each; x < m).
inline void Invert256(uint64_t* r, const uint64_t* x, const uint64_t* mWords) {
  uint64_t inv = 1;  // m^-1 mod 2^64 by Newton's iteration
  for (int i = 0; i < 6; ++i) inv *= 2 - mWords[0] * inv;
  const uint64_t mInv62 = inv & kMask62;
  const TS62 m = FromWords(mWords);
  TS62 f = m, g = FromWords(x), d{}, e{};
  e.v[0] = 1;
  int64_t delta = 1;
  for (int b = 0; b < kBatches; ++b) {
    TStepMatrix t;
    delta = Steps62(delta, static_cast<uint64_t>(f.v[0]) | static_cast<uint64_t>(f.v[1]) << 62,
                    static_cast<uint64_t>(g.v[0]) | static_cast<uint64_t>(g.v[1]) << 62, t);
    ApplyToDE(d, e, t, m, mInv62);
    ApplyMatrix(f, g, t, m, 0, 0);
  }
  // f = +-1 (x = 0 leaves f = m, d = 0): the inverse is d or m - d.
  TS62 n = AddOrSub(m, d, true);
  d = Select(d, n, f.v[4] >> 63);
  ToWords(r, d);
  WipeMemory(&f, sizeof f), WipeMemory(&g, sizeof g), WipeMemory(&d, sizeof d), WipeMemory(&e, sizeof e);
  WipeMemory(&n, sizeof n);
}

}  // namespace divsteps

// The selections below must stay scalar: vectorised, they would reload as
// 128-bit words the limbs just stored as 64-bit ones, and every such load
// stalls on store forwarding (most of the time of a point operation).
#pragma GCC push_options
#pragma GCC optimize("no-tree-vectorize")

template <int N>
class TMontField {
 public:
  using Elem = TLimbs<N>;

  TMontField() = default;
  // m odd, 1 < m < 2^(64N) (the caller checks).
  explicit TMontField(const TBigInteger& m) { Init(m); }

  void Init(const TBigInteger& m) {
    FromBig(m, m_);
    // -m^-1 mod 2^64 by Newton's iteration (each step doubles the bits).
    uint64_t inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - m_.v[0] * inv;
    m0inv_ = 0 - inv;
    TBigInteger r = TBigInteger::CreateFromInt64(1).ShiftLeft(64 * N);
    FromBig(r.Mod(m), one_);
    FromBig(r.Multiply(r).Mod(m), r2_);
    FromBig(r.Multiply(r).Multiply(r).Mod(m), r3_);
    mMinus2_ = m.Subtract(TBigInteger::CreateFromInt64(2));
    p256_ = N == 4 && m.IsEqual(TBigInteger::CreateFromString(
                          "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 16));
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    p521_ = N == 9 && m.IsEqual(one.ShiftLeft(521).Subtract(one));
    adx_ = MontgomeryAdxInUse();
    p256Adx_ = p256_ && adx_;
    std::memset(zero_.v, 0, sizeof(zero_.v));
  }

  const Elem& Modulus() const { return m_; }
  const Elem& One() const { return one_; }  // 1 in Montgomery form
  const Elem& Zero() const { return zero_; }

  // r = a * b / R mod m. The dispatch and P-256's assembly are forced
  // inline into the point formulas, as are sums and differences: the field
  // is compiled apart (without vectorisation), so the compiler would not
  // inline them, and the call cost as much as a sum's work (P-256 ECDH 10 %
  // faster inline). The portable and generic bodies stay out of line.
  __attribute__((always_inline)) void Mul(Elem& r, const Elem& a, const Elem& b) const {
    if constexpr (N == 4) {
      if (p256Adx_) {
        MulP256Adx(r, a, b);
        return;
      }
      if (p256_) {
        MulP256(r, a, b);
        return;
      }
      if (adx_) {
        MulMont4Adx(r, a, b);
        return;
      }
    }
    if constexpr (N == 9) {
      if (p521_) {
        MulP521(r, a, b);
        return;
      }
    }
    MulGeneric(r, a, b);
  }
  __attribute__((always_inline)) void Sqr(Elem& r, const Elem& a) const {
    if constexpr (N == 4) {
      if (p256Adx_) {
        SqrP256Adx(r, a);
        return;
      }
      if (p256_) {
        SqrP256(r, a);
        return;
      }
      if (adx_) {
        SqrMont4Adx(r, a);
        return;
      }
    }
    SqrGeneric(r, a);
  }

  // a^2 / R mod m: the N(N-1)/2 cross products once, doubled, plus the N
  // squares, then the N reduction rounds (N(N+1)/2 + N^2 word products
  // where the interleaved product takes 2N^2). a below m.
  __attribute__((noinline)) void SqrGeneric(Elem& r, const Elem& a) const {
    using ull = unsigned long long;
    uint64_t t[2 * N] = {};
#pragma GCC unroll 16
    for (int i = 0; i < N - 1; ++i) {
      u128 c = 0;
#pragma GCC unroll 16
      for (int j = i + 1; j < N; ++j) {
        c = static_cast<u128>(a.v[i]) * a.v[j] + t[i + j] + static_cast<uint64_t>(c >> 64);
        t[i + j] = static_cast<uint64_t>(c);
      }
      t[i + N] = static_cast<uint64_t>(c >> 64);
    }
    // Doubled: the cross products sum to less than a^2 / 2, so twice that
    // fits the 2N words (word 0 holds none of them).
#pragma GCC unroll 16
    for (int i = 2 * N - 1; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    unsigned char k = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      const u128 sq = static_cast<u128>(a.v[i]) * a.v[i];
      k = _addcarry_u64(k, t[2 * i], static_cast<uint64_t>(sq), reinterpret_cast<ull*>(&t[2 * i]));
      k = _addcarry_u64(k, t[2 * i + 1], static_cast<uint64_t>(sq >> 64), reinterpret_cast<ull*>(&t[2 * i + 1]));
    }
    if constexpr (N == 9) {
      if (p521_) {
        ReduceP521(r, t);
        return;
      }
    }
    // Montgomery reduction, word by word; top holds what passes word 2N - 1.
    uint64_t top = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      const uint64_t q = t[i] * m0inv_;
      u128 c = 0;
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) {
        c = static_cast<u128>(q) * m_.v[j] + t[i + j] + static_cast<uint64_t>(c >> 64);
        t[i + j] = static_cast<uint64_t>(c);
      }
      const u128 s = static_cast<u128>(t[i + N]) + static_cast<uint64_t>(c >> 64) + top;
      t[i + N] = static_cast<uint64_t>(s);
      top = static_cast<uint64_t>(s >> 64);
    }
    FinalSubtract(r, t + N, top);
  }

  __attribute__((noinline)) void MulGeneric(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t t[N + 2] = {};
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      u128 c = 0;
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) {
        c = static_cast<u128>(a.v[j]) * b.v[i] + t[j] + static_cast<uint64_t>(c >> 64);
        t[j] = static_cast<uint64_t>(c);
      }
      c = static_cast<u128>(t[N]) + static_cast<uint64_t>(c >> 64);
      t[N] = static_cast<uint64_t>(c);
      t[N + 1] = static_cast<uint64_t>(c >> 64);
      const uint64_t q = t[0] * m0inv_;
      c = static_cast<u128>(q) * m_.v[0] + t[0];
#pragma GCC unroll 16
      for (int j = 1; j < N; ++j) {
        c = static_cast<u128>(q) * m_.v[j] + t[j] + static_cast<uint64_t>(c >> 64);
        t[j - 1] = static_cast<uint64_t>(c);
      }
      c = static_cast<u128>(t[N]) + static_cast<uint64_t>(c >> 64);
      t[N - 1] = static_cast<uint64_t>(c);
      t[N] = t[N + 1] + static_cast<uint64_t>(c >> 64);
    }
    FinalSubtract(r, t, t[N]);
  }
  __attribute__((always_inline)) void Add(Elem& r, const Elem& a, const Elem& b) const {
    if constexpr (N == 4) {
      if (p256Adx_) {
        AddP256Asm(r, a, b);
        return;
      }
    }
    uint64_t t[N];
    unsigned char c = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) c = _addcarry_u64(c, a.v[i], b.v[i], reinterpret_cast<unsigned long long*>(&t[i]));
    FinalSubtract(r, t, c);
  }

  __attribute__((always_inline)) void Sub(Elem& r, const Elem& a, const Elem& b) const {
    if constexpr (N == 4) {
      if (p256Adx_) {
        SubP256Asm(r, a, b);
        return;
      }
    }
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
      borrow = _subborrow_u64(borrow, a.v[i], b.v[i], reinterpret_cast<unsigned long long*>(&r.v[i]));
    const uint64_t mask = 0 - static_cast<uint64_t>(borrow);
    unsigned char c = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
      c = _addcarry_u64(c, r.v[i], m_.v[i] & mask, reinterpret_cast<unsigned long long*>(&r.v[i]));
  }

  void Neg(Elem& r, const Elem& a) const { Sub(r, zero_, a); }

  // r = a^e for a public exponent e (square and multiply over a 4-bit
  // window: the exponent's bits choose the table entry, never a's).
  void Pow(Elem& r, const Elem& a, const TBigInteger& e) const {
    Elem table[16];
    table[0] = one_;
    table[1] = a;
    for (int i = 2; i < 16; ++i) Mul(table[i], table[i - 1], a);
    Elem acc = one_;
    const int bits = e.BitCount();
    for (int top = ((bits + 3) / 4) * 4 - 4; top >= 0; top -= 4) {
      for (int k = 0; k < 4; ++k) Sqr(acc, acc);
      int nib = 0;
      for (int k = 3; k >= 0; --k) nib = (nib << 1) | (e.TestBit(top + k) ? 1 : 0);
      if (nib != 0) Mul(acc, acc, table[nib]);
    }
    r = acc;
  }
  // The inverse for a prime m; 0 gives 0. Four limbs by division steps on
  // the plain value of a R, which gives a^-1 R^-1, and a product with R^3
  // back into Montgomery form; others by Fermat.
  void Inv(Elem& r, const Elem& a) const {
    if constexpr (N == 4) {
      Elem x;
      divsteps::Invert256(x.v, a.v, m_.v);
      Mul(r, x, r3_);
    } else {
      Pow(r, a, mMinus2_);
    }
  }

  void ToMont(Elem& r, const Elem& a) const { Mul(r, a, r2_); }
  void FromMont(Elem& r, const Elem& a) const {
    Elem one{};
    one.v[0] = 1;
    Mul(r, a, one);
  }

  // r = (hi * 2^(64N) + lo) mod m, in Montgomery form: Mont(hi, R^3) +
  // Mont(lo, R^2) = (hi * R + lo) * R. Any hi and lo below 2^(64N).
  void ReduceWideToMont(Elem& r, const Elem& lo, const Elem& hi) const {
    Elem a, b;
    Mul(a, hi, r3_);
    Mul(b, lo, r2_);
    Add(r, a, b);
  }

  // All-ones when a is zero.
  static uint64_t IsZeroMask(const Elem& a) {
    uint64_t x = 0;
    for (int i = 0; i < N; ++i) x |= a.v[i];
    return ZeroMask(x);
  }
  static uint64_t EqualMask(const Elem& a, const Elem& b) {
    uint64_t x = 0;
    for (int i = 0; i < N; ++i) x |= a.v[i] ^ b.v[i];
    return ZeroMask(x);
  }
  // r = mask ? a : r.
  static void Select(Elem& r, const Elem& a, uint64_t mask) {
    for (int i = 0; i < N; ++i) r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
  }
  // Whether a (plain limbs) is below m; variable time (public inputs).
  bool IsReduced(const Elem& a) const {
    for (int i = N; i-- > 0;)
      if (a.v[i] != m_.v[i]) return a.v[i] < m_.v[i];
    return false;
  }

  // Big-endian bytes of any length up to 8N into limbs (no reduction).
  static void FromBytes(Elem& r, const uint8_t* p, size_t len) {
    std::memset(r.v, 0, sizeof(r.v));
    for (size_t i = 0; i < len; ++i) r.v[i / 8] |= static_cast<uint64_t>(p[len - 1 - i]) << (8 * (i % 8));
  }
  // The low len bytes of a big-endian.
  static void ToBytes(uint8_t* p, size_t len, const Elem& a) {
    for (size_t i = 0; i < len; ++i) p[len - 1 - i] = static_cast<uint8_t>(a.v[i / 8] >> (8 * (i % 8)));
  }
  static void FromBig(const TBigInteger& x, Elem& r) {
    const TBytes b = x.GetBytesPadded(8 * N);
    FromBytes(r, b.data(), b.size());
  }

 private:
  // Mul for the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1: -1/p is 1
  // modulo 2^64, so each reduction round adds t[i] * p, and the multiple of
  // p takes one product (t[i] times the top limb) plus shifts.
  __attribute__((noinline)) void MulP256(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t t[8];
    WideProduct(t, a, b);
    ReduceP256(r, t);
  }

  // t (2N words) = a * b, schoolbook, for the reductions that take the
  // whole product.
  static void WideProduct(uint64_t* t, const Elem& a, const Elem& b) {
    std::memset(t, 0, 2 * N * sizeof(uint64_t));
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) {
      u128 c = 0;
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) {
        c = static_cast<u128>(a.v[j]) * b.v[i] + t[i + j] + static_cast<uint64_t>(c >> 64);
        t[i + j] = static_cast<uint64_t>(c);
      }
      t[i + N] = static_cast<uint64_t>(c >> 64);
    }
  }

  // a^2 / R mod p for P-256: the six cross products once, doubled, plus
  // the four squares (10 word products where the multiplication takes 16).
  __attribute__((noinline)) void SqrP256(Elem& r, const Elem& a) const {
    using ull = unsigned long long;
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    uint64_t t[8];
    u128 c = static_cast<u128>(a0) * a1;
    t[1] = static_cast<uint64_t>(c);
    c = static_cast<u128>(a0) * a2 + static_cast<uint64_t>(c >> 64);
    t[2] = static_cast<uint64_t>(c);
    c = static_cast<u128>(a0) * a3 + static_cast<uint64_t>(c >> 64);
    t[3] = static_cast<uint64_t>(c);
    t[4] = static_cast<uint64_t>(c >> 64);
    c = static_cast<u128>(a1) * a2 + t[3];
    t[3] = static_cast<uint64_t>(c);
    c = static_cast<u128>(a1) * a3 + t[4] + static_cast<uint64_t>(c >> 64);
    t[4] = static_cast<uint64_t>(c);
    t[5] = static_cast<uint64_t>(c >> 64);
    c = static_cast<u128>(a2) * a3 + t[5];
    t[5] = static_cast<uint64_t>(c);
    t[6] = static_cast<uint64_t>(c >> 64);
    // Twice the cross products (below 2^447, so t[7] takes the top bit).
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] = t[1] << 1;
    const u128 s0 = static_cast<u128>(a0) * a0, s1 = static_cast<u128>(a1) * a1;
    const u128 s2 = static_cast<u128>(a2) * a2, s3 = static_cast<u128>(a3) * a3;
    t[0] = static_cast<uint64_t>(s0);
    unsigned char k = 0;
    k = _addcarry_u64(k, t[1], static_cast<uint64_t>(s0 >> 64), reinterpret_cast<ull*>(&t[1]));
    k = _addcarry_u64(k, t[2], static_cast<uint64_t>(s1), reinterpret_cast<ull*>(&t[2]));
    k = _addcarry_u64(k, t[3], static_cast<uint64_t>(s1 >> 64), reinterpret_cast<ull*>(&t[3]));
    k = _addcarry_u64(k, t[4], static_cast<uint64_t>(s2), reinterpret_cast<ull*>(&t[4]));
    k = _addcarry_u64(k, t[5], static_cast<uint64_t>(s2 >> 64), reinterpret_cast<ull*>(&t[5]));
    k = _addcarry_u64(k, t[6], static_cast<uint64_t>(s3), reinterpret_cast<ull*>(&t[6]));
    _addcarry_u64(k, t[7], static_cast<uint64_t>(s3 >> 64), reinterpret_cast<ull*>(&t[7]));
    ReduceP256(r, t);
  }

  // The same two on processors with BMI2 and ADX, each one assembly block
  // with the 512-bit value in eight registers (no target attribute is
  // needed: the assembler takes mulx, adcx and adox whatever the compiler
  // was told). a and b are read through their pointers (hence the memory
  // clobber), the result comes back in t4..t7 and is stored by the
  // compiler. Thirteen registers: builds that keep a frame pointer have
  // fourteen. The products are shared with the other four-limb moduli (the
  // group orders), which take the generic reduction below.
  //
  // The P-256 reduction, four rounds: round i takes q = t_i (-1/p is 1 mod
  // 2^64) and adds q p = q 2^96 + q c 2^192 - q, c = 2^64 - 2^32 + 1: t_i -
  // q is 0, q << 32 and q >> 32 go to the next two words, q c to the two
  // after. The carry out of the top word waits in a (free once the
  // product is made) for the next round, whose high word it cannot
  // overflow (q c < 2^128 - 2^96 + 2^32). The value left in t4..t7 and a is
  // below 2p; the final subtraction of p keeps the difference unless it
  // borrowed past a (cmov, no branch).
  // Shared pieces. MULX3: the first three of a row's four products of
  // the words at a with rdx added at ti.. (low halves on CF, high halves
  // on OF, both flags cleared first). FINAL: t4..t7 with the carry word
  // `top` less the four words s0..s3 (operands), kept when that does not
  // borrow past `top`; t0..t3 are free by then.
#define ZQ_FF4_MULX3(ti, t1, t2, t3)  \
  "xorl %k[lo], %k[lo]\n\t"          \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t"  \
  "adcxq %[lo], %[" ti "]\n\t"       \
  "adoxq %[hi], %[" t1 "]\n\t"       \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"  \
  "adcxq %[lo], %[" t1 "]\n\t"       \
  "adoxq %[hi], %[" t2 "]\n\t"       \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
  "adcxq %[lo], %[" t2 "]\n\t"       \
  "adoxq %[hi], %[" t3 "]\n\t"
#define ZQ_FF4_FINAL(s0, s1, s2, s3, top) \
  "movq %[t4], %[t0]\n\t"                \
  "movq %[t5], %[t1]\n\t"                \
  "movq %[t6], %[t2]\n\t"                \
  "movq %[t7], %[t3]\n\t"                \
  "subq " s0 ", %[t0]\n\t"               \
  "sbbq " s1 ", %[t1]\n\t"               \
  "sbbq " s2 ", %[t2]\n\t"               \
  "sbbq " s3 ", %[t3]\n\t"               \
  "sbbq $0, %[" top "]\n\t"              \
  "cmovncq %[t0], %[t4]\n\t"             \
  "cmovncq %[t1], %[t5]\n\t"             \
  "cmovncq %[t2], %[t6]\n\t"             \
  "cmovncq %[t3], %[t7]\n\t"
#define ZQ_P256_ROUND(ti, t1, t2, t3, t4) \
  "movq %[" ti "], %%rdx\n\t"             \
  "mulxq %[c], %[lo], %[hi]\n\t"          \
  "shlq $32, %[" ti "]\n\t"               \
  "shrq $32, %%rdx\n\t"                   \
  "addq %[a], %[hi]\n\t"                  \
  "movl $0, %k[a]\n\t"                    \
  "addq %[" ti "], %[" t1 "]\n\t"         \
  "adcq %%rdx, %[" t2 "]\n\t"             \
  "adcq %[lo], %[" t3 "]\n\t"             \
  "adcq %[hi], %[" t4 "]\n\t"             \
  "adcq $0, %[a]\n\t"
#define ZQ_P256_REDUCE                        \
  "xorl %k[a], %k[a]\n\t"                     \
  ZQ_P256_ROUND("t0", "t1", "t2", "t3", "t4") \
  ZQ_P256_ROUND("t1", "t2", "t3", "t4", "t5") \
  ZQ_P256_ROUND("t2", "t3", "t4", "t5", "t6") \
  ZQ_P256_ROUND("t3", "t4", "t5", "t6", "t7") \
  "movl $0xffffffff, %k[b]\n\t"               \
  ZQ_FF4_FINAL("$-1", "%[b]", "$0", "%[c]", "a")
  // The generic reduction for any odd m: round i takes q = t_i (-1/m mod
  // 2^64) and adds the row q m at word i, low halves on CF, high halves
  // on OF; the two carries out of the row (0 to 2) wait in b for the next
  // round's top word. a holds m's address (loaded from mp). Then the same
  // final subtraction with m's words.
#define ZQ_MONT4_ROUND(ti, t1, t2, t3, t4) \
  "movq %[" ti "], %%rdx\n\t"              \
  "imulq %[m0inv], %%rdx\n\t"              \
  ZQ_FF4_MULX3(ti, t1, t2, t3)             \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t"       \
  "adcxq %[lo], %[" t3 "]\n\t"             \
  "adoxq %[hi], %[" t4 "]\n\t"             \
  "adcxq %[b], %[" t4 "]\n\t"              \
  "movl $0, %k[b]\n\t"                     \
  "adcxq %[zero], %[b]\n\t"                \
  "adoxq %[zero], %[b]\n\t"
#define ZQ_MONT4_REDUCE                        \
  "movq %[mp], %[a]\n\t"                       \
  "xorl %k[b], %k[b]\n\t"                      \
  ZQ_MONT4_ROUND("t0", "t1", "t2", "t3", "t4") \
  ZQ_MONT4_ROUND("t1", "t2", "t3", "t4", "t5") \
  ZQ_MONT4_ROUND("t2", "t3", "t4", "t5", "t6") \
  ZQ_MONT4_ROUND("t3", "t4", "t5", "t6", "t7") \
  ZQ_FF4_FINAL("0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])", "b")
  // Row i of the product adds a * b_i at word i: the low halves ride CF
  // (adcx), the high halves OF (adox), so the four products pipeline.
#define ZQ_FF4_ROW(off, ti, t1, t2, t3, t4) \
  "movq " off "(%[b]), %%rdx\n\t"           \
  ZQ_FF4_MULX3(ti, t1, t2, t3)              \
  "mulxq 24(%[a]), %[lo], %[" t4 "]\n\t"    \
  "adcxq %[lo], %[" t3 "]\n\t"              \
  "adoxq %[zero], %[" t4 "]\n\t"            \
  "adcxq %[zero], %[" t4 "]\n\t"
#define ZQ_FF4_MUL                          \
  "movq 0(%[b]), %%rdx\n\t"                 \
  "mulxq 0(%[a]), %[t0], %[t1]\n\t"         \
  "mulxq 8(%[a]), %[lo], %[t2]\n\t"         \
  "addq %[lo], %[t1]\n\t"                   \
  "mulxq 16(%[a]), %[lo], %[t3]\n\t"        \
  "adcq %[lo], %[t2]\n\t"                   \
  "mulxq 24(%[a]), %[lo], %[t4]\n\t"        \
  "adcq %[lo], %[t3]\n\t"                   \
  "adcq $0, %[t4]\n\t"                      \
  ZQ_FF4_ROW("8", "t1", "t2", "t3", "t4", "t5")  \
  ZQ_FF4_ROW("16", "t2", "t3", "t4", "t5", "t6") \
  ZQ_FF4_ROW("24", "t3", "t4", "t5", "t6", "t7")
  // The square: the six products below the diagonal (t0 serves as a
  // spare low word until the squares set it), doubled, plus the four
  // squares.
#define ZQ_FF4_SQR                      \
  "movq 0(%[a]), %%rdx\n\t"             \
  "mulxq 8(%[a]), %[t1], %[t2]\n\t"     \
  "mulxq 16(%[a]), %[lo], %[t3]\n\t"    \
  "addq %[lo], %[t2]\n\t"               \
  "mulxq 24(%[a]), %[lo], %[t4]\n\t"    \
  "adcq %[lo], %[t3]\n\t"               \
  "movq 8(%[a]), %%rdx\n\t"             \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"    \
  "adcq $0, %[t4]\n\t"                  \
  "mulxq 24(%[a]), %[t0], %[t5]\n\t"    \
  "addq %[lo], %[t3]\n\t"               \
  "adcq %[hi], %[t4]\n\t"               \
  "adcq $0, %[t5]\n\t"                  \
  "addq %[t0], %[t4]\n\t"               \
  "adcq $0, %[t5]\n\t"                  \
  "movq 16(%[a]), %%rdx\n\t"            \
  "mulxq 24(%[a]), %[lo], %[t6]\n\t"    \
  "addq %[lo], %[t5]\n\t"               \
  "adcq $0, %[t6]\n\t"                  \
  "xorl %k[t7], %k[t7]\n\t"             \
  "addq %[t1], %[t1]\n\t"               \
  "adcq %[t2], %[t2]\n\t"               \
  "adcq %[t3], %[t3]\n\t"               \
  "adcq %[t4], %[t4]\n\t"               \
  "adcq %[t5], %[t5]\n\t"               \
  "adcq %[t6], %[t6]\n\t"               \
  "adcq $0, %[t7]\n\t"                  \
  "movq 0(%[a]), %%rdx\n\t"             \
  "mulxq %%rdx, %[t0], %[hi]\n\t"       \
  "addq %[hi], %[t1]\n\t"               \
  "movq 8(%[a]), %%rdx\n\t"             \
  "mulxq %%rdx, %[lo], %[hi]\n\t"       \
  "adcq %[lo], %[t2]\n\t"               \
  "adcq %[hi], %[t3]\n\t"               \
  "movq 16(%[a]), %%rdx\n\t"            \
  "mulxq %%rdx, %[lo], %[hi]\n\t"       \
  "adcq %[lo], %[t4]\n\t"               \
  "adcq %[hi], %[t5]\n\t"               \
  "movq 24(%[a]), %%rdx\n\t"            \
  "mulxq %%rdx, %[lo], %[hi]\n\t"       \
  "adcq %[lo], %[t6]\n\t"               \
  "adcq %[hi], %[t7]\n\t"
#define ZQ_FF4_OUT                                                                                    \
  [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5), \
      [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [a] "+&r"(ap), [b] "+&r"(bp)
  __attribute__((always_inline)) void MulP256Adx(Elem& r, const Elem& a, const Elem& b) const {
    const uint64_t c = 0xFFFFFFFF00000001ull, zero = 0;
    const uint64_t* ap = a.v;
    const uint64_t* bp = b.v;
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(ZQ_FF4_MUL ZQ_P256_REDUCE : ZQ_FF4_OUT : [c] "m"(c), [zero] "m"(zero) : "rdx", "cc", "memory");
    r.v[0] = t4, r.v[1] = t5, r.v[2] = t6, r.v[3] = t7;
  }
  __attribute__((always_inline)) void SqrP256Adx(Elem& r, const Elem& a) const {
    const uint64_t c = 0xFFFFFFFF00000001ull;
    const uint64_t* ap = a.v;
    const uint64_t* bp = nullptr;
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(ZQ_FF4_SQR ZQ_P256_REDUCE : ZQ_FF4_OUT : [c] "m"(c) : "rdx", "cc", "memory");
    r.v[0] = t4, r.v[1] = t5, r.v[2] = t6, r.v[3] = t7;
  }
  __attribute__((noinline)) void MulMont4Adx(Elem& r, const Elem& a, const Elem& b) const {
    const uint64_t zero = 0, m0inv = m0inv_;
    const uint64_t* mp = m_.v;
    const uint64_t* ap = a.v;
    const uint64_t* bp = b.v;
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(ZQ_FF4_MUL ZQ_MONT4_REDUCE
        : ZQ_FF4_OUT
        : [zero] "m"(zero), [m0inv] "m"(m0inv), [mp] "m"(mp)
        : "rdx", "cc", "memory");
    r.v[0] = t4, r.v[1] = t5, r.v[2] = t6, r.v[3] = t7;
  }
  __attribute__((noinline)) void SqrMont4Adx(Elem& r, const Elem& a) const {
    const uint64_t zero = 0, m0inv = m0inv_;
    const uint64_t* mp = m_.v;
    const uint64_t* ap = a.v;
    const uint64_t* bp = nullptr;
    uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm(ZQ_FF4_SQR ZQ_MONT4_REDUCE
        : ZQ_FF4_OUT
        : [zero] "m"(zero), [m0inv] "m"(m0inv), [mp] "m"(mp)
        : "rdx", "cc", "memory");
    r.v[0] = t4, r.v[1] = t5, r.v[2] = t6, r.v[3] = t7;
  }
#undef ZQ_FF4_OUT
#undef ZQ_FF4_SQR
#undef ZQ_FF4_MUL
#undef ZQ_FF4_ROW
#undef ZQ_MONT4_REDUCE
#undef ZQ_MONT4_ROUND
#undef ZQ_P256_REDUCE
#undef ZQ_P256_ROUND
#undef ZQ_FF4_FINAL
#undef ZQ_FF4_MULX3

  // P-256 sums and differences with p's words as constants: the sum
  // (below 2p) less p unless that borrows past the carry word (cmov); the
  // difference plus p under the mask of its borrow (p's words are all-ones,
  // its low half, zero and c).
  __attribute__((always_inline)) void AddP256Asm(Elem& r, const Elem& a, const Elem& b) const {
    const uint64_t c = 0xFFFFFFFF00000001ull;
    uint64_t t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], s0, s1, s2, s3, cp, k;
    asm("xorl %k[cp], %k[cp]\n\t"
        "addq %[b0], %[t0]\n\t"
        "adcq %[b1], %[t1]\n\t"
        "adcq %[b2], %[t2]\n\t"
        "adcq %[b3], %[t3]\n\t"
        "adcq $0, %[cp]\n\t"
        "movl $0xffffffff, %k[k]\n\t"
        "movq %[t0], %[s0]\n\t"
        "movq %[t1], %[s1]\n\t"
        "movq %[t2], %[s2]\n\t"
        "movq %[t3], %[s3]\n\t"
        "subq $-1, %[s0]\n\t"
        "sbbq %[k], %[s1]\n\t"
        "sbbq $0, %[s2]\n\t"
        "sbbq %[c], %[s3]\n\t"
        "sbbq $0, %[cp]\n\t"
        "cmovcq %[t0], %[s0]\n\t"
        "cmovcq %[t1], %[s1]\n\t"
        "cmovcq %[t2], %[s2]\n\t"
        "cmovcq %[t3], %[s3]\n\t"
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [s0] "=&r"(s0), [s1] "=&r"(s1),
          [s2] "=&r"(s2), [s3] "=&r"(s3), [cp] "=&r"(cp), [k] "=&r"(k)
        : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [c] "m"(c)
        : "cc");
    r.v[0] = s0;
    r.v[1] = s1;
    r.v[2] = s2;
    r.v[3] = s3;
  }

  __attribute__((always_inline)) void SubP256Asm(Elem& r, const Elem& a, const Elem& b) const {
    const uint64_t c = 0xFFFFFFFF00000001ull;
    uint64_t t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], m, m1, m3;
    asm("subq %[b0], %[t0]\n\t"
        "sbbq %[b1], %[t1]\n\t"
        "sbbq %[b2], %[t2]\n\t"
        "sbbq %[b3], %[t3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "movq %[m], %[m1]\n\t"
        "shrq $32, %[m1]\n\t"
        "movq %[m], %[m3]\n\t"
        "andq %[c], %[m3]\n\t"
        "addq %[m], %[t0]\n\t"
        "adcq %[m1], %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "adcq %[m3], %[t3]\n\t"
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [m] "=&r"(m), [m1] "=&r"(m1),
          [m3] "=&r"(m3)
        : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [c] "m"(c)
        : "cc");
    r.v[0] = t0;
    r.v[1] = t1;
    r.v[2] = t2;
    r.v[3] = t3;
  }

  // r = t / R mod p for the 512-bit product t of a value below p and one
  // below 2^256.
  void ReduceP256(Elem& r, uint64_t* t) const {
    uint64_t extra = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      // t += q p 2^(64 i) with q = t[i]: word i becomes 0 (t[i] - q), then
      // + q 2^96 and + q (2^64 - 2^32 + 1) 2^192 from word i on.
      const uint64_t q = t[i];
      const u128 hiProduct = static_cast<u128>(q) * 0xFFFFFFFF00000001ull;
      unsigned char c = 0;
      c = _addcarry_u64(c, t[i + 1], q << 32, reinterpret_cast<unsigned long long*>(&t[i + 1]));
      c = _addcarry_u64(c, t[i + 2], q >> 32, reinterpret_cast<unsigned long long*>(&t[i + 2]));
      c = _addcarry_u64(c, t[i + 3], static_cast<uint64_t>(hiProduct), reinterpret_cast<unsigned long long*>(&t[i + 3]));
      uint64_t top;
      if (i + 4 < 8) {
        c = _addcarry_u64(c, t[i + 4], static_cast<uint64_t>(hiProduct >> 64),
                          reinterpret_cast<unsigned long long*>(&t[i + 4]));
        for (int k = i + 5; k < 8; ++k) c = _addcarry_u64(c, t[k], 0, reinterpret_cast<unsigned long long*>(&t[k]));
        c = _addcarry_u64(c, extra, 0, reinterpret_cast<unsigned long long*>(&top));
        extra = top;
      }
      t[i] = 0;
    }
    FinalSubtract(r, t + 4, extra);
  }

  // Mul for p = 2^521 - 1 on nine limbs: the whole product, then the
  // reduction below.
  __attribute__((noinline)) void MulP521(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t t[2 * N];
    WideProduct(t, a, b);
    ReduceP521(r, t);
  }

  // r = t / R mod p for p = 2^521 - 1 (R = 2^576) and t below p R: -1/p is
  // 1 mod 2^64, so round i adds q p 2^(64 i) with q = t[i], which is
  // q 2^(64 i + 521) - q 2^(64 i): word i becomes 0 and q lands 9 bits up
  // word i + 8 (q << 9 there, q >> 55 in word i + 9), the carry running to
  // the top. No product: the shifts take the place of a row of nine. The
  // sum stays below 2 p R < 2^1098, so nothing passes word 17.
  void ReduceP521(Elem& r, uint64_t* t) const {
    using ull = unsigned long long;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const uint64_t q = t[i];
      t[i] = 0;
      unsigned char c = _addcarry_u64(0, t[i + 8], q << 9, reinterpret_cast<ull*>(&t[i + 8]));
      c = _addcarry_u64(c, t[i + 9], q >> 55, reinterpret_cast<ull*>(&t[i + 9]));
#pragma GCC unroll 9
      for (int k = i + 10; k < 18; ++k) c = _addcarry_u64(c, t[k], 0, reinterpret_cast<ull*>(&t[k]));
    }
    FinalSubtract(r, t + 9, 0);
  }

  // r = t - m when t (N limbs plus the top word) >= m, else t; t < 2m.
  void FinalSubtract(Elem& r, const uint64_t* t, uint64_t top) const {
    uint64_t s[N];
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
      borrow = _subborrow_u64(borrow, t[i], m_.v[i], reinterpret_cast<unsigned long long*>(&s[i]));
    // Keep t exactly when the subtraction borrowed past the top word.
    const uint64_t keep = 0 - (static_cast<uint64_t>(borrow) & (top ^ 1));
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) r.v[i] = (t[i] & keep) | (s[i] & ~keep);
  }

  Elem m_{};
  uint64_t m0inv_ = 0;
  Elem one_{}, r2_{}, r3_{}, zero_{};
  TBigInteger mMinus2_;
  bool p256_ = false;
  bool p521_ = false;     // m = 2^521 - 1
  bool adx_ = false;      // the processor has BMI2 and ADX (and they are in use)
  bool p256Adx_ = false;  // P-256 and adx_
};

#pragma GCC pop_options

// Width-w non-adjacent form of the non-negative scalar held in n
// little-endian 64-bit limbs (n <= 16, 2 <= w <= 7): digits least
// significant first, each 0 or odd with absolute value below 2^(w-1), no two
// non-zero digits closer than w places, sum digits[i] * 2^i = k. Writes at
// most 64n + 1 digits and returns their count. Variable time: for public
// scalars only.
inline int ComputeWNAF(const uint64_t* k, int n, int w, int8_t* digits) {
  uint64_t t[17] = {};
  for (int i = 0; i < n; ++i) t[i] = k[i];
  const int len = n + 1;
  const auto isZero = [&] {
    uint64_t x = 0;
    for (int i = 0; i < len; ++i) x |= t[i];
    return x == 0;
  };
  int count = 0;
  while (!isZero()) {
    int d = 0;
    if (t[0] & 1) {
      d = static_cast<int>(t[0] & ((uint64_t{1} << w) - 1));
      if (d >= (1 << (w - 1))) d -= 1 << w;
      // t -= d: the low w bits become zero.
      if (d > 0) {
        uint64_t borrow = static_cast<uint64_t>(d);
        for (int i = 0; i < len && borrow; ++i) {
          const uint64_t before = t[i];
          t[i] -= borrow;
          borrow = before < borrow ? 1 : 0;
        }
      } else {
        uint64_t carry = static_cast<uint64_t>(-d);
        for (int i = 0; i < len && carry; ++i) {
          t[i] += carry;
          carry = t[i] < carry ? 1 : 0;
        }
      }
    }
    digits[count++] = static_cast<int8_t>(d);
    for (int i = 0; i < len; ++i) t[i] = (t[i] >> 1) | (i + 1 < len ? t[i + 1] << 63 : 0);
  }
  return count;
}

}  // namespace zq
