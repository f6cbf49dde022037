#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Sets the packet loss of this network namespace: every packet of SLP (UDP and TCP 427), CIM-XML
# (TCP 5989) and alerts (TCP 5990) is dropped with probability PERCENT/100 on its way in. Each
# packet is judged once, whichever of the ports it carries (on loopback a packet goes in once, so
# both directions of every exchange lose PERCENT % of their packets). 0 removes the rules; 100 is
# a partition. Only inside a network namespace of its own (tests/netns/run.sh), as root there.
# Usage: lossRules.sh PERCENT
set -eu
percent=$1
case $percent in *[!0-9]* | '') echo "lossRules.sh: PERCENT must be 0 to 100" >&2; exit 2 ;; esac
[ "$percent" -le 100 ] || { echo "lossRules.sh: PERCENT must be 0 to 100" >&2; exit 2; }
[ "${CIMPLUGIN_IN_NETNS:-}" = 1 ] || { echo "lossRules.sh: only inside tests/netns/run.sh" >&2; exit 2; }
nft delete table inet cimplugin_loss 2>/dev/null || true
[ "$percent" = 0 ] && exit 0
verdict="numgen random mod 100 < $percent drop"
[ "$percent" = 100 ] && verdict=drop
nft -f - <<RULES
table inet cimplugin_loss {
  set ports { type inet_service; elements = { 427, 5989, 5990 } }
  chain lossy {
    $verdict
  }
  chain input {
    type filter hook input priority filter; policy accept;
    meta l4proto { tcp, udp } th dport @ports goto lossy
    meta l4proto { tcp, udp } th sport @ports goto lossy
  }
}
RULES
