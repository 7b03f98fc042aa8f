#!/usr/bin/env bash
# The line lab: an isolated home line built from network namespaces.
#
#   client --- router ==(WAN: upload shaped)== wire (delay relay) == isp --- server
#   192.168.1.2 192.168.1.1 | 198.19.0.2                198.19.0.1 | 198.19.1.1  198.19.1.2
#
# - router: forwards with NAT, answers TTL-limited probes with Time-Exceeded,
#   shapes the upload (tbf on its WAN veth), serves a web page on port 80 and
#   a UPnP IGD (miniupnpd) on its LAN side.
# - wire: the delay relay holds every frame for the one-way delay, both ways.
# - isp: the first public hop; shapes the download (tbf on its line veth) and
#   drops the documentation range 192.0.2.0/24 (blackhole), so floods to the
#   default sink 192.0.2.1 cross the shaped uplink and die there.
# - server: iperf3, started on demand by `traffic`.
# Nothing in the lab has a route to the machine's real network: every veth has
# both ends inside lab namespaces.
#
# Variants (options, or a profile file tools/lab/profiles/NAME.conf):
# - boost: the download (or upload) shaper lets a large bucket out at a peak
#   rate before it settles at the sustained rate, as ISPs sell "boost".
# - icmp: lenient (every TTL-limited probe answered), strict (Linux's default
#   ICMP error rate limits on router and isp), silent (the router sends no
#   Time-Exceeded at all; the isp stays lenient).
# - cgn: the line between router and isp is in 100.64.0.0/10 and the isp
#   translates it once more (carrier-grade NAT).
# - lan: the home side uses 192.168.1.0/24 (rfc1918, the default: homes use
#   private addresses) or 198.18.1.0/24 (public, also called bench: a public-range
#   LAN, as IPv6 and some business LANs look). The line side stays in
#   198.18.0.0/15.
# - link_mbit: the rate the router's UPnP IGD reports as the WAN link's
#   (Layer1...MaxBitRate): the link's nominal rate, never the shaped one, so a
#   program cannot read the truth from a label. Default 1000, 2500 for lines
#   from 1000 Mbit/s up.
# - housemate, nas: more hosts at home. The router's LAN side becomes a bridge
#   (still named lan0) with a port per host: the housemate's traffic crosses
#   the line, the NAS's never does.
# - wifi: the delay line delivers like a Wi-Fi link, in aggregates every 2-4 ms
#   (jittered) in both directions, instead of frame by frame.
# - igd: 1 (the default) runs the router's UPnP IGD; 0 plays a router with UPnP
#   switched off, as many are: no WAN byte counters for the program to read.
# - burst_up_bytes: the upload shaper's bucket in bytes (default: about 4 ms of
#   tokens at the rate, at least 2 frames), as a router whose shaper lets a
#   larger burst through at link speed before it holds the rate.
# The router counts the client's traffic with nftables (see `counters`).
#
# Usage: lab.sh up [--profile NAME|FILE] [--down-mbit N] [--up-mbit N] [--delay-ms N]
#                  [--buffer-down-ms N] [--buffer-up-ms N] [--icmp-strict] [--icmp-silent]
#                  [--boost-down-peak-mbit N --boost-down-mbyte N]
#                  [--boost-up-peak-mbit N --boost-up-mbyte N]
#                  [--cgn] [--lan rfc1918|public] [--link-mbit N] [--housemate] [--nas]
#                  [--wifi] [--no-igd] [--burst-up-bytes N]
#        lab.sh down | status | addr NAME | exec NAME CMD... | traffic down|up SECONDS
#        lab.sh purge      (a test run's lab, TQLX_LAB_RUN: down, and its run folder
#                          and lock files removed)
#        lab.sh reshape [--down-mbit N] [--up-mbit N]  (new shaped rates, in place)
#        lab.sh counters [--flows]   (the router's byte counters: one "NAME BYTES" a line)
#        lab.sh serve      (starts the servers tools/lab/traffic.sh uses)
#        lab.sh dump-server (starts the usage server on the server's port 443 with
#                           a test CA made now; prints its folder: ca.pem, policy.json,
#                           requests.log, uploads/; its name is DUMP_HOST)
# Environment: TQLX_LAB_INSTANCE=N (1..15) works on lab instance N, a lab of its
# own beside the others (namespaces tqlxN-client, ..., run folder /run/tqlxN-lab);
# unset, empty or 0 is the default lab (tqlx-client, ..., /run/tqlx-lab).
# TQLX_LAB_RUN=ID (1 to 12 of 0-9a-f), which test runs set, gives the run's labs
# names of their own (tqlxrIDiN-client, ..., /run/tqlxrIDiN-lab for instance N),
# so a test run and a lab started by hand with the same instance number never
# touch each other. Every command, down too, touches only its own lab.
# A profile holds the same settings as key=value lines (down_mbit=50,
# icmp=strict, cgn=1, ...); options given beside it override it.
set -euo pipefail

# Parallel labs: TQLX_LAB_INSTANCE=N (1..15) gives the lab its own namespaces
# (tqlxN-client, ...), run folder, relay cache and locks; unset, empty or 0 is
# the one lab of old (tqlx-client, /run/tqlx-lab); TQLX_LAB_RUN puts a test
# run's labs under names of their own. Addresses are the same in every
# instance: each lives in namespaces of its own.
# A test run's labs (TQLX_LAB_RUN) are "tqlxr<run>i<N>": no stem of one lab is
# a prefix of another's, so matching namespaces by "<stem>-" never reaches
# across labs, hand-started or of a run.
lab_stem() {
  local n="${TQLX_LAB_INSTANCE:-}" run="${TQLX_LAB_RUN:-}"
  if [[ -n "$n" && "$n" != 0 && ! "$n" =~ ^([1-9]|1[0-5])$ ]]; then
    echo "lab.sh: TQLX_LAB_INSTANCE must be empty, 0 or a number from 1 to 15, got '$n'" >&2
    exit 2
  fi
  if [[ -n "$run" ]]; then
    if [[ ! "$run" =~ ^[0-9a-f]{1,12}$ ]]; then
      echo "lab.sh: TQLX_LAB_RUN must be 1 to 12 characters of 0-9a-f, got '$run'" >&2
      exit 2
    fi
    echo "tqlxr${run}i${n:-0}"
  elif [[ -z "$n" || "$n" == 0 ]]; then
    echo "tqlx"
  else
    echo "tqlx$n"
  fi
}
LAB_STEM="$(lab_stem)" || exit 2
readonly LAB_STEM
readonly NS_PREFIX="$LAB_STEM-"
readonly RUN_DIR="/run/$LAB_STEM-lab"
readonly STATE_DIR="$RUN_DIR/state"        # removed by down
readonly CACHE_DIR="$RUN_DIR/cache"        # the built relay; kept across down
readonly LOCK_FILE="$RUN_DIR.lock"
SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly SCRIPT_DIR
readonly BASE_HOSTS=(client router wire isp server)
readonly PROFILE_DIR="$SCRIPT_DIR/profiles"

# Addresses (the line in 198.18.0.0/15, the benchmarking range; sink in TEST-NET-1).
# The home side and the line move for the lan and cgn variants (set_addresses).
readonly LAN_BENCH=198.18.1
readonly LAN_RFC1918=192.168.1
readonly LINE_BENCH=198.19.0
readonly LINE_CGN=100.64.0
readonly CGN_NET=100.64.0.0/10
ADDR_CLIENT=$LAN_RFC1918.2
ADDR_ROUTER_LAN=$LAN_RFC1918.1
ADDR_MATE=$LAN_RFC1918.3
ADDR_NAS=$LAN_RFC1918.4
LAN_NET=$LAN_RFC1918.0/24
ADDR_ROUTER_WAN=$LINE_BENCH.2
ADDR_ISP_LINE=$LINE_BENCH.1
readonly ADDR_ISP_CORE=198.19.1.1
readonly ADDR_SERVER=198.19.1.2
readonly ADDR_SINK=192.0.2.1
readonly SINK_NET=192.0.2.0/24
readonly PREFIX_LEN=24

# Defaults: a modest DSL/cable-like line.
DOWN_MBIT=40
UP_MBIT=8
DELAY_MS=15
BUFFER_DOWN_MS=50
BUFFER_UP_MS=100
ICMP_STRICT=0
ICMP_SILENT=0
BOOST_DOWN_PEAK_MBIT=0
BOOST_DOWN_MBYTE=0
BOOST_UP_PEAK_MBIT=0
BOOST_UP_MBYTE=0
CGN=0
LAN_KIND=rfc1918
LINK_MBIT=""
HOUSEMATE=0
NAS=0
WIFI=0
IGD=1
BURST_UP_BYTES=0                       # 0: the default bucket (BURST_MS of tokens)
PROFILE=""

readonly FRAME_BYTES=1514              # MTU plus Ethernet header, as tbf counts it
readonly BURST_MS=4                    # tbf bucket: about 4 ms of tokens at the rate
readonly WIFI_AGGREGATE_US=2000:4000   # wifi: the relay releases aggregates every 2-4 ms
readonly UPNP_HTTP_PORT=5000
readonly SSDP_GROUP=239.255.255.250
readonly SSDP_PORT=1900
readonly UPNP_UUID=6a1e7c1b-7e0d-4b5e-9c2a-74716c780001
readonly WEB_TITLE="TQLX Lab Router"
readonly IPERF_PORT=5201
# Ports of the lab's own traffic (iperf3 and the server's web server): the
# router's counters tell these flows from the program's.
readonly TRAFFIC_PORTS="5201-5219, 8080"
readonly IPERF_START_WAIT_TENTHS=150   # up to 15 s for a daemon to listen (a busy machine starts Python slowly)
readonly IPERF_GRACE_S=10              # beyond the test length: connect, slow start, results
readonly KILL_WAIT_TENTHS=20           # 2 s grace after SIGTERM before SIGKILL
readonly CHECK_PING_WAIT_S=2

die() { echo "lab.sh: $*" >&2; exit 1; }
log() { echo "lab.sh: $*" >&2; }
ns() { echo "${NS_PREFIX}$1"; }
in_ns() { local n="$1"; shift; ip netns exec "$(ns "$n")" "$@"; }

need_root() { [[ $EUID -eq 0 ]] || die "needs root (network namespaces, tc, AF_PACKET)"; }

usage() {
  sed -n '/^# Usage:/,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

is_number() { [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; }

# ---------------------------------------------------------------- addresses
set_addresses() {
  local lan=$LAN_RFC1918 line=$LINE_BENCH
  [[ "$LAN_KIND" == public ]] && lan=$LAN_BENCH
  [[ "$CGN" -eq 1 ]] && line=$LINE_CGN
  ADDR_CLIENT=$lan.2
  ADDR_ROUTER_LAN=$lan.1
  ADDR_MATE=$lan.3
  ADDR_NAS=$lan.4
  LAN_NET=$lan.0/24
  ADDR_ROUTER_WAN=$line.2
  ADDR_ISP_LINE=$line.1
}

# The addresses of the lab that is up (its variant chose them), else the defaults.
load_addresses() {
  local f="$STATE_DIR/addrs" line key val
  [[ -r "$f" ]] || return 0
  while IFS= read -r line; do
    key="${line%%=*}"; val="${line#*=}"
    [[ "$val" =~ ^[0-9.]+(/[0-9]+)?$ ]] || continue
    case "$key" in
      client) ADDR_CLIENT=$val ;;
      router) ADDR_ROUTER_LAN=$val ;;
      mate) ADDR_MATE=$val ;;
      nas) ADDR_NAS=$val ;;
      wan) ADDR_ROUTER_WAN=$val ;;
      isp) ADDR_ISP_LINE=$val ;;
      lan_net) LAN_NET=$val ;;
    esac
  done <"$f"
}

write_addresses() {
  printf '%s\n' "client=$ADDR_CLIENT" "router=$ADDR_ROUTER_LAN" "mate=$ADDR_MATE" "nas=$ADDR_NAS" \
    "wan=$ADDR_ROUTER_WAN" "isp=$ADDR_ISP_LINE" "lan_net=$LAN_NET" >"$STATE_DIR/addrs"
}

cmd_addr() {
  [[ $# -eq 1 ]] || die "addr needs one NAME (client, router, isp, server, sink, wan, mate, nas)"
  load_addresses
  case "$1" in
    client) echo "$ADDR_CLIENT" ;;
    router) echo "$ADDR_ROUTER_LAN" ;;
    isp)    echo "$ADDR_ISP_LINE" ;;
    server) echo "$ADDR_SERVER" ;;
    sink)   echo "$ADDR_SINK" ;;
    wan)    echo "$ADDR_ROUTER_WAN" ;;
    mate)   echo "$ADDR_MATE" ;;
    nas)    echo "$ADDR_NAS" ;;
    *) die "unknown host '$1' (client, router, isp, server, sink, wan, mate, nas)" ;;
  esac
}

# ---------------------------------------------------------------- state
# By exact prefix: "tqlx-" never matches another instance's "tqlx3-".
lab_namespaces() { ip netns list 2>/dev/null | awk -v p="$NS_PREFIX" 'index($1, p) == 1 { print $1 }' || true; }

# The lab's parameters; a variant appears only when it differs from the default.
params_line() {
  local line="down_mbit=$DOWN_MBIT up_mbit=$UP_MBIT delay_ms=$DELAY_MS buffer_down_ms=$BUFFER_DOWN_MS buffer_up_ms=$BUFFER_UP_MS icmp_strict=$ICMP_STRICT"
  [[ "$ICMP_SILENT" -eq 0 ]] || line+=" icmp_silent=1"
  [[ "$BOOST_DOWN_PEAK_MBIT" == 0 ]] || line+=" boost_down_peak_mbit=$BOOST_DOWN_PEAK_MBIT boost_down_mbyte=$BOOST_DOWN_MBYTE"
  [[ "$BOOST_UP_PEAK_MBIT" == 0 ]] || line+=" boost_up_peak_mbit=$BOOST_UP_PEAK_MBIT boost_up_mbyte=$BOOST_UP_MBYTE"
  [[ "$CGN" -eq 0 ]] || line+=" cgn=1"
  [[ "$LAN_KIND" == rfc1918 ]] || line+=" lan=$LAN_KIND"
  [[ -z "$LINK_MBIT" ]] || line+=" link_mbit=$LINK_MBIT"
  [[ "$HOUSEMATE" -eq 0 ]] || line+=" housemate=1"
  [[ "$NAS" -eq 0 ]] || line+=" nas=1"
  [[ "$WIFI" -eq 0 ]] || line+=" wifi=1"
  [[ "$IGD" -eq 1 ]] || line+=" igd=0"
  [[ "$BURST_UP_BYTES" == 0 ]] || line+=" burst_up_bytes=$BURST_UP_BYTES"
  [[ -z "$PROFILE" ]] || line+=" profile=$PROFILE"
  echo "$line"
}

# The namespaces of the lab that is up.
lab_hosts() {
  local hosts=("${BASE_HOSTS[@]}") params=""
  [[ -f "$STATE_DIR/params" ]] && params="$(cat "$STATE_DIR/params")"
  [[ " $params " == *" housemate=1 "* ]] && hosts+=(mate)
  [[ " $params " == *" nas=1 "* ]] && hosts+=(nas)
  echo "${hosts[@]}"
}

# The router's LAN side is a bridge when more hosts than the client are home.
lan_bridged() { [[ "$HOUSEMATE" -eq 1 || "$NAS" -eq 1 ]]; }

pid_alive_in() {  # pid_alive_in HOST PIDFILE
  local f="$2" pid
  [[ -s "$f" ]] || return 1
  pid="$(cat "$f")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  ip netns pids "$(ns "$1")" 2>/dev/null | grep -qx "$pid"
}

lab_healthy() {
  local h
  [[ -f "$STATE_DIR/params" ]] || return 1
  for h in $(lab_hosts); do
    [[ -e "/run/netns/$(ns "$h")" ]] || return 1
  done
  # Without root the processes of other namespaces cannot be inspected.
  [[ $EUID -eq 0 ]] || return 0
  pid_alive_in wire "$STATE_DIR/relay.pid" || return 1
  pid_alive_in router "$STATE_DIR/httpd.pid" || return 1
  # The IGD is there when miniupnpd is installed (see start_router_services).
  [[ ! -f "$STATE_DIR/miniupnpd.pid" ]] || pid_alive_in router "$STATE_DIR/miniupnpd.pid"
}

# ---------------------------------------------------------------- relay build
relay_binary() {
  local src="$SCRIPT_DIR/delay_relay.c" sum bin
  [[ -f "$src" ]] || die "missing $src"
  sum="$(sha256sum "$src" | cut -c1-16)"
  bin="$CACHE_DIR/delay_relay-$sum"
  if [[ ! -x "$bin" ]]; then
    command -v cc >/dev/null || die "no C compiler (cc) to build the delay relay; run scripts/deps.sh"
    mkdir -p "$CACHE_DIR"
    chmod 700 "$CACHE_DIR"
    cc -O2 -Wall -Wextra -pthread -o "$bin.tmp.$$" "$src" >&2 || die "building the delay relay failed"
    mv -f "$bin.tmp.$$" "$bin"
  fi
  echo "$bin"
}

# Starts a daemon inside a namespace, detached from the caller: its own
# session, stdin from /dev/null, stdout/stderr into a log file (a daemon that
# inherits the caller's pipe would keep it open forever). Prints its pid.
start_daemon() {  # start_daemon HOST NAME CMD...
  local host="$1" name="$2"; shift 2
  local logf="$STATE_DIR/log/$name.log"
  (
    # Only stdin/out/err pass to the daemon: not our lock, not a caller's pipe.
    for fd in "/proc/$BASHPID/fd"/*; do
      fd="${fd##*/}"
      [[ "$fd" -gt 2 ]] && eval "exec $fd>&-" 2>/dev/null
    done
    exec ip netns exec "$(ns "$host")" setsid "$@"
  ) </dev/null >"$logf" 2>&1 &
  echo "$!" >"$STATE_DIR/$name.pid"
}

# ---------------------------------------------------------------- down
# True while a process has not finished exiting (a zombie has finished).
process_running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [[ "${stat:0:1}" != Z ]]
}

kill_ns_processes() {  # kill_ns_processes NSNAME
  local n="$1" pids all i p left
  pids="$(ip netns pids "$n" 2>/dev/null || true)"
  [[ -n "$pids" ]] || return 0
  all="$pids"
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for ((i = 0; i < KILL_WAIT_TENTHS; i++)); do
    pids="$(ip netns pids "$n" 2>/dev/null || true)"
    [[ -n "$pids" ]] || break
    sleep 0.1
  done
  if [[ -n "$pids" ]]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
  # A process leaves its namespace early in its exit: wait until it is done.
  for ((i = 0; i < KILL_WAIT_TENTHS; i++)); do
    left=0
    for p in $all; do
      if process_running "$p"; then left=1; fi
    done
    [[ $left -eq 1 ]] || return 0
    sleep 0.05
  done
  log "processes of $n still exiting: $all"
}

# Processes of the lab that outlived their namespace (a namespace deleted under
# them by a crashed or interrupted run): found by this instance's run folder,
# which every daemon of the lab names on its command line (the relay binary,
# the web roots, miniupnpd's config, iperf3's pid file), never by name alone
# nor by an address another instance uses too.
kill_lab_orphans() {
  local pids
  pids="$( { pgrep -f -- "$RUN_DIR/" || true; } \
           | { grep -vx -e "$$" -e "$BASHPID" || true; } | sort -u)"
  [[ -n "$pids" ]] || return 0
  kill -TERM $pids 2>/dev/null || true
  sleep 0.3
  kill -KILL $pids 2>/dev/null || true
}

do_down() {
  local n
  for n in $(lab_namespaces); do
    kill_ns_processes "$n"
  done
  kill_lab_orphans
  for n in $(lab_namespaces); do
    # Deleting a namespace destroys its veths (and thereby their peers).
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$STATE_DIR"
  [[ -z "$(lab_namespaces)" ]] || die "namespaces left behind: $(lab_namespaces | tr '\n' ' ')"
}

cmd_down() {
  need_root
  [[ $# -eq 0 ]] || usage
  with_lock do_down
  log "lab is down"
}

# The end of a test run's lab (TQLX_LAB_RUN): down, then its run folder (relay
# cache included) and its lock files go too. A hand-started lab keeps them.
cmd_purge() {
  need_root
  [[ $# -eq 0 ]] || usage
  [[ -n "${TQLX_LAB_RUN:-}" ]] || die "purge removes only a test run's lab (TQLX_LAB_RUN is not set)"
  with_lock do_down
  rm -rf "$RUN_DIR"
  rm -f "$LOCK_FILE" "$RUN_DIR.session.lock" "$RUN_DIR.claim.lock"
}

# ---------------------------------------------------------------- up
veth() {  # veth HOST_A IF_A HOST_B IF_B : a pair with no end in the root namespace
  ip -n "$(ns "$1")" link add "$2" type veth peer name "$4" netns "$(ns "$3")"
}

addr_up() {  # addr_up HOST IF ADDR
  ip -n "$(ns "$1")" addr add "$3/$PREFIX_LEN" dev "$2"
  ip -n "$(ns "$1")" link set "$2" up
}

offloads_off() {  # offloads_off HOST IF
  in_ns "$1" ethtool -K "$2" tx off tso off gso off gro off >/dev/null 2>&1 \
    || in_ns "$1" ethtool -K "$2" tx off gso off >/dev/null \
    || die "cannot turn offloads off on $1/$2"
}

sysctls() {  # sysctls HOST KEY=VALUE...
  local host="$1"; shift
  in_ns "$host" sysctl -q -w "$@" >/dev/null
}

tbf() {  # tbf HOST IF RATE_MBIT LATENCY_MS [PEAK_MBIT BOOST_MBYTE [BURST_BYTES]]
  local host="$1" dev="$2" mbit="$3" lat="$4" peak="${5:-0}" boost_mb="${6:-0}" bucket="${7:-0}" burst limit
  burst="$(awk -v m="$mbit" -v ms="$BURST_MS" -v f="$FRAME_BYTES" \
    'BEGIN { b = m * 1e6 / 8 * ms / 1000; if (b < 2 * f) b = 2 * f; printf "%d", b }')"
  [[ "$bucket" == 0 ]] || burst="$(awk -v b="$bucket" 'BEGIN { printf "%d", b }')"
  if [[ "$peak" == 0 ]]; then
    in_ns "$host" tc qdisc replace dev "$dev" root tbf rate "${mbit}mbit" burst "$burst" latency "${lat}ms"
    return
  fi
  # Boost: a bucket of BOOST_MBYTE drains at the peak rate (tbf's second
  # bucket, BURST_MS of tokens at the peak rate: one frame deep, it would need
  # a timer per frame and fall short of the peak) before the sustained rate
  # holds. The queue holds LATENCY_MS at the peak rate (so longer at the
  # sustained rate, as on real boost lines); tc would otherwise count the
  # whole bucket into it.
  local peak_burst
  peak_burst="$(awk -v m="$peak" -v ms="$BURST_MS" -v f="$FRAME_BYTES" \
    'BEGIN { b = m * 1e6 / 8 * ms / 1000; if (b < 2 * f) b = 2 * f; printf "%d", b }')"
  burst="$(awk -v mb="$boost_mb" 'BEGIN { printf "%d", mb * 1e6 }')"
  limit="$(awk -v m="$peak" -v ms="$lat" -v f="$FRAME_BYTES" \
    'BEGIN { l = m * 1e6 / 8 * ms / 1000; if (l < 3 * f) l = 3 * f; printf "%d", l }')"
  in_ns "$host" tc qdisc replace dev "$dev" root tbf rate "${mbit}mbit" burst "$burst" \
    peakrate "${peak}mbit" mtu "$peak_burst" limit "$limit"
}

write_web_page() {
  mkdir -p "$STATE_DIR/www"
  cat >"$STATE_DIR/www/index.html" <<EOF
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>$WEB_TITLE</title></head>
<body><h1>$WEB_TITLE</h1><p>WAN link: $(nominal_link_mbit) Mbit/s.</p></body></html>
EOF
}

# The link's nominal rate in Mbit/s (link_mbit, else 1000, or 2500 for a line
# of 1000 Mbit/s or more): what the IGD labels the WAN link, both ways.
nominal_link_mbit() {
  if [[ -n "$LINK_MBIT" ]]; then echo "$LINK_MBIT"; return; fi
  awk -v a="$DOWN_MBIT" -v b="$UP_MBIT" 'BEGIN { print (a >= 1000 || b >= 1000) ? 2500 : 1000 }'
}

write_upnp_config() {
  local bps_down bps_up nominal
  nominal="$(nominal_link_mbit)"
  bps_down="$(awk -v m="$nominal" 'BEGIN { printf "%d", m * 1e6 }')"
  bps_up="$bps_down"
  cat >"$STATE_DIR/miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=lan0
http_port=$UPNP_HTTP_PORT
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=$UPNP_UUID
friendly_name=$WEB_TITLE
bitrate_down=$bps_down
bitrate_up=$bps_up
ext_perform_stun=no
allow 1024-65535 $LAN_NET 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
}

start_router_services() {
  write_web_page
  start_daemon router httpd busybox httpd -f -p "$ADDR_ROUTER_LAN:80" -h "$STATE_DIR/www"
  local upnpd
  upnpd="$(command -v miniupnpd || true)"
  [[ -n "$upnpd" ]] || upnpd=/usr/sbin/miniupnpd
  if [[ "$IGD" -eq 0 ]]; then
    log "the router has no UPnP IGD (igd=0)"
  elif [[ -x "$upnpd" ]]; then
    write_upnp_config
    # Its own pid file: the system-wide default would tie it to another miniupnpd.
    start_daemon router miniupnpd "$upnpd" -f "$STATE_DIR/miniupnpd.conf" -d \
      -P "$STATE_DIR/miniupnpd.daemon.pid"
  else
    log "miniupnpd not installed: the router has no UPnP IGD (run scripts/deps.sh)"
  fi
}

build_lab() {
  local h relay delay_us
  relay="$(relay_binary)"
  mkdir -p "$STATE_DIR/log"
  params_line >"$STATE_DIR/params"
  write_addresses

  for h in $(lab_hosts); do
    ip netns add "$(ns "$h")"
    ip -n "$(ns "$h")" link set lo up
    # IPv4 only: keeps IPv6 link chatter out of the line and its counters.
    sysctls "$h" net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done

  if lan_bridged; then
    # The router's built-in switch: a bridge named lan0, a port per home host.
    ip -n "$(ns router)" link add lan0 type bridge stp_state 0
    # A switch, not a firewall: bridged frames skip the IP hooks (and so the
    # router's IP counters) when bridge netfilter is loaded.
    in_ns router sysctl -q -w net.bridge.bridge-nf-call-iptables=0 >/dev/null 2>&1 || true
    veth client cli0 router lanc0
    ip -n "$(ns router)" link set lanc0 master lan0 up
    if [[ "$HOUSEMATE" -eq 1 ]]; then
      veth mate mate0 router lanm0
      ip -n "$(ns router)" link set lanm0 master lan0 up
      addr_up mate mate0 "$ADDR_MATE"
      ip -n "$(ns mate)" route add default via "$ADDR_ROUTER_LAN"
    fi
    if [[ "$NAS" -eq 1 ]]; then
      veth nas nas0 router lann0
      ip -n "$(ns router)" link set lann0 master lan0 up
      addr_up nas nas0 "$ADDR_NAS"
      ip -n "$(ns nas)" route add default via "$ADDR_ROUTER_LAN"
    fi
  else
    veth client cli0 router lan0
  fi
  veth router wan0 wire wr0
  veth wire wi0 isp line0
  veth isp core0 server srv0

  addr_up client cli0 "$ADDR_CLIENT"
  addr_up router lan0 "$ADDR_ROUTER_LAN"
  addr_up router wan0 "$ADDR_ROUTER_WAN"
  addr_up isp line0 "$ADDR_ISP_LINE"
  addr_up isp core0 "$ADDR_ISP_CORE"
  addr_up server srv0 "$ADDR_SERVER"
  ip -n "$(ns wire)" link set wr0 up
  ip -n "$(ns wire)" link set wi0 up

  ip -n "$(ns client)" route add default via "$ADDR_ROUTER_LAN"
  ip -n "$(ns router)" route add default via "$ADDR_ISP_LINE"
  ip -n "$(ns server)" route add default via "$ADDR_ISP_CORE"
  # The isp has no default route: anything beyond the lab is unreachable.
  ip -n "$(ns isp)" route add blackhole "$SINK_NET"

  sysctls router net.ipv4.ip_forward=1
  sysctls isp net.ipv4.ip_forward=1
  # Unprivileged ICMP datagram sockets (ping, probes) wherever programs run.
  for h in $(lab_hosts); do
    [[ "$h" == wire ]] || sysctls "$h" net.ipv4.ping_group_range="0 2147483647"
  done
  if [[ "$ICMP_STRICT" -eq 0 ]]; then
    # A lenient line: every TTL-limited probe draws its Time-Exceeded.
    for h in router isp; do
      sysctls "$h" net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=10000
    done
  fi  # strict: a fresh namespace keeps Linux's default ICMP rate limits

  # Home NAT on the router's WAN side.
  in_ns router nft -f - <<EOF
table ip tqlx_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
EOF
  if [[ "$ICMP_SILENT" -eq 1 ]]; then
    # A router that never says Time-Exceeded (errors it would send are dropped
    # on their way out; the isp's, which it only forwards, still pass).
    in_ns router nft -f - <<EOF
table ip tqlx_icmp {
  chain output {
    type filter hook output priority filter; policy accept;
    icmp type time-exceeded drop
  }
}
EOF
  fi
  if [[ "$CGN" -eq 1 ]]; then
    # Carrier-grade NAT: the subscriber side (100.64.0.0/10) leaves the isp
    # translated to its core address.
    in_ns isp nft -f - <<EOF
table ip tqlx_cgn {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr $CGN_NET oifname "core0" masquerade
  }
}
EOF
  fi
  router_counters

  # Offloads off around the relay: it must see and send MTU-sized frames
  # with finished checksums.
  offloads_off router wan0
  offloads_off wire wr0
  offloads_off wire wi0
  offloads_off isp line0

  tbf router wan0 "$UP_MBIT" "$BUFFER_UP_MS" "$BOOST_UP_PEAK_MBIT" "$BOOST_UP_MBYTE" "$BURST_UP_BYTES"
  tbf isp line0 "$DOWN_MBIT" "$BUFFER_DOWN_MS" "$BOOST_DOWN_PEAK_MBIT" "$BOOST_DOWN_MBYTE"

  delay_us="$(awk -v d="$DELAY_MS" 'BEGIN { printf "%d", d * 1000 + 0.5 }')"
  local aggregate=()
  [[ "$WIFI" -eq 0 ]] || aggregate=(--aggregate "$WIFI_AGGREGATE_US")
  start_daemon wire relay "$relay" "${aggregate[@]}" wr0 wi0 "$delay_us"
  start_router_services

  # The line must carry traffic end to end before `up` reports success
  # (this also settles ARP across the relay).
  local i ok=0
  for ((i = 0; i < 3; i++)); do
    if in_ns client ping -n -q -c 1 -W "$CHECK_PING_WAIT_S" "$ADDR_SERVER" >/dev/null 2>&1; then
      ok=1; break
    fi
  done
  [[ $ok -eq 1 ]] || { tail -n 5 "$STATE_DIR"/log/*.log >&2 || true; die "client cannot reach the server through the line"; }
  pid_alive_in wire "$STATE_DIR/relay.pid" || die "the delay relay did not stay up (see $STATE_DIR/log/relay.log)"
}

# Byte counters on the router that tell the client's own traffic from the
# lab's traffic flows (TRAFFIC_PORTS) and from the housemate's and the NAS's.
# IP bytes (no Ethernet header). On the line: forwarded to or from wan0.
# client_igd: the client's questions to the router's UPnP IGD (SSDP, SOAP).
# The sets client_flows, client_icmp (and client_lan_flows on a bridged LAN)
# count the client's bytes per destination, protocol and port (ICMP type).
# On the LAN: everything the client sends (prerouting; TTL-limited probes
# that end at the router count here too) and, with a bridged LAN, frames the
# switch passes between the client and another home host (not to a group:
# broadcast and multicast reach the router too and count there).
router_counters() {
  local bridged_rules=""
  if lan_bridged; then
    bridged_rules="
table bridge tqlx_count_lan {
  counter script_lan_switched {}
  counter client_lan_switched {}
  counter nas_lan_in {}
  set client_lan_flows { type ipv4_addr . inet_proto . inet_service; flags dynamic; counter; size 4096; }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname \"lanc0\" ip saddr $ADDR_CLIENT ip daddr != { 224.0.0.0/4, 255.255.255.255 } tcp dport { $TRAFFIC_PORTS } counter name script_lan_switched
    iifname \"lanc0\" ip saddr $ADDR_CLIENT ip daddr != { 224.0.0.0/4, 255.255.255.255 } counter name client_lan_switched
    iifname \"lanc0\" ip saddr $ADDR_CLIENT ip daddr != { 224.0.0.0/4, 255.255.255.255 } meta l4proto { tcp, udp } update @client_lan_flows { ip daddr . meta l4proto . th dport }
    oifname \"lann0\" counter name nas_lan_in
  }
}"
  fi
  in_ns router nft -f - <<EOF
table ip tqlx_count {
  counter script_sent {}
  counter client_sent {}
  counter client_igd {}
  counter script_line_up {}
  counter client_line_up {}
  counter script_line_down {}
  counter client_line_down {}
  counter mate_line_up {}
  counter mate_line_down {}
  set client_flows { type ipv4_addr . inet_proto . inet_service; flags dynamic; counter; size 4096; }
  set client_icmp { type ipv4_addr . icmp_type; flags dynamic; counter; size 1024; }
  chain prerouting {
    type filter hook prerouting priority raw; policy accept;
    ip saddr $ADDR_CLIENT tcp dport { $TRAFFIC_PORTS } counter name script_sent
    ip saddr $ADDR_CLIENT counter name client_sent
    ip saddr $ADDR_CLIENT meta l4proto { tcp, udp } update @client_flows { ip daddr . meta l4proto . th dport }
    ip saddr $ADDR_CLIENT meta l4proto icmp update @client_icmp { ip daddr . icmp type }
    ip saddr $ADDR_CLIENT ip daddr { $ADDR_ROUTER_LAN, $SSDP_GROUP } meta l4proto { tcp, udp } th dport { $SSDP_PORT, $UPNP_HTTP_PORT } counter name client_igd
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    oifname "wan0" ip saddr $ADDR_CLIENT tcp dport { $TRAFFIC_PORTS } counter name script_line_up
    oifname "wan0" ip saddr $ADDR_CLIENT counter name client_line_up
    iifname "wan0" ip daddr $ADDR_CLIENT tcp sport { $TRAFFIC_PORTS } counter name script_line_down
    iifname "wan0" ip daddr $ADDR_CLIENT counter name client_line_down
    oifname "wan0" ip saddr $ADDR_MATE counter name mate_line_up
    iifname "wan0" ip daddr $ADDR_MATE counter name mate_line_down
  }
}
$bridged_rules
EOF
}

undo_failed_up() {
  log "up failed; removing what was made"
  do_down || true
}

do_up() {
  if lab_healthy && [[ "$(cat "$STATE_DIR/params")" == "$(params_line)" && ! -f "$STATE_DIR/shaped" ]]; then
    log "lab already up: $(params_line)"
    return 0
  fi
  do_down
  # Any failure from here on (set -e or die) leaves nothing behind.
  trap undo_failed_up EXIT
  build_lab
  trap - EXIT
  log "lab is up: $(params_line)"
}

# Applies one setting (a profile's key=value or an option's value).
set_param() {  # set_param KEY VALUE WHERE
  local key="$1" val="$2" where="$3"
  case "$key" in
    down_mbit|up_mbit|delay_ms|buffer_down_ms|buffer_up_ms|link_mbit|boost_down_peak_mbit|boost_down_mbyte|boost_up_peak_mbit|boost_up_mbyte)
      is_number "$val" || die "$where: $key needs a non-negative number, got '$val'" ;;
    burst_up_bytes)
      [[ "$val" =~ ^[0-9]+$ ]] && { [[ "$val" -eq 0 ]] || [[ "$val" -ge 3028 ]]; } \
        || die "$where: burst_up_bytes needs 0 (the default bucket) or a whole number of bytes from 3028 (2 frames), got '$val'" ;;
    cgn|housemate|nas|wifi|igd)
      [[ "$val" == 0 || "$val" == 1 ]] || die "$where: $key must be 0 or 1, got '$val'" ;;
    icmp)
      [[ "$val" =~ ^(lenient|strict|silent)$ ]] || die "$where: icmp must be lenient, strict or silent, got '$val'" ;;
    lan)
      [[ "$val" =~ ^(bench|public|rfc1918)$ ]] || die "$where: lan must be rfc1918 or public (bench), got '$val'" ;;
    *) die "$where: unknown setting '$key'" ;;
  esac
  case "$key" in
    down_mbit) DOWN_MBIT="$val" ;;
    up_mbit) UP_MBIT="$val" ;;
    delay_ms) DELAY_MS="$val" ;;
    buffer_down_ms) BUFFER_DOWN_MS="$val" ;;
    buffer_up_ms) BUFFER_UP_MS="$val" ;;
    boost_down_peak_mbit) BOOST_DOWN_PEAK_MBIT="$val" ;;
    boost_down_mbyte) BOOST_DOWN_MBYTE="$val" ;;
    boost_up_peak_mbit) BOOST_UP_PEAK_MBIT="$val" ;;
    boost_up_mbyte) BOOST_UP_MBYTE="$val" ;;
    cgn) CGN="$val" ;;
    housemate) HOUSEMATE="$val" ;;
    nas) NAS="$val" ;;
    wifi) WIFI="$val" ;;
    igd) IGD="$val" ;;
    burst_up_bytes) BURST_UP_BYTES="$val" ;;
    lan) LAN_KIND="$val"; [[ "$val" != bench ]] || LAN_KIND=public ;;
    link_mbit) LINK_MBIT="$val" ;;
    icmp)
      ICMP_STRICT=0; ICMP_SILENT=0
      if [[ "$val" == strict ]]; then ICMP_STRICT=1; fi
      if [[ "$val" == silent ]]; then ICMP_SILENT=1; fi
      ;;
  esac
}

# Reads a profile: NAME (tools/lab/profiles/NAME.conf) or a file path.
# key=value lines; blank lines and lines starting with # are skipped.
load_profile() {
  local arg="$1" file line key val n=0
  if [[ "$arg" == */* ]]; then
    file="$arg"
  else
    [[ "$arg" =~ ^[A-Za-z0-9_.-]+$ ]] || die "bad profile name '$arg'"
    file="$PROFILE_DIR/$arg.conf"
  fi
  [[ -f "$file" ]] || die "no profile '$arg' ($file); see $PROFILE_DIR"
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    line="${line%$'\r'}"
    [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
    [[ "$line" =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]*)[[:space:]]*$ ]] \
      || die "$file:$n: not a key=value line: $line"
    key="${BASH_REMATCH[1]}"; val="${BASH_REMATCH[2]}"
    set_param "$key" "$val" "$file:$n"
  done <"$file"
  PROFILE="$(basename "$file" .conf)"
}

cmd_up() {
  need_root
  # A profile first, wherever it stands: the other options override it.
  local args=("$@") i
  for ((i = 0; i < ${#args[@]}; i++)); do
    if [[ "${args[i]}" == --profile ]]; then
      [[ $((i + 1)) -lt ${#args[@]} ]] || die "--profile needs a name"
      load_profile "${args[i + 1]}"
    fi
  done
  while [[ $# -gt 0 ]]; do
    local opt="$1"
    case "$opt" in
      --icmp-strict) set_param icmp strict "$opt"; shift; continue ;;
      --icmp-silent) set_param icmp silent "$opt"; shift; continue ;;
      --cgn) CGN=1; shift; continue ;;
      --housemate) HOUSEMATE=1; shift; continue ;;
      --nas) NAS=1; shift; continue ;;
      --wifi) WIFI=1; shift; continue ;;
      --no-igd) IGD=0; shift; continue ;;
      --profile) shift 2; continue ;;
      --lan) [[ $# -ge 2 ]] || die "--lan needs rfc1918 or public"; set_param lan "$2" "$opt"; shift 2; continue ;;
      --down-mbit|--up-mbit|--delay-ms|--buffer-down-ms|--buffer-up-ms|--link-mbit|--burst-up-bytes) ;;
      --boost-down-peak-mbit|--boost-down-mbyte|--boost-up-peak-mbit|--boost-up-mbyte) ;;
      *) die "unknown option '$opt'" ;;
    esac
    [[ $# -ge 2 ]] || die "$opt needs a value"
    is_number "$2" || die "$opt needs a non-negative number, got '$2'"
    local key="${opt#--}"
    set_param "${key//-/_}" "$2" "$opt"
    shift 2
  done
  awk -v a="$DOWN_MBIT" -v b="$UP_MBIT" -v c="$BUFFER_DOWN_MS" -v d="$BUFFER_UP_MS" -v e="$DELAY_MS" \
    'BEGIN { exit !(a > 0 && b > 0 && c > 0 && d > 0 && e <= 10000) }' \
    || die "rates and buffers must be > 0 and the delay at most 10000 ms"
  local dir peak mb rate
  for dir in down up; do
    if [[ $dir == down ]]; then peak=$BOOST_DOWN_PEAK_MBIT mb=$BOOST_DOWN_MBYTE rate=$DOWN_MBIT
    else peak=$BOOST_UP_PEAK_MBIT mb=$BOOST_UP_MBYTE rate=$UP_MBIT; fi
    awk -v p="$peak" -v m="$mb" -v r="$rate" 'BEGIN { exit !(p == 0 || (p > r && m > 0 && m <= 4000)) }' \
      || die "a $dir boost needs a peak above the sustained rate and a bucket of 0-4000 MB"
  done
  set_addresses
  with_lock do_up
}

# ---------------------------------------------------------------- status, exec
cmd_status() {
  [[ $# -eq 0 ]] || usage
  local present
  present="$(lab_namespaces | tr '\n' ' ')"
  if lab_healthy; then
    echo "up $(cat "$STATE_DIR/params")"
    if [[ -f "$STATE_DIR/shaped" ]]; then
      local sd su
      read -r sd su <"$STATE_DIR/shaped"
      echo "  reshaped: down_mbit=$sd up_mbit=$su"
    fi
    local d
    for d in httpd miniupnpd iperf3; do
      if pid_alive_in router "$STATE_DIR/$d.pid" || pid_alive_in server "$STATE_DIR/$d.pid"; then
        echo "  $d running"
      fi
    done
    return 0
  elif [[ -n "$present" ]]; then
    echo "broken (namespaces: ${present% }; run 'lab.sh up' to rebuild or 'lab.sh down')"
    return 1
  fi
  echo "down"
  return 1
}

cmd_exec() {
  need_root
  [[ $# -ge 2 ]] || die "exec needs NAME and CMD"
  local host="$1"; shift
  case "$host" in
    client|router|wire|isp|server|mate|nas) ;;
    *) die "unknown host '$host' (client, router, wire, isp, server, mate, nas)" ;;
  esac
  [[ -e "/run/netns/$(ns "$host")" ]] || die "lab is not up (or has no $host)"
  exec ip netns exec "$(ns "$host")" "$@"
}

# The router's counters (router_counters), one "NAME BYTES" a line; with
# --flows the client's flows too: "flow DEST PROTO PORT|ICMP-TYPE BYTES".
cmd_counters() {
  need_root
  local flows=0
  [[ "${1:-}" == --flows ]] && { flows=1; shift; }
  [[ $# -eq 0 ]] || usage
  lab_healthy || die "lab is not up"
  in_ns router nft list counters | awk '
    $1 == "counter" { name = $2 }
    $1 == "packets" && name != "" { for (i = 1; i < NF; i++) if ($i == "bytes") print name, $(i + 1); name = "" }'
  [[ $flows -eq 1 ]] || return 0
  local set
  for set in "ip tqlx_count client_flows" "ip tqlx_count client_icmp" "bridge tqlx_count_lan client_lan_flows"; do
    # shellcheck disable=SC2086
    # A set the lab does not have (no bridged LAN) lists nothing.
    { in_ns router nft list set $set 2>/dev/null || true; } | tr ',{}' '\n\n\n' | awk '
      /counter packets/ {
        n = split($0, f, " ")
        key = ""; bytes = ""
        for (i = 1; i <= n; i++) {
          if (f[i] == "counter") break
          if (f[i] != ".") key = key " " f[i]
        }
        for (i = 1; i < n; i++) if (f[i] == "bytes") bytes = f[i + 1]
        print "flow" key, bytes
      }'
  done
}

# ---------------------------------------------------------------- traffic
# An iperf3 server; its pid file puts this instance's run folder on its command
# line, which is how `down` finds it should its namespace vanish under it.
start_iperf_server() {  # start_iperf_server HOST NAME ADDR PORT
  start_daemon "$1" "$2" iperf3 -s -B "$3" -p "$4" -I "$STATE_DIR/$2.daemon.pid"
}

ensure_iperf_server() {
  if pid_alive_in server "$STATE_DIR/iperf3.pid"; then
    return 0
  fi
  command -v iperf3 >/dev/null || die "iperf3 is not installed; run scripts/deps.sh"
  start_iperf_server server iperf3 "$ADDR_SERVER" "$IPERF_PORT"
  local i
  for ((i = 0; i < IPERF_START_WAIT_TENTHS; i++)); do
    if in_ns server ss -Hltn "sport = :$IPERF_PORT" | grep -q .; then
      return 0
    fi
    sleep 0.1
  done
  die "iperf3 did not start on the server (see $STATE_DIR/log/iperf3.log)"
}

# The daemons of the organic traffic (tools/lab/traffic.sh): an iperf3 server
# per pattern on the server (and on the NAS), and a web server on the server
# with objects of web and video sizes. Ports are within TRAFFIC_PORTS.
readonly SERVE_PORTS=(5202 5203 5204 5205 5206 5207)
readonly NAS_PORT=5210
readonly WEB_PORT=8080
readonly WEB_OBJECTS_KB=(100 200 250 300 500 1000 2000 4000)

wait_listening() {  # wait_listening HOST PORT NAME
  local i
  for ((i = 0; i < IPERF_START_WAIT_TENTHS; i++)); do
    in_ns "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.1
  done
  die "$3 did not start on $1 (see $STATE_DIR/log/$3.log)"
}

# The page a real browser loads (traffic.sh's browser part): page.html?n=N&kb=K
# fetches N objects of K kB at once (the browser opens its own parallel
# connections, six a host), reads every byte, waits 1-3 s ("reading") and loads
# the next page. Each object's URL is new, so nothing comes from the cache.
write_browser_page() {
  cat >"$1" <<'PAGE'
<!doctype html>
<html><head><meta charset="utf-8"><title>TQLX lab page</title></head><body>
<script>
const q = new URLSearchParams(location.search);
const n = Math.max(1, Math.min(200, parseInt(q.get('n') || '24', 10)));
const kb = q.get('kb') || '250';
const tag = Date.now() + '-' + Math.random().toString(36).slice(2);
const t0 = performance.now();
const one = (i) => fetch('obj' + kb + '?' + tag + '-' + i, {cache: 'no-store'})
  .then((r) => r.arrayBuffer()).then((b) => b.byteLength, () => 0);
Promise.all(Array.from({length: n}, (_, i) => one(i))).then((sizes) => {
  console.log('page ' + sizes.reduce((a, b) => a + b, 0) + ' bytes in ' + Math.round(performance.now() - t0) + ' ms');
  setTimeout(() => location.replace('page.html?n=' + n + '&kb=' + kb + '&t=' + Date.now()), 1000 + Math.random() * 2000);
});
</script>
</body></html>
PAGE
}

ensure_traffic_servers() {
  local port kb
  command -v iperf3 >/dev/null || die "iperf3 is not installed; run scripts/deps.sh"
  for port in "${SERVE_PORTS[@]}"; do
    pid_alive_in server "$STATE_DIR/iperf3-$port.pid" && continue
    start_iperf_server server "iperf3-$port" "$ADDR_SERVER" "$port"
    wait_listening server "$port" "iperf3-$port"
  done
  # The files first: a web server an older lab.sh started serves them too.
  mkdir -p "$STATE_DIR/web"
  for kb in "${WEB_OBJECTS_KB[@]}"; do
    [[ -f "$STATE_DIR/web/obj$kb" ]] || head -c "$((kb * 1000))" /dev/urandom >"$STATE_DIR/web/obj$kb"
  done
  [[ -f "$STATE_DIR/web/page.html" ]] || write_browser_page "$STATE_DIR/web/page.html"
  if ! pid_alive_in server "$STATE_DIR/webd.pid"; then
    start_daemon server webd busybox httpd -f -p "$ADDR_SERVER:$WEB_PORT" -h "$STATE_DIR/web"
    wait_listening server "$WEB_PORT" webd
  fi
  if [[ -e "/run/netns/$(ns nas)" ]] && ! pid_alive_in nas "$STATE_DIR/iperf3-nas.pid"; then
    start_iperf_server nas iperf3-nas "$ADDR_NAS" "$NAS_PORT"
    wait_listening nas "$NAS_PORT" iperf3-nas
  fi
}

# The maker's usage server as the lab plays it (tools/lab/dump_server.py): HTTPS
# on the server's address under a maker-domain name, with a certificate of a
# test CA made here. The program reaches it only when a test pins that name to
# the lab address and trusts the CA; nothing outside the lab knows either.
readonly DUMP_HOST=lab.teqoledrix.example
readonly DUMP_PORT=443

ensure_dump_server() {
  local d="$STATE_DIR/dump_server"
  if pid_alive_in server "$STATE_DIR/dumpd.pid"; then
    echo "$d"
    return 0
  fi
  command -v openssl >/dev/null || die "openssl is not installed"
  mkdir -p "$d/uploads"
  rm -f "$d/requests.log" "$d/uploads/"*
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=TQLX Lab Test CA" -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1 \
    || die "making the test CA failed"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$DUMP_HOST" -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1 \
    || die "making the server key failed"
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$DUMP_HOST" >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1 || die "signing the server certificate failed"
  start_daemon server dumpd python3 "$SCRIPT_DIR/dump_server.py" --addr "$ADDR_SERVER" --port "$DUMP_PORT" --dir "$d"
  wait_listening server "$DUMP_PORT" dumpd
  echo "$d"
}

cmd_dump_server() {
  need_root
  [[ $# -eq 0 ]] || usage
  lab_healthy || die "lab is not up"
  with_lock ensure_dump_server
}

cmd_serve() {
  need_root
  [[ $# -eq 0 ]] || usage
  lab_healthy || die "lab is not up"
  load_addresses
  with_lock ensure_traffic_servers
}

cmd_traffic() {
  need_root
  [[ $# -eq 2 ]] || die "traffic needs down|up and SECONDS"
  local dir="$1" secs="$2" reverse=()
  case "$dir" in
    down) reverse=(-R) ;;
    up) ;;
    *) die "traffic direction must be down or up" ;;
  esac
  [[ "$secs" =~ ^[0-9]+$ && "$secs" -ge 1 ]] || die "SECONDS must be a whole number >= 1"
  lab_healthy || die "lab is not up"
  with_lock ensure_iperf_server
  local out rate
  # iperf3's own connect and end-of-test waits are unbounded: cap the whole run.
  out="$(in_ns client timeout -k 2 $((secs + IPERF_GRACE_S)) \
           iperf3 -c "$ADDR_SERVER" -p "$IPERF_PORT" -t "$secs" -f m --connect-timeout 3000 \
           "${reverse[@]}" </dev/null 2>&1)" \
    || { echo "$out" >&2; die "iperf3 failed"; }
  rate="$(awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }' <<<"$out" | tail -n 1)"
  [[ -n "$rate" ]] || { echo "$out" >&2; die "no goodput in iperf3's output"; }
  echo "traffic $dir ${secs}s goodput $rate Mbit/s"
}

# ---------------------------------------------------------------- reshape
# Changes the shaped rates of the lab that is up, in place: each side's tbf is
# replaced by the same queue (in time) at the new rate, nothing else moves, as
# when a line retrains or slows in the evening. Frames queued in a shaper at
# that moment may be lost, as on a real retrain. `up` rebuilds a reshaped lab.
do_reshape() {  # do_reshape DOWN UP (empty: unchanged)
  local down="$1" up="$2" params cur_down cur_up
  params="$(cat "$STATE_DIR/params")"
  pget() { sed -n "s/.* $1=\([0-9.]*\) .*/\1/p" <<<" $params "; }
  cur_down="$(pget down_mbit)" cur_up="$(pget up_mbit)"
  if [[ -f "$STATE_DIR/shaped" ]]; then
    read -r cur_down cur_up <"$STATE_DIR/shaped"
  fi
  [[ -n "$down" ]] || down="$cur_down"
  [[ -n "$up" ]] || up="$cur_up"
  tbf isp line0 "$down" "$(pget buffer_down_ms)"
  local bucket_up
  bucket_up="$(sed -n 's/.* burst_up_bytes=\([0-9]*\) .*/\1/p' <<<" $params ")"
  tbf router wan0 "$up" "$(pget buffer_up_ms)" 0 0 "${bucket_up:-0}"
  echo "$down $up" >"$STATE_DIR/shaped"
  echo "shaped down_mbit=$down up_mbit=$up"
}

cmd_reshape() {
  need_root
  local down="" up=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --down-mbit|--up-mbit)
        [[ $# -ge 2 ]] && is_number "$2" && awk -v r="$2" 'BEGIN { exit !(r > 0) }' \
          || die "$1 needs a rate above 0"
        if [[ "$1" == --down-mbit ]]; then down="$2"; else up="$2"; fi
        shift 2 ;;
      *) die "unknown option '$1'" ;;
    esac
  done
  [[ -n "$down$up" ]] || die "reshape needs --down-mbit N and/or --up-mbit N"
  lab_healthy || die "lab is not up"
  [[ " $(cat "$STATE_DIR/params") " != *" boost_"* ]] || die "reshape does not change a boost line"
  with_lock do_reshape "$down" "$up"
}

# ---------------------------------------------------------------- main
with_lock() {
  mkdir -p "$(dirname "$LOCK_FILE")"
  exec 9>"$LOCK_FILE"
  flock 9
  "$@"
  local rc=$?
  flock -u 9
  exec 9>&-
  return $rc
}

main() {
  [[ $# -ge 1 ]] || usage
  local cmd="$1"; shift
  # Every command but up works on the lab that is up, with its addresses.
  [[ "$cmd" == up ]] || load_addresses
  case "$cmd" in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    purge) cmd_purge "$@" ;;
    status) cmd_status "$@" ;;
    addr) cmd_addr "$@" ;;
    exec) cmd_exec "$@" ;;
    traffic) cmd_traffic "$@" ;;
    reshape) cmd_reshape "$@" ;;
    counters) cmd_counters "$@" ;;
    serve) cmd_serve "$@" ;;
    dump-server) cmd_dump_server "$@" ;;
    -h|--help|help) usage ;;
    *) die "unknown command '$cmd'" ;;
  esac
}

main "$@"
