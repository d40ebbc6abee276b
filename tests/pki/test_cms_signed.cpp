// Signed data against what openssl cms -sign writes (RSA, RSASSA-PSS, P-256
// and DSA signers, with and without signed attributes, streamed with
// indefinite lengths and chunked content of 65536 and 65537 bytes, a signer
// named by key identifier, two signers) and against messages built with
// python3-asn1crypto that break the signed-attribute rules: every good
// message verifies, both from a copy and from a shared buffer, and tampered
// content, signatures and attribute sets are refused with their codes.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/JxAlgorithmSupport.h"
#include "pki/CmsTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// One row per message that must verify. The attributes flag also decides which error tampered
// content has to give, because signed attributes change what the signature covers.
struct SignedCase {
  const char* file;
  const char* signer;
  const char* content;
  bool attributes;
};

// Two tests run over this table, so a new row must satisfy both: exactly one signer, that signer's
// certificate inside the message, and SHA-256 as the only digest algorithm.
const SignedCase kSigned[] = {
    {"s_rsa.der", "rsa", "small.bin", true},
    {"s_rsa_noattr.der", "rsa", "small.bin", false},
    {"s_ec.der", "ec", "small.bin", true},
    {"s_ec_noattr.der", "ec", "small.bin", false},
    {"s_rsa_65536.der", "rsa", "c65536.bin", true},
    {"s_rsa_65537.der", "rsa", "c65537.bin", true},
    {"s_rsa_stream_65536.der", "rsa", "c65536.bin", true},
    {"s_rsa_stream_65537.der", "rsa", "c65537.bin", true},
    {"s_ec_stream_noattr_65536.der", "ec", "c65536.bin", false},
    {"s_ec_stream_noattr_65537.der", "ec", "c65537.bin", false},
    {"s_rsa_pss.der", "rsa", "small.bin", true},
    {"s_dsa.der", "dsa", "small.bin", true},
    {"s_keyid.der", "rsa", "small.bin", true},
    {"s_py_good.der", "rsa", "small.bin", true},
};

// The first place needle stands in haystack.
size_t Find(const TBytes& haystack, const TBytes& needle) {
  // The needle must stand in the haystack, since callers use the result as an index. A miss is
  // recorded as a test failure, and the result is then the haystack's size.
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  EXPECT_NE(at, haystack.end());
  return static_cast<size_t>(at - haystack.begin());
}

TBytes Prefix(const TBytes& b, size_t n) {
  // The length is clamped, so content shorter than n gives all of itself.
  return TBytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

}  // namespace

TEST(CmsSigned, OpensslMessagesVerify) {
  ZQ_REQUIRE_CMS();
  for (const auto& c : kSigned) {
    SCOPED_TRACE(c.file);
    const TBytes message = CmsBytes(c.file), content = CmsBytes(c.content);
    auto signer = CmsCertificate(c.signer);

    TJxCMSSignedData copy;
    copy.Decode(message);
    EXPECT_EQ(copy.ContentInfo().ContentType().Value(), kCMSDataOID);
    EXPECT_EQ(copy.ContentInfo().Content(), content);
    EXPECT_FALSE(copy.ContentInfo().ContentLocation().Stream);
    ASSERT_EQ(copy.Signatures().GetCount(), 1);
    TJxCMSSignature* s = copy.Signatures().GetSignature(0);
    // The message carries the signer's certificate, found by the decoder.
    ASSERT_NE(s->Certificate(), nullptr);
    // The decoder built its own certificate object from the message, so the raw bytes are compared
    // and not the pointers.
    EXPECT_EQ(s->Certificate()->GetRawData(), signer->GetRawData());
    EXPECT_EQ(copy.DigestAlgorithms(), std::vector<std::string>{"2.16.840.1.101.3.4.2.1"});
    if (c.attributes) {
      // The mask leaves out other attribute bits, while all three of these must be set.
      EXPECT_EQ(s->StandardAttributes() & (kCMSAttrContentType | kCMSAttrMessageDigest | kCMSAttrSigningTime),
                kCMSAttrContentType | kCMSAttrMessageDigest | kCMSAttrSigningTime);
      // openssl lists the S/MIME capabilities of its ciphers.
      const bool openssl = std::string(c.file) != "s_py_good.der";
      // The check works both ways: openssl's messages must list capabilities, and the one built in
      // Python must list none.
      EXPECT_EQ((s->StandardAttributes() & kCMSAttrSMIMECapabilities) != 0, openssl);
      EXPECT_EQ(s->SMIMECapabilities().GetCount() > 0, openssl);
      // The digest stored in the signed attributes must equal one computed afresh over the
      // content.
      EXPECT_EQ(s->GetMessageDigest(), s->ComputeDigest(true));
    } else {
      EXPECT_EQ(s->StandardAttributes(), 0);
      EXPECT_EQ(s->SignedAttributes().GetCount(), 0);
    }
    EXPECT_EQ(CodeOf([&] { copy.Verify(signer.get()); }), seSuccess);

    // From a shared buffer the content stays where it is (in the message,
    // or in the joined chunks of a streamed one) and is hashed in pieces.
    TJxCMSSignedData shared;
    shared.DecodeShared(std::make_shared<const TBytes>(message));
    EXPECT_TRUE(shared.ContentInfo().ContentLocation().Stream);
    // With a shared buffer Content stays empty, and GetContent is the call that brings the bytes
    // together. Code that reads Content directly would see nothing here.
    EXPECT_EQ(shared.ContentInfo().Content().size(), 0u);
    EXPECT_EQ(shared.ContentInfo().GetContent(), content);
    EXPECT_EQ(CodeOf([&] { shared.Verify(signer.get()); }), seSuccess);
    // Hashing in pieces must give the same digest as hashing the copied content at once, also for
    // rows without signed attributes.
    EXPECT_EQ(shared.Signatures().GetSignature(0)->ComputeDigest(true),
              copy.Signatures().GetSignature(0)->ComputeDigest(true));
  }
}

TEST(CmsSigned, ContentDigestMatchesOpenssl) {
  ZQ_REQUIRE_CMS();
  for (const char* n : {"65536", "65537"}) {
    TJxCMSSignedData sd;
    sd.DecodeShared(std::make_shared<const TBytes>(CmsBytes(std::string("s_rsa_stream_") + n + ".der")));
    // openssl's -r form prints the digest, then the file name, so the first 64 characters are the
    // 32 bytes of SHA-256 in hexadecimal.
    const std::string hex = RunCapture("openssl dgst -sha256 -r " + CmsFile(std::string("c") + n + ".bin"));
    EXPECT_EQ(BytesToHexStr(sd.Signatures().GetSignature(0)->ComputeDigest(true)), hex.substr(0, 64)) << n;
  }
}

TEST(CmsSigned, TamperedContentAndSignatureAreRefused) {
  ZQ_REQUIRE_CMS();
  for (const auto& c : kSigned) {
    SCOPED_TRACE(c.file);
    const TBytes message = CmsBytes(c.file);
    auto signer = CmsCertificate(c.signer);
    TBytes tampered = message;
    // Only the first 32 content bytes are searched for, because a streamed message splits its
    // content into chunks and the whole would not be found in one run. One bit of the fourth
    // content byte changes, so every length stays valid and the message still decodes.
    tampered[Find(message, Prefix(CmsBytes(c.content), 32)) + 3] ^= 0x01;
    TJxCMSSignedData sd;
    sd.Decode(tampered);
    // With signed attributes the digest attribute no longer matches; without
    // them the signature itself fails.
    EXPECT_EQ(CodeOf([&] { sd.Verify(signer.get()); }), c.attributes ? seInvalidMessageDigest : seInvalidSignature);

    // The intact message is decoded again so that the real signature value can be read and
    // located.
    sd.Decode(message);
    tampered = message;
    // This reference points into the decoded object, so the signature must be found and changed
    // before the next Decode replaces it.
    const TBytes& value = sd.Signatures().GetSignature(0)->SignatureValue();
    // The last byte is changed so that an ECDSA or DSA signature, itself a DER sequence of two
    // integers, keeps its tags and lengths. The failure is then an invalid signature and not a
    // format error.
    tampered[Find(message, value) + value.size() - 1] ^= 0x01;
    sd.Decode(tampered);
    EXPECT_EQ(CodeOf([&] { sd.Verify(signer.get()); }), seInvalidSignature);
  }
}

TEST(CmsSigned, SignedAttributesMustBindTheContent) {
  ZQ_REQUIRE_CMS();
  auto signer = CmsCertificate("rsa");
  const struct {
    const char* file;
    const char* detail;  // in the message; empty: the code's own text
  } cases[] = {
      {"s_no_digest.der", "no message-digest attribute"},
      {"s_no_ctype.der", "no content-type attribute"},
      {"s_other_ctype.der", "does not name the content type"},
      {"s_two_digests.der", "repeated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TJxCMSSignedData sd;
    // Decoding must succeed here. The rules on signed attributes are enforced by Verify, so a
    // caller that only decodes gets no warning.
    sd.Decode(CmsBytes(c.file));
    const auto [code, text] = ErrorOf([&] { sd.Verify(signer.get()); });
    EXPECT_EQ(code, seInvalidMessageDigest);
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    // Searching backwards from position 0 tests for a prefix: the general text for the code comes
    // first and the detail follows it.
    EXPECT_EQ(text.rfind("Data integrity of the message signer information is not verified", 0), 0u) << text;
  }
}

TEST(CmsSigned, DetachedSignatureIsRefusedClearly) {
  ZQ_REQUIRE_CMS();
  auto signer = CmsCertificate("rsa");
  TJxCMSSignedData sd;
  sd.Decode(CmsBytes("s_detached.der"));
  EXPECT_FALSE(sd.ContentInfo().HasContent());
  EXPECT_FALSE(sd.Signatures().GetSignature(0)->HasContent());
  // A missing content has its own code, so a caller can tell a detached signature from content
  // that was changed.
  const auto [code, text] = ErrorOf([&] { sd.Verify(signer.get()); });
  EXPECT_EQ(code, seContentDataNotFound);
  EXPECT_NE(text.find("detached"), std::string::npos) << text;
  // Asking for the digest directly must fail as well, rather than return the hash of no data.
  EXPECT_EQ(CodeOf([&] { sd.Signatures().GetSignature(0)->ComputeDigest(true); }), seContentDataNotFound);
}

TEST(CmsSigned, SignerSelectionAndIdentifiers) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa"), rsa2 = CmsCertificate("rsa2"), ec = CmsCertificate("ec");
  TJxCMSSignedData sd;
  sd.Decode(CmsBytes("s_rsa.der"));
  // A certificate that signed nothing in the message is reported as not found, which is a
  // different result from a signature that fails.
  EXPECT_EQ(CodeOf([&] { sd.Verify(rsa2.get()); }), seRecipientInfoNotFound);
  EXPECT_EQ(CodeOf([&] { sd.Verify(nullptr); }), seInvalidInputArgs);
  // The identifier is a reference into the decoded message and may be used only until the next
  // Decode.
  const TJxCMSSubjectIdentifier& sid = sd.Signatures().GetSignature(0)->SignerIdentifier();
  EXPECT_EQ(sid.SubjectIdentifierType(), kCMSIssuerAndSerialNumber);
  EXPECT_EQ(sid.SerialNumber(), rsa->GetSerialNumber());
  EXPECT_TRUE(sid.Issuer().IsEqual(&rsa->GetIssuerName()));

  // Two signers: each certificate finds its own, and both verify.
  sd.Decode(CmsBytes("s_two.der"));
  ASSERT_EQ(sd.Signatures().GetCount(), 2);
  // Both signers use the same digest algorithm, and the message lists it once, so this count does
  // not follow the number of signatures.
  EXPECT_EQ(sd.DigestAlgorithms().size(), 1u);
  EXPECT_NE(sd.FindSignature(rsa2.get()), sd.FindSignature(ec.get()));
  EXPECT_EQ(CodeOf([&] { sd.Verify(rsa2.get()); }), seSuccess);
  EXPECT_EQ(CodeOf([&] { sd.Verify(ec.get()); }), seSuccess);

  // A signer named by subject key identifier, matched ignoring case.
  sd.Decode(CmsBytes("s_keyid.der"));
  const TJxCMSSubjectIdentifier& keyId = sd.Signatures().GetSignature(0)->SignerIdentifier();
  EXPECT_EQ(keyId.SubjectIdentifierType(), kCMSSubjectKeyIdentifier);
  EXPECT_EQ(keyId.SubjectKeyIdentifier(), rsa->GetSubjectKeyIdentifier());
  TJxCMSSubjectIdentifier upper;
  upper.SetSubjectIdentifierType(kCMSSubjectKeyIdentifier);
  // The text is copied before its case is changed, so the identifier inside the message keeps its
  // own spelling.
  std::string text = keyId.SubjectKeyIdentifier();
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  upper.SetSubjectKeyIdentifier(text);
  EXPECT_TRUE(upper.CheckCertificateMatching(rsa.get()));
  EXPECT_FALSE(upper.CheckCertificateMatching(rsa2.get()));
  // An empty identifier must match no certificate, or a signer without a name would fit anyone.
  upper.SetSubjectKeyIdentifier("");
  EXPECT_FALSE(upper.CheckCertificateMatching(rsa.get()));
  upper.SetSubjectIdentifierType(7);
  // The handler for library errors stands first, so such an error fails the test instead of
  // reaching the general handler. An unknown identifier type counts as a programming error and
  // must raise the plain exception.
  try {
    upper.CheckCertificateMatching(rsa.get());
    FAIL();
  } catch (const EJxError&) {
    FAIL() << "the internal error is not a library error";
  } catch (const Exception& e) {
    EXPECT_STREQ(
        e.what(),
        "Internal error in TJxCMSSubjectIdentifier.CheckCertificateMatching.\r\nInvalid FSubjectIdentifierType: 7");
  }
}

TEST(CmsSigned, IdentifiersEncodeToWhatTheyWereReadFrom) {
  ZQ_REQUIRE_CMS();
  for (const char* file : {"s_rsa.der", "s_keyid.der"}) {
    SCOPED_TRACE(file);
    const TBytes message = CmsBytes(file);
    TJxASN1Compiler raw;
    ASSERT_TRUE(raw.Parse(asn1_SIGNED_DATA_DESC, message));
    // The signer identifier is a CHOICE, so the alternative it holds is resolved first. The two
    // files cover both alternatives, and the expected bytes come from a parse independent of
    // TJxCMSSignedData.
    const TBytes sidDer =
        raw.GetLexem("SignerInfos")->GetElement(0)->FindLexem("Sid")->ResolveChoice()->GetEncodedValue();
    TJxCMSSignedData sd;
    sd.Decode(message);
    EXPECT_EQ(sd.Signatures().GetSignature(0)->SignerIdentifier().Encode(), sidDer);
  }
}

TEST(CmsSigned, PSSParametersDecideTheHash) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa");
  TJxCMSSignedData sd;
  sd.Decode(CmsBytes("s_rsa_pss.der"));
  TJxCMSSignature* s = sd.FindSignature(rsa.get());
  EXPECT_EQ(s->GetSignatureKind(), skRSASSA_PSS);
  // Both outputs start as none, so the values checked below must have been written by the call.
  uint8_t hash = hkNone;
  TJxPaddingMode padding = pmNone;
  // The parameters cannot be worked out without a certificate, and the lack of one has its own
  // code. The certificate is set again before the call that must succeed.
  s->SetCertificate(nullptr);
  EXPECT_EQ(CodeOf([&] { s->GetVerifyParameters(hash, padding); }), seCertificateNotExists);
  s->SetCertificate(rsa.get());
  s->GetVerifyParameters(hash, padding);
  EXPECT_EQ(hash, hkSHA256);
  EXPECT_EQ(padding, pmPSS);
  // openssl's longest salt for a 2048-bit key and SHA-256.
  EXPECT_EQ(rsa->GetKey()->PSSParams().SaltLength, 256 - 32 - 2);
}

TEST(CmsSigned, MalformedMessagesAreRefused) {
  ZQ_REQUIRE_CMS();
  const TBytes message = CmsBytes("s_rsa.der");
  TJxCMSSignedData sd;
  EXPECT_EQ(CodeOf([&] { sd.Decode(TBytes()); }), seInvalidInputArgs);
  // An enveloped message does not have the structure of signed data, so it fails as a wrong
  // format. The case below keeps the structure and changes only the identifier, which gives
  // seNotSignedData.
  EXPECT_EQ(CodeOf([&] { sd.Decode(CmsBytes("e_aes128_serial.der")); }), seWrongDataFormat);

  // The signed-data OID turned into the enveloped-data one.
  TBytes other = message;
  // The needle is a tag, a length and nine content bytes, so offset 10 is the last byte of the
  // identifier, which turns from 2 to 3. The first match is the content type at the start of the
  // message.
  other[Find(message, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}) + 10] = 0x03;
  EXPECT_EQ(CodeOf([&] { sd.Decode(other); }), seNotSignedData);

  // The carried certificate retagged as an attribute certificate ([1]).
  TJxASN1Compiler raw;
  ASSERT_TRUE(raw.Parse(asn1_SIGNED_DATA_DESC, message));
  TJxLexemInfo* certs = raw.GetLexem("Certificates");
  TBytes attrCert = message;
  // Skipping the header of the certificate set lands on the tag of the first certificate. The
  // ASSERT below confirms that it is a SEQUENCE before it is overwritten.
  const size_t first = static_cast<size_t>(certs->GetOffset() + certs->GetHeaderLength());
  ASSERT_EQ(attrCert[first], 0x30);
  attrCert[first] = 0xA1;
  EXPECT_EQ(CodeOf([&] { sd.Decode(attrCert); }), seUnknownCertFormat);
  // A failed decode leaves the object read-only, and a good one follows.
  EXPECT_TRUE(sd.ReadOnly());
  sd.Decode(message);
  EXPECT_EQ(sd.Signatures().GetCount(), 1);
}

TEST(CmsSigned, DecodedObjectsAreReadOnly) {
  ZQ_REQUIRE_CMS();
  TJxCMSSignedData sd;
  sd.Decode(CmsBytes("s_rsa.der"));
  TJxCMSSignature* s = sd.Signatures().GetSignature(0);
  // Read-only state must reach the nested objects too, since each can be changed through its own
  // setter. For the signed attributes, even asking for editable access is refused.
  EXPECT_EQ(CodeOf([&] { sd.ContentInfo().ContentType().SetValue("1.2.3"); }), seChangingReadOnlyObject);
  EXPECT_EQ(CodeOf([&] { sd.ContentInfo().SetContent({1}); }), seChangingReadOnlyObject);
  EXPECT_EQ(CodeOf([&] { s->DigestAlgorithm().SetAlgorithm("1.3.14.3.2.26"); }), seChangingReadOnlyObject);
  EXPECT_EQ(CodeOf([&] { s->SignerIdentifier().SetSerialNumber("01"); }), seChangingReadOnlyObject);
  EXPECT_EQ(CodeOf([&] { s->EditSignedAttributes(); }), seChangingReadOnlyObject);

  // A clone is a read-only copy that verifies on its own.
  auto clone = s->Clone();
  auto* copy = static_cast<TJxCMSSignature*>(clone.get());
  EXPECT_TRUE(copy->ReadOnly());
  EXPECT_EQ(copy->SignatureValue(), s->SignatureValue());
  EXPECT_EQ(copy->SignedAttributes().Encode(), s->SignedAttributes().Encode());
  EXPECT_EQ(copy->Content(), s->Content());
  // The pointers are equal: a clone refers to the same certificate object and does not copy it, so
  // that certificate must outlive the clone's use. The Verify call without an argument relies on
  // it.
  EXPECT_EQ(copy->Certificate(), s->Certificate());
  EXPECT_EQ(CodeOf([&] { copy->Verify(); }), seSuccess);

  // A fresh signer info has the documented defaults.
  TJxCMSSignerInfo fresh;
  EXPECT_EQ(fresh.DigestAlgorithm().Algorithm().Value(), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(fresh.SignatureAlgorithm().Algorithm().Value(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(fresh.StandardAttributes(), kCMSAttrContentType | kCMSAttrMessageDigest | kCMSAttrSigningTime);
}

TEST(CmsSigned, MessageOwnsOnlyTheCertificatesItCreated) {
  ZQ_REQUIRE_CMS();
  TJxCMSSignedData sd;
  sd.Decode(CmsBytes("s_two.der"));
  // The certificates made by the decoder are named by a marker and their index, here 0 and 1.
  ASSERT_EQ(sd.Certificates().GetCount(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(sd.Certificates().GetCertificate(i)->Name(), std::string(kCMSCertificateMarker) + std::to_string(i));
  auto own = CmsCertificate("rsa");
  sd.Certificates().Add(own.get(), false);
  EXPECT_EQ(sd.Certificates().GetCount(), 3);
  // The next decode frees what the last one made and only takes ours off.
  sd.Decode(CmsBytes("s_rsa.der"));
  // Of the three certificates before, the two made for s_two.der are freed and the test's own is
  // only detached. The one left comes from s_rsa.der.
  EXPECT_EQ(sd.Certificates().GetCount(), 1);
  // The link back to the list must be cleared, and reading the subject afterwards shows that the
  // certificate itself was not freed with the others.
  EXPECT_EQ(own->List(), nullptr);
  EXPECT_EQ(own->GetSubject(), "CMS rsa");
}
