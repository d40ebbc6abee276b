#!/usr/bin/env bash
# End-to-end benchmarks of the mysql module against mysqlclient, PyMySQL and
# the C client library, in one command (Debian 12, as root):
#
#   bash bench/e2e/run.sh            full run (a few minutes)
#   bash bench/e2e/run.sh --quick    small counts, a smoke run
#
# Other options go to bench.py (--runs N, --drivers c,mysqlclient,...,
# --workloads fetchall,..., --json FILE; see --help). --no-build takes the
# module in the build folder as it is.
#
# Installs what is missing (libmariadb-dev, python3-mysqldb, python3-pymysql,
# mariadb-server), refreshes the module in build/ (or ZQ_BUILD_DIR) or builds
# it with scripts/build.sh plain, compiles the C floor with cc, starts a
# throwaway MariaDB on a free loopback port and stops it again on any exit.
# ZQ_BENCH_MYSQL_OPTIONS adds "key=value;..." to our module's connection string.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

packages=(libmariadb-dev python3-mysqldb python3-pymysql mariadb-server mariadb-client gcc pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian's packaged server starts itself on install; the benchmark runs its own.
  if command -v systemctl >/dev/null 2>&1; then systemctl stop mariadb >/dev/null 2>&1 || true; fi
fi

# --no-build: take the module in the build folder as it is.
build_module=1
args=()
for a in "$@"; do
  case "$a" in
    --no-build) build_module=0 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; /usr/bin/python3 bench/e2e/bench.py --help; exit 0 ;;
    *) args+=("$a") ;;
  esac
done

# Our module: a failed build is reported in the table (import error), not fatal.
build=${ZQ_BUILD_DIR:-$root/build}
if [ $build_module = 0 ]; then
  :
elif [ -f "$build/build.ninja" ]; then
  echo "building the mysql module in $build" >&2
  cmake --build "$build" --target mysql >&2 || echo "warning: building the module failed" >&2
elif [ "$build" = "$root/build" ]; then
  echo "building with scripts/build.sh plain" >&2
  bash scripts/build.sh plain >&2 || echo "warning: scripts/build.sh plain failed" >&2
fi
if ! ls "$build"/python/mysql.*.so >/dev/null 2>&1; then
  echo "warning: no module in $build/python; its column will say why" >&2
fi

work=$(mktemp -d /tmp/zq-bench-e2e.XXXXXX)
cleanup() {
  tests/server/mariadb.sh stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck disable=SC2046
cc -O2 -o "$work/floor" bench/e2e/floor.c $(pkg-config --cflags --libs libmariadb)

tests/server/mariadb.sh start "$work/server" >&2
# shellcheck disable=SC1091
. "$work/server/env"

/usr/bin/python3 bench/e2e/bench.py --floor "$work/floor" --module-dir "$build/python" ${args[@]+"${args[@]}"}
