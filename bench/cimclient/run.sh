#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the CIM client benchmark, then prints our time per round trip over curl's.
# Usage: bench/cimclient/run.sh [build-dir]   (default: build-bench-cimclient)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-cimclient}
cmake -S "$root" -B "$build" -DCIMPLUGIN_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target bench_cimclient >/dev/null
out=$("$build/bench/cimclient/bench_cimclient" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "$out"
ours=$(echo "$out" | grep CIMClient | cut -d, -f3)
curl=$(echo "$out" | grep Curl_NewConnection | cut -d, -f3)
start=$(echo "$out" | grep Curl_StartOnly | cut -d, -f3)
awk -v a="$ours" -v b="$curl" -v s="$start" 'BEGIN {
  printf "CIMClient / curl -k per round trip over a new connection: %.2f (goal <= 1.2)\n", a / b
  printf "the same without curl'"'"'s process start: %.2f\n", a / (b - s) }'
