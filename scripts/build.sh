#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [plain|asan|tsan] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
shift || true
case "$kind" in
  plain) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DZQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DZQ_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: $0 plain|asan|tsan" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
