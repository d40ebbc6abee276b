/*
 * Adapts the cryptography library to byte ranges and TBytes: digests over several parts, random
 * fill and the RSA public operation, with no state kept between calls.
 */
#include "mysql/MySqlCrypto.h"

#include <climits>

#include "crypto/JxBigInteger.h"
#include "crypto/JxHash.h"
#include "crypto/JxRNG.h"

namespace zq {

namespace {

template <class THash>
TBytes Digest(std::initializer_list<TByteRange> parts) {
  THash h;
  // Empty parts add nothing to the digest; a part's length must fit in int32_t.
  for (const TByteRange& p : parts)
    if (p.size > 0) h.TransformBlock(p.data, 0, static_cast<int32_t>(p.size));
  h.TransformFinalBlock(static_cast<const uint8_t*>(nullptr), 0, 0);
  return h.HashValue();
}

}  // namespace

TBytes MySqlSha1(std::initializer_list<TByteRange> parts) { return Digest<THash_SHA1>(parts); }
TBytes MySqlSha256(std::initializer_list<TByteRange> parts) { return Digest<THash_SHA2_256>(parts); }

void MySqlRandomBytes(uint8_t* buffer, size_t count) {
  TRef<IJxRandom> rng = JxRandomGenerator();
  if (!rng) throw Exception("Internal Error");
  while (count > 0) {
    // The generator takes an int32_t count, so 3000000000 bytes go as 2147483647 and then
    // 852516353.
    int32_t piece = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    rng->Random(buffer, 0, piece);
    buffer += piece;
    count -= static_cast<size_t>(piece);
  }
}

TBytes MySqlRsaPublic(const TBytes& m, const TBytes& e, const TBytes& n) {
  TBigInteger modulus = TBigInteger::CreateFromBytes(n);
  TBigInteger c = TBigInteger::CreateFromBytes(m).ModPow(TBigInteger::CreateFromBytes(e), modulus);
  // Padding keeps leading zero bytes: a 256-byte n gives 256 bytes.
  return c.GetBytesPadded(static_cast<int>(n.size()));
}

}  // namespace zq
