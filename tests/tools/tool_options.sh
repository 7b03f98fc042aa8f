#!/bin/sh
# The developer tools' command lines: --help and -h print a usage text and exit 0,
# an unknown option exits 2. Every run is in a network namespace of its own with
# no interface but a downed loopback (unshare -rn), so a tool that ignored the
# option and started working could send nothing anywhere.
# Usage: tool_options.sh TOOL [ENV=VALUE...]
set -u
tool=$1
shift
fail=0
run() {  # expected-status description args...
  want=$1
  what=$2
  shift 2
  out=$(env -i PATH="$PATH" "$@" unshare -rn "$tool" $ARGS 2>&1)
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $(basename "$tool") $what: exit $got, wanted $want"
    echo "$out" | head -5
    fail=1
  fi
}
for help in --help -h; do
  ARGS=$help
  run 0 "$help" "$@"
  out=$(env -i PATH="$PATH" "$@" unshare -rn "$tool" "$help" 2>/dev/null)
  case "$out" in
    Usage:*) ;;
    *) echo "FAIL: $(basename "$tool") $help prints no usage text"; fail=1 ;;
  esac
done
ARGS=--no-such-option
run 2 "--no-such-option" "$@"
exit $fail
