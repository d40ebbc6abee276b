// Value converters on the per-value path (ns per conversion): integers to
// and from text, floats to text, text to date-times, dtBCD to text, and an
// integer narrowing for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "typemap/MyDataTypeMap.h"
#include "typemap/ZqDataConverters.h"

using namespace zq;

namespace {

// Times single converter functions over small arrays of sample values. Each benchmark packs its
// samples into equal slots, looks up the converter for a source and destination type, and passes
// both to Run, which calls it on every slot in turn. The lookup needs the type maps filled first,
// so Get goes through a static object of this type, whose constructor does that once per process,
// outside the timed loop.
struct Started {
  Started() {
    InitDataTypeMap();
    InitMyDataTypeMap();
  }
};
void Start() { static Started s; }

TConvertFunc Get(uint16_t s, uint16_t d) {
  Start();
  return MyConverterManager().GetOnDemandConverter(s, d)->GetConverter;
}

// Runs `f` over `sources` (each `stride` bytes) into one destination.
void Run(benchmark::State& state, TConvertFunc f, std::vector<uint8_t>& sources, size_t stride,
         std::vector<int32_t> lengths = {}) {
  alignas(16) uint8_t dest[128];
  TConvertInfo info;
  info.Dest = dest;
  const size_t n = sources.size() / stride;
  for (auto _ : state) {
    // The stride must match the packing: sizeof(T) after Pack, 64 after PackTexts. Eight int32
    // values are 32 bytes, so stride 4 gives n = 8.
    for (size_t i = 0; i < n; ++i) {
      info.Source = sources.data() + i * stride;
      // Both lengths are set again for each value, so nothing a call leaves in info reaches the
      // next one. Without a lengths list, as for the fixed-width types, the source length is 0.
      info.SourceLen = lengths.empty() ? 0 : lengths[i];
      info.DestLen = 64;
      benchmark::DoNotOptimize(f(info));
      benchmark::DoNotOptimize(dest);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}

template <class T>
std::vector<uint8_t> Pack(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Texts in 64-byte slots.
std::vector<uint8_t> PackTexts(const std::vector<std::string>& texts, std::vector<int32_t>& lengths) {
  std::vector<uint8_t> out(texts.size() * 64, 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    // A text must fit its 64-byte slot, since nothing here checks it; shorter ones are followed by
    // zeros. Lengths are appended in slot order, so the caller passes an empty vector.
    std::memcpy(out.data() + i * 64, texts[i].data(), texts[i].size());
    lengths.push_back(static_cast<int32_t>(texts[i].size()));
  }
  return out;
}

void BM_Int64ToString(benchmark::State& state) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 alone does not fit
  // the signed type.
  auto src = Pack<int64_t>({0, 7, -42, 123456789, -9223372036854775807 - 1, 4000000000, 99, -1});
  Run(state, Get(dtInt64, dtString), src, 8);
}
BENCHMARK(BM_Int64ToString);

void BM_StringToInt32(benchmark::State& state) {
  std::vector<int32_t> lengths;
  auto src = PackTexts({"0", "42", "-17", " 123456 ", "$7F", "2147483647", "-99999", "1e3"}, lengths);
  Run(state, Get(dtString, dtInt32), src, 64, lengths);
}
BENCHMARK(BM_StringToInt32);

void BM_Int32ToInt8(benchmark::State& state) {
  // 127 and -128 are the limits of int8 and 300 lies outside them, so the out-of-range case is
  // timed too; Run does not check what the converter returns.
  auto src = Pack<int32_t>({0, 7, -42, 127, -128, 300, 99, -1});
  Run(state, Get(dtInt32, dtInt8), src, 4);
}
BENCHMARK(BM_Int32ToInt8);

void BM_FloatToString(benchmark::State& state) {
  auto src = Pack<double>({0.1, 2.5, -1234.5678, 1e20, 3.141592653589793, 1e-7, 123456789012345.0, 0.0});
  Run(state, Get(dtFloat, dtString), src, 8);
}
BENCHMARK(BM_FloatToString);

void BM_StringToDateTime(benchmark::State& state) {
  std::vector<int32_t> lengths;
  // The samples mix full date-times with two bare dates and one time without seconds, so the
  // figure averages over several text forms.
  auto src = PackTexts({"2024-01-02 10:11:12", "1999-12-31 23:59:59", "2021-03-04", "2000-02-29 00:00:01",
                        "1970-01-01 12:00:00", "2038-01-19 03:14:07", "2024-06-30 18:30", "1899-12-30"},
                       lengths);
  Run(state, Get(dtString, dtDateTime), src, 64, lengths);
}
BENCHMARK(BM_StringToDateTime);

void BM_BCDToString(benchmark::State& state) {
  auto src = Pack<int64_t>({0, 15000, -5, 123456789, 922337203685477, -120000, 99990000, 1});
  Run(state, Get(dtBCD, dtString), src, 8);
}
BENCHMARK(BM_BCDToString);

}  // namespace
