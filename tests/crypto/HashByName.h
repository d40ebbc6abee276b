// Maps the digest names used in the vector files (hashlib's names) to the
// digest classes.
#pragma once

#include <stdexcept>
#include <string>

#include "crypto/JxHash.h"

namespace zqtest {

inline zq::THashClass HashByName(const std::string& name) {
  using namespace zq;
  if (name == "md2") return HashClassOf<THash_MD2>();
  if (name == "md4") return HashClassOf<THash_MD4>();
  if (name == "md5") return HashClassOf<THash_MD5>();
  if (name == "sha1") return HashClassOf<THash_SHA1>();
  if (name == "sha224") return HashClassOf<THash_SHA2_224>();
  if (name == "sha256") return HashClassOf<THash_SHA2_256>();
  if (name == "sha384") return HashClassOf<THash_SHA2_384>();
  if (name == "sha512") return HashClassOf<THash_SHA2_512>();
  if (name == "sha512_256") return HashClassOf<THash_SHA2_512_256>();
  if (name == "blake2b") return HashClassOf<THash_Blake2b>();
  throw std::invalid_argument("unknown digest " + name);
}

}  // namespace zqtest
