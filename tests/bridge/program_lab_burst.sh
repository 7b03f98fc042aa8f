#!/usr/bin/env bash
# The real program's tx burst button in the line lab (run by
# tests/lab/widget_burst_test.cpp inside the client namespace, under xvfb-run with a
# 1024x768 screen): once the estimator's main loop runs, the button is clicked on
# the screen, and three screenshots are kept: before the click, during the burst
# (the band search runs a few seconds) and after its outcome reached the trace.
#
# Usage: program_lab_burst.sh TEQO_LEDRIX X_CLICK ARTIFACT_DIR SAT_PROBE_HOST FLOOD_HOST
# Environment: TEQO_CONFIG_DIR (with the terms accepted), TEQO_PATH_PROBE_TARGETS.
set -euo pipefail
exe="$1"
click="$2"
art="$3"
sat_host="$4"
flood_host="$5"
cfg="${TEQO_CONFIG_DIR:?TEQO_CONFIG_DIR must name the data folder of the test}"

readonly START_WAIT_TENTHS=300     # the page starts the estimator within 30 s
readonly LOOP_WAIT_TENTHS=900      # the start-up probes end and the main loop runs within 90 s
readonly SETTLE_S=5                # the press verdicts are published once a second
readonly BURST_WAIT_TENTHS=200     # the click reaches the estimator within 20 s
readonly OUTCOME_WAIT_TENTHS=600   # the band search ends within 60 s
# The tx burst button in the 380 x 230 widget (CSS pixels at scale 1): its centre.
readonly TX_X=182 TX_Y=23

mkdir -p "$art"
rm -f "$art"/widget_burst_*.png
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

import -window root "$art/widget_burst_before.png"
"$click" "$((win_x + TX_X))" "$((win_y + TX_Y))" || fail "the click could not be made"
wait_for "tx burst: band search at\|tx burst press ignored\|tx burst skipped" "$BURST_WAIT_TENTHS" ||
  fail "the click never reached the estimator"
import -window root "$art/widget_burst_during.png"
wait_for "tx burst MEASURED\|tx burst press ignored\|tx burst skipped\|tx burst: band search done" "$OUTCOME_WAIT_TENTHS" ||
  fail "the burst never ended"
sleep 3
import -window root "$art/widget_burst_after.png"

trap - EXIT
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
cp "$cfg/trace.txt" "$art/widget_burst_trace.txt" 2>/dev/null || true
cp "$cfg/press_log.json" "$art/widget_burst_press_log.json" 2>/dev/null || true
[[ $rc -eq 0 ]] || fail "the program ended with $rc"
grep "tx burst" "$cfg/trace.txt" || true
echo "widget burst: clicked, screenshots before, during and after kept in $art"
