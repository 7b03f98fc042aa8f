#!/usr/bin/env bash
# Fails when a source, test, fixture, script or document of the tree cites the
# design documents it was written from (a numbered section, the word for them,
# one of their file names), or still says that a thing the program has is "not
# built yet". Comments speak as the program's own developer; a recorded text
# that went stale is mended where it stands. Prints every offending line.
# Usage: scripts/check_wording.sh [repo root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Case-insensitive patterns, one reason each.
patterns=(
  'Parts? [0-9]+\.[0-9]+'    # a numbered section
  'sp[e]cification'          # the documents themselves
  'p[i]ece-0[0-9]'           # their file names
  'not built yet'            # a stale sentence about a missing piece
)
args=()
for p in "${patterns[@]}"; do
  args+=(-e "$p")
done

paths=()
for p in lineest host ui tests tools bench scripts docs README.md CMakeLists.txt; do
  [ -e "$p" ] && paths+=("$p")
done

# Mid-sentence a capital "Part" names a section, "Part order" the documents' own.
named='(\(|\b(in|the|per|by|of|a|its|each|every|this|that|which|one)) Parts?\b|\bParts?'"'"'? order'
hits=$( { grep -rniIE "${args[@]}" "${paths[@]}" --exclude-dir=node_modules --exclude-dir='build*' \
            --exclude=check_wording.sh
          grep -rnIE "$named" "${paths[@]}" --exclude-dir=node_modules --exclude-dir='build*' \
            --exclude=check_wording.sh; } | sort -u || true)
names=$(find "${paths[@]}" -path '*/node_modules' -prune -o -print |
          grep -iE 'sp[e]cification|p[i]ece-0[0-9]|part[-_ ]?[0-9]+\.[0-9]+' || true)

if [ -n "$hits" ] || [ -n "$names" ]; then
  [ -n "$hits" ] && printf '%s\n' "$hits" | cut -c1-300
  [ -n "$names" ] && printf '%s: file name\n' "$names"
  echo "check_wording: the tree cites its design documents or calls a built thing unbuilt (see above)" >&2
  exit 1
fi
echo "check_wording: ok"
