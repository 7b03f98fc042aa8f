#!/usr/bin/env bash
# Organic traffic for the line lab: what a person's use of the line looks like,
# played from the lab's hosts against the lab's own servers (`lab.sh serve`).
#
# Usage: traffic.sh PLAN
#   PLAN is a list of steps run one after another, separated by commas; a step
#   is one or more parts joined by '+' that run at the same time; a part is
#   PATTERN:SECONDS[:ARG]. Example:
#     idle:3,bulk-down:6,web:8+mate-down:8:40,idle:2
#
# Patterns (every one ends within its SECONDS plus a few seconds of grace):
#   idle               nothing
#   bulk-down, bulk-up one TCP transfer at full speed (iperf3), client <-> server
#   web                pages: 4-8 objects of 100-500 kB fetched at once, then
#                      1-3 s of reading, again and again
#   browser[:N]        a real browser: headless Chromium on the client loads
#                      pages of N objects of 250 kB (default 24) from the
#                      server, six parallel connections at a time as browsers
#                      open them, then 1-3 s of reading, again and again;
#                      without Chromium the same pages from a fetcher that
#                      keeps six connections busy at once
#   video[:MBIT]       a paced stream: one segment every 2 s at MBIT (default
#                      4; 4, 8 or 16), fetched at line speed then idle
#   nas-copy[:MBIT]    a copy from the client to the NAS (LAN only; default 200)
#   nas-fetch[:MBIT]   the same the other way
#   mate-down[:PCT]    the housemate pulls at PCT % of the download rate (default 40)
#   mate-up[:PCT]      the housemate pushes at PCT % of the upload rate (default 40)
#   rate[:PCT]         the line itself changes: both shapers go to PCT % of the
#                      lab's rates (default 100: back to them; `lab.sh reshape`),
#                      then nothing for SECONDS
#   route-loss[:AT]    the client loses its default route AT seconds (default 1)
#                      into a bulk-up run beside it with '+' (from the moment its
#                      data flows; without one within 10 s, from the part's
#                      start) and gets it back, exactly as it was, SECONDS
#                      minus AT later
#   gw-silent[:AT]     the router goes silent towards the client AT seconds
#                      (default 1; from the moment a bulk-up beside it flows,
#                      as route-loss) for SECONDS minus AT: every frame from the
#                      client is dropped on the router's LAN port and nothing is
#                      sent to it, ARP included, while the client's link and
#                      route stay up; then it answers again, its rules exactly
#                      as before
#   dead-server[:EVERY] another program on the client retries a server that
#                      never answers: one TCP connection attempt every EVERY
#                      seconds (default 5) to DEAD_SERVER port 443, a
#                      documentation address the isp drops (blackhole), each
#                      given up after EVERY minus 1 seconds (its SYN times out
#                      and is retried meanwhile), as a sync client does
#
# Each part logs "T <unix-seconds> start|end PATTERN SECONDS" on standard
# output; the first start other than idle, rate, route-loss, gw-silent and dead-server is the
# first burst the line sees. A rate part also logs "T <unix-seconds> shaped DOWN UP"
# (Mbit/s) once the shapers hold the new rates; a route-loss part logs
# "T <unix-seconds> upload-flowing" (when it saw the upload's data flow),
# "T <unix-seconds> route-lost" and "T <unix-seconds> route-back"; a gw-silent
# part "T <unix-seconds> upload-flowing", "T <unix-seconds> gw-silent" and
# "T <unix-seconds> gw-back". A bulk-up
# logs what iperf3 moved: "T <unix-seconds> result bulk-up SENT_BYTES SENT_S
# RECEIVED_BYTES RECEIVED_S" (TCP payload; the receiver's side as the server
# counted it), or "... result bulk-up error" when it ended without a result.
set -euo pipefail

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly LAB="$SCRIPT_DIR/lab.sh"
# Ports of lab.sh's traffic servers.
readonly PORT_BULK_DOWN=5202
readonly PORT_BULK_UP=5203
readonly PORT_MATE_DOWN=5204
readonly PORT_MATE_UP=5205
readonly PORT_NAS=5210
readonly WEB_PORT=8080
readonly WEB_OBJECTS_KB=(100 200 300 500)
readonly VIDEO_SEGMENT_S=2
readonly GRACE_S=8               # connect, slow start and results beyond a transfer's time
readonly DEFAULT_SHARE_PCT=40
readonly DEFAULT_VIDEO_MBIT=4
readonly DEFAULT_NAS_MBIT=200
readonly DEFAULT_RATE_PCT=100
readonly DEFAULT_ROUTE_LOSS_AT_S=1
readonly DEFAULT_GW_SILENT_AT_S=1
readonly DEFAULT_DEAD_SERVER_EVERY_S=5
readonly DEAD_SERVER=192.0.2.80   # TEST-NET-1: the lab's isp drops the range without a word
readonly DEAD_SERVER_PORT=443
readonly DEFAULT_PAGE_OBJECTS=24
readonly PAGE_OBJECT_KB=250
readonly BROWSER_CONNECTIONS=6   # a browser's parallel HTTP/1.1 connections to one host
readonly CHROMIUM=${TQLX_CHROMIUM:-chromium}

die() { echo "traffic.sh: $*" >&2; exit 1; }
stamp() { printf 'T %s %s\n' "$(date +%s.%N | cut -c1-14)" "$*"; }

[[ $# -eq 1 ]] || { sed -n '/^# Usage:/,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $EUID -eq 0 ]] || die "needs root (runs programs in the lab's namespaces)"

status="$("$LAB" status)" || die "the lab is not up"
param() { sed -n "1s/.* $1=\([0-9.]*\).*/\1/p" <<<" $status"; }
DOWN_MBIT="$(param down_mbit)"
UP_MBIT="$(param up_mbit)"
SERVER="$("$LAB" addr server)"
NAS="$("$LAB" addr nas)"

in_host() { local h="$1"; shift; "$LAB" exec "$h" "$@"; }

iperf() {  # iperf HOST TARGET PORT SECONDS [iperf3 options...]
  local host="$1" target="$2" port="$3" secs="$4"; shift 4
  in_host "$host" timeout -k 2 $((secs + GRACE_S)) \
    iperf3 -c "$target" -p "$port" -t "$secs" --connect-timeout 3000 "$@" </dev/null >/dev/null 2>&1 \
    || echo "traffic.sh: iperf3 to $target:$port ended with an error" >&2
}

# The client's upload with iperf3's own account of it (JSON), logged as a result line.
upload() {  # upload SECONDS
  local secs="$1" out
  out="$(in_host client timeout -k 2 $((secs + GRACE_S)) \
    iperf3 -c "$SERVER" -p "$PORT_BULK_UP" -t "$secs" --connect-timeout 3000 -J </dev/null 2>/dev/null)" \
    || echo "traffic.sh: iperf3 to $SERVER:$PORT_BULK_UP ended with an error" >&2
  stamp "result bulk-up $(python3 -c '
import json, sys
try:
    end = json.loads(sys.stdin.read())["end"]
    s, r = end["sum_sent"], end["sum_received"]
    print("%d %.3f %d %.3f" % (s["bytes"], s["seconds"], r["bytes"], r["seconds"]))
except (ValueError, KeyError, TypeError):
    print("error")
' <<<"$out")"
}

# What the timed parts (route-loss, gw-silent) share: stamps from bash's own
# clock taken right after each step, and waits for a moment on that clock
# with bash's builtin read on a pipe nobody writes, so no process started in
# between (awk, sleep, date: tens of ms each on a busy machine) moves a cut
# or a stamp away from its moment.
readonly TIMED_PART_PRELUDE='
exec 9<> <(:)
stamp() { printf "T %.3f %s\n" "$2" "$1"; }
us_now() { now_us=${EPOCHREALTIME/[.,]/}; }
wait_until_us() {  # wait_until_us UNIX_MICROSECONDS
  local d s
  us_now
  d=$(( $1 - now_us ))
  (( d > 0 )) || return 0
  printf -v s "%d.%06d" $(( d / 1000000 )) $(( d % 1000000 ))
  read -r -t "$s" -u 9 _ || true
}
secs_us() {  # secs_us SECONDS: the microseconds of a decimal number of seconds
  local w=${1%%.*} f=${1#*.}
  [[ "$1" == *.* ]] || f=""
  f="${f}000000"
  echo $(( 10#${w:-0} * 1000000 + 10#${f:0:6} ))
}
# The upload beside it flows once iperf3 holds its control and its data connection.
wait_upload_flowing() {  # wait_upload_flowing PORT: sets flow_us
  local i
  for i in $(seq 200); do
    us_now
    flow_us=$now_us
    if [ "$(ss -Htn state established "( dport = :$1 )" | wc -l)" -ge 2 ]; then
      stamp upload-flowing "${flow_us:0:-6}.${flow_us: -6}"
      return 0
    fi
    sleep 0.05
  done
}
'

# The client's default route goes AT seconds in and comes back, as it was, at
# SECONDS; it comes back too when the part is stopped meanwhile. The whole part
# runs in the client's namespace, so AT counts from the same moment as a
# transfer started beside it (each pays one namespace entry).
readonly ROUTE_LOSS_SCRIPT="$TIMED_PART_PRELUDE"'
at_us="$(secs_us "$1")" rest_us="$(secs_us "$2")" port="$3" route=""
back() {
  [ -n "$route" ] || return 0
  ip route add $route || echo "traffic.sh: restoring the route \"$route\" failed" >&2
  route=""
}
trap back EXIT
trap "exit 143" TERM INT
wait_upload_flowing "$port"
r="$(ip route show default)"
[ -n "$r" ] && [ "$(printf "%s\n" "$r" | wc -l)" -eq 1 ] || { echo "traffic.sh: route-loss: no single default route (\"$r\")" >&2; exit 1; }
wait_until_us $(( flow_us + at_us ))
ip route del $r || exit 1
lost=$EPOCHREALTIME
route="$r"
stamp route-lost "$lost"
wait_until_us $(( ${lost/[.,]/} + rest_us ))
back
returned=$EPOCHREALTIME
now="$(ip route show default)"
[ "$now" = "$r" ] || { echo "traffic.sh: route-loss: the default route came back as \"$now\", not \"$r\"" >&2; exit 1; }
stamp route-back "$returned"
'
play_route_loss() {  # play_route_loss SECONDS AT
  in_host client bash -c "$ROUTE_LOSS_SCRIPT" route-loss "$2" \
    "$(awk -v s="$1" -v a="$2" 'BEGIN { printf "%.3f", s - a }')" "$PORT_BULK_UP" </dev/null \
    || die "route-loss: the client's default route was not cut and given back as it was"
}

# The router stops answering the client: a netdev table of its own on the
# router's port towards the client (lanc0 on a bridged LAN, else lan0) drops
# every frame in and out, ARP included, ahead of every other hook; the
# client's link and routes are untouched. The table goes again after REST
# seconds, or when the part is stopped meanwhile, and the router's tables are
# then exactly those it had before. The part runs in the client's namespace
# (so AT counts from the moment it sees the upload's data flow, as
# route-loss does) and enters the router's, named as the client's with
# "router" for "client", for the silence itself, which it readies before AT
# is up.
readonly GW_SILENT_TABLE=tqlx_gw_silent
readonly GW_SILENT_SCRIPT="$TIMED_PART_PRELUDE"'
at_us="$(secs_us "$1")" rest_us="$(secs_us "$2")" port="$3" table="$4" silent=""
me="$(ip netns identify)"
case "$me" in
  *-client) ;;
  *) echo "traffic.sh: gw-silent: not in a lab client namespace (\"$me\")" >&2; exit 1 ;;
esac
wait_upload_flowing "$port"
in_router() { nsenter --net="/run/netns/${me%-client}-router" "$@"; }
dev=lan0
in_router ip link show dev lanc0 >/dev/null 2>&1 && dev=lanc0
before="$(in_router nft list tables)"
if in_router nft list table netdev "$table" >/dev/null 2>&1; then
  echo "traffic.sh: gw-silent: the router is already silent (table netdev $table)" >&2
  exit 1
fi
back() {
  [ -n "$silent" ] || return 0
  in_router nft delete table netdev "$table" || echo "traffic.sh: gw-silent: removing table netdev $table failed" >&2
  silent=""
}
trap back EXIT
trap "exit 143" TERM INT
rules="table netdev $table {
  chain from_client { type filter hook ingress device \"$dev\" priority -500; policy drop; }
  chain to_client { type filter hook egress device \"$dev\" priority -500; policy drop; }
}"
wait_until_us $(( flow_us + at_us ))
in_router nft -f - <<<"$rules" || exit 1
silent=1
quiet=$EPOCHREALTIME
stamp gw-silent "$quiet"
wait_until_us $(( ${quiet/[.,]/} + rest_us ))
back
answering=$EPOCHREALTIME
now="$(in_router nft list tables)"
[ "$now" = "$before" ] || { echo "traffic.sh: gw-silent: the router has tables \"$now\", not \"$before\"" >&2; exit 1; }
stamp gw-back "$answering"
'
play_gw_silent() {  # play_gw_silent SECONDS AT
  in_host client bash -c "$GW_SILENT_SCRIPT" gw-silent "$2" \
    "$(awk -v s="$1" -v a="$2" 'BEGIN { printf "%.3f", s - a }')" "$PORT_BULK_UP" "$GW_SILENT_TABLE" </dev/null \
    || die "gw-silent: the router did not go silent and answer again as it was"
}

# Connection attempts that time out: every EVERY seconds one more, each given
# up (its process killed) EVERY minus 1 seconds after it began, all in the
# client's namespace and all ended when SECONDS are up.
play_dead_server() {  # play_dead_server SECONDS EVERY
  in_host client timeout -k 1 "$1" bash -c '
    every="$1" addr="$2" port="$3"
    while :; do
      timeout -k 1 "$(awk -v e="$every" "BEGIN { print e - 1 }")" \
        bash -c "exec 3<>/dev/tcp/$addr/$port" </dev/null >/dev/null 2>&1 &
      sleep "$every"
    done' dead-server "$2" "$DEAD_SERVER" "$DEAD_SERVER_PORT" </dev/null >/dev/null 2>&1 || true
}

fetch() {  # fetch HOST URL TIMEOUT_S
  in_host "$1" timeout -k 1 "$3" busybox wget -q -O /dev/null "$2" </dev/null >/dev/null 2>&1 || true
}

share_mbit() {  # share_mbit RATE PCT
  awk -v r="$1" -v p="$2" 'BEGIN { printf "%.3f", r * p / 100 }'
}

play_web() {
  local secs="$1" end n i kb
  end=$((SECONDS + secs))
  while ((SECONDS < end)); do
    n=$((4 + RANDOM % 5))
    for ((i = 0; i < n; i++)); do
      kb=${WEB_OBJECTS_KB[RANDOM % ${#WEB_OBJECTS_KB[@]}]}
      fetch client "http://$SERVER:$WEB_PORT/obj$kb" $((end - SECONDS + 2)) &
    done
    wait
    sleep "$((1 + RANDOM % 3))"
  done
}

# Headless Chromium as a user runs it, in the client's namespace, against
# the server's page (lab.sh serve writes it). Every host name resolves to
# nothing, so the browser sends no lookups towards the machine's resolver; it
# only fetches the page and its objects from the server's address.
play_browser() {  # play_browser SECONDS OBJECTS
  local secs="$1" n="$2" profile
  if ! command -v "$CHROMIUM" >/dev/null; then
    play_pages "$secs" "$n"
    return
  fi
  profile="$(mktemp -d /tmp/tqlx-browser.XXXXXX)"
  in_host client timeout -k 2 "$secs" "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --no-proxy-server --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE $SERVER" \
    --user-data-dir="$profile" "http://$SERVER:$WEB_PORT/page.html?n=$n&kb=$PAGE_OBJECT_KB" \
    </dev/null >/dev/null 2>&1 || true
  rm -rf "$profile"
}

# The browser's pages without a browser: N objects, at most six fetches at once.
play_pages() {  # play_pages SECONDS OBJECTS
  local secs="$1" n="$2" end i
  end=$((SECONDS + secs))
  echo "traffic.sh: $CHROMIUM not found; the browser's pages come from parallel fetches" >&2
  while ((SECONDS < end)); do
    for ((i = 0; i < n && SECONDS < end; i++)); do
      while (($(jobs -rp | wc -l) >= BROWSER_CONNECTIONS)); do wait -n || true; done
      fetch client "http://$SERVER:$WEB_PORT/obj$PAGE_OBJECT_KB" $((end - SECONDS + 2)) &
    done
    wait
    if ((SECONDS < end)); then sleep "$((1 + RANDOM % 3))"; fi
  done
}

play_video() {
  local secs="$1" mbit="${2:-$DEFAULT_VIDEO_MBIT}" kb end next
  case "$mbit" in
    4) kb=1000 ;; 8) kb=2000 ;; 16) kb=4000 ;;
    *) die "video rates are 4, 8 or 16 Mbit/s" ;;
  esac
  end=$((SECONDS + secs))
  while ((SECONDS < end)); do
    next=$((SECONDS + VIDEO_SEGMENT_S))
    fetch client "http://$SERVER:$WEB_PORT/obj$kb" $((end - SECONDS + 2))
    if ((SECONDS < next)); then sleep $((next - SECONDS)); fi
  done
}

play_rate() {  # play_rate SECONDS PCT
  local down up
  down="$(share_mbit "$DOWN_MBIT" "$2")"
  up="$(share_mbit "$UP_MBIT" "$2")"
  "$LAB" reshape --down-mbit "$down" --up-mbit "$up" >/dev/null || die "reshaping the line failed"
  stamp "shaped $down $up"
  sleep "$1"
}

play() {  # play PATTERN SECONDS [ARG]
  local pat="$1" secs="$2" arg="${3:-}"
  stamp "start $pat $secs"
  case "$pat" in
    idle) sleep "$secs" ;;
    bulk-down) iperf client "$SERVER" "$PORT_BULK_DOWN" "$secs" -R ;;
    bulk-up) upload "$secs" ;;
    web) play_web "$secs" ;;
    browser) play_browser "$secs" "${arg:-$DEFAULT_PAGE_OBJECTS}" ;;
    video) play_video "$secs" "$arg" ;;
    nas-copy) iperf client "$NAS" "$PORT_NAS" "$secs" -b "${arg:-$DEFAULT_NAS_MBIT}M" ;;
    nas-fetch) iperf client "$NAS" "$PORT_NAS" "$secs" -R -b "${arg:-$DEFAULT_NAS_MBIT}M" ;;
    mate-down) iperf mate "$SERVER" "$PORT_MATE_DOWN" "$secs" -R -b "$(share_mbit "$DOWN_MBIT" "${arg:-$DEFAULT_SHARE_PCT}")M" ;;
    mate-up) iperf mate "$SERVER" "$PORT_MATE_UP" "$secs" -b "$(share_mbit "$UP_MBIT" "${arg:-$DEFAULT_SHARE_PCT}")M" ;;
    rate) play_rate "$secs" "${arg:-$DEFAULT_RATE_PCT}" ;;
    route-loss) play_route_loss "$secs" "${arg:-$DEFAULT_ROUTE_LOSS_AT_S}" ;;
    gw-silent) play_gw_silent "$secs" "${arg:-$DEFAULT_GW_SILENT_AT_S}" ;;
    dead-server) play_dead_server "$secs" "${arg:-$DEFAULT_DEAD_SERVER_EVERY_S}" ;;
  esac
  stamp "end $pat $secs"
}

# Checks the whole PLAN before anything runs.
check_part() {
  local pat secs arg
  IFS=: read -r pat secs arg <<<"$1"
  case "$pat" in
    idle|bulk-down|bulk-up|web|browser|video|nas-copy|nas-fetch|mate-down|mate-up|rate|route-loss|gw-silent|dead-server) ;;
    *) die "unknown pattern '$pat'" ;;
  esac
  [[ "$secs" =~ ^[0-9]+$ && "$secs" -ge 1 && "$secs" -le 600 ]] || die "'$1': SECONDS must be 1..600"
  [[ -z "$arg" || "$arg" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "'$1': ARG must be a number"
  case "$pat" in
    nas-*) "$LAB" exec nas true 2>/dev/null || die "'$1' needs a lab with a NAS (--nas)" ;;
    mate-*) "$LAB" exec mate true 2>/dev/null || die "'$1' needs a lab with a housemate (--housemate)" ;;
    browser) [[ -z "$arg" || ( "$arg" =~ ^[0-9]+$ && "$arg" -ge 1 && "$arg" -le 200 ) ]] || die "'$1': N must be 1..200 objects" ;;
    rate) [[ -z "$arg" ]] || awk -v p="$arg" 'BEGIN { exit !(p > 0 && p <= 100) }' || die "'$1': PCT must be above 0 and at most 100" ;;
    route-loss) awk -v a="${arg:-$DEFAULT_ROUTE_LOSS_AT_S}" -v s="$secs" 'BEGIN { exit !(a > 0 && a < s) }' \
      || die "'$1': AT must be above 0 and below SECONDS" ;;
    gw-silent) awk -v a="${arg:-$DEFAULT_GW_SILENT_AT_S}" -v s="$secs" 'BEGIN { exit !(a > 0 && a < s) }' \
      || die "'$1': AT must be above 0 and below SECONDS" ;;
    dead-server) awk -v e="${arg:-$DEFAULT_DEAD_SERVER_EVERY_S}" 'BEGIN { exit !(e >= 2) }' \
      || die "'$1': EVERY must be at least 2 seconds" ;;
  esac
}

IFS=, read -r -a steps <<<"$1"
for step in "${steps[@]}"; do
  IFS=+ read -r -a parts <<<"$step"
  for part in "${parts[@]}"; do check_part "$part"; done
done

"$LAB" serve
for step in "${steps[@]}"; do
  IFS=+ read -r -a parts <<<"$step"
  for part in "${parts[@]}"; do
    IFS=: read -r pat secs arg <<<"$part"
    play "$pat" "$secs" "$arg" &
  done
  wait
done
