// Record-set throughput over a synthetic cursor: fill (execute, fetch every
// block, link the rows) and scan (walk every row, read each field) for 10^6
// rows of int, varchar, double and date-time, in blocks of 25 (the MySQL
// record set's size) and 1000; reports rows per second and record bytes per
// row. Also the parameter scan of a 1 MB statement with 10k markers and of
// halves of it, whose per-byte rates should match (linear scan).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "access/ZqAccess.h"

using namespace zq;

namespace {

// A cursor with no server behind it: Execute only moves the state to curExecuted, and FetchBlock
// later moves it to curFetched through SetCursorState. BM_ParamScan uses the same class on its
// own, for the statement parsing done by the base.
class TBenchCommand : public TZqCommand {
 public:
  TSQLParserClass GetParserClass() override { return &NewSQLParser<TSQLParser>; }
  bool GetPrepared() override { return false; }
  void Execute() override { state = curExecuted; }
  uint8_t GetCursorState() override { return state; }
  void SetCursorState(uint8_t s) override { state = s; }
  std::string CreateProcCall(const std::string&, bool, bool) override { return {}; }
  uint8_t state = curInactive;
};

class TBenchRecordSet : public TZqRecordSet {
 public:
  void CreateCommand() override { SetCommand(std::make_unique<TBenchCommand>()); }
  void CreateFieldDescs() override {
    // FetchBlock looks these fields up by position and writes a matching C++ type into each, so a
    // change of order or type here must be repeated there. Only the string needs a length: its
    // longest value, "row-999999", takes 10 of the 20 characters.
    const struct {
      const char* name;
      uint16_t type;
      int length;
    } specs[] = {{"id", dtInt32, 0}, {"name", dtString, 20}, {"val", dtFloat, 0}, {"stamp", dtDateTime, 0}};
    int no = 0;
    for (const auto& s : specs) {
      TFieldDesc* f = CreateFieldDesc();
      f->Name = f->ActualName = s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      // Field numbers start at 1, while FieldDescs->Items counts from 0.
      f->FieldNo = static_cast<uint16_t>(++no);
      f->Size = GetFieldDataSize(s.type, s.length);
      FieldDescs->Add(f);
    }
  }
  // Writes up to FetchRows rows into the block and reports through count how many are valid. The
  // position in next survives between calls, so each block continues where the last one stopped.
  void FetchBlock(TBlockHeader* block, bool, int& count) override {
    count = 0;
    TFieldDesc* id = FieldDescs->Items(0);
    TFieldDesc* name = FieldDescs->Items(1);
    TFieldDesc* val = FieldDescs->Items(2);
    TFieldDesc* stamp = FieldDescs->Items(3);
    char text[24] = "row-";
    while (count < FetchRows) {
      // The end is noticed only when another row is wanted. With 1000000 rows in blocks of 25,
      // call 40000 returns a full block and leaves the state alone; the call after it returns
      // count 0 and sets curFetched.
      if (next >= total) {
        GetCommand()->SetCursorState(curFetched);
        return;
      }
      uint8_t* rec = Item::Record(BlockManager->ItemAt(block, count));
      InitRecord(rec);
      const int32_t i = next;
      PutField(id, rec, &i, 0);
      // The prefix "row-" stays in the buffer and only the digits are rewritten, so row 42 gives
      // "row-42" and len 6.
      const int len = 4 + std::snprintf(text + 4, sizeof text - 4, "%d", i);
      PutField(name, rec, text, len);
      const double v = i * 1.5;
      PutField(val, rec, &v, 0);
      // A day number turned into milliseconds, repeating after 3650 rows; row 0 gives 738000 *
      // 86400000 = 63763200000000.
      const double ms = (738000.0 + i % 3650) * 86400000.0;
      PutField(stamp, rec, &ms, 0);
      ++next;
      ++count;
    }
  }
  int total = 0;
  int next = 0;
};

std::unique_ptr<TBenchRecordSet> Filled(int rows, int fetchRows) {
  auto rs = TZqRecordSet::Create<TBenchRecordSet>();
  // Must be set before Open, which already fetches: with total still 0 the first block would come
  // back empty.
  rs->total = rows;
  rs->SetProp(propFetchRows, Variant::Integer(fetchRows));
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->SetSQL("SELECT id, name, val, stamp FROM t");
  rs->Open();
  return rs;
}

constexpr int kRows = 1000000;

void BM_RecordSetFill(benchmark::State& state) {
  const int fetchRows = static_cast<int>(state.range(0));
  int recordSize = 0;
  for (auto _ : state) {
    // The record set lives for one iteration, so freeing its blocks is timed along with filling
    // them. That is also why recordSize is copied out for the counter below.
    auto rs = Filled(kRows, fetchRows);
    recordSize = rs->RecordSize;
    benchmark::DoNotOptimize(rs->GetRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes/row"] = recordSize + ItemHeaderSize();
}
BENCHMARK(BM_RecordSetFill)->Arg(25)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RecordSetScan(benchmark::State& state) {
  auto rs = Filled(kRows, 25);
  uint8_t* rec = rs->AllocRecBuf();
  TFieldDesc* id = rs->FieldDescs->Items(0);
  TFieldDesc* val = rs->FieldDescs->Items(2);
  for (auto _ : state) {
    int64_t sum = 0;
    double total = 0;
    // Each pass leaves the record set at its end, so without this the next iteration would read
    // nothing.
    rs->SetToBegin();
    for (;;) {
      rs->GetNextRecord(rec);
      // Checked before the fields are read, because the step past the last row leaves no new
      // record in rec.
      if (rs->GetEOF()) break;
      int32_t i = 0;
      double v = 0;
      int len = 0;
      rs->GetField(id, rec, &i, len);
      rs->GetField(val, rec, &v, len);
      sum += i;
      total += v;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(total);
  }
  TData::FreeRecBuf(rec);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordSetScan)->Unit(benchmark::kMillisecond);

// A statement of about `bytes` bytes with one marker per ~100 bytes (two per row).
std::string Statement(int bytes) {
  std::string s = "INSERT INTO t (a, b, c) VALUES ";
  // Size is tested before a row is added, so the text ends less than one row beyond the requested
  // bytes. Each row has two real markers, :pN and the final ?, while the colon and question mark
  // inside the quoted text must not be counted.
  for (int i = 0; static_cast<int>(s.size()) < bytes; ++i)
    s += (i ? ",(:p" : "(:p") + std::to_string(i) + ", 'some text : with ? marks inside and enough words to make each row near two hundred bytes long, which is what a wide row of a real insert looks like ......', 12345.678, ?)";
  return s;
}

void BM_ParamScan(benchmark::State& state) {
  const std::string text = Statement(static_cast<int>(state.range(0)));
  TBenchCommand cmd;
  for (auto _ : state) {
    // Setting the text is the whole of the measured work; the command is reused, so each iteration
    // replaces the SQL and parameters of the previous one.
    cmd.SetSQL(text);
    benchmark::DoNotOptimize(cmd.SQL.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["markers"] = cmd.ParamsInfo.Count();
}
BENCHMARK(BM_ParamScan)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
