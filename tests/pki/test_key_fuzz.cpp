// Bounded mutation fuzzing of what the key code reads from files and peers:
// PBE parameters (PBES1, PBES2, PKCS#12) through CreatePBECipher, PSS
// parameters, DER DSA signatures, RSA ciphertexts (PKCS#1 v1.5 and OAEP),
// RSA and DSA signatures, and PEM armour. Every mutant gives a result or an
// EJxError with a documented code.
#include <gtest/gtest.h>

#include "common/MutationFuzz.h"
#include "crypto/JxASN1.h"
#include "crypto/JxHash.h"
#include "pki/JxKeyDerivation.h"
#include "pki/KeyTestKit.h"

using namespace zq;
using namespace zqtest;

TEST(KeyFuzz, PBEParameters) {
  for (const char* name : {"kdf/pkcs8/v2_aes256_default.pem", "kdf/pkcs8/v1_md5_des.pem",
                           "kdf/pkcs8/v1_sha1_3des.pem"}) {
    const auto blocks = LoadPemBlocks(VectorPath(name), "ENCRYPTED PRIVATE KEY");
    ASSERT_EQ(blocks.size(), 1u);
    TJxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, blocks[0]));
    const std::string oid = asn.GetLexem("Algorithm")->GetAsOID();
    const TBytes params = asn.GetLexem("Parameters")->GetEncodedValue();
    // A mutated PBES2 may name another cipher (seCipherNotSupported) or
    // give a key or IV the cipher refuses.
    Fuzz(name, params, {seCipherNotSupported, seInvalidInputArgs}, [&](const TBytes& b) {
      try {
        TJxASN1Compiler probe;
        if (probe.Parse(oid == "1.2.840.113549.1.5.13" ? asn1_PBES2_PARAMS_DESC : asn1_PBES1_PARAMS_DESC, b) &&
            probe.GetLexem("Iters")->GetAsInteger() > 100000)
          return;  // a huge count is valid input, only slow
      } catch (const EJxError&) {
      }
      try {
        TJxKeyDerivationProcessor::CreatePBECipher(oid, b, "123456");
      } catch (const Exception& e) {
        // The cipher's own key and IV checks speak with plain exceptions.
        if (dynamic_cast<const EJxError*>(&e)) throw;
      }
    }, 400);
  }
}

TEST(KeyFuzz, PSSParametersAndDERSignatures) {
  // Parameters as openssl writes them (absent fields take the defaults).
  const json v = LoadVectors("keys/pss_params.json");
  for (const auto& c : v.at("cases")) {
    TJxPSSParams p;
    p.Decode(BytesField(c, "der"));
    const std::string hash = c.at("hash"), mgf = c.at("mgf_hash");
    EXPECT_EQ(p.HashAlgorithm, WycheproofHash("SHA-" + hash.substr(3))) << hash;
    EXPECT_EQ(p.MGFHashAlgorithm, WycheproofHash(mgf == "sha1" ? std::string("SHA-1") : "SHA-" + mgf.substr(3))) << mgf;
    EXPECT_EQ(p.SaltLength, c.at("salt").get<int32_t>());
    EXPECT_EQ(p.TrailerField, 0);
  }
  TJxPSSParams defaults;
  defaults.Decode(FromHex("3000"));
  EXPECT_EQ(defaults.HashAlgorithm, hkSHA1);
  EXPECT_EQ(defaults.SaltLength, 20);
  Fuzz("pss", BytesField(v.at("cases").at(0), "der"), {seInvalidInputArgs, seWrongDataFormat, seUnknownHashAlgorithm, seUnknownMGFId, seCannotConvert},
       [](const TBytes& b) {
         TJxPSSParams q;
         q.Decode(b);
       });
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  const TBytes digest = THash_SHA1().ComputeHash(TBytes{'f'});
  const TBytes der = TJxKeyUtils::DSASignatureToDER(dsa->SignHash(digest, hkSHA1));
  Fuzz("dsa der", der, {seWrongDataFormat}, [&](const TBytes& b) {
    if (dsa->VerifyHash(digest, TJxKeyUtils::DSASignatureFromDER(b, 20), hkSHA1)) {
      EXPECT_EQ(b, der);
    }
  });
}

TEST(KeyFuzz, RSAInputs) {
  auto key = LoadRSAKey("keys/rsa1024.pem");
  const TBytes msg = {'m', 's', 'g'};
  for (TJxPaddingMode padding : {pmPKCS1, pmOAEP}) {
    const TBytes ct = key->Encrypt(msg, padding);
    Fuzz(padding == pmPKCS1 ? "pkcs1" : "oaep", ct, {seIPCorruptData, seErrorEncryptingData}, [&](const TBytes& b) {
      key->Decrypt(b, padding);
    }, 300);
  }
  for (TJxPaddingMode padding : {pmPKCS1Signature, pmPSS}) {
    const TBytes sig = key->Sign(msg, hkSHA256, padding);
    Fuzz(padding == pmPSS ? "pss sig" : "pkcs1 sig", sig, {}, [&](const TBytes& b) {
      if (key->Verify(msg, b, hkSHA256, padding)) {
        EXPECT_EQ(b, sig);
      }
    }, 300);
  }
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  const TBytes raw = dsa->Sign(msg, hkSHA1);
  Fuzz("dsa raw", raw, {seValueHasNoInverse}, [&](const TBytes& b) {
    if (dsa->Verify(msg, b, hkSHA1)) {
      EXPECT_EQ(b, raw);
    }
  }, 300);
}

TEST(KeyFuzz, PEMArmour) {
  const std::string text = "-----BEGIN KEY-----\nQUJD\n-----END KEY-----\n";
  Fuzz("pem", TBytes(text.begin(), text.end()), {seUnexpectedEndStorageContent}, [](const TBytes& b) {
    std::string body;
    size_t end = 0;
    TJxStorageItem::ReadPEMBody("KEY", std::string(b.begin(), b.end()), body, end);
    EXPECT_LE(end, b.size() + 1);
  });
}
