#!/usr/bin/env bash
# Throwaway Kerberos realm and a MariaDB server that logs users in through it.
#
#   tests/server/kerberos.sh start DIR   create the realm ZQ.TEST under DIR
#                                        (fresh), start its KDC on a free
#                                        loopback port, get a ticket for the
#                                        test user and start a second MariaDB
#                                        with the auth_gssapi plugin; writes
#                                        DIR/env with the KRB5_TEST_* and
#                                        MYSQL_TEST_GSSAPI_* exports
#   tests/server/kerberos.sh stop DIR    stop both by their own pids and
#                                        remove DIR
#
# Nothing outside DIR is read or written: the realm has its own krb5.conf
# (KRB5_CONFIG) and KDC profile (KRB5_KDC_PROFILE), the ticket its own cache.
# The exports, for the tests:
#   KRB5_TEST_CONFIG     the realm's krb5.conf (tests set KRB5_CONFIG to it)
#   KRB5_TEST_CCACHE     a cache holding the test user's ticket
#   KRB5_TEST_CLIENT     the test user's principal
#   KRB5_TEST_SERVICE    a service principal with its key in...
#   KRB5_TEST_KEYTAB     ...this keytab (for scripted servers that accept)
#   MYSQL_TEST_GSSAPI_*  HOST, PORT, USER, DATABASE of the MariaDB server,
#                        whose USER is identified via gssapi as the test
#                        user's principal, OTHER_USER via gssapi as a
#                        principal that has no ticket, and ROOT_USER,
#                        ROOT_PASSWORD for its set-up
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=tests/server/common.sh
source "$here/common.sh"

realm=ZQ.TEST
user=zqkrb

random_secret() { head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20; }

start() {
  rm -rf "$dir"
  mkdir -p "$dir/kdc"
  local port service peer_service master userpw
  master=$(random_secret)
  userpw=$(random_secret)
  service="mariadb/localhost@$realm"
  peer_service="zqpeer/localhost@$realm"
  export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
  local tries=0
  while :; do
    port=$(free_port)
    cat >"$KRB5_CONFIG" <<CONF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  $realm = {
    kdc = 127.0.0.1:$port
  }
[logging]
  kdc = FILE:$dir/kdc.log
CONF
    cat >"$KRB5_KDC_PROFILE" <<CONF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$port
  kdc_tcp_listen = 127.0.0.1:$port
[realms]
  $realm = {
    database_name = $dir/kdc/principal
    key_stash_file = $dir/kdc/stash
    acl_file = $dir/kdc/kadm5.acl
    max_life = 2h
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }
CONF
    : >"$dir/kdc/kadm5.acl"
    if [ ! -f "$dir/kdc/principal" ]; then
      kdb5_util -r "$realm" -P "$master" create -s >"$dir/kdc/create.log" 2>&1 \
        || { cat "$dir/kdc/create.log" >&2; exit 1; }
      kadmin.local -r "$realm" -q "addprinc -pw $userpw $user" >/dev/null 2>&1
      kadmin.local -r "$realm" -q "addprinc -randkey $service" >/dev/null 2>&1
      kadmin.local -r "$realm" -q "addprinc -randkey $peer_service" >/dev/null 2>&1
      kadmin.local -r "$realm" -q "ktadd -k $dir/mariadb.keytab $service" >/dev/null
      kadmin.local -r "$realm" -q "ktadd -k $dir/peer.keytab $peer_service" >/dev/null
    fi
    krb5kdc -n -P "$dir/kdc.pid" >"$dir/kdc/stdout.log" 2>&1 &
    echo $! >"$dir/kdc.server.pid"
    local i up=0
    for i in $(seq 1 50); do
      if echo "$userpw" | KRB5CCNAME="FILE:$dir/ccache" kinit "$user@$realm" >/dev/null 2>&1; then
        up=1
        break
      fi
      kill -0 "$(cat "$dir/kdc.server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    [ $up = 1 ] && break
    tries=$((tries + 1))
    kill "$(cat "$dir/kdc.server.pid")" 2>/dev/null || true
    if [ $tries -ge 3 ]; then
      echo "The KDC did not start; its log:" >&2
      cat "$dir/kdc.log" "$dir/kdc/stdout.log" >&2 || true
      exit 1
    fi
  done

  # The server reads the realm's krb5.conf through the exported KRB5_CONFIG.
  bash "$here/mariadb.sh" start "$dir/db" --plugin-load-add=auth_gssapi.so \
    --gssapi-keytab-path="$dir/mariadb.keytab" --gssapi-principal-name="$service" >/dev/null
  # shellcheck disable=SC1091
  source "$dir/db/env"
  mariadb --no-defaults --socket="$MYSQL_TEST_SOCKET" -uroot <<SQL
CREATE USER '$user'@'%' IDENTIFIED VIA gssapi;
CREATE USER 'zqother'@'%' IDENTIFIED VIA gssapi;
GRANT ALL PRIVILEGES ON $MYSQL_TEST_DATABASE.* TO '$user'@'%';
FLUSH PRIVILEGES;
SQL
  cat >"$dir/env" <<ENV
export KRB5_TEST_CONFIG=$dir/krb5.conf
export KRB5_TEST_CCACHE=FILE:$dir/ccache
export KRB5_TEST_CLIENT=$user@$realm
export KRB5_TEST_SERVICE=$peer_service
export KRB5_TEST_KEYTAB=$dir/peer.keytab
export MYSQL_TEST_GSSAPI_HOST=127.0.0.1
export MYSQL_TEST_GSSAPI_PORT=$MYSQL_TEST_PORT
export MYSQL_TEST_GSSAPI_USER=$user
export MYSQL_TEST_GSSAPI_OTHER_USER=zqother
export MYSQL_TEST_GSSAPI_DATABASE=$MYSQL_TEST_DATABASE
export MYSQL_TEST_GSSAPI_ROOT_USER=$MYSQL_TEST_ROOT_USER
export MYSQL_TEST_GSSAPI_ROOT_PASSWORD=$MYSQL_TEST_ROOT_PASSWORD
ENV
  echo "Kerberos realm $realm on 127.0.0.1:$port, MariaDB with auth_gssapi on 127.0.0.1:$MYSQL_TEST_PORT (in $dir)"
}

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

stop() {
  [ -d "$dir" ] || return 0
  if [ -d "$dir/db" ]; then bash "$here/mariadb.sh" stop "$dir/db" || true; fi
  if [ -f "$dir/kdc.server.pid" ]; then stop_pid "$(cat "$dir/kdc.server.pid")"; fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
