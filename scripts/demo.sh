#!/usr/bin/env bash
# The main job: builds the driver and runs its demonstration against a
# throwaway MariaDB server that this script starts on loopback and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh plain
serverdir=$(mktemp -d /tmp/zq-mariadb.XXXXXX)
cleanup() { bash "$root/tests/server/mariadb.sh" stop "$serverdir" || true; }
trap cleanup EXIT
bash tests/server/mariadb.sh start "$serverdir"
# shellcheck disable=SC1091
source "$serverdir/env"
PYTHONPATH="$root/build/python" /usr/bin/python3 demo/demo.py
