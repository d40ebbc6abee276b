// Enveloped data against what openssl cms -encrypt writes (AES-256, AES-128
// and DES-EDE3 for RSA recipients by issuer and serial number and by key
// identifier, PKCS#1 v1.5 and OAEP key transport, streamed with chunked
// content, several recipients) and the key-agreement, KEK and password
// recipient kinds, which decode but cannot be decrypted; then messages
// built with python3-asn1crypto and python3-cryptography that test the
// refusals: unsupported key encryption, IVs that are not one OCTET STRING
// block, bad padding, a key of the wrong length, other recipient kinds.
#include <gtest/gtest.h>

#include "pki/CmsTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// All three are CBC ciphers, so each message also carries an initialization vector and ends in
// block padding, which the refusal cases below depend on.
constexpr const char* kAES256 = "2.16.840.1.101.3.4.1.42";
constexpr const char* kAES128 = "2.16.840.1.101.3.4.1.2";
constexpr const char* kDES3 = "1.2.840.113549.3.7";

// The complete encoding of each recipient info of a message, as read.
std::vector<TBytes> RecipientEncodings(const TBytes& message) {
  // This parse goes straight to the ASN.1 compiler, so the expected bytes never pass through the
  // classes under test. EXPECT is used because gtest's ASSERT macros need a function that returns
  // void.
  TJxASN1Compiler raw;
  EXPECT_TRUE(raw.Parse(asn1_ENVELOPED_DATA_DESC, message, TJxASN1Mode::BER));
  std::vector<TBytes> out;
  TJxLexemInfo* infos = raw.GetLexem("RecipientInfos");
  // RecipientInfo is a CHOICE, so each element is resolved to the alternative it holds before its
  // encoding is taken. Message order is kept, and callers compare by index.
  for (int i = 0; i < infos->GetElementCount(); ++i)
    out.push_back(infos->GetElement(i)->FindLexem("RecipientInfo")->ResolveChoice()->GetEncodedValue());
  return out;
}

}  // namespace

TEST(CmsEnveloped, OpensslMessagesDecrypt) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true);
  // Each row fixes what a decoded message must report. idType also decides the expected recipient
  // version, and a null content stands for the short literal text used below.
  const struct {
    const char* file;
    const char* content;
    const char* cipher;
    const char* keyEncryption;
    uint8_t idType;
  } cases[] = {
      {"e_aes256_serial.der", "small.bin", kAES256, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
      {"e_aes128_serial.der", "small.bin", kAES128, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
      {"e_des3_serial.der", "small.bin", kDES3, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
      {"e_aes256_keyid.der", "c65537.bin", kAES256, "1.2.840.113549.1.1.1", kCMSSubjectKeyIdentifier},
      {"e_aes128_keyid.der", "c65537.bin", kAES128, "1.2.840.113549.1.1.1", kCMSSubjectKeyIdentifier},
      {"e_des3_keyid.der", "c65537.bin", kDES3, "1.2.840.113549.1.1.1", kCMSSubjectKeyIdentifier},
      {"e_stream.der", "c65537.bin", kAES256, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
      {"e_oaep.der", "small.bin", kAES128, "1.2.840.113549.1.1.7", kCMSIssuerAndSerialNumber},
      {"e_oaep_sha1.der", "small.bin", kAES128, "1.2.840.113549.1.1.7", kCMSIssuerAndSerialNumber},
      {"e_oaep_label.der", nullptr, kAES128, "1.2.840.113549.1.1.7", kCMSIssuerAndSerialNumber},
      {"e_two.der", "small.bin", kAES128, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
      {"e_mixed.der", "small.bin", kAES128, "1.2.840.113549.1.1.1", kCMSIssuerAndSerialNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const TBytes message = CmsBytes(c.file);
    // The OAEP label message has no content file beside it, so its plaintext is given here as 13
    // literal bytes.
    const TBytes content =
        c.content ? CmsBytes(c.content) : TBytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'};
    TJxCMSEnvelopedData env;
    env.Decode(message);
    EXPECT_EQ(env.ContentInfo().ContentType().Value(), kCMSDataOID);
    EXPECT_EQ(env.ContentEncryptionAlgorithm().Algorithm().Value(), c.cipher);
    TJxCMSKeyTransRecipientInfo* ktri = env.FindRecipientInfo(rsa.get());
    EXPECT_EQ(ktri->KeyEncryptionAlgorithm().Algorithm().Value(), c.keyEncryption);
    EXPECT_EQ(ktri->RecipientIdentifier().SubjectIdentifierType(), c.idType);
    // CMS ties the key-transport version to the way the recipient is named: 0 for issuer and
    // serial number, 2 for a subject key identifier. So e_aes256_keyid.der must give 2 and
    // e_aes256_serial.der 0.
    EXPECT_EQ(ktri->GetVersion(), c.idType == kCMSIssuerAndSerialNumber ? 0 : 2);
    EXPECT_TRUE(ktri->CanDecrypt());
    EXPECT_EQ(env.Decrypt(rsa.get()), content);
    EXPECT_EQ(env.Decrypt(rsa.get()), content);  // the object is unchanged by a decryption

    TJxCMSEnvelopedData shared;
    // The shared decode gets its own copy of the message under a shared_ptr and a fresh object, so
    // nothing left by the first decode can help it. The content is then reported as a stream, yet
    // must decrypt to the same bytes.
    shared.DecodeShared(std::make_shared<const TBytes>(message));
    EXPECT_TRUE(shared.ContentInfo().ContentLocation().Stream);
    EXPECT_EQ(shared.Decrypt(rsa.get()), content);
  }
}

// One object decodes four messages in turn, so each Decode must replace the recipients of the one
// before. The recipient pointers belong to the current message and are not used after the next
// Decode.
TEST(CmsEnveloped, OtherRecipientKindsDecodeButDoNotDecrypt) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true), ec = CmsCertificate("ec");
  TJxCMSEnvelopedData env;

  env.Decode(CmsBytes("e_kari.der"));
  ASSERT_EQ(env.RecipientInfos().GetCount(), 1);
  // The cast proves which concrete class the decoder created, and the ASSERT after it stops the
  // test before a null pointer is used.
  auto* kari = dynamic_cast<TJxCMSKeyAgreeRecipientInfo*>(env.RecipientInfos().GetRecipientInfo(0));
  ASSERT_NE(kari, nullptr);
  EXPECT_EQ(kari->RecipientInfoType(), kCMSKeyAgreeRecipient);
  EXPECT_EQ(kari->GetVersion(), 3);
  EXPECT_FALSE(kari->CanDecrypt());
  EXPECT_EQ(kari->Originator().OriginatorType, kCMSOriginatorPublicKey);
  EXPECT_EQ(kari->Originator().Algorithm().Algorithm().Value(), "1.2.840.10045.2.1");
  // 65 is the 0x04 marker plus two 32-byte coordinates. The size is asserted because the next line
  // reads the first byte.
  ASSERT_EQ(kari->Originator().PublicKey.size(), 65u);  // an uncompressed P-256 point
  EXPECT_EQ(kari->Originator().PublicKey[0], 0x04);
  EXPECT_EQ(kari->RecipientIdentifier().SubjectIdentifierType(), kCMSKeyIdentifierWithDate);
  // The EC certificate does match this recipient, so the failure below comes from the recipient's
  // kind and not from a wrong certificate.
  EXPECT_TRUE(kari->RecipientIdentifier().CheckCertificateMatching(ec.get()));
  EXPECT_FALSE(kari->EncryptedKey.empty());
  // The certificate that matches and the one of another key type must get the same code, and the
  // text must say that the recipient cannot be decrypted rather than just that none was found.
  for (TJxCertificate* c : {rsa.get(), ec.get()}) {
    const auto [code, text] = ErrorOf([&] { env.Decrypt(c); });
    EXPECT_EQ(code, seRecipientInfoNotFound);
    EXPECT_NE(text.find("cannot be decrypted"), std::string::npos) << text;
  }

  env.Decode(CmsBytes("e_kekri.der"));
  auto* kekri = dynamic_cast<TJxCMSKEKRecipientInfo*>(env.RecipientInfos().GetRecipientInfo(0));
  ASSERT_NE(kekri, nullptr);
  EXPECT_EQ(kekri->GetVersion(), 4);
  EXPECT_EQ(kekri->KeyIdentifier, (TBytes{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(kekri->Date, 0);
  EXPECT_EQ(kekri->KeyEncryptionAlgorithm().Algorithm().Value(), "2.16.840.1.101.3.4.1.5");  // AES-128 key wrap
  // AES key wrap adds an 8-byte integrity block, so 24 bytes hold a 16-byte content key.
  EXPECT_EQ(kekri->EncryptedKey.size(), 24u);
  EXPECT_EQ(CodeOf([&] { env.Decrypt(rsa.get()); }), seRecipientInfoNotFound);

  env.Decode(CmsBytes("e_pwri.der"));
  auto* pwri = dynamic_cast<TJxCMSPasswordRecipientInfo*>(env.RecipientInfos().GetRecipientInfo(0));
  ASSERT_NE(pwri, nullptr);
  EXPECT_EQ(pwri->GetVersion(), 0);
  EXPECT_EQ(pwri->KeyDerivationAlgorithm().Algorithm().Value(), "1.2.840.113549.1.5.12");  // PBKDF2
  // PBKDF2 carries its salt and iteration count in the parameters, so losing them would make the
  // key impossible to derive.
  EXPECT_FALSE(pwri->KeyDerivationAlgorithm().Parameters().empty());
  EXPECT_EQ(pwri->KeyEncryptionAlgorithm().Algorithm().Value(), "1.2.840.113549.1.9.16.3.9");
  EXPECT_EQ(CodeOf([&] { env.Decrypt(rsa.get()); }), seRecipientInfoNotFound);

  // Beside a key-agreement recipient, the key-transport one is found.
  env.Decode(CmsBytes("e_mixed.der"));
  ASSERT_EQ(env.RecipientInfos().GetCount(), 2);
  // Adding the two types makes the check independent of which recipient comes first in the
  // message.
  EXPECT_EQ(env.RecipientInfos().GetRecipientInfo(0)->RecipientInfoType() +
                env.RecipientInfos().GetRecipientInfo(1)->RecipientInfoType(),
            kCMSKeyTransRecipient + kCMSKeyAgreeRecipient);
  EXPECT_EQ(env.Decrypt(rsa.get()), CmsBytes("small.bin"));
}

TEST(CmsEnveloped, RecipientInfosEncodeToWhatTheyWereReadFrom) {
  ZQ_REQUIRE_CMS();
  // The files cover both ways to name a key-transport recipient, OAEP parameters, the three other
  // recipient kinds, and a message that mixes two kinds.
  for (const char* file : {"e_aes128_serial.der", "e_aes128_keyid.der", "e_oaep.der", "e_kari.der", "e_kekri.der",
                           "e_pwri.der", "e_mixed.der"}) {
    SCOPED_TRACE(file);
    const TBytes message = CmsBytes(file);
    const std::vector<TBytes> read = RecipientEncodings(message);
    TJxCMSEnvelopedData env;
    env.Decode(message);
    // This is an ASSERT because the loop indexes read by recipient number, and a larger count
    // would run past its end.
    ASSERT_EQ(env.RecipientInfos().GetCount(), static_cast<int>(read.size()));
    for (int i = 0; i < env.RecipientInfos().GetCount(); ++i) {
      TJxCMSRecipientInfo* info = env.RecipientInfos().GetRecipientInfo(i);
      EXPECT_EQ(info->Encode(), read[static_cast<size_t>(i)]) << i;
      // Clone returns a more general type, so the class is compared before the cast. Matching
      // bytes then show that the fields of the particular kind were copied too, not only the
      // common ones.
      auto clone = info->Clone();
      EXPECT_EQ(clone->ClassType(), info->ClassType());
      EXPECT_EQ(static_cast<TJxCMSRecipientInfo*>(clone.get())->Encode(), read[static_cast<size_t>(i)]) << i;
    }
  }
}

TEST(CmsEnveloped, RefusalsAndTheirCodes) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true);
  // A content key of the wrong length and the three padding faults share one code and one text, so
  // a caller cannot tell which of them happened. The other rows have a detail that names their
  // cause.
  const struct {
    const char* file;
    TJxErrorCode code;
    const char* detail;  // in the message
  } cases[] = {
      {"e_kek_unsupported.der", seUnsupportedKeyEncryption, "1.2.840.113549.1.9.16.3.14"},
      {"e_iv_not_octets.der", seWrongDataFormat, "OCTET STRING IV"},
      {"e_iv_short.der", seWrongDataFormat, "OCTET STRING IV"},
      {"e_rc2.der", seCipherNotSupported, "not supported"},
      {"e_cek_length.der", seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
      {"e_pad_bad.der", seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
      {"e_pad_zero.der", seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
      {"e_pad_big.der", seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
      {"e_no_content.der", seContentDataNotFound, "no encrypted content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TJxCMSEnvelopedData env;
    // Decode stands outside ErrorOf on purpose: these messages must decode without error, and only
    // Decrypt may refuse them.
    env.Decode(CmsBytes(c.file));
    const auto [code, text] = ErrorOf([&] { env.Decrypt(rsa.get()); });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }
  // Three bytes of padding go; what precedes them stays.
  TJxCMSEnvelopedData env;
  env.Decode(CmsBytes("e_pad3.der"));
  // The 13 characters and 3 padding bytes make 16, so the padding count is read from the last byte
  // and only that many bytes are removed.
  EXPECT_EQ(env.Decrypt(rsa.get()), (TBytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'}));

  // Unlike the table above, these inputs fail in Decode itself. Empty input has a code of its own,
  // apart from data that does not have the expected structure.
  EXPECT_EQ(CodeOf([&] { env.Decode(CmsBytes("e_ori.der")); }), seInvalidRecipientInfo);
  EXPECT_EQ(CodeOf([&] { env.Decode(CmsBytes("e_kari_two_keys.der")); }), seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { env.Decode(CmsBytes("s_rsa.der")); }), seWrongDataFormat);
  EXPECT_EQ(CodeOf([&] { env.Decode(TBytes()); }), seInvalidInputArgs);
  // The object stays read-only even after a row of failed decodes.
  EXPECT_TRUE(env.ReadOnly());
}

TEST(CmsEnveloped, KeyBlockAndPaddingFailuresLookAlike) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true);
  TJxCMSEnvelopedData env;
  const TBytes message = CmsBytes("e_aes128_serial.der");
  env.Decode(message);
  // The encrypted key is copied, because the next Decode replaces the recipient it was read from.
  const TBytes key = env.FindRecipientInfo(rsa.get())->EncryptedKey;
  TBytes broken = message;
  const auto at = std::search(broken.begin(), broken.end(), key.begin(), key.end());
  ASSERT_NE(at, broken.end());
  // One bit changes in the middle of the encrypted key, at index 128 if it is 256 bytes long. No
  // length or tag is touched, so the message still decodes and the fault shows only when the key
  // is decrypted.
  at[key.size() / 2] ^= 0x40;
  env.Decode(broken);
  const auto keyFailure = ErrorOf([&] { env.Decrypt(rsa.get()); });
  env.Decode(CmsBytes("e_pad_bad.der"));
  const auto padFailure = ErrorOf([&] { env.Decrypt(rsa.get()); });
  // Pinning the code first keeps the comparison below from passing with two successes. The
  // comparison itself covers both code and message text, so any difference in wording fails too.
  EXPECT_EQ(keyFailure.first, seIPCorruptData);
  EXPECT_EQ(keyFailure, padFailure);
}

TEST(CmsEnveloped, RecipientMustMatchAndHoldTheKey) {
  ZQ_REQUIRE_CMS();
  auto rsa2 = CmsCertificate("rsa2", true), publicOnly = CmsCertificate("rsa");
  TJxCMSEnvelopedData env;
  env.Decode(CmsBytes("e_aes128_serial.der"));
  const auto [code, text] = ErrorOf([&] { env.Decrypt(rsa2.get()); });
  EXPECT_EQ(code, seRecipientInfoNotFound);
  EXPECT_EQ(text, "Recipient Info matching the specified certificate not found in the Recipient Infos list");
  // This certificate matches the recipient but was loaded without its private key, which gives
  // another code than a certificate that matches no recipient.
  EXPECT_EQ(CodeOf([&] { env.Decrypt(publicOnly.get()); }), seCannotDecryptData);
  EXPECT_EQ(CodeOf([&] { env.Decrypt(nullptr); }), seInvalidInputArgs);
  // Of two recipients the one of the certificate is used.
  env.Decode(CmsBytes("e_two.der"));
  // OpensslMessagesDecrypt opens the same file with the rsa certificate, so together the two tests
  // show that either recipient can read it.
  EXPECT_EQ(env.Decrypt(rsa2.get()), CmsBytes("small.bin"));
}

// No message files are read here, so this test runs without the ZQ_REQUIRE_CMS check the others
// start with.
TEST(CmsEnveloped, DefaultsAndVersions) {
  TJxCMSEnvelopedData env;
  EXPECT_EQ(env.ContentEncryptionAlgorithm().Algorithm().Value(), kDES3);
  EXPECT_TRUE(env.ReadOnly());
  EXPECT_EQ(CodeOf([&] { env.ContentEncryptionAlgorithm().SetAlgorithm(kAES128); }), seChangingReadOnlyObject);
  EXPECT_EQ(env.GetContentCipher(), TJxSymmetricAlgorithm::saTripleDES_cbc);

  TJxCMSRecipientInfo base;
  EXPECT_EQ(base.RecipientInfoType(), kCMSNoRecipient);
  // The base class stands for no recipient kind, so it has no version to give and must raise an
  // error rather than return a default.
  EXPECT_EQ(CodeOf([&] { base.GetVersion(); }), seInvalidRecipientInfo);
  TJxCMSKeyTransRecipientInfo ktri;
  ktri.RecipientIdentifier().SetSubjectIdentifierType(kCMSSubjectKeyIdentifier);
  EXPECT_EQ(ktri.GetVersion(), 2);
  // An identifier with a date belongs to key agreement, so a key-transport recipient has no
  // version for it.
  ktri.RecipientIdentifier().SetSubjectIdentifierType(kCMSKeyIdentifierWithDate);
  EXPECT_EQ(CodeOf([&] { ktri.GetVersion(); }), seInvalidIdentifierType);
  // A recipient of one kind takes only the common fields of another.
  TJxCMSKEKRecipientInfo kek;
  kek.EncryptedKey = {1, 2, 3};
  kek.KeyIdentifier = {9};
  ktri.Assign(&kek);
  EXPECT_EQ(ktri.EncryptedKey, kek.EncryptedKey);
  TJxOId oid;
  // An object that is no recipient at all is refused, where a recipient of another kind was
  // accepted above.
  EXPECT_EQ(CodeOf([&] { ktri.Assign(&oid); }), seAssignError);
}

TEST(CmsEnveloped, WhatAPKCS12ReaderCalls) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true), rsa2 = CmsCertificate("rsa2");
  EXPECT_EQ(DecryptCMSEnvelopedContent(CmsBytes("e_aes256_serial.der"), *rsa), CmsBytes("small.bin"));
  // The helper hands back content only for a signature that verifies with the given certificate.
  // The two signed-data calls below expect the error codes that a separate Decode and Verify give.
  EXPECT_EQ(ReadCMSSignedContent(CmsBytes("s_rsa_stream_65537.der"), *rsa), CmsBytes("c65537.bin"));
  EXPECT_EQ(CodeOf([&] { ReadCMSSignedContent(CmsBytes("s_rsa.der"), *rsa2); }), seRecipientInfoNotFound);
  EXPECT_EQ(CodeOf([&] { ReadCMSSignedContent(CmsBytes("s_no_digest.der"), *rsa); }), seInvalidMessageDigest);
  EXPECT_EQ(CodeOf([&] { DecryptCMSEnvelopedContent(CmsBytes("e_pad_bad.der"), *rsa); }), seIPCorruptData);
}
