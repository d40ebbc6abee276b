// CMS subject identifiers, content, attribute lists, the message base and
// signed data (see JxCMS.h for the rules).
#include "pki/JxCMS.h"

#include <algorithm>
#include <mutex>

#include "crypto/JxAlgorithmSupport.h"
#include "support/NumText.h"

namespace zq {

namespace jxcms {

// The text is the code's standard message, then ": " and the detail, while the code itself travels
// in the exception. Callers can therefore still tell failures apart by code, whatever the detail
// says.
[[noreturn]] void Raise(TJxErrorCode code, std::string_view detail) {
  throw EJxError(std::string(JxErrorMessage(code)) + ": " + std::string(detail), code);
}

TBytes BytesOf(const TJxLexemInfo& node) {
  const auto c = node.Content();
  return TBytes(c.begin(), c.end());
}

// The span only borrows the stream's bytes, so it must not be used after the location's buffer is
// gone. A location without a stream gives an empty span instead of an error.
std::span<const uint8_t> LocatedBytes(const TJxDataLocation& location) {
  if (!location.Stream) return {};
  const auto size = static_cast<int64_t>(location.Stream->size());
  // Length is compared with the room left after Position, not added to it, so huge values cannot
  // overflow the sum. With a buffer of 100 bytes and Position 90, a Length of 10 passes and 11
  // raises. Position 100 with Length 0 is still a valid, empty range.
  if (location.Position < 0 || location.Length < 0 || location.Position > size ||
      location.Length > size - location.Position)
    throw EJxError(seInvalidInputArgs);
  return std::span<const uint8_t>(location.Stream->data() + location.Position, static_cast<size_t>(location.Length));
}

TBytes EncodeIssuerAndSerial(const TJxDistinguishedName& issuer, std::string_view serialNumber) {
  TJxASN1Compiler c;
  if (!c.Compile(asn1_ISSUER_AND_SERIAL_NUMBER_DESC)) throw EJxError(seWrongDataFormat);
  // The issuer goes in as the finished encoding of the name, whereas the serial number is handed
  // over as text. Both lookups are used without a null test, so the element names must stay in
  // step with the description compiled above.
  c.GetRoot()->FindLexem("Issuer")->SetEncodedValue(issuer.Encode());
  c.GetRoot()->FindLexem("SerialNumber")->SetAsString(serialNumber);
  return c.Encode();
}

TBytes EncodeKeyIdentifier(std::string_view keyIdentifier) {
  TJxASN1Compiler c;
  if (!c.Compile(asn1_SUBJECT_KEY_IDENTIFIER_DESC)) throw EJxError(seWrongDataFormat);
  c.GetRoot()->SetAsString(keyIdentifier);
  return c.Encode();
}

}  // namespace jxcms

namespace {

using jxcertexts::LowerHex;
using jxcertexts::PresentChild;
using jxcertexts::UpperHex;
using jxcms::BytesOf;
using jxcms::TAtExit;

// Content in a shared buffer is hashed in pieces of this size. It must stay within int32_t,
// because TransformBlock takes its count as one and ComputeDigest casts each piece to it.
constexpr int64_t kDigestChunk = 65536;

// The signature kinds grouped by the key they need.
TJxAsymmetricAlgorithm KeyOfSignatureKind(uint8_t kind) {
  // These tests rely on the numeric order of the sk constants: each key family has to stay one
  // contiguous run between the two bounds named. A kind outside all three runs raises rather than
  // being given a default key type.
  if (kind >= skRSA && kind <= skMD2WithRSA) return TJxAsymmetricAlgorithm::aaRSA;
  if (kind >= skDSA && kind <= skDSAWithSHA224) return TJxAsymmetricAlgorithm::aaDSA;
  if (kind >= skECDSAWithSHA1 && kind <= skECDSAWithSHA512) return TJxAsymmetricAlgorithm::aaEC;
  throw EJxError(seUnknownSignatureAlgorithm);
}

}  // namespace

// --- TJxCMSSubjectIdentifier ------------------------------------------------------------

TJxCMSSubjectIdentifier::TJxCMSSubjectIdentifier() : issuer_(std::make_unique<TJxDistinguishedName>()) {}
TJxCMSSubjectIdentifier::~TJxCMSSubjectIdentifier() = default;

void TJxCMSSubjectIdentifier::CheckReadOnly() const {
  if (readOnly_) throw EJxError(seChangingReadOnlyObject);
}

void TJxCMSSubjectIdentifier::SetSubjectIdentifierType(uint8_t type) {
  CheckReadOnly();
  type_ = type;
}

void TJxCMSSubjectIdentifier::SetIssuer(const TJxDistinguishedName& issuer) {
  CheckReadOnly();
  issuer_->Assign(&issuer);
}

void TJxCMSSubjectIdentifier::SetSerialNumber(std::string_view text) {
  CheckReadOnly();
  serialNumber_ = std::string(text);
}

void TJxCMSSubjectIdentifier::SetSubjectKeyIdentifier(std::string_view text) {
  CheckReadOnly();
  subjectKeyIdentifier_ = std::string(text);
}

void TJxCMSSubjectIdentifier::SetDate(TDateTime date) {
  CheckReadOnly();
  date_ = date;
}

// The target's flag is tested first, so a read-only target raises even when the source is null or
// the object itself. Each object keeps its own issuer, because the name is copied and the pointer
// is not shared.
void TJxCMSSubjectIdentifier::Assign(const TJxCMSSubjectIdentifier* source) {
  CheckReadOnly();
  if (source == nullptr) throw EJxError(seInvalidInputArgs);
  if (source == this) return;
  type_ = source->type_;
  issuer_->Assign(source->issuer_.get());
  serialNumber_ = source->serialNumber_;
  subjectKeyIdentifier_ = source->subjectKeyIdentifier_;
  date_ = source->date_;
}

// The stored kind alone decides which fields are compared; the others are ignored. For an
// identifier with a date, the date plays no part in the match.
bool TJxCMSSubjectIdentifier::CheckCertificateMatching(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  switch (type_) {
    case kCMSIssuerAndSerialNumber:
      // The serial numbers are compared as exact text, so letter case and leading zero octets
      // count. A value given to SetSerialNumber has to be in the form the certificate reports.
      return issuer_->IsEqual(&certificate->GetIssuerName()) && certificate->GetSerialNumber() == serialNumber_;
    case kCMSSubjectKeyIdentifier:
    case kCMSKeyIdentifierWithDate:
      // An empty identifier names no key (a certificate without the
      // extension has an empty one too).
      return !subjectKeyIdentifier_.empty() &&
             SameTextAscii(certificate->GetSubjectKeyIdentifier(), subjectKeyIdentifier_);
    default:
      // SetSubjectIdentifierType accepts any number, so a kind such as 3 ends up here. This is a
      // plain Exception, not an EJxError, so the handler in FindCertificate would not swallow it.
      throw Exception(Format(
          "Internal error in %s.\r\nInvalid %s: %s",
          {"TJxCMSSubjectIdentifier.CheckCertificateMatching", "FSubjectIdentifierType", std::to_string(type_)}));
  }
}

// Everything but the kind is reset before the node is read, so fields of an earlier identifier
// cannot survive next to those of the new one. If the node turns out to be of an unknown form, the
// object stays emptied with its old kind.
void TJxCMSSubjectIdentifier::DecodeFromNode(TJxLexemInfo& node) {
  CheckReadOnly();
  serialNumber_.clear();
  subjectKeyIdentifier_.clear();
  date_ = 0;
  issuer_->Clear();
  TJxLexemInfo* alt = node.ResolveChoice();
  const std::string_view name = alt->GetName();
  if (SameTextAscii(name, "IssuerAndSerialNumber")) {
    type_ = kCMSIssuerAndSerialNumber;
    issuer_->DecodeFromNode(alt->FindLexem("Issuer"));
    // The text comes from the raw content octets of the INTEGER, including a leading zero octet
    // that keeps the number positive. Serial number 128 is encoded as 00 80 and so becomes "0080",
    // not "80".
    serialNumber_ = UpperHex(alt->FindLexem("SerialNumber")->Content());
  } else if (SameTextAscii(name, "SubjectKeyIdentifier")) {
    type_ = kCMSSubjectKeyIdentifier;
    subjectKeyIdentifier_ = LowerHex(alt->GetAsBytes());
  } else if (SameTextAscii(name, "KeyId")) {
    type_ = kCMSKeyIdentifierWithDate;
    subjectKeyIdentifier_ = LowerHex(alt->FindLexem("SubjectKeyIdentifier")->GetAsBytes());
    if (TJxLexemInfo* date = PresentChild(*alt, "Date")) date_ = date->GetAsDateTime();
  } else {
    throw EJxError(seWrongDataFormat);
  }
}

TBytes TJxCMSSubjectIdentifier::Encode() const {
  switch (type_) {
    case kCMSIssuerAndSerialNumber:
      return jxcms::EncodeIssuerAndSerial(*issuer_, serialNumber_);
    case kCMSSubjectKeyIdentifier:
      return jxcms::EncodeKeyIdentifier(subjectKeyIdentifier_);
    case kCMSKeyIdentifierWithDate: {
      TJxASN1Compiler c;
      if (!c.Compile(asn1_RECIPIENT_KEY_IDENTIFIER_DESC)) throw EJxError(seWrongDataFormat);
      c.GetRoot()->FindLexem("SubjectKeyIdentifier")->SetAsString(subjectKeyIdentifier_);
      // A date of 0 stands for "none", as DecodeFromNode leaves it when the element is absent, so
      // the optional element is then left out.
      if (date_ != 0) c.GetRoot()->FindLexem("Date")->SetAsDateTime(date_);
      return c.Encode();
    }
    default:
      throw EJxError(seWrongDataFormat);
  }
}

// --- TJxCMSContentInfo --------------------------------------------------------------------

TJxCMSContentInfo::TJxCMSContentInfo() : contentType_(std::make_unique<TJxOId>(kCMSDataOID)) {}
TJxCMSContentInfo::~TJxCMSContentInfo() = default;

void TJxCMSContentInfo::SetReadOnly(bool flag) noexcept {
  readOnly_ = flag;
  contentType_->SetReadOnly(flag);
}

void TJxCMSContentInfo::CheckReadOnly() const {
  if (readOnly_) throw EJxError(seChangingReadOnlyObject);
}

// The content lives either in content_ or in location_, never in both. The location has to be
// reset here because GetContent prefers it whenever it has a stream. present_ becomes true even
// for zero bytes, which keeps empty content distinct from a message that carries none.
void TJxCMSContentInfo::SetContent(TBytes content) {
  CheckReadOnly();
  content_ = std::move(content);
  location_ = TJxDataLocation();
  present_ = true;
}

void TJxCMSContentInfo::SetContentLocation(const TJxDataLocation& location) {
  CheckReadOnly();
  // The returned span is dropped; the call is made only for its exception. It comes before the
  // first assignment, so a location outside its buffer leaves the previous content untouched.
  jxcms::LocatedBytes(location);  // checks the range
  location_ = location;
  content_.clear();
  present_ = true;
}

void TJxCMSContentInfo::SetContentFrom(const TJxLexemInfo& node, bool useStream) {
  if (useStream)
    SetContentLocation(node.GetDataLocation());
  else
    SetContent(BytesOf(node));
}

void TJxCMSContentInfo::Clear() {
  CheckReadOnly();
  contentType_->SetValue(kCMSDataOID);
  content_.clear();
  location_ = TJxDataLocation();
  present_ = false;
}

// Returns a fresh copy in both cases. For a location the range is checked again on each call.
// Content() alone is empty when the octets lie in a shared buffer, so readers that need the octets
// should come through here.
TBytes TJxCMSContentInfo::GetContent() const {
  if (!location_.Stream) return content_;
  const auto bytes = jxcms::LocatedBytes(location_);
  return TBytes(bytes.begin(), bytes.end());
}

// --- TJxCMSSMIMEAttributes ------------------------------------------------------------------

void TJxCMSSMIMEAttributes::Decode(const TBytes& bytes) {
  if (bytes.empty()) throw EJxError(seInvalidInputArgs);
  // The list is emptied before parsing, so bytes that fail to parse leave it empty rather than
  // with its earlier entries.
  Clear();
  TJxASN1Compiler c;
  if (!c.Parse(asn1_SMIME_ATTRIBUTE_DESC, bytes)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo* list = c.GetLexem("Attrs");
  for (int i = 0; i < list->GetElementCount(); ++i) {
    TJxLexemInfo* element = list->GetElement(i);
    const std::string oid = element->FindLexem("AttrType")->GetAsOID();
    TJxLexemInfo* value = PresentChild(*element, "AttrValue");
    if (value)
      Add(TJxASN1Attribute::FromNode(oid, *value));
    else
      Add(std::make_unique<TJxASN1Attribute>(oid, dtAny, TBytes()));
  }
}

// --- TJxCMSSignerInfo ---------------------------------------------------------------------

TJxCMSSignerInfo::TJxCMSSignerInfo()
    : digestAlgorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()),
      signerIdentifier_(std::make_unique<TJxCMSSubjectIdentifier>()),
      signedAttributes_(std::make_unique<TJxCMSSignedAttributes>()),
      unsignedAttributes_(std::make_unique<TJxCMSUnsignedAttributes>()),
      signatureAlgorithm_(std::make_unique<TJxASN1AlgorithmIdentifier>()),
      smimeCapabilities_(std::make_unique<TJxCMSSMIMEAttributes>()) {
  digestAlgorithm_->SetAlgorithm(CipherFactory::HashAlgorithmToOID(hkSHA256));
  signatureAlgorithm_->SetRSAEncryption();
}

TJxCMSSignerInfo::~TJxCMSSignerInfo() = default;

// NewInstance is virtual, so the copy has the class of the object being cloned. Assign then needs
// that new object to be writable, which is why a class whose instances start read-only must
// override this method.
std::unique_ptr<TJxPersistent> TJxCMSSignerInfo::Clone() const {
  auto copy = NewInstance();
  copy->Assign(this);
  return copy;
}

void TJxCMSSignerInfo::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxCMSSignerInfo>(source)) AssignError(source);
  CheckReadOnly();
  if (source == this) return;
  const auto* other = static_cast<const TJxCMSSignerInfo*>(source);
  digestAlgorithm_->Assign(other->digestAlgorithm_.get());
  signatureAlgorithm_->Assign(other->signatureAlgorithm_.get());
  signerIdentifier_->Assign(other->signerIdentifier_.get());
  signedAttributes_->Assign(other->signedAttributes_.get());
  unsignedAttributes_->Assign(other->unsignedAttributes_.get());
  // Only the pointer is copied, so the copy and its source refer to the same certificate, and
  // neither keeps it alive.
  certificate_ = other->certificate_;
  standardAttributes_ = other->standardAttributes_;
  smimeCapabilities_->Assign(other->smimeCapabilities_.get());
}

void TJxCMSSignerInfo::SetReadOnly(bool flag) {
  readOnly_ = flag;
  // The flag is passed on to the parts that are handed out as modifiable references. The attribute
  // lists are not among them: they are reached for changes through the Edit methods, which test
  // the flag themselves.
  digestAlgorithm_->SetReadOnly(flag);
  signatureAlgorithm_->SetReadOnly(flag);
  signerIdentifier_->SetReadOnly(flag);
}

void TJxCMSSignerInfo::CheckReadOnly() const {
  if (readOnly_) throw EJxError(seChangingReadOnlyObject);
}

TJxCMSSignedAttributes& TJxCMSSignerInfo::EditSignedAttributes() {
  CheckReadOnly();
  return *signedAttributes_;
}

TJxCMSUnsignedAttributes& TJxCMSSignerInfo::EditUnsignedAttributes() {
  CheckReadOnly();
  return *unsignedAttributes_;
}

void TJxCMSSignerInfo::SetStandardAttributes(uint8_t bits) {
  CheckReadOnly();
  standardAttributes_ = bits;
}

uint8_t TJxCMSSignerInfo::GetDigestHashAlgorithm() const {
  return CipherFactory::OIDToHashAlgorithm(digestAlgorithm_->Algorithm().Value());
}

uint8_t TJxCMSSignerInfo::GetSignatureKind() const {
  return CipherFactory::OIDToSignatureAlgorithm(signatureAlgorithm_->Algorithm().Value());
}

TJxPKCS7Attribute* TJxCMSSignerInfo::FindSignedAttribute(std::string_view oid) const {
  for (int i = 0; i < signedAttributes_->GetCount(); ++i) {
    TJxPKCS7Attribute* a = signedAttributes_->GetAttribute(i);
    if (a->OId().Value() == oid) return a;
  }
  return nullptr;
}

// This is a lenient reader: it takes the first value and ignores repeated attributes or further
// values. Verify does not rely on it; CheckSignedAttributes applies the strict rule.
TBytes TJxCMSSignerInfo::GetMessageDigest() const {
  const TJxPKCS7Attribute* a = FindSignedAttribute(kCMSMessageDigestAttrOID);
  if (!a || a->GetValueCount() == 0) return {};
  return a->GetValue(0)->Value();
}

// --- TJxCMSSignature ------------------------------------------------------------------------

TJxCMSSignature::TJxCMSSignature() { SetReadOnly(true); }
TJxCMSSignature::~TJxCMSSignature() = default;

// A new signature is read-only from its constructor, so the inherited Clone would raise inside
// Assign. The flag is lifted for the copy and set again afterwards.
std::unique_ptr<TJxPersistent> TJxCMSSignature::Clone() const {
  auto copy = std::make_unique<TJxCMSSignature>();
  copy->SetReadOnly(false);
  copy->Assign(this);
  copy->SetReadOnly(true);
  return copy;
}

void TJxCMSSignature::Assign(const TJxPersistent* source) {
  TJxCMSSignerInfo::Assign(source);
  // The base accepts any signer info as a source. When it is not a signature, only the base fields
  // are copied and this object keeps its own content, content type and signature value.
  if (source == this || !IsClassOf<TJxCMSSignature>(source)) return;
  const auto* other = static_cast<const TJxCMSSignature*>(source);
  content_ = other->content_;
  location_ = other->location_;
  hasContent_ = other->hasContent_;
  contentType_ = other->contentType_;
  signatureValue_ = other->signatureValue_;
}

void TJxCMSSignature::SetContent(const TJxCMSContentInfo& content) {
  CheckReadOnly();
  // The octets are copied only when they are held in memory. For content in a shared buffer just
  // the location is taken, so a message with several signers does not duplicate a large content
  // for each.
  content_ = content.ContentLocation().Stream ? TBytes() : content.Content();
  location_ = content.ContentLocation();
  hasContent_ = content.HasContent();
  contentType_ = content.ContentType().Value();
}

void TJxCMSSignature::Decode(TJxLexemInfo& node) {
  SetReadOnly(false);
  // Set up before anything that can raise, so the signature is read-only again even when a
  // malformed node stops the decoding halfway.
  TAtExit restore([&] { SetReadOnly(true); });
  SetCertificate(nullptr);
  SetStandardAttributes(0);
  EditSMIMECapabilities().Clear();

  SignerIdentifier().DecodeFromNode(*node.FindLexem("Sid"));
  DigestAlgorithm().Decode(*node.FindLexem("DigestAlgorithm"));
  SignatureAlgorithm().Decode(*node.FindLexem("SignatureAlgorithm"));
  EditSignedAttributes().Decode(node.FindLexem("SignedAttrs"));
  EditUnsignedAttributes().Decode(node.FindLexem("UnsignedAttrs"));
  signatureValue_ = BytesOf(*node.FindLexem("Signature"));

  // One bit is collected for each standard attribute that has a value. Content type and message
  // digest alone give 1 | 2 = 3. The bits only record presence; whether the values are right is
  // tested in Verify.
  uint8_t bits = 0;
  for (int i = 0; i < SignedAttributes().GetCount(); ++i) {
    const TJxPKCS7Attribute* a = SignedAttributes().GetAttribute(i);
    if (a->GetValueCount() == 0) continue;
    const std::string& oid = a->OId().Value();
    if (oid == kCMSContentTypeAttrOID)
      bits |= kCMSAttrContentType;
    else if (oid == kCMSMessageDigestAttrOID)
      bits |= kCMSAttrMessageDigest;
    else if (oid == kCMSSigningTimeAttrOID)
      bits |= kCMSAttrSigningTime;
    else if (oid == kCMSSMIMECapabilitiesAttrOID) {
      bits |= kCMSAttrSMIMECapabilities;
      // The value exists because attributes without one were skipped above. Decode clears the list
      // first, so if the attribute occurs twice the last one remains. Capabilities that do not
      // parse make the whole signature fail to decode.
      EditSMIMECapabilities().Decode(a->GetValue(0)->Value());
    }
  }
  SetStandardAttributes(bits);
  // This has to follow the decoding of the signer identifier, which the search compares with each
  // certificate.
  FindCertificate();
}

// Without a list or a match the certificate stays null, as Decode left it. That is not an error
// here; Verify raises seCertificateNotExists unless a certificate has been set by then.
void TJxCMSSignature::FindCertificate() {
  TJxCertificateList* list = CertificateList();
  if (!list) return;
  for (int i = 0; i < list->GetCount(); ++i) {
    TJxCertificate* candidate = list->GetCertificate(i);
    try {
      if (SignerIdentifier().CheckCertificateMatching(candidate)) {
        SetCertificate(candidate);
        return;
      }
    } catch (const EJxError&) {
      // A certificate whose parts do not decode is not the signer's.
    }
  }
}

// Verify uses both forms when there are signed attributes: the content's digest is compared with
// the message-digest attribute, and the digest of the attributes is what the signature covers.
// Without signed attributes both forms give the content's digest.
TBytes TJxCMSSignature::ComputeDigest(bool forContent) const {
  TRef<THashAlgorithm> hash = CipherFactory::CreateHash(GetDigestHashAlgorithm());
  if (forContent || SignedAttributes().GetCount() == 0) {
    // An empty range skips the loop and goes on to ComputeHash below. content_ is empty whenever a
    // stream is set, so the result is the digest of zero bytes.
    if (location_.Stream && location_.Length > 0) {
      const auto bytes = jxcms::LocatedBytes(location_);
      // The last piece is whatever remains: 150000 bytes are hashed as 65536, 65536 and 18928. The
      // empty final block afterwards completes the hash.
      for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min<size_t>(bytes.size() - done, static_cast<size_t>(kDigestChunk));
        hash->TransformBlock(bytes.data() + done, 0, static_cast<int32_t>(n));
        done += n;
      }
      hash->TransformFinalBlock(nullptr, 0, 0);
      return hash->HashValue();
    }
    // Only absent content raises. Content that is present but empty has a valid digest and is
    // hashed.
    if (!hasContent_) throw EJxError(seContentDataNotFound);
    return hash->ComputeHash(content_);
  }
  TBytes der = SignedAttributes().Encode();
  // Besides reporting the failure, this guards the write to the first byte below.
  if (der.empty()) throw EJxError(seContentDataNotFound);
  der[0] = 0x31;  // the SET OF tag in place of [0] IMPLICIT
  return hash->ComputeHash(der);
}

void TJxCMSSignature::GetVerifyParameters(uint8_t& hashAlgorithm, TJxPaddingMode& paddingMode) const {
  if (!Certificate()) throw EJxError(seCertificateNotExists);
  GetVerifyParameters(*Certificate()->GetKey(), hashAlgorithm, paddingMode);
}

// For PSS this writes to the key's own parameter record, which everyone using that key shares.
// Verify therefore calls it under the key's lock and keeps the lock until VerifyHash is done.
void TJxCMSSignature::GetVerifyParameters(TJxKey& key, uint8_t& hashAlgorithm, TJxPaddingMode& paddingMode) const {
  const uint8_t kind = GetSignatureKind();
  if (kind == skRSASSA_PSS) {
    TJxPSSParams& pss = key.PSSParams();
    // Absent parameters are the RFC 4055 defaults, never what an earlier
    // check left in the key.
    if (!SignatureAlgorithm().Parameters().empty())
      pss.Decode(SignatureAlgorithm().Parameters());
    else
      pss.Init();
    hashAlgorithm = pss.HashAlgorithm;
    paddingMode = pmPSS;
  } else {
    hashAlgorithm = CipherFactory::SignatureAlgorithmToHash(kind);
    paddingMode = pmPKCS1Signature;
  }
  // Some signature kinds name no hash of their own, such as plain rsaEncryption. With SHA-256 as
  // the digest algorithm, the signature is then checked as one over a SHA-256 digest.
  if (hashAlgorithm == hkNone) hashAlgorithm = GetDigestHashAlgorithm();
}

void TJxCMSSignature::CheckSignedAttributes() const {
  const TJxPKCS7Attribute* contentType = nullptr;
  const TJxPKCS7Attribute* digest = nullptr;
  for (int i = 0; i < SignedAttributes().GetCount(); ++i) {
    const TJxPKCS7Attribute* a = SignedAttributes().GetAttribute(i);
    const std::string& oid = a->OId().Value();
    // The slot points at whichever local variable belongs to this attribute type, so one test
    // below covers both. It is still null at the first occurrence; a second one finds it filled
    // and raises. Other attribute types are skipped.
    const TJxPKCS7Attribute** slot = oid == kCMSContentTypeAttrOID     ? &contentType
                                     : oid == kCMSMessageDigestAttrOID ? &digest
                                                                       : nullptr;
    if (!slot) continue;
    if (*slot || a->GetValueCount() != 1)
      jxcms::Raise(seInvalidMessageDigest,
                   "a content-type or message-digest attribute is repeated or not single-valued");
    *slot = a;
  }
  if (!contentType) jxcms::Raise(seInvalidMessageDigest, "the signed attributes have no content-type attribute");
  if (!digest) jxcms::Raise(seInvalidMessageDigest, "the signed attributes have no message-digest attribute");
  const TJxASN1Attribute& type = *contentType->GetValue(0);
  // The data type is tested before the value is read as an object identifier, so bytes of another
  // type never reach ReadOID.
  if (type.DataType() != dtObjectIdentifier || !type.Encoding().empty() ||
      TJxASN1Reader::ReadOID(type.Value()) != contentType_)
    jxcms::Raise(seInvalidMessageDigest, "the content-type attribute does not name the content type");
  const TJxASN1Attribute& value = *digest->GetValue(0);
  // ComputeDigest comes last in the condition, so the content is hashed only once the attribute
  // has proved to be a plain octet string. A digest of the wrong length compares unequal as well.
  if (value.DataType() != dtOctetString || !value.Encoding().empty() || value.Value() != ComputeDigest(true))
    throw EJxError(seInvalidMessageDigest);
}

void TJxCMSSignature::Verify() const {
  if (!Certificate()) throw EJxError(seCertificateNotExists);
  if (signatureValue_.empty()) throw EJxError(seSignatureNotFound);
  if (!hasContent_)
    jxcms::Raise(
        seContentDataNotFound,
        "the signature is detached (the message carries no content), and detached signatures are not supported");
  // With signed attributes the signature covers only those attributes, so this check is what ties
  // them to the content. Without it, a good signature would say nothing about the octets the
  // message carries.
  if (SignedAttributes().GetCount() > 0) CheckSignedAttributes();

  Certificate()->CheckReady();
  TJxKey* key = Certificate()->GetKey();
  // Comparing the key's algorithm with the one the signature names comes before any key operation.
  // An ECDSA signature paired with an RSA certificate is thus reported as invalid, while an
  // unknown signature algorithm raises its own code.
  if (key->GetAlgorithm() != KeyOfSignatureKind(GetSignatureKind())) throw EJxError(seInvalidSignature);
  // Hashing is finished before the key is locked, so a large content does not hold up other users
  // of the same key.
  const TBytes digest = ComputeDigest(false);
  // The key's PSS record is set and used under the key's lock, and nothing
  // below takes the certificate's (its lock comes before the key's).
  std::lock_guard<std::recursive_mutex> guard(key->ItemLock());
  uint8_t hashAlgorithm = hkNone;
  TJxPaddingMode paddingMode = pmPKCS1Signature;
  GetVerifyParameters(*key, hashAlgorithm, paddingMode);
  bool good = false;
  try {
    TBytes signature = signatureValue_;
    if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaDSA) {
      const TJxDSAParameters p = key->GetDSAParameters();
      // The conversion needs the byte length of q, rounded up from its bits: 160 bits give (160 +
      // 7) / 8 = 20 bytes, 256 bits give 32. Signatures of the other key types go to VerifyHash as
      // they stand in the message.
      signature = TJxKeyUtils::DSASignatureFromDER(signature, static_cast<size_t>((p.Q->BitCount() + 7) / 8));
    }
    good = key->VerifyHash(digest, signature, hashAlgorithm, paddingMode);
  } catch (const EJxError&) {
    // A malformed signature and a wrong one thus end in the same seInvalidSignature. The
    // parameters are read outside the try block, so errors in them keep their own code.
    good = false;  // a signature value that does not even decode
  }
  if (!good) throw EJxError(seInvalidSignature);
}

// --- TJxCMSData --------------------------------------------------------------------------------

TJxCMSData::TJxCMSData() : certificates_(std::make_unique<TJxCertificateList>(nullptr)) {}

TJxCMSData::~TJxCMSData() { ClearCertificates(); }

void TJxCMSData::ClearCertificates() {
  // Going from the end keeps the remaining indexes valid while items are removed. Each certificate
  // leaves the list before it is deleted, so the list never holds a dangling pointer. Ownership is
  // read from the name, so a decoded certificate must not be renamed while it is in the list.
  for (int i = certificates_->GetCount() - 1; i >= 0; --i) {
    TJxCertificate* item = certificates_->GetCertificate(i);
    certificates_->Remove(item);
    if (item->Name().starts_with(kCMSCertificateMarker)) delete item;
  }
}

// The derived class supplies the description to parse with and the method that walks the tree.
// Passing false makes that method copy the content, so the result does not depend on the caller's
// bytes.
void TJxCMSData::Decode(const TBytes& bytes) {
  if (bytes.empty()) throw EJxError(seInvalidInputArgs);
  TJxASN1Compiler c;
  if (!c.Parse(Description(), bytes, TJxASN1Mode::BER)) throw EJxError(seWrongDataFormat);
  DecodeFromTree(c, false);
}

void TJxCMSData::DecodeShared(std::shared_ptr<const TBytes> bytes) {
  if (!bytes || bytes->empty()) throw EJxError(seInvalidInputArgs);
  TJxASN1Compiler c;
  if (!c.ParseStream(Description(), std::move(bytes), TJxASN1Mode::BER)) throw EJxError(seWrongDataFormat);
  DecodeFromTree(c, true);
}

void TJxCMSData::AddCertificates(TJxLexemInfo* set) {
  if (!set) return;
  for (int i = 0; i < set->GetElementCount(); ++i) {
    TJxLexemInfo* alt = set->GetElement(i)->FindLexem("CertificateDesc")->ResolveChoice();
    if (!SameTextAscii(alt->GetName(), "Certificate")) throw EJxError(seUnknownCertFormat);
    // The unique_ptr owns the certificate until Add has succeeded, so an exception in any step
    // before that frees it. After the release, ClearCertificates is what deletes it.
    auto certificate = std::make_unique<TJxCertificate>();
    certificate->SetRawData(alt->GetEncodedValue());
    // The number is the list's count before the addition: in an empty list the first certificate
    // gets the marker followed by 0, the next one 1.
    certificate->SetName(std::string(kCMSCertificateMarker) + std::to_string(certificates_->GetCount()));
    certificates_->Add(certificate.get(), false);
    certificate.release();  // the list holds it now
  }
}

// --- TJxCMSSignedData ---------------------------------------------------------------------------

TJxCMSSignedData::TJxCMSSignedData()
    : contentInfo_(std::make_unique<TJxCMSContentInfo>()), signatures_(std::make_unique<TJxCMSSignatures>()) {
  SetReadOnly(true);
}

TJxCMSSignedData::~TJxCMSSignedData() = default;

// The order of the parts matters. Each signature takes a copy of the content details and looks its
// certificate up while it is decoded, so content and certificates must be complete before the
// signer loop. The old message is cleared first, so a failed decode leaves an empty or partly
// filled one.
void TJxCMSSignedData::DecodeFromTree(TJxASN1Compiler& compiler, bool useStream) {
  SetReadOnly(false);
  TAtExit restore([&] { SetReadOnly(true); });
  ClearCertificates();
  digestAlgorithms_.clear();
  contentInfo_->Clear();
  signatures_->Clear();

  TJxLexemInfo* root = compiler.GetRoot();
  if (!root) throw EJxError(seWrongDataFormat);
  if (root->FindLexem("ContentType")->GetAsOID() != kCMSSignedDataOID) throw EJxError(seNotSignedData);
  TJxLexemInfo* content = root->FindLexem("Content");

  TJxLexemInfo* digests = content->FindLexem("DigestAlgorithms");
  for (int i = 0; i < digests->GetElementCount(); ++i) {
    std::string oid = digests->GetElement(i)->FindLexem("Algorithm")->GetAsOID();
    // lower_bound finds the place that keeps the list sorted, and an equal entry there means a
    // duplicate. The order is that of plain text, so "1.10" comes before "1.9".
    const auto at = std::lower_bound(digestAlgorithms_.begin(), digestAlgorithms_.end(), oid);
    if (at == digestAlgorithms_.end() || *at != oid) digestAlgorithms_.insert(at, std::move(oid));
  }

  TJxLexemInfo* encapsulated = content->FindLexem("EncapContentInfo");
  contentInfo_->ContentType().SetValue(encapsulated->FindLexem("eContentType")->GetAsOID());
  // When the element is absent, the content info keeps HasContent false from Clear, which is how
  // Verify later recognises a detached signature.
  if (TJxLexemInfo* eContent = PresentChild(*encapsulated, "eContent"))
    contentInfo_->SetContentFrom(*eContent, useStream);

  AddCertificates(PresentChild(*content, "Certificates"));

  TJxLexemInfo* signers = content->FindLexem("SignerInfos");
  for (int i = 0; i < signers->GetElementCount(); ++i) {
    auto signature = std::make_unique<TJxCMSSignature>();
    TJxCMSSignature* added = signature.get();
    signatures_->Add(std::move(signature));
    added->SetCertificateList(&Certificates());
    // A new signature is read-only and SetContent would raise. The flag needs no reset here,
    // because Decode sets it again when it ends.
    added->SetReadOnly(false);
    added->SetContent(*contentInfo_);
    added->Decode(*signers->GetElement(i));
  }
}

// The result is never null, since a missing match raises, so Verify can use it directly. Matching
// goes by the signer identifier and not by the certificate a signature found while decoding.
TJxCMSSignature* TJxCMSSignedData::FindSignature(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  for (int i = 0; i < signatures_->GetCount(); ++i) {
    TJxCMSSignature* s = signatures_->GetSignature(i);
    if (s->SignerIdentifier().CheckCertificateMatching(certificate)) return s;
  }
  throw EJxError(seRecipientInfoNotFound);
}

void TJxCMSSignedData::Verify(TJxCertificate* certificate) const {
  if (certificate == nullptr) throw EJxError(seInvalidInputArgs);
  TJxCMSSignature* s = FindSignature(certificate);
  // This replaces a certificate found inside the message, so the check uses the key of the
  // caller's certificate. The pointer stays in the signature afterwards, without ownership.
  s->SetCertificate(certificate);
  s->Verify();
}

TBytes ReadCMSSignedContent(const TBytes& contentInfo, TJxCertificate& signer) {
  TJxCMSSignedData message;
  message.Decode(contentInfo);
  // Verify raises on failure, so the content is returned only after the given signer's signature
  // has been checked. Signatures of other signers in the message are not looked at.
  message.Verify(&signer);
  return message.ContentInfo().GetContent();
}

}  // namespace zq
