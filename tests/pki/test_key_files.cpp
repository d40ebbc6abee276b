// Key files without external tools: the format detection and its errors,
// the PEM armour (comments, DEK-Info), the Curve25519 identifiers, what
// ExportTo writes and refuses, the SSH blob and one-line forms, OpenSSH,
// ssh.com and PuTTY files (the small fixtures of tests/vectors/keyfiles,
// made by ssh-keygen and puttygen), the checks of private keys against
// their stored public halves and of the costs read from files, and the
// Microsoft key blob layouts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "crypto/JxReaderWriter.h"
#include "pki/KeyFileTestKit.h"
#include "pki/KeyTestKit.h"
#include "support/ZqBase64.h"

using namespace zq;
using namespace zqtest;

namespace {

const char* kKeyFilesPassword = "pass phrase";

std::string KeyFile(const std::string& name) { return VectorPath("keyfiles/" + name); }

std::unique_ptr<TJxKey> Ed25519Key(uint8_t fill = 0x5A) {
  auto key = std::make_unique<TJxKey>();
  key->ImportECPrivateKey(TJxECName::x25519, TBytes(32, fill), true);
  return key;
}

std::unique_ptr<TJxKey> X25519Key() {
  auto key = std::make_unique<TJxKey>();
  key->ImportECPrivateKey(TJxECName::x25519, TBytes(32, 0x33), false);
  return key;
}

std::unique_ptr<TJxKey> ECKey(TJxECName curve) {
  auto key = std::make_unique<TJxKey>();
  key->GenerateEC(curve);
  return key;
}

// The Base64 body of the first armoured block of a text. Only the armour
// lines themselves open and close it: a Base64 line may well hold "END".
TBytes ArmourBody(const std::string& text) {
  std::string body;
  bool in = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("-----BEGIN ", 0) == 0) {
      in = true;
    } else if (line.rfind("-----END ", 0) == 0) {
      break;
    } else if (in && line.find(':') == std::string::npos) {
      body += line;
    }
  }
  return TBase64::Decode(TBytes(body.begin(), body.end()));
}

std::string Armour(const std::string& label, const TBytes& der) {
  const TBytes b64 = TBase64::Encode(der);
  return "-----BEGIN " + label + "-----\n" + std::string(b64.begin(), b64.end()) + "\n-----END " + label + "-----\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// --- detection and armour -------------------------------------------------------------------

TEST(KeyFileImport, DetectionEdges) {
  // An empty rest of the stream, and a few unknown bytes.
  TJxKey key;
  MemoryStream empty;
  try {
    key.ImportFromStream(empty, "");
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seBrokenKey);
    EXPECT_STREQ(e.what(), "Key is broken: Stream.Position = Stream.Size");
  }
  EXPECT_EQ(CodeOf([] { ImportData({1, 2, 3}); }), seWrongDataFormat);
  EXPECT_EQ(CodeOf([] { ImportData(TBytes(40, 7)); }), seBrokenKey);
  EXPECT_FALSE(key.Ready());

  // Text before the armour is dropped; a block without its END is broken.
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  const std::string pem = ExportText(*rsa, false, kfPEM);
  EXPECT_TRUE(ImportText("some text the file began with\n" + pem)->IsEqual(rsa.get()));
  EXPECT_EQ(CodeOf([&] { ImportText(pem.substr(0, pem.find("-----END"))); }), seBrokenKey);
  // A CR LF file reads as well.
  std::string crlf;
  for (const auto& line : Lines(pem)) crlf += line + "\r\n";
  EXPECT_TRUE(ImportText(crlf)->IsEqual(rsa.get()));
  // A key read from a stream starts where the stream stands.
  MemoryStream stream;
  const std::string twoKeys = "ignored bytes\n" + pem;
  stream.Write(twoKeys.data(), 0, static_cast<int64_t>(twoKeys.size()));
  stream.SetPosition(14);
  TJxKey positioned;
  positioned.ImportFromStream(stream, "");
  EXPECT_TRUE(positioned.IsEqual(rsa.get()));
}

TEST(KeyFileImport, ArmourHeadersAndDEKInfo) {
  // An RFC 4716 comment continued over two lines.
  auto ed = Ed25519Key();
  const TBytes blob = TJxKeyUtils::GetSSHPublicKeyBlob(*ed);
  const TBytes b64 = TBase64::Encode(blob);
  const std::string ietf = "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a long \\\ncomment\"\n" +
                           std::string(b64.begin(), b64.end()) + "\n---- END SSH2 PUBLIC KEY ----\n";
  std::string comment;
  EXPECT_TRUE(ImportText(ietf, {}, &comment)->IsEqual(ed.get()));
  EXPECT_EQ(comment, "\"a long comment\"");

  // DEK-Info: an unknown cipher, no comma, no DEK-Info line at all.
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  const std::string pem = ExportText(*rsa, false, kfPEM, kKeyFilesPassword, TJxSymmetricAlgorithm::saAES128_cbc);
  auto replaceLine = [&](int index, const std::string& with) {
    auto lines = Lines(pem);
    lines[static_cast<size_t>(index)] = with;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  EXPECT_EQ(CodeOf([&] { ImportText(replaceLine(2, "DEK-Info: DES-CBC,0011223344556677"), kKeyFilesPassword); }),
            seCipherNotSupported);
  EXPECT_EQ(CodeOf([&] { ImportText(replaceLine(2, "DEK-Info: AES-128-CBC"), kKeyFilesPassword); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportText(replaceLine(2, "X-Other: header"), kKeyFilesPassword); }), seCipherNotSupported);
  EXPECT_TRUE(ImportText(pem, kKeyFilesPassword)->IsEqual(rsa.get()));
}

TEST(KeyFileImport, RSAPrimesInEitherOrder) {
  // U = P^-1 mod Q: the key comes out with P and Q swapped.
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  TJxRSAParameters p = rsa->GetRSAParameters();
  TJxASN1Compiler asn;
  asn.Compile(asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
  asn.GetLexem("Version")->SetAsInteger(0);
  const auto set = [&](const char* name, const TBigInteger& v) { asn.GetLexem(name)->SetAsBigInteger(v.GetBytes()); };
  set("PubMod", *p.PubMod);
  set("PubExp", *p.PubExp);
  set("D", *p.D);
  set("P", *p.Q);
  set("Q", *p.P);
  set("DP", *p.DQ);
  set("DQ", *p.DP);
  set("U", *p.U);  // Q^-1 mod P of the original: now the first prime's inverse
  auto key = ImportText(Armour("RSA PRIVATE KEY", asn.Encode()));
  const TJxRSAParameters q = key->GetRSAParameters();
  EXPECT_TRUE(q.P->IsEqual(*p.P));
  EXPECT_TRUE(q.U->IsEqual(q.Q->ModInverse(*q.P)));
  // A modulus that is not the product of the primes is refused.
  set("P", *p.P);
  set("Q", *p.Q);
  set("DP", *p.DP);
  set("DQ", *p.DQ);
  set("PubMod", p.PubMod->Add(TBigInteger::CreateFromInt64(2)));
  EXPECT_EQ(CodeOf([&] { ImportText(Armour("RSA PRIVATE KEY", asn.Encode())); }), seBrokenKey);
}

TEST(KeyFileImport, ECParametersBlocks) {
  // "EC PARAMETERS" then an EC private key without parameters of its own.
  auto ec = ECKey(TJxECName::secp384r1);
  TBytes params, pkcs8;
  ec->EncodeECParameters(params);
  ec->ExportToPKCS8(pkcs8);
  TJxASN1Compiler outer, inner;
  ASSERT_TRUE(outer.Parse(asn1_PKCS8_KEY_DESC, pkcs8));
  const TBytes ecPrivate = outer.GetLexem("PrivateKey")->GetAsBytes();
  const std::string text = Armour("EC PARAMETERS", params) + Armour("EC PRIVATE KEY", ecPrivate);
  EXPECT_TRUE(ImportText(text)->IsEqual(ec.get()));
  EXPECT_EQ(CodeOf([&] { ImportText(Armour("EC PARAMETERS", params)); }), seBrokenKey);
  // Without parameters anywhere.
  EXPECT_EQ(CodeOf([&] { ImportText(Armour("EC PRIVATE KEY", ecPrivate)); }), seUnknownECParametersFormat);
  // A public key with restricted algorithms (RFC 5480 id-ecPublicKey's
  // sibling 1.2.840.10045.2.2) carries its domain inside the restrictions.
  TJxASN1Compiler restrictions;
  restrictions.Compile(asn1_EC_PK_RESTRICTIONS_DESC);
  restrictions.GetLexem("EcDomain")->SetEncodedValue(params);
  TJxLexemInfo* algorithms = restrictions.GetLexem("EccAlgorithms");
  algorithms->SetElementCount(1);
  algorithms->GetElement(0)->SetEncodedValue(FromHex("300a06082a8648ce3d040302"));
  TJxASN1Compiler spki;
  spki.Compile(asn1_EC_PUBLIC_KEY_DESC);
  spki.GetLexem("Algorithm")->GetItem("Algorithm")->SetAsOID("1.2.840.10045.2.2");
  spki.GetLexem("Parameters")->SetEncodedValue(restrictions.Encode());
  spki.GetLexem("SubjectPublicKey")->SetAsBytes(ec->GetECPublicPoint());
  EXPECT_TRUE(ImportText(Armour("PUBLIC KEY", spki.Encode()))->IsEqual(ec.get()));
  // Named parameters are written for named curves.
  TJxASN1Compiler named;
  ASSERT_TRUE(named.Parse(asn1_EC_DOMAIN_PARAMS_DESC, params));
  EXPECT_EQ(named.GetRoot()->ResolveChoice()->GetName(), "Named");
}

TEST(KeyFileImport, Curve25519Identifiers) {
  auto ed = Ed25519Key();
  auto x = X25519Key();
  // Private and public keys keep their own OIDs.
  const auto oidOf = [](const TBytes& der, TJxASN1Description d, const char* node) {
    TJxASN1Compiler asn;
    EXPECT_TRUE(asn.Parse(d, der));
    return asn.GetLexem(node)->GetItem("Algorithm")->GetAsOID();
  };
  TBytes der;
  ed->ExportToPKCS8(der);
  EXPECT_EQ(oidOf(der, asn1_PKCS8_KEY_DESC, "PrivateKeyAlgorithm"), "1.3.101.112");
  x->ExportToPKCS8(der);
  EXPECT_EQ(oidOf(der, asn1_PKCS8_KEY_DESC, "PrivateKeyAlgorithm"), "1.3.101.110");
  const TBytes edPublic = ArmourBody(ExportText(*ed, true, kfPEM));
  const TBytes xPublic = ArmourBody(ExportText(*x, true, kfPEM));
  EXPECT_EQ(oidOf(edPublic, asn1_EC_PUBLIC_KEY_DESC, "Algorithm"), "1.3.101.112");
  EXPECT_EQ(oidOf(xPublic, asn1_EC_PUBLIC_KEY_DESC, "Algorithm"), "1.3.101.110");
  // Both come back as what they are.
  for (TJxKey* k : {ed.get(), x.get()}) {
    TJxKey& key = *k;
    auto back = ImportText(ExportText(key, false, kfPKCS8));
    EXPECT_TRUE(back->IsEqual(&key));
    auto pub = ImportText(ExportText(key, true, kfPEM));
    EXPECT_TRUE(pub->IsEqual(&key));
  }
  EXPECT_FALSE(ImportText(ExportText(*x, true, kfPEM))->IsEqual(ed.get()));

  // The older identifier 1.3.101.100: X25519 unless its parameters say 2.
  TJxASN1Compiler spki;
  ASSERT_TRUE(spki.Parse(asn1_EC_PUBLIC_KEY_DESC, edPublic));
  const TBytes value = spki.GetLexem("SubjectPublicKey")->GetAsBytes();
  const auto curve25519 = [&](const TBytes& parameters) {
    TJxASN1Compiler asn;
    asn.Compile(asn1_EC_PUBLIC_KEY_DESC);
    asn.GetLexem("Algorithm")->GetItem("Algorithm")->SetAsOID("1.3.101.100");
    if (!parameters.empty()) asn.GetLexem("Parameters")->SetEncodedValue(parameters);
    asn.GetLexem("SubjectPublicKey")->SetAsBytes(value);
    return ImportText(Armour("PUBLIC KEY", asn.Encode()));
  };
  EXPECT_TRUE(curve25519({0x0A, 0x01, 0x02})->IsEqual(ed.get()));
  const auto asX = curve25519({});
  const auto* mode = dynamic_cast<const TJxECCryptographyX25519*>(asX->GetECCryptography().get());
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->Mode, TJxECCryptographyX25519::kModeX25519);
  EXPECT_EQ(CodeOf([&] { curve25519({0x0A, 0x01, 0x03}); }), seUnknownECParametersFormat);

  // X25519 keys have no SSH form.
  EXPECT_EQ(CodeOf([&] { TJxKeyUtils::GetSSHPublicKeyBlob(*x); }), seNotCompatibleFormatWithECKey);
  EXPECT_EQ(CodeOf([&] { ExportText(*x, true, kfDefault); }), seNotCompatibleFormatWithECKey);
  EXPECT_EQ(CodeOf([&] { ExportText(*x, true, kfIETF); }), seNotCompatibleFormatWithECKey);
  // Its traditional private form is PKCS#8, protected with a passphrase.
  EXPECT_NE(ExportText(*x, false, kfDefault).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  const std::string protectedX = ExportText(*x, false, kfPEM, kKeyFilesPassword);
  EXPECT_NE(protectedX.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(ImportText(protectedX, kKeyFilesPassword)->IsEqual(x.get()));
}

TEST(KeyFileImport, CertificateKeysAndByteFormats) {
  // The certificate routines take the SubjectPublicKey contents and the
  // algorithm parameters of a SubjectPublicKeyInfo.
  const auto spkiParts = [](TJxKey& key, TBytes& bits, TBytes& parameters) {
    TBytes der = ArmourBody(ExportText(key, true, kfPEM));
    TJxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_EC_PUBLIC_KEY_DESC, der));
    bits = asn.GetLexem("SubjectPublicKey")->GetAsBytes();
    TJxLexemInfo* p = asn.GetLexem("Parameters");
    parameters = p->IsNull() ? TBytes() : p->GetEncodedValue();
  };
  TBytes bits, parameters;
  auto ec = ECKey(TJxECName::secp521r1);
  spkiParts(*ec, bits, parameters);
  TJxKey fromCertificate;
  fromCertificate.ImportECFromCertificate(bits, parameters);
  EXPECT_TRUE(fromCertificate.IsEqual(ec.get()));
  auto ed = Ed25519Key();
  spkiParts(*ed, bits, parameters);
  fromCertificate.ImportCurve25519Public(bits, TJxECCryptographyX25519::kModeEd25519);
  EXPECT_TRUE(fromCertificate.IsEqual(ed.get()));
  // A DSA key: Y as an INTEGER, P, Q and G as a SEQUENCE.
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  TBytes p8;
  dsa->ExportToPKCS8(p8);
  TJxASN1Compiler pkcs8;
  ASSERT_TRUE(pkcs8.Parse(asn1_PKCS8_KEY_DESC, p8));
  TJxASN1Compiler y;
  y.Compile(asn1_DSA_CERT_PUBLIC_KEY_DESC);
  y.GetRoot()->SetAsBigInteger(dsa->GetDSAParameters().Y->GetBytes());
  fromCertificate.ImportDSAFromCertificate(y.Encode(), pkcs8.GetLexem("Parameters")->GetEncodedValue());
  EXPECT_TRUE(fromCertificate.IsEqual(dsa.get()));
  EXPECT_FALSE(fromCertificate.GetIsPrivate());
  EXPECT_EQ(CodeOf([&] { fromCertificate.ImportDSAFromCertificate({0x05, 0x00}, {}); }), seBrokenKey);

  // ImportFromBytes: traditional DER of a given algorithm, PKCS#8.
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  TBytes der;
  rsa->ExportToASN1(true, {}, TJxSymmetricAlgorithm::saAES256_cbc, der);
  TJxKey k;
  TJxKeyUtils::ImportKey(k, der, kdASN1, true, TJxAsymmetricAlgorithm::aaRSA);
  EXPECT_TRUE(k.IsEqual(rsa.get()));
  EXPECT_EQ(CodeOf([&] { k.ImportFromBytes(der, kdASN1, false, TJxAsymmetricAlgorithm::aaRSA); }), seBrokenKey);
  k.ImportFromBytes(p8, kdPKCS8);
  EXPECT_TRUE(k.IsEqual(dsa.get()));
  EXPECT_TRUE(k.GetIsPrivate());
}

// A stored-item envelope stand-in: "ENVELOPE" followed by an SSH blob.
bool FakeEnvelope(MemoryStream& stream, TJxKey& key) {
  TBytes rest(static_cast<size_t>(stream.Length() - stream.Position()));
  stream.Read(rest, 0, static_cast<int64_t>(rest.size()));
  const std::string magic = "ENVELOPE";
  if (rest.size() < magic.size() || std::string(rest.begin(), rest.begin() + 8) != magic) return false;
  key.ImportSSHBlob(TBytes(rest.begin() + 8, rest.end()));
  return true;
}

TEST(KeyFileImport, EnvelopeHook) {
  auto ed = Ed25519Key();
  const std::string magic = "ENVELOPE";
  TBytes data(magic.begin(), magic.end());
  const TBytes blob = TJxKeyUtils::GetSSHPublicKeyBlob(*ed);
  data.insert(data.end(), blob.begin(), blob.end());
  // The reader is process-wide and the storage installs its own: every
  // later test must find that one back, whatever this test's outcome.
  const TJxKey::TEnvelopeReader previous = TJxKey::SetEnvelopeReader(nullptr);
  struct TRestore {
    TJxKey::TEnvelopeReader reader;
    ~TRestore() { TJxKey::SetEnvelopeReader(reader); }
  } restore{previous};
  // Without a reader the bytes are no key.
  EXPECT_EQ(CodeOf([&] { ImportData(data); }), seBrokenKey);
  TJxKey::SetEnvelopeReader(&FakeEnvelope);
  // The reader gets the stream where the key began.
  TBytes prefixed(2 + data.size(), 'x');
  std::copy(data.begin(), data.end(), prefixed.begin() + 2);
  MemoryStream stream;
  stream.Write(prefixed, 0, static_cast<int64_t>(prefixed.size()));
  stream.SetPosition(2);
  TJxKey key;
  key.ImportFromStream(stream, "");
  EXPECT_TRUE(key.IsEqual(ed.get()));
  EXPECT_EQ(CodeOf([&] { ImportData(TBytes(40, 7)); }), seBrokenKey);
}

// --- export --------------------------------------------------------------------------------

TEST(KeyFileExport, OneLineAndArmourLayout) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  const TBytes blob = TJxKeyUtils::GetSSHPublicKeyBlob(*rsa);
  const TBytes b64 = TBase64::Encode(blob);
  EXPECT_EQ(ExportText(*rsa, true, kfDefault, {}, TJxSymmetricAlgorithm::saAES256_cbc, "me"),
            "ssh-rsa " + std::string(b64.begin(), b64.end()) + " me\n");
  EXPECT_EQ(ExportText(*rsa, true, kfDefault), "ssh-rsa " + std::string(b64.begin(), b64.end()) + " \n");

  // PEM encryption headers and padding.
  const std::string pem = ExportText(*rsa, false, kfPEM, kKeyFilesPassword, TJxSymmetricAlgorithm::saAES128_cbc);
  const auto lines = Lines(pem);
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
  ASSERT_EQ(lines[2].size(), std::string("DEK-Info: AES-128-CBC,").size() + 32);
  EXPECT_EQ(lines[2].substr(0, 22), "DEK-Info: AES-128-CBC,");
  EXPECT_EQ(lines[2].find_first_not_of("0123456789abcdef", 22), std::string::npos);
  EXPECT_EQ(lines[3], "");
  TBytes der;
  rsa->ExportToASN1(false, {}, TJxSymmetricAlgorithm::saAES256_cbc, der);
  const TBytes body = ArmourBody(pem);
  EXPECT_EQ(body.size() % 16, 0u);
  EXPECT_GT(body.size(), der.size());
  for (const auto& line : lines) EXPECT_LE(line.size(), 64u) << line;

  // kfIETF private lines hold 70 characters; a long comment is cut after 63
  // characters and a backslash.
  const std::string comment(100, 'c');
  const std::string ietf =
      ExportText(*rsa, false, kfIETF, kKeyFilesPassword, TJxSymmetricAlgorithm::saTripleDES_cbc, comment);
  const auto ietfLines = Lines(ietf);
  EXPECT_EQ(ietfLines[0], "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----");
  EXPECT_EQ(ietfLines[1], "Comment: " + comment.substr(0, 60) + "\\");
  EXPECT_EQ(ietfLines[2], comment.substr(60));
  EXPECT_EQ(ietfLines[3].size(), 70u);
  const auto pubLines = Lines(ExportText(*rsa, true, kfIETF, {}, TJxSymmetricAlgorithm::saAES256_cbc, comment));
  EXPECT_EQ(pubLines[1], "Comment: " + comment.substr(0, 54) + "\\");
  EXPECT_EQ(pubLines[2], comment.substr(54));
  EXPECT_EQ(pubLines[3].size(), 64u);
  EXPECT_EQ(pem.find('\r'), std::string::npos);

  // kfPKCS8DER is bare DER.
  const TBytes bare = ExportBytes(*rsa, false, kfPKCS8DER);
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(bare[0], 0x30);
  EXPECT_TRUE(ImportData(bare)->IsEqual(rsa.get()));

  // Ed25519 private keys take the OpenSSH form in the traditional formats.
  auto ed = Ed25519Key();
  EXPECT_EQ(Lines(ExportText(*ed, false, kfDefault))[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
}

TEST(KeyFileExport, EncryptedPKCS8NamesItsPRF) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  struct TCase {
    TJxSymmetricAlgorithm cipher;
    const char* prf;
    int keyLength;
    size_t saltLength;
  };
  const TCase kCases[] = {
      {TJxSymmetricAlgorithm::saAES256_cbc, "1.2.840.113549.2.9", 32, 16},
      {TJxSymmetricAlgorithm::saAES128_cbc, "1.2.840.113549.2.7", 16, 16},
      {TJxSymmetricAlgorithm::saTripleDES_cbc, "1.2.840.113549.2.7", 24, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prf);
    const std::string text = ExportText(*rsa, false, kfPKCS8Encrypted, kKeyFilesPassword, c.cipher);
    TJxASN1Compiler outer, params;
    ASSERT_TRUE(outer.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, ArmourBody(text)));
    ASSERT_TRUE(params.Parse(asn1_PBES2_PARAMS_DESC, outer.GetLexem("Parameters")->GetEncodedValue()));
    EXPECT_EQ(params.GetLexem("PrfAlgorithm")->GetAsOID(), c.prf);
    EXPECT_EQ(params.GetLexem("KeyLength")->GetAsInteger(), c.keyLength);
    EXPECT_EQ(params.GetLexem("Iters")->GetAsInteger(), 10000);
    EXPECT_EQ(params.GetLexem("Salt")->GetAsBytes().size(), c.saltLength);
    EXPECT_EQ(params.GetLexem("IV")->GetAsBytes().size(), c.saltLength);
    EXPECT_TRUE(ImportText(text, kKeyFilesPassword)->IsEqual(rsa.get()));
  }
  EXPECT_EQ(CodeOf([&] {
              ExportText(*rsa, false, kfPKCS8Encrypted, kKeyFilesPassword, TJxSymmetricAlgorithm::saAES256_ctr);
            }),
            seCipherNotSupported);
}

TEST(KeyFileExport, RefusalsWriteNothing) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  auto pub = PublicHalf(*rsa);
  auto ec = ECKey(TJxECName::secp256r1);
  TJxKey empty;
  using SA = TJxSymmetricAlgorithm;
  struct TCase {
    TJxKey* key;
    bool publicOnly;
    TJxKeyFormat format;
    const char* passphrase;
    SA cipher;
    const char* comment;
    TJxErrorCode code;
  };
  const TCase kCases[] = {
      {&empty, false, kfPEM, "", SA::saAES256_cbc, "", seKeyNotReady},
      {rsa.get(), true, kfPKCS8, "", SA::saAES256_cbc, "", seNotCompatibleFormatWithPublicKeyOnly},
      {rsa.get(), true, kfPKCS8DER, "", SA::saAES256_cbc, "", seNotCompatibleFormatWithPublicKeyOnly},
      {rsa.get(), true, kfPEM, "x", SA::saAES256_cbc, "", seNotCompatibleFormatWithPassphrase},
      {rsa.get(), false, kfPKCS8, "x", SA::saAES256_cbc, "", seNotCompatibleFormatWithPassphrase},
      {rsa.get(), false, kfPKCS8DER, "x", SA::saAES256_cbc, "", seNotCompatibleFormatWithPassphrase},
      {rsa.get(), false, kfPEM, "", SA::saAES256_cbc, "c", seNotCompatibleFormatWithComment},
      {pub.get(), false, kfPEM, "", SA::saAES256_cbc, "", seKeyNotPrivate},
      {ec.get(), false, kfIETF, "", SA::saTripleDES_cbc, "", seNotCompatibleFormatWithECKey},
      {rsa.get(), false, kfIETF, "x", SA::saAES128_cbc, "", seCipherNotSupported},
      {rsa.get(), false, kfPEM, "x", SA::saBlowfish_cbc, "", seCipherNotSupported},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    MemoryStream stream;
    EXPECT_EQ(CodeOf([&] { c.key->ExportTo(stream, c.publicOnly, c.passphrase, c.cipher, c.format, c.comment); }),
              c.code);
    EXPECT_EQ(stream.Length(), 0);
  }
  // A comment goes with public keys and ssh.com private keys.
  EXPECT_NO_THROW(ExportText(*rsa, false, kfIETF, {}, SA::saTripleDES_cbc, "c"));
}

TEST(KeyFileExport, PrivateKeyFilesAreOwnerOnly) {
  TempDir dir;
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  const std::string file = dir.File("key.pem");
  // An existing world-readable file is narrowed before the key goes in.
  WriteText(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  rsa->ExportToFile(file, false, {}, TJxSymmetricAlgorithm::saAES256_cbc, kfPEM);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ImportFile(file)->IsEqual(rsa.get()));
  const std::string pubFile = dir.File("key.pub");
  rsa->ExportToFile(pubFile, true, {}, TJxSymmetricAlgorithm::saAES256_cbc, kfDefault);
  EXPECT_TRUE(ImportFile(pubFile)->IsEqual(rsa.get()));
  EXPECT_THROW(ImportFile(dir.File("missing")), Exception);
}

// --- SSH forms -------------------------------------------------------------------------------

TEST(KeyFileSSH, BlobsAndOneLineKeys) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  const TBytes blob = TJxKeyUtils::GetSSHPublicKeyBlob(*rsa);
  TSSHDataReader r(blob);
  EXPECT_EQ(r.ReadString(), TBytes({'s', 's', 'h', '-', 'r', 's', 'a'}));
  const TJxRSAParameters p = rsa->GetRSAParameters();
  EXPECT_TRUE(r.ReadMPInt().IsEqual(*p.PubExp));
  EXPECT_TRUE(r.ReadMPInt().IsEqual(*p.PubMod));
  TJxKey back;
  TJxKeyUtils::ImportSSHPublicKeyBlob(back, blob);
  EXPECT_EQ(TJxKeyUtils::GetSSHPublicKeyBlob(back), blob);

  struct TCurveCase {
    TJxECName curve;
    const char* type;
    const char* name;
  };
  for (const auto& c : {TCurveCase{TJxECName::secp256r1, "ecdsa-sha2-nistp256", "nistp256"},
                        TCurveCase{TJxECName::secp256k1, "ecdsa-sha2-1.3.132.0.10", "1.3.132.0.10"}}) {
    auto ec = ECKey(c.curve);
    const TBytes b = TJxKeyUtils::GetSSHPublicKeyBlob(*ec);
    TSSHDataReader er(b);
    const TBytes type = er.ReadString(), name = er.ReadString();
    EXPECT_EQ(std::string(type.begin(), type.end()), c.type);
    EXPECT_EQ(std::string(name.begin(), name.end()), c.name);
    TJxKey k;
    k.ImportSSHPublicKeyBlob(b);
    EXPECT_TRUE(k.IsEqual(ec.get()));
  }

  // Leftover bytes, an unknown type, an unknown curve.
  TBytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(CodeOf([&] { back.ImportSSHPublicKeyBlob(longer); }), seBrokenKey);
  EXPECT_FALSE(back.Ready());
  TSSHDataStream unknown;
  unknown.WriteAString("ssh-foo");
  EXPECT_EQ(CodeOf([&] { back.ImportSSHPublicKeyBlob(unknown.ToBytes()); }), seInvalidPublicKeyAlgorithm);
  TSSHDataStream curve;
  curve.WriteAString("ecdsa-sha2-nistp999");
  curve.WriteAString("nistp999");
  curve.WriteString(TBytes{4});
  EXPECT_EQ(CodeOf([&] { back.ImportSSHPublicKeyBlob(curve.ToBytes()); }), seUnknownEllipticCurveId);

  // One-line Ed25519 keys: everything after the second space is the comment.
  auto ed = Ed25519Key();
  const std::string line = ExportText(*ed, true, kfDefault);
  const std::string twoFields = line.substr(0, line.size() - 2);  // no " \n"
  std::string comment = "x";
  EXPECT_TRUE(ImportText(twoFields, {}, &comment)->IsEqual(ed.get()));
  EXPECT_EQ(comment, "");
  ImportText(twoFields + " a b c\n", {}, &comment);
  EXPECT_EQ(comment, "a b c");
}

// An OpenSSH key file with the given private section fields.
// With rounds, protected by bcrypt (the section itself left as it is).
TBytes OpenSSHFile(const TBytes& publicBlob, const std::function<void(TSSHDataStream&)>& fields,
                   std::optional<uint32_t> rounds = std::nullopt) {
  TSSHDataStream section;
  section.WriteUInt32(7);
  section.WriteUInt32(7);
  fields(section);
  TBytes plain = section.ToBytes();
  for (uint8_t i = 1; plain.size() % 8 != 0; ++i) plain.push_back(i);
  TSSHDataStream out;
  const std::string magic("openssh-key-v1", 15);
  out.WriteBytes(TBytes(magic.begin(), magic.end()));
  if (rounds) {
    out.WriteAString("aes256-ctr");
    out.WriteAString("bcrypt");
    TSSHDataStream options;
    options.WriteString(TBytes(16, 1));
    options.WriteUInt32(*rounds);
    out.WriteString(options.ToBytes());
  } else {
    out.WriteAString("none");
    out.WriteAString("none");
    out.WriteString(TBytes());
  }
  out.WriteUInt32(1);
  out.WriteString(publicBlob);
  out.WriteString(plain);
  return out.ToBytes();
}

std::unique_ptr<TJxKey> ImportOpenSSHFile(const TBytes& file, const std::string& password = {}) {
  return ImportText(Armour("OPENSSH PRIVATE KEY", file), password);
}

TEST(KeyFileSSH, OpenSSHKeys) {
  auto ed = Ed25519Key();
  // Written without a passphrase: "none" twice, a section of whole blocks.
  const TBytes plainFile = ArmourBody(ExportText(*ed, false, kfPEM));
  TSSHDataReader r(plainFile);
  r.ReadBytes(15);
  EXPECT_EQ(r.ReadString(), TBytes({'n', 'o', 'n', 'e'}));
  EXPECT_EQ(r.ReadString(), TBytes({'n', 'o', 'n', 'e'}));
  EXPECT_TRUE(r.ReadString().empty());
  EXPECT_EQ(r.ReadUInt32(), 1u);
  r.ReadString();
  EXPECT_EQ(r.ReadString().size() % 16, 0u);
  EXPECT_TRUE(ImportOpenSSHFile(plainFile)->IsEqual(ed.get()));

  // A wrong password is the one wrong-password error.
  const std::string protectedText =
      ExportText(*ed, false, kfPEM, kKeyFilesPassword, TJxSymmetricAlgorithm::saAES256_ctr);
  EXPECT_TRUE(ImportText(protectedText, kKeyFilesPassword)->IsEqual(ed.get()));
  try {
    ImportText(protectedText, "wrong");
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seBrokenKey);
    EXPECT_STREQ(e.what(), TJxKey::WrongPasswordMessage());
  }
  EXPECT_EQ(CodeOf([&] { ImportText(protectedText); }), sePasswordNotSpecified);
  // The fixture ssh-keygen wrote with two rounds.
  EXPECT_TRUE(ImportFile(KeyFile("openssh-ed25519-aes256ctr.key"), kKeyFilesPassword)->GetIsPrivate());

  // An Ed25519 seed stored with another key's public value is refused,
  // whichever copy of the public value disagrees.
  auto other = Ed25519Key(0x11);
  const TBytes seed(32, 0x5A);
  const TBytes mine = ed->GetECPublicPoint(), theirs = other->GetECPublicPoint();
  const TBytes myBlob = TJxKeyUtils::GetSSHPublicKeyBlob(*ed), theirBlob = TJxKeyUtils::GetSSHPublicKeyBlob(*other);
  const auto edFile = [&](const TBytes& blob, const TBytes& value, const TBytes& half) {
    return OpenSSHFile(blob, [&](TSSHDataStream& s) {
      s.WriteAString("ssh-ed25519");
      s.WriteString(value);
      TBytes secret = seed;
      secret.insert(secret.end(), half.begin(), half.end());
      s.WriteString(secret);
      s.WriteAString("c");
    });
  };
  EXPECT_TRUE(ImportOpenSSHFile(edFile(myBlob, mine, mine))->IsEqual(ed.get()));
  EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(edFile(theirBlob, theirs, theirs)); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(edFile(myBlob, mine, theirs)); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(edFile(theirBlob, mine, mine)); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(edFile(myBlob, TBytes(31, 1), mine)); }), seWrongDataFormat);

  // bcrypt rounds: none, and more than a key file may ask, are refused
  // before any derivation.
  for (uint32_t rounds : {0u, 1u << 30}) {
    const TBytes file = OpenSSHFile(myBlob, [](TSSHDataStream& s) { s.WriteAString("ssh-ed25519"); }, rounds);
    EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(file, kKeyFilesPassword); }), seUnsupportedBCryptParameters) << rounds;
  }
  // More than one key.
  TBytes two = edFile(myBlob, mine, mine);
  two[15 + 4 + 4 + 4 + 4 + 4 + 3] = 2;  // the key count after three empty-ish strings
  EXPECT_EQ(CodeOf([&] { ImportOpenSSHFile(two); }), seWrongDataFormat);
}

TEST(KeyFileSSH, SshComKeys) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  TBytes data;
  rsa->ExportIETF(kKeyFilesPassword, data);
  TSSHDataReader r(data);
  EXPECT_EQ(r.ReadUInt32(), 0x3F6FF9EBu);
  EXPECT_EQ(r.ReadUInt32(), data.size());
  r.ReadString();
  EXPECT_EQ(r.ReadString(), TBytes({'3', 'd', 'e', 's', '-', 'c', 'b', 'c'}));
  EXPECT_EQ(r.ReadString().size() % 8, 0u);
  TJxKey back;
  back.ImportIETF(data, kKeyFilesPassword);
  EXPECT_TRUE(back.IsEqual(rsa.get()));
  EXPECT_EQ(CodeOf([&] { back.ImportIETF(data, "wrong"); }), seBrokenKey);
  TBytes ec;
  EXPECT_EQ(CodeOf([&] { ECKey(TJxECName::secp256r1)->ExportIETF("", ec); }), seNotCompatibleFormatWithECKey);
  // puttygen's files, plain DSA and protected RSA.
  std::string comment;
  EXPECT_TRUE(ImportData(ReadBytes(KeyFile("sshcom-dsa.key")), {}, &comment)->GetIsPrivate());
  EXPECT_EQ(comment, "\"putty dsa\"");
  EXPECT_TRUE(ImportFile(KeyFile("sshcom-rsa-3des.key"), kKeyFilesPassword)->GetIsPrivate());
  EXPECT_EQ(CodeOf([&] { ImportFile(KeyFile("sshcom-rsa-3des.key")); }), sePasswordNotSpecified);
}

TEST(KeyFileSSH, PuTTYFiles) {
  std::string comment;
  auto v2 = ImportData(ReadBytes(KeyFile("putty-rsa-v2.ppk")), {}, &comment);
  EXPECT_EQ(comment, "putty rsa");
  EXPECT_TRUE(ImportFile(KeyFile("putty-rsa-v2.ppk"), "any")->IsEqual(v2.get()));
  EXPECT_TRUE(ImportFile(KeyFile("putty-ed25519-v2-aes.ppk"), kKeyFilesPassword)->GetIsPrivate());
  EXPECT_EQ(CodeOf([&] { ImportFile(KeyFile("putty-ed25519-v2-aes.ppk"), "wrong"); }), seBrokenKey);
  EXPECT_TRUE(ImportFile(KeyFile("putty-ed25519-v3-argon2id.ppk"), kKeyFilesPassword)->GetIsPrivate());
  EXPECT_EQ(CodeOf([&] { ImportFile(KeyFile("putty-ed25519-v3-argon2id.ppk")); }), sePasswordNotSpecified);
  EXPECT_EQ(CodeOf([&] { ImportFile(KeyFile("putty-ed25519-v3-argon2id.ppk"), "wrong"); }), seBrokenKey);

  const std::string v3 = ReadText(KeyFile("putty-ed25519-v3-argon2id.ppk"));
  const auto edit = [&](const std::string& text, const std::string& from, const std::string& to) {
    std::string out = text;
    const size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  // Costs beyond the library's Argon2 ceilings are refused before any
  // memory is taken; another key derivation is unknown.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"Argon2-Memory: 256", "Argon2-Memory: 2097152"},
                                  {"Argon2-Passes: 2", "Argon2-Passes: 100000"},
                                  {"Argon2-Parallelism: 1", "Argon2-Parallelism: 1000"},
                                  {"Argon2-Passes: 2", "Argon2-Passes: many"},
                                  {"Key-Derivation: Argon2id", "Key-Derivation: scrypt"}}) {
    EXPECT_EQ(CodeOf([&] { ImportText(edit(v3, from, to), kKeyFilesPassword); }), seUnsupportedKeyEncryption) << to;
  }
  // The MAC covers the header fields: a changed comment is a broken file.
  const std::string plain = ReadText(KeyFile("putty-ecdsa-v3.ppk"));
  EXPECT_EQ(CodeOf([&] { ImportText(edit(plain, "Comment: putty ecdsa", "Comment: changed")); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportText(edit(plain, "Public-Lines: ", "Public-Lines: 0 ")); }), seBrokenKey);
  EXPECT_EQ(CodeOf([&] { ImportText(edit(plain, "Private-Lines: 1", "Private-Lines: 100")); }), seBrokenKey);
  try {
    ImportText(edit(plain, "ecdsa-sha2-nistp256", "ssh-foo"));
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seUnknownAlgorithm);
    EXPECT_STREQ(e.what(), "Unknown algorithm ssh-foo");
  }
  EXPECT_TRUE(ImportFile(KeyFile("putty-dsa-v3.ppk"))->GetIsPrivate());
}

// --- Microsoft key blobs ----------------------------------------------------------------------

TEST(KeyFileMSBlob, LayoutsAndErrors) {
  auto rsa = LoadRSAKey("keys/rsa2048.pem");
  const TBytes blob = TJxKeyUtils::ExportMicrosoftKeyBlob(*rsa);
  ASSERT_EQ(blob.size(), 1172u);
  EXPECT_EQ(ToHex(TBytes(blob.begin(), blob.begin() + 20)), "0702000000a40000525341320008000001000100");
  TJxKey back;
  TJxKeyUtils::ImportMicrosoftKeyBlob(back, blob);
  EXPECT_TRUE(back.GetIsPrivate());
  EXPECT_TRUE(back.IsEqual(rsa.get()));
  auto dsa = PublicHalf(*LoadDSAKey("keys/dsa1024.pem"));
  const TBytes dss = TJxKeyUtils::ExportMicrosoftKeyBlob(*dsa);
  ASSERT_EQ(dss.size(), 444u);
  EXPECT_EQ(ToHex(TBytes(dss.end() - 24, dss.end() - 20)), "ffffffff");
  TJxKeyUtils::ImportMicrosoftKeyBlob(back, dss);
  EXPECT_TRUE(back.IsEqual(dsa.get()));
  auto dsaPrivate = LoadDSAKey("keys/dsa1024.pem");
  TJxKeyUtils::ImportMicrosoftKeyBlob(back, TJxKeyUtils::ExportMicrosoftKeyBlob(*dsaPrivate));
  EXPECT_TRUE(back.GetIsPrivate());
  EXPECT_TRUE(back.IsEqual(dsaPrivate.get()));

  TBytes wrongType = blob;
  wrongType[0] = 6;  // "RSA2" in a public blob
  TBytes wrongAlgorithm = blob;
  wrongAlgorithm[5] = 0x66;
  TBytes unknownType = blob;
  unknownType[0] = 5;
  struct TCase {
    TBytes data;
    TJxErrorCode code;
  };
  const TCase kCases[] = {
      {wrongType, seBrokenKey},
      {TBytes(blob.begin(), blob.begin() + 15), seBrokenKey},
      {unknownType, seWrongDataFormat},
      {wrongAlgorithm, seWrongDataFormat},
      {TBytes(blob.begin(), blob.end() - 1), seInvalidInputArgs},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CodeOf([&] { TJxKeyUtils::ImportMicrosoftKeyBlob(back, c.data); }), c.code);
    EXPECT_FALSE(back.Ready());
  }
  EXPECT_EQ(CodeOf([] { TJxKeyUtils::ExportMicrosoftKeyBlob(*ECKey(TJxECName::secp256r1)); }),
            seNotCompatibleFormatWithECKey);
  TJxKey empty;
  EXPECT_EQ(CodeOf([&] { TJxKeyUtils::ExportMicrosoftKeyBlob(empty); }), seKeyNotReady);
  EXPECT_EQ(CodeOf([&] { empty.ImportFromBytes(blob, static_cast<TJxKeyDataFormat>(2)); }), seWrongDataFormat);
  empty.ImportFromBytes(blob, kdMSBlob);
  EXPECT_TRUE(empty.IsEqual(rsa.get()));
}

}  // namespace
