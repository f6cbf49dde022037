#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the managed-host simulator (the demo's three hosts, SLP on) in a named network namespace,
# "cimplugin-sim", so that the console program can be run against it from a second terminal:
#     ip netns exec cimplugin-sim java/cimplugin-console discover        (as root)
# Nothing leaves the namespace. Ctrl-C stops the simulator and removes the namespace and the
# request log's folder: nothing is left behind. Needs root.
#
# Usage: scripts/simulator.sh [--no-slp] [--print] [SCENARIO ...]
# Each SCENARIO, the name of a file in tools/hostsim/scenarios (without .json) or the path of a
# scenario file, changes the demo's hosts, in the order given: objects merge key by key, other
# values replace, and an entry of "servers" changes the demo's host of the same "name" (or adds a
# host). --no-slp starts the simulator without SLP; --print writes the resulting scenario and
# exits (no root needed).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
scenarios=tools/hostsim/scenarios

usage() {
  echo "usage: scripts/simulator.sh [--no-slp] [--print] [SCENARIO ...]"
  echo "SCENARIO: a file of $scenarios, by name, or a scenario file's path; they change the demo's"
  echo "three hosts (scripts/demo/scenario.json) in the order given. By name:"
  for file in "$scenarios"/*.json; do
    name=$(basename "$file" .json)
    echo "    $name"
  done
  echo "--no-slp: no SLP agent (discover finds nothing; logins use the default namespaces)."
  echo "--print: write the resulting scenario to standard output and exit."
}

slp=--slp
print=
files=()
for arg in "$@"; do
  case $arg in
    --help|-h) usage; exit 0 ;;
    --no-slp) slp= ;;
    --print) print=1 ;;
    -*) echo "scripts/simulator.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      path=$arg
      [[ $path == /* ]] || path=$caller/$arg
      if [ -f "$path" ]; then
        files+=("$path")
      elif [ -f "$scenarios/$arg.json" ]; then
        files+=("$scenarios/$arg.json")
      else
        echo "scripts/simulator.sh: no scenario \"$arg\" (neither a file nor a name in $scenarios)" >&2
        usage >&2
        exit 2
      fi
      ;;
  esac
done

# The demo's hosts with each scenario file applied; one line on standard error when a file is not
# a JSON object.
compose() {
  python3 - scripts/demo/scenario.json "${files[@]}" <<'EOF'
import copy, json, sys

def merge(base, over):
    out = copy.deepcopy(base)
    for key, value in over.items():
        if key == "servers" and isinstance(value, list) and isinstance(out.get(key), list):
            servers = out[key]
            for entry in value:
                same = [i for i, s in enumerate(servers) if s.get("name") == entry.get("name")]
                if same and "name" in entry:
                    servers[same[0]] = merge(servers[same[0]], entry)
                else:
                    servers.append(copy.deepcopy(entry))
        elif isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out

scenario = {}
for path in sys.argv[1:]:
    try:
        with open(path) as f:
            over = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit("scripts/simulator.sh: %s: %s" % (path, e))
    if not isinstance(over, dict):
        sys.exit("scripts/simulator.sh: %s: a scenario is a JSON object" % path)
    scenario = merge(scenario, over)
json.dump(scenario, sys.stdout, indent=1)
print()
EOF
}

if [ -n "$print" ]; then
  compose
  exit 0
fi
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
scenario_text=$(compose)
ip netns add "$ns"
work=$(mktemp -d "${TMPDIR:-/tmp}/cimplugin-sim.XXXXXX")
trap 'ip netns delete "$ns"; rm -rf "$work"' EXIT
printf '%s\n' "$scenario_text" >"$work/scenario.json"
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link set lo multicast on
ip netns exec "$ns" ip route add 224.0.0.0/4 dev lo src 127.0.0.1
log=$work/requests.jsonl
echo "simulator in network namespace $ns: esx1 127.0.0.1:5989, esx2 127.0.0.2:5989, nas1 127.0.0.3:5989;"
echo "user admin, password secret; request log in $log (removed at the end)."
if [ "${#files[@]}" != 0 ]; then
  echo "Scenarios applied: ${files[*]}"
fi
[ -n "$slp" ] || echo "No SLP agent: discover finds nothing, and each login goes on with the default namespaces."
echo "In a second terminal, as root:"
echo "    ip netns exec $ns $PWD/java/cimplugin-console discover"
echo "The next line gives each host's certificate fingerprint, as known_servers records it, and the control port."
# shellcheck disable=SC2086
ip netns exec "$ns" python3 tools/hostsim/hostsim.py --scenario "$work/scenario.json" --log "$log" $slp
