// The small numbered algorithm kinds that the key, certificate, CMS, TLS
// and SSH code pass around as bytes: digests, the ciphers of password-based
// key-file encryption, and the signature and public-key algorithm
// identifiers of X.509 and CMS. Their numbers are part of stored data and of
// the tables that carry them; a value is only ever appended.
#pragma once

#include <cstdint>

namespace zq {

enum TJxHashKind : uint8_t {
  hkNone = 0,
  hkSHA1 = 1,
  hkSHA256 = 2,
  hkSHA512 = 3,
  hkSHA224 = 4,
  hkSHA384 = 5,
  hkMD5 = 6,
  hkMD4 = 7,
  hkMD2 = 8,
};
inline constexpr int kJxHashKindCount = 9;

// The three AES kinds make the same cipher class; the key set later fixes
// the key length.
enum TJxCipherKind : uint8_t {
  ckDES = 0,
  ckTripleDES = 1,
  ckBlowfish = 2,
  ckAES128 = 3,
  ckAES192 = 4,
  ckAES256 = 5,
  ckCast128 = 6,
  ckRC2 = 7,
  ckRC4 = 8,
};
inline constexpr int kJxCipherKindCount = 9;

enum TJxSignatureKind : uint8_t {
  skNone = 0,
  skRSA = 1,  // rsaEncryption (PKCS#1)
  skRSASSA_PSS = 2,
  skSHA1WithRSA = 3,
  skSHA256WithRSA = 4,
  skSHA224WithRSA = 5,
  skSHA512WithRSA = 6,
  skSHA384WithRSA = 7,
  skMD5WithRSA = 8,
  skMD4WithRSA = 9,
  skMD2WithRSA = 10,
  skDSA = 11,
  skDSAWithSHA1 = 12,
  skDSAWithSHA256 = 13,
  skDSAWithSHA224 = 14,
  skECDSAWithSHA1 = 15,
  skECDSAWithSHA224 = 16,
  skECDSAWithSHA256 = 17,
  skECDSAWithSHA384 = 18,
  skECDSAWithSHA512 = 19,
};
inline constexpr int kJxSignatureKindCount = 20;

}  // namespace zq
