// Certificate checks: chain verifications per second for a 3-certificate
// RSA-2048 chain (end entity, intermediate, self-signed root, all signed
// with sha256WithRSAEncryption), both from DER each time (what a TLS
// handshake does) and on certificates already decoded, beside the bound that
// `openssl speed rsa2048` gives for the two RSA verifications a chain needs;
// and the revocation lookup on crl_almost_10k.pem of python3-cryptography-
// vectors: taking the list in, building its index, one lookup.
//
// The chain comes from tests/pki/make_chains.sh (run from the source tree).
// Usage: bench_certs [seconds per figure, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OpensslSpeed.h"
#include "pki/JxCRL.h"

using namespace zq;

namespace {

using Clock = std::chrono::steady_clock;

// Runs f for about seconds; calls per second.
double Rate(double seconds, const std::function<void()>& f) {
  long n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) f();
    n += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return n / elapsed;
}

double Seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char tmpl[] = "/tmp/bench_certs.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir || std::system(("bash tests/pki/make_chains.sh " + std::string(dir) + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "cannot build the chain (run from the source tree with openssl and faketime)\n");
    return 1;
  }
  std::vector<TBytes> ders;
  for (const char* name : {"leaf", "int", "root"}) {
    TJxCertificate c;
    c.ImportFromFile(std::string(dir) + "/" + name + ".pem");
    ders.push_back(c.GetRawData());
  }
  std::system(("rm -rf " + std::string(dir)).c_str());

  int failures = 0;
  const double fresh = Rate(seconds, [&] {
    TJxCertificate leaf, mid, root;
    leaf.SetRawData(ders[0]);
    mid.SetRawData(ders[1]);
    root.SetRawData(ders[2]);
    TJxCertificateStatusSet status = 0;
    TJxCertificateChain::VerifyChain(nullptr, {&leaf, &mid, &root}, status);
    if (status != 0) ++failures;
  });
  TJxCertificate leaf, mid, root;
  leaf.SetRawData(ders[0]);
  mid.SetRawData(ders[1]);
  root.SetRawData(ders[2]);
  const double warm = Rate(seconds, [&] {
    TJxCertificateStatusSet status = 0;
    TJxCertificateChain::VerifyChain(nullptr, {&leaf, &mid, &root}, status);
    if (status != 0) ++failures;
  });
  const double rsa = OpenSslRsaRates("2048", seconds)["verify 2048"];
  std::printf("chain of 3 RSA-2048 certificates (status must be empty: %s)\n", failures ? "NOT EMPTY" : "ok");
  std::printf("  verifications/s from DER      %10.0f\n", fresh);
  std::printf("  verifications/s decoded once  %10.0f\n", warm);
  if (rsa > 0) {
    std::printf("  openssl speed rsa2048 verify/s %9.0f\n", rsa);
    std::printf("  ratio from DER / (openssl rate / 3)      = %.2f\n", fresh / (rsa / 3));
    std::printf("  ratio decoded once / (openssl rate / 2)  = %.2f\n", warm / (rsa / 2));
  }

  const std::string crlFile = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/custom/crl_almost_10k.pem";
  TJxCRL probe;
  try {
    probe.ImportFromFile(crlFile);
  } catch (const Exception&) {
    std::printf("crl_almost_10k.pem: not installed (python3-cryptography-vectors)\n");
    return failures ? 1 : 0;
  }
  const TBytes der = probe.GetRawData();
  double intake = 0, index = 0;
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    TJxCRL crl;
    intake += Seconds([&] { crl.SetRawData(der); });
    index += Seconds([&] { crl.GetRevokedCount(); });
  }
  TJxCRL crl;
  crl.SetRawData(der);
  const int entries = crl.GetRevokedCount();
  TJxCRLReason reason;
  const TJxDistinguishedName& issuer = crl.GetIssuerName();
  uint8_t k = 0;
  const double lookups = Rate(seconds, [&] {
    const TBytes serial = {0x01, k++, 0x33, 0x44};
    (void)crl.IsSerialRevoked(serial, issuer, reason);
  });
  std::printf("crl_almost_10k.pem (%d entries, %zu bytes)\n", entries, der.size());
  std::printf("  take in (header)      %8.3f ms\n", intake / rounds * 1000);
  std::printf("  index (first lookup)  %8.3f ms\n", index / rounds * 1000);
  std::printf("  one lookup            %8.3f us (%.0f lookups/s)\n", 1e6 / lookups, lookups);
  return failures ? 1 : 0;
}
