// Certificates and chain verification (see the header).
#include "pki/JxCertificate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"
#include "pki/JxCRL.h"
#include "support/ByteIO.h"
#include "support/NumText.h"
#include "support/ZqBase64.h"

namespace zq {

namespace jxcert {

TBytes ReadPemOrDer(MemoryStream& stream, std::initializer_list<std::string_view> labels, std::string* label) {
  if (label) label->clear();
  const int64_t start = stream.Position();
  TBytes all(static_cast<size_t>(std::max<int64_t>(0, stream.Length() - start)));
  if (!all.empty()) stream.Read(all, 0, static_cast<int64_t>(all.size()));
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  // The block that comes first, whichever of the labels it has.
  std::string_view first;
  size_t firstAt = std::string_view::npos;
  for (std::string_view label : labels) {
    const size_t at = text.find("-----BEGIN " + std::string(label) + "-----");
    if (at < firstAt) {
      firstAt = at;
      first = label;
    }
  }
  if (firstAt != std::string_view::npos) {
    std::string body;
    size_t endPos = 0;
    TJxStorageItem::ReadPEMBody(first, text, body, endPos);
    if (label) *label = std::string(first);
    stream.SetPosition(start + static_cast<int64_t>(std::min(endPos - 1, all.size())));
    return TBase64::Decode(TBytes(body.begin(), body.end()));
  }
  return all;
}

void WritePem(TJxStorageItem& item, MemoryStream& stream, std::string_view label, const TBytes& der) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string end = "-----END " + std::string(label) + "-----\n";
  stream.Write(begin.data(), 0, static_cast<int64_t>(begin.size()));
  const TBytes b64 = TBase64::Encode(der);
  item.WriteLines(stream, std::string_view(reinterpret_cast<const char*>(b64.data()), b64.size()), false, 64);
  stream.Write(end.data(), 0, static_cast<int64_t>(end.size()));
}

TBytes ReadFileBytes(const std::string& fileName) {
  std::ifstream f(fileName, std::ios::binary);
  if (!f) throw Exception(Format("Cannot open file \"%s\". %s", {fileName, std::strerror(errno)}));
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  return TBytes(s.begin(), s.end());
}

// The first DER element of bytes (a "TRUSTED CERTIFICATE" body carries
// trust settings after the certificate); the bytes unchanged when they do
// not start with a complete element.
TBytes FirstElement(const TBytes& bytes) {
  try {
    ByteReader r(bytes.data(), bytes.size());
    r.U8();
    size_t length = r.U8();
    if (length & 0x80) {
      const size_t n = length & 0x7F;
      if (n == 0 || n > 4) return bytes;
      length = static_cast<size_t>(r.BE(n));
    }
    const size_t total = r.Position() + length;
    if (total <= bytes.size()) return TBytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(total));
  } catch (const EReadPastEnd&) {
  }
  return bytes;
}

}  // namespace jxcert

namespace {
bool IsEd25519Key(TJxKey& key);
}  // namespace

namespace jxcert {

bool VerifySignedData(TJxSignatureAlgorithmIdentifier& algorithm, const TBytes& innerAlgorithm,
                      const TBytes& outerAlgorithm, const TBytes& tbs, TBytes signature, TJxCertificate& issuer) {
  try {
    // The algorithm inside the signed part must be the one outside it
    // (RFC 5280 4.1.1.2), or an unsigned field would choose it.
    if (innerAlgorithm != outerAlgorithm) return false;
    // The certificate's lock comes before its key's (as GetKey takes them),
    // so what the certificate says of its key is read before the key's lock.
    // Parameters that do not decode make the key invalid (caught below).
    TJxPSSParams restriction;
    const bool pssKey = issuer.IsPSSKey(&restriction);
    TJxKey* key = issuer.GetKey();
    std::lock_guard<std::recursive_mutex> keyGuard(key->ItemLock());
    if (key->GetAlgorithm() != algorithm.KeyAlgorithm()) return false;
    const bool edKey = key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC && IsEd25519Key(*key);
    if (algorithm.IsEdDSA() != edKey) return false;
    if (algorithm.IsEdDSA() && algorithm.Algorithm().Value() != "1.3.101.112") return false;
    if (key->GetAlgorithm() == TJxAsymmetricAlgorithm::aaDSA) {
      const TJxDSAParameters p = key->GetDSAParameters();
      signature = TJxKeyUtils::DSASignatureFromDER(signature, static_cast<size_t>((p.Q->BitCount() + 7) / 8));
    }
    // An RSASSA-PSS key makes PSS signatures only (RFC 4055 1.2).
    if (algorithm.PaddingMode() != 3 && pssKey) return false;
    TJxPaddingMode padding = pmPKCS1Signature;
    if (algorithm.PaddingMode() == 3) {
      // The key's parameters bind every signature it makes (RFC 4055 3.1);
      // the signature's own only describe it.
      if (pssKey && !restriction.Permits(algorithm.PSSParams())) return false;
      padding = pmPSS;
      key->PSSParams().Assign(&algorithm.PSSParams());
    }
    return key->Verify(tbs, signature, algorithm.SignatureHash(), padding);
  } catch (...) {
    return false;
  }
}

}  // namespace jxcert

namespace {

constexpr const char* kStatusNames[] = {"csValid",
                                        "csOtherError",
                                        "csExpired",
                                        "csInsecureSignature",
                                        "csForbiddenSignature",
                                        "csInvalidPolicies",
                                        "csUnknownCriticalExtension",
                                        "csCRLNotFound",
                                        "csCRLIsNotValid",
                                        "csCertificateIsRevoked",
                                        "csInvalidBasicConstraints",
                                        "csInvalidKeyUsage",
                                        "csIssuerNotEqualSubject",
                                        "csInvalidSubjectName",
                                        "csUntrustedRoot",
                                        "csInvalidSignature"};

void Add(TJxCertificateStatusSet& status, TJxCertificateStatus s) { status |= StatusBit(s); }

constexpr const char* kRSASSAPSSOID = "1.2.840.113549.1.1.10";

// The subject public key into key (no save, so no dependent is told).
void ImportSubjectPublicKey(TJxKey& key, TJxLexemInfo& spki) {
  TJxLexemInfo& algorithm = *spki.FindLexem("Algorithm");
  const std::string oid = algorithm.GetItem("Algorithm")->GetAsOID();
  TJxLexemInfo* params = algorithm.FindInside("Parameters");
  if (params && params->IsNull()) params = nullptr;
  TJxLexemInfo* bitsNode = spki.FindLexem("SubjectPublicKey");
  const auto bitContent = bitsNode->Content();
  // A key is a whole number of octets.
  if (bitContent.empty() || bitContent[0] != 0) throw EJxError(seWrongDataFormat);
  const TBytes bits = bitsNode->GetAsBytes();

  if (oid == "1.2.840.113549.1.1.1" || oid == "1.2.840.113549.1.1" || oid == kRSASSAPSSOID) {
    // An RSASSA-PSS key is an RSA key (its parameters, when present, must
    // decode: they bind its signatures, see IsPSSKey).
    if (oid == kRSASSAPSSOID && params) {
      TJxPSSParams restriction;
      restriction.Decode(params->GetEncodedValue());
    }
    TJxASN1Compiler c;
    if (!c.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, bits, TJxASN1Mode::StrictDER)) throw EJxError(seWrongDataFormat);
    TJxRSAParameters p;
    p.PubMod = TBigInteger::CreateFromBytes(c.GetLexem("PubMod")->GetAsBigInteger());
    p.PubExp = TBigInteger::CreateFromBytes(c.GetLexem("PubExp")->GetAsBigInteger());
    key.ImportRSAParameters(p);
  } else if (oid == "1.2.840.10040.4.1") {
    // Parameters inherited from the issuer (RFC 3279 2.3.2) are not
    // supported: the key must carry its own.
    if (!params) throw EJxError(seInvalidPublicKeyAlgorithm);
    TJxASN1Compiler pc, yc;
    if (!pc.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, params->GetEncodedValue(), TJxASN1Mode::StrictDER) ||
        !yc.Parse(asn1_DSA_CERT_PUBLIC_KEY_DESC, bits, TJxASN1Mode::StrictDER))
      throw EJxError(seWrongDataFormat);
    TJxDSAParameters p;
    p.P = TBigInteger::CreateFromBytes(pc.GetLexem("P")->GetAsBigInteger());
    p.Q = TBigInteger::CreateFromBytes(pc.GetLexem("Q")->GetAsBigInteger());
    p.G = TBigInteger::CreateFromBytes(pc.GetLexem("G")->GetAsBigInteger());
    p.Y = TBigInteger::CreateFromBytes(yc.GetLexem("Y")->GetAsBigInteger());
    key.ImportDSAParameters(p);
  } else if (oid == "1.2.840.10045.2.1") {
    // Only named curves: explicit domain parameters are refused (RFC 5480
    // forbids them in certificates; a crafted curve is no curve of ours).
    if (!params || params->GetDataType() != dtObjectIdentifier) throw EJxError(seECurveDomainTypeNotSupported);
    key.ImportECPublicKey(TCipherSuites::OIDToCurve(params->GetAsOID()), bits);
  } else if (oid == "1.3.101.110" || oid == "1.3.101.112") {
    if (params) throw EJxError(seWrongDataFormat);
    key.ImportECPublicKey(TJxECName::x25519, bits, oid == "1.3.101.112");
  } else {
    throw EJxError(seInvalidPublicKeyAlgorithm);
  }
}

// The key's X25519 object when it is an Edwards (Ed25519) key.
bool IsEd25519Key(TJxKey& key) {
  if (key.GetAlgorithm() != TJxAsymmetricAlgorithm::aaEC || key.GetECName() != TJxECName::x25519) return false;
  const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(key.GetECCryptography().get());
  return x && x->Mode == TJxECCryptographyX25519::kModeEd25519;
}

// Whether the signature algorithm is strong enough (adds the findings).
void CheckSignatureStrength(const TJxSignatureAlgorithmIdentifier& algorithm, TJxCertificateStatusSet& status) {
  if (algorithm.IsEdDSA()) return;
  switch (algorithm.SignatureHash()) {
    case hkNone:
    case hkMD5:
    case hkMD4:
    case hkMD2:
      Add(status, csForbiddenSignature);
      break;
    case hkSHA1:
      Add(status, csInsecureSignature);
      break;
    default:
      break;
  }
}

}  // namespace

std::string CertificateStatusText(TJxCertificateStatusSet set) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (!(set & (1u << i))) continue;
    if (!out.empty()) out += ", ";
    out += kStatusNames[i];
  }
  return out;
}

TDateTime CertificateClockNow() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ms) / MSecsPerDay + UnixDateDelta;
}

// --- TJxCertificate ------------------------------------------------------------------

namespace {

// The key identifier of the authority that signed c, empty when c names
// none or its extensions do not read.
std::string AuthorityKeyOf(TJxCertificate& c) {
  try {
    if (const auto* aki = c.GetExtensions().Find<TJxCertAuthorityKeyIdExtension>()) return aki->KeyIdentifier;
  } catch (const EJxError&) {
    // Unreadable extensions: the name and the signature still choose.
  }
  return {};
}

std::string SubjectKeyOf(TJxCertificate& c) {
  try {
    return c.GetSubjectKeyIdentifier();
  } catch (const EJxError&) {
    return {};
  }
}

bool ValidAt(TJxCertificate& c, TDateTime now) {
  try {
    return now >= c.GetNotBefore() && now <= c.GetNotAfter();
  } catch (const EJxError&) {
    return false;
  }
}

}  // namespace

TJxCertificate::TJxCertificate(TJxStorageList* list) : TJxStorageItem(list) {}

TJxCertificate::~TJxCertificate() { TJxCertificate::FreeData(); }

void TJxCertificate::ReleaseContext() {
  void* context = context_;
  TReleaseContext release = std::move(release_);
  context_ = nullptr;
  release_ = nullptr;
  if (context && release) release(context);
}

void TJxCertificate::SetRawData(const TBytes& der, void* context, TReleaseContext release) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  ReleaseContext();
  context_ = context;
  release_ = std::move(release);
  der_ = der;
  auto tree = std::make_unique<TJxASN1Compiler>();
  bool parsed = false;
  if (!der.empty()) {
    try {
      parsed = tree->Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER);
    } catch (const EJxError&) {
      parsed = false;
    }
  }
  if (!parsed) {
    der_.clear();
    throw EJxError(seWrongCertContext);
  }
  tree_ = std::move(tree);
  SetReadyFlag(true);
}

TBytes TJxCertificate::GetRawData() const {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return der_;
}

void TJxCertificate::ImportFromStream(MemoryStream& stream) {
  std::string label;
  TBytes der = jxcert::ReadPemOrDer(stream, {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, &label);
  // A trusted certificate carries openssl's trust settings after its DER.
  if (label == "TRUSTED CERTIFICATE") der = jxcert::FirstElement(der);
  SetRawData(der);
  SaveToStorage();
}

void TJxCertificate::ImportFromFile(const std::string& fileName) { ImportFromBytes(jxcert::ReadFileBytes(fileName)); }

void TJxCertificate::ImportFromBytes(const TBytes& bytes) {
  MemoryStream stream;
  stream.Write(bytes, 0, static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  ImportFromStream(stream);
}

void TJxCertificate::ExportToStream(MemoryStream& stream, bool pem) {
  if (!Ready()) throw EJxError(seCertificateNotReady);
  const TBytes der = GetRawData();
  if (pem) jxcert::WritePem(*this, stream, "CERTIFICATE", der);
  else stream.Write(der, 0, static_cast<int64_t>(der.size()));
}

void TJxCertificate::InternalAssign(const TJxStorageItem& source) {
  if (!IsClassOf<TJxCertificate>(&source))
    throw EJxError(JxErrorMessage(seInvalidObjectClass), {"TJxCertificate", source.ClassName()}, seInvalidObjectClass);
  const auto& other = static_cast<const TJxCertificate&>(source);
  if (!other.Ready()) return;
  SetRawData(other.GetRawData());
}

void TJxCertificate::FreeData() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  ReleaseContext();
  if (key_) key_->RemoveDependent(this);
  tree_.reset();
  issuerName_.reset();
  subjectName_.reset();
  extensions_.reset();
  signatureAlgorithm_.reset();
  key_.reset();
  keySnapshot_.reset();
  selfSigned_ = -1;
}

bool TJxCertificate::IsEqual(const TJxStorageItem* item) {
  if (!IsClassOf<TJxCertificate>(item)) return false;
  auto* other = const_cast<TJxCertificate*>(static_cast<const TJxCertificate*>(item));
  CheckReady();
  other->CheckReady();
  if (GetRawData() != other->GetRawData()) return false;
  auto isPrivate = [](TJxCertificate& c) {
    try {
      return c.GetKey()->GetIsPrivate();
    } catch (const EJxError&) {
      return false;
    }
  };
  return isPrivate(*this) == isPrivate(*other);
}

TJxASN1Compiler& TJxCertificate::Tree() {
  CheckReady();
  if (!tree_) throw EJxError(seCertificateNotReady);
  return *tree_;
}

TJxDistinguishedName& TJxCertificate::GetIssuerName() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& tree = Tree();
  if (!issuerName_) {
    auto name = std::make_unique<TJxDistinguishedName>();
    name->DecodeFromNode(tree.GetLexem("Issuer"));
    issuerName_ = std::move(name);
  }
  return *issuerName_;
}

TJxDistinguishedName& TJxCertificate::GetSubjectName() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& tree = Tree();
  if (!subjectName_) {
    auto name = std::make_unique<TJxDistinguishedName>();
    name->DecodeFromNode(tree.GetLexem("Subject"));
    subjectName_ = std::move(name);
  }
  return *subjectName_;
}

namespace {

std::string NameSummary(const TJxDistinguishedName& name) {
  for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
    const int index = name.IndexOf(oid);
    if (index >= 0) return name.GetValue(index);
  }
  return name.GetAttributeCount() > 0 ? name.GetValue(0) : std::string();
}

}  // namespace

std::string TJxCertificate::GetIssuer() { return NameSummary(GetIssuerName()); }
std::string TJxCertificate::GetSubject() { return NameSummary(GetSubjectName()); }

TDateTime TJxCertificate::GetNotBefore() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return Tree().GetLexem("NotBefore")->GetAsDateTime();
}

TDateTime TJxCertificate::GetNotAfter() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return Tree().GetLexem("NotAfter")->GetAsDateTime();
}

std::string TJxCertificate::GetSerialNumber() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return jxcertexts::UpperHex(Tree().GetLexem("SerialNumber")->Content());
}

TBytes TJxCertificate::GetSerialNumberBytes() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  const auto content = Tree().GetLexem("SerialNumber")->Content();
  return TBytes(content.begin(), content.end());
}

TJxSignatureAlgorithmIdentifier& TJxCertificate::GetSignatureAlgorithm() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& tree = Tree();
  if (!signatureAlgorithm_) {
    auto algorithm = std::make_unique<TJxSignatureAlgorithmIdentifier>();
    algorithm->Decode(*tree.GetLexem("TBSCertificate")->FindLexem("Signature"));
    algorithm->SetReadOnly(true);
    signatureAlgorithm_ = std::move(algorithm);
  }
  return *signatureAlgorithm_;
}

TJxExtensions& TJxCertificate::GetExtensions() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& tree = Tree();
  if (!extensions_) {
    auto extensions = std::make_unique<TJxExtensions>();
    extensions->Decode(tree.GetLexem("Extensions"));
    extensions_ = std::move(extensions);
  }
  return *extensions_;
}

std::string TJxCertificate::GetSubjectKeyIdentifier() {
  const auto* ski = GetExtensions().Find<TJxCertSubjectKeyIdExtension>();
  return ski ? ski->KeyIdentifier : std::string();
}

TBytes TJxCertificate::GetThumbprint(uint8_t hashKind) { return CipherFactory::CreateHash(hashKind)->ComputeHash(GetRawData()); }

TBytes TJxCertificate::GetTBSCertificate() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  return Tree().GetLexem("TBSCertificate")->GetEncodedValue();
}

TBytes TJxCertificate::GetSignatureValue() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxLexemInfo* node = Tree().GetLexem("SignatureValue");
  const auto content = node->Content();
  // A signature is a whole number of octets.
  if (content.empty() || content[0] != 0) throw EJxError(seWrongDataFormat);
  return node->GetAsBytes();
}

TJxKey* TJxCertificate::GetKey() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxASN1Compiler& tree = Tree();
  if (key_ && !key_->Ready()) {
    key_->RemoveDependent(this);
    key_.reset();
    keySnapshot_.reset();
  }
  if (!key_) {
    auto key = std::make_unique<TJxKey>();
    ImportSubjectPublicKey(*key, *tree.GetLexem("SubjectPublicKeyInfo"));
    auto snapshot = std::make_unique<TJxKey>();
    snapshot->InternalAssign(*key);
    key->AddDependent(this);
    key_ = std::move(key);
    keySnapshot_ = std::move(snapshot);
  }
  return key_.get();
}

bool TJxCertificate::IsPSSKey(TJxPSSParams* restriction) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxLexemInfo& algorithm = *Tree().GetLexem("SubjectPublicKeyInfo")->FindLexem("Algorithm");
  if (algorithm.GetItem("Algorithm")->GetAsOID() != kRSASSAPSSOID) return false;
  if (restriction) {
    TJxLexemInfo* params = algorithm.FindInside("Parameters");
    if (params && !params->IsNull()) {
      restriction->Decode(params->GetEncodedValue());
    } else {
      restriction->Init();
      restriction->HashAlgorithm = restriction->MGFHashAlgorithm = hkNone;
    }
  }
  return true;
}

void TJxCertificate::KeyChanged(TJxKey& key) {
  if (&key == key_.get()) CheckKey();
}

void TJxCertificate::CheckKey() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!key_ || !keySnapshot_) return;
  if (!key_->Ready() || !key_->GetIsPrivate() || !key_->IsEqual(keySnapshot_.get())) {
    // Restored without a save, so the dependents are not told again.
    key_->InternalAssign(*keySnapshot_);
    throw EJxError(seCertKeyCannotBeChanged);
  }
  if (!keySnapshot_->GetIsPrivate()) keySnapshot_->InternalAssign(*key_);
}

bool TJxCertificate::IsSelfIssued() {
  try {
    return GetIssuerName().IsEqual(&GetSubjectName());
  } catch (const EJxError&) {
    return false;
  }
}

bool TJxCertificate::IsSelfSigned() { return SelfSigned(nullptr) == TJxBoundedAnswer::Yes; }

TJxBoundedAnswer TJxCertificate::IsSelfSigned(TJxSignatureTrials& trials) { return SelfSigned(&trials); }

TJxBoundedAnswer TJxCertificate::SelfSigned(TJxSignatureTrials* trials) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  CheckReady();
  if (selfSigned_ < 0) {
    // A check cut short by the deadline or by the trials says nothing
    // about the certificate: nothing is remembered from it (anchors of the
    // system stores outlive the connection).
    try {
      const std::string authorityKey = AuthorityKeyOf(*this);
      const bool otherKey = !authorityKey.empty() && authorityKey != SubjectKeyOf(*this);
      if (!IsSelfIssued() || otherKey) {
        selfSigned_ = 0;
      } else {
        if (trials != nullptr && !trials->Take()) return TJxBoundedAnswer::OutOfTrials;
        selfSigned_ = VerifySignature(*this) ? 1 : 0;
      }
    } catch (...) {
      if (TJxCertificateCheckDeadline::Passed()) throw;
      selfSigned_ = 0;
    }
  }
  return selfSigned_ == 1 ? TJxBoundedAnswer::Yes : TJxBoundedAnswer::No;
}

// --- the deadline of the checks --------------------------------------------------------------

namespace {

// The innermost TJxCertificateCheckDeadline of the thread.
thread_local bool gHasCheckDeadline = false;
thread_local TJxCertificateCheckDeadline::TClock::time_point gCheckDeadline;

}  // namespace

TJxCertificateCheckDeadline::TJxCertificateCheckDeadline(int64_t timeoutMs)
    : TJxCertificateCheckDeadline(timeoutMs > 0 ? TClock::now() + std::chrono::milliseconds(timeoutMs)
                                                : TClock::time_point::max()) {}

TJxCertificateCheckDeadline::TJxCertificateCheckDeadline(TClock::time_point deadline)
    : had_(gHasCheckDeadline), outer_(gCheckDeadline) {
  if (deadline == TClock::time_point::max()) return;
  gCheckDeadline = had_ ? std::min(outer_, deadline) : deadline;
  gHasCheckDeadline = true;
}

TJxCertificateCheckDeadline::~TJxCertificateCheckDeadline() {
  gHasCheckDeadline = had_;
  gCheckDeadline = outer_;
}

bool TJxCertificateCheckDeadline::Passed() { return gHasCheckDeadline && TClock::now() >= gCheckDeadline; }

void TJxCertificateCheckDeadline::Check() {
  if (Passed())
    throw EJxError(std::string(JxErrorMessage(seConnectionTimeout)) +
                       ": the certificate check did not end within the connection's time-out",
                   seConnectionTimeout);
}

namespace {
thread_local TJxCertificateCheckNotes* gCheckNotes = nullptr;  // the innermost scope of the thread
}  // namespace

TJxCertificateCheckNotes::TJxCertificateCheckNotes() : outer_(gCheckNotes) { gCheckNotes = this; }
TJxCertificateCheckNotes::~TJxCertificateCheckNotes() { gCheckNotes = outer_; }

void TJxCertificateCheckNotes::Note(TJxCertificateStatus status, std::string text) {
  if (gCheckNotes && gCheckNotes->notes_[status & 15].empty()) gCheckNotes->notes_[status & 15] = std::move(text);
}

void TJxCertificateCheckNotes::Say(TJxCertificateStatus status, std::string message) {
  if (gCheckNotes && gCheckNotes->messages_[status & 15].empty())
    gCheckNotes->messages_[status & 15] = std::move(message);
}

bool TJxCertificate::VerifySignature(TJxCertificate& issuer) {
  TJxCertificateCheckDeadline::Check();
  try {
    TBytes inner, outer, tbs, signature;
    {
      std::lock_guard<std::recursive_mutex> guard(ItemLock());
      TJxASN1Compiler& tree = Tree();
      inner = tree.GetLexem("TBSCertificate")->FindLexem("Signature")->GetEncodedValue();
      outer = tree.GetLexem("SignatureAlgorithm")->GetEncodedValue();
      tbs = GetTBSCertificate();
      signature = GetSignatureValue();
    }
    return jxcert::VerifySignedData(GetSignatureAlgorithm(), inner, outer, tbs, signature, issuer);
  } catch (...) {
    return false;
  }
}

TBytes TJxCertificate::Sign(const TBytes& data, uint8_t hashKind, TJxPaddingMode padding) {
  CheckReady();
  return GetKey()->Sign(data, hashKind, padding);
}

TBytes TJxCertificate::SignHash(const TBytes& hash, uint8_t hashKind, TJxPaddingMode padding) {
  CheckReady();
  return GetKey()->SignHash(hash, hashKind, padding);
}

bool TJxCertificate::Verify(const TBytes& data, const TBytes& signature, uint8_t hashKind, TJxPaddingMode padding) {
  CheckReady();
  return GetKey()->Verify(data, signature, hashKind, padding);
}

bool TJxCertificate::VerifyHash(const TBytes& hash, const TBytes& signature, uint8_t hashKind,
                                TJxPaddingMode padding) {
  CheckReady();
  return GetKey()->VerifyHash(hash, signature, hashKind, padding);
}

TBytes TJxCertificate::Decrypt(const TBytes& data) {
  CheckReady();
  return GetKey()->Decrypt(data, pmPKCS1);
}

// --- verification ------------------------------------------------------------------------

// Every step of a check but revocation.
TJxCertificate::TCheckResult TJxCertificate::CheckWithoutRevocation(TJxCertificate* issuer, TJxChainEnd end,
                                                                    TJxCertificateStatusSet& status) {
  const TDateTime now = CertificateClockNow();
  try {
    if (now < GetNotBefore() || now > GetNotAfter()) Add(status, csExpired);
  } catch (const EJxError&) {
    Add(status, csExpired);
  }
  try {
    GetKey();
  } catch (const EJxError&) {
    Add(status, csOtherError);
  }
  bool verified = false;
  if (!issuer) {
    // Only a certificate the caller trusts ends a path as trusted: what a
    // certificate says of itself (its self-signature) makes no anchor of it.
    if (end == TJxChainEnd::TrustAnchor && IsSelfSigned()) {
      status &= static_cast<TJxCertificateStatusSet>(~StatusBit(csUntrustedRoot));
      return TCheckResult::Anchor;
    }
  } else {
    if (!GetIssuerName().IsEqual(&issuer->GetSubjectName())) Add(status, csIssuerNotEqualSubject);
    TJxExtensions* own = nullptr;
    TJxExtensions* theirs = nullptr;
    try {
      own = &GetExtensions();
    } catch (const EJxError&) {
    }
    try {
      theirs = &issuer->GetExtensions();
    } catch (const EJxError&) {
      Add(status, csUnknownCriticalExtension);
    }
    const TJxCertPoliciesExtension* ownPolicies = nullptr;
    if (own) {
      if (auto* p = own->Find<TJxCertPoliciesExtension>(); p && p->Critical()) ownPolicies = p;
    }
    bool basicConstraints = false;
    for (int i = 0; theirs && i < theirs->GetCount(); ++i) {
      TJxCertificateExtension* e = theirs->GetExtension(i);
      if (e->ClassType() == &TJxCertBasicConstraintsExtension::kZqClassInfo) {
        basicConstraints = true;
        if (!static_cast<TJxCertBasicConstraintsExtension*>(e)->CA) Add(status, csInvalidBasicConstraints);
      } else if (e->ClassType() == &TJxCertKeyUsageExtension::kZqClassInfo) {
        if (!static_cast<TJxCertKeyUsageExtension*>(e)->Has(kuKeyCertSign)) Add(status, csInvalidKeyUsage);
      } else if (e->ClassType() == &TJxCertPoliciesExtension::kZqClassInfo && ownPolicies) {
        const auto* policies = static_cast<TJxCertPoliciesExtension*>(e);
        bool pass = policies->HasPolicy("2.5.29.32.0");
        if (!pass) {
          pass = true;
          for (int k = 0; k < ownPolicies->Policies().GetCount() && pass; ++k)
            pass = policies->HasPolicy(ownPolicies->Policies().GetPolicy(k)->PolicyIdentifier);
        }
        if (!pass) Add(status, csInvalidPolicies);
        ownPolicies = nullptr;
      }
    }
    if (!basicConstraints) Add(status, csInvalidBasicConstraints);
    if (ownPolicies && !issuer->IsSelfSigned() && !issuer->IsSelfIssued()) Add(status, csInvalidPolicies);
    verified = VerifySignature(*issuer);
    if (!verified) Add(status, csInvalidSignature);
  }
  try {
    CheckSignatureStrength(GetSignatureAlgorithm(), status);
  } catch (const EJxError&) {
    // An algorithm outside the table cannot have verified either.
    if (issuer) Add(status, csInvalidSignature);
  }
  CheckUnknownCriticalExtensions(status);
  return verified ? TCheckResult::Verified : TCheckResult::Unverified;
}

void TJxCertificate::CheckUnknownCriticalExtensions(TJxCertificateStatusSet& status) {
  static const TClassInfo* const kKnown[] = {
      &TJxCertBasicConstraintsExtension::kZqClassInfo,       &TJxCertKeyUsageExtension::kZqClassInfo,
      &TJxCertExtendedKeyUsageExtension::kZqClassInfo,       &TJxCertSubjectAlternativeNameExtension::kZqClassInfo,
      &TJxCertPoliciesExtension::kZqClassInfo,               &TJxCertCRLDistributionPointsExtension::kZqClassInfo,
  };
  TJxExtensions* extensions = nullptr;
  try {
    extensions = &GetExtensions();
  } catch (const EJxError&) {
    // A malformed known extension cannot be honoured either.
    Add(status, csUnknownCriticalExtension);
    return;
  }
  for (int i = 0; i < extensions->GetCount(); ++i) {
    const TJxCertificateExtension* e = extensions->GetExtension(i);
    if (!e->Critical()) continue;
    // Name constraints are processed by the chain check.
    bool known = IsNameConstraintsExtension(*e);
    for (const TClassInfo* cls : kKnown) known = known || e->ClassType() == cls;
    if (!known) Add(status, csUnknownCriticalExtension);
  }
}

void TJxCertificate::CheckRevocation(const TJxObtainCRLEvent& onObtainCRL, TJxCertificate* issuer,
                                     bool allowDownload, TJxCertificateStatusSet& status) {
  if (!onObtainCRL) throw EJxError(seInvalidInputArgs);
  TJxExtensions* extensions = nullptr;
  try {
    extensions = &GetExtensions();
  } catch (const EJxError&) {
    return;
  }
  const auto* points = extensions->Find<TJxCertCRLDistributionPointsExtension>();
  if (!points) return;
  const auto* freshest = extensions->Find<TJxCertFreshestCRLExtension>();
  const TDateTime now = CertificateClockNow();

  // Null when none is had; undecodable then tells whether the point's
  // answer was there but no list (not valid, rather than not found).
  bool undecodable = false;
  auto ask = [&](TJxGeneralNames& names, bool update) -> std::shared_ptr<TJxCRL> {
    undecodable = false;
    try {
      return onObtainCRL(this, issuer, names, update, allowDownload);
    } catch (const EJxError& e) {
      undecodable = e.ErrorCode() == seWrongCRLContext;
      return nullptr;
    } catch (...) {
      return nullptr;
    }
  };
  auto missing = [&] { return StatusBit(undecodable ? csCRLIsNotValid : csCRLNotFound); };
  auto outdated = [&](TJxCRL& crl) { return crl.GetNextUpdate() < now; };
  // The list of names, asked again for a fresh copy when it is outdated;
  // null when none is had.
  auto obtain = [&](TJxGeneralNames& names) -> std::shared_ptr<TJxCRL> {
    std::shared_ptr<TJxCRL> crl = ask(names, false);
    if (crl && outdated(*crl)) crl = ask(names, true);
    return crl;
  };
  // The issuer's check of a list (name, cRLSign, signature), made before
  // any entry of it is read: a forged list costs one signature check and
  // says nothing more.
  // A list whose signature fails is a list that is not valid, and the
  // message says so, not the certificate's signature.
  auto issuedBy = [&](TJxCRL& crl, TJxCertificateStatusSet& found) {
    if (!issuer) return true;
    TJxCertificateStatusSet own = 0;
    crl.CheckIssuer(issuer, own);
    if (own & StatusBit(csInvalidSignature)) {
      own = (own & ~StatusBit(csInvalidSignature)) | StatusBit(csCRLIsNotValid);
      TJxCertificateCheckNotes::Say(csCRLIsNotValid, "The CRL signature is not valid");
    }
    found |= own;
    return own == 0;
  };
  // The certificate's entry in a list: none, a revocation, or removeFromCRL.
  enum class TEntry { None, Revoked, Removed };
  auto entryIn = [&](TJxCRL& crl) {
    TJxCRLReason reason;
    if (!crl.IsRevoked(this, reason)) return TEntry::None;
    return reason == crRemoveFromCRL ? TEntry::Removed : TEntry::Revoked;
  };

  // The delta of base at names that may be combined with it (RFC 5280
  // 5.2.4), else null with the finding: one that cannot be had, or is made
  // for another base (an older delta replayed, one for a newer base),
  // leaves the status open (csCRLNotFound: a blocked or replayed fetch
  // must not hide a recent revocation); one that is no delta of base's
  // scope, outdated or unusable is not valid. olderBase: the delta was
  // made for a newer base than base.
  auto deltaOf = [&](TJxCRL& base, TJxGeneralNames& names, TJxCertificateStatusSet& found,
                     bool& olderBase) -> std::shared_ptr<TJxCRL> {
    const TJxCRLDeltaBase fitting(base);
    std::shared_ptr<TJxCRL> delta = ask(names, false);
    if (delta && (outdated(*delta) || !base.MatchesBaseCRL(delta.get()))) delta = ask(names, true);
    if (!delta) {
      found |= missing();
      return nullptr;
    }
    if (outdated(*delta) || !delta->IsDelta() || !base.SharesScopeWith(delta.get())) {
      found |= StatusBit(csCRLIsNotValid);
      return nullptr;
    }
    if (!issuedBy(*delta, found)) return nullptr;
    if (!delta->IsUsable()) {
      found |= StatusBit(csCRLIsNotValid);
      return nullptr;
    }
    if (!base.MatchesBaseCRL(delta.get())) {
      olderBase = base.OlderThanBaseOf(delta.get());
      found |= StatusBit(csCRLNotFound);
      return nullptr;
    }
    return delta;
  };

  // What one point's list (and its deltas) says of the certificate (RFC
  // 5280 6.3.3 d-k): found gets the findings, answers the reasons the list
  // answers for. A delta's entry comes first: removeFromCRL there releases
  // the certificate from the base's entry at this point alone; a complete
  // list's removeFromCRL entry is no revocation (6.3.3 k).
  auto checkPoint = [&](TJxCRL& crl, int i, const TJxCRLDistributionPoint& point, TJxCertificateStatusSet& found,
                        TJxCRLReasons& answers, bool& olderBase) -> TEntry {
    if (outdated(crl)) {
      // An outdated list says nothing here.
      found |= StatusBit(csCRLIsNotValid);
      return TEntry::None;
    }
    // A delta (never the complete list: RFC 5280 5.2.4), one for other
    // certificates, another point or none of this point's reasons, or one
    // with a critical extension it cannot honour says nothing here. What
    // its header tells is read first, its issuer's signature next, its
    // entries last.
    if (crl.IsDelta() || !crl.MatchesDistributionPoint(this, &point)) {
      found |= StatusBit(csCRLIsNotValid);
      return TEntry::None;
    }
    if (!issuedBy(crl, found)) return TEntry::None;
    if (!crl.IsUsable()) {
      found |= StatusBit(csCRLIsNotValid);
      return TEntry::None;
    }
    // A list for some reasons only (its onlySomeReasons) leaves the others
    // open.
    answers = crl.ReasonsAt(point);
    std::vector<std::shared_ptr<TJxCRL>> deltas;
    if (freshest && i < freshest->DistributionPoints().GetCount()) {
      TJxCRLDistributionPoint* fresh = freshest->DistributionPoints().GetDistributionPoint(i);
      if (fresh->DistributionPointName().GetCount() == 0) {
        found |= StatusBit(csCRLIsNotValid);
        return TEntry::None;
      }
      if (auto delta = deltaOf(crl, fresh->DistributionPointName(), found, olderBase)) deltas.push_back(delta);
    }
    if (const auto* own = crl.GetCRLExtensions().Find<TJxCertFreshestCRLExtension>()) {
      for (int k = 0; k < own->DistributionPoints().GetCount(); ++k) {
        TJxCRLDistributionPoint* p = own->DistributionPoints().GetDistributionPoint(k);
        if (p->DistributionPointName().GetCount() == 0) found |= StatusBit(csCRLIsNotValid);
        else if (auto delta = deltaOf(crl, p->DistributionPointName(), found, olderBase)) deltas.push_back(delta);
      }
    }
    TEntry entry = TEntry::None;
    for (const auto& delta : deltas) {
      const TEntry e = entryIn(*delta);
      if (e == TEntry::Revoked || entry == TEntry::None) entry = e;
    }
    if (entry == TEntry::None) entry = entryIn(crl);
    return entry;
  };

  // The reasons the lists had so far answer for (RFC 5280 6.3.3): the
  // certificate stands only once they cover every reason, and the points
  // after that are not asked. A point whose list cannot be had leaves its
  // reasons open; one whose list cannot serve it has said so
  // (csCRLIsNotValid or the issuer's check) and counts as had.
  TJxCRLReasons covered = 0;
  const TJxCRLDistributionPointList& list = points->DistributionPoints();
  for (int i = 0; i < list.GetCount() && covered != kAllCRLReasons; ++i) {
    TJxCRLDistributionPoint* point = list.GetDistributionPoint(i);
    // A point whose reasons field names no reason covers none.
    if (PointReasons(*point) == 0) continue;
    // Lists another issuer signs for this certificate's issuer (indirect
    // CRLs) are not processed here: the status stays open, and says why.
    if (point->CRLIssuer().GetCount() > 0 && !point->CRLIssuer().HasDirectoryName(&GetIssuerName())) {
      TJxCertificateCheckNotes::Note(csCRLNotFound, "indirect CRLs are not supported");
      continue;
    }
    TJxGeneralNames& names = point->DistributionPointName();
    if (names.GetCount() == 0) continue;
    if (names.GetCount() == 1 && SameTextAscii(names.GetGeneralName(0)->NameType, "Relative Name")) {
      TJxCertificateCheckNotes::Note(csCRLNotFound,
                                     "CRL distribution points named relative to the CRL issuer are not supported");
      continue;
    }
    std::shared_ptr<TJxCRL> crl;
    try {
      crl = obtain(names);
    } catch (const EJxError&) {
      crl = nullptr;
    }
    if (!crl) {
      // An answer that is no list has said so, and counts as had.
      if (undecodable) {
        status |= StatusBit(csCRLIsNotValid);
        covered |= PointReasons(*point);
      }
      continue;
    }
    TJxCertificateStatusSet found = 0;
    TJxCRLReasons answers = PointReasons(*point);
    TEntry entry = TEntry::None;
    try {
      bool olderBase = false;
      entry = checkPoint(*crl, i, *point, found, answers, olderBase);
      if (olderBase) {
        // A delta made for a newer base than the one had: a fresh copy of
        // the base may be the one it fits.
        if (auto fresh = ask(names, true)) {
          found = 0;
          answers = PointReasons(*point);
          olderBase = false;
          entry = checkPoint(*fresh, i, *point, found, answers, olderBase);
        }
      }
    } catch (const EJxError&) {
      found |= StatusBit(csCRLIsNotValid);
      answers = PointReasons(*point);
      entry = TEntry::None;
    }
    status |= found;
    covered |= answers;
    if (entry == TEntry::Revoked) {
      Add(status, csCertificateIsRevoked);
      return;
    }
  }
  // Short of every reason the status is undetermined: as for a list that
  // cannot be had.
  if (covered != kAllCRLReasons && list.GetCount() > 0) Add(status, csCRLNotFound);
}

void TJxCertificate::VerifyCertificate(const TJxObtainCRLEvent& onObtainCRL, TJxCertificate* issuer,
                                       TJxCertificateStatusSet& status) {
  CheckReady();
  const TCheckResult result = CheckWithoutRevocation(issuer, TJxChainEnd::TrustAnchor, status);
  if (result != TCheckResult::Anchor && onObtainCRL)
    CheckRevocation(onObtainCRL, issuer, result == TCheckResult::Verified, status);
}

// --- the list and the chain ------------------------------------------------------------

TJxCertificate* TJxCertificateList::FindCertificateBySubject(const TJxDistinguishedName& name) {
  std::lock_guard<std::recursive_mutex> guard(ListLock());
  for (int i = 0; i < GetCount(); ++i) {
    TJxCertificate* certificate = GetCertificate(i);
    try {
      if (certificate && certificate->GetSubjectName().IsEqual(&name)) return certificate;
    } catch (const EJxError&) {
    }
  }
  return nullptr;
}

TJxCertificate* TJxCertificateChain::FindIssuer(TJxCertificate& child, const std::vector<TJxCertificate*>& candidates,
                                                TJxSignatureTrials* trials, bool byNameAlone) {
  TJxDistinguishedName* issuerName = nullptr;
  TBytes own;
  try {
    issuerName = &child.GetIssuerName();
    own = child.GetRawData();
  } catch (const EJxError&) {
    return nullptr;  // a certificate without a readable issuer has none
  }
  const std::string authorityKey = AuthorityKeyOf(child);
  // Narrowed by name first (no signature is tried on another name), the
  // copies valid now ahead of the others.
  std::vector<TJxCertificate*> named;
  const TDateTime now = CertificateClockNow();
  for (TJxCertificate* candidate : candidates) {
    try {
      if (candidate != nullptr && candidate->GetSubjectName().IsEqual(issuerName) && candidate->GetRawData() != own)
        named.push_back(candidate);
    } catch (const EJxError&) {
      // A candidate that does not decode issues nothing.
    }
  }
  std::stable_partition(named.begin(), named.end(), [now](TJxCertificate* c) { return ValidAt(*c, now); });
  if (!authorityKey.empty())
    for (TJxCertificate* candidate : named)
      if (SubjectKeyOf(*candidate) == authorityKey) return candidate;
  int perLink = kMaxSignatureTrialsPerLink;
  for (TJxCertificate* candidate : named) {
    // A key identifier that tells another key rules the candidate out
    // without a trial.
    if (!authorityKey.empty() && !SubjectKeyOf(*candidate).empty()) continue;
    if (perLink == 0) break;
    // The walk's trials ran out with the question open: no guess by name
    // stands in for the answer.
    if (trials != nullptr && !trials->Take()) return nullptr;
    --perLink;
    if (child.VerifySignature(*candidate)) return candidate;
  }
  return byNameAlone && !named.empty() ? named.front() : nullptr;
}

void TJxCertificateChain::VerifyChain(const TJxObtainCRLEvent& onObtainCRL,
                                      const std::vector<TJxCertificate*>& certificates,
                                      TJxCertificateStatusSet& status, TJxChainEnd end) {
  status = StatusBit(csUntrustedRoot);
  const size_t n = certificates.size();
  if (n == 0) return;
  for (TJxCertificate* c : certificates)
    if (!c) throw EJxError(seInvalidInputArgs);

  // Pass 1: everything but revocation.
  using TCheckResult = TJxCertificate::TCheckResult;
  std::vector<TCheckResult> results(n);
  for (size_t i = 0; i < n; ++i)
    results[i] = certificates[i]->CheckWithoutRevocation(i + 1 < n ? certificates[i + 1] : nullptr, end, status);

  CheckNameConstraints(certificates, status);

  // Path lengths: a CA's pathLenConstraint counts the CA certificates
  // between it and the end entity that are not self-issued.
  for (size_t j = 1; j < n; ++j) {
    const TJxCertBasicConstraintsExtension* bc = nullptr;
    try {
      bc = certificates[j]->GetExtensions().Find<TJxCertBasicConstraintsExtension>();
    } catch (const EJxError&) {
    }
    if (!bc || !bc->HasPathLenConstraint) continue;
    int64_t below = 0;
    for (size_t k = 1; k < j; ++k)
      if (!certificates[k]->IsSelfIssued()) ++below;
    if (below > bc->PathLenConstraint) status |= StatusBit(csInvalidBasicConstraints);
  }

  // Pass 2: revocation; lists are fetched only for a chain whose every
  // signature verified up to a self-signed trust anchor.
  if (!onObtainCRL) return;
  bool allVerified = results[n - 1] == TCheckResult::Anchor;
  for (size_t i = 0; i + 1 < n; ++i) allVerified = allVerified && results[i] == TCheckResult::Verified;
  for (size_t i = 0; i < n; ++i)
    if (results[i] != TCheckResult::Anchor)
      certificates[i]->CheckRevocation(onObtainCRL, i + 1 < n ? certificates[i + 1] : nullptr,
                                       allVerified && results[i] == TCheckResult::Verified, status);
}

}  // namespace zq
