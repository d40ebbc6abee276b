#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites in the sanitizer
# build (and the threaded ones again under ThreadSanitizer), and the Python
# suite against the optimised module and again against the sanitizer build,
# with the servers the tests talk to started on loopback and always stopped.
#
# The builds come first, one after another, each using every job. The tests
# then run in three lanes side by side, each against a set of peers of its
# own (scripts/peers.sh), since some tests change a server's global settings
# for a moment: the C++ suites; the Python suite on the optimised module and
# the install check; the Python suite on the sanitizer build. Each lane's
# output is shown as a whole when it ends; the script fails when any does.
#
# ZQ_JOBS (default: the cores this process may use) sets the parallelism of
# the builds and of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ZQ_JOBS:-$(nproc)}
export ZQ_JOBS=$jobs
# ccache keys paths relative to the checkout, not the build folder, and
# reads a unit's headers from the compiler's dependency file (see
# scripts/build.sh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"

bash scripts/setup.sh

work=$(mktemp -d /tmp/zq-test.XXXXXX)
# The peers that drop their privileges (squid runs as nobody) reach their
# folders through this one.
chmod 755 "$work"
peer_sets=(cpp python asan-python)
peers_pid=
cleanup() {
  [ -z "$peers_pid" ] || wait "$peers_pid" 2>/dev/null || true
  local set
  for set in "${peer_sets[@]}"; do
    bash "$root/scripts/peers.sh" stop "$work/peers-$set" || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The tests are built once, under AddressSanitizer and UndefinedBehavior-
# Sanitizer; the project's own sources build warning-free, so CI turns
# warnings into errors, in this tree and in the optimised one below, whose
# inlining gives the compiler's other warnings their chance.
# Sanitizer reports need file and line, not variables: the sanitizer trees
# carry line tables alone (-g1), which saves a tenth of their build.
# The cryptography builds at -O1 there (still instrumented): at -O0 it is
# half the C++ suites' time and much of the sanitizer Python suite's.
# Both sanitizer trees compile the test programs' files up to 16 at a time
# (ZQ_TEST_BATCH, see cmake/Zq.cmake): a test file's cost is mostly the
# headers and templates every file repeats, and batches of a folder's files
# take about a third of the compiler time one unit per file would.
test_batch=16
bash scripts/build.sh asan -DZQ_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DZQ_OPTIMISED_FOLDERS=crypto \
  -DZQ_TEST_BATCH=$test_batch
# The optimised module alone, as pip and `cmake --install` build it; the
# Python suite runs against it too.
bash scripts/build.sh release -DZQ_WERROR=ON
# The peers start while the last tree builds (they mostly wait on their own
# start-up), one set after the other, so that no two pick a port at once.
(
  for set in "${peer_sets[@]}"; do
    bash scripts/peers.sh start "$work/peers-$set" || exit 1
  done
) >"$work/peers.log" 2>&1 &
peers_pid=$!
# Threaded units also run under ThreadSanitizer (a build of its own), with
# line tables alone too, at -O1: the largest of the three builds, and a
# quarter cheaper to compile than at -O2. At -O1 GCC 12 reports overflows
# inside std::fill that cannot happen (-Wstringop-overflow and
# -Warray-bounds, in two pki units), which this tree leaves to the others:
# the same sources build warning-free there (the optimised tree at -O3 with
# -Wstringop-overflow on). The tests' own units build at -O0, still
# instrumented: they drive the code under test, and their optimisation was
# half this tree's build for little of its run.
tsan_targets=(test_support test_transport test_access test_pki test_tls test_http test_ssh)
tsan_flags="-O1 -g1 -DNDEBUG -Wno-stringop-overflow -Wno-array-bounds"
cmake -S . -B build-tsan -G Ninja -DZQ_TSAN=ON -DZQ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$tsan_flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$tsan_flags" \
  -DZQ_TEST_COMPILE_OPTIONS=-O0 -DZQ_TEST_BATCH=$test_batch >/dev/null
cmake --build build-tsan --parallel "$jobs" --target "${tsan_targets[@]}"
peers_status=0
wait "$peers_pid" || peers_status=$?
peers_pid=
cat "$work/peers.log"
[ $peers_status -eq 0 ] || { echo "the test peers did not start" >&2; exit 1; }

# Runs pytest on the Python suite; pytest's 5 means no test was collected,
# anything else non-zero is a failure.
run_pytest() {
  local rc=0
  /usr/bin/python3 -m pytest -q --durations=15 "$@" tests/python || rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 5 ]
}

# Runs the suite again on the embedded road (see tests/python/conftest.py):
# the modules marked for it, with connections to the embedded server of the
# pytest process itself, on the data folder of the lane's peers.
run_pytest_embedded() {
  ZQ_TEST_ROAD=embedded run_pytest "$@"
}

# Runs one piece of the C++ suites: run_cpp_job KIND BINARY PART FILTER, its
# output in $work/cpp/<binary>.<kind>.<part>.log and its status in .rc.
run_cpp_job() {
  local kind=$1 bin=$2 part=$3 filter=$4 log rc=0
  local -a options
  log="$work/cpp/$(basename "$bin").$kind.$part"
  case "$kind" in
    asan) options=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    tsan) options=("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1") ;;
  esac
  # The bound only turns a hang into a failure; a whole suite on two busy
  # cores takes far less.
  env "${options[@]}" timeout -k 10 3000 "$bin" --gtest_brief=1 "--gtest_filter=$filter" >"$log.log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

lane_cpp() {
  local status=0 bin t f rc kind part filter i
  local -a suites
  # Each test binary runs whole, or in a few parts, not one process per
  # test case as ctest would: a sanitizer process costs about half a
  # CPU-second to start and to check for leaks at exit, a quarter of this
  # lane's work over 1,500 cases. The test cases share nothing but the
  # peers, as under `ctest --parallel`. The sanitizer binaries are cut into
  # as many parts as there are jobs, a test suite (fixture) per part dealt
  # in turn, so that the longest (the crypto suites) do not set the lane's
  # length; the parts name their suites on the command line (not gtest's
  # sharding variables, which the tests that run the binary again in a
  # child of their own would pass on). The ThreadSanitizer binaries run
  # whole beside them, first, since they take longest.
  mkdir -p "$work/cpp"
  export -f run_cpp_job
  export work
  {
    for t in "${tsan_targets[@]}"; do
      echo "tsan $(find build-tsan/tests -name "$t" -type f | head -1) 1 *"
    done
    for bin in $(find build-asan/tests -name 'test_*' -type f -perm -u+x | sort); do
      mapfile -t suites < <(ASAN_OPTIONS=detect_leaks=0 "$bin" --gtest_list_tests | awk '/^[^ ]/ && $1 ~ /[.]$/ {print $1}')
      [ ${#suites[@]} -gt 0 ] || { echo "asan $bin 1 *"; continue; }
      for ((part = 0; part < jobs && part < ${#suites[@]}; part++)); do
        filter=
        for ((i = part; i < ${#suites[@]}; i += jobs)); do filter+="${filter:+:}${suites[i]}*"; done
        echo "asan $bin $((part + 1)) $filter"
      done
    done
  } >"$work/cpp.jobs"
  xargs -P "$jobs" -L 1 bash -c 'run_cpp_job "$@"' _ <"$work/cpp.jobs"
  echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer build), then the threaded ones (ThreadSanitizer build)"
  while read -r kind bin part _; do
    f="$work/cpp/$(basename "$bin").$kind.$part"
    echo "-- $(basename "$bin") ($kind, part $part)"
    cat "$f.log" 2>/dev/null || true
    rc=$(cat "$f.rc" 2>/dev/null || echo "none")
    [ "$rc" = 0 ] || { status=1; echo "-- FAILED (exit $rc)"; }
  done <"$work/cpp.jobs"
  return $status
}

lane_python() {
  local status=0
  echo "== Python tests (the optimised module)"
  ZQ_BUILD_DIR="$root/build-release" run_pytest || status=1
  echo "== Python tests on the embedded road (the optimised module)"
  ZQ_BUILD_DIR="$root/build-release" run_pytest_embedded || status=1
  echo "== Installing as Python users do (pip, wheel, cmake --install) and running the demo"
  bash scripts/install-check.sh || status=1
  return $status
}

lane_asan_python() {
  local status=0 preload
  # The interpreter is not instrumented: the sanitizer runtime must come
  # first in the process (preloaded, with the C++ library it intercepts),
  # and leaks are not checked, since the interpreter keeps its own
  # allocations to exit. Python objects come from malloc too, so a reference
  # miscounted shows up.
  preload="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
  echo "== Python tests (AddressSanitizer + UndefinedBehaviorSanitizer build of the module)"
  LD_PRELOAD="$preload" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ZQ_BUILD_DIR="$root/build-asan" run_pytest -p no:cacheprovider || status=1
  # The character-set tables' sweeps (every code of every set, every
  # character of the quote family on every path) are half the embedded
  # road's time and exercise the module's writer, which the server road
  # here and the embedded road of the other lane already run: this lane's
  # embedded road leaves them out.
  echo "== Python tests on the embedded road (AddressSanitizer + UndefinedBehaviorSanitizer build of the module)"
  LD_PRELOAD="$preload" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ZQ_BUILD_DIR="$root/build-asan" run_pytest_embedded -p no:cacheprovider --ignore=tests/python/test_charsets.py \
    || status=1
  return $status
}

# Each lane runs in a subshell with its own peers' exports.
lanes=(cpp python asan-python)
for lane in "${lanes[@]}"; do
  (
    set +e
    # shellcheck disable=SC1090
    source "$work/peers-$lane/env"
    set -e
    "lane_${lane//-/_}"
  ) >"$work/lane-$lane.log" 2>&1 &
  echo $! >"$work/lane-$lane.pid"
  echo "-- started: $lane"
done
status=0
for lane in "${lanes[@]}"; do
  rc=0
  wait "$(cat "$work/lane-$lane.pid")" || rc=$?
  cat "$work/lane-$lane.log"
  if [ $rc -ne 0 ]; then status=1; echo "-- lane $lane FAILED"; fi
done
exit $status
