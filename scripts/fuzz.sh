#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, build folder build-fuzz) and
# runs one of them.
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer arguments...]
#   scripts/fuzz.sh --list
# The working corpus lives in build-fuzz/corpus/TARGET, seeded from
# tests/fuzz/seeds/TARGET, the fixtures that tests/fuzz/seeds.txt names and the
# regression corpus. A crashing input lands in build-fuzz/crashes/TARGET; copy it
# to tests/fuzz/regressions/TARGET/ so the unit tests replay it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(store settings window_json page_message igd gateway_title netlink proc_net epoch_record trace_reader
         command_line capture dump_policy)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer arguments...] (scripts/fuzz.sh --list)" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if ! printf '%s\n' "${targets[@]}" | grep -qx -- "$target"; then
  echo "unknown fuzz target: $target (scripts/fuzz.sh --list)" >&2
  exit 2
fi
case "$seconds" in ''|*[!0-9]*) echo "SECONDS must be a whole number" >&2; exit 2 ;; esac
# The build and the run happen inside a private network namespace (loopback only).
if [ "${TEQO_PRIVATE_NET:-}" != 1 ]; then
  exec bash scripts/private_net.sh bash scripts/fuzz.sh "$target" "$seconds" "$@"
fi

build_dir=build-fuzz
jobs=${TEQO_FUZZ_BUILD_JOBS:-4}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEQO_FUZZ=ON >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target "fuzz_$target"

corpus="$build_dir/corpus/$target"
crashes="$build_dir/crashes/$target"
mkdir -p "$corpus" "$crashes"
for folder in "tests/fuzz/seeds/$target" "tests/fuzz/regressions/$target"; do
  if [ -d "$folder" ]; then find "$folder" -type f ! -name README.md -exec cp -n {} "$corpus/" \;; fi
done
while read -r name folder pattern; do
  case "$name" in ''|'#'*) continue ;; esac
  [ "$name" = "$target" ] || continue
  find "$folder" -maxdepth 1 -type f -name "${pattern:-*}" -exec cp -n {} "$corpus/" \;
done < tests/fuzz/seeds.txt

# The file targets write into a scratch TEQO_CONFIG_DIR of their own; nothing
# here sends traffic. Memory is capped so an unbounded allocation is a finding.
exec "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -timeout=10 -max_len=65536 -artifact_prefix="$crashes/" -print_final_stats=1 "$@" "$corpus"
