// TJxPKCS12Processor: the PKCS#12 reader (RFC 7292). It reads a PFX with a
// password and collects what it holds as bags — private keys, certificates,
// CRLs and secrets — each with its friendly name and local key identifier;
// a storage then takes the items over (TJxStorage::ImportFromPKCS12).
//
// What it reads: an authenticated safe of type data (password integrity,
// the form every common tool writes) or signed data (public-key integrity,
// checked with CertificateSign), whose parts are plain data,
// password-encrypted data (PBES2 with PBKDF2, the PKCS#12 PBE schemes, the
// PBES1 schemes) or enveloped data (public-key privacy, opened with
// CertificateEnc and its private key), holding key bags, shrouded key bags,
// certificate, CRL, secret and nested safe-contents bags.
//
// Integrity: a file with MacData must carry the HMAC of its authenticated
// safe under the password (a wrong password or damaged data raises
// sePKCS12DataBroken); a password file without MacData is read unchecked,
// and IntegrityChecked() says so afterwards. An empty password is tried both
// as no password and as the empty text, the two forms writers use. PBES2
// parameters that name no PRF mean hmacWithSHA1, as RFC 8018 says.
//
// Pairing: a certificate takes the private key whose public half is its
// own public key (not the local key identifiers, which are often absent or
// all empty); the certificate then holds the private key.
//
// Invariants: bags read before a failure stay until the next import or
// ClearBags; nested safe-contents bags are read depth-first up to a fixed
// nesting depth; every buffer that held deciphered data is wiped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCRL.h"
#include "pki/JxCertificate.h"
#include "pki/JxKey.h"
#include "pki/JxKeyDerivation.h"

namespace zq {

struct TJxPKCS12Bag {
  // The key, certificate or CRL of the bag; null once a storage took it.
  std::unique_ptr<TJxStorageItem> Item;
  std::string FriendlyName;  // 1.2.840.113549.1.9.20, as UTF-8 text
  TBytes LocalKeyId;         // 1.2.840.113549.1.9.21
  std::string SecretTypeId;  // secret bags: the type OID
  TBytes SecretValue;        // secret bags: the value
};
using TJxPKCS12Bags = std::vector<std::unique_ptr<TJxPKCS12Bag>>;

class TJxPKCS12Processor {
 public:
  TJxPKCS12Processor() = default;
  ~TJxPKCS12Processor();
  TJxPKCS12Processor(const TJxPKCS12Processor&) = delete;
  TJxPKCS12Processor& operator=(const TJxPKCS12Processor&) = delete;

  TJxPKCS12Bags KeyBags, CertificateBags, CRLBags, SecretBags;
  // Not owned. The certificate (with its private key) that opens enveloped
  // parts, and the one that checks a signed authenticated safe.
  TJxCertificate* CertificateEnc = nullptr;
  TJxCertificate* CertificateSign = nullptr;

  void ClearBags();
  // Reads the PFX from the stream's position (from its start when it is at
  // its end). Failures: seWrongPKCS12Context for anything that is not a
  // PFX this reader understands, sePKCS12DataBroken for a MAC that does not
  // verify, seUnknownHashAlgorithm for a MAC digest it does not know,
  // seCertificateSignNotSet / seCertificateEncNotSet for the CMS forms
  // without their certificate; errors of CMS (a signature that does not
  // verify, a certificate that is no recipient) and of the key and
  // certificate imports pass unchanged.
  void ImportFromStream(MemoryStream& stream, std::string_view password);
  void ImportFromBytes(const TBytes& data, std::string_view password);
  void ImportFromFile(const std::string& fileName, std::string_view password);
  // The bags of one SafeContents (DER).
  void ParseSafeContents(const TBytes& data, std::string_view password);

  // Whether the last import verified the file's integrity: its MAC, or the
  // signature of a signed authenticated safe (false for a password file
  // without MacData, which was read without any integrity check).
  bool IntegrityChecked() const { return integrityChecked_; }

  // The password of an auto-login wallet from its header (the wallet unit,
  // JxSsoStorage.h, has the layout); the stream is left after the header.
  // host and user: the computer and account a version 8 wallet is bound to.
  static std::string ReadSSOPassword(MemoryStream& stream, std::string_view host, std::string_view user);

 private:
  void ParseSafeContentsAt(const TBytes& data, std::string_view password, int depth);
  void PairKeysWithCertificates();
  // How the password-based schemes of this file are read: the empty
  // password form the MAC verified with, and the RFC 8018 default PRF (no
  // PKCS#12 file comes from this library's own key writer).
  TJxPBEOptions PBEOptions() const;

  bool integrityChecked_ = false;
  // The password form the MAC verified with (see the file comment): the
  // PKCS#12 derivations of the bags use the same.
  bool emptyAsText_ = false;
};

}  // namespace zq
