// Key operations against the Wycheproof RSA and DSA files (decryption with
// broken paddings, PKCS#1 v1.5 and PSS signatures with malformed blocks,
// DSA with malformed DER), plus the size limits, padding checks and error
// codes of the operations, and the one-error rule of decryption.
#include <gtest/gtest.h>

#include <set>

#include "crypto/ErrorCodeOf.h"
#include "crypto/JxHash.h"
#include "pki/KeyTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// Runs a Wycheproof decryption file: valid cases decrypt to msg; invalid
// ones fail, and every failure whose input has the key's length is the one
// padding error (the length check is the only other way to fail).
void RunDecryptionFile(const std::string& file, TJxPaddingMode padding) {
  const json v = LoadVectors(file);
  int valid = 0, invalid = 0;
  for (const auto& g : v.at("testGroups")) {
    auto key = WycheproofRSAPrivate(g.at("privateKey"));
    if (padding == pmOAEP) {
      key->OAEPParams().HashAlgorithm = WycheproofHash(g.at("sha"));
      key->OAEPParams().MGFHashAlgorithm = WycheproofHash(g.at("mgfSha"));
    }
    for (const auto& t : g.at("tests")) {
      if (padding == pmOAEP) key->OAEPParams().SetLabel(BytesField(t, "label"));
      const TBytes ct = BytesField(t, "ct");
      const std::string result = t.at("result");
      try {
        const TBytes msg = key->Decrypt(ct, padding);
        EXPECT_NE(result, "invalid") << file << " tcId " << t.at("tcId") << " " << t.at("comment");
        EXPECT_EQ(ToHex(msg), t.at("msg").get<std::string>()) << file << " tcId " << t.at("tcId");
        ++valid;
      } catch (const EJxError& e) {
        EXPECT_NE(result, "valid") << file << " tcId " << t.at("tcId") << " " << e.what();
        if (static_cast<int32_t>(ct.size()) == key->GetKeySize()) {
          EXPECT_EQ(e.ErrorCode(), seIPCorruptData) << file << " tcId " << t.at("tcId");
          EXPECT_STREQ(e.what(), "Invalid PKCS1 padding, data is corrupt");
        } else {
          EXPECT_EQ(e.ErrorCode(), seErrorEncryptingData) << file << " tcId " << t.at("tcId");
        }
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 10) << file;
  EXPECT_GT(invalid, 10) << file;
}

void RunSignatureFile(const std::string& file, TJxPaddingMode padding) {
  const json v = LoadVectors(file);
  int checked = 0;
  for (const auto& g : v.at("testGroups")) {
    auto key = WycheproofRSAPublic(g.at("publicKey"));
    const uint8_t hash = WycheproofHash(g.at("sha"));
    if (padding == pmPSS) {
      key->PSSParams().SaltLength = g.at("sLen");
      key->PSSParams().MGFHashAlgorithm = WycheproofHash(g.at("mgfSha"));
    }
    for (const auto& t : g.at("tests")) {
      const bool ok = key->Verify(BytesField(t, "msg"), BytesField(t, "sig"), hash, padding);
      const std::string result = t.at("result");
      if (result == "valid") {
        EXPECT_TRUE(ok) << file << " tcId " << t.at("tcId") << " " << t.at("comment");
      } else if (result == "invalid") {
        EXPECT_FALSE(ok) << file << " tcId " << t.at("tcId") << " " << t.at("comment");
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 100) << file;
}

}  // namespace

TEST(RSAWycheproof, Pkcs1Decryption) { RunDecryptionFile("wycheproof/rsa_pkcs1_2048_test.json", pmPKCS1); }
TEST(RSAWycheproof, OaepSha1Decryption) {
  RunDecryptionFile("wycheproof/rsa_oaep_2048_sha1_mgf1sha1_test.json", pmOAEP);
}
TEST(RSAWycheproof, OaepSha256Decryption) {
  RunDecryptionFile("wycheproof/rsa_oaep_2048_sha256_mgf1sha256_test.json", pmOAEP);
}
TEST(RSAWycheproof, Pkcs1Signatures) { RunSignatureFile("wycheproof/rsa_signature_2048_sha256_test.json", pmPKCS1Signature); }
TEST(RSAWycheproof, PssSignatures) { RunSignatureFile("wycheproof/rsa_pss_2048_sha256_mgf1_32_test.json", pmPSS); }

// DER signatures are read in strict mode into the two 32-byte fields of a
// SHA-256 signature; anything that does not read is rejected.
TEST(DSAWycheproof, DerSignatures) {
  const json v = LoadVectors("wycheproof/dsa_2048_256_sha256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& g : v.at("testGroups")) {
    const json& k = g.at("publicKey");
    TJxDSAParameters p;
    p.P = BigOfHex(k.at("p"));
    p.Q = BigOfHex(k.at("q"));
    p.G = BigOfHex(k.at("g"));
    p.Y = BigOfHex(k.at("y"));
    TJxKey key;
    TJxKeyUtils::SetDSAParameters(key, p);
    const uint8_t hash = WycheproofHash(g.at("sha"));
    for (const auto& t : g.at("tests")) {
      bool ok = false;
      try {
        const TBytes raw = TJxKeyUtils::DSASignatureFromDER(BytesField(t, "sig"), 32);
        ok = key.Verify(BytesField(t, "msg"), raw, hash);
      } catch (const EJxError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongDataFormat) << "tcId " << t.at("tcId");
      }
      const std::string result = t.at("result");
      if (result == "valid") {
        EXPECT_TRUE(ok) << "tcId " << t.at("tcId") << " " << t.at("comment");
        ++valid;
      } else if (result == "invalid") {
        EXPECT_FALSE(ok) << "tcId " << t.at("tcId") << " " << t.at("comment");
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 200);
}

TEST(RSAOperations, MessageLimitsAndLengths) {
  auto key = LoadRSAKey("keys/rsa1024.pem");
  // PKCS#1 v1.5: k - 11 = 117 bytes; OAEP with SHA-1: k - 42 = 86 bytes.
  EXPECT_EQ(key->Encrypt(TBytes(117, 7), pmPKCS1).size(), 128u);
  EXPECT_EQ(CodeOf([&] { key->Encrypt(TBytes(118, 7), pmPKCS1); }), seErrorEncryptingData);
  EXPECT_EQ(key->Encrypt(TBytes(86, 7), pmOAEP).size(), 128u);
  try {
    key->Encrypt(TBytes(87, 7), pmOAEP);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seErrorEncryptingData);
    EXPECT_STREQ(e.what(), "An error occurred when encrypting data: Message too long");
  }
  try {
    key->Decrypt(TBytes(127, 1), pmPKCS1);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_STREQ(e.what(), "An error occurred when encrypting data: Invalid message length");
  }
  // Raw RSA: the block comes back unchanged.
  TBytes block(128, 0x5A);
  block[0] = 0x01;
  const TBytes ct = key->Encrypt(block, pmNone);
  EXPECT_EQ(ct.size(), 128u);
  EXPECT_NE(ct, block);
  EXPECT_EQ(key->Decrypt(ct, pmNone), block);
  for (TJxPaddingMode padding : {pmPKCS1, pmOAEP}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{50}}) {
      const TBytes msg(len, static_cast<uint8_t>(len));
      const TBytes c1 = key->Encrypt(msg, padding), c2 = key->Encrypt(msg, padding);
      EXPECT_NE(c1, c2);  // random padding
      EXPECT_EQ(key->Decrypt(c1, padding), msg);
    }
  }
}

TEST(RSAOperations, PaddingModesAndPrivateParts) {
  auto key = LoadRSAKey("keys/rsa1024.pem");
  auto pub = PublicHalf(*key);
  const TBytes msg = {'a', 'b', 'c'};
  EXPECT_EQ(CodeOf([&] { key->Sign(msg, hkSHA256, pmOAEP); }), seImproperPaddingMode);
  EXPECT_EQ(CodeOf([&] { key->Encrypt(msg, pmPSS); }), seImproperPaddingMode);
  EXPECT_EQ(CodeOf([&] { pub->Sign(msg, hkSHA256); }), seCannotSignData);
  EXPECT_EQ(CodeOf([&] { pub->Decrypt(TBytes(128, 1), pmPKCS1); }), seCannotDecryptData);
  EXPECT_EQ(CodeOf([&] { TJxKey::GetDigestInfoPrefix(9); }), seInvalidHashAlgorithm);
  EXPECT_TRUE(TJxKey::GetDigestInfoPrefix(hkNone).empty());

  // PKCS#1 v1.5 over SHA-256 verifies with SHA-256 and not with SHA-1.
  const TBytes sig = key->Sign(msg, hkSHA256);
  EXPECT_TRUE(pub->Verify(msg, sig, hkSHA256));
  EXPECT_FALSE(pub->Verify(msg, sig, hkSHA1));
  TBytes changed = sig;
  changed[10] ^= 1;
  EXPECT_FALSE(pub->VerifyHash(THash_SHA2_256().ComputeHash(msg), changed, hkSHA256));
  // A signature plus the modulus maps to the same block but is refused.
  TBytes plusN = (TBigInteger::CreateFromBytes(sig).Add(*key->GetRSAParameters().PubMod)).GetBytes();
  EXPECT_FALSE(pub->Verify(msg, plusN, hkSHA256));
  // hkNone: the data is the DigestInfo-less hash as given.
  const TBytes rawSig = key->SignHash(msg, hkNone);
  EXPECT_TRUE(pub->VerifyHash(msg, rawSig, hkNone));
}

TEST(RSAOperations, PssSaltsAndSizes) {
  auto key = LoadRSAKey("keys/rsa2048.pem");
  auto pub = PublicHalf(*key);
  const TBytes msg = {'p', 's', 's'};
  const TBytes s1 = key->Sign(msg, hkSHA1, pmPSS), s2 = key->Sign(msg, hkSHA1, pmPSS);
  EXPECT_EQ(s1.size(), 256u);
  EXPECT_NE(s1, s2);  // fresh salts
  EXPECT_TRUE(pub->Verify(msg, s1, hkSHA1, pmPSS));
  EXPECT_TRUE(pub->Verify(msg, s2, hkSHA1, pmPSS));
  // The recovered block ends with 0xBC.
  EXPECT_EQ(pub->Encrypt(s1, pmNone).back(), 0xBC);
  pub->PSSParams().SaltLength = 32;
  EXPECT_FALSE(pub->Verify(msg, s1, hkSHA1, pmPSS));
  // A salt the key cannot hold.
  key->PSSParams().SaltLength = 256 - 20 - 1;
  EXPECT_EQ(CodeOf([&] { key->Sign(msg, hkSHA1, pmPSS); }), seErrorEncryptingData);
  // Zero-length salt is deterministic.
  key->PSSParams().SaltLength = 0;
  pub->PSSParams().SaltLength = 0;
  EXPECT_EQ(key->Sign(msg, hkSHA256, pmPSS), key->Sign(msg, hkSHA256, pmPSS));
  EXPECT_TRUE(pub->Verify(msg, key->Sign(msg, hkSHA256, pmPSS), hkSHA256, pmPSS));
}

// Every way a decrypted block can be malformed gives the same error: the
// blocks are made with the raw public operation, then decrypted.
TEST(RSAOperations, OneErrorForEveryBadPadding) {
  auto key = LoadRSAKey("keys/rsa1024.pem");
  const size_t k = 128;
  auto pkcs1 = [&](uint8_t b0, uint8_t b1, size_t zeroAt) {
    TBytes em(k, 0x77);
    em[0] = b0;
    em[1] = b1;
    if (zeroAt < k) em[zeroAt] = 0;
    return em;
  };
  const std::vector<TBytes> bad = {
      pkcs1(1, 2, 20),     // first byte
      pkcs1(0, 1, 20),     // block type 1
      pkcs1(0, 2, k),      // no separator
      pkcs1(0, 2, 9),      // padding of 7 bytes
      pkcs1(0, 2, 2),      // empty padding
  };
  std::set<std::string> messages;
  for (const TBytes& em : bad) {
    const TBytes ct = key->Encrypt(em, pmNone);
    for (TJxPaddingMode padding : {pmPKCS1, pmOAEP}) {
      try {
        key->Decrypt(ct, padding);
        ADD_FAILURE() << "accepted";
      } catch (const EJxError& e) {
        EXPECT_EQ(e.ErrorCode(), seIPCorruptData);
        messages.insert(e.what());
      }
    }
  }
  EXPECT_EQ(messages.size(), 1u);
  // The shortest padding that is allowed (8 bytes) decrypts.
  EXPECT_EQ(key->Decrypt(key->Encrypt(pkcs1(0, 2, 10), pmNone), pmPKCS1).size(), k - 11);
}

TEST(DSAOperations, SignaturesAndTruncation) {
  auto dsa = LoadDSAKey("keys/dsa1024.pem");  // 160-bit Q
  auto pub = PublicHalf(*dsa);
  const TBytes msg = {'d', 's', 'a'};
  const TBytes s1 = dsa->Sign(msg, hkSHA1), s2 = dsa->Sign(msg, hkSHA1);
  EXPECT_EQ(s1.size(), 40u);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(pub->Verify(msg, s1, hkSHA1));
  EXPECT_TRUE(pub->Verify(msg, s2, hkSHA1));
  EXPECT_FALSE(pub->Verify(msg, s1, hkSHA256));
  // SHA-256 with a 160-bit Q: the digest is cut to its leftmost 160 bits,
  // so a digest differing only beyond them verifies too.
  const TBytes h = THash_SHA2_256().ComputeHash(msg);
  const TBytes s3 = dsa->SignHash(h, hkSHA256);
  EXPECT_EQ(s3.size(), 64u);
  TBytes tail = h;
  tail.back() ^= 0xFF;
  EXPECT_TRUE(pub->VerifyHash(tail, s3, hkSHA256));
  TBytes head = h;
  head[0] ^= 1;
  EXPECT_FALSE(pub->VerifyHash(head, s3, hkSHA256));
  // r or s out of range.
  TBytes zeroR = s1;
  std::fill(zeroR.begin(), zeroR.begin() + 20, 0);
  EXPECT_FALSE(pub->Verify(msg, zeroR, hkSHA1));
  TBytes bigS = s1;
  std::fill(bigS.begin() + 20, bigS.end(), 0xFF);
  EXPECT_FALSE(pub->Verify(msg, bigS, hkSHA1));
  // A digest shorter than Q cannot carry r and s: refused.
  auto big = LoadDSAKey("keys/dsa2048.pem");  // 256-bit Q
  EXPECT_EQ(CodeOf([&] { big->Sign(msg, hkSHA1); }), seErrorSigningData);
  EXPECT_EQ(CodeOf([&] { dsa->Encrypt(msg, pmPKCS1); }), seDSACannotEncrypt);
  // DER forms both ways.
  const TBytes der = TJxKeyUtils::DSASignatureToDER(s1);
  EXPECT_EQ(TJxKeyUtils::DSASignatureFromDER(der, 20), s1);
  EXPECT_EQ(CodeOf([&] { TJxKeyUtils::DSASignatureFromDER(der, 10); }), seWrongDataFormat);
}

TEST(ECOperations, EcdsaAndEd25519ThroughTheKey) {
  for (TJxECName curve : {TJxECName::secp256r1, TJxECName::secp521r1, TJxECName::sect283k1}) {
    TJxKey key;
    key.GenerateEC(curve);
    TJxKey pub;
    pub.ImportECPublicKey(curve, key.GetECPublicPoint());
    const TBytes msg = {'e', 'c'};
    const TBytes sig = key.Sign(msg, hkSHA256);
    EXPECT_TRUE(pub.Verify(msg, sig, hkSHA256)) << JxEnumName(curve);
    EXPECT_FALSE(pub.Verify(TBytes{'x'}, sig, hkSHA256)) << JxEnumName(curve);
    EXPECT_EQ(CodeOf([&] { key.Encrypt(msg, pmPKCS1); }), seECCannotEncrypt);
    EXPECT_EQ(CodeOf([&] { pub.Sign(msg, hkSHA256); }), seCannotSignData);
  }
}
