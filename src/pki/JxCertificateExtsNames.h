// X.500 distinguished names (issuer and subject of certificates and CRLs,
// CMS issuer-and-serial-number, the authorities of a TLS certificate
// request) and X.509 general names (alternative names, distribution points,
// access locations, CRL issuers): decoding from ASN.1 nodes, encoding to
// DER, comparison, attribute lookup and a one-line text form.
//
// Comparison of names follows RFC 5280 section 7.1: names are equal when
// they have the same RDNs in the same order, and RDNs are equal when their
// attributes match as sets. Attribute values of the character-string types
// are compared by their characters, whatever string type carries them,
// after the RFC 4518 preparation this library applies: control and
// formatting characters dropped, every space separator a single space,
// leading and trailing spaces ignored, internal runs of spaces counted as
// one, letters compared without case (full Unicode normalisation is not
// applied). Values that are not character strings, or are not well-formed
// in their string type, compare as (type, bytes).
//
// Text forms: "type=value" pairs, the type as its short X.500 key where it
// has one (CN, O, OU, C, L, S, STREET, E, ...), else the OID-name table's
// name, else the dotted OID. Pairs of one RDN are joined with ", ", RDNs
// with "; " in encoding order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pki/JxCertificateExtsAttrs.h"

namespace zq {

// The short key of a name attribute type ("CN" for 2.5.4.3), or the
// OID-name table's name, or the dotted OID.
std::string NameAttributeDisplayName(const TJxOId& oid);

class TJxRelativeDistinguishedName : public TJxPersistent {
  ZQ_CLASS(TJxRelativeDistinguishedName, TJxPersistent)

 public:
  TJxRelativeDistinguishedName();
  ~TJxRelativeDistinguishedName() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxASN1Attributes& Attributes() const noexcept { return *attributes_; }

  // A node of the form SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue"
  // ANY}}; null or absent: empty.
  void DecodeFromNode(TJxLexemInfo* node);
  TBytes Encode() const;

  int GetCount() const { return attributes_->GetCount(); }
  std::string GetValue(int index) const;
  // First attribute whose dotted OID, short key or table name equals
  // nameOrOId (ASCII case ignored); -1 when none.
  int IndexOf(std::string_view nameOrOId) const;
  bool IsEqual(const TJxRelativeDistinguishedName* other) const;
  std::string GetText() const;

 private:
  std::unique_ptr<TJxASN1Attributes> attributes_;
};

class TJxDistinguishedName : public TJxPersistent {
  ZQ_CLASS(TJxDistinguishedName, TJxPersistent)

 public:
  TJxDistinguishedName();
  ~TJxDistinguishedName() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  // Each element's child "Attrs" is one RDN; null or absent: empty.
  void DecodeFromNode(TJxLexemInfo* node);
  // A stand-alone Name; bytes that are not one leave the name unchanged
  // and report false.
  bool Decode(const TBytes& bytes, int64_t offset, int64_t count);
  bool Decode(const TBytes& bytes) { return Decode(bytes, 0, static_cast<int64_t>(bytes.size())); }
  TBytes Encode() const;

  void Clear();
  // Appends an RDN of one attribute (a name built by hand).
  void AddRDN(std::unique_ptr<TJxASN1Attribute> attribute);

  int GetCount() const { return rdns_.Count(); }
  TJxRelativeDistinguishedName* GetRDN(int index) const { return rdns_.Items(index); }
  // Attributes across all RDNs.
  int GetAttributeCount() const;
  // Running index of the first matching attribute across the RDNs, or -1.
  int IndexOf(std::string_view nameOrOId) const;
  // Value text of the attribute at a running index; past the last raises
  // zq::Exception "List index out of bounds (%d)".
  std::string GetValue(int index) const;
  // Value text of the first matching attribute; none raises
  // seDistinguishedNameNotFound "Distinguished name %s not found".
  std::string GetValueByOId(std::string_view nameOrOId) const;
  // False for null; see the file comment for the rule.
  bool IsEqual(const TJxDistinguishedName* other) const;
  std::string GetText() const;

 private:
  TZqObjectList<TJxRelativeDistinguishedName> rdns_;
};

ZQ_JX_PERSISTENT_LIST(TJxDistinguishedNameList, TJxDistinguishedName, GetDistinguishedName)

class TJxGeneralName : public TJxPersistent {
  ZQ_CLASS(TJxGeneralName, TJxPersistent)

 public:
  TJxGeneralName();
  TJxGeneralName(std::string nameType, std::string value);
  ~TJxGeneralName() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  // The chosen alternative of a GeneralName CHOICE.
  void DecodeFromNode(TJxLexemInfo& node);
  std::string GetText() const;
  // Directory names by the name rule; every other pair by the value text,
  // ASCII case ignored, types not compared.
  bool IsEqual(const TJxGeneralName* other) const;
  bool HasDirectoryName(const TJxDistinguishedName* name) const;

  // "OtherName", "Rfc822Name", "DNSName", "X400Address", "DirectoryName",
  // "EdiPartyName", "URL", "IPAddress", "RegisteredID", "Relative Name",
  // or empty (the old authority-key-identifier issuer form).
  std::string NameType;
  std::string Value;
  TJxDistinguishedName& DirectoryName() const noexcept { return *directoryName_; }
  // For "IPAddress": the address octets.
  TBytes RawValue;

 private:
  std::unique_ptr<TJxDistinguishedName> directoryName_;
};

class TJxGeneralNames : public TJxPersistentObjectList {
  ZQ_CLASS(TJxGeneralNames, TJxPersistentObjectList)

 public:
  const TClassInfo* GetItemClass() const override { return &TJxGeneralName::kZqClassInfo; }
  TJxGeneralName* GetGeneralName(int index) const { return static_cast<TJxGeneralName*>(GetItem(index)); }

  // Appends one name per element (from its child "Name"); the list is not
  // cleared first. Null or absent: nothing.
  void DecodeFromNode(TJxLexemInfo* node);
  bool IsEqual(const TJxGeneralNames* other) const;
  bool HasDirectoryName(const TJxDistinguishedName* name) const;
  // The names' texts joined with "; ".
  std::string GetText() const;
};

}  // namespace zq
