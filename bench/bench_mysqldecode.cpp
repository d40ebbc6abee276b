// Nanoseconds per decoded cell, by data type and protocol: one MySQL cell
// (its bytes as the row cutting hands them out) decoded into a record slot
// of the row store again and again. Needs no server.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlValueDecode.h"

namespace {

using namespace zq;

// Writes the low n bytes of v, lowest first, as the binary protocol stores numbers: LE(2024, 2)
// gives E8 07. n may be at most 8, the width of v.
std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// One test case: the first fields describe the target column, mysqlType and binary say how bytes
// is to be read. A std::string is used because binary values contain zero bytes; its size gives
// the cell's length.
struct Cell {
  const char* name;
  uint16_t dataType;
  int length, scale;
  uint8_t mysqlType;
  bool binary;
  std::string bytes;
};

// The position in this list is the benchmark argument, so the range registered at the end must
// cover it: 19 cells, 0 to 18. Text and binary int32 hold the same value, -2147483648. The binary
// datetime is 11 bytes long: two for the year, five single bytes and four for the microseconds.
const std::vector<Cell>& Cells() {
  static const std::vector<Cell> cells = {
      {"int32 text", dtInt32, 0, 0, MYSQL_TYPE_LONG, false, "-2147483648"},
      {"int32 binary", dtInt32, 0, 0, MYSQL_TYPE_LONG, true, LE(0x80000000, 4)},
      {"int64 text", dtInt64, 0, 0, MYSQL_TYPE_LONGLONG, false, "18446744073709551615"},
      {"int64 binary", dtInt64, 0, 0, MYSQL_TYPE_LONGLONG, true, LE(~0ull, 8)},
      {"double text", dtFloat, 0, 0, MYSQL_TYPE_DOUBLE, false, "-1234.56789012345"},
      {"double binary", dtFloat, 0, 0, MYSQL_TYPE_DOUBLE, true, LE(0x3FF8000000000000ull, 8)},
      {"float text", dtFloat, 0, 0, MYSQL_TYPE_FLOAT, false, "3.14159"},
      {"bcd text", dtBCD, 14, 4, MYSQL_TYPE_NEWDECIMAL, false, "-1234567890.1234"},
      {"fmtbcd text", dtFMTBCD, 30, 10, MYSQL_TYPE_NEWDECIMAL, false, "-12345678901234567890.0123456789"},
      {"date text", dtDate, 0, 0, MYSQL_TYPE_DATE, false, "2024-01-31"},
      {"datetime(6) text", dtDateTime, 0, 6, MYSQL_TYPE_DATETIME, false, "2024-01-31 23:59:59.123456"},
      {"datetime binary", dtDateTime, 0, 6, MYSQL_TYPE_DATETIME, true,
       LE(2024, 2) + LE(1, 1) + LE(31, 1) + LE(23, 1) + LE(59, 1) + LE(59, 1) + LE(123456, 4)},
      {"timestamp record text", dtSQLTimeStamp, 0, 6, MYSQL_TYPE_DATETIME, false, "2024-01-31 23:59:59.123456"},
      {"time of day text", dtTimeStampTime, 0, 6, MYSQL_TYPE_TIME, false, "12:34:56.789012"},
      {"varchar(20) inline", dtString, 20, 0, MYSQL_TYPE_VAR_STRING, false, "hello, world, 123456"},
      {"varchar(100) heap", dtExtString, 100, 0, MYSQL_TYPE_VAR_STRING, false, std::string(60, 'x')},
      {"wide varchar(20) inline", dtWideString, 20, 0, MYSQL_TYPE_VAR_STRING, false, "caf\xC3\xA9 na\xC3\xAFve 12345"},
      {"wide varchar(100) heap", dtExtWideString, 100, 0, MYSQL_TYPE_VAR_STRING, false, std::string(60, 'y')},
      {"blob 200 bytes", dtBlob, 0, 0, MYSQL_TYPE_BLOB, true, std::string(200, '\x5C')},
  };
  return cells;
}

class OneField : public TMemData {
 public:
  // Keeps a reference, so the cell must outlive the object. The cells from Cells() do, as that
  // list is static.
  explicit OneField(const Cell& c) : cell_(c) {}
  void CreateFieldDescs() override {
    TFieldDesc* f = CreateFieldDesc();
    f->Name = "f";
    f->SetDataType(cell_.dataType);
    f->Length = static_cast<uint16_t>(cell_.length);
    f->Scale = static_cast<uint16_t>(cell_.scale);
    f->FieldNo = 1;
    f->Size = GetFieldDataSize(cell_.dataType, cell_.length);
    FieldDescs->Add(f);
  }

 private:
  const Cell& cell_;
};

void BM_DecodeCell(benchmark::State& state) {
  const Cell& cell = Cells()[static_cast<size_t>(state.range(0))];
  state.SetLabel(cell.name);
  OneField d(cell);
  d.Open();
  d.InitFields();
  uint8_t* rec = d.AllocRecBuf();
  d.InitRecord(rec);
  // The record is initialised and its complex fields are created before the first decode; the end
  // of the function undoes this in reverse, freeing the complex fields before the buffer.
  d.CreateComplexFields(rec, true);
  TMyValueDecoder dec(d);
  TMyDecodeColumn col{d.FieldDescs->GetItems(0), 0, cell.mysqlType, false};
  const auto* bytes = reinterpret_cast<const uint8_t*>(cell.bytes.data());
  const auto n = static_cast<uint32_t>(cell.bytes.size());
  // These two types put their text on the string heap, which grows with repeated decoding into the
  // same slot; the flag turns on the periodic clearing.
  const bool heap = cell.dataType == dtExtString || cell.dataType == dtExtWideString;
  int64_t sinceClear = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec.ReadFieldValue(col, rec, bytes, n, false, cell.binary));
    benchmark::ClobberMemory();
    // For the varchar(100) cell, 100,000 decodes of 60 bytes come to at least 6,000,000 bytes of
    // text between two clearings.
    if (heap && ++sinceClear == 100000) {
      // A record set keeps its heap per result; start a fresh one now and
      // then so the heap stays the size of a real result.
      state.PauseTiming();
      // The slot still points at text on the heap, so it is set to null before Clear releases that
      // text; the next decode then finds an empty slot, not a stale pointer.
      StoreAt<void*>(rec, d.FieldDescs->GetItems(0)->DataOffset, nullptr);
      d.StringHeap->Clear();
      sinceClear = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The last decoded text belongs to StringHeap, so its pointer is taken out of the record before
  // FreeComplexFields goes over it.
  if (heap) StoreAt<void*>(rec, d.FieldDescs->GetItems(0)->DataOffset, nullptr);
  d.FreeComplexFields(rec, true);
  TData::FreeRecBuf(rec);
}

}  // namespace

// DenseRange includes both ends, so 18 is the index of the last cell and has to change when the
// list does.
BENCHMARK(BM_DecodeCell)->DenseRange(0, 18);
