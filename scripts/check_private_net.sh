#!/usr/bin/env bash
# Fails unless this process runs in a network namespace that holds loopback and
# nothing else: no other link, no route off the host, and a UDP connect to a
# documentation address refused with "network unreachable" (IPv4 and IPv6).
set -euo pipefail
fail() { echo "private network check failed: $*" >&2; exit 1; }

links=$(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }')
[ "$links" = "lo" ] || fail "links other than loopback: $(echo "$links" | tr '\n' ' ')"
ip -o link show lo | grep -q 'UP' || fail "loopback is down"
sys_links=$(ls /sys/class/net)
[ "$sys_links" = "lo" ] || fail "/sys shows another namespace's links: $(echo "$sys_links" | tr '\n' ' ')"
for fam in -4 -6; do
  routes=$(ip "$fam" route show table all | grep -v -E '^(local|broadcast|multicast|anycast) ' \
           | grep -v -E ' dev lo( |$)' || true)
  [ -z "$routes" ] || fail "routes off the host ($fam): $routes"
done
python3 - <<'PY' || fail "a datagram to a documentation address was not refused"
import errno, socket, sys
for family, addr in ((socket.AF_INET, ("192.0.2.1", 9)), (socket.AF_INET6, ("2001:db8::1", 9))):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.connect(addr)
    except OSError as e:
        if e.errno in (errno.ENETUNREACH, errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
            continue
        print(f"connect {addr[0]}: {e}", file=sys.stderr)
        sys.exit(1)
    else:
        print(f"connect {addr[0]}: succeeded", file=sys.stderr)
        sys.exit(1)
    finally:
        s.close()
PY
echo "private network: only loopback (checked)"
