// Bounded mutation fuzzing of every key-file parser: traditional PEM (plain
// and under DEK-Info), PKCS#8 plain and encrypted, bare DER, SPKI, OpenSSH
// (plain and bcrypt-protected), PuTTY (versions 2 and 3, plain and
// protected), ssh.com, one-line and RFC 4716 public keys, Microsoft blobs.
// Mutants are made both of the file text (the armour and header parsers)
// and of the decoded bytes put back into their armour (the structure
// parsers). Every mutant gives a key or an EJxError with one of the codes
// the readers document; the key is then either Ready or empty.
#include <gtest/gtest.h>

#include "common/MutationFuzz.h"
#include "common/Vectors.h"
#include "pki/KeyFileTestKit.h"
#include "pki/KeyTestKit.h"
#include "support/ZqBase64.h"

using namespace zq;
using namespace zqtest;

namespace {

const char* kFuzzPassword = "pass phrase";

const std::initializer_list<TJxErrorCode> kFileCodes = {
    seBrokenKey,          seWrongDataFormat,          seUnexpectedEOP,
    seCipherNotSupported, seUnknownECParametersFormat, seUnknownEllipticCurveId,
    seWrongECPointFormat, sePasswordNotSpecified,      seUnsupportedKeyEncryption,
    seUnsupportedBCryptParameters, seUnknownAlgorithm, seInvalidPublicKeyAlgorithm,
};

// Reads a mutant; a key that comes out is whole.
void ReadMutant(const TBytes& data, const std::string& password) {
  TJxKey key;
  MemoryStream stream;
  stream.Write(data, 0, static_cast<int64_t>(data.size()));
  stream.SetPosition(0);
  try {
    key.ImportFromStream(stream, password);
  } catch (...) {
    EXPECT_FALSE(key.Ready());
    throw;
  }
  ASSERT_TRUE(key.Ready());
  EXPECT_GT(key.GetBitCount(), 0);
}

std::string Label(const std::string& text) {
  const size_t begin = text.find("BEGIN ") + 6;
  const size_t end = text.find_first_of("-\n", begin);
  return text.substr(begin, end - begin - (text[end - 1] == ' ' ? 1 : 0));
}

// The body of an armoured text and a function that puts a body back.
struct TArmoured {
  std::string head, tail;
  TBytes body;
  TBytes With(const TBytes& b) const {
    const TBytes b64 = TBase64::Encode(b);
    std::string text = head + std::string(b64.begin(), b64.end()) + "\n" + tail;
    return TBytes(text.begin(), text.end());
  }
};

TArmoured Split(const std::string& text) {
  TArmoured a;
  const size_t endLine = text.rfind(text.find("---- BEGIN") == 0 ? "---- END" : "-----END");
  // Header lines (with ":" or empty) stay with the head.
  size_t pos = text.find('\n') + 1;
  while (pos < endLine) {
    const size_t next = text.find('\n', pos) + 1;
    const std::string line = text.substr(pos, next - pos);
    if (line.find(':') == std::string::npos && line != "\n") break;
    pos = next;
  }
  a.head = text.substr(0, pos);
  a.tail = text.substr(endLine);
  std::string b64;
  for (size_t i = pos; i < endLine; ++i)
    if (text[i] != '\n') b64.push_back(text[i]);
  a.body = TBase64::Decode(TBytes(b64.begin(), b64.end()));
  return a;
}

void FuzzText(const std::string& name, const std::string& text, const std::string& password, int rounds) {
  SCOPED_TRACE(name);
  Fuzz((name + " text").c_str(), TBytes(text.begin(), text.end()), kFileCodes,
       [&](const TBytes& b) { ReadMutant(b, password); }, rounds);
  if (text.find("BEGIN") == std::string::npos) return;
  const TArmoured armoured = Split(text);
  ASSERT_NO_THROW(ReadMutant(armoured.With(armoured.body), password)) << Label(text);
  Fuzz((name + " body").c_str(), armoured.body, kFileCodes,
       [&](const TBytes& b) { ReadMutant(armoured.With(b), password); }, rounds);
}

TEST(KeyFileFuzz, PEMAndDER) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  TJxKey ec, ed;
  ec.GenerateEC(TJxECName::secp256r1);
  ed.ImportECPrivateKey(TJxECName::x25519, TBytes(32, 9), true);
  FuzzText("rsa pem", ExportText(*rsa, false, kfPEM), "", 1000);
  FuzzText("rsa dek", ExportText(*rsa, false, kfPEM, kFuzzPassword, TJxSymmetricAlgorithm::saAES128_cbc), kFuzzPassword,
           600);
  FuzzText("dsa pem", ExportText(*dsa, false, kfPEM), "", 600);
  FuzzText("dsa public", ExportText(*dsa, true, kfPEM), "", 600);
  FuzzText("rsa public", ExportText(*rsa, true, kfPEM), "", 600);
  FuzzText("ec pem", ExportText(ec, false, kfPEM), "", 1000);
  FuzzText("ec spki", ExportText(ec, true, kfPEM), "", 1000);
  FuzzText("ec pkcs8", ExportText(ec, false, kfPKCS8), "", 600);
  FuzzText("ed pkcs8", ExportText(ed, false, kfPKCS8), "", 600);
  FuzzText("ed spki", ExportText(ed, true, kfPEM), "", 600);
  FuzzText("rsa pkcs8", ExportText(*rsa, false, kfPKCS8), "", 600);
  FuzzText("dsa pkcs8", ExportText(*dsa, false, kfPKCS8), "", 600);
  // PBES2 with one iteration (a fixture from openssl), so that mutants
  // reaching the derivation stay cheap.
  FuzzText("pbes2", ReadText(VectorPath("kdf/pkcs8/v2_aes256_sha384_iter1.pem")), "123456", 800);
  FuzzText("pbes1", ReadText(VectorPath("kdf/pkcs8/v1_sha1_3des.pem")), "123456", 200);
  // Bare DER of each shape.
  for (auto* key : {rsa.get(), dsa.get(), &ec}) {
    TBytes der;
    key->ExportToASN1(false, {}, TJxSymmetricAlgorithm::saAES256_cbc, der);
    Fuzz("bare der", der, kFileCodes, [&](const TBytes& b) { ReadMutant(b, ""); }, 600);
    key->ExportToASN1(true, {}, TJxSymmetricAlgorithm::saAES256_cbc, der);
    Fuzz("bare public der", der, kFileCodes, [&](const TBytes& b) { ReadMutant(b, ""); }, 600);
  }
}

TEST(KeyFileFuzz, SSHFamily) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  TJxKey ed, ec;
  ed.ImportECPrivateKey(TJxECName::x25519, TBytes(32, 9), true);
  ec.GenerateEC(TJxECName::secp384r1);
  FuzzText("openssh ed25519", ExportText(ed, false, kfDefault), "", 1500);
  FuzzText("openssh rsa", ReadText(VectorPath("keyfiles/openssh-rsa.key")), "", 1000);
  // Two bcrypt rounds per mutant that gets as far as the derivation.
  FuzzText("openssh protected", ReadText(VectorPath("keyfiles/openssh-ed25519-aes256ctr.key")), kFuzzPassword, 150);
  FuzzText("openssh ecdsa", ReadText(VectorPath("keyfiles/openssh-ecdsa-aes128cbc.key")), kFuzzPassword, 100);
  FuzzText("one-line", ExportText(ec, true, kfDefault, {}, TJxSymmetricAlgorithm::saAES256_cbc, "c"), "", 800);
  FuzzText("rfc4716", ExportText(*rsa, true, kfIETF, {}, TJxSymmetricAlgorithm::saAES256_cbc, "a comment"), "",
           800);
  FuzzText("ssh.com plain", ReadText(VectorPath("keyfiles/sshcom-dsa.key")), "", 800);
  FuzzText("ssh.com 3des", ReadText(VectorPath("keyfiles/sshcom-rsa-3des.key")), kFuzzPassword, 800);
  for (const char* file : {"putty-rsa-v2.ppk", "putty-ecdsa-v3.ppk", "putty-dsa-v3.ppk", "putty-ed25519-v2-aes.ppk"})
    FuzzText(file, ReadText(VectorPath(std::string("keyfiles/") + file)), kFuzzPassword, 1000);
  FuzzText("putty argon2", ReadText(VectorPath("keyfiles/putty-ed25519-v3-argon2id.ppk")), kFuzzPassword, 150);
}

TEST(KeyFileFuzz, MicrosoftBlobs) {
  auto rsa = LoadRSAKey("keys/rsa1024.pem");
  auto dsa = LoadDSAKey("keys/dsa1024.pem");
  auto dsaPublic = PublicHalf(*dsa);
  for (TJxKey* key : {rsa.get(), dsa.get(), dsaPublic.get()}) {
    const TBytes blob = TJxKeyUtils::ExportMicrosoftKeyBlob(*key);
    // A field beyond the end of a blob is seInvalidInputArgs.
    Fuzz("ms blob", blob, {seBrokenKey, seWrongDataFormat, seInvalidInputArgs}, [](const TBytes& b) {
      TJxKey k;
      k.ImportFromBytes(b, kdMSBlob);
      EXPECT_TRUE(k.Ready());
    });
  }
}

}  // namespace
