#!/usr/bin/env bash
# Throwaway proxy servers for the proxy tests, in front of the test MariaDB.
#
#   tests/server/proxies.sh start DIR DBPORT [PORT...]
#                                              start them with their
#                                              configuration, logs and pid
#                                              files under DIR (created
#                                              fresh), each on a free
#                                              loopback port; writes DIR/env
#                                              with the ZQ_TEST_* exports
#   tests/server/proxies.sh stop DIR           stop them by their own pids,
#                                              remove the test OS user and DIR
#
# The proxies (run as root, since dante checks passwords against the
# system's user database):
#   dante, no authentication (SOCKS4 and SOCKS5)   ZQ_TEST_SOCKS_PORT
#   dante, SOCKS5 user name and password           ZQ_TEST_SOCKS_AUTH_PORT,
#       of an OS user made for the run             ZQ_TEST_SOCKS_USER/_PASSWORD
#   tinyproxy, HTTP CONNECT                        ZQ_TEST_TINYPROXY_PORT
#   squid, HTTP CONNECT with Basic credentials     ZQ_TEST_SQUID_PORT,
#                                                  ZQ_TEST_SQUID_USER/_PASSWORD
# Every one of them opens connections to 127.0.0.1:DBPORT only (and the
# HTTP proxies to the further PORTs given, the web servers of the HTTP
# client tests) and refuses any other destination.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR DBPORT | stop DIR" >&2; exit 2; }

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }


dante_conf() {  # port method
  cat <<CONF
logoutput: $dir/dante-$2.log
internal: 127.0.0.1 port = $1
external: 127.0.0.1
socksmethod: $2
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = $dbport command: connect }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }
CONF
}

start() {
  dbport=${3:-}
  [ -n "$dbport" ] || { echo "usage: $0 start DIR DBPORT [PORT...]" >&2; exit 2; }
  local extra=("${@:4}") p
  local connect_ports="ConnectPort $dbport"
  for p in "${extra[@]}"; do connect_ports+=$'\n'"ConnectPort $p"; done
  rm -rf "$dir"
  mkdir -p "$dir"
  # tinyproxy and squid drop to nobody: they need to reach their files.
  chmod 755 "$dir"
  mkdir -p "$dir/run"
  chown nobody:nogroup "$dir/run"

  local socks socks_auth tiny squid
  read -r socks socks_auth tiny squid <<<"$(free_port 4)"

  # The OS user that SOCKS5 user/password authentication checks.
  local user password squid_user=zqsquid squid_password
  user=zqsocks$(random_text 6 | tr 'A-Z' 'a-z')
  password=$(random_text 16)
  squid_password=$(random_text 16)
  useradd --no-create-home --shell /usr/sbin/nologin "$user"
  echo "$user" >"$dir/os-user"
  echo "$user:$password" | chpasswd

  dante_conf "$socks" none >"$dir/dante-none.conf"
  danted -f "$dir/dante-none.conf" -p "$dir/dante-none.pid" -N 1 >"$dir/dante-none.out" 2>&1 &
  echo $! >"$dir/dante-none.server"
  dante_conf "$socks_auth" username >"$dir/dante-username.conf"
  danted -f "$dir/dante-username.conf" -p "$dir/dante-username.pid" -N 1 >"$dir/dante-username.out" 2>&1 &
  echo $! >"$dir/dante-username.server"

  cat >"$dir/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $tiny
Listen 127.0.0.1
Timeout 60
LogFile "$dir/run/tinyproxy.log"
LogLevel Info
PidFile "$dir/run/tinyproxy.pid"
MaxClients 50
Allow 127.0.0.1
$connect_ports
DisableViaHeader Yes
CONF
  tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.out" 2>&1 &
  echo $! >"$dir/tinyproxy.server"

  printf '%s:%s\n' "$squid_user" "$(openssl passwd -1 "$squid_password")" >"$dir/squid.passwd"
  chmod 644 "$dir/squid.passwd"
  cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$squid
pid_filename $dir/run/squid.pid
cache_log $dir/run/squid-cache.log
access_log $dir/run/squid-access.log
cache_store_log none
coredump_dir $dir/run
cache deny all
pinger_enable off
shutdown_lifetime 0 seconds
cache_effective_user nobody
cache_effective_group nogroup
auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/squid.passwd
auth_param basic children 2
auth_param basic realm zqtest
acl SSL_ports port $dbport ${extra[*]}
acl Safe_ports port $dbport ${extra[*]}
acl CONNECT method CONNECT
acl authed proxy_auth REQUIRED
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access allow localhost authed
http_access deny all
CONF
  squid -N -f "$dir/squid.conf" >"$dir/squid.out" 2>&1 &
  echo $! >"$dir/squid.server"

  wait_for_port 127.0.0.1 "$socks" "$dir/dante-none.out"
  wait_for_port 127.0.0.1 "$socks_auth" "$dir/dante-username.out"
  wait_for_port 127.0.0.1 "$tiny" "$dir/tinyproxy.out"
  wait_for_port 127.0.0.1 "$squid" "$dir/squid.out"

  cat >"$dir/env" <<ENV
export ZQ_TEST_SOCKS_PORT=$socks
export ZQ_TEST_SOCKS_AUTH_PORT=$socks_auth
export ZQ_TEST_SOCKS_USER=$user
export ZQ_TEST_SOCKS_PASSWORD=$password
export ZQ_TEST_TINYPROXY_PORT=$tiny
export ZQ_TEST_SQUID_PORT=$squid
export ZQ_TEST_SQUID_USER=$squid_user
export ZQ_TEST_SQUID_PASSWORD=$squid_password
ENV
  echo "proxies for 127.0.0.1:$dbport: dante $socks (none), $socks_auth (username), tinyproxy $tiny, squid $squid"
}


stop() {
  [ -d "$dir" ] || return 0
  local f
  for f in "$dir"/*.server; do
    [ -e "$f" ] && stop_pid "$f"
  done
  if [ -f "$dir/os-user" ]; then
    userdel "$(cat "$dir/os-user")" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start "$@" ;;
  stop) stop ;;
  *) echo "usage: $0 start DIR DBPORT | stop DIR" >&2; exit 2 ;;
esac
