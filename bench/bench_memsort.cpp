// Sorting and filtering a row store: 10^6 rows sorted by one integer key and
// by three keys (text, integer, float), each run followed by the restore of
// fetch order; and filter evaluations per second over the same rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "memdata/MemData.h"
#include "support/Variant.h"

using namespace zq;

namespace {

constexpr int kRows = 1000000;

class SortData : public TMemData {
 public:
  // The names given here are the ones that the index strings and the filter text below refer to,
  // and Fill relies on the order of the entries.
  void CreateFieldDescs() override {
    struct Spec {
      const char* name;
      uint16_t type;
      int length;
    } specs[] = {{"ID", dtInt32, 0}, {"A", dtInt32, 0}, {"NAME", dtString, 12}, {"VAL", dtFloat, 0}};
    uint16_t no = 0;
    for (const Spec& s : specs) {
      TFieldDesc* f = CreateFieldDesc();
      f->Name = f->ActualName = s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      f->FieldNo = ++no;
      f->Size = GetFieldDataSize(s.type, s.length);
      FieldDescs->Add(f);
    }
  }
};

// Builds the same rows on each call, since the generator has a fixed seed; both sorts and the
// filter therefore work on equal data. The caller owns the store.
std::unique_ptr<SortData> Fill(int rows) {
  auto d = std::make_unique<SortData>();
  d->Open();
  d->InitFields();
  std::mt19937 rng(7);
  uint8_t* buf = d->AllocRecBuf();
  for (int i = 0; i < rows; ++i) {
    d->InitRecord(buf);
    // With 1000 possible values, about 1000 rows share each key, so the sort by A alone meets many
    // ties.
    int32_t id = i, a = static_cast<int32_t>(rng() % 1000);
    // Values run from 0 to about 14285.57, so the filter's VAL > 10000 holds for roughly 30
    // percent of the rows.
    double v = static_cast<double>(rng() % 100000) / 7.0;
    char name[8];
    // Six letters out of four give 4096 names, about 244 rows for each, so the three-key sort
    // often has to go on to A and VAL.
    for (int k = 0; k < 6; ++k) name[k] = static_cast<char>('a' + rng() % 4);
    d->PutField(d->FieldDescs->GetItems(0), buf, &id, 0);
    d->PutField(d->FieldDescs->GetItems(1), buf, &a, 0);
    d->PutField(d->FieldDescs->GetItems(2), buf, name, 6);
    d->PutField(d->FieldDescs->GetItems(3), buf, &v, 0, true, true);
    d->AppendRecord(buf);
  }
  TData::FreeRecBuf(buf);
  return d;
}

void Sort(benchmark::State& state, const char* index) {
  auto d = Fill(kRows);
  for (auto _ : state) {
    d->SetIndexFieldNames(index);
    state.PauseTiming();
    // Clearing the index restores fetch order outside the measured time. Without it the next
    // iteration would set an index that is already in force instead of sorting unsorted rows.
    d->SetIndexFieldNames("");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SortOneKey(benchmark::State& state) { Sort(state, "A"); }
void BM_SortThreeKeys(benchmark::State& state) { Sort(state, "NAME BIN;A DESC;VAL"); }

void BM_FilterEvaluations(benchmark::State& state) {
  auto d = Fill(kRows);
  d->SetFilterText("A BETWEEN 100 AND 500 AND NAME LIKE 'a%' OR VAL > 10000");
  uint8_t* buf = d->AllocRecBuf();
  d->SetToBegin();
  // Loads the first row, because the loop evaluates the buffer before it fetches the next one. The
  // fetch is part of the measured time.
  d->GetNextRecord(buf);
  int64_t shown = 0;
  for (auto _ : state) {
    shown += d->EvaluateFilter(buf);
    d->GetNextRecord(buf);
    // The library decides how many iterations run, so at the end the scan starts over and reloads
    // the buffer with the first row.
    if (d->GetEOF()) {
      d->SetToBegin();
      d->GetNextRecord(buf);
    }
  }
  benchmark::DoNotOptimize(shown);
  TData::FreeRecBuf(buf);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SortOneKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortThreeKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterEvaluations);
