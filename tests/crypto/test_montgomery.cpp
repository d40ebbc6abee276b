// Montgomery exponentiation against the Barrett exponentiation of
// TBigInteger (itself checked against Python's pow): every limb-count path
// (the unrolled BMI2/ADX rows, their loop for other multiples of four, the
// portable fixed and generic ones), exponents of every size including 0 and
// ones shorter than the window, bases at and above the modulus, and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/ErrorCodeOf.h"
#include "crypto/JxFixedField.h"
#include "crypto/JxMontgomery.h"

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

TEST(Montgomery, MatchesBarrettOnEveryPath) {
  Words w{42};
  for (bool adx : {true, false}) {
    UseMontgomeryAdx(adx);
    for (int bits : {65, 127, 512, 700, 768, 1024, 1500, 1536, 2048, 2056, 3072, 4096}) {
      TBigInteger m = w.Big(bits);
      m.SetBit(bits - 1);
      m.SetBit(0);
      const TMontgomeryModulus mont(m);
      for (int round = 0; round < 3; ++round) {
        const TBigInteger base = w.Big(bits + 7 * round - 3);  // also above m
        const int ebits = round == 0 ? bits : (round == 1 ? 3 : 160);
        const TBigInteger e = w.Big(ebits);
        const TBigInteger expect = base.ModPow(e, m);
        EXPECT_TRUE(mont.PowSecret(base, e, std::max(bits, ebits)).IsEqual(expect)) << bits << " adx " << adx << " round " << round;
        EXPECT_TRUE(mont.PowPublic(base, e).IsEqual(expect)) << bits << " adx " << adx;
        const TBigInteger other = w.Big(bits - 1);
        EXPECT_TRUE(mont.MulMod(base, other).IsEqual(base.Multiply(other).Mod(m))) << bits;
      }
      const TBigInteger zero = TBigInteger::CreateFromInt64(0), one = TBigInteger::CreateFromInt64(1);
      EXPECT_TRUE(mont.PowSecret(w.Big(bits - 2), zero, 8).IsEqual(one));
      EXPECT_TRUE(mont.PowSecret(zero, w.Big(bits), bits).IsZero());
      EXPECT_TRUE(mont.PowSecret(m, one, 1).IsZero());
      // m - 1 squared is 1.
      EXPECT_TRUE(mont.PowSecret(m.Subtract(one), TBigInteger::CreateFromInt64(2), 2).IsEqual(one));
    }
  }
  UseMontgomeryAdx(true);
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

// The fixed-width field of the curves: P-256's dedicated product, square
// and inverse, and the generic rows of the other moduli (the P-256 order,
// the P-384 and P-521 primes), against TBigInteger's modular arithmetic,
// for the values next to 0, m and 2^(64N) and random ones.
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
  }
}

TEST(Montgomery, FixedFieldProductsSquaresAndInverses) {
  const auto hex = [](const char* text) { return TBigInteger::CreateFromString(text, 16); };
  Words w{7};
  CheckFixedField<4>(hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"), w);
  CheckFixedField<4>(hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), w);
  CheckFixedField<6>(hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF"), w);
  CheckFixedField<9>(TBigInteger::CreateFromInt64(1).ShiftLeft(521).Subtract(TBigInteger::CreateFromInt64(1)), w);
}
