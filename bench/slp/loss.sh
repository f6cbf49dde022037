#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# SLP under loss: inside a network namespace of its own, the host simulator answers SLP for one
# host (127.0.0.2, bench/slp/hosts.json's first), nftables drops each SLP datagram (UDP 427, both
# ways) with probability PERCENT, and bench_slp_server counts the lookups that find the host
# with its attributes. Usage: bench/slp/loss.sh [BUILD_DIR] [PERCENT] [LOOKUPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  percent=${2:-30}
  lookups=${3:-20}
  command -v nft >/dev/null || { echo "nft not found (Debian package nftables; scripts/deps.sh installs it)"; exit 1; }
  bench_build "$build" bench_slp_server
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $percent % of SLP datagrams dropped"
  exec "$root/tests/netns/run.sh" "$0" --inside "$exe" "$percent" "$lookups"
fi
exe=$2; percent=$3; lookups=$4
make_work
echo '{"https": false, "servers": [{"name": "esx-2", "address": "127.0.0.2", "port": 5989}]}' >"$work/host.json"
start_simulator "$work/host.json"
# Every datagram to or from port 427 passes the input hook once on loopback: requests and
# replies are each dropped with the probability given.
if [ "$percent" -gt 0 ]; then
  nft add table inet slploss
  nft add chain inet slploss in '{ type filter hook input priority 0; }'
  nft add rule inet slploss in udp dport 427 numgen random mod 100 '<' "$percent" drop
  nft add rule inet slploss in udp sport 427 numgen random mod 100 '<' "$percent" drop
fi
"$exe" --loss "$lookups"
