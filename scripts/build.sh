#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [plain|asan|tsan|release] [extra cmake args]
# "release" is the optimised module and demo alone (no tests), the tree that
# scripts/demo.sh runs, that pip builds and that `cmake --install` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
shift || true
case "$kind" in
  plain) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DZQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DZQ_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF) ;;
  *) echo "usage: $0 plain|asan|tsan|release" >&2; exit 2 ;;
esac
# ccache keys paths relative to the checkout, so a fresh clone elsewhere (as
# CI makes) reuses the objects an earlier build of the same sources left;
# with debug information ccache would also key the build folder, which a
# clone elsewhere never shares (the objects name their sources relatively).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Depend mode: ccache learns the headers a unit read from the dependency file
# the compiler writes anyway (-MD, which Ninja asks for) instead of running
# the preprocessor once more for each unit it has not seen: a build with an
# empty cache costs about a twentieth less. (The tests' run-time paths come
# from a generated header, not -D options, so the key stays the same in
# every checkout; see tests/CMakeLists.txt.)
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "${ZQ_JOBS:-$(nproc)}"
