// Cryptographic Message Syntax (RFC 5652) as the key store reads it: the
// signed-data and enveloped-data messages that protect a PKCS#12
// authenticated safe. Messages are decoded (DER, or BER as streaming writers
// produce it: indefinite lengths, strings sent in chunks), a signed message
// is verified with the signer's certificate, and an enveloped message is
// decrypted for a key-transport recipient named by certificate. Nothing here
// signs, encrypts or encodes whole messages; the small encoders of the
// identifiers and recipient infos exist for tests and tools.
//
// Units: this header; JxCMS.cpp (identifiers, content, attributes, the
// message base and signed data); JxCMSEnveloped.cpp (recipient infos and
// enveloped data).
//
// Rules this reader holds to:
// - A signature is only good when it binds the content. When a signer has
//   signed attributes, exactly one content-type attribute naming the
//   encapsulated content type and exactly one message-digest attribute
//   equal to the digest of the content are required (RFC 5652 5.3, 5.4,
//   11.1); without signed attributes the signature covers the content's
//   digest itself. A message without encapsulated content (a detached
//   signature) cannot be verified here: no content can be given separately.
// - The signature's algorithm must fit the certificate's key (RSA kinds an
//   RSA key, DSA kinds a DSA key, ECDSA kinds an elliptic-curve key).
// - Key transport: the key-encryption algorithm is checked, rsaEncryption
//   (PKCS#1 v1.5) and RSAES-OAEP (with its parameters) are supported, any
//   other is refused. The content-encryption IV must be an OCTET STRING of
//   the cipher's block size. The decrypted content's PKCS#7 padding is
//   checked in constant time (a pad byte of 0 is invalid), and every
//   failure after the private-key operation - a bad key block, a key of the
//   wrong length, bad padding - is the one error seIPCorruptData.
// - Decoded messages, signer infos and recipient infos are read-only; a
//   change raises seChangingReadOnlyObject. Certificates a message carries
//   are owned by the message until its next decode or its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/JxASN1.h"
#include "crypto/JxSymmetricAlgorithm.h"
#include "pki/JxCertificate.h"

namespace zq {

// Kinds of TJxCMSSubjectIdentifier.
enum : uint8_t {
  kCMSIssuerAndSerialNumber = 0,
  kCMSSubjectKeyIdentifier = 1,
  kCMSKeyIdentifierWithDate = 2,  // the rKeyId of a key-agreement recipient
};

// Content types and attribute types read here.
inline constexpr const char* kCMSDataOID = "1.2.840.113549.1.7.1";
inline constexpr const char* kCMSSignedDataOID = "1.2.840.113549.1.7.2";
inline constexpr const char* kCMSEnvelopedDataOID = "1.2.840.113549.1.7.3";
inline constexpr const char* kCMSContentTypeAttrOID = "1.2.840.113549.1.9.3";
inline constexpr const char* kCMSMessageDigestAttrOID = "1.2.840.113549.1.9.4";
inline constexpr const char* kCMSSigningTimeAttrOID = "1.2.840.113549.1.9.5";
inline constexpr const char* kCMSSMIMECapabilitiesAttrOID = "1.2.840.113549.1.9.15";
// Name prefix of the certificates a message creates for what it carries.
inline constexpr std::string_view kCMSCertificateMarker = "{84A2AFA4-B460-41EB-8DC4-9E270B9AAF62}";

// SignerIdentifier, RecipientIdentifier or KeyAgreeRecipientIdentifier.
class TJxCMSSubjectIdentifier {
 public:
  TJxCMSSubjectIdentifier();
  ~TJxCMSSubjectIdentifier();
  TJxCMSSubjectIdentifier(const TJxCMSSubjectIdentifier&) = delete;
  TJxCMSSubjectIdentifier& operator=(const TJxCMSSubjectIdentifier&) = delete;

  uint8_t SubjectIdentifierType() const noexcept { return type_; }
  const TJxDistinguishedName& Issuer() const noexcept { return *issuer_; }
  // Upper-case hexadecimal of the serial number's content octets.
  const std::string& SerialNumber() const noexcept { return serialNumber_; }
  // Lower-case hexadecimal.
  const std::string& SubjectKeyIdentifier() const noexcept { return subjectKeyIdentifier_; }
  // Of a kCMSKeyIdentifierWithDate identifier; 0 when none.
  TDateTime Date() const noexcept { return date_; }

  void SetSubjectIdentifierType(uint8_t type);
  void SetIssuer(const TJxDistinguishedName& issuer);
  void SetSerialNumber(std::string_view text);
  void SetSubjectKeyIdentifier(std::string_view text);
  void SetDate(TDateTime date);

  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool flag) noexcept { readOnly_ = flag; }
  void CheckReadOnly() const;
  // Copies every field but ReadOnly; null raises seInvalidInputArgs.
  void Assign(const TJxCMSSubjectIdentifier* source);

  // Issuer and serial number: the certificate's issuer equal by the name
  // rule and its serial number text equal; key identifiers: the
  // certificate's subject key identifier equal ignoring ASCII case (a
  // certificate without one matches nothing). Null raises seInvalidInputArgs.
  bool CheckCertificateMatching(TJxCertificate* certificate) const;
  // From a node whose chosen alternative is "IssuerAndSerialNumber",
  // "SubjectKeyIdentifier" or "KeyId"; any other raises seWrongDataFormat.
  void DecodeFromNode(TJxLexemInfo& node);
  // The DER of the identifier's own alternative.
  TBytes Encode() const;

 private:
  uint8_t type_ = kCMSIssuerAndSerialNumber;
  std::unique_ptr<TJxDistinguishedName> issuer_;
  std::string serialNumber_;
  std::string subjectKeyIdentifier_;
  TDateTime date_ = 0;
  bool readOnly_ = false;
};

// The content of a message: its type and its octets, held in memory or as a
// range of a shared buffer (a message decoded without copying its content).
class TJxCMSContentInfo {
 public:
  TJxCMSContentInfo();
  ~TJxCMSContentInfo();
  TJxCMSContentInfo(const TJxCMSContentInfo&) = delete;
  TJxCMSContentInfo& operator=(const TJxCMSContentInfo&) = delete;

  // id-data after creation and after Clear.
  TJxOId& ContentType() const noexcept { return *contentType_; }
  const TBytes& Content() const noexcept { return content_; }
  // No Stream when the content is in Content.
  const TJxDataLocation& ContentLocation() const noexcept { return location_; }
  // Whether the message carried the content at all (false for a detached
  // signature or an enveloped message without encrypted content).
  bool HasContent() const noexcept { return present_; }

  void SetContent(TBytes content);
  void SetContentLocation(const TJxDataLocation& location);
  // The content of a parsed string node: its location with useStream, else
  // a copy of its octets.
  void SetContentFrom(const TJxLexemInfo& node, bool useStream);
  // Back to id-data without content.
  void Clear();
  // The content octets, from the location when it has a stream.
  TBytes GetContent() const;

  bool ReadOnly() const noexcept { return readOnly_; }
  // Also applied to ContentType.
  void SetReadOnly(bool flag) noexcept;
  void CheckReadOnly() const;

 private:
  std::unique_ptr<TJxOId> contentType_;
  TBytes content_;
  TJxDataLocation location_;
  bool present_ = false;
  bool readOnly_ = false;
};

class TJxCMSSignedAttributes : public TJxPKCS7Attributes {
  ZQ_CLASS(TJxCMSSignedAttributes, TJxPKCS7Attributes)

 public:
  TJxASN1Description GetDescription() const override { return asn1_SIGNED_ATTRS_DESC; }
};

class TJxCMSUnsignedAttributes : public TJxPKCS7Attributes {
  ZQ_CLASS(TJxCMSUnsignedAttributes, TJxPKCS7Attributes)

 public:
  TJxASN1Description GetDescription() const override { return asn1_UNSIGNED_ATTRS_DESC; }
};

// S/MIME capabilities (RFC 8551 2.5.2): one attribute per capability, its
// OID with the parameters (none: data type dtAny and no value).
class TJxCMSSMIMEAttributes : public TJxASN1Attributes {
  ZQ_CLASS(TJxCMSSMIMEAttributes, TJxASN1Attributes)

 public:
  // The list is cleared first; empty bytes raise seInvalidInputArgs, bytes
  // that are not a SEQUENCE OF capabilities seWrongDataFormat.
  void Decode(const TBytes& bytes);
};

// Bits of TJxCMSSignerInfo::StandardAttributes.
enum : uint8_t {
  kCMSAttrContentType = 1 << 0,
  kCMSAttrMessageDigest = 1 << 1,
  kCMSAttrSigningTime = 1 << 2,
  kCMSAttrSMIMECapabilities = 1 << 3,
};

class TJxCMSSignerInfo : public TJxPersistent {
  ZQ_CLASS(TJxCMSSignerInfo, TJxPersistent)

 public:
  TJxCMSSignerInfo();
  ~TJxCMSSignerInfo() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  // Class test, read-only check; copies the algorithm identifiers, the
  // signer identifier, both attribute lists, the Certificate reference,
  // StandardAttributes and SMIMECapabilities (not CertificateList).
  void Assign(const TJxPersistent* source) override;
  // Also applied to both algorithm identifiers and the signer identifier.
  virtual void SetReadOnly(bool flag);
  bool ReadOnly() const noexcept { return readOnly_; }
  void CheckReadOnly() const;

  // SHA-256 without parameters after creation.
  TJxASN1AlgorithmIdentifier& DigestAlgorithm() const noexcept { return *digestAlgorithm_; }
  // rsaEncryption with NULL parameters after creation.
  TJxASN1AlgorithmIdentifier& SignatureAlgorithm() const noexcept { return *signatureAlgorithm_; }
  TJxCMSSubjectIdentifier& SignerIdentifier() const noexcept { return *signerIdentifier_; }
  const TJxCMSSignedAttributes& SignedAttributes() const noexcept { return *signedAttributes_; }
  const TJxCMSUnsignedAttributes& UnsignedAttributes() const noexcept { return *unsignedAttributes_; }
  const TJxCMSSMIMEAttributes& SMIMECapabilities() const noexcept { return *smimeCapabilities_; }
  // The lists for changes (seChangingReadOnlyObject when read-only).
  TJxCMSSignedAttributes& EditSignedAttributes();
  TJxCMSUnsignedAttributes& EditUnsignedAttributes();

  // The signer's certificate once known, and the list it is looked for in
  // (neither owned).
  TJxCertificate* Certificate() const noexcept { return certificate_; }
  void SetCertificate(TJxCertificate* certificate) noexcept { certificate_ = certificate; }
  TJxCertificateList* CertificateList() const noexcept { return certificateList_; }
  void SetCertificateList(TJxCertificateList* list) noexcept { certificateList_ = list; }

  // kCMSAttr* bits: {content type, message digest, signing time} after
  // creation; after decoding, the standard attributes present.
  uint8_t StandardAttributes() const noexcept { return standardAttributes_; }
  void SetStandardAttributes(uint8_t bits);

  // Hash kind of DigestAlgorithm (seUnknownHashAlgorithm when unknown).
  uint8_t GetDigestHashAlgorithm() const;
  // Signature kind of SignatureAlgorithm (seUnknownSignatureAlgorithm).
  uint8_t GetSignatureKind() const;
  // The first signed attribute of that type (exact dotted text), or null.
  TJxPKCS7Attribute* FindSignedAttribute(std::string_view oid) const;
  // The first value of the first message-digest attribute; empty when none.
  TBytes GetMessageDigest() const;

 protected:
  virtual std::unique_ptr<TJxCMSSignerInfo> NewInstance() const { return std::make_unique<TJxCMSSignerInfo>(); }
  TJxCMSSMIMEAttributes& EditSMIMECapabilities() noexcept { return *smimeCapabilities_; }
  void SetReadOnlyFlag(bool flag) noexcept { readOnly_ = flag; }

 private:
  std::unique_ptr<TJxASN1AlgorithmIdentifier> digestAlgorithm_;
  std::unique_ptr<TJxCMSSubjectIdentifier> signerIdentifier_;
  std::unique_ptr<TJxCMSSignedAttributes> signedAttributes_;
  std::unique_ptr<TJxCMSUnsignedAttributes> unsignedAttributes_;
  std::unique_ptr<TJxASN1AlgorithmIdentifier> signatureAlgorithm_;
  std::unique_ptr<TJxCMSSMIMEAttributes> smimeCapabilities_;
  TJxCertificate* certificate_ = nullptr;
  TJxCertificateList* certificateList_ = nullptr;
  uint8_t standardAttributes_ = kCMSAttrContentType | kCMSAttrMessageDigest | kCMSAttrSigningTime;
  bool readOnly_ = false;
};

// A signer info read from a message, with the content it signs. Read-only
// from creation on (Decode and Clone lift the flag for their duration).
class TJxCMSSignature : public TJxCMSSignerInfo {
  ZQ_CLASS(TJxCMSSignature, TJxCMSSignerInfo)

 public:
  TJxCMSSignature();
  ~TJxCMSSignature() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  // The base's copy, and the content and signature value of a signature.
  void Assign(const TJxPersistent* source) override;

  // The signed content: in memory, or a range of a shared buffer.
  const TBytes& Content() const noexcept { return content_; }
  const TJxDataLocation& ContentLocation() const noexcept { return location_; }
  // Whether the message carried the content (false: a detached signature).
  bool HasContent() const noexcept { return hasContent_; }
  // The content type the message names (what the content-type attribute
  // must say).
  const std::string& ContentType() const noexcept { return contentType_; }
  const TBytes& SignatureValue() const noexcept { return signatureValue_; }
  // Passes the message's content on (before Decode).
  void SetContent(const TJxCMSContentInfo& content);

  // From a SignerInfo node; looks the signer's certificate up in
  // CertificateList (a subject key identifier ignoring ASCII case, else
  // issuer and serial number; the first match wins).
  void Decode(TJxLexemInfo& node);
  // forContent, or no signed attributes: the digest of the content (a
  // shared buffer in chunks of at most 64 KiB); otherwise the digest of the
  // signed attributes' DER with the SET OF tag (RFC 5652 5.4).
  TBytes ComputeDigest(bool forContent) const;
  // The hash and padding the signature is checked with (Certificate must
  // be set): RSASSA-PSS takes its parameters into the certificate key's PSS
  // record; other kinds the hash they imply, else the digest algorithm's.
  void GetVerifyParameters(uint8_t& hashAlgorithm, TJxPaddingMode& paddingMode) const;
  // Returns normally when the signature is good and binds the content;
  // every failure raises (see the file comment; codes seCertificateNotExists,
  // seSignatureNotFound, seContentDataNotFound, seInvalidMessageDigest,
  // seInvalidSignature).
  void Verify() const;

 protected:
  std::unique_ptr<TJxCMSSignerInfo> NewInstance() const override { return std::make_unique<TJxCMSSignature>(); }

 private:
  // The signed attributes bind the content: one content-type attribute
  // equal to the content type, one message digest equal to the content's.
  void CheckSignedAttributes() const;
  void GetVerifyParameters(TJxKey& key, uint8_t& hashAlgorithm, TJxPaddingMode& paddingMode) const;
  void FindCertificate();

  TBytes content_;
  TJxDataLocation location_;
  bool hasContent_ = false;
  std::string contentType_;
  TBytes signatureValue_;
};

ZQ_JX_PERSISTENT_LIST(TJxCMSSignatures, TJxCMSSignature, GetSignature)

// Base of the two message types: the certificates a message carries.
class TJxCMSData {
 public:
  TJxCMSData();
  virtual ~TJxCMSData();
  TJxCMSData(const TJxCMSData&) = delete;
  TJxCMSData& operator=(const TJxCMSData&) = delete;

  // A ContentInfo of the message's type, DER or BER; empty bytes raise
  // seInvalidInputArgs, bytes that are not one seWrongDataFormat. The
  // content is copied out of the message.
  void Decode(const TBytes& bytes);
  // The same over a shared buffer, which the content then stays in (no
  // copy of a large content).
  void DecodeShared(std::shared_ptr<const TBytes> bytes);
  // From a parsed tree; with useStream the content is kept as its location.
  virtual void DecodeFromTree(TJxASN1Compiler& compiler, bool useStream) = 0;

  // Bound to no storage. Certificates the decoder creates are named with
  // kCMSCertificateMarker and the list's count at their creation.
  TJxCertificateList& Certificates() const noexcept { return *certificates_; }
  // Takes every certificate off the list, last first; frees those whose
  // name begins with the marker (certificates added from elsewhere are
  // only taken off).
  void ClearCertificates();

 protected:
  // The description of the message type.
  virtual TJxASN1Description Description() const = 0;
  // One certificate per element of a CertificateSet node (absent: none);
  // an alternative other than "Certificate" raises seUnknownCertFormat.
  void AddCertificates(TJxLexemInfo* set);

 private:
  std::unique_ptr<TJxCertificateList> certificates_;
};

class TJxCMSSignedData : public TJxCMSData {
 public:
  TJxCMSSignedData();
  ~TJxCMSSignedData() override;

  TJxCMSContentInfo& ContentInfo() const noexcept { return *contentInfo_; }
  // Dotted digest OIDs, sorted, without duplicates.
  const std::vector<std::string>& DigestAlgorithms() const noexcept { return digestAlgorithms_; }
  TJxCMSSignatures& Signatures() const noexcept { return *signatures_; }

  void SetReadOnly(bool flag) noexcept { contentInfo_->SetReadOnly(flag); }
  bool ReadOnly() const noexcept { return contentInfo_->ReadOnly(); }

  // A signed-data message (not signed data: seNotSignedData).
  void DecodeFromTree(TJxASN1Compiler& compiler, bool useStream) override;

  // The first signature whose signer identifier matches the certificate;
  // none raises seRecipientInfoNotFound, null seInvalidInputArgs.
  TJxCMSSignature* FindSignature(TJxCertificate* certificate) const;
  // FindSignature, then that signature's Verify with the certificate.
  void Verify(TJxCertificate* certificate) const;

 protected:
  TJxASN1Description Description() const override { return asn1_SIGNED_DATA_DESC; }

 private:
  std::unique_ptr<TJxCMSContentInfo> contentInfo_;
  std::vector<std::string> digestAlgorithms_;
  std::unique_ptr<TJxCMSSignatures> signatures_;
};

// --- enveloped data ------------------------------------------------------------------

// Kinds of TJxCMSOriginatorIdentifierOrKey.
enum : uint8_t {
  kCMSOriginatorIssuerAndSerialNumber = 0,
  kCMSOriginatorSubjectKeyIdentifier = 1,
  kCMSOriginatorPublicKey = 2,
};

// The originator of a key-agreement recipient.
class TJxCMSOriginatorIdentifierOrKey {
 public:
  TJxCMSOriginatorIdentifierOrKey();
  ~TJxCMSOriginatorIdentifierOrKey();
  TJxCMSOriginatorIdentifierOrKey(const TJxCMSOriginatorIdentifierOrKey&) = delete;
  TJxCMSOriginatorIdentifierOrKey& operator=(const TJxCMSOriginatorIdentifierOrKey&) = delete;

  uint8_t OriginatorType = kCMSOriginatorIssuerAndSerialNumber;
  TJxDistinguishedName& Issuer() const noexcept { return *issuer_; }
  std::string SerialNumber;          // upper-case hexadecimal
  std::string SubjectKeyIdentifier;  // lower-case hexadecimal
  TJxASN1AlgorithmIdentifier& Algorithm() const noexcept { return *algorithm_; }
  TBytes PublicKey;  // the key bits, without the unused-bits count

  // Copies every field; null raises seInvalidInputArgs.
  void Assign(const TJxCMSOriginatorIdentifierOrKey* source);
  // From the originator CHOICE: "IssuerAndSerialNumber",
  // "SubjectKeyIdentifier" or "PublicKey"; any other seWrongDataFormat.
  void DecodeFromNode(TJxLexemInfo& node);
  // The DER of the chosen alternative as it stands in a key-agreement
  // recipient info (the public key under its IMPLICIT [1] tag).
  TBytes Encode() const;

 private:
  std::unique_ptr<TJxDistinguishedName> issuer_;
  std::unique_ptr<TJxASN1AlgorithmIdentifier> algorithm_;
};

// Kinds of recipient info.
enum : uint8_t {
  kCMSKeyTransRecipient = 0,
  kCMSKeyAgreeRecipient = 1,
  kCMSKEKRecipient = 2,
  kCMSPasswordRecipient = 3,
  kCMSNoRecipient = 4,  // the base class
};

class TJxCMSRecipientInfo : public TJxPersistent {
  ZQ_CLASS(TJxCMSRecipientInfo, TJxPersistent)

 public:
  TJxCMSRecipientInfo();
  ~TJxCMSRecipientInfo() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  // Class test; the three base fields, and a kind's own fields when the
  // source is of the same kind.
  void Assign(const TJxPersistent* source) override;
  // The syntax version RFC 5652 gives the kind; the base raises
  // seInvalidRecipientInfo.
  virtual int GetVersion() const;
  // From an element of RecipientInfos; its "RecipientInfo" must have
  // chosen the kind's alternative, else seInvalidRecipientInfo.
  virtual void DecodeFromNode(TJxLexemInfo& element);
  // The DER of the kind's own alternative.
  virtual TBytes Encode() const;
  // Whether this library can take the content-encryption key from it
  // (key transport only).
  virtual bool CanDecrypt() const { return false; }

  uint8_t RecipientInfoType() const noexcept { return type_; }
  TJxASN1AlgorithmIdentifier& KeyEncryptionAlgorithm() const noexcept { return *keyEncryptionAlgorithm_; }
  TBytes EncryptedKey;

 protected:
  explicit TJxCMSRecipientInfo(uint8_t type);
  virtual std::unique_ptr<TJxCMSRecipientInfo> NewInstance() const { return std::make_unique<TJxCMSRecipientInfo>(); }
  // The kind's fields from a source of the same class.
  virtual void AssignOwn(const TJxCMSRecipientInfo& source) { (void)source; }
  // The chosen alternative of the element's "RecipientInfo", checked to be
  // the named one.
  static TJxLexemInfo& Alternative(TJxLexemInfo& element, std::string_view name);

 private:
  uint8_t type_;
  std::unique_ptr<TJxASN1AlgorithmIdentifier> keyEncryptionAlgorithm_;
};

class TJxCMSKeyTransRecipientInfo : public TJxCMSRecipientInfo {
  ZQ_CLASS(TJxCMSKeyTransRecipientInfo, TJxCMSRecipientInfo)

 public:
  TJxCMSKeyTransRecipientInfo();
  ~TJxCMSKeyTransRecipientInfo() override;
  // 0 for issuer and serial number, 2 for a subject key identifier; another
  // identifier type raises seInvalidIdentifierType.
  int GetVersion() const override;
  void DecodeFromNode(TJxLexemInfo& element) override;
  TBytes Encode() const override;
  bool CanDecrypt() const override { return true; }

  TJxCMSSubjectIdentifier& RecipientIdentifier() const noexcept { return *recipientIdentifier_; }

 protected:
  std::unique_ptr<TJxCMSRecipientInfo> NewInstance() const override {
    return std::make_unique<TJxCMSKeyTransRecipientInfo>();
  }
  void AssignOwn(const TJxCMSRecipientInfo& source) override;

 private:
  std::unique_ptr<TJxCMSSubjectIdentifier> recipientIdentifier_;
};

class TJxCMSKeyAgreeRecipientInfo : public TJxCMSRecipientInfo {
  ZQ_CLASS(TJxCMSKeyAgreeRecipientInfo, TJxCMSRecipientInfo)

 public:
  TJxCMSKeyAgreeRecipientInfo();
  ~TJxCMSKeyAgreeRecipientInfo() override;
  int GetVersion() const override { return 3; }
  // More than one recipient encrypted key raises seWrongDataFormat.
  void DecodeFromNode(TJxLexemInfo& element) override;
  TBytes Encode() const override;

  // The rid of the single recipient encrypted key.
  TJxCMSSubjectIdentifier& RecipientIdentifier() const noexcept { return *recipientIdentifier_; }
  TJxCMSOriginatorIdentifierOrKey& Originator() const noexcept { return *originator_; }
  TBytes UKM;

 protected:
  std::unique_ptr<TJxCMSRecipientInfo> NewInstance() const override {
    return std::make_unique<TJxCMSKeyAgreeRecipientInfo>();
  }
  void AssignOwn(const TJxCMSRecipientInfo& source) override;

 private:
  std::unique_ptr<TJxCMSSubjectIdentifier> recipientIdentifier_;
  std::unique_ptr<TJxCMSOriginatorIdentifierOrKey> originator_;
};

class TJxCMSKEKRecipientInfo : public TJxCMSRecipientInfo {
  ZQ_CLASS(TJxCMSKEKRecipientInfo, TJxCMSRecipientInfo)

 public:
  TJxCMSKEKRecipientInfo();
  int GetVersion() const override { return 4; }
  void DecodeFromNode(TJxLexemInfo& element) override;
  TBytes Encode() const override;

  TBytes KeyIdentifier;
  TDateTime Date = 0;  // 0 when absent

 protected:
  std::unique_ptr<TJxCMSRecipientInfo> NewInstance() const override {
    return std::make_unique<TJxCMSKEKRecipientInfo>();
  }
  void AssignOwn(const TJxCMSRecipientInfo& source) override;
};

class TJxCMSPasswordRecipientInfo : public TJxCMSRecipientInfo {
  ZQ_CLASS(TJxCMSPasswordRecipientInfo, TJxCMSRecipientInfo)

 public:
  TJxCMSPasswordRecipientInfo();
  ~TJxCMSPasswordRecipientInfo() override;
  int GetVersion() const override { return 0; }
  void DecodeFromNode(TJxLexemInfo& element) override;
  TBytes Encode() const override;

  // Empty when the message names none.
  TJxASN1AlgorithmIdentifier& KeyDerivationAlgorithm() const noexcept { return *keyDerivationAlgorithm_; }

 protected:
  std::unique_ptr<TJxCMSRecipientInfo> NewInstance() const override {
    return std::make_unique<TJxCMSPasswordRecipientInfo>();
  }
  void AssignOwn(const TJxCMSRecipientInfo& source) override;

 private:
  std::unique_ptr<TJxASN1AlgorithmIdentifier> keyDerivationAlgorithm_;
};

ZQ_JX_PERSISTENT_LIST(TJxCMSRecipientInfos, TJxCMSRecipientInfo, GetRecipientInfo)

class TJxCMSEnvelopedData : public TJxCMSData {
 public:
  TJxCMSEnvelopedData();
  ~TJxCMSEnvelopedData() override;

  // DES-EDE3-CBC after creation.
  TJxASN1AlgorithmIdentifier& ContentEncryptionAlgorithm() const noexcept { return *contentEncryptionAlgorithm_; }
  // The content type and the encrypted content.
  TJxCMSContentInfo& ContentInfo() const noexcept { return *contentInfo_; }
  TJxCMSRecipientInfos& RecipientInfos() const noexcept { return *recipientInfos_; }
  const TJxCMSUnsignedAttributes& UnprotectedAttributes() const noexcept { return *unprotectedAttributes_; }

  // On ContentEncryptionAlgorithm and ContentInfo.
  void SetReadOnly(bool flag) noexcept;
  bool ReadOnly() const noexcept { return contentInfo_->ReadOnly(); }

  // An enveloped-data message (not enveloped data: seNotEnvelopedData).
  void DecodeFromTree(TJxASN1Compiler& compiler, bool useStream) override;

  // The first key-transport recipient whose identifier matches the
  // certificate. None raises seRecipientInfoNotFound (the message says so
  // when it holds recipients of kinds that cannot be decrypted); null
  // seInvalidInputArgs.
  TJxCMSKeyTransRecipientInfo* FindRecipientInfo(TJxCertificate* certificate) const;
  // The cipher of ContentEncryptionAlgorithm (AES-128/192/256-CBC,
  // DES-EDE3-CBC; else seCipherNotSupported).
  TJxSymmetricAlgorithm GetContentCipher() const;
  // A CBC cipher keyed with the content-encryption key the certificate's
  // private key recovers, with the message's IV.
  TRef<TSymmetricAlgorithm> CreateContentDecryptor(TJxCertificate* certificate) const;
  // The content, decrypted and without its padding.
  TBytes Decrypt(TJxCertificate* certificate) const;

 protected:
  TJxASN1Description Description() const override { return asn1_ENVELOPED_DATA_DESC; }

 private:
  std::unique_ptr<TJxASN1AlgorithmIdentifier> contentEncryptionAlgorithm_;
  std::unique_ptr<TJxCMSContentInfo> contentInfo_;
  std::unique_ptr<TJxCMSRecipientInfos> recipientInfos_;
  std::unique_ptr<TJxCMSUnsignedAttributes> unprotectedAttributes_;
};

// What a PKCS#12 reader needs of the two protected forms of an
// authenticated safe, given the DER of the ContentInfo: the content of
// signed data once the signature of the given signer's certificate has
// verified, and the decrypted content of enveloped data for the given
// recipient (its certificate with the private key joined). Every failure
// raises as Verify and Decrypt do.
TBytes ReadCMSSignedContent(const TBytes& contentInfo, TJxCertificate& signer);
TBytes DecryptCMSEnvelopedContent(const TBytes& contentInfo, TJxCertificate& recipient);

// Helpers the CMS units share.
namespace jxcms {
// Raises code with its own text, ": " and a detail.
[[noreturn]] void Raise(TJxErrorCode code, std::string_view detail);
// The content octets of a node.
TBytes BytesOf(const TJxLexemInfo& node);
// The bytes a location names, checked against its buffer.
std::span<const uint8_t> LocatedBytes(const TJxDataLocation& location);
// The DER of IssuerAndSerialNumber, and of a [0] IMPLICIT key identifier
// (lower-case hexadecimal text).
TBytes EncodeIssuerAndSerial(const TJxDistinguishedName& issuer, std::string_view serialNumber);
TBytes EncodeKeyIdentifier(std::string_view keyIdentifier);

// Runs f when the scope ends, on every path (the read-only flags that
// decoding lifts).
template <class F>
class TAtExit {
 public:
  explicit TAtExit(F f) : f_(std::move(f)) {}
  ~TAtExit() { f_(); }
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;

 private:
  F f_;
};
}  // namespace jxcms

}  // namespace zq
