// The fetch of 200 000 mixed rows from the test server (MYSQL_TEST_*
// settings) through the HTTP tunnel (the script at ZQ_TEST_TUNNEL_URL, as
// tests/server/tunnel.sh serves it; a second row through the same script
// behind https at ZQ_TEST_TUNNEL_HTTPS_URL, its certificate trusted
// unchecked) beside the same fetch over direct TCP in the same run: each
// iteration times both, and the row reports the tunnel's time over the
// direct one and the HTTP requests the tunnel made per MB of the stream it
// read. bench/run_tunnel.sh starts the servers and runs it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "FetchBench.h"
#include "http/ZqVioHttp.h"
#include "mysql/MySqlSession.h"
#include "tls/SSLIOHandler.h"
#include "transport/ZqWebHandler.h"

namespace {

using namespace zq;
using namespace zqbench;

constexpr const char* kSelect = "SELECT id, a, b, c, d, e, f FROM zq_bench_tunnel";

// The tunnel the session made last, for its counters.
std::atomic<TZqVioHttp*> gTunnel{nullptr};

// The variable holding the script's address, or nullptr for direct TCP.
std::unique_ptr<TMySQLConnection> Connect(const char* urlVariable) {
  static std::once_flag once;
  std::call_once(once, [] {
    // https script addresses go through the TLS handler.
    static TSSLIOHandler* https = new TSSLIOHandler();
    SetDefaultSecureIOHandler(https);
    TMySqlSession::SetHttpVioFactory([](TZqIOHandler* handler, const THttpOptions* http, const TProxyOptions* proxy,
                                        const std::string& host, int32_t port,
                                        TIPVersion ipVersion) -> std::unique_ptr<TZqVio> {
      auto made = std::make_unique<TZqVioHttp>(handler, http, proxy, host, port, ipVersion);
      gTunnel.store(made.get());
      return made;
    });
  });
  return ConnectTestServer([urlVariable](TMySQLConnection& c) {
    if (!urlVariable) return;
    c.SetProp(propUseHttp, Variant::Boolean(true));
    c.SetProp(propHttpUrl, Variant::String(Env(urlVariable)));
    c.SetProp(propHttpTrustServerCertificate, Variant::Boolean(true));
  });
}

double Fetch(TMySQLConnection& c, uint64_t& rows) { return FetchAll(c, kSelect, rows); }

void BM_FetchThroughTunnelVsDirect(benchmark::State& state, const char* urlVariable) {
  if (!*Env("MYSQL_TEST_HOST") || !*Env(urlVariable)) {
    const std::string why = std::string("no test server or tunnel script (MYSQL_TEST_*, ") + urlVariable + ")";
    return state.SkipWithError(why.c_str());
  }
  auto direct = Connect(nullptr);
  PrepareFetchTable(*direct, "zq_bench_tunnel");
  auto tunnelled = Connect(urlVariable);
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

BENCHMARK_CAPTURE(BM_FetchThroughTunnelVsDirect, http, "ZQ_TEST_TUNNEL_URL")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FetchThroughTunnelVsDirect, https, "ZQ_TEST_TUNNEL_HTTPS_URL")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
