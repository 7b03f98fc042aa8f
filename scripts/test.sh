#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, lab, page, window).
# Usage: scripts/test.sh [--asan | --ci] [extra ctest arguments...]
#   --asan  a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer
#           (build-asan/); leaks inside third-party libraries are suppressed
#           through tests/sanitizer/lsan.supp
#   --ci    what CI runs: every test, then the unit tests under the sanitizers
# Packages are installed first; then the build and every test run inside one
# private network namespace that holds only loopback (scripts/private_net.sh),
# so nothing a test starts can reach the machine's network.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--ci" ]; then
  shift
  bash scripts/test.sh "$@"
  exec bash scripts/test.sh --asan -L unit
fi

if [ "${TEQO_PRIVATE_NET:-}" != 1 ]; then
  bash scripts/deps.sh
  if [ -f tests/ui/package.json ] && command -v npm >/dev/null 2>&1; then
    if [ ! -d tests/ui/node_modules ] || [ tests/ui/package-lock.json -nt tests/ui/node_modules ]; then
      (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
  exec bash scripts/private_net.sh bash scripts/test.sh "$@"
fi
bash scripts/check_private_net.sh >/dev/null

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--asan" ]; then
  shift
  build_dir=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DTEQO_SANITIZE=ON)
  # Full stacks at each allocation, so a suppression can name the library that
  # leaked and a report points at the line that allocated.
  export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

bash scripts/check_layers.sh
bash scripts/check_wording.sh
python3 scripts/check_cycles.py

jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null

# The lab tests run on a pool of line labs (lab instances 0..N-1, one test per
# lab at a time): five labs on eight cores, at most five. A lab test mostly
# waits on its shaped line (its processes take well under a core), so five labs
# keep their rates on eight cores while the rest builds and the unit and page
# tests run beside them. Each lab test claims a free lab of the pool itself
# (TQLX_LAB_POOL, see tests/lab/lab_support.h), so the lab tests run in a ctest
# of their own with as many jobs as the pool has labs, and the other tests in a
# second ctest beside it on the remaining cores. A pool given in TQLX_LAB_POOL
# is used as it stands; a lab named by TQLX_LAB_INSTANCE is a pool of that one lab.
labs=$(( jobs * 5 / 8 ))
(( labs < 1 )) && labs=1
(( labs > 5 )) && labs=5
if [ -n "${TQLX_LAB_POOL:-}" ]; then
  pool="$TQLX_LAB_POOL"
elif [ -n "${TQLX_LAB_INSTANCE:-}" ]; then
  pool="$TQLX_LAB_INSTANCE"
else
  pool=$(seq -s ' ' 0 $(( labs - 1 )))
fi
read -r -a pool_labs <<<"$pool"
labs=${#pool_labs[@]}
# The run's labs get names of their own (tqlxr<run>i<N>-..., see tools/lab/lab.sh),
# so this run and a lab someone brought up by hand with the same instance number
# never take each other down; at the end the run's labs and their files go.
if [ -z "${TQLX_LAB_RUN:-}" ]; then
  TQLX_LAB_RUN=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
fi
export TQLX_LAB_RUN
purge_run_labs() {
  [ "$(id -u)" -eq 0 ] || return 0
  for n in "${pool_labs[@]}"; do
    TQLX_LAB_INSTANCE="$n" bash tools/lab/lab.sh purge >/dev/null 2>&1 || true
  done
}
trap purge_run_labs EXIT
(( labs < 1 )) && labs=1
other_jobs=$(( jobs - labs ))
(( other_jobs < 1 )) && other_jobs=1

# The lab tests are the longest part of a run, so what they run is built first
# on every core: the lab test binary (its build brings the program, the lab
# harness and the click tool), the console driver (bench/lab_accuracy too) and
# the capture helper and recorder. The lab tests start as soon as these exist;
# the rest (unit tests, page and window test programs, benchmarks, the other
# tools) builds beside them on the remaining cores, niced below the lab tests'
# processes, and the other tests run when it is done.
lab_targets=()
for target in lineest_lab_tests lineest_driver capture_record teqo-capture; do
  if ninja -C "$build_dir" -t query "$target" >/dev/null 2>&1; then
    lab_targets+=("$target")
  fi
done
if (( ${#lab_targets[@]} > 0 )); then
  cmake --build "$build_dir" -j "$jobs" --target "${lab_targets[@]}"
fi

# The long lab tests start first: ctest orders a parallel run by each test's
# time in its cost file, which a fresh build folder lacks; it starts from the
# times of an earlier full run (name, runs, seconds) and ctest keeps it current.
costs="$build_dir/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp scripts/lab_test_costs.txt "$costs"
fi
# A test that fails runs once more, a lab test twice more: lab tests time real
# shaped lines while five labs, the build and the other tests share the machine.
# Every run stays in the log; a fault that repeats still fails.
ctest_args=(--test-dir "$build_dir" --output-on-failure --timeout 900)
others_log="$build_dir/Testing/Temporary/other_tests.log"
(
  if ! nice -n 10 cmake --build "$build_dir" -j "$other_jobs"; then
    echo "the build failed: the tests beside the lab tests did not run"
    exit 1
  fi
  ctest "${ctest_args[@]}" --repeat until-pass:2 -j "$other_jobs" -LE '^lab$' "$@"
) >"$others_log" 2>&1 &
others_pid=$!
lab_log="$build_dir/Testing/Temporary/lab_tests.log"
lab_rc=0
TQLX_LAB_POOL="$pool" ctest "${ctest_args[@]}" --repeat until-pass:3 -j "$labs" -L '^lab$' "$@" 2>&1 | tee "$lab_log" || lab_rc=$?
others_rc=0
wait "$others_pid" || others_rc=$?
echo "---- the rest of the build and the tests beside the lab tests (unit, page, window) ----"
cat "$others_log"
# The last lines of a long run name every test that failed or timed out (a
# test that passed on its second run shows here too, with both results above).
echo "---- tests that failed a run ----"
grep -hE '\*\*\*(Failed|Timeout|Exception)|Failed +[0-9.]+ sec|the build failed' "$lab_log" "$others_log" || echo "none"
echo "lab tests: exit $lab_rc; the other tests: exit $others_rc"
(( lab_rc == 0 && others_rc == 0 ))
