// The X.509 adaptation of the TLS certificate interface and the importer of
// received certificates (see JxTlsCertificate.h).
#include "tls/JxTlsCertificate.h"

#include <mutex>

#include "pki/JxCertificate.h"
#include "crypto/JxCipherSuites.h"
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

// The key's PSS settings for a TLS scheme: MGF1 with the message hash, a
// salt as long as the digest (RFC 8446 4.2.3).
void SetTlsPss(TJxKey& key, TJxHashKind hashKind) {
  TJxPSSParams& p = key.PSSParams();
  p.HashAlgorithm = p.MGFHashAlgorithm = hashKind;
  const TRef<THashAlgorithm> digest(HashKindClass(hashKind)->Create());
  p.SaltLength = digest->GetHashSize();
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
  if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC) return key->SignHash(hash, hashKind, pmPKCS1Signature);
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
    if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC) return key->VerifyHash(hash, signature, hashKind, pmPKCS1Signature);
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

TBytes TJxTlsX509Certificate::EncryptPKCS1(const TBytes& data) const {
  TJxKey* key = certificate_->GetKey();
  if (key->GetAlgorithm() != TJxAsymmetricAlgorithm::aaRSA) throw EJxError(seInvalidPublicKeyAlgorithm);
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

bool SchemeKeyMatches(TJxSchemeKey key, TJxAsymmetricAlgorithm algorithm) {
  return (key == TJxSchemeKey::RSA && algorithm == TJxAsymmetricAlgorithm::aaRSA) ||
         (key == TJxSchemeKey::EC && algorithm == TJxAsymmetricAlgorithm::aaEC);
}

const TJxSignatureSchemeInfo& SchemeInfo(TJxSSLSignatureScheme s) {
  return SignatureSchemeTable()[static_cast<size_t>(s)];
}

}  // namespace zq
