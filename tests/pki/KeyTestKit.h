// Keys for the key tests, read from files we did not write: the PKCS#1 and
// DSA "traditional" PEM files openssl made (tests/vectors/keys/), and the
// key fields of the Wycheproof files. The key-file formats are not this
// test's subject, so the DER is read here with the ASN.1 engine and handed
// to the key's parameter imports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/PemBundle.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "pki/JxKey.h"

namespace zqtest {

inline zq::TBigInteger BigOf(zq::TJxLexemInfo* node) { return zq::TBigInteger::CreateFromBytes(node->GetAsBigInteger()); }
inline zq::TBigInteger BigOfHex(const json& v) { return zq::TBigInteger::CreateFromBytes(FromHex(v.get<std::string>())); }

// "RSA PRIVATE KEY" (PKCS#1) into a new key; withFileCrt keeps the file's
// DP and DQ in the record (the import recomputes them anyway).
inline std::unique_ptr<zq::TJxKey> LoadRSAKey(const std::string& relative) {
  const auto blocks = LoadPemBlocks(VectorPath(relative), "RSA PRIVATE KEY");
  EXPECT_EQ(blocks.size(), 1u) << relative;
  zq::TJxASN1Compiler asn;
  EXPECT_TRUE(asn.Parse(zq::asn1_RSA_PRIVATE_KEY_PKCS1_DESC, blocks.at(0))) << relative;
  zq::TJxRSAParameters p;
  p.PubMod = BigOf(asn.GetLexem("PubMod"));
  p.PubExp = BigOf(asn.GetLexem("PubExp"));
  p.D = BigOf(asn.GetLexem("D"));
  p.P = BigOf(asn.GetLexem("P"));
  p.Q = BigOf(asn.GetLexem("Q"));
  p.DP = BigOf(asn.GetLexem("DP"));
  p.DQ = BigOf(asn.GetLexem("DQ"));
  p.U = BigOf(asn.GetLexem("U"));
  auto key = std::make_unique<zq::TJxKey>();
  zq::TJxKeyUtils::SetRSAParameters(*key, p);
  return key;
}

// "DSA PRIVATE KEY" into a new key.
inline std::unique_ptr<zq::TJxKey> LoadDSAKey(const std::string& relative) {
  const auto blocks = LoadPemBlocks(VectorPath(relative), "DSA PRIVATE KEY");
  EXPECT_EQ(blocks.size(), 1u) << relative;
  zq::TJxASN1Compiler asn;
  EXPECT_TRUE(asn.Parse(zq::asn1_DSA_PRIVATE_KEY_PKCS1_DESC, blocks.at(0))) << relative;
  zq::TJxDSAParameters p;
  p.P = BigOf(asn.GetLexem("P"));
  p.Q = BigOf(asn.GetLexem("Q"));
  p.G = BigOf(asn.GetLexem("G"));
  p.Y = BigOf(asn.GetLexem("Y"));
  p.X = BigOf(asn.GetLexem("X"));
  auto key = std::make_unique<zq::TJxKey>();
  zq::TJxKeyUtils::SetDSAParameters(*key, p);
  return key;
}

// The public half of a key as a new key.
inline std::unique_ptr<zq::TJxKey> PublicHalf(zq::TJxKey& key) {
  auto pub = std::make_unique<zq::TJxKey>();
  if (key.GetAlgorithm() == zq::TJxAsymmetricAlgorithm::aaRSA) {
    zq::TJxRSAParameters p = key.GetRSAParameters();
    zq::TJxRSAParameters q;
    q.PubMod = p.PubMod;
    q.PubExp = p.PubExp;
    zq::TJxKeyUtils::SetRSAParameters(*pub, q);
  } else {
    zq::TJxDSAParameters p = key.GetDSAParameters();
    p.X.reset();
    zq::TJxKeyUtils::SetDSAParameters(*pub, p);
  }
  return pub;
}

// A Wycheproof "privateKey" object (modulus, exponents, primes, CRT values).
inline std::unique_ptr<zq::TJxKey> WycheproofRSAPrivate(const json& k) {
  zq::TJxRSAParameters p;
  p.PubMod = BigOfHex(k.at("modulus"));
  p.PubExp = BigOfHex(k.at("publicExponent"));
  p.D = BigOfHex(k.at("privateExponent"));
  p.P = BigOfHex(k.at("prime1"));
  p.Q = BigOfHex(k.at("prime2"));
  p.U = BigOfHex(k.at("coefficient"));
  auto key = std::make_unique<zq::TJxKey>();
  zq::TJxKeyUtils::SetRSAParameters(*key, p);
  return key;
}

inline std::unique_ptr<zq::TJxKey> WycheproofRSAPublic(const json& k) {
  zq::TJxRSAParameters p;
  p.PubMod = BigOfHex(k.at("modulus"));
  p.PubExp = BigOfHex(k.at("publicExponent"));
  auto key = std::make_unique<zq::TJxKey>();
  zq::TJxKeyUtils::SetRSAParameters(*key, p);
  return key;
}

inline uint8_t WycheproofHash(const std::string& name) {
  if (name == "SHA-1") return zq::hkSHA1;
  if (name == "SHA-224") return zq::hkSHA224;
  if (name == "SHA-256") return zq::hkSHA256;
  if (name == "SHA-384") return zq::hkSHA384;
  if (name == "SHA-512") return zq::hkSHA512;
  ADD_FAILURE() << "hash " << name;
  return zq::hkNone;
}

}  // namespace zqtest
