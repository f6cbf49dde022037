#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the codec benchmark, then prints each time as a ratio against OpenSSL measured in the
# same run (median of the repetitions; below 1 is faster than OpenSSL).
# Usage: bench/codec/run.sh [BUILD_DIR] [extra benchmark flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
shift || true
json=$(mktemp)
log=$(mktemp)
trap 'rm -f "$json" "$log"' EXIT
run() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }
run cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON
run cmake --build "$build" -j"${JOBS:-6}" --target bench_codec
run "$build/bench/codec/bench_codec" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        direction, impl, size = r["run_name"].split("/")
        median[(direction, impl, int(size))] = (r["real_time"], r.get("bytes_per_second", 0))
print(f"{'direction':<8} {'size':>8} {'impl':<8} {'MB/s':>9} {'time vs openssl':>16}")
for (direction, impl, size), (t, bps) in sorted(median.items(), key=lambda kv: (kv[0][0] != "encode", kv[0][2], kv[0][1])):
    peer = median[(direction, "openssl", size)][0]
    print(f"{direction:<8} {size // 1024:>7}K {impl:<8} {bps / 1e6:>9.0f} {t / peer:>16.2f}")
PY
