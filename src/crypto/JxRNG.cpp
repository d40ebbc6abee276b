// The random generators: LCG base, 128-bit LFSR, Blowfish whitening and the
// process-wide instances.
#include "crypto/JxRNG.h"

#include <cstring>
#include <new>

#include "crypto/JxSystemRandom.h"
#include "crypto/JxWordHelpers.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// LFSR sizes in bits with their feedback taps.
struct LfsrSize {
  uint16_t bits;
  uint8_t tap;
};
// Rows ascend by size, and the downward scan in InitGenerator depends on that: the first row it
// meets with at most 128 bits is the largest such one, row 9.
const LfsrSize kLfsrSizes[34] = {
    {32, 0xF5},   {40, 0x9C},   {48, 0xED},   {56, 0xA9},   {64, 0xD8},   {72, 0xFA},   {80, 0xF5},
    {96, 0xBB},   {120, 0xE7},  {128, 0xE1},  {144, 0xA9},  {152, 0xB2},  {160, 0xB4},  {176, 0xBD},
    {200, 0xB4},  {216, 0xD1},  {304, 0xFC},  {320, 0xD8},  {336, 0xC9},  {352, 0xBD},  {400, 0xB4},
    {408, 0xFA},  {440, 0xD8},  {480, 0xBB},  {488, 0xD8},  {504, 0xFA},  {536, 0x95},  {672, 0xF6},
    {712, 0x9C},  {728, 0xB8},  {824, 0xFC},  {1128, 0xD1}, {1232, 0xF3}, {2032, 0xA3}};

uint32_t SystemSeed32() {
  uint32_t v;
  SystemRandomBytes(&v, sizeof v);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- TJxRandom

TJxRandom::TJxRandom(NoStart) : whitener_(std::make_unique<TCipher_Blowfish>()) {
  // Key and IV are drawn once here and kept for the generator's life. They must exist before the
  // first Seed, because seeding ends in Whiten.
  whitener_->GenerateKey();
  whitener_->GenerateIV();
}

// During a base constructor virtual calls reach the base versions, so these two start TJxRandom's
// own state. A derived class therefore goes through NoStart and repeats both calls in its own
// constructor.
TJxRandom::TJxRandom() : TJxRandom(NoStart{}) {
  InitGenerator();
  Seed(nullptr, 0, -1);
}

TJxRandom::~TJxRandom() {
  TJxRandom::Seed(nullptr, 0, 0);
  SecureZero(&seedValue_, sizeof seedValue_);
}

void TJxRandom::RenewInChild() {
  // The old lock was taken before the fork by the thread that is the child's
  // only one, under another thread id: it cannot be released here, only
  // replaced (the standard library's mutexes own nothing beyond their bytes).
  ::new (&randomLock_) std::recursive_mutex();
  // The call is virtual, so an LFSR generator mixes fresh system bytes into the register it
  // inherited from the parent. The lock must already be replaced, since Seed takes it.
  Seed(nullptr, 0, -1);
}

int32_t TJxRandom::TotalBytes() const {
  std::lock_guard<std::recursive_mutex> guard(randomLock_);
  return totalBytes_;
}

void TJxRandom::Whiten(void* buffer, int32_t count) {
  if (whitener_) whitener_->EncryptAndReset(buffer, count);
}

void TJxRandom::Seed(const uint8_t* data, int32_t offset, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(randomLock_);
  if (count > 0 && data != nullptr) {
    uint32_t sum = 0;
    // Bytes are added as little-endian 32-bit words, modulo 2^32, so input past the fourth byte
    // still counts: 01 02 03 04 05 gives 0x04030201 + 5 = 0x04030206.
    for (int32_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(data[offset + i]) << (8 * (i % 4));
    seedValue_ = sum;
  } else if (count < 0) {
    seedValue_ = SystemSeed32();
  } else {
    seedValue_ = defaultSeed_;
  }
  uint8_t b[4];
  WriteUInt32LE(seedValue_, b, 0);
  Whiten(b, 4);
  seedValue_ = ReadUInt32LE(b, 0);
}

void TJxRandom::Random(void* buffer, int32_t count) {
  if (count < 1 || buffer == nullptr) return;
  // Cleared so that whatever the caller left in the buffer cannot influence the output.
  std::memset(buffer, 0, static_cast<size_t>(count));
  std::lock_guard<std::recursive_mutex> guard(randomLock_);
  // The returned value becomes the state for the next call, which is how successive calls continue
  // the sequence.
  seedValue_ = LcgScramble(seedValue_, buffer, count);
  AddTotal(count);
  Whiten(buffer, count);
}

// ---------------------------------------------------------------- TJxRandomLFSR

TJxRandomLFSR::TJxRandomLFSR() : TJxRandom(NoStart{}) {
  InitGenerator();
  Seed(nullptr, 0, -1);
}

TJxRandomLFSR::~TJxRandomLFSR() {
  // Runs while the base part is still alive, since this Seed needs its lock and whitener.
  TJxRandomLFSR::Seed(nullptr, 0, 0);
  SecureZero(register_, sizeof register_);
  registerIndex_ = 0;
}

// The base leaves registerBits_ at 32, so the first call selects a row; once 128 is set, further
// calls change nothing.
void TJxRandomLFSR::InitGenerator() {
  if (registerBits_ == 128) return;
  int row = 9;
  for (int i = 33; i >= 0; --i)
    if (kLfsrSizes[i].bits <= 128) {
      row = i;
      break;
    }
  SelectSize(row);
}

// The size must be set before seeding, because Seed wraps its input at registerBits_ / 8 bytes.
// The default seeding here is only a starting state; the constructor mixes system bytes into it
// afterwards.
void TJxRandomLFSR::SelectSize(int row) {
  registerBits_ = kLfsrSizes[row].bits;
  sizeMask_ = registerBits_ / 8 - 1;
  BuildFeedback(kLfsrSizes[row].tap);
  Seed(nullptr, 0, 0);
}

// Reverses the tap's bits, then tabulates the carry-less product of every byte with the result.
// Tap 0xE1 becomes 0x87, so feedback_[1] is 0x0087, feedback_[2] is 0x010E and feedback_[0x80] is
// 0x4380. A product has at most 15 bits and fits the uint16_t.
void TJxRandomLFSR::BuildFeedback(uint8_t tap) {
  uint8_t r = 0;
  for (int b = 0; b < 8; ++b)
    if (tap & (1u << b)) r |= static_cast<uint8_t>(0x80u >> b);
  for (unsigned n = 0; n < 256; ++n) {
    uint16_t t = 0;
    unsigned c = n;
    for (int k = 0; k < 8; ++k) {
      t = static_cast<uint16_t>(t << 1);
      if (c & 0x80u) t ^= r;
      c <<= 1;
    }
    feedback_[n] = t;
  }
}

// Each step emits the byte at i, replaces it with the low half of its table entry and folds the
// high half into the slot before, with slot 0 wrapping to 15. For 0x80 the slot stays 0x80 and its
// neighbour is XORed with 0x43. Only the first 16 bytes of register_ take part, and the saved
// index lets the next call carry on.
void TJxRandomLFSR::Generate128(uint8_t* buffer, int32_t count) {
  int32_t i = registerIndex_;
  for (int32_t k = count - 1; k >= 0; --k) {
    const uint8_t v = register_[i];
    buffer[k] = v;
    const uint16_t t = feedback_[v];
    register_[i] = static_cast<uint8_t>(t);
    register_[(i - 1) & 15] ^= static_cast<uint8_t>(t >> 8);
    i = (i + 1) & 15;
  }
  registerIndex_ = i;
}

void TJxRandomLFSR::Seed(const uint8_t* data, int32_t offset, int32_t count) {
  std::lock_guard<std::recursive_mutex> guard(randomLock_);
  registerIndex_ = 0;
  if (count > 0 && data != nullptr) {
    std::memset(register_, 0, sizeof register_);
    const int32_t size = registerBits_ / 8;
    // Longer input wraps and is added modulo 256: with a 16-byte register, data byte 16 lands on
    // top of byte 0.
    for (int32_t i = 0; i < count; ++i) register_[i % size] = static_cast<uint8_t>(register_[i % size] + data[offset + i]);
  } else if (count < 0) {
    // The register's present content mixed with fresh operating-system bytes.
    uint8_t fresh[sizeof register_];
    SystemRandomBytes(fresh, sizeof fresh);
    XorWords(register_, 0, fresh, sizeof fresh);
    SecureZero(fresh, sizeof fresh);
    LcgScramble(SystemSeed32(), register_, sizeof register_);
  } else {
    std::memset(register_, 0, sizeof register_);
  }
  // Runs after each branch, including those that clear the register. A register left at zero would
  // emit nothing but zeros, because feedback_[0] is 0.
  LcgScramble(defaultSeed_, register_, sizeof register_);
  Whiten(register_, sizeof register_);
}

void TJxRandomLFSR::Random(void* buffer, int32_t count) {
  if (count < 1 || buffer == nullptr) return;
  // Held through Whiten as well, since the cipher object is shared by all callers of this
  // generator just as the register is.
  std::lock_guard<std::recursive_mutex> guard(randomLock_);
  Generate128(static_cast<uint8_t*>(buffer), count);
  Whiten(buffer, count);
  AddTotal(count);
}

// ---------------------------------------------------------------- process-wide

namespace {
// The fork steps are TJxRandom methods that IJxRandom lacks, hence the second pointer. It owns
// nothing and is valid only while Ref holds the object.
struct TSlot {
  TRef<IJxRandom> Ref;
  TJxRandom* Generator = nullptr;  // the object behind Ref
};
std::mutex gGeneratorsLock;
TSlot gJxRandom;
TSlot gZqRandom;

// Creation happens under the lock, so threads racing for the first use get the same generator. The
// caller receives its own counted reference and may keep it past FinalizeRandomGenerators.
TRef<IJxRandom> Obtain(TSlot& slot) {
  std::lock_guard<std::mutex> guard(gGeneratorsLock);
  if (!slot.Ref) {
    slot.Generator = new TJxRandomLFSR();
    slot.Ref = TRef<IJxRandom>(slot.Generator);
  }
  return slot.Ref;
}

// Around fork(), under gGeneratorsLock (an earlier rank), so the slots
// stand still.
template <void (TJxRandom::*Step)()>
void ForEachGenerator() {
  for (TSlot* slot : {&gJxRandom, &gZqRandom})
    if (slot->Ref) (slot->Generator->*Step)();
}

const TProcessLockEntry kSlotsLockEntry(gGeneratorsLock, TProcessLockRank::RandomGeneratorSlots);
const TProcessLockEntry kGeneratorSteps(TProcessLockRank::RandomGenerators,
                                        TForkSteps{&ForEachGenerator<&TJxRandom::HoldForFork>,
                                                   &ForEachGenerator<&TJxRandom::ReleaseAfterFork>,
                                                   &ForEachGenerator<&TJxRandom::RenewInChild>});
}  // namespace

void InitializeRandomGenerators() {
  Obtain(gJxRandom);
  Obtain(gZqRandom);
}

void FinalizeRandomGenerators() {
  // The references are moved out under the lock but dropped after the block ends, so a generator's
  // destructor does not run while gGeneratorsLock is held. A later accessor call finds an empty
  // slot and creates a new generator.
  TRef<IJxRandom> jx, zq;
  {
    std::lock_guard<std::mutex> guard(gGeneratorsLock);
    jx.swap(gJxRandom.Ref);
    zq.swap(gZqRandom.Ref);
    gJxRandom.Generator = gZqRandom.Generator = nullptr;
  }
}

TRef<IJxRandom> JxRandomGenerator() { return Obtain(gJxRandom); }
TRef<IJxRandom> ZqRandomGenerator() { return Obtain(gZqRandom); }

}  // namespace zq
