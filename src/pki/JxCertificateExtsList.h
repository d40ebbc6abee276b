// X.509 certificate extensions and the extension list. Each extension of a
// certificate or CRL becomes one object of the class its OID selects
// (TJxExtensions::Decode), decoded from its value when it is made; an OID
// the table does not know keeps its raw value and critical flag in the base
// class. The CRL, CRL-entry and certificate-timestamp classes are in
// JxCertificateExtsCRL.h.
//
// Invariants:
// - An extension object always holds the decoded form of its Value: the
//   class that defines DecodeValue runs it at the end of its constructor,
//   Assign runs it again on the copied value, and a value that does not
//   decode raises seWrongExtensionData and leaves no object.
// - The checks pick extensions by exact class (FindExtensionByClass), so a
//   subclass (subject alternative name, freshest CRL) never stands in for
//   its base.
// - Text forms separate lines with CR LF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCertificateExtsAttrs.h"
#include "pki/JxCertificateExtsNames.h"

namespace zq {

enum TJxKeyUsage : uint8_t {
  kuDigitalSignature,
  kuNonRepudiation,
  kuKeyEncipherment,
  kuDataEncipherment,
  kuKeyAgreement,
  kuKeyCertSign,
  kuCRLSign,
  kuEncipherOnly,
  kuDecipherOnly,
};
// Bit n for TJxKeyUsage n.
using TJxKeyUsages = uint16_t;
constexpr TJxKeyUsages KeyUsageBit(TJxKeyUsage u) { return static_cast<TJxKeyUsages>(1u << u); }

enum TJxCRLReason : uint8_t {
  crKeyCompromise,
  crCACompromise,
  crAffiliationChanged,
  crSuperseded,
  crCessationOfOperation,
  crCertificateHold,
  crPrivilegeWithdrawn,
  crAACompromise,
  crRemoveFromCRL,
  crUnspecified,
};
// Bit n for TJxCRLReason n.
using TJxCRLReasons = uint16_t;
constexpr TJxCRLReasons CRLReasonBit(TJxCRLReason r) { return static_cast<TJxCRLReasons>(1u << r); }
std::string_view CRLReasonName(TJxCRLReason reason);

// --- base ---------------------------------------------------------------------

class TJxCertificateExtension : public TJxPersistent {
  ZQ_CLASS(TJxCertificateExtension, TJxPersistent)

 public:
  // The base class decodes nothing: it is the class of unknown extensions.
  TJxCertificateExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertificateExtension() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  // Any extension: OID, critical flag and value copied, then decoded by
  // this object's own class.
  void Assign(const TJxPersistent* source) override;
  // Parses Value into the class's fields.
  virtual void DecodeValue() {}
  // Text form; the base gives Value as lower-case hexadecimal.
  virtual std::string GetText() const;

  TJxOId& OId() const noexcept { return *oid_; }
  bool Critical() const noexcept { return critical_; }
  // Contents of extnValue: the DER of the extension's own value.
  const TBytes& Value() const noexcept { return value_; }

 protected:
  // Parses Value with a description; seWrongExtensionData when it does not
  // match.
  void ParseValue(TJxASN1Compiler& compiler, TJxASN1Description description) const;

 private:
  std::unique_ptr<TJxOId> oid_;
  TBytes value_;
  bool critical_;
};

// Clone of an extension class: a fresh object of the same class from the
// OID, value and flag (which decodes again).
#define ZQ_JX_EXTENSION_CLONE(Class)                                                  \
  std::unique_ptr<TJxPersistent> Clone() const override {                            \
    return std::make_unique<Class>(OId().Value(), Value(), Critical());              \
  }

// --- companions -----------------------------------------------------------------

struct TJxQualifier {
  std::string QualifierId;
  std::string CPSuri;
  std::string Organization;
  std::string ExplicitText;
};

class TJxPolicy : public TJxPersistent {
  ZQ_CLASS(TJxPolicy, TJxPersistent)

 public:
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  std::string PolicyIdentifier;
  std::vector<TJxQualifier> Qualifiers;
};
ZQ_JX_PERSISTENT_LIST(TJxPolicyList, TJxPolicy, GetPolicy)

class TJxPolicyMapping : public TJxPersistent {
  ZQ_CLASS(TJxPolicyMapping, TJxPersistent)

 public:
  TJxPolicyMapping();
  TJxPolicyMapping(std::string_view issuerOId, std::string_view subjectOId);
  ~TJxPolicyMapping() override;
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxOId& IssuerDomainPolicy() const noexcept { return *issuer_; }
  TJxOId& SubjectDomainPolicy() const noexcept { return *subject_; }

 private:
  std::unique_ptr<TJxOId> issuer_, subject_;
};
ZQ_JX_PERSISTENT_LIST(TJxPolicyMappingList, TJxPolicyMapping, GetPolicyMapping)

class TJxCRLDistributionPoint : public TJxPersistent {
  ZQ_CLASS(TJxCRLDistributionPoint, TJxPersistent)

 public:
  TJxCRLDistributionPoint();
  ~TJxCRLDistributionPoint() override;
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxGeneralNames& DistributionPointName() const noexcept { return *names_; }
  TJxGeneralNames& CRLIssuer() const noexcept { return *crlIssuer_; }
  TJxCRLReasons Reasons = 0;
  // Whether the point has a reasons field (absent: every reason; present,
  // the reasons it names, none for an empty field).
  bool HasReasons = false;

  // The DistributionPointName CHOICE of a point or of an issuing
  // distribution point, appended to names: full names as they are, a name
  // relative to the CRL issuer as one name of type "Relative Name".
  static void DecodeName(TJxLexemInfo* node, TJxGeneralNames& names);
  // ReasonFlags to a set (empty for null or absent, and for a field that
  // names no reason).
  static TJxCRLReasons DecodeReasons(TJxLexemInfo* node);
  // Display names of the members in order, joined with ", ".
  static std::string ReasonsToText(TJxCRLReasons reasons);

 private:
  std::unique_ptr<TJxGeneralNames> names_, crlIssuer_;
};
ZQ_JX_PERSISTENT_LIST(TJxCRLDistributionPointList, TJxCRLDistributionPoint, GetDistributionPoint)

class TJxInfoAccess : public TJxPersistent {
  ZQ_CLASS(TJxInfoAccess, TJxPersistent)

 public:
  TJxInfoAccess();
  ~TJxInfoAccess() override;
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxOId& AccessMethod() const noexcept { return *method_; }
  TJxGeneralName& AccessLocation() const noexcept { return *location_; }

 private:
  std::unique_ptr<TJxOId> method_;
  std::unique_ptr<TJxGeneralName> location_;
};
ZQ_JX_PERSISTENT_LIST(TJxInfoAccessList, TJxInfoAccess, GetInfoAccess)

// --- certificate extensions -------------------------------------------------------

// 2.5.29.19 (and the old 2.5.29.10).
class TJxCertBasicConstraintsExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertBasicConstraintsExtension, TJxCertificateExtension)

 public:
  TJxCertBasicConstraintsExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCertBasicConstraintsExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  bool CA = false;
  bool HasPathLenConstraint = false;
  int32_t PathLenConstraint = 0;
};

// 2.5.29.15.
class TJxCertKeyUsageExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertKeyUsageExtension, TJxCertificateExtension)

 public:
  TJxCertKeyUsageExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCertKeyUsageExtension)
  void DecodeValue() override;
  std::string GetText() const override;
  bool Has(TJxKeyUsage usage) const noexcept { return (KeyUsage & KeyUsageBit(usage)) != 0; }

  TJxKeyUsages KeyUsage = 0;
};

// 2.5.29.37.
class TJxCertExtendedKeyUsageExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertExtendedKeyUsageExtension, TJxCertificateExtension)

 public:
  TJxCertExtendedKeyUsageExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertExtendedKeyUsageExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertExtendedKeyUsageExtension)
  void DecodeValue() override;
  std::string GetText() const override;
  bool HasPurpose(std::string_view oid) const;

  TJxOIds& KeyPurposes() const noexcept { return *purposes_; }

 private:
  std::unique_ptr<TJxOIds> purposes_;
};

// 2.5.29.14.
class TJxCertSubjectKeyIdExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertSubjectKeyIdExtension, TJxCertificateExtension)

 public:
  TJxCertSubjectKeyIdExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCertSubjectKeyIdExtension)
  void DecodeValue() override;
  std::string GetText() const override { return KeyIdentifier; }

  std::string KeyIdentifier;
};

// 2.5.29.35 (and the old 2.5.29.1).
class TJxCertAuthorityKeyIdExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertAuthorityKeyIdExtension, TJxCertificateExtension)

 public:
  TJxCertAuthorityKeyIdExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertAuthorityKeyIdExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertAuthorityKeyIdExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  std::string KeyIdentifier;
  std::string SerialNumber;
  TJxGeneralNames& Issuer() const noexcept { return *issuer_; }

 private:
  std::unique_ptr<TJxGeneralNames> issuer_;
};

// 2.5.29.32.
class TJxCertPoliciesExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertPoliciesExtension, TJxCertificateExtension)

 public:
  TJxCertPoliciesExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertPoliciesExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertPoliciesExtension)
  void DecodeValue() override;
  std::string GetText() const override;
  bool HasPolicy(std::string_view oid) const;

  TJxPolicyList& Policies() const noexcept { return *policies_; }

 private:
  std::unique_ptr<TJxPolicyList> policies_;
};

// 2.5.29.33.
class TJxCertPolicyMappingsExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertPolicyMappingsExtension, TJxCertificateExtension)

 public:
  TJxCertPolicyMappingsExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertPolicyMappingsExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertPolicyMappingsExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  TJxPolicyMappingList& PolicyMappings() const noexcept { return *mappings_; }

 private:
  std::unique_ptr<TJxPolicyMappingList> mappings_;
};

// Base of the subject and issuer alternative names.
class TJxCertAlternativeNameExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertAlternativeNameExtension, TJxCertificateExtension)

 public:
  TJxCertAlternativeNameExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertAlternativeNameExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertAlternativeNameExtension)
  void DecodeValue() override;
  std::string GetText() const override { return names_->GetText(); }

  TJxGeneralNames& Names() const noexcept { return *names_; }

 private:
  std::unique_ptr<TJxGeneralNames> names_;
};

// 2.5.29.17.
class TJxCertSubjectAlternativeNameExtension : public TJxCertAlternativeNameExtension {
  ZQ_CLASS(TJxCertSubjectAlternativeNameExtension, TJxCertAlternativeNameExtension)

 public:
  using TJxCertAlternativeNameExtension::TJxCertAlternativeNameExtension;
  ZQ_JX_EXTENSION_CLONE(TJxCertSubjectAlternativeNameExtension)
};

// 2.5.29.18.
class TJxCertIssuerAlternativeNameExtension : public TJxCertAlternativeNameExtension {
  ZQ_CLASS(TJxCertIssuerAlternativeNameExtension, TJxCertAlternativeNameExtension)

 public:
  using TJxCertAlternativeNameExtension::TJxCertAlternativeNameExtension;
  ZQ_JX_EXTENSION_CLONE(TJxCertIssuerAlternativeNameExtension)
};

// 2.5.29.9.
class TJxCertSubjectDirectoryAttributesExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertSubjectDirectoryAttributesExtension, TJxCertificateExtension)

 public:
  TJxCertSubjectDirectoryAttributesExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertSubjectDirectoryAttributesExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertSubjectDirectoryAttributesExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  TJxPKCS7Attributes& Attributes() const noexcept { return *attributes_; }

 private:
  std::unique_ptr<TJxPKCS7Attributes> attributes_;
};

// 2.5.29.31.
class TJxCertCRLDistributionPointsExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertCRLDistributionPointsExtension, TJxCertificateExtension)

 public:
  TJxCertCRLDistributionPointsExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertCRLDistributionPointsExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertCRLDistributionPointsExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  TJxCRLDistributionPointList& DistributionPoints() const noexcept { return *points_; }

 private:
  std::unique_ptr<TJxCRLDistributionPointList> points_;
};

// 2.5.29.46.
class TJxCertFreshestCRLExtension : public TJxCertCRLDistributionPointsExtension {
  ZQ_CLASS(TJxCertFreshestCRLExtension, TJxCertCRLDistributionPointsExtension)

 public:
  using TJxCertCRLDistributionPointsExtension::TJxCertCRLDistributionPointsExtension;
  ZQ_JX_EXTENSION_CLONE(TJxCertFreshestCRLExtension)
};

// What the two information-access extensions share (they are siblings for
// the class tests, not one another's subclass).
class TJxCertInfoAccessExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertInfoAccessExtension, TJxCertificateExtension)

 public:
  ~TJxCertInfoAccessExtension() override;
  std::string GetText() const override;
  TJxInfoAccessList& AccessDescriptions() const noexcept { return *descriptions_; }

 protected:
  TJxCertInfoAccessExtension(std::string_view oid, TBytes value, bool critical, TJxASN1Description description,
                             const char* caption);
  void DecodeValue() override;

 private:
  std::unique_ptr<TJxInfoAccessList> descriptions_;
  TJxASN1Description description_;
  const char* caption_;
};

// 1.3.6.1.5.5.7.1.1.
class TJxCertAuthorityInfoAccessExtension : public TJxCertInfoAccessExtension {
  ZQ_CLASS(TJxCertAuthorityInfoAccessExtension, TJxCertInfoAccessExtension)

 public:
  TJxCertAuthorityInfoAccessExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCertAuthorityInfoAccessExtension)
};

// 1.3.6.1.5.5.7.1.11.
class TJxCertSubjectInfoAccessExtension : public TJxCertInfoAccessExtension {
  ZQ_CLASS(TJxCertSubjectInfoAccessExtension, TJxCertInfoAccessExtension)

 public:
  TJxCertSubjectInfoAccessExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCertSubjectInfoAccessExtension)
};

// --- the list ---------------------------------------------------------------------

class TJxExtensions : public TJxPersistentObjectList {
  ZQ_CLASS(TJxExtensions, TJxPersistentObjectList)

 public:
  const TClassInfo* GetItemClass() const override { return &TJxCertificateExtension::kZqClassInfo; }
  TJxCertificateExtension* GetExtension(int index) const {
    return static_cast<TJxCertificateExtension*>(GetItem(index));
  }

  // The object of the class the OID selects, decoded.
  static std::unique_ptr<TJxCertificateExtension> CreateExtension(std::string_view oid, TBytes value, bool critical);
  // Cleared, then one object per element of a SEQ[] {SEQ {"ExtnID" OID,
  // "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}} node (none for null or
  // absent). A failure stops there; the elements before it stay.
  void Decode(TJxLexemInfo* node);
  // The first item whose class is exactly cls, or null.
  TJxCertificateExtension* FindExtensionByClass(const TClassInfo* cls) const;
  template <class T>
  T* Find() const {
    return static_cast<T*>(FindExtensionByClass(&T::kZqClassInfo));
  }
};

// The decode routines the key store reaches these classes through.
class TJxASNUtils {
 public:
  TJxASNUtils() = delete;
  static void DecodeAlgorithmIdentifier(TJxASN1AlgorithmIdentifier& algId, TJxLexemInfo& node) { algId.Decode(node); }
  static void DecodeDistinguishedName(TJxDistinguishedName& name, TJxLexemInfo* node) { name.DecodeFromNode(node); }
  static void DecodeExtensions(TJxExtensions& extensions, TJxLexemInfo* node) { extensions.Decode(node); }
  static void SetOIdReadOnly(TJxOId& oid, bool flag) { oid.SetReadOnly(flag); }
  static void SetAlgorithmIdentifierReadOnly(TJxASN1AlgorithmIdentifier& algId, bool flag) { algId.SetReadOnly(flag); }
};

}  // namespace zq
