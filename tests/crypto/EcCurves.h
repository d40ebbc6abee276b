// Curve objects for the elliptic-curve tests, built from the SEC 2
// parameters that openssl prints (tests/vectors/ec/curves.json), and the
// digests by name.
#pragma once

#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "HashByName.h"
#include "common/Vectors.h"
#include "crypto/JxECCryptography.h"

namespace zqtest {

inline const json& CurveRecords() {
  static const json curves = LoadVectors("ec/curves.json").at("curves");
  return curves;
}

// The named curve as a prime- or binary-field object (T chooses a test
// subclass of the class the record calls for).
template <class TFp = zq::TJxECCryptographyFp, class TF2m = zq::TJxECCryptographyF2m>
std::unique_ptr<zq::TJxECCryptographyBI> MakeCurve(const std::string& name) {
  const json& c = CurveRecords().at(name);
  std::unique_ptr<zq::TJxECCryptographyBI> k;
  if (c.at("binary").get<bool>())
    k = std::make_unique<TF2m>();
  else
    k = std::make_unique<TFp>();
  k->SetParameters(c.at("field_size").get<int>(), c.at("p").get<std::string>(), c.at("a").get<std::string>(),
                   c.at("b").get<std::string>(), c.at("gx").get<std::string>(), c.at("gy").get<std::string>(),
                   c.at("n").get<std::string>(), true);
  return k;
}

inline zq::TBytes Digest(const std::string& hash, const zq::TBytes& msg) {
  zq::TRef<zq::THashAlgorithm> h(HashByName(hash)->Create());
  return h->ComputeHash(msg);
}

}  // namespace zqtest
