// The bounds every RSA and DSA public key from outside must keep before it
// becomes a key object: X.509 certificates, SSH host keys and key files,
// PEM, PKCS#1 and PKCS#8 files, CMS, Microsoft blobs and the RSA key a
// MySQL server hands out for the password exchange.
//
// Why: whoever sends a key sets the price of every operation with it. A
// verification costs one modular multiplication per bit of the public
// exponent (two with its set bits), each quadratic in the modulus, and a
// DSA verification two exponentiations as long as Q modulo P. A peer that
// sends keys no real signer uses (a 3,000-bit exponent, a 16,000-bit
// exponent under a 16,384-bit modulus, a DSA group with a 16,000-bit Q)
// makes a single chain check run for minutes. The limits below are those
// the common TLS and SSH stacks keep, so that no key they work with is
// refused here:
// - RSA modulus: at most 16,384 bits (OpenSSL's and BoringSSL's maximum,
//   and OpenSSH's largest key), odd and above the exponent.
// - RSA public exponent: odd, above 1, and at most 64 bits for every
//   modulus. OpenSSL allows at most 64 bits above 3,072-bit moduli;
//   BoringSSL and Go allow about 32 for every modulus, so a key with a
//   longer exponent under a small modulus works nowhere else either, and
//   64 bits keep a verification within a few times the cost of the usual
//   65537 at any size.
// - DSA: P at most 10,000 bits (OpenSSL's maximum) and Q at most 256 bits
//   (the largest of FIPS 186: 160, 224, 256), Q below P.
//
// Invariants: the checks only read their arguments; a fault is a short
// English phrase naming the value and its size, for the error message.
#pragma once

#include <string>

#include "crypto/JxBigInteger.h"

namespace zq {

inline constexpr int kMaxRSAModulusBits = 16384;
inline constexpr int kMaxRSAPublicExponentBits = 64;
inline constexpr int kMaxDSAPrimeBits = 10000;
inline constexpr int kMaxDSASubgroupBits = 256;

// Empty when modulus and exponent are within the bounds above; otherwise
// why not ("the RSA public exponent has 3000 bits, at most 64 are
// accepted").
std::string RSAPublicKeyFault(const TBigInteger& modulus, const TBigInteger& exponent);

// The same for the domain of a DSA key (P and Q).
std::string DSADomainFault(const TBigInteger& p, const TBigInteger& q);

}  // namespace zq
