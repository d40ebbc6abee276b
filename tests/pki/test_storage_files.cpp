// The memory and folder storages, the stored-item envelope and user
// records: round trips of keys, users, certificates and CRLs within one
// process and into a fresh one; the stored private key read by openssl; the
// envelope checked and made by an independent Python reader and writer;
// names that would leave the folder; file modes; failed writes (a file-size
// limit, a read-only folder as another user) that must leave the old item;
// and a mutation loop over the envelope and user-record reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "crypto/JxReaderWriter.h"
#include "pki/JxKeyStore.h"
#include "pki/StorageTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

constexpr const char* kOracle = "tests/pki/envelope_oracle.py";

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::unique_ptr<TJxCRL> LoadCRLFile(const std::string& path) {
  auto crl = std::make_unique<TJxCRL>();
  crl->ImportFromFile(path);
  return crl;
}

std::unique_ptr<TJxKey> CopyOf(TJxKey& key) {
  auto copy = std::make_unique<TJxKey>();
  copy->Assign(key);
  return copy;
}

std::unique_ptr<TJxUser> MakeUser(const std::string& name, const std::string& password, TJxKey* key) {
  auto user = std::make_unique<TJxUser>();
  user->SetName(name);
  user->SetUserText1("first text");
  user->SetUserText2("second text");
  user->SetExtData("extra \xC3\xA9 data");
  user->SetSSHPermissions(0x05);
  user->SetPassword(password);
  TJxUserAuthentications auth = AuthenticationBit(TJxUserAuthentication::atPassword);
  if (key) auth |= AuthenticationBit(TJxUserAuthentication::atPublicKey);
  user->SetAuthentications(auth);
  if (key) user->Key()->Assign(*key);
  return user;
}

// A folder storage over folder with password.
std::unique_ptr<TJxFileStorage> Folder(const std::string& folder, const std::string& password = "storage pw") {
  auto s = std::make_unique<TJxFileStorage>();
  s->SetPath(folder);
  s->SetPassword(password);
  return s;
}

// The items the round-trip tests store: two private keys, a public key, a
// certificate, a CRL and two users.
void FillStorage(TJxStorage& s) {
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  std::unique_ptr<TJxKey> ec = ImportFile(Fixture("ec.key"));
  AddTo(s.GetKeys(), CopyOf(*leaf), "leaf");
  AddTo(s.GetKeys(), CopyOf(*ec), "ec");
  AddTo(s.GetKeys(), ImportFile(Fixture("leaf.pub")), "public");
  AddTo(s.GetCertificates(), LoadCertificate(Fixture("leaf.pem")), "leaf");
  AddTo(s.GetCRLs(), LoadCRLFile(Fixture("ca.crl")), "ca");
  AddTo(s.GetUsers(), MakeUser("alice", "alice's password", leaf.get()), "alice");
  AddTo(s.GetUsers(), MakeUser("bob", "", ec.get()), "bob");
}

// What FillStorage stored, read back from a storage over the same place.
void CheckStorage(TJxStorage& s) {
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  std::unique_ptr<TJxKey> ec = ImportFile(Fixture("ec.key"));
  ASSERT_EQ(s.GetKeys()->GetCount(), 3);
  TJxKey* k = s.GetKeys()->FindKey("LEAF");  // names compare without case
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->GetIsPrivate());
  EXPECT_TRUE(k->IsEqual(leaf.get()));
  ASSERT_NE(s.GetKeys()->FindKey("ec"), nullptr);
  EXPECT_TRUE(s.GetKeys()->FindKey("ec")->IsEqual(ec.get()));
  TJxKey* pub = s.GetKeys()->FindKey("public");
  ASSERT_NE(pub, nullptr);
  EXPECT_FALSE(pub->GetIsPrivate());
  EXPECT_TRUE(pub->IsEqual(leaf.get()));

  ASSERT_EQ(s.GetCertificates()->GetCount(), 1);
  EXPECT_EQ(s.GetCertificates()->FindCertificate("leaf")->GetRawData(),
            LoadCertificate(Fixture("leaf.pem"))->GetRawData());
  ASSERT_EQ(s.GetCRLs()->GetCount(), 1);
  EXPECT_EQ(s.GetCRLs()->FindCRL("ca")->GetRawData(), LoadCRLFile(Fixture("ca.crl"))->GetRawData());

  ASSERT_EQ(s.GetUsers()->GetCount(), 2);
  TJxUser* alice = s.GetUsers()->FindUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Password(), "alice's password");
  EXPECT_EQ(alice->UserText1(), "first text");
  EXPECT_EQ(alice->UserText2(), "second text");
  EXPECT_EQ(alice->ExtData(), "extra \xC3\xA9 data");
  EXPECT_EQ(alice->SSHPermissions(), 0x05);
  EXPECT_EQ(alice->Authentications(), AuthenticationBit(TJxUserAuthentication::atPassword) |
                                          AuthenticationBit(TJxUserAuthentication::atPublicKey));
  ASSERT_NE(alice->Key(), nullptr);
  EXPECT_TRUE(alice->Key()->GetIsPrivate());
  EXPECT_TRUE(alice->Key()->IsEqual(leaf.get()));
  TJxUser* bob = s.GetUsers()->FindUser("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->Password(), "");
  EXPECT_EQ(bob->PasswordHash(), "");
  ASSERT_NE(bob->Key(), nullptr);
  EXPECT_TRUE(bob->Key()->IsEqual(ec.get()));
}

class StorageFiles : public ::testing::Test {
 protected:
  void SetUp() override { ZQ_REQUIRE_STORAGE_FIXTURES(); }
  TempDir dir_;
};

}  // namespace

// --- memory storage ------------------------------------------------------------------

TEST(MemoryStorage, ListsAreTheWholeContent) {
  ZQ_REQUIRE_STORAGE_FIXTURES();
  TJxMemoryStorage s;
  TJxKey lone;
  lone.SetName("server");
  EXPECT_EQ(MessageOf([&] { s.LoadItem(&lone); }), "Key \"server\" not found");

  AddTo(s.GetCertificates(), LoadCertificate(Fixture("leaf.pem")), "leaf");
  AddTo(s.GetKeys(), ImportFile(Fixture("ec.key")), "ec");
  EXPECT_EQ(s.GetCertificates()->GetCount(), 1);
  s.Invalidate();  // the lists were the only copy
  EXPECT_EQ(s.GetCertificates()->GetCount(), 0);

  AddTo(s.GetKeys(), ImportFile(Fixture("ec.key")), "ec");
  s.SetReadOnly(true);  // a change of ReadOnly discards every item
  EXPECT_EQ(s.GetKeys()->GetCount(), 0);
  EXPECT_EQ(CodeOf([&] { AddTo(s.GetKeys(), ImportFile(Fixture("ec.key")), "ec"); }), seChangingReadOnlyStorage);
  EXPECT_EQ(CodeOf([&] { s.ClearStorage(); }), seChangingReadOnlyStorage);

  s.SetReadOnly(false);
  AddTo(s.GetKeys(), ImportFile(Fixture("ec.key")), "ec");
  AddTo(s.GetUsers(), MakeUser("carol", "pw", nullptr), "carol");
  s.ClearStorage();
  EXPECT_EQ(s.GetKeys()->GetCount(), 0);
  EXPECT_EQ(s.GetUsers()->GetCount(), 0);
}

// --- folder storage: round trips ------------------------------------------------------

TEST_F(StorageFiles, RoundTripInThisProcessAndAFreshOne) {
  const std::string folder = dir_.File("items");
  {
    auto s = Folder(folder);
    FillStorage(*s);
  }
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"leaf.key", "ec.key", "public.key", "leaf.crt", "ca.crl",
                                                    "alice.usr", "bob.usr"}));
  {
    auto s = Folder(folder);
    CheckStorage(*s);
  }
  const CommandResult child = RunChildTests("StorageChild.ReadsFolder", folder);
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(StorageChild, ReadsFolder) {
  ZQ_CHILD_ONLY();
  auto s = Folder(ChildValue());
  CheckStorage(*s);
}

TEST_F(StorageFiles, StoredFilesAreWhatOpensslAndTheEnvelopeReaderRead) {
  const std::string folder = dir_.File("items");
  auto s = Folder(folder, "openssl pw");
  FillStorage(*s);

  // The private key: encrypted PKCS#8 under the storage password.
  const std::string keyText = ReadText(folder + "/leaf.key");
  EXPECT_EQ(keyText.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  const std::string ours = RunCapture("openssl pkey -in " + folder + "/leaf.key -passin 'pass:openssl pw' -pubout");
  const std::string theirs = RunCapture("openssl pkey -in " + Fixture("leaf.key") + " -pubout");
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(RunCommand("openssl pkey -in " + folder + "/leaf.key -passin pass:wrong -noout 2>/dev/null").status == 0,
            false);
  EXPECT_EQ(RunCapture("openssl pkey -pubin -in " + folder + "/public.key -pubout"), theirs);
  EXPECT_EQ(RunCapture("openssl x509 -in " + folder + "/leaf.crt -outform DER | sha1sum"),
            RunCapture("openssl x509 -in " + Fixture("leaf.pem") + " -outform DER | sha1sum"));
  EXPECT_FALSE(RunCapture("openssl crl -in " + folder + "/ca.crl -noout -text").empty());

  // Users: enciphered envelopes in 64-character lines, which the
  // independent reader opens.
  const std::string userText = ReadText(folder + "/alice.usr");
  EXPECT_EQ(userText.substr(0, 4), "QVE2");
  size_t start = 0;
  for (size_t end = userText.find('\n'); end != std::string::npos; end = userText.find('\n', start)) {
    EXPECT_LE(end - start, 64u);
    if (end + 1 < userText.size()) {
      EXPECT_EQ(end - start, 64u);
    }
    start = end + 1;
  }
  const std::string opened = RunCapture(std::string("python3 ") + kOracle + " open " + folder + "/alice.usr 'openssl pw'");
  ASSERT_EQ(opened.substr(0, 5), "QVE2 ");
  const TBytes record = FromHex(opened.substr(5, opened.size() - 6));
  TSSHDataReader r(record);
  EXPECT_EQ(r.ReadByte(), 4);
  const TBytes name = r.ReadString();
  EXPECT_EQ(std::string(name.begin(), name.end()), "alice");
  // The stored digest is SHA-1 of the password, as hashlib computes it.
  r.ReadBoolean(), r.ReadBoolean(), r.ReadBoolean(), r.ReadString(), r.ReadString();
  const TBytes password = r.ReadString(), digest = r.ReadString();
  EXPECT_EQ(std::string(password.begin(), password.end()), "alice's password");
  EXPECT_EQ(std::string(digest.begin(), digest.end()) + "\n",
            RunCapture(std::string("python3 ") + kOracle + " sha1 \"alice's password\""));
}

TEST_F(StorageFiles, ModesOfSecretAndPublicFiles) {
  const std::string folder = dir_.File("items");
  const mode_t old = ::umask(022);
  {
    auto s = Folder(folder);
    FillStorage(*s);
  }
  ::umask(old);
  EXPECT_EQ(ModeOf(folder + "/leaf.key"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/ec.key"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/alice.usr"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/bob.usr"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/public.key"), 0644u);
  EXPECT_EQ(ModeOf(folder + "/leaf.crt"), 0644u);
  EXPECT_EQ(ModeOf(folder + "/ca.crl"), 0644u);
  // Nothing but the items: no temporary file stays behind.
  EXPECT_EQ(FilesIn(folder).size(), 7u);
}

// --- folder storage: names, paths, extensions -------------------------------------------

TEST_F(StorageFiles, NamesThatWouldLeaveTheFolderAreRefused) {
  const std::string folder = dir_.File("items");
  auto s = Folder(folder);
  std::unique_ptr<TJxCertificate> certificate = LoadCertificate(Fixture("leaf.pem"));
  for (const std::string& name : std::vector<std::string>{"../outside", "sub/inner", ".", "..",
                                                          std::string("nul\0byte", 8), "/etc/passwd"}) {
    SCOPED_TRACE(name);
    auto item = std::make_unique<TJxCertificate>();
    item->Assign(*certificate);
    item->SetName(name);
    EXPECT_EQ(CodeOf([&] { s->GetCertificates()->Add(item.get()); }), seInvalidInputArg);
    EXPECT_EQ(s->GetCertificates()->GetCount(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("outside.crt")));
  EXPECT_FALSE(std::filesystem::exists(folder + "/sub"));

  TJxCertificate unnamed;
  unnamed.Assign(*certificate);
  EXPECT_EQ(CodeOf([&] { s->GetFileName(&unnamed, false); }), seNullName);

  // A name the file storage takes: dots and blanks inside are fine.
  AddTo(s->GetCertificates(), std::move(certificate), "www.example.com cert");
  EXPECT_TRUE(std::filesystem::exists(folder + "/www.example.com cert.crt"));
}

TEST_F(StorageFiles, FoldersAndPaths) {
  TJxFileStorage s;
  EXPECT_EQ(s.Path(), ".");
  EXPECT_EQ(s.GetFolder(), KeyStoreStartupFolder());
  s.SetPath("");  // the folder of the start-up, never the root folder
  EXPECT_EQ(s.GetFolder(), KeyStoreStartupFolder());
  s.SetPath("  ./keys\t");
  EXPECT_EQ(s.Path(), "./keys");
  EXPECT_EQ(s.GetFolder(), KeyStoreStartupFolder() + "/keys");

  // A folder that does not exist lists nothing; the first save makes it.
  const std::string folder = dir_.File("a/b/c");
  s.SetPath(folder);
  EXPECT_EQ(s.GetKeys()->GetCount(), 0);
  AddTo(s.GetKeys(), ImportFile(Fixture("ec.key")), "k1");
  EXPECT_TRUE(std::filesystem::exists(folder + "/k1.key"));
  // Clearing deletes the items and the folder once it is empty.
  s.ClearStorage();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(s.GetKeys()->GetCount(), 0);
}

TEST_F(StorageFiles, ExtensionsMatchWithoutCaseAndFilesKeepTheirNames) {
  const std::string folder = dir_.File("items");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(Fixture("ec.key"), folder + "/a.key");
  std::filesystem::copy_file(Fixture("ec.key"), folder + "/b.KEY");
  std::filesystem::copy_file(Fixture("ec.key"), folder + "/c.keys");
  auto s = Folder(folder);
  TJxKeyList* keys = s->GetKeys();
  ASSERT_EQ(keys->GetCount(), 2);
  std::set<std::string> names{keys->GetName(0), keys->GetName(1)};
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));

  // Read, rewritten and renamed under its real name.
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  TJxKey* b = keys->FindKey("b");
  ASSERT_NE(b, nullptr);
  b->Assign(*leaf);
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"a.key", "b.KEY", "c.keys"}));
  EXPECT_EQ(ReadText(folder + "/b.KEY").rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  b->SetName("b2");
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"a.key", "b2.key", "c.keys"}));

  // An extension of blanks is refused and the old one stays.
  EXPECT_EQ(CodeOf([&] { s->SetKeyExt("  "); }), seEmptyFileExtension);
  EXPECT_EQ(CodeOf([&] { s->SetKeyExt("../key"); }), seInvalidInputArg);
  EXPECT_EQ(s->KeyExt(), "key");
  s->SetKeyExt("keys");
  ASSERT_EQ(s->GetKeys()->GetCount(), 1);
  EXPECT_EQ(s->GetKeys()->GetName(0), "c");
}

TEST_F(StorageFiles, MissingFilesRenamesAndCiphers) {
  const std::string folder = dir_.File("items");
  auto s = Folder(folder);
  AddTo(s->GetKeys(), ImportFile(Fixture("ec.key")), "k1");
  AddTo(s->GetKeys(), ImportFile(Fixture("leaf.key")), "k2");

  // Deleted behind the storage: the fresh list names it, loading fails.
  std::filesystem::remove(folder + "/k1.key");
  s->Invalidate();
  EXPECT_EQ(s->GetKeys()->GetCount(), 1);
  auto lost = std::make_unique<TJxKey>();
  lost->SetName("k1");
  EXPECT_EQ(MessageOf([&] { s->LoadItem(lost.get()); }), "Key \"k1\" not found");

  // Renaming onto an existing file is refused.
  TJxKey* k2 = s->GetKeys()->FindKey("k2");
  AddTo(s->GetKeys(), ImportFile(Fixture("ec.key")), "k3");
  EXPECT_EQ(MessageOf([&] { s->RenameItem(k2, "k3", true); }), "An object named k3 already exists");
  // A ready item whose file went away cannot be renamed.
  std::filesystem::remove(folder + "/k2.key");
  EXPECT_EQ(CodeOf([&] { s->RenameItem(k2, "k4", true); }), seObjectNotFound);

  // A cipher the encrypted PKCS#8 writer has no identifier for.
  s->SetAlgorithm(TJxSymmetricAlgorithm::saBlowfish_cbc);
  EXPECT_EQ(MessageOf([&] { AddTo(s->GetKeys(), ImportFile(Fixture("ec.key")), "k5"); }),
            "This cipher algorithm is not supported");
  EXPECT_FALSE(std::filesystem::exists(folder + "/k5.key"));
  s->SetAlgorithm(TJxSymmetricAlgorithm::saAES256_cbc);
  AddTo(s->GetKeys(), ImportFile(Fixture("ec.key")), "k5");
  EXPECT_NE(RunCapture("openssl pkey -in " + folder + "/k5.key -passin 'pass:storage pw' -noout -text"), "");
}

// --- failed writes ----------------------------------------------------------------------

TEST_F(StorageFiles, FailedWriteLeavesTheOldItem) {
  const std::string folder = dir_.File("items");
  auto s = Folder(folder);
  AddTo(s->GetKeys(), ImportFile(Fixture("ec.key")), "k");
  const std::string before = ReadText(folder + "/k.key");

  // Writes beyond a file-size limit fail whoever runs the test.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  const std::string message = MessageOf([&] { s->GetKeys()->FindKey("k")->Assign(*leaf); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_NE(message.find("Cannot write file"), std::string::npos) << message;
  EXPECT_EQ(ReadText(folder + "/k.key"), before);
  EXPECT_EQ(FilesIn(folder), std::set<std::string>{"k.key"});
  auto again = Folder(folder);
  EXPECT_TRUE(again->GetKeys()->FindKey("k")->IsEqual(ImportFile(Fixture("ec.key")).get()));
}

TEST_F(StorageFiles, ReadOnlyFolderLeavesTheOldItem) {
  const std::string folder = dir_.File("items");
  {
    auto s = Folder(folder);
    AddTo(s->GetCertificates(), LoadCertificate(Fixture("ca.pem")), "c");
  }
  const std::string before = ReadText(folder + "/c.crt");
  CommandResult child;
  if (::geteuid() == 0) {
    // Root writes anywhere: the save runs as another user, who may read
    // the folder but not write in it.
    if (!HaveTool("setpriv")) GTEST_SKIP() << "setpriv is missing";
    ::chmod(dir_.Path().c_str(), 0755);
    child = RunChildTests("StorageChild.SavesIntoReadOnlyFolder", folder,
                          "setpriv --reuid=65534 --regid=65534 --clear-groups");
  } else {
    ::chmod(folder.c_str(), 0555);
    child = RunChildTests("StorageChild.SavesIntoReadOnlyFolder", folder);
    ::chmod(folder.c_str(), 0755);
  }
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  EXPECT_EQ(ReadText(folder + "/c.crt"), before);
  EXPECT_EQ(FilesIn(folder), std::set<std::string>{"c.crt"});
}

TEST(StorageChild, SavesIntoReadOnlyFolder) {
  ZQ_CHILD_ONLY();
  auto s = Folder(ChildValue());
  TJxCertificate* c = s->GetCertificates()->FindCertificate("c");
  ASSERT_NE(c, nullptr);
  const std::string message = MessageOf([&] { c->Assign(*LoadCertificate(Fixture("leaf.pem"))); });
  EXPECT_NE(message.find("Cannot create file"), std::string::npos) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

// --- envelope -------------------------------------------------------------------------------

TEST_F(StorageFiles, EnvelopeKindsAndPasswords) {
  const std::string folder = dir_.File("items");
  {
    auto plain = Folder(folder, "");
    AddTo(plain->GetUsers(), MakeUser("plain", "user pw", nullptr), "plain");
  }
  EXPECT_EQ(ReadText(folder + "/plain.usr").substr(0, 4), "QVP2");
  {
    // A plain record is read whatever password the storage has; it never
    // held the password text, only its digest.
    auto other = Folder(folder, "any password");
    TJxUser* u = other->GetUsers()->FindUser("plain");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Password(), "");
    EXPECT_EQ(u->PasswordHash() + "\n", RunCapture(std::string("python3 ") + kOracle + " sha1 'user pw'"));
  }
  {
    auto enciphered = Folder(folder, "right");
    AddTo(enciphered->GetUsers(), MakeUser("secret", "user pw", nullptr), "secret");
  }
  EXPECT_EQ(ReadText(folder + "/secret.usr").substr(0, 4), "QVE2");
  for (const char* password : {"", "wrong"}) {
    auto s = Folder(folder, password);
    EXPECT_EQ(MessageOf([&] { s->GetUsers()->FindUser("secret"); }), "Wrong data format") << password;
  }
  {
    // Without StoreUserPassword an enciphered record keeps the digest only.
    auto s = Folder(folder, "right");
    s->SetStoreUserPassword(false);
    AddTo(s->GetUsers(), MakeUser("nopass", "user pw", nullptr), "nopass");
    s->Invalidate();
    TJxUser* u = s->GetUsers()->FindUser("nopass");
    EXPECT_EQ(u->Password(), "");
    EXPECT_EQ(u->PasswordHash() + "\n", RunCapture(std::string("python3 ") + kOracle + " sha1 'user pw'"));
  }

  // A stream of 4 bytes or fewer is no item.
  MemoryStream four;
  four.Write("QVP2", 0, 4);
  four.SetPosition(0);
  TJxUser user;
  EXPECT_EQ(MessageOf([&] { TJxStorage::ReadItem(four, &user, TJxSymmetricAlgorithm::saTripleDES_cbc, ""); }),
            "Wrong data format");
  EXPECT_FALSE(user.Loading());
}

TEST_F(StorageFiles, EnvelopesWrittenByTheIndependentWriter) {
  const std::string folder = dir_.File("items");
  std::filesystem::create_directories(folder);
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  std::unique_ptr<TJxKey> ec = ImportFile(Fixture("ec.key"));

  // A user record of each version, in each of the four envelope kinds.
  auto record = [](int version, const std::string& name, bool cut) {
    TSSHDataStream w;
    w.WriteByte(static_cast<uint8_t>(version));
    w.WriteAString(name);
    w.WriteBoolean(false), w.WriteBoolean(true), w.WriteBoolean(true);
    if (version >= 2) w.WriteAString("t1");
    if (version >= 3) w.WriteAString("t2");
    w.WriteAString("pw");
    if (version >= 2) w.WriteAString("stored digest");
    w.WriteBoolean(false);
    w.WriteAString("UNKNOWN");  // skipped: the next string is read as a tag
    w.WriteAString("ExtData");
    w.WriteAString("the data");
    w.WriteAString("SSHPERMS");
    if (!cut) w.WriteUInt32(0xF6);
    return w.ToBytes();
  };
  const char* magics[] = {"QVP1", "QVP2", "QVE1", "QVE2"};
  std::string batch;
  for (int version = 1; version <= 4; ++version) {
    for (const char* magic : magics) {
      const std::string name = "v" + std::to_string(version) + magic;
      batch += std::string("make\t") + magic + "\tthe pw\t" + ToHex(record(version, name, version == 3)) + "\t" +
               folder + "/" + name + ".usr\n";
    }
  }
  // Keys held in envelopes: version 1, a private flag, the ssh.com private
  // key or the SSH public-key blob.
  TBytes ietf;
  leaf->ExportIETF({}, ietf);
  TBytes content{1, 1};
  content.insert(content.end(), ietf.begin(), ietf.end());
  batch += "make\tQVE2\tthe pw\t" + ToHex(content) + "\t" + folder + "/private.key\n";
  TBytes blob;
  ec->GetSSHPublicKeyBlob(blob);
  content = {1, 0};
  content.insert(content.end(), blob.begin(), blob.end());
  batch += "make\tQVP1\t\t" + ToHex(content) + "\t" + folder + "/public.key\n";
  WriteFileBytes(dir_.File("batch"), TBytes(batch.begin(), batch.end()));
  const CommandResult made = RunCommand(std::string("python3 ") + kOracle + " batch <" + dir_.File("batch") + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;

  auto s = Folder(folder, "the pw");
  ASSERT_EQ(s->GetUsers()->GetCount(), 16);
  for (int version = 1; version <= 4; ++version) {
    for (const char* magic : magics) {
      const std::string name = "v" + std::to_string(version) + magic;
      SCOPED_TRACE(name);
      TJxUser* u = s->GetUsers()->FindUser(name);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->Password(), "pw");
      // Version 1 has no stored digest: it is computed from the password.
      EXPECT_EQ(u->PasswordHash(), version == 1 ? RunCapture(std::string("python3 ") + kOracle + " sha1 pw")
                                                      .substr(0, 40)
                                                : "stored digest");
      EXPECT_EQ(u->UserText1(), version >= 2 ? "t1" : "");
      EXPECT_EQ(u->UserText2(), version >= 3 ? "t2" : "");
      EXPECT_EQ(u->ExtData(), "the data");
      // A section cut short ends the tagged part: the permissions stay all
      // four.
      EXPECT_EQ(u->SSHPermissions(), version == 3 ? 0x0F : 0x06);
      EXPECT_EQ(u->Authentications(), AuthenticationBit(TJxUserAuthentication::atPassword) |
                                          AuthenticationBit(TJxUserAuthentication::atKeyboardInteractive));
    }
  }

  // A key file without envelope is read by the key import.
  std::filesystem::copy_file(Fixture("leaf.key"), folder + "/pem.key");
  s->Invalidate();
  ASSERT_EQ(s->GetKeys()->GetCount(), 3);
  EXPECT_TRUE(s->GetKeys()->FindKey("private")->IsEqual(leaf.get()));
  EXPECT_TRUE(s->GetKeys()->FindKey("private")->GetIsPrivate());
  EXPECT_FALSE(s->GetKeys()->FindKey("public")->GetIsPrivate());
  EXPECT_TRUE(s->GetKeys()->FindKey("public")->IsEqual(ec.get()));
  EXPECT_TRUE(s->GetKeys()->FindKey("pem")->IsEqual(leaf.get()));
  // The key import recognises the envelope too (without a password).
  TJxKey direct;
  direct.ImportFromFile(folder + "/public.key", "");
  EXPECT_TRUE(direct.IsEqual(ec.get()));

  // A record whose stored name is not the item's is refused.
  std::filesystem::copy_file(folder + "/v4QVP2.usr", folder + "/renamed.usr");
  s->Invalidate();
  EXPECT_EQ(MessageOf([&] { s->GetUsers()->FindUser("renamed"); }), "Wrong data format");
}

// --- users -----------------------------------------------------------------------------------

namespace {

class TCountingStorage : public TJxMemoryStorage {
 public:
  int Saves = 0;

 protected:
  void InternalSave(TJxStorageItem*) override { ++Saves; }
};

}  // namespace

TEST(Users, SavesOnChangeOnly) {
  TCountingStorage s;
  TJxUser* u = AddTo(s.GetUsers(), MakeUser("dave", "pw", nullptr), "dave");
  const int afterAdd = s.Saves;
  u->SetPassword("pw");  // the same password: no save
  EXPECT_EQ(s.Saves, afterAdd);
  u->SetPassword("new");
  EXPECT_EQ(s.Saves, afterAdd + 1);
  EXPECT_EQ(u->PasswordHash().size(), 40u);
  u->SetName("david");  // a rename makes the user ready and saves it
  EXPECT_GT(s.Saves, afterAdd + 1);
  EXPECT_TRUE(u->Ready());
  EXPECT_EQ(s.GetUsers()->FindUser("david"), u);

  // The key exists exactly while public-key authentication is allowed.
  EXPECT_EQ(u->Key(), nullptr);
  u->SetAuthentications(AuthenticationBit(TJxUserAuthentication::atPublicKey));
  ASSERT_NE(u->Key(), nullptr);
  u->SetAuthentications(0);
  EXPECT_EQ(u->Key(), nullptr);

  TJxKey notAUser;
  EXPECT_EQ(CodeOf([&] { u->InternalAssign(notAUser); }), seInvalidObjectClass);
  TJxUser copy;
  copy.Assign(*u);
  EXPECT_EQ(copy.Name(), "david");
  EXPECT_TRUE(copy.IsEqual(u));
}

// --- fuzz -----------------------------------------------------------------------------------

TEST_F(StorageFiles, EnvelopeReaderFuzz) {
  const std::string folder = dir_.File("items");
  std::unique_ptr<TJxKey> ec = ImportFile(Fixture("ec.key"));
  for (const char* password : {"", "fuzz pw"}) {
    {
      auto s = Folder(folder, password);
      AddTo(s->GetUsers(), MakeUser("fuzz", "user pw", ec.get()), "fuzz");
    }
    const TBytes seed = ReadFileBytes(folder + "/fuzz.usr");
    std::filesystem::remove(folder + "/fuzz.usr");
    Fuzz(password[0] ? "envelope QVE2" : "envelope QVP2", seed,
         {seWrongDataFormat, seBrokenKey, seInvalidInputArgs, seUnexpectedEOP, seNotCompatibleFormatWithECKey,
          seUnknownECParametersFormat, seUnsupportedECParameters, seWrongECPointFormat},
         [&](const TBytes& input) {
           MemoryStream stream;
           stream.Write(input, 0, static_cast<int64_t>(input.size()));
           stream.SetPosition(0);
           TJxUser user;
           user.SetName("fuzz");
           TJxStorage::ReadItem(stream, &user, TJxSymmetricAlgorithm::saTripleDES_cbc, password);
           EXPECT_FALSE(user.Loading());
         },
         600);
  }
}

TEST_F(StorageFiles, UserRecordReaderFuzz) {
  std::unique_ptr<TJxKey> ec = ImportFile(Fixture("ec.key"));
  std::unique_ptr<TJxKey> leaf = ImportFile(Fixture("leaf.key"));
  std::unique_ptr<TJxKey> pub = ImportFile(Fixture("leaf.pub"));
  for (TJxKey* key : {ec.get(), leaf.get(), pub.get()}) {
    std::unique_ptr<TJxUser> user = MakeUser("fuzz", "pw", key);
    const TBytes seed = user->WriteRecord(true);
    Fuzz("user record", seed,
         {seWrongDataFormat, seBrokenKey, seUnknownECParametersFormat, seUnsupportedECParameters,
          seWrongECPointFormat, sePasswordNotSpecified, seUnknownEllipticCurveId, seInvalidPublicKeyAlgorithm},
         [&](const TBytes& input) {
           TJxUser target;
           target.SetName("fuzz");
           target.ReadRecord(input);
         },
         500);
  }
}
