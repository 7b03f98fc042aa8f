#!/usr/bin/env bash
# Start time, memory and idle CPU of the widget with its web processes, under a
# display (run through xvfb-run), shown and then hidden. Reports the seconds
# from exec to the first painted frame (the window shows the page: its pixels
# are no longer uniformly dark) and to the page's "ui-ready" (the trace's
# "estimator starting", written when the loaded page starts the estimator);
# then, at each checkpoint up to SETTLE_S seconds of live telemetry with the
# window shown, the PSS from /proc/PID/smaps_rollup of each process of the
# program's tree (host, web process, network process) and their sum, the
# libraries and anonymous memory that make it up, and the CPU the whole tree
# used over the last CPU_S seconds (in % of one core).
# Then the window is minimised (openbox is started for that, and wmctrl asks
# it, as a taskbar would; without them this part is skipped) for HIDDEN_S
# seconds: the same figures once more at the end (the widget lets its web
# processes go after two minutes hidden), and the seconds from asking the
# window back to its first painted frame with the page restored.
# Goals: first frame <= 1 s; shown: tree <= 150 MB PSS and idle CPU <= 1 % of a
# core; hidden: tree <= 60 MB PSS and idle CPU near 0 (<= 0.1 %); each line
# says "ok" or "MISSED".
# The widget runs in a network namespace of its own (unshare -rn) with probes
# off and every target loopback: nothing leaves it. The environment it is
# started with is the program's own (no WebKit variables are set here).
# Note: PSS divides a shared page among every process mapping it, so other
# WebKit programs running at the same time make the figure smaller; a loaded
# machine makes the times and the CPU figure larger.
# Usage: widget_start_memory.sh TEQO_LEDRIX [SETTLE_S (default 600)] [CPU_S (default 60)] [HIDDEN_S (default 240)]
set -euo pipefail
exe="$1"
settle="${2:-600}"
cpu_window="${3:-60}"
hidden="${4:-240}"
(( cpu_window < settle )) || cpu_window=$((settle / 2))
(( cpu_window > 0 )) || cpu_window=1
hidden_cpu_window=$cpu_window
(( hidden_cpu_window < hidden )) || hidden_cpu_window=$((hidden / 2))
(( hidden_cpu_window > 0 )) || hidden_cpu_window=1
if [[ -z "${TEQO_BENCH_NETNS:-}" ]]; then
  TEQO_BENCH_NETNS=1 exec unshare -rn "$0" "$@"
fi
cfg="$(mktemp -d /tmp/teqo_bench_XXXXXX)"
pid=""
wm=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [[ -n "$wm" ]] && kill -TERM "$wm" 2>/dev/null && wait "$wm" 2>/dev/null || true
  rm -rf "$cfg"
}
trap cleanup EXIT
printf '%s\n' '{"graphs":null,"group":"graphs","panel":null,"prefs":{"consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}}' >"$cfg/window.json"
export TEQO_CONFIG_DIR="$cfg" TEQO_TEST_FORBID_REAL_CONFIG=1 TEQO_UI_WATCHDOG_MS=600000
# The survey takes no loopback; this benchmark-range address has no route here.
export TEQO_PATH_PROBE_TARGETS=198.18.0.1 XDG_RUNTIME_DIR="$cfg"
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
# PSS of each process of the tree and the sum (kB in $total); then the tree's
# RSS and how many WebKit processes outside the tree share its libraries (with
# any, the PSS is smaller than the widget alone would hold).
pss_report() {
  total=0
  procs=()
  local p kb rss=0 others
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [[ -n "$kb" ]] || continue
    procs+=("$p")
    printf '  %-16s %7d kB PSS\n' "$(cat "/proc/$p/comm")" "$kb"
    total=$((total + kb))
    rss=$((rss + $(awk '/^Rss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  others=$(pgrep -c '^WebKit' || true)
  others=$((others - ${#procs[@]} + 1))
  (( others > 0 )) || others=0
  printf '  tree RSS %d MB; other WebKit processes on the machine: %d\n' $((rss / 1024)) "$others"
}
# CPU ticks of every thread of the tree, one "process/thread/tid ticks" line each;
# a process's main thread is marked "(main)" (the estimator's threads carry the
# program's name too).
thread_ticks() {
  local p t
  for p in $(tree "$pid"); do
    for t in /proc/"$p"/task/*; do
      [[ -r "$t/stat" ]] || continue
      # The thread's name sits in parentheses and may hold blanks; the fields after it are counted from there.
      awk -v proc="$(cat "/proc/$p/comm" 2>/dev/null)" -v pid="$p" -v tid="${t##*/}" '{
        line = $0; lp = index(line, "("); rp = 0
        for (i = length(line); i > 0; i--) if (substr(line, i, 1) == ")") { rp = i; break }
        name = substr(line, lp + 1, rp - lp - 1); gsub(/ /, "_", name)
        if (tid == pid) name = name "(main)"
        split(substr(line, rp + 2), f, " ")
        print proc "/" name "/" tid, f[12] + f[13] }' "$t/stat" 2>/dev/null || true
    done
  done
}
# CPU of the tree between two thread_ticks snapshots ($1, $2) over $3 seconds, in
# % of one core: the threads alive at both ends (a process that ended between
# them, the web process let go while hidden, counts for nothing).
tree_cpu_pct() {
  awk -v hz="$(getconf CLK_TCK)" -v secs="$3" 'NR == FNR { before[$1] = $2; next }
    ($1 in before) && $2 > before[$1] { sum += $2 - before[$1] }
    END { printf "%.4f", sum * 100 / hz / secs }' "$1" "$2"
}
# Which threads used the CPU between two thread_ticks snapshots ($1, $2) over $3 seconds.
thread_report() {
  awk -v hz="$(getconf CLK_TCK)" -v secs="$3" 'NR == FNR { before[$1] = $2; next }
    { d = $2 - before[$1]; if (d > 0) { key = $1; sub(/\/[0-9]+$/, "", key); use[key] += d } }
    END { for (k in use) printf "    %6.2f %% %s\n", use[k] * 100 / hz / secs, k }' "$1" "$2" | sort -rn | head -12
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
    cpu_from=1
    thread_ticks >"$cfg/threads_from"
    cpu_t0=$(date +%s%N)
  fi
  wait_s=$((t_ready + c - $(date +%s)))
  (( wait_s > 0 )) && sleep "$wait_s"
  kill -0 "$pid" 2>/dev/null || { echo "the widget ended before ${c} s" >&2; exit 1; }
  if (( c == settle )) && [[ -n "$cpu_from" ]]; then
    thread_ticks >"$cfg/threads_to"
    cpu_s=$(echo "($(date +%s%N) - $cpu_t0) / 1000000000" | bc -l)
  fi
  echo "after ${c} s:"
  pss_report
  (( c == settle )) || printf 'PSS total after %s s: %d MB\n' "$c" $((total / 1024))
done
mappings() {
  echo "  by mapping over the tree (kB PSS, the larger ones):"
  for p in "${procs[@]}"; do cat "/proc/$p/smaps" 2>/dev/null || true; done | awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6); sub(/.*\//, "", name) }
    /^Pss:/ { pss[name] += $2 }
    END { for (n in pss) if (pss[n] >= 2048) printf "    %7d %s\n", pss[n], n }' | sort -rn
}
mappings
printf 'shown: PSS total after %s s: %d MB (goal <= 150 MB: %s)\n' "$settle" $((total / 1024)) "$(verdict $((total / 1024)) 150)"
cpu_pct=$(tree_cpu_pct "$cfg/threads_from" "$cfg/threads_to" "$cpu_s")
printf 'shown: idle CPU of the tree over the last %.0f s: %.2f %% of a core (goal <= 1 %%: %s)\n' "$cpu_s" "$cpu_pct" \
  "$(verdict "$cpu_pct" 1)"
echo "  by thread (process/thread):"
thread_report "$cfg/threads_from" "$cfg/threads_to" "$cpu_s"

# ---- hidden: minimised through a window manager, as a taskbar would ----
if ! command -v openbox >/dev/null 2>&1 || ! command -v wmctrl >/dev/null 2>&1; then
  echo "hidden: skipped (needs openbox and wmctrl to minimise the window)"
  exit 0
fi
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
id="$(xwininfo -name "Teqo Ledrix" 2>/dev/null | awk '/Window id:/ { print $4 }')"
map_state() { xwininfo -id "$id" 2>/dev/null | awk '/Map State:/ { print $3 }'; }
wmctrl -i -r "$id" -b add,hidden
t_hidden=$(date +%s)
for _ in $(seq 1 100); do [[ "$(map_state)" != IsViewable ]] && break; sleep 0.05; done
[[ "$(map_state)" != IsViewable ]] || { echo "the window did not minimise" >&2; exit 1; }
wait_s=$((t_hidden + hidden - hidden_cpu_window - $(date +%s)))
(( wait_s > 0 )) && sleep "$wait_s"
thread_ticks >"$cfg/threads_from"
cpu_t0=$(date +%s%N)
sleep "$hidden_cpu_window"
thread_ticks >"$cfg/threads_to"
cpu_s=$(echo "($(date +%s%N) - $cpu_t0) / 1000000000" | bc -l)
kill -0 "$pid" 2>/dev/null || { echo "the widget ended while hidden" >&2; exit 1; }
echo "after ${hidden} s minimised:"
pss_report
mappings
if grep -q "web view released" "$cfg/trace.txt" 2>/dev/null; then echo "  (the web view was released while hidden)"; fi
printf 'hidden: PSS total after %s s: %d MB (goal <= 60 MB: %s)\n' "$hidden" $((total / 1024)) "$(verdict $((total / 1024)) 60)"
cpu_pct=$(tree_cpu_pct "$cfg/threads_from" "$cfg/threads_to" "$cpu_s")
printf 'hidden: idle CPU of the tree over the last %.0f s: %.2f %% of a core (goal near 0, <= 0.1 %%: %s)\n' "$cpu_s" \
  "$cpu_pct" "$(verdict "$cpu_pct" 0.1)"
echo "  by thread (process/thread):"
thread_report "$cfg/threads_from" "$cfg/threads_to" "$cpu_s"

# ---- shown again: the page comes back with its charts ----
t0=$(date +%s%N)
wmctrl -i -r "$id" -b remove,hidden
wmctrl -i -a "$id" 2>/dev/null || true
back=""
for _ in $(seq 1 300); do
  if [[ "$(map_state)" == IsViewable ]]; then
    mean="$(import -window "$id" -colorspace gray -format '%[fx:mean]' info: 2>/dev/null || echo 0)"
    if [[ "$(echo "$mean > 0.2" | bc -l)" == 1 ]]; then back="$(elapsed)"; break; fi
  fi
  sleep 0.02
done
[[ -n "$back" ]] || { echo "the window never showed the page again" >&2; exit 1; }
printf 'shown again: first painted frame %.2f s after asking for the window\n' "$back"
