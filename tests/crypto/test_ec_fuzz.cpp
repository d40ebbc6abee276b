// Bounded mutation fuzzing of the elliptic-curve parsers of outside input:
// point decoding (prime, binary, Curve25519), DER and SSH signatures, and
// Ed25519 keys and signatures. Every mutant must give a result or an
// EJxError with the documented code; nothing else may escape, and nothing
// may crash (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "EcCurves.h"
#include "common/MutationFuzz.h"
#include "crypto/JxCurve25519.h"
#include "crypto/JxECCryptography.h"

using namespace zq;
using namespace zqtest;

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
