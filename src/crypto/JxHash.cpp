// Compression functions and finishing of the digests. MD4, MD5 and SHA-1
// are fully unrolled with immediate round constants; SHA-256 expands its
// schedule into a local array and runs unrolled rounds, SHA-512 makes its
// schedule round by round in a window of 16 words; BLAKE2b keeps its
// working vector in locals.
#include "crypto/JxHash.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/JxHashAccel.h"
#include "crypto/JxWordHelpers.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Feeds n bytes into a block-buffered digest whose buffer holds `pending`
// bytes: completes the buffer, compresses whole blocks in place from the
// caller's memory, keeps the tail.
template <size_t B, class Compress>
inline void FeedBlocks(uint8_t* buffer, size_t pending, const uint8_t* p, size_t n, Compress&& compress) {
  // A digest that already holds pending bytes must fill that block first, because chaining works
  // on B-byte boundaries of the message, not of the caller's buffer. Precondition: pending < B.
  // With B = 64, pending = 60 and n = 200, need is 4, the buffer is compressed, 196 bytes remain,
  // three blocks go straight from the caller's memory and 4 bytes are kept.
  if (pending > 0) {
    const size_t need = B - pending;
    // The test is strict: input that exactly completes the buffer goes on to be compressed, so
    // pending is back to 0 and the callers' count modulo B stays a true measure of what the buffer
    // holds.
    if (n < need) {
      std::memcpy(buffer + pending, p, n);
      return;
    }
    std::memcpy(buffer + pending, p, need);
    compress(buffer, 1);
    p += need;
    n -= need;
  }
  // Whole blocks go to compress in one call, which spares a copy through the buffer and lets the
  // compressor loop over them itself. The buffer is empty or already consumed here, so order is
  // kept.
  const size_t blocks = n / B;
  if (blocks > 0) {
    compress(p, blocks);
    p += blocks * B;
    n -= blocks * B;
  }
  // The tail starts at buffer[0] and is shorter than B. Bytes behind it are stale and are
  // overwritten by later input or by the padding, so the finishing code has to clear what it does
  // not fill.
  if (n > 0) std::memcpy(buffer, p, n);
}

// MD2's substitution table, a permutation of the 256 byte values. It is indexed by running bytes,
// so indices must stay in 0 to 255.
const uint8_t kMD2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

// The starting states of SHA-256 and SHA-512 are related: these words are the upper halves of the
// entries of kSHA512Init, in the same order.
const uint32_t kSHA256Init[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// These words are the lower halves of the kSHA384Init entries. SHA-224 differs from SHA-256 in
// this start value and in the shorter output, not in its rounds.
const uint32_t kSHA224Init[8] = {0xC1059ED8u, 0x367CD507u, 0x3070DD17u, 0xF70E5939u, 0xFFC00B31u, 0x68581511u, 0x64F98FA7u, 0xBEFA4FA4u};
// Used twice in this file: as the start state of SHA-512 and, through the BLAKE2b constructor, as
// the iv_ of BLAKE2b.
const uint64_t kSHA512Init[8] = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull, 0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};
const uint64_t kSHA384Init[8] = {0xCBBB9D5DC1059ED8ull, 0x629A292A367CD507ull, 0x9159015A3070DD17ull, 0x152FECD8F70E5939ull, 0x67332667FFC00B31ull, 0x8EB44A8768581511ull, 0xDB0C2E0D64F98FA7ull, 0x47B5481DBEFA4FA4ull};
const uint64_t kSHA512_256Init[8] = {0x22312194FC2BF72Cull, 0x9F555FA3C84C64C2ull, 0x2393B86B6F53B151ull,
                                     0x963877195940EABDull, 0x96283EE2A88EFFE3ull, 0xBE5E1E2553863992ull,
                                     0x2B0199FC2C85B8AAull, 0x0EB72DDC81C52CA2ull};

// Row r gives the order in which round r takes the 16 message words, two for each mixing step.
// BLAKE2b runs 12 rounds over 10 distinct permutations, so rows 10 and 11 repeat rows 0 and 1 and
// Compress can index by round without a modulo.
const uint8_t kBlake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// The shift s must be 1 to 31; with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The callers here pass constants within that range.
inline uint32_t Rol(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

// ---------------------------------------------------------------- MD2

void THash_MD2::Initialize() {
  // The state, the checksum and the byte count belong to one message and have to be reset
  // together; a checksum left over from an earlier message would change the next digest.
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  std::memset(checksum_, 0, sizeof checksum_);
  std::memset(x_, 0, sizeof x_);
}

// Takes count blocks of 16 bytes. Only x_[0..15] and checksum_ carry over from block to block; the
// upper 32 bytes of x_ are rebuilt for each one.
void THash_MD2::Compress(const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 16) {
    const uint8_t* m = blocks;
    // The 48-byte working area is the old state, the block, and the XOR of the two. x_[0..15] is
    // only read here, since it is still needed as the old state.
    for (int k = 0; k < 16; ++k) {
      x_[16 + k] = m[k];
      x_[32 + k] = static_cast<uint8_t>(m[k] ^ x_[k]);
    }
    // t links the steps: each byte is changed by the table entry chosen by the byte before it, and
    // t runs on from one pass to the next. This makes the loop strictly serial, so neither loop
    // can be reordered.
    unsigned t = 0;
    for (unsigned j = 0; j < 18; ++j) {
      for (int k = 0; k < 48; ++k) t = x_[k] ^= kMD2S[t];
      // Adding the pass number makes the 18 passes differ. The mask keeps t a valid index for the
      // 256-entry table.
      t = (t + j) & 0xFF;
    }
    // The checksum is chained as well: it starts from the last byte of the previous checksum and
    // mixes in the message bytes. It is kept apart from the state until HashFinal feeds it in as a
    // closing block.
    uint8_t l = checksum_[15];
    for (int k = 0; k < 16; ++k) l = checksum_[k] ^= kMD2S[m[k] ^ l];
  }
}

void THash_MD2::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Empty input or a null buffer leaves the digest as it was, so feeding zero bytes is harmless at
  // any point. The offset is not checked against anything.
  if (buffer == nullptr || count <= 0) return;
  // Must be taken before byteCount_ grows, as it tells how much the buffer holds from earlier
  // calls. Only the count modulo 16 matters to MD2, because no message length goes into its
  // padding.
  const size_t pending = byteCount_ % 16;
  byteCount_ += static_cast<uint32_t>(count);
  FeedBlocks<16>(blockBuffer_, pending, buffer + offset, static_cast<size_t>(count),
                 [this](const uint8_t* p, size_t n) { Compress(p, n); });
}

TBytes THash_MD2::HashFinal() {
  // Padding is added even to a message that ends on a block boundary, and its bytes hold its own
  // length. For 21 bytes n is 5 and 11 bytes of value 11 follow; for 16 bytes n is 0 and a whole
  // block of value 16 is added.
  const size_t n = byteCount_ % 16;
  std::memset(blockBuffer_ + n, static_cast<int>(16 - n), 16 - n);
  Compress(blockBuffer_, 1);
  // Compress updates checksum_ while it reads its input, so the checksum goes in as a copy. It
  // must be taken after the padded block, which still contributes to it.
  uint8_t sum[16];
  std::memcpy(sum, checksum_, 16);
  Compress(sum, 1);
  // The digest is the first third of the working area. The state is left finished, so Initialize
  // has to run before another message.
  return TBytes(x_, x_ + 16);
}

// ---------------------------------------------------------------- MD4 family

void THash_MD4::Initialize() {
  // byteCount_ also decides where the next input lands in the buffer, so it has to return to 0
  // together with the chaining words.
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  std::memset(digest_, 0, sizeof digest_);
  digest_[0] = 0x67452301u;
  digest_[1] = 0xEFCDAB89u;
  digest_[2] = 0x98BADCFEu;
  digest_[3] = 0x10325476u;
  // MD4 and MD5 have four chaining words and their Transform leaves this one alone; SHA-1 uses it
  // as its fifth. The first four start values are common to the three digests.
  digest_[4] = 0xC3D2E1F0u;
}

void THash_MD4::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Null or empty input is ignored without touching the count, which would otherwise falsify both
  // the buffer position and the length put into the padding.
  if (buffer == nullptr || count <= 0) return;
  // The old count gives the fill of the buffer, so this line has to come before the addition.
  // Blocks are 64 bytes for the digests that share this buffer.
  const size_t pending = byteCount_ % 64;
  byteCount_ += static_cast<uint64_t>(count);
  FeedBlocks<64>(blockBuffer_, pending, buffer + offset, static_cast<size_t>(count),
                 [this](const uint8_t* p, size_t n) { Transform(p, n); });
}

// Closes the message with a 0x80 byte, zeros up to byte 56 of a block and the length in bits as 64
// bits. The MD digests store that length little-endian and the SHA ones big-endian, which is what
// the flag selects.
void THash_MD4::PadAndCompress(bool bigEndianLength) {
  // n is 0 to 63, since full blocks are compressed as soon as they arrive. There is thus room for
  // the 0x80 byte, and at n = 63 the memset length is 0.
  const size_t n = byteCount_ % 64;
  blockBuffer_[n] = 0x80;
  std::memset(blockBuffer_ + n + 1, 0, 63 - n);
  // The length needs bytes 56 to 63. With n = 55 the 0x80 byte sits just before it and one block
  // is enough. With n = 60 the marker and three zeros fill this block, which is compressed, and
  // the length goes into a second block of zeros.
  if (n > 55) {
    Transform(blockBuffer_, 1);
    std::memset(blockBuffer_, 0, 64);
  }
  // Bytes to bits; a message of 3 bytes gives 24. The shift drops the top three bits of the count,
  // so the length is taken modulo 2^64. byteCount_ itself excludes the padding.
  const uint64_t bits = byteCount_ << 3;
  if (bigEndianLength)
    WriteUInt64BE(bits, blockBuffer_, 56);
  else
    WriteUInt64LE(bits, blockBuffer_, 56);
  Transform(blockBuffer_, 1);
}

void THash_MD4::Finish() {
  PadAndCompress(false);
  // The words are turned into output bytes in place, so digest_ is no longer a chaining state
  // afterwards. Finishing twice or feeding more data without Initialize would give a wrong result.
  for (uint32_t& w : digest_) WriteUInt32LE(w, &w, 0);
}

TBytes THash_MD4::HashFinal() {
  Finish();
  const auto* p = reinterpret_cast<const uint8_t*>(digest_);
  // digest_ already holds the bytes in output order, and GetHashSize decides how many of them
  // belong to the result.
  return TBytes(p, p + GetHashSize());
}

// Writes the same bytes as HashFinal without making a TBytes. The caller provides at least
// GetHashSize() bytes, and the object needs Initialize afterwards just the same.
void THash_MD4::HashFinalTo(uint8_t* out) {
  Finish();
  std::memcpy(out, digest_, static_cast<size_t>(GetHashSize()));
}

// Bitwise choice: where x has a 1 the bit of y is taken, elsewhere that of z. MD4_G below is the
// majority of the three bits and MD4_H their parity.
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// A step changes only its first argument. The calls in Transform rotate the argument names instead
// of moving four values, so the order a, d, c, b of the targets is part of the algorithm.
#define MD4_R1(a, b, c, d, m, s) a = Rol(a + MD4_F(b, c, d) + (m), s)
#define MD4_R2(a, b, c, d, m, s) a = Rol(a + MD4_G(b, c, d) + (m) + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, m, s) a = Rol(a + MD4_H(b, c, d) + (m) + 0x6ED9EBA1u, s)

// Runs three passes of 16 steps over each block; every pass reads the 16 words in another order
// and has its own function and constant. The 48 steps are 12 turns of the four names, so a to d
// end up in their own places for the final addition.
void THash_MD4::Transform(const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t x[16];
    // Reads the words explicitly as little-endian, so blocks may point anywhere in the caller's
    // memory, whatever its alignment.
    for (int i = 0; i < 16; ++i) x[i] = ReadUInt32LE(blocks, 4 * i);
    uint32_t a = digest_[0], b = digest_[1], c = digest_[2], d = digest_[3];
    MD4_R1(a, b, c, d, x[0], 3);
    MD4_R1(d, a, b, c, x[1], 7);
    MD4_R1(c, d, a, b, x[2], 11);
    MD4_R1(b, c, d, a, x[3], 19);
    MD4_R1(a, b, c, d, x[4], 3);
    MD4_R1(d, a, b, c, x[5], 7);
    MD4_R1(c, d, a, b, x[6], 11);
    MD4_R1(b, c, d, a, x[7], 19);
    MD4_R1(a, b, c, d, x[8], 3);
    MD4_R1(d, a, b, c, x[9], 7);
    MD4_R1(c, d, a, b, x[10], 11);
    MD4_R1(b, c, d, a, x[11], 19);
    MD4_R1(a, b, c, d, x[12], 3);
    MD4_R1(d, a, b, c, x[13], 7);
    MD4_R1(c, d, a, b, x[14], 11);
    MD4_R1(b, c, d, a, x[15], 19);
    MD4_R2(a, b, c, d, x[0], 3);
    MD4_R2(d, a, b, c, x[4], 5);
    MD4_R2(c, d, a, b, x[8], 9);
    MD4_R2(b, c, d, a, x[12], 13);
    MD4_R2(a, b, c, d, x[1], 3);
    MD4_R2(d, a, b, c, x[5], 5);
    MD4_R2(c, d, a, b, x[9], 9);
    MD4_R2(b, c, d, a, x[13], 13);
    MD4_R2(a, b, c, d, x[2], 3);
    MD4_R2(d, a, b, c, x[6], 5);
    MD4_R2(c, d, a, b, x[10], 9);
    MD4_R2(b, c, d, a, x[14], 13);
    MD4_R2(a, b, c, d, x[3], 3);
    MD4_R2(d, a, b, c, x[7], 5);
    MD4_R2(c, d, a, b, x[11], 9);
    MD4_R2(b, c, d, a, x[15], 13);
    MD4_R3(a, b, c, d, x[0], 3);
    MD4_R3(d, a, b, c, x[8], 9);
    MD4_R3(c, d, a, b, x[4], 11);
    MD4_R3(b, c, d, a, x[12], 15);
    MD4_R3(a, b, c, d, x[2], 3);
    MD4_R3(d, a, b, c, x[10], 9);
    MD4_R3(c, d, a, b, x[6], 11);
    MD4_R3(b, c, d, a, x[14], 15);
    MD4_R3(a, b, c, d, x[1], 3);
    MD4_R3(d, a, b, c, x[9], 9);
    MD4_R3(c, d, a, b, x[5], 11);
    MD4_R3(b, c, d, a, x[13], 15);
    MD4_R3(a, b, c, d, x[3], 3);
    MD4_R3(d, a, b, c, x[11], 9);
    MD4_R3(c, d, a, b, x[7], 11);
    MD4_R3(b, c, d, a, x[15], 15);
    // Adding the state from before the block makes the function hard to run backwards and chains
    // the blocks. The locals are reloaded from digest_ for the next block.
    digest_[0] += a;
    digest_[1] += b;
    digest_[2] += c;
    digest_[3] += d;
  }
}

// Unlike an MD4 step, this one adds b after the rotation and has its own constant t for each step.
// The function is passed as a macro name, and the four wrappers below pick it.
#define MD5_STEP(f, a, b, c, d, m, s, t) a = b + Rol(a + f(b, c, d) + (m) + (t), s)
// The same choice function as MD4_F, (x & y) | (~x & z), in three operations instead of four.
// MD5_G is that choice with z as the selector: where z is 1 the bit of x is taken, else that of y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_FF(a, b, c, d, m, s, t) MD5_STEP(MD5_F, a, b, c, d, m, s, t)
#define MD5_GG(a, b, c, d, m, s, t) MD5_STEP(MD5_G, a, b, c, d, m, s, t)
#define MD5_HH(a, b, c, d, m, s, t) MD5_STEP(MD5_H, a, b, c, d, m, s, t)
#define MD5_II(a, b, c, d, m, s, t) MD5_STEP(MD5_I, a, b, c, d, m, s, t)

// Has the outline of MD4's Transform with a fourth pass, so 64 steps. The word index moves by 1,
// 5, 3 and 7 modulo 16 in the four passes, starting at 0, 1, 5 and 0; the second one reads 1, 6,
// 11, 0 and so on. A mistyped index or constant still compiles and shows up only in test digests.
void THash_MD5::Transform(const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = ReadUInt32LE(blocks, 4 * i);
    uint32_t a = digest_[0], b = digest_[1], c = digest_[2], d = digest_[3];
    MD5_FF(a, b, c, d, x[0], 7, 0xD76AA478u);
    MD5_FF(d, a, b, c, x[1], 12, 0xE8C7B756u);
    MD5_FF(c, d, a, b, x[2], 17, 0x242070DBu);
    MD5_FF(b, c, d, a, x[3], 22, 0xC1BDCEEEu);
    MD5_FF(a, b, c, d, x[4], 7, 0xF57C0FAFu);
    MD5_FF(d, a, b, c, x[5], 12, 0x4787C62Au);
    MD5_FF(c, d, a, b, x[6], 17, 0xA8304613u);
    MD5_FF(b, c, d, a, x[7], 22, 0xFD469501u);
    MD5_FF(a, b, c, d, x[8], 7, 0x698098D8u);
    MD5_FF(d, a, b, c, x[9], 12, 0x8B44F7AFu);
    MD5_FF(c, d, a, b, x[10], 17, 0xFFFF5BB1u);
    MD5_FF(b, c, d, a, x[11], 22, 0x895CD7BEu);
    MD5_FF(a, b, c, d, x[12], 7, 0x6B901122u);
    MD5_FF(d, a, b, c, x[13], 12, 0xFD987193u);
    MD5_FF(c, d, a, b, x[14], 17, 0xA679438Eu);
    MD5_FF(b, c, d, a, x[15], 22, 0x49B40821u);
    MD5_GG(a, b, c, d, x[1], 5, 0xF61E2562u);
    MD5_GG(d, a, b, c, x[6], 9, 0xC040B340u);
    MD5_GG(c, d, a, b, x[11], 14, 0x265E5A51u);
    MD5_GG(b, c, d, a, x[0], 20, 0xE9B6C7AAu);
    MD5_GG(a, b, c, d, x[5], 5, 0xD62F105Du);
    MD5_GG(d, a, b, c, x[10], 9, 0x02441453u);
    MD5_GG(c, d, a, b, x[15], 14, 0xD8A1E681u);
    MD5_GG(b, c, d, a, x[4], 20, 0xE7D3FBC8u);
    MD5_GG(a, b, c, d, x[9], 5, 0x21E1CDE6u);
    MD5_GG(d, a, b, c, x[14], 9, 0xC33707D6u);
    MD5_GG(c, d, a, b, x[3], 14, 0xF4D50D87u);
    MD5_GG(b, c, d, a, x[8], 20, 0x455A14EDu);
    MD5_GG(a, b, c, d, x[13], 5, 0xA9E3E905u);
    MD5_GG(d, a, b, c, x[2], 9, 0xFCEFA3F8u);
    MD5_GG(c, d, a, b, x[7], 14, 0x676F02D9u);
    MD5_GG(b, c, d, a, x[12], 20, 0x8D2A4C8Au);
    MD5_HH(a, b, c, d, x[5], 4, 0xFFFA3942u);
    MD5_HH(d, a, b, c, x[8], 11, 0x8771F681u);
    MD5_HH(c, d, a, b, x[11], 16, 0x6D9D6122u);
    MD5_HH(b, c, d, a, x[14], 23, 0xFDE5380Cu);
    MD5_HH(a, b, c, d, x[1], 4, 0xA4BEEA44u);
    MD5_HH(d, a, b, c, x[4], 11, 0x4BDECFA9u);
    MD5_HH(c, d, a, b, x[7], 16, 0xF6BB4B60u);
    MD5_HH(b, c, d, a, x[10], 23, 0xBEBFBC70u);
    MD5_HH(a, b, c, d, x[13], 4, 0x289B7EC6u);
    MD5_HH(d, a, b, c, x[0], 11, 0xEAA127FAu);
    MD5_HH(c, d, a, b, x[3], 16, 0xD4EF3085u);
    MD5_HH(b, c, d, a, x[6], 23, 0x04881D05u);
    MD5_HH(a, b, c, d, x[9], 4, 0xD9D4D039u);
    MD5_HH(d, a, b, c, x[12], 11, 0xE6DB99E5u);
    MD5_HH(c, d, a, b, x[15], 16, 0x1FA27CF8u);
    MD5_HH(b, c, d, a, x[2], 23, 0xC4AC5665u);
    MD5_II(a, b, c, d, x[0], 6, 0xF4292244u);
    MD5_II(d, a, b, c, x[7], 10, 0x432AFF97u);
    MD5_II(c, d, a, b, x[14], 15, 0xAB9423A7u);
    MD5_II(b, c, d, a, x[5], 21, 0xFC93A039u);
    MD5_II(a, b, c, d, x[12], 6, 0x655B59C3u);
    MD5_II(d, a, b, c, x[3], 10, 0x8F0CCC92u);
    MD5_II(c, d, a, b, x[10], 15, 0xFFEFF47Du);
    MD5_II(b, c, d, a, x[1], 21, 0x85845DD1u);
    MD5_II(a, b, c, d, x[8], 6, 0x6FA87E4Fu);
    MD5_II(d, a, b, c, x[15], 10, 0xFE2CE6E0u);
    MD5_II(c, d, a, b, x[6], 15, 0xA3014314u);
    MD5_II(b, c, d, a, x[13], 21, 0x4E0811A1u);
    MD5_II(a, b, c, d, x[4], 6, 0xF7537E82u);
    MD5_II(d, a, b, c, x[11], 10, 0xBD3AF235u);
    MD5_II(c, d, a, b, x[2], 15, 0x2AD7D2BBu);
    MD5_II(b, c, d, a, x[9], 21, 0xEB86D391u);
    digest_[0] += a;
    digest_[1] += b;
    digest_[2] += c;
    digest_[3] += d;
  }
}

// Differs from the MD4 version in byte order only: both the message length and the output words
// are big-endian here.
void THash_SHA::Finish() {
  PadAndCompress(true);
  // The swap covers the whole array; words beyond the digest size are converted too but are not
  // copied out.
  for (uint32_t& w : digest_) WriteUInt32BE(w, &w, 0);
}

// SHA1_F0 is choice with b as the selector and SHA1_F2 is majority. SHA1_F1 and SHA1_F3 are the
// same parity function; their rounds differ by the constant.
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_F3(b, c, d) ((b) ^ (c) ^ (d))
// Makes schedule word i and stores it over word i - 16, so 16 words are enough. For i = 16 it
// combines w[13], w[8], w[2] and w[0] and writes w[0]. As it has a side effect, it must be
// expanded once per round and with i rising by one.
#define SHA1_W(i) \
  (w[(i) & 15] = Rol(w[((i) - 3) & 15] ^ w[((i) - 8) & 15] ^ w[((i) - 14) & 15] ^ w[(i) & 15], 1))
// Changes e and b only; the callers rotate the five names instead of shifting values. The macro
// uses m once, which SHA1_W relies on. It is two statements, so it cannot stand unbraced as the
// body of an if or a loop.
#define SHA1_STEP(f, a, b, c, d, e, k, m) \
  e += Rol(a, 5) + f(b, c, d) + (k) + (m); \
  b = Rol(b, 30)

void THash_SHA1::Transform(const uint8_t* blocks, size_t count) {
  // Both compressors work on the same five words of digest_ and have to leave the same state,
  // since the choice must not show in the digest. The portable one also works as a reference for
  // the other.
  if (hashaccel::CpuHasShaExtensions())
    hashaccel::Sha1CompressShaNi(digest_, blocks, count);
  else
    hashaccel::Sha1CompressPortable(digest_, blocks, count);
}

// Expects count blocks of 64 bytes and a state in native word order. The first 16 rounds use the
// message words as read, the other 64 make their word on the fly. Four groups of 20 rounds have
// their own function and constant, and 80 rounds are 16 turns of the five names, so each ends
// where it began.
void hashaccel::Sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadUInt32BE(blocks, 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_STEP(SHA1_F0, a, b, c, d, e, 0x5A827999u, w[0]);
    SHA1_STEP(SHA1_F0, e, a, b, c, d, 0x5A827999u, w[1]);
    SHA1_STEP(SHA1_F0, d, e, a, b, c, 0x5A827999u, w[2]);
    SHA1_STEP(SHA1_F0, c, d, e, a, b, 0x5A827999u, w[3]);
    SHA1_STEP(SHA1_F0, b, c, d, e, a, 0x5A827999u, w[4]);
    SHA1_STEP(SHA1_F0, a, b, c, d, e, 0x5A827999u, w[5]);
    SHA1_STEP(SHA1_F0, e, a, b, c, d, 0x5A827999u, w[6]);
    SHA1_STEP(SHA1_F0, d, e, a, b, c, 0x5A827999u, w[7]);
    SHA1_STEP(SHA1_F0, c, d, e, a, b, 0x5A827999u, w[8]);
    SHA1_STEP(SHA1_F0, b, c, d, e, a, 0x5A827999u, w[9]);
    SHA1_STEP(SHA1_F0, a, b, c, d, e, 0x5A827999u, w[10]);
    SHA1_STEP(SHA1_F0, e, a, b, c, d, 0x5A827999u, w[11]);
    SHA1_STEP(SHA1_F0, d, e, a, b, c, 0x5A827999u, w[12]);
    SHA1_STEP(SHA1_F0, c, d, e, a, b, 0x5A827999u, w[13]);
    SHA1_STEP(SHA1_F0, b, c, d, e, a, 0x5A827999u, w[14]);
    SHA1_STEP(SHA1_F0, a, b, c, d, e, 0x5A827999u, w[15]);
    SHA1_STEP(SHA1_F0, e, a, b, c, d, 0x5A827999u, SHA1_W(16));
    SHA1_STEP(SHA1_F0, d, e, a, b, c, 0x5A827999u, SHA1_W(17));
    SHA1_STEP(SHA1_F0, c, d, e, a, b, 0x5A827999u, SHA1_W(18));
    SHA1_STEP(SHA1_F0, b, c, d, e, a, 0x5A827999u, SHA1_W(19));
    SHA1_STEP(SHA1_F1, a, b, c, d, e, 0x6ED9EBA1u, SHA1_W(20));
    SHA1_STEP(SHA1_F1, e, a, b, c, d, 0x6ED9EBA1u, SHA1_W(21));
    SHA1_STEP(SHA1_F1, d, e, a, b, c, 0x6ED9EBA1u, SHA1_W(22));
    SHA1_STEP(SHA1_F1, c, d, e, a, b, 0x6ED9EBA1u, SHA1_W(23));
    SHA1_STEP(SHA1_F1, b, c, d, e, a, 0x6ED9EBA1u, SHA1_W(24));
    SHA1_STEP(SHA1_F1, a, b, c, d, e, 0x6ED9EBA1u, SHA1_W(25));
    SHA1_STEP(SHA1_F1, e, a, b, c, d, 0x6ED9EBA1u, SHA1_W(26));
    SHA1_STEP(SHA1_F1, d, e, a, b, c, 0x6ED9EBA1u, SHA1_W(27));
    SHA1_STEP(SHA1_F1, c, d, e, a, b, 0x6ED9EBA1u, SHA1_W(28));
    SHA1_STEP(SHA1_F1, b, c, d, e, a, 0x6ED9EBA1u, SHA1_W(29));
    SHA1_STEP(SHA1_F1, a, b, c, d, e, 0x6ED9EBA1u, SHA1_W(30));
    SHA1_STEP(SHA1_F1, e, a, b, c, d, 0x6ED9EBA1u, SHA1_W(31));
    SHA1_STEP(SHA1_F1, d, e, a, b, c, 0x6ED9EBA1u, SHA1_W(32));
    SHA1_STEP(SHA1_F1, c, d, e, a, b, 0x6ED9EBA1u, SHA1_W(33));
    SHA1_STEP(SHA1_F1, b, c, d, e, a, 0x6ED9EBA1u, SHA1_W(34));
    SHA1_STEP(SHA1_F1, a, b, c, d, e, 0x6ED9EBA1u, SHA1_W(35));
    SHA1_STEP(SHA1_F1, e, a, b, c, d, 0x6ED9EBA1u, SHA1_W(36));
    SHA1_STEP(SHA1_F1, d, e, a, b, c, 0x6ED9EBA1u, SHA1_W(37));
    SHA1_STEP(SHA1_F1, c, d, e, a, b, 0x6ED9EBA1u, SHA1_W(38));
    SHA1_STEP(SHA1_F1, b, c, d, e, a, 0x6ED9EBA1u, SHA1_W(39));
    SHA1_STEP(SHA1_F2, a, b, c, d, e, 0x8F1BBCDCu, SHA1_W(40));
    SHA1_STEP(SHA1_F2, e, a, b, c, d, 0x8F1BBCDCu, SHA1_W(41));
    SHA1_STEP(SHA1_F2, d, e, a, b, c, 0x8F1BBCDCu, SHA1_W(42));
    SHA1_STEP(SHA1_F2, c, d, e, a, b, 0x8F1BBCDCu, SHA1_W(43));
    SHA1_STEP(SHA1_F2, b, c, d, e, a, 0x8F1BBCDCu, SHA1_W(44));
    SHA1_STEP(SHA1_F2, a, b, c, d, e, 0x8F1BBCDCu, SHA1_W(45));
    SHA1_STEP(SHA1_F2, e, a, b, c, d, 0x8F1BBCDCu, SHA1_W(46));
    SHA1_STEP(SHA1_F2, d, e, a, b, c, 0x8F1BBCDCu, SHA1_W(47));
    SHA1_STEP(SHA1_F2, c, d, e, a, b, 0x8F1BBCDCu, SHA1_W(48));
    SHA1_STEP(SHA1_F2, b, c, d, e, a, 0x8F1BBCDCu, SHA1_W(49));
    SHA1_STEP(SHA1_F2, a, b, c, d, e, 0x8F1BBCDCu, SHA1_W(50));
    SHA1_STEP(SHA1_F2, e, a, b, c, d, 0x8F1BBCDCu, SHA1_W(51));
    SHA1_STEP(SHA1_F2, d, e, a, b, c, 0x8F1BBCDCu, SHA1_W(52));
    SHA1_STEP(SHA1_F2, c, d, e, a, b, 0x8F1BBCDCu, SHA1_W(53));
    SHA1_STEP(SHA1_F2, b, c, d, e, a, 0x8F1BBCDCu, SHA1_W(54));
    SHA1_STEP(SHA1_F2, a, b, c, d, e, 0x8F1BBCDCu, SHA1_W(55));
    SHA1_STEP(SHA1_F2, e, a, b, c, d, 0x8F1BBCDCu, SHA1_W(56));
    SHA1_STEP(SHA1_F2, d, e, a, b, c, 0x8F1BBCDCu, SHA1_W(57));
    SHA1_STEP(SHA1_F2, c, d, e, a, b, 0x8F1BBCDCu, SHA1_W(58));
    SHA1_STEP(SHA1_F2, b, c, d, e, a, 0x8F1BBCDCu, SHA1_W(59));
    SHA1_STEP(SHA1_F3, a, b, c, d, e, 0xCA62C1D6u, SHA1_W(60));
    SHA1_STEP(SHA1_F3, e, a, b, c, d, 0xCA62C1D6u, SHA1_W(61));
    SHA1_STEP(SHA1_F3, d, e, a, b, c, 0xCA62C1D6u, SHA1_W(62));
    SHA1_STEP(SHA1_F3, c, d, e, a, b, 0xCA62C1D6u, SHA1_W(63));
    SHA1_STEP(SHA1_F3, b, c, d, e, a, 0xCA62C1D6u, SHA1_W(64));
    SHA1_STEP(SHA1_F3, a, b, c, d, e, 0xCA62C1D6u, SHA1_W(65));
    SHA1_STEP(SHA1_F3, e, a, b, c, d, 0xCA62C1D6u, SHA1_W(66));
    SHA1_STEP(SHA1_F3, d, e, a, b, c, 0xCA62C1D6u, SHA1_W(67));
    SHA1_STEP(SHA1_F3, c, d, e, a, b, 0xCA62C1D6u, SHA1_W(68));
    SHA1_STEP(SHA1_F3, b, c, d, e, a, 0xCA62C1D6u, SHA1_W(69));
    SHA1_STEP(SHA1_F3, a, b, c, d, e, 0xCA62C1D6u, SHA1_W(70));
    SHA1_STEP(SHA1_F3, e, a, b, c, d, 0xCA62C1D6u, SHA1_W(71));
    SHA1_STEP(SHA1_F3, d, e, a, b, c, 0xCA62C1D6u, SHA1_W(72));
    SHA1_STEP(SHA1_F3, c, d, e, a, b, 0xCA62C1D6u, SHA1_W(73));
    SHA1_STEP(SHA1_F3, b, c, d, e, a, 0xCA62C1D6u, SHA1_W(74));
    SHA1_STEP(SHA1_F3, a, b, c, d, e, 0xCA62C1D6u, SHA1_W(75));
    SHA1_STEP(SHA1_F3, e, a, b, c, d, 0xCA62C1D6u, SHA1_W(76));
    SHA1_STEP(SHA1_F3, d, e, a, b, c, 0xCA62C1D6u, SHA1_W(77));
    SHA1_STEP(SHA1_F3, c, d, e, a, b, 0xCA62C1D6u, SHA1_W(78));
    SHA1_STEP(SHA1_F3, b, c, d, e, a, 0xCA62C1D6u, SHA1_W(79));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

void THash_SHA2_256::Initialize() {
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  // Copies all eight words, so digest_ has to stay the same size as the table. THash_SHA2_224
  // relies on this as well.
  std::memcpy(digest_, kSHA256Init, sizeof digest_);
}

// Only the start value differs from SHA-256. It also keeps a SHA-224 digest from being just the
// first bytes of the SHA-256 digest of the same message.
void THash_SHA2_224::Initialize() {
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  std::memcpy(digest_, kSHA224Init, sizeof digest_);
}

// Names differ by case alone: capital S marks the functions of the rounds, small s those of the
// message schedule. The small ones end in a plain shift instead of a third rotation, so mixing
// them up compiles but gives other digests.
#define SHA256_S0(x) (RotateRight32(x, 2) ^ RotateRight32(x, 13) ^ RotateRight32(x, 22))
#define SHA256_S1(x) (RotateRight32(x, 6) ^ RotateRight32(x, 11) ^ RotateRight32(x, 25))
#define SHA256_s0(x) (RotateRight32(x, 7) ^ RotateRight32(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (RotateRight32(x, 17) ^ RotateRight32(x, 19) ^ ((x) >> 10))
// Choice, in the three-operation form; it is also used by the SHA-512 round, as it works for words
// of either width.
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority of the three bits, written with four operations. The SHA-512 round has its own form,
// which reuses a value from the round before.
#define SHA_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Instead of moving eight values down by one, a round writes only d and h, and the next call names
// the arguments one place further on. h must be computed after t1 has been taken from its old
// value; the braces keep t1 local to the round.
#define SHA256_STEP(a, b, c, d, e, f, g, h, k, m)            \
  {                                                          \
    const uint32_t t1 = h + SHA256_S1(e) + SHA_CH(e, f, g) + (k) + (m); \
    d += t1;                                                 \
    h = t1 + SHA256_S0(a) + SHA_MAJ(a, b, c);                \
  }

// The CPU is asked on each call, but a call may cover many blocks, so the cost is spread. Both
// branches update digest_ in the same word order as far as this class is concerned.
void THash_SHA2_256::Transform(const uint8_t* blocks, size_t count) {
  if (hashaccel::CpuHasShaExtensions())
    hashaccel::Sha256CompressShaNi(digest_, blocks, count);
  else
    hashaccel::Sha256CompressPortable(digest_, blocks, count);
}

// Expands the schedule of a block in full before its rounds. Eight rounds bring the names back to
// their places, so after 64 rounds a to h line up with state[0] to state[7].
void hashaccel::Sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = ReadUInt32BE(blocks, 4 * i);
    // Each word depends on the ones 2, 7, 15 and 16 places back, so the loop must run upwards. The
    // first one made is w[16], from w[14], w[9], w[1] and w[0].
    for (int i = 16; i < 64; ++i) w[i] = SHA256_s1(w[i - 2]) + w[i - 7] + SHA256_s0(w[i - 15]) + w[i - 16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    SHA256_STEP(a, b, c, d, e, f, g, h, 0x428A2F98u, w[0]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0x71374491u, w[1]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0xB5C0FBCFu, w[2]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0xE9B5DBA5u, w[3]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x3956C25Bu, w[4]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0x59F111F1u, w[5]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x923F82A4u, w[6]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0xAB1C5ED5u, w[7]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0xD807AA98u, w[8]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0x12835B01u, w[9]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0x243185BEu, w[10]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0x550C7DC3u, w[11]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x72BE5D74u, w[12]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0x80DEB1FEu, w[13]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x9BDC06A7u, w[14]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0xC19BF174u, w[15]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0xE49B69C1u, w[16]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0xEFBE4786u, w[17]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0x0FC19DC6u, w[18]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0x240CA1CCu, w[19]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x2DE92C6Fu, w[20]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0x4A7484AAu, w[21]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x5CB0A9DCu, w[22]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0x76F988DAu, w[23]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0x983E5152u, w[24]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0xA831C66Du, w[25]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0xB00327C8u, w[26]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0xBF597FC7u, w[27]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0xC6E00BF3u, w[28]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0xD5A79147u, w[29]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x06CA6351u, w[30]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0x14292967u, w[31]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0x27B70A85u, w[32]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0x2E1B2138u, w[33]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0x4D2C6DFCu, w[34]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0x53380D13u, w[35]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x650A7354u, w[36]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0x766A0ABBu, w[37]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x81C2C92Eu, w[38]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0x92722C85u, w[39]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0xA2BFE8A1u, w[40]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0xA81A664Bu, w[41]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0xC24B8B70u, w[42]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0xC76C51A3u, w[43]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0xD192E819u, w[44]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0xD6990624u, w[45]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0xF40E3585u, w[46]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0x106AA070u, w[47]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0x19A4C116u, w[48]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0x1E376C08u, w[49]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0x2748774Cu, w[50]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0x34B0BCB5u, w[51]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x391C0CB3u, w[52]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0x4ED8AA4Au, w[53]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0x5B9CCA4Fu, w[54]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0x682E6FF3u, w[55]);
    SHA256_STEP(a, b, c, d, e, f, g, h, 0x748F82EEu, w[56]);
    SHA256_STEP(h, a, b, c, d, e, f, g, 0x78A5636Fu, w[57]);
    SHA256_STEP(g, h, a, b, c, d, e, f, 0x84C87814u, w[58]);
    SHA256_STEP(f, g, h, a, b, c, d, e, 0x8CC70208u, w[59]);
    SHA256_STEP(e, f, g, h, a, b, c, d, 0x90BEFFFAu, w[60]);
    SHA256_STEP(d, e, f, g, h, a, b, c, 0xA4506CEBu, w[61]);
    SHA256_STEP(c, d, e, f, g, h, a, b, 0xBEF9A3F7u, w[62]);
    SHA256_STEP(b, c, d, e, f, g, h, a, 0xC67178F2u, w[63]);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// ---------------------------------------------------------------- SHA-512 family

void THash_SHA2_512::LoadInitialValue(const uint64_t (&iv)[8]) {
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  std::memcpy(digest_, iv, sizeof digest_);
}

// The three variants share blocks, padding and rounds; what separates them is the start value and
// how many bytes GetHashSize lets through at the end.
void THash_SHA2_512::Initialize() { LoadInitialValue(kSHA512Init); }
void THash_SHA2_384::Initialize() { LoadInitialValue(kSHA384Init); }
void THash_SHA2_512_256::Initialize() { LoadInitialValue(kSHA512_256Init); }

void THash_SHA2_512::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (buffer == nullptr || count <= 0) return;
  // Blocks are 128 bytes here, twice those of SHA-256. As in the other digests, the fill is read
  // from the count before the new bytes are added.
  const size_t pending = byteCount_ % 128;
  byteCount_ += static_cast<uint64_t>(count);
  FeedBlocks<128>(blockBuffer_, pending, buffer + offset, static_cast<size_t>(count),
                  [this](const uint8_t* p, size_t n) { Transform(p, n); });
}

TBytes THash_SHA2_512::HashFinal() {
  // The vector is sized before finishing, because HashFinalTo writes through a bare pointer and
  // takes its length from GetHashSize as well.
  TBytes out(static_cast<size_t>(GetHashSize()));
  HashFinalTo(out.data());
  return out;
}

// The caller's memory must hold GetHashSize() bytes. digest_ is converted to output bytes in
// place, so the object needs Initialize before its next message.
void THash_SHA2_512::HashFinalTo(uint8_t* out) {
  const size_t n = byteCount_ % 128;
  blockBuffer_[n] = 0x80;
  std::memset(blockBuffer_ + n + 1, 0, 127 - n);
  // The length field takes 16 bytes, from 112 on. With n = 111 the 0x80 byte still fits in front
  // of it; from n = 112 on the marker closes this block and the length moves to a second one.
  if (n > 111) {
    Transform(blockBuffer_, 1);
    std::memset(blockBuffer_, 0, 128);
  }
  // The length in bits is a 128-bit big-endian number. The byte count has 64 bits, so times 8 it
  // may need 67: the top three go into the upper half and the shift by 3 below gives the lower
  // half. No length is lost.
  WriteUInt64BE(byteCount_ >> 61, blockBuffer_, 112);
  WriteUInt64BE(byteCount_ << 3, blockBuffer_, 120);
  Transform(blockBuffer_, 1);
  for (uint64_t& w : digest_) WriteUInt64BE(w, &w, 0);
  // The shorter variants cut here: the leading bytes of the state are the digest and the rest is
  // left behind.
  std::memcpy(out, digest_, static_cast<size_t>(GetHashSize()));
}

// The same case convention as for SHA-256: capital S for the rounds, small s for the schedule,
// with rotations chosen for 64-bit words.
#define SHA512_S0(x) (RotateRight64(x, 28) ^ RotateRight64(x, 34) ^ RotateRight64(x, 39))
#define SHA512_S1(x) (RotateRight64(x, 14) ^ RotateRight64(x, 18) ^ RotateRight64(x, 41))
#define SHA512_s0(x) (RotateRight64(x, 1) ^ RotateRight64(x, 8) ^ ((x) >> 7))
#define SHA512_s1(x) (RotateRight64(x, 19) ^ RotateRight64(x, 61) ^ ((x) >> 6))

namespace {

// The upper halves of the first 64 entries are the SHA-256 round constants. The vector code reads
// entries 2t and 2t + 1 as a pair, so the table must stay contiguous and in round order.
const uint64_t kSHA512K[80] = {
    0x428A2F98D728AE22ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full, 0xE9B5DBA58189DBBCull,
    0x3956C25BF348B538ull, 0x59F111F1B605D019ull, 0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8118ull,
    0xD807AA98A3030242ull, 0x12835B0145706FBEull, 0x243185BE4EE4B28Cull, 0x550C7DC3D5FFB4E2ull,
    0x72BE5D74F27B896Full, 0x80DEB1FE3B1696B1ull, 0x9BDC06A725C71235ull, 0xC19BF174CF692694ull,
    0xE49B69C19EF14AD2ull, 0xEFBE4786384F25E3ull, 0x0FC19DC68B8CD5B5ull, 0x240CA1CC77AC9C65ull,
    0x2DE92C6F592B0275ull, 0x4A7484AA6EA6E483ull, 0x5CB0A9DCBD41FBD4ull, 0x76F988DA831153B5ull,
    0x983E5152EE66DFABull, 0xA831C66D2DB43210ull, 0xB00327C898FB213Full, 0xBF597FC7BEEF0EE4ull,
    0xC6E00BF33DA88FC2ull, 0xD5A79147930AA725ull, 0x06CA6351E003826Full, 0x142929670A0E6E70ull,
    0x27B70A8546D22FFCull, 0x2E1B21385C26C926ull, 0x4D2C6DFC5AC42AEDull, 0x53380D139D95B3DFull,
    0x650A73548BAF63DEull, 0x766A0ABB3C77B2A8ull, 0x81C2C92E47EDAEE6ull, 0x92722C851482353Bull,
    0xA2BFE8A14CF10364ull, 0xA81A664BBC423001ull, 0xC24B8B70D0F89791ull, 0xC76C51A30654BE30ull,
    0xD192E819D6EF5218ull, 0xD69906245565A910ull, 0xF40E35855771202Aull, 0x106AA07032BBD1B8ull,
    0x19A4C116B8D2D0C8ull, 0x1E376C085141AB53ull, 0x2748774CDF8EEB99ull, 0x34B0BCB5E19B48A8ull,
    0x391C0CB3C5C95A63ull, 0x4ED8AA4AE3418ACBull, 0x5B9CCA4F7763E373ull, 0x682E6FF3D6B2B8A3ull,
    0x748F82EE5DEFB2FCull, 0x78A5636F43172F60ull, 0x84C87814A1F0AB72ull, 0x8CC702081A6439ECull,
    0x90BEFFFA23631E28ull, 0xA4506CEBDE82BDE9ull, 0xBEF9A3F7B2C67915ull, 0xC67178F2E372532Bull,
    0xCA273ECEEA26619Cull, 0xD186B8C721C0C207ull, 0xEADA7DD6CDE0EB1Eull, 0xF57D4F7FEE6ED178ull,
    0x06F067AA72176FBAull, 0x0A637DC5A2C898A6ull, 0x113F9804BEF90DAEull, 0x1B710B35131C471Bull,
    0x28DB77F523047D84ull, 0x32CAAB7B40C72493ull, 0x3C9EBE0A15C9BEBCull, 0x431D67C49C100D4Cull,
    0x4CC5D4BECB3E42B6ull, 0x597F299CFC657E2Aull, 0x5FCB6FAB3AD6FAECull, 0x6C44198C4A475817ull,
};

// Here the values do move from field to field in each round, unlike the renaming in the SHA-256
// macro. Once the loop is unrolled and the round inlined, those moves can become mere register
// naming.
struct TSha512State {
  uint64_t a, b, c, d, e, f, g, h;
};

// Adds the state after 80 rounds to the one the block started from. All the SHA-512 variants below
// share it, so they agree on the order of the words.
inline void AddState(uint64_t digest[8], const TSha512State& s) {
  digest[0] += s.a;
  digest[1] += s.b;
  digest[2] += s.c;
  digest[3] += s.d;
  digest[4] += s.e;
  digest[5] += s.f;
  digest[6] += s.g;
  digest[7] += s.h;
}

// One round on the working variables; wk = W[i] + K[i], bc = b ^ c (the
// round leaves the next one's).
__attribute__((always_inline)) inline void Sha512Round(TSha512State& s, uint64_t& bc, uint64_t wk) {
  // Must be taken first, since it needs the old e, f, g and h, which the moves below overwrite.
  const uint64_t t1 = s.h + SHA512_S1(s.e) + SHA_CH(s.e, s.f, s.g) + wk;
  const uint64_t ab = s.a ^ s.b;
  // Majority: where a and b agree, ab is 0 and b is the answer; where they differ, c decides, and
  // b ^ (b ^ c) gives c. Bits a = 1, b = 0, c = 1 give ab = 1, bc = 1 and thus 0 ^ 1 = 1.
  const uint64_t t2 = SHA512_S0(s.a) + (s.b ^ (ab & bc));
  // After the moves below, the new b is the old a and the new c is the old b, so this a ^ b is
  // exactly the next round's b ^ c.
  bc = ab;
  // The moves run from h down to a, so a field is read before it is overwritten; another order
  // would spread one value over several fields.
  s.h = s.g;
  s.g = s.f;
  s.f = s.e;
  s.e = s.d + t1;
  s.d = s.c;
  s.c = s.b;
  s.b = s.a;
  s.a = t1 + t2;
}

// The schedule is kept as a rolling window of 16 words, each made in the
// round that uses it (an 80-word array made up front cost stores and loads
// the rounds then wait on), and Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)) with
// b ^ c carried over from the previous round's a ^ b: about 45 % faster.
__attribute__((always_inline)) inline void Sha512Blocks(uint64_t digest[8], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadUInt64BE(blocks, 8 * i);
    TSha512State st = {digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]};
    // The first round has no predecessor to leave b ^ c, so it is computed once per block.
    // Carrying it over from the previous block would be wrong, as AddState changes the state in
    // between.
    uint64_t bc = st.b ^ st.c;
#pragma GCC unroll 80
    // Fully unrolled, i is a constant in each round: the index masks and the test for i >= 16 then
    // cost nothing at run time.
    for (int i = 0; i < 80; ++i) {
      // The slot still holds the word 16 places back, which is one of the four terms of the new
      // word. In the first 16 rounds it is the message word itself.
      uint64_t wi = w[i & 15];
      if (i >= 16) {
        wi += SHA512_s1(w[(i - 2) & 15]) + w[(i - 7) & 15] + SHA512_s0(w[(i - 15) & 15]);
        // Stored back because later rounds need it 2, 7, 15 and 16 places on. For i = 16 the new
        // word replaces w[0] and is made from w[0], w[1], w[9] and w[14].
        w[i & 15] = wi;
      }
      Sha512Round(st, bc, kSHA512K[i] + wi);
    }
    AddState(digest, st);
  }
}

}  // namespace

// Built without extra target options, so this is the fallback when the CPU has neither of the
// extensions tested in ChooseSha512Blocks.
void hashaccel::Sha512BlocksPortable(uint64_t digest[8], const uint8_t* blocks, size_t count) {
  Sha512Blocks(digest, blocks, count);
}

// The same rounds with BMI2, whose rorx rotates into a third register: it
// saves the copies the two-operand rotate needs (about 7 % here).
__attribute__((target("bmi2"))) void hashaccel::Sha512BlocksBmi2(uint64_t digest[8], const uint8_t* blocks,
                                                                 size_t count) {
  // The body is the same inline function; always_inline puts a copy into this one, where it is
  // compiled for the wider instruction set. It may only be called on a CPU that has BMI2.
  Sha512Blocks(digest, blocks, count);
}

namespace {

// With AVX-512VL (a 64-bit rotate in vector registers) the schedule is
// made two words per step in vector registers, sixteen rounds ahead of
// its use, with the round constants added: the rounds take one load where
// they took the schedule's thirteen operations, and the scalar units are
// left to them.
#define ZQ_SHA512_VEC __attribute__((target("bmi2,avx512f,avx512vl")))
// SHA512_s0 on two words at once. The function has to carry the same target attribute as its
// caller, or the rotate instruction would not be available to it.
ZQ_SHA512_VEC inline __m128i Sha512Sigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_ror_epi64(x, 1), _mm_ror_epi64(x, 8)), _mm_srli_epi64(x, 7));
}
// SHA512_s1 on two words at once. Two lanes are the natural width: a word needs the one two places
// back, so a pair can be made together but a third word would wait for the first.
ZQ_SHA512_VEC inline __m128i Sha512Sigma1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_ror_epi64(x, 19), _mm_ror_epi64(x, 61)), _mm_srli_epi64(x, 6));
}

}  // namespace

ZQ_SHA512_VEC void hashaccel::Sha512BlocksAvx512(uint64_t digest[8], const uint8_t* blocks, size_t count) {
  // Reverses the bytes within each 64-bit lane, turning the big-endian message into native words.
  // The arguments run from byte 15 down to byte 0, so result byte 0 comes from source byte 7.
  const __m128i swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  // wk holds W[j] + K[j] for the 32 words from the one in use on.
  alignas(16) uint64_t wk[32];
  for (; count > 0; --count, blocks += 128) {
    // The plain words are kept as well as wk, because the schedule recurrence needs them without
    // the round constants.
    __m128i w[8];  // words 2t and 2t + 1 in w[t % 8]
    for (int t = 0; t < 8; ++t) {
      // The unaligned load is needed because blocks may come straight from the caller's memory.
      // The 8 steps cover the 128 bytes of a block and fill wk[0..15], enough for the first 16
      // rounds.
      w[t] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * t)), swap);
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * t),
                      _mm_add_epi64(w[t], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSHA512K + 2 * t))));
    }
    TSha512State st = {digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]};
    uint64_t bc = st.b ^ st.c;
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
      // Slot i & 31 was filled at least 16 rounds earlier, or in the loading loop. The store below
      // goes to slots i + 16 and i + 17 modulo 32, whose words were used up long before.
      const uint64_t wki = wk[i & 31];
      // One step serves two rounds, so it runs in the even ones. It stops at i = 62, which makes
      // words 78 and 79, the last that are needed.
      if (i % 2 == 0 && i < 64) {
        // Words i + 16 and i + 17 from words i ... i + 15.
        const int t = i / 2 + 8;
        // alignr with 8 takes the upper word of one pair and the lower word of the next, for the
        // terms at odd distance. At i = 0, t is 8: words 16 and 17 come from words 14 and 15, 9
        // and 10, 1 and 2, and 0 and 1. The result replaces w[t - 8], which is read here for the
        // last time.
        w[t & 7] = _mm_add_epi64(
            _mm_add_epi64(Sha512Sigma1(w[(t - 1) & 7]), _mm_alignr_epi8(w[(t - 3) & 7], w[(t - 4) & 7], 8)),
            _mm_add_epi64(Sha512Sigma0(_mm_alignr_epi8(w[(t - 7) & 7], w[(t - 8) & 7], 8)), w[(t - 8) & 7]));
        // The index is even, so the store stays on a 16-byte boundary as _mm_store_si128 demands,
        // and never runs past wk[31]. For t = 16 it wraps to wk[0].
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + ((2 * t) & 31)),
                        _mm_add_epi64(w[t & 7], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSHA512K + 2 * t))));
      }
      Sha512Round(st, bc, wki);
    }
    // wk and w are refilled from the next block, so only digest carries over.
    AddState(digest, st);
  }
}

namespace {

using Sha512BlocksFn = void (*)(uint64_t*, const uint8_t*, size_t);
// Picks the fastest version the CPU can run, tested from the most demanding down. A new variant
// has to give the same digest and be guarded by a test for its instructions.
Sha512BlocksFn ChooseSha512Blocks() {
  if (hashaccel::CpuHasAvx512Vl()) return &hashaccel::Sha512BlocksAvx512;
  return hashaccel::CpuHasBmi2() ? &hashaccel::Sha512BlocksBmi2 : &hashaccel::Sha512BlocksPortable;
}

}  // namespace

namespace {
// The value is set during dynamic initialization; before that the pointer is null. A SHA-512
// digest must therefore not be run by a static initializer that comes earlier.
const Sha512BlocksFn kSha512Blocks = ChooseSha512Blocks();  // chosen at load time (see ZQ_MAKE_AT_LOAD)
}  // namespace

// One indirect call handles the whole run of blocks, so its cost does not grow with count. Unlike
// SHA-1 and SHA-256, the CPU is not asked again here.
void THash_SHA2_512::Transform(const uint8_t* blocks, size_t count) { kSha512Blocks(digest_, blocks, count); }

// ---------------------------------------------------------------- BLAKE2b

THash_Blake2b::THash_Blake2b() {
  std::memcpy(iv_, kSHA512Init, sizeof iv_);  // BLAKE2b's IV is SHA-512's
  // The class is named explicitly because a virtual call in a constructor does not reach a derived
  // class anyway. It reads digestSize_, which must have its value by then.
  THash_Blake2b::Initialize();
}

void THash_Blake2b::SetDigestSize(int32_t value) {
  // The range check comes before any change, so after the exception the object still has its old
  // size and message. The upper limit also keeps HashFinal's copy inside its 64-byte array.
  if (value < 1 || value > 64) throw Exception(std::string(JxErrorMessage(seInvalidInputArgs)));
  digestSize_ = value;
  // The size is part of the start value, so the state has to be rebuilt. Input fed before this
  // call is dropped; set the size first.
  Initialize();
}

void THash_Blake2b::Initialize() {
  byteCount_ = 0;
  std::memset(blockBuffer_, 0, sizeof blockBuffer_);
  std::memcpy(h_, iv_, sizeof h_);
  // Folds the parameters into the first word: the digest length in the lowest byte, a key length
  // of 0, and fan-out and depth of 1. For 32 bytes the value is 0x01010020. Different sizes thus
  // give unrelated digests, not shorter cuts of one another.
  h_[0] ^= 0x01010000u ^ static_cast<uint32_t>(digestSize_);
}

// Mixes two message words into four state words by additions, XORs and rotations. Each line uses
// the result of the one before. It is a run of statements without braces, so it must not be the
// sole body of an if or a loop.
#define B2B_G(a, b, c, d, x, y)          \
  a = a + b + (x);                       \
  d = RotateRight64(d ^ a, 32);          \
  c = c + d;                             \
  b = RotateRight64(b ^ c, 24);          \
  a = a + b + (y);                       \
  d = RotateRight64(d ^ a, 16);          \
  c = c + d;                             \
  b = RotateRight64(b ^ c, 63)

// counter is the number of message bytes up to and including this block, without padding; last
// marks the closing block. Both enter the mix, so equal blocks at different places act
// differently.
void THash_Blake2b::Compress(const uint8_t* block, uint64_t counter, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = ReadUInt64LE(block, 8 * i);
  uint64_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3], v4 = h_[4], v5 = h_[5], v6 = h_[6], v7 = h_[7];
  uint64_t v8 = iv_[0], v9 = iv_[1], v10 = iv_[2], v11 = iv_[3];
  // Only the low 64 bits of the 128-bit counter are held here; v13 would take the upper half and
  // stays at the plain constant, which stands for an upper half of 0.
  uint64_t v12 = iv_[4] ^ counter, v13 = iv_[5], v14 = iv_[6], v15 = iv_[7];
  // Inverting this word is the mark of the final block. Setting it too early or leaving it out
  // gives another digest, which is why HashCore holds the last block back.
  if (last) v14 = ~v14;
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kBlake2bSigma[r];
    // The first four mixes work on the columns of the 4 by 4 state, the next four on its
    // diagonals, so in one round every word affects the others. The four in a group touch separate
    // words.
    B2B_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
    B2B_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
    B2B_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
    B2B_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
    B2B_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
    B2B_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
    B2B_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
    B2B_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
  }
  // Both halves of the working vector are folded into the old state, which the next block or
  // HashFinal then reads.
  h_[0] ^= v0 ^ v8;
  h_[1] ^= v1 ^ v9;
  h_[2] ^= v2 ^ v10;
  h_[3] ^= v3 ^ v11;
  h_[4] ^= v4 ^ v12;
  h_[5] ^= v5 ^ v13;
  h_[6] ^= v6 ^ v14;
  h_[7] ^= v7 ^ v15;
}

void THash_Blake2b::HashCore(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Returning early matters for the count: the formula for the buffer fill and the counter given
  // to Compress both depend on it.
  if (buffer == nullptr || count <= 0) return;
  const uint8_t* p = buffer + offset;
  size_t n = static_cast<size_t>(count);
  // The last block of the message, full or not, waits for HashFinal.
  size_t left = byteCount_ == 0 ? 0 : static_cast<size_t>((byteCount_ - 1) % 128 + 1);
  // left is 1 to 128 once there is input, and 128 means a full block still waiting. After 128
  // bytes it is (127 % 128) + 1 = 128 and done is 0; a plain modulo would give 0 and lose that
  // block.
  uint64_t done = byteCount_ - left;  // bytes already compressed
  byteCount_ += n;
  const size_t fill = 128 - left;
  // Strictly greater: when the input just fills the buffer it may be the end of the message, so
  // nothing is compressed yet. With 128 bytes waiting, fill is 0 and one further byte releases the
  // block.
  if (n > fill) {
    std::memcpy(blockBuffer_ + left, p, fill);
    // The counter has to include the block before it is compressed. Blocks released here are full,
    // so it rises in steps of 128.
    done += 128;
    Compress(blockBuffer_, done, false);
    p += fill;
    n -= fill;
    left = 0;
    // Leaves 1 to 128 bytes over, never 0. For 300 bytes into an empty digest, 128 go through the
    // buffer, 128 are compressed in place with counter 256 and 44 are kept.
    while (n > 128) {
      done += 128;
      Compress(p, done, false);
      p += 128;
      n -= 128;
    }
  }
  // Either all the input, appended to what was waiting, or the rest after whole blocks, placed at
  // the start because left was reset to 0. It fits in both cases.
  std::memcpy(blockBuffer_ + left, p, n);
}

TBytes THash_Blake2b::HashFinal() {
  // The same fill rule as in HashCore. An empty message has 0 bytes waiting and still gets one
  // compression, of a zero block with counter 0.
  const size_t left = byteCount_ == 0 ? 0 : static_cast<size_t>((byteCount_ - 1) % 128 + 1);
  // Clears what earlier blocks left behind the tail. The padding is zeros alone; the counter,
  // which gets the true byte count, tells a short message from one that really ends in zeros.
  std::memset(blockBuffer_ + left, 0, 128 - left);
  Compress(blockBuffer_, byteCount_, true);
  TBytes out(static_cast<size_t>(digestSize_));
  uint8_t full[64];
  // The full 64 bytes are written out first, because digestSize_ need not be a multiple of 8 and
  // the copy may end in the middle of a word. h_ stays in its final state, so Initialize must come
  // before the next message.
  for (int i = 0; i < 8; ++i) WriteUInt64LE(h_[i], full, 8 * i);
  std::memcpy(out.data(), full, out.size());
  return out;
}

}  // namespace zq
