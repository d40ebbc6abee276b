// Curve25519 routines: X25519 key agreement (RFC 7748) and Ed25519
// signatures (PureEdDSA with SHA-512, RFC 8032). Plain functions; the curve
// class of the elliptic-curve unit is their user.
//
// Field elements of GF(2^255 - 19) use five 51-bit limbs in 64-bit words;
// Edwards points use extended coordinates. X25519 (the Montgomery ladder
// with masked swaps) and the fixed-base multiplication of signing (masked
// table selection) run in constant time with respect to the secret scalar;
// verification uses a faster variable-time double multiplication, its
// inputs being public.
//
// Invariants: the routines raise nothing. Secret intermediates (clamped
// scalars, the expanded seed, the nonce) are wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/SysUtils.h"

namespace zq {

constexpr size_t kCurve25519Bytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;

// result := X25519(scalar, u) of RFC 7748: the scalar clamped, bit 255 of u
// ignored, every u accepted. An all-zero result (a low-order u) is returned
// as it is; callers that agree on a key refuse it.
void X25519(uint8_t result[32], const uint8_t scalar[32], const uint8_t u[32]);

// The encoded public key A of an Ed25519 seed.
void Ed25519PublicKey(const uint8_t seed[32], uint8_t publicKey[32]);

// The 64-byte signature R || S of the message. The public key that enters
// the hash is derived from the seed, never taken from the caller: a seed
// paired with a foreign public key would give signatures that leak it.
TBytes Ed25519Sign(const uint8_t* message, size_t length, const uint8_t seed[32]);

// Whether signature is a valid signature of the message under publicKey
// (RFC 8032 5.1.7): a 64-byte signature with S < L, a canonical public key
// encoding (y < p, no negative zero), and [S]B = R + [k]A with R compared as
// its canonical encoding (so a non-canonical R fails too).
bool Ed25519Verify(const uint8_t* message, size_t length, const uint8_t* signature, size_t signatureLength,
                   const uint8_t publicKey[32]);

}  // namespace zq
