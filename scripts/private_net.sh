#!/usr/bin/env bash
# Runs a command inside a private network namespace that holds only loopback,
# so nothing the command starts can reach the machine's network. The line lab's
# namespaces are made from inside it and stay as isolated as before.
# Usage: scripts/private_net.sh COMMAND [ARGS...]
# Inside, TEQO_PRIVATE_NET=1 is set; a nested call only checks the namespace
# again and runs the command.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  echo "usage: scripts/private_net.sh COMMAND [ARGS...]" >&2
  exit 2
fi
if [ "${TEQO_PRIVATE_NET:-}" != 1 ]; then
  if ! command -v unshare >/dev/null 2>&1; then
    echo "private_net: unshare (util-linux) is missing" >&2
    exit 1
  fi
  # A mount namespace of its own too, so /sys can show this network
  # namespace's links (as `ip netns exec` does); mounts from outside still
  # reach it, none made inside leave it.
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --net --mount --propagation slave)
  else
    # Without root a user namespace owns the new network namespace; the lab
    # tests then cannot make their namespaces and skip.
    ns=(unshare --user --map-root-user --net --mount --propagation slave)
  fi
  exec env TEQO_PRIVATE_NET=1 "${ns[@]}" -- bash "$here/private_net.sh" "$@"
fi
if [ -z "${TEQO_PRIVATE_SYSFS:-}" ]; then
  mount -t sysfs sysfs /sys
  export TEQO_PRIVATE_SYSFS=1
fi
ip link set lo up
bash "$here/check_private_net.sh"
exec "$@"
