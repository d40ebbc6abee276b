// What the TLS layer needs of a certificate and its key: the DER encoding
// it sends, the key's algorithm and size, the padding of the certificate's
// own signature (for the RSA-PSS scheme choice), and signing and checking a
// digest with the key. The key store's certificate class is adapted to this
// interface; TLS code never reaches past it.
//
// Received certificates are made through the importer installed with
// SetTlsCertificateImporter (the key store installs one when it starts);
// without an importer every received certificate is refused as malformed.
//
// Invariants: an object is immutable once made and may be shared between a
// handshake and the session it produced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "crypto/JxAlgorithmKinds.h"
#include "transport/JxUtils.h"

namespace zq {

// Padding modes of the key operations: the same one-byte codes as the key
// store's.
enum : uint8_t {
  kPaddingPKCS1Signature = 0,
  kPaddingPKCS1Encryption = 1,
  kPaddingPSS = 3,
  kPaddingNone = 4,
};

class TJxTlsCertificate {
 public:
  virtual ~TJxTlsCertificate() = default;

  virtual TBytes GetRawData() const = 0;
  virtual TJxAsymmetricAlgorithm KeyAlgorithm() const = 0;
  virtual int KeyBitCount() const = 0;
  virtual bool HasPrivateKey() const = 0;
  // kPaddingPKCS1Signature, kPaddingPSS or kPaddingNone (ECDSA, Ed25519).
  virtual uint8_t SignaturePadding() const = 0;
  // Signs a digest of the given hash kind (hkNone: the data as it is) with
  // the padding; PSS uses the hash as MGF1 hash and its digest size as salt
  // length. Raises EJxError when the key cannot sign.
  virtual TBytes SignHash(const TBytes& hash, TJxHashKind hashKind, uint8_t padding) const = 0;
  virtual bool VerifyHash(const TBytes& hash, const TBytes& signature, TJxHashKind hashKind,
                          uint8_t padding) const = 0;
};

using TJxTlsCertificateImporter = std::function<std::shared_ptr<TJxTlsCertificate>(const uint8_t* der, size_t size)>;

// Installs the importer of received certificates (null removes it).
void SetTlsCertificateImporter(TJxTlsCertificateImporter importer);
// A certificate from its DER encoding; EJxError(seInvalidMessage) when
// there is no importer or the importer refuses the bytes.
std::shared_ptr<TJxTlsCertificate> ImportTlsCertificate(const uint8_t* der, size_t size);

}  // namespace zq
