// RSA public keys of any modulus size and exponent written by Python's
// cryptography (tests/pki/rsa_bounds_keys.py), for the tests of the bounds
// every key reader keeps. Header only.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/RunCommand.h"

namespace zqtest {

// The hexadecimal digits of an odd exponent of exactly that many bits (the
// top bit and the lowest set).
inline std::string ExponentHexOfBits(int bits) {
  if (bits <= 4) return std::to_string((1 << (bits - 1)) | 1);
  std::string hex(static_cast<size_t>((bits + 3) / 4), '0');
  hex[0] = "1248"[(bits - 1) % 4];
  hex.back() = '1';
  return hex;
}

// Writes folder/<name>.spki.pem, .pkcs1.der, .pub and .crt.der for each
// line "name modulus_bits exponent_hex" of cases; answers the modulus and
// exponent (lowercase hex) written per name, empty when python3 or its
// cryptography package cannot run.
inline std::map<std::string, std::pair<std::string, std::string>> WriteRsaBoundsKeys(const std::string& folder,
                                                                                     const std::string& cases) {
  WriteFileBytes(folder + "/cases.txt", zq::TBytes(cases.begin(), cases.end()));
  const CommandResult r =
      RunCommand("python3 tests/pki/rsa_bounds_keys.py " + folder + " < " + folder + "/cases.txt");
  std::map<std::string, std::pair<std::string, std::string>> written;
  if (r.status != 0) return written;
  std::istringstream lines(r.output);
  std::string name, n, e;
  while (lines >> name >> n >> e) written[name] = {n, e};
  return written;
}

}  // namespace zqtest
