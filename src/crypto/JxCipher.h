// The concrete ciphers on the symmetric base. Blowfish (16 rounds, 64-bit
// block read as two big-endian words, keys of 4 to 56 bytes) serves the
// random generator's whitening and the encrypted formats.
//
// Invariants: the key schedule holds the four S-boxes (1024 words) then the
// 18-word P-array; the pi tables are reloaded at every key set-up.
#pragma once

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

 private:
  uint32_t F(uint32_t x) const;
  void EncryptWords(uint32_t& l, uint32_t& r) const;
};

}  // namespace zq
