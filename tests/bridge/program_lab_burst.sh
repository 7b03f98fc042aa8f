#!/usr/bin/env bash
# The real program's burst buttons in the line lab (run by
# tests/lab/widget_burst_test.cpp inside the client namespace, under xvfb-run with a
# 1024x768 screen): once the estimator's main loop runs, each named button is
# clicked on the screen in turn, and three screenshots are kept per press: before
# the click, during the burst (a band search or a ladder sweep runs a few
# seconds) and after its outcome reached the trace. The tx press keeps the names
# widget_burst_{before,during,after}.png, the rx press widget_rx_burst_*.png.
#
# Usage: program_lab_burst.sh TEQO_LEDRIX X_CLICK ARTIFACT_DIR SAT_PROBE_HOST FLOOD_HOST [tx|rx]...
#        (no direction: tx only)
# Environment: TEQO_CONFIG_DIR (with the terms accepted), TEQO_PATH_PROBE_TARGETS.
set -euo pipefail
exe="$1"
click="$2"
art="$3"
sat_host="$4"
flood_host="$5"
shift 5
presses=("$@")
[[ ${#presses[@]} -gt 0 ]] || presses=(tx)
cfg="${TEQO_CONFIG_DIR:?TEQO_CONFIG_DIR must name the data folder of the test}"

readonly START_WAIT_TENTHS=300     # the page starts the estimator within 30 s
readonly LOOP_WAIT_TENTHS=900      # the start-up probes end and the main loop runs within 90 s
readonly SETTLE_S=5                # the press verdicts are published once a second
readonly BURST_WAIT_TENTHS=200     # the click reaches the estimator within 20 s
readonly OUTCOME_WAIT_TENTHS=600   # the band search or the ladder sweep ends within 60 s
readonly RX_OPEN_WAIT_TENTHS=600   # a known seat's ladder sweep opens the rx button within 60 s
readonly QUIET_AFTER_S=12          # a burst's own traffic is told from other users' for 10 s after it
# The burst buttons in the 380 x 230 widget (CSS pixels at scale 1): their centres.
readonly TX_X=182 TX_Y=23
readonly RX_X=146 RX_Y=23

mkdir -p "$art"
rm -f "$art"/widget_burst_*.png "$art"/widget_rx_burst_*.png
"$exe" --sat-probe-host "$sat_host" --flood-host "$flood_host" >"$art/widget_burst.out" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' EXIT

fail() {
  echo "widget burst: $*" >&2
  cp "$cfg/trace.txt" "$art/widget_burst_trace.txt" 2>/dev/null || true
  exit 1
}

# wait_for PATTERN TENTHS: true once the trace has a line matching PATTERN.
wait_for() {
  for _ in $(seq 1 "$2"); do
    if grep -q "$1" "$cfg/trace.txt" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $1"
    sleep 0.1
  done
  return 1
}

wait_for "estimator starting" "$START_WAIT_TENTHS" || fail "the page never started the estimator"
wait_for "\] res: handles=" "$LOOP_WAIT_TENTHS" || fail "the estimator's main loop never started"
sleep "$SETTLE_S"

geometry="$(xwininfo -name "Teqo Ledrix")" || fail "no window named Teqo Ledrix"
win_x="$(awk '/Absolute upper-left X:/ { print $NF }' <<<"$geometry")"
win_y="$(awk '/Absolute upper-left Y:/ { print $NF }' <<<"$geometry")"

# count PATTERN: how many trace lines match it so far.
count() { grep -c "$1" "$cfg/trace.txt" 2>/dev/null || true; }

# wait_for_more PATTERN BEFORE TENTHS: true once more than BEFORE lines match PATTERN.
wait_for_more() {
  for _ in $(seq 1 "$3"); do
    if [[ $(count "$1") -gt $2 ]]; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $1"
    sleep 0.1
  done
  return 1
}

# press DIR: screenshots before, during and after a click on DIR's button.
press() {
  local dir="$1" x y stem started ended
  if [[ $dir == tx ]]; then
    x=$TX_X y=$TX_Y stem=widget_burst
    started="tx burst: band search at\|tx burst press ignored\|tx burst skipped"
    ended="tx burst MEASURED\|tx burst press ignored\|tx burst skipped\|tx burst: band search done"
  else
    x=$RX_X y=$RX_Y stem=widget_rx_burst
    started="rx burst: ladder sweep at\|rx burst press ignored\|rx burst skipped"
    ended="rx burst ballpark\|rx burst press ignored\|rx burst skipped\|rx burst: fresh ladder"
  fi
  local n_started n_ended
  n_started=$(count "$started")
  n_ended=$(count "$ended")
  import -window root "$art/$stem""_before.png"
  "$click" "$((win_x + x))" "$((win_y + y))" || fail "the click could not be made"
  wait_for_more "$started" "$n_started" "$BURST_WAIT_TENTHS" || fail "the $dir click never reached the estimator"
  import -window root "$art/$stem""_during.png"
  wait_for_more "$ended" "$n_ended" "$OUTCOME_WAIT_TENTHS" || fail "the $dir burst never ended"
  sleep 3
  import -window root "$art/$stem""_after.png"
}

pressed=0
for dir in "${presses[@]}"; do
  [[ $pressed -eq 0 ]] || sleep "$QUIET_AFTER_S"
  pressed=1
  case "$dir" in
    tx) ;;
    rx)
      # The rx button opens once the known seat's ladder is swept; the last word of the trace counts.
      for _ in $(seq 1 "$RX_OPEN_WAIT_TENTHS"); do
        if grep "rx burst button: " "$cfg/trace.txt" 2>/dev/null | tail -1 | grep -q "AVAILABLE"; then break; fi
        sleep 0.1
      done
      grep "rx burst button: " "$cfg/trace.txt" | tail -1 | grep -q "AVAILABLE" ||
        fail "the rx burst button never opened"
      ;;
    *) fail "unknown button $dir" ;;
  esac
  press "$dir"
done

trap - EXIT
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
cp "$cfg/trace.txt" "$art/widget_burst_trace.txt" 2>/dev/null || true
cp "$cfg/press_log.json" "$art/widget_burst_press_log.json" 2>/dev/null || true
[[ $rc -eq 0 ]] || fail "the program ended with $rc"
grep "tx burst\|rx burst" "$cfg/trace.txt" || true
echo "widget burst: clicked ${presses[*]}, screenshots before, during and after kept in $art"
