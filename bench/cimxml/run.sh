#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the CIM-XML benchmark, then prints each decoder's time as a ratio against a bare
# pugixml parse of the same text (same parse options), and the writer's time against appending the
# same bytes to a std::string, and the decoding time per property for 1,000 to 64,000
# properties in one instance, each measured in the same run, repetitions interleaved
# at random so that load on a shared machine falls on both alike (median of the repetitions).
# Usage: bench/cimxml/run.sh [BUILD_DIR] [extra benchmark flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
shift || true
json=$(mktemp)
log=$(mktemp)
trap 'rm -f "$json" "$log"' EXIT
run() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }
run cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON
run cmake --build "$build" -j"${JOBS:-6}" --target bench_cimxml
exe=$(find "$build" -name bench_cimxml -type f -perm -u+x | head -n 1)
run "$exe" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        impl, case = r["run_name"].split("/", 1)
        median[(case, impl)] = r["real_time"]
print(f"{'answer':<10} {'pugixml us':>11} {'decode us':>10} {'decode / pugixml':>17}")
for case in ("enum1000", "b64_1M", "u8_64K"):
    peer, ours = median[(case, "pugixmlParse")], median[(case, "decode")]
    print(f"{case:<10} {peer:>11.0f} {ours:>10.0f} {ours / peer:>17.2f}")
print()
print(f"{'properties':<10} {'pugixml us':>11} {'decode us':>10} {'decode / pugixml':>17} {'ns/property':>12}")
for n in (1000, 2000, 4000, 8000, 16000, 32000, 64000):
    peer, ours = median[(str(n), "pugixmlParseProperties")], median[(str(n), "decodeProperties")]
    print(f"{n:<10} {peer:>11.0f} {ours:>10.0f} {ours / peer:>17.2f} {ours * 1000 / n:>12.1f}")
print()
print(f"{'request':<10} {'append us':>11} {'encode us':>10} {'encode / append':>17}")
peer, ours = median[("str1M", "stringAppend")], median[("str1M", "encode")]
print(f"{'str1M':<10} {peer:>11.0f} {ours:>10.0f} {ours / peer:>17.2f}")
PY
