// The password-based derivations and the PBE cipher factory (see the
// header). Digest objects come from the algorithm factory by hash kind;
// every intermediate buffer is wiped through TWipeGuard.
#include "pki/JxKeyDerivation.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/JxASN1.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipher.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "pki/JxSecrets.h"
#include "support/CLRClasses.h"
#include "support/Encoding.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

TBytes PasswordBytes(std::string_view password) { return TBytes(password.begin(), password.end()); }

// Precondition shared by the derivations below. A zero key length passes and gives an empty key; a
// negative one must be refused here because the callers cast it to size_t, where it would become a
// huge length.
void CheckCounts(int32_t iterations, int32_t keyLength) {
  if (iterations < 1 || keyLength < 0) throw EJxError(seInvalidInputArgs);
}

// H applied `times` times to data, in place.
void HashRepeatedly(THashAlgorithm& h, TBytes& data, int32_t times) {
  // The old value is wiped before the move, because move assignment releases the previous storage
  // without clearing it. With times = 1 this is a single hash of data.
  for (int32_t i = 0; i < times; ++i) {
    TBytes next = h.ComputeHash(data);
    WipeBytes(data);
    data = std::move(next);
  }
}

// Exactly 32 characters, matching kBCryptHashSize; the terminating null is in the array but is
// never read by BCryptHash.
constexpr uint8_t kBCryptMagic[] = "OxychromaticBlowfishSwatDynamite";
constexpr size_t kBCryptHashSize = 32;

}  // namespace

// --- EVP_BytesToKey / PBKDF1 ----------------------------------------------------

void TJxKeyDerivationProcessor::DeriveKey(uint8_t hashKind, std::string_view password, TBytes& key,
                                          bool passwordFirst, int32_t iterations, int32_t keyLength,
                                          const TBytes& salt) {
  // The first block is H^iterations(password + salt); each later block hashes the previous block
  // together with password and salt again, so the output can be any length. passwordFirst changes
  // only those later blocks, so it has no effect when the key fits in one digest.
  CheckCounts(iterations, keyLength);
  TRef<THashAlgorithm> h = CipherFactory::CreateHash(hashKind);
  TBytes d = PasswordBytes(password);
  // At most the first 8 salt bytes take part: a 16-byte salt gives the same key as its first half,
  // and a shorter one is used whole.
  d.insert(d.end(), salt.begin(), salt.begin() + std::min<size_t>(salt.size(), 8));
  TBytes block = d, input;
  TWipeGuard wipe{&d, &block, &input};
  HashRepeatedly(*h, block, iterations);
  key.assign(block.begin(), block.begin() + std::min<size_t>(block.size(), static_cast<size_t>(keyLength)));
  // For a 24-byte key from a 16-byte digest, the assignment above gives 16 bytes and one pass here
  // adds the remaining 8.
  while (key.size() < static_cast<size_t>(keyLength)) {
    WipeBytes(input);
    if (passwordFirst) {
      input = d;
      input.insert(input.end(), block.begin(), block.end());
    } else {
      input = block;
      input.insert(input.end(), d.begin(), d.end());
    }
    WipeBytes(block);
    block = input;
    HashRepeatedly(*h, block, iterations);
    const size_t take = std::min(block.size(), static_cast<size_t>(keyLength) - key.size());
    key.insert(key.end(), block.begin(), block.begin() + take);
  }
}

// --- PBKDF2 ------------------------------------------------------------------------

uint8_t TJxKeyDerivationProcessor::DefaultPBKDF2Hash(int32_t iterations, int32_t keyLength) {
  // Both conditions must hold: 32 bytes at 2048 iterations selects SHA-256, while 16 bytes at
  // 100000 iterations stays with SHA-1. Changing either threshold changes the keys derived for
  // callers that pass hkNone, so existing data would no longer decrypt.
  return keyLength >= 32 && iterations >= 2048 ? hkSHA256 : hkSHA1;
}

uint8_t TJxKeyDerivationProcessor::PRFOIDToHash(std::string_view oid) {
  static constexpr struct {
    std::string_view oid;
    uint8_t hash;
  } kPrfs[] = {
      {"1.2.840.113549.2.7", hkSHA1},    {"1.2.840.113549.2.8", hkSHA224},  {"1.2.840.113549.2.9", hkSHA256},
      {"1.2.840.113549.2.10", hkSHA384}, {"1.2.840.113549.2.11", hkSHA512},
  };
  // The match is on the exact OID. An unknown one throws, which CreatePBECipher turns into a null
  // result.
  for (const auto& p : kPrfs)
    if (p.oid == oid) return p.hash;
  throw EJxError(seUnknownHashAlgorithm);
}

void TJxKeyDerivationProcessor::PBKDF2(std::string_view password, const TBytes& salt, TBytes& key,
                                       int32_t iterations, int32_t keyLength, uint8_t prfHash) {
  CheckCounts(iterations, keyLength);
  // hkNone means the caller named no PRF; the choice then depends on the iteration count and key
  // length.
  if (prfHash == hkNone) prfHash = DefaultPBKDF2Hash(iterations, keyLength);
  TBytes pass = PasswordBytes(password);
  TWipeGuard wipe{&pass};
  WipeBytes(key);
  key = Pbkdf2(CipherFactory::GetHashClass(prfHash), pass, salt, iterations, static_cast<size_t>(keyLength));
}

// --- PKCS#12 -------------------------------------------------------------------------

void TJxKeyDerivationProcessor::PKCS12KDF(uint8_t hashKind, std::string_view password, TBytes& key,
                                          int32_t keyLength, int32_t iterations, int32_t purpose,
                                          const TBytes& salt, bool emptyAsText) {
  // The purpose is zero-based here and becomes the standard's ID byte by adding one: 0 gives 1
  // (key), 1 gives 2 (IV), 2 gives 3 (MAC).
  if (purpose < 0 || purpose > 2) throw ArgumentException("Invalid argument: KeyPurpose");
  CheckCounts(iterations, keyLength);
  TRef<THashAlgorithm> h = CipherFactory::CreateHash(hashKind);
  const size_t u = static_cast<size_t>(h->GetHashSize());
  // v is the hash's input block size, inferred from its digest size u: 20-byte SHA-1 and 32-byte
  // SHA-256 use 64, 48-byte SHA-384 and 64-byte SHA-512 use 128.
  const size_t v = u <= 32 ? 64 : 128;

  TBytes pass;
  if (!password.empty() || emptyAsText) {
    pass = Encoding::BigEndianUnicode().GetBytes(password);
    pass.push_back(0);
    pass.push_back(0);
  }
  TBytes i;  // S || P, each repeated to a multiple of v bytes
  TBytes a, b, input;
  TWipeGuard wipe{&pass, &i, &a, &b, &input};
  auto appendRepeated = [&](const TBytes& src) {
    if (src.empty()) return;
    const size_t len = v * ((src.size() + v - 1) / v);
    for (size_t k = 0; k < len; ++k) i.push_back(src[k % src.size()]);
  };
  appendRepeated(salt);
  appendRepeated(pass);

  const TBytes d(v, static_cast<uint8_t>(purpose + 1));
  WipeBytes(key);
  key.clear();
  key.reserve(static_cast<size_t>(keyLength));
  for (;;) {
    WipeBytes(input);
    input = d;
    input.insert(input.end(), i.begin(), i.end());
    WipeBytes(a);
    a = input;
    HashRepeatedly(*h, a, iterations);
    const size_t take = std::min(u, static_cast<size_t>(keyLength) - key.size());
    key.insert(key.end(), a.begin(), a.begin() + take);
    if (key.size() >= static_cast<size_t>(keyLength)) break;
    // I_j := (I_j + B + 1) mod 2^(8v) for every v-byte block of I.
    b.resize(v);
    // B is the digest repeated to v bytes; for SHA-1 that is three full copies and the first 4
    // bytes of a fourth.
    for (size_t k = 0; k < v; ++k) b[k] = a[k % u];
    for (size_t j = 0; j < i.size(); j += v) {
      // Starting the carry at 1 supplies the "+ 1". Bytes are added from the last to the first as
      // a big-endian number: 0xFF + 0x00 + 1 stores 0x00 and carries 1. The carry out of the first
      // byte is dropped, which is the modulus.
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        const unsigned sum = i[j + k] + b[k] + carry;
        i[j + k] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
      }
    }
  }
}

// --- bcrypt_pbkdf --------------------------------------------------------------------

TBytes TJxKeyDerivationProcessor::BCryptHash(const TBytes& sha2Pass, const TBytes& sha2Salt) {
  TCipher_BlowfishLE cipher;
  cipher.SetMode(TSymmetricAlgorithm::ModeECB);
  // The salted expansion must come first, as the 64 rounds go on from the state it leaves. Within
  // a round the salt precedes the password; swapping them gives a different result.
  cipher.ExpandKeyWithSalt(sha2Pass, sha2Salt);
  for (int round = 0; round < 64; ++round) {
    cipher.ExpandState(sha2Salt);
    cipher.ExpandState(sha2Pass);
  }
  // The magic text as big-endian words, which the little-endian cipher reads
  // from each 4-byte group reversed.
  TBytes out(kBCryptHashSize);
  // The first group "Oxyc" is stored as "cyxO".
  for (size_t w = 0; w < kBCryptHashSize; w += 4)
    for (size_t k = 0; k < 4; ++k) out[w + k] = kBCryptMagic[w + 3 - k];
  // The whole 32-byte buffer is encrypted in place 64 times, each pass taking the previous pass's
  // output.
  for (int round = 0; round < 64; ++round)
    cipher.EncryptBuffer(out.data(), 0, static_cast<int32_t>(out.size()), out.data(), 0);
  return out;
}

void TJxKeyDerivationProcessor::BCryptPBKDF(std::string_view password, const TBytes& salt, TBytes& key,
                                            int32_t keyLength, int32_t rounds) {
  CheckCounts(rounds, keyLength);
  THash_SHA2_512 sha512;
  TBytes pass = PasswordBytes(password);
  TBytes sha2Pass = sha512.ComputeHash(pass);
  TBytes out, sha2Salt, t, saltInput;
  TWipeGuard wipe{&pass, &sha2Pass, &out, &sha2Salt, &t, &saltInput};
  const size_t length = static_cast<size_t>(keyLength);
  // Number of 32-byte blocks needed, rounded up, and also the distance between bytes of one block
  // in the key. A 48-byte key gives 2; a zero length gives 0 and skips the loop.
  const size_t stride = (length + kBCryptHashSize - 1) / kBCryptHashSize;
  WipeBytes(key);
  key.assign(length, 0);
  for (size_t block = 1; block <= stride; ++block) {
    t.assign(kBCryptHashSize, 0);
    out = salt;
    for (int32_t r = 1; r <= rounds; ++r) {
      saltInput = out;
      // Only the first round hashes the salt with the block number, as four big-endian bytes
      // (block 1 appends 00 00 00 01), which makes the blocks differ. Later rounds hash the
      // previous round's output alone.
      if (r == 1) {
        const uint32_t counter = static_cast<uint32_t>(block);
        for (int shift = 24; shift >= 0; shift -= 8) saltInput.push_back(static_cast<uint8_t>(counter >> shift));
      }
      WipeBytes(sha2Salt);
      sha2Salt = sha512.ComputeHash(saltInput);
      WipeBytes(out);
      out = BCryptHash(sha2Pass, sha2Salt);
      // The block is the XOR of all rounds' outputs, while out itself stays unmixed to feed the
      // next round.
      for (size_t k = 0; k < kBCryptHashSize; ++k) t[k] ^= out[k];
    }
    // Blocks are interleaved, not concatenated: with 48 bytes, block 1 fills positions 0, 2, 4 to
    // 46 and block 2 fills 1, 3, 5 to 47. With 33 bytes, block 1 supplies 17 and block 2 supplies
    // 16. Since dest grows with k, the first one past the end finishes the block.
    for (size_t k = 0; k < kBCryptHashSize; ++k) {
      const size_t dest = (block - 1) + k * stride;
      if (dest >= length) break;
      key[dest] = t[k];
    }
  }
}

// --- PBE ciphers ---------------------------------------------------------------------

namespace {

struct TPBES1Row {
  std::string_view oid;
  uint8_t hash;
  uint8_t cipher;
};
constexpr TPBES1Row kPBES1[] = {
    {"1.2.840.113549.1.5.1", hkMD2, ckDES},  {"1.2.840.113549.1.5.4", hkMD2, ckRC2},
    {"1.2.840.113549.1.5.3", hkMD5, ckDES},  {"1.2.840.113549.1.5.6", hkMD5, ckRC2},
    {"1.2.840.113549.1.5.10", hkSHA1, ckDES}, {"1.2.840.113549.1.5.11", hkSHA1, ckRC2},
};

struct TPKCS12Row {
  std::string_view oid;
  uint8_t cipher, mode;
  // Sizes passed to PKCS12KDF as output lengths. An ivBytes of 0, as in the RC4 rows, skips the IV
  // derivation.
  int32_t keyBytes, ivBytes;
};
constexpr TPKCS12Row kPKCS12[] = {
    {"1.2.840.113549.1.12.1.1", ckRC4, TSymmetricAlgorithm::ModeECB, 16, 0},
    {"1.2.840.113549.1.12.1.2", ckRC4, TSymmetricAlgorithm::ModeECB, 5, 0},
    {"1.2.840.113549.1.12.1.3", ckTripleDES, TSymmetricAlgorithm::ModeCBC, 24, 8},
    {"1.2.840.113549.1.12.1.4", ckTripleDES, TSymmetricAlgorithm::ModeCBC, 16, 8},
    {"1.2.840.113549.1.12.1.5", ckRC2, TSymmetricAlgorithm::ModeCBC, 16, 8},
    {"1.2.840.113549.1.12.1.6", ckRC2, TSymmetricAlgorithm::ModeCBC, 5, 8},
};

constexpr std::string_view kPBES2OID = "1.2.840.113549.1.5.13";
constexpr std::string_view kPBES1Arc = "1.2.840.113549.1.5";
constexpr std::string_view kPKCS12Arc = "1.2.840.113549.1.12.1";

// Salt and iteration count of decoded parameters; false when the count is
// outside 1 .. 2^31 - 1.
bool ReadSaltAndIterations(TJxASN1Compiler& asn, TBytes& salt, int32_t& iterations) {
  salt = asn.GetLexem("Salt")->GetAsBytes();
  // Read as 64 bits so that a count such as 2^31 is rejected instead of wrapping to a negative
  // value in the cast.
  const int64_t iters = asn.GetLexem("Iters")->GetAsInteger();
  if (iters < 1 || iters > INT32_MAX) return false;
  iterations = static_cast<int32_t>(iters);
  return true;
}

}  // namespace

TRef<TSymmetricAlgorithm> TJxKeyDerivationProcessor::CreatePBECipher(std::string_view algorithmOID,
                                                                     const TBytes& parameters,
                                                                     std::string_view password,
                                                                     const TJxPBEOptions& options) {
  // The PBES2 OID also begins with the PBES1 arc, so it is tested first and excluded there. The
  // prefixes only pick the scheme; PBES1 and PKCS#12 OIDs must then match a table row exactly, so
  // the row pointer is set whenever its branch is reached below.
  const bool pbes2 = algorithmOID == kPBES2OID;
  const bool pbes1 = !pbes2 && algorithmOID.substr(0, kPBES1Arc.size()) == kPBES1Arc;
  const bool pkcs12 = algorithmOID.substr(0, kPKCS12Arc.size()) == kPKCS12Arc;
  const TPBES1Row* row1 = nullptr;
  const TPKCS12Row* row12 = nullptr;
  if (pbes1) {
    for (const auto& r : kPBES1)
      if (r.oid == algorithmOID) row1 = &r;
    if (!row1) return nullptr;
  } else if (pkcs12) {
    for (const auto& r : kPKCS12)
      if (r.oid == algorithmOID) row12 = &r;
    if (!row12) return nullptr;
  } else if (!pbes2) {
    return nullptr;
  }

  TJxASN1Compiler asn;
  const TJxASN1Description desc =
      pbes2 ? asn1_PBES2_PARAMS_DESC : (pbes1 ? asn1_PBES1_PARAMS_DESC : asn1_PKCS12_PBE_PARAMS_DESC);
  TBytes salt, key, iv;
  TWipeGuard wipe{&key};
  int32_t iterations = 0;
  try {
    // Evaluation order matters: the lexemes are read only after a successful parse. All three
    // descriptions are read through the same "Salt" and "Iters" names.
    if (parameters.empty() || !asn.Parse(desc, parameters) || !ReadSaltAndIterations(asn, salt, iterations))
      return nullptr;
  } catch (const EJxError&) {
    return nullptr;  // malformed DER
  }

  TRef<TSymmetricAlgorithm> cipher;
  if (pbes2) {
    const std::string cipherOID = asn.GetLexem("Algo")->GetAsOID();
    iv = asn.GetLexem("IV")->GetAsBytes();
    TJxLexemInfo* keyLength = asn.GetLexem("KeyLength");
    TJxLexemInfo* prf = asn.GetLexem("Prf");
    const TJxSymmetricAlgorithm algorithm = CipherFactory::OIDToCipher(cipherOID);
    const int32_t keySize = CipherFactory::GetKeySize(algorithm);
    if (!keyLength->IsNull() && keyLength->GetAsInteger() != keySize) return nullptr;
    // Used when the parameters carry no PRF: either SHA-1, or hkNone, which leaves the choice to
    // PBKDF2. A PRF named in the parameters overrides both.
    uint8_t prfHash = options.StandardDefaultPRF ? hkSHA1 : hkNone;
    if (!prf->IsNull()) {
      try {
        prfHash = PRFOIDToHash(asn.GetLexem("PrfAlgorithm")->GetAsOID());
      } catch (const EJxError&) {
        return nullptr;  // a PRF this library does not offer
      }
    }
    // Checked before PBKDF2 so that a wrong IV length is refused without spending the iterations.
    if (static_cast<int32_t>(iv.size()) != CipherFactory::GetBlockSize(algorithm)) return nullptr;
    PBKDF2(password, salt, key, iterations, keySize, prfHash);
    cipher = CipherFactory::CreateCipher(algorithm, key, iv);
  } else if (pbes1) {
    // One 16-byte derivation supplies both halves: bytes 0 to 7 are the key and 8 to 15 the IV.
    // The IV must be copied out before the resize discards it.
    DeriveKey(row1->hash, password, key, false, iterations, 16, salt);
    iv.assign(key.begin() + 8, key.end());
    key.resize(8);
    cipher = CipherFactory::CreateCipherByKind(row1->cipher, TSymmetricAlgorithm::ModeCBC);
    cipher->SetKey(key);
    cipher->SetIVBytes(iv);
  } else {
    PKCS12KDF(hkSHA1, password, key, row12->keyBytes, iterations, 0, salt, options.EmptyPasswordAsText);
    cipher = CipherFactory::CreateCipherByKind(row12->cipher, row12->mode);
    cipher->SetKey(key);
    if (row12->ivBytes != 0) {
      // Same password, salt and count as the key, but purpose 1, so the IV comes from a separate
      // derivation and not from further key bytes.
      PKCS12KDF(hkSHA1, password, iv, row12->ivBytes, iterations, 1, salt, options.EmptyPasswordAsText);
      cipher->SetIVBytes(iv);
    }
  }
  return cipher;
}

}  // namespace zq
