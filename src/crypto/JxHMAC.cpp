// HMAC: H(K ^ opad || H(K ^ ipad || message)), the key hashed first when it
// is longer than the block and zero-extended to the block.
#include "crypto/JxHMAC.h"

#include "crypto/JxWordHelpers.h"

namespace zq {

THMAC::THMAC(THashClass hashClass, const TBytes& key) {
  if (hashClass == nullptr) throw Exception(std::string(JxErrorMessage(seInvalidInputArgs)));
  innerHash_ = hashClass->Create();
  blockSize_ = innerHash_->HMACBlockSize();
  keyValue_ = key;
  const size_t bs = static_cast<size_t>(blockSize_);
  // Only a key longer than the block is hashed. With a 64-byte block, a 64-byte key is used as it
  // stands, while a 65-byte key is replaced by its digest, which the resize below fills up with
  // zeros.
  TBytes k = key.size() <= bs ? key : (innerHash_->Initialize(), innerHash_->ComputeHash(key));
  k.resize(bs, 0);
  iPad_.resize(bs);
  oPad_.resize(bs);
  for (size_t i = 0; i < bs; ++i) {
    iPad_[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    oPad_[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
  }
  SecureZero(k.data(), k.size());
  THMAC::Initialize();
}

THMAC::~THMAC() {
  SecureZero(iPad_.data(), iPad_.size());
  SecureZero(oPad_.data(), oPad_.size());
  SecureZero(keyValue_.data(), keyValue_.size());
}

// Keeps both pads, so one object can process further messages under the same key. The ipad block
// is not fed here but on the first HashCore call.
void THMAC::Initialize() {
  innerHash_->Initialize();
  innerStarted_ = false;
  SetState(0);
}

void THMAC::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  // The ipad block must enter the inner hash once per message, ahead of the first data byte.
  if (!innerStarted_) {
    innerHash_->TransformBlock(iPad_.data(), 0, blockSize_);
    innerStarted_ = true;
  }
  innerHash_->TransformBlockTo(buffer, offset, count, const_cast<uint8_t*>(buffer), offset);
}

TBytes THMAC::HashFinal() {
  innerHash_->TransformFinalBlock(nullptr, 0, 0);
  // One hash object serves both passes, so the inner digest is taken out before Initialize resets
  // the state for the opad pass.
  const TBytes inner = innerHash_->HashValue();
  innerHash_->Initialize();
  innerHash_->TransformBlock(oPad_.data(), 0, blockSize_);
  innerHash_->TransformFinalBlock(inner.data(), 0, static_cast<int32_t>(inner.size()));
  innerStarted_ = false;
  return innerHash_->HashValue();
}

void THMAC::HashFinalTo(uint8_t* out) {
  // For an empty message HashCore may not have run yet; this zero-length call feeds the ipad
  // block, without which the inner hash would lack the key.
  if (!innerStarted_) HashCore(nullptr, 0, 0);
  // Limits the inner digest to 64 bytes.
  uint8_t inner[64];
  const int32_t n = innerHash_->GetHashSize();
  innerHash_->HashFinalTo(inner);
  innerHash_->Initialize();
  innerHash_->HashCore(oPad_.data(), 0, blockSize_);
  innerHash_->HashCore(inner, 0, n);
  innerHash_->HashFinalTo(out);
  SecureZero(inner, sizeof inner);
  innerStarted_ = false;
}

}  // namespace zq

namespace zq {

// PBKDF2 (RFC 8018): block i is U1 ^ ... ^ Uc with U1 = PRF(salt || i) and
// Uj = PRF(U(j-1)); the blocks are concatenated and cut to length.
TBytes Pbkdf2(THashClass hashClass, const TBytes& password, const TBytes& salt, int32_t iterations, size_t length) {
  if (iterations < 1) throw Exception(std::string(JxErrorMessage(seInvalidInputArgs)));
  THMAC prf(hashClass, password);
  TBytes out;
  // The spare 64 bytes take the overshoot of the last block, so appending digests of up to 64
  // bytes does not reallocate and leave stale copies of key material.
  out.reserve(length + 64);
  TBytes block = salt;
  // The last four bytes hold the block index and are rewritten on each pass: a 16-byte salt gives
  // a 20-byte block with the index at offset 16.
  block.resize(salt.size() + 4);
  // Whole blocks are appended, so 40 bytes from a 32-byte hash take two passes and yield 64. A
  // length of zero runs none.
  for (uint32_t index = 1; out.size() < length; ++index) {
    WriteUInt32BE(index, block.data(), static_cast<int32_t>(salt.size()));
    TBytes u = prf.ComputeHash(block);
    TBytes t = u;
    // U1 already counts as the first iteration, so a count of 1 skips this loop.
    for (int32_t j = 1; j < iterations; ++j) {
      TBytes next = prf.ComputeHash(u);
      SecureZero(u.data(), u.size());
      u = std::move(next);
      for (size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
    }
    out.insert(out.end(), t.begin(), t.end());
    SecureZero(u.data(), u.size());
    SecureZero(t.data(), t.size());
  }
  // Shrinking leaves the old bytes in the buffer, so the surplus is wiped first.
  SecureZero(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

}  // namespace zq
