#!/usr/bin/env bash
# The upload rows of bench/lab_scenarios.txt (upload readings against their own transfer) on
# labs 8, 9 and 10, three at a time, then the busy-machine rows on two of them (their load
# would slow the others), then one table of all (OUTDIR/merged/results.md).
# Usage: bench/upload_rows.sh OUTDIR   (root; build/tools/driver/lineest_driver built)
# UPLOAD_ROWS_LABS="A B C" runs them on labs A, B and C instead.
set -u
[[ $# -eq 1 ]] || { echo "usage: bench/upload_rows.sh OUTDIR" >&2; exit 2; }
out="$(realpath -m "$1")"
cd "$(dirname "$0")/.."
mkdir -p "$out"
: >"$out/exits"
read -r lab_a lab_b lab_c <<<"${UPLOAD_ROWS_LABS:-8 9 10}"
[[ -n "$lab_c" ]] || { echo "upload_rows: UPLOAD_ROWS_LABS needs three lab instances" >&2; exit 2; }
one() {  # one INSTANCE PART SCENARIO...
  local n="$1" part="$2"; shift 2
  local args=()
  for s in "$@"; do args+=(--scenario "$s"); done
  bash scripts/private_net.sh env TQLX_LAB_INSTANCE="$n" TQLX_LAB_RUN="b$n" \
    bench/lab_accuracy --full "${args[@]}" --out "$out/$part" >"$out/$part.stdout" 2>"$out/$part.stderr"
  echo "$part (lab $n): exit $?" >>"$out/exits"
}
one "$lab_a" p1 shortup-after-measured-500-500 bucket16k-uploads-x12-10 &
one "$lab_b" p2 routecut-uploads-10 routecut-before-measured-10 &
one "$lab_c" p3 mate-down-beside-uploads-48-9 mate-down-beside-uploads-36-7 bucket16k-fresh-uploads-10 &
wait
one "$lab_a" p4 busy-uploads-40-8 busy-shortup-after-measured-500-500 &
one "$lab_b" p5 busy-bucket16k-uploads-x12-10 &
wait
bash scripts/private_net.sh bench/lab_accuracy --merge "$out"/p[1-5] --out "$out/merged" \
  >"$out/merged.stdout" 2>&1
echo "merged: exit $?" >>"$out/exits"
