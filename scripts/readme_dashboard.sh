#!/usr/bin/env bash
# The README's dashboard picture from the real program: the widget runs in the
# line lab's client namespace under a virtual display, with a data folder of its
# own (the terms accepted, the light theme) and every probe target on a lab
# address; a few downloads and uploads cross the shaped line, and once the last
# has been read the widget's window is screenshotted as it stands: the line
# values the program measured, its newest readings, the charts of those minutes.
#
# Root, and the lab's tools (scripts/deps.sh). The lab instance is the caller's
# (TQLX_LAB_INSTANCE, TQLX_LAB_RUN); it is brought up with PROFILE and taken
# down at the end.
# Usage: scripts/readme_dashboard.sh [BUILD_DIR (default build)] [OUT (default BUILD_DIR/artifacts/dashboard-lab.png)]
# Environment: README_DASHBOARD_PROFILE (default home-40-8); README_DASHBOARD_DISPLAY, the
# virtual display's number (default: the first free one).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly START_WAIT_TENTHS=300     # the page starts the estimator within 30 s
readonly LOOP_WAIT_TENTHS=900      # the start-up probes end and the main loop runs within 90 s
readonly READY_WAIT_S=150          # the widget is up and idle within 150 s
readonly TRAFFIC_WAIT_S=300        # the transfers below end within 5 minutes
readonly TRANSFER_S=8              # each transfer: long enough to fill the line for several seconds
readonly BETWEEN_S=15              # quiet between transfers: each is read on its own
readonly SETTLE_S=6                # the last reading reaches the page before the picture

# inside EXE SCRATCH OUT SAT_HOST FLOOD_HOST: run under xvfb-run in the client
# namespace; starts the widget, says when it is idle, and takes the picture
# once the transfers are done.
inside() {
  local exe="$1" scratch="$2" out="$3" sat="$4" flood="$5" pid id
  local cfg="$TEQO_CONFIG_DIR"
  "$exe" --sat-probe-host "$sat" --flood-host "$flood" >"$scratch/widget.out" 2>&1 &
  pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null || true' EXIT
  fail() {
    echo "readme_dashboard: $*" >&2
    cp "$cfg/trace.txt" "$scratch/trace.txt" 2>/dev/null || true
    exit 1
  }
  wait_trace() { # PATTERN TENTHS
    for _ in $(seq 1 "$2"); do
      grep -q "$1" "$cfg/trace.txt" 2>/dev/null && return 0
      kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $1"
      sleep 0.1
    done
    fail "never seen in the trace: $1"
  }
  wait_trace "estimator starting" "$START_WAIT_TENTHS"
  wait_trace "\] res: handles=" "$LOOP_WAIT_TENTHS"
  touch "$scratch/ready"
  for _ in $(seq 1 "$TRAFFIC_WAIT_S"); do
    [[ -f "$scratch/traffic_done" ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended during the transfers"
    sleep 1
  done
  [[ -f "$scratch/traffic_done" ]] || fail "the transfers never ended"
  sleep "$SETTLE_S"
  id="$(xwininfo -root -tree | awk '/"Teqo Ledrix": \("teqo_ledrix" / { print $1; exit }')"
  [[ -n "$id" ]] || fail "no widget window"
  import -window "$id" "$out" || fail "the screenshot could not be taken"
  cp "$cfg/trace.txt" "$scratch/trace.txt" 2>/dev/null || true
  trap - EXIT
  kill -TERM "$pid"
  wait "$pid" || true
}

if [[ "${1:-}" == "--inside" ]]; then
  shift
  inside "$@"
  exit 0
fi

build="${1:-build}"
exe="$PWD/$build/host/teqo_ledrix"
out="${2:-$build/artifacts/dashboard-lab.png}"
[[ "$out" == /* ]] || out="$PWD/$out"
profile="${README_DASHBOARD_PROFILE:-home-40-8}"
display_args=(-a)
[[ -z "${README_DASHBOARD_DISPLAY:-}" ]] || display_args=(-n "$README_DASHBOARD_DISPLAY")
[[ $(id -u) -eq 0 ]] || { echo "readme_dashboard: needs root (the line lab)" >&2; exit 1; }
[[ -x "$exe" ]] || { echo "readme_dashboard: no $exe (cmake --build $build --target teqo_ledrix)" >&2; exit 1; }
for tool in xvfb-run xwininfo import iperf3; do
  command -v "$tool" >/dev/null || { echo "readme_dashboard: $tool is not installed" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"

lab=tools/lab/lab.sh
scratch="$(mktemp -d)"
inner=""
cleanup() {
  [[ -z "$inner" ]] || kill -TERM "$inner" 2>/dev/null || true
  [[ -z "$inner" ]] || wait "$inner" 2>/dev/null || true
  "$lab" down >/dev/null 2>&1 || true
  # The trace beside the picture: what each transfer read and what the line took.
  cp "$scratch/config/trace.txt" "${out%.png}.trace.txt" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

"$lab" up --profile "$profile" >/dev/null
server="$("$lab" addr server)"
isp="$("$lab" addr isp)"
sink="$("$lab" addr sink)"

# A data folder and a runtime folder of its own: nothing of the user's, and no
# other widget answers for this one.
mkdir -p "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
printf '%s\n' '{"graphs":null,"group":"graphs","panel":null,"prefs":{"theme":"light","consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}}' \
  >"$scratch/config/window.json"

"$lab" exec client env TEQO_CONFIG_DIR="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  TEQO_PATH_PROBE_TARGETS="$server,$isp" WEBKIT_DISABLE_DMABUF_RENDERER=1 TEQO_UI_WATCHDOG_MS=600000 \
  xvfb-run "${display_args[@]}" -s "-screen 0 1024x768x24 -wr" "$PWD/scripts/readme_dashboard.sh" --inside \
  "$exe" "$scratch" "$out" "$server" "$sink" &
inner=$!

for _ in $(seq 1 "$READY_WAIT_S"); do
  [[ -f "$scratch/ready" ]] && break
  kill -0 "$inner" 2>/dev/null || break
  sleep 1
done
[[ -f "$scratch/ready" ]] || { cat "$scratch/widget.out" >&2 2>/dev/null || true; echo "readme_dashboard: the widget never came up" >&2; exit 1; }

# A download first (an upload is read against a measured download), then an
# upload, and once more each: the line values and the newest readings.
sleep "$BETWEEN_S"
for dir in down up down up; do
  "$lab" traffic "$dir" "$TRANSFER_S"
  sleep "$BETWEEN_S"
done
touch "$scratch/traffic_done"
rc=0
wait "$inner" || rc=$?
inner=""
grep -E "^\[[0-9:]+\] burst on" "$scratch/trace.txt" 2>/dev/null | grep -oE "(rx|tx) (confident|pick|onset|: >=)[^—]*" | tail -n 12 || true
[[ $rc -eq 0 ]] || { echo "readme_dashboard: the widget run failed ($rc)" >&2; exit 1; }
echo "readme_dashboard: $out (look at it: the line values, and the newest readings beside them)"
