// The parameter sets a TJxKey holds, shared by the key object's units (life
// cycle, imports, operations). Not for other users: they go through TJxKey.
//
// Invariants: every value is owned and null when absent. The Montgomery
// moduli and the RSA blinding pair are caches derived from the values,
// built under the key's lock on first use and dropped with the data.
#pragma once

#include <memory>

#include "crypto/JxBigInteger.h"
#include "crypto/JxMontgomery.h"
#include "pki/JxKey.h"

namespace zq {

struct TJxKey::TRSAData {
  std::unique_ptr<TBigInteger> D, P, Q, U, DP, DQ, PubExp, PubMod;
  // An RSASSA-PSS key (id-RSASSA-PSS, RFC 4055): PSS signatures only,
  // within PSSBound (its HashAlgorithm hkNone when the key names no
  // parameters). PSSParamsDer: the parameters as the key file held them
  // (empty when absent), written back as they came.
  bool PSSOnly = false;
  TJxPSSParams PSSBound;
  TBytes PSSParamsDer;
  std::unique_ptr<TMontgomeryModulus> MontN, MontP, MontQ;
  std::unique_ptr<TBigInteger> BlindA, BlindAInverse;  // r^e and r^-1 mod n
  int BlindUses = 0;
};

struct TJxKey::TDSAData {
  std::unique_ptr<TBigInteger> X, G, P, Q, Y;
  std::unique_ptr<TMontgomeryModulus> MontP;
};

inline std::unique_ptr<TBigInteger> CopyBigInteger(const std::unique_ptr<TBigInteger>& v) {
  return v ? std::make_unique<TBigInteger>(*v) : nullptr;
}

}  // namespace zq
