// Compression functions behind the SHA-1 and SHA-256 classes: the portable
// ones and the x86 SHA-extension ones, chosen once per process by CPUID.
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

}  // namespace zq::hashaccel
