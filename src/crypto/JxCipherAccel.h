// Cipher primitives on processor extensions: AES through the AES
// instructions, GHASH through carry-less multiplication, ChaCha20 through
// SSE2, AVX2 and AVX-512 and Poly1305 through AVX2 and AVX-512. Each function is compiled for
// its extension only (function-level target attributes) and is called only
// after the run-time check says the processor has it.
//
// Invariants: round keys are the AES key schedule in byte order (15 x 16
// bytes per direction, the decryption keys those of the equivalent inverse
// cipher); counter blocks step their last four bytes as one big-endian
// 32-bit number (the caller makes sure no carry beyond them is due); GHASH
// states and blocks are in the standard's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::cipheraccel {

// What the processor offers and the operating system enables, detected
// once. ForcePortable(true) makes every Use* answer false from then on (the
// tests run the portable code with it); objects decide when they are made.
bool UseAesNi();    // AES-NI with SSSE3 (byte shuffles for counters)
bool UseClmul();    // PCLMULQDQ with SSSE3
bool UseSse2();
bool UseAvx2();
bool UseAvx512();   // AVX-512 F (ChaCha20 sixteen blocks at a time)
bool UseIfma();     // AVX-512 IFMA as well (Poly1305 in 44-bit limbs)
void ForcePortable(bool portable);
bool PortableForced();

using RoundKeys = uint8_t[15][16];

void AesEncryptBlocks(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void AesDecryptBlocks(const RoundKeys& dk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void AesCbcEncrypt(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                   uint8_t chain[16]);
void AesCbcDecrypt(const RoundKeys& dk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                   uint8_t chain[16]);
// Keystream E(counter) XORed into each block, the counter stepped after it.
void AesCtr(const RoundKeys& rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks, uint8_t counter[16]);

// The table of powers H, H^2, ..., H^8 for GhashBlocks (16 x 16 bytes).
void GhashInit(const uint8_t h[16], uint8_t table[256]);
// state := (state ^ block) * H for each 16-byte block.
void GhashBlocks(const uint8_t table[256], uint8_t state[16], const uint8_t* data, size_t blocks);
// GCM encryption of whole blocks: CTR from the counter, then GHASH of the
// ciphertext, interleaved.
void AesGcmEncrypt(const RoundKeys& rk, int rounds, const uint8_t table[256], const uint8_t* in, uint8_t* out,
                   size_t blocks, uint8_t counter[16], uint8_t state[16]);

// ChaCha20 keystream XOR of whole 64-byte blocks; the block counter is
// word 12 of the state and steps modulo 2^32.
void ChaChaBlocksSse2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks);
void ChaChaBlocksAvx2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks);
void ChaChaBlocksAvx512(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t blocks);

// Poly1305 over whole 16-byte blocks (each with its 2^128 bit) with the
// clamped key r, for at least 4 blocks; h is the 130-bit accumulator in
// 44/44/42-bit limbs, fully carried on return (not reduced mod 2^130-5).
void Poly1305BlocksAvx2(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks);
// The same eight blocks at a time on AVX-512 F (blocks a multiple of 8).
void Poly1305BlocksAvx512(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks);
// The same in 44-bit limbs on AVX-512 IFMA (blocks a multiple of 8).
void Poly1305BlocksIfma(uint64_t h[3], const uint64_t r[3], const uint8_t* data, size_t blocks);

}  // namespace zq::cipheraccel
