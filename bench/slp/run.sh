#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds bench_slp, then inside a network namespace of its own (port 427, multicast) starts the
# host simulator with 250 generated servers plus one (tools/hostsim/scenarios/fleet-250.json)
# answering SLP, and runs the lookups. Usage: bench/slp/run.sh [BUILD_DIR] [LOOKUPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  lookups=${2:-3}
  bench_build "$build" bench_slp
  exec "$root/tests/netns/run.sh" "$0" --inside "$exe" "$lookups"
fi
exe=$2; lookups=$3
start_simulator "$root/tools/hostsim/scenarios/fleet-250.json"
servers=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["servers"]))' "$work/ready")
"$exe" "$servers" "$lookups"
