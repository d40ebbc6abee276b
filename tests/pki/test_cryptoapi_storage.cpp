// The system certificate store stand-in behind the storage contract: the
// "Root" store lists every certificate of the system's CA bundle and cannot
// be changed; "CA" and "MY" are shared in-memory stores; file stores over
// PEM and DER bundles written back through the storage; key containers in
// memory; registry stores, unknown providers, users and CRLs refused; and a
// mutation loop over the bundle reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/MutationFuzz.h"
#include "common/PemBundle.h"
#include "pki/JxCryptoAPIStorage.h"
#include "pki/StorageTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

class CryptoAPIStorage : public ::testing::Test {
 protected:
  void SetUp() override { ZQ_REQUIRE_STORAGE_FIXTURES(); }
  TempDir dir_;
};

std::unique_ptr<TJxCryptoAPIStorage> FileStore(const std::string& path, bool readOnly = false) {
  auto s = std::make_unique<TJxCryptoAPIStorage>();
  s->SetCertProviderType(TJxCertProviderType::ptFile);
  s->SetReadOnly(readOnly);
  s->SetCertStoreName(path);
  return s;
}

}  // namespace

TEST_F(CryptoAPIStorage, RootListsTheWholeSystemBundle) {
  if (!std::filesystem::exists(kSystemCaBundle)) GTEST_SKIP() << "no system CA bundle";
  const std::vector<TBytes> blocks = LoadPemBlocks(kSystemCaBundle);
  ASSERT_GT(blocks.size(), 10u);
  TJxCryptoAPIStorage* root = SystemRootStore();
  ASSERT_NE(root, nullptr);
  TJxCertificateList* list = root->GetCertificates();
  ASSERT_EQ(list->GetCount(), static_cast<int>(blocks.size()));
  for (int i = 0; i < list->GetCount(); ++i) EXPECT_EQ(list->GetCertificate(i)->GetRawData(), blocks[i]);
  // Listed by subject text; a root found by its subject name.
  TJxCertificate* first = list->GetCertificate(0);
  EXPECT_EQ(list->GetName(0), first->GetSubject());
  EXPECT_EQ(list->FindCertificateBySubject(first->GetSubjectName()), first);

  // Read-only, whatever the storage's own flag says.
  EXPECT_EQ(CodeOf([&] { AddTo(list, LoadCertificate(Fixture("ca.pem")), "mine"); }), seChangingReadOnlyStorage);
  EXPECT_EQ(CodeOf([&] { list->Remove(first); }), seChangingReadOnlyStorage);
  EXPECT_EQ(CodeOf([&] { root->ClearStorage(); }), seChangingReadOnlyStorage);
  EXPECT_EQ(root->GetCertificates()->GetCount(), static_cast<int>(blocks.size()));
  EXPECT_NE(SystemCAStore(), nullptr);
}

TEST_F(CryptoAPIStorage, ThreadsShareTheSystemStores) {
  // TLS handshakes on several threads look up anchors while the caller's
  // thread adds certificates to a shared system store.
  const TBytes caDer = LoadCertificate(Fixture("ca.pem"))->GetRawData();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &caDer] {
      for (int i = 0; i < 20; ++i) {
        TJxCertificateList* roots = SystemRootStore()->GetCertificates();
        if (roots->GetCount() > 0) roots->FindCertificateBySubject(roots->GetCertificate(0)->GetSubjectName());
        TJxCryptoAPIStorage mine;
        mine.SetCertStoreName("Threads");
        if (t == 0 && i == 0) {
          auto c = std::make_unique<TJxCertificate>();
          c->SetRawData(caDer);
          AddTo(mine.GetCertificates(), std::move(c), "shared");
        }
        mine.GetCertificates()->GetCount();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  TJxCryptoAPIStorage check;
  check.SetCertStoreName("Threads");
  EXPECT_EQ(check.GetCertificates()->GetCount(), 1);
}

TEST_F(CryptoAPIStorage, RootFromAnotherBundleKeepsRootsSharingASubject) {
  // Two certificates with one subject (the CA and a copy re-signed with
  // another serial) and the leaf.
  const std::string bundle = dir_.File("bundle.pem");
  const std::string again = dir_.File("again.pem");
  ASSERT_EQ(RunCommand("openssl req -x509 -new -key " + Fixture("ca.key") +
                       " -subj '/O=Storage Test/CN=Storage Test CA' -days 10 -set_serial 77 -out " + again +
                       " 2>/dev/null")
                .status,
            0);
  const std::string text = ReadText(Fixture("ca.pem")) + ReadText(again) + ReadText(Fixture("leaf.pem"));
  WriteFileBytes(bundle, TBytes(text.begin(), text.end()));
  const std::string old = SystemRootBundle();
  SetSystemRootBundle(bundle);
  TJxCryptoAPIStorage root;
  root.SetCertStoreName("ROOT");  // store names compare without case
  TJxCertificateList* list = root.GetCertificates();
  EXPECT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetName(0), "Storage Test CA");
  EXPECT_EQ(list->GetName(1), "Storage Test CA");
  EXPECT_NE(list->GetCertificate(0)->GetRawData(), list->GetCertificate(1)->GetRawData());
  EXPECT_EQ(list->FindCertificate("storage.test")->GetSubject(), "storage.test");
  SetSystemRootBundle(old);
}

TEST_F(CryptoAPIStorage, SharedMemoryStoresAndKeyContainers) {
  TJxCryptoAPIStorage my;  // "MY" by default
  EXPECT_EQ(my.CertStoreName(), "MY");
  std::unique_ptr<TJxCertificate> leaf = LoadCertificate(Fixture("leaf.pem"));
  leaf->GetKey()->Assign(*ImportFile(Fixture("leaf.key")));
  AddTo(my.GetCertificates(), std::move(leaf), "my leaf");
  EXPECT_EQ(CodeOf([&] { AddTo(my.GetCertificates(), LoadCertificate(Fixture("leaf.pem")), "again"); }),
            seObjectAlreadyExists);

  // Another storage on the same store sees it, with its private key.
  TJxCryptoAPIStorage other;
  TJxCertificate* seen = other.GetCertificates()->FindCertificate("my leaf");
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->GetKey()->GetIsPrivate());
  seen->SetName("renamed leaf");
  my.Invalidate();
  EXPECT_NE(my.GetCertificates()->FindCertificate("renamed leaf"), nullptr);
  other.GetCertificates()->Remove(seen);
  delete seen;
  my.Invalidate();
  EXPECT_EQ(my.GetCertificates()->FindCertificate("renamed leaf"), nullptr);

  // "CA" is a store of its own.
  TJxCryptoAPIStorage ca;
  ca.SetCertStoreName("CA");
  AddTo(ca.GetCertificates(), LoadCertificate(Fixture("ca.pem")), "ca");
  EXPECT_EQ(my.GetCertificates()->FindCertificate("ca"), nullptr);

  // Key containers: kept in memory for the process, named "JX_" + name.
  AddTo(my.GetKeys(), ImportFile(Fixture("ec.key")), "container key");
  TJxCryptoAPIStorage keys;
  TJxKey* key = keys.GetKeys()->FindKey("container key");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->GetIsPrivate());
  key->SetName("moved key");
  keys.Invalidate();
  EXPECT_EQ(keys.GetKeys()->FindKey("container key"), nullptr);
  TJxKey* moved = keys.GetKeys()->FindKey("moved key");
  ASSERT_NE(moved, nullptr);
  keys.GetKeys()->Remove(moved);
  delete moved;
  EXPECT_EQ(keys.GetKeys()->GetCount(), 0);

  // A memory store belongs to its storage alone and goes with Invalidate.
  TJxCryptoAPIStorage memory;
  memory.SetCertProviderType(TJxCertProviderType::ptMemory);
  AddTo(memory.GetCertificates(), LoadCertificate(Fixture("ca.pem")), "ca");
  EXPECT_EQ(memory.GetCertificates()->GetCount(), 1);
  memory.Invalidate();
  EXPECT_EQ(memory.GetCertificates()->GetCount(), 0);
}

TEST_F(CryptoAPIStorage, FileStoresOverBundles) {
  // A PEM bundle is listed; changes are written back (friendly names too).
  const std::string pem = dir_.File("store.pem");
  const std::string text = ReadText(Fixture("ca.pem")) + "junk between blocks\n" + ReadText(Fixture("leaf.pem"));
  WriteFileBytes(pem, TBytes(text.begin(), text.end()));
  {
    auto s = FileStore(pem);
    ASSERT_EQ(s->GetCertificates()->GetCount(), 2);
    AddTo(s->GetCertificates(), LoadCertificate(Fixture("ec.pem")), "the ec one");
    s->GetCertificates()->FindCertificate("Storage Test CA")->SetName("the ca");
  }
  EXPECT_EQ(RunCapture("grep -c 'BEGIN CERTIFICATE' " + pem), "3\n");
  {
    auto s = FileStore(pem, true);
    ASSERT_EQ(s->GetCertificates()->GetCount(), 3);
    EXPECT_NE(s->GetCertificates()->FindCertificate("the ca"), nullptr);
    EXPECT_NE(s->GetCertificates()->FindCertificate("the ec one"), nullptr);
    EXPECT_NE(s->GetCertificates()->FindCertificate("storage.test"), nullptr);
    EXPECT_EQ(CodeOf([&] { AddTo(s->GetCertificates(), LoadCertificate(Fixture("ca.pem")), "x"); }),
              seChangingReadOnlyStorage);
  }
  // openssl reads the written bundle.
  EXPECT_EQ(RunCapture("openssl crl2pkcs7 -nocrl -certfile " + pem + " | openssl pkcs7 -print_certs -noout | grep -c subject="),
            "3\n");

  // A DER file (concatenated certificates).
  const std::string der = dir_.File("store.der");
  TBytes bytes = LoadCertificate(Fixture("ca.pem"))->GetRawData();
  const TBytes leafDer = LoadCertificate(Fixture("leaf.pem"))->GetRawData();
  bytes.insert(bytes.end(), leafDer.begin(), leafDer.end());
  WriteFileBytes(der, bytes);
  EXPECT_EQ(FileStore(der, true)->GetCertificates()->GetCount(), 2);

  // Missing files: a read-only store cannot open one; a writable store
  // starts empty and creates it on the first change.
  EXPECT_NE(MessageOf([&] { FileStore(dir_.File("none.pem"), true)->GetCertificates(); }).find("Cannot open file"),
            std::string::npos);
  auto fresh = FileStore(dir_.File("new.pem"));
  EXPECT_EQ(fresh->GetCertificates()->GetCount(), 0);
  AddTo(fresh->GetCertificates(), LoadCertificate(Fixture("ca.pem")), "ca");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("new.pem")));
  fresh->ClearStorage();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.pem")));
}

TEST_F(CryptoAPIStorage, RefusedSettingsAndLists) {
  TJxCryptoAPIStorage s;
  s.SetCertProviderType(TJxCertProviderType::ptRegistry);
  s.SetCertStoreName("Software\\Certificates");
  EXPECT_EQ(CodeOf([&] { s.GetCertificates(); }), seCannotOpenRegistry);
  s.SetCertLocation(TJxCertLocation::clLocalMachineEnterprise);
  EXPECT_EQ(CodeOf([&] { s.GetCertificates(); }), seCannotOpenRegistry);
  s.SetCertProviderType(TJxCertProviderType::ptSystem);
  s.SetCertStoreName("");
  EXPECT_EQ(MessageOf([&] { s.GetCertificates(); }), "The storage name cannot be empty");
  EXPECT_EQ(MessageOf([&] { s.SetProviderName("No Such Provider"); }), "Cannot find specified provider name");
  s.SetProviderName("Microsoft Enhanced RSA and AES Cryptographic Provider");
  EXPECT_EQ(s.ProviderType(), 24u);
  s.SetProviderName("");
  EXPECT_EQ(s.ProviderType(), 1u);
  EXPECT_EQ(MessageOf([&] { s.GetUsers(); }), "TJxCryptoAPIStorage does not support the Users list");
  EXPECT_EQ(MessageOf([&] { s.GetCRLs(); }), "TJxCryptoAPIStorage does not support the CRLs list");

  TJxCryptoAPIStorage copy;
  s.SetCertStoreName("CA");
  s.AssignTo(copy);
  EXPECT_EQ(copy.CertStoreName(), "CA");
  EXPECT_EQ(copy.CertLocation(), TJxCertLocation::clLocalMachineEnterprise);
}

TEST_F(CryptoAPIStorage, BundleReaderFuzz) {
  const std::string text = ReadText(Fixture("ca.pem")) + ReadText(Fixture("leaf.pem"));
  const TBytes pemSeed(text.begin(), text.end());
  TBytes derSeed = LoadCertificate(Fixture("ca.pem"))->GetRawData();
  const TBytes leafDer = LoadCertificate(Fixture("leaf.pem"))->GetRawData();
  derSeed.insert(derSeed.end(), leafDer.begin(), leafDer.end());
  const std::string path = dir_.File("fuzz.pem");
  for (const TBytes* seed : std::vector<const TBytes*>{&pemSeed, &derSeed}) {
    Fuzz(seed == &pemSeed ? "pem bundle" : "der bundle", *seed, {seWrongCertContext, seWrongDataFormat},
         [&](const TBytes& input) {
           WriteFileBytes(path, input);
           auto s = FileStore(path, true);
           TJxCertificateList* list = s->GetCertificates();
           for (int i = 0; i < list->GetCount(); ++i) list->GetCertificate(i)->GetSubject();
         },
         300);
  }
}
