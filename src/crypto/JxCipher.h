// The concrete ciphers on the symmetric base: Blowfish (and its
// little-endian variant for bcrypt_pbkdf) and AES with GCM. Each supplies its sizes, key schedule and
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
// - Every secret (schedules, hash subkeys and their powers) is wiped when replaced and when the object goes.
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

}  // namespace zq
