#!/usr/bin/env bash
# The real program's burst buttons in the line lab (run by
# tests/lab/widget_burst_test.cpp inside the client namespace, under xvfb-run with a
# 1024x768 screen): once the estimator's main loop runs, each named button is
# clicked on the screen in turn, and three screenshots are kept per press: before
# the click, during the burst (a band search or a ladder sweep runs a few
# seconds) and after its outcome reached the trace. The tx press keeps the names
# widget_burst_{before,during,after}.png, the rx press widget_rx_burst_*.png; a
# run that fails keeps widget_burst_failed.png.
#
# A click is made the way a user would make it on a busy machine: on the mapped
# window at its settled place, once the page has drawn the button pressable (a
# disabled button is drawn at reduced opacity and ignores clicks, a running
# burst tints it); if the estimator has not answered the press in the trace
# within a few seconds, the button is clicked again once it shows pressable, a
# bounded number of times. A press the page passed on is answered once: the
# page holds the button busy until the burst is reported, and the estimator
# refuses a press while a burst runs, so a repeated click never runs a second
# burst.
#
# The page must be in its light theme (the test writes it into the preferences):
# the pressable look is told by the icon's dark strokes on the light button.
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
readonly WINDOW_WAIT_TENTHS=300    # the window is mapped at a settled place within 30 s
readonly ENABLED_WAIT_TENTHS=900   # the page draws the button pressable within 90 s
readonly CLICK_WAIT_TENTHS=120     # the estimator answers a press it got within 12 s
readonly CLICK_TRIES=4             # clicks on a button before the press counts as lost
readonly OUTCOME_WAIT_TENTHS=600   # the band search or the ladder sweep ends within 60 s
readonly RX_OPEN_WAIT_TENTHS=600   # a known seat's ladder sweep opens the rx button within 60 s
readonly QUIET_AFTER_S=12          # a burst's own traffic is told from other users' for 10 s after it
# The burst buttons in the 380 x 230 widget (CSS pixels at scale 1): their
# centres. Each button is 30 x 22 (rx from x 120, tx from x 154, both from y 12),
# so a click there has a margin of 15 pixels sideways.
readonly TX_X=169 TX_Y=23
readonly RX_X=135 RX_Y=23
# The look of a button, from a 24 x 14 patch around its centre: pressable when
# its darkest pixel (the spark icon in the text colour, about 40 of 255 drawn at
# full opacity, about 150 at the disabled opacity) is darker than DARK_MAX and
# its most frequent colour (the button face) is a neutral grey, not the tint of
# a running burst (a tinted face differs by 26 or more between its channels, a
# plain or hovered face by at most 11).
readonly DARK_MAX=100
readonly FACE_TINT_MAX=18

mkdir -p "$art"
rm -f "$art"/widget_burst_*.png "$art"/widget_rx_burst_*.png "$art/widget_burst_notes.txt"
scratch="$(mktemp -d)"
# The data folder's trace already holds the lines of earlier runs (the seat was
# made by the console driver, which traces the same start-up lines): only the
# lines written after this start count.
since=0
[[ -f "$cfg/trace.txt" ]] && since=$(wc -l <"$cfg/trace.txt")
"$exe" --sat-probe-host "$sat_host" --flood-host "$flood_host" >"$art/widget_burst.out" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

# note TEXT: a line on stderr and in widget_burst_notes.txt beside the screenshots.
note() { echo "widget burst: $*" | tee -a "$art/widget_burst_notes.txt" >&2; }

fail() {
  note "$*"
  import -window root "$art/widget_burst_failed.png" 2>/dev/null || true
  cp "$cfg/trace.txt" "$art/widget_burst_trace.txt" 2>/dev/null || true
  exit 1
}

# run_trace: the trace lines written since this start (the whole trace if it
# was started afresh meanwhile).
run_trace() {
  local n=0
  [[ -f "$cfg/trace.txt" ]] || return 0
  n=$(wc -l <"$cfg/trace.txt")
  if ((n < since)); then cat "$cfg/trace.txt"; else tail -n "+$((since + 1))" "$cfg/trace.txt"; fi
}

# count PATTERN: how many lines of this run's trace match it so far.
count() { run_trace | grep -c "$1" || true; }

# wait_for PATTERN TENTHS: true once this run's trace has a line matching PATTERN.
wait_for() { wait_for_more "$1" 0 "$2"; }

# wait_for_more PATTERN BEFORE TENTHS: true once more than BEFORE lines match PATTERN.
wait_for_more() {
  for _ in $(seq 1 "$3"); do
    if [[ $(count "$1") -gt $2 ]]; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $1"
    sleep 0.1
  done
  return 1
}

wait_for "estimator starting" "$START_WAIT_TENTHS" || fail "the page never started the estimator"
wait_for "\] res: handles=" "$LOOP_WAIT_TENTHS" || fail "the estimator's main loop never started"

# window_place: "X Y W H" of the viewable window named Teqo Ledrix, nothing while there is none.
window_place() {
  local id info
  for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Teqo Ledrix"/ { print $1 }'); do
    info="$(xwininfo -id "$id" 2>/dev/null)" || continue
    grep -q "Map State: IsViewable" <<<"$info" || continue
    awk '/Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
         /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }' <<<"$info"
    return 0
  done
}

# settle_window: sets win_x and win_y once the window is viewable and has kept its
# place and size for half a second.
settle_window() {
  local last="" now
  for _ in $(seq 1 $((WINDOW_WAIT_TENTHS / 5))); do
    now="$(window_place)"
    if [[ -n $now && $now == "$last" ]]; then
      read -r win_x win_y _ <<<"$now"
      return 0
    fi
    last="$now"
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for its window"
    sleep 0.5
  done
  fail "the window never settled (last seen: ${last:-not viewable})"
}


# button_look X Y: "pressable", "tinted" (a burst runs) or "dim" (disabled or
# not drawn yet) for the button centred on the screen point (X, Y).
button_look() {
  local patch="$scratch/button.png" dark face
  import -window root -crop "24x14+$(($1 - 12))+$(($2 - 7))" +repage "$patch" 2>/dev/null || { echo dim; return; }
  dark="$(convert "$patch" -colorspace Gray -format '%[fx:int(255*minima+0.5)]' info: 2>/dev/null)" || { echo dim; return; }
  face="$(convert "$patch" -depth 8 -format %c histogram:info:- 2>/dev/null |
    sort -rn | head -1 | sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p')"
  local r g b
  read -r r g b <<<"$face"
  [[ -n $b ]] || { echo dim; return; }
  local hi=$r lo=$r
  for c in $g $b; do
    if ((c > hi)); then hi=$c; fi
    if ((c < lo)); then lo=$c; fi
  done
  if ((hi - lo > FACE_TINT_MAX)); then
    echo tinted
  elif ((dark <= DARK_MAX)); then
    echo pressable
  else
    echo dim
  fi
}

# wait_pressable X Y STARTED BEFORE: true once the button at (X, Y) is drawn
# pressable; false if the press was answered meanwhile (more than BEFORE lines
# match STARTED). Fails after its wait.
wait_pressable() {
  local look=""
  for _ in $(seq 1 $((ENABLED_WAIT_TENTHS / 5))); do
    if [[ $(count "$3") -gt $4 ]]; then return 1; fi
    look="$(button_look "$1" "$2")"
    [[ $look == pressable ]] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for a pressable button"
    sleep 0.5
  done
  fail "the button at $1,$2 never showed pressable (last look: $look)"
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
  settle_window
  x=$((win_x + x)) y=$((win_y + y))
  note "window at $win_x,$win_y, $dir button at $x,$y"
  local try answered=0
  for try in $(seq 1 "$CLICK_TRIES"); do
    if ! wait_pressable "$x" "$y" "$started" "$n_started"; then
      answered=1
      note "$dir press answered before click $try"
      break
    fi
    [[ $try -gt 1 ]] || import -window root "$art/$stem""_before.png"
    "$click" "$x" "$y" || fail "the click could not be made"
    if wait_for_more "$started" "$n_started" "$CLICK_WAIT_TENTHS"; then
      answered=1
      note "$dir click $try answered"
      break
    fi
    note "$dir click $try got no answer from the estimator"
  done
  [[ $answered -eq 1 ]] || fail "the $dir click never reached the estimator ($CLICK_TRIES clicks)"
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
        if run_trace | grep "rx burst button: " | tail -1 | grep -q "AVAILABLE"; then break; fi
        sleep 0.1
      done
      run_trace | grep "rx burst button: " | tail -1 | grep -q "AVAILABLE" ||
        fail "the rx burst button never opened"
      ;;
    *) fail "unknown button $dir" ;;
  esac
  press "$dir"
done

trap - EXIT
rm -rf "$scratch"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
cp "$cfg/trace.txt" "$art/widget_burst_trace.txt" 2>/dev/null || true
cp "$cfg/press_log.json" "$art/widget_burst_press_log.json" 2>/dev/null || true
[[ $rc -eq 0 ]] || fail "the program ended with $rc"
run_trace | grep "tx burst\|rx burst" || true
echo "widget burst: clicked ${presses[*]}, screenshots before, during and after kept in $art"
