// The values of an RSA private key in its PKCS#1 DER form ("RSA PRIVATE
// KEY"), read with the ASN.1 engine, for the tests and the benchmark that
// take their keys from openssl. Header only, without the test harness.
#pragma once

#include "crypto/JxASN1.h"
#include "pki/JxKey.h"

namespace zqtest {

inline zq::TBigInteger BigOf(zq::TJxLexemInfo* node) {
  return zq::TBigInteger::CreateFromBytes(node->GetAsBigInteger());
}

// False when the bytes are not an RSAPrivateKey. DP and DQ are read too
// (the import recomputes them anyway).
inline bool RSAParametersFromPKCS1(const zq::TBytes& der, zq::TJxRSAParameters& p) {
  zq::TJxASN1Compiler asn;
  if (!asn.Parse(zq::asn1_RSA_PRIVATE_KEY_PKCS1_DESC, der)) return false;
  p.PubMod = BigOf(asn.GetLexem("PubMod"));
  p.PubExp = BigOf(asn.GetLexem("PubExp"));
  p.D = BigOf(asn.GetLexem("D"));
  p.P = BigOf(asn.GetLexem("P"));
  p.Q = BigOf(asn.GetLexem("Q"));
  p.DP = BigOf(asn.GetLexem("DP"));
  p.DQ = BigOf(asn.GetLexem("DQ"));
  p.U = BigOf(asn.GetLexem("U"));
  return true;
}

}  // namespace zqtest
