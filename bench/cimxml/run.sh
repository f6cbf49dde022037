#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The CIM-XML reader against today's reader (the peer: the reader of an earlier commit, by default
# the last one that read answers through a pugixml tree, built beside this tree's), in the same run:
#   1. wall-clock: each decoder against a bare parse of the same text by the parser it stands on
#      (this reader: the pull reader read to its end; the peer: a pugixml document), repetitions
#      interleaved at random so that load on a shared machine falls on both alike (medians);
#   2. instructions (callgrind, only the decode counted): the same ratios, repeatable on a busy
#      machine;
#   3. peak memory and time of one decode of each hostile 90 MiB answer, of a 4 MiB uint8 data area
#      and of the three benchmark answers, each in a process of its own;
#   4. the parser's choice: a bare parse of the three answers by libexpat and by libxml2's
#      xmlTextReader, in instructions, and whether each takes an answer with a Latin-1 byte (needs
#      libexpat1-dev and libxml2-dev).
# Usage: bench/cimxml/run.sh [BUILD_DIR] [extra benchmark flags...]; PEER=COMMIT picks the peer,
# STEPS="1 2 3" picks the steps. The peer needs pugixml (libpugixml-dev), which the library itself
# no longer uses.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
shift || true
steps=${STEPS:-1 2 3 4}
if ! dpkg-query -W -f='${Status}' libpugixml-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libpugixml-dev >/dev/null
  else
    echo "the peer needs pugixml. Run: sudo apt-get install -y libpugixml-dev" >&2
    exit 1
  fi
fi
peer=${PEER:-$(git -C "$root" log --format=%H --diff-filter=A -- src/cim/xml/XmlPullReader.cpp | tail -n 1)^}
peer=$(git -C "$root" rev-parse --short "$peer")
peerdir=$build/cimxml-peer
mkdir -p "$peerdir/include/cim/xml"
git -C "$root" show "$peer:src/cim/xml/XmlReader.cpp" >"$peerdir/XmlReader.cpp"
git -C "$root" show "$peer:src/cim/xml/CimXml.h" >"$peerdir/include/cim/xml/CimXml.h"
git -C "$root" show "$peer:src/cim/limits.h" >"$peerdir/include/cim/limits.h"
json=$(mktemp)
log=$(mktemp)
trap 'rm -f "$json" "$log"' EXIT
run() { "$@" >>"$log" 2>&1 || { cat "$log"; exit 1; }; }
run cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIMPLUGIN_BENCH=ON -DCIMXML_PEER_DIR="$peerdir"
run cmake --build "$build" -j"${JOBS:-4}" --target bench_cimxml cimxml_count cimxml_memory
[[ " $steps " == *" 4 "* ]] && run cmake --build "$build" -j"${JOBS:-4}" --target cimxml_parsers
dir=$build/bench/cimxml
echo "peer: today's reader as of $peer; this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet || echo ' (with changes)')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

if [[ " $steps " == *" 1 "* ]]; then
  run "$dir/bench_cimxml" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json "$@"
  python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        parts = r["run_name"].split("/")
        median[tuple(parts[1:])] = r["real_time"]
print("\n1. wall-clock, medians of 10 (us)")
print(f"{'answer':<10} {'parse':>8} {'decode':>8} {'ratio':>6} {'peer parse':>11} {'peer decode':>12} {'ratio':>6} {'decode / peer':>14}")
for case in ("enum1000", "b64_1M", "u8_64K"):
    p, d = median[("parse", case)], median[("decode", case)]
    pp, pd = median[("peerParse", case)], median[("peerDecode", case)]
    print(f"{case:<10} {p:>8.0f} {d:>8.0f} {d / p:>6.2f} {pp:>11.0f} {pd:>12.0f} {pd / pp:>6.2f} {d / pd:>14.2f}")
print(f"\n{'properties':<10} {'parse':>8} {'decode':>8} {'ratio':>6} {'peer decode':>12} {'decode / peer':>14} {'ns/property':>12}")
for n in (1000, 2000, 4000, 8000, 16000, 32000, 64000):
    p, d, pd = median[("parse", str(n))], median[("decode", str(n))], median[("peerDecode", str(n))]
    print(f"{n:<10} {p:>8.0f} {d:>8.0f} {d / p:>6.2f} {pd:>12.0f} {d / pd:>14.2f} {d * 1000 / n:>12.1f}")
PY
  python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
m = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
a, e = m["stringAppend/str1M"], m["encode/str1M"]
print(f"\nrequest str1M: append {a:.0f} us, encode {e:.0f} us, encode / append {e / a:.2f}")
PY
fi

counted() {  # PROGRAM ARGS... -> instructions inside measured()
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --toggle-collect='measured*' --callgrind-out-file="$out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p' "$out"
  rm -f "$out"
}
count() { counted "$dir/cimxml_count" "$1" "$2"; }
if [[ " $steps " == *" 2 "* ]]; then
  command -v valgrind >/dev/null || { echo "step 2 needs valgrind" >&2; exit 1; }
  echo
  echo "2. instructions (callgrind, the decode alone), millions"
  printf '%-10s %8s %8s %6s %11s %12s %6s %14s\n' answer parse decode ratio "peer parse" "peer decode" ratio "decode / peer"
  for case in enum1000 b64_1M u8_64K; do
    p=$(count "$case" parse) d=$(count "$case" decodeInPlace) pp=$(count "$case" peerParse) pd=$(count "$case" peerDecodeInPlace)
    [ "$case" = enum1000 ] && d=$(count "$case" decode) pd=$(count "$case" peerDecode)
    python3 -c "p,d,pp,pd=$p,$d,$pp,$pd; print(f'{\"$case\":<10} {p/1e6:>8.2f} {d/1e6:>8.2f} {d/p:>6.2f} {pp/1e6:>11.2f} {pd/1e6:>12.2f} {pd/pp:>6.2f} {d/pd:>14.2f}')"
  done
fi

if [[ " $steps " == *" 3 "* ]]; then
  echo
  echo "3. one decode in a process of its own: peak resident size above the size before, and time"
  printf '%-11s %10s %14s %10s %14s %10s\n' answer "text MiB" "peak +MiB" ms "peer peak +MiB" "peer ms"
  for case in unclosed empty attributes values u8_4M enum1000 u8_64K b64_1M; do
    ours=$("$dir/cimxml_memory" "$case" decode) theirs=$("$dir/cimxml_memory" "$case" peerDecode)
    python3 - "$case" "$ours" "$theirs" <<'PY'
import re, sys
def parse(line):
    m = re.search(r"text (\d+) KiB, peak \+(-?\d+) KiB, ([\d.]+) ms, result (-?\d+)", line)
    return int(m[1]) / 1024, int(m[2]) / 1024, float(m[3]), int(m[4])
t, p, ms, r = parse(sys.argv[2])
_, pp, pms, pr = parse(sys.argv[3])
note = "" if (r < 0) == (pr < 0) else "  (outcomes differ!)"
print(f"{sys.argv[1]:<11} {t:>10.1f} {p:>14.1f} {ms:>10.1f} {pp:>14.1f} {pms:>10.1f}{' refused' if r < 0 else ''}{note}")
PY
  done
fi

if [[ " $steps " == *" 4 "* ]]; then
  echo
  echo "4. a bare parse by the Debian streaming parsers, millions of instructions (the pull reader's: step 2)"
  printf '%-10s %8s %10s\n' answer expat xmlreader
  for case in enum1000 b64_1M u8_64K; do
    e=$(counted "$dir/cimxml_parsers" expat "$case") x=$(counted "$dir/cimxml_parsers" xmlreader "$case")
    python3 -c "print(f'{\"$case\":<10} {$e/1e6:>8.2f} {$x/1e6:>10.2f}')"
  done
  echo "an answer with a Latin-1 byte: expat $("$dir/cimxml_parsers" expat latin1 2>/dev/null), xmlreader $("$dir/cimxml_parsers" xmlreader latin1 2>/dev/null) (0 or -1: refused)"
fi
