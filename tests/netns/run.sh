#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a network, UTS and mount namespace of its own: loopback up with multicast,
# 224.0.0.0/4 routed through lo, and the host name "cimtest" resolving to 127.0.0.1.
# Nothing the command sends can leave the machine. Exits 77 (skipped) when no namespace can be made.
set -euo pipefail
if [ "${CIMPLUGIN_IN_NETNS:-}" = 1 ]; then
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1 2>/dev/null || ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  hostname cimtest
  hosts=$(mktemp)
  printf '127.0.0.1 localhost cimtest\n::1 localhost ip6-localhost\n' > "$hosts"
  mount --bind "$hosts" /etc/hosts
  exec "$@"
fi
export CIMPLUGIN_IN_NETNS=1
if [ "$(id -u)" = 0 ] && unshare --net --uts --mount true 2>/dev/null; then
  exec unshare --net --uts --mount --propagation private "$0" "$@"
fi
# Not root: a user namespace makes us root inside it, where the kernel allows that.
if unshare --user --map-root-user --net --uts --mount true 2>/dev/null; then
  exec unshare --user --map-root-user --net --uts --mount --propagation private "$0" "$@"
fi
echo "SKIPPED: cannot make a network namespace here (needs root or user namespaces); not run on the host network"
exit 77
