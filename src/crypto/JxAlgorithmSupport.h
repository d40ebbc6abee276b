// CipherFactory: the one place where the secure library turns algorithm
// identifiers into objects and names. It creates cipher, digest and HMAC
// objects from the algorithm enumerations, answers their key, block, IV and
// digest sizes, and translates between the enumerations and the SSH-2
// algorithm names (ciphers, MACs, key exchange, host keys, signatures,
// compression) and the OIDs of digests, signature algorithms and ciphers.
//
// Invariants: no state; every operation is a class function and may run on
// any thread. Created objects belong to the caller. SSH names compare whole,
// with ASCII letters folded (nothing else); OIDs compare as exact dotted
// text. An out-of-range value or an unknown name raises EJxError with the
// code each operation names; no partial object is ever returned. Key
// lengths are checked by the cipher when the key is set, not here.
//
// Vendor-suffixed SSH names are the exact strings their defining
// implementation publishes (OpenSSH's "@openssh.com" names, and libssh's
// name of curve25519-sha256 that RFC 8731 records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "support/RefCounted.h"
#include "transport/JxUtils.h"

namespace zq {

// SSH compression methods SSHNameToCompression answers.
enum : uint8_t { kSSHCompressionNone = 0, kSSHCompressionZlib = 1, kSSHCompressionDelayedZlib = 2 };

class CipherFactory {
 public:
  CipherFactory() = delete;

  // --- objects ---------------------------------------------------------------
  // Mode first, then the key, then the IV (an empty IV leaves it unset).
  static TRef<TSymmetricAlgorithm> CreateCipher(TJxSymmetricAlgorithm algorithm, const TBytes& key, const TBytes& iv);
  // A cipher of the kind in that mode, without key or IV;
  // seInvalidCipherAlgorithm for an unknown kind.
  static TRef<TSymmetricAlgorithm> CreateCipherByKind(uint8_t kind, uint8_t mode);
  // seInvalidHashAlgorithm for hkNone and unknown kinds.
  static TRef<THashAlgorithm> CreateHash(uint8_t kind);
  static THashClass GetHashClass(uint8_t kind);
  static TRef<THMAC> CreateHMAC(TJxHMACAlgorithm algorithm, const TBytes& key);

  // --- sizes (bytes) ---------------------------------------------------------
  static int32_t GetKeySize(TJxSymmetricAlgorithm algorithm);
  static int32_t GetBlockSize(TJxSymmetricAlgorithm algorithm);
  static int32_t GetIVSize(TJxSymmetricAlgorithm algorithm);
  static int32_t GetHMACSize(TJxHMACAlgorithm algorithm);
  // 0 for hkNone.
  static int32_t GetHashSize(uint8_t kind);

  // --- SSH names ---------------------------------------------------------------
  static std::string_view CipherToSSHName(TJxSymmetricAlgorithm algorithm);
  static TJxSymmetricAlgorithm SSHNameToCipher(std::string_view name);
  static std::string_view HMACToSSHName(TJxHMACAlgorithm algorithm);
  static TJxHMACAlgorithm SSHNameToHMAC(std::string_view name);
  // keCurve25519Sha256 gives both of its names as one name-list.
  static std::string_view KeyExchangeToSSHName(TJxKeyExchangeAlgorithm algorithm);
  static TJxKeyExchangeAlgorithm SSHNameToKeyExchange(std::string_view name);
  static uint8_t SSHNameToCompression(std::string_view name);

  static std::string_view HostKeyAlgorithmToSSHName(TJxAsymmetricAlgorithm algorithm);
  // EC: "ecdsa-sha2-" and the curve's SSH name ("ssh-ed25519" alone for
  // x25519); without the prefix, the curve's SSH name.
  static std::string KeyTypeToSSHName(TJxAsymmetricAlgorithm algorithm, TJxECName curve, bool withPrefix = true);
  static std::string_view GetDefaultHostKeyAlgorithms(TJxAsymmetricAlgorithm algorithm);
  static TJxHashKind GetSSHSignatureHash(TJxAsymmetricAlgorithm algorithm, TJxECName curve);
  static TJxAsymmetricAlgorithm SSHNameToAsymmetricAlgorithm(std::string_view name);
  // SHA-1 for every name it does not know (no error).
  static TJxHashKind SSHSignatureNameToHash(std::string_view name);
  static std::string_view AsymmetricAlgorithmToName(TJxAsymmetricAlgorithm algorithm);
  static std::string_view HashAlgorithmToName(uint8_t kind);

  // --- OIDs ----------------------------------------------------------------------
  // Empty text: hkNone; seUnknownHashAlgorithm for others.
  static TJxHashKind OIDToHashAlgorithm(std::string_view oid);
  static std::string_view HashAlgorithmToOID(TJxHashKind kind);
  // Empty text: skNone; seUnknownSignatureAlgorithm for others.
  static TJxSignatureKind OIDToSignatureAlgorithm(std::string_view oid);
  static std::string_view SignatureAlgorithmToOID(TJxSignatureKind kind);
  // hkNone for the kinds that imply no digest (rsaEncryption, PSS, DSA and
  // the ECDSA kinds: the CMS reader takes the digest OID then).
  static TJxHashKind SignatureAlgorithmToHash(uint8_t kind);
  static TJxSymmetricAlgorithm OIDToCipher(std::string_view oid);
  static std::string_view CipherToOID(TJxSymmetricAlgorithm algorithm);
};

}  // namespace zq
