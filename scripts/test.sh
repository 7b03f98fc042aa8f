#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, lab, page, window).
# Usage: scripts/test.sh [--asan] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--asan" ]; then
  shift
  build_dir=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DTEQO_SANITIZE=ON)
fi

bash scripts/deps.sh
bash scripts/check_layers.sh

if [ -f tests/ui/package.json ] && command -v npm >/dev/null 2>&1; then
  if [ ! -d tests/ui/node_modules ] || [ tests/ui/package-lock.json -nt tests/ui/node_modules ]; then
    (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
