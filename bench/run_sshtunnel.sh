#!/usr/bin/env bash
# Runs the SSH tunnel benchmark (bench_sshtunnel) against throwaway servers:
#
#   bash bench/run_sshtunnel.sh
#
# As root (sshd needs it). Builds the benchmark in build-bench (Release),
# starts a MariaDB and the test sshd on free loopback ports (the servers of
# the tests), opens two local forwards to the database with OpenSSH's client
# (`ssh -N -L`, its default cipher choice and aes256-ctr with
# hmac-sha2-256), runs it, and stops everything again on any exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=tests/server/common.sh
source tests/server/common.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF -DZQ_BENCH=ON >/dev/null
cmake --build build-bench --parallel "${ZQ_JOBS:-$(nproc)}" --target bench_sshtunnel

db=$(mktemp -d /tmp/zq-bench-db.XXXXXX)
sshd=$(mktemp -d /tmp/zq-bench-sshd.XXXXXX)
store=$(mktemp -d /tmp/zq-bench-store.XXXXXX)
cleanup() {
  stop_pid "$store/forward.pid"
  stop_pid "$store/forward-ctr.pid"
  rm -rf "$store"
  bash tests/server/sshd.sh stop "$sshd" || true
  bash tests/server/mariadb.sh stop "$db" || true
}
trap cleanup EXIT
bash tests/server/mariadb.sh start "$db"
# shellcheck disable=SC1091
source "$db/env"
bash tests/server/sshd.sh start "$sshd"
# shellcheck disable=SC1091
source "$sshd/env"

# forward NAME PORT [ssh options...]: `ssh -N -L` to the database.
forward() {
  local name=$1 port=$2
  shift 2
  ssh -N -L "127.0.0.1:$port:$MYSQL_TEST_HOST:$MYSQL_TEST_PORT" -p "$ZQ_TEST_SSH_TUNNEL_PORT" \
    -i "$ZQ_TEST_SSH_CLIENT_KEYS/id_ed25519" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o LogLevel=ERROR "$@" \
    "$ZQ_TEST_SSH_USER@127.0.0.1" &
  echo $! >"$store/$name.pid"
  wait_for_port 127.0.0.1 "$port" /dev/null
}
ZQ_BENCH_SSH_FORWARD_PORT=$(free_port)
forward forward "$ZQ_BENCH_SSH_FORWARD_PORT"
ZQ_BENCH_SSH_FORWARD_CTR_PORT=$(free_port)
forward forward-ctr "$ZQ_BENCH_SSH_FORWARD_CTR_PORT" -c aes256-ctr -m hmac-sha2-256
export ZQ_BENCH_SSH_FORWARD_PORT ZQ_BENCH_SSH_FORWARD_CTR_PORT
export ZQ_BENCH_SSH_STORE=$store
echo "OpenSSH client: $(ssh -V 2>&1)"
build-bench/bench/bench_sshtunnel "$@"
