// Key checks, IV handling and the ECB/CBC/CTR modes of the cipher base.
#include "crypto/JxSymmetricAlgorithm.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxSystemRandom.h"
#include "crypto/JxWordHelpers.h"
#include "support/JxConsts.h"

namespace zq {

TSymmetricAlgorithm::TSymmetricAlgorithm(const TCipherInfo& info)
    : keySchedule_(static_cast<size_t>(info.contextSize + 3) / 4, 0),
      iv_(static_cast<size_t>(info.blockSize), 0),
      chain_(static_cast<size_t>(info.blockSize), 0),
      workBlock_(static_cast<size_t>(info.blockSize), 0),
      tag_(16, 0),
      keySizes_(info.keySizes),
      contextSize_(info.contextSize),
      keyLength_(info.keySizes.MaxSize / 8),
      blockSize_(info.blockSize),
      blockWords_(info.blockSize / 4) {}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  SecureZero(iv_.data(), iv_.size());
  SecureZero(chain_.data(), chain_.size());
  SecureZero(workBlock_.data(), workBlock_.size());
  SecureZero(keySchedule_.data(), keySchedule_.size() * sizeof(uint32_t));
  SecureZero(tag_.data(), tag_.size());
  keySet_ = false;
}

void TSymmetricAlgorithm::CheckKeySize(int32_t length) {
  keySet_ = false;
  SecureZero(iv_.data(), iv_.size());
  SecureZero(chain_.data(), chain_.size());
  SecureZero(workBlock_.data(), workBlock_.size());
  SecureZero(keySchedule_.data(), keySchedule_.size() * sizeof(uint32_t));
  SecureZero(tag_.data(), tag_.size());
  const int64_t bits = static_cast<int64_t>(length) * 8;
  const TKeySizes& k = keySizes_;
  bool legal;
  if (k.SkipSize == 0)
    legal = bits == k.MinSize;
  else
    legal = bits >= k.MinSize && bits <= k.MaxSize && (bits - k.MinSize) % k.SkipSize == 0;
  if (!legal) throw Exception(Format(SInvalidKeySize, {ClassName(), k.MinSize / 8, k.MaxSize / 8}));
}

void TSymmetricAlgorithm::FinishKeySetup(const uint8_t* ivSource) {
  if (ivSource == nullptr)
    EncryptBlock(iv_.data(), 0, 0);
  else if (ivSource != iv_.data())
    std::memcpy(iv_.data(), ivSource, iv_.size());
  chain_ = iv_;
  keySet_ = true;
  if (mode_ == ModeAuthenticated) PrepareAuthKey();
}

void TSymmetricAlgorithm::SetKey(const TBytes& key) {
  keyLength_ = static_cast<int32_t>(key.size());
  ExpandKey(key, iv_.data());
}

void TSymmetricAlgorithm::SetIVBytes(const TBytes& value) {
  if (value.empty()) return;
  SetIV(value.data(), 0, static_cast<int32_t>(value.size()));
}

void TSymmetricAlgorithm::SetIV(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (GetBlockSize() == 1 && count == 0) return;
  if (count <= 0 || count > blockSize_ || buffer == nullptr) throw Exception(std::string(SInvalidIV));
  std::memcpy(iv_.data(), buffer + offset, static_cast<size_t>(count));
  chain_ = iv_;
}

void TSymmetricAlgorithm::SetMode(uint8_t value) {
  if (value == mode_) return;
  if (value == ModeAuthenticated) {
    if (blockSize_ % 16 != 0) throw Exception(std::string(SGCMCannotBeUsed));
    if (keySet_) PrepareAuthKey();
  }
  mode_ = value;
}

TBytes TSymmetricAlgorithm::GetTag() const {
  if (mode_ != ModeAuthenticated) throw Exception(std::string(SGCMModeMustBeUsed));
  return tag_;
}

void TSymmetricAlgorithm::Reset() {
  workBlock_ = chain_;
  chain_ = iv_;
}

void TSymmetricAlgorithm::ResetVectors() {
  std::fill(iv_.begin(), iv_.end(), 0);
  std::fill(chain_.begin(), chain_.end(), 0);
  std::fill(tag_.begin(), tag_.end(), 0);
}

void TSymmetricAlgorithm::IncrementCounter() {
  for (size_t i = iv_.size(); i-- > 0;)
    if (++iv_[i] != 0) break;
}

void TSymmetricAlgorithm::GenerateIV() {
  TBytes iv(static_cast<size_t>(blockSize_));
  SystemRandomBytes(iv.data(), iv.size());
  SetIVBytes(iv);
  SecureZero(iv.data(), iv.size());
}

void TSymmetricAlgorithm::GenerateKey() {
  TBytes key(static_cast<size_t>(keyLength_));
  SystemRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key.data(), key.size());
}

void TSymmetricAlgorithm::Encrypt(const void* source, void* dest, int32_t count) {
  if (count > 0 && source != dest) std::memmove(dest, source, static_cast<size_t>(count));
  InternalEncrypt(static_cast<uint8_t*>(dest), count);
}

void TSymmetricAlgorithm::Decrypt(const void* source, void* dest, int32_t count) {
  if (count > 0 && source != dest) std::memmove(dest, source, static_cast<size_t>(count));
  InternalDecrypt(static_cast<uint8_t*>(dest), count);
}

void TSymmetricAlgorithm::EncryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                                        int32_t outputOffset) {
  Encrypt(input + inputOffset, output + outputOffset, count);
}

void TSymmetricAlgorithm::DecryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                                        int32_t outputOffset) {
  Decrypt(input + inputOffset, output + outputOffset, count);
}

void TSymmetricAlgorithm::EncryptAndReset(void* buffer, int32_t count) {
  Encrypt(buffer, buffer, count);
  Reset();
}

void TSymmetricAlgorithm::RequireKey() const {
  if (!keySet_) throw Exception(Format(SNotInitialized, {ClassName()}));
}

void TSymmetricAlgorithm::XorKeystreamTail(uint8_t* tail, int32_t n, TBytes& from) {
  std::memcpy(workBlock_.data(), from.data(), workBlock_.size());
  EncryptBlock(workBlock_.data(), 0, 0);
  XorWords(tail, 0, workBlock_.data(), n);
}

void TSymmetricAlgorithm::InternalEncrypt(uint8_t* data, int32_t count) { RunMode(data, count, true); }

void TSymmetricAlgorithm::InternalDecrypt(uint8_t* data, int32_t count) { RunMode(data, count, false); }

// The modes in one place: only the whole blocks of ECB and CBC differ by
// direction; tails and CTR are the same both ways.
void TSymmetricAlgorithm::RunMode(uint8_t* data, int32_t count, bool encrypt) {
  RequireKey();
  if (count <= 0) return;
  const int32_t b = blockSize_;
  const int32_t blocks = count / b, n = count % b;
  uint8_t* tail = data + static_cast<size_t>(blocks) * b;
  switch (mode_) {
    case ModeECB:
      for (int32_t i = 0; i < blocks; ++i) {
        if (encrypt)
          EncryptBlock(data, i * blockWords_, 0);
        else
          DecryptBlock(data, i * blockWords_, 0);
      }
      if (n > 0) {
        std::memcpy(workBlock_.data(), tail, static_cast<size_t>(n));
        EncryptBlock(workBlock_.data(), 0, n);
        std::memcpy(tail, workBlock_.data(), static_cast<size_t>(n));
      }
      break;
    case ModeCBC: {
      uint8_t saved[64];  // the largest block of any cipher
      for (int32_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + static_cast<size_t>(i) * b;
        if (encrypt) {
          XorWords(p, 0, chain_.data(), b);
          EncryptBlock(data, i * blockWords_, 0);
          std::memcpy(chain_.data(), p, static_cast<size_t>(b));
        } else {
          std::memcpy(saved, p, static_cast<size_t>(b));
          DecryptBlock(data, i * blockWords_, 0);
          XorWords(p, 0, chain_.data(), b);
          std::memcpy(chain_.data(), saved, static_cast<size_t>(b));
        }
      }
      if (n > 0) {
        XorKeystreamTail(tail, n, chain_);
        XorWords(chain_.data(), 0, workBlock_.data(), b);
      }
      break;
    }
    case ModeCTR:
      for (int32_t i = 0; i <= blocks; ++i) {
        const int32_t len = i < blocks ? b : n;
        if (len == 0) break;
        XorKeystreamTail(data + static_cast<size_t>(i) * b, len, iv_);
        IncrementCounter();
      }
      break;
    default:
      throw Exception(std::string(JxErrorMessage(seCipherNotSupported)));
  }
}

}  // namespace zq
