#!/usr/bin/env bash
# The real program under a display (run through xvfb-run): the window shows the
# page from teqo://app/, the page says "ui-ready", and that starts the estimator
# (the UI watchdog is set far beyond the test, so only the page can start it).
# Probes stay off and every target is loopback: nothing leaves this machine.
# Usage: program_page_test.sh TEQO_LEDRIX ARTIFACT_DIR
set -euo pipefail
exe="$1"
artifacts="$2"
mkdir -p "$artifacts"
cfg="$(mktemp -d /tmp/teqo_bridge_prog_XXXXXX)"
trap 'rm -rf "$cfg"' EXIT
printf '%s\n' '{"graphs":null,"group":"graphs","panel":null,"prefs":{"consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}}' >"$cfg/window.json"
export TEQO_CONFIG_DIR="$cfg" TEQO_TEST_FORBID_REAL_CONFIG=1 TEQO_UI_WATCHDOG_MS=600000
# The survey takes no loopback; this benchmark-range address has no route here.
export TEQO_PATH_PROBE_TARGETS=198.18.0.1 WEBKIT_DISABLE_DMABUF_RENDERER=1
"$exe" --no-probes --no-upnp --no-veltrac --sat-probe-host 127.0.0.1 >"$artifacts/program_page.out" 2>&1 &
pid=$!
started=0
for _ in $(seq 1 100); do
  if grep -q "estimator starting" "$cfg/trace.txt" 2>/dev/null; then started=1; break; fi
  sleep 0.2
done
sleep 2  # a few samples reach the page
import -window root "$artifacts/program_page.png" || true
# The web process runs with the widget's own settings: GTK's GL probe off (no
# GLX driver mapped) and the C library's allocator instead of WebKit's.
web_fault=""
web=""
for child in $(pgrep -P "$pid" 2>/dev/null || true); do
  [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == WebKitWebProces ]] && web="$child"
done
if [[ -z "$web" ]]; then
  web_fault="no web process beside the program"
else
  web_env="$(tr '\0' '\n' <"/proc/$web/environ" 2>/dev/null || true)"
  grep -qx "GDK_GL=disable" <<<"$web_env" || web_fault="the web process lacks GDK_GL=disable"
  grep -qx "Malloc=1" <<<"$web_env" || web_fault="the web process lacks Malloc=1"
  if grep -q "libGLX_mesa" "/proc/$web/maps" 2>/dev/null; then web_fault="the web process mapped libGLX_mesa"; fi
fi
kill -TERM "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?
cp "$cfg/trace.txt" "$artifacts/program_page_trace.txt" 2>/dev/null || true
if [[ $started -ne 1 ]]; then
  echo "the page never started the estimator; trace:" >&2
  cat "$cfg/trace.txt" >&2 2>/dev/null || true
  exit 1
fi
if grep -q "ui-ready never arrived" "$cfg/trace.txt"; then
  echo "the watchdog started the estimator, not the page" >&2
  exit 1
fi
[[ -d "$cfg/webview2_data" ]] || { echo "no webview2_data folder in the data directory" >&2; exit 1; }
[[ -z "$web_fault" ]] || { echo "$web_fault" >&2; exit 1; }
[[ $rc -eq 0 ]] || { echo "the program ended with $rc" >&2; exit 1; }
echo "program page test: the page started the estimator"
