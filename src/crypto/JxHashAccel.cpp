// SHA-1 and SHA-256 on the x86 SHA extensions (sha1rnds4/sha256rnds2 and
// the message-schedule instructions), compiled for those instructions only
// in this unit and entered only after a CPUID check.
#include "crypto/JxHashAccel.h"
#include "support/ProcessLocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Compresses whole 64-byte SHA-1 and SHA-256 blocks with x86 instructions and probes which
// instruction sets the processor has. The probe must come first, since the compressors would hit
// illegal instructions on other processors. Each compressor packs the state into the layout its
// instructions expect, runs the rounds over four vectors that hold the sliding message schedule,
// and unpacks the state at the end.
#define ZQ_HAVE_SHA_NI 1
#endif

namespace zq::hashaccel {

#ifdef ZQ_HAVE_SHA_NI

// Leaf 1 reports SSSE3 and SSE4.1, leaf 7 the SHA extensions; if either leaf is unavailable the
// answer is false. The static local keeps the result after the first call.
bool CpuHasShaExtensions() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
  }();
  return has;
}
ZQ_MAKE_AT_LOAD(kShaExtensionsMade, CpuHasShaExtensions());

namespace {
// The aligned load in the round loop needs the 16-byte alignment.
alignas(16) const uint32_t kK256[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u};
}  // namespace

__attribute__((target("sha,ssse3,sse4.1"))) void Sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks,
                                                                      size_t count) {
  // Reverses the bytes within each 32-bit lane, because SHA-256 reads its words big-endian; the
  // word order stays.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);         // CDAB
  s1 = _mm_shuffle_epi32(s1, 0x1B);           // EFGH
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);   // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);        // CDGH
  for (; count > 0; --count, blocks += 64) {
    const __m128i abefSave = s0, cdghSave = s1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4)
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), mask);
      __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * g)));
      // Two rounds yield the new ABEF, and the old ABEF serves as the new CDGH. So s0 and s1 swap
      // roles here and swap back in the second call.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      if (g >= 3 && g <= 14) {
        // Finishes the next four schedule words: at g = 3 this picks W9..W12 and m[0] becomes
        // W16..W19. It must read m[(g - 1) & 3] before the msg1 step below overwrites it.
        const __m128i t = _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4);
        m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], t), m[g & 3]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
      if (g >= 1 && g <= 12) m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
    }
    s0 = _mm_add_epi32(s0, abefSave);
    s1 = _mm_add_epi32(s1, cdghSave);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);          // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);           // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);        // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);           // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

__attribute__((target("sha,ssse3,sse4.1"))) void Sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks,
                                                                    size_t count) {
  // Reverses all sixteen bytes, so the first message word also lands in the top lane, where the
  // SHA-1 instructions take the earliest round's word.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E sits in the top lane above zeros. They stay zero from block to block, so the plain add at g
  // = 0 leaves the other three message words unchanged.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdSave = abcd, eSave = e0;
    __m128i m[4], e[2] = {e0, e0};
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      if (g < 4)
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), mask);
      __m128i& cur = e[g & 1];
      if (g == 0)
        cur = _mm_add_epi32(cur, m[0]);
      else
        cur = _mm_sha1nexte_epu32(cur, m[g & 3]);
      // Saved before the rounds change it: the present A, rotated by 30 bits, is E four rounds
      // later.
      e[(g + 1) & 1] = abcd;
      // W16..W19 form in m[0] over three groups: msg1 at g = 1, the xor with W8..W11 at g = 2, and
      // this step at g = 3.
      if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], m[g & 3]);
      switch (g / 5) {  // the round function is an immediate operand
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, cur, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, cur, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, cur, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, cur, 3); break;
      }
      if (g >= 1 && g <= 16) m[(g - 1) & 3] = _mm_sha1msg1_epu32(m[(g - 1) & 3], m[g & 3]);
      if (g >= 2 && g <= 17) m[(g - 2) & 3] = _mm_xor_si128(m[(g - 2) & 3], m[g & 3]);
    }
    e0 = _mm_sha1nexte_epu32(e[0], eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#else

// Without x86 the probe says no, and the two functions below forward to the portable code, so a
// direct call still gives the same result.
bool CpuHasShaExtensions() { return false; }
void Sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
  Sha1CompressPortable(state, blocks, count);
}
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
  Sha256CompressPortable(state, blocks, count);
}

#endif

bool CpuHasBmi2() {
  static const bool has = __builtin_cpu_supports("bmi2");
  return has;
}
ZQ_MAKE_AT_LOAD(kBmi2Made, CpuHasBmi2());

// True here implies CpuHasBmi2(), so code that prefers the AVX-512 version has to ask this first.
bool CpuHasAvx512Vl() {
  static const bool has =
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
}
ZQ_MAKE_AT_LOAD(kAvx512VlMade, CpuHasAvx512Vl());

}  // namespace zq::hashaccel
