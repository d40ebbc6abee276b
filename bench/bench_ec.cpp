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

#include "crypto/JxECCryptography.h"
#include "crypto/JxHash.h"

using namespace zq;

namespace {

double OpsPerSecond(double seconds, const std::function<void()>& op) {
  using Clock = std::chrono::steady_clock;
  op();  // warm up (builds the base tables)
  const auto start = Clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) op();
    count += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(count) / elapsed;
}

// openssl speed's figures by the names it prints: "ecdh nistp256",
// "ecdsa sign nistp256", "eddsa sign Ed25519", ...
std::map<std::string, double> OpensslSpeed(double seconds) {
  std::map<std::string, double> out;
  const std::string cmd = "openssl speed -seconds " + std::to_string(static_cast<int>(seconds)) +
                          " ecdhp256 ecdsap256 ecdhp384 ecdsap384 ecdhp521 ecdsap521 ecdhx25519 ed25519 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    const auto open = s.find('('), close = s.find(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string curve = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 1));
    std::vector<double> nums;
    std::string tok;
    while (rest >> tok) {
      if (!tok.empty() && tok.back() == 's') tok.pop_back();  // "0.0001s"
      nums.push_back(std::atof(tok.c_str()));
    }
    if (s.find("ecdsa") != std::string::npos && nums.size() >= 4) {
      out["ecdsa sign " + curve] = nums[2];
      out["ecdsa verify " + curve] = nums[3];
    } else if (s.find("EdDSA") != std::string::npos && nums.size() >= 4) {
      out["eddsa sign " + curve] = nums[2];
      out["eddsa verify " + curve] = nums[3];
    } else if (s.find("ecdh") != std::string::npos && nums.size() >= 2) {
      out["ecdh " + curve] = nums[1];
    }
  }
  pclose(p);
  return out;
}

// The SEC 2 parameters of the NIST curves measured here.
std::unique_ptr<TJxECCryptographyFp> Nist(int bits) {
  auto c = std::make_unique<TJxECCryptographyFp>();
  if (bits == 256)
    c->SetParameters(32, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
                     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
                     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
                     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
                     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
                     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", true);
  else if (bits == 521)
    c->SetParameters(
        66,
        "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
        "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF0735"
        "73DF883D2C34F1EF451FD46B503F00",
        "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE33"
        "48B3C1856A429BF97E7E31C2E5BD66",
        "11839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD07613"
        "53C7086A272C24088BE94769FD16650",
        "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03"
        "BB5C9B8899C47AEBB6FB71E91386409",
        true);
  else
    c->SetParameters(48,
                     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
                     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
                     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
                     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
                     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
                     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", true);
  return c;
}

struct Row {
  std::string name, openssl;
  double ours;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<Row> rows;
  for (int bits : {256, 384, 521}) {
    auto c = Nist(bits);
    TJxECKeyData a, b;
    c->GenerateKeyPair(a, nullptr);
    c->GenerateKeyPair(b, nullptr);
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
  const auto ossl = OpensslSpeed(seconds);
  std::printf("%-18s %12s %12s %8s\n", "operation", "ours op/s", "openssl op/s", "ratio");
  for (const auto& r : rows) {
    const auto it = ossl.find(r.openssl);
    if (it == ossl.end() || it->second <= 0)
      std::printf("%-18s %12.0f %12s %8s\n", r.name.c_str(), r.ours, "-", "-");
    else
      std::printf("%-18s %12.0f %12.0f %8.2f\n", r.name.c_str(), r.ours, it->second, r.ours / it->second);
  }
  return 0;
}
