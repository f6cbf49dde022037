#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The CIM-XML reader and object model of this tree against those of an earlier commit (the base,
# built whole from its own tree beside this one), in the same run, each also against its own bare
# parse:
#   1. instructions (callgrind, the decode alone) of the three benchmark answers;
#   2. wall-clock medians of the decoding benchmark (bench_cimxml: the three answers and one
#      instance of 1,000 to 64,000 properties), the two programs run in turn, ROUNDS times;
#   3. peak memory and time of one decode of each hostile 90 MiB answer, of a 4 MiB uint8 data area
#      and of the three benchmark answers, each in a process of its own.
# Usage: bench/cimxml/base.sh [BUILD_DIR [BASE]]   (BASE: a commit, by default HEAD, so that the
# changes not yet committed are measured); ROUNDS=N (default 5), STEPS="1 2 3".
# The base is built in BUILD_DIR/cimxml-base (its tree from git archive).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
base=$(git -C "$root" rev-parse --short "${2:-HEAD}")
steps=${STEPS:-1 2 3}
rounds=${ROUNDS:-5}
basedir=$build/cimxml-base
log=$(mktemp)
json=$(mktemp -d)
trap 'rm -rf "$log" "$json"' EXIT
run() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }
targets=(bench_cimxml cimxml_count cimxml_memory)
run cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON
run cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}"
if [ "$(cat "$basedir/commit" 2>/dev/null)" != "$base" ]; then
  rm -rf "$basedir"
  mkdir -p "$basedir/src"
  git -C "$root" archive "$base" | tar -x -C "$basedir/src"
  echo "$base" >"$basedir/commit"
fi
run cmake -S "$basedir/src" -B "$basedir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON \
  -DCIMPLUGIN_TESTS=OFF
run cmake --build "$basedir/build" -j"${JOBS:-4}" --target "${targets[@]}"
ours=$build/bench/cimxml theirs=$basedir/build/bench/cimxml
echo "base: $base; this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src bench || echo ' (with changes)')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

counted() {  # PROGRAM ARGS... -> instructions inside measured()
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --toggle-collect='measured*' --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p' "$out"
  rm -f "$out"
}
if [[ " $steps " == *" 1 "* ]]; then
  command -v valgrind >/dev/null || { echo "step 1 needs valgrind" >&2; exit 1; }
  echo
  echo "1. instructions (callgrind, the decode alone), millions"
  printf '%-10s %8s %8s %6s %11s %12s %6s %14s\n' answer parse decode ratio "base parse" "base decode" ratio "decode / base"
  for case in enum1000 b64_1M u8_64K; do
    impl=decodeInPlace
    [ "$case" = enum1000 ] && impl=decode
    p=$(counted "$ours/cimxml_count" "$case" parse) d=$(counted "$ours/cimxml_count" "$case" $impl)
    bp=$(counted "$theirs/cimxml_count" "$case" parse) bd=$(counted "$theirs/cimxml_count" "$case" $impl)
    python3 -c "p,d,bp,bd=$p,$d,$bp,$bd; print(f'{\"$case\":<10} {p/1e6:>8.2f} {d/1e6:>8.2f} {d/p:>6.2f} {bp/1e6:>11.2f} {bd/1e6:>12.2f} {bd/bp:>6.2f} {d/bd:>14.3f}')"
  done
fi

if [[ " $steps " == *" 2 "* ]]; then
  for round in $(seq "$rounds"); do
    # Each round's first program alternates, so that neither always runs on a machine the other warmed.
    order="ours theirs"
    [ $((round % 2)) = 0 ] && order="theirs ours"
    for which in $order; do
      dir=$ours
      [ $which = theirs ] && dir=$theirs
      run "$dir/bench_cimxml" --benchmark_filter='^(answer|properties)/(parse|decode)' --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_out="$json/$which-$round.json" --benchmark_out_format=json
    done
  done
  python3 - "$json" <<'PY'
import glob, json, statistics, sys
def medians(which):
    runs = {}
    for path in glob.glob(f"{sys.argv[1]}/{which}-*.json"):
        for r in json.load(open(path))["benchmarks"]:
            if r.get("aggregate_name") == "median":
                runs.setdefault(tuple(r["run_name"].split("/")[1:]), []).append(r["real_time"])
    return {k: statistics.median(v) for k, v in runs.items()}
ours, theirs = medians("ours"), medians("theirs")
print("\n2. wall-clock, medians of the rounds' medians (us)")
print(f"{'answer':<10} {'parse':>8} {'decode':>8} {'ratio':>6} {'base parse':>11} {'base decode':>12} {'ratio':>6} {'decode / base':>14}")
for case in ("enum1000", "b64_1M", "u8_64K", "1000", "4000", "16000", "64000"):
    p, d, bp, bd = ours[("parse", case)], ours[("decode", case)], theirs[("parse", case)], theirs[("decode", case)]
    print(f"{case:<10} {p:>8.0f} {d:>8.0f} {d / p:>6.2f} {bp:>11.0f} {bd:>12.0f} {bd / bp:>6.2f} {d / bd:>14.2f}")
PY
fi

if [[ " $steps " == *" 3 "* ]]; then
  echo
  echo "3. one decode in a process of its own: peak resident size above the size before, and time"
  printf '%-11s %10s %10s %10s %14s %10s\n' answer "text MiB" "peak +MiB" ms "base peak +MiB" "base ms"
  for case in unclosed empty attributes values u8_4M enum1000 u8_64K b64_1M; do
    o=$("$ours/cimxml_memory" "$case" decode) t=$("$theirs/cimxml_memory" "$case" decode)
    python3 - "$case" "$o" "$t" <<'PY'
import re, sys
def parse(line):
    m = re.search(r"text (\d+) KiB, peak \+(-?\d+) KiB, ([\d.]+) ms, result (-?\d+)", line)
    return int(m[1]) / 1024, int(m[2]) / 1024, float(m[3]), int(m[4])
t, p, ms, r = parse(sys.argv[2])
_, bp, bms, br = parse(sys.argv[3])
note = "" if r == br else "  (results differ!)"
print(f"{sys.argv[1]:<11} {t:>10.1f} {p:>10.1f} {ms:>10.1f} {bp:>14.1f} {bms:>10.1f}{' refused' if r < 0 else ''}{note}")
PY
  done
fi
