// Argon2 (RFC 9106, version 0x13): the memory-hard password hash behind
// PuTTY's version 3 key files. TArgon2d takes its reference indexes from the
// data (the first word of the previous block), TArgon2i from address blocks
// computed from the position alone, TArgon2id like TArgon2i in the first
// half of the first pass and like TArgon2d after it.
//
// Invariants: Hash checks every parameter before it allocates anything:
// the RFC's minimums, and the ceilings of TArgon2Limits, so that parameters
// read from a file cannot make it take unbounded memory or time. The lanes
// are filled one after another on the calling thread. The memory matrix,
// H0 and the final block hold password-derived data and are wiped before
// they are freed; so are the password copies of the object (salt, secret
// and associated data are wiped with it).
#pragma once

#include <cstdint>
#include <string_view>

#include "support/SysUtils.h"

namespace zq {

// The largest parameters any Argon2 hash of this library accepts, whoever
// supplies them (key files included).
struct TArgon2Limits {
  static constexpr int32_t MaxMemorySizeKiB = 1 << 20;  // 1 GiB
  static constexpr int32_t MaxIterations = 1000;
  static constexpr int32_t MaxDegreeOfParallelism = 64;
  static constexpr int32_t MaxHashLength = 1024;
};

class TArgon2 {
 public:
  virtual ~TArgon2();
  TArgon2(const TArgon2&) = delete;
  TArgon2& operator=(const TArgon2&) = delete;

  // The type number y of RFC 9106 (0 d, 1 i, 2 id).
  virtual int32_t GetArgon2Type() const = 0;

  // Result := the hashLength-byte tag of the password (its UTF-8 bytes) or
  // of raw bytes. Raises InvalidOperationException for parameters outside
  // the RFC's range or the limits; MemorySize is stored back rounded down
  // to a multiple of 4 x DegreeOfParallelism.
  void Hash(std::string_view password, TBytes& result);
  void HashBytes(const TBytes& password, TBytes& result);

  TBytes Salt;
  int32_t DegreeOfParallelism = 0;
  int32_t MemorySize = 0;  // KiB
  int32_t Iterations = 0;

  // Secret K and associated data X: nothing in this library sets them; they
  // are here so that the published test vectors can be checked.
  void SetSecret(const TBytes& secret) { secret_ = secret; }
  void SetAssociatedData(const TBytes& data) { associatedData_ = data; }
  int32_t HashLength() const { return hashLength_; }

 protected:
  explicit TArgon2(int32_t hashLength) : hashLength_(hashLength) {}

  // Whether the segment of (pass, slice) takes its indexes from address
  // blocks (data-independent) rather than from the previous block.
  virtual bool DataIndependent(int32_t pass, int32_t slice) const = 0;

 private:
  TBytes secret_;
  TBytes associatedData_;
  int32_t hashLength_;
};

class TArgon2d : public TArgon2 {
 public:
  explicit TArgon2d(int32_t hashLength) : TArgon2(hashLength) {}
  int32_t GetArgon2Type() const override { return 0; }

 protected:
  bool DataIndependent(int32_t, int32_t) const override { return false; }
};

class TArgon2i : public TArgon2 {
 public:
  explicit TArgon2i(int32_t hashLength) : TArgon2(hashLength) {}
  int32_t GetArgon2Type() const override { return 1; }

 protected:
  bool DataIndependent(int32_t, int32_t) const override { return true; }
};

class TArgon2id : public TArgon2i {
 public:
  explicit TArgon2id(int32_t hashLength) : TArgon2i(hashLength) {}
  int32_t GetArgon2Type() const override { return 2; }

 protected:
  bool DataIndependent(int32_t pass, int32_t slice) const override { return pass == 0 && slice < 2; }
};

}  // namespace zq
