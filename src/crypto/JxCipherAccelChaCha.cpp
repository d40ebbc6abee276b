// ChaCha20 four blocks at a time on SSE2 and eight on AVX2 (one block per
// 32-bit lane, words transposed back into byte order on the way out), and
// Poly1305 four blocks at a time on AVX2 (26-bit limbs in 64-bit lanes; each
// lane runs Horner's rule with r^4, and the lanes are joined at the end with
// r^4, r^3, r^2, r), eight on AVX-512 F and eight in 44-bit limbs on
// AVX-512 IFMA.
#include <cstring>

#include "crypto/JxCipherAccel.h"
#include "crypto/JxPoly1305.h"
#include "crypto/JxWordHelpers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZQ_X86 1
#endif

namespace zq::cipheraccel {

#ifdef ZQ_X86

namespace {

#define ZQ_SSE2 __attribute__((target("sse2")))
#define ZQ_AVX2 __attribute__((target("avx2")))

// SSE2 has neither a rotate nor a byte shuffle, so two shifts are joined. n must lie between 1 and
// 31.
ZQ_SSE2 inline __m128i Rotl128(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// One ChaCha quarter round on four independent blocks, one per lane. The steps depend on each
// other in sequence: each rotation works on the sum made just before it, so none may be reordered.
ZQ_SSE2 inline void Quarter128(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b);
  d = Rotl128(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d);
  b = Rotl128(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(a, b);
  d = Rotl128(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d);
  b = Rotl128(_mm_xor_si128(b, c), 7);
}

ZQ_AVX2 inline __m256i Rotl256(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// The rotations by 16 and 8 move whole bytes and take one shuffle each; 12 and 7 do not, so they
// go through Rotl256. The caller passes the masks in, which lets them be set up once outside the
// block loop.
ZQ_AVX2 inline void Quarter256(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16, __m256i rot8) {
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
  c = _mm256_add_epi32(c, d);
  b = Rotl256(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
  c = _mm256_add_epi32(c, d);
  b = Rotl256(_mm256_xor_si256(b, c), 7);
}

ZQ_SSE2 inline void DoubleRounds128(__m128i (&x)[16]) {
  // Each turn is one round over the columns and one over the diagonals, so ten turns make the
  // twenty rounds of ChaCha20.
  for (int i = 0; i < 10; ++i) {
    Quarter128(x[0], x[4], x[8], x[12]);
    Quarter128(x[1], x[5], x[9], x[13]);
    Quarter128(x[2], x[6], x[10], x[14]);
    Quarter128(x[3], x[7], x[11], x[15]);
    // The diagonals are reached by choosing the indices, so no words have to be shuffled between
    // the two halves of a double round.
    Quarter128(x[0], x[5], x[10], x[15]);
    Quarter128(x[1], x[6], x[11], x[12]);
    Quarter128(x[2], x[7], x[8], x[13]);
    Quarter128(x[3], x[4], x[9], x[14]);
  }
}

ZQ_AVX2 inline void DoubleRounds256(__m256i (&x)[16], __m256i rot16, __m256i rot8) {
  for (int i = 0; i < 10; ++i) {
    Quarter256(x[0], x[4], x[8], x[12], rot16, rot8);
    Quarter256(x[1], x[5], x[9], x[13], rot16, rot8);
    Quarter256(x[2], x[6], x[10], x[14], rot16, rot8);
    Quarter256(x[3], x[7], x[11], x[15], rot16, rot8);
    Quarter256(x[0], x[5], x[10], x[15], rot16, rot8);
    Quarter256(x[1], x[6], x[11], x[12], rot16, rot8);
    Quarter256(x[2], x[7], x[8], x[13], rot16, rot8);
    Quarter256(x[3], x[4], x[9], x[14], rot16, rot8);
  }
}

ZQ_AVX2 inline void XorStore256(const uint8_t* in, uint8_t* out, size_t at, __m256i ks) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_xor_si256(m, ks));
}

}  // namespace

ZQ_SSE2 void ChaChaBlocksSse2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  // Only full groups of four are handled. A remainder of one to three blocks is neither read nor
  // written, and state[12] does not count it, so the caller must process it by other means.
  for (; blocks >= 4; blocks -= 4, in += 256, out += 256) {
    __m128i v[16], x[16];
    // Vector i carries word i of the state in all four lanes; from here on, lane b belongs to
    // block b.
    for (int i = 0; i < 16; ++i) v[i] = _mm_set1_epi32(static_cast<int>(state[i]));
    // The lanes differ in the counter alone: lane b gets state[12] + b, wrapping modulo 2^32
    // without a carry into word 13.
    v[12] = _mm_add_epi32(v[12], _mm_set_epi32(3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) x[i] = v[i];
    DoubleRounds128(x);
    // The input words are added back after the rounds, which is why v was kept apart from x.
    // Without this step the rounds could be run backwards from the keystream.
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], v[i]);
    // A 4 x 4 transpose for each group of four words: before it a vector holds one word of four
    // blocks, after it r[b] holds words g to g + 3 of block b.
    for (int g = 0; g < 16; g += 4) {
      const __m128i t0 = _mm_unpacklo_epi32(x[g], x[g + 1]), t1 = _mm_unpacklo_epi32(x[g + 2], x[g + 3]);
      const __m128i t2 = _mm_unpackhi_epi32(x[g], x[g + 1]), t3 = _mm_unpackhi_epi32(x[g + 2], x[g + 3]);
      const __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                            _mm_unpackhi_epi64(t2, t3)};
      for (int b = 0; b < 4; ++b) {
        // Block b starts at 64 * b and word g at 4 * g within it, so b = 2 and g = 8 write the 16
        // bytes from 128 + 32 = 160.
        const size_t at = 64 * static_cast<size_t>(b) + 4 * static_cast<size_t>(g);
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_xor_si128(m, r[b]));
      }
    }
    state[12] += 4;
  }
}

ZQ_AVX2 void ChaChaBlocksAvx2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  // The arguments run from the highest byte down. Within each word, rot16 swaps the two halves and
  // rot8 brings the top byte to the bottom: 0x11223344 becomes 0x22334411. The pattern appears
  // twice because the shuffle works inside each 128-bit half.
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                                        11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9,
                                       8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  // Here the group is eight blocks, and a remainder of up to seven is left to the caller, with
  // state[12] advanced only for the blocks done.
  for (; blocks >= 8; blocks -= 8, in += 512, out += 512) {
    __m256i v[16], x[16];
    for (int i = 0; i < 16; ++i) v[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
    v[12] = _mm256_add_epi32(v[12], _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) x[i] = v[i];
    DoubleRounds256(x, rot16, rot8);
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], v[i]);
    // Per group of four words: lanes 0-3 (low halves) and 4-7 (high halves)
    // of blocks b and b + 4.
    __m256i r[4][4];
    for (int g = 0; g < 4; ++g) {
      const int w = 4 * g;
      const __m256i t0 = _mm256_unpacklo_epi32(x[w], x[w + 1]), t1 = _mm256_unpacklo_epi32(x[w + 2], x[w + 3]);
      const __m256i t2 = _mm256_unpackhi_epi32(x[w], x[w + 1]), t3 = _mm256_unpackhi_epi32(x[w + 2], x[w + 3]);
      // The unpacks never cross the middle of a 256-bit register, so each result still mixes two
      // blocks that lie four apart; the permutes below separate them.
      r[g][0] = _mm256_unpacklo_epi64(t0, t1);
      r[g][1] = _mm256_unpackhi_epi64(t0, t1);
      r[g][2] = _mm256_unpacklo_epi64(t2, t3);
      r[g][3] = _mm256_unpackhi_epi64(t2, t3);
    }
    for (int b = 0; b < 4; ++b) {
      // Selector 0x20 joins the two low halves and 0x31 the two high halves. lo01 is thus words 0
      // to 7 of block b, and hi01 the same words of block b + 4.
      const __m256i lo01 = _mm256_permute2x128_si256(r[0][b], r[1][b], 0x20);
      const __m256i lo23 = _mm256_permute2x128_si256(r[2][b], r[3][b], 0x20);
      const __m256i hi01 = _mm256_permute2x128_si256(r[0][b], r[1][b], 0x31);
      const __m256i hi23 = _mm256_permute2x128_si256(r[2][b], r[3][b], 0x31);
      // For b = 1 the offsets are 64 and 320, the starts of blocks 1 and 5.
      const size_t lo = 64 * static_cast<size_t>(b), hi = 64 * static_cast<size_t>(b + 4);
      XorStore256(in, out, lo, lo01);
      XorStore256(in, out, lo + 32, lo23);
      XorStore256(in, out, hi, hi01);
      XorStore256(in, out, hi + 32, hi23);
    }
    state[12] += 8;
  }
}

#define ZQ_AVX512 __attribute__((target("avx512f")))

namespace {

// The masked form of the rotation: the plain one hands the compiler an
// undefined source operand, which it then warns about.
ZQ_AVX512 inline __m512i Rotl512(__m512i x, int n) {
  // The intrinsic wants its count as a constant, hence a switch over the four ChaCha distances.
  // The default stands for 7, so another distance needs a case of its own.
  switch (n) {
    case 16: return _mm512_mask_rol_epi32(x, 0xFFFF, x, 16);
    case 12: return _mm512_mask_rol_epi32(x, 0xFFFF, x, 12);
    case 8: return _mm512_mask_rol_epi32(x, 0xFFFF, x, 8);
    default: return _mm512_mask_rol_epi32(x, 0xFFFF, x, 7);
  }
}

ZQ_AVX512 inline void Quarter512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b);
  d = Rotl512(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d);
  b = Rotl512(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b);
  d = Rotl512(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d);
  b = Rotl512(_mm512_xor_si512(b, c), 7);
}

// Picks four 128-bit lanes of a and b (two each) as Imm says.
template <int Imm>
ZQ_AVX512 inline __m512i Lanes(__m512i a, __m512i b) {
  // Each two-bit field of Imm selects a lane, the lower two fields from a and the upper two from
  // b. 0x44 takes lanes 0 and 1 of each, 0xEE lanes 2 and 3, 0x88 lanes 0 and 2, 0xDD lanes 1 and
  // 3.
  return _mm512_mask_shuffle_i32x4(a, 0xFFFF, a, b, Imm);
}

ZQ_AVX512 inline void XorStore512(const uint8_t* in, uint8_t* out, size_t at, __m512i ks) {
  const __m512i m = _mm512_loadu_si512(in + at);
  _mm512_storeu_si512(out + at, _mm512_xor_si512(m, ks));
}

}  // namespace

// Sixteen blocks, one per lane; the 16 x 16 words go back to byte order by
// 32/64-bit unpacks within 128-bit lanes, then a 4 x 4 transpose of lanes.
ZQ_AVX512 void ChaChaBlocksAvx512(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks) {
  // Groups of sixteen only; up to fifteen remaining blocks stay untouched for the caller.
  for (; blocks >= 16; blocks -= 16, in += 1024, out += 1024) {
    // The input words are broadcast again for the final addition rather
    // than kept: all 32 vector registers go to the rounds.
    __m512i x[16];
    for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
    // The counters differ from lane to lane, so unlike the other words they cannot be restored by
    // a broadcast and are kept for the final addition.
    const __m512i counters =
        _mm512_add_epi32(x[12], _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    x[12] = counters;
    for (int i = 0; i < 10; ++i) {
      Quarter512(x[0], x[4], x[8], x[12]);
      Quarter512(x[1], x[5], x[9], x[13]);
      Quarter512(x[2], x[6], x[10], x[14]);
      Quarter512(x[3], x[7], x[11], x[15]);
      Quarter512(x[0], x[5], x[10], x[15]);
      Quarter512(x[1], x[6], x[11], x[12]);
      Quarter512(x[2], x[7], x[8], x[13]);
      Quarter512(x[3], x[4], x[9], x[14]);
    }
    // This reads state again, so state[12] may be advanced only after the output of the group is
    // finished.
    for (int i = 0; i < 16; ++i)
      x[i] = _mm512_add_epi32(x[i], i == 12 ? counters : _mm512_set1_epi32(static_cast<int>(state[i])));
    __m512i r[4][4];
    for (int g = 0; g < 4; ++g) {
      const int w = 4 * g;
      // Masked forms, as for the rotation.
      const __m512i t0 = _mm512_mask_unpacklo_epi32(x[w], 0xFFFF, x[w], x[w + 1]);
      const __m512i t1 = _mm512_mask_unpacklo_epi32(x[w + 2], 0xFFFF, x[w + 2], x[w + 3]);
      const __m512i t2 = _mm512_mask_unpackhi_epi32(x[w], 0xFFFF, x[w], x[w + 1]);
      const __m512i t3 = _mm512_mask_unpackhi_epi32(x[w + 2], 0xFFFF, x[w + 2], x[w + 3]);
      r[g][0] = _mm512_mask_unpacklo_epi64(t0, 0xFF, t0, t1);
      r[g][1] = _mm512_mask_unpackhi_epi64(t0, 0xFF, t0, t1);
      r[g][2] = _mm512_mask_unpacklo_epi64(t2, 0xFF, t2, t3);
      r[g][3] = _mm512_mask_unpackhi_epi64(t2, 0xFF, t2, t3);
    }
    for (int b = 0; b < 4; ++b) {
      // Lane j of r[g][b] belongs to block b + 4 * j. The first step gathers lanes 0 and 1 in a
      // and bb and lanes 2 and 3 in c and d; the second splits each pair. For b = 1 the four
      // stores write blocks 1, 5, 9 and 13.
      const __m512i a = Lanes<0x44>(r[0][b], r[1][b]), bb = Lanes<0x44>(r[2][b], r[3][b]);
      const __m512i c = Lanes<0xEE>(r[0][b], r[1][b]), d = Lanes<0xEE>(r[2][b], r[3][b]);
      XorStore512(in, out, 64 * static_cast<size_t>(b), Lanes<0x88>(a, bb));
      XorStore512(in, out, 64 * static_cast<size_t>(b + 4), Lanes<0xDD>(a, bb));
      XorStore512(in, out, 64 * static_cast<size_t>(b + 8), Lanes<0x88>(c, d));
      XorStore512(in, out, 64 * static_cast<size_t>(b + 12), Lanes<0xDD>(c, d));
    }
    // Unsigned arithmetic makes the counter wrap modulo 2^32, in step with the vector addition
    // above.
    state[12] += 16;
  }
}

namespace {

using poly1305::kMask44;
constexpr uint64_t kM26 = (uint64_t{1} << 26) - 1;
using u128 = unsigned __int128;

// a * b mod 2^130 - 5 in 44/44/42-bit limbs.
void MulMod(const uint64_t a[3], const uint64_t b[3], uint64_t out[3]) {
  // The shared routine works in place, so a is copied to out first. Since b is read after that
  // copy, out must not be the same array as b.
  out[0] = a[0];
  out[1] = a[1];
  out[2] = a[2];
  poly1305::MulMod(out[0], out[1], out[2], b[0], b[1], b[2]);
}

// pw[k] = r^k for k = 1 .. 8 (the lanes' multipliers).
void PowersOfR(const uint64_t r[3], uint64_t pw[9][3]) {
  pw[1][0] = r[0];
  pw[1][1] = r[1];
  pw[1][2] = r[2];
  // Rows are indexed by exponent, so pw[0] is left unset and must not be read. Each power needs
  // the row before it, which fixes the ascending order.
  for (int k = 2; k <= 8; ++k) MulMod(pw[k - 1], r, pw[k]);
}

// 44/44/42-bit limbs (h1 may carry a little) to five 26-bit limbs.
void To26(const uint64_t h[3], uint64_t l[5]) {
  uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
  // The excess of h1 has to move to h2 first, because the pieces below are joined with OR and
  // would otherwise overlap.
  h2 += h1 >> 44;
  h1 &= kMask44;
  // The number is laid out as plain words: lo has bits 0 to 63, mid bits 64 to 127 and top what
  // lies above. h1 starts at bit 44, so 20 of its bits fall in lo and 24 in mid.
  const uint64_t lo = h0 | (h1 << 44), mid = (h1 >> 20) | (h2 << 24), top = h2 >> 40;
  l[0] = lo & kM26;
  l[1] = (lo >> 26) & kM26;
  // This limb covers bits 52 to 77 and straddles the words: 12 bits come from lo and 14 from mid.
  l[2] = ((lo >> 52) | (mid << 12)) & kM26;
  l[3] = (mid >> 14) & kM26;
  // The top limb starts at bit 104 and is not masked, so bits at 2^130 and above are kept rather
  // than lost.
  l[4] = (mid >> 40) | (top << 24);
}

// Five 26-bit limb sums (each below 2^32) carried and turned back into
// 44/44/42-bit limbs.
void Join26(uint64_t sum[5], uint64_t h[3]) {
  for (int j = 0; j < 4; ++j) {
    sum[j + 1] += sum[j] >> 26;
    sum[j] &= kM26;
  }
  uint64_t c = sum[4] >> 26;
  sum[4] &= kM26;
  // What passes 2^130 returns at the bottom times 5, since 2^130 is congruent to 5 modulo 2^130 -
  // 5.
  sum[0] += c * 5;
  c = sum[0] >> 26;
  sum[0] &= kM26;
  sum[1] += c;
  // Bits 0-87 from the low limbs (the 128-bit sum may drop bits above 127,
  // which only the top limb needs); the top limb from sum[3] and sum[4].
  const u128 v = u128{sum[0]} | (u128{sum[1]} << 26) | (u128{sum[2]} << 52) | (u128{sum[3]} << 78);
  h[0] = static_cast<uint64_t>(v) & kMask44;
  h[1] = static_cast<uint64_t>(v >> 44) & kMask44;
  // The top limb begins at bit 88. sum[3] begins at bit 78, so its lowest 10 bits are already in
  // h[1]; sum[4] begins at bit 104, which is 16 places up.
  h[2] = (sum[3] >> 10) | (sum[4] << 16);
}

// Only the low 32 bits of each 64-bit lane are multiplied, so a limb must be below 2^32 here. That
// is the room which allows limbs to be added without a carry before each product.
ZQ_AVX2 inline __m256i Mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }

// d = a * r with a, r (and s = 5r) as five limb vectors.
ZQ_AVX2 inline void MulR(const __m256i a[5], const __m256i r[5], const __m256i s[5], __m256i d[5]) {
  // Schoolbook columns: limb i times limb j weighs 2^(26 * (i + j)). From i + j = 5 on the weight
  // reaches 2^130, and the product drops five columns with a factor of 5, taken from s. Thus a[1]
  // * r[4] lands in d[0] as a[1] * s[4].
  d[0] = _mm256_add_epi64(_mm256_add_epi64(Mul(a[0], r[0]), Mul(a[1], s[4])),
                          _mm256_add_epi64(_mm256_add_epi64(Mul(a[2], s[3]), Mul(a[3], s[2])), Mul(a[4], s[1])));
  d[1] = _mm256_add_epi64(_mm256_add_epi64(Mul(a[0], r[1]), Mul(a[1], r[0])),
                          _mm256_add_epi64(_mm256_add_epi64(Mul(a[2], s[4]), Mul(a[3], s[3])), Mul(a[4], s[2])));
  d[2] = _mm256_add_epi64(_mm256_add_epi64(Mul(a[0], r[2]), Mul(a[1], r[1])),
                          _mm256_add_epi64(_mm256_add_epi64(Mul(a[2], r[0]), Mul(a[3], s[4])), Mul(a[4], s[3])));
  d[3] = _mm256_add_epi64(_mm256_add_epi64(Mul(a[0], r[3]), Mul(a[1], r[2])),
                          _mm256_add_epi64(_mm256_add_epi64(Mul(a[2], r[1]), Mul(a[3], r[0])), Mul(a[4], s[4])));
  d[4] = _mm256_add_epi64(_mm256_add_epi64(Mul(a[0], r[4]), Mul(a[1], r[3])),
                          _mm256_add_epi64(_mm256_add_epi64(Mul(a[2], r[2]), Mul(a[3], r[1])), Mul(a[4], r[0])));
}

// Brings the column sums back to about 26 bits so that the next block can be added and multiplied.
// The carries run upwards in sequence, as each limb must include the carry from below before its
// own is taken.
ZQ_AVX2 inline void Carry(__m256i d[5]) {
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(kM26));
  __m256i c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], m);
  d[1] = _mm256_add_epi64(d[1], c);
  c = _mm256_srli_epi64(d[1], 26);
  d[1] = _mm256_and_si256(d[1], m);
  d[2] = _mm256_add_epi64(d[2], c);
  c = _mm256_srli_epi64(d[2], 26);
  d[2] = _mm256_and_si256(d[2], m);
  d[3] = _mm256_add_epi64(d[3], c);
  c = _mm256_srli_epi64(d[3], 26);
  d[3] = _mm256_and_si256(d[3], m);
  d[4] = _mm256_add_epi64(d[4], c);
  c = _mm256_srli_epi64(d[4], 26);
  d[4] = _mm256_and_si256(d[4], m);
  // c + 4c is the multiplication by 5 for the carry out of the top limb. The short carry that
  // follows tames d[0] and may leave d[1] slightly above 26 bits, which Mul tolerates.
  d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
  c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], m);
  d[1] = _mm256_add_epi64(d[1], c);
}

// Four blocks, one per lane, as limb vectors (with the 2^128 bit).
ZQ_AVX2 inline void LoadBlocks(const uint8_t* p, __m256i m[5]) {
  const __m256i b01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // The unpack yields the low words in block order 0, 2, 1, 3; selector 0xD8 swaps the middle two
  // so that lane k holds block k. The order matters because each lane is later joined with its own
  // power of r.
  const __m256i t0 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(b01, b23), 0xD8);
  const __m256i t1 = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(b01, b23), 0xD8);
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kM26));
  m[0] = _mm256_and_si256(t0, mask);
  m[1] = _mm256_and_si256(_mm256_srli_epi64(t0, 26), mask);
  m[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)), mask);
  m[3] = _mm256_and_si256(_mm256_srli_epi64(t1, 14), mask);
  // The top limb starts at bit 104, so 1 << 24 is the 2^128 bit which Poly1305 appends to a full
  // block.
  m[4] = _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24));
}

}  // namespace

ZQ_AVX2 void Poly1305BlocksAvx2(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks) {
  uint64_t r2[3], r3[3], r4[3];
  MulMod(r, r, r2);
  MulMod(r2, r, r3);
  MulMod(r3, r, r4);
  uint64_t l1[5], l2[5], l3[5], l4[5], lh[5];
  To26(r, l1);
  To26(r2, l2);
  To26(r3, l3);
  To26(r4, l4);
  To26(h, lh);
  __m256i R4[5], S4[5], RL[5], SL[5];
  for (int j = 0; j < 5; ++j) {
    R4[j] = _mm256_set1_epi64x(static_cast<long long>(l4[j]));
    // Five times a 26-bit limb stays below 2^29 and so still fits the 32-bit multiplier.
    S4[j] = _mm256_set1_epi64x(static_cast<long long>(l4[j] * 5));
    // Lane k joins with r^(4-k).
    RL[j] = _mm256_set_epi64x(static_cast<long long>(l1[j]), static_cast<long long>(l2[j]),
                              static_cast<long long>(l3[j]), static_cast<long long>(l4[j]));
    SL[j] = _mm256_set_epi64x(static_cast<long long>(l1[j] * 5), static_cast<long long>(l2[j] * 5),
                              static_cast<long long>(l3[j] * 5), static_cast<long long>(l4[j] * 5));
  }
  __m256i a[5], d[5];
  LoadBlocks(data, a);
  // The accumulator from earlier calls joins the first block only, in lane 0; adding it to the
  // others would count it four times.
  for (int j = 0; j < 5; ++j) a[j] = _mm256_add_epi64(a[j], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(lh[j])));
  // The first four blocks are already in a, so at least four are required. LoadBlocks reads 64
  // bytes each time, so blocks must be a multiple of four.
  for (size_t i = 4; i < blocks; i += 4) {
    MulR(a, R4, S4, d);
    Carry(d);
    __m256i m[5];
    LoadBlocks(data + 16 * i, m);
    for (int j = 0; j < 5; ++j) a[j] = _mm256_add_epi64(d[j], m[j]);
  }
  // The last multiplication uses a different power in each lane, so the lane sums can simply be
  // added. With eight blocks, lane 0 has computed (h + m0) * r^4 + m4, and times r^4 this gives (h
  // + m0) * r^8 + m4 * r^4, as the serial rule would.
  MulR(a, RL, SL, d);
  Carry(d);
  uint64_t sum[5];
  for (int j = 0; j < 5; ++j) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), d[j]);
    // Four limbs of about 26 bits add up to roughly 28 bits, well within the 2^32 that Join26
    // accepts.
    sum[j] = lane[0] + lane[1] + lane[2] + lane[3];
  }
  Join26(sum, h);
}

namespace {

// The AVX-512 forms of the limb operations; the zero-masked intrinsics,
// since the plain ones hand the compiler an undefined source operand.
ZQ_AVX512 inline __m512i Mul8(__m512i a, __m512i b) { return _mm512_maskz_mul_epu32(0xFF, a, b); }
ZQ_AVX512 inline __m512i Shr8(__m512i a, unsigned n) { return _mm512_maskz_srli_epi64(0xFF, a, n); }
ZQ_AVX512 inline __m512i Shl8(__m512i a, unsigned n) { return _mm512_maskz_slli_epi64(0xFF, a, n); }

ZQ_AVX512 inline __m512i Sum5(__m512i a, __m512i b, __m512i c, __m512i d, __m512i e) {
  return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(_mm512_add_epi64(c, d), e));
}

// The same columns as in MulR over eight lanes, with s again holding 5 * r for the products that
// pass 2^130.
ZQ_AVX512 inline void MulR8(const __m512i a[5], const __m512i r[5], const __m512i s[5], __m512i d[5]) {
  d[0] = Sum5(Mul8(a[0], r[0]), Mul8(a[1], s[4]), Mul8(a[2], s[3]), Mul8(a[3], s[2]), Mul8(a[4], s[1]));
  d[1] = Sum5(Mul8(a[0], r[1]), Mul8(a[1], r[0]), Mul8(a[2], s[4]), Mul8(a[3], s[3]), Mul8(a[4], s[2]));
  d[2] = Sum5(Mul8(a[0], r[2]), Mul8(a[1], r[1]), Mul8(a[2], r[0]), Mul8(a[3], s[4]), Mul8(a[4], s[3]));
  d[3] = Sum5(Mul8(a[0], r[3]), Mul8(a[1], r[2]), Mul8(a[2], r[1]), Mul8(a[3], r[0]), Mul8(a[4], s[4]));
  d[4] = Sum5(Mul8(a[0], r[4]), Mul8(a[1], r[3]), Mul8(a[2], r[2]), Mul8(a[3], r[1]), Mul8(a[4], r[0]));
}

ZQ_AVX512 inline void Carry8(__m512i d[5]) {
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(kM26));
  for (int j = 0; j < 4; ++j) {
    // The carry is taken from d[j] before d[j] is masked; swapping the two statements would throw
    // the carry away.
    d[j + 1] = _mm512_add_epi64(d[j + 1], Shr8(d[j], 26));
    d[j] = _mm512_and_si512(d[j], m);
  }
  const __m512i c = Shr8(d[4], 26);
  d[4] = _mm512_and_si512(d[4], m);
  d[0] = _mm512_add_epi64(d[0], _mm512_add_epi64(c, Shl8(c, 2)));
  // As in the loop, the carry must be read before the mask removes it. d[1] can end slightly above
  // 26 bits, which the 32-bit multiplier allows.
  d[1] = _mm512_add_epi64(d[1], Shr8(d[0], 26));
  d[0] = _mm512_and_si512(d[0], m);
}

// The low (t0) and high (t1) 64-bit words of eight 16-byte blocks.
ZQ_AVX512 inline void Words8(const uint8_t* p, __m512i& t0, __m512i& t1) {
  const __m512i lo = _mm512_loadu_si512(p), hi = _mm512_loadu_si512(p + 64);
  // Indices 0 to 7 name words of lo and 8 to 15 words of hi. Even ones are the low words of the
  // blocks, already in block order, so lane k is block k without a further permute.
  t0 = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
  t1 = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
}

ZQ_AVX512 inline void LoadBlocks8(const uint8_t* p, __m512i m[5]) {
  __m512i t0, t1;
  Words8(p, t0, t1);
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kM26));
  m[0] = _mm512_and_si512(t0, mask);
  m[1] = _mm512_and_si512(Shr8(t0, 26), mask);
  // Twelve bits come from the end of the low word and fourteen from the start of the high one; the
  // mask cuts off the rest.
  m[2] = _mm512_and_si512(_mm512_or_si512(Shr8(t0, 52), Shl8(t1, 12)), mask);
  m[3] = _mm512_and_si512(Shr8(t1, 14), mask);
  m[4] = _mm512_or_si512(Shr8(t1, 40), _mm512_set1_epi64(1 << 24));
}

}  // namespace

// Eight lanes, each running Horner's rule with r^8; joined with r^8 .. r.
ZQ_AVX512 void Poly1305BlocksAvx512(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks) {
  uint64_t pw[9][3];
  PowersOfR(r, pw);
  uint64_t limbs[9][5], lh[5];
  for (int k = 1; k <= 8; ++k) To26(pw[k], limbs[k]);
  To26(h, lh);
  __m512i R8[5], S8[5], RL[5], SL[5];
  for (int j = 0; j < 5; ++j) {
    // The main loop moves each lane ahead by eight blocks at a time, hence r^8 in all lanes; RL
    // and SL serve only the final join.
    R8[j] = _mm512_set1_epi64(static_cast<long long>(limbs[8][j]));
    S8[j] = _mm512_set1_epi64(static_cast<long long>(limbs[8][j] * 5));
    alignas(64) long long lane[8], lane5[8];
    for (int k = 0; k < 8; ++k) {  // lane k joins with r^(8-k)
      lane[k] = static_cast<long long>(limbs[8 - k][j]);
      lane5[k] = static_cast<long long>(limbs[8 - k][j] * 5);
    }
    RL[j] = _mm512_load_si512(lane);
    SL[j] = _mm512_load_si512(lane5);
  }
  __m512i a[5], d[5];
  LoadBlocks8(data, a);
  for (int j = 0; j < 5; ++j) {
    // The initialiser sets the other seven elements to zero, so h enters lane 0 alone, ahead of
    // the first block.
    alignas(64) long long first[8] = {static_cast<long long>(lh[j])};
    a[j] = _mm512_add_epi64(a[j], _mm512_load_si512(first));
  }
  // Block 8 follows block 0 in lane 0, block 9 follows block 1 in lane 1, and so on. Each turn
  // reads 128 bytes, which is why blocks must be a multiple of eight and not zero.
  for (size_t i = 8; i < blocks; i += 8) {
    MulR8(a, R8, S8, d);
    Carry8(d);
    __m512i m[5];
    LoadBlocks8(data + 16 * i, m);
    for (int j = 0; j < 5; ++j) a[j] = _mm512_add_epi64(d[j], m[j]);
  }
  // Lane k still lacks a factor of r^(8-k): block 0 has eight multiplications by r due and block 7
  // has one. After this the lanes are plain summands of one result.
  MulR8(a, RL, SL, d);
  Carry8(d);
  uint64_t sum[5];
  for (int j = 0; j < 5; ++j) {
    alignas(64) uint64_t lane[8];
    _mm512_store_si512(lane, d[j]);
    sum[j] = 0;
    for (int k = 0; k < 8; ++k) sum[j] += lane[k];
  }
  Join26(sum, h);
  SecureZero(pw, sizeof pw);
  SecureZero(limbs, sizeof limbs);
}

// avx512f is named as well, so that helpers such as Shr8 and Words8 can be inlined here.
#define ZQ_IFMA __attribute__((target("avx512f,avx512ifma")))

namespace {

// With IFMA the limbs stay 44/44/42 bits: a product of two limbs comes as
// its low and high 52 bits, summed apart (L and H) and joined in the carry,
// where H weighs 2^52, that is 2^8 (2^10 for the top limb) past the next
// limb. Nine products take eighteen instructions where 26-bit limbs take
// twenty-five multiplications and a longer carry chain.
struct TPoly44 {
  __m512i r[3], s[3];  // r's limbs and 20 r (limbs past 2^130 fold back times 5, x4 for the offset)
};

// Both forms multiply the low 52 bits of each operand, so limbs must stay below 2^52. Limbs of 44
// bits leave room for uncarried additions and for the factor 20.
ZQ_IFMA inline __m512i Lo(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52lo_epu64(acc, a, b); }
ZQ_IFMA inline __m512i Hi(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52hi_epu64(acc, a, b); }

// a := a * r, carried: a0 and a2 fit their limbs, a1 passes 44 bits by a
// small carry at most.
ZQ_IFMA inline void MulR44(__m512i a[3], const TPoly44& k) {
  const __m512i z = _mm512_setzero_si512();
  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(poly1305::kMask42));
  // a[1] * r[2] and a[2] * r[1] weigh 2^(44 + 88) = 2^132, which is 4 * 2^130 and folds to 4 * 5 =
  // 20; that is why s enters here. In the middle limb the same holds for a[2] * r[2].
  __m512i l0 = Lo(Lo(Lo(z, a[0], k.r[0]), a[1], k.s[2]), a[2], k.s[1]);
  __m512i h0 = Hi(Hi(Hi(z, a[0], k.r[0]), a[1], k.s[2]), a[2], k.s[1]);
  __m512i l1 = Lo(Lo(Lo(z, a[0], k.r[1]), a[1], k.r[0]), a[2], k.s[2]);
  __m512i h1 = Hi(Hi(Hi(z, a[0], k.r[1]), a[1], k.r[0]), a[2], k.s[2]);
  __m512i l2 = Lo(Lo(Lo(z, a[0], k.r[2]), a[1], k.r[1]), a[2], k.r[0]);
  __m512i h2 = Hi(Hi(Hi(z, a[0], k.r[2]), a[1], k.r[1]), a[2], k.r[0]);
  // The carry into the next limb has two parts: what l0 has above bit 44, and h0, whose weight
  // 2^52 is 2^8 in units of 2^44.
  l1 = _mm512_add_epi64(l1, _mm512_add_epi64(Shr8(l0, 44), Shl8(h0, 8)));
  l0 = _mm512_and_si512(l0, m44);
  l2 = _mm512_add_epi64(l2, _mm512_add_epi64(Shr8(l1, 44), Shl8(h1, 8)));
  l1 = _mm512_and_si512(l1, m44);
  // The top limb has 42 bits and starts at bit 88. h2 therefore weighs 2^140, which is 2^10 past
  // 2^130, and the whole carry folds back times 5 in the next additions.
  const __m512i c = _mm512_add_epi64(Shr8(l2, 42), Shl8(h2, 10));
  l2 = _mm512_and_si512(l2, m42);
  l0 = _mm512_add_epi64(l0, _mm512_add_epi64(c, Shl8(c, 2)));
  // a[1] is written unmasked with this last carry added; it stays far below the 52 bits which the
  // next multiplication reads.
  a[1] = _mm512_add_epi64(l1, Shr8(l0, 44));
  a[0] = _mm512_and_si512(l0, m44);
  a[2] = l2;
}

ZQ_IFMA inline void LoadBlocks44(const uint8_t* p, __m512i m[3]) {
  __m512i t0, t1;
  Words8(p, t0, t1);
  const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  m[0] = _mm512_and_si512(t0, m44);
  // The middle limb covers bits 44 to 87: 20 bits from the low word and 24 from the high one.
  m[1] = _mm512_and_si512(_mm512_or_si512(Shr8(t0, 44), Shl8(t1, 20)), m44);
  // The top limb starts at bit 88, so the appended 2^128 bit sits at position 40.
  m[2] = _mm512_or_si512(Shr8(t1, 24), _mm512_set1_epi64(int64_t{1} << 40));
}

ZQ_IFMA inline void SetPowers(TPoly44& k, const uint64_t (*pw)[3], int first, int step) {
  for (int j = 0; j < 3; ++j) {
    alignas(64) long long lane[8], lane20[8];
    for (int i = 0; i < 8; ++i) {
      // Lane i takes row first + step * i. A step of 0 repeats one power and -1 counts down from
      // r^8 in lane 0 to r^1 in lane 7; the row must stay within 1 to 8, since row 0 is unset.
      const uint64_t limb = pw[first + step * i][j];
      lane[i] = static_cast<long long>(limb);
      lane20[i] = static_cast<long long>(limb * 20);
    }
    k.r[j] = _mm512_load_si512(lane);
    k.s[j] = _mm512_load_si512(lane20);
  }
}

}  // namespace

// Eight lanes, each running Horner's rule with r^8; joined with r^8 .. r.
ZQ_IFMA void Poly1305BlocksIfma(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks) {
  uint64_t pw[9][3];
  PowersOfR(r, pw);
  TPoly44 r8, joins;
  SetPowers(r8, pw, 8, 0);     // r^8 in every lane
  SetPowers(joins, pw, 8, -1);  // lane i joins with r^(8 - i)
  __m512i a[3];
  LoadBlocks44(data, a);
  // Mask 1 keeps only lane 0 and zeroes the rest, so the earlier accumulator is added to the first
  // block alone.
  for (int j = 0; j < 3; ++j) a[j] = _mm512_add_epi64(a[j], _mm512_maskz_set1_epi64(1, static_cast<long long>(h[j])));
  for (size_t i = 8; i < blocks; i += 8) {
    // Multiplying before adding is Horner's order: the newest blocks get their factor in the next
    // turn or in the join.
    MulR44(a, r8);
    __m512i m[3];
    LoadBlocks44(data + 16 * i, m);
    for (int j = 0; j < 3; ++j) a[j] = _mm512_add_epi64(a[j], m[j]);
  }
  MulR44(a, joins);
  uint64_t sum[3];
  for (int j = 0; j < 3; ++j) {
    alignas(64) uint64_t lane[8];
    _mm512_store_si512(lane, a[j]);
    // Eight limbs of about 44 bits add up to about 47 bits, so the 64-bit sums cannot overflow.
    sum[j] = 0;
    for (int k = 0; k < 8; ++k) sum[j] += lane[k];
  }
  uint64_t h0 = sum[0], h1 = sum[1], h2 = sum[2];
  // The sums are carried upwards first, so that h2 holds everything above bit 88 before its excess
  // is cut off.
  h1 += h0 >> 44;
  h0 &= kMask44;
  h2 += h1 >> 44;
  h1 &= kMask44;
  // The bits of h2 from position 42 up weigh 2^130 and more; they return to h0 times 5, and one
  // more carry moves on to h1.
  const uint64_t c = h2 >> 42;
  h2 &= poly1305::kMask42;
  h0 += c * 5;
  h1 += h0 >> 44;
  h0 &= kMask44;
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
  SecureZero(pw, sizeof pw);
}

#else

// These bodies write neither output nor state. Callers are expected to ask the Use* checks first,
// which answer false on such a build.
void ChaChaBlocksSse2(uint32_t*, const uint8_t*, uint8_t*, size_t) {}
void ChaChaBlocksAvx2(uint32_t*, const uint8_t*, uint8_t*, size_t) {}
void ChaChaBlocksAvx512(uint32_t*, const uint8_t*, uint8_t*, size_t) {}
void Poly1305BlocksAvx2(uint64_t*, const uint64_t*, const uint8_t*, size_t) {}
void Poly1305BlocksAvx512(uint64_t*, const uint64_t*, const uint8_t*, size_t) {}
void Poly1305BlocksIfma(uint64_t*, const uint64_t*, const uint8_t*, size_t) {}

#endif

}  // namespace zq::cipheraccel
