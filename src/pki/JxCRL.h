// TJxCRL: the storage item of one certificate revocation list (RFC 5280
// section 5), and how a certificate check obtains the list of a
// distribution point: the process-wide cache, a given storage, a download,
// or the caller's callback.
//
// A CRL is taken in with its header decoded (issuer, times, signature
// algorithm; extensions on first use): a shallow DER walk delimits the
// signed part and the revoked entries without reading an entry, so the
// signature of a list of any length is checked before anything of its
// entries is built (a forged list costs one signature check). The entries
// are read once, on the first revocation question, straight from the DER
// into an index sorted by serial number (a few bytes per entry, the serial
// numbers staying in the DER), so each later question is a binary search
// however long the list is; the reading looks at the certificate checks'
// deadline as it goes. An entry's reason code is kept (a delta CRL's
// removeFromCRL lifts a hold), and on an indirect CRL the certificate
// issuer an entry belongs to.
//
// A CRL with a critical extension this library does not process, in its
// header or in an entry, is not valid for any certificate (RFC 5280 5.2).
//
// Cache: the folder CRLCacheFolder() (HOME/CRL; no cache without HOME), one
// file per list named by the SHA-1 of its URL in lower-case hexadecimal with
// the extension ".crl", holding the list's DER. Lists read from the cache
// are kept in memory too, shared by every check.
//
// Nothing is kept (in the cache or a storage) that the certificate's issuer
// did not issue and sign: a download over plain http is as good as its
// sender, and a kept list is reused by every later check of every process
// until its own next update, a date its sender chose. Nor is a list kept
// that does not apply to the certificate it was fetched for (AppliesTo: a
// delta in the place of a complete list, one for other certificates, for
// another point or for none of the point's reasons, or with a critical
// extension not processed here): a genuine list of the issuer replayed to
// one check would refuse every later one. Nor is a list kept that is
// already outdated (its next update past or absent): no check could use
// it. A kept list that its issuer's check refuses, or that does not apply,
// is dropped and fetched again. Lists are checked only against an issuer
// whose own certificate chain was checked (the caller allows a download):
// an unchecked chain may drop or keep nothing.
//
// Download: only http and https URLs, only when the caller allows it and
// downloads are switched on (SetCRLDownloadEnabled), through the downloader
// installed with SetCRLDownloader, with a size cap and a time-out. Without
// a downloader a download fails with a clear error and the caller's
// callback is asked instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCertificate.h"

namespace zq {

class TJxStorage;
class TJxCRLCache;

// Every reason a revocation can have (ReasonFlags without unused and
// removeFromCRL): the all-reasons of RFC 5280 6.3.3.
constexpr TJxCRLReasons kAllCRLReasons =
    CRLReasonBit(crKeyCompromise) | CRLReasonBit(crCACompromise) | CRLReasonBit(crAffiliationChanged) |
    CRLReasonBit(crSuperseded) | CRLReasonBit(crCessationOfOperation) | CRLReasonBit(crCertificateHold) |
    CRLReasonBit(crPrivilegeWithdrawn) | CRLReasonBit(crAACompromise);

// A ReasonFlags field as RFC 5280 reads it: absent, every reason; present,
// the reasons it names (none when it names none: an empty BIT STRING, or
// one with the unused bit alone).
constexpr TJxCRLReasons ReasonsOrAll(bool present, TJxCRLReasons reasons) {
  return present ? reasons & kAllCRLReasons : kAllCRLReasons;
}
// The reasons a distribution point stands for.
inline TJxCRLReasons PointReasons(const TJxCRLDistributionPoint& point) {
  return ReasonsOrAll(point.HasReasons, point.Reasons);
}

class TJxCRL : public TJxStorageItem {
  ZQ_CLASS(TJxCRL, TJxStorageItem)

 public:
  explicit TJxCRL(TJxStorageList* list = nullptr);
  ~TJxCRL() override;

  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxCRL>(); }

  // seWrongCRLContext for empty bytes or bytes whose header does not decode.
  // The list keeps der (taken by value: a caller done with its bytes moves
  // them in).
  void SetRawData(TBytes der);
  TBytes GetRawData() const;
  // PEM (labels "X509 CRL", then "CRL") or DER.
  void ImportFromStream(MemoryStream& stream);
  void ImportFromFile(const std::string& fileName);
  void ImportFromBytes(const TBytes& bytes);
  // seCRLNotReady when not Ready.
  void ExportToStream(MemoryStream& stream, bool pem);

  void InternalAssign(const TJxStorageItem& source) override;
  void FreeData() override;
  // A CRL with the same DER.
  bool IsEqual(const TJxStorageItem* item) override;
  using TJxStorageItem::IsEqual;

  // --- parts (CheckReady first) ---------------------------------------------
  TJxDistinguishedName& GetIssuerName();
  TJxSignatureAlgorithmIdentifier& GetSignatureAlgorithm();
  // UTC; a CRL without nextUpdate gives 0, which is always in the past.
  TDateTime GetThisUpdate();
  TDateTime GetNextUpdate();
  TJxExtensions& GetCRLExtensions();
  // Number of entries (decodes them).
  int GetRevokedCount();

  // A signature that verified is remembered for that issuer certificate
  // (the same list is checked at each connection that uses it).
  bool VerifySignature(TJxCertificate& issuer);
  // Whether issuer issued the list: its name and its signature (what makes
  // a list fit to keep).
  bool IssuedBy(TJxCertificate& issuer);
  // Issuer name, the issuer's cRLSign usage and the signature.
  void CheckIssuer(TJxCertificate* issuer, TJxCertificateStatusSet& status);
  // Whether the list serves point, one of certificate's distribution
  // points (RFC 5280 6.3.3 b): its issuer (or, for an indirect list, the
  // point's CRL issuer), the kinds of certificate it is for, the point its
  // issuing distribution point names (this point: a list another point
  // names speaks for that point's reasons, not this one's), and at least
  // one reason in ReasonsAt.
  bool MatchesDistributionPoint(TJxCertificate* certificate, const TJxCRLDistributionPoint* point);
  // The revocation reasons the list answers for at point (the interim
  // reasons of RFC 5280 6.3.3 d): those of the point (every reason when it
  // names none) that the list's onlySomeReasons also names (every reason
  // without one). A certificate is known not to be revoked only once the
  // lists it was checked against cover kAllCRLReasons together.
  TJxCRLReasons ReasonsAt(const TJxCRLDistributionPoint& point);
  // Called on the base CRL: whether delta speaks for the same lists (RFC
  // 5280 5.2.4 a, b): the same issuer, issuing distribution point and
  // authority key.
  bool SharesScopeWith(TJxCRL* delta);
  // Called on the base CRL: whether delta may be combined with it (RFC
  // 5280 5.2.4): the same scope, and this list's CRL number at least the
  // delta's BaseCRLNumber and below the delta's own number (a delta made
  // for a newer base, or an older delta replayed, does not fit). Both lists
  // must carry their numbers.
  bool MatchesBaseCRL(TJxCRL* delta);
  // Called on the base CRL: whether delta, of the same scope, was made for
  // a base newer than this list (its BaseCRLNumber above this list's
  // number): a fresh copy of the base may be the one it fits.
  bool OlderThanBaseOf(TJxCRL* delta);
  // Whether the list names the certificate; reason: the entry's reason
  // (crUnspecified without a reason code).
  bool IsRevoked(TJxCertificate* certificate, TJxCRLReason& reason);
  // The same for a serial number (its INTEGER content octets) of a
  // certificate whose issuer is issuerName.
  bool IsSerialRevoked(const TBytes& serial, const TJxDistinguishedName& issuerName, TJxCRLReason& reason);
  // False when the list carries a critical extension this library does
  // not process (in its header or, once decoded, in an entry).
  bool IsUsable();
  // Whether a list fetched from names can serve certificate: names is one
  // of its distribution points (the list must be complete there: no delta,
  // RFC 5280 5.2.4, and match the point) or else a delta point (the list
  // must be a delta). Usable either way. A list that cannot serve the
  // certificate it was fetched for is never kept: it would refuse every
  // later check of every certificate that names its address.
  bool AppliesTo(TJxCertificate* certificate, const TJxGeneralNames& names);
  // Whether the list carries a delta CRL indicator (it is a delta, never a
  // complete list).
  bool IsDelta();

 private:
  struct TEntry {
    uint32_t SerialAt;      // the serial number INTEGER's content octets in der_
    uint32_t SerialLength;
    int32_t Issuer;  // -1: the CRL's issuer; else an index into entryIssuers_
    TJxCRLReason Reason;
  };
  struct TSerialLess;
  TJxASN1Compiler& Header();
  void BuildIndex();

  std::unique_ptr<TJxASN1Compiler> header_;  // the list without its entries
  TBytes der_;
  size_t tbsAt_ = 0, tbsLength_ = 0;          // the signed part (TBSCertList) in der_
  size_t revokedAt_ = 0, revokedLength_ = 0;  // the content of revokedCertificates in der_
  std::unique_ptr<TJxSignatureAlgorithmIdentifier> signatureAlgorithm_;
  std::unique_ptr<TJxDistinguishedName> issuerName_;
  std::unique_ptr<TJxExtensions> extensions_;
  std::vector<TEntry> index_;
  std::vector<std::unique_ptr<TJxGeneralNames>> entryIssuers_;
  bool indexed_ = false;
  bool entriesUsable_ = true;
  TBytes verifiedBy_;         // DER of the certificate whose key verified the signature
  uint64_t dataVersion_ = 0;  // counts the lists taken in, for verifiedBy_
};

class TJxCRLList : public TJxStorageList {
  ZQ_CLASS(TJxCRLList, TJxStorageList)

 public:
  using TJxStorageList::TJxStorageList;
  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxCRL>(); }
  std::string_view GetNamePrefix() const override { return "crl"; }
  TJxCRL* GetCRL(int index) { return static_cast<TJxCRL*>(GetItem(index)); }
  TJxCRL* FindCRL(std::string_view name) { return static_cast<TJxCRL*>(FindItem(name)); }

  // The list of a distribution point: the cached or stored copy with the
  // later next update (not when update asks for a fresh one), else a
  // download (when allowed), else the callback's answer. Null when none is
  // found. cache null: the process-wide cache.
  // When a download is allowed (the certificate's signature, so its issuer,
  // was checked) and issuer is given, a copy issuer did not issue is
  // dropped from the cache and the storage, and a download replaces them
  // only when issuer issued it (else it is given for this check alone).
  // A downloaded answer that is no list, with no list from the callback
  // either, raises seWrongCRLContext: the point has a list, and it is not
  // valid (a list that cannot be had gives null).
  static std::shared_ptr<TJxCRL> ObtainCRL(TJxCertificate* sender, TJxCertificate* issuer, TJxStorage* storage,
                                           bool update, TJxGeneralNames& distributionPointName,
                                           const TJxObtainCRLEvent& onObtainCRL, bool allowDownload,
                                           TJxCRLCache* cache = nullptr);
  // Fetches and decodes the list at an http or https URL (see the file
  // comment); failures raise.
  static std::shared_ptr<TJxCRL> Download(const std::string& url);
  // The cache name of a URL: SHA-1 of its UTF-8 bytes, lower-case hex.
  static std::string CacheName(std::string_view url);
};

// While it lives, the lists obtained on this thread are asked for as deltas
// of base: ObtainCRL keeps (in the cache or a storage), and gives from them,
// only a delta that fits base (MatchesBaseCRL). One that does not fit (an
// older delta replayed, one made for another base) serves the check that
// fetched it alone: kept, it would answer for base's certificates until its
// own next update. Scopes nest.
class TJxCRLDeltaBase {
 public:
  explicit TJxCRLDeltaBase(TJxCRL& base);
  ~TJxCRLDeltaBase();
  TJxCRLDeltaBase(const TJxCRLDeltaBase&) = delete;
  TJxCRLDeltaBase& operator=(const TJxCRLDeltaBase&) = delete;
  // The innermost base of the thread; null outside every scope.
  static TJxCRL* Current();

 private:
  TJxCRL* outer_;
};

// --- download settings ------------------------------------------------------------

struct TJxCRLDownloadLimits {
  int64_t MaxBytes = int64_t(32) << 20;  // a larger body is refused
  int TimeoutMs = 15000;                 // for the whole transfer
};

// Fetches an http or https URL and gives the body; raises on any failure
// and on a body over limits.MaxBytes.
using TJxCRLDownloader = std::function<TBytes(const std::string& url, const TJxCRLDownloadLimits& limits)>;

// Installs the downloader (the HTTP client installs one; null removes it).
void SetCRLDownloader(TJxCRLDownloader downloader);
// Process-wide switch for downloads (on by default).
void SetCRLDownloadEnabled(bool enabled);
bool GetCRLDownloadEnabled();
void SetCRLDownloadLimits(const TJxCRLDownloadLimits& limits);
TJxCRLDownloadLimits GetCRLDownloadLimits();

// While it lives, downloads on this thread end after timeoutMs at the
// latest (a connection's own time-out, when shorter than the process-wide
// limit); 0 or less: no limit of its own. Scopes nest.
class TJxCRLDownloadTimeout {
 public:
  explicit TJxCRLDownloadTimeout(int timeoutMs);
  ~TJxCRLDownloadTimeout();
  TJxCRLDownloadTimeout(const TJxCRLDownloadTimeout&) = delete;
  TJxCRLDownloadTimeout& operator=(const TJxCRLDownloadTimeout&) = delete;

 private:
  int outer_;
};

// --- the cache ------------------------------------------------------------------------

// The process-wide cache of downloaded lists (see the file comment).
class TJxCRLCache {
 public:
  // The cache in folder; an empty folder keeps lists in memory only.
  explicit TJxCRLCache(std::string folder);
  TJxCRLCache(const TJxCRLCache&) = delete;
  TJxCRLCache& operator=(const TJxCRLCache&) = delete;

  const std::string& Folder() const { return folder_; }
  // The list cached for a URL, from memory or its file; null when none
  // (or the file does not hold a list). With issuer, a list it did not
  // issue is dropped (memory and file) and null given.
  std::shared_ptr<TJxCRL> Find(std::string_view url, TJxCertificate* issuer = nullptr);
  // Keeps the list for the URL and writes its file (a write failure keeps
  // the list in memory only), when issuer issued it; whether it was kept.
  bool Store(std::string_view url, std::shared_ptr<TJxCRL> crl, TJxCertificate& issuer);
  void Remove(std::string_view url);
  // Drops the list kept for the URL while it is still crl (one stored
  // meanwhile is another check's fresh download).
  void Drop(std::string_view url, const std::shared_ptr<TJxCRL>& crl);
  // Drops the lists kept in memory (the files stay).
  void Clear();

  // The cache of the process, made on first use in CRLCacheFolder() and
  // kept to process exit.
  static TJxCRLCache& Global();

 private:
  friend struct TJxCRLCacheFork;
  std::string FileOf(std::string_view name) const;
  // The list kept under a cache name, from memory or its file.
  std::shared_ptr<TJxCRL> FindKept(const std::string& name);

  std::string folder_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<TJxCRL>>> lists_;
};

}  // namespace zq
