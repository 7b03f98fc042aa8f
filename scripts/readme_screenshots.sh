#!/bin/sh
# Copies the screenshots the tests take into docs/images/ for the README, made
# small: the widget, the first-run dialog and the setup screen from the real
# program's window under a virtual display (the bridge and window tests), the
# dashboard with a few minutes of data from the page tests (the demonstration
# page, frozen: no developer dock). Run after
#   bash scripts/private_net.sh ctest --test-dir build -L 'ui|gui'
# (or only -R 'host_window_gui|bridge.program_page|ui_browser_tests').
# Usage: scripts/readme_screenshots.sh [BUILD_DIR (default build)]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs/images
mkdir -p "$out"
shrink() { # SOURCE TARGET [convert options...]: 8-bit colour, no metadata
  src=$1
  dst=$2
  shift 2
  [ -f "$src" ] || { echo "readme_screenshots: no $src (run ctest -L 'ui|gui' first)" >&2; exit 1; }
  convert "$src" "$@" -strip -colors 128 "PNG8:$dst"
  echo "$dst: $(wc -c <"$dst") bytes"
}
# The window tests screenshot the whole virtual screen: cut out the widget. The
# first-run dialog and the setup screen are already cut to the window.
shrink "$build/tests/bridge/program_page.png" "$out/widget.png" -trim +repage
shrink "$build/gui_artifacts/first_run_window.png" "$out/first-run.png"
shrink "$build/gui_artifacts/setup_window.png" "$out/setup.png"
# The page tests draw at twice the size: half it.
shrink "$build/artifacts/dashboard-frozen-light.png" "$out/dashboard.png" -resize 50%
