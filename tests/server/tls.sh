#!/usr/bin/env bash
# Throwaway MariaDB server with TLS for the TLS tests.
#
#   tests/server/tls.sh start DIR   make the test certificates in DIR/certs
#                                   (tests/server/tls_certs.sh) and start a
#                                   MariaDB under DIR/db that serves TLS with
#                                   server-rsa.pem; writes DIR/env
#   tests/server/tls.sh stop DIR    stop it and remove DIR
#
# The exports, for the tests:
#   MYSQL_TEST_TLS_HOST, _PORT, _USER, _PASSWORD, _DATABASE  the server and a
#       user that may connect with or without TLS
#   MYSQL_TEST_TLS_SSL_USER, _SSL_PASSWORD    a user created REQUIRE SSL
#   MYSQL_TEST_TLS_X509_USER, _X509_PASSWORD  a user created REQUIRE X509
#   MYSQL_TEST_TLS_CERTS                      the certificate folder
#   MYSQL_TEST_TLS_ROOT_USER, _ROOT_PASSWORD  for set-up steps
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

start() {
  rm -rf "$dir"
  mkdir -p "$dir"
  bash "$here/tls_certs.sh" "$dir/certs"
  local c="$dir/certs"
  # Also on 127.0.0.2, an address the certificates do not name.
  bash "$here/mariadb.sh" start "$dir/db" --bind-address=127.0.0.1,127.0.0.2 --ssl-cert="$c/server-rsa.pem" --ssl-key="$c/server-rsa.key" \
    --ssl-ca="$c/ca.pem" >/dev/null
  # shellcheck disable=SC1091
  source "$dir/db/env"
  local sslpw x509pw
  sslpw=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  x509pw=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
  mariadb --no-defaults --socket="$MYSQL_TEST_SOCKET" -uroot -p"$MYSQL_TEST_ROOT_PASSWORD" <<SQL
CREATE USER 'zqssl'@'%' IDENTIFIED BY '$sslpw' REQUIRE SSL;
CREATE USER 'zqx509'@'%' IDENTIFIED BY '$x509pw' REQUIRE X509;
GRANT ALL PRIVILEGES ON $MYSQL_TEST_DATABASE.* TO 'zqssl'@'%', 'zqx509'@'%';
FLUSH PRIVILEGES;
SQL
  local have
  have=$(mariadb --no-defaults --socket="$MYSQL_TEST_SOCKET" -uroot -p"$MYSQL_TEST_ROOT_PASSWORD" -N \
    -e "SHOW GLOBAL VARIABLES LIKE 'have_ssl'" | awk '{print $2}')
  [ "$have" = YES ] || { echo "MariaDB did not enable TLS (have_ssl=$have)" >&2; exit 1; }
  cat >"$dir/env" <<ENV
export MYSQL_TEST_TLS_HOST=$MYSQL_TEST_HOST
export MYSQL_TEST_TLS_PORT=$MYSQL_TEST_PORT
export MYSQL_TEST_TLS_USER=$MYSQL_TEST_USER
export MYSQL_TEST_TLS_PASSWORD=$MYSQL_TEST_PASSWORD
export MYSQL_TEST_TLS_DATABASE=$MYSQL_TEST_DATABASE
export MYSQL_TEST_TLS_SSL_USER=zqssl
export MYSQL_TEST_TLS_SSL_PASSWORD=$sslpw
export MYSQL_TEST_TLS_X509_USER=zqx509
export MYSQL_TEST_TLS_X509_PASSWORD=$x509pw
export MYSQL_TEST_TLS_CERTS=$dir/certs
export MYSQL_TEST_TLS_ROOT_USER=root
export MYSQL_TEST_TLS_ROOT_PASSWORD=$MYSQL_TEST_ROOT_PASSWORD
ENV
  echo "MariaDB with TLS on $MYSQL_TEST_HOST:$MYSQL_TEST_PORT (certificates in $dir/certs)"
}

stop() {
  bash "$here/mariadb.sh" stop "$dir/db" || true
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
