#!/usr/bin/env bash
# Builds and runs the CIM client benchmark, then prints our time per round trip over curl's.
# Usage: bench/cimclient/run.sh [build-dir]   (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCIMPLUGIN_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target bench_cimclient >/dev/null
out=$("$build/bench/cimclient/bench_cimclient" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "$out"
ours=$(echo "$out" | grep CIMClient | cut -d, -f3)
curl=$(echo "$out" | grep Curl | cut -d, -f3)
awk -v a="$ours" -v b="$curl" 'BEGIN { printf "CIMClient / curl -k per round trip over a new connection: %.2f (goal <= 1.2)\n", a / b }'
