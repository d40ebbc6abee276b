// The certificate object: import in every armour openssl writes, export as
// openssl writes it, the fields openssl prints (serial number, validity,
// fingerprints, key identifier, public key), the public-key table with its
// refusals, the private key that may join a certificate, and malformed or
// mutated input that must fail cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxAlgorithmSupport.h"
#include "pki/CertTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

TBytes FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return TBytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

std::string Openssl(const std::string& args) { return RunCapture("openssl " + args + " 2>/dev/null"); }

// "notAfter=Dec 12 00:12:39 2036 GMT" as a UTC date-time.
TDateTime OpensslTime(const std::string& line) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string v = line.substr(line.find('=') + 1);
  char mon[4] = {};
  int day, h, m, s, y;
  if (std::sscanf(v.c_str(), "%3s %d %d:%d:%d %d", mon, &day, &h, &m, &s, &y) != 6) return -1;
  int month = 0;
  while (month < 12 && std::string(kMonths[month]) != mon) ++month;
  return EncodeDate(y, month + 1, day) + EncodeTime(h, m, s, 0);
}

}  // namespace

TEST(Certificate, ImportsEveryArmour) {
  ZQ_REQUIRE_CHAINS();
  ZQ_REQUIRE_X509_VECTORS();
  const TBytes der = FileBytes(ChainFile("leaf.pem"));
  TJxCertificate pem;
  pem.ImportFromFile(ChainFile("leaf.pem"));
  const std::string derFile = ChainFolder() + "/leaf.der";
  ASSERT_EQ(RunCommand("openssl x509 -in " + ChainFile("leaf.pem") + " -outform DER -out " + derFile).status, 0);
  TJxCertificate plain;
  plain.ImportFromFile(derFile);
  EXPECT_EQ(plain.GetRawData(), FileBytes(derFile));
  EXPECT_EQ(pem.GetRawData(), plain.GetRawData());
  EXPECT_TRUE(pem.IsEqual(&plain));

  // "X509 CERTIFICATE" and text around the block.
  TJxCertificate old, garbage;
  old.ImportFromFile(X509Vector("cryptography.io.old_header.pem"));
  garbage.ImportFromFile(X509Vector("cryptography.io.with_garbage.pem"));
  EXPECT_EQ(old.GetRawData(), garbage.GetRawData());

  // A trusted certificate (trust settings after the DER), then a plain
  // one in the same stream: the first import leaves the stream after its
  // END line.
  const std::string trusted = Openssl("x509 -in " + ChainFile("root.pem") + " -trustout -addtrust serverAuth");
  ASSERT_NE(trusted.find("TRUSTED CERTIFICATE"), std::string::npos);
  const std::string both = trusted + Text(FileBytes(ChainFile("leaf.pem")));
  MemoryStream stream;
  stream.Write(both.data(), 0, static_cast<int64_t>(both.size()));
  stream.SetPosition(0);
  TJxCertificate first, second;
  first.ImportFromStream(stream);
  EXPECT_EQ(first.GetSubject(), "Chain Test Root");
  second.ImportFromStream(stream);
  EXPECT_EQ(second.GetSubject(), "leaf.test");
}

TEST(Certificate, ExportsAsOpensslWrites) {
  ZQ_REQUIRE_CHAINS();
  TJxCertificate c;
  c.ImportFromFile(ChainFile("ecleaf.pem"));
  MemoryStream pem, der;
  c.ExportToStream(pem, true);
  c.ExportToStream(der, false);
  const std::string ours(reinterpret_cast<const char*>(pem.GetBuffer().data()), static_cast<size_t>(pem.Length()));
  EXPECT_EQ(ours, Openssl("x509 -in " + ChainFile("ecleaf.pem")));
  EXPECT_EQ(TBytes(der.GetBuffer().begin(), der.GetBuffer().begin() + der.Length()), c.GetRawData());
  TJxCertificate empty;
  try {
    empty.ExportToStream(pem, true);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seCertificateNotReady);
  }
}

TEST(Certificate, FieldsAsOpensslPrintsThem) {
  ZQ_REQUIRE_CHAINS();
  for (const char* name : {"root", "int", "leaf", "ecleaf", "edleaf", "dsaleaf", "pssleaf", "leafedge"}) {
    const std::string file = ChainFile(std::string(name) + ".pem");
    TJxCertificate c;
    c.ImportFromFile(file);
    const std::string out = Openssl("x509 -in " + file + " -noout -serial -startdate -enddate");
    std::istringstream in(out);
    std::string serial, start, end;
    std::getline(in, serial);
    std::getline(in, start);
    std::getline(in, end);
    std::string hex = serial.substr(7);
    if (hex.size() % 2) hex = "0" + hex;
    // openssl drops a leading zero octet of a positive number.
    std::string ours = c.GetSerialNumber();
    if (ours.size() > 2 && ours.rfind("00", 0) == 0) ours = ours.substr(2);
    EXPECT_EQ(ours, hex) << name;
    EXPECT_DOUBLE_EQ(c.GetNotBefore(), OpensslTime(start)) << name;
    EXPECT_DOUBLE_EQ(c.GetNotAfter(), OpensslTime(end)) << name;
    for (auto [kind, option] : {std::pair{hkSHA1, "-sha1"}, std::pair{hkSHA256, "-sha256"}}) {
      std::string fp = Openssl("x509 -in " + file + " -noout -fingerprint " + option);
      fp = fp.substr(fp.find('=') + 1);
      std::string expected;
      for (char ch : fp)
        if (std::isxdigit(static_cast<unsigned char>(ch))) expected += static_cast<char>(std::tolower(ch));
      EXPECT_EQ(ToHex(c.GetThumbprint(kind)), expected) << name;
    }
    const std::string text = Openssl("x509 -in " + file + " -noout -text");
    const size_t ski = text.find("X509v3 Subject Key Identifier");
    if (ski != std::string::npos) {
      std::string line = text.substr(text.find('\n', ski) + 1);
      line = line.substr(0, line.find('\n'));
      std::string expected;
      for (char ch : line)
        if (std::isxdigit(static_cast<unsigned char>(ch))) expected += static_cast<char>(std::tolower(ch));
      EXPECT_EQ(c.GetSubjectKeyIdentifier(), expected) << name;
    } else {
      EXPECT_EQ(c.GetSubjectKeyIdentifier(), "") << name;
    }
  }
  // The RSA modulus of the key read from the certificate.
  TJxCertificate rsa;
  rsa.ImportFromFile(ChainFile("leaf.pem"));
  const std::string modulus = Openssl("x509 -in " + ChainFile("leaf.pem") + " -noout -modulus");
  EXPECT_EQ(ToHex(rsa.GetKey()->GetRSAParameters().PubMod->GetBytes()),
            [&] {
              std::string m = modulus.substr(modulus.find('=') + 1);
              m.erase(m.find_last_not_of("\r\n") + 1);
              for (char& ch : m) ch = static_cast<char>(std::tolower(ch));
              return m;
            }());
  EXPECT_EQ(rsa.GetKey()->GetBitCount(), 2048);
  EXPECT_EQ(rsa.GetSubject(), "leaf.test");
  EXPECT_EQ(rsa.GetIssuer(), "Chain Test Int");
}

TEST(Certificate, SerialNumbersZeroAndNegative) {
  ZQ_REQUIRE_CHAINS();
  TempDir dir;
  const std::string f = dir.File("zero.pem");
  ASSERT_EQ(RunCommand("openssl req -x509 -new -key " + ChainFile("leaf.key") +
                       " -subj /CN=zero -set_serial 0 -days 1 -out " + f + " 2>/dev/null")
                .status,
            0);
  TJxCertificate zero;
  zero.ImportFromFile(f);
  EXPECT_EQ(zero.GetSerialNumber(), "00");
  EXPECT_EQ(ToHex(zero.GetSerialNumberBytes()), "00");
  ZQ_REQUIRE_X509_VECTORS();
  TJxCertificate negative;
  negative.ImportFromFile(X509Vector("custom/negative_serial.pem"));
  // The content octets as they are: the two's complement of -0x04316693ED.
  EXPECT_EQ(negative.GetSerialNumber(), "FBCE996C13");
}

TEST(Certificate, PublicKeyTable) {
  ZQ_REQUIRE_X509_VECTORS();
  struct Case {
    const char* file;
    TJxErrorCode error;  // seSuccess: the key imports
  };
  const Case cases[] = {
      {"custom/ec_no_named_curve.pem", seECurveDomainTypeNotSupported},
      {"custom/unsupported_subject_public_key_info.pem", seInvalidPublicKeyAlgorithm},
      {"ed25519/root-ed25519.pem", seSuccess},
      // An RSASSA-PSS key (RFC 4055), self-signed with PSS.
      {"custom/rsa_pss_cert.pem", seSuccess},
      {"custom/dsa_selfsigned_ca.pem", seSuccess},
      {"ecdsa_root.pem", seSuccess},
  };
  for (const Case& c : cases) {
    TJxCertificate cert;
    cert.ImportFromFile(X509Vector(c.file));
    if (c.error == seSuccess) {
      EXPECT_NO_THROW(cert.GetKey()) << c.file;
      EXPECT_TRUE(cert.IsSelfSigned()) << c.file;
      continue;
    }
    try {
      cert.GetKey();
      ADD_FAILURE() << c.file;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), c.error) << c.file;
    }
    // The checks report it instead of raising.
    TJxCertificateStatusSet status = 0;
    cert.VerifyCertificate(nullptr, nullptr, status);
    EXPECT_TRUE(status & StatusBit(csOtherError)) << c.file;
  }
  // The RSASSA-PSS key is known as one, here without parameters (any
  // hash); another key is not.
  TJxCertificate pss, dsa;
  pss.ImportFromFile(X509Vector("custom/rsa_pss_cert.pem"));
  TJxPSSParams restriction;
  EXPECT_TRUE(pss.IsPSSKey(&restriction));
  EXPECT_EQ(restriction.HashAlgorithm, hkNone);
  dsa.ImportFromFile(X509Vector("custom/dsa_selfsigned_ca.pem"));
  EXPECT_FALSE(dsa.IsPSSKey());
}

TEST(Certificate, OnlyItsOwnPrivateKeyJoinsIt) {
  ZQ_REQUIRE_CHAINS();
  TJxCertificate leaf;
  leaf.ImportFromFile(ChainFile("leaf.pem"));
  const TBytes modulus = leaf.GetKey()->GetRSAParameters().PubMod->GetBytes();
  EXPECT_FALSE(leaf.GetKey()->GetIsPrivate());

  // Another key pair is refused and the certificate keeps its own key.
  auto other = ChainPrivateKey("int.key");
  try {
    leaf.GetKey()->Assign(*other);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seCertKeyCannotBeChanged);
    EXPECT_STREQ(e.what(), "Certificate key cannot be changed");
  }
  EXPECT_EQ(leaf.GetKey()->GetRSAParameters().PubMod->GetBytes(), modulus);
  EXPECT_FALSE(leaf.GetKey()->GetIsPrivate());

  // Its own private half joins; then the certificate signs, and openssl
  // checks the signature with the certificate.
  auto own = ChainPrivateKey("leaf.key");
  leaf.GetKey()->Assign(*own);
  EXPECT_TRUE(leaf.GetKey()->GetIsPrivate());
  const TBytes data = {'c', 'e', 'r', 't'};
  const TBytes signature = leaf.Sign(data, hkSHA256);
  EXPECT_TRUE(leaf.Verify(data, signature, hkSHA256));
  TempDir dir;
  std::ofstream(dir.File("data"), std::ios::binary).write("cert", 4);
  std::ofstream(dir.File("sig"), std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
  Openssl("x509 -in " + ChainFile("leaf.pem") + " -pubkey -noout -out " + dir.File("pub.pem"));
  EXPECT_EQ(RunCommand("openssl dgst -sha256 -verify " + dir.File("pub.pem") + " -signature " + dir.File("sig") + " " +
                       dir.File("data") + " >/dev/null 2>&1")
                .status,
            0);
  // A public-only key in place of the private one is refused too.
  TJxKey publicOnly;
  TJxRSAParameters pub;
  pub.PubMod = *own->GetRSAParameters().PubMod;
  pub.PubExp = *own->GetRSAParameters().PubExp;
  publicOnly.ImportRSAParameters(pub);
  EXPECT_THROW(leaf.GetKey()->Assign(publicOnly), EJxError);
  EXPECT_TRUE(leaf.GetKey()->GetIsPrivate());
}

TEST(Certificate, MalformedInputIsRefused) {
  TJxCertificate c;
  for (const TBytes& bytes : {TBytes{}, TBytes{0x30, 0x00}, TBytes{'n', 'o', 't'}}) {
    try {
      c.SetRawData(bytes);
      ADD_FAILURE();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongCertContext);
      EXPECT_STREQ(e.what(), "Wrong certificate context");
    }
    EXPECT_FALSE(c.Ready());
  }
  ZQ_REQUIRE_CHAINS();
  // Trailing bytes after the certificate (strict DER).
  TBytes der;
  {
    TJxCertificate leaf;
    leaf.ImportFromFile(ChainFile("leaf.pem"));
    der = leaf.GetRawData();
  }
  TBytes longer = der;
  longer.push_back(0);
  EXPECT_THROW(c.SetRawData(longer), EJxError);
  EXPECT_THROW(c.ImportFromBytes(longer), EJxError);
  // A PEM block without its END line.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  EXPECT_THROW(c.ImportFromBytes(TBytes(broken.begin(), broken.end())), EJxError);
  EXPECT_THROW(c.ImportFromFile("/nonexistent/cert.pem"), Exception);
}

// Mutations of real certificates: every getter and the checks either work
// or raise EJxError; nothing else, and never a crash (run under the
// sanitizers in CI).
TEST(Certificate, MutatedCertificatesFailCleanly) {
  ZQ_REQUIRE_CHAINS();
  std::vector<TBytes> corpus;
  for (const char* name : {"leaf", "ecleaf", "edleaf", "dsaleaf", "pssleaf", "int"}) {
    TJxCertificate c;
    c.ImportFromFile(ChainFile(std::string(name) + ".pem"));
    corpus.push_back(c.GetRawData());
  }
  TJxCertificate* issuer = ChainCert("int");
  std::mt19937 rng(124);
  int accepted = 0;
  for (int round = 0; round < 600; ++round) {
    TBytes der = corpus[round % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !der.empty(); ++k) {
      const size_t at = rng() % der.size();
      switch (rng() % 4) {
        case 0: der[at] = static_cast<uint8_t>(rng()); break;
        case 1: der[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: der.erase(der.begin() + static_cast<ptrdiff_t>(at)); break;
        default: der.insert(der.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    // A byte set to the value it had, or an insert undone by an erase,
    // leaves the certificate as it was: it may well verify.
    if (der == corpus[round % corpus.size()]) continue;
    TJxCertificate c;
    try {
      c.SetRawData(der);
    } catch (const EJxError&) {
      continue;
    }
    ++accepted;
    for (auto step : std::initializer_list<std::function<void()>>{
             [&] { c.GetSubjectName().GetText(); }, [&] { c.GetIssuer(); }, [&] { c.GetExtensions(); },
             [&] { c.GetSignatureAlgorithm(); }, [&] { c.GetKey(); }, [&] { c.GetNotAfter(); }}) {
      try {
        step();
      } catch (const EJxError&) {
      }
    }
    TJxCertificateStatusSet status = 0;
    c.VerifyCertificate(nullptr, issuer, status);
    EXPECT_NE(status, 0) << "a mutated certificate passed";
  }
  EXPECT_GT(accepted, 20);
}

TEST(Certificate, ReadFromSeveralThreads) {
  ZQ_REQUIRE_CHAINS();
  TJxCertificate leaf;
  leaf.ImportFromFile(ChainFile("leaf.pem"));
  TJxCertificate* issuer = ChainCert("int");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        TJxCertificateStatusSet status = 0;
        leaf.VerifyCertificate(nullptr, issuer, status);
        if (status != 0 || leaf.GetSubjectName().GetText().empty()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}
