#!/usr/bin/env bash
# The real program in the line lab (run by tests/lab/widget_test.cpp inside the
# client namespace, under xvfb-run with a 1024x768 screen): the widget opens at its
# default place, the page starts the estimator, and its download readout must
# follow the line: "0.00" while idle, a live rate while the test runs a download
# (the test starts it once this script has written ARTIFACT_DIR/widget_lab.ready),
# and back to the idle level within a few seconds of the download's end (the
# test writes ARTIFACT_DIR/widget_lab.traffic_done when its transfer returned).
#
# The readout is watched through screenshots: a crop of the download row's value
# column (the number, the burst marker and the committed value under it), a crop
# of the number's leading digits, which keep showing "0." for any rate below
# 1 Mbit/s (the probes' own small traffic) and change only for a real download,
# and a crop of its first three characters ("0.0" below 0.1 Mbit/s), the idle
# level the readout must return to. Two idle crops must agree before the download
# starts, so a change can only come from the telemetry the page receives.
#
# Usage: program_lab_page.sh TEQO_LEDRIX ARTIFACT_DIR SAT_PROBE_HOST FLOOD_HOST
# Environment: TEQO_CONFIG_DIR (with the terms accepted), TEQO_PATH_PROBE_TARGETS.
set -euo pipefail
exe="$1"
art="$2"
sat_host="$3"
flood_host="$4"
cfg="${TEQO_CONFIG_DIR:?TEQO_CONFIG_DIR must name the data folder of the test}"

readonly START_WAIT_TENTHS=300     # the page starts the estimator within 30 s
readonly LOOP_WAIT_TENTHS=900      # the start-up probes end and the main loop runs within 90 s
readonly FIRST_SAMPLES_S=3         # a few samples reach the page before the idle picture
readonly IDLE_TRIES=20             # two equal idle crops, 0.5 s apart, within 10 s
readonly LIVE_WAIT_TRIES=120       # 60 s for the download to show (it starts on our signal)
readonly END_WAIT_TRIES=120        # 60 s for the test's transfer to return
readonly CLEAR_WAIT_TRIES=6        # 3 s after the transfer's end for the readout to be back at idle (a publication a second)
readonly POLL_S=0.5
readonly LIVE_MIN_PIXELS=60        # "39" in place of "0." changes about 260 pixels
# The download row's value column inside the 380 x 230 widget (device pixels at
# scale 1): right of the chart, below the title bar and the chart toggles; and the
# leading digits of its right-aligned number.
readonly CROP_X=290 CROP_Y=62 CROP_W=86 CROP_H=60
readonly LEAD_X=312 LEAD_Y=76 LEAD_W=30 LEAD_H=26
readonly LEVEL_X=312 LEVEL_Y=76 LEVEL_W=41 LEVEL_H=26

mkdir -p "$art"
rm -f "$art"/widget_lab.ready "$art"/widget_lab.traffic_done "$art"/widget_lab_*.png
"$exe" --sat-probe-host "$sat_host" --flood-host "$flood_host" >"$art/widget_lab.out" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' EXIT

fail() {
  echo "widget lab: $*" >&2
  cp "$cfg/trace.txt" "$art/widget_lab_trace.txt" 2>/dev/null || true
  exit 1
}

started=0
for _ in $(seq 1 "$START_WAIT_TENTHS"); do
  if grep -q "estimator starting" "$cfg/trace.txt" 2>/dev/null; then started=1; break; fi
  kill -0 "$pid" 2>/dev/null || fail "the program ended before the estimator started"
  sleep 0.1
done
[[ $started -eq 1 ]] || fail "the page never started the estimator"
# The start-up probes come first and publish no live rate (the page shows "—"
# until then); the idle picture is the main loop's, whose first pass writes the
# resource line.
looping=0
for _ in $(seq 1 "$LOOP_WAIT_TENTHS"); do
  if grep -q "\] res: handles=" "$cfg/trace.txt" 2>/dev/null; then looping=1; break; fi
  kill -0 "$pid" 2>/dev/null || fail "the program ended during its start-up"
  sleep 0.1
done
[[ $looping -eq 1 ]] || fail "the estimator's main loop never started"
sleep "$FIRST_SAMPLES_S"

geometry="$(xwininfo -name "Teqo Ledrix")" || fail "no window named Teqo Ledrix"
win_x="$(awk '/Absolute upper-left X:/ { print $NF }' <<<"$geometry")"
win_y="$(awk '/Absolute upper-left Y:/ { print $NF }' <<<"$geometry")"
crop="${CROP_W}x${CROP_H}+$((win_x + CROP_X))+$((win_y + CROP_Y))"
lead="${LEAD_W}x${LEAD_H}+$((win_x + LEAD_X))+$((win_y + LEAD_Y))"
level="${LEVEL_W}x${LEVEL_H}+$((win_x + LEVEL_X))+$((win_y + LEVEL_Y))"

# shot NAME: the whole screen as widget_lab_NAME.png and the three crops beside it.
shot() {
  import -window root "$art/widget_lab_$1.png"
  convert "$art/widget_lab_$1.png" -crop "$crop" +repage "$art/widget_lab_$1_readout.png"
  convert "$art/widget_lab_$1.png" -crop "$lead" +repage "$art/widget_lab_$1_lead.png"
  convert "$art/widget_lab_$1.png" -crop "$level" +repage "$art/widget_lab_$1_level.png"
}
# differing A B [readout|lead|level]: how many pixels of two crops differ.
differing() {
  local part="${3:-readout}"
  compare -metric AE "$art/widget_lab_$1_$part.png" "$art/widget_lab_$2_$part.png" null: 2>&1 || true
}

shot idle
idle_ok=0
for _ in $(seq 1 "$IDLE_TRIES"); do
  sleep "$POLL_S"
  shot check
  if [[ "$(differing idle check)" == "0" ]]; then idle_ok=1; break; fi
  mv "$art/widget_lab_check.png" "$art/widget_lab_idle.png"
  mv "$art/widget_lab_check_readout.png" "$art/widget_lab_idle_readout.png"
  mv "$art/widget_lab_check_lead.png" "$art/widget_lab_idle_lead.png"
  mv "$art/widget_lab_check_level.png" "$art/widget_lab_idle_level.png"
done
[[ $idle_ok -eq 1 ]] || fail "the idle readout never kept still"

touch "$art/widget_lab.ready"
live=0
for _ in $(seq 1 "$LIVE_WAIT_TRIES"); do
  sleep "$POLL_S"
  shot live
  changed="$(differing idle live lead)"
  if [[ "$changed" =~ ^[0-9]+$ && $changed -ge $LIVE_MIN_PIXELS ]]; then live=1; break; fi
done
[[ $live -eq 1 ]] || fail "the download never showed on the widget"

# Back to the idle level within a few seconds of the transfer's end: the first
# three characters read as they did while idle.
ended=0
for _ in $(seq 1 "$END_WAIT_TRIES"); do
  if [[ -e "$art/widget_lab.traffic_done" ]]; then ended=1; break; fi
  sleep "$POLL_S"
done
[[ $ended -eq 1 ]] || fail "the test's transfer never ended"
cleared=0
for try in $(seq 1 "$CLEAR_WAIT_TRIES"); do
  sleep "$POLL_S"
  shot after
  if [[ "$(differing idle after level)" == "0" ]]; then cleared=$try; break; fi
done
[[ $cleared -ge 1 ]] || fail "the readout was not back at the idle level within $((CLEAR_WAIT_TRIES / 2)) s of the transfer's end"

trap - EXIT
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
cp "$cfg/trace.txt" "$art/widget_lab_trace.txt" 2>/dev/null || true
[[ $rc -eq 0 ]] || fail "the program ended with $rc"
rm -f "$art"/widget_lab_check*.png
echo "widget lab: the live download showed ($changed pixels of the leading digits changed) and was back at idle $(echo "$cleared * $POLL_S" | bc) s after the transfer's end"
