// Digests against published vectors (RFC 1319/1320/1321, FIPS 180-4,
// RFC 7693), against Python's hashlib on random inputs fed in random
// pieces, and the streaming contract of the digest base.
#include <gtest/gtest.h>

#include <random>
#include <nlohmann/json.hpp>

#include "common/Vectors.h"
#include "crypto/HashByName.h"
#include "crypto/JxHash.h"
#include "crypto/JxHashAccel.h"
#include "support/CLRClasses.h"

using namespace zq;
using namespace zqtest;

namespace {

TRef<THashAlgorithm> NewHash(const std::string& name, int digestSize = 0) {
  TRef<THashAlgorithm> h = HashByName(name)->Create();
  if (digestSize > 0) static_cast<THash_Blake2b&>(*h).SetDigestSize(digestSize);
  return h;
}

// Feeds msg in the given piece sizes through TransformBlock and finishes.
TBytes Streamed(THashAlgorithm& h, const TBytes& msg, const json& pieces) {
  size_t at = 0;
  for (const auto& p : pieces) {
    const auto n = p.get<int32_t>();
    h.TransformBlock(msg, static_cast<int32_t>(at), n);
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(at, msg.size());
  h.TransformFinalBlock(nullptr, 0, 0);
  TBytes d = h.HashValue();
  h.Initialize();
  return d;
}

}  // namespace

TEST(HashVectors, RfcMd2Md4Md5) {
  const json v = LoadVectors("hash/rfc1319_1320_1321.json");
  for (const auto& [alg, digests] : v.at("digests").items()) {
    auto h = NewHash(alg);
    for (size_t i = 0; i < digests.size(); ++i) {
      const TBytes msg = BytesField(v.at("messages")[i], "msg");
      EXPECT_EQ(ToHex(h->ComputeHash(msg)), digests[i].get<std::string>()) << alg << " message " << i;
    }
  }
}

TEST(HashVectors, Fips180) {
  const json v = LoadVectors("hash/fips180_4.json");
  std::vector<TBytes> msgs;
  for (const auto& m : v.at("messages")) msgs.push_back(BytesField(m, "msg"));
  for (const auto& [alg, digests] : v.at("digests").items()) {
    auto h = NewHash(alg);
    for (size_t i = 0; i < msgs.size(); ++i)
      EXPECT_EQ(ToHex(h->ComputeHash(msgs[i])), digests[i].get<std::string>()) << alg << " message " << i;
  }
}

TEST(HashVectors, Rfc7693Blake2b) {
  const json v = LoadVectors("hash/rfc7693_blake2b.json");
  for (const auto& c : v.at("cases")) {
    auto h = NewHash("blake2b", c.at("digest_size").get<int>());
    EXPECT_EQ(ToHex(h->ComputeHash(BytesField(c, "msg"))), c.at("digest").get<std::string>());
  }
}

// Random messages at the padding boundaries (55/56/63/64, 111/112/127/128)
// and beyond, whole and in random pieces, against hashlib.
TEST(HashVectors, DifferentialAgainstHashlib) {
  const json v = LoadVectors("hash/differential.json");
  int checked = 0;
  for (const auto& c : v.at("digests")) {
    const std::string alg = c.at("alg");
    auto h = NewHash(alg, c.value("digest_size", 0));
    const TBytes msg = BytesField(c, "msg");
    const std::string want = c.at("digest");
    const std::string where = alg + " len " + std::to_string(msg.size());
    EXPECT_EQ(ToHex(h->ComputeHash(msg)), want) << where;
    EXPECT_EQ(ToHex(Streamed(*h, msg, c.at("pieces"))), want) << where << " in pieces";
    // One byte at a time, with empty feeds between.
    for (size_t i = 0; i < msg.size(); ++i) {
      h->TransformBlock(msg, static_cast<int32_t>(i), 1);
      h->TransformBlock(msg, 0, 0);
    }
    h->TransformFinalBlock(nullptr, 0, 0);
    EXPECT_EQ(ToHex(h->HashValue()), want) << where << " bytewise";
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

TEST(HashVectors, MysqlNativePasswordScramble) {
  const json v = LoadVectors("hash/mysql_native_password.json");
  THash_SHA1 sha;
  for (const auto& c : v.at("cases")) {
    const TBytes pw = BytesField(c, "password"), seed = BytesField(c, "seed");
    TBytes scramble;
    if (!pw.empty()) {
      const TBytes s1 = sha.ComputeHash(pw);
      const TBytes s2 = sha.ComputeHash(s1);
      TBytes salted = seed;
      salted.insert(salted.end(), s2.begin(), s2.end());
      const TBytes s3 = sha.ComputeHash(salted);
      for (size_t i = 0; i < s1.size(); ++i) scramble.push_back(s1[i] ^ s3[i]);
    }
    EXPECT_EQ(ToHex(scramble), c.at("scramble").get<std::string>());
  }
}

TEST(HashBase, SizesAndClassNames) {
  struct Row {
    const char* alg;
    int size;
    int hmacBlock;
    const char* cls;
  } rows[] = {{"md2", 16, 64, "THash_MD2"},          {"md4", 16, 64, "THash_MD4"},
              {"md5", 16, 64, "THash_MD5"},          {"sha1", 20, 64, "THash_SHA1"},
              {"sha224", 28, 64, "THash_SHA2_224"},  {"sha256", 32, 64, "THash_SHA2_256"},
              {"sha384", 48, 128, "THash_SHA2_384"}, {"sha512", 64, 128, "THash_SHA2_512"},
              {"sha512_256", 32, 128, "THash_SHA2_512_256"}, {"blake2b", 64, 128, "THash_Blake2b"}};
  for (const Row& r : rows) {
    THashClass cls = HashByName(r.alg);
    EXPECT_EQ(cls->hashSize, r.size) << r.alg;
    auto h = NewHash(r.alg);
    EXPECT_EQ(h->GetHashSize(), r.size) << r.alg;
    EXPECT_EQ(h->HMACBlockSize(), r.hmacBlock) << r.alg;
    EXPECT_STREQ(h->ClassName(), r.cls);
    EXPECT_EQ(h->ComputeHash(TBytes{}).size(), static_cast<size_t>(r.size));
  }
}

TEST(HashBase, StreamingContract) {
  THash_SHA2_256 h;
  const TBytes a = {'a', 'b', 'c'}, b(200, 0x5A);
  const TBytes da = h.ComputeHash(a), db = h.ComputeHash(b);
  EXPECT_EQ(h.ComputeHash(a), da);  // ComputeHash resets after itself
  EXPECT_EQ(h.HashValue(), da);

  h.TransformBlock(a, 0, 3);
  EXPECT_EQ(h.State(), 1);
  h.TransformFinalBlock(TBytes{}, 0, 0);
  EXPECT_EQ(h.State(), 0);
  EXPECT_EQ(h.HashValue(), da);
  h.Initialize();
  h.TransformFinalBlock(b, 0, 200);
  EXPECT_EQ(h.HashValue(), db);
  h.Initialize();

  // A range digest equals the digest of the slice.
  TBytes padded = {9, 9, 'a', 'b', 'c', 9};
  EXPECT_EQ(h.ComputeHashRange(padded, 2, 3), da);
  EXPECT_EQ(h.ComputeHash(padded, 2, 3), da);

  // TransformBlockTo copies only to another place.
  TBytes out(5, 0);
  EXPECT_EQ(h.TransformBlockTo(a.data(), 0, 3, out.data(), 1), 3);
  EXPECT_EQ(out, (TBytes{0, 'a', 'b', 'c', 0}));
  TBytes same = a;
  EXPECT_EQ(h.TransformBlockTo(same.data(), 0, 3, same.data(), 0), 3);
  h.TransformFinalBuffer(nullptr, 0);
  // Fed twice ("abc" then "abc").
  THash_SHA2_256 ref;
  EXPECT_EQ(h.HashValue(), ref.ComputeHash(TBytes{'a', 'b', 'c', 'a', 'b', 'c'}));
}

TEST(HashBase, RangesOutsideTheArrayAreRefused) {
  THash_SHA1 h;
  const TBytes data(10, 1);
  EXPECT_THROW(h.ComputeHashRange(data, 8, 3), ArgumentException);
  EXPECT_THROW(h.ComputeHashRange(data, -1, 2), ArgumentException);
  EXPECT_THROW(h.TransformBlock(data, 11, 1), ArgumentException);
  EXPECT_THROW(h.TransformFinalBlock(data, 0, 11), ArgumentException);
  EXPECT_NO_THROW(h.ComputeHashRange(data, 10, 0));
  EXPECT_NO_THROW(h.ComputeHashRange(data, 3, -2));
}

TEST(HashBase, OwnInitialValues) {
  const TBytes msg = {'x', 'y'};
  const TBytes s224 = THash_SHA2_224().ComputeHash(msg), s256 = THash_SHA2_256().ComputeHash(msg);
  EXPECT_NE(TBytes(s256.begin(), s256.begin() + 28), s224);
  const TBytes s384 = THash_SHA2_384().ComputeHash(msg), s512 = THash_SHA2_512().ComputeHash(msg);
  EXPECT_NE(TBytes(s512.begin(), s512.begin() + 48), s384);
  const TBytes t256 = THash_SHA2_512_256().ComputeHash(msg);
  EXPECT_NE(TBytes(s512.begin(), s512.begin() + 32), t256);
}

TEST(HashBase, Blake2bDigestSize) {
  THash_Blake2b h;
  const TBytes msg(128, 0xAB);
  const TBytes full = h.ComputeHash(msg);
  h.SetDigestSize(32);
  const TBytes half = h.ComputeHash(msg);
  ASSERT_EQ(half.size(), 32u);
  EXPECT_NE(half, TBytes(full.begin(), full.begin() + 32));
  EXPECT_EQ(h.GetHashSize(), 64);
  EXPECT_THROW(h.SetDigestSize(0), Exception);
  EXPECT_THROW(h.SetDigestSize(65), Exception);
  EXPECT_EQ(h.DigestSize(), 32);
}

TEST(HashBase, HeldThroughTheInterface) {
  TRef<IHashTransform> t = HashClassOf<THash_MD5>()->Create();
  EXPECT_EQ(t->GetHashSize(), 16);
  EXPECT_EQ(ToHex(t->ComputeHash(TBytes{'a'})), "0cc175b9c0f1b6a831c399e269772661");
}

// SHA-512's BMI2 and AVX-512VL blocks agree with the portable ones on
// random multi-block input (each where the processor has it); the digests
// of the vectors go through whichever the processor chose.
TEST(HashBase, Sha512AcceleratedBlocksMatchPortableCode) {
  std::mt19937 rng(11);
  for (size_t blocks : {1u, 2u, 3u, 17u}) {
    std::vector<uint8_t> data(128 * blocks);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint64_t portable[8], other[8];
    for (auto& w : portable) w = (static_cast<uint64_t>(rng()) << 32) | rng();
    const std::vector<uint64_t> start(portable, portable + 8);
    hashaccel::Sha512BlocksPortable(portable, data.data(), blocks);
    if (hashaccel::CpuHasBmi2()) {
      std::copy(start.begin(), start.end(), other);
      hashaccel::Sha512BlocksBmi2(other, data.data(), blocks);
      EXPECT_EQ(std::vector<uint64_t>(portable, portable + 8), std::vector<uint64_t>(other, other + 8)) << blocks;
    }
    if (hashaccel::CpuHasAvx512Vl()) {
      std::copy(start.begin(), start.end(), other);
      hashaccel::Sha512BlocksAvx512(other, data.data(), blocks);
      EXPECT_EQ(std::vector<uint64_t>(portable, portable + 8), std::vector<uint64_t>(other, other + 8)) << blocks;
    }
  }
}

// The SHA-extension compressions agree with the portable ones on random
// multi-block input (on processors that have the extensions).
TEST(HashBase, ShaExtensionsMatchPortableCode) {
  if (!hashaccel::CpuHasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 rng(7);
  for (size_t blocks : {1u, 2u, 5u, 17u}) {
    std::vector<uint8_t> data(64 * blocks);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint32_t a1[5], b1[5], a2[8], b2[8];
    for (int i = 0; i < 8; ++i) a2[i] = b2[i] = static_cast<uint32_t>(rng());
    for (int i = 0; i < 5; ++i) a1[i] = b1[i] = static_cast<uint32_t>(rng());
    hashaccel::Sha1CompressPortable(a1, data.data(), blocks);
    hashaccel::Sha1CompressShaNi(b1, data.data(), blocks);
    hashaccel::Sha256CompressPortable(a2, data.data(), blocks);
    hashaccel::Sha256CompressShaNi(b2, data.data(), blocks);
    EXPECT_EQ(std::vector<uint32_t>(a1, a1 + 5), std::vector<uint32_t>(b1, b1 + 5)) << blocks;
    EXPECT_EQ(std::vector<uint32_t>(a2, a2 + 8), std::vector<uint32_t>(b2, b2 + 8)) << blocks;
  }
}
