#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The login's namespace probe (address try, then host-name try) against the four hosts of
# bench/slp/hosts.json, this tree against an older commit (built from `git archive` in a
# temporary folder: only its SLP and discovery libraries; with lookFor where it has it), in a
# network namespace of its own.
# Usage: bench/slp/probe.sh [BUILD_DIR] [OLD_COMMIT] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  old=${2:-}
  rounds=${3:-3}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bench_build "$build" bench_slp_probe
  new=$exe
  before=none
  if [ -n "$old" ]; then
    mkdir "$work/old"
    git -C "$root" archive "$old" | tar -x -C "$work/old"
    { cmake -S "$work/old" -B "$work/old/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$work/old/b" -j"${JOBS:-6}" --target cimplugin_discovery; } >"$work/log" 2>&1 ||
      { cat "$work/log"; exit 1; }
    libs=$(for l in cimplugin_discovery cim_slp cim_model cimplugin_log; do find "$work/old/b" -name "lib$l.a"; done)
    # An older commit whose discoverer has lookFor runs the probe as this tree does (one lookup).
    lookfor=
    grep -q 'void lookFor' "$work/old/src/discovery/CIMOMDiscoverer.h" && lookfor=-DCIMPLUGIN_PROBE_LOOK_FOR
    # shellcheck disable=SC2086
    c++ -std=c++20 -O2 $lookfor -I"$work/old/src" "$root/bench/slp/probeBench.cpp" $libs -lpthread -o "$work/before"
    before=$work/before
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  "$root/tests/netns/run.sh" "$0" --inside "$new" "$before" "$rounds" "$old"
  exit
fi
new=$2; before=$3; rounds=$4; old=${5:-}
start_simulator "$root/bench/slp/hosts.json"
if [ "$before" != none ]; then
  echo "before ($old):"
  "$before" "$rounds"
fi
echo "this tree:"
"$new" "$rounds"
