// Modular exponentiation on AVX-512 IFMA: numbers as 52-bit digits, eight
// to a register, multiplied by the almost-Montgomery method (products stay
// below 2m, no subtraction inside the exponentiation), one or two
// exponentiations at a time (RSA's two CRT halves run side by side, so one
// half's reduction chain fills the other's waits). Internal to
// TMontgomeryModulus, which keeps the digit form of its modulus and
// converts in and out; its tests compare this path with the 64-bit one.
//
// Invariants: every digit handed in or out is below 2^52; a value handed in
// is below its modulus; the sequence of operations and memory accesses
// depends only on the digit count and expBits, never on the values.
#pragma once

#include <cstdint>

namespace zq::montaccel {

// True when the processor has AVX-512 F and IFMA.
bool Available();

// Digits of the sizes served: 20 for moduli of 769..1038 bits, 30 up to
// 1558, 40 up to 2078 (an almost-Montgomery product stays below 2m only
// while 4m <= 2^(52 D)); 0 for every other size. The digit buffers below
// hold Padded(D) words: whole registers.
int DigitsFor(int bits);
constexpr int Padded(int digits) { return (digits + 7) / 8 * 8; }

struct TModulusDigits {
  int Digits = 0;
  uint64_t K0 = 0;               // -m^-1 mod 2^52
  const uint64_t* M = nullptr;   // m
  const uint64_t* RR = nullptr;  // 2^(104 D) mod m
  const uint64_t* One = nullptr; // 2^(52 D) mod m
};

// For k < count (1 or 2, every modulus of the same digit count):
// outs[k] = bases[k]^exps[k] mod mods[k], with a fixed 5-bit window over
// expBits exponent bits. exps[k] holds (expBits + 63) / 64 + 1 words (the
// last one spare, zero); outs[k] comes back in [0, m], m itself standing for
// 0, for the caller's final subtraction.
void PowSecret(int count, const TModulusDigits* const mods[], const uint64_t* const bases[],
               const uint64_t* const exps[], int expBits, uint64_t* const outs[]);

// The carry step that ends every product, on its own for its test: the
// 8 * registers lanes (3, 4 or 5 registers; each lane below 2^63, lane j
// weighing 2^(52 j)) become the 52-bit digits of the same number, a carry
// out of the top lane dropped.
void ResolveCarries(uint64_t* lanes, int registers);

}  // namespace zq::montaccel
