#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds bench_slp_server, then inside a network namespace of its own starts the host simulator
# with four hosts (bench/slp/hosts.json: listed by address, listed by name only, not reached by
# multicast, without an SLP agent) and compares the lookup for one server with a bare unicast
# SrvRqst/AttrRqst exchange. Usage: bench/slp/server.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  rounds=${2:-50}
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON &&
    cmake --build "$build" -j"${JOBS:-6}" --target bench_slp_server; } >"$log" 2>&1 || { cat "$log"; exit 1; }
  exe=$(find "$build" -name bench_slp_server -type f -perm -u+x | head -n 1)
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  exec "$root/tests/netns/run.sh" "$0" --inside "$exe" "$rounds"
fi
exe=$2; rounds=$3
work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
python3 "$root/tools/hostsim/hostsim.py" --scenario "$root/bench/slp/hosts.json" \
  --log "$work/requests.log" --slp >"$work/ready" 2>"$work/errors" &
sim=$!
for _ in $(seq 100); do grep -q '"ready"' "$work/ready" && break; sleep 0.1; done
grep -q '"ready"' "$work/ready" || { echo "host simulator did not start:"; cat "$work/errors"; exit 1; }
"$exe" "$rounds"
