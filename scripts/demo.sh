#!/usr/bin/env bash
# The main job: builds the driver (the optimised module and demo alone, no
# tests) and runs its demonstration against a throwaway MariaDB server that
# this script starts on loopback and stops. The build's output goes to a log
# that is shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
log=$(mktemp /tmp/zq-build.XXXXXX.log)
echo "building the module and the demo"
if ! bash scripts/build.sh release >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
serverdir=$(mktemp -d /tmp/zq-mariadb.XXXXXX)
cleanup() { bash "$root/tests/server/mariadb.sh" stop "$serverdir" || true; }
trap cleanup EXIT
bash tests/server/mariadb.sh start "$serverdir"
# shellcheck disable=SC1091
source "$serverdir/env"
PYTHONPATH="$root/build-release/python" /usr/bin/python3 demo/demo.py
