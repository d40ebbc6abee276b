#!/usr/bin/env bash
# Throwaway MariaDB server for the tests.
#
#   tests/server/mariadb.sh start DIR   start a server with its data, socket and
#                                       logs under DIR (created fresh), on a
#                                       free loopback port; writes DIR/env with
#                                       the MYSQL_TEST_* exports
#   tests/server/mariadb.sh start DIR [OPTION...]
#                                       the same with further server options
#                                       (plugins and their settings)
#   tests/server/mariadb.sh stop DIR    stop that server by its own pid and
#                                       remove DIR
#
# The server has a test database and a test user with mysql_native_password;
# the anonymous users are removed (they shadow '%' accounts). The root account
# has its own random password, exported for set-up steps of the tests.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [OPTION...]" >&2; exit 2; }
shift 2
extra_options=("$@")

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"

start() {
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/tmp"
  local port user=zqtest db=zqtest password rootpw
  password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  rootpw=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; exit 1; }
  local tries=0
  while :; do
    port=$(free_port)
    mariadbd --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --bind-address=127.0.0.1 --port="$port" --socket="$dir/mysqld.sock" \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --skip-name-resolve --innodb-buffer-pool-size=64M --max-allowed-packet=1G \
      --local-infile=1 ${extra_options[@]+"${extra_options[@]}"} >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    local i
    for i in $(seq 1 150); do
      if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
        break
      fi
      kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
      sleep 0.2
    done
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    tries=$((tries + 1))
    kill "$(cat "$dir/server.pid")" 2>/dev/null || true
    if [ $tries -ge 3 ]; then
      echo "MariaDB did not start; its log:" >&2
      cat "$dir/error.log" >&2 || true
      exit 1
    fi
  done
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE DATABASE IF NOT EXISTS $db;
CREATE USER '$user'@'%' IDENTIFIED WITH mysql_native_password USING PASSWORD('$password');
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$rootpw') OR unix_socket;
FLUSH PRIVILEGES;
SQL
  cat >"$dir/env" <<ENV
export MYSQL_TEST_HOST=127.0.0.1
export MYSQL_TEST_PORT=$port
export MYSQL_TEST_USER=$user
export MYSQL_TEST_PASSWORD=$password
export MYSQL_TEST_DATABASE=$db
export MYSQL_TEST_SOCKET=$dir/mysqld.sock
export MYSQL_TEST_ROOT_USER=root
export MYSQL_TEST_ROOT_PASSWORD=$rootpw
ENV
  echo "MariaDB $(mariadbd --version | awk '{print $3}') on 127.0.0.1:$port (data in $dir)"
}

stop() {
  [ -f "$dir/server.pid" ] || { rm -rf "$dir"; return 0; }
  local pid
  pid=$(cat "$dir/server.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
