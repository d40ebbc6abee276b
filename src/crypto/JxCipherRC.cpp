// RC2 (RFC 2268) and the RC4 keystream.
//
// RC2 keeps its 128-byte expanded key L as 64 little-endian 16-bit words;
// the effective key bits are fixed by the first key when not set before.
// RC4 keeps its running permutation, then a copy of it as it stood after
// the key set-up, which Reset restores so that the keystream starts again.
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxWordHelpers.h"
#include "support/JxConsts.h"

namespace zq {

namespace {

// RFC 2268's PITABLE, the permutation of the byte values derived from pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// The operands are promoted to int, so the shifted value can spill past bit 15 and the cast drops
// the spill: Rol16(0x8001, 1) forms 0x10002 | 0x0001 and returns 0x0003.
inline uint16_t Rol16(uint16_t x, int s) { return static_cast<uint16_t>((x << s) | (x >> (16 - s))); }
inline uint16_t Ror16(uint16_t x, int s) { return static_cast<uint16_t>((x >> s) | (x << (16 - s))); }
constexpr int kRc2Shift[4] = {1, 2, 3, 5};

}  // namespace

// Key bytes go to the front of the 128-byte buffer, a forward pass fills the rest, and a backward
// pass then cuts the result down to EffectiveKeyBits.
void TCipher_RC2::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  // The value stays in the object: after a first key of 16 bytes has set 128, a later 5-byte key
  // is still expanded with 128 effective bits.
  if (EffectiveKeyBits == 0) EffectiveKeyBits = 8 * static_cast<int32_t>(key.size());
  // 1024 bits are the whole 128-byte buffer, so this range keeps t8 within 1 to 128 and the index
  // 128 - t8 inside the buffer.
  if (EffectiveKeyBits < 1 || EffectiveKeyBits > 1024)
    throw Exception(std::string(JxErrorMessage(seInvalidInputArgs)));
  uint8_t* l = reinterpret_cast<uint8_t*>(keySchedule_.data());
  const int t = static_cast<int>(key.size());
  std::memcpy(l, key.data(), key.size());
  // Each new byte needs the one before it and the one t places back, so the pass must run upwards
  // and needs at least one key byte.
  for (int i = t; i < 128; ++i) l[i] = kPiTable[(l[i - 1] + l[i - t]) & 0xFF];
  const int t8 = (EffectiveKeyBits + 7) / 8;
  // The mask keeps the used bits of the topmost effective byte: 63 bits give t8 = 8 and tm = 0x7F,
  // 64 bits give t8 = 8 and tm = 0xFF.
  const int tm = (1 << (((EffectiveKeyBits + 7) % 8) + 1)) - 1;
  l[128 - t8] = kPiTable[l[128 - t8] & tm];
  // Running downwards, each byte reads only bytes that are already final, so the whole buffer ends
  // up depending on the last t8 bytes alone. With 1024 bits the loop does not run.
  for (int i = 127 - t8; i >= 0; --i) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  // The words are read little-endian from the bytes in place.
  FinishKeySetup(ivSource);
}

// Sixteen mixing rounds (5 + 6 + 5) of four words use each of the 64 key words once; the two
// mashing rounds between them pick key words by data.
void TCipher_RC2::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* block = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  const uint8_t* l = reinterpret_cast<const uint8_t*>(keySchedule_.data());
  auto k = [l](int i) { return static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8)); };
  uint16_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8));
  int j = 0;
  auto mix = [&] {
    for (int i = 0; i < 4; ++i) {
      const uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      // Bits set in a select from b and the others from c, so the two terms never overlap.
      r[i] = static_cast<uint16_t>(r[i] + k(j++) + (a & b) + (~a & c));
      r[i] = Rol16(r[i], kRc2Shift[i]);
    }
  };
  auto mash = [&] {
    // The index is the low six bits of the preceding word, already updated for i above 0; j does
    // not move.
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(r[i] + k(r[(i + 3) & 3] & 63));
  };
  for (int n = 0; n < 5; ++n) mix();
  mash();
  for (int n = 0; n < 6; ++n) mix();
  mash();
  for (int n = 0; n < 5; ++n) mix();
  for (int i = 0; i < 4; ++i) {
    block[2 * i] = static_cast<uint8_t>(r[i]);
    block[2 * i + 1] = static_cast<uint8_t>(r[i] >> 8);
  }
}

// The inverse of EncryptBlock: the same round pattern with words, key index and steps all run
// backwards.
void TCipher_RC2::DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* block = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  const uint8_t* l = reinterpret_cast<const uint8_t*>(keySchedule_.data());
  auto k = [l](int i) { return static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8)); };
  uint16_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8));
  int j = 63;
  auto rmix = [&] {
    for (int i = 3; i >= 0; --i) {
      // The rotation came last in mix, so it is undone first. Going from word 3 to word 0 leaves
      // in a, b and c the values that mix saw.
      r[i] = Ror16(r[i], kRc2Shift[i]);
      const uint16_t a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      r[i] = static_cast<uint16_t>(r[i] - k(j--) - (a & b) - (~a & c));
    }
  };
  auto rmash = [&] {
    for (int i = 3; i >= 0; --i) r[i] = static_cast<uint16_t>(r[i] - k(r[(i + 3) & 3] & 63));
  };
  for (int n = 0; n < 5; ++n) rmix();
  rmash();
  for (int n = 0; n < 6; ++n) rmix();
  rmash();
  for (int n = 0; n < 5; ++n) rmix();
  for (int i = 0; i < 4; ++i) {
    block[2 * i] = static_cast<uint8_t>(r[i]);
    block[2 * i + 1] = static_cast<uint8_t>(r[i] >> 8);
  }
}

void TCipher_RC4::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  uint8_t* s = State();
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // Short keys repeat: with 5 bytes, i = 5 takes key[0] again. The cast wraps j modulo 256.
    j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
    const uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  i_ = j_ = 0;
  // The copy must be taken before any keystream is drawn, as drawing it keeps swapping entries of
  // s.
  std::memcpy(s + 256, s, 256);
  savedI_ = savedJ_ = 0;
  FinishKeySetup(ivSource);
}

// XORs the keystream into the data in place, so the same call from the same state also decrypts. A
// count of 0 means BlockSize() bytes, not none.
void TCipher_RC4::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t count) {
  uint8_t* p = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  const int32_t n = count == 0 ? BlockSize() : count;
  uint8_t* s = State();
  uint8_t i = i_, j = j_;
  for (int32_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    s[i] = s[j];
    s[j] = si;
    p[k] ^= s[static_cast<uint8_t>(si + s[i])];
  }
  // Storing the indices lets the next call continue the keystream where this one stopped.
  i_ = i;
  j_ = j;
}

void TCipher_RC4::Reset() {
  std::memcpy(State(), State() + 256, 256);
  i_ = savedI_;
  j_ = savedJ_;
  TSymmetricAlgorithm::Reset();
}

}  // namespace zq
