#!/usr/bin/env bash
# The gate rows of bench/lab_scenarios.txt (every value a direction shows against the line, the
# report's gate check) and the upload rows of bench/upload_rows.sh, on three labs: the rows of a
# quiet machine three at a time, then the busy-machine rows on two of the labs (their busy loops
# would slow the others), then one table of all (OUTDIR/merged/results.md). On a machine nobody
# else loads it takes about 30 minutes.
# Usage: bench/gate_rows.sh OUTDIR   (root; build/tools/driver/lineest_driver built)
# GATE_ROWS_LABS="A B C" runs them on labs A, B and C (default 8 9 10).
set -u
[[ $# -eq 1 ]] || { echo "usage: bench/gate_rows.sh OUTDIR" >&2; exit 2; }
out="$(realpath -m "$1")"
cd "$(dirname "$0")/.."
mkdir -p "$out"
: >"$out/exits"
read -r lab_a lab_b lab_c <<<"${GATE_ROWS_LABS:-8 9 10}"
[[ -n "$lab_c" ]] || { echo "gate_rows: GATE_ROWS_LABS needs three lab instances" >&2; exit 2; }
one() {  # one INSTANCE PART SCENARIO...
  local n="$1" part="$2"; shift 2
  local args=()
  for s in "$@"; do args+=(--scenario "$s"); done
  echo "$part (lab $n): started $(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/exits"
  bash scripts/private_net.sh env TQLX_LAB_INSTANCE="$n" TQLX_LAB_RUN="b$n" \
    bench/lab_accuracy --full "${args[@]}" --out "$out/$part" >"$out/$part.stdout" 2>"$out/$part.stderr"
  echo "$part (lab $n): exit $?, ended $(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/exits"
}
# A quiet machine. The three runs of the 500/500 row fall at different times, so no two of them
# share the machine's cores.
one "$lab_a" p1 down-up-at-once-500-500-1 routeback-uploads-10 mate-down-beside-uploads-24-3-deep \
  shortup-after-measured-500-500 mate-down-beside-uploads-48-9 &
one "$lab_b" p2 routeback-before-measured-10 mate-down-beside-uploads-36-7-deep down-up-at-once-500-500-2 \
  bucket16k-uploads-x12-10 mate-down-beside-uploads-36-7 &
one "$lab_c" p3 gwsilent-uploads-10 boost-down-uploads-48-9 bucket16k-fresh-uploads-10 routecut-uploads-10 \
  routecut-before-measured-10 down-up-at-once-500-500-3 &
wait
# Busy loops beside the driver.
one "$lab_a" p4 busy16-boost-down-uploads-48-9 busy16-uploads-after-rx-40-8 busy-uploads-40-8 &
one "$lab_b" p5 busy16-down-up-at-once-500-500 busy-shortup-after-measured-500-500 busy-bucket16k-uploads-x12-10 &
wait
bash scripts/private_net.sh bench/lab_accuracy --merge "$out"/p[1-5] --out "$out/merged" \
  >"$out/merged.stdout" 2>&1
echo "merged: exit $?" >>"$out/exits"
