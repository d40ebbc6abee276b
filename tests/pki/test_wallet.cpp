// Auto-login wallets: fixtures of the "A" variant made with openssl (the
// DES layer with `openssl enc -des-cbc`, the PKCS#12 data with `openssl
// pkcs12`), version 6 and a version 8 wallet bound to this host and user
// (its password derived by Python's hmac); the "!" variant and registry
// wallets refused clearly; damaged headers; locations; and a mutation loop
// over the header reader.
#include <gtest/gtest.h>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "pki/JxSsoStorage.h"
#include "pki/StorageTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// SetUp runs before the body of every test declared with this fixture, so the macro's check comes
// ahead of any fixture file being opened.
class Wallet : public ::testing::Test {
 protected:
  void SetUp() override { ZQ_REQUIRE_STORAGE_FIXTURES(); }
};

// Copies the bytes into a new stream and rewinds it. Without the rewind a reader would start where
// the write ended and find no data.
MemoryStream StreamOf(const TBytes& bytes) {
  MemoryStream s;
  s.Write(bytes, 0, static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  return s;
}

// Reads the wallet header only; the PKCS#12 data behind it is not parsed. Host and user come from
// TSsoStorage, so for a version 8 wallet the result depends on the machine and account running the
// test.
std::string PasswordOf(const TBytes& wallet) {
  MemoryStream s = StreamOf(wallet);
  return TJxPKCS12Processor::ReadSSOPassword(s, TSsoStorage::WalletHostName(), TSsoStorage::WalletUserName());
}

// The secret file holds hexadecimal text, decoded here to raw bytes because ReadSSOPassword
// returns the password in that form.
std::string SecretOf(const std::string& file) {
  const TBytes secret = FromHex(ReadText(file));
  return std::string(secret.begin(), secret.end());
}

}  // namespace

TEST_F(Wallet, VersionSixReadsWithoutAPassword) {
  TSsoFileStorage wallet;
  // A location that ends in a file name is split after the last slash: the path keeps its trailing
  // slash. The folder location further down is kept as given, without one.
  wallet.SetWalletLocation(Fixture("wallet/v6/cwallet.sso"));
  EXPECT_EQ(wallet.Path(), Fixture("wallet/v6/"));
  EXPECT_EQ(wallet.FileName(), "cwallet.sso");
  ASSERT_EQ(wallet.GetKeys()->GetCount(), 1);
  EXPECT_EQ(wallet.GetKeys()->GetName(0), "wallet leaf");
  EXPECT_TRUE(wallet.GetKeys()->GetKey(0)->IsEqual(ImportFile(Fixture("leaf.key")).get()));
  ASSERT_EQ(wallet.GetCertificates()->GetCount(), 2);
  TJxCertificate* leaf = wallet.GetCertificates()->FindCertificate("wallet leaf");
  ASSERT_NE(leaf, nullptr);
  // The private key is reached through the certificate here, so loading must also have joined the
  // leaf to its key.
  EXPECT_TRUE(leaf->GetKey()->GetIsPrivate());
  EXPECT_EQ(leaf->GetRawData(), LoadCertificate(Fixture("leaf.pem"))->GetRawData());
  EXPECT_EQ(wallet.GetCertificates()->GetName(1), "crt0");
  EXPECT_EQ(wallet.GetCRLs()->GetCount(), 0);
  EXPECT_EQ(wallet.GetUsers()->GetCount(), 0);
  EXPECT_EQ(PasswordOf(ReadFileBytes(Fixture("wallet/v6/cwallet.sso"))), SecretOf(Fixture("wallet/v6.secret")));

  // Changes stay in the process; the items come back when the lists are
  // rebuilt, and a read-only wallet storage reads the same.
  wallet.GetCertificates()->Remove(leaf);
  // Remove detaches the object from its list without freeing it, so the caller has to.
  delete leaf;
  EXPECT_EQ(wallet.GetCertificates()->GetCount(), 1);
  wallet.Invalidate();
  EXPECT_EQ(wallet.GetCertificates()->GetCount(), 2);
  wallet.SetReadOnly(true);
  EXPECT_EQ(wallet.GetCertificates()->GetCount(), 2);
  EXPECT_EQ(CodeOf([&] { wallet.GetCertificates()->Remove(wallet.GetCertificates()->GetCertificate(0)); }),
            seChangingReadOnlyStorage);

  // A folder as location: the default file name; a new location reads the
  // new wallet.
  TSsoFileStorage byFolder;
  byFolder.SetWalletLocation(Fixture("wallet/v8"));
  EXPECT_EQ(byFolder.Path(), Fixture("wallet/v8"));
  EXPECT_EQ(byFolder.FileName(), "cwallet.sso");
  EXPECT_EQ(byFolder.GetCertificates()->GetName(0), "wallet ec");
  // This storage has already loaded the version 8 wallet. Two certificates can only be counted if
  // the change of location also drops the lists built before.
  byFolder.SetWalletLocation(Fixture("wallet/v6"));
  EXPECT_EQ(byFolder.GetCertificates()->GetCount(), 2);

  TSsoFileStorage missing;
  // Setting a path opens nothing. The error for the absent wallet file comes with the first access
  // to a list.
  missing.SetPath(Fixture("wallet"));
  EXPECT_NE(MessageOf([&] { missing.GetKeys(); }).find("Cannot open file"), std::string::npos);
}

TEST_F(Wallet, VersionEightIsBoundToThisHostAndUser) {
  const TBytes image = ReadFileBytes(Fixture("wallet/v8/cwallet.sso"));
  const std::string password = PasswordOf(image);
  EXPECT_EQ(ToHex(TBytes(password.begin(), password.end())), ReadText(Fixture("wallet/v8.secret")));
  MemoryStream other = StreamOf(image);
  // A wrong host gives a different password, not an error: an exception here would fail the test.
  EXPECT_NE(TJxPKCS12Processor::ReadSSOPassword(other, "otherhost", TSsoStorage::WalletUserName()), password);

  TSsoFileStorage wallet;
  wallet.SetPath(Fixture("wallet/v8"));
  ASSERT_EQ(wallet.GetKeys()->GetCount(), 1);
  EXPECT_TRUE(wallet.GetKeys()->GetKey(0)->IsEqual(ImportFile(Fixture("ec.key")).get()));
  EXPECT_TRUE(wallet.GetCertificates()->FindCertificate("wallet ec")->GetKey()->GetIsPrivate());
  EXPECT_FALSE(wallet.Reader()->IntegrityChecked());
}

TEST_F(Wallet, RefusedKindsAndDamagedHeaders) {
  TSsoFileStorage bang;
  bang.SetPath(Fixture("wallet/bang"));
  const std::string message = MessageOf([&] { bang.GetKeys(); });
  EXPECT_NE(message.find("\"!\" kind"), std::string::npos) << message;
  EXPECT_NE(message.find("not supported"), std::string::npos) << message;
  // A second access is refused as well, so the first failure must not leave empty lists behind
  // that would pass for a wallet without items.
  EXPECT_EQ(CodeOf([&] { bang.GetCertificates(); }), seUnsupportedKeyEncryption);

  TSsoRegStorage registry;
  EXPECT_EQ(registry.KeyPath(), "\\Software\\ORACLE\\WALLETS\\DEFAULT");
  EXPECT_EQ(CodeOf([&] { registry.GetKeys(); }), seCannotOpenRegistry);
  EXPECT_NE(MessageOf([&] { registry.GetKeys(); }).find("not supported"), std::string::npos);
  // A plain name goes below the default wallets key and keeps the default value name.
  registry.SetWalletLocation("mywallet");
  EXPECT_EQ(registry.KeyPath(), "\\Software\\ORACLE\\WALLETS\\mywallet");
  EXPECT_EQ(registry.ValueName(), "cwallet.sso");
  // Text after the backslash becomes the value name: "w1\value" gives key "w1" and value "value".
  registry.SetWalletLocation("w1\\value");
  EXPECT_EQ(registry.KeyPath(), "\\Software\\ORACLE\\WALLETS\\w1");
  EXPECT_EQ(registry.ValueName(), "value");
  // A leading backslash marks a full key path, so the wallets key is not put in front. The
  // trailing one leaves the value name empty, and the default is used.
  registry.SetWalletLocation("\\Software\\x\\");
  EXPECT_EQ(registry.KeyPath(), "\\Software\\x");
  EXPECT_EQ(registry.ValueName(), "cwallet.sso");

  const TBytes good = ReadFileBytes(Fixture("wallet/v6/cwallet.sso"));
  // Each case starts again from the good image, so a refusal can be traced to its one change.
  auto broken = [&](TBytes image) { return CodeOf([&] { PasswordOf(image); }); };
  EXPECT_EQ(broken(TBytes(good.begin(), good.begin() + 45)), sePKCS12DataBroken);
  TBytes b = good;
  b[0] ^= 1;  // signature
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b = good;
  b[3] = '9';  // version
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b = good;
  b[7] = 5;  // fixed bytes
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b = good;
  b[11] = 'B';  // variant
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b = good;
  b[20] = 'x';  // not hexadecimal
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b = good;
  // Index 13 + 16 + 47 = 76 is the last of the 77 header bytes. Changing one bit of a cipher block
  // garbles the whole block when it is deciphered, padding included.
  b[13 + 16 + 47] ^= 0x01;  // the last enciphered block no longer unpads
  EXPECT_EQ(broken(b), sePKCS12DataBroken);
  b.assign(good.begin(), good.begin() + 13 + 64);  // nothing after the header
  b.resize(std::max<size_t>(b.size(), 46));
  // The first 13 + 64 = 77 bytes are a whole header. PasswordOf never parses the PKCS#12 data, so
  // the header reader itself must notice that nothing follows.
  EXPECT_EQ(broken(TBytes(good.begin(), good.begin() + 13 + 64)), sePKCS12DataBroken);
}

TEST_F(Wallet, HeaderFuzz) {
  const TBytes seed = ReadFileBytes(Fixture("wallet/v6/cwallet.sso"));
  // The accepted codes cover both steps of the callback, since a mutation may spare the header and
  // damage only the data behind it.
  Fuzz("wallet", seed,
       {sePKCS12DataBroken, seWrongPKCS12Context, seUnsupportedKeyEncryption, seBrokenKey, seWrongCertContext,
        seWrongDataFormat, seUnknownHashAlgorithm, seInvalidPublicKeyAlgorithm},
       [](const TBytes& input) {
         MemoryStream s = StreamOf(input);
         // Fixed names keep the run independent of the machine, even when a mutation alters the
         // version byte.
         std::string password = TJxPKCS12Processor::ReadSSOPassword(s, "host", "user");
         TJxPKCS12Processor reader;
         // The import carries on from where the header reader left the stream, so the password
         // must be read first and the stream not rewound in between.
         reader.ImportFromStream(s, password);
       },
       800);
}
