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
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --net)
  else
    # Without root a user namespace owns the new network namespace; the lab
    # tests then cannot make their namespaces and skip.
    ns=(unshare --user --map-root-user --net)
  fi
  exec env TEQO_PRIVATE_NET=1 "${ns[@]}" -- bash "$here/private_net.sh" "$@"
fi
ip link set lo up
bash "$here/check_private_net.sh"
exec "$@"
