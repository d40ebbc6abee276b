#!/usr/bin/env bash
# Throwaway web servers for the HTTP client tests.
#
#   tests/server/http.sh start DIR   start them with their documents,
#                                    configuration and logs under DIR
#                                    (created fresh), each on a free loopback
#                                    port; writes DIR/env with the
#                                    ZQ_TEST_HTTP_* exports
#   tests/server/http.sh stop DIR    stop them by their own pids, remove DIR
#
# The servers:
#   Python's http.server (HTTP/1.1, keep-alive) on 127.0.0.1   ZQ_TEST_HTTP_PORT
#   the same on ::1 (when the machine has IPv6 loopback)        ZQ_TEST_HTTP6_PORT
#   lighttpd with Basic and Digest (mod_auth), redirects
#   (mod_redirect) and a CGI answer of unknown length           ZQ_TEST_LIGHTTPD_PORT,
#                                                               ZQ_TEST_HTTP_USER/_PASSWORD
# Both serve DIR/www: plain/a.txt ("hello" and a line end), plain/big.bin
# (1 MiB), dir/ (a folder), basic/, digest/, digest256/, digest512/ (each
# with a.txt, behind authentication), cgi/chunked.sh, crl/test.crl (a DER
# revocation list naming one serial number, 4711).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR | stop DIR" >&2; exit 2; }

# shellcheck source=tests/server/common.sh
source "$(dirname "$0")/common.sh"

random_text() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }


free_port6() {
  /usr/bin/python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET6)
s.bind(("::1", 0))
print(s.getsockname()[1])
s.close()
PY
}

start() {
  rm -rf "$dir"
  mkdir -p "$dir/www/plain" "$dir/www/dir" "$dir/www/cgi" "$dir/www/crl" "$dir/run"
  for area in basic digest digest256 digest512; do
    mkdir -p "$dir/www/$area"
    printf 'hello\n' >"$dir/www/$area/a.txt"
  done
  printf 'hello\n' >"$dir/www/plain/a.txt"
  printf 'listed\n' >"$dir/www/dir/item.txt"
  /usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes(i * 7 % 251 for i in range(1 << 20)))" \
    >"$dir/www/plain/big.bin"
  /usr/bin/python3 - "$dir/www/crl/test.crl" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
revoked = x509.RevokedCertificateBuilder().serial_number(4711).revocation_date(now).build()
crl = (x509.CertificateRevocationListBuilder()
       .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zq test ca")]))
       .last_update(now).next_update(now + datetime.timedelta(days=1))
       .add_revoked_certificate(revoked).sign(key, hashes.SHA256()))
open(sys.argv[1], "wb").write(crl.public_bytes(serialization.Encoding.DER))
PY
  cat >"$dir/www/cgi/chunked.sh" <<'SH'
printf 'Content-Type: text/plain\r\n\r\n'
i=0
while [ $i -lt 2000 ]; do
  printf 'line %d of a body whose length nobody announced\n' "$i"
  i=$((i + 1))
  [ $i -ne 1000 ] || sleep 0.2
done
SH

  local user=zqweb password
  password=$(random_text 16)
  printf '%s:%s\n' "$user" "$password" >"$dir/users"

  local http http6="" lighttpd
  read -r http lighttpd <<<"$(free_port 2)"

  /usr/bin/python3 -m http.server --protocol HTTP/1.1 --bind 127.0.0.1 --directory "$dir/www" "$http" \
    >"$dir/python.out" 2>&1 &
  echo $! >"$dir/python.server"
  if /usr/bin/python3 -c "import socket; socket.socket(socket.AF_INET6).bind(('::1', 0))" 2>/dev/null; then
    http6=$(free_port6)
    /usr/bin/python3 -m http.server --protocol HTTP/1.1 --bind ::1 --directory "$dir/www" "$http6" \
      >"$dir/python6.out" 2>&1 &
    echo $! >"$dir/python6.server"
  fi

  local digest='"method" => "digest", "realm" => "zq digest", "require" => "valid-user"'
  cat >"$dir/lighttpd.conf" <<CONF
server.document-root = "$dir/www"
server.port = $lighttpd
server.bind = "127.0.0.1"
server.pid-file = "$dir/run/lighttpd.pid"
server.errorlog = "$dir/run/lighttpd-error.log"
server.modules = ("mod_auth", "mod_authn_file", "mod_redirect", "mod_cgi")
server.stream-response-body = 2
server.feature-flags = ("auth.delay-invalid-creds" => "disable")
mimetype.assign = (".txt" => "text/plain", ".bin" => "application/octet-stream")
cgi.assign = (".sh" => "/bin/sh")
auth.backend = "plain"
auth.backend.plain.userfile = "$dir/users"
auth.require = (
  "/basic/" => ("method" => "basic", "realm" => "zq basic", "require" => "valid-user"),
  "/digest/" => ($digest, "algorithm" => "MD5"),
  "/digest256/" => ($digest, "algorithm" => "SHA-256"),
  "/digest512/" => ($digest, "algorithm" => "SHA-512-256")
)
\$HTTP["url"] =~ "^/r301/" { url.redirect = ("^/r301/(.*)\$" => "/plain/\$1") url.redirect-code = 301 }
\$HTTP["url"] =~ "^/r302/" { url.redirect = ("^/r302/(.*)\$" => "/plain/\$1") url.redirect-code = 302 }
\$HTTP["url"] =~ "^/r303/" { url.redirect = ("^/r303/(.*)\$" => "/plain/\$1") url.redirect-code = 303 }
\$HTTP["url"] =~ "^/r307/" { url.redirect = ("^/r307/(.*)\$" => "/plain/\$1") url.redirect-code = 307 }
\$HTTP["url"] =~ "^/r308/" { url.redirect = ("^/r308/(.*)\$" => "/plain/\$1") url.redirect-code = 308 }
\$HTTP["url"] =~ "^/ping/" { url.redirect = ("^/ping/(.*)\$" => "/pong/\$1") url.redirect-code = 302 }
\$HTTP["url"] =~ "^/pong/" { url.redirect = ("^/pong/(.*)\$" => "/ping/\$1") url.redirect-code = 302 }
\$HTTP["url"] =~ "^/self/" { url.redirect = ("^/self/(.*)\$" => "/self/\$1") url.redirect-code = 301 }
CONF
  lighttpd -D -f "$dir/lighttpd.conf" >"$dir/lighttpd.out" 2>&1 &
  echo $! >"$dir/lighttpd.server"

  wait_for_port 127.0.0.1 "$http" "$dir/python.out"
  [ -z "$http6" ] || wait_for_port ::1 "$http6" "$dir/python6.out"
  wait_for_port 127.0.0.1 "$lighttpd" "$dir/lighttpd.out"

  cat >"$dir/env" <<ENV
export ZQ_TEST_HTTP_PORT=$http
export ZQ_TEST_HTTP6_PORT=$http6
export ZQ_TEST_LIGHTTPD_PORT=$lighttpd
export ZQ_TEST_HTTP_USER=$user
export ZQ_TEST_HTTP_PASSWORD=$password
export ZQ_TEST_HTTP_ROOT=$dir/www
ENV
  echo "web servers: http.server $http${http6:+ and [::1]:$http6}, lighttpd $lighttpd"
}


stop() {
  [ -d "$dir" ] || return 0
  local f
  for f in "$dir"/*.server; do
    [ -e "$f" ] && stop_pid "$f"
  done
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
