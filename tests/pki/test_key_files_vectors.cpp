// The key files of python3-cryptography-vectors (asymmetric/: PEM, DER,
// traditional OpenSSL, PKCS#8, OpenSSH, Ed25519, X25519, Ed448) through
// the table keyfiles/cryptography_vectors.txt: file, password and the
// expected result (algorithm, bits, private or public, and optionally a
// file of the same key), or the error code of the files this library does
// not read (DSA OpenSSH keys, certificates, RSA-PSS public keys, Ed448,
// damaged files).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/Vectors.h"
#include "pki/KeyFileTestKit.h"

using namespace zq;
using namespace zqtest;

namespace {

constexpr const char* kVectorsRoot = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/";

std::string Describe(TJxKey& key) {
  std::string kind;
  switch (key.GetAlgorithm()) {
    case TJxAsymmetricAlgorithm::aaRSA: kind = "rsa"; break;
    case TJxAsymmetricAlgorithm::aaDSA: kind = "dsa"; break;
    case TJxAsymmetricAlgorithm::aaEC: {
      const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(key.GetECCryptography().get());
      kind = !x ? "ec" : x->Mode == TJxECCryptographyX25519::kModeEd25519 ? "ed25519" : "x25519";
      break;
    }
  }
  return kind + ":" + std::to_string(key.GetBitCount()) + ":" + (key.GetIsPrivate() ? "private" : "public");
}

// What reading the file gives: Describe of the key, or the error's code name.
std::string Outcome(const std::string& path, const std::string& password, std::unique_ptr<TJxKey>& key) {
  try {
    key = ImportFile(path, password);
    return Describe(*key);
  } catch (const EJxError& e) {
    return std::string(JxErrorCodeName(e.ErrorCode()));
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

TEST(KeyFilesVectors, CryptographyVectorFiles) {
  struct stat st {};
  if (::stat(kVectorsRoot, &st) != 0) GTEST_SKIP() << "python3-cryptography-vectors not installed";
  const auto rows = LoadTable("keyfiles/cryptography_vectors.txt");
  ASSERT_GT(rows.size(), 90u);
  for (const auto& row : rows) {
    ASSERT_GE(row.size(), 3u);
    const std::string& file = row[0];
    const std::string password = row[1] == "-" ? "" : row[1];
    SCOPED_TRACE(file);
    std::unique_ptr<TJxKey> key;
    const std::string outcome = Outcome(kVectorsRoot + file, password, key);
    EXPECT_EQ(outcome, row[2]);
    if (row.size() > 3 && key) {
      std::unique_ptr<TJxKey> other;
      const std::string otherOutcome = Outcome(kVectorsRoot + row[3], row.size() > 4 ? row[4] : "", other);
      ASSERT_TRUE(other) << row[3] << ": " << otherOutcome;
      EXPECT_TRUE(key->IsEqual(other.get())) << "differs from " << row[3];
    }
  }
}

}  // namespace
