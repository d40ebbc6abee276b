// ECDH and ECDSA against every Wycheproof ecdh_* and ecdsa_* case (peer
// keys arrive as DER SubjectPublicKeyInfo, some with explicit curve
// parameters, read here through the ASN.1 engine in strict DER), and
// python3-cryptography and the openssl command line as oracles both ways on
// P-256, P-384, P-521, secp256k1 and the binary sect283k1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "BigIntegerText.h"
#include "EcCurves.h"
#include "EcOracle.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "crypto/JxECCryptography.h"

using namespace zq;
using namespace zqtest;

namespace {

// --- SubjectPublicKeyInfo through the ASN.1 engine (strict DER) -----------------

struct TSpkiError {};

// An INTEGER node's value; a negative one (top bit set) is no parameter.
TBigInteger Unsigned(TJxLexemInfo* node) {
  const auto c = node->Content();
  if (c.empty() || (c[0] & 0x80)) throw TSpkiError();
  return TBigInteger::CreateFromBytes(c.data(), c.size());
}

struct TSpki {
  std::string curveOid;  // named curve, or empty
  TBytes point;          // the BIT STRING's contents
  bool explicitParams = false;
  TBigInteger p, a, b, n, cofactor;  // explicit prime-field parameters
  TBytes base;
};

TSpki ReadSpki(const TBytes& der) {
  TSpki s;
  TJxASN1Compiler key;
  if (!key.Parse(asn1_EC_PUBLIC_KEY_DESC, der, TJxASN1Mode::StrictDER)) throw TSpkiError();
  // The outer "Algorithm" is the AlgorithmIdentifier, the inner one its OID.
  if (key.GetLexem("Algorithm")->GetItem("Algorithm")->GetAsOID() != "1.2.840.10045.2.1") throw TSpkiError();
  TJxLexemInfo* params = key.GetLexem("Parameters");
  if (params->IsNull()) throw TSpkiError();
  TJxASN1Compiler ecp;
  if (!ecp.Parse(asn1_EC_DOMAIN_PARAMS_DESC, params->GetEncodedValue(), TJxASN1Mode::StrictDER))
    throw TSpkiError();
  // Only the chosen alternative of the CHOICE can be found.
  if (TJxLexemInfo* named = ecp.Tree()->FindInside("Named")) {
    s.curveOid = named->GetAsOID();
  } else if (ecp.Tree()->FindInside("Specified")) {
    s.explicitParams = true;
    if (Unsigned(ecp.GetLexem("Version")).BitCount() != 1) throw TSpkiError();
    if (ecp.GetLexem("FieldType")->GetAsOID() != "1.2.840.10045.1.1") throw TSpkiError();  // prime fields
    s.p = Unsigned(ecp.GetLexem("PrimeP"));
    s.a = TBigInteger::CreateFromBytes(ecp.GetLexem("A")->GetAsBytes());
    s.b = TBigInteger::CreateFromBytes(ecp.GetLexem("B")->GetAsBytes());
    s.base = ecp.GetLexem("Base")->GetAsBytes();
    s.n = Unsigned(ecp.GetLexem("Order"));
    // RFC 3279 2.3.5 requires the cofactor.
    if (ecp.GetLexem("Cofactor")->IsNull()) throw TSpkiError();
    s.cofactor = Unsigned(ecp.GetLexem("Cofactor"));
  } else {
    throw TSpkiError();
  }
  const auto bits = key.GetLexem("SubjectPublicKey")->Content();
  if (bits.empty() || bits[0] != 0) throw TSpkiError();
  s.point.assign(bits.begin() + 1, bits.end());
  return s;
}

const std::map<std::string, std::string>& CurveOids() {
  static const std::map<std::string, std::string> oids = {
      {"secp256r1", "1.2.840.10045.3.1.7"}, {"secp384r1", "1.3.132.0.34"}, {"secp521r1", "1.3.132.0.35"},
      {"secp256k1", "1.3.132.0.10"},        {"sect283k1", "1.3.132.0.16"}, {"sect571r1", "1.3.132.0.39"}};
  return oids;
}

// The peer's public point if its key names this curve, by OID or by
// explicit parameters equal to the curve's own (with the cofactor 1).
std::unique_ptr<TJxCustomECPoint> PeerPoint(const TJxECCryptographyBI& curve, const std::string& name,
                                            const TBytes& spkiDer) {
  const TSpki s = ReadSpki(spkiDer);
  if (s.explicitParams) {
    if (!s.p.IsEqual(*curve.P) || !s.a.IsEqual(*curve.A) || !s.b.IsEqual(*curve.B) || !s.n.IsEqual(*curve.N) ||
        s.base != curve.EncodePoint(*curve.G) || !s.cofactor.IsEqual(TBigInteger::CreateFromInt64(1)))
      throw TSpkiError();
  } else if (s.curveOid != CurveOids().at(name)) {
    throw TSpkiError();
  }
  auto p = curve.DecodePoint(s.point);
  if (static_cast<const TJxECPointBI&>(*p).IsInfinity()) throw TSpkiError();
  return p;
}

std::string Result(const json& t) { return t.at("result").get<std::string>(); }

}  // namespace

// Acceptable cases: compressed points and BER-encoded keys are refused,
// explicit parameters are refused unless they equal the curve's own with
// cofactor 1 (none of the files' explicit ones do), and the low-order
// points of the binary curves are used as any other point on the curve
// (their products, when not the point at infinity, match the files).
TEST(ECDHWycheproof, EveryCase) {
  for (const char* name : {"secp256r1", "secp384r1", "secp521r1", "secp256k1", "sect283k1", "sect571r1"}) {
    SCOPED_TRACE(name);
    const json v = LoadVectors(std::string("wycheproof/ecdh_") + name + "_test.json");
    auto curve = MakeCurve(name);
    int counts[3] = {};  // valid, invalid, acceptable accepted
    for (const auto& g : v.at("testGroups"))
      for (const auto& t : g.at("tests")) {
        std::string shared;
        try {
          auto peer = PeerPoint(*curve, name, FromHex(t.at("public").get<std::string>()));
          auto product = curve->MulPoint(*peer, H(t.at("private")));
          shared = ToHex(curve->IntegerToFieldBytes(*static_cast<const TJxECPointBI&>(*product).X));
        } catch (const TSpkiError&) {
        } catch (const EJxError&) {  // malformed DER, or a point the curve refuses
        }
        const std::string result = Result(t);
        if (result == "valid") {
          EXPECT_EQ(shared, t.at("shared").get<std::string>()) << "tcId " << t.at("tcId") << " " << t.at("comment");
          ++counts[0];
        } else if (result == "invalid") {
          EXPECT_EQ(shared, "") << "tcId " << t.at("tcId") << " " << t.at("comment");
          ++counts[1];
        } else if (!shared.empty()) {
          EXPECT_EQ(shared, t.at("shared").get<std::string>()) << "tcId " << t.at("tcId");
          ++counts[2];
        }
      }
    EXPECT_GT(counts[0], 10);
    EXPECT_GT(counts[1], 10);
  }
}

TEST(ECDSAWycheproof, EveryCase) {
  for (const auto& [file, name, hash] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ecdsa_secp256r1_sha256", "secp256r1", "sha256"},
           {"ecdsa_secp384r1_sha384", "secp384r1", "sha384"},
           {"ecdsa_secp521r1_sha512", "secp521r1", "sha512"},
           {"ecdsa_secp256k1_sha256", "secp256k1", "sha256"}}) {
    SCOPED_TRACE(file);
    const json v = LoadVectors("wycheproof/" + file + "_test.json");
    auto curve = MakeCurve(name);
    int valid = 0, invalid = 0;
    for (const auto& g : v.at("testGroups")) {
      std::unique_ptr<TJxCustomECPoint> pub;
      try {
        pub = curve->DecodePoint(FromHex(g.at("publicKey").at("uncompressed").get<std::string>()));
      } catch (const EJxError&) {
      }
      for (const auto& t : g.at("tests")) {
        bool ok = false;
        try {
          ok = pub && curve->Verify(Digest(hash, FromHex(t.at("msg").get<std::string>())),
                                    FromHex(t.at("sig").get<std::string>()), *pub);
        } catch (const EJxError& e) {
          EXPECT_EQ(e.ErrorCode(), seWrongDataFormat) << "tcId " << t.at("tcId");
        }
        EXPECT_EQ(ok, Result(t) == "valid") << "tcId " << t.at("tcId") << " " << t.at("comment");
        (Result(t) == "valid" ? valid : invalid)++;
      }
    }
    EXPECT_GT(valid, 100);
    EXPECT_GT(invalid, 200);
  }
}

// Our keys, products and signatures against python3-cryptography and
// openssl, both ways.
TEST(ECDifferential, PythonAndOpenssl) {
  std::mt19937_64 rng(256);
  const auto randomBytes = [&](size_t n) {
    TBytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (const auto& [name, hash] : std::vector<std::pair<std::string, std::string>>{
           {"secp256r1", "sha256"}, {"secp384r1", "sha384"}, {"secp521r1", "sha512"},
           {"secp256k1", "sha256"}, {"sect283k1", "sha256"}}) {
    SCOPED_TRACE(name);
    auto c = MakeCurve(name);
    struct Case {
      TJxECKeyData a, b;
      TBytes msg, digest, sig, shared;
    };
    std::vector<Case> cases(3);
    std::vector<std::string> req;
    for (auto& k : cases) {
      c->GenerateKeyPair(k.a, nullptr);
      c->GenerateKeyPair(k.b, nullptr);
      k.msg = randomBytes(1 + rng() % 100);
      k.digest = Digest(hash, k.msg);
      c->Sign(k.digest, k.a.PrivateKey, nullptr, k.sig);
      auto s = c->MulPoint(*k.b.PublicPoint, k.a.PrivateKey);
      k.shared = c->IntegerToFieldBytes(*static_cast<const TJxECPointBI&>(*s).X);
      const std::string da = std::get<TBigInteger>(k.a.PrivateKey).ToStringRadix(16);
      const std::string db = std::get<TBigInteger>(k.b.PrivateKey).ToStringRadix(16);
      const std::string qa = ToHex(c->EncodePoint(*k.a.PublicPoint)), qb = ToHex(c->EncodePoint(*k.b.PublicPoint));
      req.push_back("ecpub " + name + " " + da);
      req.push_back("ecdh " + name + " " + db + " " + qa);
      req.push_back("ossl_ecdh " + name + " " + db + " " + qa);
      req.push_back("ecdsaverify " + name + " " + hash + " " + qa + " " + ToHex(k.msg) + " " + ToHex(k.sig));
      req.push_back("ossl_ecdsaverify " + name + " " + qa + " " + ToHex(k.digest) + " " + ToHex(k.sig));
      req.push_back("ecdsasign " + name + " " + hash + " " + db + " " + ToHex(k.msg));
      req.push_back("ossl_ecdsasign " + name + " " + db + " " + ToHex(k.digest));
    }
    const auto out = AskEcOracle(req);
    ASSERT_EQ(out.size(), req.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& k = cases[i];
      const std::string* o = &out[7 * i];
      EXPECT_EQ(o[0], ToHex(c->EncodePoint(*k.a.PublicPoint)));
      EXPECT_EQ(o[1], ToHex(k.shared));
      EXPECT_EQ(o[2], ToHex(k.shared));
      EXPECT_EQ(o[3], "1");
      EXPECT_EQ(o[4], "1");
      // Their signatures (random nonces, DER) verify here; a changed digest
      // does not.
      for (int j : {5, 6}) {
        EXPECT_TRUE(c->Verify(k.digest, FromHex(o[j]), *k.b.PublicPoint)) << o[j];
        TBytes other = k.digest;
        other[0] ^= 1;
        EXPECT_FALSE(c->Verify(other, FromHex(o[j]), *k.b.PublicPoint));
      }
    }
  }
}
