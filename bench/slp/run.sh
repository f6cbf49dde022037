#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds bench_slp, then inside a network namespace of its own (port 427, multicast) starts the
# host simulator with 250 generated servers plus one (tools/hostsim/scenarios/fleet-250.json)
# answering SLP, and runs the lookups. Usage: bench/slp/run.sh [BUILD_DIR] [LOOKUPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  lookups=${2:-3}
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON &&
    cmake --build "$build" -j"${JOBS:-6}" --target bench_slp; } >"$log" 2>&1 || { cat "$log"; exit 1; }
  exe=$(find "$build" -name bench_slp -type f -perm -u+x | head -n 1)
  exec "$root/tests/netns/run.sh" "$0" --inside "$exe" "$lookups"
fi
exe=$2; lookups=$3
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
python3 "$root/tools/hostsim/hostsim.py" --scenario "$root/tools/hostsim/scenarios/fleet-250.json" \
  --log "$work/requests.log" --slp >"$work/ready" 2>"$work/errors" &
sim=$!
for _ in $(seq 100); do grep -q '"ready"' "$work/ready" && break; sleep 0.1; done
grep -q '"ready"' "$work/ready" || { echo "host simulator did not start:"; cat "$work/errors"; exit 1; }
servers=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["servers"]))' "$work/ready")
"$exe" "$servers" "$lookups"
