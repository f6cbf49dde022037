#!/usr/bin/env bash
# Starts the managed-host simulator (the demo's three hosts, SLP on) in a named network namespace,
# "cimplugin-sim", so that the console program can be run against it from a second terminal:
#     ip netns exec cimplugin-sim java/cimplugin-console discover        (as root)
# Nothing leaves the namespace. Ctrl-C stops the simulator and removes the namespace and the
# request log's folder: nothing is left behind. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
ns=cimplugin-sim
if [ "$(id -u)" != 0 ]; then
  echo "scripts/simulator.sh makes a network namespace: run it as root"
  exit 1
fi
if ip netns list | grep -qw "^$ns"; then
  echo "network namespace $ns exists already: another simulator runs, or one ended without removing it"
  echo "(if none runs: ip netns delete $ns)"
  exit 1
fi
ip netns add "$ns"
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-sim.XXXXXX")
trap 'ip netns delete "$ns"; rm -rf "$work"' EXIT
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link set lo multicast on
ip netns exec "$ns" ip route add 224.0.0.0/4 dev lo src 127.0.0.1
log=$work/requests.jsonl
echo "simulator in network namespace $ns: esx1 127.0.0.1:5989, esx2 127.0.0.2:5989, nas1 127.0.0.3:5989;"
echo "user admin, password secret; request log in $log (removed at the end). In a second terminal, as root:"
echo "    ip netns exec $ns $PWD/java/cimplugin-console discover"
echo "The next line gives each host's certificate fingerprint, as known_servers records it, and the control port."
ip netns exec "$ns" python3 tools/hostsim/hostsim.py --scenario scripts/demo/scenario.json --log "$log" --slp
