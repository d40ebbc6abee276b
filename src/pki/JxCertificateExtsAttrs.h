// Small building blocks of certificates, CRLs and CMS messages: an object
// identifier with its readable name, lists of them, the algorithm
// identifier, single-valued attributes (the AttributeTypeAndValue of a
// name) and multi-valued attributes (CMS signed attributes, subject
// directory attributes). The RSASSA-PSS and RSAES-OAEP parameter records
// live in JxCertificateExts.h; the signature flavour of the algorithm
// identifier, which owns PSS parameters, in JxCertificateExtsSignature.h.
//
// Invariants:
// - A TJxOId's Name is always the OID-name table's entry for its Value
//   (empty when the table has none); the two change together.
// - A read-only OId or algorithm identifier refuses every change with
//   seChangingReadOnlyObject; decoding an algorithm identifier lifts the
//   flag for its own duration and restores it on every path.
// - Attribute values keep their universal type and content octets exactly
//   as read, so an attribute re-encodes to the bytes it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/JxASN1.h"
#include "pki/JxCertificateExts.h"
#include "transport/JxUtils.h"

namespace zq {

// A typed owning list of TJxPersistent items of class Item (or derived).
#define ZQ_JX_PERSISTENT_LIST(ListName, Item, Getter)                                       \
  class ListName : public TJxPersistentObjectList {                                          \
    ZQ_CLASS(ListName, TJxPersistentObjectList)                                              \
                                                                                             \
   public:                                                                                   \
    const TClassInfo* GetItemClass() const override { return &Item::kZqClassInfo; }          \
    Item* Getter(int index) const { return static_cast<Item*>(GetItem(index)); }             \
  };

class TJxOId : public TJxPersistent {
  ZQ_CLASS(TJxOId, TJxPersistent)

 public:
  using TNotify = std::function<void(TJxOId* sender)>;

  TJxOId() = default;
  explicit TJxOId(std::string_view value);

  std::unique_ptr<TJxPersistent> Clone() const override;
  // Class test, read-only check; itself: nothing. Otherwise OnChanging,
  // Value and Name copied, OnChange (even when nothing differs).
  void Assign(const TJxPersistent* source) override;

  const std::string& Value() const noexcept { return value_; }
  const std::string& Name() const noexcept { return name_; }
  // Read-only check; an equal text changes nothing and fires nothing.
  void SetValue(std::string_view text);
  // Name, or the dotted value when the table has no name.
  std::string GetDisplayName() const { return name_.empty() ? value_ : name_; }

  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool flag) noexcept { readOnly_ = flag; }
  void CheckReadOnly() const;

  TNotify OnChanging;
  TNotify OnChange;

 private:
  std::string value_;
  std::string name_;
  bool readOnly_ = false;
};

ZQ_JX_PERSISTENT_LIST(TJxOIds, TJxOId, GetOId)

class TJxASN1AlgorithmIdentifier : public TJxPersistent {
  ZQ_CLASS(TJxASN1AlgorithmIdentifier, TJxPersistent)

 public:
  TJxASN1AlgorithmIdentifier();
  ~TJxASN1AlgorithmIdentifier() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  // Class test, read-only check, OID and parameters copied, Changed.
  void Assign(const TJxPersistent* source) override;

  TJxOId& Algorithm() const noexcept { return *algorithm_; }
  // Complete DER of the parameters element; empty when it is absent.
  const TBytes& Parameters() const noexcept { return parameters_; }
  void SetParameters(const TBytes& der);
  void SetAlgorithm(std::string_view oid);

  void Clear();
  // rsaEncryption with NULL parameters.
  void SetRSAEncryption();
  // From a node of the form SEQ {"Algorithm" OID, "Parameters" OPTIONAL
  // ANY}; works on a read-only identifier too.
  void Decode(TJxLexemInfo& node);
  // The DER of the AlgorithmIdentifier SEQUENCE.
  TBytes Encode() const;

  bool ReadOnly() const noexcept { return readOnly_; }
  // Also sets the OID's flag.
  void SetReadOnly(bool flag) noexcept;
  void CheckReadOnly() const;

 protected:
  // After the algorithm or the parameters changed.
  virtual void Changed() {}
  virtual std::unique_ptr<TJxASN1AlgorithmIdentifier> NewInstance() const {
    return std::make_unique<TJxASN1AlgorithmIdentifier>();
  }

 private:
  std::unique_ptr<TJxOId> algorithm_;
  TBytes parameters_;
  bool readOnly_ = false;
};

// The algorithm identifier of a signature: the hash and padding its OID
// implies, and for RSASSA-PSS the parameters. The message hash of a PSS
// signature is PSSParams.HashAlgorithm (HashAlgorithm stays SHA-1 there);
// SignatureHash gives the right one for every algorithm.
class TJxSignatureAlgorithmIdentifier : public TJxASN1AlgorithmIdentifier {
  ZQ_CLASS(TJxSignatureAlgorithmIdentifier, TJxASN1AlgorithmIdentifier)

 public:
  TJxSignatureAlgorithmIdentifier();
  ~TJxSignatureAlgorithmIdentifier() override;

  uint8_t HashAlgorithm() const noexcept { return hashAlgorithm_; }
  // 0 PKCS #1 v1.5, 3 PSS, 4 none (DSA, ECDSA, EdDSA).
  uint8_t PaddingMode() const noexcept { return paddingMode_; }
  TJxPSSParams& PSSParams() const noexcept { return *pssParams_; }
  // The digest the signature is computed over (hkNone for EdDSA).
  uint8_t SignatureHash() const noexcept;
  // The key algorithm the signature needs; Ed25519 signatures need an
  // Edwards key (IsEdDSA).
  TJxAsymmetricAlgorithm KeyAlgorithm() const noexcept { return keyAlgorithm_; }
  bool IsEdDSA() const noexcept { return edDSA_; }

 protected:
  // Maps the OID (exact text) to hash, padding and key algorithm; an OID
  // outside the table raises seUnknownHashAlgorithm; RSASSA-PSS reads its
  // parameters, every other algorithm resets them to the defaults.
  void Changed() override;
  std::unique_ptr<TJxASN1AlgorithmIdentifier> NewInstance() const override {
    return std::make_unique<TJxSignatureAlgorithmIdentifier>();
  }

 private:
  std::unique_ptr<TJxPSSParams> pssParams_;
  uint8_t hashAlgorithm_ = 0;
  uint8_t paddingMode_ = 0;
  TJxAsymmetricAlgorithm keyAlgorithm_ = TJxAsymmetricAlgorithm::aaRSA;
  bool edDSA_ = false;
};

// One attribute value with its type: AttributeTypeAndValue.
class TJxASN1Attribute : public TJxPersistent {
  ZQ_CLASS(TJxASN1Attribute, TJxPersistent)

 public:
  TJxASN1Attribute();
  // encoding: the value's complete encoding, kept only for a value under a
  // tag that is not universal (its data type then says nothing).
  TJxASN1Attribute(std::string_view oid, TJxASN1DataType dataType, TBytes value, TBytes encoding = {});
  // From a parsed value node.
  static std::unique_ptr<TJxASN1Attribute> FromNode(std::string_view oid, const TJxLexemInfo& value);
  ~TJxASN1Attribute() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxOId& OId() const noexcept { return *oid_; }
  TJxASN1DataType DataType() const noexcept { return dataType_; }
  // Contents octets of the value (no tag, no length).
  const TBytes& Value() const noexcept { return value_; }
  // The complete encoding of a value under a non-universal tag, else empty.
  const TBytes& Encoding() const noexcept { return encoding_; }
  // The complete encoding of the value.
  TBytes EncodedValue() const;

  // Same data type and same value bytes; the type OID is not compared.
  bool IsEqualValue(const TJxASN1Attribute& other) const;
  // The two elements AttrType and AttrValue, without an enclosing SEQUENCE.
  TBytes Encode() const;
  // The value as text, by its data type (character strings decoded,
  // INTEGER and BIT STRING upper-case hexadecimal, OCTET STRING and others
  // hexadecimal pairs with blanks, OIDs dotted, times as date text).
  std::string GetValueAsString() const;

 private:
  std::unique_ptr<TJxOId> oid_;
  TJxASN1DataType dataType_ = dtAny;
  TBytes value_;
  TBytes encoding_;
};

ZQ_JX_PERSISTENT_LIST(TJxASN1Attributes, TJxASN1Attribute, GetAttribute)

// An attribute with a set of values: SEQ {Type OID, Values SET OF ANY}.
class TJxPKCS7Attribute : public TJxPersistent {
  ZQ_CLASS(TJxPKCS7Attribute, TJxPersistent)

 public:
  TJxPKCS7Attribute();
  ~TJxPKCS7Attribute() override;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;

  TJxOId& OId() const noexcept { return *oid_; }
  TJxASN1Attributes& Values() const noexcept { return *values_; }

  // A node of the form SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}.
  void Decode(TJxLexemInfo& node);
  TBytes Encode() const;

  // Takes the value over; null raises seInvalidInputArgs.
  void AddValue(std::unique_ptr<TJxASN1Attribute> value);
  void ClearValues() { values_->Clear(); }
  int GetValueCount() const { return values_->GetCount(); }
  TJxASN1Attribute* GetValue(int index) const { return values_->GetAttribute(index); }

 private:
  std::unique_ptr<TJxOId> oid_;
  std::unique_ptr<TJxASN1Attributes> values_;
};

class TJxPKCS7Attributes : public TJxPersistentObjectList {
  ZQ_CLASS(TJxPKCS7Attributes, TJxPersistentObjectList)

 public:
  const TClassInfo* GetItemClass() const override { return &TJxPKCS7Attribute::kZqClassInfo; }
  // The description the whole list encodes with.
  virtual TJxASN1Description GetDescription() const { return asn1_ATTRIBUTES_DESC; }
  TJxPKCS7Attribute* GetAttribute(int index) const { return static_cast<TJxPKCS7Attribute*>(GetItem(index)); }

  // Cleared, then one attribute per element of the list node (none for an
  // absent node).
  void Decode(TJxLexemInfo* node);
  // In list order; the elements are not sorted.
  TBytes Encode() const;
};

namespace jxcertexts {
// The hexadecimal forms of the library's texts.
std::string LowerHex(const TBytes& bytes);
std::string UpperHex(std::span<const uint8_t> bytes);
// Child of node by name, or null when the subtree has none or it is absent.
TJxLexemInfo* PresentChild(TJxLexemInfo& node, std::string_view name);
}  // namespace jxcertexts

}  // namespace zq
