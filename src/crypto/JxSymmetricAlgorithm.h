// Base of the block and stream ciphers: key schedule, IV, chaining value,
// key-length checks and the modes run in place over the caller's buffer
// (ECB, CBC with a keystream-XOR final partial block, CTR). Each cipher
// supplies its block function and key schedule.
//
// Invariants: the key is set before the IV: every key set-up zeroes IV and
// chaining value (SetKey leaves a zero IV). CBC and CTR keep their chaining
// value/counter between calls; Reset returns the chaining value to the IV.
// Key schedule and vectors are preallocated at construction and overwritten
// with zeros when the object goes.
#pragma once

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

class TSymmetricAlgorithm : public TInterfacedObject {
 public:
  enum : uint8_t { ModeECB = 0, ModeCBC = 1, ModeCTR = 2, ModeAuthenticated = 3 };

  ~TSymmetricAlgorithm() override;
  virtual const char* ClassName() const { return "TSymmetricAlgorithm"; }

  // Authenticated-mode hooks; empty here.
  virtual void PrepareAuthKey() {}
  virtual void BeginAuthentication() {}
  virtual void UpdateAuthentication(const uint8_t* /*data*/, int32_t /*count*/) {}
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
  virtual int32_t GetBlockSize() const { return blockSize_; }
  // A random IV / key from the operating system's random source.
  virtual void GenerateIV();
  virtual void GenerateKey();
  virtual void SetIV(const uint8_t* buffer, int32_t offset, int32_t count);
  // Adds 1 to the IV read as one big-endian number.
  virtual void IncrementCounter();

  void SetKey(const TBytes& key);
  void SetIVBytes(const TBytes& value);
  uint8_t GetMode() const { return mode_; }
  void SetMode(uint8_t value);
  TBytes GetTag() const;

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

  const TBytes& IV() const { return iv_; }
  const TBytes& Chain() const { return chain_; }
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
  void InternalEncrypt(uint8_t* data, int32_t count);
  void InternalDecrypt(uint8_t* data, int32_t count);

  std::vector<uint32_t> keySchedule_;  // contextSize / 4 words
  TBytes iv_;
  TBytes chain_;
  TBytes workBlock_;
  TBytes tag_;

 private:
  void RequireKey() const;
  void RunMode(uint8_t* data, int32_t count, bool encrypt);
  // The CBC/CTR final partial block: XOR with the encryption of `from`.
  void XorKeystreamTail(uint8_t* tail, int32_t n, TBytes& from);

  TKeySizes keySizes_;
  bool keySet_ = false;
  uint8_t mode_ = ModeCBC;
  int32_t contextSize_ = 0;
  int32_t keyLength_ = 0;
  int32_t blockSize_ = 0;
  int32_t blockWords_ = 0;
};

}  // namespace zq
