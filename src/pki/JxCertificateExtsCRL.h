// The extensions of a certificate revocation list and of its entries (CRL
// number, delta CRL indicator, issuing distribution point, reason code,
// invalidity date, certificate issuer) and the certificate extension that
// carries Certificate Transparency timestamps (RFC 6962): classes of the
// family of JxCertificateExtsList.h, made by TJxExtensions from their OIDs.
//
// Invariants: as for every extension class, an object holds the decoded
// form of its value; a malformed value raises seWrongExtensionData. Times
// (invalidity date, timestamp issue time) are UTC date-times, as every date
// the ASN.1 layer gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pki/JxCertificateExtsList.h"

namespace zq {

// 2.5.29.20.
class TJxCRLNumberExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLNumberExtension, TJxCertificateExtension)

 public:
  TJxCRLNumberExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCRLNumberExtension)
  void DecodeValue() override;
  std::string GetText() const override { return "CRL Number: " + CRLNumber; }

  // Upper-case hexadecimal of the INTEGER's content octets.
  std::string CRLNumber;
};

// 2.5.29.27.
class TJxCRLDeltaIndicatorExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLDeltaIndicatorExtension, TJxCertificateExtension)

 public:
  TJxCRLDeltaIndicatorExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCRLDeltaIndicatorExtension)
  void DecodeValue() override;
  std::string GetText() const override { return "Base CRL Number: " + BaseCRLNumber; }

  std::string BaseCRLNumber;
};

// 2.5.29.28.
class TJxCRLIssuingDistributionPointExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLIssuingDistributionPointExtension, TJxCertificateExtension)

 public:
  TJxCRLIssuingDistributionPointExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCRLIssuingDistributionPointExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCRLIssuingDistributionPointExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  TJxGeneralNames& DistributionPointName() const noexcept { return *names_; }
  TJxCRLReasons OnlySomeReasons = 0;
  // Whether onlySomeReasons is present (absent: every reason).
  bool HasOnlySomeReasons = false;
  bool IndirectCRL = false;
  bool OnlyContainsUserCerts = false;
  bool OnlyContainsCACerts = false;
  bool OnlyContainsAttributeCerts = false;

 private:
  std::unique_ptr<TJxGeneralNames> names_;
};

// 2.5.29.21 (CRL entries).
class TJxCRLReasonCodeExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLReasonCodeExtension, TJxCertificateExtension)

 public:
  TJxCRLReasonCodeExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCRLReasonCodeExtension)
  void DecodeValue() override;
  std::string GetText() const override { return "CRL Reason: " + std::string(CRLReasonName(Reason)); }

  // The wire value's reason; 0, 7 and values past 10 are crUnspecified.
  static TJxCRLReason ReasonOfCode(int64_t code);

  TJxCRLReason Reason = crUnspecified;
};

// 2.5.29.24 (CRL entries).
class TJxCRLInvalidityDateExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLInvalidityDateExtension, TJxCertificateExtension)

 public:
  TJxCRLInvalidityDateExtension(std::string_view oid, TBytes value, bool critical);
  ZQ_JX_EXTENSION_CLONE(TJxCRLInvalidityDateExtension)
  void DecodeValue() override;
  std::string GetText() const override;

  TDateTime InvalidityDate = 0;  // UTC
};

// 2.5.29.29 (CRL entries).
class TJxCRLCertificateIssuerExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCRLCertificateIssuerExtension, TJxCertificateExtension)

 public:
  TJxCRLCertificateIssuerExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCRLCertificateIssuerExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCRLCertificateIssuerExtension)
  void DecodeValue() override;
  std::string GetText() const override { return "Certificate Issuer: \r\n" + issuer_->GetText(); }

  TJxGeneralNames& CertificateIssuer() const noexcept { return *issuer_; }

 private:
  std::unique_ptr<TJxGeneralNames> issuer_;
};

// One SignedCertificateTimestamp.
class TJxSignedCertificateTimestamp : public TJxPersistent {
  ZQ_CLASS(TJxSignedCertificateTimestamp, TJxPersistent)

 public:
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  // Reads the timestamp starting at pos of data; a version other than v1
  // keeps only the version. Malformed: seWrongExtensionData.
  void Parse(const TBytes& data, size_t pos);
  std::string GetText() const;

  uint8_t Version = 0;  // as on the wire: 0 is v1
  TBytes LogID;
  TDateTime Timestamp = 0;  // UTC
  uint64_t TimestampMs = 0;  // milliseconds since 1970-01-01 UTC, as sent
  uint8_t HashAlgorithm = 0;  // hash kind
  TJxAsymmetricAlgorithm SignatureAlgorithm = TJxAsymmetricAlgorithm::aaRSA;
  TBytes Signature;
};

class TJxSignedCertificateTimestampList : public TJxPersistentObjectList {
  ZQ_CLASS(TJxSignedCertificateTimestampList, TJxPersistentObjectList)

 public:
  const TClassInfo* GetItemClass() const override { return &TJxSignedCertificateTimestamp::kZqClassInfo; }
  TJxSignedCertificateTimestamp* GetTimestamp(int index) const {
    return static_cast<TJxSignedCertificateTimestamp*>(GetItem(index));
  }
  // Each timestamp's text followed by one more CR LF.
  std::string GetText() const;
};

// 1.3.6.1.4.1.11129.2.4.2.
class TJxCertSignedCertificateTimestampListExtension : public TJxCertificateExtension {
  ZQ_CLASS(TJxCertSignedCertificateTimestampListExtension, TJxCertificateExtension)

 public:
  TJxCertSignedCertificateTimestampListExtension(std::string_view oid, TBytes value, bool critical);
  ~TJxCertSignedCertificateTimestampListExtension() override;
  ZQ_JX_EXTENSION_CLONE(TJxCertSignedCertificateTimestampListExtension)
  void DecodeValue() override;
  std::string GetText() const override { return timestamps_->GetText(); }

  TJxSignedCertificateTimestampList& Timestamps() const noexcept { return *timestamps_; }

 private:
  std::unique_ptr<TJxSignedCertificateTimestampList> timestamps_;
};

}  // namespace zq
