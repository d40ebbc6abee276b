// Digest throughput: SHA-1, SHA-256 and SHA-512 over large buffers (bulk
// speed of the compression functions) and 64-byte messages (the per-message
// cost that password scrambles and HMAC pay), plus HMAC-SHA-256 per message.
// Compare with `openssl speed -evp sha1 sha256 sha512` on the same machine.
#include <benchmark/benchmark.h>

#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"

using namespace zq;

namespace {

template <class H>
void BM_Digest(benchmark::State& state) {
  const TBytes data(static_cast<size_t>(state.range(0)), 0x5A);
  H h;
  for (auto _ : state) {
    h.HashCore(data.data(), 0, static_cast<int32_t>(data.size()));
    benchmark::DoNotOptimize(h.HashFinal());
    h.Initialize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HMAC_SHA256(benchmark::State& state) {
  const TBytes data(static_cast<size_t>(state.range(0)), 0x5A), key(32, 0x0B);
  THMAC mac(HashClassOf<THash_SHA2_256>(), key);
  for (auto _ : state) benchmark::DoNotOptimize(mac.ComputeHash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Digest<THash_SHA1>)->Arg(64)->Arg(16384)->Name("SHA1");
BENCHMARK(BM_Digest<THash_SHA2_256>)->Arg(64)->Arg(16384)->Name("SHA256");
BENCHMARK(BM_Digest<THash_SHA2_512>)->Arg(64)->Arg(16384)->Name("SHA512");
BENCHMARK(BM_Digest<THash_MD5>)->Arg(16384)->Name("MD5");
BENCHMARK(BM_Digest<THash_Blake2b>)->Arg(16384)->Name("BLAKE2b");
BENCHMARK(BM_HMAC_SHA256)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
