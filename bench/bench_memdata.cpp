// Row store throughput: append then scan 10^6 rows of 10 mixed columns
// (int, bigint, double, short text inline and on the string heap, date-time,
// a column that is NULL every other row), beside a std::vector of structs
// doing the same work as the floor. Reports rows per second and bytes of
// memory per row (malloc arena growth while the rows exist).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memdata/MemData.h"

using namespace zq;

namespace {

// Shared by both benchmarks and by their counters, so that the figures per row stay comparable.
constexpr int kRows = 1000000;

// Holds 1024 random texts of 0 to 40 letters, 40 being the length declared for the text columns.
// The fixed seed gives both benchmarks the same texts in each run.
struct Source {
  std::vector<std::string> texts;
  Source() {
    std::mt19937 rng(42);
    texts.resize(1024);
    for (auto& t : texts) {
      t.resize(rng() % 41);
      for (char& c : t) c = static_cast<char>('a' + rng() % 26);
    }
  }
  // The mask wraps the row number and works because 1024 is a power of two: row 1025 gets text 1.
  // Callers also pass i * 7, at most 6,999,993, which fits an int.
  const std::string& Text(int i) const { return texts[static_cast<size_t>(i) & 1023]; }
};

const Source& Data() {
  static const Source s;
  return s;
}

class BenchData : public TMemData {
 public:
  // The order of this table is a contract with Fill, which addresses the columns by position: 0 is
  // id, 5 is maybe, 9 is updated. Moving an entry means changing the PutField calls too.
  void CreateFieldDescs() override {
    struct Spec {
      const char* name;
      uint16_t type;
      int length;
    } specs[] = {{"id", dtInt32, 0},       {"big", dtInt64, 0},      {"price", dtFloat, 0},
                 {"name", dtString, 40},   {"created", dtDateTime, 0}, {"maybe", dtInt32, 0},
                 {"note", dtExtString, 40}, {"ratio", dtFloat, 0},    {"total", dtInt64, 0},
                 {"updated", dtDateTime, 0}};
    int no = 0;
    for (const Spec& s : specs) {
      TFieldDesc* f = CreateFieldDesc();
      f->Name = s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      // FieldNo counts from 1, while FieldDescs->GetItems counts from 0.
      f->FieldNo = static_cast<uint16_t>(++no);
      f->Size = GetFieldDataSize(s.type, s.length);
      FieldDescs->Add(f);
    }
  }
};

// Adds the bytes allocated inside malloc's arenas and those in blocks mapped directly with mmap.
// Large blocks are usually mapped, so the first figure alone would leave them out.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void Fill(BenchData& d) {
  uint8_t* buf = d.AllocRecBuf();
  const Source& src = Data();
  for (int i = 0; i < kRows; ++i) {
    // One buffer serves all rows, so it is reset here before each one; otherwise the value of
    // maybe from an odd row would still be there in the next even row.
    d.InitRecord(buf);
    const int32_t id = i;
    // The product is formed in 64 bits because it reaches 1,000,001,999,997 in the last row.
    const int64_t big = int64_t{i} * 1000003;
    const double price = i * 0.25;
    const std::string& name = src.Text(i);
    const double created = 63800000000000.0 + i * 1000.0;  // milliseconds form
    const int32_t maybe = i * 3;
    const std::string& note = src.Text(i * 7);
    const double ratio = 1.0 / (i + 1);
    const int64_t total = -big;
    d.PutField(d.FieldDescs->GetItems(0), buf, &id, 0);
    d.PutField(d.FieldDescs->GetItems(1), buf, &big, 0);
    d.PutField(d.FieldDescs->GetItems(2), buf, &price, 0, true, true);
    d.PutField(d.FieldDescs->GetItems(3), buf, name.data(), static_cast<int>(name.size()));
    d.PutField(d.FieldDescs->GetItems(4), buf, &created, 0);
    // Even rows skip this call and keep the state InitRecord gave the field, which is how the
    // column is NULL every other row.
    if (i & 1) d.PutField(d.FieldDescs->GetItems(5), buf, &maybe, 0);
    d.PutField(d.FieldDescs->GetItems(6), buf, note.data(), static_cast<int>(note.size()));
    d.PutField(d.FieldDescs->GetItems(7), buf, &ratio, 0, true, true);
    d.PutField(d.FieldDescs->GetItems(8), buf, &total, 0);
    d.PutField(d.FieldDescs->GetItems(9), buf, &created, 0);
    d.AppendRecord(buf);
  }
  TData::FreeRecBuf(buf);
}

uint64_t Scan(BenchData& d) {
  uint8_t* buf = d.AllocRecBuf();
  alignas(8) uint8_t out[64];
  uint64_t sum = 0;
  const int n = d.FieldDescs->Count();
  d.SetToBegin();
  // A row is read before GetEOF is asked, both at the start and after each pass, so the body does
  // not run for a read that hit the end.
  for (d.GetNextRecord(buf); !d.GetEOF(); d.GetNextRecord(buf)) {
    for (int f = 0; f < n; ++f) {
      int len = 0;
      // A field for which GetField returns true adds nothing. For the others the first byte and
      // the length go into the sum, so the result depends on the values read.
      if (!d.GetField(d.FieldDescs->GetItems(f), buf, out, len)) sum += out[0] + static_cast<uint64_t>(len);
    }
  }
  TData::FreeRecBuf(buf);
  return sum;
}

void BM_RowStoreAppendScan(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    BenchData d;
    d.Open();
    d.InitFields();
    Fill(d);
    // Taken while the rows exist and before Scan allocates its buffer. Fill has already released
    // its own buffer, so the difference is what the open store holds.
    bytes = HeapInUse() - before;
    benchmark::DoNotOptimize(Scan(d));
  }
  // kIsRate divides by the elapsed time. A row counts once although it is both appended and
  // scanned, and the time also covers opening and destroying the store.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["bytes/row"] = static_cast<double>(bytes) / kRows;
}

// The same ten columns as BenchData in plain form: name is stored in place with room for 40
// letters and a terminator, while note is a std::string that may allocate.
struct PlainRow {
  int32_t id;
  int64_t big;
  double price;
  char name[41];
  uint8_t nameLen;
  double created;
  bool maybeNull;
  int32_t maybe;
  std::string note;
  double ratio;
  int64_t total;
  double updated;
};

void BM_VectorOfStructs(benchmark::State& state) {
  size_t bytes = 0;
  const Source& src = Data();
  for (auto _ : state) {
    const size_t before = HeapInUse();
    // No space is reserved, so the time includes the moves as the vector grows, and the memory
    // figure includes its spare capacity.
    std::vector<PlainRow> rows;
    for (int i = 0; i < kRows; ++i) {
      PlainRow r;
      r.id = i;
      r.big = int64_t{i} * 1000003;
      r.price = i * 0.25;
      const std::string& name = src.Text(i);
      std::memcpy(r.name, name.data(), name.size());
      r.name[name.size()] = 0;
      r.nameLen = static_cast<uint8_t>(name.size());
      r.created = 63800000000000.0 + i * 1000.0;
      // NULL in the even rows, matching the rows where Fill leaves the column out.
      r.maybeNull = !(i & 1);
      r.maybe = i * 3;
      r.note = src.Text(i * 7);
      r.ratio = 1.0 / (i + 1);
      r.total = -r.big;
      r.updated = r.created;
      rows.push_back(std::move(r));
    }
    bytes = HeapInUse() - before;
    uint64_t sum = 0;
    for (const PlainRow& r : rows) {
      // The terms are added as unsigned 64-bit numbers, where wrapping is well defined; total is
      // negative from the second row on and relies on this.
      sum += static_cast<uint64_t>(r.id) + static_cast<uint64_t>(r.big) + static_cast<uint64_t>(r.price) +
             r.nameLen + static_cast<uint64_t>(r.created) + (r.maybeNull ? 0 : static_cast<uint64_t>(r.maybe)) +
             r.note.size() + static_cast<uint64_t>(r.ratio) + static_cast<uint64_t>(r.total) +
             static_cast<uint64_t>(r.updated);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["bytes/row"] = static_cast<double>(bytes) / kRows;
}

}  // namespace

// The iteration count is fixed at three instead of being chosen by the library; bytes/row comes
// from the last of them.
BENCHMARK(BM_RowStoreAppendScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VectorOfStructs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
