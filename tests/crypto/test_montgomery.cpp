// Montgomery exponentiation against the Barrett exponentiation of
// TBigInteger (itself checked against Python's pow): every limb-count path
// (the 52-bit digits of AVX-512 IFMA, one or two exponentiations at a time,
// the unrolled BMI2/ADX rows, their loop for other multiples of four, the
// portable fixed and generic ones), exponents of every size including 0 and
// ones shorter than the window, bases at and above the modulus, and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/ErrorCodeOf.h"
#include "crypto/JxFixedField.h"
#include "crypto/JxMontgomery.h"
#include "crypto/JxMontgomeryAccel.h"

using namespace zq;
using namespace zqtest;

namespace {

// A deterministic stream of words (splitmix64).
struct Words {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  TBigInteger Big(int bits) {
    std::vector<uint64_t> limbs(static_cast<size_t>(bits + 63) / 64);
    for (auto& l : limbs) l = Next();
    TBigInteger v = TBigInteger::CreateFromLimbs64(limbs.data(), limbs.size());
    return v.ShiftRight(static_cast<int>(64 * limbs.size()) - bits);
  }
};

}  // namespace

// The three multiplication paths a modulus can take, chosen when it is made.
struct Path {
  bool ifma, adx;
};
constexpr Path kPaths[] = {{true, true}, {false, true}, {false, false}};

TMontgomeryModulus MakeModulus(const TBigInteger& m, Path path) {
  UseMontgomeryIfma(path.ifma);
  UseMontgomeryAdx(path.adx);
  TMontgomeryModulus mont(m);
  UseMontgomeryIfma(true);
  UseMontgomeryAdx(true);
  return mont;
}

TEST(Montgomery, MatchesBarrettOnEveryPath) {
  Words w{42};
  // Sizes on both sides of each 52-bit digit count (1038, 1558, 2078 bits)
  // and of the unrolled 64-bit limb counts.
  for (int bits : {65, 127, 512, 700, 768, 769, 1024, 1038, 1039, 1500, 1536, 1558, 1559, 2048, 2056, 2078, 2079,
                   3072, 4096}) {
    TBigInteger m = w.Big(bits);
    m.SetBit(bits - 1);
    m.SetBit(0);
    // Every other size also as 2^bits - 3: words and digits of all ones.
    if (bits % 2 == 0) m = TBigInteger::CreateFromInt64(1).ShiftLeft(bits).Subtract(TBigInteger::CreateFromInt64(3));
    for (const Path path : kPaths) {
      SCOPED_TRACE(testing::Message() << bits << " bits, ifma " << path.ifma << ", adx " << path.adx);
      const TMontgomeryModulus mont = MakeModulus(m, path);
      Words r{static_cast<uint64_t>(bits)};  // the same values on every path
      for (int round = 0; round < 3; ++round) {
        const TBigInteger base = r.Big(bits + 7 * round - 3);  // also above m
        const int ebits = round == 0 ? bits : (round == 1 ? 3 : 160);
        const TBigInteger e = r.Big(ebits);
        const TBigInteger expect = base.ModPow(e, m);
        EXPECT_TRUE(mont.PowSecret(base, e, std::max(bits, ebits)).IsEqual(expect)) << "round " << round;
        EXPECT_TRUE(mont.PowPublic(base, e).IsEqual(expect)) << "round " << round;
        const TBigInteger other = r.Big(bits - 1);
        EXPECT_TRUE(mont.MulMod(base, other).IsEqual(base.Multiply(other).Mod(m)));
      }
      const TBigInteger zero = TBigInteger::CreateFromInt64(0), one = TBigInteger::CreateFromInt64(1);
      EXPECT_TRUE(mont.PowSecret(r.Big(bits - 2), zero, 8).IsEqual(one));
      EXPECT_TRUE(mont.PowSecret(zero, r.Big(bits), bits).IsZero());
      EXPECT_TRUE(mont.PowSecret(m, one, 1).IsZero());
      // m - 1 squared is 1; to an odd power it stays m - 1.
      EXPECT_TRUE(mont.PowSecret(m.Subtract(one), TBigInteger::CreateFromInt64(2), 2).IsEqual(one));
      EXPECT_TRUE(mont.PowSecret(m.Subtract(one), TBigInteger::CreateFromInt64(31), bits).IsEqual(m.Subtract(one)));
    }
  }
}

// Two exponentiations side by side (RSA's CRT halves): moduli of one digit
// count with equal and unequal bit counts and exponent fields, and of two
// digit counts (run one after the other), each against Barrett.
TEST(Montgomery, PairsMatchBarrett) {
  Words w{99};
  const struct {
    int bitsA, bitsB, ebitsA, ebitsB;
  } cases[] = {{1024, 1024, 1024, 1024}, {1024, 1000, 1024, 1000}, {800, 1030, 5, 1030},
               {1536, 1536, 1536, 1536}, {2048, 2040, 2048, 2048}, {1024, 1536, 1024, 1536}, {512, 512, 512, 512}};
  for (const auto& c : cases) {
    for (const Path path : kPaths) {
      SCOPED_TRACE(testing::Message() << c.bitsA << "/" << c.bitsB << " bits, ifma " << path.ifma << ", adx " << path.adx);
      TBigInteger ma = w.Big(c.bitsA), mb = w.Big(c.bitsB);
      for (TBigInteger* m : {&ma, &mb}) {
        m->SetBit(m == &ma ? c.bitsA - 1 : c.bitsB - 1);
        m->SetBit(0);
      }
      const TMontgomeryModulus a = MakeModulus(ma, path), b = MakeModulus(mb, path);
      const TBigInteger base = w.Big(std::max(c.bitsA, c.bitsB) + 5);
      const TBigInteger ea = w.Big(c.ebitsA), eb = w.Big(c.ebitsB);
      TBigInteger ra, rb;
      TMontgomeryModulus::PowSecretPair(a, base, ea, c.ebitsA, b, base, eb, c.ebitsB, ra, rb);
      EXPECT_TRUE(ra.IsEqual(base.ModPow(ea, ma)));
      EXPECT_TRUE(rb.IsEqual(base.ModPow(eb, mb)));
      // Each exponent field must hold its exponent.
      const TBigInteger tooLong = TBigInteger::CreateFromInt64(1).ShiftLeft(c.ebitsB);
      EXPECT_EQ(CodeOf([&] { TMontgomeryModulus::PowSecretPair(a, base, ea, c.ebitsA, b, base, tooLong, c.ebitsB, ra, rb); }),
                seInvalidInputArgs);
      EXPECT_EQ(CodeOf([&] { TMontgomeryModulus::PowSecretPair(b, base, tooLong, c.ebitsB, a, base, ea, c.ebitsA, rb, ra); }),
                seInvalidInputArgs);
    }
  }
}

// The carry step at the end of every 52-bit-digit product, for lanes made
// to carry once, to pass a carry along runs of all-ones digits (the case
// random values almost never reach) and to carry many bits, against the
// number the lanes stand for.
TEST(Montgomery, DigitCarriesResolveToTheSameNumber) {
  if (!montaccel::Available()) GTEST_SKIP() << "no AVX-512 IFMA";
  constexpr uint64_t kMax = (uint64_t(1) << 52) - 1;
  Words w{5};
  for (int registers : {3, 4, 5}) {
    const int lanes = 8 * registers;
    std::vector<std::vector<uint64_t>> tables;
    std::vector<uint64_t> t(static_cast<size_t>(lanes), kMax);
    t[0] = kMax + 1;  // a carry that runs through every all-ones digit
    t[static_cast<size_t>(lanes) - 1] = 5;
    tables.push_back(t);
    t.assign(static_cast<size_t>(lanes), kMax);
    for (int j = 1; j < lanes; j += 3) t[static_cast<size_t>(j)] = kMax - 1;  // 2^52 - 2 + a carry in: all ones
    for (int j = 0; j < lanes; j += 3) t[static_cast<size_t>(j)] = (uint64_t(1) << 52) + kMax;  // carries one
    t[static_cast<size_t>(lanes) - 1] = 0;
    tables.push_back(t);
    t.assign(static_cast<size_t>(lanes), 0);
    for (int j = 0; j + 1 < lanes; ++j) t[static_cast<size_t>(j)] = (uint64_t(1) << 63) - 1;  // 11 bits over
    tables.push_back(t);
    for (int i = 0; i < 50; ++i) {
      t.assign(static_cast<size_t>(lanes), 0);
      for (int j = 0; j + 2 < lanes; ++j)
        t[static_cast<size_t>(j)] = (i % 2 == 0) ? w.Next() >> (4 + w.Next() % 12) : kMax - (w.Next() % 3);
      tables.push_back(t);
    }
    for (std::vector<uint64_t> lanesOf : tables) {
      TBigInteger expect = TBigInteger::CreateFromInt64(0);
      for (int j = lanes - 1; j >= 0; --j)
        expect = expect.ShiftLeft(52).Add(TBigInteger::CreateFromUInt64(lanesOf[static_cast<size_t>(j)], true));
      montaccel::ResolveCarries(lanesOf.data(), registers);
      TBigInteger got = TBigInteger::CreateFromInt64(0);
      for (int j = lanes - 1; j >= 0; --j) {
        ASSERT_LE(lanesOf[static_cast<size_t>(j)], kMax);
        got = got.ShiftLeft(52).Add(TBigInteger::CreateFromUInt64(lanesOf[static_cast<size_t>(j)], true));
      }
      // The top lane's carry out is dropped: compare below 2^(52 lanes).
      const TBigInteger top = TBigInteger::CreateFromInt64(1).ShiftLeft(52 * lanes);
      ASSERT_TRUE(got.IsEqual(expect.Mod(top))) << registers << " registers";
    }
  }
}

TEST(Montgomery, Refusals) {
  EXPECT_EQ(CodeOf([] { TMontgomeryModulus m(TBigInteger::CreateFromInt64(1024)); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TMontgomeryModulus m(TBigInteger::CreateFromInt64(1)); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([] { TMontgomeryModulus m(TBigInteger::CreateFromInt64(-7)); }), seInvalidInputArgs);
  const TMontgomeryModulus m(TBigInteger::CreateFromInt64(1000003));
  // The exponent field must hold the exponent.
  EXPECT_EQ(CodeOf([&] { m.PowSecret(TBigInteger::CreateFromInt64(5), TBigInteger::CreateFromInt64(256), 8); }),
            seInvalidInputArgs);
  EXPECT_TRUE(m.PowSecret(TBigInteger::CreateFromInt64(5), TBigInteger::CreateFromInt64(255), 8)
                  .IsEqual(TBigInteger::CreateFromInt64(5).ModPow(TBigInteger::CreateFromInt64(255),
                                                                  TBigInteger::CreateFromInt64(1000003))));
}

// The fixed-width field of the curves: P-256's dedicated sum, difference,
// product, square and inverse, and the generic rows of the other moduli
// (the P-256 order, the P-384 and P-521 primes), against TBigInteger's
// modular arithmetic, for the values next to 0, m and 2^(64N) and random
// ones.
template <int N>
void CheckFixedField(const TBigInteger& m, Words& w) {
  SCOPED_TRACE(m.ToStringRadix(16));
  using F = TMontField<N>;
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  F f(m);
  std::vector<TBigInteger> values = {TBigInteger::CreateFromInt64(0), one, TBigInteger::CreateFromInt64(2),
                                     m.Subtract(one), m.Subtract(TBigInteger::CreateFromInt64(2)),
                                     one.ShiftLeft(m.BitCount() - 1), one.ShiftLeft(128).Subtract(one)};
  for (int i = 0; i < 200; ++i) values.push_back(w.Big(64 * N).Mod(m));
  for (size_t i = 0; i < values.size(); ++i) {
    const TBigInteger& a = values[i];
    const TBigInteger& b = values[(i * 7 + 3) % values.size()];
    typename F::Elem ea, eb, ma, mb, prod, sq, out, inv, want;
    F::FromBig(a, ea);
    F::FromBig(b, eb);
    f.ToMont(ma, ea);
    f.ToMont(mb, eb);
    f.Mul(prod, ma, mb);
    f.FromMont(out, prod);
    F::FromBig(a.Multiply(b).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << a.ToStringRadix(16) << " * " << b.ToStringRadix(16);
    // Sums and differences (plain values: the maps are linear).
    f.Add(out, ea, eb);
    F::FromBig(a.Add(b).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << a.ToStringRadix(16) << " + " << b.ToStringRadix(16);
    f.Sub(out, ea, eb);
    F::FromBig(a.Subtract(b).Add(m).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << a.ToStringRadix(16) << " - " << b.ToStringRadix(16);
    f.Neg(out, ea);
    F::FromBig(m.Subtract(a).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << "-" << a.ToStringRadix(16);
    f.Sqr(sq, ma);
    f.FromMont(out, sq);
    F::FromBig(a.Multiply(a).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << a.ToStringRadix(16) << "^2";
    // The inverse (0 has none: 0 comes back), also in place.
    f.Inv(inv, ma);
    f.FromMont(out, inv);
    F::FromBig(a.IsZero() ? a : a.ModInverse(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << a.ToStringRadix(16) << "^-1";
    f.Inv(inv, inv);
    ASSERT_TRUE(F::EqualMask(inv, ma)) << a.ToStringRadix(16);
    // A full-width value (one operand of the products above m, up to
    // 2^(64N) - 1) reduced into the field.
    const TBigInteger lo = i % 3 == 0 ? one.ShiftLeft(64 * N).Subtract(one) : w.Big(64 * N);
    const TBigInteger hi = i % 5 == 0 ? one.ShiftLeft(64 * N).Subtract(one) : w.Big(64 * N);
    typename F::Elem elo, ehi;
    F::FromBig(lo, elo);
    F::FromBig(hi, ehi);
    f.ReduceWideToMont(prod, elo, ehi);
    f.FromMont(out, prod);
    F::FromBig(hi.ShiftLeft(64 * N).Add(lo).Mod(m), want);
    ASSERT_TRUE(F::EqualMask(out, want)) << hi.ToStringRadix(16) << ":" << lo.ToStringRadix(16);
  }
}

TEST(Montgomery, FixedFieldProductsSquaresAndInverses) {
  const auto hex = [](const char* text) { return TBigInteger::CreateFromString(text, 16); };
  Words w{7};
  // The four-limb moduli on both their paths (BMI2/ADX assembly where the
  // processor has it, the portable products): P-256's prime with its own
  // reduction, its group order and Ed25519's (below 2^253) with the
  // generic one.
  for (bool adx : {true, false}) {
    SCOPED_TRACE(adx ? "adx" : "portable");
    UseMontgomeryAdx(adx);
    CheckFixedField<4>(hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"), w);
    CheckFixedField<4>(hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), w);
    CheckFixedField<4>(hex("1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED"), w);
    UseMontgomeryAdx(true);
  }
  CheckFixedField<6>(hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF"), w);
  CheckFixedField<9>(TBigInteger::CreateFromInt64(1).ShiftLeft(521).Subtract(TBigInteger::CreateFromInt64(1)), w);
}

// The division-step inverse for any odd modulus below 2^256 (the field
// relies on it for its four-limb primes), against TBigInteger's inverse:
// moduli from 3 up to 2^256 - 1 and with all-ones and all-zero words, and
// the inputs that walk the steps furthest from random ones (1, m - 1,
// powers of two, m - 2^k, values made of runs of ones).
TEST(Montgomery, DivstepsInverseOfAnyOddModulus) {
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  const auto toWords = [](const TBigInteger& v, uint64_t* out) {
    const TBytes b = v.GetBytesPadded(32);
    for (int i = 0; i < 4; ++i) {
      out[i] = 0;
      for (int j = 0; j < 8; ++j) out[i] |= static_cast<uint64_t>(b[31 - 8 * i - j]) << (8 * j);
    }
  };
  const auto fromWords = [](const uint64_t* w) { return TBigInteger::CreateFromLimbs64(w, 4); };
  Words w{11};
  std::vector<TBigInteger> moduli = {TBigInteger::CreateFromInt64(3), TBigInteger::CreateFromInt64(65537),
                                     one.ShiftLeft(256).Subtract(one), one.ShiftLeft(255).Add(one),
                                     one.ShiftLeft(62).Add(one), one.ShiftLeft(192).Subtract(one),
                                     TBigInteger::CreateFromString("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 16)};
  for (int bits : {64, 127, 200, 255, 256, 256, 256}) {
    TBigInteger m = w.Big(bits);
    if (!m.TestBit(bits - 1)) m = m.Add(one.ShiftLeft(bits - 1));
    moduli.push_back(m.IsOdd() ? m : m.Add(one));
  }
  for (const TBigInteger& m : moduli) {
    SCOPED_TRACE(m.ToStringRadix(16));
    std::vector<TBigInteger> xs = {TBigInteger::CreateFromInt64(0), one, m.Subtract(one)};
    for (int k = 1; k < m.BitCount(); k += 17) {
      xs.push_back(one.ShiftLeft(k).Mod(m));
      xs.push_back(m.Subtract(one.ShiftLeft(k).Mod(m)));
      xs.push_back(one.ShiftLeft(k).Subtract(one).Mod(m));
    }
    for (int i = 0; i < 40; ++i) xs.push_back(w.Big(256).Mod(m));
    uint64_t mw[4], xw[4], rw[4];
    toWords(m, mw);
    for (const TBigInteger& x : xs) {
      TBigInteger want = x;  // 0 gives 0
      if (!x.IsZero()) {
        try {
          want = x.ModInverse(m);
        } catch (...) {
          continue;  // not prime to m
        }
      }
      toWords(x, xw);
      divsteps::Invert256(rw, xw, mw);
      ASSERT_TRUE(fromWords(rw).IsEqual(want)) << x.ToStringRadix(16);
    }
  }
}
