// TJxKey: the asymmetric key of the secure library, a storage item holding
// one DSA, RSA or elliptic-curve key (prime and binary Weierstrass curves,
// X25519 and Ed25519), public only or with its private part, and the
// operations on it: RSA PKCS#1 v1.5 and PSS signatures, PKCS#1 v1.5, OAEP
// and raw encryption, DSA, ECDSA and Ed25519 signatures.
//
// Invariants:
// - A private RSA key holds D, P, Q, U = Q^-1 mod P, DP = D mod (P-1) and
//   DQ = D mod; DP and DQ are always recomputed from D on import.
// - The key is usable only while Ready; not Ready means no parameter object
//   is held (FreeData ran). Every import frees the old data first and leaves
//   the key without data when it fails.
// - Secret values (private exponents, primes, DSA and EC private values,
//   RSA blinding factors) live in TBigInteger or T32BytesField objects,
//   whose memory is wiped when they go.
//
// Private-key safety:
// - RSA private operations use the CRT with base blinding (a random r, the
//   input multiplied by r^e and the result by r^-1; the pair is renewed by
//   squaring after each use and drawn afresh every 32 uses), exponentiate
//   the secret exponents in constant time (JxMontgomery), and check the
//   result against the public key before it leaves (a CRT fault would
//   otherwise reveal a prime).
// - PKCS#1 v1.5 and OAEP decryption run the whole unpadding whatever the
//   block holds and fail with one error, seIPCorruptData, for every kind of
//   malformed block (no padding oracle).
// - DSA cuts the digest to the bit length of Q (FIPS 186-4) and draws its
//   per-signature secret as an RFC 6979 value mixed with fresh random bytes
//   (section 3.6); the exponentiation by it is constant time.
//
// Concurrency: the item lock is held by GenerateEC, FreeData, the imports
// and every cryptographic operation, so one key may serve several threads;
// KeySize, BitCount, IsPrivate and Algorithm read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/JxAlgorithmKinds.h"
#include "crypto/JxBigInteger.h"
#include "crypto/JxECCryptography.h"
#include "crypto/JxRNG.h"
#include "pki/JxCertificateExts.h"
#include "pki/JxStorageItems.h"
#include "transport/JxUtils.h"

namespace zq {

class TJxKey;

enum TJxPaddingMode : uint8_t {
  pmPKCS1Signature = 0,  // EMSA-PKCS1-v1_5
  pmPKCS1 = 1,           // EME-PKCS1-v1_5
  pmOAEP = 2,            // EME-OAEP
  pmPSS = 3,             // EMSA-PSS
  pmNone = 4,            // raw RSA
};

// The users and certificates that hold a key: told when the key is saved
// (a user saves itself, a certificate checks that the key still fits it).
class TJxKeyDependent {
 public:
  virtual ~TJxKeyDependent() = default;
  virtual void KeyChanged(TJxKey& key) = 0;
  // Certificates pin their key to its list (seCertStorageCannotBeChanged).
  virtual bool PinsKeyList() const { return false; }
};

// Parameter records in the key's order; an absent value is std::nullopt.
struct TJxRSAParameters {
  std::optional<TBigInteger> D, P, Q, U, DP, DQ, PubExp, PubMod;
};
struct TJxDSAParameters {
  std::optional<TBigInteger> X, G, P, Q, Y;
};

class TJxKey : public TJxStorageItem {
  ZQ_CLASS(TJxKey, TJxStorageItem)

 public:
  explicit TJxKey(TJxStorageList* list = nullptr);
  ~TJxKey() override;

  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxKey>(); }

  // A key that certificates depend on stays in its list.
  void SetList(TJxStorageList* list) override;
  // The inherited save, then every dependent is told.
  void SaveToStorage() override;
  // A key of any other class raises seInvalidObjectClass.
  void InternalAssign(const TJxStorageItem& source) override;
  void FreeData() override;
  // Same algorithm and public parts; the private parts too when both keys
  // are private.
  bool IsEqual(const TJxStorageItem* item) override;
  using TJxStorageItem::IsEqual;

  TJxAsymmetricAlgorithm GetAlgorithm() const { return algorithm_; }
  // Bytes of the modulus (RSA), of P (DSA) or of a field element (EC); 0
  // when not Ready.
  int32_t GetKeySize() const;
  int32_t GetBitCount() const;
  bool GetIsPrivate() const;

  // A new EC key pair on a named curve (x25519 gives an X25519 key); random
  // null: the library's generator.
  void GenerateEC(TJxECName curve, IJxRandom* random = nullptr);

  void AddDependent(TJxKeyDependent* dependent);
  void RemoveDependent(TJxKeyDependent* dependent);

  // seBrokenKey ("Key is broken") when the key is not Ready.
  void CheckImported();
  // After D, P, Q and U were read: swaps P and Q when U is the inverse of P
  // modulo Q, refuses a U that inverts neither (seBrokenKey), recomputes DP
  // and DQ.
  void CompleteRSAPrivate();
  // Y := G^X mod P.
  void ComputeDSAPublic();

  // --- imports of parameter values (used by the key-file formats) ----------
  // The present values become the key's. With D: P, Q and U must be given
  // (seBrokenKey otherwise) and the key is completed as CompleteRSAPrivate
  // does; without PubMod and PubExp the key is broken.
  void ImportRSAParameters(const TJxRSAParameters& params);
  // G, P and Q are required; Y is computed from X when absent.
  void ImportDSAParameters(const TJxDSAParameters& params);
  // A private value on a named curve: big-endian for the Weierstrass
  // curves, the 32 raw bytes for Curve25519 (an X25519 scalar, or an
  // Ed25519 seed with ed25519 set); the public point is computed from it.
  void ImportECPrivateKey(TJxECName curve, const TBytes& privateValue, bool ed25519 = false);
  // An encoded public point (0x04 || X || Y, or the 32 bytes of Curve25519).
  void ImportECPublicKey(TJxECName curve, const TBytes& encodedPoint, bool ed25519 = false);

  // --- parameter values ----------------------------------------------------
  // Copies of the key's values (std::nullopt where absent); CheckReady first.
  TJxRSAParameters GetRSAParameters();
  TJxDSAParameters GetDSAParameters();
  // The curve, its object and the public point of an EC key (CheckReady
  // first); the private value stays inside the key.
  TJxECName GetECName();
  std::shared_ptr<TJxCustomECCryptography> GetECCryptography();
  TBytes GetECPublicPoint();

  TJxPSSParams& PSSParams() { return *pssParams_; }
  TJxOAEPParams& OAEPParams() { return *oaepParams_; }

  // --- operations ------------------------------------------------------------
  // The digest of data with hashAlgorithm (hkNone: data is the digest), then
  // SignHash. Signatures accept pmPKCS1Signature and pmPSS (RSA only).
  TBytes Sign(const TBytes& data, uint8_t hashAlgorithm, TJxPaddingMode padding = pmPKCS1Signature);
  TBytes SignHash(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding = pmPKCS1Signature);
  bool Verify(const TBytes& data, const TBytes& signature, uint8_t hashAlgorithm,
              TJxPaddingMode padding = pmPKCS1Signature);
  bool VerifyHash(const TBytes& hash, const TBytes& signature, uint8_t hashAlgorithm,
                  TJxPaddingMode padding = pmPKCS1Signature);
  // RSA only; pmPKCS1, pmOAEP or pmNone. The result is KeySize bytes.
  TBytes Encrypt(const TBytes& data, TJxPaddingMode padding);
  TBytes Decrypt(const TBytes& data, TJxPaddingMode padding);

  // The DER prefix of a DigestInfo (RFC 8017 9.2 note 1); empty for hkNone,
  // seInvalidHashAlgorithm for unknown kinds.
  static TBytes GetDigestInfoPrefix(uint8_t hashAlgorithm);

 private:
  struct TRSAData;
  struct TDSAData;

  void RequireRandom() const;
  TBytes RSAPublicOperation(const TBytes& x);
  // checkResult: compare x with the result raised to e (the signer skips
  // it: its own verification of the signature is the same check).
  TBytes RSAPrivateOperation(const TBytes& x, bool checkResult);
  TBytes MGF1(const TBytes& seed, size_t length, uint8_t hashAlgorithm) const;
  TBytes EncodeEncryptionBlock(const TBytes& m, TJxPaddingMode padding);
  TBytes DecodeEncryptionBlock(const TBytes& em, TJxPaddingMode padding);
  TBytes EncodeSignatureBlock(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding);
  bool CheckSignatureBlock(const TBytes& hash, const TBytes& em, TJxPaddingMode padding, uint8_t hashAlgorithm);
  TBytes SignRSA(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding);
  bool VerifyRSA(const TBytes& hash, const TBytes& signature, TJxPaddingMode padding, uint8_t hashAlgorithm);
  TBytes SignDSA(const TBytes& hash);
  bool VerifyDSA(const TBytes& hash, const TBytes& signature);
  TBytes SignEC(const TBytes& hash);
  bool VerifyEC(const TBytes& hash, const TBytes& signature);
  // The digest as an integer cut to the bit length of Q.
  TBigInteger DSADigestToInteger(const TBytes& hash) const;
  void RaiseInvalidAlgorithm(const char* where) const;

  TJxAsymmetricAlgorithm algorithm_ = TJxAsymmetricAlgorithm::aaRSA;
  std::vector<TJxKeyDependent*> dependents_;  // not owned
  std::unique_ptr<TJxPSSParams> pssParams_;
  std::unique_ptr<TJxOAEPParams> oaepParams_;
  std::unique_ptr<TDSAData> dsa_;
  std::unique_ptr<TRSAData> rsa_;
  TJxECKeyData ec_;
  bool hasEC_ = false;
};

class TJxKeyList : public TJxStorageList {
  ZQ_CLASS(TJxKeyList, TJxStorageList)

 public:
  using TJxStorageList::TJxStorageList;
  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TJxKey>(); }
  std::string_view GetNamePrefix() const override { return "key"; }
  TJxKey* FindKey(std::string_view name) { return static_cast<TJxKey*>(FindItem(name)); }
  TJxKey* GetKey(int index) { return static_cast<TJxKey*>(GetItem(index)); }
};

// Class functions through which the TLS, SSH and certificate code reach
// into keys.
class TJxKeyUtils {
 public:
  TJxKeyUtils() = delete;
  // Clears the key and copies the record into it (an RSA key, Ready); with
  // D the private part is completed (see ImportRSAParameters).
  static void SetRSAParameters(TJxKey& key, const TJxRSAParameters& params);
  static void SetDSAParameters(TJxKey& key, const TJxDSAParameters& params);
  // The DSA and ECDSA signature forms of X.509, CMS and TLS: DER SEQUENCE
  // {r, s} to the two right-aligned fields of fieldLength bytes that
  // TJxKey's DSA signatures use, and back. The DER is read in strict mode;
  // a malformed encoding, a negative value or one too long for the field
  // raises seWrongDataFormat.
  static TBytes DSASignatureFromDER(const TBytes& der, size_t fieldLength);
  static TBytes DSASignatureToDER(const TBytes& signature);
};

}  // namespace zq
