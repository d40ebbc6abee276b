// Base of the block and stream ciphers: key schedule, IV, chaining value,
// key-length checks and the modes run over the caller's buffer (ECB, CBC
// with a keystream-XOR final partial block, CTR, and the authenticated mode:
// GCM for the 16-byte block cipher, ChaCha20-Poly1305 for the stream
// cipher); the ICryptoTransform interface through which the record and
// packet layers drive a cipher; the one PKCS#7 pad/unpad helper.
//
// Invariants:
// - The key is set before the IV: every key set-up zeroes IV and chaining
//   value (SetKey leaves a zero IV). CBC and CTR keep their chaining
//   value/counter between calls; Reset returns the chaining value to the IV.
// - The authenticated mode treats one call as one whole message. Decrypting,
//   the tag is computed over the ciphertext and compared (constant time)
//   before a single byte of plaintext is written: a wrong or missing tag
//   raises "Encrypted data is corrupt" and leaves the output untouched.
// - Key schedule and vectors are preallocated at construction and wiped
//   (explicit_bzero) on every new key and when the object goes.
// - Each cipher supplies its block function and key schedule; the bulk
//   hooks (EcbBlocks, CbcBlocks, CtrBlocks, AuthEncryptBlocks) default to
//   running the block function per block, and fast ciphers override them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/RefCounted.h"
#include "support/SysUtils.h"

namespace zq {

// Legal key lengths of a cipher class, in bits: MinSize to MaxSize in steps
// of SkipSize (0: only MinSize).
struct TKeySizes {
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  int32_t SkipSize = 0;
};

// What a cipher class reports of itself: block and key-schedule size in
// bytes and its legal key sizes.
struct TCipherInfo {
  int32_t blockSize = 0;
  int32_t contextSize = 0;
  TKeySizes keySizes;
};

// The interface through which TLS records, SSH packets and key storage
// drive a cipher. Process and TransformBlock run the direction chosen by
// CreateEncryptor/CreateDecryptor.
class ICryptoTransform : public virtual IInterface {
 public:
  virtual void Process(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t TransformBlock(const uint8_t* input, int32_t inputOffset, int32_t inputCount, uint8_t* output,
                                 int32_t outputOffset) = 0;
  virtual void ProcessFinal(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void SetIV(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void IncrementCounter() = 0;
  // Bytes 4 to 11 of the nonce as one 64-bit big-endian number plus 1 (the
  // invocation counter of the SSH AES-GCM nonce).
  virtual void IncrementNonce() = 0;
  // Authenticates count bytes without encrypting them; the 16-byte tag.
  virtual TBytes ComputeTag(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void SetAAD(const TBytes& value) = 0;
  virtual void SetAADRange(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void SetTag(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual uint8_t GetMode() const = 0;
  virtual void SetMode(uint8_t value) = 0;
  virtual TBytes GetTag() const = 0;
  virtual int32_t GetBlockSize() const = 0;
};

class TSymmetricAlgorithm;

// A class reference of a cipher: its name, what it reports of itself and
// its argument-less constructor (the algorithm factory creates ciphers
// through it).
struct TSymmetricClassInfo {
  const char* name;
  TCipherInfo (*info)();
  TSymmetricAlgorithm* (*create)();
  TSymmetricAlgorithm* Create() const { return create(); }
};
using TSymmetricClass = const TSymmetricClassInfo*;

template <class T>
TSymmetricClass CipherClassOf() {
  static const TSymmetricClassInfo info{T::kClassName, &T::GetCipherInfo,
                                        []() -> TSymmetricAlgorithm* { return new T(); }};
  return &info;
}

class TSymmetricAlgorithm : public TInterfacedObject, public ICryptoTransform {
 public:
  enum : uint8_t { ModeECB = 0, ModeCBC = 1, ModeCTR = 2, ModeAuthenticated = 3 };
  static constexpr int32_t kTagSize = 16;

  ~TSymmetricAlgorithm() override;
  virtual const char* ClassName() const { return "TSymmetricAlgorithm"; }

  // Authenticated-mode hooks; empty here.
  virtual void PrepareAuthKey() {}
  // Start of a message: counter back to its start, tag mask, AAD fed.
  virtual void BeginAuthentication() {}
  // Feeds count bytes of ciphertext; only the last piece of a message may
  // be shorter than the cipher's authentication block.
  virtual void UpdateAuthentication(const uint8_t* /*data*/, int32_t /*count*/) {}
  // Finishes the tag of a message of count bytes into the tag field.
  virtual void FinishAuthentication(int32_t /*count*/) {}
  // Chain := IV; the work block receives the previous chaining value.
  virtual void Reset();
  // Transform the block that starts wordIndex 32-bit words into data, in
  // place; count 0 is a whole block (stream ciphers take a byte count).
  virtual void EncryptBlock(uint8_t* /*data*/, int32_t /*wordIndex*/, int32_t /*count*/) {}
  virtual void DecryptBlock(uint8_t* /*data*/, int32_t /*wordIndex*/, int32_t /*count*/) {}
  // Key set-up: check the length, compute the schedule, then take the IV
  // from ivSource (null: the encrypted zero block; the IV field itself: the
  // zero IV stays).
  virtual void ExpandKey(const TBytes& /*key*/, const uint8_t* /*ivSource*/) {}
  int32_t GetBlockSize() const override { return blockSize_; }
  // A random IV / key from the operating system's random source.
  virtual void GenerateIV();
  virtual void GenerateKey();
  void SetIV(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Adds 1 to the IV read as one big-endian number.
  void IncrementCounter() override;
  void IncrementNonce() override;

  void SetKey(const TBytes& key);
  void SetIVBytes(const TBytes& value);
  uint8_t GetMode() const override { return mode_; }
  void SetMode(uint8_t value) override;
  void SetAAD(const TBytes& value) override { aad_ = value; }
  void SetAADRange(const uint8_t* buffer, int32_t offset, int32_t count) override;
  void SetTag(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes GetTag() const override;
  // The tag of the last authenticated message in place (kTagSize bytes,
  // valid until the next one): the record layer reads it without a copy.
  const uint8_t* TagData() const { return tag_.data(); }

  void Encrypt(const void* source, void* dest, int32_t count);
  void Decrypt(const void* source, void* dest, int32_t count);
  void EncryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                     int32_t outputOffset);
  void DecryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                     int32_t outputOffset);
  // Encrypts in place, then Reset: every call starts from the same IV.
  void EncryptAndReset(void* buffer, int32_t count);
  // IV, chaining value and tag := zero bytes; the key schedule stays.
  void ResetVectors();

  // The interface in the chosen direction (the later call wins). Only for
  // objects whose life a TRef governs (created with new).
  TRef<ICryptoTransform> CreateEncryptor();
  TRef<ICryptoTransform> CreateDecryptor();
  void Process(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t TransformBlock(const uint8_t* input, int32_t inputOffset, int32_t inputCount, uint8_t* output,
                         int32_t outputOffset) override;
  void ProcessFinal(uint8_t* buffer, int32_t offset, int32_t count) override { Process(buffer, offset, count); }
  TBytes ComputeTag(const uint8_t* buffer, int32_t offset, int32_t count) override;

  const TBytes& IV() const { return iv_; }
  const TBytes& Chain() const { return chain_; }
  const TBytes& AAD() const { return aad_; }
  bool KeySet() const { return keySet_; }
  int32_t KeyLength() const { return keyLength_; }
  int32_t BlockSize() const { return blockSize_; }
  const TKeySizes& KeySizes() const { return keySizes_; }

 protected:
  explicit TSymmetricAlgorithm(const TCipherInfo& info);

  // Zeroes every vector and the schedule, then raises the key-size message
  // unless length bytes is a legal key.
  void CheckKeySize(int32_t length);
  void FinishKeySetup(const uint8_t* ivSource);
  // The mode over count bytes from in to out; in and out are the same
  // place or do not overlap.
  void InternalEncrypt(const uint8_t* in, uint8_t* out, int32_t count);
  void InternalDecrypt(const uint8_t* in, uint8_t* out, int32_t count);

  // Bulk hooks over whole blocks; in and out are equal or apart.
  // ECB of `blocks` blocks.
  virtual void EcbBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt);
  // CBC of `blocks` blocks chained through and updating chain_.
  virtual void CbcBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt);
  // Per block: keystream E(IV), XOR, IncrementCounter.
  virtual void CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks);
  // The authenticated mode's encryption of whole blocks: CtrBlocks, then
  // the ciphertext fed to UpdateAuthentication.
  virtual void AuthEncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks);

  std::vector<uint32_t> keySchedule_;  // contextSize / 4 words
  TBytes iv_;
  TBytes chain_;
  TBytes workBlock_;
  TBytes tag_;
  TBytes aad_;
  TBytes expectedTag_;

 private:
  void RequireKey() const;
  void RunPlaced(const void* source, void* dest, int32_t count, bool encrypt);
  void RunMode(const uint8_t* in, uint8_t* out, int32_t count, bool encrypt);
  void RunAuthenticated(const uint8_t* in, uint8_t* out, int32_t count, bool encrypt);
  // The partial block of n bytes: XOR with the encryption of `from`.
  void XorKeystreamTail(const uint8_t* in, uint8_t* out, int32_t n, const TBytes& from);

  TKeySizes keySizes_;
  bool keySet_ = false;
  bool decrypting_ = false;  // direction of the interface's transforms
  uint8_t mode_ = ModeCBC;
  int32_t contextSize_ = 0;
  int32_t keyLength_ = 0;
  int32_t blockSize_ = 0;
  int32_t blockWords_ = 0;
};

// PKCS#7 padding, shared by every CBC user (key files, storage, CMS).
// Pkcs7Pad appends 1 to blockSize bytes, each holding the pad length.
TBytes Pkcs7Pad(const uint8_t* data, size_t count, int32_t blockSize);
inline TBytes Pkcs7Pad(const TBytes& data, int32_t blockSize) { return Pkcs7Pad(data.data(), data.size(), blockSize); }
// The length of the data without its padding. The check reads the whole
// last block whatever its content and takes the same time for every
// failure; any fault (length not a positive multiple of the block, pad
// length 0 or above the block, a pad byte differing) raises the one error
// "Encrypted data is corrupt".
size_t Pkcs7Unpad(const uint8_t* data, size_t count, int32_t blockSize);

}  // namespace zq
