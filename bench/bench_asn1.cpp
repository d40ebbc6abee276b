// Parsing the system's CA bundle (/etc/ssl/certs/ca-certificates.crt) with
// the certificate description: certificates per second in each mode, the
// same with the subject and serial read out, and re-encoding a filled tree.
// The peer is OpenSSL's d2i_X509 on the same DER (libcrypto loaded with
// dlopen only here, so nothing else depends on it); compare the
// items_per_second columns.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "common/PemBundle.h"
#include "crypto/JxASN1.h"

using namespace zq;

namespace {

// Times certificate decoding over one shared list of DER blocks, loaded by the first call here and
// kept for the rest of the run. The decoding benchmarks check that the list is not empty before
// their timed loop, which also keeps the loading out of the figures. One iteration walks the whole
// list, so items are iterations times list size: 10 iterations over 140 certificates count as
// 1400. The signature benchmark needs no bundle and counts one item per iteration.
const std::vector<TBytes>& Certs() {
  static const std::vector<TBytes> certs = zqtest::LoadPemBlocks(zqtest::kSystemCaBundle);
  return certs;
}

void BM_ParseBundle(benchmark::State& state) {
  const auto mode = static_cast<TJxASN1Mode>(state.range(0));
  if (Certs().empty()) return state.SkipWithError("CA bundle missing");
  for (auto _ : state)
    for (const TBytes& der : Certs()) {
      // A fresh compiler per certificate means no parse starts from an earlier tree; its
      // construction and destruction are part of the time.
      TJxASN1Compiler c;
      benchmark::DoNotOptimize(c.Parse(asn1_CERTIFICATE_DESC, der, mode));
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Certs().size()));
}

void BM_ParseAndRead(benchmark::State& state) {
  if (Certs().empty()) return state.SkipWithError("CA bundle missing");
  for (auto _ : state)
    for (const TBytes& der : Certs()) {
      TJxASN1Compiler c;
      c.Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER);
      benchmark::DoNotOptimize(c.GetLexem("SerialNumber")->GetAsString());
      benchmark::DoNotOptimize(c.GetLexem("NotAfter")->GetAsDateTime());
      TJxLexemInfo* subject = c.GetLexem("Subject");
      for (int i = 0; i < subject->GetElementCount(); ++i)
        benchmark::DoNotOptimize(subject->GetElement(i)->FindLexem("AttrValue")->GetAsString());
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Certs().size()));
}

void BM_EncodeSignature(benchmark::State& state) {
  // As positive DER INTEGERs the two values differ: 0x81 has its top bit set and needs a leading
  // zero byte (33 content bytes), 0x7F does not (32).
  const TBytes r(32, 0x81), s(32, 0x7F);
  for (auto _ : state) {
    TJxASN1Compiler c;
    c.Compile(asn1_EC_SIGN_DESC);
    c.GetLexem("R")->SetAsBigInteger(r);
    c.GetLexem("S")->SetAsBigInteger(s);
    benchmark::DoNotOptimize(c.Encode());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_OpenSSL_d2i_X509(benchmark::State& state) {
  void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return state.SkipWithError("libcrypto.so.3 not found");
  using D2i = void* (*)(void**, const unsigned char**, long);
  using Free = void (*)(void*);
  auto d2i = reinterpret_cast<D2i>(dlsym(lib, "d2i_X509"));
  auto x509Free = reinterpret_cast<Free>(dlsym(lib, "X509_free"));
  if (!d2i || !x509Free || Certs().empty()) return state.SkipWithError("d2i_X509 or the bundle missing");
  for (auto _ : state)
    for (const TBytes& der : Certs()) {
      // d2i_X509 advances the pointer it is given, so each call gets its own copy.
      const unsigned char* p = der.data();
      // With a null first argument it allocates a new X509, which must be freed in the loop; that
      // cost is timed, like the compiler's destructor above.
      void* x = d2i(nullptr, &p, static_cast<long>(der.size()));
      benchmark::DoNotOptimize(x);
      x509Free(x);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Certs().size()));
}

}  // namespace

BENCHMARK(BM_ParseBundle)->Arg(static_cast<int>(TJxASN1Mode::Lenient))->Arg(static_cast<int>(TJxASN1Mode::StrictDER))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSignature);

BENCHMARK_MAIN();
