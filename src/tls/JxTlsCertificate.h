// What the TLS layer needs of a certificate and its key: the DER encoding
// it sends, the key's algorithm, kind (rsaEncryption or RSASSA-PSS for RSA)
// and size, the padding of the certificate's own signature, and signing
// and checking a digest with the key. The key store's certificate class is adapted to this
// interface; TLS code never reaches past it.
//
// TJxTlsX509Certificate is that adaptation: it holds a key-store certificate
// (its own, for one received from a peer; a storage's, for a local one).
// Received certificates are made through the importer (by default the
// X.509 adaptation; tests install others with SetTlsCertificateImporter).
//
// Signatures cross this interface in their TLS wire form: PKCS#1 and PSS
// blocks as they are, ECDSA as the DER SEQUENCE {r, s}, Ed25519 as its 64
// bytes. Ed25519 has no digest: its scheme hands the signed content over as
// it is (hash kind hkNone), and only an Ed25519 key takes it.
//
// Invariants: an object is immutable once made and may be shared between a
// handshake and the session it produced. A wrapped storage certificate
// must outlive every handshake that presents it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxCipherSuites.h"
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

// What a certificate's key signs with, finer than its algorithm: the RSA
// algorithm covers rsaEncryption keys and RSASSA-PSS keys (PSS only, with
// the rsa_pss_pss schemes, RFC 8446 4.2.3); the EC algorithm covers ECDSA
// on a prime curve, Ed25519, and X25519 keys, which sign nothing.
enum class TJxTlsSignatureKey : uint8_t { None, RSA, ECDSA, Ed25519, RSAPSS };

class TJxTlsCertificate;

// How a signature scheme meets the key operations, shared by every
// protocol version: the padding code of a scheme's padding, whether the
// certificate's key signs with the scheme (the PKCS#1 and rsa_pss_rsae
// schemes an rsaEncryption key, the rsa_pss_pss ones an RSASSA-PSS key
// whose parameters allow the scheme's hash, ECDSA schemes an ECDSA key,
// ed25519 an Ed25519 key; and what the private key's own binding allows,
// see PrivateKeyPermits), the scheme's table row,
// and what the scheme signs of the given parts: their digest with the
// scheme's hash, or for Ed25519 the parts themselves, joined.
uint8_t SchemePaddingCode(TJxSchemePadding p);
bool SchemeKeyMatches(const TJxSignatureSchemeInfo& info, const TJxTlsCertificate& certificate);
const TJxSignatureSchemeInfo& SchemeInfo(TJxSSLSignatureScheme s);
// The rsa_pss_pss scheme an RSASSA-PSS key signs with when the peer named
// none: the hash its parameters (the certificate's, else the private
// key's) bind it to, else SHA-256.
TJxSSLSignatureScheme PSSKeyScheme(const TJxTlsCertificate& certificate);
TBytes SchemeSignedInput(const TJxSignatureSchemeInfo& info, std::initializer_list<std::span<const uint8_t>> parts);

class TJxTlsCertificate {
 public:
  virtual ~TJxTlsCertificate() = default;

  virtual TBytes GetRawData() const = 0;
  virtual TJxAsymmetricAlgorithm KeyAlgorithm() const = 0;
  // By default RSA for RSA keys, ECDSA for EC keys, None otherwise.
  virtual TJxTlsSignatureKey SignatureKey() const;
  // The hash an RSASSA-PSS key's parameters bind it to; hkNone when any
  // (and for every other key).
  virtual TJxHashKind PSSKeyHash() const { return hkNone; }
  // Whether the key may make the PSS signature of a TLS scheme with this
  // hash (MGF1 with the same hash, a salt as long as the digest; RFC 8446
  // 4.2.3). By default: when PSSKeyHash is hkNone or that hash.
  virtual bool PSSKeyPermits(TJxHashKind hash) const {
    const TJxHashKind bound = PSSKeyHash();
    return bound == hkNone || bound == hash;
  }
  // Whether the private key itself lets the scheme be used: an RSASSA-PSS
  // key read as such makes PSS signatures only, within its own parameters,
  // whatever the certificate says. True by default and for every key
  // without such a binding.
  virtual bool PrivateKeyPermits(const TJxSignatureSchemeInfo&) const { return true; }
  virtual int KeyBitCount() const = 0;
  virtual bool HasPrivateKey() const = 0;
  // kPaddingPKCS1Signature, kPaddingPSS or kPaddingNone (ECDSA, Ed25519).
  virtual uint8_t SignaturePadding() const = 0;
  // Signs a digest of the given hash kind (hkNone: the data as it is; for
  // an EC key, only an Ed25519 key takes it, and an Ed25519 key takes
  // nothing else) with the padding; PSS uses the hash as MGF1 hash and its
  // digest size as salt length. Raises EJxError when the key cannot sign.
  virtual TBytes SignHash(const TBytes& hash, TJxHashKind hashKind, uint8_t padding) const = 0;
  virtual bool VerifyHash(const TBytes& hash, const TBytes& signature, TJxHashKind hashKind,
                          uint8_t padding) const = 0;
  // RSA encryption with PKCS#1 v1.5 padding (the RSA key exchange);
  // EJxError(seInvalidPublicKeyAlgorithm) for other keys.
  virtual TBytes EncryptPKCS1(const TBytes& data) const;
};

class TJxCertificate;

class TJxTlsX509Certificate : public TJxTlsCertificate {
 public:
  // A certificate decoded from DER and owned by this object (malformed
  // bytes raise the key store's error).
  static std::shared_ptr<TJxTlsX509Certificate> FromDer(const uint8_t* der, size_t size);
  // A storage's certificate, not owned.
  static std::shared_ptr<TJxTlsX509Certificate> Wrap(TJxCertificate* certificate);
  ~TJxTlsX509Certificate() override;

  TJxCertificate& Certificate() const { return *certificate_; }

  TBytes GetRawData() const override;
  TJxAsymmetricAlgorithm KeyAlgorithm() const override;
  TJxTlsSignatureKey SignatureKey() const override;
  TJxHashKind PSSKeyHash() const override;
  // By the key's whole parameters (hash, MGF1 hash, least salt, RFC 4055
  // 3.1); parameters that do not decode permit nothing.
  bool PSSKeyPermits(TJxHashKind hash) const override;
  bool PrivateKeyPermits(const TJxSignatureSchemeInfo& info) const override;
  int KeyBitCount() const override;
  bool HasPrivateKey() const override;
  uint8_t SignaturePadding() const override;
  TBytes SignHash(const TBytes& hash, TJxHashKind hashKind, uint8_t padding) const override;
  bool VerifyHash(const TBytes& hash, const TBytes& signature, TJxHashKind hashKind, uint8_t padding) const override;
  TBytes EncryptPKCS1(const TBytes& data) const override;

 private:
  TJxTlsX509Certificate(TJxCertificate* certificate, bool owned);
  TJxCertificate* certificate_;
  bool owned_;
};

// The key-store certificate behind a TLS certificate, or null when it is
// not an X.509 adaptation.
TJxCertificate* X509Of(const TJxTlsCertificate* certificate);

using TJxTlsCertificateImporter = std::function<std::shared_ptr<TJxTlsCertificate>(const uint8_t* der, size_t size)>;

// Installs the importer of received certificates (null restores the X.509
// adaptation).
void SetTlsCertificateImporter(TJxTlsCertificateImporter importer);
// A certificate from its DER encoding; EJxError(seInvalidMessage) when the
// importer refuses the bytes, the key's own error (seBrokenKey, with the
// reason) when they hold a key beyond the bounds of keys from outside.
std::shared_ptr<TJxTlsCertificate> ImportTlsCertificate(const uint8_t* der, size_t size);

}  // namespace zq
