// The PKCS#12 reader: every form `openssl pkcs12 -export` writes (default,
// -legacy, 3DES, without MAC, SHA-512 MAC, 1000 iterations, an empty
// password), the PKCS#12 files of python3-cryptography-vectors checked
// against what python3-cryptography reads from them, wrong passwords, the
// import into storages (friendly names that would leave a folder replaced,
// equal items added once), the public-key forms without CMS, hand-made
// structures (nesting, unknown MAC digest, version), and a mutation loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "pki/JxPKCS12.h"
#include "pki/StorageTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

constexpr const char* kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/pkcs12";

std::unique_ptr<TJxPKCS12Processor> Read(const std::string& path, std::string_view password) {
  auto reader = std::make_unique<TJxPKCS12Processor>();
  reader->ImportFromFile(path, password);
  return reader;
}

TJxCertificate* CertificateOf(const TJxPKCS12Bag& bag) { return static_cast<TJxCertificate*>(bag.Item.get()); }
TJxKey* KeyOf(const TJxPKCS12Bag& bag) { return static_cast<TJxKey*>(bag.Item.get()); }

// DER pieces for hand-made structures.
TBytes Element(uint8_t tag, std::initializer_list<TBytes> parts) {
  TBytes content;
  for (const TBytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  return TJxASN1Writer::WriteElement(tag, content);
}
TBytes OidDer(std::string_view dotted) { return TJxASN1Writer::WriteElement(0x06, TJxASN1Writer::WriteOID(dotted)); }
TBytes Integer(int64_t v) { return TJxASN1Writer::WriteElement(0x02, TJxASN1Writer::WriteInteger(v)); }
TBytes Octets(const TBytes& b) { return TJxASN1Writer::WriteElement(0x04, b); }
TBytes Seq(std::initializer_list<TBytes> parts) { return Element(0x30, parts); }
TBytes Tag0(std::initializer_list<TBytes> parts) { return Element(0xA0, parts); }
TBytes ContentInfo(std::string_view type, const TBytes& content) { return Seq({OidDer(type), Tag0({content})}); }
TBytes Pfx(const TBytes& authSafe, int version = 3) { return Seq({Integer(version), authSafe}); }
// A PFX of type data holding the SafeContents given, unencrypted, no MAC.
TBytes DataPfx(const TBytes& safeContents) {
  return Pfx(ContentInfo("1.2.840.113549.1.7.1", Octets(Seq({ContentInfo("1.2.840.113549.1.7.1", Octets(safeContents))}))));
}
TBytes CertBag(const TBytes& der) {
  return Seq(
      {OidDer("1.2.840.113549.1.12.10.1.3"), Tag0({Seq({OidDer("1.2.840.113549.1.9.22.1"), Tag0({Octets(der)})})})});
}
TBytes NestedBag(const TBytes& safeContents) {
  return Seq({OidDer("1.2.840.113549.1.12.10.1.6"), Tag0({safeContents})});
}

class PKCS12 : public ::testing::Test {
 protected:
  void SetUp() override { ZQ_REQUIRE_STORAGE_FIXTURES(); }
};

}  // namespace

TEST_F(PKCS12, EveryOpensslExportForm) {
  std::unique_ptr<TJxKey> leafKey = ImportFile(Fixture("leaf.key"));
  const TBytes leafDer = LoadCertificate(Fixture("leaf.pem"))->GetRawData();
  const TBytes caDer = LoadCertificate(Fixture("ca.pem"))->GetRawData();
  struct Form {
    const char* name;
    const char* password;
    bool mac;
  };
  for (const Form& f : {Form{"default", "secret", true}, Form{"legacy", "secret", true}, Form{"3des", "secret", true},
                        Form{"nomac", "secret", false}, Form{"sha512", "secret", true},
                        Form{"iter1000", "secret", true}, Form{"emptypass", "", true}}) {
    SCOPED_TRACE(f.name);
    const std::string path = Fixture(std::string("p12/") + f.name + ".p12");
    std::unique_ptr<TJxPKCS12Processor> r;
    ASSERT_NO_THROW(r = Read(path, f.password));
    EXPECT_EQ(r->IntegrityChecked(), f.mac);
    ASSERT_EQ(r->KeyBags.size(), 1u);
    EXPECT_TRUE(KeyOf(*r->KeyBags[0])->GetIsPrivate());
    EXPECT_TRUE(KeyOf(*r->KeyBags[0])->IsEqual(leafKey.get()));
    EXPECT_EQ(r->KeyBags[0]->FriendlyName, "storage leaf");
    ASSERT_EQ(r->CertificateBags.size(), 2u);
    TJxCertificate* leaf = CertificateOf(*r->CertificateBags[0]);
    TJxCertificate* ca = CertificateOf(*r->CertificateBags[1]);
    EXPECT_EQ(leaf->GetRawData(), leafDer);
    EXPECT_EQ(ca->GetRawData(), caDer);
    EXPECT_EQ(r->CertificateBags[0]->FriendlyName, "storage leaf");
    EXPECT_EQ(r->CertificateBags[1]->FriendlyName, "");
    // The key went to its certificate, and to no other.
    EXPECT_TRUE(leaf->GetKey()->GetIsPrivate());
    EXPECT_FALSE(ca->GetKey()->GetIsPrivate());
    EXPECT_EQ(r->KeyBags[0]->LocalKeyId, r->CertificateBags[0]->LocalKeyId);
    // The key signs, and openssl's certificate check of that signature is
    // our own verify with the certificate.
    const TBytes data{1, 2, 3};
    EXPECT_TRUE(leaf->Verify(data, leaf->Sign(data, hkSHA256), hkSHA256));

    // A wrong password fails clearly: at the MAC, or without one, at the
    // first encrypted part.
    const int wrong = CodeOf([&] { Read(path, "wrong"); });
    if (f.mac)
      EXPECT_EQ(wrong, sePKCS12DataBroken);
    else
      EXPECT_TRUE(wrong == seWrongPKCS12Context || wrong == seBrokenKey) << wrong;
  }
  EXPECT_EQ(MessageOf([&] { Read(Fixture("p12/default.p12"), "wrong"); }), "PKCS #12 data is broken");

  // Certificates alone; an EC key with its certificate.
  std::unique_ptr<TJxPKCS12Processor> r = Read(Fixture("p12/nokeys.p12"), "secret");
  EXPECT_EQ(r->KeyBags.size(), 0u);
  EXPECT_EQ(r->CertificateBags.size(), 2u);
  r = Read(Fixture("p12/ec.p12"), "secret");
  ASSERT_EQ(r->KeyBags.size(), 1u);
  EXPECT_TRUE(KeyOf(*r->KeyBags[0])->IsEqual(ImportFile(Fixture("ec.key")).get()));
  EXPECT_TRUE(CertificateOf(*r->CertificateBags.at(0))->GetKey()->GetIsPrivate());
}

TEST_F(PKCS12, CryptographyVectorsReadAsPythonReadsThem) {
  if (!std::filesystem::exists(kVectors)) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(kVectors)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  auto passwordOf = [](const std::string& path) -> std::string {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.find("no-pwd") != std::string::npos || name == "no-password.p12") return "";
    if (name.rfind("cert-", 0) == 0 || name == "no-cert-key-aes256cbc.p12") return "cryptography";
    return "password";
  };
  std::string input;
  for (const std::string& f : files) {
    const std::string pw = passwordOf(f);
    input += f + "\t" + ToHex(TBytes(pw.begin(), pw.end())) + "\n";
  }
  TempDir dir;
  WriteFileBytes(dir.File("vectors.txt"), TBytes(input.begin(), input.end()));
  const CommandResult oracle = RunCommand("python3 tests/pki/pkcs12_oracle.py <" + dir.File("vectors.txt"));
  ASSERT_EQ(oracle.status, 0);
  std::vector<std::string> expected;
  for (size_t start = 0, end; (end = oracle.output.find('\n', start)) != std::string::npos; start = end + 1)
    expected.push_back(oracle.output.substr(start, end - start));
  ASSERT_EQ(expected.size(), files.size());

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    std::unique_ptr<TJxPKCS12Processor> r;
    ASSERT_NO_THROW(r = Read(files[i], passwordOf(files[i])));
    std::vector<std::string> names;
    for (const auto& bag : r->CertificateBags)
      names.push_back(ToHex(TBytes(bag->FriendlyName.begin(), bag->FriendlyName.end())));
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t k = 0; k < names.size(); ++k) joined += (k ? "," : "") + names[k];
    EXPECT_EQ(std::to_string(r->KeyBags.size()) + " " + std::to_string(r->CertificateBags.size()) + " " + joined,
              expected[i]);
    // A key that came with its certificate went to it.
    if (!r->KeyBags.empty() && !r->CertificateBags.empty()) {
      bool paired = false;
      for (const auto& bag : r->CertificateBags) paired |= CertificateOf(*bag)->GetKey()->GetIsPrivate();
      EXPECT_TRUE(paired);
    }
    if (!passwordOf(files[i]).empty()) {
      EXPECT_NE(CodeOf([&] { Read(files[i], "not it"); }), seSuccess);
    }
  }
}

TEST_F(PKCS12, ImportIntoStorages) {
  TJxMemoryStorage memory;
  std::unique_ptr<TJxPKCS12Processor> r = Read(Fixture("p12/default.p12"), "secret");
  memory.ImportFromPKCS12(*r);
  ASSERT_EQ(memory.GetKeys()->GetCount(), 1);
  EXPECT_EQ(memory.GetKeys()->GetName(0), "storage leaf");
  ASSERT_EQ(memory.GetCertificates()->GetCount(), 2);
  EXPECT_EQ(memory.GetCertificates()->GetName(0), "storage leaf");
  EXPECT_EQ(memory.GetCertificates()->GetName(1), "crt0");
  EXPECT_TRUE(memory.GetCertificates()->FindCertificate("storage leaf")->GetKey()->GetIsPrivate());
  EXPECT_EQ(r->KeyBags[0]->Item, nullptr);  // the storage took the items over

  // The same items again: nothing new. Other items whose names are taken
  // continue with the prefix.
  memory.ImportFromPKCS12(*Read(Fixture("p12/default.p12"), "secret"));
  EXPECT_EQ(memory.GetKeys()->GetCount(), 1);
  EXPECT_EQ(memory.GetCertificates()->GetCount(), 2);
  memory.ImportFromPKCS12(*Read(Fixture("p12/ec.p12"), "secret"));
  std::unique_ptr<TJxPKCS12Processor> ec = Read(Fixture("p12/ec.p12"), "secret");
  ec->KeyBags[0]->FriendlyName.clear();
  TJxMemoryStorage other;
  {
    auto k = ImportFile(Fixture("leaf.key"));
    k->SetName("key0");
    other.GetKeys()->Add(k.get());
    k.release();
  }
  other.ImportFromPKCS12(*ec);
  EXPECT_NE(other.GetKeys()->FindKey("key1"), nullptr);

  // Friendly names that would name files outside a folder are replaced.
  TempDir dir;
  TJxFileStorage folder;
  folder.SetPath(dir.File("items"));
  folder.SetPassword("pw");
  folder.ImportFromPKCS12(*Read(Fixture("p12/evil.p12"), "secret"));
  EXPECT_EQ(folder.GetKeys()->GetName(0), "key0");
  EXPECT_EQ(folder.GetCertificates()->GetName(0), "crt0");
  EXPECT_EQ(folder.GetCertificates()->GetName(1), "crt1");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
    files.push_back(e.path().lexically_relative(dir.Path()).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"items", "items/crt0.crt", "items/crt1.crt", "items/key0.key"}));
}

TEST_F(PKCS12, PublicKeyFormsAndHandMadeStructures) {
  const TBytes leafDer = LoadCertificate(Fixture("leaf.pem"))->GetRawData();
  std::unique_ptr<TJxCertificate> leaf = LoadCertificate(Fixture("leaf.pem"));
  auto import = [](const TBytes& der, TJxPKCS12Processor& r) { r.ImportFromBytes(der, "pw"); };
  TJxPKCS12Processor r;

  // The public-key forms need their certificates.
  const TBytes signedPfx = Pfx(ContentInfo("1.2.840.113549.1.7.2", Seq({Integer(1)})));
  EXPECT_EQ(CodeOf([&] { import(signedPfx, r); }), seCertificateSignNotSet);
  const TBytes envelopedPfx = Pfx(ContentInfo(
      "1.2.840.113549.1.7.1", Octets(Seq({ContentInfo("1.2.840.113549.1.7.3", Seq({Integer(0)}))}))));
  EXPECT_EQ(CodeOf([&] { import(envelopedPfx, r); }), seCertificateEncNotSet);

  // Nested safe-contents bags, read depth-first.
  const TBytes nested = DataPfx(Seq({NestedBag(Seq({NestedBag(Seq({CertBag(leafDer)}))})), CertBag(leafDer)}));
  import(nested, r);
  EXPECT_EQ(r.CertificateBags.size(), 2u);
  EXPECT_FALSE(r.IntegrityChecked());
  import(nested, r);  // a second import starts afresh
  EXPECT_EQ(r.CertificateBags.size(), 2u);
  TBytes deep = Seq({CertBag(leafDer)});
  for (int i = 0; i < 40; ++i) deep = Seq({NestedBag(deep)});
  EXPECT_EQ(CodeOf([&] { import(DataPfx(deep), r); }), seWrongPKCS12Context);

  // Version, content type, bag value type, garbage.
  const TBytes safe = Octets(Seq({ContentInfo("1.2.840.113549.1.7.1", Octets(Seq({CertBag(leafDer)})))}));
  EXPECT_EQ(CodeOf([&] { import(Pfx(ContentInfo("1.2.840.113549.1.7.1", safe), 2), r); }), seWrongPKCS12Context);
  EXPECT_EQ(CodeOf([&] { import(Pfx(ContentInfo("1.2.840.113549.1.7.5", safe)), r); }), seWrongPKCS12Context);
  const TBytes sdsi = Seq({OidDer("1.2.840.113549.1.12.10.1.3"),
                           Tag0({Seq({OidDer("1.2.840.113549.1.9.22.99"), Tag0({Octets(leafDer)})})})});
  EXPECT_EQ(CodeOf([&] { import(DataPfx(Seq({sdsi})), r); }), seWrongPKCS12Context);
  EXPECT_EQ(CodeOf([&] { import(TBytes{0x30, 0x03, 0x02, 0x01}, r); }), seWrongPKCS12Context);
  EXPECT_EQ(CodeOf([&] { import(TBytes{}, r); }), seWrongPKCS12Context);

  // A MAC digest this library does not know.
  TBytes p12 = ReadFileBytes(Fixture("p12/sha512.p12"));
  const TBytes sha512 = TJxASN1Writer::WriteOID("2.16.840.1.101.3.4.2.3");
  auto at = std::search(p12.begin(), p12.end(), sha512.begin(), sha512.end());
  ASSERT_NE(at, p12.end());
  at[sha512.size() - 1] = 0x7F;
  EXPECT_EQ(CodeOf([&] { import(p12, r); }), seUnknownHashAlgorithm);
}

TEST_F(PKCS12, PublicKeyFormsMadeWithOpensslCms) {
  TempDir dir;
  std::unique_ptr<TJxKey> leafKey = ImportFile(Fixture("leaf.key"));
  TBytes pkcs8;
  leafKey->ExportToPKCS8(pkcs8);
  const TBytes caDer = LoadCertificate(Fixture("ca.pem"))->GetRawData();
  const TBytes safeContents = Seq({Seq({OidDer("1.2.840.113549.1.12.10.1.1"), Tag0({pkcs8})}), CertBag(caDer)});

  // A signed authenticated safe: public-key integrity.
  WriteFileBytes(dir.File("authsafe.der"),
                 Seq({ContentInfo("1.2.840.113549.1.7.1", Octets(safeContents))}));
  ASSERT_EQ(RunCommand("openssl cms -sign -binary -nodetach -in " + dir.File("authsafe.der") + " -signer " +
                       Fixture("leaf.pem") + " -inkey " + Fixture("leaf.key") + " -outform DER -out " +
                       dir.File("signed.der") + " 2>&1")
                .status,
            0);
  const TBytes signedPfx = Pfx(ReadFileBytes(dir.File("signed.der")));
  std::unique_ptr<TJxCertificate> signer = LoadCertificate(Fixture("leaf.pem"));
  TJxPKCS12Processor r;
  r.CertificateSign = signer.get();
  r.ImportFromBytes(signedPfx, "");
  EXPECT_TRUE(r.IntegrityChecked());
  ASSERT_EQ(r.KeyBags.size(), 1u);
  EXPECT_TRUE(KeyOf(*r.KeyBags[0])->IsEqual(leafKey.get()));
  ASSERT_EQ(r.CertificateBags.size(), 1u);
  EXPECT_EQ(CertificateOf(*r.CertificateBags[0])->GetRawData(), caDer);
  // Another certificate is not the signer.
  std::unique_ptr<TJxCertificate> other = LoadCertificate(Fixture("ca.pem"));
  r.CertificateSign = other.get();
  EXPECT_NE(CodeOf([&] { r.ImportFromBytes(signedPfx, ""); }), seSuccess);
  // A damaged signature is refused.
  TBytes damaged = signedPfx;
  damaged[damaged.size() - 10] ^= 0x01;
  r.CertificateSign = signer.get();
  EXPECT_NE(CodeOf([&] { r.ImportFromBytes(damaged, ""); }), seSuccess);

  // An enveloped part: public-key privacy, opened with the recipient's key.
  WriteFileBytes(dir.File("safe.der"), safeContents);
  ASSERT_EQ(RunCommand("openssl cms -encrypt -binary -aes256 -in " + dir.File("safe.der") + " -outform DER -out " +
                       dir.File("enveloped.der") + " " + Fixture("leaf.pem") + " 2>&1")
                .status,
            0);
  const TBytes envelopedPfx =
      Pfx(ContentInfo("1.2.840.113549.1.7.1", Octets(Seq({ReadFileBytes(dir.File("enveloped.der"))}))));
  std::unique_ptr<TJxCertificate> recipient = LoadCertificate(Fixture("leaf.pem"));
  recipient->GetKey()->Assign(*leafKey);
  TJxPKCS12Processor e;
  e.CertificateEnc = recipient.get();
  e.ImportFromBytes(envelopedPfx, "");
  EXPECT_FALSE(e.IntegrityChecked());
  EXPECT_EQ(e.KeyBags.size(), 1u);
  ASSERT_EQ(e.CertificateBags.size(), 1u);
  EXPECT_EQ(CertificateOf(*e.CertificateBags[0])->GetRawData(), caDer);
  // A certificate that is not a recipient cannot open it.
  std::unique_ptr<TJxCertificate> stranger = LoadCertificate(Fixture("ec.pem"));
  e.CertificateEnc = stranger.get();
  EXPECT_NE(CodeOf([&] { e.ImportFromBytes(envelopedPfx, ""); }), seSuccess);
}

TEST_F(PKCS12, ReaderFuzz) {
  for (const char* name : {"fuzz", "fuzznomac"}) {
    const TBytes seed = ReadFileBytes(Fixture(std::string("p12/") + name + ".p12"));
    Fuzz(name, seed,
         {seWrongPKCS12Context, sePKCS12DataBroken, seUnknownHashAlgorithm, seBrokenKey, seWrongCertContext,
          seWrongDataFormat, seUnsupportedKeyEncryption, sePasswordNotSpecified, seCipherNotSupported,
          seInvalidPublicKeyAlgorithm, seUnknownEllipticCurveId, seUnknownECParametersFormat,
          seUnsupportedECParameters, seWrongECPointFormat},
         [](const TBytes& input) {
           TJxPKCS12Processor r;
           r.ImportFromBytes(input, "secret");
         },
         600);
  }
}

TEST_F(PKCS12, SafeContentsFuzz) {
  std::unique_ptr<TJxKey> leafKey = ImportFile(Fixture("leaf.key"));
  TBytes pkcs8;
  leafKey->ExportToPKCS8(pkcs8);
  const TBytes leafDer = LoadCertificate(Fixture("leaf.pem"))->GetRawData();
  auto crl = std::make_unique<TJxCRL>();
  crl->ImportFromFile(Fixture("ca.crl"));
  const TBytes attributes =
      Element(0x31, {Seq({OidDer("1.2.840.113549.1.9.20"),
                          Element(0x31, {TJxASN1Writer::WriteElement(0x1E, TBytes{0, 'k', 0, 'e', 0, 'y'})})}),
                     Seq({OidDer("1.2.840.113549.1.9.21"), Element(0x31, {Octets({1, 2, 3})})})});
  const TBytes seed = Seq({
      Seq({OidDer("1.2.840.113549.1.12.10.1.1"), Tag0({TBytes(pkcs8)}), attributes}),
      CertBag(leafDer),
      Seq({OidDer("1.2.840.113549.1.12.10.1.4"),
           Tag0({Seq({OidDer("1.2.840.113549.1.9.23.1"), Tag0({Octets(crl->GetRawData())})})})}),
      Seq({OidDer("1.2.840.113549.1.12.10.1.5"), Tag0({Seq({OidDer("1.2.3.4"), Tag0({Octets({9, 9})})})})}),
      NestedBag(Seq({CertBag(leafDer)})),
  });
  TJxPKCS12Processor r;
  r.ParseSafeContents(seed, "");
  ASSERT_EQ(r.KeyBags.size(), 1u);
  EXPECT_EQ(r.KeyBags[0]->FriendlyName, "key");
  EXPECT_EQ(r.KeyBags[0]->LocalKeyId, (TBytes{1, 2, 3}));
  EXPECT_EQ(r.CertificateBags.size(), 2u);
  EXPECT_EQ(r.CRLBags.size(), 1u);
  ASSERT_EQ(r.SecretBags.size(), 1u);
  EXPECT_EQ(r.SecretBags[0]->SecretTypeId, "1.2.3.4");
  EXPECT_EQ(r.SecretBags[0]->SecretValue, (TBytes{9, 9}));
  Fuzz("safe contents", seed,
       {seWrongPKCS12Context, seBrokenKey, seWrongCertContext, seWrongCRLContext, seWrongDataFormat,
        seInvalidPublicKeyAlgorithm, seUnknownEllipticCurveId, seUnknownECParametersFormat, seUnsupportedECParameters,
        seWrongECPointFormat},
       [](const TBytes& input) {
         TJxPKCS12Processor p;
         p.ParseSafeContents(input, "");
       },
       800);
}
