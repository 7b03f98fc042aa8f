#!/bin/sh
# Installs the capture helper teqo-capture, which gives the per-flow tier the
# header records of the measured interface (it keeps its packet socket to
# itself; the program only reads a pipe). Run as root:
#
#   sudo scripts/install-capture.sh [--prefix DIR] [--helper PATH]
#
# It creates the system group teqo-capture when it is missing, installs the
# helper as DIR/libexec/teqo-ledrix/teqo-capture (DIR defaults to /usr/local)
# owned root:teqo-capture with mode 0750, and gives it the file capability
# cap_net_raw. Members of the group may then run it; add a user with the
# program's own offer (or: gpasswd -a USER teqo-capture) and sign in again.
# Without the helper the program runs on the interface counters.
#   --uninstall   removes the helper (the group stays: it may have members)
set -eu

prefix=/usr/local
helper=
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --helper) helper=${2:?--helper needs a file}; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "install-capture: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$prefix" in
  /*) ;;
  *) echo "install-capture: --prefix must be an absolute path" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "install-capture: run as root" >&2
  exit 1
fi
dest_dir="$prefix/libexec/teqo-ledrix"
dest="$dest_dir/teqo-capture"
if [ "$uninstall" -eq 1 ]; then
  rm -f -- "$dest"
  echo "install-capture: removed $dest"
  exit 0
fi
if [ -z "$helper" ]; then
  here=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
  helper="$here/build/tools/capture/teqo-capture"
fi
if [ ! -f "$helper" ]; then
  echo "install-capture: no helper at $helper (build the target teqo-capture first)" >&2
  exit 1
fi
if ! getent group teqo-capture >/dev/null; then
  groupadd --system teqo-capture
fi
mkdir -p -- "$dest_dir"
chmod 0755 -- "$dest_dir"
# Copy under a temporary name, set owner, mode and capability, then move into place.
tmp="$dest_dir/.teqo-capture.$$"
cp -- "$helper" "$tmp"
chown root:teqo-capture -- "$tmp"
chmod 0750 -- "$tmp"
setcap cap_net_raw+ep "$tmp"
mv -f -- "$tmp" "$dest"
echo "install-capture: installed $dest (root:teqo-capture 0750, cap_net_raw)"
