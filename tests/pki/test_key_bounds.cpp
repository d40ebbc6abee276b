// The bounds on RSA and DSA public keys from outside, through every reader
// that takes one: certificates, "PUBLIC KEY" PEM files, PKCS#1 DER and
// OpenSSH one-line keys. The keys are written by Python's cryptography
// (tests/pki/rsa_bounds_keys.py), and `openssl pkeyutl` judges each key
// where its own limits are ours (moduli above 3,072 bits); below that our
// exponent limit is the stricter one, as the key bounds say.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/RsaBoundsKeys.h"
#include "common/RunCommand.h"
#include "crypto/ErrorCodeOf.h"
#include "crypto/JxPublicKeyBounds.h"
#include "pki/JxCertificate.h"
#include "pki/JxKey.h"

using namespace zq;
using namespace zqtest;

namespace {

struct KeyCase {
  const char* name;
  int modulusBits;
  std::string exponentHex;
  bool accepted;
  const char* reason;  // in the refusal's message
  bool opensslAgrees;  // openssl's own limits decide this key alike
};

const std::vector<KeyCase>& KeyCases() {
  static const std::vector<KeyCase> cases = {
      {"e3", 2048, "3", true, "", true},
      {"f4", 2048, "10001", true, "", true},
      {"e64", 4096, std::string(16, 'f'), true, "", true},
      {"e65", 4096, ExponentHexOfBits(65), false, "the RSA public exponent has 65 bits, at most 64 are accepted", true},
      // Accepted by openssl (no exponent limit up to 3,072 bits), refused
      // here: the decoys of the chain-check attack.
      {"e3000", 3072, ExponentHexOfBits(3000), false, "the RSA public exponent has 3000 bits", false},
      {"e16000", 16384, ExponentHexOfBits(16000), false, "the RSA public exponent has 16000 bits", true},
      {"n16384", 16384, "10001", true, "", true},
      {"n16392", 16392, "10001", false, "the RSA modulus has 16392 bits, at most 16384 are accepted", true},
  };
  return cases;
}

class KeyBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
    std::string input;
    for (const KeyCase& c : KeyCases())
      input += std::string(c.name) + " " + std::to_string(c.modulusBits) + " " + c.exponentHex + "\n";
    written_ = WriteRsaBoundsKeys(dir_.Path(), input);
    if (written_.empty()) GTEST_SKIP() << "python3 with cryptography is needed to write the keys";
    ASSERT_EQ(written_.size(), KeyCases().size());
  }

  std::string File(const KeyCase& c, const char* kind) { return dir_.File(std::string(c.name) + "." + kind); }

  TempDir dir_;
  std::map<std::string, std::pair<std::string, std::string>> written_;  // modulus, exponent (hex)
};

std::string Hex(const TBigInteger& v) {
  std::string s = v.ToStringRadix(16);
  for (char& ch : s) ch = static_cast<char>(tolower(ch));
  return s;
}

}  // namespace

TEST_F(KeyBounds, EveryReaderKeepsTheSameBounds) {
  // Each reader answers the key it read into (a certificate's own key).
  using Reader = std::function<TJxKey*(const KeyCase&, TJxKey&, TJxCertificate&)>;
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"PEM",
       [&](const KeyCase& c, TJxKey& key, TJxCertificate&) {
         key.ImportFromFile(File(c, "spki.pem"), "");
         return &key;
       }},
      {"PKCS#1 DER",
       [&](const KeyCase& c, TJxKey& key, TJxCertificate&) {
         key.ImportFromBytes(ReadFileBytes(File(c, "pkcs1.der")), kdASN1, true);
         return &key;
       }},
      {"OpenSSH",
       [&](const KeyCase& c, TJxKey& key, TJxCertificate&) {
         key.ImportFromFile(File(c, "pub"), "");
         return &key;
       }},
      {"certificate",
       [&](const KeyCase& c, TJxKey&, TJxCertificate& certificate) {
         certificate.SetRawData(ReadFileBytes(File(c, "crt.der")));
         return certificate.GetKey();
       }},
  };
  for (const KeyCase& c : KeyCases()) {
    // The outside judge, where its limits are ours.
    WriteFileBytes(dir_.File("block"), TBytes(32, 0));
    const bool opensslAccepts = RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + File(c, "spki.pem") + " -in " +
                                           dir_.File("block") + " -out " + dir_.File("out") + " 2>/dev/null")
                                    .status == 0;
    if (c.opensslAgrees) EXPECT_EQ(opensslAccepts, c.accepted) << c.name;
    else EXPECT_TRUE(opensslAccepts) << c.name;
    for (const auto& [reader, read] : readers) {
      TJxKey own;
      TJxCertificate certificate;
      TJxKey* key = nullptr;
      std::string error;
      TJxErrorCode code = seSuccess;
      try {
        key = read(c, own, certificate);
      } catch (const EJxError& e) {
        error = e.what();
        code = e.ErrorCode();
      }
      if (c.accepted) {
        ASSERT_EQ(error, "") << c.name << " " << reader;
        ASSERT_NE(key, nullptr);
        const TJxRSAParameters p = key->GetRSAParameters();
        EXPECT_EQ(Hex(*p.PubMod), written_[c.name].first) << c.name << " " << reader;
        EXPECT_EQ(Hex(*p.PubExp), written_[c.name].second) << c.name << " " << reader;
        EXPECT_EQ(key->GetBitCount(), c.modulusBits) << c.name << " " << reader;
      } else {
        EXPECT_EQ(code, seBrokenKey) << c.name << " " << reader << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << " " << reader << ": " << error;
        EXPECT_FALSE(own.Ready()) << c.name << " " << reader;
      }
    }
  }
}

TEST(KeyBoundsValues, RSAAndDSAValuesOutsideTheBoundsAreRefusedBeforeUse) {
  const auto big = [](const std::string& hex) { return TBigInteger::CreateFromString(hex, 16); };
  const TBigInteger n2048 = big("C" + std::string(510, '0') + "1");
  struct Case {
    TBigInteger n, e;
    const char* reason;
  };
  const Case cases[] = {
      {n2048, big("10001"), ""},
      {n2048, big("3"), ""},
      {n2048, big("1"), "not an odd number above 1"},
      {n2048, big("10000"), "not an odd number above 1"},
      {n2048.Add(TBigInteger::CreateFromInt64(1)), big("10001"), "modulus is not an odd positive number"},
      {big("FFFF"), big("1FFFF"), "not below the modulus"},
      {n2048, big("1" + std::string(15, '0') + "1"), "exponent has 65 bits"},
  };
  for (const Case& c : cases) {
    const std::string fault = RSAPublicKeyFault(c.n, c.e);
    if (*c.reason) EXPECT_NE(fault.find(c.reason), std::string::npos) << fault;
    else EXPECT_EQ(fault, "");
    TJxRSAParameters p;
    p.PubMod = c.n;
    p.PubExp = c.e;
    TJxKey key;
    EXPECT_EQ(CodeOf([&] { key.ImportRSAParameters(p); }), *c.reason ? seBrokenKey : seSuccess) << c.reason;
  }

  // DSA: P up to 10,000 bits and Q up to 256 (the verification's two
  // exponentiations are as long as Q, modulo P).
  struct DsaCase {
    int pBits, qBits;
    const char* reason;
  };
  for (const DsaCase& c : {DsaCase{2048, 256, ""}, DsaCase{10000, 160, ""},
                           DsaCase{10008, 160, "the DSA prime P has 10008 bits, at most 10000 are accepted"},
                           DsaCase{2048, 512, "the DSA subgroup order Q has 512 bits, at most 256 are accepted"}}) {
    TJxDSAParameters p;
    p.P = big(ExponentHexOfBits(c.pBits));
    p.Q = big(ExponentHexOfBits(c.qBits));
    p.G = TBigInteger::CreateFromInt64(4);
    p.Y = TBigInteger::CreateFromInt64(5);
    TJxKey key;
    std::string error;
    try {
      key.ImportDSAParameters(p);
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seBrokenKey);
      error = e.what();
    }
    if (*c.reason) EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    else EXPECT_EQ(error, "");
  }
}
