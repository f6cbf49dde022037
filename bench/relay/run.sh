#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the relay benchmark: the extended relay's time against curl -k posting the same
# request over a new TLS connection (ratio of medians, same run), then the peak memory of a 16 MiB
# command in a process of its own. Usage: bench/relay/run.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
reps=${2:-15}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }
command -v curl >/dev/null || { echo "curl is needed as the peer: apt-get install -y curl"; exit 1; }
run cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON
run cmake --build "$build" -j"${JOBS:-6}" --target relay_bench
"$build/bench/relay/relay_bench" time "$reps"
"$build/bench/relay/relay_bench" memory
