#!/usr/bin/env bash
# Runs the tunnel benchmark (bench_tunnel) against throwaway servers:
#
#   bash bench/run_tunnel.sh
#
# Builds the benchmark in build-bench (Release), starts a MariaDB and the
# tunnel script (lighttpd with php-cgi) on free loopback ports (the servers of
# the tests), runs it and stops them again on any exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v php-cgi >/dev/null && command -v lighttpd >/dev/null || { echo "php-cgi and lighttpd are needed: scripts/setup.sh installs them" >&2; exit 1; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF -DZQ_BENCH=ON >/dev/null
cmake --build build-bench --parallel "${ZQ_JOBS:-$(nproc)}" --target bench_tunnel

db=$(mktemp -d /tmp/zq-bench-db.XXXXXX)
web=$(mktemp -d /tmp/zq-bench-tunnel.XXXXXX)
cleanup() {
  bash tests/server/tunnel.sh stop "$web" || true
  bash tests/server/mariadb.sh stop "$db" || true
}
trap cleanup EXIT
bash tests/server/mariadb.sh start "$db"
# shellcheck disable=SC1091
source "$db/env"
bash tests/server/tunnel.sh start "$web" "$MYSQL_TEST_HOST" "$MYSQL_TEST_PORT"
# shellcheck disable=SC1091
source "$web/env"
build-bench/bench/bench_tunnel "$@"
