// The figures `openssl speed` gives (ciphers at 16 KB per call, RSA sign
// and verify rates) and the output of the other command-line peers, run
// from a benchmark so that both numbers come from the same machine and
// moment. Header-only; shared by the cipher, TLS record, SSH packet, key,
// certificate and big-integer benchmarks.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// What a shell command writes to standard output; empty when it cannot run.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// openssl's RSA rates for the key sizes asked ("2048 3072"), from its
// machine-readable lines "+F2:index:bits:signs per second:verifies per
// second": keys "sign <bits>" and "verify <bits>"; empty without openssl.
inline std::map<std::string, double> OpenSslRsaRates(const std::string& bits, double seconds) {
  std::string args;
  for (size_t at = 0; at < bits.size();) {
    const size_t end = std::min(bits.find(' ', at), bits.size());
    if (end > at) args += " rsa" + bits.substr(at, end - at);
    at = end + 1;
  }
  const std::string out = CommandOutput("openssl speed -mr -seconds " +
                                        std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + args +
                                        " 2>/dev/null");
  std::map<std::string, double> rates;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    unsigned index = 0, size = 0;
    double sign = 0, verify = 0;
    if (std::sscanf(line.c_str(), "+F2:%u:%u:%lf:%lf", &index, &size, &sign, &verify) == 4 && sign > 0 &&
        verify > 0) {
      rates["sign " + std::to_string(size)] = sign;
      rates["verify " + std::to_string(size)] = verify;
    }
  }
  return rates;
}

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
