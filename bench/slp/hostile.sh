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
  make_work
  bench_build "$build" bench_slp_hostile
  new=$exe
  before=none
  if [ -n "$old" ]; then
    build_before "$old" cim_slp "cim_slp cim_model" "$root/bench/slp/hostileBench.cpp" -I"$root/tests/cim/slp"
  fi
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  "$root/tests/netns/run.sh" "$0" --inside "$new" "$before" "$rounds" "$old"
  exit
fi
new=$2; before=$3; rounds=$4; old=${5:-}
before_and_after "$before" "$old" "$new" "$rounds"
