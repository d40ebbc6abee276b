// The algorithm factory: SSH names against `ssh -Q` and the RFCs, the
// objects it makes against openssl (cipher modes, digests, HMACs), sizes,
// OIDs and the documented edge cases.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/ErrorCodeOf.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"

using namespace zq;
using namespace zqtest;

namespace {

using SA = TJxSymmetricAlgorithm;

// Scans the values 0 to count - 1 for the one whose JxEnumName equals the text, so the enum has to
// be contiguous from zero and count has to be its size. An unknown name throws, which makes a
// misspelt table row fail the test instead of being skipped.
template <class E>
E EnumByName(std::string_view name, int count) {
  for (int i = 0; i < count; ++i)
    if (JxEnumName(static_cast<E>(i)) == name) return static_cast<E>(i);
  throw std::runtime_error("unknown value " + std::string(name));
}

// Reads one `ssh -Q` listing as blank-separated words. Error output is dropped, so a query that
// ssh refuses gives an empty set and the later lookups in it fail.
std::set<std::string> SshList(const std::string& what) {
  std::set<std::string> out;
  std::istringstream in(RunCommand("ssh -Q " + what + " 2>/dev/null").output);
  for (std::string s; in >> s;) out.insert(s);
  return out;
}

}  // namespace

// Each table row is checked in both directions, enum value to SSH name and back, and rows marked
// "openssh" are also looked up in the list the installed ssh prints. The meaning of the columns
// depends on the kind in row[0]. Without ssh the library checks still run.
TEST(AlgorithmNames, AgreeWithOpenSSHAndTheRFCs) {
  const bool haveSsh = HaveTool("ssh");
  std::map<std::string, std::set<std::string>> lists;
  // Each listing is fetched once here, before the loop, so that ssh is not started again for every
  // table row.
  if (haveSsh)
    for (const char* k : {"cipher", "mac", "kex", "key", "compression", "sig"}) lists[k] = SshList(k);
  int checkedAgainstSsh = 0;
  for (const auto& row : LoadTable("ssh/algorithm_names.txt")) {
    const std::string& kind = row[0];
    const std::string& name = row[2];
    SCOPED_TRACE(kind + " " + row[1]);
    if (kind == "cipher") {
      const SA a = EnumByName<SA>(row[1], TJxSymmetricAlgorithmCount);
      EXPECT_EQ(CipherFactory::CipherToSSHName(a), name);
      EXPECT_EQ(CipherFactory::SSHNameToCipher(name), a);
    } else if (kind == "mac") {
      const auto a = EnumByName<TJxHMACAlgorithm>(row[1], TJxHMACAlgorithmCount);
      EXPECT_EQ(CipherFactory::HMACToSSHName(a), name);
      EXPECT_EQ(CipherFactory::SSHNameToHMAC(name), a);
    } else if (kind == "kex") {
      const auto a = EnumByName<TJxKeyExchangeAlgorithm>(row[1], TJxKeyExchangeAlgorithmCount);
      EXPECT_EQ(CipherFactory::KeyExchangeToSSHName(a), name);
      // A key exchange can have several SSH names, joined by commas in the table and in the
      // factory's answer. Each single name has to lead back to the same value.
      std::istringstream names(name);
      for (std::string one; std::getline(names, one, ',');) {
        EXPECT_EQ(CipherFactory::SSHNameToKeyExchange(one), a);
        if (haveSsh && row[3] == "openssh") {
          EXPECT_TRUE(lists["kex"].count(one)) << one;
        }
      }
      // Skips the common lookup at the end of the loop, which would search ssh's list for the
      // whole comma-joined text as if it were one name.
      continue;
    } else if (kind == "compression") {
      // Compression rows hold the number itself in row[1], not the name of an enum value.
      EXPECT_EQ(CipherFactory::SSHNameToCompression(name), std::stoi(row[1]));
    } else if (kind == "key") {
      // A key row names either aaDSA, aaRSA or a curve. Everything that is not one of the first
      // two is taken as a curve name and belongs to aaEC; for DSA and RSA the curve argument is
      // just filled with x25519.
      const bool ec = row[1] != "aaDSA" && row[1] != "aaRSA";
      const auto algo = ec ? TJxAsymmetricAlgorithm::aaEC
                           : EnumByName<TJxAsymmetricAlgorithm>(row[1], TJxAsymmetricAlgorithmCount);
      const auto curve = ec ? EnumByName<TJxECName>(row[1], TJxECNameCount) : TJxECName::x25519;
      EXPECT_EQ(CipherFactory::KeyTypeToSSHName(algo, curve), name);
      EXPECT_EQ(CipherFactory::SSHNameToAsymmetricAlgorithm(name), algo);
    } else if (kind == "sig") {
      // Signature rows are turned round: row[1] is the SSH signature name and row[2] the name of
      // the hash it implies. This is why they check ssh's list with row[1] and do not reach the
      // common lookup below.
      EXPECT_EQ(CipherFactory::HashAlgorithmToName(CipherFactory::SSHSignatureNameToHash(row[1])), name);
      if (haveSsh) {
        EXPECT_TRUE(lists["sig"].count(row[1])) << row[1];
      }
      ++checkedAgainstSsh;
      continue;
    }
    if (haveSsh && row[3] == "openssh") {
      EXPECT_TRUE(lists[kind].count(name)) << name << " is not in ssh -Q " << kind;
      ++checkedAgainstSsh;
    }
  }
  if (haveSsh) {
    // Guards against a table or an ssh listing that shrank so far that the loop compared next to
    // nothing. Key exchange rows are not in this count.
    EXPECT_GT(checkedAgainstSsh, 30);
  }
}

TEST(AlgorithmNames, EdgeCases) {
  // Lookup ignores letter case but does not trim: one trailing blank makes the name unknown.
  EXPECT_EQ(CipherFactory::SSHNameToCipher("AES256-CTR"), SA::saAES256_ctr);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToCipher("aes256-ctr "); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToHMAC("hmac-sha2-1024"); }), seInvalidHashAlgorithm);
  // The factory's own text for this exchange is refused as input, so a caller has to split such a
  // list and look up one name at a time.
  const std::string both(CipherFactory::KeyExchangeToSSHName(TJxKeyExchangeAlgorithm::keCurve25519Sha256));
  EXPECT_EQ(CodeOf([&] { CipherFactory::SSHNameToKeyExchange(both); }), seInvalidKeyExchangeAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToCompression("zstd"); }), seInvalidCompressionAlgorithm);
  // EC keys are recognised by how the name starts, whatever follows, and "ecds" is too short to
  // match.
  EXPECT_EQ(CipherFactory::SSHNameToAsymmetricAlgorithm("ECDSA-anything"), TJxAsymmetricAlgorithm::aaEC);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSHNameToAsymmetricAlgorithm("ecds"); }), seInvalidPublicKeyAlgorithm);
  // An unknown signature name gives SHA-1 and raises nothing, unlike the other name lookups tested
  // here.
  EXPECT_EQ(CipherFactory::SSHSignatureNameToHash("something-else"), hkSHA1);

  using AA = TJxAsymmetricAlgorithm;
  using C = TJxECName;
  // The hash follows the size of the curve: up to 256 bits SHA-256, up to 384 bits SHA-384, above
  // that SHA-512. So sect283k1, with 283 bits, already takes SHA-384. x25519 gets no separate
  // hash.
  const std::pair<C, TJxHashKind> hashes[] = {{C::secp521r1, hkSHA512}, {C::secp384r1, hkSHA384},
                                              {C::secp256r1, hkSHA256}, {C::sect283k1, hkSHA384},
                                              {C::sect571k1, hkSHA512}, {C::x25519, hkNone}};
  for (const auto& [curve, hash] : hashes) EXPECT_EQ(CipherFactory::GetSSHSignatureHash(AA::aaEC, curve), hash);
  EXPECT_EQ(CipherFactory::GetSSHSignatureHash(AA::aaRSA, C::x25519), hkSHA1);
  // A curve without a nistp name is written with its OID after the "ecdsa-sha2-" prefix. Passing
  // false as the third argument leaves the prefix out, as the next line shows.
  EXPECT_EQ(CipherFactory::KeyTypeToSSHName(AA::aaEC, C::secp160r1), "ecdsa-sha2-1.3.132.0.8");
  EXPECT_EQ(CipherFactory::KeyTypeToSSHName(AA::aaEC, C::secp256r1, false), "nistp256");
  EXPECT_EQ(CodeOf([] { CipherFactory::KeyTypeToSSHName(AA::aaEC, static_cast<C>(99)); }), seUnknownEllipticCurveId);
  EXPECT_EQ(CodeOf([] { CipherFactory::HostKeyAlgorithmToSSHName(static_cast<AA>(3)); }), seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(CipherFactory::HostKeyAlgorithmToSSHName(AA::aaEC), "ecdsa");
  EXPECT_EQ(CipherFactory::GetDefaultHostKeyAlgorithms(AA::aaRSA), "rsa-sha2-256,rsa-sha2-512,ssh-rsa");
  EXPECT_EQ(CipherFactory::AsymmetricAlgorithmToName(AA::aaEC), "EC");
  EXPECT_EQ(CodeOf([] { CipherFactory::HashAlgorithmToName(9); }), seInvalidHashAlgorithm);
}

TEST(AlgorithmFactory, SizesAndOids) {
  // All sizes are in bytes. They belong to the algorithm value and not to the cipher family:
  // Blowfish takes a 32-byte key in CTR but a 16-byte key in CBC, and AES-GCM has a 12-byte IV
  // beside its 16-byte block.
  struct Sizes {
    SA a;
    int key, block, iv;
  } sizes[] = {{SA::saAES256_ctr, 32, 16, 16}, {SA::saAES192_cbc, 24, 16, 16},   {SA::saAES128_gcm, 16, 16, 12},
               {SA::saChacha20Poly1305, 32, 64, 12}, {SA::saBlowfish_ctr, 32, 8, 8}, {SA::saBlowfish_cbc, 16, 8, 8},
               {SA::saCast128_cbc, 16, 8, 8}, {SA::saTripleDES_ctr, 24, 8, 8}};
  for (const auto& s : sizes) {
    EXPECT_EQ(CipherFactory::GetKeySize(s.a), s.key) << JxEnumName(s.a);
    EXPECT_EQ(CipherFactory::GetBlockSize(s.a), s.block) << JxEnumName(s.a);
    EXPECT_EQ(CipherFactory::GetIVSize(s.a), s.iv) << JxEnumName(s.a);
  }
  // Indexed by hash kind, in the same order as the openssl names in the digest test below. A new
  // kind needs an entry here, because the loop runs to kJxHashKindCount.
  const int digest[] = {0, 20, 32, 64, 28, 48, 16, 16, 16};
  for (int k = 0; k < kJxHashKindCount; ++k) EXPECT_EQ(CipherFactory::GetHashSize(static_cast<uint8_t>(k)), digest[k]);
  EXPECT_EQ(CodeOf([] { CipherFactory::GetHashSize(9); }), seInvalidHashAlgorithm);
  // An encrypt-then-MAC variant has the tag size of its digest, here the 48 bytes of SHA-384.
  EXPECT_EQ(CipherFactory::GetHMACSize(TJxHMACAlgorithm::hmacSHA2_384_etm), 48);
  EXPECT_EQ(CipherFactory::GetHMACSize(TJxHMACAlgorithm::hmacMD5), 16);

  EXPECT_EQ(CipherFactory::OIDToHashAlgorithm(""), hkNone);
  EXPECT_EQ(CipherFactory::OIDToHashAlgorithm("2.16.840.1.101.3.4.2.2"), hkSHA384);
  EXPECT_EQ(CodeOf([] { CipherFactory::OIDToHashAlgorithm("2.16.840.1.101.3.4.2.5"); }), seUnknownHashAlgorithm);
  // The trip through the OID has to return the same kind, which also proves that no two kinds
  // share an OID.
  for (int k = 1; k < kJxHashKindCount; ++k)
    EXPECT_EQ(CipherFactory::OIDToHashAlgorithm(CipherFactory::HashAlgorithmToOID(static_cast<TJxHashKind>(k))), k);
  EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(""), skNone);
  EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm("1.2.840.113549.1.1.11"), skSHA256WithRSA);
  EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm("1.2.840.10045.4.3.4"), skECDSAWithSHA512);
  EXPECT_EQ(CodeOf([] { CipherFactory::OIDToSignatureAlgorithm("1.3.101.112"); }), seUnknownSignatureAlgorithm);
  // Indexed by signature kind; hkNone stands where the factory reports no hash. As with the digest
  // sizes, the array has to be as long as the kind count.
  const TJxHashKind implied[] = {hkNone, hkNone, hkNone, hkSHA1, hkSHA256, hkSHA224, hkSHA512, hkSHA384, hkMD5, hkMD4,
                                 hkMD2,  hkNone, hkSHA1, hkSHA256, hkSHA224, hkNone, hkNone, hkNone, hkNone, hkNone};
  for (int k = 0; k < kJxSignatureKindCount; ++k) {
    EXPECT_EQ(CipherFactory::SignatureAlgorithmToHash(static_cast<uint8_t>(k)), implied[k]) << k;
    if (k) {
      const auto oid = CipherFactory::SignatureAlgorithmToOID(static_cast<TJxSignatureKind>(k));
      EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(oid), k);
    }
  }
  EXPECT_EQ(CipherFactory::OIDToCipher("2.16.840.1.101.3.4.1.42"), SA::saAES256_cbc);
  EXPECT_EQ(CipherFactory::OIDToCipher("1.2.840.113549.3.7"), SA::saTripleDES_cbc);
  // The refused OID is the one for AES-128 in GCM. In the other direction a CTR value has no OID
  // to give and raises the same code.
  EXPECT_EQ(CodeOf([] { CipherFactory::OIDToCipher("2.16.840.1.101.3.4.1.6"); }), seCipherNotSupported);
  EXPECT_EQ(CipherFactory::CipherToOID(SA::saAES128_cbc), "2.16.840.1.101.3.4.1.2");
  EXPECT_EQ(CodeOf([] { CipherFactory::CipherToOID(SA::saAES128_ctr); }), seCipherNotSupported);
}

TEST(AlgorithmFactory, ObjectsAndModes) {
  // The ChaCha20-Poly1305 object reports ModeCTR while AES-GCM reports ModeAuthenticated, so the
  // mode alone does not tell whether a cipher authenticates.
  const TBytes key32(32, 0x42), iv12(12, 7);
  TRef<TSymmetricAlgorithm> chacha = CipherFactory::CreateCipher(SA::saChacha20Poly1305, key32, iv12);
  EXPECT_EQ(chacha->GetMode(), TSymmetricAlgorithm::ModeCTR);
  EXPECT_STREQ(chacha->ClassName(), "TCipher_Chacha20Poly1305");
  TRef<TSymmetricAlgorithm> gcm = CipherFactory::CreateCipher(SA::saAES128_gcm, TBytes(16, 1), iv12);
  EXPECT_EQ(gcm->GetMode(), TSymmetricAlgorithm::ModeAuthenticated);
  // Key lengths are the cipher's to check.
  EXPECT_ANY_THROW(CipherFactory::CreateCipher(SA::saAES128_cbc, TBytes(5, 1), {}));
  TRef<TSymmetricAlgorithm> cast = CipherFactory::CreateCipher(SA::saCast128_cbc, TBytes(16, 1), TBytes(8, 0));
  EXPECT_EQ(cast->GetMode(), TSymmetricAlgorithm::ModeCBC);
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateCipherByKind(9, 1); }), seInvalidCipherAlgorithm);
  // Indexed by cipher kind. Three neighbouring kinds share TCipher_Rijndael, so the class name
  // does not identify the kind.
  const char* kindClass[] = {"TCipher_1DES", "TCipher_3DES", "TCipher_Blowfish", "TCipher_Rijndael", "TCipher_Rijndael",
                             "TCipher_Rijndael", "TCipher_Cast128", "TCipher_RC2", "TCipher_RC4"};
  for (uint8_t k = 0; k < kJxCipherKindCount; ++k) {
    if (!kindClass[k]) continue;
    // RC4 is a stream cipher and is made with 0 as the second argument, where the block ciphers
    // get 1.
    TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipherByKind(k, k == ckRC4 ? 0 : 1);
    EXPECT_STREQ(c->ClassName(), kindClass[k]);
    // CreateCipherByKind takes no key, so the object comes back without one; CreateCipher gives an
    // object that can encrypt at once.
    EXPECT_FALSE(c->KeySet());
  }
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateHash(hkNone); }), seInvalidHashAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::GetHashClass(9); }), seInvalidHashAlgorithm);
}

// The cipher each value makes, in its mode, against `openssl enc`.
TEST(AlgorithmFactory, CiphersAgreeWithOpenssl) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  struct Case {
    SA a;
    const char* ossl;
  } cases[] = {{SA::saAES256_ctr, "aes-256-ctr"}, {SA::saAES192_ctr, "aes-192-ctr"}, {SA::saAES128_ctr, "aes-128-ctr"},
               {SA::saAES256_cbc, "aes-256-cbc"}, {SA::saAES192_cbc, "aes-192-cbc"}, {SA::saAES128_cbc, "aes-128-cbc"},
               {SA::saTripleDES_cbc, "des-ede3-cbc"}, {SA::saBlowfish_cbc, "bf-cbc"}, {SA::saCast128_cbc, "cast5-cbc"}};
  TempDir dir;
  // 64 bytes are whole blocks for both the 16-byte and the 8-byte ciphers, which CBC needs here
  // because openssl runs with -nopad. The fill runs 1, 8, 15 and so on, so the blocks differ from
  // each other.
  TBytes plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    // The file is closed before openssl is started, so that the buffered bytes are on disk when it
    // reads them.
    FILE* f = fopen(dir.File("p.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(plain.data(), 1, plain.size(), f);
    fclose(f);
  }
  int compared = 0;
  for (const auto& c : cases) {
    const TBytes key(static_cast<size_t>(CipherFactory::GetKeySize(c.a)), 0x5C);
    TBytes iv(static_cast<size_t>(CipherFactory::GetIVSize(c.a)));
    // For a 16-byte IV this gives F0 to FF. In CTR mode the last byte then overflows at the second
    // block, FE FF becoming FF 00, so the carry into the next byte is tested as well.
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xF0 + i);
    // Newer openssl builds keep Blowfish in the legacy provider, so bf-cbc is tried plainly first
    // and then again with that provider loaded. CAST5 has no second try and is skipped if the
    // plain command fails.
    const CommandResult r = RunCommand(std::string("openssl enc -") + c.ossl + " -nopad -K " + ToHex(key) + " -iv " +
                                       ToHex(iv) + " -in " + dir.File("p.bin") + " 2>/dev/null" +
                                       (std::string(c.ossl) == "bf-cbc" ? " || openssl enc -bf-cbc -provider legacy"
                                                                          " -provider default -nopad -K " +
                                                                              ToHex(key) + " -iv " + ToHex(iv) + " -in " +
                                                                              dir.File("p.bin") + " 2>/dev/null"
                                                                        : ""));
    if (r.status != 0 || r.output.size() != plain.size()) continue;  // not in this openssl build
    TRef<TSymmetricAlgorithm> ours = CipherFactory::CreateCipher(c.a, key, iv);
    TBytes out(plain.size());
    ours->EncryptBuffer(plain.data(), 0, static_cast<int32_t>(plain.size()), out.data(), 0);
    EXPECT_EQ(ToHex(out), ToHex(TBytes(r.output.begin(), r.output.end()))) << c.ossl;
    ++compared;
  }
  // Keeps the skip above from hiding everything: the six AES cases and triple DES have to be
  // compared, while Blowfish and CAST5 may both be absent.
  EXPECT_GE(compared, 7);
}

// Digests and HMACs the factory makes, against `openssl dgst`.
TEST(AlgorithmFactory, DigestsAndHmacsAgreeWithOpenssl) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  const std::string msg = "the quick brown fox";
  {
    FILE* f = fopen(dir.File("m").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(msg.data(), 1, msg.size(), f);
    fclose(f);
  }
  // The HMAC key has 17 bytes, shorter than the block of every digest used, so HMAC pads it with
  // zeros and does not hash it first.
  const TBytes data(msg.begin(), msg.end()), key = FromHex("000102030405060708090a0b0c0d0e0f10");
  // Indexed by hash kind. Entry 0 belongs to hkNone and is null, which is why the loop starts at
  // 1.
  const char* names[] = {nullptr, "sha1", "sha256", "sha512", "sha224", "sha384", "md5", "md4", "md2"};
  int compared = 0;
  for (uint8_t k = 1; k < kJxHashKindCount; ++k) {
    // With -r openssl prints the hex digest, a blank and then the file name, so the text before
    // the first blank is what gets compared. MD5, the shortest digest, already fills 32
    // characters; less means that openssl gave no digest.
    const std::string out = RunCommand(std::string("openssl dgst -") + names[k] + " -r " + dir.File("m") +
                                       " 2>/dev/null").output;
    if (out.size() < 32) continue;  // MD4/MD2 need openssl's legacy provider
    EXPECT_EQ(ToHex(CipherFactory::CreateHash(k)->ComputeHash(data)), out.substr(0, out.find(' '))) << names[k];
    ++compared;
  }
  // Of the eight digests, MD4 and MD2 may be missing.
  EXPECT_GE(compared, 6);
  // The encrypt-then-MAC variants are compared with the plain HMAC of their digest: the order of
  // encryption and MAC is the caller's affair and does not change what the object computes over
  // given bytes.
  const std::pair<TJxHMACAlgorithm, const char*> macs[] = {
      {TJxHMACAlgorithm::hmacSHA2_256, "sha256"}, {TJxHMACAlgorithm::hmacSHA2_512_etm, "sha512"},
      {TJxHMACAlgorithm::hmacSHA2_224, "sha224"}, {TJxHMACAlgorithm::hmacSHA2_384_etm, "sha384"},
      {TJxHMACAlgorithm::hmacSHA1, "sha1"},       {TJxHMACAlgorithm::hmacMD5, "md5"}};
  for (const auto& [mac, name] : macs) {
    const std::string out = RunCommand(std::string("openssl dgst -") + name + " -mac HMAC -macopt hexkey:" +
                                       ToHex(key) + " -r " + dir.File("m")).output;
    // Unlike the digest loop, missing output fails the test here, since none of these six depends
    // on the legacy provider.
    ASSERT_GT(out.size(), 32u) << name;
    TRef<THMAC> h = CipherFactory::CreateHMAC(mac, key);
    EXPECT_EQ(ToHex(h->ComputeHash(data)), out.substr(0, out.find(' '))) << name;
    EXPECT_EQ(h->GetHashSize(), CipherFactory::GetHMACSize(mac));
  }
}
