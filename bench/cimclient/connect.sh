#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the connection benchmark, then prints the ratios: ours over the bare OpenSSL
# client for each way, and kept over loaded-each-time, resumed over full, for both.
# Usage: bench/cimclient/connect.sh [build-dir]   (default: build-bench-cimclient)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-cimclient}
cmake -S "$root" -B "$build" -DCIMPLUGIN_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target bench_connect >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
out=$("$build/bench/cimclient/bench_connect" --benchmark_format=csv 2>/dev/null | grep '^"BM_')
echo "name,iterations,real_time,cpu_time,unit,...,resumed share"
echo "$out"
t() { echo "$out" | grep "$1" | cut -d, -f3; }
awk -v of="$(t Ours_SettingsLoaded)" -v ok="$(t Ours_SettingsKept_Full)" -v orr="$(t Ours_SettingsKept_Resumed)" \
    -v bf="$(t Bare_ContextMade)" -v bk="$(t Bare_ContextKept_Full)" -v br="$(t Bare_ContextKept_Resumed)" 'BEGIN {
  printf "ours / bare: settings loaded each time %.2f, kept %.2f, resumed %.2f\n", of / bf, ok / bk, orr / br
  printf "kept / loaded each time: ours %.2f, bare %.2f\n", ok / of, bk / bf
  printf "resumed / full (kept settings): ours %.2f, bare %.2f\n", orr / ok, br / bk
  printf "ours resumed / bare full handshake with a new context: %.2f\n", orr / bf }'
