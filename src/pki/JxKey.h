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
// Key files (JxKeyImport, JxKeyExport, JxKeySSH, JxKeyMSBlob): PEM with
// DEK-Info encryption, DER, PKCS#8 (plain and encrypted), OpenSSH, ssh.com,
// PuTTY and Microsoft key blobs. Curve25519 keys keep their RFC 8410
// identities in every form (X25519 1.3.101.110, Ed25519 1.3.101.112); an
// X25519 key has no SSH form. An RSASSA-PSS key keeps its identity and
// parameters in PKCS#8, the only form it has, and signs within them. A
// private key read from a file that also stores its public half must match
// that half.
//
// Concurrency: the item lock is held by GenerateEC, FreeData, the imports
// and every cryptographic operation, so one key may serve several threads;
// KeySize, BitCount, IsPrivate and Algorithm read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
class TJxLexemInfo;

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

// The formats ExportTo writes (see ExportTo).
enum TJxKeyFormat : uint8_t {
  kfDefault = 0,         // private: traditional PEM; public: one-line SSH key
  kfPKCS8DER = 1,        // PKCS#8 PrivateKeyInfo, bare DER
  kfPKCS8 = 2,           // PKCS#8 PrivateKeyInfo in PEM
  kfPKCS8Encrypted = 3,  // EncryptedPrivateKeyInfo (PBES2) in PEM
  kfIETF = 4,            // RFC 4716 armour: ssh.com private key or SSH public-key blob
  kfPEM = 5,             // traditional PEM, private or public
};

// The byte formats ImportFromBytes reads.
enum TJxKeyDataFormat : uint8_t {
  kdASN1 = 0,    // traditional DER of a given algorithm
  kdPKCS8 = 1,   // PKCS#8 PrivateKeyInfo
  kdMSBlob = 3,  // Microsoft PUBLICKEYBLOB / PRIVATEKEYBLOB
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
  // does; without PubMod and PubExp the key is broken. Every reader of RSA
  // and DSA keys ends here, so the bounds of crypto/JxPublicKeyBounds.h are
  // kept here: a key beyond them raises seBrokenKey with the reason.
  void ImportRSAParameters(const TJxRSAParameters& params);
  // G, P and Q are required; Y is computed from X when absent. P and Q
  // within the DSA bounds (seBrokenKey otherwise).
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

  // The settings of the next PSS signature or check (see SignHash).
  TJxPSSParams& PSSParams() { return *pssParams_; }
  TJxOAEPParams& OAEPParams() { return *oaepParams_; }
  // Whether the key is an RSASSA-PSS key (read from a PKCS#8 key of
  // id-RSASSA-PSS, RFC 4055): it makes PSS signatures only, within the
  // parameters it was given (restriction: those; HashAlgorithm hkNone when
  // it names none), and no encryption.
  bool IsPSSKey(TJxPSSParams* restriction = nullptr) const;
  // Whether the key may make a PSS signature with these settings (any for
  // a key that is no RSASSA-PSS key or names no parameters).
  bool PermitsPSS(const TJxPSSParams& signature) const;

  // --- operations ------------------------------------------------------------
  // The digest of data with hashAlgorithm (hkNone: data is the digest), then
  // SignHash. Signatures accept pmPKCS1Signature and pmPSS (RSA only); a
  // PSS signature uses PSSParams' MGF1 hash and salt length. An RSASSA-PSS
  // key refuses PKCS#1 and PSS outside its parameters
  // (seImproperPaddingMode).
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

  // --- key files: reading (JxKeyImport.cpp) ----------------------------------
  // Every reader starts by freeing the key's data and ends with the key
  // Ready or without data. A wrong password, on every format that has one,
  // raises seBrokenKey with the text of WrongPasswordMessage; an encrypted
  // file read without a password raises sePasswordNotSpecified.

  // A key in any supported format from the stream's position (at most 10
  // MiB are read): PuTTY, one-line SSH keys, traditional PEM (with
  // Proc-Type/DEK-Info encryption), OpenSSH, PKCS#8 (also encrypted), X.509
  // PUBLIC KEY, EC PARAMETERS with an EC private key, RFC 4716 public keys
  // and ssh.com private keys, bare DER, and last the storage's stored-item
  // envelope. Under the item lock; SaveToStorage after it. comment: the
  // armour's "Comment" header or the key file's comment.
  void ImportFromStream(MemoryStream& stream, std::string_view password, std::string& comment);
  void ImportFromStream(MemoryStream& stream, std::string_view password);
  void ImportFromFile(const std::string& fileName, std::string_view password);
  void ImportFromFileWithComment(const std::string& fileName, std::string_view password, std::string& comment);
  // DER or a Microsoft blob (kdASN1 with algorithm and publicOnly, kdPKCS8,
  // kdMSBlob); another format raises seWrongDataFormat; not Ready after the
  // read raises seBrokenKey. No lock, no save.
  void ImportFromBytes(const TBytes& data, TJxKeyDataFormat format, bool publicOnly = false,
                       TJxAsymmetricAlgorithm algorithm = TJxAsymmetricAlgorithm::aaRSA);

  // The DER readers; each leaves the key not Ready when the data does not
  // have its structure. Traditional DER (PKCS#1, the DSA sequences, RFC
  // 5915 ECPrivateKey and SubjectPublicKeyInfo for EC public keys).
  void ImportFromASN1(const TBytes& data, TJxAsymmetricAlgorithm algorithm, bool publicOnly);
  // The SubjectPublicKeyInfo and old OpenSSL wrappings of RSA and DSA keys.
  void ImportFromOpenSSLDER(const TBytes& data, bool publicOnly);
  // PKCS#8 PrivateKeyInfo of RSA (rsaEncryption and RSASSA-PSS), DSA, EC,
  // X25519 and Ed25519 keys.
  void ImportFromPKCS8(const TBytes& data);
  // EncryptedPrivateKeyInfo with PBES1, PBES2 or a PKCS#12 PBE scheme.
  void ImportFromEncryptedPKCS8(const TBytes& data, std::string_view password);
  // RFC 5915 ECPrivateKey; outsideParameters: DER ECParameters used when
  // the structure carries none.
  void ImportECPrivate(const TBytes& data, const TBytes& outsideParameters);
  // A Curve25519 private key: OCTET STRING of 32 bytes (RFC 8410); mode 0
  // X25519, 1 Ed25519.
  void ImportCurve25519Private(const TBytes& data, uint8_t mode);
  // DER ECParameters (named curve or explicit prime or binary field) into a
  // new curve object of the key.
  void DecodeECParameters(const TBytes& data);

  // Public keys of certificates, on a key the caller owns (no lock, no
  // save): the SubjectPublicKey contents (BIT STRING value) and the DER of
  // the algorithm's parameters. Curve25519: the 32-byte value, mode 0 for
  // 1.3.101.110, 1 for 1.3.101.112.
  void ImportDSAFromCertificate(const TBytes& subjectPublicKey, const TBytes& parameters);
  void ImportECFromCertificate(const TBytes& subjectPublicKey, const TBytes& parameters);
  void ImportCurve25519Public(const TBytes& value, uint8_t mode);

  // The storage's reader of its stored-item envelope, the last attempt of
  // ImportFromStream on bytes of no other format: it reads the envelope at
  // the stream's position into the key and answers true, or false when the
  // bytes are no envelope. The storage unit installs it; without one no
  // envelope is recognised. Answers the reader it replaces, so whoever
  // swaps it for a while can put the storage's back.
  using TEnvelopeReader = bool (*)(MemoryStream& stream, TJxKey& key);
  static TEnvelopeReader SetEnvelopeReader(TEnvelopeReader reader);

  // The text of the wrong-password error (seBrokenKey).
  static const char* WrongPasswordMessage();

  // --- key files: writing (JxKeyExport.cpp) ------------------------------------
  // Writes the key in a format (see TJxKeyFormat): checks Ready
  // (seKeyNotReady), the format against publicKeyOnly, the passphrase and
  // the comment before anything is written. Private Curve25519 keys: an
  // Ed25519 key takes the OpenSSH form in kfDefault/kfPEM; an X25519 key,
  // which has no SSH form, is written as PKCS#8 there (encrypted PKCS#8
  // with a passphrase), and so is a private RSASSA-PSS key (which has no
  // ssh.com form: seWrongDataFormat). cipher: the PEM, PBES2 or OpenSSH
  // encryption.
  void ExportTo(MemoryStream& stream, bool publicKeyOnly, std::string_view passphrase,
                TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment = {});
  // ExportTo into a new file (replacing one of that name); a file holding a
  // private key is created with mode 0600 and its mode set to 0600 when it
  // existed.
  void ExportToFile(const std::string& fileName, bool publicKeyOnly, std::string_view passphrase,
                    TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment = {});
  // Traditional DER (PKCS#1, DSA sequence, ECPrivateKey or SPKI); a private
  // Ed25519 key gives the OpenSSH form with passphrase and cipher.
  void ExportToASN1(bool publicOnly, std::string_view passphrase, TJxSymmetricAlgorithm cipher, TBytes& data);
  void ExportToPKCS8(TBytes& data);
  // PBES2 with PBKDF2 (10000 iterations, the PRF DefaultPBKDF2Hash picks,
  // written with the key length) and AES-CBC or DES-EDE3-CBC.
  void ExportToEncryptedPKCS8(std::string_view passphrase, TJxSymmetricAlgorithm cipher, TBytes& data);
  // ECParameters: the named curve's OID, or the explicit parameters.
  void EncodeECParameters(TBytes& data);

  // --- SSH key files (JxKeySSH.cpp) --------------------------------------------
  // The SSH public-key blob (RFC 4253): "ssh-rsa", "ssh-dss",
  // "ecdsa-sha2-<curve>", "ssh-ed25519". X25519 keys have none
  // (seNotCompatibleFormatWithECKey).
  void GetSSHPublicKeyBlob(TBytes& blob);
  // Under the item lock, then SaveToStorage.
  void ImportSSHPublicKeyBlob(const TBytes& blob);
  void GetSSHBlob(TBytes& blob);
  void ImportSSHBlob(const TBytes& blob);
  // The one-line form: type, blob in Base64, comment, line feed.
  static void WritePublicKeyLine(MemoryStream& stream, const TBytes& blob, std::string_view comment);
  static void ParsePublicKeyLine(std::string_view line, std::string& comment, TBytes& blob);
  // The ssh.com private key (RSA and DSA; "3des-cbc" with a password).
  void ExportIETF(std::string_view password, TBytes& data);
  void ImportIETF(const TBytes& data, std::string_view password);
  // The openssh-key-v1 private key; written for Ed25519 keys only.
  void ExportOpenSSH(std::string_view password, TJxSymmetricAlgorithm cipher, TBytes& data);
  void ImportOpenSSH(const TBytes& data, std::string_view password);
  // A PuTTY key file of version 2 or 3, as its lines.
  void ImportPuTTY(const std::vector<std::string>& lines, std::string_view password, std::string& comment);

  // --- Microsoft key blobs (JxKeyMSBlob.cpp) -----------------------------------
  // PUBLICKEYBLOB / PRIVATEKEYBLOB of RSA and DSS keys; the reader expects
  // a key its caller has reset and checks it afterwards.
  void ImportMSBlob(const TBytes& data);
  void ExportToMSBlob(TBytes& data);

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

  // Key-file internals (JxKeyImport.cpp, JxKeySSH.cpp, JxKeyExport.cpp).
  void ImportFromStreamLocked(MemoryStream& stream, std::string_view password, std::string& comment);
  // The frame of an import: the key freed, read, checked (Ready, public
  // values in range), freed again on failure; with lockAndSave under the
  // item lock and saved to the storage afterwards.
  void RunImport(bool lockAndSave, const std::function<void()>& read);
  void ImportBareDER(MemoryStream& stream, int64_t start, const TBytes& bytes, std::string_view password);
  // The parameter imports, then the consistency checks of private keys
  // read from files (seBrokenKey, the key left without data).
  void ImportRSAPrivateChecked(const TJxRSAParameters& params);
  // The public values of an RSA or DSA key are in range (seBrokenKey).
  void CheckPublicValues();
  void ImportDSAPrivateChecked(const TJxDSAParameters& params);
  void CheckPKCS8PublicKey(const TBytes& data);
  // The SSH public-key blob of the key must be storedBlob (seBrokenKey).
  void CheckStoredPublic(const TBytes& storedBlob);
  void LoadECDomain(TJxLexemInfo& choice);
  void DecodeCurve25519Parameters(const TBytes& data, uint8_t mode, bool modeFixed);
  void SetCurve25519(uint8_t mode);
  // On the key's Weierstrass curve object: the private value (public point
  // computed) or the encoded public point; the key becomes Ready.
  void SetECPrivateValue(const TBytes& value);
  void SetECPublicPoint(const TBytes& encoded);
  // Whether the key is a Curve25519 key in Ed25519 (or X25519) mode.
  bool IsEd25519() const;
  bool IsX25519() const;
  // The private value of an EC key as bytes (field-size big-endian, or the
  // 32 Curve25519 bytes).
  TBytes PrivateECBytes() const;
  // The DER of a PKCS#8 PrivateKeyInfo with the key's private part.
  TBytes BuildPKCS8();
  // The formats of ExportTo after its checks, into a buffer stream.
  void WriteArmoured(MemoryStream& stream, bool publicKeyOnly, std::string_view passphrase,
                     TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment);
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

  // Forwarders of the key-file and blob routines for the TLS, SSH and
  // storage code.
  static void ImportSSHPublicKeyBlob(TJxKey& key, const TBytes& blob) { key.ImportSSHPublicKeyBlob(blob); }
  static TBytes GetSSHPublicKeyBlob(TJxKey& key);
  // ImportFromBytes, then SaveToStorage.
  static void ImportKey(TJxKey& key, const TBytes& data, TJxKeyDataFormat format, bool publicOnly = false,
                        TJxAsymmetricAlgorithm algorithm = TJxAsymmetricAlgorithm::aaRSA);
  // Resets the key, reads the blob, checks it and saves it.
  static void ImportMicrosoftKeyBlob(TJxKey& key, const TBytes& data);
  // seKeyNotReady for a key that is not Ready.
  static TBytes ExportMicrosoftKeyBlob(TJxKey& key);
};

}  // namespace zq
