// TLS record-layer throughput at 16 KB records, beside `openssl speed -evp`
// for the same ciphers run in the same process lifetime: protecting
// (fragment, MAC or AEAD, encryption, header, into the pipe and out of it)
// and unprotecting (header checks, decryption and authentication in place,
// into the receive buffer and out of it), with the heap allocations per
// record in steady state (the goal is none).
//
// Usage: bench_tlsrecord [seconds per case, default 1]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AllocCounter.h"
#include "OpensslSpeed.h"
#include "crypto/JxCipher.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxHMAC.h"
#include "tls/JxLayers.h"

using namespace zq;

namespace {

constexpr int32_t kRecord = 16384;

class TBenchLayer : public THandshakeLayer {
 public:
  using THandshakeLayer::THandshakeLayer;
  void StartHandshake() override {}
  void Renegotiate() override {}
  void ProcessMessage(THandshakeMessage&) override {}
  void AfterMessage(TJxHandshakeType) override {}
  int ProcessHandshakeRecord(std::span<const uint8_t>) override { return kRecordContinue; }
  int ProcessChangeCipherSpec(std::span<const uint8_t>) override { return kRecordHandled; }
};

struct Bench {
  TJxSecurityOptions wo, ro;
  std::unique_ptr<TRecordLayer> writer, reader;
  TRecordMessage message;
  TReceiveBuffer appData{16384};
  TBytes plain = TBytes(kRecord, 0x5A), out = TBytes(kRecord);

  explicit Bench(TJxSSLCipherAlgorithm suite) {
    auto layer = [](TRecordLayer* rl, TJxSecurityOptions* o) { return std::make_unique<TBenchLayer>(rl, o); };
    for (TJxSecurityOptions* o : {&wo, &ro}) o->Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
    ro.IsServer = true;
    writer = std::make_unique<TRecordLayer>(&wo, layer);
    reader = std::make_unique<TRecordLayer>(&ro, layer);
    writer->SetHandshaking(false);
    reader->SetHandshaking(false);
    const auto& info = SuiteInfo(suite);
    TBytes key(info.KeyLength, 0x3C), iv(info.IVLength, 0x0B), macKey(static_cast<size_t>(info.MacLength()), 0x21);
    for (TRecordLayer* rl : {writer.get(), reader.get()}) {
      TRef<TSymmetricAlgorithm> c = SuiteCipherClass(info.Cipher)->Create();
      c->SetMode(info.Mode);
      c->SetKey(key);
      TRef<THashAlgorithm> mac;
      if (!info.IsAEAD()) mac = new THMAC(HashKindClass(info.Hash), macKey);
      if (rl == writer.get())
        rl->SetWriteProtection(c, info.IsAEAD() ? iv : TBytes(), mac);
      else
        rl->SetReadProtection(c, info.IsAEAD() ? iv : TBytes(), mac);
    }
  }

  // One record written and moved into the reader's buffer.
  void Protect(bool keep) {
    writer->WriteRecords(plain.data(), kRecord, TJxContentType::ctApplicationData);
    TJxReadResult r;
    writer->Pipe().Reader().TryRead(r);
    if (keep) {
      r.Buffer.Enumerate([&](const uint8_t* p, int32_t n) {
        message.EnsureSpace(n);
        std::memcpy(message.Buffer.data() + message.Count, p, static_cast<size_t>(n));
        message.Count += n;
      });
    }
    writer->Pipe().Reader().AdvanceTo(r.Buffer.End());
  }

  void Unprotect() {
    int32_t needed = 0;
    reader->ProcessRecords(message, appData, needed);
    appData.Read(out.data(), 0, kRecord);
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  struct Case {
    const char* name;
    TJxSSLCipherAlgorithm suite;
    const char* evp;
  } cases[] = {
      {"AES-128-GCM", TJxSSLCipherAlgorithm::caECDHE_RSA_AES_128_GCM_SHA256, "aes-128-gcm"},
      {"AES-256-GCM", TJxSSLCipherAlgorithm::caECDHE_RSA_AES_256_GCM_SHA384, "aes-256-gcm"},
      {"ChaCha20-Poly1305", TJxSSLCipherAlgorithm::caECDHE_RSA_CHACHA20_POLY1305_SHA256, "chacha20-poly1305"},
      {"AES-128-CBC-SHA256", TJxSSLCipherAlgorithm::caECDHE_RSA_AES_128_CBC_SHA256, "aes-128-cbc-hmac-sha256"},
  };
  std::printf("TLS 1.2 records of 16384 bytes (MB = 10^6 bytes)\n");
  std::printf("%-20s %10s %10s %10s %10s %10s %10s %10s\n", "suite", "seal MB/s", "ossl enc", "ratio", "open MB/s",
              "ossl dec", "ratio", "allocs/rec");
  for (const auto& c : cases) {
    Bench b(c.suite);
    for (int i = 0; i < 64; ++i) {  // warm up: pools, caches, the first-use allocations
      b.Protect(true);
      b.Unprotect();
    }
    // Allocations of 1000 round trips in steady state.
    const uint64_t before = gAllocs.load();
    for (int i = 0; i < 1000; ++i) {
      b.Protect(true);
      b.Unprotect();
    }
    const double allocs = static_cast<double>(gAllocs.load() - before) / 1000.0;
    // Sealing alone.
    uint64_t n = 0;
    auto start = std::chrono::steady_clock::now();
    double t;
    do {
      for (int i = 0; i < 32; ++i) b.Protect(false);
      n += 32;
    } while ((t = Seconds(start)) < seconds);
    const double seal = static_cast<double>(n) * kRecord / t / 1e6;
    // Round trips; opening is their time less the sealing time.
    Bench r(c.suite);
    n = 0;
    start = std::chrono::steady_clock::now();
    do {
      for (int i = 0; i < 32; ++i) {
        r.Protect(true);
        r.Unprotect();
      }
      n += 32;
    } while ((t = Seconds(start)) < seconds);
    const double perRecord = t / static_cast<double>(n) - kRecord / (seal * 1e6);
    const double open = kRecord / perRecord / 1e6;
    const double osslEnc = OpenSslMBps(c.evp, seconds, false);
    const double osslDec = OpenSslMBps(c.evp, seconds, true);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-20s %10.0f %10.0f %10.2f %10.0f %10.0f %10.2f %10.2f\n", c.name, seal, osslEnc, ratio(seal, osslEnc),
                open, osslDec, ratio(open, osslDec), allocs);
    std::fflush(stdout);
  }
  return 0;
}
