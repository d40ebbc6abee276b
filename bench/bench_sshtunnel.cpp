// The fetch of 200 000 mixed rows from the test server (MYSQL_TEST_*
// settings) through our SSH tunnel (the tunnel daemon of tests/server/sshd.sh,
// ZQ_TEST_SSH_* settings), beside the same fetch over direct TCP and through
// the local forwards of OpenSSH's client (`ssh -L`, the program a user would
// run instead; ZQ_BENCH_SSH_FORWARD_PORT with its default cipher choice and
// ZQ_BENCH_SSH_FORWARD_CTR_PORT with ours, aes256-ctr and hmac-sha2-256), all
// in the same run: each iteration times every route. bench/run_sshtunnel.sh
// starts the servers and the forwards and runs it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "FetchBench.h"
#include "ssh/SSHIOHandler.h"

namespace {

using namespace zq;
using namespace zqbench;

constexpr const char* kSelect = "SELECT id, a, b, c, d, e, f FROM zq_bench_tunnel";

enum class Route { direct, ours, forward, forwardCtr };

std::unique_ptr<TMySQLConnection> Connect(Route route) {
  TSSHIOHandler::Register();
  return ConnectTestServer([route](TMySQLConnection& c) {
    switch (route) {
      case Route::direct:
        break;
      case Route::ours:
        c.SetProp(propUseSSH, Variant::Boolean(true));
        c.SetProp(propSSHHostName, Variant::String("127.0.0.1"));
        c.SetProp(propSSHPort, Variant::Integer(std::atoi(Env("ZQ_TEST_SSH_TUNNEL_PORT"))));
        c.SetProp(propSSHUserName, Variant::String(Env("ZQ_TEST_SSH_USER")));
        c.SetProp(propSSHPassword, Variant::String(Env("ZQ_TEST_SSH_PASSWORD")));
        c.SetProp(propSSHStoragePath, Variant::String(Env("ZQ_BENCH_SSH_STORE")));
        break;
      case Route::forward:
        c.SetProp(propDataSource, Variant::String("127.0.0.1"));
        c.SetProp(propPort, Variant::Integer(std::atoi(Env("ZQ_BENCH_SSH_FORWARD_PORT"))));
        break;
      case Route::forwardCtr:
        c.SetProp(propDataSource, Variant::String("127.0.0.1"));
        c.SetProp(propPort, Variant::Integer(std::atoi(Env("ZQ_BENCH_SSH_FORWARD_CTR_PORT"))));
        break;
    }
  });
}

void BM_FetchThroughSshVsDirect(benchmark::State& state) {
  if (!*Env("MYSQL_TEST_HOST") || !*Env("ZQ_TEST_SSH_TUNNEL_PORT") || !*Env("ZQ_BENCH_SSH_FORWARD_PORT") ||
      !*Env("ZQ_BENCH_SSH_FORWARD_CTR_PORT"))
    return state.SkipWithError("no test server, sshd or ssh -L forwards (run bench/run_sshtunnel.sh)");
  auto direct = Connect(Route::direct);
  PrepareFetchTable(*direct, "zq_bench_tunnel");
  auto ours = Connect(Route::ours);
  auto forward = Connect(Route::forward);
  auto forwardCtr = Connect(Route::forwardCtr);
  uint64_t rows[4] = {};
  double seconds[4] = {};
  for (auto _ : state) {
    seconds[0] += FetchAll(*direct, kSelect, rows[0]);
    seconds[1] += FetchAll(*ours, kSelect, rows[1]);
    seconds[2] += FetchAll(*forward, kSelect, rows[2]);
    seconds[3] += FetchAll(*forwardCtr, kSelect, rows[3]);
  }
  if (rows[1] != rows[0] || rows[2] != rows[0] || rows[3] != rows[0])
    return state.SkipWithError("the fetches saw different row counts");
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = seconds[0] * 1000 / n;
  state.counters["ssh_ms"] = seconds[1] * 1000 / n;
  state.counters["ssh-L_ms"] = seconds[2] * 1000 / n;
  state.counters["ssh-L_ctr_ms"] = seconds[3] * 1000 / n;
  state.counters["ssh/direct"] = seconds[1] / seconds[0];
  state.counters["ssh-L/direct"] = seconds[2] / seconds[0];
  state.counters["ssh/ssh-L"] = seconds[1] / seconds[2];
  state.counters["ssh/ssh-L_ctr"] = seconds[1] / seconds[3];
}

}  // namespace

BENCHMARK(BM_FetchThroughSshVsDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
