// Password-based key derivation for the key files and PKCS#12: the chained
// digest of OpenSSL's EVP_BytesToKey (and PBKDF1), PBKDF2 (RFC 8018), the
// PKCS#12 derivation (RFC 7292 appendix B.2), OpenSSH's bcrypt_pbkdf, and
// the factory of password-based ciphers named by a PBES1, PBES2 or PKCS#12
// algorithm OID.
//
// Invariants: class functions only, no state; any thread. Passwords are
// narrow (UTF-8) text: their UTF-8 bytes feed every derivation but the
// PKCS#12 one, which takes the UTF-16 big-endian form with its two-byte
// terminator (a BMPString). Every buffer holding password material or
// derived key bytes is overwritten with zeros before it is freed, including
// the key handed to a cipher by CreatePBECipher. An iteration or round
// count below 1 is refused (seInvalidInputArgs).
//
// PBKDF2's pseudo-random function is a parameter. PBES2 parameters that name
// one (hmacWithSHA1/224/256/384/512) get it; parameters without one keep the
// rule the stored keys of this library were written with: HMAC-SHA-256 for
// keys of 32 bytes or more derived with 2048 iterations or more, HMAC-SHA-1
// otherwise (DefaultPBKDF2Hash).
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "support/RefCounted.h"
#include "support/SysUtils.h"

namespace zq {

// How the password-based schemes read their parameters where writers
// differ.
struct TJxPBEOptions {
  // The PKCS#12 schemes: an empty password is the empty BMPString (see
  // PKCS12KDF).
  bool EmptyPasswordAsText = false;
  // PBES2 parameters without a PRF: hmacWithSHA1, the default RFC 8018
  // gives (files of other writers, such as PKCS#12 files), instead of the
  // rule of this library's stored keys (DefaultPBKDF2Hash).
  bool StandardDefaultPRF = false;
};

class TJxKeyDerivationProcessor {
 public:
  TJxKeyDerivationProcessor() = delete;

  // The chained digest: Key := H^n(D), H^n(prev || D) (or H^n(D || prev)
  // when passwordFirst), ... cut to keyLength, where D is the password
  // followed by at most the first 8 salt bytes and H^n the digest applied
  // iterations times.
  static void DeriveKey(uint8_t hashKind, std::string_view password, TBytes& key, bool passwordFirst,
                        int32_t iterations, int32_t keyLength, const TBytes& salt);

  // PBKDF2 with HMAC over prfHash; hkNone picks DefaultPBKDF2Hash.
  static void PBKDF2(std::string_view password, const TBytes& salt, TBytes& key, int32_t iterations,
                     int32_t keyLength, uint8_t prfHash = hkNone);
  // The digest of PBKDF2 when nothing names one: SHA-256 for keys of at
  // least 32 bytes with at least 2048 iterations, SHA-1 otherwise.
  static uint8_t DefaultPBKDF2Hash(int32_t iterations, int32_t keyLength);
  // The digest of a PBES2 PRF OID (hmacWithSHA1 ... hmacWithSHA512);
  // seUnknownHashAlgorithm for any other.
  static uint8_t PRFOIDToHash(std::string_view oid);

  // purpose 0 key material (ID 1), 1 IV (ID 2), 2 MAC key (ID 3); another
  // purpose raises ArgumentException naming "KeyPurpose". An empty password
  // is no password at all (no bytes); with emptyAsText it is the empty
  // BMPString, its two-byte terminator alone, as some writers derive it.
  static void PKCS12KDF(uint8_t hashKind, std::string_view password, TBytes& key, int32_t keyLength,
                        int32_t iterations, int32_t purpose, const TBytes& salt, bool emptyAsText = false);

  // bcrypt_pbkdf: one bcrypt hash per round and per 32-byte block, the
  // blocks' bytes interleaved into the key.
  static void BCryptPBKDF(std::string_view password, const TBytes& salt, TBytes& key, int32_t keyLength,
                          int32_t rounds);
  // The 32-byte bcrypt hash of two SHA-512 digests.
  static TBytes BCryptHash(const TBytes& sha2Pass, const TBytes& sha2Salt);

  // A cipher with key and IV set for the password-based scheme of the OID
  // and its DER parameters; null when the OID is not supported or the
  // parameters do not decode. A PBES2 cipher OID other than AES-CBC or
  // DES-EDE3-CBC raises seCipherNotSupported.
  static TRef<TSymmetricAlgorithm> CreatePBECipher(std::string_view algorithmOID, const TBytes& parameters,
                                                   std::string_view password, const TJxPBEOptions& options = {});
};

}  // namespace zq
