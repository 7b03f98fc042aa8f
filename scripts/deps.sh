#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only what is missing.
# Safe to run again; runs apt-get update at most once.
#   scripts/deps.sh            everything: the build, the tests and the line lab
#   scripts/deps.sh --program  only what building and running the program needs:
#                              the README's install list (a unit test keeps the two equal)
set -euo pipefail

# The README's install list.
PROGRAM_PACKAGES=(
  cmake ninja-build g++ pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev
  libnl-3-dev libnl-genl-3-dev libcurl4-openssl-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcap2-bin pkexec
)
# The tests, the benchmarks and the line lab.
DEVELOPER_PACKAGES=(
  # build
  googletest libbenchmark-dev
  # line lab
  iproute2 iperf3 busybox ethtool nftables miniupnpd miniupnpd-nftables iputils-ping python3
  # window and page tests, the desktop entry's check
  xvfb xauth imagemagick chromium x11-utils openbox xcompmgr wmctrl desktop-file-utils
  # a decimal-comma locale for the tests that prove numbers ignore the user's locale
  locales
)

program_only=0
if [ "${1:-}" = "--program" ]; then
  program_only=1
fi
PACKAGES=("${PROGRAM_PACKAGES[@]}")
[ "$program_only" -eq 1 ] || PACKAGES+=("${DEVELOPER_PACKAGES[@]}")

# A German locale (decimal comma) for the locale tests; made once, needs root.
ensure_test_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE.utf8' && return 0
  [ "$(id -u)" -eq 0 ] || return 0
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "$program_only" -eq 0 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  [ "$program_only" -eq 1 ] || ensure_test_locale
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# miniupnpd asks debconf questions and would start a service on install; keep it quiet.
echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections 2>/dev/null || true
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ "$program_only" -eq 1 ] || ensure_test_locale
