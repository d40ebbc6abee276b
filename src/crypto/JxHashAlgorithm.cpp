// The one-call and block operations of the digest base; the digests
// themselves live in JxHash.
#include "crypto/JxHashAlgorithm.h"

#include <cstring>

#include "support/CLRClasses.h"

namespace zq {

namespace {
// Drives a digest through its virtual HashCore, HashFinal and Initialize. The array forms check
// their range before any byte is fed, so a rejected call leaves the running message as it was.
// One-call digests restart the object afterwards but not beforehand, so bytes already fed through
// TransformBlock become part of their result.
void CheckHashRange(size_t size, int32_t offset, int32_t count) {
  if (count > 0) CheckArrayRange(size, offset, count);
}
}  // namespace

void THashAlgorithm::TransformBlock(const uint8_t* buffer, int32_t offset, int32_t count) {
  state_ = 1;
  HashCore(buffer, offset, count);
}

void THashAlgorithm::TransformBlock(const TBytes& buffer, int32_t offset, int32_t count) {
  CheckHashRange(buffer.size(), offset, count);
  TransformBlock(buffer.data(), offset, count);
}

int32_t THashAlgorithm::TransformBlockTo(const uint8_t* input, int32_t inputOffset, int32_t inputCount,
                                         uint8_t* output, int32_t outputOffset) {
  // Hashing comes before the copy because output may overlap input, and the copy could then
  // overwrite bytes not yet hashed.
  state_ = 1;
  HashCore(input, inputOffset, inputCount);
  if (output != nullptr && inputCount > 0 && (output != input || outputOffset != inputOffset))
    std::memmove(output + outputOffset, input + inputOffset, static_cast<size_t>(inputCount));
  return inputCount;
}

void THashAlgorithm::TransformFinalBlock(const uint8_t* buffer, int32_t offset, int32_t count) {
  HashCore(buffer, offset, count);
  hashValue_ = HashFinal();
  state_ = 0;
}

void THashAlgorithm::TransformFinalBlock(const TBytes& buffer, int32_t offset, int32_t count) {
  CheckHashRange(buffer.size(), offset, count);
  TransformFinalBlock(buffer.data(), offset, count);
}

TBytes THashAlgorithm::ComputeHash(const TBytes& data) {
  return ComputeHashBuffer(data.data(), data.size());
}

TBytes THashAlgorithm::ComputeHashRange(const TBytes& data, int32_t offset, int32_t count) {
  CheckHashRange(data.size(), offset, count);
  HashCore(data.data(), offset, count);
  hashValue_ = HashFinal();
  Initialize();
  return hashValue_;
}

TBytes THashAlgorithm::ComputeHashBuffer(const void* data, size_t count) {
  // Messages beyond the 32-bit count of HashCore go in pieces.
  const auto* p = static_cast<const uint8_t*>(data);
  // A piece of 2^30 bytes fits int32_t and is a multiple of the 64- and 128-byte blocks; 2.5 GiB
  // goes as 1, 1 and 0.5 GiB.
  constexpr size_t kPiece = size_t{1} << 30;
  do {
    const size_t n = count < kPiece ? count : kPiece;
    HashCore(p, 0, static_cast<int32_t>(n));
    p += n;
    count -= n;
  } while (count > 0);
  hashValue_ = HashFinal();
  Initialize();
  return hashValue_;
}

// Default for classes without a direct version: it goes through a temporary array and leaves
// HashValue() at the previous digest.
void THashAlgorithm::HashFinalTo(uint8_t* out) {
  const TBytes d = HashFinal();
  if (!d.empty()) std::memcpy(out, d.data(), d.size());
}

}  // namespace zq
