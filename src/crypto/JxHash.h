// The message digests: MD2, MD4, MD5, SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512, SHA-512/256 and BLAKE2b (unkeyed, digest size 1..64 bytes).
//
// Invariants: every object is ready after construction; whole blocks are
// compressed straight from the caller's memory and only partial head and
// tail bytes are buffered; nothing allocates except HashFinal's result.
// Message lengths are counted in 64 bits (MD2 needs only the count modulo
// 16), so messages of 4 GiB and more get their standard digests.
#pragma once

#include <cstdint>

#include "crypto/JxHashAlgorithm.h"

namespace zq {

class THash_MD2 : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "THash_MD2";
  static constexpr int32_t kHashSize = 16;
  THash_MD2() { Initialize(); }
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 private:
  void Compress(const uint8_t* blocks, size_t count);
  uint32_t byteCount_ = 0;
  uint8_t blockBuffer_[16];
  uint8_t checksum_[16];
  uint8_t x_[48];
};

// The 64-byte-block family: MD4 here, MD5 and the SHA-1/SHA-2 (256) classes
// replace the compression and, for the SHA classes, the big-endian finish.
class THash_MD4 : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "THash_MD4";
  static constexpr int32_t kHashSize = 16;
  THash_MD4() { THash_MD4::Initialize(); }
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void HashFinalTo(uint8_t* out) override;
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 protected:
  // Compresses count consecutive 64-byte blocks into digest_.
  virtual void Transform(const uint8_t* blocks, size_t count);
  // Pads, compresses the last block(s) and leaves the digest bytes at the
  // start of digest_.
  virtual void Finish();
  // The common padding of the family; the length goes in big- or
  // little-endian order.
  void PadAndCompress(bool bigEndianLength);

  uint64_t byteCount_ = 0;  // 64 bits: messages of 4 GiB and more keep a true length
  uint8_t blockBuffer_[64];
  uint32_t digest_[8];
};

class THash_MD5 : public THash_MD4 {
 public:
  static constexpr const char* kClassName = "THash_MD5";
  const char* ClassName() const override { return kClassName; }

 protected:
  void Transform(const uint8_t* blocks, size_t count) override;
};

// The big-endian finish shared by SHA-1 and SHA-224/256; never used alone.
class THash_SHA : public THash_MD4 {
 public:
  static constexpr const char* kClassName = "THash_SHA";
  const char* ClassName() const override { return kClassName; }

 protected:
  THash_SHA() = default;
  void Finish() override;
};

class THash_SHA1 : public THash_SHA {
 public:
  static constexpr const char* kClassName = "THash_SHA1";
  static constexpr int32_t kHashSize = 20;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 protected:
  void Transform(const uint8_t* blocks, size_t count) override;
};

class THash_SHA2_256 : public THash_SHA {
 public:
  static constexpr const char* kClassName = "THash_SHA2_256";
  static constexpr int32_t kHashSize = 32;
  THash_SHA2_256() { THash_SHA2_256::Initialize(); }
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 protected:
  void Transform(const uint8_t* blocks, size_t count) override;
};

class THash_SHA2_224 : public THash_SHA2_256 {
 public:
  static constexpr const char* kClassName = "THash_SHA2_224";
  static constexpr int32_t kHashSize = 28;
  THash_SHA2_224() { THash_SHA2_224::Initialize(); }
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }
};

class THash_SHA2_512 : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "THash_SHA2_512";
  static constexpr int32_t kHashSize = 64;
  THash_SHA2_512() { THash_SHA2_512::Initialize(); }
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void HashFinalTo(uint8_t* out) override;
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 protected:
  void Transform(const uint8_t* blocks, size_t count);
  void LoadInitialValue(const uint64_t (&iv)[8]);

  uint8_t blockBuffer_[128];
  uint64_t digest_[8];
  uint64_t byteCount_ = 0;
};

class THash_SHA2_384 : public THash_SHA2_512 {
 public:
  static constexpr const char* kClassName = "THash_SHA2_384";
  static constexpr int32_t kHashSize = 48;
  THash_SHA2_384() { THash_SHA2_384::Initialize(); }
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }
};

// SHA-512/256 (FIPS 180-4): SHA-512 from its own initial value, cut to 32
// bytes. Its HMAC pads keys to SHA-512's 128-byte block, as every other
// implementation does, not to the 64 bytes the digest length would pick.
class THash_SHA2_512_256 : public THash_SHA2_512 {
 public:
  static constexpr const char* kClassName = "THash_SHA2_512_256";
  static constexpr int32_t kHashSize = 32;
  THash_SHA2_512_256() { THash_SHA2_512_256::Initialize(); }
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }
  int32_t HMACBlockSize() override { return 128; }
};

class THash_Blake2b : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "THash_Blake2b";
  static constexpr int32_t kHashSize = 64;
  THash_Blake2b();
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

  // Output length in bytes, 1..64 (else "Invalid input arguments"); starts a
  // new message.
  void SetDigestSize(int32_t value);
  int32_t DigestSize() const { return digestSize_; }

 private:
  void Compress(const uint8_t* block, uint64_t counter, bool last);

  int32_t digestSize_ = 64;
  uint64_t byteCount_ = 0;
  uint8_t blockBuffer_[128];
  uint64_t h_[8];
  uint64_t iv_[8];
};

}  // namespace zq
