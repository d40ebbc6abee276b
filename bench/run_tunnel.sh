#!/usr/bin/env bash
# Runs the tunnel benchmark (bench_tunnel) against throwaway servers:
#
#   bash bench/run_tunnel.sh
#
# Builds the benchmark in build-bench (Release), starts a MariaDB and the
# tunnel script (lighttpd with php-cgi, over http and over https) on free
# loopback ports (the servers of the tests), runs it and stops them again on
# any exit.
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
# The same script behind https, with a certificate of its own that the
# benchmark trusts unchecked; its server is stopped with the others.
# shellcheck source=tests/server/common.sh
source tests/server/common.sh
secure=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$web/secure.key" \
  -out "$web/secure.pem" -days 2 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
TUNNEL_ALLOW="$MYSQL_TEST_HOST:$MYSQL_TEST_PORT" TUNNEL_TLS_CERT="$web/secure.pem" TUNNEL_TLS_KEY="$web/secure.key" \
  setsid bash tests/server/tunnel.sh run "$web/secure" "$secure" >"$web/secure.out" 2>&1 &
echo $! >"$web/secure.server"
wait_for_port 127.0.0.1 "$secure" "$web/secure.out"
export ZQ_TEST_TUNNEL_HTTPS_URL="https://127.0.0.1:$secure/tunnel.php"
build-bench/bench/bench_tunnel "$@"
