// TJxCertificate: the storage item of one X.509 certificate (RFC 5280). It
// keeps the DER it was given, parses it once (strict DER) and decodes the
// parts callers ask for (names, validity, serial number, signature
// algorithm, extensions, public key) on first use. It checks a certificate
// against its issuer's, revocation included, and TJxCertificateChain checks
// an ordered chain from the end entity to the trust anchor.
//
// Checking rules this library applies (beyond the plain field tests):
// - Validity is compared in UTC (the times of a certificate are UTC).
// - Names are compared by the RFC 5280 rule (JxCertificateExtsNames.h).
// - The signature algorithm named inside the signed part must be the one
//   outside it; the signature must use the issuer key's algorithm.
// - Signature strength: a signature with MD2, MD4 or MD5 (or RSA without a
//   digest) is forbidden, one with SHA-1 insecure, whatever the keys.
// - Path length: a CA's pathLenConstraint limits the CA certificates below
//   it in the chain (self-issued ones not counted).
// - A public key with explicit elliptic-curve parameters, or of an unknown
//   algorithm, is refused (csOtherError in the checks).
// - Revocation lists may only be downloaded for a certificate whose
//   signature verified, and by the chain check only when every signature
//   verified up to a self-signed trust anchor; otherwise only lists
//   already held are consulted.
// - Revocation follows RFC 5280 6.3.3 point by point until the lists had
//   cover every reason: a list's issuer signature is checked before its
//   entries are read; a delta is combined only with a base it fits by CRL
//   number (5.2.4), its entry first, its removeFromCRL releasing the base's
//   entry at that point alone; a complete list's removeFromCRL entry
//   revokes nothing. Indirect CRLs are not processed: the status is left
//   open (csCRLNotFound), with a note (TJxCertificateCheckNotes).
// - Trust comes from the caller alone: a chain ends as trusted only at a
//   certificate the caller names a trust anchor (TJxChainEnd), never
//   because the certificate is self-signed. A bound that cuts a test short
//   answers "unknown" (TJxBoundedAnswer), never "no".
//
// Verification never raises for a bad certificate: findings are status
// bits. Only a passed TJxCertificateCheckDeadline raises (a time-out).
// Decoding of the lazily built parts happens under the item lock, so the
// TLS thread and the caller's thread may read one certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCertificateExtsCRL.h"
#include "pki/JxKey.h"
#include "pki/JxStorageItems.h"
#include "support/CLRClasses.h"

namespace zq {

class TJxCRL;
class TJxCertificate;

enum TJxCertificateStatus : uint8_t {
  csValid,
  csOtherError,
  csExpired,
  csInsecureSignature,
  csForbiddenSignature,
  csInvalidPolicies,
  csUnknownCriticalExtension,
  csCRLNotFound,
  csCRLIsNotValid,
  csCertificateIsRevoked,
  csInvalidBasicConstraints,
  csInvalidKeyUsage,
  csIssuerNotEqualSubject,
  csInvalidSubjectName,
  csUntrustedRoot,
  csInvalidSignature,
};
// Bit n for status n; empty means no problem was found.
using TJxCertificateStatusSet = uint16_t;
constexpr TJxCertificateStatusSet StatusBit(TJxCertificateStatus s) { return static_cast<TJxCertificateStatusSet>(1u << s); }
// The member names of a set, "csExpired, csUntrustedRoot" (for messages and
// test reports).
std::string CertificateStatusText(TJxCertificateStatusSet set);

// How a check asks for the CRL of a distribution point: the certificate
// being checked, its issuer (null when none is known), the point's names,
// whether a fresh copy is wanted, and whether the list may be fetched from
// the network (false when the certificate's signature is not known to be
// good). Null: none.
using TJxObtainCRLEvent =
    std::function<std::shared_ptr<TJxCRL>(TJxCertificate* sender, TJxCertificate* issuer, TJxGeneralNames& names,
                                          bool update, bool allowDownload)>;

// The signature trials one path search may still make, shared by every
// link of it: each trial is a public-key operation whose price the sender
// of the certificates sets.
class TJxSignatureTrials {
 public:
  explicit TJxSignatureTrials(int limit) : left_(limit) {}
  // Whether one more trial may be made (it is then counted). A trial asked
  // for once they are spent is remembered (RanOut): some question was then
  // left without an answer.
  bool Take() {
    if (left_ <= 0) {
      ranOut_ = true;
      return false;
    }
    --left_;
    return true;
  }
  bool Spent() const { return left_ <= 0; }
  bool RanOut() const { return ranOut_; }

 private:
  int left_;
  bool ranOut_ = false;
};

// The answer of a test that a budget of trials may cut short. OutOfTrials
// says nothing about the certificate: a caller must never read it as No
// (a root taken for an intermediate ends a path as if it were an anchor).
enum class TJxBoundedAnswer : uint8_t { Yes, No, OutOfTrials };

// What the last certificate of a chain handed to the chain check is: a
// trust anchor the caller took from a trusted source (a self-signed one
// then ends the path as trusted), or only the highest certificate the path
// reached (never trusted, whatever it says of itself).
enum class TJxChainEnd : uint8_t { TrustAnchor, Untrusted };

class TJxCertificate : public TJxStorageItem, public TJxKeyDependent {
  ZQ_CLASS(TJxCertificate, TJxStorageItem)

 public:
  explicit TJxCertificate(TJxStorageList* list = nullptr);
  ~TJxCertificate() override;

  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxCertificate>(); }

  // A certificate from DER (seWrongCertContext for empty bytes or bytes
  // that are not one certificate in strict DER). The context, when given,
  // is handed to release when the certificate lets go of it.
  using TReleaseContext = std::function<void(void* context)>;
  void SetRawData(const TBytes& der, void* context = nullptr, TReleaseContext release = nullptr);
  TBytes GetRawData() const;

  // PEM (the first block labelled "CERTIFICATE", "X509 CERTIFICATE" or
  // "TRUSTED CERTIFICATE"; the stream is left after its END line) or DER
  // (the rest of the stream).
  void ImportFromStream(MemoryStream& stream);
  void ImportFromFile(const std::string& fileName);
  void ImportFromBytes(const TBytes& bytes);
  // seCertificateNotReady when not Ready.
  void ExportToStream(MemoryStream& stream, bool pem);

  void InternalAssign(const TJxStorageItem& source) override;
  void FreeData() override;
  // Same DER, and both keys with or both without a private part.
  bool IsEqual(const TJxStorageItem* item) override;
  using TJxStorageItem::IsEqual;

  // --- parts (CheckReady first) ---------------------------------------------
  TJxDistinguishedName& GetIssuerName();
  TJxDistinguishedName& GetSubjectName();
  // The first of CN, OU, O, e-mail address, else the first attribute.
  std::string GetIssuer();
  std::string GetSubject();
  // UTC.
  TDateTime GetNotBefore();
  TDateTime GetNotAfter();
  // Upper-case hexadecimal of the INTEGER's content octets ("00" for 0).
  std::string GetSerialNumber();
  // The content octets of the serial number INTEGER.
  TBytes GetSerialNumberBytes();
  TJxSignatureAlgorithmIdentifier& GetSignatureAlgorithm();
  TJxExtensions& GetExtensions();
  std::string GetSubjectKeyIdentifier();
  TBytes GetThumbprint(uint8_t hashKind);
  // The public key (or, once attached, the private key) of the
  // certificate; seInvalidPublicKeyAlgorithm for an algorithm outside the
  // table, seECurveDomainTypeNotSupported for explicit curve parameters.
  TJxKey* GetKey();
  // Whether the key is an RSASSA-PSS key (id-RSASSA-PSS, RFC 4055 1.2): an
  // RSA key that makes PSS signatures only. Its parameters, when it has
  // any, bind the hash of every signature it makes; restriction gets them
  // (hkNone as hash when there are none).
  bool IsPSSKey(TJxPSSParams* restriction = nullptr);
  // The DER of the signed part and the signature bits.
  TBytes GetTBSCertificate();
  TBytes GetSignatureValue();

  // Self-issued, no authority key identifier naming a key other than its
  // own subject key identifier (a CA's rollover certificate names its old
  // key), and its signature verifies with its own key. The answer is kept.
  bool IsSelfSigned();
  // The same, the signature checked only while the trials allow: when they
  // do not, OutOfTrials (nothing kept).
  TJxBoundedAnswer IsSelfSigned(TJxSignatureTrials& trials);
  // Issuer name equal to subject name.
  bool IsSelfIssued();
  // The signature checked with the issuer's key (false on any failure).
  bool VerifySignature(TJxCertificate& issuer);

  TBytes Sign(const TBytes& data, uint8_t hashKind, TJxPaddingMode padding = pmPKCS1Signature);
  TBytes SignHash(const TBytes& hash, uint8_t hashKind, TJxPaddingMode padding = pmPKCS1Signature);
  bool Verify(const TBytes& data, const TBytes& signature, uint8_t hashKind, TJxPaddingMode padding = pmPKCS1Signature);
  bool VerifyHash(const TBytes& hash, const TBytes& signature, uint8_t hashKind,
                  TJxPaddingMode padding = pmPKCS1Signature);
  TBytes Decrypt(const TBytes& data);

  // Adds what it finds about this certificate to status; issuer null: the
  // certificate is a trust anchor. onObtainCRL null: no revocation check.
  void VerifyCertificate(const TJxObtainCRLEvent& onObtainCRL, TJxCertificate* issuer,
                         TJxCertificateStatusSet& status);
  // The key may only take the private half of its own key pair; anything
  // else is undone and raises seCertKeyCannotBeChanged.
  void CheckKey();

  // TJxKeyDependent.
  void KeyChanged(TJxKey& key) override;
  bool PinsKeyList() const override { return true; }

 private:
  friend class TJxCertificateChain;

  enum class TCheckResult : uint8_t { Anchor, Verified, Unverified };

  // The parsed tree; caller holds the item lock.
  TJxASN1Compiler& Tree();
  // The parts of VerifyCertificate; the chain check runs them in two
  // passes. Anchor: no issuer, a trusted end and self-signed (nothing more
  // to check); Verified: the signature verified with the issuer's key.
  TCheckResult CheckWithoutRevocation(TJxCertificate* issuer, TJxChainEnd end, TJxCertificateStatusSet& status);
  TJxBoundedAnswer SelfSigned(TJxSignatureTrials* trials);
  void CheckRevocation(const TJxObtainCRLEvent& onObtainCRL, TJxCertificate* issuer, bool allowDownload,
                       TJxCertificateStatusSet& status);
  void CheckUnknownCriticalExtensions(TJxCertificateStatusSet& status);
  void ReleaseContext();

  std::unique_ptr<TJxASN1Compiler> tree_;
  TBytes der_;
  void* context_ = nullptr;
  TReleaseContext release_;
  std::unique_ptr<TJxDistinguishedName> issuerName_, subjectName_;
  std::unique_ptr<TJxExtensions> extensions_;
  std::unique_ptr<TJxKey> key_, keySnapshot_;
  std::unique_ptr<TJxSignatureAlgorithmIdentifier> signatureAlgorithm_;
  int selfSigned_ = -1;  // -1 unknown, 0 no, 1 yes
};

class TJxCertificateList : public TJxStorageList {
  ZQ_CLASS(TJxCertificateList, TJxStorageList)

 public:
  using TJxStorageList::TJxStorageList;
  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxCertificate>(); }
  std::string_view GetNamePrefix() const override { return "crt"; }
  TJxCertificate* GetCertificate(int index) { return static_cast<TJxCertificate*>(GetItem(index)); }
  TJxCertificate* FindCertificate(std::string_view name) { return static_cast<TJxCertificate*>(FindItem(name)); }
  // The first certificate whose subject equals name (each is loaded in
  // turn), or null.
  TJxCertificate* FindCertificateBySubject(const TJxDistinguishedName& name);
};

class TJxCertificateChain {
 public:
  TJxCertificateChain() = delete;
  // The certificates run from the end entity to the last one, which end
  // says is a trust anchor or not; status starts as {csUntrustedRoot},
  // which only a self-signed trust anchor removes. A chain that ends below
  // no anchor is checked all the same (its other findings count) but stays
  // untrusted, and no revocation list is fetched for it.
  static void VerifyChain(const TJxObtainCRLEvent& onObtainCRL, const std::vector<TJxCertificate*>& certificates,
                          TJxCertificateStatusSet& status, TJxChainEnd end = TJxChainEnd::TrustAnchor);
  // At most this many signatures are tried for one link: a certificate
  // that names its issuer's key (RFC 5280 requires the authority key
  // identifier on all but self-signed certificates) needs none, and a CA
  // holds a handful of keys under one name at a time (the current key, its
  // predecessor, a cross-signed copy). Each trial is a public-key operation
  // whose price the sender of the certificates sets.
  static constexpr int kMaxSignatureTrialsPerLink = 4;

  // The issuer of child among candidates, the rule every path this library
  // builds follows. Of the candidates whose subject is child's issuer name
  // (a copy of child itself never counts), those valid now come first:
  // the first whose subject key identifier is child's authority key
  // identifier; else the first whose key verifies child's signature, tried
  // only on candidates whose key identifier does not already tell another
  // key, at most kMaxSignatureTrialsPerLink of them and as many as trials
  // (when given) still allows; else, with byNameAlone, the first of the
  // name. Null when nothing qualifies, and null (never a choice by name)
  // when the trials ran out before one qualified: trials->RanOut() then
  // tells that the question was left open. Several certificates of one name are
  // usual where a CA renews its key under the same name or a re-issued copy
  // is sent beside an expired one.
  static TJxCertificate* FindIssuer(TJxCertificate& child, const std::vector<TJxCertificate*>& candidates,
                                    TJxSignatureTrials* trials = nullptr, bool byNameAlone = true);
};

// The time budget of the certificate checks of this thread. While one
// lives, every signature check of a certificate or a revocation list
// (TJxCertificate::VerifySignature, TJxCRL::VerifySignature) first looks at
// the clock and, once the deadline has passed, raises EJxError
// (seConnectionTimeout) instead of checking: a connection's time-out then
// also bounds the work a chain check does between two reads, whatever the
// peer sent. Scopes nest; the earliest deadline holds. The raise is no
// finding about a certificate (nothing is cached from it), and callers
// that catch it on the way still see Passed() afterwards.
class TJxCertificateCheckDeadline {
 public:
  using TClock = std::chrono::steady_clock;
  // timeoutMs from now; 0 or less: no deadline of its own.
  explicit TJxCertificateCheckDeadline(int64_t timeoutMs);
  explicit TJxCertificateCheckDeadline(TClock::time_point deadline);
  ~TJxCertificateCheckDeadline();
  TJxCertificateCheckDeadline(const TJxCertificateCheckDeadline&) = delete;
  TJxCertificateCheckDeadline& operator=(const TJxCertificateCheckDeadline&) = delete;

  // Whether the thread's deadline has passed (false without one).
  static bool Passed();
  // Raises the time-out when Passed().
  static void Check();

 private:
  bool had_;
  TClock::time_point outer_;
};

// What the certificate checks of this thread found that a status bit alone
// would not say truly: the revocation status left open because a
// certificate asks for what this library does not do (an indirect CRL), or
// a list that is not valid because its signature fails.
// While one lives, the checks note such findings in it (the innermost
// scope; the first note of a bit stands); without one, notes go nowhere.
class TJxCertificateCheckNotes {
 public:
  TJxCertificateCheckNotes();
  ~TJxCertificateCheckNotes();
  TJxCertificateCheckNotes(const TJxCertificateCheckNotes&) = delete;
  TJxCertificateCheckNotes& operator=(const TJxCertificateCheckNotes&) = delete;

  static void Note(TJxCertificateStatus status, std::string text);
  // The whole message a status stands for, where its bit alone would
  // name the wrong thing (a CRL's signature under the certificate
  // signature's bit); the first one of a bit stands.
  static void Say(TJxCertificateStatus status, std::string message);
  // The note of status; empty when none.
  const std::string& Of(TJxCertificateStatus status) const { return notes_[status & 15]; }
  // The whole message said for status; empty when none.
  const std::string& MessageOf(TJxCertificateStatus status) const { return messages_[status & 15]; }

 private:
  TJxCertificateCheckNotes* outer_;
  std::string notes_[16];
  std::string messages_[16];
};

// The name constraints (RFC 5280 4.2.1.10) of every CA of a path (end
// entity first) applied to the names of the certificates below it; a
// violation adds csInvalidSubjectName.
void CheckNameConstraints(const std::vector<TJxCertificate*>& certificates, TJxCertificateStatusSet& status);
// Whether an extension is nameConstraints (2.5.29.30), which the chain
// check processes.
bool IsNameConstraintsExtension(const TJxCertificateExtension& extension);

// The current time as a UTC date-time (the clock the checks use).
TDateTime CertificateClockNow();

namespace jxcert {
// The PEM body of the first block with one of the labels (the stream then
// stands after its END line; label, when given, tells which), else every
// remaining byte of the stream (label empty).
TBytes ReadPemOrDer(MemoryStream& stream, std::initializer_list<std::string_view> labels,
                    std::string* label = nullptr);
// A PEM block of the label with the DER in 64-character lines (LF ends).
void WritePem(TJxStorageItem& item, MemoryStream& stream, std::string_view label, const TBytes& der);
TBytes ReadFileBytes(const std::string& fileName);
// A signature over tbs checked with the issuer certificate's key: the
// algorithm named inside and outside the signed part must be the same
// encoding and fit the key. False on any failure.
bool VerifySignedData(TJxSignatureAlgorithmIdentifier& algorithm, const TBytes& innerAlgorithm,
                      const TBytes& outerAlgorithm, const TBytes& tbs, TBytes signature, TJxCertificate& issuer);
}  // namespace jxcert

}  // namespace zq
