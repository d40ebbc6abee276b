// Keyed digests: TKeyedHashAlgorithm (a digest with a key) and THMAC, HMAC
// (RFC 2104) over any digest class; PBKDF2 (RFC 8018) over HMAC.
//
// Invariants: the pads are computed once from the key at construction and
// kept for the object's life; Initialize starts a new message under the same
// key. The inner digest object computes both passes. Key and pads are
// overwritten with zeros when the object goes.
#pragma once

#include "crypto/JxHashAlgorithm.h"

namespace zq {

class TKeyedHashAlgorithm : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "TKeyedHashAlgorithm";
  const char* ClassName() const override { return kClassName; }
  const TBytes& Key() const { return keyValue_; }

 protected:
  TKeyedHashAlgorithm() = default;
  TBytes keyValue_;
};

class THMAC : public TKeyedHashAlgorithm {
 public:
  static constexpr const char* kClassName = "THMAC";

  // Raises "Invalid input arguments" without a digest class.
  THMAC(THashClass hashClass, const TBytes& key);
  ~THMAC() override;

  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void HashFinalTo(uint8_t* out) override;
  int32_t GetHashSize() override { return innerHash_->GetHashSize(); }
  void Initialize() override;
  const char* ClassName() const override { return kClassName; }

  int32_t BlockSize() const { return blockSize_; }
  THashAlgorithm& InnerHash() const { return *innerHash_; }

 private:
  TRef<THashAlgorithm> innerHash_;
  bool innerStarted_ = false;
  TBytes iPad_;
  TBytes oPad_;
  int32_t blockSize_ = 64;
};

// PBKDF2 with HMAC over hashClass: length bytes from password and salt.
TBytes Pbkdf2(THashClass hashClass, const TBytes& password, const TBytes& salt, int32_t iterations, size_t length);

}  // namespace zq
