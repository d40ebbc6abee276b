// Cipher throughput at 16 KB per call (a full TLS record), beside
// `openssl speed -evp` run in the same process lifetime on the same machine:
// AES-128/256-GCM and ChaCha20-Poly1305 as one sealed message per call
// (nonce set, encrypt, tag read), AES-128-CTR and AES-128-CBC as a running
// stream. Prints MB/s (10^6 bytes) and our share of OpenSSL's figure.
//
// Usage: bench_cipher [seconds per case, default 1] [--portable]
#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OpensslSpeed.h"
#include "crypto/JxCipher.h"
#include "crypto/JxCipherAccel.h"

using namespace zq;

namespace {

// Compares in-place encryption of one 16 KB buffer with OpenSSL, case by case. main reads the
// options, keys one cipher object per case and wraps each in a step function that processes the
// buffer once. MeasureMBps repeats the step for the given time, and only then does OpenSslMBps run
// its own measurement, so the two do not compete for the processor. The step functions hold
// references to the ciphers, nonce and AAD in main, which must outlive them.
constexpr int32_t kRecord = 16384;

double MeasureMBps(const std::function<void(uint8_t*)>& step, double seconds) {
  std::vector<uint8_t> buf(kRecord, 0x5A);
  for (int i = 0; i < 50; ++i) step(buf.data());  // warm caches and clocks
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  uint64_t calls = 0;
  // The clock is read once per 64 calls (1 MiB), which keeps its cost out of the figure. At least
  // one batch runs even if seconds is 0. Example: 64000 calls in 1 s are 64000 * 16384 / 1e6 =
  // 1049 MB/s.
  do {
    for (int i = 0; i < 64; ++i) step(buf.data());
    calls += 64;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(calls) * kRecord / elapsed / 1e6;
}

// The key length picks the AES variant: 16 bytes give AES-128, 32 give AES-256.
template <class C>
std::unique_ptr<C> Keyed(uint8_t mode, size_t keyLen) {
  auto c = std::make_unique<C>();
  c->SetMode(mode);
  c->SetKey(TBytes(keyLen, 0x3C));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  for (int i = 1; i < argc; ++i) {
    // Any other argument is taken as the time, and text that is not a number becomes 0. A fraction
    // shortens only our side: with 0.2, openssl still runs for 1 second, its minimum in
    // OpenSslSpeedMBps.
    if (std::strcmp(argv[i], "--portable") == 0)
      cipheraccel::ForcePortable(true);
    else
      seconds = std::atof(argv[i]);
  }
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf("processor paths: AES-NI %s, PCLMULQDQ %s, SSE2 %s, AVX2 %s, AVX-512 %s%s\n", yes(cipheraccel::UseAesNi()),
              yes(cipheraccel::UseClmul()), yes(cipheraccel::UseSse2()), yes(cipheraccel::UseAvx2()),
              yes(cipheraccel::UseAvx512()), cipheraccel::PortableForced() ? " (portable forced)" : "");

  const TBytes nonce(12, 0x0B), aad(13, 0x17);
  auto aeadStep = [&](TSymmetricAlgorithm& c) {
    return [&c, &nonce, &aad](uint8_t* buf) {
      c.SetIVBytes(nonce);
      c.SetAAD(aad);
      c.Encrypt(buf, buf, kRecord);
      // Reading the tag through a volatile makes the read part of every call, so the compiler
      // cannot drop it.
      volatile uint8_t sink = c.GetTag()[0];
      (void)sink;
    };
  };
  // No nonce is set here, so per-message set-up stays out of the stream figures.
  auto streamStep = [](TSymmetricAlgorithm& c) { return [&c](uint8_t* buf) { c.Encrypt(buf, buf, kRecord); }; };

  auto gcm128 = Keyed<TCipher_Rijndael>(TSymmetricAlgorithm::ModeAuthenticated, 16);
  auto gcm256 = Keyed<TCipher_Rijndael>(TSymmetricAlgorithm::ModeAuthenticated, 32);
  auto ctr128 = Keyed<TCipher_Rijndael>(TSymmetricAlgorithm::ModeCTR, 16);
  auto cbc128 = Keyed<TCipher_Rijndael>(TSymmetricAlgorithm::ModeCBC, 16);
  auto cbc128d = Keyed<TCipher_Rijndael>(TSymmetricAlgorithm::ModeCBC, 16);
  auto chacha = Keyed<TCipher_Chacha20Poly1305>(TSymmetricAlgorithm::ModeAuthenticated, 32);

  struct Case {
    const char* name;
    const char* evp;
    // Only adds -decrypt to the openssl command; the direction on our side is fixed by step.
    bool decrypt;
    std::function<void(uint8_t*)> step;
  };
  const std::vector<Case> cases = {
      {"AES-128-GCM", "aes-128-gcm", false, aeadStep(*gcm128)},
      {"AES-256-GCM", "aes-256-gcm", false, aeadStep(*gcm256)},
      {"AES-128-CTR", "aes-128-ctr", false, streamStep(*ctr128)},
      {"AES-128-CBC", "aes-128-cbc", false, streamStep(*cbc128)},
      {"AES-128-CBC decrypt", "aes-128-cbc", true,
       [&](uint8_t* buf) { cbc128d->Decrypt(buf, buf, kRecord); }},
      {"ChaCha20-Poly1305", "chacha20-poly1305", false, aeadStep(*chacha)},
  };
  std::printf("%-22s %12s %12s %8s\n", "16 KB per call", "ours MB/s", "openssl MB/s", "ratio");
  for (const auto& c : cases) {
    const double ours = MeasureMBps(c.step, seconds);
    const double theirs = OpenSslMBps(c.evp, seconds, c.decrypt);
    // 0 means openssl gave no figure; testing it also avoids dividing by zero.
    if (theirs > 0)
      std::printf("%-22s %12.0f %12.0f %8.2f\n", c.name, ours, theirs, ours / theirs);
    else
      std::printf("%-22s %12.0f %12s %8s\n", c.name, ours, "n/a", "-");
    std::fflush(stdout);
  }
  return 0;
}
