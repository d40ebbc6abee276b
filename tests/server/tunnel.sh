#!/usr/bin/env bash
# The HTTP tunnel script (tests/server/tunnel.php) under PHP's built-in web
# server, for the tunnel tests.
#
#   tests/server/tunnel.sh start DIR HOST PORT [HOST:PORT...]
#                                    serve the script with DIR (created
#                                    fresh) as its document root and registry,
#                                    allowed to reach HOST:PORT (and the
#                                    further HOST:PORT given) only; writes
#                                    DIR/env with the ZQ_TEST_TUNNEL_* exports
#   tests/server/tunnel.sh stop DIR  stop the servers (each with its workers,
#                                    by process group), remove DIR
#
# Two servers, each on a free loopback port:
#   open: no credentials, keep-alive time 3 s             ZQ_TEST_TUNNEL_URL
#   auth: Basic user and password, or a Bearer token      ZQ_TEST_TUNNEL_AUTH_URL,
#                                                         ZQ_TEST_TUNNEL_USER/_PASSWORD/_TOKEN
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR HOST PORT | stop DIR" >&2; exit 2; }

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"
script=$(cd "$(dirname "$0")" && pwd)/tunnel.php

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

# serve NAME PORT [VAR=VALUE...]: one server in its own process group.
serve() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$dir/$name/www" "$dir/$name/state"
  chmod 700 "$dir/$name/state"
  cp "$script" "$dir/$name/www/tunnel.php"
  env PHP_CLI_SERVER_WORKERS=16 TUNNEL_STATE_DIR="$dir/$name/state" TUNNEL_ALLOW="$allow" "$@" \
    setsid php -S "127.0.0.1:$port" -t "$dir/$name/www" >"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.server"
}

start() {
  local host=${3:-} target=${4:-}
  [ -n "$host" ] && [ -n "$target" ] || { echo "usage: $0 start DIR HOST PORT" >&2; exit 2; }
  command -v php >/dev/null || { echo "php (php-cli) is not installed" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  allow="$host:$target"
  local extra
  for extra in "${@:5}"; do allow="$allow,$extra"; done
  local open auth user=tunnel password token
  password=$(random_text 16)
  token=$(random_text 24)
  open=$(free_port)
  auth=$(free_port)
  serve open "$open" TUNNEL_KEEPALIVE=3 TUNNEL_HOLD=2
  serve auth "$auth" TUNNEL_USER="$user" TUNNEL_PASSWORD="$password" TUNNEL_TOKEN="$token"
  wait_for_port 127.0.0.1 "$open" "$dir/open.out"
  wait_for_port 127.0.0.1 "$auth" "$dir/auth.out"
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

stop() {
  [ -d "$dir" ] || return 0
  local f pid
  for f in "$dir"/*.server; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    # setsid made the server the leader of its own group: the workers and
    # the tunnels they serve go with it.
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  sleep 0.2
  for f in "$dir"/*.server; do
    [ -e "$f" ] || continue
    kill -KILL -- "-$(cat "$f")" 2>/dev/null || true
  done
  rm -rf "$dir"
}

case "$cmd" in
  start) start "$@" ;;
  stop) stop ;;
  *) echo "usage: $0 start DIR HOST PORT | stop DIR" >&2; exit 2 ;;
esac
