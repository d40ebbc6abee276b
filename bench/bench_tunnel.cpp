// The fetch of 200 000 mixed rows from the test server (MYSQL_TEST_*
// settings) through the HTTP tunnel (the script at ZQ_TEST_TUNNEL_URL, as
// tests/server/tunnel.sh serves it) beside the same fetch over direct TCP in
// the same run: each iteration times both, and the row reports the tunnel's
// time over the direct one and the HTTP requests the tunnel made per MB of
// the stream it read. bench/run_tunnel.sh starts the servers and runs it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/ZqVioHttp.h"
#include "mysql/MyClasses.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlSession.h"
#include "typemap/MyDataTypeMap.h"

namespace {

using namespace zq;
using Clock = std::chrono::steady_clock;

constexpr const char* kSelect = "SELECT id, a, b, c, d, e, f FROM zq_bench_tunnel";
constexpr int kRows = 200000;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The tunnel the session made last, for its counters.
std::atomic<TZqVioHttp*> gTunnel{nullptr};

void InitUnits() {
  static bool done = false;
  if (done) return;
  InitParserTables();
  InitDataTypeMap();
  InitMyDataTypeMap();
  InitMySQLInfoUnit();
  InitMySqlApi();
  TMySqlSession::SetHttpVioFactory([](TZqIOHandler* handler, const THttpOptions* http, const TProxyOptions* proxy,
                                      const std::string& host, int32_t port,
                                      TIPVersion ipVersion) -> std::unique_ptr<TZqVio> {
    auto tunnel = std::make_unique<TZqVioHttp>(handler, http, proxy, host, port, ipVersion);
    gTunnel.store(tunnel.get());
    return tunnel;
  });
  done = true;
}

std::unique_ptr<TMySQLConnection> Connect(bool tunnel) {
  InitUnits();
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(Env("MYSQL_TEST_USER")));
  c->SetProp(propPassword, Variant::String(Env("MYSQL_TEST_PASSWORD")));
  c->SetProp(propDataSource, Variant::String(Env("MYSQL_TEST_HOST")));
  c->SetProp(propPort, Variant::Integer(std::atoi(Env("MYSQL_TEST_PORT"))));
  c->SetProp(propDatabase, Variant::String(Env("MYSQL_TEST_DATABASE")));
  if (tunnel) {
    c->SetProp(propUseHttp, Variant::Boolean(true));
    c->SetProp(propHttpUrl, Variant::String(Env("ZQ_TEST_TUNNEL_URL")));
  }
  c->Connect("");
  return c;
}

void PrepareTable(TMySQLConnection& c) {
  auto rows = c.QueryDirect(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'zq_bench_tunnel'");
  if (!rows.empty() && rows[0][0] && *rows[0][0] == "1" &&
      *c.QueryDirect("SELECT COUNT(*) FROM zq_bench_tunnel")[0][0] == std::to_string(kRows))
    return;
  c.ExecuteDirect("DROP TABLE IF EXISTS zq_bench_tunnel");
  c.ExecuteDirect(
      "CREATE TABLE zq_bench_tunnel (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), d DATETIME(6), "
      "e DECIMAL(20,4), f DATE)");
  c.ExecuteDirect(
      "INSERT INTO zq_bench_tunnel SELECT seq, seq * 1000003, seq / 7, CONCAT('row ', seq), "
      "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 3, '2000-01-01' + INTERVAL (seq MOD 9000) DAY "
      "FROM seq_1_to_" +
      std::to_string(kRows));
}

// Seconds to walk the whole result with one reused block.
double Fetch(TMySQLConnection& c, uint64_t& rows) {
  auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  rs->SetProp(propFetchAll, Variant::Boolean(false));
  rs->SetProp(propSeparateConnection, Variant::Boolean(false));
  rs->SetSQL(kSelect);
  const Clock::time_point start = Clock::now();
  rs->Open();
  rows += static_cast<uint64_t>(rs->RowsFetched);
  while (rs->Fetch(false)) rows += static_cast<uint64_t>(rs->RowsFetched);
  rs->Close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FetchThroughTunnelVsDirect(benchmark::State& state) {
  if (!*Env("MYSQL_TEST_HOST") || !*Env("ZQ_TEST_TUNNEL_URL"))
    return state.SkipWithError("no test server or tunnel script (MYSQL_TEST_*, ZQ_TEST_TUNNEL_URL)");
  auto direct = Connect(false);
  PrepareTable(*direct);
  auto tunnelled = Connect(true);
  TZqVioHttp* tunnel = gTunnel.load();
  uint64_t directRows = 0, tunnelRows = 0;
  double directSeconds = 0, tunnelSeconds = 0;
  int64_t requests = 0, bytes = 0;
  for (auto _ : state) {
    directSeconds += Fetch(*direct, directRows);
    const int64_t requestsBefore = tunnel->RequestCount(), bytesBefore = tunnel->BytesRead();
    tunnelSeconds += Fetch(*tunnelled, tunnelRows);
    requests += tunnel->RequestCount() - requestsBefore;
    bytes += tunnel->BytesRead() - bytesBefore;
  }
  if (directRows != tunnelRows) return state.SkipWithError("the two fetches saw different row counts");
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = directSeconds * 1000 / n;
  state.counters["tunnel_ms"] = tunnelSeconds * 1000 / n;
  state.counters["tunnel/direct"] = tunnelSeconds / directSeconds;
  state.counters["tunnel_rows/s"] = static_cast<double>(tunnelRows) / tunnelSeconds;
  state.counters["MB_read"] = static_cast<double>(bytes) / n / 1048576.0;
  state.counters["requests/MB"] = bytes ? static_cast<double>(requests) / (static_cast<double>(bytes) / 1048576.0) : 0;
}

}  // namespace

BENCHMARK(BM_FetchThroughTunnelVsDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
