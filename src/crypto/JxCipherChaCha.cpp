// ChaCha20 and Poly1305 (RFC 8439). The 16-word state lives in the base's
// IV field as little-endian words: constants, key, block counter (word 12),
// 96-bit nonce. The authenticated mode is the RFC's AEAD (AAD and data each
// padded to 16 bytes, then the length block, also for an empty AAD); with
// RawPoly1305 the tag is the plain Poly1305 of the data under the key from
// keystream block 0, as SSH's chacha20-poly1305 computes it.
//
// Poly1305 keeps its 130-bit accumulator in 44/44/42-bit limbs; keystream
// blocks go four, eight or sixteen at a time through SSE2/AVX2/AVX-512
// where present, Poly1305 four or eight blocks at a time through AVX2 or
// AVX-512.
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxCipherAccel.h"
#include "crypto/JxPoly1305.h"
#include "crypto/JxWordHelpers.h"
#include "support/JxConsts.h"

namespace zq {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
using poly1305::kMask42;
using poly1305::kMask44;

inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = RotateLeft32(d ^ a, 16);
  c += d;
  b = RotateLeft32(b ^ c, 12);
  a += b;
  d = RotateLeft32(d ^ a, 8);
  c += d;
  b = RotateLeft32(b ^ c, 7);
}

void ChaChaBlock(const uint32_t in[16], uint32_t out[16]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
  SecureZero(x, sizeof x);
}

void LoadWords(const uint8_t* bytes, uint32_t w[16]) {
  for (int i = 0; i < 16; ++i) w[i] = ReadUInt32LE(bytes, 4 * i);
}

void StoreWords(const uint32_t w[16], uint8_t* bytes) {
  for (int i = 0; i < 16; ++i) WriteUInt32LE(w[i], bytes, 4 * i);
}

}  // namespace

TCipher_Chacha20Poly1305::TCipher_Chacha20Poly1305() : TSymmetricAlgorithm(GetCipherInfo()) {
  simdLevel_ = cipheraccel::UseIfma()     ? 4
               : cipheraccel::UseAvx512() ? 3
               : cipheraccel::UseAvx2()   ? 2
               : cipheraccel::UseSse2()   ? 1
                                          : 0;
}

TCipher_Chacha20Poly1305::~TCipher_Chacha20Poly1305() {
  SecureZero(polyH_, sizeof polyH_);
  SecureZero(polyR_, sizeof polyR_);
  SecureZero(polyS_, sizeof polyS_);
  SecureZero(polyKey_, sizeof polyKey_);
}

void TCipher_Chacha20Poly1305::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  for (int i = 0; i < 4; ++i) WriteUInt32LE(kSigma[i], iv_.data(), 4 * i);
  std::memcpy(iv_.data() + 16, key.data(), 32);
  FinishKeySetup(ivSource);
}

void TCipher_Chacha20Poly1305::SetIV(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (count != 12 || buffer == nullptr) throw Exception(std::string(SInvalidIV));
  WriteUInt32LE(0, iv_.data(), 48);
  std::memcpy(iv_.data() + 52, buffer + offset, 12);
  chain_ = iv_;
}

void TCipher_Chacha20Poly1305::IncrementCounter() {
  WriteUInt32LE(ReadUInt32LE(iv_.data(), 48) + 1, iv_.data(), 48);
}

void TCipher_Chacha20Poly1305::IncrementNonce() {
  for (size_t i = 52 + 12; i-- > 52 + 4;)
    if (++iv_[i] != 0) break;
}

void TCipher_Chacha20Poly1305::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* block = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  uint32_t w[16];
  LoadWords(block, w);
  ChaChaBlock(w, w);
  StoreWords(w, block);
  SecureZero(w, sizeof w);
}

void TCipher_Chacha20Poly1305::CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (simdLevel_ == 0 || blocks < 4) return TSymmetricAlgorithm::CtrBlocks(in, out, blocks);
  uint32_t state[16];
  LoadWords(iv_.data(), state);
  size_t done = 0;
  if (simdLevel_ >= 3 && blocks >= 16) {
    const size_t n = blocks & ~size_t{15};
    cipheraccel::ChaChaBlocksAvx512(state, in, out, n);
    done = n;
  }
  if (simdLevel_ >= 2 && blocks - done >= 8) {
    const size_t n = (blocks - done) & ~size_t{7};
    cipheraccel::ChaChaBlocksAvx2(state, in + 64 * done, out + 64 * done, n);
    done += n;
  }
  if (blocks - done >= 4) {
    const size_t n = (blocks - done) & ~size_t{3};
    cipheraccel::ChaChaBlocksSse2(state, in + 64 * done, out + 64 * done, n);
    done += n;
  }
  StoreWords(state, iv_.data());
  SecureZero(state, sizeof state);
  if (blocks > done) TSymmetricAlgorithm::CtrBlocks(in + 64 * done, out + 64 * done, blocks - done);
}

void TCipher_Chacha20Poly1305::BeginAuthentication() {
  WriteUInt32LE(0, iv_.data(), 48);
  uint32_t w[16];
  LoadWords(iv_.data(), w);
  ChaChaBlock(w, w);
  StoreWords(w, workBlock_.data());
  SecureZero(w, sizeof w);
  std::memcpy(polyKey_, workBlock_.data(), 32);
  SecureZero(workBlock_.data(), workBlock_.size());
  const uint64_t t0 = ReadUInt64LE(polyKey_, 0), t1 = ReadUInt64LE(polyKey_, 8);
  // r clamped as the RFC says, split into limbs.
  polyR_[0] = t0 & 0xFFC0FFFFFFFull;
  polyR_[1] = ((t0 >> 44) | (t1 << 20)) & 0xFFFFFC0FFFFull;
  polyR_[2] = (t1 >> 24) & 0x00FFFFFFC0Full;
  polyS_[0] = ReadUInt64LE(polyKey_, 16);
  polyS_[1] = ReadUInt64LE(polyKey_, 24);
  polyH_[0] = polyH_[1] = polyH_[2] = 0;
  if (!aad_.empty()) PolyPadded(aad_.data(), aad_.size());
}

void TCipher_Chacha20Poly1305::PolyBlocks(const uint8_t* data, size_t blocks, uint64_t hibit) {
  if (simdLevel_ >= 4 && hibit != 0 && blocks >= 32) {
    const size_t wide = blocks & ~size_t{7};
    cipheraccel::Poly1305BlocksIfma(polyH_, polyR_, data, wide);
    data += 16 * wide;
    blocks -= wide;
  } else if (simdLevel_ >= 3 && hibit != 0 && blocks >= 32) {
    const size_t wide = blocks & ~size_t{7};
    cipheraccel::Poly1305BlocksAvx512(polyH_, polyR_, data, wide);
    data += 16 * wide;
    blocks -= wide;
  } else if (simdLevel_ >= 2 && hibit != 0 && blocks >= 16) {
    const size_t wide = blocks & ~size_t{3};
    cipheraccel::Poly1305BlocksAvx2(polyH_, polyR_, data, wide);
    data += 16 * wide;
    blocks -= wide;
  }
  const uint64_t r0 = polyR_[0], r1 = polyR_[1], r2 = polyR_[2];
  uint64_t h0 = polyH_[0], h1 = polyH_[1], h2 = polyH_[2];
  for (; blocks > 0; --blocks, data += 16) {
    const uint64_t t0 = ReadUInt64LE(data, 0), t1 = ReadUInt64LE(data, 8);
    h0 += t0 & kMask44;
    h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
    h2 += ((t1 >> 24) & kMask42) | (hibit << 40);
    poly1305::MulMod(h0, h1, h2, r0, r1, r2);
  }
  polyH_[0] = h0;
  polyH_[1] = h1;
  polyH_[2] = h2;
}

// The data in 16-byte blocks; a final partial block zero-padded (the RFC's
// pad16), or in the raw form closed by a 1 byte without the 2^128 bit.
void TCipher_Chacha20Poly1305::PolyPadded(const uint8_t* data, size_t count) {
  PolyBlocks(data, count / 16, 1);
  const size_t rest = count % 16;
  if (rest == 0) return;
  uint8_t last[16] = {};
  std::memcpy(last, data + count - rest, rest);
  if (RawPoly1305) {
    last[rest] = 1;
    PolyBlocks(last, 1, 0);
  } else {
    PolyBlocks(last, 1, 1);
  }
  SecureZero(last, sizeof last);
}

void TCipher_Chacha20Poly1305::UpdateAuthentication(const uint8_t* data, int32_t count) {
  if (count > 0) PolyPadded(data, static_cast<size_t>(count));
}

void TCipher_Chacha20Poly1305::FinishAuthentication(int32_t count) {
  if (!RawPoly1305) {
    uint8_t len[16];
    WriteUInt64LE(static_cast<uint64_t>(aad_.size()), len, 0);
    WriteUInt64LE(static_cast<uint64_t>(static_cast<uint32_t>(count)), len, 8);
    PolyBlocks(len, 1, 1);
  }
  uint64_t h0 = polyH_[0], h1 = polyH_[1], h2 = polyH_[2];
  // Carry fully, then subtract p = 2^130 - 5 when h >= p (without branches).
  uint64_t c;
  for (int pass = 0; pass < 2; ++pass) {
    c = h1 >> 44;
    h1 &= kMask44;
    h2 += c;
    c = h2 >> 42;
    h2 &= kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
  }
  uint64_t g0 = h0 + 5;
  c = g0 >> 44;
  g0 &= kMask44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44;
  g1 &= kMask44;
  const uint64_t g2 = h2 + c - (uint64_t{1} << 42);
  const uint64_t keep = (g2 >> 63) - 1;  // all ones when h >= p
  h0 = (h0 & ~keep) | (g0 & keep);
  h1 = (h1 & ~keep) | (g1 & keep);
  h2 = (h2 & ~keep) | (g2 & keep);
  // + s, modulo 2^128.
  const uint64_t s0 = polyS_[0], s1 = polyS_[1];
  h0 += s0 & kMask44;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += (((s0 >> 44) | (s1 << 20)) & kMask44) + c;
  c = h1 >> 44;
  h1 &= kMask44;
  h2 += ((s1 >> 24) & kMask42) + c;
  h2 &= kMask42;
  WriteUInt64LE(h0 | (h1 << 44), tag_.data(), 0);
  WriteUInt64LE((h1 >> 20) | (h2 << 24), tag_.data(), 8);
  SecureZero(polyH_, sizeof polyH_);
  SecureZero(polyR_, sizeof polyR_);
  SecureZero(polyS_, sizeof polyS_);
  SecureZero(polyKey_, sizeof polyKey_);
}

}  // namespace zq
