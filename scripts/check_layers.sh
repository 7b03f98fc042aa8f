#!/usr/bin/env bash
# Fails when a file under lineest/ includes a folder that is not on a lower floor
# than its own (an upward or same-floor include), includes a folder the floor list
# does not name, or includes anything outside lineest/ with quotes. The floors are
# LINEEST_FLOORS in CMakeLists.txt. Prints every offending include.
# Usage: scripts/check_layers.sh [repo root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Floor number of every listed folder, from the quoted lines of set(LINEEST_FLOORS ...).
declare -A floor_of
n=0
in_list=0
while IFS= read -r line; do
  if [ $in_list = 0 ]; then
    [[ $line =~ ^set\(LINEEST_FLOORS ]] && in_list=1
    continue
  fi
  [[ $line =~ ^\) ]] && break
  if [[ $line =~ ^[[:space:]]*\"([^\"]*)\" ]]; then
    for folder in ${BASH_REMATCH[1]}; do
      if [ -n "${floor_of[$folder]:-}" ]; then
        echo "check_layers: folder $folder listed twice" >&2
        exit 2
      fi
      floor_of[$folder]=$n
    done
    n=$((n + 1))
  fi
done < CMakeLists.txt
if [ $n = 0 ]; then
  echo "check_layers: no LINEEST_FLOORS list in CMakeLists.txt" >&2
  exit 2
fi

bad=0
for dir in lineest/*/; do
  folder=$(basename "$dir")
  if [ -z "${floor_of[$folder]:-}" ]; then
    echo "lineest/$folder/: folder not in LINEEST_FLOORS"
    bad=1
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  text=${rest#*:}
  folder=${file#*/}
  folder=${folder%%/*}
  if [[ ! $text =~ \#[[:space:]]*include[[:space:]]*\"lineest/([A-Za-z0-9_]+)/ ]]; then
    echo "$file:$lineno: include outside lineest/: $text"
    bad=1
    continue
  fi
  dep=${BASH_REMATCH[1]}
  [ "$dep" = "$folder" ] && continue
  own=${floor_of[$folder]:-}
  theirs=${floor_of[$dep]:-}
  if [ -z "$own" ] || [ -z "$theirs" ]; then
    echo "$file:$lineno: $folder -> $dep: folder not in LINEEST_FLOORS"
    bad=1
  elif [ "$theirs" -eq "$own" ]; then
    echo "$file:$lineno: $folder -> $dep: same floor"
    bad=1
  elif [ "$theirs" -gt "$own" ]; then
    echo "$file:$lineno: $folder -> $dep: upward"
    bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' lineest --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.inc' || true)

if [ $bad != 0 ]; then
  echo "check_layers: include rule broken (see above)" >&2
  exit 1
fi
echo "check_layers: ok ($n floors)"
