// Compression functions behind the SHA-1, SHA-256 and SHA-512 classes: the
// portable ones and the x86 ones (SHA extensions, BMI2, AVX-512VL), chosen
// once per process by CPUID.
// Internal to the digests (and their tests, which compare the two).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::hashaccel {

// True when the processor has the SHA extensions with SSSE3 and SSE4.1.
bool CpuHasShaExtensions();

void Sha1CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t count);
// Only on processors for which CpuHasShaExtensions() is true.
void Sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);

// SHA-512's blocks: the portable rounds, the same with BMI2's rotate, and
// with the schedule made in AVX-512VL registers (BMI2 for the rounds).
bool CpuHasBmi2();
bool CpuHasAvx512Vl();  // and AVX-512F and BMI2
void Sha512BlocksPortable(uint64_t state[8], const uint8_t* blocks, size_t count);
// Only where CpuHasBmi2(), CpuHasAvx512Vl() are true.
void Sha512BlocksBmi2(uint64_t state[8], const uint8_t* blocks, size_t count);
void Sha512BlocksAvx512(uint64_t state[8], const uint8_t* blocks, size_t count);

}  // namespace zq::hashaccel
