// The X.509 adaptation of the TLS certificate interface and the importer of
// received certificates (see JxTlsCertificate.h).
#include "tls/JxTlsCertificate.h"

#include <mutex>

#include "pki/JxCertificate.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxECCryptography.h"
#include "pki/JxKey.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

std::mutex gImporterLock;
TJxTlsCertificateImporter gImporter;
const TProcessLockEntry kImporterLockEntry(gImporterLock, TProcessLockRank::TlsCertificateImporter);

std::shared_ptr<TJxTlsCertificate> ImportX509(const uint8_t* der, size_t size) {
  return TJxTlsX509Certificate::FromDer(der, size);
}

// The PSS settings of a TLS scheme: MGF1 with the message hash, a salt as
// long as the digest (RFC 8446 4.2.3).
TJxPSSParams TlsPss(TJxHashKind hashKind) {
  TJxPSSParams p;
  p.HashAlgorithm = p.MGFHashAlgorithm = hashKind;
  const TRef<THashAlgorithm> digest(HashKindClass(hashKind)->Create());
  p.SaltLength = digest->GetHashSize();
  return p;
}

void SetTlsPss(TJxKey& key, TJxHashKind hashKind) {
  const TJxPSSParams p = TlsPss(hashKind);
  key.PSSParams().Assign(&p);
}

// The Curve25519 mode of an EC key (X25519 or Ed25519); -1 for a key on a
// prime curve.
int Curve25519Mode(TJxKey& key) {
  const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(key.GetECCryptography().get());
  return x ? x->Mode : -1;
}

// Whether an EC key takes a signature over input of the hash kind: an
// Ed25519 key signs the content itself (hkNone) and nothing else, an ECDSA
// key only digests, an X25519 key nothing. Without this an Ed25519 key
// would sign a digest under an ECDSA scheme, or a prime-curve key take the
// content as a digest.
bool EcKeyTakes(TJxKey& key, TJxHashKind hashKind) {
  const int mode = Curve25519Mode(key);
  if (mode == TJxECCryptographyX25519::kModeX25519) return false;
  return (mode == TJxECCryptographyX25519::kModeEd25519) == (hashKind == hkNone);
}

}  // namespace

// --- the X.509 adaptation ------------------------------------------------------------

TJxTlsX509Certificate::TJxTlsX509Certificate(TJxCertificate* certificate, bool owned)
    : certificate_(certificate), owned_(owned) {}

TJxTlsX509Certificate::~TJxTlsX509Certificate() {
  if (owned_) delete certificate_;
}

std::shared_ptr<TJxTlsX509Certificate> TJxTlsX509Certificate::FromDer(const uint8_t* der, size_t size) {
  auto c = std::make_unique<TJxCertificate>();
  c->SetRawData(TBytes(der, der + size));
  // Unknown key algorithms and explicit curve parameters fail here, before
  // the certificate is used for anything.
  c->GetKey();
  return std::shared_ptr<TJxTlsX509Certificate>(new TJxTlsX509Certificate(c.release(), true));
}

std::shared_ptr<TJxTlsX509Certificate> TJxTlsX509Certificate::Wrap(TJxCertificate* certificate) {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  return std::shared_ptr<TJxTlsX509Certificate>(new TJxTlsX509Certificate(certificate, false));
}

TBytes TJxTlsX509Certificate::GetRawData() const { return certificate_->GetRawData(); }

TJxAsymmetricAlgorithm TJxTlsX509Certificate::KeyAlgorithm() const { return certificate_->GetKey()->GetAlgorithm(); }

TJxTlsSignatureKey TJxTlsX509Certificate::SignatureKey() const {
  TJxKey* key = certificate_->GetKey();
  if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaRSA && certificate_->IsPSSKey())
    return TJxTlsSignatureKey::RSAPSS;
  if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaEC) return TJxTlsCertificate::SignatureKey();
  switch (Curve25519Mode(*key)) {
    case TJxECCryptographyX25519::kModeEd25519: return TJxTlsSignatureKey::Ed25519;
    case TJxECCryptographyX25519::kModeX25519: return TJxTlsSignatureKey::None;
    default: return TJxTlsSignatureKey::ECDSA;
  }
}

TJxHashKind TJxTlsX509Certificate::PSSKeyHash() const {
  TJxPSSParams restriction;
  if (!certificate_->IsPSSKey(&restriction)) return hkNone;
  if (restriction.HashAlgorithm == hkNone) certificate_->GetKey()->IsPSSKey(&restriction);
  return static_cast<TJxHashKind>(restriction.HashAlgorithm);
}

bool TJxTlsX509Certificate::PrivateKeyPermits(const TJxSignatureSchemeInfo& info) const {
  TJxKey* key = certificate_->GetKey();
  if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaRSA || !key->IsPSSKey()) return true;
  return info.Padding == TJxSchemePadding::PSS && key->PermitsPSS(TlsPss(info.Hash));
}

bool TJxTlsX509Certificate::PSSKeyPermits(TJxHashKind hash) const {
  try {
    TJxPSSParams restriction;
    return certificate_->IsPSSKey(&restriction) && restriction.Permits(TlsPss(hash));
  } catch (const Exception&) {
    return false;
  }
}

int TJxTlsX509Certificate::KeyBitCount() const { return certificate_->GetKey()->GetBitCount(); }

bool TJxTlsX509Certificate::HasPrivateKey() const { return certificate_->GetKey()->GetIsPrivate(); }

uint8_t TJxTlsX509Certificate::SignaturePadding() const {
  return certificate_->GetSignatureAlgorithm().PaddingMode();
}

TBytes TJxTlsX509Certificate::SignHash(const TBytes& hash, TJxHashKind hashKind, uint8_t padding) const {
  TJxKey* key = certificate_->GetKey();
  // The PSS settings live in the key: set and used under its lock.
  std::lock_guard<std::recursive_mutex> guard(key->ItemLock());
  // The key's ECDSA signatures are the DER SEQUENCE TLS sends.
  if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC) {
    if (!EcKeyTakes(*key, hashKind)) throw EJxError(seInvalidPublicKeyAlgorithm);
    return key->SignHash(hash, hashKind, pmPKCS1Signature);
  }
  if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaRSA) throw EJxError(seInvalidPublicKeyAlgorithm);
  if (padding == kPaddingPSS) {
    SetTlsPss(*key, hashKind);
    return key->SignHash(hash, hashKind, pmPSS);
  }
  return key->SignHash(hash, hashKind, pmPKCS1Signature);
}

bool TJxTlsX509Certificate::VerifyHash(const TBytes& hash, const TBytes& signature, TJxHashKind hashKind,
                                       uint8_t padding) const {
  try {
    TJxKey* key = certificate_->GetKey();
    std::lock_guard<std::recursive_mutex> guard(key->ItemLock());
    if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC)
      return EcKeyTakes(*key, hashKind) && key->VerifyHash(hash, signature, hashKind, pmPKCS1Signature);
    if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaRSA) return false;
    if (padding == kPaddingPSS) {
      SetTlsPss(*key, hashKind);
      return key->VerifyHash(hash, signature, hashKind, pmPSS);
    }
    return key->VerifyHash(hash, signature, hashKind, pmPKCS1Signature);
  } catch (const Exception&) {
    // A malformed signature is a signature that does not verify.
    return false;
  }
}

TBytes TJxTlsCertificate::EncryptPKCS1(const TBytes&) const { throw EJxError(seInvalidPublicKeyAlgorithm); }

TJxTlsSignatureKey TJxTlsCertificate::SignatureKey() const {
  switch (KeyAlgorithm()) {
    case TJxAsymmetricAlgorithm::aaRSA: return TJxTlsSignatureKey::RSA;
    case TJxAsymmetricAlgorithm::aaEC: return TJxTlsSignatureKey::ECDSA;
    default: return TJxTlsSignatureKey::None;
  }
}

TBytes TJxTlsX509Certificate::EncryptPKCS1(const TBytes& data) const {
  TJxKey* key = certificate_->GetKey();
  // An RSASSA-PSS key signs and does nothing else (RFC 4055 1.2).
  if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaRSA || certificate_->IsPSSKey() || key->IsPSSKey())
    throw EJxError(seInvalidPublicKeyAlgorithm);
  return key->Encrypt(data, pmPKCS1);
}

TJxCertificate* X509Of(const TJxTlsCertificate* certificate) {
  const auto* x = dynamic_cast<const TJxTlsX509Certificate*>(certificate);
  return x ? &x->Certificate() : nullptr;
}

// --- the importer ----------------------------------------------------------------------

void SetTlsCertificateImporter(TJxTlsCertificateImporter importer) {
  std::lock_guard<std::mutex> g(gImporterLock);
  gImporter = std::move(importer);
}

std::shared_ptr<TJxTlsCertificate> ImportTlsCertificate(const uint8_t* der, size_t size) {
  TJxTlsCertificateImporter importer;
  {
    std::lock_guard<std::mutex> g(gImporterLock);
    importer = gImporter ? gImporter : TJxTlsCertificateImporter(&ImportX509);
  }
  std::shared_ptr<TJxTlsCertificate> c;
  try {
    c = importer(der, size);
  } catch (const EJxError& e) {
    if (e.ErrorCode() == seBrokenKey) throw;
    throw EJxError(seInvalidMessage);
  } catch (const std::exception&) {
    throw EJxError(seInvalidMessage);
  }
  if (!c) throw EJxError(seInvalidMessage);
  return c;
}

uint8_t SchemePaddingCode(TJxSchemePadding p) {
  switch (p) {
    case TJxSchemePadding::PKCS1: return kPaddingPKCS1Signature;
    case TJxSchemePadding::PSS: return kPaddingPSS;
    default: return kPaddingNone;
  }
}

bool SchemeKeyMatches(const TJxSignatureSchemeInfo& info, const TJxTlsCertificate& certificate) {
  const bool ed25519 = info.Scheme == TJxSSLSignatureScheme::ssEd25519;
  const bool pssScheme = info.Key == TJxSchemeKey::RSA && info.CertificatePadding == TJxSchemePadding::PSS;
  switch (certificate.SignatureKey()) {
    case TJxTlsSignatureKey::RSA:
      return info.Key == TJxSchemeKey::RSA && !pssScheme && certificate.PrivateKeyPermits(info);
    case TJxTlsSignatureKey::RSAPSS:
      return pssScheme && certificate.PSSKeyPermits(info.Hash) && certificate.PrivateKeyPermits(info);
    case TJxTlsSignatureKey::ECDSA: return info.Key == TJxSchemeKey::EC && !ed25519;
    case TJxTlsSignatureKey::Ed25519: return ed25519;
    default: return false;
  }
}

TBytes SchemeSignedInput(const TJxSignatureSchemeInfo& info, std::initializer_list<std::span<const uint8_t>> parts) {
  // Ed25519 hashes inside the signature (RFC 8032); TLS gives it the
  // content (RFC 8446 4.4.3, RFC 8422 5.4).
  if (info.Scheme == TJxSSLSignatureScheme::ssEd25519) {
    TBytes joined;
    for (auto p : parts) joined.insert(joined.end(), p.begin(), p.end());
    return joined;
  }
  THashClass c = HashKindClass(info.Hash);
  if (c == nullptr) throw EJxError(seInvalidHashAlgorithm);
  TRef<THashAlgorithm> h = c->Create();
  for (auto p : parts) h->HashCore(p.data(), 0, static_cast<int32_t>(p.size()));
  return h->HashFinal();
}

TJxSSLSignatureScheme PSSKeyScheme(const TJxTlsCertificate& certificate) {
  using S = TJxSSLSignatureScheme;
  const TJxHashKind h = certificate.PSSKeyHash();
  return h == hkSHA512 ? S::ssRSA_PSS_PSS_SHA512 : h == hkSHA384 ? S::ssRSA_PSS_PSS_SHA384 : S::ssRSA_PSS_PSS_SHA256;
}

const TJxSignatureSchemeInfo& SchemeInfo(TJxSSLSignatureScheme s) {
  return SignatureSchemeTable()[static_cast<size_t>(s)];
}

}  // namespace zq
