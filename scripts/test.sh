#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites in the sanitizer
# build (and the threaded ones again under ThreadSanitizer), and the Python
# suite against the optimised module and again against the sanitizer build,
# with the servers the tests talk to started on loopback and always stopped.
#
# ZQ_JOBS (default: the cores this process may use) sets the parallelism of
# every step: the builds, ctest, and nothing runs more than that at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ZQ_JOBS:-$(nproc)}
export ZQ_JOBS=$jobs
# ccache keys paths relative to the checkout, not the build folder (see
# scripts/build.sh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

bash scripts/setup.sh
# The tests are built once, under AddressSanitizer and UndefinedBehavior-
# Sanitizer; the project's own sources build warning-free, so CI turns
# warnings into errors, in this tree and in the optimised one below, whose
# inlining gives the compiler's other warnings their chance.
bash scripts/build.sh asan -DZQ_WERROR=ON
# The optimised module alone, as pip and `cmake --install` build it; the
# Python suite runs against it too.
bash scripts/build.sh release -DZQ_WERROR=ON
# Threaded units also run under ThreadSanitizer (a build of its own).
tsan_targets=(test_support test_transport test_access test_pki test_tls test_http test_ssh)
cmake -S . -B build-tsan -G Ninja -DZQ_TSAN=ON -DZQ_WERROR=ON >/dev/null
cmake --build build-tsan --parallel "$jobs" --target "${tsan_targets[@]}"

serverdir=$(mktemp -d /tmp/zq-mariadb.XXXXXX)
proxydir=$(mktemp -d /tmp/zq-proxies.XXXXXX)
krbdir=$(mktemp -d /tmp/zq-kerberos.XXXXXX)
webdir=$(mktemp -d /tmp/zq-web.XXXXXX)
sshddir=$(mktemp -d /tmp/zq-sshd.XXXXXX)
tunneldir=$(mktemp -d /tmp/zq-tunnel.XXXXXX)
tlsdir=$(mktemp -d /tmp/zq-tls.XXXXXX)
cleanup() {
  bash "$root/tests/server/tls.sh" stop "$tlsdir" || true
  bash "$root/tests/server/tunnel.sh" stop "$tunneldir" || true
  bash "$root/tests/server/sshd.sh" stop "$sshddir" || true
  bash "$root/tests/server/kerberos.sh" stop "$krbdir" || true
  bash "$root/tests/server/proxies.sh" stop "$proxydir" || true
  bash "$root/tests/server/http.sh" stop "$webdir" || true
  bash "$root/tests/server/mariadb.sh" stop "$serverdir" || true
}
trap cleanup EXIT
bash tests/server/mariadb.sh start "$serverdir"
# shellcheck disable=SC1091
source "$serverdir/env"
# A second MariaDB that serves TLS with certificates made for the tests
# (its users REQUIRE SSL and REQUIRE X509), for the TLS tests.
bash tests/server/tls.sh start "$tlsdir"
# shellcheck disable=SC1091
source "$tlsdir/env"
# Web servers for the HTTP client tests.
bash tests/server/http.sh start "$webdir"
# shellcheck disable=SC1091
source "$webdir/env"
# The HTTP tunnel script under lighttpd and php-cgi, allowed to reach that
# server only.
bash tests/server/tunnel.sh start "$tunneldir" "$MYSQL_TEST_HOST" "$MYSQL_TEST_PORT"
# shellcheck disable=SC1091
source "$tunneldir/env"
# SOCKS and HTTP proxies in front of that server (and of the web servers),
# for the proxy tests.
bash tests/server/proxies.sh start "$proxydir" "$MYSQL_TEST_PORT" "$ZQ_TEST_HTTP_PORT" "$ZQ_TEST_LIGHTTPD_PORT"
# shellcheck disable=SC1091
source "$proxydir/env"
# A Kerberos realm and a second MariaDB that logs its users in through it,
# for the single-sign-on tests.
bash tests/server/kerberos.sh start "$krbdir"
# shellcheck disable=SC1091
source "$krbdir/env"
# OpenSSH's server with its own host keys, for the SSH transport tests.
bash tests/server/sshd.sh start "$sshddir"
# shellcheck disable=SC1091
source "$sshddir/env"

status=0
echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs" || status=1
echo "== Threaded tests (ThreadSanitizer build)"
for t in "${tsan_targets[@]}"; do
  bin=$(find build-tsan/tests -name "$t" -type f | head -1)
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$bin" --gtest_brief=1 || status=1
done
echo "== Python tests (the optimised module)"
set +e
ZQ_BUILD_DIR="$root/build-release" /usr/bin/python3 -m pytest -q tests/python
rc=$?
set -e
# pytest's 5 means no test was collected; anything else non-zero is a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
echo "== Installing as Python users do (pip, wheel, cmake --install) and running the demo"
bash scripts/install-check.sh || status=1
echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer build of the module)"
# The interpreter is not instrumented: the sanitizer runtime must come first
# in the process (preloaded, with the C++ library it intercepts), and leaks
# are not checked, since the interpreter keeps its own allocations to exit.
# Python objects come from malloc too, so a reference miscounted shows up.
set +e
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ZQ_BUILD_DIR="$root/build-asan" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
rc=$?
set -e
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
exit $status
