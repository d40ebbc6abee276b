#!/usr/bin/env bash
# Installs the module the ways a Python user does and runs the demo with each
# installed copy from a folder outside the source tree, against the server
# named by MYSQL_TEST_* (scripts/test.sh starts it):
#   1. pip install --no-build-isolation . into a new virtual environment;
#   2. python3 -m build --wheel --no-isolation (the wheel holds the module,
#      its helper and metadata only), the wheel installed into a
#      second, fresh virtual environment that sees no system packages;
#   3. cmake --install --prefix into an empty folder.
# Each must give the optimised (Release) module and nothing from the source
# tree. All three use the one Release tree build-release/, so the module is
# compiled once. Nothing is downloaded: pip runs with --no-index.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
: "${MYSQL_TEST_HOST:?run from scripts/test.sh or source a test server env first}"

work=$(mktemp -d /tmp/zq-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp demo/demo.py "$work/demo.py"

# Runs the demo with an interpreter from inside $work and checks that the
# module came from the expected folder and carries no debug information.
run_demo() {
  local python=$1 expected=$2 module sections
  module=$(cd "$work" && "$python" -c 'import mysql; print(mysql.__file__)')
  case "$module" in
    "$expected"/*) ;;
    *) echo "imported $module, expected a module under $expected" >&2; return 1 ;;
  esac
  # The name helper that a process forked during a look-up resolves with.
  [ -x "$(dirname "$module")/mysql-resolve" ] || { echo "no mysql-resolve beside $module" >&2; return 1; }
  sections=$(readelf -S "$module")
  if grep -q '\.debug_info' <<<"$sections"; then
    echo "$module carries debug information: not a Release build" >&2
    return 1
  fi
  (cd "$work" && "$python" demo.py >"$work/demo.out")
  grep -q "^columns: id, name, born, balance" "$work/demo.out" || { cat "$work/demo.out" >&2; return 1; }
  echo "ok: $module"
}

echo "-- pip install --no-build-isolation . (virtual environment)"
# Debian's setuptools and wheel come from the system site-packages.
/usr/bin/python3 -m venv --system-site-packages "$work/venv-pip"
"$work/venv-pip/bin/pip" install -q --no-index --no-build-isolation "$root"
run_demo "$work/venv-pip/bin/python" "$work/venv-pip/lib"

echo "-- python3 -m build --wheel --no-isolation, installed into a fresh virtual environment"
/usr/bin/python3 -m build --wheel --no-isolation --outdir "$work/dist" "$root" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
# The wheel holds the module, its helper and the metadata, nothing else.
extra=$(/usr/bin/python3 - "$work"/dist/*.whl <<'EOF2'
import re
import sys
import zipfile

for name in zipfile.ZipFile(sys.argv[1]).namelist():
    if not re.fullmatch(r"mysql\.[^/]+\.so|mysql-resolve|[^/]+\.dist-info/[^/]+", name):
        print(name)
EOF2
)
if [ -n "$extra" ]; then
  echo "the wheel holds more than the module, its helper and metadata ($(wc -l <<<"$extra") files):" >&2
  head -20 <<<"$extra" >&2
  exit 1
fi
/usr/bin/python3 -m venv "$work/venv-wheel"
"$work/venv-wheel/bin/pip" install -q --no-index "$work"/dist/*.whl
run_demo "$work/venv-wheel/bin/python" "$work/venv-wheel/lib"

echo "-- cmake --install --prefix"
cmake --install build-release --component python --prefix "$work/prefix" >/dev/null
site=$(find "$work/prefix" -name 'mysql.*.so' -printf '%h\n')
case "$site" in
  "$work/prefix/lib/python3."*/site-packages) ;;
  *) echo "cmake --install put the module in '$site'" >&2; exit 1 ;;
esac
PYTHONPATH="$site" run_demo /usr/bin/python3 "$site"
