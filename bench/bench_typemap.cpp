// The data-type mapping's per-column and per-parameter look-ups: GetDBType
// over a mix of column definitions, on-demand pair and fetch converter
// look-ups in the MySQL manager (hash and short probe, no allocation).
#include <benchmark/benchmark.h>

#include <vector>

#include "memdata/MemData.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

struct Started {
  Started() {
    InitDataTypeMap();
    InitMyDataTypeMap();
  }
};
// The function-local static runs both initialisers once, on the first call, however many
// benchmarks or repeated runs call this. The look-up benchmarks call it before their timed loop,
// so the set-up is not measured.
const Started& Start() {
  static Started s;
  return s;
}

void BM_GetDBType(benchmark::State& state) {
  struct Col {
    uint16_t type;
    uint32_t length, flags;
    uint16_t charset;
  };
  const std::vector<Col> cols = {{3, 11, 0, 63},    {253, 80, 0, 8},      {252, 65535, 0x90, 63},
                                 {246, 10, 0, 63},  {12, 19, 0x80, 63},   {254, 4, 0x180, 8},
                                 {1, 3, 0x20, 63},  {251, 4294967295u, 0x10, 33}};
  for (auto _ : state) {
    unsigned sum = 0;
    for (const Col& c : cols) {
      benchmark::DoNotOptimize(c);
      sum += TMyConverterManager::GetDBType(c.type, c.length, c.flags, c.charset, true);
    }
    // Using the sum keeps the compiler from dropping the look-ups as dead code.
    benchmark::DoNotOptimize(sum);
  }
  // One iteration maps all eight columns, so the reported rate is per column, not per pass.
  state.SetItemsProcessed(state.iterations() * int64_t(cols.size()));
}
BENCHMARK(BM_GetDBType);

void BM_OnDemandLookup(benchmark::State& state) {
  Start();
  const TConverterManager& m = MyConverterManager();
  const auto& pairs = GenericOnDemandPairs();
  size_t i = 0;
  for (auto _ : state) {
    auto [s, d] = pairs[i];
    benchmark::DoNotOptimize(m.GetOnDemandConverter(s, d));
    // Steps through the table in scattered order: with 100 pairs the indexes would run 0, 37, 74,
    // 11. Every pair gets its turn unless the size is a multiple of 37. The table must not be
    // empty.
    i = (i + 37) % pairs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnDemandLookup);

void BM_FetchLookup(benchmark::State& state) {
  Start();
  const TConverterManager& m = MyConverterManager();
  const int32_t lengths[] = {1, 5, 20, 40, -1};
  int i = 0;
  for (auto _ : state) {
    // Only the length changes between calls, cycling through the five values.
    benchmark::DoNotOptimize(m.GetFetchConverter(myBit, lengths[i % 5], -1, dtInt32));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchLookup);

}  // namespace
