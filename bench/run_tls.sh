#!/usr/bin/env bash
# Runs the TLS benchmark (bench/bench_tls.py) against a throwaway MariaDB
# that serves TLS:
#
#   bash bench/run_tls.sh [--runs N] [--connects N] [--drivers mysql,mysqlclient]
#
# As root on Debian 12: installs mysqlclient (python3-mysqldb) when missing,
# builds our module in build/ (or ZQ_BUILD_DIR), starts the TLS test server
# of tests/server/tls.sh on a free loopback port, runs the benchmark and
# stops the server again on any exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! dpkg-query -W -f='${Status}' python3-mysqldb 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends python3-mysqldb >/dev/null
fi
build=${ZQ_BUILD_DIR:-$root/build}
if [ -f "$build/build.ninja" ]; then
  cmake --build "$build" --target mysql >&2
else
  bash scripts/build.sh plain >&2
fi

tls=$(mktemp -d /tmp/zq-bench-tls.XXXXXX)
cleanup() { bash tests/server/tls.sh stop "$tls" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
bash tests/server/tls.sh start "$tls" >&2
# shellcheck disable=SC1091
source "$tls/env"
/usr/bin/python3 bench/bench_tls.py --module-dir "$build/python" "$@"
