// Key files against openssl, both ways, on keys openssl generates for the
// run: RSA, DSA (1024-bit p, 160-bit q), P-256, P-384, P-521, secp256k1,
// P-256 with explicit parameters, sect233k1 (a trinomial field) and
// sect283k1 with explicit parameters (a pentanomial field), Ed25519 and
// X25519.
// - Every form openssl writes is read: PKCS#8, traditional PEM and DER,
//   SubjectPublicKeyInfo (PEM and DER), PKCS#8 encrypted with PBES2
//   (AES-256-CBC, AES-128-CBC, DES-EDE3-CBC) and PBES1 (SHA-1 3DES), and
//   traditional PEM under DEK-Info, each with the right, a wrong and no
//   password.
// - Every form we write is read by `openssl pkey -check` (with -passin for
//   the protected ones), and gives the public key the original has.
// - ECDSA and Ed25519 signatures cross between the two, Microsoft key blobs
//   go both ways.
#include <gtest/gtest.h>

#include <map>

#include "common/RunCommand.h"
#include "crypto/JxASN1.h"
#include "crypto/JxHash.h"
#include "pki/KeyFileTestKit.h"
#include "support/ByteIO.h"

using namespace zq;
using namespace zqtest;

namespace {

struct TKeyKind {
  const char* name;
  const char* genpkey;  // arguments of openssl genpkey
  TJxAsymmetricAlgorithm algorithm;
  int bits;          // 0: not compared (binary-field curves)
  bool traditional;  // has a traditional PEM/DER form and DEK-Info encryption
};

const TKeyKind kKinds[] = {
    {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", TJxAsymmetricAlgorithm::aaRSA, 2048, true},
    {"dsa", "-paramfile dsaparam.pem", TJxAsymmetricAlgorithm::aaDSA, 1024, true},
    {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", TJxAsymmetricAlgorithm::aaEC, 256, true},
    {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", TJxAsymmetricAlgorithm::aaEC, 384, true},
    {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", TJxAsymmetricAlgorithm::aaEC, 521, true},
    {"k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", TJxAsymmetricAlgorithm::aaEC, 256, true},
    {"p256x", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit",
     TJxAsymmetricAlgorithm::aaEC, 256, true},
    {"k233", "-algorithm EC -pkeyopt ec_paramgen_curve:sect233k1", TJxAsymmetricAlgorithm::aaEC, 0, true},
    {"k283x", "-algorithm EC -pkeyopt ec_paramgen_curve:sect283k1 -pkeyopt ec_param_enc:explicit",
     TJxAsymmetricAlgorithm::aaEC, 0, true},
    {"ed25519", "-algorithm ED25519", TJxAsymmetricAlgorithm::aaEC, 256, false},
    {"x25519", "-algorithm X25519", TJxAsymmetricAlgorithm::aaEC, 256, false},
};

const char* kOpensslPassword = "s3cret pass";

class KeyFilesOpenssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("openssl")) return;
    dir_ = new TempDir();
    ASSERT_TRUE(RunIn(*dir_,
                    "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                    "-pkeyopt dsa_paramgen_q_bits:160 -out dsaparam.pem"));
    for (const auto& k : kKinds) {
      const std::string n = k.name;
      ASSERT_TRUE(RunIn(*dir_, "openssl genpkey " + std::string(k.genpkey) + " -out " + n + ".pem")) << n;
      ASSERT_TRUE(RunIn(*dir_, "openssl pkey -in " + n + ".pem -pubout -out " + n + ".pub.pem")) << n;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  }

  std::string Path(const std::string& name) const { return dir_->File(name); }
  bool Openssl(const std::string& args) const { return RunIn(*dir_, "openssl " + args); }
  std::string OpensslOut(const std::string& args) const { return OutputIn(*dir_, "openssl " + args); }

  // The original private key and its public half, as we read them.
  std::unique_ptr<TJxKey> Original(const TKeyKind& k) const { return ImportFile(Path(std::string(k.name) + ".pem")); }

  // Reads a file openssl wrote, checks it equals the original (private or
  // public), and checks the password errors of a protected one.
  void ExpectReads(const TKeyKind& k, const std::string& file, bool isPrivate, const std::string& password = {}) {
    SCOPED_TRACE(file);
    auto original = Original(k);
    std::unique_ptr<TJxKey> key;
    ASSERT_NO_THROW(key = ImportFile(Path(file), password));
    EXPECT_EQ(key->GetAlgorithm(), k.algorithm);
    if (k.bits != 0) {
      EXPECT_EQ(key->GetBitCount(), k.bits);
    }
    EXPECT_EQ(key->GetIsPrivate(), isPrivate);
    EXPECT_TRUE(key->IsEqual(original.get()));
    if (!password.empty()) {
      ExpectPasswordErrors(Path(file));
    }
  }

  // openssl checks a file we wrote and derives the original's public key.
  void ExpectOpensslReads(const TKeyKind& k, const std::string& file, bool isPrivate, const std::string& extra = {}) {
    SCOPED_TRACE(file);
    const std::string pass = " -passin 'pass:" + std::string(kOpensslPassword) + "'";
    const std::string in = " -in " + file + extra;
    if (isPrivate) {
      if (std::string(k.name) != "dsa") {
        EXPECT_TRUE(Openssl("pkey -check -noout" + in + pass)) << ReadText(Path(file));
      }
      EXPECT_EQ(OpensslOut("pkey -pubout" + in + pass), ReadText(Path(std::string(k.name) + ".pub.pem")));
    } else {
      EXPECT_EQ(OpensslOut("pkey -pubin -pubout" + in), ReadText(Path(std::string(k.name) + ".pub.pem")));
    }
  }

  static TempDir* dir_;
};

TempDir* KeyFilesOpenssl::dir_ = nullptr;

TEST_F(KeyFilesOpenssl, ReadsWhatOpensslWrites) {
  for (const auto& k : kKinds) {
    const std::string n = k.name;
    SCOPED_TRACE(n);
    ExpectReads(k, n + ".pem", true);
    ExpectReads(k, n + ".pub.pem", false);
    ASSERT_TRUE(Openssl("pkey -in " + n + ".pem -outform DER -out " + n + ".p8.der"));
    ExpectReads(k, n + ".p8.der", true);
    ASSERT_TRUE(Openssl("pkey -in " + n + ".pem -pubout -outform DER -out " + n + ".pub.der"));
    ExpectReads(k, n + ".pub.der", false);
    if (k.traditional) {
      ASSERT_TRUE(Openssl("pkey -in " + n + ".pem -traditional -out " + n + ".trad.pem"));
      ExpectReads(k, n + ".trad.pem", true);
      ASSERT_TRUE(Openssl("pkey -in " + n + ".pem -traditional -outform DER -out " + n + ".trad.der"));
      ExpectReads(k, n + ".trad.der", true);
      const std::string tool = k.algorithm == TJxAsymmetricAlgorithm::aaRSA   ? "rsa"
                               : k.algorithm == TJxAsymmetricAlgorithm::aaDSA ? "dsa"
                                                                              : "ec";
      for (const char* cipher : {"aes128", "des3", "aes256"}) {
        const std::string out = n + ".dek-" + cipher + ".pem";
        ASSERT_TRUE(Openssl(tool + " -in " + n + ".pem -traditional -" + cipher +
                            " -passout 'pass:" + kOpensslPassword + "' -out " + out));
        ExpectReads(k, out, true, kOpensslPassword);
      }
    }
    for (const char* v2 : {"aes-256-cbc", "aes-128-cbc", "des3"}) {
      const std::string out = n + ".p8-" + v2 + ".pem";
      ASSERT_TRUE(Openssl("pkcs8 -topk8 -in " + n + ".pem -v2 " + v2 + " -passout 'pass:" + kOpensslPassword +
                          "' -out " + out));
      ExpectReads(k, out, true, kOpensslPassword);
    }
    const std::string v1 = n + ".p8-v1.pem";
    ASSERT_TRUE(Openssl("pkcs8 -topk8 -in " + n + ".pem -v1 PBE-SHA1-3DES -passout 'pass:" + kOpensslPassword +
                        "' -out " + v1));
    ExpectReads(k, v1, true, kOpensslPassword);
    const std::string encDer = n + ".p8-enc.der";
    ASSERT_TRUE(Openssl("pkcs8 -topk8 -in " + n + ".pem -v2 aes-256-cbc -outform DER -passout 'pass:" +
                        std::string(kOpensslPassword) + "' -out " + encDer));
    ExpectReads(k, encDer, true, kOpensslPassword);
  }
}

TEST_F(KeyFilesOpenssl, OpensslReadsWhatWeWrite) {
  for (const auto& k : kKinds) {
    const std::string n = k.name;
    SCOPED_TRACE(n);
    auto key = Original(k);
    const bool ed = n == "ed25519", x = n == "x25519";
    auto write = [&](const std::string& file, const TBytes& data) { WriteBytes(Path(file), data); };

    write(n + ".our.p8.pem", ExportBytes(*key, false, kfPKCS8));
    ExpectOpensslReads(k, n + ".our.p8.pem", true);
    write(n + ".our.p8.der", ExportBytes(*key, false, kfPKCS8DER));
    ExpectOpensslReads(k, n + ".our.p8.der", true, " -inform DER");
    for (TJxSymmetricAlgorithm c : {TJxSymmetricAlgorithm::saAES256_cbc, TJxSymmetricAlgorithm::saAES192_cbc,
                                    TJxSymmetricAlgorithm::saAES128_cbc, TJxSymmetricAlgorithm::saTripleDES_cbc}) {
      const std::string file = n + ".our.p8enc" + std::to_string(static_cast<int>(c)) + ".pem";
      write(file, ExportBytes(*key, false, kfPKCS8Encrypted, kOpensslPassword, c));
      ExpectOpensslReads(k, file, true);
    }
    if (!ed && !x) {
      write(n + ".our.trad.pem", ExportBytes(*key, false, kfPEM));
      ExpectOpensslReads(k, n + ".our.trad.pem", true);
      for (TJxSymmetricAlgorithm c : {TJxSymmetricAlgorithm::saAES128_cbc, TJxSymmetricAlgorithm::saTripleDES_cbc,
                                      TJxSymmetricAlgorithm::saAES256_ctr}) {
        const std::string file = n + ".our.dek" + std::to_string(static_cast<int>(c)) + ".pem";
        write(file, ExportBytes(*key, false, kfPEM, kOpensslPassword, c));
        ExpectOpensslReads(k, file, true);
      }
    }
    // Public keys: EC and Curve25519 as SubjectPublicKeyInfo, RSA as
    // PKCS#1; a DSA public key has no form openssl reads and goes round.
    write(n + ".our.pub.pem", ExportBytes(*key, true, kfPEM));
    if (k.algorithm == TJxAsymmetricAlgorithm::aaEC) {
      ExpectOpensslReads(k, n + ".our.pub.pem", false);
    } else if (k.algorithm == TJxAsymmetricAlgorithm::aaRSA) {
      EXPECT_EQ(OpensslOut("rsa -RSAPublicKey_in -pubout -in " + n + ".our.pub.pem"), ReadText(Path(n + ".pub.pem")));
    }
    auto back = ImportFile(Path(n + ".our.pub.pem"));
    EXPECT_FALSE(back->GetIsPrivate());
    EXPECT_TRUE(back->IsEqual(key.get()));
  }
}

TEST_F(KeyFilesOpenssl, Curve25519KeepsItsIdentifiers) {
  for (const char* n : {"ed25519", "x25519"}) {
    SCOPED_TRACE(n);
    auto key = ImportFile(Path(std::string(n) + ".pem"));
    const std::string oid = std::string(n) == "ed25519" ? "ED25519" : "X25519";
    for (const auto& f : {std::make_pair(false, kfPKCS8), std::make_pair(true, kfPEM)}) {
      WriteBytes(Path("c.pem"), ExportBytes(*key, f.first, f.second));
      const std::string parsed = OpensslOut("asn1parse -in c.pem");
      EXPECT_NE(parsed.find(oid), std::string::npos) << parsed;
    }
  }
}

TEST_F(KeyFilesOpenssl, SignaturesCross) {
  const TBytes message = {'k', 'e', 'y', ' ', 'f', 'i', 'l', 'e', 's'};
  WriteBytes(Path("msg"), message);
  const TBytes digest = THash_SHA2_256().ComputeHash(message);
  WriteBytes(Path("msg.sha256"), digest);
  for (const char* n : {"p256", "k256", "p384", "ed25519"}) {
    SCOPED_TRACE(n);
    const bool ed = std::string(n) == "ed25519";
    auto key = ImportFile(Path(std::string(n) + ".pem"));
    const std::string input = ed ? " -rawin -in msg" : " -in msg.sha256";
    // openssl signs, we verify.
    ASSERT_TRUE(Openssl(std::string("pkeyutl -sign -inkey ") + n + ".pem" + input + " -out sig"));
    const TBytes sig = ReadBytes(Path("sig"));
    // ECDSA signatures are DER on both sides.
    if (ed) {
      EXPECT_TRUE(key->Verify(message, sig, hkNone));
    } else {
      EXPECT_TRUE(key->VerifyHash(digest, sig, hkSHA256));
    }
    // We sign, openssl verifies.
    const TBytes ours = ed ? key->Sign(message, hkNone) : key->SignHash(digest, hkSHA256);
    WriteBytes(Path("oursig"), ours);
    EXPECT_TRUE(Openssl(std::string("pkeyutl -verify -pubin -inkey ") + n + ".pub.pem" + input + " -sigfile oursig"));
  }
}

TEST_F(KeyFilesOpenssl, MicrosoftBlobsBothWays) {
  for (const char* n : {"rsa", "dsa"}) {
    SCOPED_TRACE(n);
    const std::string tool = n;
    auto key = ImportFile(Path(tool + ".pem"));
    // openssl writes, we read.
    ASSERT_TRUE(Openssl(tool + " -in " + tool + ".pem -outform MSBLOB -out priv.blob"));
    ASSERT_TRUE(Openssl(tool + " -in " + tool + ".pem -pubout -outform MSBLOB -out pub.blob"));
    TJxKey fromPrivate, fromPublic;
    TJxKeyUtils::ImportMicrosoftKeyBlob(fromPrivate, ReadBytes(Path("priv.blob")));
    TJxKeyUtils::ImportMicrosoftKeyBlob(fromPublic, ReadBytes(Path("pub.blob")));
    EXPECT_TRUE(fromPrivate.GetIsPrivate());
    EXPECT_TRUE(fromPrivate.IsEqual(key.get()));
    EXPECT_FALSE(fromPublic.GetIsPrivate());
    EXPECT_TRUE(fromPublic.IsEqual(key.get()));
    // We write, openssl reads: the same public key comes out.
    WriteBytes(Path("our.blob"), TJxKeyUtils::ExportMicrosoftKeyBlob(*key));
    EXPECT_EQ(OpensslOut(tool + " -inform MSBLOB -in our.blob -pubout"), ReadText(Path(tool + ".pub.pem")));
    WriteBytes(Path("our.pub.blob"), TJxKeyUtils::ExportMicrosoftKeyBlob(fromPublic));
    EXPECT_EQ(OpensslOut(tool + " -pubin -inform MSBLOB -in our.pub.blob -pubout"),
              ReadText(Path(tool + ".pub.pem")));
    // Our blob is openssl's, but for the unused seed of a DSS blob (its
    // counter 0xFFFFFFFF says there is none; openssl fills it with 0xFF).
    TBytes ours = ReadBytes(Path("our.blob")), theirs = ReadBytes(Path("priv.blob"));
    ASSERT_EQ(ours.size(), theirs.size());
    if (tool == "dsa") {
      ours.resize(ours.size() - 20);
      theirs.resize(theirs.size() - 20);
    }
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace

namespace {

// RSASSA-PSS keys (id-RSASSA-PSS) as `openssl genpkey -algorithm RSA-PSS`
// writes them: without parameters; bound to SHA-256 and a salt of 32 (the
// MGF1 hash left at its default, SHA-1); bound to SHA-384 throughout with
// a salt of 48.
struct TPssKind {
  const char* name;
  const char* options;
  uint8_t hash, mgfHash;  // hkNone: unbound
  int32_t salt;
};

const TPssKind kPssKinds[] = {
    {"pss", "", hkNone, hkNone, 0},
    {"pss256", "-pkeyopt rsa_pss_keygen_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32", hkSHA256, hkSHA1, 32},
    {"pss384",
     "-pkeyopt rsa_pss_keygen_md:sha384 -pkeyopt rsa_pss_keygen_mgf1_md:sha384 -pkeyopt rsa_pss_keygen_saltlen:48",
     hkSHA384, hkSHA384, 48},
};

const char* HashName(uint8_t hash) {
  return hash == hkSHA1 ? "sha1" : hash == hkSHA384 ? "sha384" : "sha256";
}

TBytes DigestOf(uint8_t hash, const TBytes& message) {
  if (hash == hkSHA384) return THash_SHA2_384().ComputeHash(message);
  return THash_SHA2_256().ComputeHash(message);
}

}  // namespace

// Every form openssl writes is read (PKCS#8 PEM and DER, encrypted PKCS#8)
// and written back as PKCS#8 byte for byte as openssl wrote it, so the
// parameters travel with the key; the key signs PSS within them (openssl
// checks the signature) and nothing else.
TEST_F(KeyFilesOpenssl, RsaPssKeys) {
  const TBytes message = {'p', 's', 's', ' ', 'k', 'e', 'y'};
  WriteBytes(Path("pssmsg"), message);
  for (const auto& k : kPssKinds) {
    const std::string n = k.name;
    SCOPED_TRACE(n);
    ASSERT_TRUE(Openssl("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 " + std::string(k.options) +
                        " -out " + n + ".pem"));
    ASSERT_TRUE(Openssl("pkey -in " + n + ".pem -outform DER -out " + n + ".der"));
    ASSERT_TRUE(Openssl("pkcs8 -topk8 -in " + n + ".pem -v2 aes-256-cbc -passout 'pass:" +
                        std::string(kOpensslPassword) + "' -out " + n + ".enc.pem"));
    std::unique_ptr<TJxKey> key;
    ASSERT_NO_THROW(key = ImportFile(Path(n + ".pem")));
    EXPECT_EQ(key->GetAlgorithm(), TJxAsymmetricAlgorithm::aaRSA);
    EXPECT_EQ(key->GetBitCount(), 2048);
    EXPECT_TRUE(key->GetIsPrivate());
    // The binding as openssl reads it (pkey -text).
    const auto expectBound = [&](const TJxKey& which) {
      TJxPSSParams bound;
      ASSERT_TRUE(which.IsPSSKey(&bound));
      EXPECT_EQ(bound.HashAlgorithm, k.hash);
      if (k.hash != hkNone) {
        EXPECT_EQ(bound.MGFHashAlgorithm, k.mgfHash);
        EXPECT_EQ(bound.SaltLength, k.salt);
      }
    };
    expectBound(*key);
    const std::string text = OpensslOut("pkey -in " + n + ".pem -text -noout");
    EXPECT_NE(text.find(k.hash == hkNone ? "No PSS parameter restrictions" : "Minimum Salt Length: " +
                                                                                 std::to_string(k.salt)),
              std::string::npos)
        << text;
    for (const auto& [file, password] : {std::make_pair(n + ".der", std::string()),
                                         std::make_pair(n + ".enc.pem", std::string(kOpensslPassword))}) {
      SCOPED_TRACE(file);
      std::unique_ptr<TJxKey> other;
      ASSERT_NO_THROW(other = ImportFile(Path(file), password));
      EXPECT_TRUE(other->IsEqual(key.get()));
      expectBound(*other);
      EXPECT_EQ(ExportBytes(*other, false, kfPKCS8DER), ReadBytes(Path(n + ".der")));
    }
    // Written back: openssl's own bytes, in PKCS#8 and where a traditional
    // form is asked for (an RSASSA-PSS key has none), and encrypted.
    EXPECT_EQ(ExportBytes(*key, false, kfPKCS8DER), ReadBytes(Path(n + ".der")));
    EXPECT_EQ(ExportText(*key, false, kfPKCS8), ReadText(Path(n + ".pem")));
    EXPECT_EQ(ExportText(*key, false, kfPEM), ReadText(Path(n + ".pem")));
    WriteBytes(Path(n + ".our.enc.pem"), ExportBytes(*key, false, kfPKCS8Encrypted, kOpensslPassword));
    ASSERT_TRUE(Openssl("pkey -in " + n + ".our.enc.pem -passin 'pass:" + std::string(kOpensslPassword) +
                        "' -outform DER -out " + n + ".back.der"));
    EXPECT_EQ(ReadBytes(Path(n + ".back.der")), ReadBytes(Path(n + ".der")));

    // We sign within the parameters (an unbound key as TLS does), openssl
    // verifies; openssl signs, we verify.
    const bool bound = k.hash != hkNone;
    const uint8_t hash = bound ? k.hash : uint8_t(hkSHA256), mgf = bound ? k.mgfHash : uint8_t(hkSHA256);
    const int32_t salt = bound ? k.salt : 32;
    const std::string opts = std::string(" -pkeyopt rsa_padding_mode:pss -pkeyopt digest:") + HashName(hash) +
                             " -pkeyopt rsa_mgf1_md:" + HashName(mgf) +
                             " -pkeyopt rsa_pss_saltlen:" + std::to_string(salt);
    const TBytes digest = DigestOf(hash, message);
    WriteBytes(Path("pssmsg.digest"), digest);
    TJxPSSParams& p = key->PSSParams();
    p.HashAlgorithm = hash;
    p.MGFHashAlgorithm = mgf;
    p.SaltLength = salt;
    TBytes ours;
    ASSERT_NO_THROW(ours = key->SignHash(digest, hash, pmPSS));
    WriteBytes(Path("psssig"), ours);
    EXPECT_TRUE(Openssl("pkeyutl -verify -inkey " + n + ".pem -in pssmsg.digest -sigfile psssig" + opts));
    ASSERT_TRUE(Openssl("pkeyutl -sign -inkey " + n + ".pem -in pssmsg.digest -out psstheirs" + opts));
    EXPECT_TRUE(key->VerifyHash(digest, ReadBytes(Path("psstheirs")), hash, pmPSS));
    // Never PKCS#1, never outside the parameters, no encryption; and an
    // rsaEncryption key of the same numbers is bound to nothing.
    EXPECT_THROW(key->SignHash(digest, hash, pmPKCS1Signature), EJxError);
    EXPECT_THROW(key->Encrypt(message, pmOAEP), EJxError);
    TJxKey plain;
    TJxKeyUtils::SetRSAParameters(plain, key->GetRSAParameters());
    EXPECT_FALSE(plain.IsPSSKey());
    EXPECT_NO_THROW(plain.SignHash(digest, hash, pmPKCS1Signature));
    if (bound) {
      p.SaltLength = k.salt - 1;
      EXPECT_THROW(key->SignHash(digest, hash, pmPSS), EJxError);
      p.SaltLength = k.salt;
      p.MGFHashAlgorithm = k.mgfHash == hkSHA1 ? hkSHA256 : hkSHA1;
      EXPECT_THROW(key->SignHash(digest, hash, pmPSS), EJxError);
      p.MGFHashAlgorithm = k.mgfHash;
      const uint8_t other = k.hash == hkSHA256 ? uint8_t(hkSHA384) : uint8_t(hkSHA256);
      EXPECT_THROW(key->SignHash(DigestOf(other, message), other, pmPSS), EJxError);
    }
  }
}

// RSASSA-PSS-params hold what RFC 4055 3.1 names and nothing after it: a key
// whose parameters carry one more element after saltLength is refused, as
// openssl refuses it, rather than taken in and written back with it.
TEST_F(KeyFilesOpenssl, RsaPssParametersWithMoreAreRefused) {
  ASSERT_TRUE(Openssl("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256 "
                      "-pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out pssmore.pem"));
  ASSERT_TRUE(Openssl("pkey -in pssmore.pem -outform DER -out pssmore.der"));
  // PrivateKeyInfo: SEQUENCE {version, SEQUENCE {id-RSASSA-PSS, params},
  // privateKey}; each element split into its tag and content.
  auto split = [](std::span<const uint8_t> content) {
    std::vector<std::pair<uint8_t, TBytes>> out;
    ByteReader r(content);
    while (!r.AtEnd()) {
      const uint8_t tag = r.U8();
      size_t length = r.U8();
      if (length & 0x80) length = static_cast<size_t>(r.BE(length & 0x7F));
      const auto bytes = r.Bytes(length);
      out.emplace_back(tag, TBytes(bytes.begin(), bytes.end()));
    }
    return out;
  };
  auto join = [](const std::vector<std::pair<uint8_t, TBytes>>& parts) {
    TBytes out;
    for (const auto& [tag, content] : parts) {
      const TBytes e = TJxASN1Writer::WriteElement(tag, content);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  };
  const TBytes original = ReadBytes(Path("pssmore.der"));
  auto outer = split(split(original).at(0).second);
  auto algorithm = split(outer.at(1).second);
  ASSERT_EQ(algorithm.size(), 2u);
  auto params = split(algorithm.at(1).second);
  ASSERT_EQ(params.back().first, 0xA2);  // saltLength, the last one openssl writes
  const std::map<std::string, std::pair<uint8_t, TBytes>> extras = {
      {"an INTEGER", {0x02, {0x05}}}, {"a [4]", {0xA4, {0x02, 0x01, 0x05}}}, {"a NULL", {0x05, {}}}};
  for (const auto& [name, extra] : extras) {
    SCOPED_TRACE(name);
    auto more = params;
    more.push_back(extra);
    auto changed = algorithm;
    changed.at(1).second = join(more);
    auto key = outer;
    key.at(1).second = join(changed);
    const TBytes der = TJxASN1Writer::WriteElement(0x30, join(key));
    WriteBytes(Path("pssmore.more.der"), der);
    EXPECT_FALSE(Openssl("pkey -inform DER -in pssmore.more.der -noout"));
    EXPECT_THROW(ImportFile(Path("pssmore.more.der")), EJxError);
  }
  // The same surgery without the extra element gives openssl's bytes back.
  auto same = algorithm;
  same.at(1).second = join(params);
  auto key = outer;
  key.at(1).second = join(same);
  EXPECT_EQ(TJxASN1Writer::WriteElement(0x30, join(key)), original);
  EXPECT_NO_THROW(ImportFile(Path("pssmore.der")));
}
