// The MODP Diffie-Hellman primes of the secure library: the second Oakley
// group (RFC 2409, used by the SSH group-1 key exchange) and the MODP
// groups 5 and 14 to 18 (RFC 3526, used by the SSH group-14/16/18 key
// exchanges and the TLS server handshake). All use the generator 2.
//
// Invariants: each prime is built once per process, on first use, from its
// hexadecimal text exactly as the RFC prints it, and never changes; the
// references returned stay valid until the process ends and may be read from
// any thread.
#pragma once

#include <cstdint>

#include "crypto/JxBigInteger.h"

namespace zq {

// In the order of the process-wide table.
enum class TJxModpGroup : uint8_t { mgOakley2, mgModp5, mgModp14, mgModp15, mgModp16, mgModp17, mgModp18 };
inline constexpr int TJxModpGroupCount = 7;

const TBigInteger& JxModpPrime(TJxModpGroup group);
// The prime's size in bits: 1024, 1536, 2048, 3072, 4096, 6144 or 8192.
int JxModpPrimeBits(TJxModpGroup group);
// The prime's hexadecimal text as the RFC prints it (groups of eight digits
// separated by blanks and line feeds).
const char* JxModpPrimeText(TJxModpGroup group);

}  // namespace zq
