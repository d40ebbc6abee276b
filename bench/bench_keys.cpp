// Key operations beside the reference tools in the same run: RSA-2048 and
// RSA-3072 PKCS#1 v1.5 (SHA-256) signatures and verifications per second
// beside `openssl speed rsa2048 rsa3072`, and the time of one Argon2id hash
// (64 MiB, 3 passes, 1 lane, 32-byte tag) beside the `argon2` command with
// the same parameters, each with the ratio ours/theirs (above 1 is faster
// for rates, below 1 is faster for times).
//
// The RSA keys are made by `openssl genpkey` at start (PKCS#1 DER read with
// the ASN.1 engine). Usage: bench_keys [seconds per operation, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OpensslSpeed.h"
#include "OpsTiming.h"
#include "crypto/JxHash.h"
#include "pki/JxArgon2.h"
#include "pki/JxKey.h"
#include "pki/RsaDer.h"

using namespace zq;

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TJxKey> OpensslRSAKey(int bits) {
  const std::string der = CommandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                                  " 2>/dev/null | openssl rsa -traditional -outform DER 2>/dev/null");
  TJxRSAParameters p;
  if (!zqtest::RSAParametersFromPKCS1(TBytes(der.begin(), der.end()), p)) return nullptr;
  auto key = std::make_unique<TJxKey>();
  TJxKeyUtils::SetRSAParameters(*key, p);
  return key;
}

double Seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  struct Row {
    std::string name, openssl;
    double ours;
  };
  std::vector<Row> rows;
  const TBytes digest = THash_SHA2_256().ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
  for (int bits : {2048, 3072}) {
    auto key = OpensslRSAKey(bits);
    if (!key) {
      std::fprintf(stderr, "openssl could not make an RSA-%d key\n", bits);
      return 1;
    }
    TBytes sig = key->SignHash(digest, hkSHA256);
    const std::string b = std::to_string(bits);
    rows.push_back({"RSA-" + b + " sign", "sign " + b,
                    OpsPerSecond(seconds, [&] { sig = key->SignHash(digest, hkSHA256); }, 8)});
    rows.push_back({"RSA-" + b + " verify", "verify " + b,
                    OpsPerSecond(seconds, [&] { key->VerifyHash(digest, sig, hkSHA256); }, 8)});
  }
  auto ossl = OpenSslRsaRates("2048 3072", seconds);
  std::printf("%-20s %12s %12s %8s\n", "operation", "ours op/s", "openssl op/s", "ratio");
  for (const auto& r : rows) {
    const auto it = ossl.find(r.openssl);
    if (it == ossl.end() || it->second <= 0)
      std::printf("%-20s %12.0f %12s %8s\n", r.name.c_str(), r.ours, "-", "-");
    else
      std::printf("%-20s %12.0f %12.0f %8.2f\n", r.name.c_str(), r.ours, it->second, r.ours / it->second);
  }

  // Argon2id, 64 MiB, 3 passes, 1 lane: best of three runs each.
  const int runs = 3;
  double ours = 1e9, theirs = 1e9;
  std::string ourTag, theirTag;
  for (int i = 0; i < runs; ++i) {
    TArgon2id a(32);
    a.Salt = TBytes{'s', 'o', 'm', 'e', 's', 'a', 'l', 't'};
    a.MemorySize = 65536;
    a.Iterations = 3;
    a.DegreeOfParallelism = 1;
    TBytes tag;
    ours = std::min(ours, Seconds([&] { a.Hash("password", tag); }));
    static const char kHex[] = "0123456789abcdef";
    ourTag.clear();
    for (uint8_t c : tag) ourTag += {kHex[c >> 4], kHex[c & 15]};
    theirs = std::min(theirs, Seconds([&] {
                        theirTag = CommandOutput("printf password | argon2 somesalt -id -t 3 -k 65536 -p 1 -l 32 -r 2>/dev/null");
                      }));
  }
  while (!theirTag.empty() && (theirTag.back() == '\n' || theirTag.back() == '\r')) theirTag.pop_back();
  std::printf("\n%-20s %12s %12s %8s\n", "Argon2id 64MiB t=3", "ours s", "argon2 s", "ratio");
  if (theirTag.empty()) {
    std::printf("%-20s %12.3f %12s %8s\n", "hash", ours, "-", "-");
  } else {
    std::printf("%-20s %12.3f %12.3f %8.2f%s\n", "hash", ours, theirs, ours / theirs,
                theirTag == ourTag ? "" : "  (tags differ!)");
  }
  return 0;
}
