#!/bin/sh
# Installs the built program into a scratch DESTDIR and checks that each file is
# where the XDG and FHS conventions put it, that the desktop entry starts the
# installed program, then removes it all again through the uninstall script.
# The build folder's own install manifest (a real install's) is kept.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR PREFIX
set -eu
build=$1
src=$2
prefix=$3
dest=$(mktemp -d /tmp/teqo_install_XXXXXX)
manifest="$build/install_manifest.txt"
saved=""
if [ -f "$manifest" ]; then
  saved="$dest.manifest"
  cp "$manifest" "$saved"
fi
cleanup() {
  rm -rf "$dest"
  if [ -n "$saved" ]; then mv "$saved" "$manifest"; else rm -f "$manifest"; fi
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

DESTDIR="$dest" cmake -DMANIFEST="$manifest" -P "$src/scripts/uninstall.cmake" >/dev/null || fail "uninstall"
left=$(find "$dest" -type f | head -5)
[ -z "$left" ] || fail "left after uninstall: $left"
for d in libexec/teqo-ledrix share/doc/teqo_ledrix; do
  [ ! -e "$root/$d" ] || fail "$prefix/$d left after uninstall"
done
echo "install and uninstall under $dest: ok"
