// Object identifiers, algorithm identifiers and attributes: change
// notifications and the read-only rule, the signature-algorithm table (every
// OID against the digest openssl names for it), RSASSA-PSS parameters as
// certificates carry them, and attributes that encode to the bytes they were
// read from.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/RunCommand.h"
#include "crypto/JxAlgorithmSupport.h"
#include "common/Vectors.h"
#include "pki/CertTestKit.h"
#include "pki/JxCertificateExtsList.h"

using namespace zq;
using namespace zqtest;

// Feeds dotted OIDs, hand-written DER and parameter structs to the identifier and attribute
// classes, then compares values, error codes and re-encoded bytes with fixed expectations. DER in
// hex mostly passes through TJxASN1Compiler first, and the Decode methods read the lexems it
// yields; TJxPSSParams decodes straight from bytes. Several tests reuse one object through many
// steps, so their order matters: a later check builds on the value or read-only flag left by an
// earlier one. Comparisons with the openssl tool run only where it is installed, in addition to
// the fixed expectations.
TEST(CertOIds, NotificationsAndReadOnly) {
  TJxOId oid;
  std::vector<std::string> events;
  // Both handlers read the value at the moment they fire, so the log shows the order: OnChanging
  // still sees the old value (empty at first), OnChange already sees the new one.
  oid.OnChanging = [&](TJxOId* o) { events.push_back("changing " + o->Value()); };
  oid.OnChange = [&](TJxOId* o) { events.push_back("change " + o->Value()); };
  oid.SetValue("2.5.4.3");
  EXPECT_EQ(oid.Name(), "commonName");
  EXPECT_EQ(oid.GetDisplayName(), "commonName");
  oid.SetValue("2.5.4.3");  // the same value: nothing happens
  EXPECT_EQ(events, (std::vector<std::string>{"changing ", "change 2.5.4.3"}));
  TJxOId same("2.5.4.3");
  oid.Assign(&same);  // an equal value: both notifications still fire
  EXPECT_EQ(events.size(), 4u);
  oid.SetValue("1.3.6.1.4.1.99999.77");
  // An OID without a known name has an empty Name(), while GetDisplayName() falls back to the
  // dotted form.
  EXPECT_EQ(oid.Name(), "");
  EXPECT_EQ(oid.GetDisplayName(), "1.3.6.1.4.1.99999.77");
  oid.SetReadOnly(true);
  // The std::function element type lets two lambdas of different types share one list. Both ways
  // of changing the value must raise the same error.
  for (auto change : std::initializer_list<std::function<void()>>{[&] { oid.SetValue("1.2.3"); },
                                                                  [&] { oid.Assign(&same); }}) {
    try {
      change();
      // ADD_FAILURE records the miss and lets the loop go on to the next change; FAIL would leave
      // the test here.
      ADD_FAILURE();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seChangingReadOnlyObject);
      EXPECT_STREQ(e.what(), "Object is read-only and cannot be changed");
    }
  }
  TJxASN1Attribute other;
  try {
    // The read-only flag is lifted first, so the error that follows can only come from the
    // mismatched type.
    oid.SetReadOnly(false);
    oid.Assign(&other);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seAssignError);
    EXPECT_STREQ(e.what(), "Cannot assign a TJxASN1Attribute to a TJxOId");
  }
}

TEST(CertOIds, AlgorithmIdentifiers) {
  TJxASN1AlgorithmIdentifier id;
  id.SetRSAEncryption();
  // The length 0x0d is 13: 11 bytes of OID element plus the two-byte NULL (0500) that stands as
  // the parameters.
  EXPECT_EQ(ToHex(id.Encode()), "300d06092a864886f70d0101010500");
  TJxASN1Compiler asn;
  // A public key structure whose BIT STRING is empty (030100: just the unused-bits octet). Only
  // its algorithm part is read below.
  ASSERT_TRUE(asn.Parse(asn1_EC_PUBLIC_KEY_DESC,
                        FromHex("3018301306072a8648ce3d020106082a8648ce3d030107030100")));
  TJxASN1AlgorithmIdentifier ec;
  ec.SetReadOnly(true);
  // Decoding works on a read-only identifier and leaves it read-only.
  ec.Decode(*asn.GetLexem("Algorithm"));
  EXPECT_EQ(ec.Algorithm().Value(), "1.2.840.10045.2.1");
  // Parameters are kept as the whole element, tag and length included (06 08, then eight content
  // bytes), not as the bare OID.
  EXPECT_EQ(ToHex(ec.Parameters()), "06082a8648ce3d030107");
  EXPECT_TRUE(ec.ReadOnly());
  EXPECT_THROW(ec.Clear(), EJxError);
  // The read-only rule reaches the nested OID too; otherwise the identifier could be changed
  // through Algorithm().
  EXPECT_THROW(ec.Algorithm().SetValue("1.2"), EJxError);
  auto copy = id.Clone();
  EXPECT_EQ(static_cast<TJxASN1AlgorithmIdentifier*>(copy.get())->Algorithm().Value(), "1.2.840.113549.1.1.1");
}

TEST(CertOIds, SignatureAlgorithmTable) {
  // OID, the digest openssl names for it (empty: none), padding.
  struct Row {
    const char* oid;
    // Must be upper case: it is compared exactly with the library's own name and also searched for
    // in openssl's upper-cased output.
    const char* opensslDigest;
    uint8_t padding;
  };
  const Row rows[] = {
      {"1.2.840.113549.1.1.5", "SHA1", 0},     {"1.2.840.113549.1.1.11", "SHA256", 0},
      {"1.2.840.113549.1.1.14", "SHA224", 0},  {"1.2.840.113549.1.1.13", "SHA512", 0},
      {"1.2.840.113549.1.1.12", "SHA384", 0},  {"1.2.840.113549.1.1.4", "MD5", 0},
      {"1.2.840.113549.1.1.3", "MD4", 0},      {"1.2.840.113549.1.1.2", "MD2", 0},
      {"1.2.840.10040.4.3", "SHA1", 4},        {"2.16.840.1.101.3.4.3.2", "SHA256", 4},
      {"2.16.840.1.101.3.4.3.1", "SHA224", 4}, {"1.2.840.10045.4.1", "SHA1", 4},
      {"1.2.840.10045.4.3.1", "SHA224", 4},    {"1.2.840.10045.4.3.2", "SHA256", 4},
      {"1.2.840.10045.4.3.3", "SHA384", 4},    {"1.2.840.10045.4.3.4", "SHA512", 4},
      {"1.3.101.112", "", 4},
  };
  for (const Row& r : rows) {
    TJxSignatureAlgorithmIdentifier id;
    id.SetAlgorithm(r.oid);
    EXPECT_EQ(id.PaddingMode(), r.padding) << r.oid;
    const std::string_view name = id.HashAlgorithm() ? CipherFactory::HashAlgorithmToName(id.HashAlgorithm()) : "";
    EXPECT_EQ(name, r.opensslDigest) << r.oid;
    if (HaveTool("openssl") && *r.opensslDigest) {
      // openssl's own name of the OID ends in (or contains) the digest.
      const std::string text = RunCapture("openssl asn1parse -genstr OID:" + std::string(r.oid) + " 2>/dev/null");
      std::string upper;
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      // Upper-casing lets "sha256WithRSAEncryption" match "SHA256".
      for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_NE(upper.find(r.opensslDigest), std::string::npos) << r.oid << ": " << text;
    }
  }
  TJxSignatureAlgorithmIdentifier unknown;
  for (const char* oid : {"", "1.3.14.3.2.29", "1.2.3"}) {
    try {
      unknown.SetAlgorithm(oid);
      ADD_FAILURE() << oid;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seUnknownHashAlgorithm) << oid;
    }
  }
}

namespace {

// A signature algorithm identifier decoded from the DER of one.
void DecodeInto(TJxSignatureAlgorithmIdentifier& id, const std::string& hex) {
  TJxASN1Compiler asn;
  // ASSERT_TRUE returns from this helper only, so after a failed parse the caller goes on with an
  // unchanged identifier. Parameters are optional here so that an identifier without them gets as
  // far as Decode.
  ASSERT_TRUE(asn.ParseText(R"(SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY})", FromHex(hex)));
  id.Decode(*asn.GetRoot());
}

}  // namespace

TEST(CertOIds, PssParameters) {
  TJxSignatureAlgorithmIdentifier id;
  // Empty parameters take every default.
  DecodeInto(id, "300d06092a864886f70d01010a3000");
  EXPECT_EQ(id.PaddingMode(), 3);
  EXPECT_EQ(id.PSSParams().HashAlgorithm, hkSHA1);
  EXPECT_EQ(id.PSSParams().MGFHashAlgorithm, hkSHA1);
  EXPECT_EQ(id.PSSParams().SaltLength, 20);
  // Zero stands for an absent trailer field; an explicit 1 is read as 1, as the next test shows.
  EXPECT_EQ(id.PSSParams().TrailerField, 0);
  // SHA-256 with MGF1-SHA-256 and salt 32, as openssl signs: the
  // identifier's own hash stays SHA-1, the signature's digest is SHA-256.
  DecodeInto(id,
             "304106092a864886f70d01010a3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d060960"
             "86480165030402010500a203020120");
  EXPECT_EQ(id.HashAlgorithm(), hkSHA1);
  EXPECT_EQ(id.PSSParams().HashAlgorithm, hkSHA256);
  EXPECT_EQ(id.SignatureHash(), hkSHA256);
  // The last element, a2 03 02 01 20, carries the salt length: 0x20 is 32.
  EXPECT_EQ(id.PSSParams().SaltLength, 32);
  // A mask generation function other than MGF1.
  try {
    // The OID in the mask slot ends in 09, where MGF1 in the identifier above ends in 08.
    DecodeInto(id, "301f06092a864886f70d01010a3012a110300e06092a864886f70d01010905000500");
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seUnknownMGFId) << e.what();
  }
  // RSASSA-PSS without parameters cannot be read.
  EXPECT_THROW(DecodeInto(id, "300b06092a864886f70d01010a"), EJxError);
  // Another algorithm resets the parameters.
  DecodeInto(id, "300d06092a864886f70d01010b0500");
  EXPECT_EQ(id.PSSParams().SaltLength, 20);
  ZQ_REQUIRE_CHAINS();
  const TJxSignatureAlgorithmIdentifier& pss = ChainCert("pssleaf")->GetSignatureAlgorithm();
  EXPECT_EQ(pss.PaddingMode(), 3);
  EXPECT_EQ(pss.SignatureHash(), hkSHA256);
  EXPECT_EQ(pss.PSSParams().MGFHashAlgorithm, hkSHA256);
  EXPECT_EQ(pss.PSSParams().SaltLength, 32);
  EXPECT_TRUE(pss.ReadOnly());
}

TEST(CertOIds, PssParametersNoSignatureMayCarry) {
  // A negative salt and a trailer field other than 1 (RFC 4055 3.1).
  for (const char* der : {"3005a2030201ff", "3005a303020102", "3005a303020100"}) {
    TJxPSSParams p;
    EXPECT_THROW(p.Decode(FromHex(der)), EJxError) << der;
  }
  TJxPSSParams p;
  p.Decode(FromHex("3005a303020101"));
  EXPECT_EQ(p.TrailerField, 1);
  p.Decode(FromHex("3005a203020100"));
  // Zero is the lowest salt length accepted, one above the refused -1.
  EXPECT_EQ(p.SaltLength, 0);
}

TEST(CertOIds, PssKeyBindsItsSignatures) {
  const auto params = [](uint8_t hash, uint8_t mgf, int32_t salt) {
    TJxPSSParams p;
    p.HashAlgorithm = hash;
    p.MGFHashAlgorithm = mgf;
    p.SaltLength = salt;
    return p;
  };
  // The key's hash and mask hash must match exactly, while its salt length is a minimum. With
  // hkNone for both, the key permits every signature in the table.
  const TJxPSSParams key = params(hkSHA256, hkSHA256, 32), unbound = params(hkNone, hkNone, 20);
  struct Case {
    TJxPSSParams signature;
    bool permitted;
  };
  // Against the key's salt of 32, 64 passes and 20 fails. The SHA-384 row fails although its salt
  // of 48 is long enough, and the last row fails on the mask hash alone.
  for (const Case& c : {Case{params(hkSHA256, hkSHA256, 32), true}, Case{params(hkSHA256, hkSHA256, 64), true},
                        Case{params(hkSHA256, hkSHA256, 20), false}, Case{params(hkSHA384, hkSHA384, 48), false},
                        Case{params(hkSHA256, hkSHA1, 32), false}}) {
    // The int casts print the hash kinds as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(key.Permits(c.signature), c.permitted)
        << int(c.signature.HashAlgorithm) << " " << int(c.signature.MGFHashAlgorithm) << " " << c.signature.SaltLength;
    EXPECT_TRUE(unbound.Permits(c.signature));
  }
}

TEST(CertOIds, Attributes) {
  const TBytes abc = {'a', 'b', 'c'};
  TJxASN1Attribute printable("2.5.4.3", dtPrintableString, abc), utf8("2.5.4.3", dtUTF8String, abc);
  // OID and content bytes are the same, so the string type alone makes the two differ.
  EXPECT_FALSE(printable.IsEqualValue(utf8));
  EXPECT_TRUE(printable.IsEqualValue(*static_cast<TJxASN1Attribute*>(printable.Clone().get())));
  EXPECT_EQ(ToHex(printable.Encode()), "06035504031303616263");  // AttrType and AttrValue, no SEQUENCE
  // Value texts by type.
  EXPECT_EQ(TJxASN1Attribute("1.2", dtInteger, FromHex("00ff10")).GetValueAsString(), "00FF10");
  EXPECT_EQ(TJxASN1Attribute("1.2", dtOctetString, FromHex("0aff")).GetValueAsString(), "0a ff");
  // BMPString holds two-byte big-endian units: 00c4 becomes the UTF-8 pair c3 84, and 006b is "k".
  EXPECT_EQ(TJxASN1Attribute("1.2", dtBMPString, FromHex("00c4006b")).GetValueAsString(), "\xc3\x84k");
  // The value is the content without tag and length. The first byte packs two arcs: 0x2a is 42, or
  // 40 * 1 + 2, giving "1.2".
  EXPECT_EQ(TJxASN1Attribute("1.2", dtObjectIdentifier, FromHex("2a0304")).GetValueAsString(), "1.2.3.4");

  // Multi-valued attributes keep their order, both ways.
  TJxPKCS7Attributes list;
  auto second = std::make_unique<TJxPKCS7Attribute>();
  second->OId().SetValue("1.2.840.113549.1.9.3");
  second->AddValue(std::make_unique<TJxASN1Attribute>("1.2.840.113549.1.9.3", dtObjectIdentifier, FromHex("2a864886f70d010701")));
  auto first = std::make_unique<TJxPKCS7Attribute>();
  first->OId().SetValue("1.2.840.113549.1.9.4");
  first->AddValue(std::make_unique<TJxASN1Attribute>("1.2.840.113549.1.9.4", dtOctetString, FromHex("0102")));
  first->AddValue(std::make_unique<TJxASN1Attribute>("1.2.840.113549.1.9.4", dtUTF8String, abc));
  // Sorting by encoded bytes, as DER does for SET OF, would put the digest attribute (30 16)
  // before this one (30 18). Adding this one first therefore shows that insertion order is kept.
  list.Add(std::move(second));
  list.Add(std::move(first));
  const TBytes der = list.Encode();
  TJxASN1Compiler asn;
  ASSERT_TRUE(asn.Parse(asn1_ATTRIBUTES_DESC, der, TJxASN1Mode::StrictDER));
  TJxPKCS7Attributes back;
  back.Decode(asn.GetRoot());
  ASSERT_EQ(back.GetCount(), 2);
  EXPECT_EQ(back.GetAttribute(0)->OId().Value(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(back.GetAttribute(1)->GetValueCount(), 2);
  EXPECT_EQ(back.GetAttribute(1)->GetValue(1)->GetValueAsString(), "abc");
  EXPECT_EQ(ToHex(back.Encode()), ToHex(der));
  EXPECT_THROW(back.GetAttribute(0)->AddValue(nullptr), EJxError);
  if (HaveTool("openssl")) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl opens it.
    std::ofstream(dir.File("a.der"), std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    const std::string text = RunCapture("openssl asn1parse -inform DER -in " + dir.File("a.der"));
    EXPECT_LT(text.find("contentType"), text.find("messageDigest")) << text;
  }
}
