// Bounded mutation fuzzing of the CMS reader: mutants of signed data (DER
// and streamed BER) are decoded and verified, mutants of enveloped data
// (every recipient kind, streamed BER) decoded and decrypted. Only EJxError
// with a documented code may escape, and a signature that still verifies
// must still bind the original content.
#include <gtest/gtest.h>

#include "common/MutationFuzz.h"
#include "pki/CmsTestKit.h"

using namespace zq;
using namespace zqtest;

TEST(CmsFuzz, SignedData) {
  ZQ_REQUIRE_CMS();
  const TBytes content = CmsBytes("small.bin");
  for (const char* file : {"s_rsa.der", "s_ec_stream_small.der", "s_keyid.der"}) {
    auto signer = CmsCertificate(std::string(file).find("ec") != std::string::npos ? "ec" : "rsa");
    Fuzz(file, CmsBytes(file),
         {seInvalidInputArgs, seWrongDataFormat, seNotSignedData, seUnknownCertFormat, seWrongCertContext,
          seRecipientInfoNotFound, seInvalidSignature, seInvalidMessageDigest, seContentDataNotFound,
          seSignatureNotFound, seUnknownHashAlgorithm, seUnknownSignatureAlgorithm, seInvalidPublicKeyAlgorithm,
          seCannotConvert},
         [&](const TBytes& b) {
           TJxCMSSignedData sd;
           sd.Decode(b);
           sd.Verify(signer.get());
           EXPECT_EQ(sd.ContentInfo().GetContent(), content) << file;
         });
  }
}

TEST(CmsFuzz, EnvelopedData) {
  ZQ_REQUIRE_CMS();
  auto rsa = CmsCertificate("rsa", true);
  for (const char* file : {"e_aes128_serial.der", "e_keyid_small.der", "e_stream_small.der", "e_oaep.der", "e_kari.der",
                           "e_kekri.der", "e_pwri.der"}) {
    Fuzz(
        file, CmsBytes(file),
        {seInvalidInputArgs, seWrongDataFormat, seNotEnvelopedData, seUnknownCertFormat, seWrongCertContext,
         seInvalidRecipientInfo, seRecipientInfoNotFound, seUnsupportedKeyEncryption, seCipherNotSupported,
         seIPCorruptData, seContentDataNotFound, seUnknownHashAlgorithm, seUnknownMGFId, seCannotConvert,
         seInvalidEncData},
        [&](const TBytes& b) {
          TJxCMSEnvelopedData env;
          env.Decode(b);
          env.Decrypt(rsa.get());
        },
        500);
  }
}
