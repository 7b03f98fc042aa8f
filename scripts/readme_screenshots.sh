#!/bin/sh
# Copies the screenshots the tests take into docs/images/ for the README, made
# small: the widget, the first-run dialog and the setup screen from the real
# program's window under a virtual display (the bridge and window tests), and
# the dashboard with a few minutes of data from the real program in the line
# lab (scripts/readme_dashboard.sh: a few downloads and uploads across a shaped
# line, then the window as it stands). Run after
#   bash scripts/private_net.sh ctest --test-dir build -L 'ui|gui'
# (or only -R 'host_window_gui|bridge.program_page').
# With --lab (root, the lab's tools) it first runs scripts/readme_dashboard.sh
# on the lab instance of TQLX_LAB_INSTANCE/TQLX_LAB_RUN; without it the
# dashboard is taken from an earlier run of that script, if there is one.
# Usage: scripts/readme_screenshots.sh [--lab] [BUILD_DIR (default build)]
set -eu
cd "$(dirname "$0")/.."
lab=0
if [ "${1:-}" = "--lab" ]; then
  lab=1
  shift
fi
build=${1:-build}
out=docs/images
mkdir -p "$out"
missing=0
shrink() { # SOURCE TARGET [convert options...]: 8-bit colour, no metadata
  src=$1
  dst=$2
  shift 2
  if [ ! -f "$src" ]; then
    echo "readme_screenshots: no $src: $dst kept (run ctest -L 'ui|gui' first)" >&2
    missing=1
    return 0
  fi
  convert "$src" "$@" -strip -colors 128 "PNG8:$dst"
  echo "$dst: $(wc -c <"$dst") bytes"
}
# The window tests screenshot the whole virtual screen: cut out the widget. The
# first-run dialog and the setup screen are already cut to the window.
shrink "$build/tests/bridge/program_page.png" "$out/widget.png" -trim +repage
shrink "$build/gui_artifacts/first_run_window.png" "$out/first-run.png"
shrink "$build/gui_artifacts/setup_window.png" "$out/setup.png"
# The dashboard: the widget's window in the line lab, at its own size.
dashboard="$build/artifacts/dashboard-lab.png"
[ "$lab" -eq 0 ] || bash scripts/readme_dashboard.sh "$build" "$dashboard"
if [ -f "$dashboard" ]; then
  shrink "$dashboard" "$out/dashboard.png"
else
  echo "readme_screenshots: $out/dashboard.png kept (--lab, as root, takes it from the program in the line lab)"
fi
exit "$missing"
