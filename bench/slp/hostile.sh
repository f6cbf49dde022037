#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Faults of the network against the SLP lookup (bench/slp/hostileBench.cpp: an agent whose TCP
# port 427 lets nothing through, a forged answer listing 1200 URLs), this tree against an older
# commit (its SLP library built from `git archive` in a temporary folder), in a network namespace
# of its own. Usage: bench/slp/hostile.sh [BUILD_DIR] [OLD_COMMIT] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/slp/common.sh"
if [ "${1:-}" != "--inside" ]; then
  build=${1:-$root/build-bench}
  old=${2:-}
  rounds=${3:-3}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bench_build "$build" bench_slp_hostile
  new=$exe
  before=none
  if [ -n "$old" ]; then
    mkdir "$work/old"
    git -C "$root" archive "$old" | tar -x -C "$work/old"
    { cmake -S "$work/old" -B "$work/old/b" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$work/old/b" -j"${JOBS:-6}" --target cim_slp; } >"$work/log" 2>&1 ||
      { cat "$work/log"; exit 1; }
    libs=$(for l in cim_slp cim_model; do find "$work/old/b" -name "lib$l.a"; done)
    # shellcheck disable=SC2086
    c++ -std=c++20 -O2 -I"$work/old/src" -I"$root/tests/cim/slp" "$root/bench/slp/hostileBench.cpp" $libs \
      -lpthread -o "$work/before"
    before=$work/before
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  "$root/tests/netns/run.sh" "$0" --inside "$new" "$before" "$rounds" "$old"
  exit
fi
new=$2; before=$3; rounds=$4; old=${5:-}
if [ "$before" != none ]; then
  echo "before ($old):"
  "$before" "$rounds"
fi
echo "this tree:"
"$new" "$rounds"
