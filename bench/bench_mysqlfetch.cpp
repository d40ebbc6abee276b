// Rows of a SELECT of 10^6 mixed rows from the test server (MYSQL_TEST_*
// settings) fetched into the row store by the MySQL record set, block by
// block, every cell decoded into its typed slot, over the text and the
// prepared path; beside the MariaDB C client library reading the same
// result with mysql_store_result + mysql_fetch_row in the same run (loaded
// with dlopen, so the build does not depend on it). Reports rows/s and heap
// allocations per row.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "mysql/MyClasses.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

#include "AllocCounter.h"
#include "RowBench.h"

namespace {

using namespace zq;

const char* kSelect = "SELECT id, a, b, c, d, e, f FROM zq_bench_fetch";

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool HaveServer() { return *Env("MYSQL_TEST_HOST") && *Env("MYSQL_TEST_PORT"); }

void InitUnits() {
  static bool done = false;
  if (done) return;
  InitParserTables();
  InitDataTypeMap();
  InitMyDataTypeMap();
  InitMySQLInfoUnit();
  InitMySqlApi();
  done = true;
}

std::unique_ptr<TMySQLConnection> Connect() {
  InitUnits();
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(Env("MYSQL_TEST_USER")));
  c->SetProp(propPassword, Variant::String(Env("MYSQL_TEST_PASSWORD")));
  c->SetProp(propDataSource, Variant::String(Env("MYSQL_TEST_HOST")));
  c->SetProp(propPort, Variant::Integer(std::atoi(Env("MYSQL_TEST_PORT"))));
  c->SetProp(propDatabase, Variant::String(Env("MYSQL_TEST_DATABASE")));
  c->Connect("");
  return c;
}

// The table is filled once per process.
void PrepareTable(TMySQLConnection& c) {
  static bool done = false;
  if (done) return;
  // A table left by an earlier run is reused, so runs (and profilers) can
  // share it.
  auto rows = c.QueryDirect(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'zq_bench_fetch'");
  if (!rows.empty() && rows[0][0] && *rows[0][0] == "1" &&
      *c.QueryDirect("SELECT COUNT(*) FROM zq_bench_fetch")[0][0] == "1000000") {
    done = true;
    return;
  }
  c.ExecuteDirect("DROP TABLE IF EXISTS zq_bench_fetch");
  c.ExecuteDirect(
      "CREATE TABLE zq_bench_fetch (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), d DATETIME(6), "
      "e DECIMAL(20,4), f DATE)");
  c.ExecuteDirect(
      "INSERT INTO zq_bench_fetch SELECT seq, seq * 1000003, seq / 7, CONCAT('row ', seq), "
      "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 3, '2000-01-01' + INTERVAL (seq MOD 9000) DAY "
      "FROM seq_1_to_1000000");
  done = true;
}

// The record set walks the result with one block reused (unidirectional),
// so the row store holds 25 rows at a time.
void FetchThroughRecordSet(benchmark::State& state, bool prepared) {
  if (!HaveServer()) return state.SkipWithError("no test server (MYSQL_TEST_HOST/PORT)");
  auto c = Connect();
  PrepareTable(*c);
  auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
  rs->SetConnection(c.get());
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  rs->SetProp(propFetchAll, Variant::Boolean(false));
  rs->SetProp(propSeparateConnection, Variant::Boolean(false));
  rs->SetSQL(kSelect);
  if (prepared) rs->Prepare();
  uint64_t rows = 0, allocs = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocs.load();
    rs->Open();
    rows += static_cast<uint64_t>(rs->RowsFetched);
    while (rs->Fetch(false)) rows += static_cast<uint64_t>(rs->RowsFetched);
    rs->Close();
    allocs += gAllocs.load() - before;
  }
  Report(state, rows, allocs);
}

void BM_RecordSetTextFetch(benchmark::State& state) { FetchThroughRecordSet(state, false); }
void BM_RecordSetPreparedFetch(benchmark::State& state) { FetchThroughRecordSet(state, true); }

void BM_LibMariaDbStoreResult(benchmark::State& state) {
  if (!HaveServer()) return state.SkipWithError("no test server (MYSQL_TEST_HOST/PORT)");
  {
    auto c = Connect();
    PrepareTable(*c);
  }
  static LibMariaDb lib;
  if (!lib.handle && !lib.Load()) return state.SkipWithError("libmariadb.so.3 not found");
  void* conn = lib.init(nullptr);
  if (!lib.connect(conn, Env("MYSQL_TEST_HOST"), Env("MYSQL_TEST_USER"), Env("MYSQL_TEST_PASSWORD"),
                   Env("MYSQL_TEST_DATABASE"), static_cast<unsigned>(std::atoi(Env("MYSQL_TEST_PORT"))), nullptr,
                   0)) {
    lib.close(conn);
    return state.SkipWithError("the client library could not connect");
  }
  uint64_t rows = 0, allocs = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocs.load();
    if (lib.query(conn, kSelect) != 0) return state.SkipWithError("query failed");
    void* res = lib.store_result(conn);
    uint64_t sum = 0;
    while (char** row = lib.fetch_row(res)) {
      sum += row[3] ? static_cast<unsigned char>(row[3][0]) : 0;
      ++rows;
    }
    lib.free_result(res);
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(sum);
  }
  lib.close(conn);
  Report(state, rows, allocs);
}

}  // namespace

BENCHMARK(BM_RecordSetTextFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RecordSetPreparedFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LibMariaDbStoreResult)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
