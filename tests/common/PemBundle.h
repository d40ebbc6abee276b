// Reads the DER bodies of every "-----BEGIN <label>-----" block of a PEM
// file (the system's CA bundle in the ASN.1 tests and benchmark). Header
// only, so the benchmarks can use it without the test harness.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ZqBase64.h"

namespace zqtest {

inline std::vector<zq::TBytes> LoadPemBlocks(const std::string& path, const std::string& label = "CERTIFICATE") {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  std::vector<zq::TBytes> out;
  for (size_t pos = all.find(begin); pos != std::string::npos; pos = all.find(begin, pos)) {
    const size_t body = pos + begin.size(), stop = all.find(end, body);
    if (stop == std::string::npos) break;
    zq::TBytes b64;
    for (size_t i = body; i < stop; ++i)
      if (!std::isspace(static_cast<unsigned char>(all[i]))) b64.push_back(static_cast<uint8_t>(all[i]));
    out.push_back(zq::TBase64::Decode(b64));
    pos = stop;
  }
  return out;
}

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace zqtest
