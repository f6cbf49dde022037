#!/usr/bin/env bash
# Starts the managed-host simulator (the demo's three hosts, SLP on) in a named network namespace,
# "cimplugin-sim", so that the console program can be run against it from a second terminal:
#     sudo ip netns exec cimplugin-sim java/cimplugin-console discover
# Nothing leaves the namespace. Ctrl-C stops the simulator and removes the namespace. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
ns=cimplugin-sim
if [ "$(id -u)" != 0 ]; then
  echo "scripts/simulator.sh makes a network namespace: run it as root (sudo)"
  exit 1
fi
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link set lo multicast on
ip netns exec "$ns" ip route add 224.0.0.0/4 dev lo src 127.0.0.1
log=$(mktemp /tmp/hostsim-requests.XXXXXX.jsonl)
echo "simulator in network namespace $ns: esx1 127.0.0.1:5989, esx2 127.0.0.2:5989, nas1 127.0.0.3:5989;"
echo "user admin, password secret; request log in $log. In a second terminal:"
echo "    sudo ip netns exec $ns java/cimplugin-console discover"
ip netns exec "$ns" python3 tools/hostsim/hostsim.py --scenario scripts/demo/scenario.json --log "$log" --slp
