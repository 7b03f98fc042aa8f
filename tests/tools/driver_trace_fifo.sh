#!/bin/sh
# The console driver with a FIFO in place of trace.txt: it starts, runs its
# seconds and ends (and a SIGTERM ends it before that), instead of waiting at
# its first trace line for a reader of the FIFO, and says once on standard
# error that its trace lines are not kept. --no-probes, in a network
# namespace of its own with nothing but a downed loopback (unshare -rn).
# Usage: driver_trace_fifo.sh DRIVER SCRATCH_DIR
set -u
driver=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
mkfifo "$dir/trace.txt"
fail=0
# The run ends by itself after its 2 s.
timeout -s KILL 30 env -i PATH="$PATH" TEQO_CONFIG_DIR="$dir" unshare -rn "$driver" --no-probes --driver-seconds 2 \
  >/dev/null 2>"$dir/stderr"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the driver did not end by itself with a FIFO as trace.txt (exit $rc)"
  fail=1
fi
# It says so once, on standard error with its trace lines.
said=$(grep -c 'trace: trace.txt could not be written (not a regular file)' "$dir/stderr")
if [ "$said" -ne 1 ]; then
  echo "FAIL: the failed trace write was said $said times on standard error, wanted once"
  fail=1
fi
# A SIGTERM ends an open-ended run.
env -i PATH="$PATH" TEQO_CONFIG_DIR="$dir" unshare -rn "$driver" --no-probes >/dev/null 2>>"$dir/stderr" &
pid=$!
sleep 2
kill -TERM "$pid" 2>/dev/null
waited=0
while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 200 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: SIGTERM did not end the driver with a FIFO as trace.txt"
  kill -KILL "$pid" 2>/dev/null
  fail=1
fi
wait "$pid" 2>/dev/null
[ -p "$dir/trace.txt" ] || { echo "FAIL: the FIFO was replaced"; fail=1; }
rm -rf "$dir"
exit $fail
