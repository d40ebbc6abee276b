// The library's descriptions against structures other programs wrote:
// openssl makes a certificate with most X.509 extensions, CMS messages with
// every kind of recipient, PKCS#8, SEC 1 and PKCS#1 keys and PKCS#12 files,
// python3-cryptography a CRL (tests/vectors/asn1/samples/make.sh). Each is
// read strictly with its description and the values checked against what
// was asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "support/DateTime.h"

using namespace zq;
using namespace zqtest;

namespace {

// The sample files are made once for the suite and shared by its tests through static members,
// since running the script for each test would repeat the key generation. The tests just read
// them, so their order does not matter.
class Samples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The script gets the output directory as its argument; its exit status alone decides whether
    // the tests run.
    ok_ = RunCommand("bash " + VectorPath("asn1/samples/make.sh") + " " + dir_->Path()).status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Runs before each test, so a machine without the tools reports skipped tests and not
    // failures.
    if (!ok_) GTEST_SKIP() << "openssl or python3-cryptography missing: samples not made";
  }
  static TBytes Read(const std::string& name) {
    // A file that cannot be opened gives an empty result, which Parse then reports as a failure.
    std::ifstream f(dir_->File(name), std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Parses strictly; every sample is DER.
  static void Parse(TJxASN1Compiler& c, TJxASN1Description d, const TBytes& der) {
    // A failed assertion returns from this helper alone, not from the test. The tests reuse one
    // compiler for several parses, so values needed later, such as ski or modulus, are copied out
    // before the next call.
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(c.Parse(d, der, TJxASN1Mode::StrictDER)) << ASN1DescriptionName(d);
  }
  static std::string Text(TJxLexemInfo* n) { return n->GetAsString(); }

  static TempDir* dir_;
  static bool ok_;
};

TempDir* Samples::dir_ = nullptr;
bool Samples::ok_ = false;

// The value of an extension by OID, parsed with its description.
TJxLexemInfo* Extension(TJxASN1Compiler& cert, const std::string& oid) {
  // The result is a node inside the certificate's tree, or nullptr if the OID is not listed.
  // ExtnValue is an OCTET STRING wrapping DER, which is why callers parse its GetAsBytes() and not
  // its encoding with the tag.
  TJxLexemInfo* exts = cert.GetLexem("Extensions");
  for (int i = 0; i < exts->GetElementCount(); ++i)
    if (exts->GetElement(i)->FindLexem("ExtnID")->GetAsOID() == oid) return exts->GetElement(i)->FindLexem("ExtnValue");
  return nullptr;
}

}  // namespace

TEST_F(Samples, CertificateExtensions) {
  TJxASN1Compiler cert;
  Parse(cert, asn1_CERTIFICATE_DESC, Read("ca.der"));
  // X.509 versions count from zero, so 2 means version 3.
  EXPECT_EQ(cert.GetLexem("Version")->GetAsInteger(), 2);
  // RSASSA-PSS with SHA-256, salt 32.
  TJxLexemInfo* sigAlg = cert.GetLexem("SignatureAlgorithm");
  EXPECT_EQ(sigAlg->FindLexem("Algorithm")->GetAsOID(), "1.2.840.113549.1.1.10");
  TJxASN1Compiler pss;
  // The parameters are the structure itself with no OCTET STRING around it, so here the complete
  // encoding, tag included, is parsed.
  Parse(pss, asn1_RSASSA_PSS_PARAMS_DESC, sigAlg->FindLexem("Parameters")->GetEncodedValue());
  EXPECT_EQ(pss.GetLexem("HashAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "2.16.840.1.101.3.4.2.1");
  // The OID of MGF1.
  EXPECT_EQ(pss.GetLexem("MaskGenAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "1.2.840.113549.1.1.8");
  EXPECT_EQ(pss.GetLexem("SaltLength")->GetAsInteger(), 32);
  // The trailer field has a default value, and DER leaves defaults out, so the node stays null.
  EXPECT_TRUE(pss.GetLexem("TrailerField")->IsNull());

  TJxASN1Compiler e;
  Parse(e, asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC, Extension(cert, "2.5.29.19")->GetAsBytes());
  EXPECT_TRUE(e.GetLexem("CA")->GetAsBoolean());
  EXPECT_EQ(e.GetLexem("Len")->GetAsInteger(), 2);
  Parse(e, asn1_KEY_USAGE_EXTENSION_DESC, Extension(cert, "2.5.29.15")->GetAsBytes());
  // Bits count from the top: 0, 5 and 6 give 0x80 + 0x04 + 0x02 = 0x86. The leading count of
  // unused bits is not part of GetAsBytes().
  EXPECT_EQ(ToHex(e.GetLexem("Data")->GetAsBytes()), "86");  // digitalSignature, keyCertSign, cRLSign
  Parse(e, asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, Extension(cert, "2.5.29.37")->GetAsBytes());
  ASSERT_EQ(e.GetLexem("Usage")->GetElementCount(), 2);
  // The OID of TLS client authentication.
  EXPECT_EQ(e.GetLexem("Usage")->GetElement(1)->FindLexem("ID")->GetAsOID(), "1.3.6.1.5.5.7.3.2");
  Parse(e, asn1_SUBJECT_KEY_ID_EXTENSION_DESC, Extension(cert, "2.5.29.14")->GetAsBytes());
  EXPECT_EQ(e.GetLexem("Data")->GetAsBytes().size(), 20u);
  // Copied now because e is parsed again on the next step.
  const TBytes ski = e.GetLexem("Data")->GetAsBytes();

  Parse(e, asn1_AUTHORITY_KEY_ID_EXTENSION_DESC, Extension(cert, "2.5.29.35")->GetAsBytes());
  // The certificate is its own issuer, so the authority key identifier repeats the subject's, and
  // the serial number below repeats the certificate's own.
  EXPECT_EQ(e.GetLexem("KeyID")->GetAsBytes(), ski);
  TJxLexemInfo* issuer = e.GetLexem("Issuer");
  ASSERT_EQ(issuer->GetElementCount(), 1);
  // The field is a choice called Name; the name expected is that of the alternative found in the
  // data, so GetItem has to look through the choice.
  EXPECT_EQ(issuer->GetElement(0)->GetItem("Name")->GetName(), "DirectoryName");
  EXPECT_FALSE(e.GetLexem("SerialNumber")->IsNull());
  EXPECT_EQ(e.GetLexem("SerialNumber")->GetAsString(), cert.GetLexem("SerialNumber")->GetAsString());

  Parse(e, asn1_ALTERNATIVE_NAME_EXTENSION_DESC, Extension(cert, "2.5.29.17")->GetAsBytes());
  TJxLexemInfo* names = e.GetLexem("GeneralNames");
  ASSERT_EQ(names->GetElementCount(), 6);
  const char* kinds[] = {"DNSName", "IPAddress", "Rfc822Name", "URL", "DirectoryName", "RegisteredID"};
  // The alternatives are checked in the order they were written, which the fixed indexes below
  // depend on.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(names->GetElement(i)->GetItem("Name")->GetName(), kinds[i]);
  EXPECT_EQ(Text(names->GetElement(0)->GetItem("Name")), "db.example.com");
  // The four address bytes of 127.0.0.1.
  EXPECT_EQ(ToHex(names->GetElement(1)->GetItem("Name")->GetAsBytes()), "7f000001");
  EXPECT_EQ(Text(names->GetElement(3)->GetItem("Name")), "https://example.com/x");
  EXPECT_EQ(names->GetElement(5)->GetItem("Name")->GetAsOID(), "1.2.3.4");
  TJxASN1Compiler dn;
  Parse(dn, asn1_DISTINGUISHED_NAMES, names->GetElement(4)->GetItem("Name")->GetEncodedValue());
  EXPECT_EQ(Text(dn.GetLexem("Names")->GetElement(0)->FindLexem("AttrValue")), "Directory Name");

  Parse(e, asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, Extension(cert, "2.5.29.32")->GetAsBytes());
  TJxLexemInfo* policies = e.GetLexem("Policies");
  ASSERT_EQ(policies->GetElementCount(), 2);
  // The OID of anyPolicy. It comes without qualifiers, and the absent list reads as null.
  EXPECT_EQ(policies->GetElement(0)->FindLexem("Identifier")->GetAsOID(), "2.5.29.32.0");
  EXPECT_TRUE(policies->GetElement(0)->FindLexem("Qualifiers")->IsNull());
  TJxLexemInfo* quals = policies->GetElement(1)->FindLexem("Qualifiers");
  ASSERT_EQ(quals->GetElementCount(), 2);
  TJxLexemInfo* cps = quals->GetElement(0)->GetItem("Qualifier");
  // The qualifier is a choice as well, so its name tells a CPS link from a user notice.
  EXPECT_EQ(cps->GetName(), "CPSuri");
  EXPECT_EQ(Text(cps), "https://example.com/cps");
  TJxLexemInfo* notice = quals->GetElement(1)->GetItem("Qualifier");
  EXPECT_EQ(notice->GetName(), "UserNotice");
  EXPECT_EQ(Text(notice->FindLexem("Organization")), "Example Org");
  EXPECT_EQ(Text(notice->FindLexem("ExplicitText")), "Explicit text");
  EXPECT_EQ(notice->FindLexem("NoticeNumbers")->GetElementCount(), 2);

  Parse(e, asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, Extension(cert, "2.5.29.31")->GetAsBytes());
  // Two choices are nested here: the distribution point resolves to FullName, which is itself a
  // list of general names, each resolving to its own kind.
  TJxLexemInfo* dp = e.GetLexem("CRLDistributionPoints")->GetElement(0)->GetItem("DistributionPoint");
  EXPECT_EQ(dp->GetName(), "FullName");
  EXPECT_EQ(Text(dp->GetElement(0)->GetItem("Name")), "http://crl.example.com/a.crl");
  EXPECT_TRUE(e.GetLexem("Reasons")->IsNull());

  Parse(e, asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, Extension(cert, "1.3.6.1.5.5.7.1.1")->GetAsBytes());
  TJxLexemInfo* aia = e.GetLexem("AuthorityInfoAccess");
  ASSERT_EQ(aia->GetElementCount(), 2);
  // The OID of OCSP; the second entry points to the issuer's certificate.
  EXPECT_EQ(aia->GetElement(0)->FindLexem("AccessMethod")->GetAsOID(), "1.3.6.1.5.5.7.48.1");
  EXPECT_EQ(Text(aia->GetElement(1)->GetItem("AccessLocation")), "http://ca.example.com/ca.cer");
}

TEST_F(Samples, CertificateRevocationList) {
  const TBytes der = Read("crl.der");
  TJxASN1Compiler full, head;
  Parse(full, asn1_CERTIFICATE_LIST_DESC, der);
  // The same bytes go through both CRL descriptions, and both have to find the three revoked
  // entries.
  Parse(head, asn1_PARTIAL_CERTIFICATE_LIST_DESC, der);
  // CRL versions count from zero too, so 1 means version 2.
  EXPECT_EQ(full.GetLexem("Version")->GetAsInteger(), 1);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", full.GetLexem("NextUpdate")->GetAsDateTime()), "2024-01-08");
  EXPECT_EQ(head.GetLexem("RevokedCertificates")->GetElementCount(), 3);
  TJxLexemInfo* revoked = full.GetLexem("RevokedCertificates");
  ASSERT_EQ(revoked->GetElementCount(), 3);
  EXPECT_EQ(Text(revoked->GetElement(1)->FindLexem("UserCertificate")), "1234567890");
  TJxASN1Compiler ext;
  TJxLexemInfo* entryExts = revoked->GetElement(0)->FindLexem("CrlEntryExtensions");
  ASSERT_EQ(entryExts->GetElementCount(), 2);
  Parse(ext, asn1_CRL_REASON_EXTENSION_DESC, entryExts->GetElement(0)->FindLexem("ExtnValue")->GetAsBytes());
  // Reason code 1 is keyCompromise.
  EXPECT_EQ(ext.GetLexem("CRLReason")->GetAsInteger(), 1);
  Parse(ext, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC, entryExts->GetElement(1)->FindLexem("ExtnValue")->GetAsBytes());
  // In this format nn stands for minutes, since mm is taken by the month.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", ext.GetLexem("InvalidityDate")->GetAsDateTime()), "2023-12-31 00:00");
  // The invalidity date has to be a GeneralizedTime even for years that a UTCTime could hold.
  EXPECT_EQ(ext.GetLexem("InvalidityDate")->GetDataType(), dtGeneralizedTime);

  TJxLexemInfo* crlExts = head.GetLexem("CrlExtensions");
  ASSERT_EQ(crlExts->GetElementCount(), 3);
  // Extensions are picked by position here, not by OID, so these indexes follow the order in which
  // the sample was written.
  Parse(ext, asn1_CRL_NUMBER_EXTENSION_DESC, crlExts->GetElement(0)->FindLexem("ExtnValue")->GetAsBytes());
  // An integer's text is hexadecimal: 03E8 is 1000.
  EXPECT_EQ(Text(ext.GetLexem("CRLNumber")), "03E8");
  Parse(ext, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC,
        crlExts->GetElement(2)->FindLexem("ExtnValue")->GetAsBytes());
  EXPECT_TRUE(ext.GetLexem("OnlyContainsUserCerts")->GetAsBoolean());
  // DER omits a flag that has its default FALSE, so it reads as null and not as a stored false.
  EXPECT_TRUE(ext.GetLexem("OnlyContainsCACerts")->IsNull());
  EXPECT_EQ(ext.GetLexem("DistributionPoint")->ResolveChoice()->GetName(), "FullName");
}

TEST_F(Samples, CmsSignedAndEnveloped) {
  TJxASN1Compiler s;
  Parse(s, asn1_SIGNED_DATA_DESC, Read("signed.der"));
  // The bytes spell "hello CMS" followed by CR LF; the text of an OCTET STRING is spaced hex.
  EXPECT_EQ(Text(s.GetLexem("eContent")), "68 65 6c 6c 6f 20 43 4d 53 0d 0a");  // S/MIME text: CRLF
  TJxLexemInfo* signer = s.GetLexem("SignerInfos")->GetElement(0);
  TJxASN1Compiler si;
  // The signer is cut out of the message by its encoding and parsed again alone, so both
  // descriptions have to agree on its shape.
  Parse(si, asn1_SIGNER_INFO_DESC, signer->GetEncodedValue());
  EXPECT_EQ(si.GetLexem("Sid")->GetName(), "IssuerAndSerialNumber");
  EXPECT_EQ(si.GetLexem("DigestAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "2.16.840.1.101.3.4.2.1");
  TJxLexemInfo* attrs = si.GetLexem("SignedAttrs");
  // A lower bound, because the signing tool may add attributes beyond the basic ones.
  EXPECT_GE(attrs->GetElementCount(), 3);
  // The signed attributes re-parse as a [0] IMPLICIT SET OF Attribute.
  TJxASN1Compiler sa;
  Parse(sa, asn1_SIGNED_ATTRS_DESC, attrs->GetEncodedValue());
  EXPECT_EQ(sa.GetRoot()->GetElementCount(), attrs->GetElementCount());

  // One row per message: the file, the alternative the choice must resolve to, and the description
  // for that recipient alone. Two rows share ktri because OAEP changes just the algorithm
  // parameters.
  struct Recipient {
    const char* file;
    const char* alt;
    TJxASN1Description desc;
  } recipients[] = {{"env_ktri.der", "ktri", asn1_KEY_TRANS_RECIPIENT_INFO_DESC},
                    {"env_oaep.der", "ktri", asn1_KEY_TRANS_RECIPIENT_INFO_DESC},
                    {"env_kari.der", "kari", asn1_KEY_AGREE_RECIPIENT_INFO_DESC},
                    {"env_kekri.der", "kekri", asn1_KEK_RECIPIENT_INFO_DESC},
                    {"env_pwri.der", "pwri", asn1_PASSWORD_RECIPIENT_INFO_DESC}};
  for (const auto& r : recipients) {
    SCOPED_TRACE(r.file);
    TJxASN1Compiler env;
    Parse(env, asn1_ENVELOPED_DATA_DESC, Read(r.file));
    EXPECT_EQ(env.GetLexem("ContentType")->GetAsOID(), "1.2.840.113549.1.7.3");
    EXPECT_FALSE(env.GetLexem("EncryptedContent")->IsNull());
    TJxLexemInfo* info = env.GetLexem("RecipientInfos")->GetElement(0)->GetItem("RecipientInfo");
    EXPECT_EQ(info->GetName(), r.alt);
    // Each recipient also stands alone with its own description.
    TJxASN1Compiler one;
    // The element is passed with its own tag. ktri is a plain SEQUENCE while kari, kekri and pwri
    // have context tags, so each description must accept the tag of its alternative.
    Parse(one, r.desc, env.GetLexem("RecipientInfos")->GetElement(0)->GetEncodedValue());
    if (std::string(r.file) == "env_oaep.der") {
      TJxASN1Compiler oaep;
      Parse(oaep, asn1_RSAES_OAEP_PARAMS_DESC,
            one.GetLexem("KeyEncryptionAlgorithm")->FindLexem("Parameters")->GetEncodedValue());
      // SHA-256 has to be stated in the parameters, because the OAEP default is SHA-1 and DER
      // would omit that.
      EXPECT_EQ(oaep.GetLexem("HashAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "2.16.840.1.101.3.4.2.1");
    }
    if (std::string(r.alt) == "kari") {
      // The sender's one-time public key travels in the message in place of a certificate
      // reference.
      EXPECT_EQ(one.GetLexem("Originator")->ResolveChoice()->GetName(), "PublicKey");
      TJxLexemInfo* rid = one.GetLexem("RecipientEncryptedKeys")->GetElement(0)->GetItem("Rid");
      EXPECT_EQ(rid->GetName(), "KeyId");
      // The recipient is named by a subject key identifier of 20 bytes, the size of a SHA-1 hash.
      EXPECT_EQ(rid->FindLexem("SubjectKeyIdentifier")->GetAsBytes().size(), 20u);
    }
    if (std::string(r.alt) == "kekri") {
      EXPECT_EQ(ToHex(one.GetLexem("KeyIdentifier")->GetAsBytes()), "0a0b0c");
    }
    if (std::string(r.alt) == "pwri") {
      // The OID of PBKDF2, which turns the password into the key-encryption key.
      EXPECT_EQ(one.GetLexem("KeyDerivationAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "1.2.840.113549.1.5.12");
    }
  }
}

TEST_F(Samples, KeysInEveryForm) {
  TJxASN1Compiler k, inner;
  // One RSA key is read from several encodings, and the modulus has to be the same in each. This
  // description reaches through the OCTET STRING to the key fields; the general one below leaves
  // that content as bytes for a second parse.
  Parse(k, asn1_RSA_PKCS8_KEY_DESC, Read("rsa.p8"));
  const TBytes modulus = k.GetLexem("PubMod")->GetAsBigInteger();
  // 256 bytes is 2048 bits. DER puts a 00 before a number whose top bit is set, so the value is
  // expected without that sign byte.
  EXPECT_EQ(modulus.size(), 256u);
  Parse(k, asn1_PKCS8_KEY_DESC, Read("rsa.p8"));
  Parse(inner, asn1_RSA_PRIVATE_KEY_PKCS1_DESC, k.GetLexem("PrivateKey")->GetAsBytes());
  EXPECT_EQ(inner.GetLexem("PubMod")->GetAsBigInteger(), modulus);
  Parse(k, asn1_RSA_PRIVATE_KEY_PKCS1_DESC, Read("rsa_pkcs1.der"));
  EXPECT_EQ(k.GetLexem("PubExp")->GetAsInteger(), 65537);
  Parse(k, asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, Read("rsa_spki.der"));
  EXPECT_EQ(k.GetLexem("PubMod")->GetAsBigInteger(), modulus);

  Parse(k, asn1_PRIVATE_KEY_PKCS8ENC_DESC, Read("rsa_enc.p8"));
  // The OID of PBES2, whose parameters hold both the key derivation and the cipher settings.
  EXPECT_EQ(k.GetLexem("EncryptionAlgorithm")->FindLexem("Algorithm")->GetAsOID(), "1.2.840.113549.1.5.13");
  TJxASN1Compiler pbes2;
  Parse(pbes2, asn1_PBES2_PARAMS_DESC, k.GetLexem("EncryptionAlgorithm")->FindLexem("Parameters")->GetEncodedValue());
  // The OID of AES-256 in CBC mode, so the IV below is one 16-byte block.
  EXPECT_EQ(pbes2.GetLexem("Algo")->GetAsOID(), "2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(pbes2.GetLexem("IV")->GetAsBytes().size(), 16u);
  EXPECT_GE(pbes2.GetLexem("Iters")->GetAsInteger(), 2048);
  EXPECT_FALSE(pbes2.GetLexem("Salt")->GetAsBytes().empty());
  // HMAC with SHA-256. It is present because PBKDF2 defaults to HMAC-SHA-1, and just that default
  // would be left out.
  EXPECT_EQ(pbes2.GetLexem("PrfAlgorithm")->GetAsOID(), "1.2.840.113549.2.9");

  Parse(k, asn1_EC_PKCS8_KEY_DESC, Read("ec.p8"));
  // The OID of the P-256 curve.
  EXPECT_EQ(k.GetLexem("PrivateKeyAlgorithm")->FindLexem("Parameters")->GetAsOID(), "1.2.840.10045.3.1.7");
  TJxLexemInfo* ecInner = k.GetLexem("ECPrivateKey");
  EXPECT_EQ(ecInner->FindLexem("PrivateKey")->GetAsBytes().size(), 32u);
  // An uncompressed point: one format byte plus two 32-byte coordinates, 1 + 32 + 32 = 65.
  EXPECT_EQ(ecInner->FindLexem("PublicKey")->GetAsBytes().size(), 65u);
  // Taken before k is parsed again, since ecInner points into the current tree.
  const TBytes point = ecInner->FindLexem("PublicKey")->GetAsBytes();
  Parse(k, asn1_EC_PRIVATE_KEY_DESC, Read("ec_sec1.der"));
  // SEC 1 has no surrounding algorithm identifier, so the curve is named inside the key itself.
  EXPECT_EQ(k.GetLexem("Params")->GetAsOID(), "1.2.840.10045.3.1.7");
  TJxASN1Compiler params;
  Parse(params, asn1_EC_DOMAIN_PARAMS_DESC, k.GetLexem("Params")->GetEncodedValue());
  // Domain parameters are a choice; a curve given by OID must resolve to the named form.
  EXPECT_EQ(params.GetRoot()->ResolveChoice()->GetName(), "Named");
  EXPECT_EQ(k.GetLexem("PublicKey")->GetAsBytes(), point);
  Parse(k, asn1_EC_PUBLIC_KEY_DESC, Read("ec_spki.der"));
  // Here the point sits in a BIT STRING. It equals the earlier bytes because the unused-bits count
  // is left out.
  EXPECT_EQ(k.GetLexem("SubjectPublicKey")->GetAsBytes(), point);

  Parse(k, asn1_Ed25519_PKCS8_KEY_DESC, Read("ed.p8"));
  // An Ed25519 key is an OCTET STRING inside another one; 32 bytes shows that both wrappers were
  // removed, as one left in place would give 34.
  EXPECT_EQ(k.GetLexem("PrivateKeyPoint")->GetAsBytes().size(), 32u);
  Parse(k, asn1_DSA_PKCS8_KEY_DESC, Read("dsa.p8"));
  const TBytes q = k.GetLexem("Q")->GetAsBigInteger(), x = k.GetLexem("X")->GetAsBigInteger();
  // A DSA subgroup order has at least 160 bits, which is 20 bytes.
  EXPECT_GE(q.size(), 20u);
  EXPECT_FALSE(x.empty());
  Parse(k, asn1_DSA_PRIVATE_KEY_PKCS1_DESC, Read("dsa_pkcs1.der"));
  EXPECT_EQ(k.GetLexem("Q")->GetAsBigInteger(), q);
  EXPECT_EQ(k.GetLexem("X")->GetAsBigInteger(), x);
}

TEST_F(Samples, Pkcs12Files) {
  // The two files differ in how the certificates are stored, readable in the first and encrypted
  // in the second, and that decides the bag count expected at the end.
  for (const char* file : {"plain_certs.p12", "pbes2.p12"}) {
    SCOPED_TRACE(file);
    TJxASN1Compiler pfx;
    Parse(pfx, asn1_PFX_DESC, Read(file));
    EXPECT_EQ(pfx.GetLexem("Version")->GetAsInteger(), 3);
    // The OID of plain data, meaning the file is protected by a password MAC and not a signature,
    // hence the MAC salt below.
    EXPECT_EQ(pfx.GetLexem("AuthSafe")->FindLexem("ContentType")->GetAsOID(), "1.2.840.113549.1.7.1");
    EXPECT_FALSE(pfx.GetLexem("MacSalt")->GetAsBytes().empty());
    TJxASN1Compiler safe;
    // The content is an OCTET STRING holding DER of its own, so it needs a separate parse.
    Parse(safe, asn1_AUTH_SAFE_DESC_EX, pfx.GetLexem("Content")->GetAsBytes());
    TJxLexemInfo* safes = safe.GetLexem("AuthSafes");
    // One part holds the certificate and one the key.
    ASSERT_EQ(safes->GetElementCount(), 2);
    int keyBags = 0, certBags = 0;
    for (int i = 0; i < safes->GetElementCount(); ++i) {
      TJxLexemInfo* ci = safes->GetElement(i);
      const std::string type = ci->FindLexem("ContentType")->GetAsOID();
      if (type == "1.2.840.113549.1.7.6") {  // encrypted: the certificates
        TJxASN1Compiler enc;
        Parse(enc, asn1_ENCRYPTED_DATA_DESC, ci->FindLexem("Content")->GetEncodedValue());
        EXPECT_FALSE(enc.GetLexem("EncryptedContent")->GetAsBytes().empty());
        EXPECT_EQ(enc.GetLexem("ContentEncryptionAlgorithm")->FindLexem("Algorithm")->GetAsOID(),
                  "1.2.840.113549.1.5.13");
        // Nothing is decrypted here, so bags inside an encrypted part are not counted.
        continue;
      }
      // Beyond encrypted parts, plain data is the one type accepted.
      ASSERT_EQ(type, "1.2.840.113549.1.7.1");
      TJxASN1Compiler bags;
      Parse(bags, asn1_SAFE_CONTENTS_DESC_EX, ci->FindLexem("Content")->GetAsBytes());
      TJxLexemInfo* list = bags.GetLexem("SafeBags");
      for (int b = 0; b < list->GetElementCount(); ++b) {
        const std::string bag = list->GetElement(b)->FindLexem("BagID")->GetAsOID();
        const TBytes value = list->GetElement(b)->FindLexem("BagValue")->GetEncodedValue();
        // A certificate bag. The value names its certificate type and wraps the DER, which then
        // has to parse as a certificate.
        if (bag == "1.2.840.113549.1.12.10.1.3") {
          TJxASN1Compiler v, x509;
          Parse(v, asn1_SAFE_BAG_VALUE_DESC, value);
          EXPECT_EQ(v.GetLexem("TypeID")->GetAsOID(), "1.2.840.113549.1.9.22.1");
          Parse(x509, asn1_CERTIFICATE_DESC, v.GetLexem("Value")->GetAsBytes());
          ++certBags;
        } else if (bag == "1.2.840.113549.1.12.10.1.2") {
          // A key bag holding an encrypted PKCS#8 structure, the same form as rsa_enc.p8.
          TJxASN1Compiler key, pbe;
          Parse(key, asn1_PRIVATE_KEY_PKCS8ENC_DESC, value);
          const std::string alg = key.GetLexem("EncryptionAlgorithm")->FindLexem("Algorithm")->GetAsOID();
          const TBytes p = key.GetLexem("EncryptionAlgorithm")->FindLexem("Parameters")->GetEncodedValue();
          // The older PKCS#12 scheme with SHA-1 and triple DES has its own parameter layout;
          // otherwise PBES2 is required. Both descriptions offer Iters, so the check below serves
          // either.
          if (alg == "1.2.840.113549.1.12.1.3") {
            Parse(pbe, asn1_PKCS12_PBE_PARAMS_DESC, p);
          } else {
            EXPECT_EQ(alg, "1.2.840.113549.1.5.13");
            Parse(pbe, asn1_PBES2_PARAMS_DESC, p);
          }
          EXPECT_GT(pbe.GetLexem("Iters")->GetAsInteger(), 0);
          ++keyBags;
        }
        TJxLexemInfo* attrs = list->GetElement(b)->FindLexem("BagAttributes");
        // Bag attributes are optional, but a set that is present must not be empty.
        if (!attrs->IsNull()) {
          EXPECT_GE(attrs->GetElementCount(), 1);
        }
      }
    }
    // The key sits in a readable part in both files, its bag being encrypted by itself. An
    // unexpected bag type would pass the branches above uncounted, and these totals would show
    // what is missing.
    EXPECT_EQ(keyBags, 1);
    EXPECT_EQ(certBags, std::string(file) == "plain_certs.p12" ? 1 : 0);
  }
}
