#!/usr/bin/env bash
# Every peer the tests talk to, as one set on loopback:
#
#   scripts/peers.sh start DIR   start them, each in a folder of its own under
#                                DIR (created fresh), and write DIR/env with
#                                all their exports (source it before a test)
#   scripts/peers.sh stop DIR    stop them by their own pids and remove DIR
#
# Each set has its own servers on free ports, so sets started side by side
# share nothing: scripts/test.sh gives each of its concurrent test runs one,
# since some tests change a server's global settings for a moment.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
server=$(cd "$(dirname "$0")/../tests/server" && pwd)

start() {
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/env"
  # Each peer's exports join the set's env and this shell's, for the peers
  # started after it.
  add_env() {
    # shellcheck disable=SC1090
    source "$1/env"
    cat "$1/env" >>"$dir/env"
  }
  bash "$server/mariadb.sh" start "$dir/mariadb"
  add_env "$dir/mariadb"
  # A second MariaDB that serves TLS with certificates made for the tests
  # (its users REQUIRE SSL and REQUIRE X509), for the TLS tests.
  bash "$server/tls.sh" start "$dir/tls"
  add_env "$dir/tls"
  # Web servers for the HTTP client tests.
  bash "$server/http.sh" start "$dir/web"
  add_env "$dir/web"
  # The HTTP tunnel script under lighttpd and php-cgi, allowed to reach the
  # first server only.
  bash "$server/tunnel.sh" start "$dir/tunnel" "$MYSQL_TEST_HOST" "$MYSQL_TEST_PORT"
  add_env "$dir/tunnel"
  # SOCKS and HTTP proxies in front of that server (and of the web
  # servers), for the proxy tests.
  bash "$server/proxies.sh" start "$dir/proxies" "$MYSQL_TEST_PORT" "$ZQ_TEST_HTTP_PORT" "$ZQ_TEST_LIGHTTPD_PORT"
  add_env "$dir/proxies"
  # A Kerberos realm and a third MariaDB that logs its users in through it,
  # for the single-sign-on tests.
  bash "$server/kerberos.sh" start "$dir/kerberos"
  add_env "$dir/kerberos"
  # OpenSSH's server with its own host keys, for the SSH transport tests.
  bash "$server/sshd.sh" start "$dir/sshd"
  add_env "$dir/sshd"
  # A home folder with a data folder for the embedded server, for the
  # suite's embedded road (one test process at a time).
  bash "$server/embedded.sh" start "$dir/embedded"
  add_env "$dir/embedded"
}

# Stops whatever a start got as far as starting, the last started first.
stop() {
  bash "$server/embedded.sh" stop "$dir/embedded" || true
  bash "$server/sshd.sh" stop "$dir/sshd" || true
  bash "$server/kerberos.sh" stop "$dir/kerberos" || true
  bash "$server/proxies.sh" stop "$dir/proxies" || true
  bash "$server/tunnel.sh" stop "$dir/tunnel" || true
  bash "$server/http.sh" stop "$dir/web" || true
  bash "$server/tls.sh" stop "$dir/tls" || true
  bash "$server/mariadb.sh" stop "$dir/mariadb" || true
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
