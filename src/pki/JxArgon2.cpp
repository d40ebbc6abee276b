// Argon2 after RFC 9106: H0 and the variable-length hash H' over BLAKE2b,
// the compression G (BLAKE2b's mixing with the 2 lo(a) lo(b) term, over the
// rows and then the columns of a 1024-byte block), the index mapping of
// section 3.4.1.2 and the address blocks of the data-independent variants.
#include "pki/JxArgon2.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "crypto/JxBigInteger.h"
#include "crypto/JxHash.h"
#include "pki/JxSecrets.h"
#include "support/ByteIO.h"
#include "support/CLRClasses.h"

namespace zq {

namespace {

// Computes an Argon2 hash in three stages. The parameters and inputs are hashed into H0, which
// seeds the first two blocks of each lane; the passes then fill the memory matrix block by block,
// each new block compressed from its predecessor and a pseudo-randomly chosen earlier one; finally
// the last blocks of the lanes are XORed and stretched to the requested length. Lanes are handled
// one after another, but slice by slice, because a block may refer to other lanes only in segments
// that are already finished. The fill order is therefore part of the result, not a matter of
// speed.
constexpr int kWords = 128;  // 64-bit words per 1024-byte block
constexpr size_t kBlockBytes = 1024;
constexpr int kSlices = 4;
constexpr uint32_t kVersion = 0x13;

struct alignas(64) TBlock {
  uint64_t w[kWords];
};

// n must stay between 1 and 63: a shift by 64 would be undefined.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Sums wrap modulo 2^64, while the product takes only the low 32 bits of each operand. For a = 3
// and b = 5 the result is 3 + 5 + 2 * 15 = 38.
inline uint64_t BlaMka(uint64_t a, uint64_t b) {
  return a + b + 2 * static_cast<uint64_t>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b);
}

inline void GB(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = BlaMka(a, b);
  d = Rotr(d ^ a, 32);
  c = BlaMka(c, d);
  b = Rotr(b ^ c, 24);
  a = BlaMka(a, b);
  d = Rotr(d ^ a, 16);
  c = BlaMka(c, d);
  b = Rotr(b ^ c, 63);
}

// The permutation P on sixteen words given by their places in the block.
inline void Permute(uint64_t* w, const int (&at)[16]) {
  uint64_t v[16];
  for (int k = 0; k < 16; ++k) v[k] = w[at[k]];
  // The first four calls mix the columns of the 4 x 4 word matrix; the next four mix its
  // diagonals, so that every word can influence the others.
  GB(v[0], v[4], v[8], v[12]);
  GB(v[1], v[5], v[9], v[13]);
  GB(v[2], v[6], v[10], v[14]);
  GB(v[3], v[7], v[11], v[15]);
  GB(v[0], v[5], v[10], v[15]);
  GB(v[1], v[6], v[11], v[12]);
  GB(v[2], v[7], v[8], v[13]);
  GB(v[3], v[4], v[9], v[14]);
  for (int k = 0; k < 16; ++k) w[at[k]] = v[k];
}

// Word places for the two rounds of Compress, worked out once. Row 1 is words 16 to 31; column 1
// takes a pair of neighbouring words from each row: 2, 3, 18, 19 and so on up to 114, 115.
struct TPermutationPlaces {
  int rows[8][16];
  int columns[8][16];
  TPermutationPlaces() {
    for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 16; ++k) {
        rows[i][k] = 16 * i + k;
        columns[i][k] = 16 * (k / 2) + 2 * i + (k % 2);
      }
  }
};
const TPermutationPlaces kPlaces;

// out := G(x, y), or out ^= G(x, y) when xorInto (passes after the first).
void Compress(TBlock& out, const TBlock& x, const TBlock& y, bool xorInto) {
  // Both inputs are read into r before out is written, so out may be the same block as x or y; the
  // address generation relies on this. r is kept unpermuted because it is XORed back in at the
  // end.
  TBlock r, q;
  for (int k = 0; k < kWords; ++k) r.w[k] = x.w[k] ^ y.w[k];
  q = r;
  for (int i = 0; i < 8; ++i) Permute(q.w, kPlaces.rows[i]);
  for (int i = 0; i < 8; ++i) Permute(q.w, kPlaces.columns[i]);
  if (xorInto) {
    for (int k = 0; k < kWords; ++k) out.w[k] ^= q.w[k] ^ r.w[k];
  } else {
    for (int k = 0; k < kWords; ++k) out.w[k] = q.w[k] ^ r.w[k];
  }
}

void PutLE32(ByteWriter& w, size_t v) { w.U32LE(static_cast<uint32_t>(v)); }

// H'(T, X): BLAKE2b-T of LE32(T) || X for T <= 64, else the chain of
// BLAKE2b-512 digests of which all but the last give their first 32 bytes.
TBytes VariableHash(size_t length, const TBytes& input) {
  THash_Blake2b h;
  ByteWriter prefixed(input.size() + 4);
  PutLE32(prefixed, length);
  prefixed.Bytes(input.data(), input.size());
  TBytes message = prefixed.Take();
  TWipeGuard wipeMessage{&message};
  if (length <= 64) {
    h.SetDigestSize(static_cast<int32_t>(length));
    return h.ComputeHash(message);
  }
  // r = ceil(T / 32) - 2 digests give 32 bytes each, then one of T - 32 r.
  const size_t r = (length + 31) / 32 - 2;
  TBytes out;
  out.reserve(length);
  TBytes v = h.ComputeHash(message);
  TWipeGuard wipeV{&v};
  // The chain hashes the full 64-byte digest each time, though only its first half is output. At i
  // == r the loop stops with v still holding the digest that the final, shorter hash needs. For a
  // length of 100, r is 2: two halves give 64 bytes and the last digest 36. For a 1024-byte block,
  // r is 30 and the last digest is 64 bytes.
  for (size_t i = 1; i <= r; ++i) {
    out.insert(out.end(), v.begin(), v.begin() + 32);
    if (i == r) break;
    TBytes next = h.ComputeHash(v);
    WipeBytes(v);
    v = std::move(next);
  }
  THash_Blake2b last;
  last.SetDigestSize(static_cast<int32_t>(length - 32 * r));
  TBytes tail = last.ComputeHash(v);
  out.insert(out.end(), tail.begin(), tail.end());
  WipeBytes(tail);
  return out;
}

// The memory matrix: lanes x q blocks in one allocation, wiped when freed.
class TArgon2Memory {
 public:
  explicit TArgon2Memory(size_t blocks) : count_(blocks) {
    try {
      // The blocks start uninitialised. That is sound because pass 0 overwrites instead of XORing
      // and refers only to blocks already written.
      blocks_ = new TBlock[blocks];
    } catch (const std::bad_alloc&) {
      throw InvalidOperationException("Not enough memory for the Argon2 parameters");
    }
  }
  ~TArgon2Memory() {
    WipeMemory(blocks_, count_ * sizeof(TBlock));
    delete[] blocks_;
  }
  TArgon2Memory(const TArgon2Memory&) = delete;
  TArgon2Memory& operator=(const TArgon2Memory&) = delete;
  TBlock& operator[](size_t i) { return blocks_[i]; }

 private:
  TBlock* blocks_ = nullptr;
  size_t count_;
};

// Expects 1024 bytes, and reads them as little-endian words whatever the host's byte order.
void BlockFromBytes(TBlock& b, const TBytes& bytes) {
  ByteReader r(bytes.data(), bytes.size());
  for (int k = 0; k < kWords; ++k) b.w[k] = r.U64LE();
}

}  // namespace

TArgon2::~TArgon2() {
  WipeBytes(Salt);
  WipeBytes(secret_);
  WipeBytes(associatedData_);
}

void TArgon2::Hash(std::string_view password, TBytes& result) {
  TBytes bytes(password.begin(), password.end());
  TWipeGuard wipe{&bytes};
  HashBytes(bytes, result);
}

// Refused parameters throw before result is touched; on success its old content is wiped and
// replaced.
void TArgon2::HashBytes(const TBytes& password, TBytes& result) {
  // Checks first: nothing is allocated for parameters that are refused.
  if (hashLength_ > TArgon2Limits::MaxHashLength)
    throw InvalidOperationException("Current implementation of Argon2 only supports generating up to 1024 bytes");
  if (hashLength_ < 4) throw InvalidOperationException("Argon2 requires a hash length of at least 4 bytes");
  if (Iterations < 1) throw InvalidOperationException("Cannot perform an Argon2 Hash with out at least 1 iteration");
  if (MemorySize < 4) throw InvalidOperationException("Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)");
  if (DegreeOfParallelism < 1)
    throw InvalidOperationException("Argon2 requires at least 1 thread (DegreeOfParallelism)");
  if (MemorySize > TArgon2Limits::MaxMemorySizeKiB || Iterations > TArgon2Limits::MaxIterations ||
      DegreeOfParallelism > TArgon2Limits::MaxDegreeOfParallelism)
    throw InvalidOperationException(
        Format("Argon2 parameters beyond the limits of this library (memory %d KiB, %d passes, %d lanes; at "
               "most %d KiB, %d passes, %d lanes)",
               {MemorySize, Iterations, DegreeOfParallelism, TArgon2Limits::MaxMemorySizeKiB,
                TArgon2Limits::MaxIterations, TArgon2Limits::MaxDegreeOfParallelism}));

  const int32_t lanes = DegreeOfParallelism;
  const int32_t passes = Iterations;
  const uint32_t type = static_cast<uint32_t>(GetArgon2Type());

  // H0 over the parameters as given (m before rounding).
  ByteWriter h0in(64 + password.size() + Salt.size() + secret_.size() + associatedData_.size());
  PutLE32(h0in, static_cast<size_t>(lanes));
  PutLE32(h0in, static_cast<size_t>(hashLength_));
  PutLE32(h0in, static_cast<size_t>(MemorySize));
  PutLE32(h0in, static_cast<size_t>(passes));
  PutLE32(h0in, kVersion);
  PutLE32(h0in, type);
  // Each field is preceded by its length, so moving bytes from one field to the next changes H0.
  // An empty field still contributes its zero length.
  for (const TBytes* field : std::initializer_list<const TBytes*>{&password, &Salt, &secret_, &associatedData_}) {
    PutLE32(h0in, field->size());
    h0in.Bytes(field->data(), field->size());
  }
  TBytes h0input = h0in.Take();
  THash_Blake2b blake;
  TBytes h0 = blake.ComputeHash(h0input);
  TBytes seed, blockBytes;
  // Declared after the buffers it points to, so it is destroyed first, while they still exist,
  // also when an exception leaves the method.
  TWipeGuard wipe{&h0input, &h0, &seed, &blockBytes};

  // Rounds down to a whole number of blocks per segment: 100 KiB with 3 lanes becomes 96, so q is
  // 32 and a segment 8 blocks. Fewer than 4 blocks per lane round to 0, which the check on q
  // refuses.
  MemorySize = 4 * lanes * (MemorySize / (4 * lanes));
  const int32_t q = MemorySize / lanes;
  if (q < 4) throw InvalidOperationException("Memory should be enough to provide at least 4 blocks per DegreeOfParallelism");
  const uint32_t segment = static_cast<uint32_t>(q / kSlices);
  TArgon2Memory mem(static_cast<size_t>(MemorySize));
  auto at = [&](int32_t lane, uint32_t index) -> TBlock& { return mem[static_cast<size_t>(lane) * q + index]; };

  for (int32_t lane = 0; lane < lanes; ++lane) {
    // Blocks 0 and 1 of each lane come straight from H0; the block number and lane appended to it
    // make every seed different.
    for (uint32_t first = 0; first < 2; ++first) {
      seed = h0;
      ByteWriter w(8);
      w.U32LE(first).U32LE(static_cast<uint32_t>(lane));
      seed.insert(seed.end(), w.Buffer().begin(), w.Buffer().end());
      WipeBytes(blockBytes);
      blockBytes = VariableHash(kBlockBytes, seed);
      BlockFromBytes(at(lane, first), blockBytes);
    }
  }

  TBlock zero{}, input{}, address{};
  for (int32_t pass = 0; pass < passes; ++pass) {
    for (int32_t slice = 0; slice < kSlices; ++slice) {
      const bool independent = DataIndependent(pass, slice);
      for (int32_t lane = 0; lane < lanes; ++lane) {
        // The first segment of pass 0 skips the two seeded blocks.
        const uint32_t start = (pass == 0 && slice == 0) ? 2 : 0;
        if (independent) {
          input = zero;
          input.w[0] = static_cast<uint64_t>(pass);
          input.w[1] = static_cast<uint64_t>(lane);
          input.w[2] = static_cast<uint64_t>(slice);
          input.w[3] = static_cast<uint64_t>(MemorySize);
          input.w[4] = static_cast<uint64_t>(passes);
          input.w[5] = type;
        }
        for (uint32_t i = start; i < segment; ++i) {
          const uint32_t index = static_cast<uint32_t>(slice) * segment + i;
          // Block 0 follows the lane's last block. This happens only after pass 0, when that block
          // is already filled.
          const uint32_t prev = index == 0 ? static_cast<uint32_t>(q) - 1 : index - 1;
          uint64_t pseudo;
          if (independent) {
            // One address block serves 128 positions. The second condition is for the first
            // segment, which starts at 2 and would otherwise use an address block not yet
            // generated.
            if (i % kWords == 0 || i == start) {
              ++input.w[6];
              Compress(address, zero, input, false);
              Compress(address, zero, address, false);
            }
            pseudo = address.w[i % kWords];
          } else {
            pseudo = at(lane, prev).w[0];
          }
          const uint64_t j1 = pseudo & 0xFFFFFFFFu, j2 = pseudo >> 32;
          // In the very first slice no other lane has a finished segment, so the reference stays
          // in its own lane.
          const int32_t refLane = (pass == 0 && slice == 0) ? lane : static_cast<int32_t>(j2 % lanes);
          const bool sameLane = refLane == lane;
          uint64_t area;
          // area counts the blocks that may be referred to. In the same lane it leaves out the
          // previous block, which is already an input; in another lane it covers finished segments
          // only, less their last block when i is 0. With q = 32 and segments of 8, pass 1, slice
          // 1, i = 3 gives 32 - 8 + 3 - 1 = 26, or 24 in another lane.
          if (pass == 0) {
            area = sameLane ? index - 1 : static_cast<uint64_t>(slice) * segment - (i == 0 ? 1 : 0);
          } else {
            area = sameLane ? static_cast<uint64_t>(q) - segment + i - 1
                            : static_cast<uint64_t>(q) - segment - (i == 0 ? 1 : 0);
          }
          // Squaring favours recent blocks, and offset stays within 0 to area - 1. For area 26 and
          // j1 = 2^31, x is 2^30, y is 6 and offset is 19.
          const uint64_t x = (j1 * j1) >> 32;
          const uint64_t y = (area * x) >> 32;
          const uint64_t offset = area - 1 - y;
          // After pass 0 the window begins with the oldest segment, the one after the current. In
          // slice 1 that is position 16, so an offset of 19 wraps to (16 + 19) % 32 = 3. For the
          // last slice the next segment is the first, hence 0.
          const uint64_t startPos = (pass == 0 || slice == kSlices - 1) ? 0 : static_cast<uint64_t>(slice + 1) * segment;
          const uint32_t ref = static_cast<uint32_t>((startPos + offset) % static_cast<uint64_t>(q));
          Compress(at(lane, index), at(lane, prev), at(refLane, ref), pass != 0);
        }
      }
    }
  }
  WipeMemory(&address, sizeof(address));

  // Works on a copy, folding in the last block of every lane, so the result depends on all of
  // them.
  TBlock c = at(0, static_cast<uint32_t>(q) - 1);
  for (int32_t lane = 1; lane < lanes; ++lane)
    for (int k = 0; k < kWords; ++k) c.w[k] ^= at(lane, static_cast<uint32_t>(q) - 1).w[k];
  ByteWriter cw(kBlockBytes);
  for (int k = 0; k < kWords; ++k) cw.U64LE(c.w[k]);
  WipeMemory(&c, sizeof(c));
  WipeBytes(blockBytes);
  blockBytes = cw.Take();
  WipeBytes(result);
  result = VariableHash(static_cast<size_t>(hashLength_), blockBytes);
}

}  // namespace zq
