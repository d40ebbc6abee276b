// The per-value read of every fetched value: TData::GetDataAsVariant for an
// integer, a double, a short text and a date-time, over 4096 stored values
// each so that the reads are not served by one hot cache line. Reports
// nanoseconds per value (the time of one iteration divided by the values it
// reads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "support/Variant.h"

using namespace zq;

namespace {

constexpr int kValues = 4096;

// A data source with no fields: the read needs only its flags.
class BareData : public TData {
 public:
  void CreateFieldDescs() override {}
};

struct Slots {
  uint16_t type;
  int slotSize;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> lens;
};

Slots MakeSlots(uint16_t type) {
  std::mt19937_64 rng(7);
  Slots s{type, type == dtString ? 24 : 8, {}, {}};
  s.bytes.resize(static_cast<size_t>(kValues) * static_cast<size_t>(s.slotSize));
  s.lens.resize(kValues);
  for (int i = 0; i < kValues; ++i) {
    uint8_t* p = s.bytes.data() + static_cast<size_t>(i) * static_cast<size_t>(s.slotSize);
    switch (type) {
      case dtInt32: StoreAt<int32_t>(p, 0, static_cast<int32_t>(rng())); break;
      case dtFloat: StoreAt<double>(p, 0, static_cast<double>(rng() % 1000000) / 100.0); break;
      case dtDateTime: StoreAt<double>(p, 0, 40000.0 + static_cast<double>(rng() % 10000000) / 1000.0); break;
      case dtString: {
        const size_t n = 5 + rng() % 12;
        for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>('a' + rng() % 26);
        p[n] = 0;
        s.lens[static_cast<size_t>(i)] = static_cast<uint16_t>(n);
        break;
      }
      default: break;
    }
  }
  return s;
}

void BM_GetDataAsVariant(benchmark::State& state, uint16_t type) {
  BareData data;
  const Slots slots = MakeSlots(type);
  Variant value;
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      data.GetDataAsVariant(slots.bytes.data() + static_cast<size_t>(i) * static_cast<size_t>(slots.slotSize),
                            slots.lens[static_cast<size_t>(i)], type, 0, false, false, value, false);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["ns_per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(BM_GetDataAsVariant, int, dtInt32);
BENCHMARK_CAPTURE(BM_GetDataAsVariant, double, dtFloat);
BENCHMARK_CAPTURE(BM_GetDataAsVariant, short_text, dtString);
BENCHMARK_CAPTURE(BM_GetDataAsVariant, datetime, dtDateTime);
