// The figure `openssl speed -evp` gives for one cipher at 16 KB per call,
// run from a benchmark so that both numbers come from the same machine and
// moment. Header-only; shared by the cipher, TLS record and SSH packet
// benchmarks.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// OpenSSL's figure in MB/s for the 16384-byte column of `openssl speed
// <what>` (for example "-evp aes-128-ctr" or "-hmac sha256"), or 0 when
// openssl is missing or its output cannot be read.
inline double OpenSslSpeedMBps(const std::string& what, double seconds) {
  const std::string cmd = "openssl speed " + what + " -bytes 16384 -seconds " +
                          std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double value = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // The result line: "<NAME>  <value>k"; its name contains the cipher's.
    const char* k = std::strrchr(line, 'k');
    if (k == nullptr || k == line) continue;
    const char* s = k;
    while (s > line && (std::isdigit(static_cast<unsigned char>(s[-1])) || s[-1] == '.')) --s;
    if (s == k || s == line || s[-1] != ' ') continue;
    value = std::strtod(s, nullptr) / 1000.0;  // openssl counts 1000s of bytes
  }
  pclose(p);
  return value;
}

// The same for one cipher through -evp.
inline double OpenSslMBps(const std::string& evp, double seconds, bool decrypt = false) {
  return OpenSslSpeedMBps("-evp " + evp + (decrypt ? " -decrypt" : ""), seconds);
}

}  // namespace
