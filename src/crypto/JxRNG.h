// Random generators: TJxRandom (an LCG base holding the seeding, locking and
// whitening machinery) and TJxRandomLFSR (a 128-bit byte-oriented LFSR),
// each of whose seeds and outputs pass through Blowfish-CBC under a random
// key and IV, restarted from that IV for every call. The process-wide
// generators of the secure and the database side are reached through
// IJxRandom.
//
// Invariants: every Seed and Random holds the generator's lock for its
// whole work, so one generator serves any number of threads and concurrent
// callers get disjoint parts of the stream; a child of fork() reseeds the
// process-wide generators, so parent and child never share a stream. The
// whitening key and IV and the "no data" seed come from the operating system
// (getrandom), never from a clock. Destruction overwrites the state from the
// default seed, then zeroes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/JxCipher.h"
#include "support/RefCounted.h"
#include "support/SysUtils.h"

namespace zq {

class IJxRandom : public virtual IInterface {
 public:
  virtual void Seed(const TBytes& data) = 0;
  virtual void Random(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void Random(void* buffer, int32_t count) = 0;
};

class TJxRandom : public TInterfacedObject, public IJxRandom {
 public:
  // The default seed of every generator (restored by a Seed without data).
  static constexpr uint32_t kDefaultSeed = 0x9E3779B9u;

  TJxRandom();
  ~TJxRandom() override;

  // count > 0 with data: seeds from those bytes; count < 0: seeds from the
  // operating system's random source; count 0 or no data: the default seed.
  virtual void Seed(const uint8_t* data, int32_t offset, int32_t count);
  // Fills count bytes (nothing for count < 1).
  void Random(void* buffer, int32_t count) override;

  void Seed(const TBytes& data) override { Seed(data.data(), 0, static_cast<int32_t>(data.size())); }
  void Random(uint8_t* buffer, int32_t offset, int32_t count) override { Random(buffer + offset, count); }

  int32_t RegisterBits() const { return registerBits_; }
  int32_t TotalBytes() const;

  // For a process-wide generator around fork(): the lock is held across it,
  // released in the parent; the child gets a new lock and reseeds from the
  // operating system, so that its bytes part from the parent's.
  void HoldForFork() { randomLock_.lock(); }
  void ReleaseAfterFork() { randomLock_.unlock(); }
  void RenewInChild();

 protected:
  struct NoStart {};
  // Builds the base without choosing and seeding the generator; the derived
  // class's constructor does that with its own operations.
  explicit TJxRandom(NoStart);
  virtual void InitGenerator() { registerBits_ = 32; }
  // Encrypts the bytes in place under the whitening key, restarting from
  // the IV; caller holds the lock.
  void Whiten(void* buffer, int32_t count);
  void AddTotal(int32_t count) { totalBytes_ = static_cast<int32_t>(static_cast<uint32_t>(totalBytes_) + count); }

  mutable std::recursive_mutex randomLock_;
  int32_t registerBits_ = 32;
  const uint32_t defaultSeed_ = kDefaultSeed;

 private:
  uint32_t seedValue_ = 0;
  std::unique_ptr<TCipher_Blowfish> whitener_;
  int32_t totalBytes_ = 0;
};

class TJxRandomLFSR : public TJxRandom {
 public:
  TJxRandomLFSR();
  ~TJxRandomLFSR() override;

  void Seed(const uint8_t* data, int32_t offset, int32_t count) override;
  void Random(void* buffer, int32_t count) override;
  using TJxRandom::Random;
  using TJxRandom::Seed;

 protected:
  void InitGenerator() override;
  void SelectSize(int row);
  void BuildFeedback(uint8_t tap);
  // The 16-byte register generator: emits count bytes from the end of the
  // buffer toward its start.
  void Generate128(uint8_t* buffer, int32_t count);

  int32_t registerIndex_ = 0;
  int32_t sizeMask_ = 0;
  uint16_t feedback_[256] = {};
  uint8_t register_[256] = {};
};

// The process-wide generators of the secure side and of the database side.
// InitializeRandomGenerators creates both (start-up), FinalizeRandomGenerators
// releases them (shut-down); the accessors create a missing one on first use.
void InitializeRandomGenerators();
void FinalizeRandomGenerators();
TRef<IJxRandom> JxRandomGenerator();
TRef<IJxRandom> ZqRandomGenerator();

}  // namespace zq
