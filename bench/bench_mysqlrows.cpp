// Packet reading and row cutting of a SELECT of 10^6 rows of mixed types
// from the test server (MYSQL_TEST_* settings), text and binary protocol,
// against the MariaDB C client library reading the same result in the same
// run (loaded with dlopen, so the build does not depend on it). Reports
// rows/s and heap allocations per row.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mysql/MySqlCommands.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"

#include "AllocCounter.h"
#include "RowBench.h"

namespace {

using namespace zq;

constexpr int kRows = 1000000;
// Column order matters to the loops below: index 3 is c, the VARCHAR cell whose length each
// benchmark adds up.
const char* kSelect = "SELECT id, a, b, c, d, e FROM zq_bench_rows";

struct Settings {
  std::string host, user, password, database;
  uint32_t port = 0;
  bool ok = false;
};

// Leaves ok false unless both host and port are set, and callers then skip the benchmark. The
// other three settings fall back to an empty string, because building a std::string from the null
// that getenv may return is undefined.
Settings GetSettings() {
  Settings s;
  const char* host = std::getenv("MYSQL_TEST_HOST");
  const char* port = std::getenv("MYSQL_TEST_PORT");
  if (!host || !port) return s;
  s.host = host;
  s.port = static_cast<uint32_t>(std::atoi(port));
  s.user = std::getenv("MYSQL_TEST_USER") ? std::getenv("MYSQL_TEST_USER") : "";
  s.password = std::getenv("MYSQL_TEST_PASSWORD") ? std::getenv("MYSQL_TEST_PASSWORD") : "";
  s.database = std::getenv("MYSQL_TEST_DATABASE") ? std::getenv("MYSQL_TEST_DATABASE") : "";
  s.ok = true;
  return s;
}

std::unique_ptr<TMySqlSession> Connect(const Settings& st) {
  auto s = std::make_unique<TMySqlSession>();
  s->Connect(st.host, st.user, st.password, st.database, st.port, "", 0);
  return s;
}

// Runs a statement whose rows are of no interest. The reply is still read to its end, since the
// next command on the same session would otherwise find leftover packets of this one.
void Run(TMySqlSession& s, const char* sql) {
  Query(s, sql);
  ReadResultHeader(s);
  SkipResult(s);
}

// The table is filled once per process.
bool PrepareTable(const Settings& st) {
  // Shared by the three benchmarks, so whichever runs first builds the table, before its timed
  // loop. The rows come from seq_1_to_1000000, a virtual table of MariaDB's sequence engine, so
  // the server must provide it. Row 7, for example, holds a = 7000021, c = 'row 7' and e = 2.3333.
  static bool done = false;
  if (done) return true;
  auto s = Connect(st);
  Run(*s, "DROP TABLE IF EXISTS zq_bench_rows");
  Run(*s,
      "CREATE TABLE zq_bench_rows (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), d DATETIME(6), "
      "e DECIMAL(20,4))");
  Run(*s,
      "INSERT INTO zq_bench_rows SELECT seq, seq * 1000003, seq / 7, CONCAT('row ', seq), "
      "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 3 FROM seq_1_to_1000000");
  done = true;
  return true;
}

void BM_ZqTextRows(benchmark::State& state) {
  Settings st = GetSettings();
  if (!st.ok) return state.SkipWithError("no test server (MYSQL_TEST_HOST/PORT)");
  PrepareTable(st);
  auto s = Connect(st);
  uint64_t rows = 0, allocs = 0;
  for (auto _ : state) {
    Query(*s, kSelect);
    ReadResultHeader(*s);
    TMySqlResultSet r(s.get(), s->Fields, s->FieldCount);
    s->ResultState = 2;
    // Counting starts once the query is sent and the header read, so the figure covers row reading
    // alone. The benchmark's clock still includes the query and header.
    uint64_t before = gAllocs.load();
    uint64_t sum = 0;
    while (r.FetchRow()) {
      sum += r.Record.Items[3].Length;
      ++rows;
    }
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(sum);
  }
  Report(state, rows, allocs);
}

void BM_ZqBinaryRows(benchmark::State& state) {
  Settings st = GetSettings();
  if (!st.ok) return state.SkipWithError("no test server (MYSQL_TEST_HOST/PORT)");
  PrepareTable(st);
  auto s = Connect(st);
  // Declared after s and holding its raw pointer, so it is destroyed first, while the session
  // still exists.
  TMySqlStmt stmt(s.get());
  stmt.Prepare(kSelect);
  uint64_t rows = 0, allocs = 0;
  for (auto _ : state) {
    stmt.Execute(TMySqlParamList(), true);
    stmt.BindResults();
    TMySqlBinds* row = nullptr;
    uint64_t before = gAllocs.load();
    uint64_t sum = 0;
    // Fetch returns 0 for as long as it delivers a row and points row at the bound cells; another
    // result ends the loop.
    while (stmt.Fetch(row) == 0) {
      sum += row->Items[3].Length;
      ++rows;
    }
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(sum);
    stmt.FreeResult();
  }
  Report(state, rows, allocs);
}

void BM_LibMariaDbTextRows(benchmark::State& state) {
  Settings st = GetSettings();
  if (!st.ok) return state.SkipWithError("no test server (MYSQL_TEST_HOST/PORT)");
  static LibMariaDb lib;
  // The library is loaded once per process, and before PrepareTable, so a machine without it skips
  // without building the table.
  if (!lib.handle && !lib.Load()) return state.SkipWithError("libmariadb.so.3 not found");
  PrepareTable(st);
  void* conn = lib.init(nullptr);
  if (!lib.connect(conn, st.host.c_str(), st.user.c_str(), st.password.c_str(), st.database.c_str(), st.port,
                   nullptr, 0)) {
    lib.close(conn);
    return state.SkipWithError("the client library could not connect");
  }
  uint64_t rows = 0, allocs = 0;
  for (auto _ : state) {
    if (lib.query(conn, kSelect) != 0) return state.SkipWithError("query failed");
    // Rows are streamed from the socket, not stored first, to match the row-by-row loops above.
    // The client library demands that such a result be read to the null row before another query.
    void* res = lib.use_result(conn);
    uint64_t before = gAllocs.load();
    uint64_t sum = 0;
    while (char** row = lib.fetch_row(res)) {
      // Lengths belong to the current row, so they are asked for after each fetch. Testing row[3]
      // makes the loop touch the cell pointer too.
      sum += lib.fetch_lengths(res)[3] + (row[3] ? 1 : 0);
      ++rows;
    }
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(sum);
    lib.free_result(res);
  }
  lib.close(conn);
  Report(state, rows, allocs);
}

}  // namespace

// Three iterations are fixed, so rows reaches 3000000 by the time Report gets it.
BENCHMARK(BM_ZqTextRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZqBinaryRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibMariaDbTextRows)->Unit(benchmark::kMillisecond)->Iterations(3);
