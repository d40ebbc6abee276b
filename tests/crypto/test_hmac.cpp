// HMAC against RFC 2202 and RFC 4231, the Wycheproof HMAC files (valid tags
// accepted, modified and truncated ones rejected) and Python's hmac, plus
// the key-length rules of the pads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Vectors.h"
#include "crypto/HashByName.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxWordHelpers.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks a received tag the way a protocol would: the MAC cut to the
// expected tag length, compared in constant time.
bool VerifyTag(THMAC& mac, const TBytes& msg, const TBytes& tag, size_t tagBytes) {
  const TBytes full = mac.ComputeHash(msg);
  if (tag.size() != tagBytes || tagBytes > full.size()) return false;
  return ConstantTimeCompare(full.data(), tag.data(), static_cast<int32_t>(tagBytes)) == 0;
}

void RunRfcFile(const char* file) {
  const json v = LoadVectors(file);
  for (const auto& c : v.at("cases")) {
    const TBytes key = BytesField(c, "key"), data = BytesField(c, "data");
    for (const auto& [alg, mac] : c.at("mac").items()) {
      THMAC h(HashByName(alg), key);
      std::string got = ToHex(h.ComputeHash(data));
      if (c.contains("truncate")) got.resize(2 * c.at("truncate").get<size_t>());
      EXPECT_EQ(got, mac.get<std::string>()) << file << " " << alg << " key " << key.size();
    }
  }
}

}  // namespace

TEST(HMACVectors, Rfc2202) { RunRfcFile("hmac/rfc2202.json"); }
TEST(HMACVectors, Rfc4231) { RunRfcFile("hmac/rfc4231.json"); }

TEST(HMACVectors, Wycheproof) {
  const std::pair<const char*, const char*> files[] = {
      {"wycheproof/hmac_sha1_test.json", "sha1"},         {"wycheproof/hmac_sha224_test.json", "sha224"},
      {"wycheproof/hmac_sha256_test.json", "sha256"},     {"wycheproof/hmac_sha384_test.json", "sha384"},
      {"wycheproof/hmac_sha512_test.json", "sha512"},     {"wycheproof/hmac_sha512_256_test.json", "sha512_256"}};
  for (const auto& [file, alg] : files) {
    const json v = LoadVectors(file);
    int valid = 0, invalid = 0;
    for (const auto& g : v.at("testGroups")) {
      const size_t tagBytes = g.at("tagSize").get<size_t>() / 8;
      for (const auto& t : g.at("tests")) {
        THMAC h(HashByName(alg), FromHex(t.at("key").get<std::string>()));
        const bool ok = VerifyTag(h, FromHex(t.at("msg").get<std::string>()),
                                  FromHex(t.at("tag").get<std::string>()), tagBytes);
        const std::string result = t.at("result");
        if (result == "valid") {
          EXPECT_TRUE(ok) << file << " tcId " << t.at("tcId");
          ++valid;
        } else if (result == "invalid") {
          EXPECT_FALSE(ok) << file << " tcId " << t.at("tcId");
          ++invalid;
        }
      }
    }
    EXPECT_GT(valid, 0) << file;
    EXPECT_GT(invalid, 0) << file;
  }
}

TEST(HMACVectors, DifferentialAgainstPythonHmac) {
  const json v = LoadVectors("hash/differential.json");
  for (const auto& c : v.at("hmacs")) {
    const std::string alg = c.at("alg");
    const TBytes key = BytesField(c, "key"), msg = BytesField(c, "msg");
    THMAC h(HashByName(alg), key);
    EXPECT_EQ(ToHex(h.ComputeHash(msg)), c.at("mac").get<std::string>()) << alg << " key " << key.size();
    // Streamed in the file's pieces, then a second message on the same key.
    size_t at = 0;
    for (const auto& p : c.at("pieces")) {
      h.TransformBlock(msg, static_cast<int32_t>(at), p.get<int32_t>());
      at += p.get<size_t>();
    }
    h.TransformFinalBlock(nullptr, 0, 0);
    EXPECT_EQ(ToHex(h.HashValue()), c.at("mac").get<std::string>()) << alg << " streamed";
    h.Initialize();
    EXPECT_EQ(ToHex(h.ComputeHash(msg)), c.at("mac").get<std::string>()) << alg << " reused";
  }
}

TEST(HMAC, KeyLengthRules) {
  // A key of exactly the block is used as is; one byte more is hashed first.
  const TBytes msg = {'m'};
  const TBytes k64(64, 0x11), k65(65, 0x11);
  TBytes hashed = THash_SHA2_256().ComputeHash(k65);
  THMAC plain(HashClassOf<THash_SHA2_256>(), k64), longKey(HashClassOf<THash_SHA2_256>(), k65),
      viaHashed(HashClassOf<THash_SHA2_256>(), hashed);
  EXPECT_EQ(longKey.ComputeHash(msg), viaHashed.ComputeHash(msg));
  EXPECT_NE(plain.ComputeHash(msg), longKey.ComputeHash(msg));
  EXPECT_EQ(plain.BlockSize(), 64);
  EXPECT_EQ(THMAC(HashClassOf<THash_SHA1>(), {}).BlockSize(), 64);
  EXPECT_EQ(THMAC(HashClassOf<THash_SHA2_384>(), {}).BlockSize(), 128);
  EXPECT_EQ(THMAC(HashClassOf<THash_SHA2_512>(), {}).BlockSize(), 128);
  EXPECT_EQ(THMAC(HashClassOf<THash_SHA2_512_256>(), {}).BlockSize(), 128);
  // The caller's key array is never changed.
  EXPECT_EQ(k65, TBytes(65, 0x11));
}

TEST(HMAC, EmptyKeyAndSizes) {
  THMAC h(HashClassOf<THash_SHA2_256>(), {});
  EXPECT_EQ(ToHex(h.ComputeHash({})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(h.GetHashSize(), 32);
  EXPECT_EQ(h.HashSize(), 0);
  EXPECT_EQ(h.State(), 0);
}

TEST(HMAC, MissingHashClassIsRefused) {
  try {
    THMAC h(nullptr, {1, 2, 3});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid input arguments");
  }
}
