// Certificate revocation lists, their cache and download (see the header).
#include "pki/JxCRL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <cctype>
#include <new>
#include <optional>
#include <span>

#include "crypto/JxAlgorithmSupport.h"
#include "pki/JxKeyStore.h"
#include "pki/JxStorage.h"
#include "support/ByteIO.h"
#include "support/NumText.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

[[noreturn]] void WrongCRLContext() { throw EJxError(seWrongCRLContext); }

// CRL and entry extensions this library processes (RFC 5280 5.2, 5.3).
bool KnownCRLExtension(std::string_view oid) {
  for (const char* known : {"2.5.29.20", "2.5.29.27", "2.5.29.28", "2.5.29.35", "2.5.29.18", "2.5.29.46",
                            "1.3.6.1.5.5.7.1.1"})
    if (oid == known) return true;
  return false;
}

// Serial numbers by their content octets: the shorter first, then the
// bytes (a strict order: DER integers have one encoding).
bool LessSerial(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// One DER element at r (r moves past it): its tag; content reads its
// content. Definite, minimal lengths and one-octet tags only; anything else
// raises EReadPastEnd, which the callers report as a list that does not
// decode.
uint8_t ReadElement(ByteReader& r, ByteReader& content) {
  const uint8_t tag = r.U8();
  if ((tag & 0x1F) == 0x1F) throw EReadPastEnd();
  size_t length = r.U8();
  if (length & 0x80) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4) throw EReadPastEnd();
    length = static_cast<size_t>(r.BE(octets));
    if (length < 0x80 || (octets > 1 && length < (size_t(1) << (8 * (octets - 1))))) throw EReadPastEnd();
  }
  content = r.Sub(length);
  return tag;
}

// Where the bytes of a reader stand in buffer.
size_t OffsetIn(const TBytes& buffer, const ByteReader& r) { return static_cast<size_t>(r.Data() - buffer.data()); }

// Entry extensions by their OID's content octets: reasonCode (2.5.29.21),
// certificateIssuer (2.5.29.29), and the known ones read no further.
bool SameOid(std::span<const uint8_t> oid, std::initializer_list<uint8_t> expected) {
  return oid.size() == expected.size() && std::equal(oid.begin(), oid.end(), expected.begin());
}

// A CRL number (the text of its INTEGER's content octets in hexadecimal)
// as digits to compare: upper case, without leading zeros; none for a
// negative number or a text that is not one.
std::optional<std::string> NumberDigits(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() % 2 == 0 && digits[0] >= '8') return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

// -1, 0, 1 as a is below, equal to or above b.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace

struct TJxCRL::TSerialLess {
  const TBytes& der;
  std::span<const uint8_t> Of(const TEntry& e) const { return {der.data() + e.SerialAt, e.SerialLength}; }
  bool operator()(const TEntry& a, const TEntry& b) const { return LessSerial(Of(a), Of(b)); }
  bool operator()(const TEntry& a, std::span<const uint8_t> b) const { return LessSerial(Of(a), b); }
  bool operator()(std::span<const uint8_t> a, const TEntry& b) const { return LessSerial(a, Of(b)); }
};

// --- TJxCRL ------------------------------------------------------------------------

TJxCRL::TJxCRL(TJxStorageList* list) : TJxStorageItem(list) {}

TJxCRL::~TJxCRL() { TJxCRL::FreeData(); }

void TJxCRL::SetRawData(TBytes der) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  if (der.empty() || der.size() > UINT32_MAX) WrongCRLContext();
  // A shallow walk delimits the signed part and the entries; the header
  // is decoded from the list without its entries, which are read only
  // when a question needs them (after the signature was checked).
  size_t tbsAt = 0, tbsLength = 0, revokedAt = 0, revokedLength = 0;
  TBytes headerDer;
  try {
    ByteReader all(der), list, tbs;
    if (ReadElement(all, list) != 0x30 || !all.AtEnd()) WrongCRLContext();
    const size_t tbsStart = list.Position();
    if (ReadElement(list, tbs) != 0x30) WrongCRLContext();
    tbsAt = OffsetIn(der, list) + tbsStart;
    tbsLength = list.Position() - tbsStart;
    // TBSCertList: version?, signature, issuer, thisUpdate, nextUpdate?,
    // revokedCertificates?, [0] crlExtensions?: the entries are the one
    // SEQUENCE after the times, before the extensions (RFC 5280 5.1). A
    // second one, or one after the extensions, makes no list: whichever
    // were taken, the other's entries would go unread.
    TBytes head;
    bool timeSeen = false, entriesSeen = false, extensionsSeen = false;
    while (!tbs.AtEnd()) {
      const size_t at = tbs.Position();
      ByteReader content;
      const uint8_t tag = ReadElement(tbs, content);
      if (tag == 0x17 || tag == 0x18) timeSeen = true;
      if (tag == 0xA0) extensionsSeen = true;
      if (tag == 0x30 && timeSeen) {
        if (entriesSeen || extensionsSeen) WrongCRLContext();
        entriesSeen = true;
        revokedAt = OffsetIn(der, content);
        revokedLength = content.Size();
        continue;
      }
      head.insert(head.end(), tbs.Data() + at, tbs.Data() + tbs.Position());
    }
    headerDer = TJxASN1Writer::WriteElement(0x30, head);
    const auto rest = list.Rest();
    headerDer.insert(headerDer.end(), rest.begin(), rest.end());
    headerDer = TJxASN1Writer::WriteElement(0x30, headerDer);
  } catch (const EReadPastEnd&) {
    WrongCRLContext();
  }
  auto header = std::make_unique<TJxASN1Compiler>();
  auto issuer = std::make_unique<TJxDistinguishedName>();
  try {
    if (!header->Parse(asn1_PARTIAL_CERTIFICATE_LIST_DESC, headerDer, TJxASN1Mode::StrictDER)) WrongCRLContext();
    // Only v1 (no version) and v2 (1) lists exist.
    TJxLexemInfo* version = header->GetLexem("TBSCertList")->FindLexem("Version");
    if (!version->IsNull() && version->GetAsInteger() != 1) WrongCRLContext();
    // Times that do not read as times make no list.
    header->GetLexem("ThisUpdate")->GetAsDateTime();
    if (TJxLexemInfo* next = header->GetLexem("NextUpdate"); !next->IsNull()) next->GetAsDateTime();
    issuer->DecodeFromNode(header->GetLexem("Issuer"));
    // An extension at most once (RFC 5280 4.2): which of two instances
    // counts would be the reader's guess.
    std::vector<std::string> oids;
    TJxLexemInfo* extensions = header->GetLexem("CrlExtensions");
    for (int i = 0; !extensions->IsNull() && i < extensions->GetElementCount(); ++i) {
      std::string oid = extensions->GetElement(i)->GetItem("ExtnID")->GetAsOID();
      if (std::find(oids.begin(), oids.end(), oid) != oids.end()) WrongCRLContext();
      oids.push_back(std::move(oid));
    }
  } catch (const EJxError&) {
    WrongCRLContext();
  }
  der_ = std::move(der);
  tbsAt_ = tbsAt;
  tbsLength_ = tbsLength;
  revokedAt_ = revokedAt;
  revokedLength_ = revokedLength;
  header_ = std::move(header);
  issuerName_ = std::move(issuer);
  SetReadyFlag(true);
}

TBytes TJxCRL::GetRawData() const {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return der_;
}

void TJxCRL::ImportFromStream(MemoryStream& stream) {
  SetRawData(jxcert::ReadPemOrDer(stream, {"X509 CRL", "CRL"}));
  SaveToStorage();
}

void TJxCRL::ImportFromFile(const std::string& fileName) { ImportFromBytes(jxcert::ReadFileBytes(fileName)); }

void TJxCRL::ImportFromBytes(const TBytes& bytes) {
  MemoryStream stream;
  stream.Write(bytes, 0, static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  ImportFromStream(stream);
}

void TJxCRL::ExportToStream(MemoryStream& stream, bool pem) {
  if (!Ready()) throw EJxError(seCRLNotReady);
  const TBytes der = GetRawData();
  if (pem) jxcert::WritePem(*this, stream, "X509 CRL", der);
  else stream.Write(der, 0, static_cast<int64_t>(der.size()));
}

void TJxCRL::InternalAssign(const TJxStorageItem& source) {
  if (!IsClassOf<TJxCRL>(&source))
    throw EJxError(JxErrorMessage(seInvalidObjectClass), {"TJxCRL", source.ClassName()}, seInvalidObjectClass);
  const auto& other = static_cast<const TJxCRL&>(source);
  if (!other.Ready()) return;
  SetRawData(other.GetRawData());
}

void TJxCRL::FreeData() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  header_.reset();
  der_.clear();
  tbsAt_ = tbsLength_ = revokedAt_ = revokedLength_ = 0;
  signatureAlgorithm_.reset();
  issuerName_.reset();
  extensions_.reset();
  index_.clear();
  index_.shrink_to_fit();
  entryIssuers_.clear();
  indexed_ = false;
  entriesUsable_ = true;
  verifiedBy_.clear();
  ++dataVersion_;
}

bool TJxCRL::IsEqual(const TJxStorageItem* item) {
  if (!IsClassOf<TJxCRL>(item)) return false;
  auto* other = const_cast<TJxCRL*>(static_cast<const TJxCRL*>(item));
  CheckReady();
  other->CheckReady();
  return GetRawData() == other->GetRawData();
}

TJxASN1Compiler& TJxCRL::Header() {
  CheckReady();
  if (!header_) throw EJxError(seCRLNotReady);
  return *header_;
}

TJxDistinguishedName& TJxCRL::GetIssuerName() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  Header();
  return *issuerName_;
}

TJxSignatureAlgorithmIdentifier& TJxCRL::GetSignatureAlgorithm() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& header = Header();
  if (!signatureAlgorithm_) {
    auto algorithm = std::make_unique<TJxSignatureAlgorithmIdentifier>();
    algorithm->Decode(*header.GetLexem("SignatureAlgorithm"));
    algorithm->SetReadOnly(true);
    signatureAlgorithm_ = std::move(algorithm);
  }
  return *signatureAlgorithm_;
}

TDateTime TJxCRL::GetThisUpdate() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return Header().GetLexem("ThisUpdate")->GetAsDateTime();
}

TDateTime TJxCRL::GetNextUpdate() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxLexemInfo* next = Header().GetLexem("NextUpdate");
  return next->IsNull() ? 0 : next->GetAsDateTime();
}

TJxExtensions& TJxCRL::GetCRLExtensions() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& header = Header();
  if (!extensions_) {
    auto extensions = std::make_unique<TJxExtensions>();
    extensions->Decode(header.GetLexem("CrlExtensions"));
    extensions_ = std::move(extensions);
  }
  return *extensions_;
}

int TJxCRL::GetRevokedCount() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  BuildIndex();
  return static_cast<int>(index_.size());
}

void TJxCRL::BuildIndex() {
  Header();
  if (indexed_) return;
  // Read straight from the DER: per entry its serial number's place, its
  // reason and its certificate issuer (indirect lists), nothing else.
  std::vector<TEntry> index;
  std::vector<std::unique_ptr<TJxGeneralNames>> issuers;
  bool usable = true;
  int32_t currentIssuer = -1;
  std::vector<std::span<const uint8_t>> seen;  // the extension OIDs of one entry
  try {
    ByteReader list(der_.data() + revokedAt_, revokedLength_);
    while (!list.AtEnd()) {
      // A list of any length is read within the checks' deadline.
      if ((index.size() & 1023) == 1023) TJxCertificateCheckDeadline::Check();
      ByteReader entry, serial, time, extensions;
      if (ReadElement(list, entry) != 0x30 || ReadElement(entry, serial) != 0x02 || serial.Size() == 0) WrongCRLContext();
      if (serial.Size() > 1 && ((serial.Data()[0] == 0 && !(serial.Data()[1] & 0x80)) ||
                                (serial.Data()[0] == 0xFF && (serial.Data()[1] & 0x80))))
        WrongCRLContext();  // not the one DER encoding
      const uint8_t timeTag = ReadElement(entry, time);
      if (timeTag != 0x17 && timeTag != 0x18) WrongCRLContext();
      TJxCRLReason reason = crUnspecified;
      if (!entry.AtEnd()) {
        if (ReadElement(entry, extensions) != 0x30 || !entry.AtEnd()) WrongCRLContext();
        seen.clear();
        while (!extensions.AtEnd()) {
          ByteReader extension, oid, flag, value;
          if (ReadElement(extensions, extension) != 0x30 || ReadElement(extension, oid) != 0x06) WrongCRLContext();
          const auto id = oid.Rest();
          seen.push_back(id);
          uint8_t tag = ReadElement(extension, value);
          bool critical = false;
          if (tag == 0x01) {
            if (value.Size() != 1 || (value.PeekU8() != 0 && value.PeekU8() != 0xFF)) WrongCRLContext();
            critical = value.PeekU8() == 0xFF;
            tag = ReadElement(extension, value);
          }
          if (tag != 0x04 || !extension.AtEnd()) WrongCRLContext();
          const bool reasonCode = SameOid(id, {0x55, 0x1D, 0x15});
          const bool certificateIssuer = SameOid(id, {0x55, 0x1D, 0x1D});
          const bool known = reasonCode || certificateIssuer || SameOid(id, {0x55, 0x1D, 0x18}) ||
                             SameOid(id, {0x55, 0x1D, 0x17});
          if (critical && !known) usable = false;
          if (reasonCode) {
            // ENUMERATED of one octet: every assigned reason code fits.
            if (value.U8() != 0x0A || value.U8() != 1) WrongCRLContext();
            reason = TJxCRLReasonCodeExtension::ReasonOfCode(value.U8());
            if (!value.AtEnd()) WrongCRLContext();
          } else if (certificateIssuer) {
            auto names = std::make_unique<TJxGeneralNames>();
            const auto bytes = value.Rest();
            TJxCRLCertificateIssuerExtension issuer("2.5.29.29", TBytes(bytes.begin(), bytes.end()), false);
            names->Assign(&issuer.CertificateIssuer());
            issuers.push_back(std::move(names));
            currentIssuer = static_cast<int32_t>(issuers.size()) - 1;
          }
        }
        // An extension at most once per entry (RFC 5280 4.2, 5.3): of two
        // reasonCode extensions the reader would have to pick one.
        if (seen.size() > 1) {
          std::sort(seen.begin(), seen.end(), [](auto a, auto b) { return LessSerial(a, b); });
          if (std::adjacent_find(seen.begin(), seen.end(), [](auto a, auto b) {
                return std::equal(a.begin(), a.end(), b.begin(), b.end());
              }) != seen.end())
            WrongCRLContext();
        }
      }
      index.push_back(TEntry{static_cast<uint32_t>(OffsetIn(der_, serial)), static_cast<uint32_t>(serial.Size()),
                             currentIssuer, reason});
    }
  } catch (const EReadPastEnd&) {
    WrongCRLContext();
  } catch (const EJxError& e) {
    if (e.ErrorCode() == seConnectionTimeout) throw;
    WrongCRLContext();
  }
  // Issuers usually list entries by serial number already.
  if (!std::is_sorted(index.begin(), index.end(), TSerialLess{der_}))
    std::stable_sort(index.begin(), index.end(), TSerialLess{der_});
  index.shrink_to_fit();
  index_ = std::move(index);
  entryIssuers_ = std::move(issuers);
  entriesUsable_ = usable;
  indexed_ = true;
}

bool TJxCRL::IsUsable() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxExtensions& extensions = GetCRLExtensions();
  for (int i = 0; i < extensions.GetCount(); ++i) {
    const TJxCertificateExtension* e = extensions.GetExtension(i);
    if (e->Critical() && !KnownCRLExtension(e->OId().Value())) return false;
  }
  BuildIndex();
  return entriesUsable_;
}

bool TJxCRL::VerifySignature(TJxCertificate& issuer) {
  TJxCertificateCheckDeadline::Check();
  try {
    const TBytes issuerDer = issuer.GetRawData();
    TBytes inner, outer, tbs, signature;
    uint64_t version = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(ItemLock());
      TJxASN1Compiler& header = Header();
      if (!verifiedBy_.empty() && verifiedBy_ == issuerDer) return true;
      version = dataVersion_;
      TJxLexemInfo* tbsNode = header.GetLexem("TBSCertList");
      inner = tbsNode->FindLexem("Signature")->GetEncodedValue();
      outer = header.GetLexem("SignatureAlgorithm")->GetEncodedValue();
      // The signed bytes as they came, entries and all.
      tbs.assign(der_.begin() + static_cast<ptrdiff_t>(tbsAt_), der_.begin() + static_cast<ptrdiff_t>(tbsAt_ + tbsLength_));
      TJxLexemInfo* value = header.GetLexem("SignatureValue");
      const auto content = value->Content();
      if (content.empty() || content[0] != 0) return false;
      signature = value->GetAsBytes();
    }
    if (!jxcert::VerifySignedData(GetSignatureAlgorithm(), inner, outer, tbs, signature, issuer)) return false;
    std::lock_guard<std::recursive_mutex> guard(ItemLock());
    // Only for the bytes that were verified, not for a list taken in since.
    if (version == dataVersion_) verifiedBy_ = issuerDer;
    return true;
  } catch (...) {
    return false;
  }
}

bool TJxCRL::IssuedBy(TJxCertificate& issuer) {
  try {
    if (!GetIssuerName().IsEqual(&issuer.GetSubjectName())) return false;
  } catch (const EJxError&) {
    return false;
  }
  if (VerifySignature(issuer)) return true;
  // A check cut short by the deadline says nothing of the list: that
  // raises rather than have a good list dropped.
  TJxCertificateCheckDeadline::Check();
  return false;
}

void TJxCRL::CheckIssuer(TJxCertificate* issuer, TJxCertificateStatusSet& status) {
  if (!issuer) throw EJxError(seInvalidInputArgs);
  CheckReady();
  if (!GetIssuerName().IsEqual(&issuer->GetSubjectName())) status |= StatusBit(csIssuerNotEqualSubject);
  try {
    if (const auto* usage = issuer->GetExtensions().Find<TJxCertKeyUsageExtension>(); usage && !usage->Has(kuCRLSign))
      status |= StatusBit(csInvalidKeyUsage);
  } catch (const EJxError&) {
    status |= StatusBit(csInvalidKeyUsage);
  }
  if (!VerifySignature(*issuer)) status |= StatusBit(csInvalidSignature);
}

bool TJxCRL::MatchesDistributionPoint(TJxCertificate* certificate, const TJxCRLDistributionPoint* point) {
  if (!certificate || !point) throw EJxError(seInvalidInputArgs);
  const auto* idp = GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>();
  if (!idp) return GetIssuerName().IsEqual(&certificate->GetIssuerName());
  // An indirect list names its issuer in the point's CRL issuer field.
  const TJxDistinguishedName* expected = &certificate->GetIssuerName();
  if (idp->IndirectCRL && point->CRLIssuer().GetCount() > 0)
    expected = &point->CRLIssuer().GetGeneralName(0)->DirectoryName();
  if (!GetIssuerName().IsEqual(expected)) return false;
  const auto* bc = certificate->GetExtensions().Find<TJxCertBasicConstraintsExtension>();
  const bool ca = bc && bc->CA;
  if (idp->OnlyContainsUserCerts && ca) return false;
  if (idp->OnlyContainsCACerts && !ca) return false;
  if (idp->OnlyContainsAttributeCerts) return false;
  if (ReasonsAt(*point) == 0) return false;
  const TJxGeneralNames& idpNames = idp->DistributionPointName();
  if (idpNames.GetCount() == 0) return true;
  // The names of this point (its CRL issuer's without a name of its own):
  // a list that names another point answers for that point's reasons.
  const TJxGeneralNames& names =
      point->DistributionPointName().GetCount() > 0 ? point->DistributionPointName() : point->CRLIssuer();
  for (int a = 0; a < idpNames.GetCount(); ++a)
    for (int b = 0; b < names.GetCount(); ++b)
      if (idpNames.GetGeneralName(a)->IsEqual(names.GetGeneralName(b))) return true;
  return false;
}

TJxCRLReasons TJxCRL::ReasonsAt(const TJxCRLDistributionPoint& point) {
  const auto* idp = GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>();
  return PointReasons(point) & (idp ? ReasonsOrAll(idp->HasOnlySomeReasons, idp->OnlySomeReasons) : kAllCRLReasons);
}

bool TJxCRL::IsDelta() { return GetCRLExtensions().Find<TJxCRLDeltaIndicatorExtension>() != nullptr; }

bool TJxCRL::AppliesTo(TJxCertificate* certificate, const TJxGeneralNames& names) {
  if (!certificate) throw EJxError(seInvalidInputArgs);
  if (!IsUsable()) return false;
  const auto* points = certificate->GetExtensions().Find<TJxCertCRLDistributionPointsExtension>();
  for (int i = 0; points && i < points->DistributionPoints().GetCount(); ++i) {
    const TJxCRLDistributionPoint* point = points->DistributionPoints().GetDistributionPoint(i);
    if (point->DistributionPointName().GetCount() > 0 && point->DistributionPointName().IsEqual(&names))
      return !IsDelta() && MatchesDistributionPoint(certificate, point);
  }
  return IsDelta();
}

bool TJxCRL::SharesScopeWith(TJxCRL* delta) {
  if (!delta) throw EJxError(seInvalidInputArgs);
  if (!GetIssuerName().IsEqual(&delta->GetIssuerName())) return false;
  const auto* a = GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>();
  const auto* b = delta->GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>();
  if (a || b) {
    if (!a || !b) return false;
    if (!a->DistributionPointName().IsEqual(&b->DistributionPointName()) || a->OnlySomeReasons != b->OnlySomeReasons ||
        a->HasOnlySomeReasons != b->HasOnlySomeReasons ||
        a->IndirectCRL != b->IndirectCRL || a->OnlyContainsUserCerts != b->OnlyContainsUserCerts ||
        a->OnlyContainsCACerts != b->OnlyContainsCACerts ||
        a->OnlyContainsAttributeCerts != b->OnlyContainsAttributeCerts)
      return false;
  }
  const auto* ka = GetCRLExtensions().Find<TJxCertAuthorityKeyIdExtension>();
  const auto* kb = delta->GetCRLExtensions().Find<TJxCertAuthorityKeyIdExtension>();
  if (!ka && !kb) return true;
  return ka && kb && SameTextAscii(ka->KeyIdentifier, kb->KeyIdentifier) &&
         SameTextAscii(ka->SerialNumber, kb->SerialNumber) && ka->Issuer().IsEqual(&kb->Issuer());
}

namespace {

// The CRL number of a list and, for a delta, its BaseCRLNumber, as digits.
std::optional<std::string> NumberOf(TJxCRL& crl) {
  const auto* number = crl.GetCRLExtensions().Find<TJxCRLNumberExtension>();
  return number ? NumberDigits(number->CRLNumber) : std::nullopt;
}

std::optional<std::string> BaseNumberOf(TJxCRL& crl) {
  const auto* indicator = crl.GetCRLExtensions().Find<TJxCRLDeltaIndicatorExtension>();
  return indicator ? NumberDigits(indicator->BaseCRLNumber) : std::nullopt;
}

}  // namespace

bool TJxCRL::MatchesBaseCRL(TJxCRL* delta) {
  if (!SharesScopeWith(delta)) return false;
  const auto base = NumberOf(*this), number = NumberOf(*delta), wanted = BaseNumberOf(*delta);
  return base && number && wanted && CompareNumbers(*base, *wanted) >= 0 && CompareNumbers(*base, *number) < 0;
}

bool TJxCRL::OlderThanBaseOf(TJxCRL* delta) {
  if (!SharesScopeWith(delta)) return false;
  const auto base = NumberOf(*this), wanted = BaseNumberOf(*delta);
  return base && wanted && CompareNumbers(*base, *wanted) < 0;
}

bool TJxCRL::IsRevoked(TJxCertificate* certificate, TJxCRLReason& reason) {
  if (!certificate) throw EJxError(seInvalidInputArgs);
  return IsSerialRevoked(certificate->GetSerialNumberBytes(), certificate->GetIssuerName(), reason);
}

bool TJxCRL::IsSerialRevoked(const TBytes& serial, const TJxDistinguishedName& issuerName, TJxCRLReason& reason) {
  reason = crUnspecified;
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  BuildIndex();
  auto range = std::equal_range(index_.begin(), index_.end(), std::span<const uint8_t>(serial), TSerialLess{der_});
  if (range.first == range.second) return false;
  const auto* idp = GetCRLExtensions().Find<TJxCRLIssuingDistributionPointExtension>();
  const bool indirect = idp && idp->IndirectCRL;
  for (auto it = range.first; it != range.second; ++it) {
    if (indirect) {
      // An entry belongs to the issuer named by the latest certificate
      // issuer extension before it, else to the list's issuer.
      const bool sameIssuer = it->Issuer < 0
                                  ? GetIssuerName().IsEqual(&issuerName)
                                  : entryIssuers_[static_cast<size_t>(it->Issuer)]->HasDirectoryName(&issuerName);
      if (!sameIssuer) continue;
    }
    reason = it->Reason;
    return true;
  }
  return false;
}

// --- obtaining a list ---------------------------------------------------------------

namespace {

std::mutex gDownloadLock;
TJxCRLDownloader gDownloader;
TJxCRLDownloadLimits gLimits;
const TProcessLockEntry kDownloadLockEntry(gDownloadLock, TProcessLockRank::CrlDownloader);
std::atomic<bool> gDownloadEnabled{true};
thread_local int gThreadTimeoutMs = 0;  // the innermost TJxCRLDownloadTimeout of the thread

// Past its next update, or without one (RFC 5280 6.3.3 a): no check uses
// the list.
bool Outdated(TJxCRL& crl) {
  try {
    return crl.GetNextUpdate() < CertificateClockNow();
  } catch (const EJxError&) {
    return true;
  }
}

bool IsHttpUrl(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() > prefix.size() && SameTextAscii(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

}  // namespace

void SetCRLDownloader(TJxCRLDownloader downloader) {
  std::lock_guard<std::mutex> guard(gDownloadLock);
  gDownloader = std::move(downloader);
}

void SetCRLDownloadEnabled(bool enabled) { gDownloadEnabled = enabled; }
bool GetCRLDownloadEnabled() { return gDownloadEnabled; }

void SetCRLDownloadLimits(const TJxCRLDownloadLimits& limits) {
  std::lock_guard<std::mutex> guard(gDownloadLock);
  gLimits = limits;
}

TJxCRLDownloadLimits GetCRLDownloadLimits() {
  std::lock_guard<std::mutex> guard(gDownloadLock);
  return gLimits;
}

TJxCRLDownloadTimeout::TJxCRLDownloadTimeout(int timeoutMs) : outer_(gThreadTimeoutMs) {
  gThreadTimeoutMs = timeoutMs;
}

TJxCRLDownloadTimeout::~TJxCRLDownloadTimeout() { gThreadTimeoutMs = outer_; }

std::string TJxCRLList::CacheName(std::string_view url) {
  const TBytes bytes(url.begin(), url.end());
  return BytesToHexStr(CipherFactory::CreateHash(hkSHA1)->ComputeHash(bytes));
}

std::shared_ptr<TJxCRL> TJxCRLList::Download(const std::string& url) {
  if (!IsHttpUrl(url))
    throw EJxError(Format("The CRL at %s cannot be downloaded: only http and https addresses are used", {url}),
                   seCRLNotFound);
  TJxCRLDownloader downloader;
  TJxCRLDownloadLimits limits;
  {
    std::lock_guard<std::mutex> guard(gDownloadLock);
    downloader = gDownloader;
    limits = gLimits;
  }
  if (gThreadTimeoutMs > 0 && gThreadTimeoutMs < limits.TimeoutMs) limits.TimeoutMs = gThreadTimeoutMs;
  if (!downloader)
    throw EJxError(Format("The CRL at %s cannot be downloaded: no HTTP client is installed", {url}), seCRLNotFound);
  TBytes body = downloader(url, limits);
  if (static_cast<int64_t>(body.size()) > limits.MaxBytes)
    throw EJxError(Format("The CRL at %s is larger than %d bytes", {url, limits.MaxBytes}), seCRLNotFound);
  // Taking a large list in is work of its own: it starts and ends within
  // the checks' deadline. A DER body (a SEQUENCE) is taken as it came, no
  // copy made; any other is looked at as PEM.
  TJxCertificateCheckDeadline::Check();
  auto crl = std::make_shared<TJxCRL>();
  crl->SetName(CacheName(url));
  if (!body.empty() && body[0] == 0x30)
    crl->SetRawData(std::move(body));
  else
    crl->ImportFromBytes(body);
  TJxCertificateCheckDeadline::Check();
  return crl;
}

std::shared_ptr<TJxCRL> TJxCRLList::ObtainCRL(TJxCertificate* sender, TJxCertificate* issuer, TJxStorage* storage,
                                              bool update, TJxGeneralNames& distributionPointName,
                                              const TJxObtainCRLEvent& onObtainCRL, bool allowDownload,
                                              TJxCRLCache* cache) {
  if (!cache) cache = &TJxCRLCache::Global();
  // Only an issuer whose own chain was checked (a download is allowed only
  // then) may keep or drop a list; any other could be the sender's.
  TJxCertificate* vouching = allowDownload ? issuer : nullptr;
  bool undecodable = false;  // the download's answer was no list
  std::string url;
  for (int i = 0; i < distributionPointName.GetCount() && url.empty(); ++i) {
    const TJxGeneralName* name = distributionPointName.GetGeneralName(i);
    if (SameTextAscii(name->NameType, "URL") && IsHttpUrl(name->Value)) url = name->Value;
  }
  if (!url.empty()) {
    const std::string cacheName = CacheName(url);
    // A list that cannot serve sender is kept nowhere (see the header);
    // without a sender there is nothing to judge it by.
    TJxCRL* base = TJxCRLDeltaBase::Current();
    auto applies = [&](TJxCRL& crl) {
      try {
        if (base && !base->MatchesBaseCRL(&crl)) return false;
        return !sender || crl.AppliesTo(sender, distributionPointName);
      } catch (const EJxError&) {
        return false;
      }
    };
    std::shared_ptr<TJxCRL> cached, stored;
    try {
      cached = cache->Find(url, vouching);
      if (cached && vouching && !applies(*cached)) {
        cache->Drop(url, cached);
        cached = nullptr;
      }
    } catch (...) {
    }
    TJxCRLList* storedList = nullptr;
    try {
      if (storage) {
        storedList = storage->GetCRLs();
        if (TJxCRL* item = storedList->FindCRL(cacheName)) {
          auto copy = std::make_shared<TJxCRL>();
          copy->InternalAssign(*item);
          copy->SetName(cacheName);
          if (copy->Ready() && vouching && (!copy->IssuedBy(*vouching) || !applies(*copy))) {
            storedList->Remove(item);
            delete item;
          } else if (copy->Ready()) {
            stored = std::move(copy);
          }
        }
      }
    } catch (...) {
      stored = nullptr;
    }
    if (!update) {
      std::shared_ptr<TJxCRL> best = stored;
      try {
        if (cached && (!stored || cached->GetNextUpdate() > stored->GetNextUpdate())) best = cached;
      } catch (...) {
      }
      if (best) return best;
    }
    if (allowDownload && GetCRLDownloadEnabled()) {
      try {
        std::shared_ptr<TJxCRL> crl;
        try {
          crl = Download(url);
        } catch (const EJxError& e) {
          // An answer that is no list is a finding of its own, unless the
          // callback has one.
          if (e.ErrorCode() == seWrongCRLContext) undecodable = true;
          throw;
        }
        // A list its issuer did not issue, one that does not apply, or
        // one already outdated serves this check alone (which reports it)
        // and replaces nothing: the next check asks again.
        if (vouching && crl->IssuedBy(*vouching) && applies(*crl) && !Outdated(*crl)) {
          if (storedList) {
            if (TJxCRL* old = storedList->FindCRL(cacheName)) {
              storedList->Remove(old);
              delete old;
            }
            auto copy = std::make_unique<TJxCRL>();
            copy->InternalAssign(*crl);
            copy->SetName(cacheName);
            storedList->Add(copy.get());
            copy.release();
          }
          cache->Store(url, crl, *vouching);
        }
        return crl;
      } catch (...) {
      }
    }
  }
  std::shared_ptr<TJxCRL> answer;
  if (onObtainCRL) answer = onObtainCRL(sender, issuer, distributionPointName, update, allowDownload);
  if (!answer && undecodable)
    throw EJxError(Format("The CRL at %s does not decode", {url}), seWrongCRLContext);
  return answer;
}

namespace {
thread_local TJxCRL* gDeltaBase = nullptr;  // the innermost TJxCRLDeltaBase of the thread
}  // namespace

TJxCRLDeltaBase::TJxCRLDeltaBase(TJxCRL& base) : outer_(gDeltaBase) { gDeltaBase = &base; }
TJxCRLDeltaBase::~TJxCRLDeltaBase() { gDeltaBase = outer_; }
TJxCRL* TJxCRLDeltaBase::Current() { return gDeltaBase; }

// --- the cache --------------------------------------------------------------------------

TJxCRLCache::TJxCRLCache(std::string folder) : folder_(std::move(folder)) {}

std::string TJxCRLCache::FileOf(std::string_view name) const { return folder_ + "/" + std::string(name) + ".crl"; }

std::shared_ptr<TJxCRL> TJxCRLCache::Find(std::string_view url, TJxCertificate* issuer) {
  const std::string name = TJxCRLList::CacheName(url);
  std::shared_ptr<TJxCRL> found = FindKept(name);
  // The signature is checked outside the lock (a large list takes a while).
  if (!found || !issuer || found->IssuedBy(*issuer)) return found;
  Drop(url, found);
  return nullptr;
}

void TJxCRLCache::Drop(std::string_view url, const std::shared_ptr<TJxCRL>& crl) {
  const std::string name = TJxCRLList::CacheName(url);
  std::lock_guard<std::mutex> guard(lock_);
  // Dropped only while it is still the one kept: one stored meanwhile (in
  // memory and its file) is another's fresh download.
  auto it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& e) { return e.first == name; });
  if (it != lists_.end() && it->second == crl) {
    lists_.erase(it);
    if (!folder_.empty()) std::remove(FileOf(name).c_str());
  }
}

std::shared_ptr<TJxCRL> TJxCRLCache::FindKept(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, crl] : lists_)
    if (key == name) return crl;
  if (folder_.empty()) return nullptr;
  std::ifstream f(FileOf(name), std::ios::binary);
  if (!f) return nullptr;
  TBytes der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto crl = std::make_shared<TJxCRL>();
  try {
    crl->SetName(name);
    crl->SetRawData(std::move(der));
  } catch (const EJxError&) {
    return nullptr;
  }
  lists_.emplace_back(name, crl);
  return crl;
}

bool TJxCRLCache::Store(std::string_view url, std::shared_ptr<TJxCRL> crl, TJxCertificate& issuer) {
  if (!crl) throw EJxError(seInvalidInputArgs);
  if (!crl->IssuedBy(issuer)) return false;
  const std::string name = TJxCRLList::CacheName(url);
  const TBytes der = crl->GetRawData();
  std::lock_guard<std::mutex> guard(lock_);
  bool replaced = false;
  for (auto& [key, held] : lists_)
    if (key == name) {
      held = crl;
      replaced = true;
    }
  if (!replaced) lists_.emplace_back(name, std::move(crl));
  if (folder_.empty()) return true;
  // Written beside and renamed over, so a reader never sees half a file.
  ::mkdir(folder_.c_str(), 0700);
  const std::string file = FileOf(name);
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return true;
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      return true;
    }
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) std::remove(temp.c_str());
  return true;
}

void TJxCRLCache::Remove(std::string_view url) {
  const std::string name = TJxCRLList::CacheName(url);
  std::lock_guard<std::mutex> guard(lock_);
  lists_.erase(std::remove_if(lists_.begin(), lists_.end(), [&](const auto& e) { return e.first == name; }),
               lists_.end());
  if (!folder_.empty()) std::remove(FileOf(name).c_str());
}

void TJxCRLCache::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lists_.clear();
}

namespace {
std::mutex gGlobalCacheLock;  // guards gGlobalCache
TJxCRLCache* gGlobalCache = nullptr;  // never freed: a child may find its lock taken
}  // namespace

// A fork takes the global cache's lock (a thread may be reading or writing
// one of its files), after the lock that guards its making; the child makes
// both anew.
struct TJxCRLCacheFork {
  static void Prepare() {
    gGlobalCacheLock.lock();
    if (gGlobalCache) gGlobalCache->lock_.lock();
  }
  static void Parent() {
    if (gGlobalCache) gGlobalCache->lock_.unlock();
    gGlobalCacheLock.unlock();
  }
  static void Child() {
    ::new (&gGlobalCacheLock) std::mutex();
    if (gGlobalCache) ::new (&gGlobalCache->lock_) std::mutex();
  }
};

namespace {
const TProcessLockEntry kGlobalCacheForkEntry(TProcessLockRank::CrlCache,
                                              {&TJxCRLCacheFork::Prepare, &TJxCRLCacheFork::Parent,
                                               &TJxCRLCacheFork::Child});
}  // namespace

TJxCRLCache& TJxCRLCache::Global() {
  {
    std::lock_guard<std::mutex> guard(gGlobalCacheLock);
    if (gGlobalCache) return *gGlobalCache;
  }
  // The folder is asked for outside the lock: it takes the key store's,
  // which comes earlier in a fork's order.
  std::string folder = CRLCacheFolder();
  std::lock_guard<std::mutex> guard(gGlobalCacheLock);
  if (!gGlobalCache) gGlobalCache = new TJxCRLCache(std::move(folder));
  return *gGlobalCache;
}

}  // namespace zq
