// Keys for the key tests, read from files we did not write: the PKCS#1 and
// DSA "traditional" PEM files openssl made (tests/vectors/keys/), and the
// key fields of the Wycheproof files. The key-file formats are not this
// test's subject, so the DER is read here with the ASN.1 engine and handed
// to the key's parameter imports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "common/PemBundle.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "pki/JxKey.h"
#include "pki/RsaDer.h"

namespace zqtest {

inline zq::TBigInteger BigOfHex(const json& v) { return zq::TBigInteger::CreateFromBytes(FromHex(v.get<std::string>())); }

inline std::unique_ptr<zq::TJxKey> KeyOf(const zq::TJxRSAParameters& p) {
  auto key = std::make_unique<zq::TJxKey>();
  zq::TJxKeyUtils::SetRSAParameters(*key, p);
  return key;
}

// "RSA PRIVATE KEY" (PKCS#1) into a new key.
inline std::unique_ptr<zq::TJxKey> LoadRSAKey(const std::string& relative) {
  const auto blocks = LoadPemBlocks(VectorPath(relative), "RSA PRIVATE KEY");
  EXPECT_EQ(blocks.size(), 1u) << relative;
  zq::TJxRSAParameters p;
  EXPECT_TRUE(RSAParametersFromPKCS1(blocks.at(0), p)) << relative;
  return KeyOf(p);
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
  return KeyOf(p);
}

inline std::unique_ptr<zq::TJxKey> WycheproofRSAPublic(const json& k) {
  zq::TJxRSAParameters p;
  p.PubMod = BigOfHex(k.at("modulus"));
  p.PubExp = BigOfHex(k.at("publicExponent"));
  return KeyOf(p);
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
