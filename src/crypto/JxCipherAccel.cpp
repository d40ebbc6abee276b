// AES-NI and carry-less-multiply GHASH, and the run-time feature checks of
// every accelerated cipher primitive. Eight blocks travel together through
// the AES rounds so that the pipelined AES units stay busy; GHASH folds
// eight blocks with the powers H^8..H^1 and reduces once per eight.
#include "crypto/JxCipherAccel.h"
#include "support/ProcessLocks.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZQ_X86 1
#endif

namespace zq::cipheraccel {

namespace {

// Relaxed ordering is enough throughout, since the flag publishes no other data; a reader needs
// only its value.
std::atomic<bool> gForcePortable{false};

struct Features {
  bool aesni = false, clmul = false, ssse3 = false, sse2 = false, avx2 = false, avx512 = false, ifma = false;
};

// The function-local static runs the lambda once, even when several threads arrive together, and
// later calls return the same object. Flags start false, so a processor without CPUID leaf 1
// reports nothing.
const Features& Detect() {
  static const Features f = [] {
    Features r;
#ifdef ZQ_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return r;
    r.sse2 = (d >> 26) & 1;
    r.ssse3 = (c >> 9) & 1;
    // Tied to SSSE3 because the GHASH code reverses bytes with a shuffle from that extension.
    r.clmul = ((c >> 1) & 1) && r.ssse3;
    r.aesni = ((c >> 25) & 1) && r.ssse3 && ((c >> 19) & 1);  // with SSE4.1
    const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    bool ymmEnabled = false, zmmEnabled = false;
    // XGETBV raises an invalid-opcode fault unless the system has set OSXSAVE, so the bit is
    // tested before the instruction runs.
    if (osxsave && avx) {
      unsigned lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      // A mask of 0x07 passes this test but fails the next one, because 0x07 & 0xE6 is 0x06: AVX2
      // may then be used and AVX-512 may not.
      ymmEnabled = (lo & 6u) == 6u;       // XMM and YMM state saved by the OS
      zmmEnabled = (lo & 0xE6u) == 0xE6u;  // and the opmask and ZMM state
    }
    // Leaf 7 overwrites a to d, so the bits of leaf 1 must have been read by now. If the leaf does
    // not exist the call returns 0 and the wider flags stay false.
    if (ymmEnabled && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
      r.avx2 = (b >> 5) & 1;
      r.avx512 = zmmEnabled && ((b >> 16) & 1);
      r.ifma = r.avx512 && ((b >> 21) & 1);
    }
#endif
    return r;
  }();
  return f;
}
ZQ_MAKE_AT_LOAD(kFeaturesMade, Detect());

}  // namespace

bool UseAesNi() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().aesni; }
bool UseClmul() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().clmul; }
bool UseSse2() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().sse2; }
bool UseAvx2() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().avx2; }
bool UseAvx512() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().avx512; }
bool UseIfma() { return !gForcePortable.load(std::memory_order_relaxed) && Detect().ifma; }
// The detected features are left alone, so passing false brings the processor's real answers back.
void ForcePortable(bool portable) { gForcePortable.store(portable, std::memory_order_relaxed); }
bool PortableForced() { return gForcePortable.load(std::memory_order_relaxed); }

#ifdef ZQ_X86

// The helpers carry the same target as the functions that call them; otherwise the compiler could
// not inline the intrinsics or the helpers into them.
#define ZQ_AES_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

namespace {

ZQ_AES_TARGET inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ZQ_AES_TARGET inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Reversing twice gives the input back, so the same helper converts in both directions. On a
// counter block it turns the big-endian last four bytes into the lowest 32-bit lane: 00 00 00 02
// becomes the number 2, ready for an ordinary add.
ZQ_AES_TARGET inline __m128i Reverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The rounds over N blocks at once: encryption with the encryption keys,
// or the equivalent inverse cipher with the decryption keys.
template <bool Decrypt, int N>
ZQ_AES_TARGET inline void RoundsN(const RoundKeys& k, int rounds, __m128i (&b)[N]) {
  // Keys 0 to rounds are read, so rounds may be at most 14 with the 15 entries of RoundKeys; AES
  // uses 10, 12 or 14.
  const __m128i k0 = Load(k[0]);
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = _mm_xor_si128(b[j], k0);
  for (int r = 1; r < rounds; ++r) {
    const __m128i kr = Load(k[r]);
#pragma GCC unroll 8
    // Decrypt is a compile-time constant, so no choice is left in the loop. AESDEC expects middle
    // round keys that have already been through InvMixColumns; the plain encryption schedule would
    // decrypt to garbage.
    for (int j = 0; j < N; ++j) b[j] = Decrypt ? _mm_aesdec_si128(b[j], kr) : _mm_aesenc_si128(b[j], kr);
  }
  const __m128i kl = Load(k[rounds]);
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = Decrypt ? _mm_aesdeclast_si128(b[j], kl) : _mm_aesenclast_si128(b[j], kl);
}

template <int N>
ZQ_AES_TARGET inline void EncryptN(const RoundKeys& rk, int rounds, __m128i (&b)[N]) {
  RoundsN<false>(rk, rounds, b);
}

template <int N>
ZQ_AES_TARGET inline void DecryptN(const RoundKeys& dk, int rounds, __m128i (&b)[N]) {
  RoundsN<true>(dk, rounds, b);
}

// Carry-less product of a and b (both bit-reflected by Reverse), summed
// unreduced into lo, mid and hi.
ZQ_AES_TARGET inline void MulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
  // The selector picks the 64-bit halves: 0x00 low by low, 0x11 high by high, 0x10 and 0x01 the
  // two cross products. Addition here is XOR and never carries, so many products can pile up
  // before one Reduce.
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// The 256-bit product (lo, mid, hi) reduced modulo the GCM polynomial in the
// reflected domain: shift left by one bit, then fold the low half.
ZQ_AES_TARGET inline __m128i Reduce(__m128i lo, __m128i mid, __m128i hi) {
  // The cross products weigh 2^64, so their low half belongs to the top of lo and their high half
  // to the bottom of hi.
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // The product of two reflected operands sits one bit too low, so all 256 bits move left by one.
  // SSE shifts work per 32-bit lane: the bit leaving each lane is saved here, moved up one lane
  // and ORed in, with t9 taking the top bit of lo across to hi.
  __m128i t7 = _mm_srli_epi32(lo, 31);
  __m128i t8 = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i t9 = _mm_srli_si128(t7, 12);
  t8 = _mm_slli_si128(t8, 4);
  t7 = _mm_slli_si128(t7, 4);
  lo = _mm_or_si128(lo, t7);
  hi = _mm_or_si128(_mm_or_si128(hi, t8), t9);
  // The polynomial x^128 + x^7 + x^2 + x + 1 gives the shifts 1, 2 and 7; 31, 30 and 25 are their
  // complements to 32. They collect the bits which the per-lane right shifts below would lose, and
  // t8 keeps the part that must wait for that second step.
  t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  t8 = _mm_srli_si128(t7, 4);
  t7 = _mm_slli_si128(t7, 12);
  lo = _mm_xor_si128(lo, t7);
  __m128i t2 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  t2 = _mm_xor_si128(t2, t8);
  lo = _mm_xor_si128(lo, t2);
  return _mm_xor_si128(hi, lo);
}

ZQ_AES_TARGET inline __m128i GfMul(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  MulAdd(a, b, lo, mid, hi);
  return Reduce(lo, mid, hi);
}

// Eight blocks (already reflected) folded into x with H^8..H^1.
ZQ_AES_TARGET inline __m128i Ghash8(const uint8_t table[256], __m128i x, const __m128i (&c)[8]) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  // The old state enters through c[0] only, which has the most multiplications ahead of it and so
  // takes H^8, stored at entry 7.
  MulAdd(_mm_xor_si128(x, c[0]), Load(table + 16 * 7), lo, mid, hi);
#pragma GCC unroll 7
  // c[1] meets entry 6 (H^7) and so on down to c[7] with entry 0 (H), which equals eight serial
  // steps of (x ^ block) * H.
  for (int j = 1; j < 8; ++j) MulAdd(c[j], Load(table + 16 * (7 - j)), lo, mid, hi);
  return Reduce(lo, mid, hi);
}

// Counter block j of a batch: the reflected counter plus j in its low word.
ZQ_AES_TARGET inline __m128i CounterAt(__m128i reflected, int j) {
  // The add stays within the lowest 32-bit lane, so 0xFFFFFFFF plus 1 wraps to 0 and the other
  // twelve bytes keep their value.
  return Reverse(_mm_add_epi32(reflected, _mm_set_epi32(0, 0, 0, j)));
}

}  // namespace

namespace {

template <bool Decrypt>
ZQ_AES_TARGET inline void EcbBlocks(const RoundKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    __m128i b[8];
    // The batch is loaded completely before anything is stored, so in and out may be the same
    // buffer.
    for (int j = 0; j < 8; ++j) b[j] = Load(in + 16 * j);
    RoundsN<Decrypt>(k, rounds, b);
    for (int j = 0; j < 8; ++j) Store(out + 16 * j, b[j]);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i b[1] = {Load(in)};
    RoundsN<Decrypt>(k, rounds, b);
    Store(out, b[0]);
  }
}

}  // namespace

ZQ_AES_TARGET void AesEncryptBlocks(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
  EcbBlocks<false>(rk, rounds, in, out, blocks);
}

ZQ_AES_TARGET void AesDecryptBlocks(const RoundKeys& dk, int rounds, const uint8_t* in, uint8_t* out,
                                    size_t blocks) {
  EcbBlocks<true>(dk, rounds, in, out, blocks);
}

ZQ_AES_TARGET void AesCbcEncrypt(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                                 uint8_t chain[16]) {
  __m128i c = Load(chain);
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    // Each block needs the ciphertext before it, so encryption cannot be batched as decryption is.
    __m128i b[1] = {_mm_xor_si128(Load(in), c)};
    EncryptN(rk, rounds, b);
    c = b[0];
    Store(out, c);
  }
  Store(chain, c);
}

ZQ_AES_TARGET void AesCbcDecrypt(const RoundKeys& dk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                                 uint8_t chain[16]) {
  __m128i prev = Load(chain);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    __m128i c[8], b[8];
    // The ciphertext is kept in c because it masks the following block, and an in-place Store
    // would already have overwritten it.
    for (int j = 0; j < 8; ++j) b[j] = c[j] = Load(in + 16 * j);
    DecryptN(dk, rounds, b);
    Store(out, _mm_xor_si128(b[0], prev));
    for (int j = 1; j < 8; ++j) Store(out + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
    prev = c[7];
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i c = Load(in);
    __m128i b[1] = {c};
    DecryptN(dk, rounds, b);
    Store(out, _mm_xor_si128(b[0], prev));
    prev = c;
  }
  // The last ciphertext block goes back to the caller, so a message can be split over several
  // calls; with no blocks the chain is unchanged.
  Store(chain, prev);
}

ZQ_AES_TARGET void AesCtr(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                          uint8_t counter[16]) {
  __m128i ctr = Reverse(Load(counter));
  const __m128i eight = _mm_set_epi32(0, 0, 0, 8), one = _mm_set_epi32(0, 0, 0, 1);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = CounterAt(ctr, j);
    // With a counter ending in 5 and ten blocks, the batch uses 5 to 12, the single blocks use 13
    // and 14, and 15 is stored for the next call.
    ctr = _mm_add_epi32(ctr, eight);
    EncryptN(rk, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) Store(out + 16 * j, _mm_xor_si128(b[j], Load(in + 16 * j)));
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i b[1] = {Reverse(ctr)};
    ctr = _mm_add_epi32(ctr, one);
    EncryptN(rk, rounds, b);
    Store(out, _mm_xor_si128(b[0], Load(in)));
  }
  Store(counter, Reverse(ctr));
}

ZQ_AES_TARGET void GhashInit(const uint8_t h[16], uint8_t table[256]) {
  const __m128i h1 = Reverse(Load(h));
  __m128i p = h1;
  for (int i = 0; i < 8; ++i) {
    // Entry i holds H^(i+1) in reflected byte order, the form in which Ghash8 and the single-block
    // loop load it.
    Store(table + 16 * i, p);
    p = GfMul(p, h1);
  }
}

ZQ_AES_TARGET void GhashBlocks(const uint8_t table[256], uint8_t state[16], const uint8_t* data, size_t blocks) {
  __m128i x = Reverse(Load(state));
  for (; blocks >= 8; blocks -= 8, data += 128) {
    __m128i c[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) c[j] = Reverse(Load(data + 16 * j));
    x = Ghash8(table, x, c);
  }
  // Entry 0 is H itself, which is all the leftover blocks need, one reduction each.
  const __m128i h = Load(table);
  for (; blocks > 0; --blocks, data += 16) x = GfMul(_mm_xor_si128(x, Reverse(Load(data))), h);
  Store(state, Reverse(x));
}

ZQ_AES_TARGET void AesGcmEncrypt(const RoundKeys& rk, int rounds, const uint8_t table[256], const uint8_t* in,
                                 uint8_t* out, size_t blocks, uint8_t counter[16], uint8_t state[16]) {
  __m128i ctr = Reverse(Load(counter));
  __m128i x = Reverse(Load(state));
  const __m128i eight = _mm_set_epi32(0, 0, 0, 8);
  for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = CounterAt(ctr, j);
    ctr = _mm_add_epi32(ctr, eight);
    EncryptN(rk, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      b[j] = _mm_xor_si128(b[j], Load(in + 16 * j));
      Store(out + 16 * j, b[j]);
      // GHASH covers the ciphertext, so the reversal follows the XOR with the input; keeping the
      // block in its register saves loading it again.
      b[j] = Reverse(b[j]);
    }
    x = Ghash8(table, x, b);
  }
  // Both must be written back before the tail, because AesCtr and GhashBlocks take counter and
  // state from these arrays and update them there.
  Store(counter, Reverse(ctr));
  Store(state, Reverse(x));
  if (blocks > 0) {
    // AesCtr has to come first: GhashBlocks hashes the ciphertext that it leaves in out.
    AesCtr(rk, rounds, in, out, blocks, counter);
    GhashBlocks(table, state, out, blocks);
  }
}

#else  // no x86: the portable code is always chosen; these are never reached

void AesEncryptBlocks(const RoundKeys&, int, const uint8_t*, uint8_t*, size_t) {}
void AesDecryptBlocks(const RoundKeys&, int, const uint8_t*, uint8_t*, size_t) {}
void AesCbcEncrypt(const RoundKeys&, int, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesCbcDecrypt(const RoundKeys&, int, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void AesCtr(const RoundKeys&, int, const uint8_t*, uint8_t*, size_t, uint8_t*) {}
void GhashInit(const uint8_t*, uint8_t*) {}
void GhashBlocks(const uint8_t*, uint8_t*, const uint8_t*, size_t) {}
void AesGcmEncrypt(const RoundKeys&, int, const uint8_t*, const uint8_t*, uint8_t*, size_t, uint8_t*, uint8_t*) {}

#endif

}  // namespace zq::cipheraccel
