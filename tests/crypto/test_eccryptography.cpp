// The curve classes: point encodings and the documented edge cases, the
// constant-time engine against the TBigInteger formulas on every SEC 2
// prime curve (and on a curve with a general a), signing and verifying in
// both signature forms on prime and binary curves, the Curve25519 class,
// and concurrent use of one curve object.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "BigIntegerText.h"
#include "EcCurves.h"
#include "ErrorCodeOf.h"
#include "common/Vectors.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxECCryptography.h"
#include "crypto/JxECPrimeEngine.h"
#include "support/ByteIO.h"
#include "support/JxConsts.h"
#include "transport/JxUtils.h"

using namespace zq;
using namespace zqtest;

namespace {

// Exposes the variable-time product and the fixed-nonce signature.
class ProbeFp : public TJxECCryptographyFp {
 public:
  using TJxECCryptographyBI::MulPointWNAF;
  using TJxECCryptographyBI::SignWithNonce;
};
class ProbeF2m : public TJxECCryptographyF2m {
 public:
  using TJxECCryptographyBI::MulPointWNAF;
  using TJxECCryptographyBI::SignWithNonce;
};

std::unique_ptr<TJxECCryptographyBI> Probe(const std::string& name) { return MakeCurve<ProbeFp, ProbeF2m>(name); }

TBigInteger MulWNAF(const TJxECCryptographyBI& c, const TJxECPointBI& p, const TBigInteger& k) {
  TJxECPointBI r = c.IsBinaryField() ? static_cast<const ProbeF2m&>(c).MulPointWNAF(p, k)
                                     : static_cast<const ProbeFp&>(c).MulPointWNAF(p, k);
  if (r.IsInfinity()) return TBigInteger::CreateFromInt64(-1);
  c.ToAffine(r);
  return r.X->ShiftLeft(c.FieldSize * 8).Add(*r.Y);  // both coordinates in one value
}

TBigInteger RandomScalar(std::mt19937_64& rng, const TBigInteger& n) {
  TBytes b(static_cast<size_t>((n.BitCount() + 7) / 8 + 8));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return TBigInteger::CreateFromBytes(b).Mod(n);
}

const char* const kPrimeCurves[] = {"secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1",
                                    "secp224k1", "secp256r1", "secp256k1", "secp384r1", "secp521r1"};
const char* const kBinaryCurves[] = {"sect163r1", "sect163r2", "sect163k1", "sect193r1", "sect193r2",
                                     "sect233r1", "sect233k1", "sect239k1", "sect283r1", "sect283k1",
                                     "sect409r1", "sect409k1", "sect571r1", "sect571k1"};

}  // namespace

// Every record of the library's curve table makes an object of its class
// with the SEC 2 parameters that openssl prints.
TEST(ECCurves, CurveTableMatchesOpenssl) {
  for (int i = 0; i < TJxECNameCount; ++i) {
    const auto name = static_cast<TJxECName>(i);
    const std::string text(JxEnumName(name));
    SCOPED_TRACE(text);
    auto c = CreateECCryptography(name);
    if (name == TJxECName::x25519) {
      EXPECT_NE(dynamic_cast<TJxECCryptographyX25519*>(c.get()), nullptr);
      EXPECT_FALSE(c->NamedCurve);
      EXPECT_EQ(c->FieldSize, 32);
      continue;
    }
    EXPECT_TRUE(c->NamedCurve);
    auto reference = MakeCurve(text);
    EXPECT_TRUE(c->IsEqual(reference.get()));
    EXPECT_EQ(c->FieldSize, reference->FieldSize);
    EXPECT_EQ(c->GetBitCount(), reference->GetBitCount());
  }
  EXPECT_EQ(CodeOf([] { CreateECCryptography(static_cast<TJxECName>(200)); }), seInvalidEllipticCurveName);
}

TEST(ECCurves, EveryPrimeCurveIsConstantTime) {
  for (const char* name : kPrimeCurves) {
    auto c = MakeCurve(name);
    EXPECT_TRUE(static_cast<TJxECCryptographyFp&>(*c).IsConstantTime()) << name;
  }
  EXPECT_EQ(MakeCurve("secp160r1")->GetBitCount(), 160);
  EXPECT_EQ(MakeCurve("secp521r1")->GetBitCount(), 521);
  EXPECT_EQ(MakeCurve("sect283k1")->GetBitCount(), 284);  // the polynomial's degree plus one
}

// The engine (constant time, complete formulas) and the TBigInteger wNAF
// (Jacobian or López-Dahab) must agree on every curve, for random scalars
// and the ends of the range.
TEST(ECCurves, EngineMatchesBigIntegerFormulas) {
  std::mt19937_64 rng(7);
  for (const char* name : kPrimeCurves) {
    SCOPED_TRACE(name);
    auto c = Probe(name);
    const TBigInteger& n = *c->N;
    std::vector<TBigInteger> scalars = {I(1), I(2), I(3), I(31), I(32), n.Subtract(I(1)), n.Subtract(I(2))};
    for (int i = 0; i < 4; ++i) scalars.push_back(RandomScalar(rng, n));
    TJxECPointBI p = *c->G;
    for (const auto& k : scalars) {
      auto viaEngine = c->MulPoint(p, k);
      const auto& e = static_cast<const TJxECPointBI&>(*viaEngine);
      ASSERT_EQ(e.X->ShiftLeft(c->FieldSize * 8).Add(*e.Y).ToStringRadix(16), MulWNAF(*c, p, k).ToStringRadix(16))
          << k.ToStringRadix(16);
      // The next round multiplies another point than G.
      p = e;
    }
  }
}

// Scalars at the places where the engine's additions change formulas or
// could meet equal or opposite summands: the multiples next to n (the last
// window's sum k - d is d or -d for k = n - 2|d|), next to powers of 32 and
// to the top bit, digits at the ends of [-15, 16]. Each through the
// variable-base product and through the base table (a signature's r is
// x(kG) mod n), against the TBigInteger wNAF.
TEST(ECCurves, EngineEdgeScalars) {
  for (const char* name : {"secp160r1", "secp192r1", "secp224r1", "secp256r1", "secp256k1", "secp384r1", "secp521r1"}) {
    SCOPED_TRACE(name);
    auto c = Probe(name);
    auto& fp = static_cast<ProbeFp&>(*c);
    const TBigInteger& n = *c->N;
    const int bits = n.BitCount();
    std::vector<TBigInteger> scalars;
    for (int64_t v : {1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 496, 528}) {
      scalars.push_back(I(v));
      scalars.push_back(n.Subtract(I(v)));
    }
    // k = n - 2v with v = n mod 32 in [1, 15] recodes to a last digit of -v:
    // the sum before it is -v P as well (secp256k1: n - 2, secp521r1: n - 18).
    scalars.push_back(n.Subtract(n.Mod(I(32)).Multiply(I(2))));
    for (int shift : {5, 10, 5 * ((bits - 6) / 5), 5 * ((bits - 6) / 5 + 1), bits - 2, bits - 1}) {
      const TBigInteger pow = I(1).ShiftLeft(shift);
      for (const TBigInteger& k : {pow, pow.Subtract(I(1)), pow.Add(I(16)), pow.Multiply(I(16)), pow.Multiply(I(17))})
        if (k.Less(n)) scalars.push_back(k);
    }
    const TJxECPointBI& g = *c->G;
    const TBigInteger other = MulWNAF(*c, g, I(12345));
    TJxECPointBI q(other.ShiftRight(c->FieldSize * 8), other.Mod(I(1).ShiftLeft(c->FieldSize * 8)), I(1));
    for (const auto& k : scalars) {
      SCOPED_TRACE(k.ToStringRadix(16));
      const TBigInteger want = MulWNAF(*c, q, k);
      const auto product = c->MulPoint(q, k);
      const auto& e = static_cast<const TJxECPointBI&>(*product);
      ASSERT_EQ(e.X->ShiftLeft(c->FieldSize * 8).Add(*e.Y).ToStringRadix(16), want.ToStringRadix(16));
      TBigInteger r, s;
      ASSERT_TRUE(fp.SignWithNonce(I(1), I(1), k, r, s));
      ASSERT_EQ(r.ToStringRadix(16), MulWNAF(*c, g, k).ShiftRight(c->FieldSize * 8).Mod(n).ToStringRadix(16));
    }
  }
}

// Verification's product by the public u2 = r / s, at the same kind of
// edge values (its last sum meets equal summands for u2 = n - 2 on
// secp256k1 and n - 18 on secp521r1): signatures made to order with a
// known key and nonce (s = r / u2, e = s k - r d), the point kG from the
// TBigInteger wNAF; each must verify, and fail with e + 1.
TEST(ECCurves, VerifyEdgeProducts) {
  std::mt19937_64 rng(5);
  for (const char* name : {"secp160r1", "secp192r1", "secp224r1", "secp256r1", "secp256k1", "secp384r1", "secp521r1"}) {
    SCOPED_TRACE(name);
    auto c = Probe(name);
    const TBigInteger& n = *c->N;
    auto engine = TECPrimeEngine::For(*c->P, *c->A, *c->B, *c->G->X, *c->G->Y, n);
    ASSERT_TRUE(engine);
    const int fieldBytes = static_cast<int>(engine->FieldBytes());
    const int scalarBytes = static_cast<int>(engine->ScalarBytes());
    const TBigInteger split = I(1).ShiftLeft(c->FieldSize * 8);
    const TBigInteger d = RandomScalar(rng, n);
    const TBigInteger q = MulWNAF(*c, *c->G, d);
    const TBytes qx = q.ShiftRight(c->FieldSize * 8).GetBytesPadded(fieldBytes);
    const TBytes qy = q.Mod(split).GetBytesPadded(fieldBytes);
    std::vector<TBigInteger> u2s = {I(1), I(2), I(3), I(17), n.Subtract(I(1)), n.Subtract(I(2)), n.Subtract(I(3)),
                                    n.Subtract(n.Mod(I(32)).Multiply(I(2))), I(1).ShiftLeft(n.BitCount() - 1)};
    for (const auto& u2 : u2s) {
      SCOPED_TRACE(u2.ToStringRadix(16));
      TBigInteger k, r;
      do {
        k = RandomScalar(rng, n);
        r = MulWNAF(*c, *c->G, k).ShiftRight(c->FieldSize * 8).Mod(n);
      } while (r.IsZero());
      const TBigInteger s = r.Multiply(u2.ModInverse(n)).Mod(n);
      const TBigInteger e = s.Multiply(k).Subtract(r.Multiply(d)).Mod(n).Add(n).Mod(n);
      const TBytes rb = r.GetBytesPadded(scalarBytes), sb = s.GetBytesPadded(scalarBytes);
      const TBytes eb = e.GetBytesPadded(scalarBytes), wrong = e.AddInt64(1).Mod(n).GetBytesPadded(scalarBytes);
      EXPECT_TRUE(engine->Verify(eb.data(), eb.size(), rb.data(), rb.size(), sb.data(), sb.size(), qx.data(), qy.data()));
      EXPECT_FALSE(
          engine->Verify(wrong.data(), wrong.size(), rb.data(), rb.size(), sb.data(), sb.size(), qx.data(), qy.data()));
    }
  }
}

TEST(ECCurves, BinaryCurvesMultiplyConsistently) {
  std::mt19937_64 rng(11);
  for (const char* name : kBinaryCurves) {
    SCOPED_TRACE(name);
    auto c = Probe(name);
    const TBigInteger& n = *c->N;
    const TBigInteger a = RandomScalar(rng, n), b = RandomScalar(rng, n);
    // a (b G) = b (a G) = (a b mod n) G
    auto aG = c->MulPoint(*c->G, a), bG = c->MulPoint(*c->G, b);
    auto abG = c->MulPoint(*bG, a), baG = c->MulPoint(*aG, b);
    auto direct = c->MulPoint(*c->G, a.Multiply(b).Mod(n));
    EXPECT_TRUE(abG->IsEqual(baG.get()));
    EXPECT_TRUE(abG->IsEqual(direct.get()));
    EXPECT_TRUE(c->IsOnCurve(static_cast<const TJxECPointBI&>(*abG)));
    // n - 1 gives -G; AddPoints of G and -G is the point at infinity.
    auto minusG = c->MulPoint(*c->G, n.Subtract(I(1)));
    TJxECPointBI neg(*c->G);
    c->NegatePoint(neg);
    EXPECT_TRUE(minusG->IsEqual(&neg));
    TJxECPointBI sum;
    c->AddPoints(*c->G, static_cast<const TJxECPointBI&>(*minusG), sum);
    EXPECT_TRUE(sum.IsInfinity());
  }
}

// A curve isomorphic to P-256 with a = -3 u^4 (neither -3 nor 0) runs the
// general formulas; its products map back to P-256's by (x, y) -> (u^2 x,
// u^3 y).
TEST(ECCurves, GeneralCoefficientFormulas) {
  auto p256 = MakeCurve("secp256r1");
  const TBigInteger& p = *p256->P;
  const TBigInteger u = I(5), u2 = u.Multiply(u).Mod(p), u3 = u2.Multiply(u).Mod(p);
  const TBigInteger a2 = p256->A->Multiply(u2).Multiply(u2).Mod(p);
  const TBigInteger b2 = p256->B->Multiply(u3).Multiply(u3).Mod(p);
  const TBigInteger gx = p256->G->X->Multiply(u2).Mod(p), gy = p256->G->Y->Multiply(u3).Mod(p);
  TJxECCryptographyFp iso;
  iso.SetParameters(32, p.ToStringRadix(16), a2.ToStringRadix(16), b2.ToStringRadix(16), gx.ToStringRadix(16),
                    gy.ToStringRadix(16), p256->N->ToStringRadix(16), false);
  ASSERT_TRUE(iso.IsConstantTime());
  std::mt19937_64 rng(3);
  for (int i = 0; i < 4; ++i) {
    const TBigInteger k = RandomScalar(rng, *p256->N);
    auto q = p256->MulPoint(*p256->G, k);
    auto q2 = iso.MulPoint(*iso.G, k);
    const auto& a = static_cast<const TJxECPointBI&>(*q);
    const auto& b = static_cast<const TJxECPointBI&>(*q2);
    EXPECT_TRUE(b.X->IsEqual(a.X->Multiply(u2).Mod(p)));
    EXPECT_TRUE(b.Y->IsEqual(a.Y->Multiply(u3).Mod(p)));
    TBytes sig;
    const TBytes digest = Digest("sha256", TBytes{1, 2, 3, static_cast<uint8_t>(i)});
    iso.Sign(digest, k, nullptr, sig);
    EXPECT_TRUE(iso.Verify(digest, sig, b));
  }
}

TEST(ECCurves, PointEncodings) {
  auto c = MakeCurve("secp256r1");
  auto inf = c->DecodePoint(TBytes{0x00});
  EXPECT_TRUE(static_cast<TJxECPointBI&>(*inf).IsInfinity());
  EXPECT_EQ(c->EncodePoint(*inf), TBytes{0x00});
  const TBytes g = c->EncodePoint(*c->G);
  ASSERT_EQ(g.size(), 65u);
  EXPECT_TRUE(c->DecodePoint(g)->IsEqual(c->G.get()));
  const auto refused = [&](TBytes b) { return CodeOf([&] { c->DecodePoint(b); }) == seWrongECPointFormat; };
  TBytes bad = g;
  bad[64] ^= 1;  // off the curve
  EXPECT_TRUE(refused(bad));
  bad = g;
  bad[0] = 0x02;
  EXPECT_TRUE(refused(bad));
  bad[0] = 0x03;
  EXPECT_TRUE(refused(bad));
  EXPECT_TRUE(refused(TBytes(g.begin(), g.begin() + 33)));
  TBytes zeros(65, 0);
  zeros[0] = 0x04;
  EXPECT_TRUE(refused(zeros));  // the point at infinity in that form
  // x + p names the same residue but is no field element.
  const TBigInteger xp = c->G->X->Add(*c->P);
  TBytes big = g;
  if (xp.BitCount() <= 256) {
    const TBytes xb = xp.GetBytesPadded(32);
    std::copy(xb.begin(), xb.end(), big.begin() + 1);
    EXPECT_TRUE(refused(big));
  }
  EXPECT_TRUE(refused(TBytes{}));
  EXPECT_EQ(CodeOf([&] { c->DecodePoint(g, 10, 65); }), seWrongECPointFormat);  // past the end
  // A coordinate too long for the field.
  TJxECPointBI wide(H("1").ShiftLeft(300), I(1), I(1));
  EXPECT_EQ(CodeOf([&] { c->EncodePoint(wide); }), seInvalidInputArgs);
  TJxECPointX25519 other;
  EXPECT_EQ(CodeOf([&] { c->EncodePoint(other); }), seInvalidInputArgs);
}

TEST(ECCurves, MulPointEdgeCases) {
  auto c = MakeCurve("secp256r1");
  const TBigInteger& n = *c->N;
  EXPECT_TRUE(c->MulPoint(*c->G, I(1))->IsEqual(c->G.get()));
  TJxECPointBI neg(*c->G);
  c->NegatePoint(neg);
  EXPECT_TRUE(c->MulPoint(*c->G, n.Subtract(I(1)))->IsEqual(&neg));
  EXPECT_TRUE(c->MulPoint(*c->G, n.Add(I(1)))->IsEqual(c->G.get()));  // reduced modulo n
  EXPECT_EQ(CodeOf([&] { c->MulPoint(*c->G, I(0)); }), sePointInfinitive);
  EXPECT_EQ(CodeOf([&] { c->MulPoint(*c->G, n); }), sePointInfinitive);
  TJxECPointBI projective(*c->G->X, *c->G->Y, I(2));
  EXPECT_EQ(CodeOf([&] { c->MulPoint(projective, I(5)); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { c->MulPoint(*c->G, T32BytesField()); }), seInvalidInputArgs);
  // A point off the curve (the invalid-curve attack) is refused.
  TJxECPointBI off(*c->G->X, c->G->Y->Add(I(1)), I(1));
  EXPECT_EQ(CodeOf([&] { c->MulPoint(off, I(5)); }), seWrongECPointFormat);
  TJxECPointBI inf;
  inf.SetInfinity();
  EXPECT_EQ(CodeOf([&] { c->MulPoint(inf, I(5)); }), seInvalidInputArgs);
  // Binary curves alike.
  auto b = MakeCurve("sect283k1");
  EXPECT_TRUE(b->MulPoint(*b->G, I(1))->IsEqual(b->G.get()));
  EXPECT_EQ(CodeOf([&] { b->MulPoint(*b->G, *b->N); }), sePointInfinitive);
  TJxECPointBI boff(*b->G->X, b->G->Y->Xor(I(1)), I(1));
  EXPECT_EQ(CodeOf([&] { b->MulPoint(boff, I(5)); }), seWrongECPointFormat);
}

TEST(ECCurves, SignAndVerifyBothForms) {
  for (const char* name : {"secp256r1", "secp521r1", "secp256k1", "sect163k1", "sect163r1", "sect283k1"}) {
    SCOPED_TRACE(name);
    auto c = MakeCurve(name);
    TJxECKeyData key;
    c->GenerateKeyPair(key, nullptr);
    const auto& pub = *key.PublicPoint;
    const TBytes digest = Digest("sha256", TBytes{'a', 'b', 'c'});
    for (bool ssh : {false, true}) {
      c->SSHSignatureForm = ssh;
      TBytes s1, s2;
      c->Sign(digest, key.PrivateKey, &pub, s1);
      c->Sign(digest, key.PrivateKey, &pub, s2);
      EXPECT_NE(s1, s2);  // fresh randomness in every nonce
      EXPECT_TRUE(c->Verify(digest, s1, pub));
      EXPECT_TRUE(c->Verify(digest, s2, pub));
      TBytes other = digest;
      other[0] ^= 1;
      EXPECT_FALSE(c->Verify(other, s1, pub));
    }
    c->SSHSignatureForm = false;
  }
}

TEST(ECCurves, VerifyRefusesOutOfRangeValues) {
  auto c = MakeCurve("secp256r1");
  TJxECKeyData key;
  c->GenerateKeyPair(key, nullptr);
  const TBytes digest = Digest("sha256", TBytes{'x'});
  const TBigInteger& n = *c->N;
  const auto der = [](const TBigInteger& r, const TBigInteger& s) {
    const auto integer = [](const TBigInteger& v) {
      TBytes b = v.IsNegative() ? TBytes{0xFF} : v.GetBytes();  // -1 as a one-byte INTEGER
      if (!v.IsNegative() && (b[0] & 0x80)) b.insert(b.begin(), 0);
      TBytes out{0x02, static_cast<uint8_t>(b.size())};
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    TBytes body = integer(r), si = integer(s);
    body.insert(body.end(), si.begin(), si.end());
    TBytes out{0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  for (const auto& [r, s] : std::vector<std::pair<TBigInteger, TBigInteger>>{
           {I(0), I(1)}, {I(1), I(0)}, {n, I(1)}, {I(1), n}, {I(-1), I(1)}, {I(1), I(-1)}})
    EXPECT_FALSE(c->Verify(digest, der(r, s), *key.PublicPoint)) << r.ToString() << " " << s.ToString();
  // Not a SEQUENCE of two INTEGERs.
  EXPECT_EQ(CodeOf([&] { c->Verify(digest, TBytes{0x30, 0x03, 0x02, 0x01, 0x01}, *key.PublicPoint); }),
            seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { c->Verify(digest, TBytes{0x04, 0x00}, *key.PublicPoint); }), seWrongDataFormat);
  // SSH form: three bytes are too short; bytes after the second mpint are ignored.
  c->SSHSignatureForm = true;
  EXPECT_EQ(CodeOf([&] { c->Verify(digest, TBytes{0, 0, 1}, *key.PublicPoint); }), seUnexpectedEOP);
  TBytes sig;
  c->Sign(digest, key.PrivateKey, nullptr, sig);
  sig.push_back(0x42);
  EXPECT_TRUE(c->Verify(digest, sig, *key.PublicPoint));
  // A public point off the curve verifies nothing.
  TJxECPointBI off(*static_cast<TJxECPointBI&>(*key.PublicPoint).X, I(1), I(1));
  sig.pop_back();
  EXPECT_FALSE(c->Verify(digest, sig, off));
  // Keys outside [1, n - 1] sign nothing.
  EXPECT_EQ(CodeOf([&] { c->Sign(digest, n, nullptr, sig); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { c->Sign(digest, I(0), nullptr, sig); }), seInvalidInputArgs);
}

// SEC 1: the digest is cut to the bit length of n. secp521r1 takes a
// SHA-512 digest whole; secp160r1 (n of 161 bits) takes the first 161 bits
// of a SHA-256 digest, so a digest that differs only after them verifies.
TEST(ECCurves, DigestCutToTheOrder) {
  auto c = Probe("secp160r1");
  ASSERT_EQ(c->N->BitCount(), 161);
  TJxECKeyData key;
  c->GenerateKeyPair(key, nullptr);
  TBytes digest = Digest("sha256", TBytes{'q'});
  TBytes sig;
  c->Sign(digest, key.PrivateKey, nullptr, sig);
  TBytes tail = digest;
  tail[31] ^= 0xFF;  // beyond bit 161
  EXPECT_TRUE(c->Verify(tail, sig, *key.PublicPoint));
  TBytes bit160 = digest;
  bit160[20] ^= 0x80;  // bit 161 (counted from the left) is still used
  EXPECT_FALSE(c->Verify(bit160, sig, *key.PublicPoint));
  auto p521 = MakeCurve("secp521r1");
  p521->GenerateKeyPair(key, nullptr);
  digest = Digest("sha512", TBytes{'q'});
  p521->Sign(digest, key.PrivateKey, nullptr, sig);
  tail = digest;
  tail[63] ^= 1;
  EXPECT_FALSE(p521->Verify(tail, sig, *key.PublicPoint));
}

TEST(ECCurves, AssignAndEquality) {
  auto a = MakeCurve("secp256r1");
  TJxECCryptographyFp b;
  b.Assign(a.get());
  EXPECT_TRUE(b.IsEqual(a.get()));
  EXPECT_TRUE(b.IsConstantTime());
  auto other = MakeCurve("secp256k1");
  EXPECT_FALSE(b.IsEqual(other.get()));
  TJxECCryptographyF2m f;
  EXPECT_THROW(f.Assign(a.get()), Exception);
  b.Assign(nullptr);  // nothing
  EXPECT_TRUE(b.IsEqual(a.get()));
  TJxECCryptographyFp empty;
  EXPECT_EQ(CodeOf([&] { empty.DecodePoint(TBytes{0}); }), seECCryptographyNotInitialized);
  TJxECPointBI p(I(1), I(2), I(1));
  TJxECPointX25519 q;
  EXPECT_THROW(p.Assign(q), Exception);
  EXPECT_FALSE(p.IsEqual(&q));
}

// Known answers with a given nonce: the FIPS 186-3 CAVS signatures (k
// given) on P-192 to P-521 and the K- and B-curves, and the verification
// results of its SigVer file.
TEST(ECCurves, Fips186KnownAnswers) {
  const json v = LoadVectors("ec/fips186_3_ecdsa.json");
  std::map<std::string, std::unique_ptr<TJxECCryptographyBI>> curves;
  const auto curve = [&](const std::string& name) -> TJxECCryptographyBI& {
    auto& c = curves[name];
    if (!c) c = Probe(name);
    return *c;
  };
  for (const auto& t : v.at("siggen")) {
    const std::string name = t.at("curve");
    SCOPED_TRACE(name + " " + t.at("hash").get<std::string>());
    TJxECCryptographyBI& c = curve(name);
    const TBigInteger d = H(t.at("d")), k = H(t.at("k"));
    auto q = c.MulPoint(*c.G, d);
    const auto& qp = static_cast<const TJxECPointBI&>(*q);
    EXPECT_TRUE(qp.X->IsEqual(H(t.at("qx"))));
    EXPECT_TRUE(qp.Y->IsEqual(H(t.at("qy"))));
    const TBytes digest = Digest(t.at("hash"), FromHex(t.at("msg").get<std::string>()));
    TBigInteger r, s;
    const TBigInteger e = TBigInteger::CreateFromBytes(digest).ShiftRight(
        std::max(0, static_cast<int>(digest.size()) * 8 - c.N->BitCount()));
    const bool ok = c.IsBinaryField() ? static_cast<ProbeF2m&>(c).SignWithNonce(e, d, k, r, s)
                                      : static_cast<ProbeFp&>(c).SignWithNonce(e, d, k, r, s);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(r.IsEqual(H(t.at("r"))));
    EXPECT_TRUE(s.IsEqual(H(t.at("s"))));
  }
  int passed = 0;
  for (const auto& t : v.at("sigver")) {
    const std::string name = t.at("curve");
    TJxECCryptographyBI& c = curve(name);
    TJxECPointBI q(H(t.at("qx")), H(t.at("qy")), I(1));
    const TBytes digest = Digest(t.at("hash"), FromHex(t.at("msg").get<std::string>()));
    c.SSHSignatureForm = true;
    ByteWriter w;
    for (const char* f : {"r", "s"}) {
      TBytes b = H(t.at(f)).GetBytes();
      if (b[0] & 0x80) b.insert(b.begin(), 0);
      w.U32BE(static_cast<uint32_t>(b.size())).Bytes(b.data(), b.size());
    }
    const bool want = t.at("result");
    EXPECT_EQ(c.Verify(digest, w.Buffer(), q), want) << name << " " << t.at("msg").get<std::string>().substr(0, 16);
    c.SSHSignatureForm = false;
    passed += want;
  }
  EXPECT_GT(passed, 20);
}

// RFC 6979 nonces (DeterministicSignatures): the signatures of the RFC's
// keys, including its published P-256 SHA-256 "sample" case.
TEST(ECCurves, Rfc6979DeterministicSignatures) {
  const json v = LoadVectors("ec/rfc6979.json");
  for (const auto& t : v.at("cases")) {
    SCOPED_TRACE(t.at("curve").get<std::string>() + " " + t.at("hash").get<std::string>() + " " +
                 t.at("message_ascii").get<std::string>());
    auto c = MakeCurve(t.at("curve"));
    c->DeterministicSignatures = true;
    c->SSHSignatureForm = true;
    const TBytes digest = Digest(t.at("hash"), BytesField(t, "message"));
    TBytes sig;
    c->Sign(digest, H(t.at("key")), nullptr, sig);
    ByteReader rd(sig.data(), sig.size());
    const TBytes r = rd.CopyBytes(rd.U32BE()), s = rd.CopyBytes(rd.U32BE());
    EXPECT_TRUE(TBigInteger::CreateFromBytes(r).IsEqual(H(t.at("r"))));
    EXPECT_TRUE(TBigInteger::CreateFromBytes(s).IsEqual(H(t.at("s"))));
  }
}

TEST(ECCurves, SharedObjectAcrossThreads) {
  auto c = MakeCurve("secp384r1");  // its base table is built by whichever thread comes first
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        TJxECKeyData key;
        c->GenerateKeyPair(key, nullptr);
        const TBytes digest = Digest("sha384", TBytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        TBytes sig;
        c->Sign(digest, key.PrivateKey, nullptr, sig);
        if (!c->Verify(digest, sig, *key.PublicPoint)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ECCurves, X25519Class) {
  TJxECCryptographyX25519 c;
  EXPECT_EQ(c.GetBitCount(), 256);
  EXPECT_EQ(CodeOf([&] { c.DecodePoint(TBytes(31, 1)); }), seWrongECPointFormat);
  TJxECKeyData a, b;
  c.GenerateKeyPair(a, nullptr);
  c.GenerateKeyPair(b, nullptr);
  TJxECPointX25519 nine;
  nine.Value[0] = 9;
  EXPECT_TRUE(c.MulPoint(nine, a.PrivateKey)->IsEqual(a.PublicPoint.get()));
  EXPECT_TRUE(c.MulPoint(*b.PublicPoint, a.PrivateKey)->IsEqual(c.MulPoint(*a.PublicPoint, b.PrivateKey).get()));
  EXPECT_EQ(c.EncodePoint(*c.DecodePoint(c.EncodePoint(*a.PublicPoint))), c.EncodePoint(*a.PublicPoint));
  // A low-order peer point gives an all-zero secret: refused.
  TJxECPointX25519 zero;
  EXPECT_EQ(CodeOf([&] { c.MulPoint(zero, a.PrivateKey); }), seWrongECPointFormat);
  TBytes sig;
  EXPECT_EQ(CodeOf([&] { c.Sign(TBytes{1}, I(5), nullptr, sig); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { c.MulPoint(TJxECPointBI(), a.PrivateKey); }), seInvalidInputArgs);
  // Ed25519 mode: the public key of the seed; a foreign public key given to
  // Sign changes nothing.
  c.Mode = TJxECCryptographyX25519::kModeEd25519;
  TJxECKeyData e;
  c.GenerateKeyPair(e, nullptr);
  const TBytes msg{'h', 'i'};
  c.Sign(msg, e.PrivateKey, a.PublicPoint.get(), sig);
  EXPECT_TRUE(c.Verify(msg, sig, *e.PublicPoint));
  TBytes sig2;
  c.Sign(msg, e.PrivateKey, nullptr, sig2);
  EXPECT_EQ(sig, sig2);
  c.Mode = 7;
  EXPECT_EQ(CodeOf([&] { c.ComputePublicKey(std::get<T32BytesField>(e.PrivateKey)); }), sePreHashTypeNotSupported);
  // The private-key holder.
  TBytes bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(T32BytesField::CreateFromBytes(bytes).GetBytes(), TBytes(bytes.begin(), bytes.begin() + 32));
  EXPECT_EQ(T32BytesField::CreateFromBytes(TBytes(31, 7)).GetBytes(), TBytes(32, 0));
  TJxECCryptographyX25519 copy;
  copy.Assign(&c);
  EXPECT_TRUE(copy.IsEqual(&c));
  EXPECT_EQ(copy.Mode, TJxECCryptographyX25519::kModeX25519);  // the mode is not copied
}
