// Base of every message digest: the streaming contract (feed with HashCore,
// finish with HashFinal, restart with Initialize), the one-call ComputeHash
// operations and the reference-counted IHashTransform interface through
// which digests are handed out. Keyed digests (HMAC) build on it.
//
// Invariants: ComputeHash/ComputeHashRange leave the object ready for the
// next message; TransformFinalBlock/TransformFinalBuffer leave its running
// state spent until Initialize. HashValue holds the last finished digest and
// is never changed in place (each digest is a new array). Every path into
// HashFinal calls HashCore first, also for an empty message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/RefCounted.h"
#include "support/JxConsts.h"
#include "support/SysUtils.h"

namespace zq {

class THashAlgorithm;

// A class reference of a digest: its name, its digest length and its
// argument-less constructor (the factories create digests through it).
struct THashClassInfo {
  const char* name;
  int32_t hashSize;
  THashAlgorithm* (*create)();
  THashAlgorithm* Create() const { return create(); }
};
using THashClass = const THashClassInfo*;

// The class reference of the digest class T.
template <class T>
THashClass HashClassOf() {
  static const THashClassInfo info{T::kClassName, T::kHashSize, []() -> THashAlgorithm* { return new T(); }};
  return &info;
}

class IHashTransform : public virtual IInterface {
 public:
  virtual TBytes ComputeHash(const TBytes& data) = 0;
  virtual TBytes ComputeHash(const TBytes& data, int32_t offset, int32_t count) = 0;
  virtual int32_t GetHashSize() = 0;
};

class THashAlgorithm : public TInterfacedObject, public IHashTransform {
 public:
  static constexpr const char* kClassName = "THashAlgorithm";
  static constexpr int32_t kHashSize = 0;

  ~THashAlgorithm() override = default;

  // Feeds count bytes at buffer + offset; nothing for a null buffer or a
  // count below 1.
  virtual void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  // Finishes the message; a new array of the digest.
  virtual TBytes HashFinal() = 0;
  // Finishes the message into out (GetHashSize() bytes) without allocating
  // where the class allows it (the record layer's MACs); like HashFinal, a
  // new message needs Initialize.
  virtual void HashFinalTo(uint8_t* out);
  int32_t GetHashSize() override { return HashSize(); }
  virtual void Initialize() = 0;
  // The digest length of the class (0 for classes without a fixed one).
  virtual int32_t HashSize() const { return kHashSize; }
  virtual const char* ClassName() const { return kClassName; }
  // The block HMAC pads its key to: 128 bytes above a 32-byte digest, else 64.
  virtual int32_t HMACBlockSize() { return GetHashSize() > 32 ? 128 : 64; }

  void TransformBlock(const uint8_t* buffer, int32_t offset, int32_t count);
  // The byte-array forms raise ArgumentException for a range outside the
  // array (a count below 1 feeds nothing and is always accepted).
  void TransformBlock(const TBytes& buffer, int32_t offset, int32_t count);
  // Feeds the input and copies it to output at outputOffset unless that is
  // the input's own place; returns inputCount.
  int32_t TransformBlockTo(const uint8_t* input, int32_t inputOffset, int32_t inputCount, uint8_t* output,
                           int32_t outputOffset);
  void TransformFinalBlock(const uint8_t* buffer, int32_t offset, int32_t count);
  void TransformFinalBlock(const TBytes& buffer, int32_t offset, int32_t count);
  void TransformFinalBuffer(const uint8_t* buffer, int32_t count) { TransformFinalBlock(buffer, 0, count); }

  TBytes ComputeHash(const TBytes& data) override;
  TBytes ComputeHash(const TBytes& data, int32_t offset, int32_t count) override {
    return ComputeHashRange(data, offset, count);
  }
  TBytes ComputeHashRange(const TBytes& data, int32_t offset, int32_t count);
  // The one-call digest of raw memory.
  TBytes ComputeHashBuffer(const void* data, size_t count);

  const TBytes& HashValue() const { return hashValue_; }
  int32_t State() const { return state_; }

 protected:
  THashAlgorithm() = default;
  void SetState(int32_t state) { state_ = state; }

 private:
  TBytes hashValue_;
  int32_t state_ = 0;
};

}  // namespace zq
