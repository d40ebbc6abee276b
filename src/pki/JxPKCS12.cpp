// The PKCS#12 reader (see the header).
#include "pki/JxPKCS12.h"

#include "crypto/JxASN1.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxHMAC.h"
#include "pki/JxCMS.h"
#include "pki/JxKeyDerivation.h"
#include "pki/JxSecrets.h"
#include "pki/JxStorageFiles.h"
#include "support/ZqBase64.h"

namespace zq {

namespace {

// Turns the bytes of a PFX into lists of keys, certificates, CRLs and secrets. The file and
// byte-buffer imports both lead to ImportFromStream, which unwraps the authenticated safe,
// verifies its MAC if there is one, opens each part and hands the plain bytes to
// ParseSafeContentsAt. That method sorts the bags into the public lists and calls itself for
// nested ones. The order matters: the MAC check settles emptyAsText_, which PBEOptions then passes
// to the decryption of parts and keys, and pairing runs last because a certificate may be read
// before its key.
constexpr std::string_view kDataOID = "1.2.840.113549.1.7.1";
constexpr std::string_view kSignedDataOID = "1.2.840.113549.1.7.2";
constexpr std::string_view kEnvelopedDataOID = "1.2.840.113549.1.7.3";
constexpr std::string_view kEncryptedDataOID = "1.2.840.113549.1.7.6";
constexpr std::string_view kFriendlyNameOID = "1.2.840.113549.1.9.20";
constexpr std::string_view kLocalKeyIdOID = "1.2.840.113549.1.9.21";
constexpr std::string_view kX509CertificateOID = "1.2.840.113549.1.9.22.1";
constexpr std::string_view kSdsiCertificateOID = "1.2.840.113549.1.9.22.2";
constexpr std::string_view kX509CRLOID = "1.2.840.113549.1.9.23.1";
constexpr std::string_view kKeyBagOID = "1.2.840.113549.1.12.10.1.1";
constexpr std::string_view kShroudedKeyBagOID = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view kCertBagOID = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view kCRLBagOID = "1.2.840.113549.1.12.10.1.4";
constexpr std::string_view kSecretBagOID = "1.2.840.113549.1.12.10.1.5";
constexpr std::string_view kSafeContentsBagOID = "1.2.840.113549.1.12.10.1.6";

// Nested safe-contents bags deeper than this are refused (each level is a
// recursive call).
constexpr int kMaxSafeContentsDepth = 16;

[[noreturn]] void RaiseWrongFormat() { throw EJxError(seWrongPKCS12Context); }

// Parses with the description; any failure (malformed DER or data that does
// not fit) is a wrong PKCS#12 format.
void ParseOrRaise(TJxASN1Compiler& asn, TJxASN1Description description, std::span<const uint8_t> data) {
  bool ok = false;
  try {
    // Parse can fail by returning false or by throwing; both end in ok being false, so callers see
    // a single error code for malformed input.
    ok = asn.Parse(description, data, TJxASN1Mode::BER);
  } catch (const EJxError&) {
    ok = false;
  }
  if (!ok) RaiseWrongFormat();
}

// The content octets of an OCTET STRING element (chunked BER strings
// joined).
TBytes OctetStringContent(const TBytes& element) {
  TJxASN1Compiler asn;
  bool ok = false;
  try {
    ok = asn.ParseText("OCTSTR", element, TJxASN1Mode::BER);
  } catch (const EJxError&) {
    ok = false;
  }
  if (!ok) RaiseWrongFormat();
  const std::span<const uint8_t> content = asn.GetRoot()->Content();
  // The octets are copied into a buffer of their own because asn is destroyed on return.
  return TBytes(content.begin(), content.end());
}

// The list node of a CHOICE {OCTSTR {"<name>" SEQ[] ...}, "<name>" SEQ[] ...}
// description, whichever alternative matched.
TJxLexemInfo* ChosenList(TJxASN1Compiler& asn, std::string_view name) {
  // If the bare list matched, the chosen node already carries the name. Otherwise the list was
  // wrapped in an OCTET STRING and has to be looked up inside it.
  TJxLexemInfo* chosen = asn.GetRoot()->ResolveChoice();
  if (chosen->GetName() == name) return chosen;
  TJxLexemInfo* list = chosen->FindInside(name);
  if (list == nullptr) RaiseWrongFormat();
  return list->ResolveChoice();
}

// A missing or null node counts as zero elements, so loops over optional parts such as
// BagAttributes simply do not run.
int ElementCount(TJxLexemInfo* node) { return node && !node->IsNull() ? node->GetElementCount() : 0; }

TBytes BytesOf(std::span<const uint8_t> s) { return TBytes(s.begin(), s.end()); }

// The MAC key's digest and the authenticated safe's HMAC.
TBytes ComputeMac(uint8_t hashKind, std::string_view password, bool emptyAsText, int32_t iterations,
                  const TBytes& salt, const TBytes& authSafe) {
  // The derived MAC key is as long as the hash output, for example 20 bytes for SHA-1.
  const int32_t size = CipherFactory::GetHashSize(hashKind);
  TBytes key;
  TWipeGuard wipe{&key};
  TJxKeyDerivationProcessor::PKCS12KDF(hashKind, password, key, size, iterations, 2, salt, emptyAsText);
  THMAC hmac(CipherFactory::GetHashClass(hashKind), key);
  return hmac.ComputeHash(authSafe);
}

bool SameBytes(const TBytes& a, const TBytes& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Differences are gathered over the whole length instead of stopping at the first one, so the
  // time taken does not tell where two digests part. For example 0x5A against 0x5B leaves bit 0x01
  // set in diff, and later equal bytes cannot clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// A shrouded key bag: the EncryptedPrivateKeyInfo deciphered with the
// PKCS#12 reading of the schemes, its block padding checked (a wrong
// password shows there), then read as PKCS#8.
void ImportShroudedKey(TJxKey& key, const TBytes& value, std::string_view password,
                       const TJxPBEOptions& options) {
  TJxASN1Compiler asn;
  ParseOrRaise(asn, asn1_PRIVATE_KEY_PKCS8ENC_DESC, value);
  TJxLexemInfo* params = asn.GetRoot()->FindInside("Parameters");
  // Absent parameters are passed on as an empty buffer; CreatePBECipher decides what that means
  // for the scheme.
  const TBytes parameters = params && !params->IsNull() ? params->GetEncodedValue() : TBytes();
  TRef<TSymmetricAlgorithm> cipher = TJxKeyDerivationProcessor::CreatePBECipher(
      asn.GetRoot()->FindLexem("Algorithm")->GetAsOID(), parameters, password, options);
  if (!cipher) throw EJxError(seUnsupportedKeyEncryption);
  TBytes plain = BytesOf(asn.GetRoot()->FindLexem("EncryptedData")->Content());
  TWipeGuard wipe{&plain};
  // Deciphering happens in place, so the guard on plain covers the clear key on each way out,
  // including the exceptions below.
  cipher->CreateDecryptor()->Process(plain.data(), 0, static_cast<int32_t>(plain.size()));
  if (cipher->GetMode() == TSymmetricAlgorithm::ModeCBC) {
    const size_t block = static_cast<size_t>(cipher->BlockSize());
    const uint8_t n = plain.empty() ? 0 : plain.back();
    // The last byte gives the pad length n, and the last n bytes must all equal n. With 8-byte
    // blocks, 24 bytes ending in 03 03 03 give n = 3 and leave 21 bytes of key. An empty buffer
    // yields n = 0 and is refused, as is an n larger than the block.
    bool padded = n >= 1 && n <= block && plain.size() % block == 0 && n <= plain.size();
    for (size_t i = 0; padded && i < n; ++i) padded = plain[plain.size() - 1 - i] == n;
    // Bad padding is reported as a wrong password. The reverse does not hold: a wrong password can
    // by chance produce a valid ending such as a single 01, and then it is up to the PKCS#8 import
    // to fail.
    if (!padded) throw EJxError(TJxKey::WrongPasswordMessage(), seBrokenKey);
    plain.resize(plain.size() - n);
  }
  key.ImportFromPKCS8(plain);
}

}  // namespace

// Goes through ClearBags because destroying the lists by themselves would free the secret values
// without overwriting them.
TJxPKCS12Processor::~TJxPKCS12Processor() { ClearBags(); }

void TJxPKCS12Processor::ClearBags() {
  for (TJxPKCS12Bags* bags : {&KeyBags, &CertificateBags, &CRLBags, &SecretBags}) {
    while (!bags->empty()) {
      // Bags are removed from the back one at a time, each wiped before it is freed. The lists are
      // public, so a null entry is tolerated.
      std::unique_ptr<TJxPKCS12Bag>& bag = bags->back();
      if (bag) WipeBytes(bag->SecretValue);
      bags->pop_back();
    }
  }
}

void TJxPKCS12Processor::ImportFromFile(const std::string& fileName, std::string_view password) {
  TBytes data = storagefile::ReadFile(fileName);
  // Parts of type data can hold unencrypted keys, so this copy of the file is wiped as well.
  TWipeGuard wipe{&data};
  ImportFromBytes(data, password);
}

void TJxPKCS12Processor::ImportFromBytes(const TBytes& data, std::string_view password) {
  MemoryStream stream;
  stream.Write(data, 0, static_cast<int64_t>(data.size()));
  stream.SetPosition(0);
  ImportFromStream(stream, password);
}

void TJxPKCS12Processor::ImportFromStream(MemoryStream& stream, std::string_view password) {
  // Results of an earlier import go first, so a failure before the integrity check leaves empty
  // lists and both flags false.
  ClearBags();
  integrityChecked_ = false;
  emptyAsText_ = false;
  // With 100 bytes and the position at 40, the last 60 are read; with the position at 100, reading
  // restarts at 0 and takes all 100.
  if (stream.Position() >= stream.Length()) stream.SetPosition(0);
  const int64_t count = stream.Length() - stream.Position();
  TBytes data(static_cast<size_t>(count));
  if (count > 0) stream.Read(data, 0, count);
  TWipeGuard wipeData{&data};

  TJxASN1Compiler pfx;
  ParseOrRaise(pfx, asn1_PFX_DESC, data);
  TJxLexemInfo* version = pfx.GetLexem("Version");
  // The version is compared as raw content octets: exactly one octet with the value 3. A longer
  // encoding of the same number is refused.
  if (version->Content().size() != 1 || version->Content()[0] != 3) RaiseWrongFormat();

  // The authenticated safe: the data's octets, or the content of a signed
  // ContentInfo once its signature checked.
  TJxLexemInfo* authSafeNode = pfx.GetLexem("AuthSafe");
  const std::string contentType = authSafeNode->FindLexem("ContentType")->GetAsOID();
  TBytes authSafe;
  TWipeGuard wipeSafe{&authSafe};
  if (contentType == kDataOID) {
    // The Content node still has its OCTET STRING tag and length. The MAC below is computed over
    // the octets inside, so the wrapper has to come off here.
    authSafe = OctetStringContent(authSafeNode->FindLexem("Content")->GetEncodedValue());
  } else if (contentType == kSignedDataOID) {
    if (CertificateSign == nullptr) throw EJxError(seCertificateSignNotSet);
    authSafe = ReadCMSSignedContent(authSafeNode->GetEncodedValue(), *CertificateSign);
    // Reached only when ReadCMSSignedContent returned, since a signature that does not verify
    // raises.
    integrityChecked_ = true;
  } else {
    RaiseWrongFormat();
  }

  TJxASN1Compiler safes;
  // This parse comes before the MAC check, so a malformed safe is reported as a wrong format
  // whatever the password is.
  ParseOrRaise(safes, asn1_AUTH_SAFE_DESC_EX, authSafe);
  TJxLexemInfo* list = ChosenList(safes, "AuthSafes");

  TJxLexemInfo* macData = pfx.GetLexem("MacData");
  if (macData != nullptr && !macData->IsNull()) {
    const uint8_t hashKind = CipherFactory::OIDToHashAlgorithm(macData->FindLexem("Algorithm")->GetAsOID());
    if (hashKind == hkNone) throw EJxError(seUnknownHashAlgorithm);
    const TBytes digest = BytesOf(macData->FindLexem("Digest")->Content());
    const TBytes salt = BytesOf(macData->FindLexem("MacSalt")->Content());
    TJxLexemInfo* itersNode = macData->FindLexem("Iters");
    // An absent iteration count means 1.
    int64_t iterations = 1;
    if (!itersNode->IsNull()) {
      try {
        iterations = itersNode->GetAsInteger();
      } catch (const EJxError&) {
        RaiseWrongFormat();
      }
    }
    // The range is checked before the narrowing cast; a count of 0 or one above INT32_MAX is
    // refused rather than wrapped.
    if (iterations < 1 || iterations > INT32_MAX) RaiseWrongFormat();
    const auto iters = static_cast<int32_t>(iterations);
    bool verified = SameBytes(ComputeMac(hashKind, password, false, iters, salt, authSafe), digest);
    // Only an empty password gets a second try, this time derived as empty text. If that verifies,
    // emptyAsText_ makes the bag decryption use the same form; otherwise the flag stays false.
    if (!verified && password.empty()) {
      verified = SameBytes(ComputeMac(hashKind, password, true, iters, salt, authSafe), digest);
      emptyAsText_ = verified;
    }
    if (!verified) throw EJxError(sePKCS12DataBroken);
    integrityChecked_ = true;
  }

  for (int i = 0; i < ElementCount(list); ++i) {
    TJxLexemInfo* info = list->GetElement(i);
    const std::string type = info->FindLexem("ContentType")->GetAsOID();
    TJxLexemInfo* content = info->FindLexem("Content");
    TBytes safeContents;
    // Declared inside the loop so that each part's plain bytes are wiped before the next part is
    // opened.
    TWipeGuard wipe{&safeContents};
    if (type == kDataOID) {
      safeContents = OctetStringContent(content->GetEncodedValue());
    } else if (type == kEncryptedDataOID) {
      TJxASN1Compiler enc;
      ParseOrRaise(enc, asn1_ENCRYPTED_DATA_DESC, content->GetEncodedValue());
      TJxLexemInfo* algorithm = enc.GetLexem("ContentEncryptionAlgorithm");
      TJxLexemInfo* params = algorithm->FindLexem("Parameters");
      TRef<TSymmetricAlgorithm> cipher = TJxKeyDerivationProcessor::CreatePBECipher(
          algorithm->FindLexem("Algorithm")->GetAsOID(), params->IsNull() ? TBytes() : params->GetEncodedValue(),
          password, PBEOptions());
      // An unknown scheme for a whole part counts as a wrong format, whereas ImportShroudedKey
      // reports an unknown scheme for a single key as seUnsupportedKeyEncryption.
      if (!cipher) RaiseWrongFormat();
      TJxLexemInfo* encrypted = enc.GetLexem("EncryptedContent");
      // The encrypted content is optional; when absent, safeContents stays empty.
      if (!encrypted->IsNull()) safeContents = BytesOf(encrypted->Content());
      cipher->CreateDecryptor()->Process(safeContents.data(), 0, static_cast<int32_t>(safeContents.size()));
    } else if (type == kEnvelopedDataOID) {
      if (CertificateEnc == nullptr) throw EJxError(seCertificateEncNotSet);
      // The whole ContentInfo goes to the CMS reader, content type included, not just its Content
      // field as in the branches above.
      safeContents = DecryptCMSEnvelopedContent(info->GetEncodedValue(), *CertificateEnc);
    } else {
      RaiseWrongFormat();
    }
    ParseSafeContentsAt(safeContents, password, 0);
  }
  PairKeysWithCertificates();
}

// Adds to the lists without clearing them and does not pair keys with certificates. Encrypted bags
// are read with the empty-password form left by the last import.
void TJxPKCS12Processor::ParseSafeContents(const TBytes& data, std::string_view password) {
  ParseSafeContentsAt(data, password, 0);
}

void TJxPKCS12Processor::ParseSafeContentsAt(const TBytes& data, std::string_view password, int depth) {
  // Depths 0 to 16 are accepted and 17 is refused. Each part of the file starts again at 0.
  if (depth > kMaxSafeContentsDepth) RaiseWrongFormat();
  TJxASN1Compiler asn;
  ParseOrRaise(asn, asn1_SAFE_CONTENTS_DESC_EX, data);
  TJxLexemInfo* bags = ChosenList(asn, "SafeBags");
  for (int i = 0; i < ElementCount(bags); ++i) {
    TJxLexemInfo* node = bags->GetElement(i);
    const std::string bagId = node->FindLexem("BagID")->GetAsOID();
    // The value is kept in encoded form because its structure depends on the bag identifier.
    const TBytes value = node->FindLexem("BagValue")->GetEncodedValue();
    auto bag = std::make_unique<TJxPKCS12Bag>();
    TJxLexemInfo* attributes = node->FindLexem("BagAttributes");
    for (int a = 0; a < ElementCount(attributes); ++a) {
      TJxLexemInfo* attribute = attributes->GetElement(a);
      TJxLexemInfo* values = attribute->FindLexem("AttrValues");
      // An attribute with an empty value set is skipped. Of several values only the first is read,
      // and if an attribute is repeated the later one wins.
      if (ElementCount(values) < 1) continue;
      const std::string id = attribute->FindLexem("AttrId")->GetAsOID();
      TJxLexemInfo* first = values->GetElement(0)->FindLexem("AttrValue");
      try {
        if (id == kFriendlyNameOID)
          bag->FriendlyName = first->GetAsString();
        else if (id == kLocalKeyIdOID)
          bag->LocalKeyId = BytesOf(first->Content());
      } catch (const EJxError&) {
        RaiseWrongFormat();
      }
    }

    if (bagId == kKeyBagOID || bagId == kShroudedKeyBagOID) {
      auto key = std::make_unique<TJxKey>();
      if (bagId == kKeyBagOID)
        key->ImportFromPKCS8(value);
      else
        ImportShroudedKey(*key, value, password, PBEOptions());
      key->CheckImported();
      // The bag enters its list only once its item is complete, so an import that throws halfway
      // leaves no half-filled bag behind.
      bag->Item = std::move(key);
      KeyBags.push_back(std::move(bag));
    } else if (bagId == kCertBagOID || bagId == kCRLBagOID || bagId == kSecretBagOID) {
      TJxASN1Compiler bagValue;
      // Certificate, CRL and secret bags share one shape, a type identifier and a value, so they
      // are parsed together and told apart afterwards.
      ParseOrRaise(bagValue, asn1_SAFE_BAG_VALUE_DESC, value);
      const std::string typeId = bagValue.GetLexem("TypeID")->GetAsOID();
      TJxLexemInfo* valueNode = bagValue.GetLexem("Value");
      TBytes raw = BytesOf(valueNode->Content());
      if (bagId == kSecretBagOID) {
        bag->SecretTypeId = typeId;
        bag->SecretValue = std::move(raw);
        SecretBags.push_back(std::move(bag));
      } else if (bagId == kCertBagOID) {
        // An SDSI certificate is stored as Base64 text and is decoded before SetRawData; a type
        // other than SDSI or X.509 is refused.
        if (typeId == kSdsiCertificateOID)
          raw = TBase64::Decode(raw);
        else if (typeId != kX509CertificateOID)
          RaiseWrongFormat();
        auto certificate = std::make_unique<TJxCertificate>();
        certificate->SetRawData(raw);
        bag->Item = std::move(certificate);
        CertificateBags.push_back(std::move(bag));
      } else {
        if (typeId != kX509CRLOID) RaiseWrongFormat();
        auto crl = std::make_unique<TJxCRL>();
        crl->SetRawData(raw);
        bag->Item = std::move(crl);
        CRLBags.push_back(std::move(bag));
      }
    } else if (bagId == kSafeContentsBagOID) {
      // The nested value is itself a SafeContents. Its bags join the same lists, while attributes
      // read for the enclosing bag are dropped with it. A bag with an unknown identifier matches
      // no branch and is skipped without an error.
      ParseSafeContentsAt(value, password, depth + 1);
    }
  }
}

TJxPBEOptions TJxPKCS12Processor::PBEOptions() const {
  TJxPBEOptions options;
  options.EmptyPasswordAsText = emptyAsText_;
  options.StandardDefaultPRF = true;
  return options;
}

void TJxPKCS12Processor::PairKeysWithCertificates() {
  for (const std::unique_ptr<TJxPKCS12Bag>& certBag : CertificateBags) {
    // The cast relies on ParseSafeContentsAt putting only certificates into this list. Item is not
    // tested for null because this runs within the import, before a storage can take items away.
    auto* certificate = static_cast<TJxCertificate*>(certBag->Item.get());
    TJxKey* certificateKey;
    try {
      certificateKey = certificate->GetKey();
    } catch (const EJxError&) {
      continue;  // a public key of an algorithm this library does not hold
    }
    for (const std::unique_ptr<TJxPKCS12Bag>& keyBag : KeyBags) {
      auto* key = static_cast<TJxKey*>(keyBag->Item.get());
      // Key bags without an item, without a private half or of another algorithm are passed over
      // before the keys themselves are compared.
      if (key == nullptr || !key->GetIsPrivate() || key->GetAlgorithm() != certificateKey->GetAlgorithm() ||
          !certificateKey->IsEqual(key))
        continue;
      // The key bag keeps its own item, so one private key can serve several certificates. The
      // first matching key wins and later duplicates are not looked at.
      certificateKey->Assign(*key);
      break;
    }
  }
}

}  // namespace zq
