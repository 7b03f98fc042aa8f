#!/usr/bin/env bash
# The widget lets its web view go at each moment of its web process's life:
# not started yet (stopped before it told WebKit its process id), starting
# (stopped just after), stopped with the page shown, and gone (killed with the
# page shown); each held across the release and let run again a while later.
# Runs the window test's case of that name with CYCLES cycles a moment and
# prints, per moment, the cycles that ended with the widget alive and no WebKit
# process left, and the time from the show to the last WebKit process gone.
# Runs under its own virtual display (DISPLAY_NUM) and session bus, inside a
# network namespace that holds only loopback.
# Usage: bench/widget_release_cycles.sh BUILD_DIR [CYCLES (50)] [HOLD_S (12)] [DISPLAY_NUM (99)]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: bench/widget_release_cycles.sh BUILD_DIR [CYCLES] [HOLD_S] [DISPLAY_NUM]}"
cycles="${2:-50}"
hold_s="${3:-12}"
display="${4:-99}"
[[ "$build" == /* ]] || build="$PWD/$build"
for tool in xvfb-run dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "widget_release_cycles: $tool is not installed" >&2; exit 1; }
done
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
bash scripts/private_net.sh env TEQO_GUI_CASES='release_at_each_moment' TEQO_RELEASE_CYCLES="$cycles" \
  TEQO_RELEASE_HOLD_S="$hold_s" TEQO_FAKE_TRAY_HOST="$build/tests/host/host_fake_tray_host" \
  xvfb-run -n "$display" -s "-screen 0 1280x1024x24 -wr" dbus-run-session -- \
  python3 tests/host/window_gui_test.py "$build/host/teqo_ledrix" "$(mktemp -d)" >"$log" 2>&1 || status=$?
python3 - "$log" "$hold_s" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"release cycle: moment=(.+?) cycle=(\d+) alive=(\w+) left=(\[.*?\]) ended_s=([\d.]+)", line)
    if m:
        rows.setdefault(m.group(1), []).append((m.group(3) == "True", m.group(4) == "[]", float(m.group(5))))
print(f"held {sys.argv[2]} s across each release")
for moment, runs in rows.items():
    ok = sum(1 for alive, none_left, _ in runs if alive and none_left)
    ends = sorted(t for *_, t in runs)
    print(f"{moment:12s} {ok}/{len(runs)} cycles: widget alive, no WebKit process left; show to last process gone "
          f"median {statistics.median(ends):.2f} s, max {ends[-1]:.2f} s")
PY
grep -E "^(OK|FAILED|AssertionError)" "$log" || true
exit "$status"
