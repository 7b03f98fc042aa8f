#!/bin/sh
# Copies the screenshots the tests take into docs/images/ for the README, made
# small: the real widget from the program's window test (the page under a
# virtual display), the dashboard, the setup screen and the first-run dialog
# from the page tests. Run after `ctest -L 'ui|gui'` in the build folder.
# Usage: scripts/readme_screenshots.sh [BUILD_DIR (default build)]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs/images
mkdir -p "$out"
shrink() { # SOURCE TARGET [convert options...]: half size (the page tests draw at 2x), 8-bit colour
  src=$1
  dst=$2
  shift 2
  [ -f "$src" ] || { echo "readme_screenshots: no $src (run ctest -L 'ui|gui' first)" >&2; exit 1; }
  convert "$src" "$@" -strip -colors 128 "PNG8:$dst"
  echo "$dst: $(wc -c <"$dst") bytes"
}
# The window test screenshots the whole virtual screen: cut out the widget.
shrink "$build/tests/bridge/program_page.png" "$out/widget.png" -trim +repage
shrink "$build/artifacts/dashboard-frozen-light.png" "$out/dashboard.png" -resize 50%
shrink "$build/artifacts/setup-screen.png" "$out/setup.png" -resize 50%
shrink "$build/artifacts/first-run-light.png" "$out/first-run.png" -resize 50%
