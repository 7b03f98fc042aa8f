#!/usr/bin/env bash
# Builds and runs the widget. --lab runs it inside the line lab's client namespace
# (the lab is brought up first), so every probe stays inside the lab.
# Usage: scripts/run.sh [--lab] [program options...]
set -euo pipefail
cd "$(dirname "$0")/.."

lab=0
if [ "${1:-}" = "--lab" ]; then
  lab=1
  shift
fi

# The program needs only the README's install list; the lab needs the rest.
if [ "$lab" -eq 1 ]; then
  bash scripts/deps.sh
else
  bash scripts/deps.sh --program
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the program (the page is built into it); the tests and benchmarks are
# scripts/test.sh's. The lab builds its own delay relay when it comes up.
cmake --build build -j "$(nproc)" --target teqo_ledrix >/dev/null

exe="$PWD/build/host/teqo_ledrix"
if [ "$lab" -eq 1 ]; then
  tools/lab/lab.sh up
  # The lab's seat is a made-up network: keep what the widget learns there apart
  # from the user's own data directory. Trying the widget in the lab is the
  # developer's own run, so its private folder starts with the terms accepted.
  lab_config="$PWD/build/lab-config"
  mkdir -p "$lab_config"
  [ -f "$lab_config/window.json" ] ||
    printf '{"prefs":{"consent":{"build":2112,"licenseAccepted":true}}}\n' >"$lab_config/window.json"
  exec tools/lab/lab.sh exec client env TEQO_CONFIG_DIR="$lab_config" \
    TEQO_PATH_PROBE_TARGETS="$(tools/lab/lab.sh addr server),$(tools/lab/lab.sh addr isp)" \
    "$exe" --sat-probe-host "$(tools/lab/lab.sh addr server)" \
    --flood-host "$(tools/lab/lab.sh addr sink)" "$@"
fi
exec "$exe" "$@"
