// Certificate extensions and the extension list (see the header).
#include "pki/JxCertificateExtsList.h"

#include <limits>

#include "pki/JxCertificateExtsCRL.h"
#include "support/NumText.h"

namespace zq {

using jxcertexts::LowerHex;
using jxcertexts::PresentChild;

namespace {

// Indexed by the value of TJxCRLReason, so the order must match that enumeration and not the codes
// on the wire, where Remove From CRL (8) comes before Privilege Withdrawn (9). CRLReasonName also
// relies on Unspecified being the last entry.
constexpr const char* kCRLReasonNames[] = {"Key Compromise",         "CA Compromise",       "Affiliation Changed",
                                           "Superseded",             "Cessation Of Operation", "Certificate Hold",
                                           "Privilege Withdrawn",    "AA Compromise",       "Remove From CRL",
                                           "Unspecified"};

// Indexed by TJxKeyUsage, whose values equal the bit numbers of the KeyUsage BIT STRING: 0 is
// Digital Signature and 8 is Decipher Only.
constexpr const char* kKeyUsageNames[] = {"Digital Signature", "Non-Repudiation",      "Key Encipherment",
                                          "Data Encipherment", "Key Agreement",        "Certificate Signing",
                                          "CRL Signing",       "Encipher Only",        "Decipher Only"};

// Every structural failure in the decoders below ends here, so a malformed value carries the same
// error code for all extension classes.
[[noreturn]] void WrongExtensionData() { throw EJxError(seWrongExtensionData); }

// Items joined with a separator.
template <class F>
std::string JoinTexts(int count, std::string_view separator, F text) {
  // The separator goes in front of each item except the first, so three items give "a, b, c" and a
  // count of 0 gives an empty string. The callback receives the zero-based index, in rising order.
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += separator;
    out += text(i);
  }
  return out;
}

// A node's elements (none for null or absent).
int ElementCount(TJxLexemInfo* node) { return node && !node->IsNull() ? node->GetElementCount() : 0; }

}  // namespace

// A value past the last enumerator gives an empty view instead of reading beyond the table. The
// view points to string literals, so it stays valid for the whole run.
std::string_view CRLReasonName(TJxCRLReason reason) {
  return reason <= crUnspecified ? kCRLReasonNames[reason] : std::string_view();
}

// --- TJxCertificateExtension --------------------------------------------------------

TJxCertificateExtension::TJxCertificateExtension(std::string_view oid, TBytes value, bool critical)
    : oid_(std::make_unique<TJxOId>(oid)), value_(std::move(value)), critical_(critical) {}

TJxCertificateExtension::~TJxCertificateExtension() = default;

// A copy is built from the OID, the raw value and the critical flag alone. That is enough because
// decoded fields can be derived again from the value.
std::unique_ptr<TJxPersistent> TJxCertificateExtension::Clone() const {
  return std::make_unique<TJxCertificateExtension>(oid_->Value(), value_, critical_);
}

// Only the raw parts are copied; the virtual DecodeValue then rebuilds the decoded fields by the
// rules of the target's class, not the source's. The source's value must therefore be one that the
// target's class can read, or decoding throws.
void TJxCertificateExtension::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxCertificateExtension>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxCertificateExtension*>(source);
  // The OID has to be replaced before DecodeValue runs, because basic constraints and the
  // authority key identifier choose their syntax by it.
  oid_->Assign(other->oid_.get());
  critical_ = other->critical_;
  value_ = other->value_;
  DecodeValue();
}

// This is the text for extensions without a class of their own: the undecoded value in
// hexadecimal.
std::string TJxCertificateExtension::GetText() const { return LowerHex(value_); }

// The parser may fail by returning false or by throwing EJxError; both end in
// seWrongExtensionData, so callers need no test of their own. Exceptions of other types pass
// through. The compiler belongs to the caller, which goes on to read the lexems from it after this
// returns.
void TJxCertificateExtension::ParseValue(TJxASN1Compiler& compiler, TJxASN1Description description) const {
  try {
    // Strict DER means that a value in a looser BER form is refused even if its content could be
    // understood.
    if (compiler.Parse(description, value_, TJxASN1Mode::StrictDER)) return;
  } catch (const EJxError&) {
  }
  WrongExtensionData();
}

// --- companions -----------------------------------------------------------------------

std::unique_ptr<TJxPersistent> TJxPolicy::Clone() const {
  auto copy = std::make_unique<TJxPolicy>();
  copy->Assign(this);
  return copy;
}

// Clone goes through this method, so a member added to the class and not copied here would be
// missing from clones too.
void TJxPolicy::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxPolicy>(source)) AssignError(source);
  const auto* other = static_cast<const TJxPolicy*>(source);
  PolicyIdentifier = other->PolicyIdentifier;
  Qualifiers = other->Qualifiers;
}

// Both constructors create the two OID objects, so the accessors and Assign can dereference the
// pointers without a null test.
TJxPolicyMapping::TJxPolicyMapping() : issuer_(std::make_unique<TJxOId>()), subject_(std::make_unique<TJxOId>()) {}
TJxPolicyMapping::TJxPolicyMapping(std::string_view issuerOId, std::string_view subjectOId)
    : issuer_(std::make_unique<TJxOId>(issuerOId)), subject_(std::make_unique<TJxOId>(subjectOId)) {}
TJxPolicyMapping::~TJxPolicyMapping() = default;

std::unique_ptr<TJxPersistent> TJxPolicyMapping::Clone() const {
  return std::make_unique<TJxPolicyMapping>(issuer_->Value(), subject_->Value());
}

// The values are copied into the OID objects already owned, so source and target never share one.
void TJxPolicyMapping::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxPolicyMapping>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxPolicyMapping*>(source);
  issuer_->Assign(other->issuer_.get());
  subject_->Assign(other->subject_.get());
}

TJxCRLDistributionPoint::TJxCRLDistributionPoint()
    : names_(std::make_unique<TJxGeneralNames>()), crlIssuer_(std::make_unique<TJxGeneralNames>()) {}
TJxCRLDistributionPoint::~TJxCRLDistributionPoint() = default;

std::unique_ptr<TJxPersistent> TJxCRLDistributionPoint::Clone() const {
  auto copy = std::make_unique<TJxCRLDistributionPoint>();
  copy->Assign(this);
  return copy;
}

void TJxCRLDistributionPoint::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxCRLDistributionPoint>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxCRLDistributionPoint*>(source);
  names_->Assign(other->names_.get());
  crlIssuer_->Assign(other->crlIssuer_.get());
  // The mask and its presence flag travel together, since a mask of 0 alone does not tell whether
  // the reasons were given.
  Reasons = other->Reasons;
  HasReasons = other->HasReasons;
}

// Adds to the list and does not clear it, so callers pass an empty one. An absent name adds
// nothing.
void TJxCRLDistributionPoint::DecodeName(TJxLexemInfo* node, TJxGeneralNames& names) {
  if (!node || node->IsNull()) return;
  // The syntax is a CHOICE, so the alternative actually present is resolved first and then told
  // apart by its lexem name.
  TJxLexemInfo* chosen = node->ResolveChoice();
  if (SameTextAscii(chosen->GetName(), "FullName")) {
    names.DecodeFromNode(chosen);
  } else if (SameTextAscii(chosen->GetName(), "NameRelativeToCRLIssuer")) {
    // A name relative to the CRL issuer is not a full general name. It is kept as the text of its
    // RDN under the label "Relative Name", and is not joined to the issuer's name.
    TJxRelativeDistinguishedName rdn;
    rdn.DecodeFromNode(chosen);
    names.Add(std::make_unique<TJxGeneralName>("Relative Name", rdn.GetText()));
  }
}

TJxCRLReasons TJxCRLDistributionPoint::DecodeReasons(TJxLexemInfo* node) {
  TJxCRLReasons reasons = 0;
  if (!node || node->IsNull()) return reasons;
  // Bits 1 to 7 map onto seven consecutive enumerators starting at crKeyCompromise, so 0x60 gives
  // Key Compromise (0x40) and CA Compromise (0x20), and 0x01 gives Privilege Withdrawn. Inserting
  // an enumerator in that range would shift the meaning of the bits.
  const TBytes bits = node->GetAsBytes();
  if (!bits.empty()) {
    // Bit 0 of ReasonFlags (the top bit of the first byte) is "unused".
    for (int k = 0; k < 7; ++k)
      if (bits[0] & (0x40 >> k)) reasons |= CRLReasonBit(static_cast<TJxCRLReason>(crKeyCompromise + k));
    // The ninth flag is the top bit of the second byte, which is there only when the BIT STRING is
    // long enough.
    if (bits.size() > 1 && (bits[1] & 0x80)) reasons |= CRLReasonBit(crAACompromise);
  }
  return reasons;
}

// Names come out in enumeration order, whatever order the bits were set in. An empty mask gives an
// empty string, which the callers use to leave out the whole line.
std::string TJxCRLDistributionPoint::ReasonsToText(TJxCRLReasons reasons) {
  std::string out;
  for (int r = crKeyCompromise; r <= crUnspecified; ++r) {
    if (!(reasons & CRLReasonBit(static_cast<TJxCRLReason>(r)))) continue;
    if (!out.empty()) out += ", ";
    out += kCRLReasonNames[r];
  }
  return out;
}

// Both parts exist from the start, so a decoder can fill them in place through the accessors.
TJxInfoAccess::TJxInfoAccess() : method_(std::make_unique<TJxOId>()), location_(std::make_unique<TJxGeneralName>()) {}
TJxInfoAccess::~TJxInfoAccess() = default;

std::unique_ptr<TJxPersistent> TJxInfoAccess::Clone() const {
  auto copy = std::make_unique<TJxInfoAccess>();
  copy->Assign(this);
  return copy;
}

// Copies into the objects already owned, which leaves the source independent of later changes to
// the target.
void TJxInfoAccess::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxInfoAccess>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxInfoAccess*>(source);
  method_->Assign(other->method_.get());
  location_->Assign(other->location_.get());
}

// --- basic constraints ------------------------------------------------------------------

TJxCertBasicConstraintsExtension::TJxCertBasicConstraintsExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

// One class serves two OIDs with different syntaxes, and both are reduced to the same three
// fields. Assign can run this again on a used object, so the path length fields are reset even
// when the element is absent.
void TJxCertBasicConstraintsExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  const bool old = OId().Value() == "2.5.29.10";
  ParseValue(compiler, old ? asn1_BASIC_CONSTRAINTS_EXTENSION_DESC : asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC);
  TJxLexemInfo* info = compiler.GetLexem("Info");
  if (old) {
    TJxLexemInfo* type = PresentChild(*info, "SubjectType");
    const TBytes bits = type ? type->GetAsBytes() : TBytes();
    // In the older syntax the subject type is a BIT STRING whose first bit means CA: 0x80 gives a
    // CA, while 0x40, an empty string or a missing element gives an end entity.
    CA = !bits.empty() && (bits[0] & 0x80);
  } else {
    TJxLexemInfo* ca = PresentChild(*info, "CA");
    // A missing CA element counts as false, the default in the standard's syntax.
    CA = ca && ca->GetAsBoolean();
  }
  TJxLexemInfo* len = PresentChild(*info, "Len");
  // Needed because a limit of 0 is meaningful and differs from having no limit, although
  // PathLenConstraint is 0 in both cases.
  HasPathLenConstraint = len != nullptr;
  PathLenConstraint = 0;
  if (len) {
    const auto content = len->Content();
    // pathLenConstraint is INTEGER (0..MAX): a negative one is malformed,
    // one beyond 32 bits constrains nothing a chain could reach.
    if (content.empty() || (content[0] & 0x80)) WrongExtensionData();
    // The sign was checked on the raw content just above, so the bytes can be taken as an unsigned
    // number from here on.
    const TBytes magnitude = len->GetAsBigInteger();
    // More than four bytes cannot fit, so the value is held at the largest int32_t, 2147483647,
    // and the exact number is not computed.
    PathLenConstraint = magnitude.size() > 4 ? std::numeric_limits<int32_t>::max() : 0;
    if (magnitude.size() <= 4) {
      uint64_t v = 0;
      // The bytes are taken most significant first: 01 00 becomes 1, then (1 << 8) | 0 = 256.
      for (uint8_t b : magnitude) v = (v << 8) | b;
      // Four bytes can still exceed the signed range: FF FF FF FF is 4294967295 and is cut to
      // 2147483647. Without the limit the cast would give a negative path length.
      PathLenConstraint = static_cast<int32_t>(std::min<uint64_t>(v, std::numeric_limits<int32_t>::max()));
    }
  }
}

// A limit of 0 is printed as 0 and a missing one as None, so the text keeps the difference.
std::string TJxCertBasicConstraintsExtension::GetText() const {
  return std::string("Subject Type=") + (CA ? "CA" : "End Entity") + "; Path Length Constraint=" +
         (HasPathLenConstraint ? std::to_string(PathLenConstraint) : "None");
}

// --- key usage ------------------------------------------------------------------------------

TJxCertKeyUsageExtension::TJxCertKeyUsageExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

void TJxCertKeyUsageExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_KEY_USAGE_EXTENSION_DESC);
  // BIT STRING bits count from the top of the first byte, so bit k is tested with 0x80 >> k: A0
  // sets bits 0 and 2, Digital Signature and Key Encipherment.
  const TBytes bits = compiler.GetLexem("Data")->GetAsBytes();
  KeyUsage = 0;
  if (!bits.empty())
    for (int k = 0; k < 8; ++k)
      if (bits[0] & (0x80 >> k)) KeyUsage |= KeyUsageBit(static_cast<TJxKeyUsage>(k));
  // Decipher Only is bit 8 and so the top bit of a second byte, which is missing when the string
  // is shorter. Later bits are ignored.
  if (bits.size() > 1 && (bits[1] & 0x80)) KeyUsage |= KeyUsageBit(kuDecipherOnly);
}

std::string TJxCertKeyUsageExtension::GetText() const {
  std::string out;
  // The loop counts on the enumerators being consecutive from kuDigitalSignature to
  // kuDecipherOnly, in step with the name table.
  for (int k = kuDigitalSignature; k <= kuDecipherOnly; ++k) {
    if (!Has(static_cast<TJxKeyUsage>(k))) continue;
    if (!out.empty()) out += ", ";
    out += kKeyUsageNames[k];
  }
  return out;
}

// --- extended key usage -----------------------------------------------------------------------

TJxCertExtendedKeyUsageExtension::TJxCertExtendedKeyUsageExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), purposes_(std::make_unique<TJxOIds>()) {
  DecodeValue();
}

TJxCertExtendedKeyUsageExtension::~TJxCertExtendedKeyUsageExtension() = default;

void TJxCertExtendedKeyUsageExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC);
  // Emptied first because the same object may be decoded again through Assign; otherwise the
  // purposes of the old value would remain.
  purposes_->Clear();
  TJxLexemInfo* usage = compiler.GetLexem("Usage");
  for (int i = 0; i < ElementCount(usage); ++i)
    purposes_->Add(std::make_unique<TJxOId>(usage->GetElement(i)->GetItem("ID")->GetAsOID()));
}

std::string TJxCertExtendedKeyUsageExtension::GetText() const {
  // The dotted OID follows the display name, so a purpose can be identified even if its name is
  // unfamiliar.
  return JoinTexts(purposes_->GetCount(), ", ", [&](int i) {
    const TJxOId* oid = purposes_->GetOId(i);
    return oid->GetDisplayName() + " (" + oid->Value() + ")";
  });
}

// Compares the dotted text exactly. The "any purpose" OID is not treated as a wildcard: it matches
// only when the caller asks for that OID itself.
bool TJxCertExtendedKeyUsageExtension::HasPurpose(std::string_view oid) const {
  for (int i = 0; i < purposes_->GetCount(); ++i)
    if (purposes_->GetOId(i)->Value() == oid) return true;
  return false;
}

// --- key identifiers ----------------------------------------------------------------------------

TJxCertSubjectKeyIdExtension::TJxCertSubjectKeyIdExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical) {
  DecodeValue();
}

void TJxCertSubjectKeyIdExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_SUBJECT_KEY_ID_EXTENSION_DESC);
  // Held as lower-case hexadecimal, the same form as the authority key identifier, so the two can
  // be compared as strings when looking for an issuer.
  KeyIdentifier = LowerHex(compiler.GetLexem("Data")->GetAsBytes());
}

TJxCertAuthorityKeyIdExtension::TJxCertAuthorityKeyIdExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), issuer_(std::make_unique<TJxGeneralNames>()) {
  DecodeValue();
}

TJxCertAuthorityKeyIdExtension::~TJxCertAuthorityKeyIdExtension() = default;

void TJxCertAuthorityKeyIdExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  const bool current = OId().Value() == "2.5.29.35";
  ParseValue(compiler, current ? asn1_AUTHORITY_KEY_ID_EXTENSION_DESC : asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2);
  TJxLexemInfo* root = compiler.GetRoot();
  issuer_->Clear();
  TJxLexemInfo* keyId = PresentChild(*root, "KeyID");
  // Key identifier and serial number are both optional, and an empty string stands for a missing
  // one. Assigning in either case also wipes what an earlier value left.
  KeyIdentifier = keyId ? LowerHex(keyId->GetAsBytes()) : std::string();
  TJxLexemInfo* serial = PresentChild(*root, "SerialNumber");
  SerialNumber = serial ? serial->GetAsString() : std::string();
  TJxLexemInfo* issuer = root->FindInside("Issuer");
  if (current) {
    issuer_->DecodeFromNode(issuer);
  } else {
    // In the older syntax each element of the issuer carries a directory name, so a general name
    // is put together by hand for each.
    for (int i = 0; i < ElementCount(issuer); ++i) {
      auto name = std::make_unique<TJxGeneralName>();
      name->DirectoryName().DecodeFromNode(issuer->GetElement(i)->FindLexem("DirectoryName"));
      // Only the inner directory name was decoded, not a complete general name, so its text has to
      // be set here.
      name->Value = name->DirectoryName().GetText();
      issuer_->Add(std::move(name));
    }
  }
}

// The key identifier line is printed even when it is empty; issuer and serial number appear only
// when they were given.
std::string TJxCertAuthorityKeyIdExtension::GetText() const {
  std::string out = "KeyID=" + KeyIdentifier;
  if (issuer_->GetCount() > 0) out += "; \r\nCertificate Issuer: \r\n" + issuer_->GetText();
  if (!SerialNumber.empty()) out += "; \r\nCertificate SerialNumber=" + SerialNumber;
  return out;
}

// --- policies -------------------------------------------------------------------------------------

TJxCertPoliciesExtension::TJxCertPoliciesExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), policies_(std::make_unique<TJxPolicyList>()) {
  DecodeValue();
}

TJxCertPoliciesExtension::~TJxCertPoliciesExtension() = default;

// Policies and their qualifiers are kept in the order of the value, and repeated policies are not
// merged. One unacceptable qualifier makes the whole extension malformed.
void TJxCertPoliciesExtension::DecodeValue() {
  static constexpr std::string_view kCPS = "1.3.6.1.5.5.7.2.1", kUserNotice = "1.3.6.1.5.5.7.2.2";
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CERTIFICATE_POLICIES_EXTENSION_DESC);
  policies_->Clear();
  TJxLexemInfo* list = compiler.GetLexem("Policies");
  for (int i = 0; i < ElementCount(list); ++i) {
    TJxLexemInfo* element = list->GetElement(i);
    auto policy = std::make_unique<TJxPolicy>();
    policy->PolicyIdentifier = element->GetItem("Identifier")->GetAsOID();
    TJxLexemInfo* qualifiers = PresentChild(*element, "Qualifiers");
    const int count = ElementCount(qualifiers);
    // The entries are created up front and then filled by index; a policy without qualifiers gets
    // an empty list.
    policy->Qualifiers.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      TJxLexemInfo* q = qualifiers->GetElement(k);
      TJxQualifier& out = policy->Qualifiers[static_cast<size_t>(k)];
      out.QualifierId = q->GetItem("QualifierId")->GetAsOID();
      TJxLexemInfo* qualifier = q->GetItem("Qualifier");
      if (out.QualifierId == kCPS) {
        // The identifier and the form of the data must agree: a CPS identifier followed by
        // anything other than the URI alternative is malformed.
        if (!SameTextAscii(qualifier->GetName(), "CPSuri")) WrongExtensionData();
        out.CPSuri = qualifier->GetAsString();
      } else if (out.QualifierId == kUserNotice) {
        // Both parts of a user notice are optional. A missing part becomes an empty string, so it
        // cannot be told from one that was sent empty.
        TJxLexemInfo* org = PresentChild(*qualifier, "Organization");
        TJxLexemInfo* text = PresentChild(*qualifier, "ExplicitText");
        out.Organization = org ? org->GetAsString() : std::string();
        out.ExplicitText = text ? text->GetAsString() : std::string();
      } else {
        // Only the two qualifier types above are accepted. Supporting another needs a branch here
        // and one in GetText.
        WrongExtensionData();
      }
    }
    policies_->Add(std::move(policy));
  }
}

// Numbers are counted from 1 for the reader: "[1,2]Policy Qualifier Info" is the second qualifier
// of the first policy.
std::string TJxCertPoliciesExtension::GetText() const {
  return JoinTexts(policies_->GetCount(), "; \r\n", [&](int i) {
    const TJxPolicy* policy = policies_->GetPolicy(i);
    const std::string number = std::to_string(i + 1);
    std::string out = "[" + number + "]Certificate Policy: \r\nPolicy Identifier=" +
                      TJxOId(policy->PolicyIdentifier).GetDisplayName();
    for (size_t k = 0; k < policy->Qualifiers.size(); ++k) {
      const TJxQualifier& q = policy->Qualifiers[k];
      out += "; \r\n[" + number + "," + std::to_string(k + 1) + "]Policy Qualifier Info: \r\nPolicy Qualifier Id=" +
             TJxOId(q.QualifierId).GetDisplayName() + "; Qualifier: ";
      if (q.QualifierId == "1.3.6.1.5.5.7.2.1") {
        out += q.CPSuri;
      } else if (q.QualifierId == "1.3.6.1.5.5.7.2.2") {
        // The organization is left out when empty, while the "Explicit Text=" label is printed
        // even without any text.
        if (!q.Organization.empty()) out += "Organization=" + q.Organization + "; ";
        out += "Explicit Text=" + q.ExplicitText;
      }
    }
    return out;
  });
}

// An exact comparison of the dotted OIDs; the "any policy" OID gets no special meaning, so a
// caller that wants it must ask for it separately.
bool TJxCertPoliciesExtension::HasPolicy(std::string_view oid) const {
  for (int i = 0; i < policies_->GetCount(); ++i)
    if (policies_->GetPolicy(i)->PolicyIdentifier == oid) return true;
  return false;
}

TJxCertPolicyMappingsExtension::TJxCertPolicyMappingsExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), mappings_(std::make_unique<TJxPolicyMappingList>()) {
  DecodeValue();
}

TJxCertPolicyMappingsExtension::~TJxCertPolicyMappingsExtension() = default;

void TJxCertPolicyMappingsExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_POLICY_MAPPINGS_EXTENSION_DESC);
  // Clearing first keeps a repeated decode, as done by Assign, from adding to the pairs of the old
  // value.
  mappings_->Clear();
  TJxLexemInfo* list = compiler.GetLexem("PolicyMappings");
  for (int i = 0; i < ElementCount(list); ++i) {
    TJxLexemInfo* element = list->GetElement(i);
    // Each pair is stored as it stands, in the order of the value; repeated issuer policies stay
    // separate entries.
    mappings_->Add(std::make_unique<TJxPolicyMapping>(element->GetItem("IssuerDomainPolicy")->GetAsOID(),
                                                      element->GetItem("SubjectDomainPolicy")->GetAsOID()));
  }
}

std::string TJxCertPolicyMappingsExtension::GetText() const {
  return JoinTexts(mappings_->GetCount(), "; \r\n", [&](int i) {
    const TJxPolicyMapping* m = mappings_->GetPolicyMapping(i);
    return "Issuer Domain Policy=" + m->IssuerDomainPolicy().GetDisplayName() +
           ", Subject Domain Policy=" + m->SubjectDomainPolicy().GetDisplayName();
  });
}

// --- names and attributes -------------------------------------------------------------------------

TJxCertAlternativeNameExtension::TJxCertAlternativeNameExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), names_(std::make_unique<TJxGeneralNames>()) {
  DecodeValue();
}

TJxCertAlternativeNameExtension::~TJxCertAlternativeNameExtension() = default;

void TJxCertAlternativeNameExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_ALTERNATIVE_NAME_EXTENSION_DESC);
  // The list object lives as long as the extension, so its old contents must go before a new value
  // is decoded into it.
  names_->Clear();
  names_->DecodeFromNode(compiler.GetLexem("GeneralNames"));
}

TJxCertSubjectDirectoryAttributesExtension::TJxCertSubjectDirectoryAttributesExtension(std::string_view oid,
                                                                                       TBytes value, bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical), attributes_(std::make_unique<TJxPKCS7Attributes>()) {
  DecodeValue();
}

TJxCertSubjectDirectoryAttributesExtension::~TJxCertSubjectDirectoryAttributesExtension() = default;

void TJxCertSubjectDirectoryAttributesExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC);
  attributes_->Decode(compiler.GetLexem("Attributes"));
}

// Two joins are nested: attributes are set apart by a semicolon and a line break, and the values
// of one attribute by commas, as in "Name: a, b".
std::string TJxCertSubjectDirectoryAttributesExtension::GetText() const {
  return JoinTexts(attributes_->GetCount(), "; \r\n", [&](int i) {
    const TJxPKCS7Attribute* a = attributes_->GetAttribute(i);
    return a->OId().GetDisplayName() + ": " +
           JoinTexts(a->GetValueCount(), ", ", [&](int k) { return a->GetValue(k)->GetValueAsString(); });
  });
}

// --- distribution points ---------------------------------------------------------------------------

TJxCertCRLDistributionPointsExtension::TJxCertCRLDistributionPointsExtension(std::string_view oid, TBytes value,
                                                                             bool critical)
    : TJxCertificateExtension(oid, std::move(value), critical),
      points_(std::make_unique<TJxCRLDistributionPointList>()) {
  DecodeValue();
}

TJxCertCRLDistributionPointsExtension::~TJxCertCRLDistributionPointsExtension() = default;

// The name and the reasons go through the same static helpers as the issuing distribution point of
// a CRL, so a change to those affects both extensions.
void TJxCertCRLDistributionPointsExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC);
  points_->Clear();
  TJxLexemInfo* list = compiler.GetLexem("CRLDistributionPoints");
  for (int i = 0; i < ElementCount(list); ++i) {
    TJxLexemInfo* element = list->GetElement(i);
    // A new object per element gives DecodeName the empty list it expects.
    auto point = std::make_unique<TJxCRLDistributionPoint>();
    TJxCRLDistributionPoint::DecodeName(element->FindInside("DistributionPoint"), point->DistributionPointName());
    TJxLexemInfo* reasons = element->FindInside("Reasons");
    point->Reasons = TJxCRLDistributionPoint::DecodeReasons(reasons);
    // Records whether the element was there at all, because DecodeReasons returns 0 both for a
    // missing element and for one without known bits.
    point->HasReasons = reasons && !reasons->IsNull();
    point->CRLIssuer().DecodeFromNode(element->FindInside("CRLIssuer"));
    points_->Add(std::move(point));
  }
}

// Each part is left out when its text is empty, so reasons that are present but have no known bit
// set do not show up here; HasReasons still reports them.
std::string TJxCertCRLDistributionPointsExtension::GetText() const {
  return JoinTexts(points_->GetCount(), "; \r\n", [&](int i) {
    const TJxCRLDistributionPoint* p = points_->GetDistributionPoint(i);
    std::string out = "[" + std::to_string(i + 1) + "]CRL Distribution Point \r\n";
    const std::string names = p->DistributionPointName().GetText();
    if (!names.empty()) out += "Distribution Point Name: \r\n" + names;
    const std::string reasons = TJxCRLDistributionPoint::ReasonsToText(p->Reasons);
    if (!reasons.empty()) out += "; \r\nCRL Reasons=" + reasons;
    const std::string issuer = p->CRLIssuer().GetText();
    if (!issuer.empty()) out += "; \r\nCRL Issuer: \r\n" + issuer;
    return out;
  });
}

// --- information access ------------------------------------------------------------------------------

TJxCertInfoAccessExtension::TJxCertInfoAccessExtension(std::string_view oid, TBytes value, bool critical,
                                                       TJxASN1Description description, const char* caption)
    : TJxCertificateExtension(oid, std::move(value), critical),
      descriptions_(std::make_unique<TJxInfoAccessList>()),
      description_(description),
      caption_(caption) {
  // The syntax arrives as a constructor argument and is stored before this call. A virtual getter
  // in the derived classes would not work, as their part of the object does not exist yet at this
  // point.
  DecodeValue();
}

TJxCertInfoAccessExtension::~TJxCertInfoAccessExtension() = default;

void TJxCertInfoAccessExtension::DecodeValue() {
  TJxASN1Compiler compiler;
  ParseValue(compiler, description_);
  descriptions_->Clear();
  // The list is the root of the value itself, so it is taken directly and needs no lookup by name.
  // This lets one decoder serve both syntaxes.
  TJxLexemInfo* list = compiler.GetRoot();
  for (int i = 0; i < ElementCount(list); ++i) {
    TJxLexemInfo* element = list->GetElement(i);
    auto access = std::make_unique<TJxInfoAccess>();
    access->AccessMethod().SetValue(element->GetItem("AccessMethod")->GetAsOID());
    // The location is decoded into the general name that the new entry already owns.
    access->AccessLocation().DecodeFromNode(*element->GetItem("AccessLocation"));
    descriptions_->Add(std::move(access));
  }
}

// The caption given at construction is what sets the two extensions apart in the text, for example
// "[1]Authority Info Access".
std::string TJxCertInfoAccessExtension::GetText() const {
  return JoinTexts(descriptions_->GetCount(), "; \r\n", [&](int i) {
    const TJxInfoAccess* a = descriptions_->GetInfoAccess(i);
    return "[" + std::to_string(i + 1) + "]" + caption_ + " \r\nAccess Method=" + a->AccessMethod().GetDisplayName() +
           " (" + a->AccessMethod().Value() + "); \r\nAlternative Name: " + a->AccessLocation().GetText();
  });
}

// The derived class adds nothing but the syntax and the caption; the base constructor does the
// decoding.
TJxCertAuthorityInfoAccessExtension::TJxCertAuthorityInfoAccessExtension(std::string_view oid, TBytes value,
                                                                         bool critical)
    : TJxCertInfoAccessExtension(oid, std::move(value), critical, asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC,
                                 "Authority Info Access") {}

// As with the authority variant, the value is already decoded when the base constructor returns.
TJxCertSubjectInfoAccessExtension::TJxCertSubjectInfoAccessExtension(std::string_view oid, TBytes value, bool critical)
    : TJxCertInfoAccessExtension(oid, std::move(value), critical, asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC,
                                 "Subject Info Access") {}

// --- the list ------------------------------------------------------------------------------------------

namespace {

using TExtensionMaker = std::unique_ptr<TJxCertificateExtension> (*)(std::string_view, TBytes, bool);

// Turns a constructor into a plain function with one signature for all classes, so that its
// address can stand in the constant table below. The unique pointer converts to the base type on
// return.
template <class T>
std::unique_ptr<TJxCertificateExtension> Make(std::string_view oid, TBytes value, bool critical) {
  return std::make_unique<T>(oid, std::move(value), critical);
}

// One row of the lookup table: the dotted OID and the function that builds its class.
struct TExtensionClass {
  const char* Oid;
  TExtensionMaker Maker;
};

constexpr TExtensionClass kExtensionClasses[] = {
    {"2.5.29.10", &Make<TJxCertBasicConstraintsExtension>},
    {"2.5.29.19", &Make<TJxCertBasicConstraintsExtension>},
    {"2.5.29.15", &Make<TJxCertKeyUsageExtension>},
    {"2.5.29.37", &Make<TJxCertExtendedKeyUsageExtension>},
    {"2.5.29.14", &Make<TJxCertSubjectKeyIdExtension>},
    {"2.5.29.35", &Make<TJxCertAuthorityKeyIdExtension>},
    {"2.5.29.1", &Make<TJxCertAuthorityKeyIdExtension>},
    {"2.5.29.17", &Make<TJxCertSubjectAlternativeNameExtension>},
    {"2.5.29.18", &Make<TJxCertIssuerAlternativeNameExtension>},
    {"2.5.29.9", &Make<TJxCertSubjectDirectoryAttributesExtension>},
    {"2.5.29.32", &Make<TJxCertPoliciesExtension>},
    {"2.5.29.33", &Make<TJxCertPolicyMappingsExtension>},
    {"2.5.29.31", &Make<TJxCertCRLDistributionPointsExtension>},
    {"2.5.29.46", &Make<TJxCertFreshestCRLExtension>},
    {"1.3.6.1.5.5.7.1.1", &Make<TJxCertAuthorityInfoAccessExtension>},
    {"1.3.6.1.5.5.7.1.11", &Make<TJxCertSubjectInfoAccessExtension>},
    {"2.5.29.20", &Make<TJxCRLNumberExtension>},
    {"2.5.29.27", &Make<TJxCRLDeltaIndicatorExtension>},
    {"2.5.29.28", &Make<TJxCRLIssuingDistributionPointExtension>},
    {"2.5.29.21", &Make<TJxCRLReasonCodeExtension>},
    {"2.5.29.24", &Make<TJxCRLInvalidityDateExtension>},
    {"2.5.29.29", &Make<TJxCRLCertificateIssuerExtension>},
    {"1.3.6.1.4.1.11129.2.4.2", &Make<TJxCertSignedCertificateTimestampListExtension>},
};

}  // namespace

// The class constructor decodes at once, so a malformed value of a listed OID throws from here and
// yields no object.
std::unique_ptr<TJxCertificateExtension> TJxExtensions::CreateExtension(std::string_view oid, TBytes value,
                                                                        bool critical) {
  for (const auto& c : kExtensionClasses)
    if (oid == c.Oid) return c.Maker(oid, std::move(value), critical);
  // An OID without a row is no error: the base class keeps the raw value and the critical flag, so
  // a caller can still see a critical extension it does not understand.
  return std::make_unique<TJxCertificateExtension>(oid, std::move(value), critical);
}

// Replaces the current contents; a null or absent node leaves the list empty. A malformed
// extension ends the loop with an exception from CreateExtension.
void TJxExtensions::Decode(TJxLexemInfo* node) {
  Clear();
  for (int i = 0; i < ElementCount(node); ++i) {
    TJxLexemInfo* element = node->GetElement(i);
    // The critical flag is left out of the encoding when false, so a missing element is read as
    // not critical.
    TJxLexemInfo* critical = PresentChild(*element, "Critical");
    Add(CreateExtension(element->GetItem("ExtnID")->GetAsOID(), element->GetItem("ExtnValue")->GetAsBytes(),
                        critical && critical->GetAsBoolean()));
  }
}

// Matches the exact class and not derived ones, so asking for the base class finds only extensions
// without a class of their own. With several of one class the first is returned, and nullptr if
// there is none. The list keeps ownership of the object.
TJxCertificateExtension* TJxExtensions::FindExtensionByClass(const TClassInfo* cls) const {
  for (int i = 0; i < GetCount(); ++i)
    if (GetExtension(i)->ClassType() == cls) return GetExtension(i);
  return nullptr;
}

}  // namespace zq
