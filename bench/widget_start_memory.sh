#!/usr/bin/env bash
# Start time and memory of the widget with its web processes, under a display
# (run through xvfb-run). Reports the seconds from exec to the page's "ui-ready"
# (the trace's "estimator starting", written when the loaded page starts the
# estimator) and, after SETTLE_S seconds of live telemetry, the sum of PSS from
# /proc/PID/smaps_rollup over the program's process tree.
# Probes stay off and every target is loopback: nothing leaves this machine.
# Usage: widget_start_memory.sh TEQO_LEDRIX [SETTLE_S (default 600)]
set -euo pipefail
exe="$1"
settle="${2:-600}"
cfg="$(mktemp -d /tmp/teqo_bench_XXXXXX)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$cfg"
}
trap cleanup EXIT
printf '%s\n' '{"graphs":null,"group":"graphs","panel":null,"prefs":{"consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}}' >"$cfg/window.json"
export TEQO_CONFIG_DIR="$cfg" TEQO_TEST_FORBID_REAL_CONFIG=1 TEQO_UI_WATCHDOG_MS=600000
export TEQO_PATH_PROBE_TARGETS=127.0.0.1 WEBKIT_DISABLE_DMABUF_RENDERER=1
t0=$(date +%s%N)
"$exe" --no-probes --no-upnp --no-veltrac --sat-probe-host 127.0.0.1 >/dev/null 2>&1 &
pid=$!
ready=""
for _ in $(seq 1 600); do
  if grep -q "estimator starting" "$cfg/trace.txt" 2>/dev/null; then ready=$(date +%s%N); break; fi
  kill -0 "$pid" 2>/dev/null || { echo "the widget ended before its page was ready" >&2; exit 1; }
  sleep 0.05
done
[[ -n "$ready" ]] || { echo "the page never became ready" >&2; exit 1; }
printf 'ui-ready: %.2f s after start\n' "$(echo "($ready - $t0) / 1000000000" | bc -l)"
sleep "$settle"
tree() {
  local p="$1" c
  echo "$p"
  for c in $(pgrep -P "$p"); do tree "$c"; done
}
total=0
for p in $(tree "$pid"); do
  kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
  [[ -n "$kb" ]] || continue
  printf '  %-16s %7d kB PSS\n' "$(cat "/proc/$p/comm")" "$kb"
  total=$((total + kb))
done
printf 'PSS total after %s s: %d MB\n' "$settle" $((total / 1024))
