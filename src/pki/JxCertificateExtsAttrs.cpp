// Object identifiers, algorithm identifiers and attributes (see the header).
#include "pki/JxCertificateExtsAttrs.h"

#include "crypto/JxOidNames.h"

namespace zq {

namespace jxcertexts {

std::string LowerHex(const TBytes& bytes) { return BytesToHexStr(bytes); }

// Writes two digits per byte, high nibble first: 0x3A gives "3A" (0x3A >> 4 is 3, 0x3A & 15 is
// 10). Empty input gives an empty string.
std::string UpperHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A child that the description names but the data left out counts the same as no child at all, so
// callers test one null. ResolveChoice is asked only of a child that is present.
TJxLexemInfo* PresentChild(TJxLexemInfo& node, std::string_view name) {
  TJxLexemInfo* child = node.FindInside(name);
  if (!child || child->IsNull()) return nullptr;
  return child->ResolveChoice();
}

}  // namespace jxcertexts

namespace {

// Being [[noreturn]], it can end a failed Compile check as a plain statement, and the code after
// it may rely on the description having compiled.
[[noreturn]] void WrongDataFormat() { throw EJxError(seWrongDataFormat); }

}  // namespace

// --- TJxOId ------------------------------------------------------------------

TJxOId::TJxOId(std::string_view value) : value_(value), name_(value.empty() ? std::string() : OidToDescription(value)) {}

// Goes through Assign, which copies value and name only: the copy starts writable and without
// handlers, even when taken from a read-only OId.
std::unique_ptr<TJxPersistent> TJxOId::Clone() const {
  auto copy = std::make_unique<TJxOId>();
  copy->Assign(this);
  return copy;
}

// The class test must come before the static_cast that relies on it. The read-only check comes
// before the self test, so assigning a read-only OId to itself raises too.
void TJxOId::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxOId>(source)) AssignError(source);
  CheckReadOnly();
  if (source == this) return;
  const auto* other = static_cast<const TJxOId*>(source);
  // Fires while the old value is still in place; a handler that throws here stops the change
  // before either field is touched.
  if (OnChanging) OnChanging(this);
  value_ = other->value_;
  name_ = other->name_;
  if (OnChange) OnChange(this);
}

void TJxOId::SetValue(std::string_view text) {
  CheckReadOnly();
  // Comes after the read-only check, so even an equal text is refused on a read-only OId.
  if (text == value_) return;
  if (OnChanging) OnChanging(this);
  value_ = std::string(text);
  // Set before OnChange fires, so a handler sees a value and a name that belong together.
  name_ = text.empty() ? std::string() : OidToDescription(text);
  if (OnChange) OnChange(this);
}

void TJxOId::CheckReadOnly() const {
  if (readOnly_) throw EJxError(seChangingReadOnlyObject);
}

// --- TJxASN1AlgorithmIdentifier ------------------------------------------------

TJxASN1AlgorithmIdentifier::TJxASN1AlgorithmIdentifier() : algorithm_(std::make_unique<TJxOId>()) {}
TJxASN1AlgorithmIdentifier::~TJxASN1AlgorithmIdentifier() = default;

// NewInstance is virtual, so a signature identifier clones to its own class. Its hash, padding and
// PSS parameters are not copied as fields: Assign ends in Changed, which derives them again from
// the copied OID and parameters.
std::unique_ptr<TJxPersistent> TJxASN1AlgorithmIdentifier::Clone() const {
  auto copy = NewInstance();
  copy->Assign(this);
  return copy;
}

void TJxASN1AlgorithmIdentifier::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxASN1AlgorithmIdentifier>(source)) AssignError(source);
  CheckReadOnly();
  if (source == this) return;
  const auto* other = static_cast<const TJxASN1AlgorithmIdentifier*>(source);
  algorithm_->Assign(other->algorithm_.get());
  // Must be stored before Changed, whose override for signatures decodes these bytes when the OID
  // is RSASSA-PSS. The source's read-only flag is not taken over.
  parameters_ = other->parameters_;
  Changed();
}

void TJxASN1AlgorithmIdentifier::SetParameters(const TBytes& der) {
  CheckReadOnly();
  parameters_ = der;
  Changed();
}

// Changed runs at once against the parameters already stored. A signature identifier moving from
// another listed algorithm to RSASSA-PSS therefore needs SetParameters first, since decoding empty
// PSS parameters raises seInvalidInputArgs.
void TJxASN1AlgorithmIdentifier::SetAlgorithm(std::string_view oid) {
  CheckReadOnly();
  algorithm_->SetValue(oid);
  Changed();
}

void TJxASN1AlgorithmIdentifier::Clear() {
  CheckReadOnly();
  algorithm_->SetValue("");
  parameters_.clear();
  Changed();
}

void TJxASN1AlgorithmIdentifier::SetRSAEncryption() {
  CheckReadOnly();
  algorithm_->SetValue("1.2.840.113549.1.1.1");
  // A complete DER NULL: tag 05, length 00. This differs from an empty vector, for which Encode
  // writes no parameters element at all.
  parameters_ = {0x05, 0x00};
  Changed();
}

// Stores the OID and the parameters before a single call of Changed, so an override never sees the
// new OID paired with the old parameters.
void TJxASN1AlgorithmIdentifier::Decode(TJxLexemInfo& node) {
  const bool wasReadOnly = readOnly_;
  // Clears the flag on the inner OId as well; otherwise SetValue below would raise on a read-only
  // identifier.
  SetReadOnly(false);
  try {
    algorithm_->SetValue(node.GetItem("Algorithm")->GetAsOID());
    TJxLexemInfo* params = node.FindInside("Parameters");
    // Keeps the whole element, tag and length included, because Encode appends these bytes as they
    // stand.
    if (params && !params->IsNull()) parameters_ = params->GetEncodedValue();
    else parameters_.clear();
    // Stays inside the try: the signature override raises on an unlisted OID or bad PSS
    // parameters, and the flag must be restored then too.
    Changed();
  } catch (...) {
    SetReadOnly(wasReadOnly);
    throw;
  }
  SetReadOnly(wasReadOnly);
}

// The parameters are already complete DER and are not wrapped again. For rsaEncryption the OID
// element takes 11 bytes (06 09 and nine content bytes) and the NULL two, so the result starts
// with 30 0D.
TBytes TJxASN1AlgorithmIdentifier::Encode() const {
  TBytes content = TJxASN1Writer::WriteElement(0x06, TJxASN1Writer::WriteOID(algorithm_->Value()));
  content.insert(content.end(), parameters_.begin(), parameters_.end());
  return TJxASN1Writer::WriteElement(0x30, content);
}

// Algorithm() hands out a changeable OId, so both flags must move together; with only the outer
// one set, a read-only identifier could still be altered through its OID.
void TJxASN1AlgorithmIdentifier::SetReadOnly(bool flag) noexcept {
  readOnly_ = flag;
  algorithm_->SetReadOnly(flag);
}

void TJxASN1AlgorithmIdentifier::CheckReadOnly() const {
  if (readOnly_) throw EJxError(seChangingReadOnlyObject);
}

// --- TJxSignatureAlgorithmIdentifier ---------------------------------------------

namespace {

// One row per signature OID. Padding uses the codes of PaddingMode(); EdDSA tells Edwards keys
// apart from other keys that share aaEC.
struct TSignatureAlgorithm {
  const char* Oid;
  uint8_t Hash;
  uint8_t Padding;
  TJxAsymmetricAlgorithm Key;
  bool EdDSA;
};

constexpr auto kRSA = TJxAsymmetricAlgorithm::aaRSA;
constexpr auto kDSA = TJxAsymmetricAlgorithm::aaDSA;
constexpr auto kEC = TJxAsymmetricAlgorithm::aaEC;

// Searched from the top by exact OID text. A row with padding 3 makes Changed decode the
// parameters, and its Hash is then not the message digest.
constexpr TSignatureAlgorithm kSignatureAlgorithms[] = {
    {"1.3.101.112", hkNone, 4, kEC, true},          // Ed25519
    {"1.3.101.110", hkNone, 4, kEC, true},          // X25519 (cannot sign: never verifies)
    {"1.2.840.113549.1.1.5", hkSHA1, 0, kRSA, false},
    {"1.2.840.10040.4.3", hkSHA1, 4, kDSA, false},
    {"1.2.840.10045.4.1", hkSHA1, 4, kEC, false},
    {"1.2.840.113549.1.1.10", hkSHA1, 3, kRSA, false},  // RSASSA-PSS
    {"1.2.840.113549.1.1.11", hkSHA256, 0, kRSA, false},
    {"2.16.840.1.101.3.4.3.2", hkSHA256, 4, kDSA, false},
    {"1.2.840.10045.4.3.2", hkSHA256, 4, kEC, false},
    {"1.2.840.113549.1.1.14", hkSHA224, 0, kRSA, false},
    {"2.16.840.1.101.3.4.3.1", hkSHA224, 4, kDSA, false},
    {"1.2.840.10045.4.3.1", hkSHA224, 4, kEC, false},
    {"1.2.840.113549.1.1.13", hkSHA512, 0, kRSA, false},
    {"1.2.840.10045.4.3.4", hkSHA512, 4, kEC, false},
    {"1.2.840.113549.1.1.12", hkSHA384, 0, kRSA, false},
    {"1.2.840.10045.4.3.3", hkSHA384, 4, kEC, false},
    {"1.2.840.113549.1.1.4", hkMD5, 0, kRSA, false},
    {"1.2.840.113549.1.1.3", hkMD4, 0, kRSA, false},
    {"1.2.840.113549.1.1.2", hkMD2, 0, kRSA, false},
};

}  // namespace

TJxSignatureAlgorithmIdentifier::TJxSignatureAlgorithmIdentifier() : pssParams_(std::make_unique<TJxPSSParams>()) {}
TJxSignatureAlgorithmIdentifier::~TJxSignatureAlgorithmIdentifier() = default;

// For RSASSA-PSS with SHA-256 in its parameters, HashAlgorithm() gives SHA-1 from the table while
// this gives SHA-256. For 1.2.840.113549.1.1.11 both give SHA-256.
uint8_t TJxSignatureAlgorithmIdentifier::SignatureHash() const noexcept {
  return paddingMode_ == 3 ? pssParams_->HashAlgorithm : hashAlgorithm_;
}

// Runs after the base class has stored the OID and parameters, and refreshes the derived fields
// from them. The constructor does not call it, so a new object holds the member defaults until its
// first change.
void TJxSignatureAlgorithmIdentifier::Changed() {
  const std::string& oid = Algorithm().Value();
  for (const auto& a : kSignatureAlgorithms) {
    if (oid != a.Oid) continue;
    hashAlgorithm_ = a.Hash;
    paddingMode_ = a.Padding;
    keyAlgorithm_ = a.Key;
    edDSA_ = a.EdDSA;
    // Parameters are mandatory here: Decode refuses empty bytes. The other branch resets the
    // record so that values of an earlier PSS algorithm do not linger.
    if (paddingMode_ == 3) pssParams_->Decode(Parameters());
    else pssParams_->Init();
    return;
  }
  throw EJxError(seUnknownHashAlgorithm);
}

// --- TJxASN1Attribute -----------------------------------------------------------

TJxASN1Attribute::TJxASN1Attribute() : oid_(std::make_unique<TJxOId>()) {}

TJxASN1Attribute::TJxASN1Attribute(std::string_view oid, TJxASN1DataType dataType, TBytes value, TBytes encoding)
    : oid_(std::make_unique<TJxOId>(oid)),
      dataType_(dataType),
      value_(std::move(value)),
      encoding_(std::move(encoding)) {}

std::unique_ptr<TJxASN1Attribute> TJxASN1Attribute::FromNode(std::string_view oid, const TJxLexemInfo& value) {
  const auto content = value.Content();
  TBytes encoding = value.GetEncodedValue();
  // If the first byte is the tag that the data type implies, type and contents are enough to
  // rebuild the value and the copy is dropped. An INTEGER starts with 02 and loses it; a value
  // under context tag 80 keeps its full encoding.
  if (!encoding.empty() && encoding[0] == ASN1KindTag(value.GetDataType())) encoding.clear();
  return std::make_unique<TJxASN1Attribute>(oid, value.GetDataType(), TBytes(content.begin(), content.end()),
                                            std::move(encoding));
}

// Contents 05 of type INTEGER become 02 01 05; a kept encoding is returned unchanged, since its
// tag cannot be derived from the data type.
TBytes TJxASN1Attribute::EncodedValue() const {
  return encoding_.empty() ? TJxASN1Writer::WriteElement(ASN1KindTag(dataType_), value_) : encoding_;
}

TJxASN1Attribute::~TJxASN1Attribute() = default;

std::unique_ptr<TJxPersistent> TJxASN1Attribute::Clone() const {
  return std::make_unique<TJxASN1Attribute>(oid_->Value(), dataType_, value_, encoding_);
}

void TJxASN1Attribute::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxASN1Attribute>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxASN1Attribute*>(source);
  // Goes first because it can refuse: a read-only OId raises here, before the type or value has
  // changed.
  oid_->Assign(other->oid_.get());
  dataType_ = other->dataType_;
  value_ = other->value_;
  encoding_ = other->encoding_;
}

// Comparing the encodings too separates values with equal contents under different non-universal
// tags.
bool TJxASN1Attribute::IsEqualValue(const TJxASN1Attribute& other) const {
  return dataType_ == other.dataType_ && value_ == other.value_ && encoding_ == other.encoding_;
}

TBytes TJxASN1Attribute::Encode() const {
  TJxASN1Compiler compiler;
  if (!compiler.Compile(asn1_ATTR_AND_VALUE_DESC)) WrongDataFormat();
  compiler.GetLexem("AttrType")->SetAsOID(oid_->Value());
  // AttrValue takes a complete element, so the value's own tag is written, not one chosen by the
  // description.
  compiler.GetLexem("AttrValue")->SetEncodedValue(EncodedValue());
  return compiler.Encode();
}

std::string TJxASN1Attribute::GetValueAsString() const { return TJxASN1Reader::ReadString(dataType_, value_); }

// --- TJxPKCS7Attribute ------------------------------------------------------------

TJxPKCS7Attribute::TJxPKCS7Attribute()
    : oid_(std::make_unique<TJxOId>()), values_(std::make_unique<TJxASN1Attributes>()) {}

TJxPKCS7Attribute::~TJxPKCS7Attribute() = default;

std::unique_ptr<TJxPersistent> TJxPKCS7Attribute::Clone() const {
  auto copy = std::make_unique<TJxPKCS7Attribute>();
  copy->Assign(this);
  return copy;
}

void TJxPKCS7Attribute::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxPKCS7Attribute>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxPKCS7Attribute*>(source);
  oid_->Assign(other->oid_.get());
  values_->Assign(other->values_.get());
}

// Replaces the former content. The OID stands once in the node, ahead of the set, and each value
// is given a copy of it as its own type.
void TJxPKCS7Attribute::Decode(TJxLexemInfo& node) {
  values_->Clear();
  const std::string type = node.GetItem("Type")->GetAsOID();
  oid_->SetValue(type);
  TJxLexemInfo* list = node.FindLexem("Values");
  for (int i = 0; i < list->GetElementCount(); ++i)
    values_->Add(TJxASN1Attribute::FromNode(type, *list->GetElement(i)->GetItem("Value")));
}

TBytes TJxPKCS7Attribute::Encode() const {
  TJxASN1Compiler compiler;
  if (!compiler.Compile(asn1_ATTRIBUTE_DESC)) WrongDataFormat();
  TJxLexemInfo* root = compiler.GetRoot();
  root->GetItem("Type")->SetAsOID(oid_->Value());
  TJxLexemInfo* list = root->FindLexem("Values");
  const int count = values_->GetCount();
  // The elements must exist before the loop can fill them through GetElement.
  list->SetElementCount(count);
  // With no values the loop below does nothing, so the set is given zero content bytes explicitly.
  if (count == 0) list->SetAsBytes(TBytes());
  for (int i = 0; i < count; ++i) {
    list->GetElement(i)->GetItem("Value")->SetEncodedValue(values_->GetAttribute(i)->EncodedValue());
  }
  return compiler.Encode();
}

// The value's own OID is not compared with the attribute's. Encode writes only the attribute's
// OID, so a differing one does not reach the output.
void TJxPKCS7Attribute::AddValue(std::unique_ptr<TJxASN1Attribute> value) {
  if (!value) throw EJxError(seInvalidInputArgs);
  values_->Add(std::move(value));
}

// --- TJxPKCS7Attributes -----------------------------------------------------------

void TJxPKCS7Attributes::Decode(TJxLexemInfo* node) {
  // Comes before the test for an absent node, so decoding one leaves an empty list and not the
  // previous attributes.
  Clear();
  if (!node || node->IsNull()) return;
  for (int i = 0; i < node->GetElementCount(); ++i) {
    auto attribute = std::make_unique<TJxPKCS7Attribute>();
    attribute->Decode(*node->GetElement(i));
    Add(std::move(attribute));
  }
}

TBytes TJxPKCS7Attributes::Encode() const {
  TJxASN1Compiler compiler;
  // GetDescription is virtual: a derived list can encode under another description, provided its
  // root is a list whose elements take the attribute as their first child.
  if (!compiler.Compile(GetDescription())) WrongDataFormat();
  TJxLexemInfo* root = compiler.GetRoot();
  const int count = GetCount();
  root->SetElementCount(count);
  if (count == 0) root->SetAsBytes(TBytes());
  for (int i = 0; i < count; ++i) {
    // Each attribute is encoded by a compiler of its own, and the finished bytes are then placed
    // in the outer tree.
    const TBytes der = GetAttribute(i)->Encode();
    // The element is the attribute's SEQUENCE: a list of unnamed SEQUENCEs
    // takes it as ready DER through its only child.
    auto* element = static_cast<TJxComplexLexemInfo*>(root->GetElement(i));
    element->GetChild(0)->SetEncodedValue(der);
  }
  return compiler.Encode();
}

}  // namespace zq
