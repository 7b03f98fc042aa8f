#!/bin/sh
# Installs the built program into a scratch DESTDIR and checks that each file is
# where the XDG and FHS conventions put it, that the desktop entry starts the
# installed program (and passes desktop-file-validate where it is installed),
# then removes it all again through the uninstall script: no file and no folder
# the install made is left. Then the uninstall's handling of the desktop caches
# on a scratch tree. The build folder's own install manifest and record (a real
# install's) are kept.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR PREFIX
set -eu
build=$1
src=$2
prefix=$3
dest=$(mktemp -d /tmp/teqo_install_XXXXXX)
manifest="$build/install_manifest.txt"
record="$build/install_made.txt"
saved=""
if [ -f "$manifest" ]; then
  saved="$dest.manifest"
  cp "$manifest" "$saved"
fi
saved_record=""
if [ -f "$record" ]; then
  saved_record="$dest.record"
  mv "$record" "$saved_record"
fi
caches=$(mktemp -d /tmp/teqo_caches_XXXXXX)
cleanup() {
  rm -rf "$dest" "$caches"
  if [ -n "$saved" ]; then mv "$saved" "$manifest"; else rm -f "$manifest"; fi
  if [ -n "$saved_record" ]; then mv "$saved_record" "$record"; else rm -f "$record"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR="$dest" cmake --install "$build" >"$dest.log" 2>&1 || { cat "$dest.log"; fail "cmake --install"; }
rm -f "$dest.log"
root="$dest$prefix"
for f in bin/teqo_ledrix libexec/teqo-ledrix/teqo-capture share/applications/teqo-ledrix.desktop \
         share/icons/hicolor/scalable/apps/teqo-ledrix.svg share/doc/teqo_ledrix/README.md; do
  [ -f "$root/$f" ] || fail "$prefix/$f not installed"
done
for s in 16 24 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${s}x${s}/apps/teqo-ledrix.png"
  [ -f "$png" ] || fail "no ${s}x${s} icon"
  # The PNG header's width and height (big-endian at offsets 16 and 20).
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
  [ "$size" = "${s}x${s}" ] || fail "the ${s}x${s} icon is $size"
done
[ -x "$root/bin/teqo_ledrix" ] || fail "the program is not executable"
mode=$(stat -c %a "$root/libexec/teqo-ledrix/teqo-capture")
[ "$mode" = 750 ] || fail "capture helper mode $mode, want 750"
entry="$root/share/applications/teqo-ledrix.desktop"
for line in "[Desktop Entry]" "Type=Application" "Name=Teqo Ledrix" "Exec=$prefix/bin/teqo_ledrix" \
            "Icon=teqo-ledrix" "Terminal=false"; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks: $line"
done

if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses the desktop entry"
fi
grep -q "^dir $root/share/icons/hicolor/16x16/apps\$" "$record" || fail "the install did not note the folders it made"

DESTDIR="$dest" cmake -DMANIFEST="$manifest" -DRECORD="$record" -P "$src/scripts/uninstall.cmake" >/dev/null ||
  fail "uninstall"
# Every folder under the scratch DESTDIR was made by the install: none may be left.
left=$(find "$dest" -mindepth 1 | head -5)
[ -z "$left" ] || fail "left after uninstall: $left"
[ ! -e "$record" ] || fail "the uninstall kept its record"

# `cmake --install --prefix DIR` (another prefix than the configured one; into a
# DESTDIR, so nothing of the system is touched): the menu entry starts the
# program under DIR, and that program finds the helper beside it (its --help
# names the place it found).
moved=/opt/teqo-moved-prefix
[ "$moved" != "$prefix" ] || fail "the scratch prefix is the configured one"
DESTDIR="$dest" cmake --install "$build" --prefix "$moved" >"$dest.log" 2>&1 ||
  { cat "$dest.log"; fail "cmake --install --prefix"; }
rm -f "$dest.log"
exec_line=$(grep '^Exec=' "$dest$moved/share/applications/teqo-ledrix.desktop" || true)
[ "$exec_line" = "Exec=$moved/bin/teqo_ledrix" ] || fail "installed with --prefix $moved, the menu entry says: $exec_line"
place=$("$dest$moved/bin/teqo_ledrix" --help 2>&1 | grep -F 'The helper is looked for at ' || true)
case "$place" in
  *"The helper is looked for at $dest$moved/libexec/teqo-ledrix/teqo-capture.") ;;
  *) fail "installed with --prefix $moved, the program looks for its helper elsewhere: $place" ;;
esac
DESTDIR="$dest" cmake -DMANIFEST="$manifest" -DRECORD="$record" -P "$src/scripts/uninstall.cmake" >/dev/null ||
  fail "uninstall of the --prefix install"
left=$(find "$dest" -mindepth 1 | head -5)
[ -z "$left" ] || fail "left after the uninstall of the --prefix install: $left"

# The desktop caches after an uninstall: a cache the install created goes when no
# other icon or entry needs it; one that was there before stays (refreshed).
mkdir -p "$caches/made/icons/hicolor" "$caches/made/applications" "$caches/kept/icons/hicolor/16x16/apps"
touch "$caches/made/icons/hicolor/icon-theme.cache" "$caches/made/applications/mimeinfo.cache"
touch "$caches/kept/icons/hicolor/16x16/apps/other.png" "$caches/kept/icons/hicolor/icon-theme.cache"
: >"$caches/manifest"
printf '%s\n' "icons $caches/made/icons/hicolor" "apps $caches/made/applications" \
  "file $caches/made/icons/hicolor/icon-theme.cache" "file $caches/made/applications/mimeinfo.cache" \
  "dir $caches/made/icons/hicolor" "dir $caches/made/icons" "dir $caches/made/applications" "dir $caches/made" \
  "icons $caches/kept/icons/hicolor" >"$caches/record"
cmake -DMANIFEST="$caches/manifest" -DRECORD="$caches/record" -P "$src/scripts/uninstall.cmake" >/dev/null ||
  fail "uninstall of the cache tree"
[ ! -e "$caches/made" ] || fail "the caches the install made (and their folders) were left: $(find "$caches/made")"
[ -f "$caches/kept/icons/hicolor/icon-theme.cache" ] || fail "a cache that was there before was removed"
echo "install and uninstall under $dest: ok"
