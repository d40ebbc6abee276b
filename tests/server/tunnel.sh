#!/usr/bin/env bash
# The HTTP tunnel script (tests/server/tunnel.php) under lighttpd with PHP
# as FastCGI (php-cgi), for the tunnel tests.
#
#   tests/server/tunnel.sh start DIR HOST PORT [HOST:PORT...]
#                                    serve the script with DIR (created
#                                    fresh) for its files, allowed to reach
#                                    HOST:PORT (and the further HOST:PORT
#                                    given) only; writes DIR/env with the
#                                    ZQ_TEST_TUNNEL_* exports
#   tests/server/tunnel.sh stop DIR  stop the servers (lighttpd, and PHP's
#                                    processes with the tunnels, by process
#                                    group), remove DIR
#   tests/server/tunnel.sh run DIR PORT
#                                    one server in the foreground, configured
#                                    by the TUNNEL_* variables of the
#                                    environment (the tests' own servers);
#                                    https when TUNNEL_TLS_CERT and
#                                    TUNNEL_TLS_KEY name its certificate and
#                                    key (PEM files); ended with the process
#                                    TUNNEL_OWNER_PID when that is set
#
# Two servers, each on a free loopback port:
#   open: no credentials, keep-alive time 3 s             ZQ_TEST_TUNNEL_URL
#   auth: Basic user and password, or a Bearer token      ZQ_TEST_TUNNEL_AUTH_URL,
#                                                         ZQ_TEST_TUNNEL_USER/_PASSWORD/_TOKEN
# Each writes the query of every request it gets to DIR/NAME/requests.log.
#
# Why not PHP's built-in server: a worker of it accepts connections while it
# goes to run a script and serves them only after that script, so a request
# can queue behind a long poll of the same tunnel (a write behind a wait:
# SSH and TLS read and write at once) until the poll ends. FastCGI workers
# take a request only when they are free.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR HOST PORT [HOST:PORT...] | stop DIR | run DIR PORT" >&2; exit 2; }

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

# The server of DIR on PORT, in the foreground. php-cgi makes a process
# group of its own (its FastCGI processes and the tunnel processes the script
# starts are in it); its leader's id goes to DIR/run/php.pid.
run() {
  local port=${3:-}
  [ -n "$port" ] || { echo "usage: $0 run DIR PORT" >&2; exit 2; }
  command -v php-cgi >/dev/null || { echo "php-cgi is not installed" >&2; exit 1; }
  mkdir -p "$dir/www" "$dir/state" "$dir/run"
  chmod 700 "$dir/state"
  cp "$here/tunnel.php" "$dir/www/tunnel.php"
  cat >"$dir/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.port = $port
server.bind = "127.0.0.1"
server.errorlog = "$dir/run/error.log"
server.upload-dirs = ("$dir/run")
server.modules = ("mod_fastcgi")
server.stream-response-body = 2
index-file.names = ("index.php")
fastcgi.server = (".php" => (("socket" => "$dir/run/php.sock", "check-local" => "disable")))
CONF
  if [ -n "${TUNNEL_TLS_CERT:-}" ]; then
    cat >>"$dir/lighttpd.conf" <<CONF
server.modules += ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "$TUNNEL_TLS_CERT"
ssl.privkey = "$TUNNEL_TLS_KEY"
CONF
  fi
  export TUNNEL_STATE_DIR="$dir/state" TUNNEL_LOG="$dir/requests.log"
  PHP_FCGI_CHILDREN=16 PHP_FCGI_MAX_REQUESTS=0 php-cgi -b "$dir/run/php.sock" &
  echo $! >"$dir/run/php.pid"
  # lighttpd answers "Service Unavailable" (and keeps the backend disabled for
  # a while) when its first request finds no FastCGI socket: its port opens
  # only once PHP accepts, so whoever waits for the port waits for the script.
  wait_for_unix_socket "$dir/run/php.sock" "$dir/run/error.log"
  # A test's own server (TUNNEL_OWNER_PID: the test process) ends with its
  # owner, however that ended: in sessions of their own, lighttpd and PHP
  # would outlive a test process that was killed. The watcher is in this
  # process group, which its owner's stop kills with the rest.
  if [ -n "${TUNNEL_OWNER_PID:-}" ]; then
    local php_group server=$$
    php_group=$(cat "$dir/run/php.pid")
    (
      while kill -0 "$TUNNEL_OWNER_PID" 2>/dev/null; do sleep 0.5; done
      kill -KILL -- "-$php_group" 2>/dev/null || true
      kill -KILL -- "-$server" "$server" 2>/dev/null || true
    ) </dev/null >/dev/null 2>&1 &
  fi
  exec lighttpd -D -f "$dir/lighttpd.conf"
}

start() {
  local host=${3:-} target=${4:-}
  [ -n "$host" ] && [ -n "$target" ] || { echo "usage: $0 start DIR HOST PORT [HOST:PORT...]" >&2; exit 2; }
  rm -rf "$dir"
  mkdir -p "$dir"
  local allow="$host:$target" extra
  for extra in "${@:5}"; do allow="$allow,$extra"; done
  local open auth user=tunnel password token
  password=$(random_text 16)
  token=$(random_text 24)
  read -r open auth <<<"$(free_port 2)"
  TUNNEL_ALLOW="$allow" TUNNEL_KEEPALIVE=3 TUNNEL_HOLD=2 \
    setsid bash "$here/tunnel.sh" run "$dir/open" "$open" >"$dir/open.out" 2>&1 &
  echo $! >"$dir/open.server"
  TUNNEL_ALLOW="$allow" TUNNEL_USER="$user" TUNNEL_PASSWORD="$password" TUNNEL_TOKEN="$token" \
    setsid bash "$here/tunnel.sh" run "$dir/auth" "$auth" >"$dir/auth.out" 2>&1 &
  echo $! >"$dir/auth.server"
  wait_for_script "http://127.0.0.1:$open/tunnel.php?a=l&port=0" "$dir/open.out"
  wait_for_script "http://127.0.0.1:$auth/tunnel.php?a=l&port=0" "$dir/auth.out"
  cat >"$dir/env" <<ENV
export ZQ_TEST_TUNNEL_URL=http://127.0.0.1:$open/tunnel.php
export ZQ_TEST_TUNNEL_AUTH_URL=http://127.0.0.1:$auth/tunnel.php
export ZQ_TEST_TUNNEL_USER=$user
export ZQ_TEST_TUNNEL_PASSWORD=$password
export ZQ_TEST_TUNNEL_TOKEN=$token
export ZQ_TEST_TUNNEL_DIR=$dir
ENV
  echo "tunnel script: open on $open, with credentials on $auth, to $allow"
}

# The process groups of the servers: lighttpd's (setsid made each server
# the leader of one) and php-cgi's.
groups() {
  local f
  for f in "$dir"/*.server "$dir"/*/run/php.pid; do
    [ -e "$f" ] && cat "$f"
  done
}

stop() {
  [ -d "$dir" ] || return 0
  local g
  for g in $(groups); do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.3
  for g in $(groups); do kill -KILL -- "-$g" 2>/dev/null || true; done
  rm -rf "$dir"
}

case "$cmd" in
  start) start "$@" ;;
  stop) stop ;;
  run) run "$@" ;;
  *) echo "usage: $0 start DIR HOST PORT [HOST:PORT...] | stop DIR | run DIR PORT" >&2; exit 2 ;;
esac
