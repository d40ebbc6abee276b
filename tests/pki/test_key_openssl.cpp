// RSA and DSA operations against `openssl pkeyutl`, both ways, on the key
// pairs of tests/vectors/keys: PKCS#1 v1.5 and PSS signatures (salt 20 and
// 32), PKCS#1 v1.5 and OAEP encryption (SHA-1 and SHA-256), DSA signatures
// in their DER form.
#include <gtest/gtest.h>

#include "common/RunCommand.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxHash.h"
#include "pki/KeyTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks the library's RSA and DSA operations against the openssl command line, so a mistake the
// library makes the same way in both directions still shows up. Each test writes its input to a
// file in dir_, has one side produce a signature or ciphertext and the other side consume it, then
// swaps the roles. Both sides use the same key pair: the library loads the private PEM, while
// openssl takes the _pub file to verify or encrypt and the private one to sign or decrypt. Padding
// and hash settings must be given twice, once on the key object and once as pkeyopt arguments.
class OpensslPkeyutl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  }
  // Runs pkeyutl with the arguments; true when it exits with 0.
  bool Pkeyutl(const std::string& args) {
    // A rejected signature and a refused option both come back as false, and the error text is
    // discarded.
    return RunCommand("openssl pkeyutl " + args + " 2>/dev/null").status == 0;
  }
  std::string Key(const std::string& name) { return VectorPath("keys/" + name); }

  TempDir dir_;
};

// One row describes the same scheme to both sides: hash and saltLength configure the library,
// digest and options configure openssl, so they have to agree.
struct RSASignCase {
  TJxPaddingMode padding;
  uint8_t hash;
  const char* digest;
  int saltLength;
  const char* options;
};

// SHA-256 runs with a 32-byte salt, equal to its digest size, and a 20-byte one, which shows that
// the two lengths are independent.
const RSASignCase kRSASignCases[] = {
    {pmPKCS1Signature, hkSHA256, "sha256", 0, ""},
    {pmPKCS1Signature, hkSHA1, "sha1", 0, ""},
    {pmPKCS1Signature, hkSHA512, "sha512", 0, ""},
    {pmPSS, hkSHA256, "sha256", 20, "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20"},
    {pmPSS, hkSHA256, "sha256", 32, "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
    {pmPSS, hkSHA1, "sha1", 20, "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20"},
};

}  // namespace

TEST_F(OpensslPkeyutl, RSASignaturesBothWays) {
  for (const char* name : {"rsa2048", "rsa3072"}) {
    auto key = LoadRSAKey(std::string("keys/") + name + ".pem");
    for (const RSASignCase& c : kRSASignCases) {
      // The key object is shared by all rows, so both PSS fields are set again before each
      // signature.
      key->PSSParams().SaltLength = c.saltLength;
      key->PSSParams().MGFHashAlgorithm = c.hash;  // openssl's MGF1 follows the digest
      const TBytes msg = {'m', 's', 'g', static_cast<uint8_t>(c.saltLength)};
      const TBytes digest = CipherFactory::CreateHash(c.hash)->ComputeHash(msg);
      // pkeyutl is given the finished digest, not the message, which is why the library side uses
      // SignHash and VerifyHash.
      WriteFileBytes(dir_.File("digest"), digest);
      const std::string common = std::string("-in ") + dir_.File("digest") + " -pkeyopt digest:" + c.digest + " " + c.options;
      // Ours verified by openssl.
      WriteFileBytes(dir_.File("ours.sig"), key->SignHash(digest, c.hash, c.padding));
      EXPECT_TRUE(Pkeyutl("-verify -pubin -inkey " + Key(std::string(name) + "_pub.pem") + " -sigfile " +
                          dir_.File("ours.sig") + " " + common))
          << name << " " << c.digest << " padding " << int(c.padding) << " salt " << c.saltLength;
      // openssl's verified by us.
      ASSERT_TRUE(Pkeyutl("-sign -inkey " + Key(std::string(name) + ".pem") + " -out " + dir_.File("theirs.sig") +
                          " " + common));
      // Reached only if openssl succeeded, so a file left by the previous row is not read.
      const TBytes theirs = ReadFileBytes(dir_.File("theirs.sig"));
      EXPECT_TRUE(key->VerifyHash(digest, theirs, c.hash, c.padding))
          << name << " " << c.digest << " padding " << int(c.padding) << " salt " << c.saltLength;
      // One flipped bit in the digest must make the genuine signature fail.
      TBytes other = digest;
      other[0] ^= 1;
      EXPECT_FALSE(key->VerifyHash(other, theirs, c.hash, c.padding));
    }
  }
}

TEST_F(OpensslPkeyutl, RSAEncryptionBothWays) {
  struct Case {
    TJxPaddingMode padding;
    uint8_t hash;
    const char* options;
  };
  const Case cases[] = {
      {pmPKCS1, hkNone, "-pkeyopt rsa_padding_mode:pkcs1"},
      {pmOAEP, hkSHA1, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"},
      {pmOAEP, hkSHA256, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
  };
  auto key = LoadRSAKey("keys/rsa2048.pem");
  for (const Case& c : cases) {
    if (c.padding == pmOAEP) {
      // Both OAEP hashes must match rsa_oaep_md and rsa_mgf1_md, or the other side cannot remove
      // the padding.
      key->OAEPParams().HashAlgorithm = c.hash;
      key->OAEPParams().MGFHashAlgorithm = c.hash;
    }
    // Seven bytes fit every case: the tightest, OAEP with SHA-256 on a 256-byte modulus, allows
    // 256 - 2*32 - 2 = 190.
    const TBytes msg = {'s', 'e', 'c', 'r', 'e', 't', static_cast<uint8_t>(c.hash)};
    WriteFileBytes(dir_.File("msg"), msg);
    // openssl encrypts, we decrypt.
    ASSERT_TRUE(Pkeyutl("-encrypt -pubin -inkey " + Key("rsa2048_pub.pem") + " -in " + dir_.File("msg") + " -out " +
                        dir_.File("ct") + " " + c.options));
    // Both paddings are random, so ciphertexts cannot be compared; only the recovered message can.
    EXPECT_EQ(key->Decrypt(ReadFileBytes(dir_.File("ct")), c.padding), msg) << c.options;
    // We encrypt, openssl decrypts.
    WriteFileBytes(dir_.File("ours.ct"), key->Encrypt(msg, c.padding));
    ASSERT_TRUE(Pkeyutl("-decrypt -inkey " + Key("rsa2048.pem") + " -in " + dir_.File("ours.ct") + " -out " +
                        dir_.File("back") + " " + c.options))
        << c.options;
    EXPECT_EQ(ReadFileBytes(dir_.File("back")), msg) << c.options;
  }
}

TEST_F(OpensslPkeyutl, DSASignaturesBothWays) {
  struct Case {
    const char* name;
    uint8_t hash;
    const char* digest;
    // Bytes for each of r and s in the raw signature; it follows the digest size, not Q.
    size_t field;
  };
  // The last case pairs a 160-bit Q with a 32-byte digest, so only the leftmost 20 bytes of the
  // digest count.
  for (const Case& c : {Case{"dsa2048", hkSHA256, "sha256", 32}, Case{"dsa1024", hkSHA1, "sha1", 20},
                        Case{"dsa1024", hkSHA256, "sha256", 32}}) {
    auto key = LoadDSAKey(std::string("keys/") + c.name + ".pem");
    const TBytes digest = CipherFactory::CreateHash(c.hash)->ComputeHash(TBytes{'d', 's', 'a'});
    WriteFileBytes(dir_.File("digest"), digest);
    const std::string common = "-in " + dir_.File("digest") + " -pkeyopt digest:" + c.digest;
    // The library's raw form is r and s side by side, while openssl reads a DER sequence of two
    // integers.
    WriteFileBytes(dir_.File("ours.sig"), TJxKeyUtils::DSASignatureToDER(key->SignHash(digest, c.hash)));
    EXPECT_TRUE(Pkeyutl("-verify -pubin -inkey " + Key(std::string(c.name) + "_pub.pem") + " -sigfile " +
                        dir_.File("ours.sig") + " " + common))
        << c.name << " " << c.digest;
    ASSERT_TRUE(Pkeyutl("-sign -inkey " + Key(std::string(c.name) + ".pem") + " -out " + dir_.File("theirs.sig") + " " +
                        common));
    // DER integers vary in length, so the fixed width must be supplied: 20 gives a 40-byte raw
    // signature, 32 gives 64.
    const TBytes raw = TJxKeyUtils::DSASignatureFromDER(ReadFileBytes(dir_.File("theirs.sig")), c.field);
    EXPECT_TRUE(key->VerifyHash(digest, raw, c.hash)) << c.name << " " << c.digest;
  }
}
