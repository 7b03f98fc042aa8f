#!/usr/bin/env bash
# Start time, memory and idle CPU of the widget with its web processes, under a
# display (run through xvfb-run). Reports the seconds from exec to the first
# painted frame (the window shows the page: its pixels are no longer uniformly
# dark) and to the page's "ui-ready" (the trace's "estimator starting", written
# when the loaded page starts the estimator); then, at each checkpoint up to
# SETTLE_S seconds of live telemetry, the PSS from /proc/PID/smaps_rollup of each
# process of the program's tree (host, web process, network process) and their
# sum; at the end the libraries and anonymous memory that make it up, and the
# CPU the whole tree used over the last CPU_S seconds (in % of one core).
# Goals: first frame <= 1 s, tree <= 150 MB PSS, idle CPU <= 1 % of a core; each
# line says "ok" or "MISSED".
# The widget runs in a network namespace of its own (unshare -rn) with probes
# off and every target loopback: nothing leaves it. The environment it is
# started with is the program's own (no WebKit variables are set here).
# Note: PSS divides a shared page among every process mapping it, so other
# WebKit programs running at the same time make the figure smaller; a loaded
# machine makes the times and the CPU figure larger.
# Usage: widget_start_memory.sh TEQO_LEDRIX [SETTLE_S (default 600)] [CPU_S (default 60)]
set -euo pipefail
exe="$1"
settle="${2:-600}"
cpu_window="${3:-60}"
(( cpu_window < settle )) || cpu_window=$((settle / 2))
(( cpu_window > 0 )) || cpu_window=1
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
verdict() { [[ "$(echo "$1 <= $2" | bc -l)" == 1 ]] && echo ok || echo MISSED; }
printf 'first painted frame: %.2f s after start (goal <= 1 s: %s)\n' "$painted" "$(verdict "$painted" 1)"
printf 'ui-ready: %.2f s after start\n' "$ready"
t_ready=$(date +%s)
tree() {
  local p="$1" c
  echo "$p"
  for c in $(pgrep -P "$p"); do tree "$c"; done
}
# PSS of each process of the tree and the sum (kB in $total).
pss_report() {
  total=0
  procs=()
  local p kb
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [[ -n "$kb" ]] || continue
    procs+=("$p")
    printf '  %-16s %7d kB PSS\n' "$(cat "/proc/$p/comm")" "$kb"
    total=$((total + kb))
  done
}
# CPU seconds (user + system, in clock ticks) the tree has used so far.
cpu_ticks() {
  local p sum=0 t
  for p in $(tree "$pid"); do
    t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}
checkpoints=()
for c in 30 120 300; do (( c < settle )) && checkpoints+=("$c"); done
checkpoints+=("$settle")
cpu_from=""
for c in "${checkpoints[@]}"; do
  cpu_at=$((settle - cpu_window))
  if [[ -z "$cpu_from" ]] && (( cpu_at < c )); then
    wait_s=$((t_ready + cpu_at - $(date +%s)))
    (( wait_s > 0 )) && sleep "$wait_s"
    cpu_from=$(cpu_ticks)
    cpu_t0=$(date +%s%N)
  fi
  wait_s=$((t_ready + c - $(date +%s)))
  (( wait_s > 0 )) && sleep "$wait_s"
  kill -0 "$pid" 2>/dev/null || { echo "the widget ended before ${c} s" >&2; exit 1; }
  if (( c == settle )) && [[ -n "$cpu_from" ]]; then
    cpu_to=$(cpu_ticks)
    cpu_s=$(echo "($(date +%s%N) - $cpu_t0) / 1000000000" | bc -l)
  fi
  echo "after ${c} s:"
  pss_report
  (( c == settle )) || printf 'PSS total after %s s: %d MB\n' "$c" $((total / 1024))
done
echo "  by mapping over the tree (kB PSS, the larger ones):"
for p in "${procs[@]}"; do cat "/proc/$p/smaps" 2>/dev/null || true; done | awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6); sub(/.*\//, "", name) }
  /^Pss:/ { pss[name] += $2 }
  END { for (n in pss) if (pss[n] >= 2048) printf "    %7d %s\n", pss[n], n }' | sort -rn
printf 'PSS total after %s s: %d MB (goal <= 150 MB: %s)\n' "$settle" $((total / 1024)) "$(verdict $((total / 1024)) 150)"
hz=$(getconf CLK_TCK)
cpu_pct=$(echo "($cpu_to - $cpu_from) * 100 / $hz / $cpu_s" | bc -l)
printf 'idle CPU of the tree over the last %.0f s: %.2f %% of a core (goal <= 1 %%: %s)\n' "$cpu_s" "$cpu_pct" \
  "$(verdict "$cpu_pct" 1)"
