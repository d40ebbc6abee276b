// What the DSA and ECDSA signers share: the RFC 6979 nonce generator (with
// the extra random input of its section 3.6), the DER form SEQUENCE {r, s}
// of their signatures, and the fill of random bytes from a given generator
// or the library's own.
//
// Invariants: the generator's HMAC state and every copy of the private key
// it makes are wiped when it goes. DER signatures are read in strict mode
// only; integers keep their sign, so a negative r or s fails the caller's
// range check instead of wrapping.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/JxBigInteger.h"
#include "crypto/JxHashAlgorithm.h"
#include "crypto/JxRNG.h"
#include "support/SysUtils.h"

namespace zq {

// The HMAC_DRBG of RFC 6979 section 3.2 keyed with the private key d and
// the digest (and, when given, extra random bytes as in section 3.6). The
// HMAC digest is chosen by the digest's length (SHA-1 to SHA-512), which is
// the message digest's own for every standard pairing.
class TDeterministicNonces {
 public:
  TDeterministicNonces(const TBigInteger& n, const TBigInteger& d, const TBytes& digest, const TBytes& extra);
  ~TDeterministicNonces();
  TDeterministicNonces(const TDeterministicNonces&) = delete;
  TDeterministicNonces& operator=(const TDeterministicNonces&) = delete;

  // The next candidate in [1, n - 1].
  TBigInteger Next();
  // The leftmost bits of the bytes, as many as n has, as an integer.
  TBigInteger Bits2Int(const TBytes& b) const;

 private:
  TBytes Hmac(const TBytes& key, const TBytes& data) const;

  const TBigInteger& n_;
  int qlen_ = 0, rlen_ = 0;
  THashClass hash_ = nullptr;
  TBytes k_, v_;
  bool first_ = true;
};

// A signed INTEGER or mpint from its two's complement content octets.
TBigInteger SignedFromContent(std::span<const uint8_t> content);
// DER SEQUENCE { R INTEGER, S INTEGER } through the ASN.1 engine.
TBytes EncodeDerSignature(const TBigInteger& r, const TBigInteger& s);
// Strict DER only: BER forms, non-minimal lengths or integers, trailing
// bytes or anything but two INTEGERs raise seWrongDataFormat.
void DecodeDerSignature(const TBytes& signature, TBigInteger& r, TBigInteger& s);

// Fills the buffer from random, or from the library's global generator when
// random is null ("Internal Error" when there is none).
void FillRandom(IJxRandom* random, uint8_t* buffer, size_t count);

}  // namespace zq
