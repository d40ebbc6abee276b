// CRL and CRL-entry extensions, certificate timestamps (see the header).
#include "pki/JxCertificateExtsCRL.h"

#include "crypto/JxAlgorithmSupport.h"
#include "support/ByteIO.h"
#include "support/DateTime.h"

namespace zq {

using jxcertexts::LowerHex;
using jxcertexts::PresentChild;

namespace {

// The decoders below report a malformed value through this one throw, so callers see a single
// error code whichever check failed. Because it does not return, code after a call may rely on the
// check having passed.
[[noreturn]] void WrongExtensionData() { throw EJxError(seWrongExtensionData); }

// The text of an INTEGER node: upper-case hexadecimal of its content.
std::string IntegerText(TJxASN1Compiler& compiler, std::string_view name) {
  // The lexem is dereferenced without a test, so the name must be one that the parsed description
  // defines.
  return compiler.GetLexem(name)->GetAsString();
}

}  // namespace

// --- numbers ----------------------------------------------------------------------

TJxCRLNumberExtension::TJxCRLNumberExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  // A virtual call in a constructor runs this class's own version, so decoding works here but
  // would not reach an override in a further derived class. The base constructor has already
  // stored the OID and value that DecodeValue reads.
  DecodeValue();
}

void TJxCRLNumberExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_NUMBER_EXTENSION_DESC);
  CRLNumber = IntegerText(compiler, "CRLNumber");
}

TJxCRLDeltaIndicatorExtension::TJxCRLDeltaIndicatorExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

void TJxCRLDeltaIndicatorExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  // The delta indicator has the same syntax as the CRL number and reuses its description, which is
  // why the lexem read next is called CRLNumber here too.
  ParseValue(compiler, asn1_CRL_NUMBER_EXTENSION_DESC);
  BaseCRLNumber = IntegerText(compiler, "CRLNumber");
}

// --- issuing distribution point -------------------------------------------------------

TJxCRLIssuingDistributionPointExtension::TJxCRLIssuingDistributionPointExtension(std::string_view oid, TBytes value,
                                                                                 bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), names_(std::make_unique<TJxGeneralNames>()) {
  // names_ has to exist before this call, since decoding clears and fills it; the initializer list
  // sees to that.
  DecodeValue();
}

TJxCRLIssuingDistributionPointExtension::~TJxCRLIssuingDistributionPointExtension() = default;

// This also runs when Assign gives the object a new value, so every field is set again, including
// those whose element is absent.
void TJxCRLIssuingDistributionPointExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC);
  TJxLexemInfo& idp = *compiler.GetLexem("IssuingDistributionPoint");
  names_->Clear();
  // An absent name adds nothing, which leaves the list cleared above empty.
  TJxCRLDistributionPoint::DecodeName(idp.FindInside("DistributionPoint"), *names_);
  TJxLexemInfo* reasons = idp.FindInside("OnlySomeReasons");
  OnlySomeReasons = TJxCRLDistributionPoint::DecodeReasons(reasons);
  // An absent element and one with no known bit set both give a mask of 0; this flag tells them
  // apart.
  HasOnlySomeReasons = reasons && !reasons->IsNull();
  // A flag that is not encoded counts as false, so the four fields need no separate presence
  // marker.
  auto flag = [&](std::string_view name) {
    TJxLexemInfo* n = PresentChild(idp, name);
    return n && n->GetAsBoolean();
  };
  IndirectCRL = flag("IndirectCRL");
  OnlyContainsUserCerts = flag("OnlyContainsUserCerts");
  OnlyContainsCACerts = flag("OnlyContainsCACerts");
  OnlyContainsAttributeCerts = flag("OnlyContainsAttributeCerts");
}

// The name and the reasons are left out when their text is empty, while the four flags are printed
// whatever their value. The last line carries no separator or line end.
std::string TJxCRLIssuingDistributionPointExtension::GetText() const {
  auto b = [](bool v) { return v ? "True" : "False"; };
  std::string out = "Issuing CRL Distribution Point \r\n";
  const std::string names = names_->GetText();
  if (!names.empty()) out += "Distribution Point Name: \r\n" + names + "\r\n";
  out += std::string("Only Contains User Certs=") + b(OnlyContainsUserCerts) + "; \r\n";
  out += std::string("Only Contains CA Certs=") + b(OnlyContainsCACerts) + "; \r\n";
  const std::string reasons = TJxCRLDistributionPoint::ReasonsToText(OnlySomeReasons);
  if (!reasons.empty()) out += "Only Some Reasons=" + reasons + "; \r\n";
  out += std::string("Indirect CRL=") + b(IndirectCRL) + "; \r\n";
  out += std::string("Only Contains Attribute Certs=") + b(OnlyContainsAttributeCerts);
  return out;
}

// --- entry extensions -------------------------------------------------------------------

TJxCRLReasonCodeExtension::TJxCRLReasonCodeExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

// The enumerators do not follow the wire numbering (crUnspecified is the last of them, and wire
// code 1 is crKeyCompromise), so the code is mapped case by case and must not be cast.
TJxCRLReason TJxCRLReasonCodeExtension::ReasonOfCode(int64_t code) {
  switch (code) {
    case 1: return crKeyCompromise;
    case 2: return crCACompromise;
    case 3: return crAffiliationChanged;
    case 4: return crSuperseded;
    case 5: return crCessationOfOperation;
    case 6: return crCertificateHold;
    case 8: return crRemoveFromCRL;
    case 9: return crPrivilegeWithdrawn;
    case 10: return crAACompromise;
    default: return crUnspecified;
  }
}

void TJxCRLReasonCodeExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_REASON_EXTENSION_DESC);
  // The raw content octets are examined instead of a converted number, so length can be tested
  // first: the single octet 04 gives crSuperseded, while empty or two-octet content gives
  // crUnspecified without an error.
  const auto content = compiler.GetLexem("CRLReason")->Content();
  // More than one octet is beyond every assigned code.
  Reason = content.size() == 1 ? ReasonOfCode(content[0]) : crUnspecified;
}

TJxCRLInvalidityDateExtension::TJxCRLInvalidityDateExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

void TJxCRLInvalidityDateExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC);
  // The syntax has already matched, but turning the text into a date can still fail with another
  // error code; it is replaced so that the caller sees the one for malformed extensions.
  try {
    InvalidityDate = compiler.GetLexem("InvalidityDate")->GetAsDateTime();
  } catch (const EJxError&) {
    WrongExtensionData();
  }
}

std::string TJxCRLInvalidityDateExtension::GetText() const { return "Invalidity Date: " + DateTimeToStr(InvalidityDate); }

TJxCRLCertificateIssuerExtension::TJxCRLCertificateIssuerExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), issuer_(std::make_unique<TJxGeneralNames>()) {
  DecodeValue();
}

TJxCRLCertificateIssuerExtension::~TJxCRLCertificateIssuerExtension() = default;

void TJxCRLCertificateIssuerExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC);
  // Assign decodes into the same object again, so the names of the earlier value are dropped
  // first.
  issuer_->Clear();
  issuer_->DecodeFromNode(compiler.GetLexem("CertificateIssuer"));
}

// --- certificate timestamps ------------------------------------------------------------------

std::unique_ptr<TJxPersistent> TJxSignedCertificateTimestamp::Clone() const {
  auto copy = std::make_unique<TJxSignedCertificateTimestamp>();
  copy->Assign(this);
  return copy;
}

// The cast below is valid only once the class test has passed. The members are copied one by one,
// so a field added to the class must be added here as well or clones will lose it.
void TJxSignedCertificateTimestamp::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxSignedCertificateTimestamp>(source)) AssignError(source);
  const auto* other = static_cast<const TJxSignedCertificateTimestamp*>(source);
  Version = other->Version;
  LogID = other->LogID;
  Timestamp = other->Timestamp;
  TimestampMs = other->TimestampMs;
  HashAlgorithm = other->HashAlgorithm;
  SignatureAlgorithm = other->SignatureAlgorithm;
  Signature = other->Signature;
}

void TJxSignedCertificateTimestamp::Parse(const TBytes& data, size_t pos) {
  // RFC 6962 section 3.2: version, LogID[32], uint64 timestamp,
  // CtExtensions<0..2^16-1>, digitally-signed (hash, signature, opaque
  // signature<0..2^16-1>). The reader holds only this entry's bytes.
  try {
    ByteReader r(data.data(), data.size());
    r.Seek(pos);
    Version = r.U8();
    // The layout after the version byte is known only for v1, so nothing more is read or checked
    // for other versions. The list decoder passes a new object, whose other fields then keep their
    // defaults.
    if (Version != 0) return;
    LogID = r.CopyBytes(32);
    TimestampMs = r.U64BE();
    // The conversion to double comes before the division so that the time of day survives as a
    // fraction: 129600000 ms is 1.5 days, which is noon on 2 January 1970.
    Timestamp = static_cast<double>(TimestampMs) / MSecsPerDay + UnixDateDelta;
    // The extensions are stepped over by their own length and not kept; the signature fields start
    // right after them.
    r.Skip(r.U16BE());
    // The position in this table is the hash code on the wire, so the order matters: code 4 gives
    // hkSHA256, and codes from 7 up become hkNone.
    static const uint8_t kHashKinds[] = {hkNone, hkMD5, hkSHA1, hkSHA224, hkSHA256, hkSHA384, hkSHA512};
    const uint8_t hash = r.U8();
    HashAlgorithm = hash < std::size(kHashKinds) ? kHashKinds[hash] : static_cast<uint8_t>(hkNone);
    // Code 1 (RSA) has no case of its own: it falls to the default, together with every code other
    // than 2 and 3.
    switch (r.U8()) {
      case 2: SignatureAlgorithm = TJxAsymmetricAlgorithm::aaDSA; break;
      case 3: SignatureAlgorithm = TJxAsymmetricAlgorithm::aaEC; break;
      default: SignatureAlgorithm = TJxAsymmetricAlgorithm::aaRSA; break;
    }
    const size_t length = r.U16BE();
    // An empty signature is refused, and so are bytes left over after it, so a v1 entry must be
    // used up exactly.
    if (length == 0) WrongExtensionData();
    Signature = r.CopyBytes(length);
    if (!r.AtEnd()) WrongExtensionData();
  } catch (const EReadPastEnd&) {
    WrongExtensionData();
  }
}

std::string TJxSignedCertificateTimestamp::GetText() const {
  // The wire value is one less than the version's name, so 0 is shown as v1.
  std::string out = "v" + std::to_string(Version + 1) + "\r\n";
  // The blank lines stand for the five fields that were not read, giving both forms six line ends.
  if (Version != 0) return out + "\r\n\r\n\r\n\r\n\r\n";
  out += LowerHex(LogID) + "\r\n";
  // Times past the calendar's end are shown as the number sent.
  constexpr uint64_t kLastMs = 253402300799999ull;  // 9999-12-31 23:59:59.999
  out += (TimestampMs <= kLastMs ? DateTimeToStr(Timestamp) : std::to_string(TimestampMs) + " ms") + "\r\n";
  out += std::string(CipherFactory::HashAlgorithmToName(HashAlgorithm)) + "\r\n";
  out += std::string(CipherFactory::AsymmetricAlgorithmToName(SignatureAlgorithm)) + "\r\n";
  out += LowerHex(Signature) + "\r\n";
  return out;
}

std::string TJxSignedCertificateTimestampList::GetText() const {
  std::string out;
  for (int i = 0; i < GetCount(); ++i) out += GetTimestamp(i)->GetText() + "\r\n";
  return out;
}

TJxCertSignedCertificateTimestampListExtension::TJxCertSignedCertificateTimestampListExtension(std::string_view oid,
                                                                                               TBytes value,
                                                                                               bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical),
      timestamps_(std::make_unique<TJxSignedCertificateTimestampList>()) {
  DecodeValue();
}

TJxCertSignedCertificateTimestampListExtension::~TJxCertSignedCertificateTimestampListExtension() = default;

void TJxCertSignedCertificateTimestampListExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC);
  // The value is an OCTET STRING whose content is a TLS-encoded list, not ASN.1, hence the byte
  // reader below. The reader works on this buffer, which must outlive it.
  const TBytes list = compiler.GetRoot()->GetAsBytes();
  timestamps_->Clear();
  try {
    ByteReader r(list.data(), list.size());
    const size_t total = r.U16BE();
    // The list's length prefix must cover exactly the rest: 00 06 has to be followed by six bytes.
    // Below 2 there is no room even for an entry's own length, so an empty list is malformed.
    if (total < 2 || total != r.Remaining()) WrongExtensionData();
    // Two bytes are needed for the next length. A single stray byte ends the loop and is caught by
    // the AtEnd test after it.
    while (r.Remaining() >= 2) {
      const size_t length = r.U16BE();
      if (length == 0) WrongExtensionData();
      // Each entry is parsed within its own length.
      const TBytes entry = r.CopyBytes(length);
      auto sct = std::make_unique<TJxSignedCertificateTimestamp>();
      // Ownership passes to the list before parsing, so the entry is reached through this plain
      // pointer afterwards.
      TJxSignedCertificateTimestamp* raw = sct.get();
      timestamps_->Add(std::move(sct));
      raw->Parse(entry, 0);
    }
    if (!r.AtEnd()) WrongExtensionData();
  } catch (const EReadPastEnd&) {
    WrongExtensionData();
  }
}

}  // namespace zq
