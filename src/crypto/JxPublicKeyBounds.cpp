// The bounds on public keys from outside (see JxPublicKeyBounds.h).
#include "crypto/JxPublicKeyBounds.h"

namespace zq {

namespace {

std::string TooLong(const char* what, int bits, int limit) {
  return std::string("the ") + what + " has " + std::to_string(bits) + " bits, at most " + std::to_string(limit) +
         " are accepted";
}

}  // namespace

std::string RSAPublicKeyFault(const TBigInteger& modulus, const TBigInteger& exponent) {
  // Sizes first: they are what makes a key expensive, and the message
  // should name them whatever else is wrong.
  if (modulus.BitCount() > kMaxRSAModulusBits) return TooLong("RSA modulus", modulus.BitCount(), kMaxRSAModulusBits);
  if (exponent.BitCount() > kMaxRSAPublicExponentBits)
    return TooLong("RSA public exponent", exponent.BitCount(), kMaxRSAPublicExponentBits);
  if (modulus.IsNegativeOrZero() || !modulus.IsOdd()) return "the RSA modulus is not an odd positive number";
  if (exponent.IsNegativeOrZero() || !exponent.IsOdd() || exponent.BitCount() < 2)
    return "the RSA public exponent is not an odd number above 1";
  if (!exponent.Less(modulus)) return "the RSA public exponent is not below the modulus";
  return {};
}

std::string DSADomainFault(const TBigInteger& p, const TBigInteger& q) {
  if (p.BitCount() > kMaxDSAPrimeBits) return TooLong("DSA prime P", p.BitCount(), kMaxDSAPrimeBits);
  if (q.BitCount() > kMaxDSASubgroupBits) return TooLong("DSA subgroup order Q", q.BitCount(), kMaxDSASubgroupBits);
  return {};
}

}  // namespace zq
