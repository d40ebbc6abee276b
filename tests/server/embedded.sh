#!/usr/bin/env bash
# A home folder for the embedded server (libmariadbd) of a test process.
#
#   tests/server/embedded.sh start DIR   make DIR (fresh) with a data folder
#                                        made by mariadb-install-db, a tmp
#                                        folder and a .my.cnf whose
#                                        [embedded] group names them; writes
#                                        DIR/env with ZQ_TEST_EMBEDDED_HOME
#   tests/server/embedded.sh stop DIR    remove DIR
#
# The embedded server reads its options from the option files, ~/.my.cnf
# among them, when it starts in a process: a process started with HOME=DIR
# (the suite's embedded road does this itself, see tests/python/conftest.py)
# runs its server on this data folder. One process at a time may use it.
# The data folder holds the system tables (mysql.proc among them, which
# stored procedures need), as a server's does.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

start() {
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/tmp"
  dir=$(cd "$dir" && pwd)
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; exit 1; }
  # The settings of the throwaway TCP server (tests/server/mariadb.sh) that
  # the tests rely on; no grant tables are read, as the embedded server
  # has no users.
  cat >"$dir/.my.cnf" <<CNF
[embedded]
datadir=$dir/data
tmpdir=$dir/tmp
skip-grant-tables
innodb-buffer-pool-size=64M
max-allowed-packet=1G
local-infile=1
CNF
  echo "export ZQ_TEST_EMBEDDED_HOME=$dir" >"$dir/env"
  echo "embedded server home in $dir"
}

case "$cmd" in
  start) start ;;
  stop) rm -rf "$dir" ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
