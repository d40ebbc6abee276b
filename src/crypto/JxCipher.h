// The concrete ciphers on the symmetric base: Blowfish (and its
// little-endian variant for bcrypt_pbkdf), AES with GCM, DES and Triple DES,
// CAST-128, RC2, RC4 and ChaCha20-Poly1305. Each supplies its sizes, key schedule and
// block or keystream function; the base runs the modes.
//
// Invariants:
// - Blowfish's schedule holds the four S-boxes (1024 words) then the
//   18-word P-array; the pi tables are reloaded at every key set-up.
// - AES keeps 60 encryption round-key words then 60 decryption words (the
//   equivalent inverse cipher); the processor's AES instructions, when
//   present, read the same keys in byte order from a copy made at key set-up.
// - GCM keeps its nonce apart from the running counter: J0 is derived when
//   the nonce or the key changes and every message restarts from it; the
//   counter steps the last 32 bits only (inc32).
// - ChaCha20's whole 16-word state lives in the base's IV field.
// - Every secret (schedules, hash subkeys and their powers, one-time
//   Poly1305 keys) is wiped when replaced and when the object goes.
#pragma once

#include <cstdint>

#include "crypto/JxSymmetricAlgorithm.h"

namespace zq {

class TCipher_Blowfish : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_Blowfish";
  static TCipherInfo GetCipherInfo() { return {8, 4168, {448, 32, 8}}; }

  TCipher_Blowfish() : TSymmetricAlgorithm(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;

 protected:
  uint32_t F(uint32_t x) const;
  void EncryptWords(uint32_t& l, uint32_t& r) const;
  void DecryptWords(uint32_t& l, uint32_t& r) const;
  // One block as two big- or little-endian words.
  void TransformBlock(uint8_t* data, int32_t wordIndex, bool littleEndian, bool decrypt) const;
  void LoadTables();
  // P ^= the key's big-endian words (cyclic over the key bytes).
  void XorKeyIntoP(const TBytes& key);
  // The 9 + 512 encryptions that refill P and the S-boxes; with a salt the
  // block is XORed with its next two words (cyclic) before each one.
  void RefillState(const TBytes* salt);
};

// Blowfish whose blocks are two little-endian words (bcrypt_pbkdf), with
// the state expansions of bcrypt.
class TCipher_BlowfishLE : public TCipher_Blowfish {
 public:
  static constexpr const char* kClassName = "TCipher_BlowfishLE";
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;
  // The state expansion with a key only, on the current state.
  void ExpandState(const TBytes& key);
  // The expensive expansion with key and salt (salt: a non-empty multiple
  // of 4 bytes). Loads the standard tables first when no key is set yet.
  void ExpandKeyWithSalt(const TBytes& key, const TBytes& salt);
};

class TCipher_Rijndael : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_Rijndael";
  static TCipherInfo GetCipherInfo() { return {16, 480, {256, 128, 64}}; }

  TCipher_Rijndael();
  ~TCipher_Rijndael() override;
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;
  void SetIV(const uint8_t* buffer, int32_t offset, int32_t count) override;
  void IncrementCounter() override;
  void IncrementNonce() override;

  void PrepareAuthKey() override;
  void BeginAuthentication() override;
  void UpdateAuthentication(const uint8_t* data, int32_t count) override;
  void FinishAuthentication(int32_t count) override;

  int32_t Rounds() const { return rounds_; }
  // Whether this object runs on the processor's AES and carry-less
  // multiply instructions (decided at construction).
  bool Accelerated() const { return useAesNi_; }

 protected:
  void EcbBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) override;
  void CbcBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) override;
  void CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
  void AuthEncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;

 private:
  void GhashBlocks(const uint8_t* data, size_t blocks);
  void DeriveJ0();
  // Whether the counter's low 32 bits stay clear of a wrap for `blocks`
  // more steps (the fast paths then touch only those bits).
  bool CounterFits(size_t blocks) const;

  int32_t rounds_ = 0;
  bool useAesNi_ = false;
  bool useClmul_ = false;
  alignas(16) uint8_t niKeys_[2][15][16] = {};  // encryption and decryption keys in byte order
  alignas(16) uint8_t ghashKey_[16 * 16] = {};  // powers of H for the carry-less multiply
  uint64_t ghashTable_[16][2] = {};             // multiples of H by the 4-bit values
  uint8_t ghashValue_[16] = {};                 // the GHASH accumulator
  uint8_t j0_[16] = {};
  TBytes nonce_;                                // the IV as given (any length in GCM)
  bool j0Ready_ = false;
  bool authKeyReady_ = false;
};

class TCipher_1DES : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_1DES";
  static TCipherInfo GetCipherInfo() { return {8, 256, {64, 64, 0}}; }

  TCipher_1DES() : TSymmetricAlgorithm(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;

 protected:
  explicit TCipher_1DES(const TCipherInfo& info) : TSymmetricAlgorithm(info) {}
};

class TCipher_3DES : public TCipher_1DES {
 public:
  static constexpr const char* kClassName = "TCipher_3DES";
  static TCipherInfo GetCipherInfo() { return {8, 768, {192, 128, 64}}; }

  TCipher_3DES() : TCipher_1DES(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;
};

class TCipher_Cast128 : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_Cast128";
  static TCipherInfo GetCipherInfo() { return {8, 128, {128, 40, 8}}; }

  TCipher_Cast128() : TSymmetricAlgorithm(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;

  // 12 for keys of 10 bytes or fewer, else 16; set by the key.
  uint8_t Rounds = 16;
};

class TCipher_RC2 : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_RC2";
  static TCipherInfo GetCipherInfo() { return {8, 128, {1024, 8, 8}}; }

  TCipher_RC2() : TSymmetricAlgorithm(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;

  // 0 until set: the first key then fixes it at 8 x its length in bytes.
  int32_t EffectiveKeyBits = 0;
};

class TCipher_RC4 : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_RC4";
  static TCipherInfo GetCipherInfo() { return {32, 512, {2048, 40, 8}}; }

  TCipher_RC4() : TSymmetricAlgorithm(GetCipherInfo()) {}
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override { EncryptBlock(data, wordIndex, count); }
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;
  // Restores the permutation and indexes of the key set-up: the keystream
  // starts again.
  void Reset() override;
  int32_t GetBlockSize() const override { return 1; }

 private:
  uint8_t* State() { return reinterpret_cast<uint8_t*>(keySchedule_.data()); }
  uint8_t i_ = 0, j_ = 0, savedI_ = 0, savedJ_ = 0;
};

class TCipher_Chacha20Poly1305 : public TSymmetricAlgorithm {
 public:
  static constexpr const char* kClassName = "TCipher_Chacha20Poly1305";
  static TCipherInfo GetCipherInfo() { return {64, 64, {256, 256, 0}}; }

  TCipher_Chacha20Poly1305();
  ~TCipher_Chacha20Poly1305() override;
  const char* ClassName() const override { return kClassName; }

  void EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override;
  void DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) override { EncryptBlock(data, wordIndex, count); }
  void ExpandKey(const TBytes& key, const uint8_t* ivSource) override;
  // Exactly 12 bytes: the nonce; the block counter returns to 0.
  void SetIV(const uint8_t* buffer, int32_t offset, int32_t count) override;
  void IncrementCounter() override;
  // Bytes 4 to 11 of the nonce (state words 14 and 15), not of the state.
  void IncrementNonce() override;

  void BeginAuthentication() override;
  void UpdateAuthentication(const uint8_t* data, int32_t count) override;
  void FinishAuthentication(int32_t count) override;

  // True: Poly1305 as SSH's chacha20-poly1305 uses it (no AAD, no length
  // block, Poly1305's own final-block rule). False: the RFC 8439 AEAD.
  bool RawPoly1305 = false;
  bool Accelerated() const { return simdLevel_ > 0; }

 protected:
  void CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;

 private:
  // Poly1305 over whole 16-byte blocks; hibit 1 adds 2^128 to each block.
  void PolyBlocks(const uint8_t* data, size_t blocks, uint64_t hibit);
  void PolyPadded(const uint8_t* data, size_t count);

  int simdLevel_ = 0;       // 0 portable, 1 SSE2, 2 AVX2, 3 AVX-512, 4 AVX-512 with IFMA
  uint64_t polyH_[3] = {};  // accumulator, 44/44/42-bit limbs
  uint64_t polyR_[3] = {};
  uint64_t polyS_[2] = {};
  uint8_t polyKey_[32] = {};  // r and s as derived, for the vector path
};

}  // namespace zq
