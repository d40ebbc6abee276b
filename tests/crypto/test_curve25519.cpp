// X25519 and Ed25519 routines: RFC 7748 and RFC 8032 vectors, every
// Wycheproof x25519 and ed25519 case, the documented edge cases, and
// python3-cryptography and openssl as oracles both ways.
#include <gtest/gtest.h>

#include <random>
#include <nlohmann/json.hpp>

#include "EcOracle.h"
#include "common/Vectors.h"
#include "crypto/JxCurve25519.h"

using namespace zq;
using namespace zqtest;

namespace {

// X25519 receives bare pointers, so k and u must each hold at least 32 bytes; a shorter vector
// field would be read past its end.
std::string X25519Hex(const TBytes& k, const TBytes& u) {
  uint8_t out[32];
  X25519(out, k.data(), u.data());
  return ToHex(out, 32);
}

std::string Ed25519PublicHex(const TBytes& seed) {
  uint8_t pub[32];
  Ed25519PublicKey(seed.data(), pub);
  return ToHex(pub, 32);
}

// The signature's length is passed on, so wrong lengths can be tested through this helper. The
// key's length is not: pub must hold 32 bytes.
bool Verify(const TBytes& msg, const TBytes& sig, const TBytes& pub) {
  return Ed25519Verify(msg.data(), msg.size(), sig.data(), sig.size(), pub.data());
}

// Each byte uses up one full 64-bit draw and keeps its low 8 bits, so adding or reordering calls
// changes all data drawn later from the same generator.
TBytes RandomBytes(std::mt19937_64& rng, size_t n) {
  TBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace

TEST(X25519, Rfc7748) {
  const json v = LoadVectors("ec/rfc7748.json");
  for (const auto& c : v.at("single"))
    EXPECT_EQ(X25519Hex(BytesField(c, "scalar"), BytesField(c, "u")), c.at("output").get<std::string>());
  // The iteration of section 5.2: k, u := X25519(k, u), k.
  const json& it = v.at("iterated");
  // The scalar and the u-coordinate both begin as the same start value.
  TBytes k = BytesField(it, "start"), u = k;
  for (int i = 1; i <= 1000; ++i) {
    // The result needs its own buffer: u must take the old k before k is overwritten, so the order
    // of the two assignments matters.
    TBytes r(32);
    X25519(r.data(), k.data(), u.data());
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(ToHex(k), it.at("after_1").get<std::string>());
    }
  }
  EXPECT_EQ(ToHex(k), it.at("after_1000").get<std::string>());
  // The Diffie-Hellman example of section 6.1.
  const json& dh = v.at("diffie_hellman");
  // The base point is u = 9 in little-endian form, hence the 9 in the first byte.
  TBytes nine(32, 0);
  nine[0] = 9;
  const TBytes a = BytesField(dh, "alice_private"), b = BytesField(dh, "bob_private");
  EXPECT_EQ(X25519Hex(a, nine), dh.at("alice_public").get<std::string>());
  EXPECT_EQ(X25519Hex(b, nine), dh.at("bob_public").get<std::string>());
  EXPECT_EQ(X25519Hex(a, BytesField(dh, "bob_public")), dh.at("shared").get<std::string>());
  EXPECT_EQ(X25519Hex(b, BytesField(dh, "alice_public")), dh.at("shared").get<std::string>());
}

TEST(X25519, EdgeCases) {
  const json v = LoadVectors("ec/rfc7748.json");
  const json& c = v.at("single")[0];
  TBytes k = BytesField(c, "scalar"), u = BytesField(c, "u");
  // The reference is the routine's own output for the unmodified u; the Rfc7748 test ties that
  // value to the published one.
  const std::string want = X25519Hex(k, u);
  u[31] ^= 0x80;  // bit 255 of u is ignored
  EXPECT_EQ(X25519Hex(k, u), want);
  EXPECT_EQ(X25519Hex(k, TBytes(32, 0)), std::string(64, '0'));  // u = 0 gives 0
}

// Every case, acceptable ones included, with its published shared secret:
// the routine itself refuses nothing (low-order points give zeros, which
// the key agreement of the curve class refuses).
TEST(X25519, Wycheproof) {
  const json v = LoadVectors("wycheproof/x25519_test.json");
  int n = 0;
  for (const auto& g : v.at("testGroups"))
    for (const auto& t : g.at("tests")) {
      EXPECT_EQ(X25519Hex(FromHex(t.at("private").get<std::string>()), FromHex(t.at("public").get<std::string>())),
                t.at("shared").get<std::string>())
          << "tcId " << t.at("tcId");
      ++n;
    }
  // Pins the number of cases, since a vector file that lost some would otherwise still pass.
  EXPECT_EQ(n, 518);
}

TEST(Ed25519, Rfc8032) {
  const json v = LoadVectors("ec/rfc8032.json");
  for (const auto& t : v.at("tests")) {
    SCOPED_TRACE(t.at("name").get<std::string>());
    const TBytes seed = BytesField(t, "secret"), pub = BytesField(t, "public"), msg = BytesField(t, "message");
    EXPECT_EQ(Ed25519PublicHex(seed), ToHex(pub));
    const TBytes sig = Ed25519Sign(msg.data(), msg.size(), seed.data());
    // Ed25519 derives its nonce from the seed and the message, so a signature can be compared byte
    // for byte.
    EXPECT_EQ(ToHex(sig), t.at("signature").get<std::string>());
    EXPECT_TRUE(Verify(msg, sig, pub));
  }
}

TEST(Ed25519, RejectsWhatRfc8032Rejects) {
  const json t = LoadVectors("ec/rfc8032.json").at("tests")[2];
  const TBytes pub = BytesField(t, "public"), msg = BytesField(t, "message"), sig = BytesField(t, "signature");
  // The refusals below start from this signature, so the test stops here if the unmodified one
  // does not verify.
  ASSERT_TRUE(Verify(msg, sig, pub));
  EXPECT_FALSE(Verify(msg, TBytes(sig.begin(), sig.end() - 1), pub));  // 63 bytes
  TBytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(Verify(msg, longer, pub));
  for (size_t bit = 0; bit < 8 * msg.size(); ++bit) {  // any flipped message bit
    TBytes m = msg;
    // Bit 10, for example, is in byte 1 with mask 1 << 2 = 4.
    m[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Verify(m, sig, pub)) << "bit " << bit;
  }
  // S + L encodes the same residue but is not canonical: refused.
  const TBytes l = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  TBytes big = sig;
  unsigned carry = 0;
  // S fills bytes 32 to 63 of the signature, least significant first, so the addition runs upwards
  // with a carry: f0 + ed = 1dd stores dd and carries 1. S is below L and L is below 2^253, so the
  // sum fits in 32 bytes and no carry is left over.
  for (int i = 0; i < 32; ++i) {
    carry += big[32 + i] + l[i];
    big[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(Verify(msg, big, pub));
  TBytes top = sig;
  // Byte 63 is the top byte of S, and 0x20 there is bit 8 * 31 + 5 = 253. L is only slightly above
  // 2^252, so S is now larger than L.
  top[63] |= 0x20;
  EXPECT_FALSE(Verify(msg, top, pub));
  // A y with no x on the curve (y = 2), and a non-canonical y (p + 1).
  TBytes noX(32, 0);
  noX[0] = 2;
  EXPECT_FALSE(Verify(msg, sig, noX));
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian order, so p + 1 starts with ee. Reduced
  // modulo p it would be y = 1.
  TBytes pPlus1 = FromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(Verify(msg, sig, pPlus1));
  // x = 0 with the sign bit set (y = 1 with bit 255): "negative zero".
  TBytes negZero(32, 0);
  // On the curve y = 1 forces x = 0, and zero has no negative for the sign bit to select.
  negZero[0] = 1;
  negZero[31] = 0x80;
  EXPECT_FALSE(Verify(msg, sig, negZero));
}

TEST(Ed25519, Wycheproof) {
  const json v = LoadVectors("wycheproof/ed25519_test.json");
  int valid = 0, invalid = 0;
  for (const auto& g : v.at("testGroups")) {
    const TBytes pub = FromHex(g.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : g.at("tests")) {
      const bool ok = Verify(FromHex(t.at("msg").get<std::string>()), FromHex(t.at("sig").get<std::string>()), pub);
      const std::string result = t.at("result");
      // Anything but "valid" counts as a required refusal, and is tallied as invalid below.
      EXPECT_EQ(ok, result == "valid") << "tcId " << t.at("tcId") << " " << t.at("comment");
      (result == "valid" ? valid : invalid)++;
    }
  }
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

// Random keys and messages through python3-cryptography and openssl: the
// same public keys, signatures (deterministic) and shared secrets, and each
// side verifies the other's signatures.
TEST(Curve25519Differential, PythonAndOpenssl) {
  // The fixed seed gives the same keys and messages in every run, so a failure can be repeated.
  std::mt19937_64 rng(25519);
  std::vector<std::string> req;
  // Keeps our side's results until the oracle has answered the whole batch. The bytes in a serve
  // both as X25519 scalar and as Ed25519 seed, while b is only an X25519 scalar.
  struct Case {
    TBytes a, b, msg, sig, pubA, bad;
    std::string shared;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 12; ++i) {
    Case c;
    c.a = RandomBytes(rng, 32);
    c.b = RandomBytes(rng, 32);
    // Lengths run from 0 to 299, so an empty message is possible.
    c.msg = RandomBytes(rng, static_cast<size_t>(rng() % 300));
    TBytes nine(32, 0);
    nine[0] = 9;
    TBytes pubB(32);
    X25519(pubB.data(), c.b.data(), nine.data());
    c.shared = X25519Hex(c.a, pubB);
    c.sig = Ed25519Sign(c.msg.data(), c.msg.size(), c.a.data());
    c.pubA.resize(32);
    Ed25519PublicKey(c.a.data(), c.pubA.data());
    c.bad = c.sig;
    // Flips the lowest bit of one byte, either in R (bytes 0 to 31) or in S (32 to 63), so bad
    // always differs from sig.
    c.bad[rng() % 64] ^= 1;
    // The order of these eight requests fixes the meaning of o[0] to o[7] below. Adding or moving
    // one means changing those indices and the stride of 8 as well.
    req.push_back("x25519pub " + ToHex(c.b));
    req.push_back("x25519 " + ToHex(c.a) + " " + ToHex(pubB));
    req.push_back("ossl_x25519 " + ToHex(c.a) + " " + ToHex(pubB));
    req.push_back("ed25519sign " + ToHex(c.a) + " " + HexOrDash(c.msg));
    req.push_back("ed25519verify " + ToHex(c.pubA) + " " + HexOrDash(c.msg) + " " + ToHex(c.sig));
    req.push_back("ed25519verify " + ToHex(c.pubA) + " " + HexOrDash(c.msg) + " " + ToHex(c.bad));
    req.push_back("ossl_ed25519sign " + ToHex(c.a) + " " + HexOrDash(c.msg));
    req.push_back("ossl_ed25519verify " + ToHex(c.pubA) + " " + HexOrDash(c.msg) + " " + ToHex(c.sig));
    cases.push_back(c);
  }
  const auto out = AskEcOracle(req);
  // Must be fatal, because the loop below indexes out without further checks.
  ASSERT_EQ(out.size(), req.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The answers of case 2, for example, are out[16] to out[23].
    const std::string* o = &out[8 * i];
    TBytes nine(32, 0);
    nine[0] = 9;
    EXPECT_EQ(o[0], X25519Hex(c.b, nine));
    EXPECT_EQ(o[1], c.shared);
    EXPECT_EQ(o[2], c.shared);
    // This signing answer carries the public key before the signature, whereas the ossl one in
    // o[6] is the signature alone.
    EXPECT_EQ(o[3], ToHex(c.pubA) + " " + ToHex(c.sig));
    EXPECT_EQ(o[4], "1");
    EXPECT_EQ(o[5], "0");
    EXPECT_EQ(o[6], ToHex(c.sig));
    EXPECT_EQ(o[7], "1");
    EXPECT_FALSE(Verify(c.msg, c.bad, c.pubA));
  }
}
