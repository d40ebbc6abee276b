// Elliptic-curve operations per second beside `openssl speed` in the same
// run: P-256, P-384 and P-521 ECDH (decode the peer's point, multiply) and ECDSA
// sign/verify (a SHA-256/384/512 digest, DER signatures), X25519 agreement and
// Ed25519 sign/verify (a 32-byte message), each with the ratio ours/openssl.
//
// Usage: bench_ec [seconds per operation, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OpsTiming.h"
#include "crypto/JxECCryptography.h"
#include "crypto/JxHash.h"

using namespace zq;

namespace {

// openssl speed's figures by the names it prints: "ecdh nistp256",
// "ecdsa sign nistp256", "eddsa sign Ed25519", ...
std::map<std::string, double> OpensslSpeed(double seconds) {
  std::map<std::string, double> out;
  // The duration is cut to whole seconds for the command line: with an argument of 2.5 openssl
  // gets 2, while OpsPerSecond is still handed 2.5.
  const std::string cmd = "openssl speed -seconds " + std::to_string(static_cast<int>(seconds)) +
                          " ecdhp256 ecdsap256 ecdhp384 ecdsap384 ecdhp521 ecdsap521 ecdhx25519 ed25519 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  // With no pipe the map comes back empty, and main then prints dashes in the openssl columns.
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // The curve name sits between the parentheses, as in "ecdh (nistp256)". Lines without such a
    // pair, such as headings, are skipped.
    const auto open = s.find('('), close = s.find(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string curve = s.substr(open + 1, close - open - 1);
    // Parsing starts after the closing parenthesis, so the key size printed before the name does
    // not shift the column positions used below.
    std::istringstream rest(s.substr(close + 1));
    std::vector<double> nums;
    std::string tok;
    while (rest >> tok) {
      if (!tok.empty() && tok.back() == 's') tok.pop_back();  // "0.0001s"
      nums.push_back(std::atof(tok.c_str()));
    }
    // A signature line holds four numbers: sign time, verify time, signs per second, verifies per
    // second. The rates are therefore at 2 and 3; a line with fewer numbers is ignored.
    if (s.find("ecdsa") != std::string::npos && nums.size() >= 4) {
      out["ecdsa sign " + curve] = nums[2];
      out["ecdsa verify " + curve] = nums[3];
    } else if (s.find("EdDSA") != std::string::npos && nums.size() >= 4) {
      out["eddsa sign " + curve] = nums[2];
      out["eddsa verify " + curve] = nums[3];
    } else if (s.find("ecdh") != std::string::npos && nums.size() >= 2) {
      // A key agreement line holds the time of one operation and then the rate, so the rate is at
      // 1.
      out["ecdh " + curve] = nums[1];
    }
  }
  pclose(p);
  return out;
}

// The openssl member is the key to look up in OpensslSpeed's map, so it must match the spelling
// built there; ours is a rate per second.
struct Row {
  std::string name, openssl;
  double ours;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<Row> rows;
  for (int bits : {256, 384, 521}) {
    auto c = CreateECCryptography(bits == 256 ? TJxECName::secp256r1
                                  : bits == 384 ? TJxECName::secp384r1
                                                : TJxECName::secp521r1);
    TJxECKeyData a, b;
    c->GenerateKeyPair(a, nullptr);
    c->GenerateKeyPair(b, nullptr);
    // The peer's point is encoded once outside the timed code. Decoding it is part of each timed
    // ECDH operation, as it would be for a key received from a peer.
    const TBytes peer = c->EncodePoint(*b.PublicPoint);
    TBytes digest;
    if (bits == 256) {
      THash_SHA2_256 h;
      digest = h.ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
    } else if (bits == 384) {
      THash_SHA2_384 h;
      digest = h.ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
    } else {
      THash_SHA2_512 h;
      digest = h.ComputeHash(TBytes{'b', 'e', 'n', 'c', 'h'});
    }
    TBytes sig;
    // The lambdas below capture sig by reference. The sign run overwrites it again and again, and
    // the verify run then checks the last signature that was left there.
    c->Sign(digest, a.PrivateKey, nullptr, sig);
    const std::string curve = "nistp" + std::to_string(bits);
    const std::string label = "P-" + std::to_string(bits);
    rows.push_back({label + " ECDH", "ecdh " + curve, OpsPerSecond(seconds, [&] {
                      auto q = c->DecodePoint(peer);
                      c->MulPoint(*q, a.PrivateKey);
                    })});
    rows.push_back({label + " ECDSA sign", "ecdsa sign " + curve,
                    OpsPerSecond(seconds, [&] { c->Sign(digest, a.PrivateKey, nullptr, sig); })});
    rows.push_back({label + " ECDSA verify", "ecdsa verify " + curve,
                    OpsPerSecond(seconds, [&] { c->Verify(digest, sig, *a.PublicPoint); })});
  }
  {
    TJxECCryptographyX25519 x;
    TJxECKeyData a, b;
    x.GenerateKeyPair(a, nullptr);
    x.GenerateKeyPair(b, nullptr);
    const TBytes peer = x.EncodePoint(*b.PublicPoint);
    rows.push_back({"X25519", "ecdh X25519", OpsPerSecond(seconds, [&] {
                      auto q = x.DecodePoint(peer);
                      x.MulPoint(*q, a.PrivateKey);
                    })});
    // From here the same object signs instead of agreeing on keys. The mode must change before
    // GenerateKeyPair, because the pair in a was made for X25519 and is replaced by one for
    // Ed25519.
    x.Mode = TJxECCryptographyX25519::kModeEd25519;
    x.GenerateKeyPair(a, nullptr);
    const TBytes msg(32, 0x5A);
    TBytes sig;
    x.Sign(msg, a.PrivateKey, nullptr, sig);
    rows.push_back({"Ed25519 sign", "eddsa sign Ed25519",
                    OpsPerSecond(seconds, [&] { x.Sign(msg, a.PrivateKey, nullptr, sig); })});
    rows.push_back({"Ed25519 verify", "eddsa verify Ed25519",
                    OpsPerSecond(seconds, [&] { x.Verify(msg, sig, *a.PublicPoint); })});
  }
  // openssl starts after our own loops have finished, so the two do not compete for the processor.
  const auto ossl = OpensslSpeed(seconds);
  std::printf("%-18s %12s %12s %8s\n", "operation", "ours op/s", "openssl op/s", "ratio");
  for (const auto& r : rows) {
    const auto it = ossl.find(r.openssl);
    // A name openssl did not report, or a rate of zero, gives dashes; this also keeps the ratio
    // from dividing by zero.
    if (it == ossl.end() || it->second <= 0)
      std::printf("%-18s %12.0f %12s %8s\n", r.name.c_str(), r.ours, "-", "-");
    else
      std::printf("%-18s %12.0f %12.0f %8.2f\n", r.name.c_str(), r.ours, it->second, r.ours / it->second);
  }
  return 0;
}
