// Throughput of the receive buffer (bytes per second), as SSH channels (64
// KB chunks) and TLS connections (16 KB chunks) use it: one thread writing
// and reading in turn, and a producer thread feeding a consumer that waits
// for data. The floor to compare with is two memcpy of the same bytes (in
// and out), which is all the buffer's own work should cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "transport/JxReceiveBuffer.h"

using namespace zq;

namespace {

constexpr int64_t kStreamBytes = 64 << 20;

// args: chunk size, write size, read size.
void BM_ReceiveBufferSameThread(benchmark::State& state) {
  const auto chunk = static_cast<int32_t>(state.range(0));
  const auto writeSize = static_cast<int32_t>(state.range(1));
  const auto readSize = static_cast<int32_t>(state.range(2));
  TBytes in(static_cast<size_t>(writeSize), 0x5A);
  TBytes out(static_cast<size_t>(readSize));
  TReceiveBuffer buf(chunk);
  for (auto _ : state) {
    buf.Write(in.data(), 0, writeSize);
    while (buf.GetDataLength() >= readSize) buf.Read(out.data(), 0, readSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * writeSize);
}
BENCHMARK(BM_ReceiveBufferSameThread)
    ->Args({65536, 32768, 32768})
    ->Args({65536, 32768, 4096})
    ->Args({65536, 1400, 5})
    ->Args({16384, 16384, 16384})
    ->Args({16384, 16384, 1024});

// The floor: the same bytes copied in and out once each.
void BM_TwoMemcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TBytes in(size, 0x5A), mid(size), out(size);
  for (auto _ : state) {
    std::memcpy(mid.data(), in.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), mid.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_TwoMemcpy)->Arg(32768)->Arg(16384);

// A producer thread writes 64 MB in write-size pieces; this thread waits
// for and reads read-size pieces. args: chunk size, write size, read size.
void BM_ReceiveBufferProducerConsumer(benchmark::State& state) {
  const auto chunk = static_cast<int32_t>(state.range(0));
  const auto writeSize = static_cast<int32_t>(state.range(1));
  const auto readSize = static_cast<int32_t>(state.range(2));
  TBytes in(static_cast<size_t>(writeSize), 0x5A);
  TBytes out(static_cast<size_t>(readSize));
  for (auto _ : state) {
    TReceiveBuffer buf(chunk);
    std::thread producer([&] {
      for (int64_t done = 0; done < kStreamBytes; done += writeSize) buf.Write(in.data(), 0, writeSize);
      buf.SetClosed();
    });
    int64_t got = 0;
    while (got < kStreamBytes) {
      if (!buf.WaitForData(1, 10000)) break;
      got += buf.Read(out.data(), 0, readSize);
    }
    producer.join();
    if (got != kStreamBytes) state.SkipWithError("stream cut short");
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
BENCHMARK(BM_ReceiveBufferProducerConsumer)
    ->Args({65536, 32768, 32768})
    ->Args({65536, 32768, 4096})
    ->Args({16384, 16384, 16384})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
