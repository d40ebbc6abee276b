// The key object: sizes of a new key and of each algorithm, the completion
// of imported RSA keys (P and Q swapped when U inverts the other one, DP and
// DQ recomputed), equality of public and private halves and across curves,
// EC key generation, assignment and its class check, and broken imports.
#include <gtest/gtest.h>

#include "crypto/ErrorCodeOf.h"
#include "pki/KeyTestKit.h"

using namespace zq;
using namespace zqtest;

TEST(KeyObject, NewKeyReportsNothing) {
  TJxKey key;
  EXPECT_EQ(key.GetAlgorithm(), TJxAsymmetricAlgorithm::aaRSA);
  EXPECT_EQ(key.GetKeySize(), 0);
  EXPECT_EQ(key.GetBitCount(), 0);
  EXPECT_FALSE(key.GetIsPrivate());
  EXPECT_FALSE(key.Ready());
  EXPECT_EQ(CodeOf([&] { key.CheckImported(); }), seBrokenKey);
  // Not listed anywhere: it cannot be loaded.
  EXPECT_EQ(CodeOf([&] { key.CheckReady(); }), seStorageNoSet);
}

TEST(KeyObject, SizesPerAlgorithm) {
  auto rsa = LoadRSAKey("keys/rsa2048.pem");
  EXPECT_EQ(rsa->GetBitCount(), 2048);
  EXPECT_EQ(rsa->GetKeySize(), 256);
  EXPECT_TRUE(rsa->GetIsPrivate());
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  EXPECT_EQ(dsa->GetAlgorithm(), TJxAsymmetricAlgorithm::aaDSA);
  EXPECT_EQ(dsa->GetBitCount(), 1024);
  EXPECT_EQ(dsa->GetKeySize(), 128);

  struct Curve {
    TJxECName name;
    int bits, bytes;
  };
  for (const Curve& c : {Curve{TJxECName::x25519, 256, 32}, Curve{TJxECName::secp256r1, 256, 32},
                         Curve{TJxECName::secp521r1, 521, 66},
                         Curve{TJxECName::sect233k1, 234, 30}}) {  // binary fields: the polynomial's bits
    TJxKey key;
    key.GenerateEC(c.name);
    EXPECT_EQ(key.GetAlgorithm(), TJxAsymmetricAlgorithm::aaEC);
    EXPECT_EQ(key.GetBitCount(), c.bits) << JxEnumName(c.name);
    EXPECT_EQ(key.GetKeySize(), c.bytes) << JxEnumName(c.name);
    EXPECT_TRUE(key.GetIsPrivate());
  }
}

// U = P^-1 mod Q in the record: the import swaps P and Q so that U = Q^-1
// mod P holds, and DP, DQ are recomputed from D whatever the record said.
TEST(KeyObject, RSACompletionSwapsAndRecomputes) {
  auto ref = LoadRSAKey("keys/rsa1024.pem");
  const TJxRSAParameters good = ref->GetRSAParameters();
  TJxRSAParameters swapped = good;
  swapped.P = good.Q;
  swapped.Q = good.P;
  swapped.DP = TBigInteger::CreateFromInt64(12345);  // wrong on purpose
  swapped.DQ.reset();
  TJxKey key;
  TJxKeyUtils::SetRSAParameters(key, swapped);
  const TJxRSAParameters got = key.GetRSAParameters();
  EXPECT_TRUE(got.P->IsEqual(*good.P));
  EXPECT_TRUE(got.Q->IsEqual(*good.Q));
  EXPECT_TRUE(got.Q->ModInverse(*got.P).IsEqual(*got.U));
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  EXPECT_TRUE(got.DP->IsEqual(got.D->Mod(got.P->Subtract(one))));
  EXPECT_TRUE(got.DQ->IsEqual(got.D->Mod(got.Q->Subtract(one))));
  EXPECT_TRUE(key.IsEqual(ref.get()));
  // The completed key signs like the reference.
  const TBytes msg = {1, 2, 3};
  EXPECT_TRUE(ref->Verify(msg, key.Sign(msg, hkSHA256), hkSHA256));

  // A U that inverts neither prime: broken, and the key holds nothing.
  TJxRSAParameters bad = good;
  bad.U = TBigInteger::CreateFromInt64(3);
  EXPECT_EQ(CodeOf([&] { TJxKeyUtils::SetRSAParameters(key, bad); }), seBrokenKey);
  EXPECT_FALSE(key.Ready());
  EXPECT_EQ(key.GetBitCount(), 0);
}

TEST(KeyObject, Equality) {
  auto rsa = LoadRSAKey("keys/rsa2048.pem");
  auto rsaPub = PublicHalf(*rsa);
  EXPECT_FALSE(rsaPub->GetIsPrivate());
  EXPECT_TRUE(rsa->IsEqual(rsaPub.get()));  // only the public parts compare
  EXPECT_TRUE(rsaPub->IsEqual(rsa.get()));
  auto other = LoadRSAKey("keys/rsa1024.pem");
  EXPECT_FALSE(rsa->IsEqual(other.get()));

  auto dsa = LoadDSAKey("keys/dsa2048.pem");
  auto dsaPub = PublicHalf(*dsa);
  EXPECT_TRUE(dsa->IsEqual(dsaPub.get()));
  EXPECT_FALSE(dsa->IsEqual(rsa.get()));

  // Two keys with the same private scalar on different curves differ.
  const TBytes scalar(32, 0x11);
  TJxKey r1, k1;
  r1.ImportECPrivateKey(TJxECName::secp256r1, scalar);
  k1.ImportECPrivateKey(TJxECName::secp256k1, scalar);
  EXPECT_FALSE(r1.IsEqual(&k1));
  TJxKey r1Pub;
  r1Pub.ImportECPublicKey(TJxECName::secp256r1, r1.GetECPublicPoint());
  EXPECT_TRUE(r1Pub.IsEqual(&r1));
  TJxKey r2;
  r2.ImportECPrivateKey(TJxECName::secp256r1, TBytes(32, 0x12));
  EXPECT_FALSE(r2.IsEqual(&r1));
}

TEST(KeyObject, GenerateX25519AndEd25519Import) {
  TJxKey x;
  x.GenerateEC(TJxECName::x25519);
  EXPECT_EQ(x.GetBitCount(), 256);
  EXPECT_EQ(x.GetKeySize(), 32);
  EXPECT_TRUE(x.GetIsPrivate());
  // A generated Curve25519 key is an X25519 key: it does not sign.
  EXPECT_EQ(CodeOf([&] { x.Sign(TBytes{1}, hkNone); }), seBadKeyAlgorithm);
  TJxKey y;
  y.GenerateEC(TJxECName::x25519);
  EXPECT_FALSE(x.IsEqual(&y));

  // RFC 8032 7.1: each seed gives the published public key and signature.
  const json v = LoadVectors("ec/rfc8032.json");
  for (const auto& t : v.at("tests")) {
    TJxKey ed;
    ed.ImportECPrivateKey(TJxECName::x25519, BytesField(t, "secret"), true);
    EXPECT_EQ(ToHex(ed.GetECPublicPoint()), t.at("public").get<std::string>()) << t.at("name");
    const TBytes msg = BytesField(t, "message");
    EXPECT_EQ(ToHex(ed.Sign(msg, hkNone)), t.at("signature").get<std::string>()) << t.at("name");
    TJxKey pub;
    pub.ImportECPublicKey(TJxECName::x25519, BytesField(t, "public"), true);
    EXPECT_TRUE(pub.Verify(msg, BytesField(t, "signature"), hkNone));
    EXPECT_FALSE(pub.GetIsPrivate());
  }
}

TEST(KeyObject, AssignCopiesDeeplyAndChecksClass) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  TJxKey copy;
  copy.Assign(*rsa);
  EXPECT_TRUE(copy.Ready());
  EXPECT_TRUE(copy.GetIsPrivate());
  EXPECT_TRUE(copy.IsEqual(rsa.get()));
  rsa.reset();  // the copy owns its own values
  const TBytes msg = {9, 9};
  EXPECT_TRUE(copy.Verify(msg, copy.Sign(msg, hkSHA1), hkSHA1));

  TJxKey ec;
  ec.GenerateEC(TJxECName::secp384r1);
  std::unique_ptr<TJxStorageItem> clone = ec.Clone();
  auto* ecCopy = dynamic_cast<TJxKey*>(clone.get());
  ASSERT_NE(ecCopy, nullptr);
  EXPECT_TRUE(ecCopy->IsEqual(&ec));
  EXPECT_NE(ecCopy->GetECCryptography().get(), ec.GetECCryptography().get());
  TBytes digest(48, 5);
  EXPECT_TRUE(ec.VerifyHash(digest, ecCopy->SignHash(digest, hkSHA384), hkSHA384));

  // Another item class is refused.
  class TOtherItem : public TJxStorageItem {
   public:
    using TJxStorageItem::TJxStorageItem;
    TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TOtherItem>(); }
  } other;
  EXPECT_EQ(CodeOf([&] { copy.InternalAssign(other); }), seInvalidObjectClass);
  try {
    copy.Assign(other);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot assign a"), std::string::npos);
  }
}

TEST(KeyObject, BrokenImports) {
  TJxKey key;
  TJxRSAParameters noModulus;
  noModulus.PubExp = TBigInteger::CreateFromInt64(65537);
  EXPECT_EQ(CodeOf([&] { key.ImportRSAParameters(noModulus); }), seBrokenKey);
  TJxDSAParameters noGroup;
  noGroup.Y = TBigInteger::CreateFromInt64(5);
  EXPECT_EQ(CodeOf([&] { key.ImportDSAParameters(noGroup); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { key.ImportECPrivateKey(TJxECName::secp256r1, TBytes(32, 0)); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { key.ImportECPrivateKey(TJxECName::x25519, TBytes(31, 1)); }), seBrokenKey);
  // A point off the curve.
  TBytes point(65, 1);
  point[0] = 4;
  EXPECT_NE(CodeOf([&] { key.ImportECPublicKey(TJxECName::secp256r1, point); }), seSuccess);
  EXPECT_FALSE(key.Ready());

  // A DSA key without Y gets Y = G^X mod P.
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  TJxDSAParameters p = dsa->GetDSAParameters();
  const TBigInteger y = *p.Y;
  p.Y.reset();
  TJxKey computed;
  computed.ImportDSAParameters(p);
  EXPECT_TRUE(computed.GetDSAParameters().Y->IsEqual(y));
}
