// SSH public-key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1,
// RFC 8709) read into a key object, and signature checks in the SSH
// signature forms: what the key exchange needs of a server's host key.
//
//   ssh-rsa              mpint e, mpint n
//   ssh-dss              mpint p, q, g, y
//   ecdsa-sha2-<curve>   string curve name, string Q (0x04 || X || Y)
//   ssh-ed25519          string A (32 bytes)
//
// Invariants: a blob is read whole: an unknown type, an inner curve name
// that differs from the type's, a point off its curve, a value that does
// not decode or bytes left over raise EJxError seBadKeyData ("bad SSH
// public-key blob: ...") and leave the key without data.
#pragma once

#include <span>
#include <string>

#include "pki/JxKey.h"

namespace zq {

class TSshKeyBlob {
 public:
  TSshKeyBlob() = delete;
  // The key type name at the start of a blob (seBadKeyData when there is
  // none).
  static std::string TypeName(std::span<const uint8_t> blob);
  // Fills key from a blob; an EC key is switched to the SSH signature form
  // (mpint r, mpint s).
  static void Import(TJxKey& key, std::span<const uint8_t> blob);
  // The fingerprint of a blob as OpenSSH shows it: "SHA256:" and the
  // unpadded Base64 of the blob's SHA-256.
  static std::string Fingerprint(std::span<const uint8_t> blob);
  // Whether signature (the bytes inside the SSH signature blob) is a valid
  // signature of data under key with the digest hash (hkNone: the key's
  // own SSH digest by algorithm and curve).
  static bool Verify(TJxKey& key, const TBytes& data, const TBytes& signature, TJxHashKind hash);
};

}  // namespace zq
