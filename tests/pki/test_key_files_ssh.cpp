// SSH-family key files against ssh-keygen and puttygen, both ways, on keys
// the tools generate for the run.
// - ssh-keygen: OpenSSH private keys (RSA, ECDSA on the three NIST curves,
//   Ed25519), plain and bcrypt-protected with aes256-ctr (its default),
//   aes128-cbc and aes256-gcm@openssh.com; the one-line public keys; the
//   RFC 4716 export. `ssh-keygen -y` derives the public key from our
//   private exports (OpenSSH Ed25519, traditional PEM RSA and ECDSA), and
//   `ssh-keygen -i` reads our RFC 4716 public keys.
// - puttygen: PuTTY key files of version 2 and of version 3 with Argon2id
//   (puttygen's default cost and a small one), plain and protected, for
//   RSA, DSA, ECDSA and Ed25519; ssh.com private keys from `-O
//   private-sshcom`. puttygen reads our OpenSSH and ssh.com exports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pki/KeyFileTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

const char* kSshPassword = "pass phrase";

// The type and Base64 fields of a one-line public key (the comment left
// out).
std::string KeyPart(const std::string& line) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

class KeyFilesSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // The one-line public key of a key, without comment.
  static std::string OurLine(TJxKey& key) { return KeyPart(ExportText(key, true, kfDefault)); }

  // A private key file the tools read: written with its mode checked.
  void ExportPrivate(TJxKey& key, const std::string& file, TJxKeyFormat format, const std::string& passphrase = {},
                     TJxSymmetricAlgorithm cipher = TJxSymmetricAlgorithm::saAES256_ctr) {
    key.ExportToFile(Path(file), false, passphrase, cipher, format);
    struct stat st {};
    ASSERT_EQ(::stat(Path(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  TempDir dir_;
};

TEST_F(KeyFilesSSH, ReadsSshKeygenKeys) {
  struct TCase {
    const char* args;
    const char* password;
  };
  const TCase kCases[] = {
      {"-t rsa -b 2048", ""},
      {"-t rsa -b 2048 -a 4", kSshPassword},
      {"-t ecdsa -b 256", ""},
      {"-t ecdsa -b 384 -a 4 -Z aes128-cbc", kSshPassword},
      {"-t ecdsa -b 521 -a 4", kSshPassword},
      {"-t ed25519", ""},
      {"-t ed25519", kSshPassword},  // the default 16 rounds
      {"-t ed25519 -a 4 -Z aes256-gcm@openssh.com", kSshPassword},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const std::string file = "id" + std::to_string(n++);
    ASSERT_TRUE(RunIn(dir_, std::string("ssh-keygen -q ") + c.args + " -C 'comment " + file + "' -N '" + c.password +
                                "' -f " + file));
    std::string comment;
    auto pub = ImportText(ReadText(Path(file + ".pub")), {}, &comment);
    EXPECT_EQ(comment, "comment " + file);
    EXPECT_FALSE(pub->GetIsPrivate());
    std::unique_ptr<TJxKey> key;
    ASSERT_NO_THROW(key = ImportFile(Path(file), c.password));
    EXPECT_TRUE(key->GetIsPrivate());
    EXPECT_TRUE(key->IsEqual(pub.get()));
    EXPECT_EQ(OurLine(*key), KeyPart(ReadText(Path(file + ".pub"))));
    if (*c.password) {
      ExpectPasswordErrors(Path(file));
    }
    // The RFC 4716 form of the public key.
    const std::string ietf = OutputIn(dir_, "ssh-keygen -e -m RFC4716 -f " + file + ".pub");
    ASSERT_FALSE(ietf.empty());
    EXPECT_TRUE(ImportText(ietf)->IsEqual(pub.get()));
  }
}

TEST_F(KeyFilesSSH, SshKeygenReadsOurExports) {
  ASSERT_TRUE(RunIn(dir_, "ssh-keygen -q -t ed25519 -N '' -f ed && ssh-keygen -q -t rsa -b 2048 -N '' -f rsa && "
                          "ssh-keygen -q -t ecdsa -b 384 -N '' -f ec"));
  for (const char* name : {"ed", "rsa", "ec"}) {
    SCOPED_TRACE(name);
    auto key = ImportFile(Path(name));
    const std::string line = OurLine(*key);
    const bool ed = std::string(name) == "ed";
    // Ed25519 private keys come out as OpenSSH keys, the others as
    // traditional PEM; ssh-keygen reads both, plain and protected.
    ExportPrivate(*key, std::string(name) + ".plain", kfPEM);
    EXPECT_EQ(KeyPart(OutputIn(dir_, std::string("ssh-keygen -y -f ") + name + ".plain")), line);
    for (TJxSymmetricAlgorithm c : {TJxSymmetricAlgorithm::saAES256_ctr, TJxSymmetricAlgorithm::saAES128_cbc}) {
      ExportPrivate(*key, std::string(name) + ".protected", kfPEM, kSshPassword, c);
      EXPECT_EQ(
          KeyPart(OutputIn(dir_, std::string("ssh-keygen -y -P '") + kSshPassword + "' -f " + name + ".protected")),
          line);
      EXPECT_TRUE(ImportFile(Path(std::string(name) + ".protected"), kSshPassword)->IsEqual(key.get()));
    }
    if (ed) {
      EXPECT_NE(ReadText(Path("ed.protected")).find("OPENSSH PRIVATE KEY"), std::string::npos);
      // The OpenSSH form takes any SSH cipher but ChaCha20-Poly1305; the
      // key and IV lengths follow the cipher.
      for (TJxSymmetricAlgorithm c : {TJxSymmetricAlgorithm::saAES256_gcm, TJxSymmetricAlgorithm::saTripleDES_cbc,
                                      TJxSymmetricAlgorithm::saAES192_ctr}) {
        ExportPrivate(*key, "ed.other", kfDefault, kSshPassword, c);
        EXPECT_EQ(KeyPart(OutputIn(dir_, std::string("ssh-keygen -y -P '") + kSshPassword + "' -f ed.other")), line);
        EXPECT_TRUE(ImportFile(Path("ed.other"), kSshPassword)->IsEqual(key.get()));
      }
      EXPECT_EQ(
          CodeOf([&] { ExportText(*key, false, kfDefault, kSshPassword, TJxSymmetricAlgorithm::saChacha20Poly1305); }),
          seCipherNotSupported);
    }
    // Our RFC 4716 public key and one-line key.
    WriteBytes(Path("ietf.pub"), ExportBytes(*key, true, kfIETF, {}, TJxSymmetricAlgorithm::saAES256_cbc, "from us"));
    EXPECT_EQ(KeyPart(OutputIn(dir_, "ssh-keygen -i -m RFC4716 -f ietf.pub")), line);
    EXPECT_EQ(KeyPart(ReadText(Path(std::string(name) + ".pub"))), line);
  }
}

class KeyFilesPuTTY : public KeyFilesSSH {
 protected:
  void SetUp() override {
    if (!HaveTool("puttygen")) GTEST_SKIP() << "puttygen not installed";
    WriteText(Path("empty"), "");
    WriteText(Path("pass"), kSshPassword);
  }
  bool Puttygen(const std::string& args) { return RunIn(dir_, "puttygen -q " + args + " </dev/null"); }
  std::string PublicOf(const std::string& file, bool protectedFile) {
    return KeyPart(OutputIn(dir_, "puttygen " + file + " -O public-openssh --old-passphrase " +
                                      (protectedFile ? "pass" : "empty") + " </dev/null"));
  }
};

TEST_F(KeyFilesPuTTY, ReadsPuTTYKeyFiles) {
  const char* kTypes[] = {"-t rsa -b 2048", "-t dsa -b 1024", "-t ecdsa -b 256", "-t ecdsa -b 521", "-t ed25519"};
  const char* kParams[] = {"version=2", "version=3,kdf=argon2id,memory=1024,passes=2,parallel=2",
                           "version=3,kdf=argon2i,memory=512,passes=1"};
  int n = 0;
  for (const char* type : kTypes) {
    // One key per type, written in every version and protection.
    const std::string base = "base" + std::to_string(n) + ".ppk";
    ASSERT_TRUE(Puttygen(std::string(type) + " -o " + base + " --new-passphrase empty")) << type;
    const std::string line = PublicOf(base, false);
    for (const char* param : kParams) {
      for (bool protectedFile : {false, true}) {
        const std::string file = "k" + std::to_string(n++) + ".ppk";
        SCOPED_TRACE(std::string(type) + " " + param + " " + file);
        ASSERT_TRUE(Puttygen(base + " --old-passphrase empty -C 'putty " + file + "' -o " + file + " --ppk-param " +
                             param + " --new-passphrase " + (protectedFile ? "pass" : "empty")));
        std::string comment;
        std::unique_ptr<TJxKey> key;
        const std::string password = protectedFile ? kSshPassword : "";
        ASSERT_NO_THROW(key = ImportData(ReadBytes(Path(file)), password, &comment));
        EXPECT_EQ(comment, "putty " + file);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(OurLine(*key), line);
        if (protectedFile) {
          ExpectPasswordErrors(Path(file));
        } else {
          // An unprotected file reads whatever password is given.
          EXPECT_TRUE(ImportFile(Path(file), "unused")->IsEqual(key.get()));
        }
      }
    }
  }
  // puttygen's default Argon2id cost.
  ASSERT_TRUE(Puttygen("-t ed25519 -o default.ppk --ppk-param version=3,kdf=argon2id --new-passphrase pass"));
  EXPECT_EQ(OurLine(*ImportFile(Path("default.ppk"), kSshPassword)), PublicOf("default.ppk", true));
}

TEST_F(KeyFilesPuTTY, SshComKeysBothWays) {
  for (const char* type : {"rsa", "dsa"}) {
    SCOPED_TRACE(type);
    const std::string ppk = std::string(type) + ".ppk";
    ASSERT_TRUE(Puttygen(std::string("-t ") + type + " -b 1024 -C 'from putty' -o " + ppk + " --new-passphrase empty"));
    const std::string line = PublicOf(ppk, false);
    for (bool protectedFile : {false, true}) {
      // puttygen writes, we read.
      const std::string sshcom = std::string(type) + (protectedFile ? ".enc" : ".plain") + ".sshcom";
      ASSERT_TRUE(Puttygen(ppk + " --old-passphrase empty -O private-sshcom -o " + sshcom + " --new-passphrase " +
                           (protectedFile ? "pass" : "empty")));
      std::string comment;
      auto key = ImportData(ReadBytes(Path(sshcom)), protectedFile ? kSshPassword : "", &comment);
      EXPECT_EQ(comment, "\"from putty\"");
      EXPECT_EQ(OurLine(*key), line);
      if (protectedFile) {
        ExpectPasswordErrors(Path(sshcom));
      }
      // We write, puttygen reads.
      const std::string ours = std::string("our.") + sshcom;
      key->ExportToFile(Path(ours), false, protectedFile ? kSshPassword : "", TJxSymmetricAlgorithm::saTripleDES_cbc,
                        kfIETF, "our comment");
      EXPECT_EQ(PublicOf(ours, protectedFile), line);
      EXPECT_TRUE(ImportFile(Path(ours), protectedFile ? kSshPassword : "")->IsEqual(key.get()));
    }
  }
}

TEST_F(KeyFilesPuTTY, PuttygenReadsOurOpenSSHKeys) {
  ASSERT_TRUE(Puttygen("-t ed25519 -o ed.ppk --new-passphrase empty"));
  auto key = ImportFile(Path("ed.ppk"));
  const std::string line = PublicOf("ed.ppk", false);
  for (bool protectedFile : {false, true}) {
    ExportPrivate(*key, "ed.openssh", kfDefault, protectedFile ? kSshPassword : "");
    EXPECT_EQ(PublicOf("ed.openssh", protectedFile), line);
  }
}

}  // namespace
