// The operating system's random source (getrandom), from which every random
// generator, key and IV of the cryptography is seeded.
//
// Invariants: SystemRandomBytes either fills all n bytes from the kernel's
// CSPRNG or raises; it never returns partial or predictable output.
#pragma once

#include <cstddef>

namespace zq {

void SystemRandomBytes(void* buffer, size_t n);

}  // namespace zq
