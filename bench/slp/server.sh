#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds bench_slp_server, then inside a network namespace of its own starts the host simulator
# with four hosts (bench/slp/hosts.json: listed by address, listed by name only, not reached by
# multicast, without an SLP agent) and compares the lookup for one server with a bare unicast
# SrvRqst/AttrRqst exchange. Usage: bench/slp/server.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  rounds=${2:-50}
  bench_build "$build" bench_slp_server
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  exec "$root/tests/netns/run.sh" "$0" --inside "$exe" "$rounds"
fi
exe=$2; rounds=$3
start_simulator "$root/bench/slp/hosts.json"
"$exe" "$rounds"
