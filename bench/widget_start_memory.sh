#!/usr/bin/env bash
# Start time and memory of the widget with its web processes, under a display
# (run through xvfb-run). Reports the seconds from exec to the first painted
# frame (the window shows the page: its pixels are no longer uniformly dark),
# to the page's "ui-ready" (the trace's "estimator starting", written when the
# loaded page starts the estimator) and, after SETTLE_S seconds of live
# telemetry, the sum of PSS from /proc/PID/smaps_rollup over the program's
# process tree, with the libraries and anonymous memory that make it up.
# The widget runs in a network namespace of its own (unshare -rn) with probes
# off and every target loopback: nothing leaves it. The environment it is
# started with is the program's own (no WebKit variables are set here).
# Note: PSS divides a shared page among every process mapping it, so other
# WebKit programs running at the same time make the figure smaller.
# Usage: widget_start_memory.sh TEQO_LEDRIX [SETTLE_S (default 600)]
set -euo pipefail
exe="$1"
settle="${2:-600}"
if [[ -z "${TEQO_BENCH_NETNS:-}" ]]; then
  TEQO_BENCH_NETNS=1 exec unshare -rn "$0" "$@"
fi
cfg="$(mktemp -d /tmp/teqo_bench_XXXXXX)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$cfg"
}
trap cleanup EXIT
printf '%s\n' '{"graphs":null,"group":"graphs","panel":null,"prefs":{"consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}}' >"$cfg/window.json"
export TEQO_CONFIG_DIR="$cfg" TEQO_TEST_FORBID_REAL_CONFIG=1 TEQO_UI_WATCHDOG_MS=600000
export TEQO_PATH_PROBE_TARGETS=127.0.0.1 XDG_RUNTIME_DIR="$cfg"
elapsed() { echo "($(date +%s%N) - $t0) / 1000000000" | bc -l; }
t0=$(date +%s%N)
"$exe" --no-probes --no-upnp --no-veltrac --sat-probe-host 127.0.0.1 >/dev/null 2>&1 &
pid=$!
painted=""
ready=""
for _ in $(seq 1 1200); do
  kill -0 "$pid" 2>/dev/null || { echo "the widget ended before its page was ready" >&2; exit 1; }
  if [[ -z "$painted" ]] && id="$(xwininfo -name "Teqo Ledrix" 2>/dev/null | awk '/Window id:/ { print $4 }')" &&
     [[ -n "$id" ]]; then
    # The page's panel is light; an unpainted window is black or transparent-black.
    mean="$(import -window "$id" -colorspace gray -format '%[fx:mean]' info: 2>/dev/null || echo 0)"
    if [[ "$(echo "$mean > 0.2" | bc -l)" == 1 ]]; then painted="$(elapsed)"; fi
  fi
  if [[ -z "$ready" ]] && grep -q "estimator starting" "$cfg/trace.txt" 2>/dev/null; then ready="$(elapsed)"; fi
  [[ -n "$painted" && -n "$ready" ]] && break
  sleep 0.02
done
[[ -n "$ready" ]] || { echo "the page never became ready" >&2; exit 1; }
[[ -n "$painted" ]] || { echo "the window never showed the page" >&2; exit 1; }
printf 'first painted frame: %.2f s after start\n' "$painted"
printf 'ui-ready: %.2f s after start\n' "$ready"
sleep "$settle"
tree() {
  local p="$1" c
  echo "$p"
  for c in $(pgrep -P "$p"); do tree "$c"; done
}
total=0
procs=()
for p in $(tree "$pid"); do
  kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
  [[ -n "$kb" ]] || continue
  procs+=("$p")
  printf '  %-16s %7d kB PSS\n' "$(cat "/proc/$p/comm")" "$kb"
  total=$((total + kb))
done
echo "  by mapping over the tree (kB PSS, the larger ones):"
for p in "${procs[@]}"; do cat "/proc/$p/smaps" 2>/dev/null || true; done | awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6); sub(/.*\//, "", name) }
  /^Pss:/ { pss[name] += $2 }
  END { for (n in pss) if (pss[n] >= 2048) printf "    %7d %s\n", pss[n], n }' | sort -rn
printf 'PSS total after %s s: %d MB\n' "$settle" $((total / 1024))
