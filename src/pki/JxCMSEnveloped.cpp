// CMS recipient infos and enveloped data: decoding of every recipient kind,
// and decryption for a key-transport recipient (see JxCMS.h for the rules).
#include <mutex>

#include "crypto/JxAlgorithmSupport.h"
#include "pki/JxCMS.h"
#include "pki/JxSecrets.h"
#include "support/ByteIO.h"
#include "support/NumText.h"

namespace zq {

namespace {

using jxcertexts::LowerHex;
using jxcertexts::PresentChild;
using jxcertexts::UpperHex;

// The two key-transport OIDs CreateContentDecryptor accepts. The OAEP one switches to per-message
// OAEP parameters, the other decrypts through the certificate directly, and a different OID is
// refused.
constexpr const char* kRSAEncryptionOID = "1.2.840.113549.1.1.1";
constexpr const char* kRSAESOAEPOID = "1.2.840.113549.1.1.7";

// An AlgorithmIdentifier into a node of the form SEQ {"Algorithm" OID,
// "Parameters" OPTIONAL ANY}.
void WriteAlgorithm(TJxLexemInfo& node, const TJxASN1AlgorithmIdentifier& algorithm) {
  // The OID is set from its text form, while the parameters are spliced in as ready DER. Empty
  // parameters leave the optional child unset, so the field is absent rather than written as a
  // NULL.
  node.FindLexem("Algorithm")->SetAsOID(algorithm.Algorithm().Value());
  if (!algorithm.Parameters().empty()) node.FindLexem("Parameters")->SetEncodedValue(algorithm.Parameters());
}

// Ready DER into the alternative of a CHOICE node.
void WriteChoice(TJxLexemInfo& choice, std::string_view alternative, const TBytes& der) {
  // The alternative has to be selected first, because ResolveChoice then returns the node of the
  // selected alternative, which receives the DER.
  choice.SelectChoice(alternative);
  choice.ResolveChoice()->SetEncodedValue(der);
}

// Compiles a recipient's description and writes its version.
TJxLexemInfo& StartRecipient(TJxASN1Compiler& c, TJxASN1Description d, int version) {
  // The returned root belongs to the compiler passed in, so the caller keeps that compiler alive
  // until it has called Encode on it.
  if (!c.Compile(d)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo& root = *c.GetRoot();
  root.FindLexem("Version")->SetAsInteger(version);
  return root;
}

// The IV of a CBC content cipher: exactly an OCTET STRING of one block.
TBytes ReadIV(const TBytes& parameters, int32_t blockSize) {
  // For a 16-byte block the accepted input is 04 10 followed by 16 bytes, 18 in all. A single
  // length byte is enough, since DER uses the short form below 128. A wrong tag or length, or a
  // trailing byte, falls through to the Raise below, and input that ends early gets there through
  // the empty catch.
  try {
    ByteReader r(parameters.data(), parameters.size());
    if (r.U8() == 0x04 && r.U8() == blockSize) {
      const auto iv = r.Bytes(static_cast<size_t>(blockSize));
      if (r.AtEnd()) return TBytes(iv.begin(), iv.end());
    }
  } catch (const EReadPastEnd&) {
  }
  // Raise must not return: the function has no value to give back on this path.
  jxcms::Raise(seWrongDataFormat, "the content-encryption parameters are not an OCTET STRING IV of one cipher block");
}

}  // namespace

// --- TJxCMSOriginatorIdentifierOrKey -----------------------------------------------------------

TJxCMSOriginatorIdentifierOrKey::TJxCMSOriginatorIdentifierOrKey()
    : issuer_(std::make_unique<TJxDistinguishedName>()), algorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()) {}

TJxCMSOriginatorIdentifierOrKey::~TJxCMSOriginatorIdentifierOrKey() = default;

// Copies into the existing issuer and algorithm objects instead of replacing them, so references
// to them stay valid. A null source is an error, and assigning an object to itself does nothing.
void TJxCMSOriginatorIdentifierOrKey::Assign(const TJxCMSOriginatorIdentifierOrKey* source) {
  if (source == nullptr) throw EJxError(seInvalidInputArgs);
  if (source == this) return;
  OriginatorType = source->OriginatorType;
  issuer_->Assign(source->issuer_.get());
  SerialNumber = source->SerialNumber;
  SubjectKeyIdentifier = source->SubjectKeyIdentifier;
  algorithm_->Assign(source->algorithm_.get());
  PublicKey = source->PublicKey;
}

// Clears the fields of all three alternatives before reading, because only the one present in the
// node is filled. Without this, an object that is decoded twice could keep a serial number next to
// a newly read public key.
void TJxCMSOriginatorIdentifierOrKey::DecodeFromNode(TJxLexemInfo& node) {
  SerialNumber.clear();
  SubjectKeyIdentifier.clear();
  algorithm_->Clear();
  PublicKey.clear();
  issuer_->Clear();
  TJxLexemInfo* alt = node.ResolveChoice();
  const std::string_view name = alt->GetName();
  if (SameTextAscii(name, "IssuerAndSerialNumber")) {
    OriginatorType = kCMSOriginatorIssuerAndSerialNumber;
    issuer_->DecodeFromNode(alt->FindLexem("Issuer"));
    // The serial number is kept as upper-case hex of the raw INTEGER content octets, so a leading
    // 00 sign byte stays in the text. The key identifier below is kept in lower case, which
    // matters when comparing these strings.
    SerialNumber = UpperHex(alt->FindLexem("SerialNumber")->Content());
  } else if (SameTextAscii(name, "SubjectKeyIdentifier")) {
    OriginatorType = kCMSOriginatorSubjectKeyIdentifier;
    SubjectKeyIdentifier = LowerHex(alt->GetAsBytes());
  } else if (SameTextAscii(name, "PublicKey")) {
    OriginatorType = kCMSOriginatorPublicKey;
    algorithm_->Decode(*alt->FindLexem("Algorithm"));
    PublicKey = alt->FindLexem("PublicKey")->GetAsBytes();
  } else {
    throw EJxError(seWrongDataFormat);
  }
}

// Yields the DER of the selected alternative alone, chosen by OriginatorType.
// TJxCMSKeyAgreeRecipientInfo::Encode places it under the CHOICE node of the same name.
TBytes TJxCMSOriginatorIdentifierOrKey::Encode() const {
  switch (OriginatorType) {
    case kCMSOriginatorIssuerAndSerialNumber:
      return jxcms::EncodeIssuerAndSerial(*issuer_, SerialNumber);
    case kCMSOriginatorSubjectKeyIdentifier:
      return jxcms::EncodeKeyIdentifier(SubjectKeyIdentifier);
    case kCMSOriginatorPublicKey: {
      // originatorKey [1] IMPLICIT OriginatorPublicKey (RFC 5652 6.2.2).
      TBytes bits{0};
      // The zero byte already in the buffer is the BIT STRING's count of unused bits, as the key
      // consists of whole octets. A key of AB CD is therefore written as 03 03 00 AB CD.
      bits.insert(bits.end(), PublicKey.begin(), PublicKey.end());
      TBytes content = algorithm_->Encode();
      const TBytes bitString = TJxASN1Writer::WriteElement(0x03, bits);
      content.insert(content.end(), bitString.begin(), bitString.end());
      // 0xA1 is context class 0x80, constructed 0x20 and tag number 1. It takes the place of the
      // SEQUENCE tag, so the algorithm and the bit string are joined directly under it.
      return TJxASN1Writer::WriteElement(0xA1, content);
    }
    default:
      throw EJxError(seWrongDataFormat);
  }
}

// --- TJxCMSRecipientInfo -----------------------------------------------------------------------

TJxCMSRecipientInfo::TJxCMSRecipientInfo() : TJxCMSRecipientInfo(kCMSNoRecipient) {}

TJxCMSRecipientInfo::TJxCMSRecipientInfo(uint8_t type)
    : type_(type), keyEncryptionAlgorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()) {}

TJxCMSRecipientInfo::~TJxCMSRecipientInfo() = default;

// NewInstance supplies an object of the kind to copy into, and Assign fills it. A recipient kind
// with fields of its own must copy them in AssignOwn, or clones lose them.
std::unique_ptr<TJxPersistent> TJxCMSRecipientInfo::Clone() const {
  auto copy = NewInstance();
  copy->Assign(this);
  return copy;
}

// Copies the shared part, the key-encryption algorithm and the encrypted key, from a recipient of
// any kind. The class check has to come before the cast, which is unchecked.
void TJxCMSRecipientInfo::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxCMSRecipientInfo>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxCMSRecipientInfo*>(source);
  keyEncryptionAlgorithm_->Assign(other->keyEncryptionAlgorithm_.get());
  EncryptedKey = other->EncryptedKey;
  // Kind-specific fields are copied only between objects of the same class. The static_cast in
  // each AssignOwn depends on this test. Assigning a password recipient to a key-transport one
  // transfers the shared part and leaves the identifier as it was.
  if (other->ClassType() == ClassType()) AssignOwn(*other);
}

// The base class stands for no concrete recipient kind, so its version, decoding and encoding all
// raise seInvalidRecipientInfo. The concrete kinds replace them.
int TJxCMSRecipientInfo::GetVersion() const { throw EJxError(seInvalidRecipientInfo); }

void TJxCMSRecipientInfo::DecodeFromNode(TJxLexemInfo& element) {
  (void)element;
  throw EJxError(seInvalidRecipientInfo);
}

TBytes TJxCMSRecipientInfo::Encode() const { throw EJxError(seInvalidRecipientInfo); }

// Steps from a list element to its RecipientInfo CHOICE and then to the alternative in use, and
// insists on the expected name, ignoring case. Each concrete DecodeFromNode starts here, so a kari
// element given to the ktri decoder fails before a field is changed.
TJxLexemInfo& TJxCMSRecipientInfo::Alternative(TJxLexemInfo& element, std::string_view name) {
  TJxLexemInfo* choice = element.FindInside("RecipientInfo");
  TJxLexemInfo* alt = choice ? choice->ResolveChoice() : nullptr;
  if (!alt || !SameTextAscii(alt->GetName(), name)) throw EJxError(seInvalidRecipientInfo);
  return *alt;
}

// --- key transport --------------------------------------------------------------------------------

TJxCMSKeyTransRecipientInfo::TJxCMSKeyTransRecipientInfo()
    : TJxCMSRecipientInfo(kCMSKeyTransRecipient), recipientIdentifier_(std::make_unique<TJxCMSSubjectIdentifier>()) {}

TJxCMSKeyTransRecipientInfo::~TJxCMSKeyTransRecipientInfo() = default;

// The version follows from the form of the identifier and is not stored: 0 for issuer and serial
// number, 2 for a subject key identifier. Other forms raise seInvalidIdentifierType.
int TJxCMSKeyTransRecipientInfo::GetVersion() const {
  switch (recipientIdentifier_->SubjectIdentifierType()) {
    case kCMSIssuerAndSerialNumber:
      return 0;
    case kCMSSubjectKeyIdentifier:
      return 2;
    default:
      throw EJxError(seInvalidIdentifierType);
  }
}

void TJxCMSKeyTransRecipientInfo::AssignOwn(const TJxCMSRecipientInfo& source) {
  recipientIdentifier_->Assign(static_cast<const TJxCMSKeyTransRecipientInfo&>(source).recipientIdentifier_.get());
}

void TJxCMSKeyTransRecipientInfo::DecodeFromNode(TJxLexemInfo& element) {
  TJxLexemInfo& alt = Alternative(element, "ktri");
  recipientIdentifier_->DecodeFromNode(*alt.FindLexem("RecipientIdentifier"));
  KeyEncryptionAlgorithm().Decode(*alt.FindLexem("KeyEncryptionAlgorithm"));
  EncryptedKey = alt.FindLexem("EncryptedKey")->GetAsBytes();
}

TBytes TJxCMSKeyTransRecipientInfo::Encode() const {
  TJxASN1Compiler c;
  TJxLexemInfo& root = StartRecipient(c, asn1_KEY_TRANS_RECIPIENT_INFO_DESC, GetVersion());
  // Two names are enough here: GetVersion has already thrown for identifier types other than these
  // two, when its result was passed to StartRecipient.
  WriteChoice(*root.FindLexem("RecipientIdentifier"),
              recipientIdentifier_->SubjectIdentifierType() == kCMSIssuerAndSerialNumber ? "IssuerAndSerialNumber"
                                                                                         : "SubjectKeyIdentifier",
              recipientIdentifier_->Encode());
  WriteAlgorithm(*root.FindLexem("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm());
  root.FindLexem("EncryptedKey")->SetAsBytes(EncryptedKey);
  return c.Encode();
}

// --- key agreement ----------------------------------------------------------------------------------

TJxCMSKeyAgreeRecipientInfo::TJxCMSKeyAgreeRecipientInfo()
    : TJxCMSRecipientInfo(kCMSKeyAgreeRecipient),
      recipientIdentifier_(std::make_unique<TJxCMSSubjectIdentifier>()),
      originator_(std::make_unique<TJxCMSOriginatorIdentifierOrKey>()) {}

TJxCMSKeyAgreeRecipientInfo::~TJxCMSKeyAgreeRecipientInfo() = default;

void TJxCMSKeyAgreeRecipientInfo::AssignOwn(const TJxCMSRecipientInfo& source) {
  const auto& other = static_cast<const TJxCMSKeyAgreeRecipientInfo&>(source);
  recipientIdentifier_->Assign(other.recipientIdentifier_.get());
  originator_->Assign(other.originator_.get());
  UKM = other.UKM;
}

void TJxCMSKeyAgreeRecipientInfo::DecodeFromNode(TJxLexemInfo& element) {
  TJxLexemInfo& alt = Alternative(element, "kari");
  originator_->DecodeFromNode(*alt.FindLexem("Originator"));
  TJxLexemInfo* ukm = PresentChild(alt, "Ukm");
  // An absent Ukm resets the field to empty, so nothing remains from an earlier decode. Encode
  // mirrors this by leaving an empty UKM out.
  UKM = ukm ? ukm->GetAsBytes() : TBytes();
  KeyEncryptionAlgorithm().Decode(*alt.FindLexem("KeyEncryptionAlgorithm"));
  TJxLexemInfo* keys = alt.FindLexem("RecipientEncryptedKeys");
  // The class has room for one identifier and one encrypted key, although the format allows a
  // list. Two or more entries are refused rather than dropping all but one.
  if (keys->GetElementCount() > 1) throw EJxError(seWrongDataFormat);
  if (keys->GetElementCount() == 1) {
    TJxLexemInfo* key = keys->GetElement(0);
    recipientIdentifier_->DecodeFromNode(*key->FindLexem("Rid"));
    EncryptedKey = key->FindLexem("EncryptedKey")->GetAsBytes();
  } else {
    // With no entries, the old identifier is replaced by a new object, so a reference taken to it
    // earlier is no longer valid.
    recipientIdentifier_ = std::make_unique<TJxCMSSubjectIdentifier>();
    EncryptedKey.clear();
  }
}

TBytes TJxCMSKeyAgreeRecipientInfo::Encode() const {
  TJxASN1Compiler c;
  TJxLexemInfo& root = StartRecipient(c, asn1_KEY_AGREE_RECIPIENT_INFO_DESC, GetVersion());
  // Indexed by OriginatorType, so the order of the names must match the values of the
  // kCMSOriginator constants. The range check below keeps the index inside the table.
  static constexpr const char* kOriginators[] = {"IssuerAndSerialNumber", "SubjectKeyIdentifier", "PublicKey"};
  if (originator_->OriginatorType > kCMSOriginatorPublicKey) throw EJxError(seWrongDataFormat);
  WriteChoice(*root.FindLexem("Originator"), kOriginators[originator_->OriginatorType], originator_->Encode());
  if (!UKM.empty()) root.FindLexem("Ukm")->SetAsBytes(UKM);
  WriteAlgorithm(*root.FindLexem("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm());
  TJxLexemInfo* keys = root.FindLexem("RecipientEncryptedKeys");
  // One element is written, matching the single identifier and key held here. The list element has
  // to be created before its children can be looked up.
  keys->SetElementCount(1);
  TJxLexemInfo* key = keys->GetElement(0);
  switch (recipientIdentifier_->SubjectIdentifierType()) {
    case kCMSIssuerAndSerialNumber:
      WriteChoice(*key->FindLexem("Rid"), "IssuerAndSerialNumber", recipientIdentifier_->Encode());
      break;
    // Key agreement pairs its second identifier form with the "KeyId" alternative, which carries a
    // key identifier with a date. A plain subject key identifier, valid for key transport, ends in
    // the default branch.
    case kCMSKeyIdentifierWithDate:
      WriteChoice(*key->FindLexem("Rid"), "KeyId", recipientIdentifier_->Encode());
      break;
    default:
      throw EJxError(seInvalidIdentifierType);
  }
  key->FindLexem("EncryptedKey")->SetAsBytes(EncryptedKey);
  return c.Encode();
}

// --- key-encryption key ---------------------------------------------------------------------------

TJxCMSKEKRecipientInfo::TJxCMSKEKRecipientInfo() : TJxCMSRecipientInfo(kCMSKEKRecipient) {}

void TJxCMSKEKRecipientInfo::AssignOwn(const TJxCMSRecipientInfo& source) {
  const auto& other = static_cast<const TJxCMSKEKRecipientInfo&>(source);
  KeyIdentifier = other.KeyIdentifier;
  Date = other.Date;
}

void TJxCMSKEKRecipientInfo::DecodeFromNode(TJxLexemInfo& element) {
  TJxLexemInfo& alt = Alternative(element, "kekri");
  TJxLexemInfo* id = alt.FindLexem("KEKIdentifier");
  KeyIdentifier = id->FindLexem("KeyIdentifier")->GetAsBytes();
  TJxLexemInfo* date = PresentChild(*id, "Date");
  // Zero stands for an absent date. Encode writes the field only for a non-zero value, so the
  // absence survives a decode and encode cycle.
  Date = date ? date->GetAsDateTime() : 0;
  KeyEncryptionAlgorithm().Decode(*alt.FindLexem("KeyEncryptionAlgorithm"));
  EncryptedKey = alt.FindLexem("EncryptedKey")->GetAsBytes();
}

TBytes TJxCMSKEKRecipientInfo::Encode() const {
  TJxASN1Compiler c;
  TJxLexemInfo& root = StartRecipient(c, asn1_KEK_RECIPIENT_INFO_DESC, GetVersion());
  TJxLexemInfo* id = root.FindLexem("KEKIdentifier");
  id->FindLexem("KeyIdentifier")->SetAsBytes(KeyIdentifier);
  if (Date != 0) id->FindLexem("Date")->SetAsDateTime(Date);
  WriteAlgorithm(*root.FindLexem("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm());
  root.FindLexem("EncryptedKey")->SetAsBytes(EncryptedKey);
  return c.Encode();
}

// --- password -------------------------------------------------------------------------------------

TJxCMSPasswordRecipientInfo::TJxCMSPasswordRecipientInfo()
    : TJxCMSRecipientInfo(kCMSPasswordRecipient),
      keyDerivationAlgorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()) {}

TJxCMSPasswordRecipientInfo::~TJxCMSPasswordRecipientInfo() = default;

void TJxCMSPasswordRecipientInfo::AssignOwn(const TJxCMSRecipientInfo& source) {
  keyDerivationAlgorithm_->Assign(
      static_cast<const TJxCMSPasswordRecipientInfo&>(source).keyDerivationAlgorithm_.get());
}

void TJxCMSPasswordRecipientInfo::DecodeFromNode(TJxLexemInfo& element) {
  TJxLexemInfo& alt = Alternative(element, "pwri");
  if (TJxLexemInfo* kdf = PresentChild(alt, "KeyDerivationAlgorithm"))
    keyDerivationAlgorithm_->Decode(*kdf);
  else
    keyDerivationAlgorithm_->Clear();
  KeyEncryptionAlgorithm().Decode(*alt.FindLexem("KeyEncryptionAlgorithm"));
  EncryptedKey = alt.FindLexem("EncryptedKey")->GetAsBytes();
}

TBytes TJxCMSPasswordRecipientInfo::Encode() const {
  TJxASN1Compiler c;
  TJxLexemInfo& root = StartRecipient(c, asn1_PASSWORD_RECIPIENT_INFO_DESC, GetVersion());
  // An empty algorithm OID means that no key derivation algorithm is present. DecodeFromNode
  // produces the same state by clearing the object when the optional field is missing.
  if (!keyDerivationAlgorithm_->Algorithm().Value().empty())
    WriteAlgorithm(*root.FindLexem("KeyDerivationAlgorithm"), *keyDerivationAlgorithm_);
  WriteAlgorithm(*root.FindLexem("KeyEncryptionAlgorithm"), KeyEncryptionAlgorithm());
  root.FindLexem("EncryptedKey")->SetAsBytes(EncryptedKey);
  return c.Encode();
}

// --- TJxCMSEnvelopedData ---------------------------------------------------------------------------

TJxCMSEnvelopedData::TJxCMSEnvelopedData()
    : contentEncryptionAlgorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()),
      contentInfo_(std::make_unique<TJxCMSContentInfo>()),
      recipientInfos_(std::make_unique<TJxCMSRecipientInfos>()),
      unprotectedAttributes_(std::make_unique<TJxCMSUnsignedAttributes>()) {
  // The default algorithm must be set before SetReadOnly(true) locks the object. A new message
  // starts with triple DES in CBC mode until decoding replaces it.
  contentEncryptionAlgorithm_->SetAlgorithm(CipherFactory::CipherToOID(TJxSymmetricAlgorithm::saTripleDES_cbc));
  SetReadOnly(true);
}

TJxCMSEnvelopedData::~TJxCMSEnvelopedData() = default;

// Locks or unlocks the content algorithm and the content info together. They stay locked outside
// DecodeFromTree, which opens them for as long as it runs.
void TJxCMSEnvelopedData::SetReadOnly(bool flag) noexcept {
  contentEncryptionAlgorithm_->SetReadOnly(flag);
  contentInfo_->SetReadOnly(flag);
}

void TJxCMSEnvelopedData::DecodeFromTree(TJxASN1Compiler& compiler, bool useStream) {
  SetReadOnly(false);
  // Restores the read-only state on every way out, including the exceptions thrown below, so a
  // failed decode does not leave the object writable.
  jxcms::TAtExit restore([this] { SetReadOnly(true); });
  // Everything from an earlier message is dropped before the tree is examined. After a failed
  // decode the object therefore holds at most parts of the new message, not a mixture of two.
  ClearCertificates();
  contentEncryptionAlgorithm_->Clear();
  contentInfo_->Clear();
  recipientInfos_->Clear();
  unprotectedAttributes_->Clear();

  TJxLexemInfo* root = compiler.GetRoot();
  if (!root) throw EJxError(seWrongDataFormat);
  // The outer content type is checked before the body is read, because the lookups below expect
  // the layout of enveloped data.
  if (root->FindLexem("ContentType")->GetAsOID() != kCMSEnvelopedDataOID) throw EJxError(seNotEnvelopedData);
  TJxLexemInfo* content = root->FindLexem("Content");
  if (TJxLexemInfo* originator = PresentChild(*content, "OriginatorInfo"))
    AddCertificates(PresentChild(*originator, "Certificates"));

  TJxLexemInfo* infos = content->FindLexem("RecipientInfos");
  for (int i = 0; i < infos->GetElementCount(); ++i) {
    TJxLexemInfo* element = infos->GetElement(i);
    // The name of the chosen alternative decides which class is created. That class checks the
    // name again through Alternative, so a new kind needs both a branch here and a matching name
    // in its decoder.
    const std::string_view kind = element->FindLexem("RecipientInfo")->ResolveChoice()->GetName();
    std::unique_ptr<TJxCMSRecipientInfo> info;
    if (SameTextAscii(kind, "ktri"))
      info = std::make_unique<TJxCMSKeyTransRecipientInfo>();
    else if (SameTextAscii(kind, "kari"))
      info = std::make_unique<TJxCMSKeyAgreeRecipientInfo>();
    else if (SameTextAscii(kind, "kekri"))
      info = std::make_unique<TJxCMSKEKRecipientInfo>();
    else if (SameTextAscii(kind, "pwri"))
      info = std::make_unique<TJxCMSPasswordRecipientInfo>();
    else
      throw EJxError(seInvalidRecipientInfo);
    // The plain pointer is taken before the move, which leaves info empty. From then on the list
    // owns the object, and the pointer serves only to decode it in place.
    TJxCMSRecipientInfo* added = info.get();
    recipientInfos_->Add(std::move(info));
    added->DecodeFromNode(*element);
  }

  TJxLexemInfo* encrypted = content->FindLexem("EncryptedContentInfo");
  contentEncryptionAlgorithm_->Decode(*encrypted->FindLexem("ContentEncryptionAlgorithm"));
  contentInfo_->ContentType().SetValue(encrypted->FindLexem("ContentType")->GetAsOID());
  // The encrypted content is optional, as CMS lets it be carried separately. If it is absent, the
  // content info stays cleared and Decrypt reports seContentDataNotFound.
  if (TJxLexemInfo* data = PresentChild(*encrypted, "EncryptedContent")) contentInfo_->SetContentFrom(*data, useStream);
  unprotectedAttributes_->Decode(content->FindLexem("UnprotectedAttributes"));
}

// Returns the first key-transport recipient whose identifier matches the certificate; the object
// remains owned by the recipient list. Other kinds are skipped but remembered, so that when
// nothing matches the error can mention that they cannot be decrypted.
TJxCMSKeyTransRecipientInfo* TJxCMSEnvelopedData::FindRecipientInfo(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  bool otherKinds = false;
  for (int i = 0; i < recipientInfos_->GetCount(); ++i) {
    TJxCMSRecipientInfo* info = recipientInfos_->GetRecipientInfo(i);
    if (info->RecipientInfoType() != kCMSKeyTransRecipient) {
      otherKinds = true;
      continue;
    }
    // The cast relies on the type test above: only objects constructed as key-transport recipients
    // get this far.
    auto* ktri = static_cast<TJxCMSKeyTransRecipientInfo*>(info);
    if (ktri->RecipientIdentifier().CheckCertificateMatching(certificate)) return ktri;
  }
  if (otherKinds)
    throw EJxError(std::string(JxErrorMessage(seRecipientInfoNotFound)) +
                       " (key-agreement, key-encryption-key and password recipients cannot be decrypted)",
                   seRecipientInfoNotFound);
  throw EJxError(seRecipientInfoNotFound);
}

TJxSymmetricAlgorithm TJxCMSEnvelopedData::GetContentCipher() const {
  return CipherFactory::OIDToCipher(contentEncryptionAlgorithm_->Algorithm().Value());
}

// Turns a recipient's encrypted key into a ready content cipher: find the recipient, check the
// algorithms and the IV, decrypt the content key, check its length. Decrypt then runs the cipher
// over the content.
TRef<TSymmetricAlgorithm> TJxCMSEnvelopedData::CreateContentDecryptor(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  TJxCMSKeyTransRecipientInfo* recipient = FindRecipientInfo(certificate);

  // Everything that needs no secret is checked before the private key is
  // used.
  const TJxASN1AlgorithmIdentifier& keyAlgorithm = recipient->KeyEncryptionAlgorithm();
  const std::string& keyOID = keyAlgorithm.Algorithm().Value();
  std::unique_ptr<TJxOAEPParams> oaep;
  if (keyOID == kRSAESOAEPOID) {
    oaep = std::make_unique<TJxOAEPParams>();
    // Absent parameters leave the object as constructed, so its defaults apply.
    if (!keyAlgorithm.Parameters().empty()) oaep->Decode(keyAlgorithm.Parameters());
  } else if (keyOID != kRSAEncryptionOID) {
    jxcms::Raise(seUnsupportedKeyEncryption,
                 keyOID + " (only rsaEncryption and RSAES-OAEP key transport are supported)");
  }
  const TJxSymmetricAlgorithm cipher = GetContentCipher();
  const TBytes iv = ReadIV(contentEncryptionAlgorithm_->Parameters(), CipherFactory::GetBlockSize(cipher));

  TBytes key;
  // Declared after key, so it is destroyed first, while the buffer it points to still exists. This
  // holds for the normal return and for exceptions alike.
  TWipeGuard wipe{&key};
  try {
    if (oaep) {
      TJxKey* rsa = certificate->GetKey();
      // The OAEP parameters are state of the key object, which other users of the certificate may
      // share. The lock covers the whole sequence of saving, replacing, decrypting and restoring,
      // so code that takes the same lock does not see this message's parameters. The mutex is
      // recursive, so the same thread may take it again inside.
      std::lock_guard<std::recursive_mutex> guard(rsa->ItemLock());
      const TJxOAEPParams saved = rsa->OAEPParams();
      rsa->OAEPParams() = *oaep;
      try {
        key = rsa->Decrypt(recipient->EncryptedKey, pmOAEP);
      } catch (...) {
        // The saved parameters are restored on failure as well. Otherwise the next OAEP operation
        // on this key would run with the parameters of this message.
        rsa->OAEPParams() = saved;
        throw;
      }
      rsa->OAEPParams() = saved;
    } else {
      key = certificate->Decrypt(recipient->EncryptedKey);
    }
  } catch (const EJxError& e) {
    // Thrown anew with the bare code, which drops any detail text the original carried. It then
    // equals the error for a key of the wrong length below. Other error codes pass through
    // unchanged.
    if (e.ErrorCode() == seIPCorruptData) throw EJxError(seIPCorruptData);
    throw;
  }
  // A block that unpads to a key of the wrong length fails as a bad block.
  if (static_cast<int32_t>(key.size()) != CipherFactory::GetKeySize(cipher)) throw EJxError(seIPCorruptData);
  // The cipher is created from the key before the guard runs, since the return value is built
  // before local objects are destroyed.
  return CipherFactory::CreateCipher(cipher, key, iv);
}

// Returns the plaintext with its padding removed. Missing content is reported before the private
// key is used, while a bad length or bad padding shows up only afterwards, as seIPCorruptData.
TBytes TJxCMSEnvelopedData::Decrypt(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  if (!contentInfo_->HasContent()) jxcms::Raise(seContentDataNotFound, "the message carries no encrypted content");
  TRef<TSymmetricAlgorithm> cipher = CreateContentDecryptor(certificate);
  // Works on a local copy, which is decrypted in place, so the message keeps its ciphertext and
  // can be decrypted again.
  TBytes data = contentInfo_->GetContent();
  const int32_t block = cipher->BlockSize();
  // PKCS #7 padding adds at least one byte, so valid ciphertext is never empty and fills whole
  // blocks: with 16-byte blocks, 32 bytes pass and 24 do not. The upper limit protects the
  // narrowing to int32_t in the call below.
  if (data.empty() || data.size() % static_cast<size_t>(block) != 0 || data.size() > static_cast<size_t>(INT32_MAX))
    throw EJxError(seIPCorruptData);
  cipher->DecryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0);
  size_t length = 0;
  try {
    length = Pkcs7Unpad(data.data(), data.size(), block);
  } catch (const Exception&) {
    // The buffer already holds decrypted bytes at this point, so it is wiped before the error
    // leaves the function.
    WipeBytes(data);
    throw EJxError(seIPCorruptData);
  }
  // Cuts off the padding: 16 decrypted bytes ending in 04 04 04 04 leave 12. Content that was
  // nothing but padding gives an empty result, which is not an error.
  data.resize(length);
  return data;
}

// One-call form for a complete encoded message: decodes it into a temporary object and decrypts it
// for the given certificate. Errors from either step reach the caller as exceptions.
TBytes DecryptCMSEnvelopedContent(const TBytes& contentInfo, TJxCertificate& recipient) {
  TJxCMSEnvelopedData message;
  message.Decode(contentInfo);
  return message.Decrypt(&recipient);
}

}  // namespace zq
