// Bounded mutation fuzzing of the elliptic-curve parsers of outside input:
// point decoding (prime, binary, Curve25519), DER and SSH signatures, and
// Ed25519 keys and signatures. Every mutant must give a result or an
// EJxError with the documented code; nothing else may escape, and nothing
// may crash (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "EcCurves.h"
#include "crypto/JxCurve25519.h"
#include "crypto/JxECCryptography.h"

using namespace zq;
using namespace zqtest;

namespace {

TBytes Mutate(std::mt19937_64& rng, const TBytes& seed) {
  TBytes b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:
        for (int i = static_cast<int>(rng() % 8); i >= 0; --i) b.push_back(static_cast<uint8_t>(rng()));
        break;
      case 4:  // lengths and tags at their extremes
        if (!b.empty()) b[rng() % std::min<size_t>(b.size(), 8)] = (rng() & 1) ? 0xFF : 0x80;
        break;
      default:
        if (b.size() > 2) b.erase(b.begin() + static_cast<long>(rng() % b.size()));
        break;
    }
  }
  return b;
}

// Runs f on mutants of seed; only EJxError with one of the codes may escape.
void Fuzz(const char* what, const TBytes& seed, std::initializer_list<TJxErrorCode> codes,
          const std::function<void(const TBytes&)>& f, int rounds = 1500) {
  std::mt19937_64 rng(std::hash<std::string>()(what));
  for (int i = 0; i < rounds; ++i) {
    const TBytes input = Mutate(rng, seed);
    try {
      f(input);
    } catch (const EJxError& e) {
      bool known = false;
      for (TJxErrorCode c : codes) known |= e.ErrorCode() == c;
      ASSERT_TRUE(known) << what << ": unexpected code " << e.ErrorCode() << " " << e.what();
    } catch (const std::exception& e) {
      FAIL() << what << ": unexpected exception " << e.what();
    }
  }
}

}  // namespace

TEST(ECFuzz, PointDecoding) {
  for (const char* name : {"secp256r1", "secp521r1", "sect283k1"}) {
    auto c = MakeCurve(name);
    const TBytes g = c->EncodePoint(*c->G);
    Fuzz(name, g, {seWrongECPointFormat}, [&](const TBytes& b) {
      auto p = c->DecodePoint(b);
      // Whatever decodes is on the curve or the point at infinity, and
      // encodes back to the same bytes.
      EXPECT_EQ(c->EncodePoint(*p), b);
    });
  }
  TJxECCryptographyX25519 x;
  Fuzz("x25519", TBytes(32, 9), {seWrongECPointFormat}, [&](const TBytes& b) { x.DecodePoint(b); });
}

TEST(ECFuzz, Signatures) {
  auto c = MakeCurve("secp256r1");
  TJxECKeyData key;
  c->GenerateKeyPair(key, nullptr);
  const TBytes digest = Digest("sha256", TBytes{'f', 'u', 'z', 'z'});
  TBytes der, ssh;
  c->Sign(digest, key.PrivateKey, nullptr, der);
  c->SSHSignatureForm = true;
  c->Sign(digest, key.PrivateKey, nullptr, ssh);
  Fuzz("ssh", ssh, {seUnexpectedEOP}, [&](const TBytes& b) { c->Verify(digest, b, *key.PublicPoint); });
  c->SSHSignatureForm = false;
  Fuzz("der", der, {seWrongDataFormat}, [&](const TBytes& b) {
    // Only the unchanged signature verifies: DER has one encoding per value.
    if (c->Verify(digest, b, *key.PublicPoint)) {
      EXPECT_EQ(b, der);
    }
  });
}

TEST(ECFuzz, Ed25519Inputs) {
  const uint8_t seed[32] = {7};
  uint8_t pub[32];
  Ed25519PublicKey(seed, pub);
  const TBytes msg{'m'};
  const TBytes sig = Ed25519Sign(msg.data(), msg.size(), seed);
  Fuzz("ed25519 signature", sig, {}, [&](const TBytes& b) {
    EXPECT_EQ(Ed25519Verify(msg.data(), msg.size(), b.data(), b.size(), pub), b == sig);
  });
  Fuzz("ed25519 key", TBytes(pub, pub + 32), {}, [&](const TBytes& b) {
    if (b.size() != 32) return;
    EXPECT_EQ(Ed25519Verify(msg.data(), msg.size(), sig.data(), sig.size(), b.data()), b == TBytes(pub, pub + 32));
  });
}
